/* Runtime start-up and shut-down.
 *
 * The initialised flag makes both directions idempotent, and a start-up
 * after a shut-down runs every step again.  Start-up creates, in a fixed
 * order, the state records, the module table, __builtin__ and sys, the
 * built-in exceptions, signal handling and __main__, and imports "site";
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

/* The module table's take-or-create operation (module creation). */
extern "C" KvObject *KvImport_EnsureModule(const char *name);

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
    ObjRef builtins(kv_import_module("__builtin__"));
    if (!builtins || dict_set_item_string(d, "__builtins__", builtins.get()) < 0)
        Kv_Fatal("can't add __builtins__ to __main__");
}

void import_site() {
    if (flag_no_site) return;
    ObjRef site(kv_import_module("site"));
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

void report(const char *text) {
    if (flag_verbose) KvSys_WriteStderr("%s", text);
}

/* The module of the name in the module table, or null. */
KvObject *loaded(KvObject *modules, const char *name) {
    KvObject *m = dict_get_item_string(modules, name);
    return m != nullptr && KvModule_Check(m) ? m : nullptr;
}

/* Clears a module's namespace and sets its table entry to None. */
void clear_entry(KvObject *modules, KvObject *key, KvObject *m) {
    module_clear(m);
    if (dict_set_item(modules, key, Kv_None) < 0) KvErr_Discard();
}

/* Clears every module in a fixed order, so that code still running from a
 * module being cleared (a destructor, sys.exitfunc) finds the basic modules
 * until the end: first the mutable parts of __builtin__ and sys, then
 * __main__, then every module only the table still holds, repeatedly, then
 * the rest, and __builtin__ and sys last. */
void clear_modules(KvInterpreterState *interp) {
    KvObject *modules = interp->modules;
    if (modules == nullptr) return;
    if (KvObject *m = loaded(modules, "__builtin__")) {
        report("# clear __builtin__._\n");
        if (dict_set_item_string(module_get_dict(m), "_", Kv_None) < 0) KvErr_Discard();
    }
    if (KvObject *m = loaded(modules, "sys")) {
        KvObject *d = module_get_dict(m);
        static const char *const cleared[] = {
            "path",      "argv",          "ps1",       "ps2",        "exitfunc",      "exc_type",
            "exc_value", "exc_traceback", "last_type", "last_value", "last_traceback"};
        for (const char *name : cleared) {
            if (flag_verbose) KvSys_WriteStderr("# clear sys.%s\n", name);
            if (dict_set_item_string(d, name, Kv_None) < 0) KvErr_Discard();
        }
        static const char *const streams[][2] = {
            {"stdin", "__stdin__"}, {"stdout", "__stdout__"}, {"stderr", "__stderr__"}};
        for (const auto &stream : streams) {
            if (flag_verbose) KvSys_WriteStderr("# restore sys.%s\n", stream[0]);
            KvObject *saved = dict_get_item_string(d, stream[1]);
            if (dict_set_item_string(d, stream[0], saved != nullptr ? saved : Kv_None) < 0)
                KvErr_Discard();
        }
    }
    if (KvObject *m = loaded(modules, "__main__")) {
        report("# cleanup __main__\n");
        module_clear(m);
        if (dict_set_item_string(modules, "__main__", Kv_None) < 0) KvErr_Discard();
    }
    auto is_plain_module = [](KvObject *key, KvObject *value) {
        if (!KvString_Check(key) || !KvModule_Check(value)) return false;
        const char *name = KV_STRING_TEXT(key);
        return strcmp(name, "__builtin__") != 0 && strcmp(name, "sys") != 0;
    };
    for (bool cleared_one = true; cleared_one;) {
        cleared_one = false;
        int pos = 0;
        KvObject *key, *value;
        while (dict_next(modules, &pos, &key, &value)) {
            if (!is_plain_module(key, value) || value->refcount != 1) continue;
            if (flag_verbose) KvSys_WriteStderr("# cleanup[1] %s\n", KV_STRING_TEXT(key));
            ObjRef hold_key = ObjRef::borrowed(key);
            clear_entry(modules, key, value);
            cleared_one = true;
        }
    }
    int pos = 0;
    KvObject *key, *value;
    while (dict_next(modules, &pos, &key, &value)) {
        if (!is_plain_module(key, value)) continue;
        if (flag_verbose) KvSys_WriteStderr("# cleanup[2] %s\n", KV_STRING_TEXT(key));
        ObjRef hold_key = ObjRef::borrowed(key);
        ObjRef hold_module = ObjRef::borrowed(value);
        clear_entry(modules, key, value);
    }
    if (KvObject *m = loaded(modules, "sys")) {
        report("# cleanup sys\n");
        ObjRef hold = ObjRef::borrowed(m);
        module_clear(m);
        if (dict_set_item_string(modules, "sys", Kv_None) < 0) KvErr_Discard();
    }
    if (KvObject *m = loaded(modules, "__builtin__")) {
        report("# cleanup __builtin__\n");
        ObjRef hold = ObjRef::borrowed(m);
        module_clear(m);
        if (dict_set_item_string(modules, "__builtin__", Kv_None) < 0) KvErr_Discard();
    }
    dict_clear(modules);
    interp->modules = nullptr;
    KV_DECREF(modules);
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

    KvSys_SetPath(kv_sys_search_path());
    if (dict_set_item_string(interp->sysdict, "modules", interp->modules) < 0)
        Kv_Fatal("Kv_Initialize: can't initialize sys");

    KvBuiltin_InitClassExceptions(interp->builtins);
    signals_init();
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
    clear_modules(interp);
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
