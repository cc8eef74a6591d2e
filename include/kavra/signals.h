/* Interrupt services and the process-wide pending-call queue.  A caught
 * signal only sets flags and queues the pending-signal check; everything that
 * calls into scripts happens later on the interpreter's own thread. */
#ifndef KAVRA_SIGNALS_H
#define KAVRA_SIGNALS_H

#include "kavra/object.h"

#ifdef __cplusplus
extern "C" {
#endif

/* The ring has 32 entries and holds 31. */
#define KV_PENDING_CALLS_MAX 32

typedef int (*kv_pending_func)(void *);
int KvEval_AddPendingCall(kv_pending_func func, void *arg);
int KvEval_RunPendingCalls(void);
/* Set when a pending call is queued; the evaluation loop tests it. */
extern volatile int kv_pending_calls_flag;

int signal_check(void);
int interrupt_occurred(void);
void signals_init(void);
void signals_fini(void);

#ifdef __cplusplus
}
#endif

#endif
