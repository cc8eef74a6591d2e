/* Value building: every item kind, containers, separators, the counting of
 * items, the format errors, and the ownership of `N` items on success and
 * on failure. */
#include <functional>
#include <string>

#include "kv_test_env.h"
#include "objects/ref.h"

using kv::ObjRef;
using kvtest::repr;
using kvtest::take_error;

namespace {

/* The repr of a build result, or "error: " and the pending error. */
std::string outcome(KvObject *o) {
    if (o == nullptr) return "error: " + take_error();
    std::string r = repr(o);
    // The text has been copied into r by now, so the build result can go.
    KV_DECREF(o);
    return r;
}

// Converter for O&, S& and N&: it receives the pointer that follows it in the argument list and
// returns a new object, here 80 for a pointed-to 40.
KvObject *twice(void *p) {
    return int_from_long(2 * *(int *)p);
}
// Converter that fails in the proper way, with an error set and null returned. It ignores its
// pointer, so the caller may pass null.
KvObject *refuse(void *) {
    KvErr_RaiseText(KvExc_ValueError, "converter refused");
    return nullptr;
}

// The format field is a label for failure messages and may differ from the format that build
// passes. A std::function is used because one row captures a local variable.
struct Row {
    const char *format;
    std::function<KvObject *()> build;
    const char *expected;
};

} // namespace

TEST(BuildValue, ItemsAndContainers) {
    // Static, so that the lambdas can take its address without capturing it.
    static int forty = 40;
    const Row rows[] = {
        {"", [] { return Kv_BuildValue(""); }, "None"},
        {"  ,", [] { return Kv_BuildValue("  ,"); }, "None"},
        {"i", [] { return Kv_BuildValue("i", 5); }, "5"},
        {"(i)", [] { return Kv_BuildValue("(i)", 5); }, "(5,)"},
        {"ii", [] { return Kv_BuildValue("ii", 1, 2); }, "(1, 2)"},
        {"i, i", [] { return Kv_BuildValue("i, i", 1, 2); }, "(1, 2)"},
        {"i:i\ti", [] { return Kv_BuildValue("i:i\ti", 1, 2, 3); }, "(1, 2, 3)"},
        {"{s:i}", [] { return Kv_BuildValue("{s:i}", "a", 1); }, "{'a': 1}"},
        {"[ss]", [] { return Kv_BuildValue("[ss]", "__doc__", "__name__"); },
         "['__doc__', '__name__']"},
        {"()", [] { return Kv_BuildValue("()"); }, "()"},
        {"[]", [] { return Kv_BuildValue("[]"); }, "[]"},
        {"{}", [] { return Kv_BuildValue("{}"); }, "{}"},
        {"b h l", [] { return Kv_BuildValue("(b h l)", -3, 300, (int32_t)-2000000000); },
         "(-3, 300, -2000000000)"},
        {"c", [] { return Kv_BuildValue("c", 'A' + 256); }, "'A'"},
        {"d f", [] { return Kv_BuildValue("(df)", 1.5, (double)0.25f); }, "(1.5, 0.25)"},
        {"s null", [] { return Kv_BuildValue("s", (const char *)nullptr); }, "None"},
        {"z", [] { return Kv_BuildValue("(zz)", "x", (const char *)nullptr); }, "('x', None)"},
        {"s#", [] { return Kv_BuildValue("s#", "abcdef", 3); }, "'abc'"},
        {"s# negative", [] { return Kv_BuildValue("s#", "abc", -1); }, "'abc'"},
        {"s# NUL", [] { return Kv_BuildValue("s#", "a\0b", 3); }, "'a\\000b'"},
        {"z# null", [] { return Kv_BuildValue("z#", (const char *)nullptr, 4); }, "None"},
        {"O& S& N&",
         [] { return Kv_BuildValue("(O&S&N&)", twice, &forty, twice, &forty, twice, &forty); },
         "(80, 80, 80)"},
        {"nested", [] { return Kv_BuildValue("((ii)[i{s:s}])", 1, 2, 3, "k", "v"); },
         "((1, 2), [3, {'k': 'v'}])"},
    };
    for (const Row &row : rows)
        EXPECT_EQ(outcome(row.build()), row.expected) << row.format;
}

TEST(BuildValue, DictionaryItemsPairUp) {
    // Commas and colons are both plain separators here; the position of an item decides whether it
    // is a key or a value. Six items give three pairs.
    ObjRef d(Kv_BuildValue("{i:s, i:[i], s:O}", 1, "one", 2, 3, "none", Kv_None));
    ASSERT_TRUE(d) << take_error();
    ASSERT_TRUE(KvDict_Check(d.get()));
    EXPECT_EQ(dict_size(d.get()), 3);
    ObjRef one(int_from_long(1)), two(int_from_long(2));
    // Looking the values up by key keeps the order of the dictionary's items out of the test.
    EXPECT_EQ(repr(dict_get_item(d.get(), one.get())), "'one'");
    EXPECT_EQ(repr(dict_get_item(d.get(), two.get())), "[3]");
    EXPECT_EQ(dict_get_item_string(d.get(), "none"), Kv_None);
}

