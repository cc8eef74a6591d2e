/* The array type's buffer table and its behaviour when the heap refuses a
 * block: what a script cannot reach. */
#include <string.h>

#include "kv_test_env.h"
#include "objects/ref.h"

using kv::ObjRef;
using kvtest::repr;
using kvtest::take_error;

namespace {

// Builds arrays through the array module's own function and checks them at the level of the type's
// C slots. Array objects come from make_array and their methods run through run_method, and both
// return null with the error still pending so that a test can read it. One test drives the buffer
// table directly. The other, built under KV_DEBUG_HOOKS, refuses one allocation after another by
// means of a global counter, which has to be set back to 0 before anything else allocates.
KvObject *array_module() {
    ObjRef m(KvImport_ImportByName("array"));
    EXPECT_TRUE(m) << take_error();
    return m.get(); /* the module table keeps it */
}

/* array(code, initializer) through the module's function. */
KvObject *make_array(const char *code, KvObject *initializer) {
    KvObject *fn = dict_get_item_string(module_get_dict(array_module()), "array");
    if (fn == nullptr) return nullptr;
    ObjRef args(initializer != nullptr ? Kv_BuildValue("(sO)", code, initializer)
                                       : Kv_BuildValue("(s)", code));
    if (!args) return nullptr;
    return call_object(fn, args.get());
}

// A null args stands for a call without arguments, as tolist uses it. The method object is held
// for the length of the call.
KvObject *run_method(KvObject *a, const char *name, KvObject *args) {
    ObjRef method(object_getattr(a, name));
    if (!method) return nullptr;
    return call_object(method.get(), args);
}

} // namespace

TEST(ArrayBuffer, OneSegmentOfTheItemBytes) {
    ObjRef list(Kv_BuildValue("[iii]", 1, 2, 3));
    ObjRef a(make_array("h", list.get()));
    ASSERT_TRUE(a) << take_error();
    KvBufferMethods *b = KV_TYPE(a.get())->buffer;
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(b->get_char_buffer, nullptr);
    EXPECT_EQ(KV_TYPE(a.get())->flags & KV_TPFLAGS_HAVE_GETCHARBUFFER, 0u);

    int length = -1;
    EXPECT_EQ(b->get_segment_count(a.get(), &length), 1);
    // Three items of two bytes: 3 * 2 = 6.
    EXPECT_EQ(length, 6);
    EXPECT_EQ(b->get_segment_count(a.get(), nullptr), 1);

    void *p = nullptr;
    ASSERT_EQ(b->get_read_buffer(a.get(), 0, &p), 6);
    // Low byte first, so the expected bytes hold on a little-endian machine.
    const unsigned char expected[] = {1, 0, 2, 0, 3, 0};
    EXPECT_EQ(memcmp(p, expected, 6), 0);

    /* Writing through the write buffer changes the items. */
    void *w = nullptr;
    ASSERT_EQ(b->get_write_buffer(a.get(), 0, &w), 6);
    ((unsigned char *)w)[1] = 1;
    // Byte 1 is the high byte of the first item, so 1 becomes 1 + 1 * 256 = 257.
    EXPECT_EQ(repr(a.get()), "array('h', [257, 2, 3])");

    // Index 0 is the one valid segment, so these are the nearest wrong indexes on both sides.
    for (int segment : {1, -1}) {
        EXPECT_EQ(b->get_read_buffer(a.get(), segment, &p), -1);
        EXPECT_EQ(take_error(), "SystemError: Accessing non-existent array segment");
        EXPECT_EQ(b->get_write_buffer(a.get(), segment, &w), -1);
        EXPECT_EQ(take_error(), "SystemError: Accessing non-existent array segment");
    }

    /* An array that never held an item has no block. */
    ObjRef empty(make_array("d", nullptr));
    ASSERT_TRUE(empty);
    EXPECT_EQ(b->get_segment_count(empty.get(), &length), 1);
    EXPECT_EQ(length, 0);
    // p was filled earlier with the address of the other array's bytes, so the null expected below
    // has to be stored by a call.
    EXPECT_EQ(b->get_read_buffer(empty.get(), 0, &p), 0);
    EXPECT_EQ(p, nullptr);
}

