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
    for (const Row &row : rows) {
        SCOPED_TRACE(row.function);
        KvObject *fn = dict_get_item_string(module_get_dict(module.get()), row.function);
        ASSERT_NE(fn, nullptr);
        ObjRef args(row.args());
        ASSERT_TRUE(args);
        ObjRef reference(call_object(fn, args.get()));
        ASSERT_TRUE(reference) << take_error();
        std::string expected = kvtest::repr(reference.get());
        kvtest::expect_result_or_memory_error([&] { return call_object(fn, args.get()); }, expected,
                                              1000);
    }
}
#endif
