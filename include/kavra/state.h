/* The interpreter and thread state records: the only global state of a
 * running interpreter.  Every part reaches it through KvThreadState_Get. */
#ifndef KAVRA_STATE_H
#define KAVRA_STATE_H

#include "kavra/object.h"

#ifdef __cplusplus
extern "C" {
#endif

struct KvFrameObject;

typedef struct KvInterpreterState {
    struct KvInterpreterState *next;
    struct KvThreadState *thread_list;
    KvObject *modules;
    KvObject *sysdict;
    KvObject *builtins;
    int check_interval;
} KvInterpreterState;

typedef struct KvThreadState {
    struct KvThreadState *next;
    KvInterpreterState *interp;
    struct KvFrameObject *frame;
    int recursion_depth;
    int ticker;
    int tracing;
    KvObject *profile_func;
    KvObject *trace_func;
    KvObject *error_type;
    KvObject *error_value;
    KvObject *error_traceback;
    KvObject *exc_type;
    KvObject *exc_value;
    KvObject *exc_traceback;
    KvObject *dict;
    /* Levels of the native depth guard (repr, compare and hash of nested data,
     * calls made from native code): native_depth counts those since the
     * innermost activation of the evaluation loop (which saves and clears it),
     * native_total all of them.  Neither shortens the loop's own limit. */
    int native_depth;
    int native_total;
} KvThreadState;

KvInterpreterState *KvInterpreterState_New(void);
void KvInterpreterState_Clear(KvInterpreterState *interp);
void KvInterpreterState_Delete(KvInterpreterState *interp);
KvThreadState *KvThreadState_New(KvInterpreterState *interp);
void KvThreadState_Clear(KvThreadState *tstate);
void KvThreadState_Delete(KvThreadState *tstate);
KvThreadState *KvThreadState_Get(void);
KvThreadState *KvThreadState_Swap(KvThreadState *tstate);
KvObject *KvThreadState_GetDict(void);

/* The current thread state without the fatal check (null when none). */
extern KvThreadState *kv_current_tstate;

/* Ends the process with "Fatal Kavra error: %s\n" on standard error. */
void Kv_Fatal(const char *message) __attribute__((noreturn));

#ifdef __cplusplus
}
#endif

#endif