#ifdef KV_DEBUG_HOOKS
/* Each growing operation, with the Nth allocation refused for N = 1, 2, ...
 * until it succeeds: every refusal is MemoryError and leaves the array
 * exactly as it was. */
TEST(ArrayAllocation, RefusedBlocksLeaveTheArrayAsItWas) {
    ObjRef list(Kv_BuildValue("[iiii]", 1, 2, 3, 4));
    ObjRef extra(Kv_BuildValue("[ii]", 8, 9));
    struct Step {
        const char *what;
        KvObject *(*run)(KvObject *a, KvObject *extra);
    } steps[] = {
        {"append",
         [](KvObject *a, KvObject *) -> KvObject * {
             ObjRef args(Kv_BuildValue("(i)", 7));
             if (!args) return nullptr;
             return run_method(a, "append", args.get());
         }},
        {"insert",
         [](KvObject *a, KvObject *) -> KvObject * {
             ObjRef args(Kv_BuildValue("(ii)", 1, 7));
             if (!args) return nullptr;
             return run_method(a, "insert", args.get());
         }},
        {"fromlist",
         [](KvObject *a, KvObject *e) -> KvObject * {
             ObjRef args(Kv_BuildValue("(O)", e));
             if (!args) return nullptr;
             return run_method(a, "fromlist", args.get());
         }},
        {"fromstring",
         [](KvObject *a, KvObject *) -> KvObject * {
             // The explicit length is needed because the text contains NUL bytes. The four bytes
             // make the two items 5 and 6.
             ObjRef args(Kv_BuildValue("(s#)", "\005\000\006\000", 4));
             if (!args) return nullptr;
             return run_method(a, "fromstring", args.get());
         }},
        {"slice assignment",
         [](KvObject *a, KvObject *) -> KvObject * {
             // The array is both target and source: its four items go in at the empty slice before
             // index 1.
             if (sequence_set_slice(a, 1, 1, a) != 0) return nullptr;
             // The caller releases what a step returns, so None needs a reference of its own.
             KV_INCREF(Kv_None);
             return Kv_None;
         }},
        {"concatenation", [](KvObject *a, KvObject *) { return sequence_concat(a, a); }},
        {"repetition", [](KvObject *a, KvObject *) { return sequence_repeat(a, 3); }},
        {"slice", [](KvObject *a, KvObject *) { return sequence_get_slice(a, 1, 3); }},
        {"tolist", [](KvObject *a, KvObject *) { return run_method(a, "tolist", nullptr); }},
    };
    for (const Step &step : steps) {
        SCOPED_TRACE(step.what);
        bool done = false;
        // The limit of 50 ends the loop if an operation keeps failing, and the check on done then
        // reports it.
        for (long n = 1; n < 50 && !done; n++) {
            ObjRef a(make_array("h", list.get()));
            ASSERT_TRUE(a) << take_error();
            // Armed after make_array, so that building the array does not use up the count.
            kv_debug_fail_allocation = n;
            ObjRef result(step.run(a.get(), extra.get()));
            // A counter still above zero means the step ended before reaching the refused
            // allocation. A step with two allocations is refused at n = 1 and n = 2 and is done at
            // n = 3.
            done = kv_debug_fail_allocation > 0;
            // Switched off before take_error and repr, which must not be refused memory
            // themselves.
            kv_debug_fail_allocation = 0;
            // A step may succeed in spite of a refusal, so a result alone does not end the loop.
            if (result) continue;
            std::string error = take_error();
            EXPECT_EQ(error.rfind("MemoryError", 0), 0u) << error;
            EXPECT_EQ(repr(a.get()), "array('h', [1, 2, 3, 4])");
        }
        EXPECT_TRUE(done);
    }
}
#endif
