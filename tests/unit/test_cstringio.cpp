/* The native interface of the cStringIO module, as the pickler uses it, and
 * the allocation failures of output objects (which leave the object empty
 * and usable). */
#include <string.h>

#include <string>

#include "kavra/cstringio.h"
#include "kv_test_env.h"
#include "objects/ref.h"

using kv::ObjRef;
using kvtest::take_error;
using kvtest::text;

namespace {

// Exercises the cStringIO module from native code, through the record of function pointers that
// the module publishes as an attribute. The tests fetch that record, create input or output
// objects with it, and read, write and take values through its functions, while reset, seek, tell
// and getvalue go through ordinary method calls on the same objects. Both routes share one
// position per object, so the order of calls decides what each read or value returns. Failures
// come back as -1 or null with an error pending, which take_error turns into text for comparison.
KvObject *module_object() {
    KvObject *modules = KvImport_GetModuleDict();
    KvObject *m = dict_get_item_string(modules, "cStringIO");
    // Initialization runs just when the modules dictionary has no entry yet, so the tests can run
    // in any order and share one module. The lookup gives a borrowed reference, which callers must
    // not release.
    if (m == nullptr) {
        initcStringIO();
        m = dict_get_item_string(modules, "cStringIO");
    }
    return m;
}

KvStringIO_CAPI *api() {
    KvObject *m = module_object();
    if (m == nullptr) return nullptr;
    ObjRef c(object_getattr(m, "cStringIO_CAPI"));
    if (!c) return nullptr;
    // The pointer outlives c, so it relies on the module still holding the object that wraps the
    // record.
    return (KvStringIO_CAPI *)KvCObject_AsVoidPtr(c.get());
}

// A negative count must be caught before the cast: -1 as a size_t would be an enormous length. The
// explicit length means p needs no terminator.
std::string bytes(const char *p, int n) {
    return n < 0 ? std::string("<error>") : std::string(p, (size_t)n);
}

// A null result becomes "<error>", so a failure can't pass for an empty value; the pending error
// is left in place.
std::string value_of(KvStringIO_CAPI *capi, KvObject *o) {
    ObjRef v(capi->get_value(o));
    return v ? text(v.get()) : "<error>";
}

// Takes at most one argument, with null meaning none. The result is dropped and just success is
// reported.
bool call(KvObject *o, const char *method, KvObject *args) {
    ObjRef r(call_method(o, method, args == nullptr ? nullptr : "O", args));
    return (bool)r;
}

} // namespace

TEST(CStringIO, RecordMatchesTheModule) {
    KvStringIO_CAPI *capi = api();
    ASSERT_NE(capi, nullptr) << take_error();
    KvObject *m = module_object();
    ObjRef in_type(object_getattr(m, "InputType"));
    ObjRef out_type(object_getattr(m, "OutputType"));
    EXPECT_EQ((KvObject *)capi->input_type, in_type.get());
    EXPECT_EQ((KvObject *)capi->output_type, out_type.get());
    EXPECT_STREQ(capi->input_type->name, "StringI");
    EXPECT_STREQ(capi->output_type->name, "StringO");
}

