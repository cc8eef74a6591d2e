/* The __builtin__ module: creation in two phases and release at shut-down.
 * Internal to the runtime; start-up (driver/lifecycle.cpp) is the caller. */
#ifndef KAVRA_BUILTINS_BLTINMODULE_H
#define KAVRA_BUILTINS_BLTINMODULE_H

#include "kavra/object.h"

#ifdef __cplusplus
extern "C" {
#endif

/* First phase: the module with its functions, None, Ellipsis, __debug__ and
 * the string-based exceptions.  The module is owned by the module table
 * (borrowed); null on error. */
KvObject *KvBuiltin_InitModule(void);
/* Second phase: with flag_class_exceptions set, the exceptions become the
 * classes of the library module "exceptions"; when that fails the warning
 * is written and the string-based set is installed again. */
void KvBuiltin_InitClassExceptions(KvObject *builtin_dict);
/* Shut-down: the prepared MemoryError instance, then all 26 exception
 * references. */
void KvBuiltin_ReleasePreparedError(void);
void KvBuiltin_ReleaseExceptions(void);

#ifdef __cplusplus
}
#endif

#endif
