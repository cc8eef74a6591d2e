/* The signal module and the interrupt services.
 *
 * The handler table has one entry per module signal number 1 ... 22: a
 * tripped flag and the action, a counted reference to SIG_DFL, SIG_IGN, None
 * (a disposition the interpreter did not set and cannot name), the default
 * interrupt handler or a callable.  The actions are compared with the kept
 * SIG_DFL and SIG_IGN objects by identity.
 *
 * A caught signal runs only the catching routine, asynchronously: it sets
 * the entry's tripped flag and the global one and queues the pending-signal
 * check; it allocates nothing and touches no object.  The actions themselves
 * run later, on the interpreter's thread, inside signal_check, which the
 * evaluation loop reaches through the pending-call queue and which long
 * operations call directly. */
#include "modules/signal.h"

#include "kavra/kavra.h"
#include "objects/ref.h"
#include "platform/signals.h"

namespace {

/* The module's NSIG: one more than its highest signal number. */
constexpr int kSignalCount = KV_SIGNAL_NUMBER_MAX + 1;

volatile sig_atomic_t tripped[kSignalCount];
volatile sig_atomic_t any_tripped = 0;
KvObject *actions[kSignalCount];

KvObject *default_action = nullptr; /* SIG_DFL, the int 0 */
KvObject *ignore_action = nullptr;  /* SIG_IGN, the int 1 */
KvObject *default_int_handler_object = nullptr;

/* SIGINT's disposition before the catching routine replaced it. */
KvSavedSignal saved_interrupt;
bool interrupt_saved = false;

int run_signal_check(void *) {
    return signal_check();
}

/* The catching routine, called from the host's handler. */
void catch_signal(int number) {
    any_tripped = 1;
    tripped[number] = 1;
    /* A full or busy queue is no loss: the flags stay set, and the next
     * check that does run sees them. */
    (void)KvEval_AddPendingCall(run_signal_check, nullptr);
}

bool number_in_range(int number) {
    if (number >= 1 && number < kSignalCount) return true;
    KvErr_RaiseText(KvExc_ValueError, "signal number out of range");
    return false;
}

void store_action(int number, KvObject *action) {
    KV_INCREF(action);
    KvObject *old = actions[number];
    actions[number] = action;
    KV_XDECREF(old);
}

KvObject *signal_signal(KvObject *, KvObject *args) {
    int number;
    KvObject *action;
    if (!parse_args_old(args, "(iO)", &number, &action)) return nullptr;
    return kv_signal_set_action(number, action);
}

KvObject *signal_getsignal(KvObject *, KvObject *args) {
    int number;
    if (!parse_args_old(args, "i", &number)) return nullptr;
    return kv_signal_get_action(number);
}

KvObject *signal_default_int_handler(KvObject *, KvObject *) {
    KvErr_RaiseNone(KvExc_KeyboardInterrupt);
    return nullptr;
}

KvMethodDef signal_methods[] = {
    {"signal", signal_signal, 0,
     "signal(sig, action) -> action\n\nSet the action for the given signal.  The action can be "
     "SIG_DFL,\nSIG_IGN, or a callable Kavra object.  The previous action is\nreturned.  See "
     "getsignal() for possible return values.\n\n*** IMPORTANT NOTICE ***\nA signal handler "
     "function is called with two arguments:\nthe first is the signal number, the second is the "
     "interrupted stack frame."},
    {"getsignal", signal_getsignal, 0,
     "getsignal(sig) -> action\n\nReturn the current action for the given signal.  The return "
     "value can be:\nSIG_IGN -- if the signal is being ignored\nSIG_DFL -- if the default action "
     "for the signal is in effect\nNone -- if an unknown handler is in effect\nanything else -- "
     "the callable Kavra object used as a handler\n"},
    {"default_int_handler", signal_default_int_handler, 0,
     "default_int_handler(...)\n\nThe default handler for SIGINT instated by Kavra.\nIt raises "
     "KeyboardInterrupt."},
    {nullptr, nullptr, 0, nullptr},
};

const char signal_doc[] =
    "Signal handlers for Kavra programs.\n"
    "\n"
    "Functions:\n"
    "\n"
    "signal(sig, action) -- install the action for a signal, return the old one\n"
    "getsignal(sig) -- the action in force for a signal\n"
    "default_int_handler() -- the SIGINT handler Kavra installs: raises KeyboardInterrupt\n"
    "alarm(seconds) -- ask for SIGALRM after a delay [other systems only]\n"
    "pause() -- sleep until a signal arrives [other systems only]\n"
    "\n"
    "Constants:\n"
    "\n"
    "SIG_DFL -- as an action: the system's default behaviour for the signal\n"
    "SIG_IGN -- as an action: ignore the signal\n"
    "NSIG -- one more than the highest signal number\n"
    "SIGINT, SIGILL, SIGFPE, SIGSEGV, SIGTERM, SIGABRT -- the signal numbers\n"
    "\n"
    "*** IMPORTANT NOTICE ***\n"
    "A signal handler function is called with two arguments:\n"
    "the first is the signal number, the second is the interrupted stack frame.";

/* Stores a new int under a name of the module's dictionary; false with the
 * error pending when that fails. */
bool store_int(KvObject *dict, const char *name, int value) {
    kv::ObjRef v(int_from_long(value));
    return v && dict_set_item_string(dict, name, v.get()) == 0;
}

} // namespace