TEST(CStringIO, OutputThroughTheRecord) {
    KvStringIO_CAPI *capi = api();
    ASSERT_NE(capi, nullptr) << take_error();
    // Sizes 0 and 1 are too small for the 11 bytes written below and force growth, while 128 has
    // room. The size must not show in the value, which starts empty in each case.
    for (int size : {0, 1, 128}) {
        ObjRef o(capi->new_output(size));
        ASSERT_TRUE(o) << take_error();
        EXPECT_EQ(KV_TYPE(o.get()), capi->output_type);
        EXPECT_EQ(value_of(capi, o.get()), "");
        EXPECT_EQ(capi->write_bytes(o.get(), "hello\nworld", 11), 11);
        EXPECT_EQ(capi->write_bytes(o.get(), "", 0), 0);
        EXPECT_EQ(value_of(capi, o.get()), "hello\nworld");
        char *p = nullptr;
        /* The position is at the end: nothing left to read. */
        EXPECT_EQ(capi->read_bytes(o.get(), &p, 5), 0);
        EXPECT_EQ(capi->read_line(o.get(), &p), 0);
        ASSERT_TRUE(call(o.get(), "reset", nullptr)) << take_error();
        // From position 0, two bytes give "he", the line read goes on from 2 through the newline
        // to 6, and a count of -1 takes all the rest.
        int n = capi->read_bytes(o.get(), &p, 2);
        EXPECT_EQ(bytes(p, n), "he");
        n = capi->read_line(o.get(), &p);
        EXPECT_EQ(bytes(p, n), "llo\n");
        n = capi->read_bytes(o.get(), &p, -1);
        EXPECT_EQ(bytes(p, n), "world");
        /* get_value stops at the position, not the length. */
        ObjRef two(int_from_long(2));
        ASSERT_TRUE(call(o.get(), "seek", two.get())) << take_error();
        EXPECT_EQ(value_of(capi, o.get()), "he");
    }
}

TEST(CStringIO, InputThroughTheRecord) {
    KvStringIO_CAPI *capi = api();
    ASSERT_NE(capi, nullptr) << take_error();
    ObjRef s(string_from_size("ab\n\ncd", 6));
    ObjRef o(capi->new_input(s.get()));
    ASSERT_TRUE(o) << take_error();
    EXPECT_EQ(KV_TYPE(o.get()), capi->input_type);
    s.reset(); /* the object keeps its own reference */
    char *p = nullptr;
    // A blank line comes back as a lone newline of length 1, so a count of 0 can mean just the end
    // of the data.
    const char *expected[] = {"ab\n", "\n", "cd", ""};
    for (const char *line : expected) {
        int n = capi->read_line(o.get(), &p);
        EXPECT_EQ(bytes(p, n), line);
    }
    ASSERT_TRUE(call(o.get(), "reset", nullptr)) << take_error();
    int n = capi->read_bytes(o.get(), &p, 100);
    EXPECT_EQ(bytes(p, n), "ab\n\ncd");
}

TEST(CStringIO, MisuseIsAnError) {
    KvStringIO_CAPI *capi = api();
    ASSERT_NE(capi, nullptr) << take_error();
    const std::string misuse = "SystemError: bad argument to internal function";
    ObjRef s(kvtest::str("abc"));
    ObjRef in(capi->new_input(s.get()));
    ObjRef i(int_from_long(5));
    char *p = nullptr;
    // An input object is refused for writing and get_value, but can be read, so the read functions
    // are given an int instead.
    EXPECT_EQ(capi->write_bytes(in.get(), "x", 1), -1);
    EXPECT_EQ(take_error(), misuse);
    EXPECT_EQ(capi->read_bytes(i.get(), &p, 1), -1);
    EXPECT_EQ(take_error(), misuse);
    EXPECT_EQ(capi->read_line(i.get(), &p), -1);
    EXPECT_EQ(take_error(), misuse);
    EXPECT_EQ(capi->get_value(in.get()), nullptr);
    EXPECT_EQ(take_error(), misuse);
    EXPECT_EQ(capi->new_input(i.get()), nullptr);
    EXPECT_EQ(take_error(), misuse);
    EXPECT_EQ(capi->new_output(-1), nullptr);
    EXPECT_EQ(take_error(), misuse);
    ObjRef out(capi->new_output(8));
    EXPECT_EQ(capi->write_bytes(out.get(), "x", -1), -1);
    EXPECT_EQ(take_error(), misuse);
    EXPECT_EQ(value_of(capi, out.get()), "");
}

