/* Argument parsing and value building by format strings, method tables,
 * member tables and module creation.
 *
 * Native widths of the format letters on this host: `b` stores a char, `h` a
 * short, `i` an int, `l` an int32_t (the interpreter's 32-bit long), `f` a
 * float, `d` a double, `D` a KvComplexPair; `s#`, `z#`, `t#` and `w#` store a
 * pointer and an int length.  Kv_BuildValue reads `b`, `h`, `i`, `l` and `c`
 * as int, `d` and `f` as double, `s#`/`z#` lengths as int. */
#ifndef KAVRA_MODSUPPORT_H
#define KAVRA_MODSUPPORT_H

#include <stdarg.h>
#include "kavra/object.h"

#ifdef __cplusplus
extern "C" {
#endif

/* The interface version this interpreter was built for. */
#define KV_API_VERSION 1007

/* Native functions: (self, arguments) or, with KV_METH_KEYWORDS, also the
 * keyword dictionary. */
typedef KvObject *(*KvCFunction)(KvObject *self, KvObject *args);
typedef KvObject *(*KvCFunctionWithKeywords)(KvObject *self, KvObject *args, KvObject *kw);

/* Calling-convention flags of a method-table entry: bit 1 passes the
 * argument tuple as it is; bit 2 also passes the keyword dictionary. */
#define KV_METH_VARARGS 0x0001
#define KV_METH_KEYWORDS 0x0002

typedef struct KvMethodDef {
    const char *name; /* null ends a table */
    KvCFunction function;
    int flags;
    const char *doc;
} KvMethodDef;

typedef struct KvMethodChain {
    KvMethodDef *methods;
    struct KvMethodChain *link;
} KvMethodChain;

/* Member type codes. */
#define KV_T_SHORT 0
#define KV_T_INT 1
#define KV_T_LONG 2 /* int32_t */
#define KV_T_FLOAT 3
#define KV_T_DOUBLE 4
#define KV_T_STRING 5
#define KV_T_OBJECT 6
#define KV_T_CHAR 7
#define KV_T_BYTE 8
#define KV_T_UBYTE 9
#define KV_T_USHORT 10
#define KV_T_UINT 11
#define KV_T_ULONG 12 /* uint32_t */
#define KV_T_STRING_INPLACE 13

#define KV_READONLY 1

typedef struct KvMemberDef {
    const char *name; /* null ends a table */
    int type;
    int offset;
    int flags;
} KvMemberDef;

/* The callbacks of the `O?` and `O&` argument letters and of the `O&`
 * value-building item. */
typedef int (*kv_arg_predicate)(KvObject *o);
typedef int (*kv_arg_converter)(KvObject *o, void *address);
typedef KvObject *(*kv_value_converter)(void *value);

int parse_args_old(KvObject *args, const char *format, ...);
int parse_tuple(KvObject *args, const char *format, ...);
int parse_tuple_va(KvObject *args, const char *format, va_list va);
int parse_tuple_keywords(KvObject *args, KvObject *kw, const char *format, char **kwlist, ...);
KvObject *Kv_BuildValue(const char *format, ...);
KvObject *build_value_va(const char *format, va_list va);

/* The full dotted name of the extension module whose initialisation
 * function is running, or null; the import system sets it and init_module
 * consumes it. */
extern const char *kv_package_context;

KvObject *init_module(const char *name, KvMethodDef *methods, const char *doc, KvObject *self,
                      int api_version);
KvObject *find_method(KvMethodDef *methods, KvObject *self, const char *name);
KvObject *find_method_in_chain(KvMethodChain *chain, KvObject *self, const char *name);
KvObject *member_get(char *addr, KvMemberDef *members, const char *name);
int member_set(char *addr, KvMemberDef *members, const char *name, KvObject *value);

#ifdef __cplusplus
}
#endif

#endif
