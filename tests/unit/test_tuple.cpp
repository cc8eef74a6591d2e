/* Tuples: the shared empty tuple and the free lists, resizing in both sticky
 * directions, hash, compare, repr and print, and the sequence slots. */
#include <stdio.h>
#include <string>
#include <vector>

#include "kv_test_env.h"
#include "objects/ref.h"

using kv::ObjRef;
using kvtest::repr;
using kvtest::take_error;

namespace {

/* Tokens count how many of them are alive, so that a test sees exactly which
 * items a tuple released. */
int live_tokens = 0;

struct Token {
    KvObject_HEAD int id;
};

KvObject *token_repr(KvObject *o) {
    return string_from_text(("t" + std::to_string(((Token *)o)->id)).c_str());
}

// The count drops when the last reference to a token goes, not when some tuple lets go of it. A
// leaked reference therefore shows up as a count that stays too high.
KvTypeObject TokenType = {KV_TYPE_HEAD.name = "token", .basic_size = sizeof(Token),
                          .dealloc =
                              [](KvObject *o) {
                                  --live_tokens;
                                  kv_free(o);
                              },
                          .repr = token_repr};

// Returns a new reference that the caller owns. The tests hand it straight to a tuple slot or to
// tuple_set_item, which takes it over, so no release follows.
KvObject *token(int id) {
    auto *t = (Token *)object_new(&TokenType);
    t->id = id;
    ++live_tokens;
    return (KvObject *)t;
}

// Casts without a type check, so o must be a token or null. The tests number tokens from 0 up,
// which leaves -1 free to mark an empty slot.
int token_id(KvObject *o) {
    return o == nullptr ? -1 : ((Token *)o)->id;
}

/* A tuple of tokens 0 .. n-1. */
KvObject *token_tuple(int n) {
    // The slots of a new tuple start out null, so the loop can store into them directly with no
    // old item to release.
    KvObject *t = tuple_new(n);
    for (int i = 0; i < n; ++i)
        KV_TUPLE_SET(t, i, token(i));
    return t;
}

/* The ids of the items, -1 for an empty slot. */
std::vector<int> ids(KvObject *t) {
    std::vector<int> out;
    for (int i = 0; i < KV_SIZE(t); ++i)
        out.push_back(token_id(KV_TUPLE_ITEM(t, i)));
    return out;
}

// Takes over the reference to each item, which lets callers create items inline, as in
// tuple_of({num(1), num(2)}), and release the tuple alone afterwards.
KvObject *tuple_of(std::initializer_list<KvObject *> items) {
    KvObject *t = tuple_new((int)items.size());
    int i = 0;
    for (KvObject *item : items)
        KV_TUPLE_SET(t, i++, item);
    return t;
}

KvObject *num(int v) {
    return int_from_long(v);
}

/* The result of an operation as its repr, or the error it raised. */
std::string outcome(KvObject *result) {
    // Consumes its argument: a result is released once its repr is taken, so callers pass a new
    // reference. Null means that an error is pending, and take_error fetches it.
    if (result == nullptr) return take_error();
    std::string r = repr(result);
    KV_DECREF(result);
    return r;
}

// Prints to a temporary file and reads the text back from its start. The status is looked at after
// fclose, so a failed print closes the file too.
std::string printed(KvObject *o) {
    FILE *fp = tmpfile();
    int status = object_print(o, fp, 0);
    std::string out;
    rewind(fp);
    // c is an int so that EOF stays distinct from every byte value; a char could confuse it with
    // 0xFF.
    for (int c; (c = fgetc(fp)) != EOF;)
        out += (char)c;
    fclose(fp);
    if (status != 0) return "error: " + take_error();
    return out;
}

} // namespace

TEST(TupleNew, EmptyTupleIsShared) {
    ObjRef a(tuple_new(0)), b(tuple_new(0));
    ASSERT_TRUE(a);
    EXPECT_EQ(a.get(), b.get());
    EXPECT_EQ(KV_SIZE(a.get()), 0);
    // Slicing and repeating to nothing give the same shared object.
    ObjRef t(token_tuple(3));
    ObjRef slice(tuple_get_slice(t.get(), 2, 1));
    EXPECT_EQ(slice.get(), a.get());
    ObjRef none(sequence_repeat(t.get(), 0));
    EXPECT_EQ(none.get(), a.get());
}