#ifdef KV_DEBUG_HOOKS
TEST(CStringIO, FailedAllocationsLeaveTheObjectEmpty) {
    KvStringIO_CAPI *capi = api();
    ASSERT_NE(capi, nullptr) << take_error();

    /* The buffer of a new object. */
    kv_debug_fail_allocation = 1;
    EXPECT_EQ(capi->new_output(128), nullptr);
    // Switched off before the checks, so that their own allocations are not affected.
    kv_debug_fail_allocation = 0;
    EXPECT_EQ(take_error(), "MemoryError: out of memory");

    /* Growth in a write. */
    ObjRef o(capi->new_output(4));
    ASSERT_TRUE(o) << take_error();
    ASSERT_EQ(capi->write_bytes(o.get(), "abc", 3), 3);
    kv_debug_fail_allocation = 1;
    // 3 + 7 = 10 bytes do not fit in the 4 reserved, so this write has to allocate. Its failure
    // also discards the "abc" stored earlier and puts the position back to 0.
    EXPECT_EQ(capi->write_bytes(o.get(), "defghij", 7), -1);
    kv_debug_fail_allocation = 0;
    EXPECT_EQ(take_error(), "MemoryError: out of memory");
    EXPECT_EQ(value_of(capi, o.get()), "");
    ObjRef tell(call_method(o.get(), "tell", nullptr));
    ASSERT_TRUE(tell) << take_error();
    EXPECT_EQ(int_as_long(tell.get()), 0);
    EXPECT_EQ(capi->write_bytes(o.get(), "xy", 2), 2);
    EXPECT_EQ(value_of(capi, o.get()), "xy");

    /* Growth in a seek: the arguments and the bound method are made first,
     * so that the failing allocation is the buffer's. */
    ObjRef seek(object_getattr(o.get(), "seek"));
    ObjRef args(Kv_BuildValue("(i)", 1000));
    ASSERT_TRUE(seek && args) << take_error();
    kv_debug_fail_allocation = 1;
    ObjRef r(call_object(seek.get(), args.get()));
    kv_debug_fail_allocation = 0;
    EXPECT_FALSE(r);
    // Searching backwards from index 0 can match just at the start, so this is a prefix test.
    EXPECT_EQ(take_error().rfind("MemoryError", 0), 0u);
    EXPECT_EQ(value_of(capi, o.get()), "");
    // get_value stops at the position, so getvalue is checked as well to show that no bytes remain
    // beyond it.
    ObjRef getvalue(call_method(o.get(), "getvalue", nullptr));
    ASSERT_TRUE(getvalue) << take_error();
    EXPECT_EQ(text(getvalue.get()), "");
    EXPECT_EQ(capi->write_bytes(o.get(), "z", 1), 1);
    EXPECT_EQ(value_of(capi, o.get()), "z");
}
#endif

TEST(CStringIO, WritingBytesReadFromTheSameObject) {
    KvStringIO_CAPI *capi = api();
    ASSERT_NE(capi, nullptr) << take_error();
    ObjRef o(capi->new_output(4));
    ASSERT_TRUE(o) << take_error();
    ASSERT_EQ(capi->write_bytes(o.get(), "abc", 3), 3);
    ASSERT_TRUE(call(o.get(), "reset", nullptr)) << take_error();
    char *p = nullptr;
    ASSERT_EQ(capi->read_bytes(o.get(), &p, 3), 3);
    /* The write grows (and may move) the buffer the bytes lie in. */
    EXPECT_EQ(capi->write_bytes(o.get(), p, 3), 3);
    EXPECT_EQ(value_of(capi, o.get()), "abcabc");
    /* An overlapping copy within the buffer. */
    ObjRef one(int_from_long(1));
    ASSERT_TRUE(call(o.get(), "seek", one.get())) << take_error();
    ASSERT_EQ(capi->read_bytes(o.get(), &p, 4), 4);
    ObjRef two(int_from_long(2));
    ASSERT_TRUE(call(o.get(), "seek", two.get())) << take_error();
    // The source is bytes 1 to 4 of "abcabc", "bcab", and the target is bytes 2 to 5. A plain
    // forward byte copy would reread what it had just written and leave "abbbbb" instead of
    // "abbcab".
    EXPECT_EQ(capi->write_bytes(o.get(), p, 4), 4);
    ObjRef all(call_method(o.get(), "getvalue", nullptr));
    ASSERT_TRUE(all) << take_error();
    EXPECT_EQ(text(all.get()), "abbcab");
}
