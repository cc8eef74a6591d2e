/* The built-in exception table: one list, from which the global references,
 * the string-based forms and the __builtin__ bindings are all generated.
 * Rows are in table order; the second column says whether the row is a leaf
 * (a plain string in the string-based form) or a group (a tuple of its
 * members in that form). */
#ifndef KAVRA_EXCEPTIONS_H
#define KAVRA_EXCEPTIONS_H

#include "kavra/object.h"

#define KV_EXCEPTION_LIST(X)                                                                       \
    X(Exception, 0)                                                                                \
    X(StandardError, 0)                                                                            \
    X(ArithmeticError, 0)                                                                          \
    X(LookupError, 0)                                                                              \
    X(AssertionError, 1)                                                                           \
    X(AttributeError, 1)                                                                           \
    X(EOFError, 1)                                                                                 \
    X(FloatingPointError, 1)                                                                       \
    X(EnvironmentError, 0)                                                                         \
    X(IOError, 1)                                                                                  \
    X(OSError, 1)                                                                                  \
    X(ImportError, 1)                                                                              \
    X(IndexError, 1)                                                                               \
    X(KeyError, 1)                                                                                 \
    X(KeyboardInterrupt, 1)                                                                        \
    X(MemoryError, 1)                                                                              \
    X(NameError, 1)                                                                                \
    X(OverflowError, 1)                                                                            \
    X(RuntimeError, 1)                                                                             \
    X(NotImplementedError, 1)                                                                      \
    X(SyntaxError, 1)                                                                              \
    X(SystemError, 1)                                                                              \
    X(SystemExit, 1)                                                                               \
    X(TypeError, 1)                                                                                \
    X(ValueError, 1)                                                                               \
    X(ZeroDivisionError, 1)

#ifdef __cplusplus
extern "C" {
#endif

/* One global reference per row (null until start-up creates them). */
#define KV_DECLARE_EXCEPTION(name, leaf) extern KvObject *KvExc_##name;
KV_EXCEPTION_LIST(KV_DECLARE_EXCEPTION)
#undef KV_DECLARE_EXCEPTION

/* The prepared MemoryError instance used by the out-of-memory error, or null. */
extern KvObject *KvExc_MemoryErrorInstance;

/* Creates the string-based form of every row; 0 or -1. */
int kv_exceptions_init_strings(void);
/* Releases every global reference (shut-down). */
void kv_exceptions_fini(void);

#ifdef __cplusplus
}
#endif

#endif
