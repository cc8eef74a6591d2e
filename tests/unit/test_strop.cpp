/* strop under allocation failure: whichever allocation fails, a function
 * either ends with MemoryError and leaks nothing, or gives its full result;
 * its arguments are never changed. */
#include <string>

#include "kv_test_env.h"
#include "objects/ref.h"

using kv::ObjRef;
using kvtest::repr;
using kvtest::take_error;

#ifdef KV_DEBUG_HOOKS
namespace {

/* Sixty words "w0" ... "w59" in a new list. */
KvObject *word_list() {
    // Returns null if the list or one of its words cannot be made. The loop condition covers a
    // failed list_new, and a failed append gives back the partly filled list.
    KvObject *list = list_new(0);
    for (int i = 0; list != nullptr && i < 60; i++) {
        ObjRef word(string_from_text(("w" + std::to_string(i)).c_str()));
        if (!word || list_append(list, word.get()) != 0) {
            KV_DECREF(list);
            return nullptr;
        }
    }
    return list;
}

std::string joined_words() {
    std::string s;
    for (int i = 0; i < 60; i++)
        s += (i ? "--w" : "w") + std::to_string(i);
    // The quotes are those of repr(), by which the results are compared: 'w0--w1 and so on up to
    // w59'.
    return "'" + s + "'";
}

} // namespace

// Each row runs once undisturbed, then again with its first, second, third allocation failing,
// until a run ends before the chosen allocation is reached.
TEST(StropAllocation, EveryFailureIsMemoryErrorOrTheWholeResult) {
    ObjRef module(KvImport_ImportByName("strop"));
    ASSERT_TRUE(module) << take_error();
    ObjRef words(word_list());
    ObjRef word_tuple(words ? list_as_tuple(words.get()) : nullptr);
    ASSERT_TRUE(words && word_tuple);
    // Maps a to x and b to y. The translate row also deletes c, so "abcabc" becomes "abab" and
    // then "xyxy".
    ObjRef trans(call_method(module.get(), "maketrans", "(ss)", "ab", "xy"));
    ASSERT_TRUE(trans) << take_error();
    struct Case {
        const char *function;
        KvObject *args; /* new reference */
        std::string expected;
    } cases[] = {
        {"join", Kv_BuildValue("(Os)", words.get(), "--"), joined_words()},
        {"joinfields", Kv_BuildValue("(Os)", word_tuple.get(), "--"), joined_words()},
        {"split", Kv_BuildValue("(s)", " a b  c "), "['a', 'b', 'c']"},
        {"split", Kv_BuildValue("(ssi)", "a,b,,c", ",", 2), "['a', 'b', ',c']"},
        {"replace", Kv_BuildValue("(sss)", "a.b.c", ".", "::"), "'a::b::c'"},
        {"translate", Kv_BuildValue("(sOs)", "abcabc", trans.get(), "c"), "'xyxy'"},
        {"expandtabs", Kv_BuildValue("(si)", "a\tb", 4), "'a   b'"},
        {"lower", string_from_text("ABC"), "'abc'"},
        {"strip", string_from_text(" xy "), "'xy'"},
        {"capitalize", string_from_text("aBC"), "'Abc'"},
        {"atol", Kv_BuildValue("(s)", "123456789012345678901234567890"),
         "123456789012345678901234567890L"},
    };
    for (Case &c : cases) {
        ObjRef args(c.args);
        ASSERT_TRUE(args) << c.function;
        ObjRef function(object_getattr(module.get(), c.function));
        ASSERT_TRUE(function) << c.function;
        std::string before = repr(args.get());
        /* The old-convention functions take the string itself. */
        ObjRef call_args(KvTuple_Check(args.get()) ? args.new_ref()
                                                   : Kv_BuildValue("(O)", args.get()));
        ObjRef whole(call_object(function.get(), call_args.get()));
        ASSERT_TRUE(whole) << c.function << ": " << take_error();
        EXPECT_EQ(repr(whole.get()), c.expected) << c.function;
        int failures = 0;
        for (long n = 1;; n++) {
            kv_debug_fail_allocation = n;
            ObjRef result(call_object(function.get(), call_args.get()));
            // Still above zero means the call made fewer than n allocations: with three of them, n
            // = 1 to 3 each hit one and n = 4 ends the loop. Read this before the reset, and reset
            // before repr() and take_error(), so that the armed failure cannot strike the checks.
            bool all_allocated = kv_debug_fail_allocation > 0;
            kv_debug_fail_allocation = 0;
            EXPECT_EQ(repr(args.get()), before) << c.function << " failing allocation " << n;
            // A call may get by without the failed allocation, but then its result must be
            // complete and no error may be pending.
            if (result) {
                EXPECT_EQ(take_error(), "") << c.function;
                EXPECT_EQ(repr(result.get()), c.expected)
                    << c.function << " failing allocation " << n;
            } else {
                EXPECT_EQ(take_error(), "MemoryError")
                    << c.function << " failing allocation " << n;
                failures++;
            }
            if (all_allocated) break;
            // Stops a loop in which the countdown is used up on each pass.
            ASSERT_LT(n, 1000) << c.function;
        }
        // Without at least one failure the row would pass while testing nothing.
        EXPECT_GT(failures, 0) << c.function;
    }
}
#endif
