/* Runtime start-up and shut-down.
 *
 * The initialised flag makes both directions idempotent.  Start-up creates,
 * in a fixed order, the state records, the module table and the built-in
 * exceptions; the later steps (built-in modules, sys, the import system,
 * __main__, site) join as their units arrive. */
#include <stdio.h>
#include <stdlib.h>

#include "kavra/kavra.h"

static bool initialised = false;

void Kv_Fatal(const char *message) {
    fprintf(stderr, "Fatal Kavra error: %s\n", message);
    fflush(stderr);
    abort();
}

static bool env_set(const char *name) {
    const char *value = getenv(name);
    return value != nullptr && *value != '\0';
}

/* The steps that every later one relies on: flags from the environment, the
 * state records, the module table and the built-in exceptions. */
extern "C" void kv_runtime_core_up(void) {
    if (env_set("KAVRADEBUG")) flag_debug = 1;
    if (env_set("KAVRAVERBOSE")) flag_verbose = 1;
    if (env_set("KAVRAOPTIMIZE")) flag_optimize = 1;
    KvInterpreterState *interp = KvInterpreterState_New();
    if (interp == nullptr) Kv_Fatal("Kv_Initialize: can't make first interpreter");
    KvThreadState *tstate = KvThreadState_New(interp);
    if (tstate == nullptr) Kv_Fatal("Kv_Initialize: can't make first thread");
    KvThreadState_Swap(tstate);
    interp->modules = dict_new();
    if (interp->modules == nullptr) Kv_Fatal("Kv_Initialize: can't make modules dictionary");
    if (kv_exceptions_init_strings() < 0) Kv_Fatal("Kv_Initialize: can't make exceptions");
}

void Kv_Initialize(void) {
    if (initialised) return;
    initialised = true;
    kv_runtime_core_up();
    signals_init();
}

void Kv_Shutdown(void) {
    if (!initialised) return;
    initialised = false;
    signals_fini();
    KvThreadState *tstate = KvThreadState_Get();
    KvInterpreterState *interp = tstate->interp;
    KvInterpreterState_Clear(interp);
    KvThreadState_Swap(nullptr);
    KvInterpreterState_Delete(interp);
    kv_exceptions_fini();
    fflush(stdout);
    fflush(stderr);
}

void Kv_Exit(int status) {
    Kv_Shutdown();
    exit(status);
}
