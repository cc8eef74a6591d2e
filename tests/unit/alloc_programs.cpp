/* Whole programs run once for every allocation they make, failing that one
 * allocation: each run must end in a result or a pending error that is not
 * an internal fault, and nothing may be touched after it is freed (the
 * sanitizers watch that; lost references show as leaks at exit).  The runs
 * after the last failing one must give the program's ordinary result.
 *
 * Every test runs in a process of its own, so state that the runtime creates
 * on first use (interned names, caches) is created inside the sweep. */
#include <string.h>

#include <string>

#include "builtins/bltinmodule.h"
#include "kavra/grammar.h"
#include "kv_test_env.h"
#include "objects/ref.h"

using kv::ObjRef;
using kvtest::take_error;

#ifdef KV_DEBUG_HOOKS
namespace {

class AllocationSweep : public ::testing::Test {
  protected:
    KvInterpreterState *interp = nullptr;
    KvThreadState *saved = nullptr;

    void SetUp() override {
        interp = KvInterpreterState_New();
        ASSERT_NE(interp, nullptr);
        saved = KvThreadState_Swap(KvThreadState_New(interp));
        interp->modules = dict_new();
        KvObject *builtin_module = KvBuiltin_InitModule();
        ASSERT_NE(builtin_module, nullptr);
        interp->builtins = module_get_dict(builtin_module);
        KV_INCREF(interp->builtins);
        KvObject *sys_module = KvSys_CreateModule();
        ASSERT_NE(sys_module, nullptr);
        interp->sysdict = module_get_dict(sys_module);
        KV_INCREF(interp->sysdict);
        ASSERT_EQ(dict_set_item_string(interp->sysdict, "modules", interp->modules), 0);
        /* The accelerator builder ends the process when it cannot allocate;
         * it runs before the sweep. */
        if (!kv_grammar.accelerated) KvGrammar_BuildAccelerators(&kv_grammar);
    }

    void TearDown() override {
        KvErr_Discard();
        int pos = 0;
        KvObject *key, *value;
        while (dict_next(interp->modules, &pos, &key, &value))
            module_clear(value);
        dict_clear(interp->modules);
        KvInterpreterState_Clear(interp);
        KvThreadState_Swap(saved);
        KvInterpreterState_Delete(interp);
    }

    /* Runs the program with its Nth allocation failing (0: none); the value
     * of its global "result" as a repr, or "error: " and the error. */
    std::string run(const char *source, long n, bool *fired) {
        ObjRef globals(dict_new());
        if (!globals || dict_set_item_string(globals.get(), "__builtins__", interp->builtins) != 0)
            return "setup failed";
        ObjRef name(string_from_text("__main__"));
        if (!name || dict_set_item_string(globals.get(), "__name__", name.get()) != 0)
            return "setup failed";
        kv_debug_fail_allocation = n;
        ObjRef r(KvRun_String(source, file_input, globals.get(), globals.get()));
        *fired = n > 0 && kv_debug_fail_allocation == 0;
        kv_debug_fail_allocation = 0;
        std::string outcome;
        if (!r) {
            outcome = "error: " + take_error();
        } else {
            KvObject *result = dict_get_item_string(globals.get(), "result");
            outcome = result != nullptr ? kvtest::repr(result) : "no result";
        }
        /* The namespace goes now, so that what the run made is freed here. */
        dict_clear(globals.get());
        return outcome;
    }

    /* Runs the program once for every allocation it makes. */
    void sweep(const char *what, const char *source, const char *expected) {
        bool fired = false;
        // No run comes before the sweep, so that first-use state is made inside it.
        long n = 1;
        for (; n < 200000; n++) {
            std::string outcome = run(source, n, &fired);
            if (!fired) {
                EXPECT_EQ(outcome, expected) << what << ", allocation " << n;
                break;
            }
            /* The programs catch nothing: a failure ends the run in
             * MemoryError, or does not matter to the result. */
            if (outcome != expected) {
                EXPECT_EQ(outcome, "error: MemoryError") << what << ", allocation " << n;
            }
        }
        EXPECT_GT(n, 1) << what << ": the program allocates nothing";
    }
};

struct Program {
    const char *what;
    const char *source;
    const char *result;
};

/* The first class statement of a process creates the names that classes
 * and instances look up (__doc__, __module__, __init__, __del__, the
 * attribute hooks); a failure there is a MemoryError, and no later use of
 * those names finds one missing. */
TEST_F(AllocationSweep, FirstClassOfTheProcess) {
    sweep("class", "class C:\n"
                   "    def __init__(self, x):\n"
                   "        self.x = x\n"
                   "    def __del__(self):\n"
                   "        pass\n"
                   "result = [C(1).x, C.__module__, C.__doc__]\n",
          "[1, '__main__', None]");
}

/* A function's frame makes its local dictionary when something first asks
 * for it; when that allocation fails, every asker sees MemoryError, never a
 * missing namespace (no "no locals" SystemError, no None from locals(), no
 * exec type error). */
TEST_F(AllocationSweep, LocalNamespaceOfAFunction) {
    sweep("locals",
          "def f(a): return vars()['a']\n"
          "def g(a): return locals()['a']\n"
          "def h(a): return dir()\n"
          "def i(a): return eval('a + 1')\n"
          "def j(a):\n"
          "    exec 'b = a * 2'\n"
          "    return b\n"
          "result = [f(1), g(2), h(3), i(4), j(5)]\n",
          "[1, 2, ['a'], 5, 10]");
}

} // namespace
#endif