TEST(TupleNew, FreedTupleIsReusedForTheSameSize) {
    for (int n : {1, 3, 19}) {
        KvObject *t = token_tuple(n);
        // Kept for comparing addresses with the next allocation. Nothing is read through it after
        // the release.
        KvObject *address = t;
        KV_DECREF(t);
        EXPECT_EQ(live_tokens, 0) << n;
        ObjRef again(tuple_new(n));
        EXPECT_EQ(again.get(), address) << n;
        EXPECT_EQ(again->refcount, 1);
        EXPECT_EQ(KV_SIZE(again.get()), n);
        // A reused tuple must come back with cleared slots, or it would still point at the tokens
        // that died with its earlier use.
        for (int i = 0; i < n; ++i)
            EXPECT_EQ(KV_TUPLE_ITEM(again.get(), i), nullptr);
    }
}

TEST(TupleNew, LimitsAndBadSizes) {
    EXPECT_EQ(tuple_new(-1), nullptr);
    EXPECT_EQ(take_error(), "SystemError: bad argument to internal function");
    EXPECT_EQ(tuple_new(KV_INDEX_MAX + 1), nullptr);
    EXPECT_EQ(take_error(), "MemoryError");
    ObjRef biggest(tuple_new(KV_INDEX_MAX));
    ASSERT_TRUE(biggest);
    EXPECT_EQ(KV_SIZE(biggest.get()), KV_INDEX_MAX);
}

TEST(TupleItems, GetAndSetItem) {
    ObjRef t(token_tuple(2));
    EXPECT_EQ(token_id(tuple_get_item(t.get(), 1)), 1);
    EXPECT_EQ(tuple_get_item(t.get(), 2), nullptr);
    EXPECT_EQ(take_error(), "IndexError: tuple index out of range");
    EXPECT_EQ(tuple_get_item(t.get(), -1), nullptr);
    EXPECT_EQ(take_error(), "IndexError: tuple index out of range");

    // A store replaces and releases the old item.
    EXPECT_EQ(tuple_set_item(t.get(), 0, token(7)), 0);
    EXPECT_EQ(ids(t.get()), (std::vector<int>{7, 1}));
    // The new token raised the count from 2 to 3, and releasing token 0 brought it back to 2.
    EXPECT_EQ(live_tokens, 2);
    // Out of range: the item is released, the tuple unchanged.
    EXPECT_EQ(tuple_set_item(t.get(), 2, token(8)), -1);
    EXPECT_EQ(take_error(), "IndexError: tuple assignment index out of range");
    EXPECT_EQ(live_tokens, 2);
    // A shared tuple refuses stores and still releases the item.
    ObjRef other = ObjRef::borrowed(t.get());
    // The borrowed reference above makes two holders, and that alone causes the refusal: index 0
    // is in range and accepted a store before.
    EXPECT_EQ(tuple_set_item(t.get(), 0, token(9)), -1);
    EXPECT_EQ(take_error(), "SystemError: bad argument to internal function");
    EXPECT_EQ(ids(t.get()), (std::vector<int>{7, 1}));
    EXPECT_EQ(live_tokens, 2);

    ObjRef list(list_new(0));
    EXPECT_EQ(tuple_size(list.get()), -1);
    EXPECT_EQ(take_error(), "SystemError: bad argument to internal function");
    EXPECT_EQ(tuple_get_item(list.get(), 0), nullptr);
    EXPECT_EQ(take_error(), "SystemError: bad argument to internal function");
}

