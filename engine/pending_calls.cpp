/* The pending-call queue: a process-wide ring of (function, argument) pairs
 * that asynchronous events (caught signals) fill and the evaluation loop
 * empties at its next periodic check, on the interpreter's own thread.
 *
 * The ring has KV_PENDING_CALLS_MAX entries and holds one less: it is empty
 * when first == last and full when last + 1 == first (modulo the size).  Only
 * the adding side moves `last` and only the running side moves `first`.
 *
 * Adding may happen inside a signal handler that interrupted anything,
 * including another add or a run, so it allocates nothing, touches only
 * volatile sig_atomic_t words and refuses rather than waits when it finds
 * another add in progress.  Running never nests: a pending function that
 * itself reaches a periodic check does not run the queue again. */
#include <signal.h>

#include "kavra/signals.h"

volatile int kv_pending_calls_flag = 0;

namespace {

kv_pending_func volatile pending_funcs[KV_PENDING_CALLS_MAX];
void *volatile pending_args[KV_PENDING_CALLS_MAX];
volatile sig_atomic_t pending_first = 0;
volatile sig_atomic_t pending_last = 0;
volatile sig_atomic_t adding_busy = 0;
volatile sig_atomic_t running_busy = 0;

} // namespace

extern "C" int KvEval_AddPendingCall(kv_pending_func func, void *arg) {
    if (adding_busy) return -1;
    adding_busy = 1;
    int last = pending_last;
    int next = (last + 1) % KV_PENDING_CALLS_MAX;
    if (next == pending_first) {
        adding_busy = 0;
        return -1;
    }
    pending_funcs[last] = func;
    pending_args[last] = arg;
    /* The entry is complete before `last` publishes it. */
    pending_last = next;
    kv_pending_calls_flag = 1;
    adding_busy = 0;
    return 0;
}

extern "C" int KvEval_RunPendingCalls(void) {
    if (running_busy) return 0;
    running_busy = 1;
    kv_pending_calls_flag = 0;
    for (;;) {
        int first = pending_first;
        if (first == pending_last) break;
        kv_pending_func func = pending_funcs[first];
        void *arg = pending_args[first];
        pending_first = (first + 1) % KV_PENDING_CALLS_MAX;
        if (func(arg) < 0) {
            /* The failing call's error stays set; what is left of the queue
             * runs at a later check. */
            running_busy = 0;
            kv_pending_calls_flag = 1;
            return -1;
        }
    }
    running_busy = 0;
    return 0;
}
