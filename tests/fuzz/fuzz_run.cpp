// Fuzz target: the bytes run as a whole program.
//
// The runtime comes up once (no "site"), on a thread of its own whose stack
// holds the evaluation loop's full recursion limit even under the
// sanitizers.  Each input is compiled as file input and run in a fresh module
// namespace whose built-ins lack everything that reaches outside the process
// (files, the console, reload, importing anything but sys); standard
// streams point at /dev/null.  Whatever the program does, the run must end in
// a result or a clean pending exception; the error is printed (to the null
// stream, which runs the traceback printer) and cleared.
//
// Runs are bounded by processor time: when an input has used its budget, a
// pending call raises KeyboardInterrupt at every periodic check until the
// program has unwound, and SIGINT is sent so that long native operations that
// look for an interrupt stop too.
//
// Built with KAVRA_FUZZ_GENERATE, the bytes instead choose a program of the
// generator (gen.h), so that the fuzzer mutates well-formed programs.
//
// An input whose first line is "#@N" fails the Nth allocation of its run, so
// that the MemoryError paths run too.
//
// Environment: KAVRA_FUZZ_BUDGET_MS (default 1000) is the budget;
// KAVRA_FUZZ_VERBOSE=1 keeps the program's output on the real streams.
#include <pthread.h>
#include <signal.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/time.h>

#include "kavra/grammar.h"
#include "kavra/kavra.h"
#include "modules/signal.h"
#include "objects/ref.h"
#include "platform/signals.h"

#ifdef KAVRA_FUZZ_GENERATE
#include "gen.h"
#endif

using kv::ObjRef;

