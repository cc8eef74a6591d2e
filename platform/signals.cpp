/* The host side of the signal module: the map from the module's numbers to
 * this host's signals, and installation through sigaction.
 *
 * A caught signal stays caught until it is changed: the disposition is
 * installed without SA_RESETHAND, so the handler is in force again the moment
 * it returns, with no window in which the host default could strike.  It is
 * installed without SA_RESTART, so that a blocking read or sleep returns with
 * EINTR and the caller can look at the interrupt. */
#include "platform/signals.h"

#include <errno.h>
#include <string.h>

namespace {

/* Read by the host handler; set before the first signal is caught. */
volatile kv_signal_catcher catcher_routine = nullptr;

void host_handler(int host_signal) {
    int saved_errno = errno;
    int number = kv_module_signal(host_signal);
    kv_signal_catcher catcher = catcher_routine;
    if (number != 0 && catcher != nullptr) catcher(number);
    errno = saved_errno;
}

int install(int number, void (*handler)(int), struct sigaction *previous) {
    int host = kv_host_signal(number);
    if (host == 0) {
        errno = EINVAL;
        return -1;
    }
    struct sigaction action;
    memset(&action, 0, sizeof action);
    action.sa_handler = handler;
    sigemptyset(&action.sa_mask);
    action.sa_flags = 0;
    return sigaction(host, &action, previous);
}

} // namespace

/* The six numbers with a meaning; the others have no host signal. */
int kv_host_signal(int number) {
    switch (number) {
    case KV_SIGNAL_INT: return SIGINT;
    case KV_SIGNAL_ILL: return SIGILL;
    case KV_SIGNAL_FPE: return SIGFPE;
    case KV_SIGNAL_SEGV: return SIGSEGV;
    case KV_SIGNAL_TERM: return SIGTERM;
    case KV_SIGNAL_ABRT: return SIGABRT;
    default: return 0;
    }
}

int kv_module_signal(int host_signal) {
    for (int number = 1; number <= KV_SIGNAL_NUMBER_MAX; number++)
        if (host_signal != 0 && kv_host_signal(number) == host_signal) return number;
    return 0;
}

int kv_signal_disposition(int number, KvSignalDisposition *disposition) {
    int host = kv_host_signal(number);
    if (host == 0) {
        errno = EINVAL;
        return -1;
    }
    struct sigaction current;
    if (sigaction(host, nullptr, &current) != 0) return -1;
    bool plain = !(current.sa_flags & SA_SIGINFO);
    if (plain && current.sa_handler == SIG_DFL)
        *disposition = KV_SIGNAL_DEFAULT;
    else if (plain && current.sa_handler == SIG_IGN)
        *disposition = KV_SIGNAL_IGNORED;
    else
        *disposition = KV_SIGNAL_HANDLED;
    return 0;
}

int kv_signal_set_default(int number) {
    return install(number, SIG_DFL, nullptr);
}

int kv_signal_set_ignored(int number) {
    return install(number, SIG_IGN, nullptr);
}

int kv_signal_set_caught(int number, kv_signal_catcher catcher, KvSavedSignal *previous) {
    if (kv_host_signal(number) == 0) {
        errno = EINVAL;
        return -1;
    }
    catcher_routine = catcher;
    return install(number, host_handler, previous != nullptr ? &previous->action : nullptr);
}

int kv_signal_restore(int number, const KvSavedSignal *saved) {
    int host = kv_host_signal(number);
    if (host == 0) {
        errno = EINVAL;
        return -1;
    }
    return sigaction(host, &saved->action, nullptr);
}