TEST(TupleResize, BothDirectionsWithAndWithoutStickyLast) {
    struct Case {
        int from, to, sticky;
        std::vector<int> expect; /* -1 marks an empty slot */
    };
    // With sticky set the items keep their place relative to the end. Growing 3 to 5 puts the two
    // empty slots in front, and shrinking 5 to 2 drops items 0 to 2 and keeps 3 and 4. Without it
    // they keep their place from the start.
    const Case cases[] = {
        {3, 5, 0, {0, 1, 2, -1, -1}},
        {3, 5, 1, {-1, -1, 0, 1, 2}},
        {5, 2, 0, {0, 1}},
        {5, 2, 1, {3, 4}},
        {5, 0, 1, {}},
        {2, 30, 0, {0,  1,  -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1,
                    -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1}},
        {30, 1, 1, {29}},
        {4, 4, 1, {0, 1, 2, 3}},
    };
    for (const Case &c : cases) {
        KvObject *t = token_tuple(c.from);
        // The resize may move the tuple or replace it, so it takes the address of the pointer, and
        // t has to be read afresh afterwards.
        ASSERT_EQ(tuple_resize(&t, c.to, c.sticky), 0) << c.from << "->" << c.to;
        ASSERT_NE(t, nullptr);
        EXPECT_EQ(KV_SIZE(t), c.to);
        EXPECT_EQ(ids(t), c.expect) << c.from << "->" << c.to << " sticky " << c.sticky;
        // The items dropped by a shrink were released, no others.
        int kept = 0;
        // Counts the real items and leaves out the -1 marks: 2 resized to 30 expects two live
        // tokens, not thirty.
        for (int id : c.expect)
            kept += id >= 0;
        EXPECT_EQ(live_tokens, kept) << c.from << "->" << c.to;
        KV_DECREF(t);
        EXPECT_EQ(live_tokens, 0);
    }
}

TEST(TupleResize, RefusedAndFailedResizesReleaseTheTuple) {
    // A shared tuple: the caller's reference is released, the pointer cleared.
    KvObject *t = token_tuple(2);
    ObjRef other = ObjRef::borrowed(t);
    // p carries the reference that t held. The failed resize uses it up, so t must not be released
    // again, and other is left as the single holder.
    KvObject *p = t;
    EXPECT_EQ(tuple_resize(&p, 4, 0), -1);
    EXPECT_EQ(p, nullptr);
    EXPECT_EQ(take_error(), "SystemError: bad argument to internal function");
    EXPECT_EQ(other->refcount, 1);
    EXPECT_EQ(ids(other.get()), (std::vector<int>{0, 1}));

    // Beyond the sequence limit: MemoryError, the tuple and its items go.
    other.reset();
    EXPECT_EQ(live_tokens, 0);
    p = token_tuple(3);
    EXPECT_EQ(tuple_resize(&p, KV_INDEX_MAX + 1, 0), -1);
    EXPECT_EQ(p, nullptr);
    EXPECT_EQ(take_error(), "MemoryError");
    EXPECT_EQ(live_tokens, 0);

#ifdef KV_DEBUG_HOOKS
    // The reallocation itself fails: the same, and no item leaks.
    p = token_tuple(25);
    // The switch is on just around the resize, so building the tuple before it and reading the
    // error after it run with normal allocation.
    kv_debug_fail_allocation = 1;
    EXPECT_EQ(tuple_resize(&p, 40, 1), -1);
    kv_debug_fail_allocation = 0;
    EXPECT_EQ(p, nullptr);
    EXPECT_EQ(take_error(), "MemoryError");
    EXPECT_EQ(live_tokens, 0);
#endif
}

TEST(TupleResize, GrowingTheSharedEmptyTupleGivesANewTuple) {
    KvObject *t = tuple_new(0);
    KvObject *empty = t;
    // The resize gives up the caller's reference to the shared tuple, hence one less afterwards.
    // Reading empty at that point relies on another holder keeping it alive.
    KvRefCount before = empty->refcount;
    ASSERT_EQ(tuple_resize(&t, 3, 0), 0);
    ASSERT_NE(t, nullptr);
    EXPECT_NE(t, empty);
    EXPECT_EQ(KV_SIZE(t), 3);
    EXPECT_EQ(KV_SIZE(empty), 0);
    EXPECT_EQ(empty->refcount, before - 1);
    KV_DECREF(t);
}

