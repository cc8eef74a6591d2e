/* Runtime start-up and shut-down.
 *
 * The initialised flag makes both directions idempotent, and a start-up
 * after a shut-down runs every step again.  Start-up creates, in a fixed
 * order, the state records, the module table, __builtin__ and sys, the
 * built-in exceptions (classes of the library module "exceptions", found
 * through the import system), the import system's file types, signal
 * handling and __main__, and imports "site";
 * every failure before "site" is fatal, because nothing can run without
 * those.  Shut-down undoes it in the order that lets each step still rely on
 * what the later ones release: the modules are cleared while the exceptions
 * exist, the exceptions are released once nothing can raise any more, and
 * the free lists go last. */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "builtins/bltinmodule.h"
#include "kavra/grammar.h"
#include "kavra/kavra.h"
#include "objects/ref.h"

using kv::ObjRef;

namespace {

bool initialised = false;

/* The low-level exit functions, called last registered first. */
constexpr int kExitFunctionsMax = 32;
void (*exit_functions[kExitFunctionsMax])(void);
int exit_function_count = 0;

bool env_set(const char *name) {
    const char *value = getenv(name);
    return value != nullptr && *value != '\0';
}

/* Creates __main__ (or takes the one in the module table) and gives it the
 * built-in module as "__builtins__". */
void init_main() {
    KvObject *m = KvImport_EnsureModule("__main__");
    if (m == nullptr) Kv_Fatal("can't create __main__ module");
    KvObject *d = module_get_dict(m);
    if (dict_get_item_string(d, "__builtins__") != nullptr) return;
    ObjRef builtins(KvImport_ImportByName("__builtin__"));
    if (!builtins || dict_set_item_string(d, "__builtins__", builtins.get()) < 0)
        Kv_Fatal("can't add __builtins__ to __main__");
}

void import_site() {
    if (flag_no_site) return;
    ObjRef site(KvImport_ImportByName("site"));
    if (site) return;
    if (flag_verbose) {
        KvSys_WriteStderr("'import site' failed; traceback:\n");
        KvErr_Print();
    } else {
        KvSys_WriteStderr("'import site' failed; use -v for traceback\n");
        KvErr_Discard();
    }
}

/* Calls sys.exitfunc once, taking it out of sys first. */
void call_exit_function() {
    KvObject *exitfunc = KvSys_GetObject("exitfunc");
    if (exitfunc != nullptr) {
        ObjRef function = ObjRef::borrowed(exitfunc);
        if (KvSys_SetObject("exitfunc", nullptr) < 0) KvErr_Discard();
        ObjRef result(call_object(function.get(), nullptr));
        if (!result) {
            /* The heading must not disturb the error it introduces. */
            KvObject *type, *value, *traceback;
            KvErr_Take(&type, &value, &traceback);
            KvObject *f = KvSys_GetObject("stderr");
            if (f != nullptr && KvFile_WriteString("Error in sys.exitfunc:\n", f) < 0)
                KvErr_Discard();
            KvErr_Put(type, value, traceback);
            function.reset();
            KvErr_Print();
        }
    }
    if (KvEval_EndSoftLine() < 0) KvErr_Discard();
}

} // namespace

void Kv_Fatal(const char *message) {
    fprintf(stderr, "Fatal Kavra error: %s\n", message);
    fflush(stderr);
    abort();
}

int Kv_AtExit(void (*func)(void)) {
    if (exit_function_count >= kExitFunctionsMax) return -1;
    exit_functions[exit_function_count++] = func;
    return 0;
}

/* The steps that every later one relies on: flags from the environment, the
 * state records, the module table and the string-based exceptions. */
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
    if (kv_exceptions_init_strings() < 0) Kv_Fatal("Cannot create string-based exceptions");
}

void Kv_Initialize(void) {
    if (initialised) return;
    initialised = true;
    kv_runtime_core_up();
    KvInterpreterState *interp = KvThreadState_Get()->interp;

    KvObject *builtin_module = KvBuiltin_InitModule();
    if (builtin_module == nullptr) Kv_Fatal("Kv_Initialize: can't initialize __builtin__");
    interp->builtins = module_get_dict(builtin_module);
    KV_INCREF(interp->builtins);

    KvObject *sys_module = KvSys_CreateModule();
    if (sys_module == nullptr) Kv_Fatal("Kv_Initialize: can't initialize sys");
    interp->sysdict = module_get_dict(sys_module);
    KV_INCREF(interp->sysdict);

    if (_KvImport_FixupExtension("sys", "sys") == nullptr)
        Kv_Fatal("Kv_Initialize: can't initialize sys");
    KvSys_SetPath(kv_sys_search_path());
    if (dict_set_item_string(interp->sysdict, "modules", interp->modules) < 0)
        Kv_Fatal("Kv_Initialize: can't initialize sys");

    KvBuiltin_InitClassExceptions(interp->builtins);
    if (_KvImport_FixupExtension("__builtin__", "__builtin__") == nullptr)
        Kv_Fatal("Kv_Initialize: can't initialize __builtin__");
    KvImport_Init();
    signals_init();
    /* signal is a built-in module like any other: a later import after its
     * removal from sys.modules re-creates it from this copy. */
    if (KvErr_Pending() == nullptr) _KvImport_FixupExtension("signal", "signal");
    if (KvErr_Pending() != nullptr) KvErr_Discard();
    init_main();
    import_site();
}

void Kv_Shutdown(void) {
    if (!initialised) return;
    initialised = false;
    call_exit_function();
    KvInterpreterState *interp = KvThreadState_Get()->interp;
    signals_fini();
    KvBuiltin_ReleasePreparedError();
    KvImport_ClearModules();
    KvImport_Fini();
    KvInterpreterState_Clear(interp);
    KvThreadState_Swap(nullptr);
    KvInterpreterState_Delete(interp);
    KvBuiltin_ReleaseExceptions();

    KvMethod_Cleanup();
    KvFrame_ClearFreeList();
    builtin_cleanup();
    tuple_cleanup();
    string_cleanup();
    int_cleanup();
    float_cleanup();
    KvGrammar_FreeAccelerators(&kv_grammar);

    while (exit_function_count > 0)
        exit_functions[--exit_function_count]();
    fflush(stdout);
    fflush(stderr);
}

void Kv_Exit(int status) {
    Kv_Shutdown();
    exit(status);
}
