/* The evaluation loop and the call machinery. */
#ifndef KAVRA_EVAL_H
#define KAVRA_EVAL_H

#include "kavra/object.h"

#ifdef __cplusplus
extern "C" {
#endif

struct KvCodeObject;

/* The general call: callable, argument tuple or null, keyword dictionary or
 * null. */
KvObject *KvEval_CallWithKeywords(KvObject *callable, KvObject *args, KvObject *kw);
KvObject *KvEval_CallObject(KvObject *callable, KvObject *args);

/* Runs a code object in a new frame.  args holds argcount positional
 * arguments, kws kwcount (name, value) pairs laid out as 2 * kwcount
 * references, defs the defcount default values; all three arrays are
 * borrowed.  locals may be null.  owner (the class a method was called
 * through, or null) is accepted and not used.  New reference or null. */
KvObject *KvEval_RunFull(struct KvCodeObject *code, KvObject *globals, KvObject *locals,
                         KvObject **args, int argcount, KvObject **kws, int kwcount,
                         KvObject **defs, int defcount, KvObject *owner);
/* KvEval_RunFull without arguments, keywords or defaults. */
KvObject *KvEval_Run(struct KvCodeObject *code, KvObject *globals, KvObject *locals);

/* Ends a pending soft-space line of sys.stdout: writes "\n" when its
 * soft-space flag was set (and clears the flag); 0 or -1. */
int KvEval_EndSoftLine(void);

#ifdef __cplusplus
}
#endif

#endif
