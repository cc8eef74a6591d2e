/* The process entry.
 *
 * The interpreter runs on a thread of its own whose stack is large enough
 * for the deepest recursion the evaluation loop allows (its recursion limit
 * of nested activations), even in the sanitizer build; the operating system
 * reserves the stack's pages lazily, so only the depth actually reached costs
 * memory.  The first thread blocks every signal while it waits, so that a
 * signal sent to the process reaches the interpreter's thread and interrupts
 * its reads like it would on a single-threaded process. */
#include <pthread.h>
#include <signal.h>
#include <stdio.h>

#include "kavra/run.h"

namespace {

/* Stack sizes tried in order; the last resort is the first thread's own. */
constexpr size_t kStackSizes[] = {(size_t)1 << 30, (size_t)256 << 20};

struct MainCall {
    int argc;
    char **argv;
    sigset_t signals; /* the mask the interpreter runs with */
    int status;
};

void *run_driver(void *p) {
    auto *call = (MainCall *)p;
    pthread_sigmask(SIG_SETMASK, &call->signals, nullptr);
    call->status = KvDriver_Main(call->argc, call->argv);
    return nullptr;
}

bool run_on_thread(MainCall *call, size_t stack_size) {
    pthread_attr_t attr;
    if (pthread_attr_init(&attr) != 0) return false;
    pthread_t thread;
    bool started = pthread_attr_setstacksize(&attr, stack_size) == 0 &&
                   pthread_create(&thread, &attr, run_driver, call) == 0;
    pthread_attr_destroy(&attr);
    if (!started) return false;
    pthread_join(thread, nullptr);
    return true;
}

} // namespace

int main(int argc, char **argv) {
    MainCall call{argc, argv, {}, 0};
    sigset_t all;
    sigfillset(&all);
    pthread_sigmask(SIG_BLOCK, &all, &call.signals);
    for (size_t size : kStackSizes)
        if (run_on_thread(&call, size)) return call.status;
    pthread_sigmask(SIG_SETMASK, &call.signals, nullptr);
    return KvDriver_Main(argc, argv);
}