TEST(TupleHash, FormulaAndFailures) {
    // Computed by hand in 32-bit arithmetic:
    //   ((0x345678 * 1000003 ^ 1) * 1000003 ^ 2) ^ 2           = 219750523
    //   (0x345678 * 1000003 ^ hash(-1) = -2 as 0xFFFFFFFE) ^ 1 = 1660579479
    //   the empty tuple: 0x345678 ^ 0                           = 3430008
    ObjRef pair(tuple_of({num(1), num(2)}));
    // The last XOR in each formula is the number of items: 2 here, 1 for the single item and 0 for
    // the empty tuple.
    EXPECT_EQ(object_hash(pair.get()), 219750523);
    ObjRef minus_one(tuple_of({num(-1)}));
    EXPECT_EQ(object_hash(minus_one.get()), 1660579479);
    ObjRef empty(tuple_new(0));
    EXPECT_EQ(object_hash(empty.get()), 3430008);
    // Equal tuples hash alike.
    ObjRef pair2(tuple_of({num(1), num(2)}));
    EXPECT_EQ(object_hash(pair2.get()), object_hash(pair.get()));

    ObjRef with_list(tuple_of({num(1), list_new(0)}));
    // -1 is the error return of the hash, which is why the integer -1 has to hash to -2 above.
    EXPECT_EQ(object_hash(with_list.get()), -1);
    EXPECT_EQ(take_error(), "TypeError: unhashable type");
}

TEST(TupleCompare, FirstDifferenceUnchangedElseSizeDifference) {
    struct Case {
        KvObject *a, *b;
        int expect;
    };
    // When one tuple is a prefix of the other, the result is the difference in length: 2 - 3 = -1,
    // 5 - 2 = 3, 0 - 3 = -3. An earlier differing item wins over length, so (1, 3) against (1, 2,
    // 9) gives 1 although it is shorter.
    std::vector<Case> cases = {
        {tuple_of({num(1), num(2)}), tuple_of({num(1), num(2), num(3)}), -1},
        {tuple_of({num(1), num(2), num(3), num(4), num(5)}), tuple_of({num(1), num(2)}), 3},
        {tuple_of({num(1), num(3)}), tuple_of({num(1), num(2), num(9)}), 1},
        // The string compare's byte difference passes through unchanged.
        {tuple_of({string_from_text("a")}), tuple_of({string_from_text("c")}), -2},
        {tuple_of({num(1), num(2)}), tuple_of({num(1), num(2)}), 0},
        {tuple_new(0), tuple_of({num(1), num(2), num(3)}), -3},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(object_compare(c.a, c.b), c.expect) << repr(c.a) << " vs " << repr(c.b);
        // Each case owns its two tuples. They are released after the check because its failure
        // message still takes their repr.
        KV_DECREF(c.a);
        KV_DECREF(c.b);
    }
}

TEST(TupleText, ReprAndPrint) {
    struct Case {
        KvObject *t;
        const char *text;
    };
    std::vector<Case> cases = {
        {tuple_new(0), "()"},
        {tuple_of({num(1)}), "(1,)"},
        {tuple_of({num(1), string_from_text("a")}), "(1, 'a')"},
        {tuple_of({tuple_new(0)}), "((),)"},
        {tuple_of({tuple_of({num(1)}), list_new(0)}), "((1,), [])"},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(repr(c.t), c.text);
        EXPECT_EQ(printed(c.t), c.text);
        KV_DECREF(c.t);
    }
}

TEST(TupleSequence, Slots) {
    ObjRef t(token_tuple(4));
    EXPECT_EQ(sequence_length(t.get()), 4);
    // The sequence call counts a negative index from the end, 4 - 1 = 3, whereas tuple_get_item
    // refuses -1. It also returns a new reference, which item owns.
    ObjRef item(sequence_get_item(t.get(), -1));
    EXPECT_EQ(token_id(item.get()), 3);
    EXPECT_EQ(outcome(sequence_get_item(t.get(), 4)), "IndexError: tuple index out of range");

    // Slices clamp; the whole range is the tuple itself.
    struct Slice {
        int lo, hi;
        std::vector<int> expect;
    };
    // A low bound of -9 is raised to 0 and a high bound of 99 is lowered to 4. A low bound above
    // the high one gives an empty tuple, not an error.
    const Slice slices[] = {
        {1, 3, {1, 2}}, {-9, 2, {0, 1}}, {2, 99, {2, 3}}, {3, 1, {}}, {0, 4, {0, 1, 2, 3}}};
    for (const Slice &s : slices) {
        ObjRef r(tuple_get_slice(t.get(), s.lo, s.hi));
        ASSERT_TRUE(r);
        EXPECT_EQ(ids(r.get()), s.expect) << s.lo << ":" << s.hi;
    }
    ObjRef whole(tuple_get_slice(t.get(), 0, 4));
    EXPECT_EQ(whole.get(), t.get());

    ObjRef twice(sequence_concat(t.get(), t.get()));
    EXPECT_EQ(ids(twice.get()), (std::vector<int>{0, 1, 2, 3, 0, 1, 2, 3}));
    ObjRef list(list_new(0));
    EXPECT_EQ(outcome(sequence_concat(t.get(), list.get())),
              "TypeError: illegal argument type for built-in operation");

    ObjRef once(sequence_repeat(t.get(), 1));
    EXPECT_EQ(once.get(), t.get());
    ObjRef thrice(sequence_repeat(t.get(), 3));
    EXPECT_EQ(KV_SIZE(thrice.get()), 12);
    // Slot 9 lies in the third copy of the four items, and 9 - 2 * 4 = 1.
    EXPECT_EQ(token_id(KV_TUPLE_ITEM(thrice.get(), 9)), 1);
    ObjRef negative(sequence_repeat(t.get(), -2));
    EXPECT_EQ(KV_SIZE(negative.get()), 0);

    EXPECT_EQ(sequence_set_item(t.get(), 0, Kv_None), -1);
    EXPECT_EQ(take_error(), "TypeError: object doesn't support item assignment");
}

