/* A failed allocation at any point of pack, unpack or calcsize gives
 * MemoryError and leaks nothing (the sanitizer build checks the leaks);
 * once enough allocations succeed the result is the normal one. */
#include <functional>
#include <string>

#include "kv_test_env.h"
#include "objects/ref.h"

using kv::ObjRef;
using kvtest::take_error;

#ifdef KV_DEBUG_HOOKS
TEST(StructModule, FailedAllocationsGiveMemoryError) {
    ObjRef module(KvImport_ImportByName("struct"));
    ASSERT_TRUE(module) << take_error();
    struct Row {
        const char *function;
        std::function<KvObject *()> args;
    };
    const Row rows[] = {
        {"pack", [] { return Kv_BuildValue("(sisdl)", ">h3sdL", 7, "ab", 1.5, 100000); }},
        {"pack", [] { return Kv_BuildValue("(sils)", "bl5p", 1, 2, "xyz"); }},
        {"unpack",
         [] {
             return Kv_BuildValue("(ss#)", "<hIL2c", "\001\000\002\000\000\000\003\000\000\000xy",
                                  12);
         }},
        {"unpack", [] { return Kv_BuildValue("(ss#)", "3p2s", "\002abcd", 5); }},
        {"calcsize", [] { return Kv_BuildValue("(s)", "@bhld"); }},
    };
    for (const Row &row : rows)
        kvtest::expect_module_call_survives(module.get(), row.function, row.args, 1000);
}
#endif
