/*
 * Gives tests a running runtime and turns objects and pending errors into plain strings they can
 * compare. The shared runtime comes up through a global gtest environment, registered while
 * statics are initialised and set up before the first test. The allocation-failure helpers rest on
 * the string helpers: each run is judged by repr() or by take_error(), which also clears the error
 * before the next run. OwnRuntime instead makes a separate interpreter current for one test and
 * puts the saved thread state back.
 */
#include "kv_test_env.h"

#include "builtins/bltinmodule.h"

namespace {

class RuntimeEnvironment : public ::testing::Environment {
  public:
    void SetUp() override { kv_runtime_core_up(); }
};

::testing::Environment *const runtime_environment =
    ::testing::AddGlobalTestEnvironment(new RuntimeEnvironment);

std::string exception_name(KvObject *type) {
    if (KvString_Check(type)) return KV_STRING_TEXT(type);
    if (KvClass_Check(type)) return kvtest::text(((KvClassObject *)type)->name);
    return kvtest::repr(type);
}

} // namespace

namespace kvtest {

// Copies by stored size, so null bytes inside the string survive into the result.
std::string text(KvObject *s) {
    if (s == nullptr || !KvString_Check(s)) return "<not a string>";
    return std::string(KV_STRING_TEXT(s), (size_t)KV_STRING_SIZE(s));
}

std::string repr(KvObject *o) {
    KvObject *r = object_repr(o);
    if (r == nullptr) {
        KvErr_Discard();
        return "<error>";
    }
    std::string result = text(r);
    KV_DECREF(r);
    return result;
}

std::string take_error() {
    KvObject *type, *value, *traceback;
    KvErr_Take(&type, &value, &traceback);
    if (type == nullptr) return "";
    std::string result = exception_name(type);
    if (value != nullptr) {
        result += ": ";
        // A string value goes in without quotes, giving "IndexError: done"; other values go in as
        // their repr.
        result += KvString_Check(value) ? text(value) : repr(value);
    }
    KV_XDECREF(type);
    KV_XDECREF(value);
    KV_XDECREF(traceback);
    return result;
}

KvObject *str(const char *s) {
    return string_from_text(s);
}

} // namespace kvtest

#ifdef KV_DEBUG_HOOKS
void kvtest::expect_result_or_memory_error(const std::function<KvObject *()> &call,
                                           const std::string &expected, long limit) {
    bool finished = false;
    // The hook counts down, and a value still above zero after the call means the nth allocation
    // was never reached. A call with 3 allocations fails at n = 1, 2 and 3 and finishes at n = 4,
    // so limit must be at least 5.
    for (long n = 1; !finished && n < limit; n++) {
        kv_debug_fail_allocation = n;
        KvObject *result = call();
        finished = kv_debug_fail_allocation > 0;
        // Switched off before the checks, because repr() and take_error() allocate too.
        kv_debug_fail_allocation = 0;
        if (result != nullptr) {
            EXPECT_EQ(repr(result), expected) << "failing allocation " << n;
            KV_DECREF(result);
        } else {
            EXPECT_EQ(take_error().rfind("MemoryError", 0), 0u) << "failing allocation " << n;
        }
    }
    EXPECT_TRUE(finished) << "the call still allocated after " << limit << " runs";
}
#endif

void kvtest::OwnRuntime::SetUp() {
    interp = KvInterpreterState_New();
    ASSERT_NE(interp, nullptr);
    // The new thread state must be current before the modules are created, so that they belong to
    // this interpreter.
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
}

void kvtest::OwnRuntime::TearDown() {
    KvErr_Discard();
    int pos = 0;
    KvObject *key, *value;
    while (dict_next(interp->modules, &pos, &key, &value))
        module_clear(value);
    dict_clear(interp->modules);
    KvInterpreterState_Clear(interp);
    // Clearing runs while the test's own thread state is still current; the swap comes before the
    // delete so that the current state never belongs to a freed interpreter.
    KvThreadState_Swap(saved);
    KvInterpreterState_Delete(interp);
}

#ifdef KV_DEBUG_HOOKS
void kvtest::expect_module_call_survives(KvObject *module, const char *function,
                                         const std::function<KvObject *()> &make_args, long limit) {
    SCOPED_TRACE(function);
    KvObject *fn = dict_get_item_string(module_get_dict(module), function);
    ASSERT_NE(fn, nullptr);
    // One argument object serves the reference run and all failing runs, so the function must not
    // change its arguments.
    KvObject *args = make_args();
    ASSERT_NE(args, nullptr);
    KvObject *reference = call_object(fn, args);
    if (reference == nullptr) {
        KV_DECREF(args);
        FAIL() << take_error();
    }
    std::string expected = repr(reference);
    KV_DECREF(reference);
    expect_result_or_memory_error([&] { return call_object(fn, args); }, expected, limit);
    KV_DECREF(args);
}
#endif
