/* A failed allocation at any point of any binascii function gives
 * MemoryError and leaks nothing (the sanitizer build checks the leaks);
 * once enough allocations succeed the result is the normal one. */
#include <functional>
#include <string>

#include "kv_test_env.h"
#include "objects/ref.h"

using kv::ObjRef;
using kvtest::take_error;

#ifdef KV_DEBUG_HOOKS
TEST(BinasciiModule, FailedAllocationsGiveMemoryError) {
    ObjRef module(KvImport_ImportByName("binascii"));
    ASSERT_TRUE(module) << take_error();
    struct Row {
        const char *function;
        std::function<KvObject *()> args;
    };
    const Row rows[] = {
        {"b2a_uu", [] { return Kv_BuildValue("(s)", "Cat"); }},
        {"a2b_uu", [] { return Kv_BuildValue("(s)", "#0V%T\n"); }},
        {"b2a_base64", [] { return Kv_BuildValue("(s)", "abcd"); }},
        {"a2b_base64", [] { return Kv_BuildValue("(s)", "YWJjZA==\n"); }},
        {"a2b_hqx", [] { return Kv_BuildValue("(s)", "B@*M:"); }},
        {"b2a_hqx", [] { return Kv_BuildValue("(s)", "abc"); }},
        {"rlecode_hqx", [] { return Kv_BuildValue("(s)", "abbbbbc"); }},
        {"rledecode_hqx", [] { return Kv_BuildValue("(s#)", "a\220\377\220\377b", 6); }},
        {"crc_hqx", [] { return Kv_BuildValue("(si)", "123456789", 0); }},
    };
    for (const Row &row : rows)
        kvtest::expect_module_call_survives(module.get(), row.function, row.args, 1000);
}
#endif
