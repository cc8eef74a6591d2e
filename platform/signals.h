/* The host's signals behind the signal module's own numbers.
 *
 * The signal module numbers its signals 1 ... KV_SIGNAL_NUMBER_MAX and keeps
 * those numbers and names whatever the host calls them; this layer maps each
 * to the host signal of the same meaning and does the installing.  A number
 * with no host equivalent maps to none: every operation on it fails with
 * EINVAL, as the host's own call does for a signal it does not know.
 *
 * Caught signals go to one catching routine, called with the module's number
 * from inside the host's handler: it must be async-signal-safe. */
#ifndef KAVRA_PLATFORM_SIGNALS_H
#define KAVRA_PLATFORM_SIGNALS_H

#include <signal.h>

/* The module's signal numbers are 1 ... 22 (its NSIG is 23). */
#define KV_SIGNAL_NUMBER_MAX 22

/* The module numbers that have a meaning. */
#define KV_SIGNAL_INT 2
#define KV_SIGNAL_ILL 4
#define KV_SIGNAL_FPE 8
#define KV_SIGNAL_SEGV 11
#define KV_SIGNAL_TERM 15
#define KV_SIGNAL_ABRT 22

typedef void (*kv_signal_catcher)(int number);

/* What a signal does now. */
enum KvSignalDisposition { KV_SIGNAL_DEFAULT, KV_SIGNAL_IGNORED, KV_SIGNAL_HANDLED };

/* A disposition taken from the host, to be put back later. */
struct KvSavedSignal {
    struct sigaction action;
};

/* The host signal for a module number, or 0 when there is none. */
int kv_host_signal(int number);
/* The module number for a host signal, or 0 when there is none. */
int kv_module_signal(int host_signal);

/* Each returns 0, or -1 with errno set. */
int kv_signal_disposition(int number, KvSignalDisposition *disposition);
int kv_signal_set_default(int number);
int kv_signal_set_ignored(int number);
/* Installs the catching routine (one for all numbers); when `previous` is
 * not null it receives the disposition that was replaced. */
int kv_signal_set_caught(int number, kv_signal_catcher catcher, KvSavedSignal *previous);
int kv_signal_restore(int number, const KvSavedSignal *saved);

#endif