KvObject *kv_signal_set_action(int number, KvObject *action) {
    if (!number_in_range(number)) return nullptr;
    int rc;
    if (action == ignore_action && action != nullptr) {
        rc = kv_signal_set_ignored(number);
    } else if (action == default_action && action != nullptr) {
        rc = kv_signal_set_default(number);
    } else {
        if (!object_callable(action)) {
            KvErr_RaiseText(KvExc_TypeError,
                            "signal handler must be signal.SIG_IGN, signal.SIG_DFL, or a callable "
                            "object");
            return nullptr;
        }
        rc = kv_signal_set_caught(number, catch_signal, nullptr);
    }
    if (rc != 0) return KvErr_FromOSError(KvExc_RuntimeError);
    tripped[number] = 0;
    KvObject *previous = actions[number];
    KV_INCREF(action);
    actions[number] = action;
    /* The table's reference to the old action passes to the caller. */
    if (previous == nullptr) {
        KV_INCREF(Kv_None);
        previous = Kv_None;
    }
    return previous;
}

KvObject *kv_signal_get_action(int number) {
    if (!number_in_range(number)) return nullptr;
    KvObject *action = actions[number] != nullptr ? actions[number] : Kv_None;
    KV_INCREF(action);
    return action;
}

extern "C" int signal_check(void) {
    if (!any_tripped) return 0;
    /* Cleared before the scan, so that a signal caught while the actions run
     * is seen by the next check instead of being wiped out at the end. */
    any_tripped = 0;
    KvThreadState *tstate = kv_current_tstate;
    KvObject *frame =
        tstate != nullptr && tstate->frame != nullptr ? (KvObject *)tstate->frame : Kv_None;
    for (int number = 1; number < kSignalCount; number++) {
        if (!tripped[number]) continue;
        kv::ObjRef args(Kv_BuildValue("(iO)", number, frame));
        if (!args) {
            any_tripped = 1;
            return -1;
        }
        tripped[number] = 0;
        KvObject *action = actions[number];
        if (action == nullptr) continue;
        kv::ObjRef result(call_object(action, args.get()));
        if (!result) {
            /* The signals not yet handled stay tripped. */
            any_tripped = 1;
            return -1;
        }
    }
    return 0;
}

extern "C" int interrupt_occurred(void) {
    if (!tripped[KV_SIGNAL_INT]) return 0;
    tripped[KV_SIGNAL_INT] = 0;
    return 1;
}

extern "C" void signals_init(void) {
    KvObject *module = init_module("signal", signal_methods, signal_doc, nullptr, KV_API_VERSION);
    if (module == nullptr) return;
    KvObject *dict = module_get_dict(module);

    default_action = int_from_long(0);
    ignore_action = int_from_long(1);
    if (default_action == nullptr || ignore_action == nullptr) return;
    if (dict_set_item_string(dict, "SIG_DFL", default_action) != 0) return;
    if (dict_set_item_string(dict, "SIG_IGN", ignore_action) != 0) return;
    if (!store_int(dict, "NSIG", kSignalCount)) return;
    default_int_handler_object = dict_get_item_string(dict, "default_int_handler");
    if (default_int_handler_object == nullptr) return;
    KV_INCREF(default_int_handler_object);

    for (int number = 1; number < kSignalCount; number++) {
        KvSignalDisposition disposition;
        tripped[number] = 0;
        if (kv_signal_disposition(number, &disposition) != 0)
            store_action(number, Kv_None);
        else if (disposition == KV_SIGNAL_DEFAULT)
            store_action(number, default_action);
        else if (disposition == KV_SIGNAL_IGNORED)
            store_action(number, ignore_action);
        else
            store_action(number, Kv_None);
    }
    if (actions[KV_SIGNAL_INT] == default_action &&
        kv_signal_set_caught(KV_SIGNAL_INT, catch_signal, &saved_interrupt) == 0) {
        interrupt_saved = true;
        store_action(KV_SIGNAL_INT, default_int_handler_object);
    }

    static const struct {
        const char *name;
        int number;
    } numbers[] = {
        {"SIGINT", KV_SIGNAL_INT}, {"SIGILL", KV_SIGNAL_ILL},   {"SIGABRT", KV_SIGNAL_ABRT},
        {"SIGFPE", KV_SIGNAL_FPE}, {"SIGSEGV", KV_SIGNAL_SEGV}, {"SIGTERM", KV_SIGNAL_TERM},
    };
    for (const auto &n : numbers)
        if (!store_int(dict, n.name, n.number)) return;
    /* The import system keeps its own copy of each initialised built-in
     * module, so that a later import finds "signal" without initialising it
     * again; that table joins when the import system does. */
}

extern "C" void signals_fini(void) {
    /* SIGINT goes back to what it was before start-up caught it.  When it was
     * not ours then, a script handler on it is undone like any other. */
    bool interrupt_restored = interrupt_saved;
    if (interrupt_saved) {
        (void)kv_signal_restore(KV_SIGNAL_INT, &saved_interrupt);
        interrupt_saved = false;
    }
    for (int number = 1; number < kSignalCount; number++) {
        KvObject *action = actions[number];
        if (number == KV_SIGNAL_INT && interrupt_restored) continue;
        if (action != nullptr && action != Kv_None && action != default_action &&
            action != ignore_action)
            (void)kv_signal_set_default(number);
    }
    for (int number = 1; number < kSignalCount; number++) {
        tripped[number] = 0;
        KvObject *action = actions[number];
        actions[number] = nullptr;
        KV_XDECREF(action);
    }
    any_tripped = 0;
    KvObject *objects[] = {default_int_handler_object, default_action, ignore_action};
    default_int_handler_object = default_action = ignore_action = nullptr;
    for (KvObject *o : objects)
        KV_XDECREF(o);
}