TEST(TupleSequence, ResultsBeyondTheLimitFail) {
    // The size is chosen so that one tuple fits under the limit while two together, 40000 items,
    // do not.
    ObjRef big(tuple_new(20000));
    for (int i = 0; i < 20000; ++i) {
        // The slot takes over a reference, so each store of the shared None needs one of its own.
        KV_INCREF(Kv_None);
        KV_TUPLE_SET(big.get(), i, Kv_None);
    }
    EXPECT_EQ(outcome(sequence_concat(big.get(), big.get())), "MemoryError");
    EXPECT_EQ(outcome(sequence_repeat(big.get(), 2)), "MemoryError");
    // 20000 * 2^30 is a multiple of 2^32 and would wrap to 0 in 32-bit arithmetic, so a limit
    // check on the wrapped product would miss it.
    EXPECT_EQ(outcome(sequence_repeat(big.get(), 1 << 30)), "MemoryError");
    ObjRef small(token_tuple(3));
    // The division rounds down, which gives the largest repeat count whose result still fits the
    // limit.
    ObjRef most(sequence_repeat(small.get(), KV_INDEX_MAX / 3));
    ASSERT_TRUE(most);
    EXPECT_EQ(KV_SIZE(most.get()), KV_INDEX_MAX / 3 * 3);
    EXPECT_EQ(KV_SIZE(big.get()), 20000);
}

TEST(TupleCleanup, FreesTheListsAndStartsAfresh) {
    // Releases one tuple of each size from 1 to 24, so that the cleanup has freed tuples of many
    // sizes to deal with.
    for (int n = 1; n < 25; ++n)
        KV_DECREF(token_tuple(n));
    ObjRef held(tuple_new(0));
    tuple_cleanup();
    // The empty tuple someone still holds stays valid; a new one is shared
    // from now on.
    EXPECT_EQ(KV_SIZE(held.get()), 0);
    ObjRef a(tuple_new(0)), b(tuple_new(0));
    EXPECT_EQ(a.get(), b.get());
    ObjRef fresh(token_tuple(3));
    EXPECT_EQ(ids(fresh.get()), (std::vector<int>{0, 1, 2}));
}

TEST(TupleRelease, DeeplyNestedTuplesAreFreedWithoutExhaustingTheStack) {
    KvObject *t = tuple_of({token(1)});
    // Each round moves the previous tuple into slot 0 of a new pair and adds a token, giving 1 +
    // 200000 tokens in the end.
    for (int i = 0; i < 200000; ++i)
        t = tuple_of({t, token(2)});
    EXPECT_EQ(live_tokens, 200001);
    // This one release sets off the whole chain. Freeing each level by a nested call would go
    // about 200000 calls deep.
    KV_DECREF(t);
    EXPECT_EQ(live_tokens, 0);
    // The tuples went to their free list, whole: they are usable again.
    ObjRef again(tuple_of({num(1), num(2)}));
    EXPECT_EQ(repr(again.get()), "(1, 2)");
}