namespace {

/* ---- the processor-time budget ---------------------------------------- */

volatile sig_atomic_t over_budget = 0;
bool interrupt_caught = false;
long budget_ms = 1000;

/* Raises KeyboardInterrupt and queues itself again, so that every periodic
 * check fails until the run is over; once the budget is lifted it does
 * nothing and the queue drains. */
int raise_interrupt(void *) {
    if (!over_budget) return 0;
    (void)KvEval_AddPendingCall(raise_interrupt, nullptr);
    KvErr_RaiseNone(KvExc_KeyboardInterrupt);
    return -1;
}

void on_budget_spent(int) {
    if (!over_budget) {
        over_budget = 1;
        (void)KvEval_AddPendingCall(raise_interrupt, nullptr);
    }
    if (interrupt_caught) raise(SIGINT);
}

void arm_budget() {
    over_budget = 0;
    struct itimerval t = {};
    t.it_value.tv_sec = budget_ms / 1000;
    t.it_value.tv_usec = (budget_ms % 1000) * 1000;
    t.it_interval.tv_usec = 20 * 1000; /* keep interrupting after that */
    setitimer(ITIMER_PROF, &t, nullptr);
}

void disarm_budget() {
    struct itimerval t = {};
    setitimer(ITIMER_PROF, &t, nullptr);
    over_budget = 0;
    /* Drains the queue: raise_interrupt no longer raises; a stale signal
     * check may still raise, which is cleared with the rest. */
    (void)KvEval_RunPendingCalls();
    (void)KvEval_RunPendingCalls();
    (void)interrupt_occurred();
    (void)signal_check();
    KvErr_Discard();
}

/* ---- the sandbox ------------------------------------------------------- */

KvObject *original_import = nullptr;
KvObject *builtins_snapshot = nullptr; /* what __builtin__ holds between runs */
KvObject *sys_snapshot = nullptr;
KvObject *modules_snapshot = nullptr;
bool verbose = false;

/* __import__ of sys only: the fuzzed program must not reach other modules'
 * state that outlives the run (or the file system). */
KvObject *guarded_import(KvObject *, KvObject *args) {
    if (args == nullptr || !KvTuple_Check(args) || KV_SIZE(args) < 1) {
        KvErr_RaiseText(KvExc_TypeError, "__import__ needs a name");
        return nullptr;
    }
    KvObject *name = tuple_get_item(args, 0);
    if (name == nullptr || !KvString_Check(name) || strcmp(string_as_text(name), "sys") != 0) {
        KvErr_RaiseText(KvExc_ImportError, "only sys may be imported here");
        return nullptr;
    }
    return call_object(original_import, args);
}

KvMethodDef guarded_import_def = {"__import__", guarded_import, 1, nullptr};

/* A SystemError is an internal fault (a null result without an error, a
 * misused internal call): the generated programs hand every one they catch
 * to __fuzz_fault__ (a built-in here), and an uncaught one ends the run the
 * same way. */
/* The SystemErrors that a program can cause by design. */
bool expected_system_error(KvObject *value) {
    static const char *const defined[] = {"too many statically nested blocks"};
    ObjRef s(value != nullptr ? object_str(value) : nullptr);
    if (!s || !KvString_Check(s.get())) {
        KvErr_Discard();
        return false;
    }
    for (const char *text : defined)
        if (strncmp(string_as_text(s.get()), text, strlen(text)) == 0) return true;
    return false;
}

[[noreturn]] void internal_fault(KvObject *what) {
    fprintf(stderr, "internal fault: SystemError");
    if (what != nullptr) {
        ObjRef s(object_str(what));
        if (s && KvString_Check(s.get())) fprintf(stderr, ": %s", string_as_text(s.get()));
    }
    fputc('\n', stderr);
    abort();
}

KvObject *fuzz_fault(KvObject *, KvObject *args) {
    KvObject *value = args != nullptr && KvTuple_Check(args) && KV_SIZE(args) == 1
                          ? tuple_get_item(args, 0)
                          : args;
    if (!expected_system_error(value)) internal_fault(args);
    KV_INCREF(Kv_None);
    return Kv_None;
}

KvMethodDef fuzz_fault_def = {"__fuzz_fault__", fuzz_fault, 1, nullptr};

KvObject *copy_dict(KvObject *d) {
    KvObject *copy = dict_new();
    if (copy == nullptr) return nullptr;
    int pos = 0;
    KvObject *k, *v;
    while (dict_next(d, &pos, &k, &v))
        if (dict_set_item(copy, k, v) != 0) {
            KV_DECREF(copy);
            return nullptr;
        }
    return copy;
}

/* Puts a dictionary back to the snapshot's contents. */
void restore_dict(KvObject *d, KvObject *snapshot) {
    dict_clear(d);
    int pos = 0;
    KvObject *k, *v;
    while (dict_next(snapshot, &pos, &k, &v))
        (void)dict_set_item(d, k, v);
}

KvObject *null_stream(const char *mode) {
    FILE *fp = fopen("/dev/null", mode);
    if (fp == nullptr) abort();
    return file_from_stream(fp, "/dev/null", mode, fclose);
}

/* Fresh standard streams for a run (a program may close them). */
void install_streams() {
    if (verbose) return;
    const char *names[] = {"stdin", "stdout", "stderr"};
    for (const char *name : names) {
        ObjRef f(null_stream(strcmp(name, "stdin") == 0 ? "r" : "w"));
        if (!f || KvSys_SetObject(name, f.get()) != 0) abort();
    }
}

KvObject *builtin_dict() {
    KvObject *modules = KvSys_GetObject("modules");
    KvObject *m = modules ? dict_get_item_string(modules, "__builtin__") : nullptr;
    if (m == nullptr) abort();
    return module_get_dict(m);
}

void setup_sandbox() {
    KvObject *b = builtin_dict();
    const char *removed[] = {"open", "raw_input", "input", "reload", "execfile"};
    for (const char *name : removed)
        if (dict_get_item_string(b, name) != nullptr) (void)dict_del_item_string(b, name);
    original_import = dict_get_item_string(b, "__import__");
    if (original_import == nullptr) abort();
    KV_INCREF(original_import);
    ObjRef guard(builtin_new(&guarded_import_def, nullptr));
    if (!guard || dict_set_item_string(b, "__import__", guard.get()) != 0) abort();
    ObjRef fault(builtin_new(&fuzz_fault_def, nullptr));
    if (!fault || dict_set_item_string(b, "__fuzz_fault__", fault.get()) != 0) abort();
    builtins_snapshot = copy_dict(b);

    /* SIGINT is the interpreter's, so that long native work can see it. */
    KvObject *modules = KvSys_GetObject("modules");
    KvObject *signal_module = dict_get_item_string(modules, "signal");
    if (signal_module != nullptr) {
        KvObject *handler =
            dict_get_item_string(module_get_dict(signal_module), "default_int_handler");
        if (handler != nullptr) {
            ObjRef old(kv_signal_set_action(KV_SIGNAL_INT, handler));
            interrupt_caught = (bool)old;
        }
        KvErr_Discard();
    }
    /* sys is shared by every run: it goes back to its first state after each. */
    install_streams();
    KvObject *sys_module = dict_get_item_string(modules, "sys");
    if (sys_module == nullptr) abort();
    sys_snapshot = copy_dict(module_get_dict(sys_module));
    modules_snapshot = copy_dict(modules);
    if (builtins_snapshot == nullptr || sys_snapshot == nullptr || modules_snapshot == nullptr)
        abort();
}

void restore_sandbox() {
    KvThreadState *tstate = KvThreadState_Get();
    KV_XDECREF(tstate->trace_func);
    tstate->trace_func = nullptr;
    KV_XDECREF(tstate->profile_func);
    tstate->profile_func = nullptr;
    tstate->interp->check_interval = 10;
    KvObject *modules = KvSys_GetObject("modules");
    KvObject *sys_module = modules ? dict_get_item_string(modules, "sys") : nullptr;
    if (modules == nullptr || sys_module == nullptr) {
        /* The module table itself was replaced: put the first one back. */
        KvObject *sd = nullptr;
        int pos = 0;
        KvObject *k, *v;
        while (dict_next(modules_snapshot, &pos, &k, &v))
            if (strcmp(string_as_text(k), "sys") == 0) sd = module_get_dict(v);
        if (sd == nullptr) abort();
        restore_dict(sd, sys_snapshot);
        modules = KvSys_GetObject("modules");
    } else {
        restore_dict(module_get_dict(sys_module), sys_snapshot);
    }
    restore_dict(modules, modules_snapshot);
    restore_dict(builtin_dict(), builtins_snapshot);
    install_streams();
    KvErr_Discard();
}

/* ---- one run ----------------------------------------------------------- */

void run_program(const char *text) {
    long fail_at = 0;
    if (text[0] == '#' && text[1] == '@') fail_at = strtol(text + 2, nullptr, 10);
    ObjRef globals(dict_new());
    if (!globals) abort();
    if (dict_set_item_string(globals.get(), "__builtins__", builtin_dict()) != 0) abort();
    ObjRef name(string_from_text("__main__"));
    if (!name || dict_set_item_string(globals.get(), "__name__", name.get()) != 0) abort();

    arm_budget();
    if (fail_at > 0) kv_debug_fail_allocation = fail_at;
    ObjRef result(KvRun_String(text, file_input, globals.get(), globals.get()));
    kv_debug_fail_allocation = 0;
    if (!result) {
        if (KvErr_Pending() == nullptr) abort(); /* a failure must say why */
        if (KvErr_PendingMatches(KvExc_SystemError)) {
            KvObject *type, *value, *traceback;
            KvErr_Take(&type, &value, &traceback);
            if (!expected_system_error(value)) internal_fault(value);
            KvErr_Put(type, value, traceback);
        }
        if (KvErr_PendingMatches(KvExc_SystemExit))
            KvErr_Discard();
        else
            KvErr_Report(0);
    }
    result.reset();
    /* The namespace goes while the budget still holds: a __del__ may run. */
    dict_clear(globals.get());
    globals.reset();
    KvErr_Discard();
    disarm_budget();
    restore_sandbox();
}

/* ---- the interpreter's thread ------------------------------------------ */

pthread_mutex_t lock = PTHREAD_MUTEX_INITIALIZER;
pthread_cond_t wake = PTHREAD_COND_INITIALIZER;
const char *job_text = nullptr;
bool job_done = false;

void *interpreter_thread(void *) {
    flag_no_site = 1;
    Kv_RecordProgramName("kavra");
    Kv_Initialize();
    /* Built now, so that a failed allocation of a run cannot hit the
     * builder (which ends the process by design). */
    KvGrammar_BuildAccelerators(&kv_grammar);
    KvErr_Discard();
    setup_sandbox();
    pthread_mutex_lock(&lock);
    job_done = true;
    pthread_cond_broadcast(&wake);
    for (;;) {
        while (job_text == nullptr)
            pthread_cond_wait(&wake, &lock);
        const char *text = job_text;
        pthread_mutex_unlock(&lock);
        run_program(text);
        pthread_mutex_lock(&lock);
        job_text = nullptr;
        job_done = true;
        pthread_cond_broadcast(&wake);
    }
    return nullptr;
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    const char *b = getenv("KAVRA_FUZZ_BUDGET_MS");
    if (b != nullptr && atol(b) > 0) budget_ms = atol(b);
    const char *v = getenv("KAVRA_FUZZ_VERBOSE");
    verbose = v != nullptr && v[0] == '1';
    signal(SIGPROF, on_budget_spent);
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    if (pthread_attr_setstacksize(&attr, (size_t)1 << 30) != 0) abort();
    pthread_t thread;
    if (pthread_create(&thread, &attr, interpreter_thread, nullptr) != 0) abort();
    pthread_attr_destroy(&attr);
    pthread_mutex_lock(&lock);
    while (!job_done)
        pthread_cond_wait(&wake, &lock);
    pthread_mutex_unlock(&lock);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
#ifdef KAVRA_FUZZ_GENERATE
    /* The bytes choose a program of the generator. */
    kvgen::Source src(data, size);
    kvgen::Generator gen(src);
    std::string program = gen.program();
    char *text = strdup(program.c_str());
#else
    char *text = (char *)malloc(size + 1);
    memcpy(text, data, size);
    text[size] = '\0';
#endif
    pthread_mutex_lock(&lock);
    job_done = false;
    job_text = text;
    pthread_cond_broadcast(&wake);
    while (!job_done)
        pthread_cond_wait(&wake, &lock);
    pthread_mutex_unlock(&lock);
    free(text);
    return 0;
}