TEST(BuildValue, FormatAndValueErrors) {
    // Serves as the unhashable key. The row captures it by reference, so it has to outlive the
    // loop below.
    ObjRef list(list_new(0));
    const Row rows[] = {
        {"(i", [] { return Kv_BuildValue("(i", 1); },
         "error: SystemError: unmatched paren in format"},
        {"i)", [] { return Kv_BuildValue("i)", 1); },
         "error: SystemError: unmatched paren in format"},
        {"[i,]", [] { return Kv_BuildValue("[i,]", 1); },
         "error: SystemError: Unmatched paren in format"},
        {"q", [] { return Kv_BuildValue("iq", 1); },
         "error: SystemError: bad format char passed to Kv_BuildValue"},
        {"O null", [] { return Kv_BuildValue("O", (KvObject *)nullptr); },
         "error: SystemError: NULL object passed to Kv_BuildValue"},
        {"(iS) null", [] { return Kv_BuildValue("(iS)", 1, (KvObject *)nullptr); },
         "error: SystemError: NULL object passed to Kv_BuildValue"},
        {"O& fails", [] { return Kv_BuildValue("[iO&]", 1, refuse, nullptr); },
         "error: ValueError: converter refused"},
        {"unhashable key", [&] { return Kv_BuildValue("{O:i}", list.get(), 1); },
         "error: TypeError: unhashable type"},
    };
    for (const Row &row : rows)
        EXPECT_EQ(outcome(row.build()), row.expected) << row.format;

    /* An error set before a null object stands. */
    KvErr_RaiseText(KvExc_KeyError, "earlier");
    // The SystemError for a null object is raised just when no other error is pending, so the
    // KeyError is what comes out.
    EXPECT_EQ(outcome(Kv_BuildValue("O", (KvObject *)nullptr)), "error: KeyError: earlier");
}

TEST(BuildValue, ReferenceOwnership) {
    KvObject *o = string_from_text("owned");
    KV_INCREF(o); /* our own reference, kept throughout */
    // One reference from the creation and one from the line above. The counts below are measured
    // against this 2.
    ASSERT_EQ(o->refcount, 2);

    KvObject *r = Kv_BuildValue("O", o);
    // A single item outside brackets is returned as itself, not in a tuple, with one more
    // reference: 2 + 1 = 3.
    EXPECT_EQ(r, o);
    EXPECT_EQ(o->refcount, 3);
    KV_DECREF(r);

    /* N passes the caller's reference into the result. */
    KV_INCREF(o);
    KvObject *t = Kv_BuildValue("(N)", o);
    ASSERT_NE(t, nullptr);
    // The count was raised to 3 for the N item and stays there, because the tuple took that
    // reference over instead of adding one.
    EXPECT_EQ(o->refcount, 3);
    KV_DECREF(t);
    EXPECT_EQ(o->refcount, 2);

    /* On failure every N reference is still consumed, before and after the
     * failing item. */
    KV_INCREF(o);
    // Two references, one for each N in the format.
    KV_INCREF(o);
    // The null O sits between the two N items. Both references must be given up, which takes the
    // count from 4 back to 2.
    EXPECT_EQ(Kv_BuildValue("(NON)", o, (KvObject *)nullptr, o), nullptr);
    EXPECT_EQ(take_error(), "SystemError: NULL object passed to Kv_BuildValue");
    EXPECT_EQ(o->refcount, 2);

    KV_INCREF(o);
    // The failure happens inside the nested dictionary, before the tuple with the N item is
    // reached, and that reference still has to be consumed.
    EXPECT_EQ(Kv_BuildValue("[i{s:O}(N)]", 1, "k", (KvObject *)nullptr, o), nullptr);
    // Clears the pending error, which would otherwise stand in the way of the next check.
    take_error();
    EXPECT_EQ(o->refcount, 2);

    /* Also when the container itself cannot be made. */
#ifdef KV_DEBUG_HOOKS
    KV_INCREF(o);
    KV_INCREF(o);
    // Refuses the very first allocation, so neither N item has found a place in a container yet.
    kv_debug_fail_allocation = 1;
    EXPECT_EQ(Kv_BuildValue("[NN]", o, o), nullptr);
    // Reset before take_error, so that reading the error is not refused memory.
    kv_debug_fail_allocation = 0;
    EXPECT_EQ(take_error().rfind("MemoryError", 0), 0u);
    EXPECT_EQ(o->refcount, 2);
#endif

    // Gives back the two references taken at the start.
    KV_DECREF(o);
    KV_DECREF(o);
}

TEST(BuildValue, VaListForm) {
    // A C-style variadic lambda, which supplies the va_list that build_value_va reads. The result
    // is kept in a variable so that va_end runs before the return.
    auto build = [](const char *format, ...) {
        va_list va;
        va_start(va, format);
        KvObject *r = build_value_va(format, va);
        va_end(va);
        return r;
    };
    EXPECT_EQ(outcome(build("(is)", 4, "four")), "(4, 'four')");
}
