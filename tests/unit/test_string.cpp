/* String objects: hashing, interning, the shared empty and one-character
 * strings, compare, repr and print, the sequence and buffer slots, resizing
 * and the length limit. */
#include <stdio.h>
#include <string>

#include "kv_test_env.h"
#include "objects/ref.h"

using kv::ObjRef;
using kvtest::take_error;
using kvtest::text;

namespace {

// The explicit size lets embedded NUL bytes through, where string_from_text would stop at the
// first one. The ObjRef takes over the new reference and tests false if creation failed.
ObjRef bytes(const std::string &s) {
    return ObjRef(string_from_size(s.data(), (int)s.size()));
}

// An unchecked cast that gives the tests the hash and interned fields, so the argument must hold a
// string.
KvStringObject *sobj(const ObjRef &r) {
    return (KvStringObject *)r.get();
}

KvSequenceMethods *seq() {
    return KvString_Type.sequence;
}

// Captures what the print slot writes by sending it to a temporary file and reading it back. If
// the slot reports failure, the captured bytes are dropped and the pending error text is returned
// behind "error: ", so a comparison that fails shows the cause.
std::string printed(KvObject *o, int flags) {
    FILE *fp = tmpfile();
    int status = KvString_Type.print(o, fp, flags);
    std::string out;
    // The C library requires a reposition or flush when a stream goes from writing to reading.
    rewind(fp);
    // The int keeps a 0xFF byte distinct from EOF, and reading byte by byte keeps embedded NULs in
    // the result.
    for (int c; (c = fgetc(fp)) != EOF;)
        out += (char)c;
    // Closed before the status is looked at, so the failure path releases the stream too.
    fclose(fp);
    if (status != 0) return "error: " + take_error();
    return out;
}

} // namespace

TEST(StringType, Record) {
    EXPECT_STREQ(KvString_Type.name, "string");
    EXPECT_EQ(KvString_Type.item_size, 1);
    EXPECT_EQ(KvString_Type.flags, 1u);
    EXPECT_EQ(KvString_Type.getattr, nullptr);
    EXPECT_EQ(KvString_Type.getattr_object, nullptr);
    ASSERT_NE(KvString_Type.sequence, nullptr);
    // With both assignment slots null, the sequence protocol cannot change a string, which shared
    // objects and cached hashes depend on.
    EXPECT_EQ(KvString_Type.sequence->ass_item, nullptr);
    EXPECT_EQ(KvString_Type.sequence->ass_slice, nullptr);
    ASSERT_NE(KvString_Type.buffer, nullptr);
    EXPECT_EQ(KvString_Type.mapping, nullptr);
    EXPECT_EQ(KvString_Type.number, nullptr);
}

TEST(StringCreate, TextIsNulTerminatedAndSized) {
    ObjRef s = bytes(std::string("a\0b", 3));
    ASSERT_TRUE(s);
    EXPECT_EQ(string_size(s.get()), 3);
    // Reading four bytes from a three-byte string takes in the terminator, which is not part of
    // the size.
    EXPECT_EQ(std::string(string_as_text(s.get()), 4), std::string("a\0b\0", 4));
    // A hash of -1 means "not computed yet"; string_hash fills the field on first use.
    EXPECT_EQ(sobj(s)->hash, -1);
    EXPECT_EQ(sobj(s)->interned, nullptr);

    ObjRef t(string_from_text("hello"));
    EXPECT_EQ(text(t.get()), "hello");
}

TEST(StringCreate, NonStringToAccessorsIsInternalError) {
    EXPECT_EQ(string_size(Kv_None), -1);
    // Taking the error also clears it, so the check after the next call cannot pass on this one.
    EXPECT_EQ(take_error(), "SystemError: bad argument to internal function");
    EXPECT_EQ(string_as_text(Kv_None), nullptr);
    EXPECT_EQ(take_error(), "SystemError: bad argument to internal function");
}

TEST(StringShared, EmptyStringIsOneObject) {
    // A size of zero makes the data irrelevant: the pointer may be null, and "xyz" is ignored.
    ObjRef a(string_from_text("")), b(string_from_size(nullptr, 0)), c(string_from_size("xyz", 0));
    ObjRef word(string_from_text("word"));
    ObjRef d(seq()->slice(word.get(), 3, 1)); // j < i
    ObjRef e(seq()->repeat(word.get(), 0));
    // A negative count acts as zero instead of raising an error.
    ObjRef f(seq()->repeat(word.get(), -4));
    // Both bounds lie past the four characters of "word" and are cut back to its end, leaving
    // nothing.
    ObjRef g(seq()->slice(word.get(), 10, 20));
    for (KvObject *o : {b.get(), c.get(), d.get(), e.get(), f.get(), g.get()}) {
        EXPECT_EQ(o, a.get());
    }
    EXPECT_EQ(string_size(a.get()), 0);
}

// Identity is compared, not content: creation from text, creation with a size, indexing and
// slicing must all hand out the same object for "b".
TEST(StringShared, OneCharacterStringsAreShared) {
    ObjRef abc(string_from_text("abc"));
    ObjRef made(string_from_text("b"));
    ObjRef indexed(seq()->item(abc.get(), 1));
    ObjRef sliced(seq()->slice(abc.get(), 1, 2));
    ObjRef sized(string_from_size("bcd", 1));
    EXPECT_EQ(indexed.get(), made.get());
    EXPECT_EQ(sliced.get(), made.get());
    EXPECT_EQ(sized.get(), made.get());

    // Every byte value, including NUL and high bytes.
    for (int c : {0, 0x7F, 0x80, 0xE9, 0xFF}) {
        // Where char is signed, 0xE9 turns negative here, so the lookup of the shared object has
        // to treat the byte as unsigned.
        char ch = (char)c;
        ObjRef one(string_from_size(&ch, 1));
        ObjRef two(string_from_size(&ch, 1));
        EXPECT_EQ(one.get(), two.get()) << c;
        EXPECT_EQ((unsigned char)KV_STRING_TEXT(one.get())[0], c);
    }
}

TEST(StringHash, Formula) {
    // Expected values worked out with bc from the hash definition.
    struct Case {
        std::string s;
        KvHash hash;
    } cases[] = {
        {"", 0},
        {"a", -468864544},
        {"ab", -1549758589},
        {"\xe9", -240681624},
        {"hello", -1267296259},
        // This one comes out as -1 before the final adjustment.
        {std::string("\xa3\x01\x46\x4f\x65", 5), -2},
    };
    for (const Case &c : cases) {
        ObjRef s = bytes(c.s);
        // This call must come first, because the next check reads the field that it fills.
        EXPECT_EQ(string_hash(s.get()), c.hash) << c.s;
        EXPECT_EQ(sobj(s)->hash, c.hash) << "cached";
        EXPECT_EQ(object_hash(s.get()), c.hash);
    }
}

TEST(StringHash, OneByteStrings) {
    // ((b * 128) * 1000003 xor b) xor 1 in 32-bit arithmetic.
    for (int b = 0; b < 256; b++) {
        char ch = (char)b;
        ObjRef s(string_from_size(&ch, 1));
        // Unsigned arithmetic wraps as the definition needs. For b = 97, 97 * 128 = 12416, and
        // times 1000003 it wraps to 3826102656; xor 97 and then xor 1, the length, give
        // 3826102752, which is -468864544 as a signed value, the hash listed for "a" above.
        uint32_t x = ((uint32_t)b * 128u) * 1000003u ^ (uint32_t)b;
        x ^= 1u;
        // A computed -1 is moved to -2, since -1 in the hash field stands for "not computed".
        KvHash expected = (KvHash)x == -1 ? -2 : (KvHash)x;
        EXPECT_EQ(string_hash(s.get()), expected) << b;
    }
}

// A difference in the first byte is returned as a number, with bytes taken as unsigned: "a"
// against "c" is 97 - 99 = -2, and 0xFF against "a" is 255 - 97 = 158. When the first bytes match,
// the result is just -1, 0 or 1, so "az" against "ab" gives 1 and not 24. A string that is a
// prefix of the other sorts first, and NUL bytes do not end the comparison.
TEST(StringCompare, ByteDifferenceRule) {
    struct Case {
        std::string a, b;
        int result;
    } cases[] = {
        {"a", "c", -2},        {"c", "a", 2},
        {"ab", "ac", -1},      {"ab", "abc", -1},
        {"abc", "ab", 1},      {"az", "ab", 1},
        {"same", "same", 0},   {"", "", 0},
        {"", "a", -1},         {"a", "", 1},
        {"\xff", "a", 158},    {"a", "\xff", -158},
        {"a\xff", "a\x01", 1}, {std::string("a\0b", 3), std::string("a\0c", 3), -1},
    };
    for (const Case &c : cases) {
        ObjRef a = bytes(c.a), b = bytes(c.b);
        EXPECT_EQ(KvString_Type.compare(a.get(), b.get()), c.result) << c.a << " vs " << c.b;
    }
}

// Double quotes are chosen when the search finds a single quote and no double quote; otherwise
// single quotes are used. The quote character in use is escaped and the other is left bare. Tab
// and newline come out as three-digit octal like other control bytes, not as \t or \n.
TEST(StringRepr, EscapesAndQuoteChoice) {
    struct Case {
        std::string s, repr;
    } cases[] = {
        {"abc", "'abc'"},
        {"", "''"},
        {"it's", "\"it's\""},
        {"say \"hi\"", "'say \"hi\"'"},
        {"a'b\"c", "'a\\'b\"c'"},
        {"\t", "'\\011'"},
        {"\n\r", "'\\012\\015'"},
        {"\xe9", "'\\351'"},
        {"\x7f~ ", "'\\177~ '"},
        {"\x1f", "'\\037'"},
        {"back\\slash", "'back\\\\slash'"},
        {std::string("\0", 1), "'\\000'"},
        // The quote search stops at the first NUL byte.
        {std::string("\0'", 2), "'\\000\\''"},
        {std::string("x'\0\"", 4), "\"x'\\000\\\"\""},
    };
    for (const Case &c : cases) {
        ObjRef s = bytes(c.s);
        ObjRef r(KvString_Type.repr(s.get()));
        ASSERT_TRUE(r) << take_error();
        EXPECT_EQ(text(r.get()), c.repr);
        // Printing without flags must match repr byte for byte, while the raw flag writes the
        // string's own bytes with no quotes or escapes.
        EXPECT_EQ(printed(s.get(), 0), c.repr);
        EXPECT_EQ(printed(s.get(), KV_PRINT_RAW), c.s);
    }
}

TEST(StringRepr, ResultLongerThanTheLimitIsMemoryError) {
    // KV_INDEX_MAX - 2 plain bytes fill the limit exactly; 10000 control bytes
    // would need 40002.
    ObjRef fits = bytes(std::string(KV_INDEX_MAX - 2, 'x'));
    ObjRef r(KvString_Type.repr(fits.get()));
    ASSERT_TRUE(r) << take_error();
    EXPECT_EQ(KV_STRING_SIZE(r.get()), KV_INDEX_MAX);

    ObjRef big = bytes(std::string(10000, '\x01'));
    EXPECT_EQ(KvString_Type.repr(big.get()), nullptr);
    // Searching backwards from position 0 can match at the very start alone, so this is a prefix
    // test that leaves the rest of the message open.
    EXPECT_EQ(take_error().rfind("MemoryError", 0), 0u);
    // Printing writes to the stream and has no such limit.
    EXPECT_EQ(printed(big.get(), 0).size(), 40002u);
}

TEST(StringSequence, LengthItemAndIndexErrors) {
    ObjRef s(string_from_text("hello"));
    EXPECT_EQ(seq()->length(s.get()), 5);
    ObjRef last(seq()->item(s.get(), 4));
    EXPECT_EQ(text(last.get()), "o");
    // The slot does not count negative indexes from the end: -1 is out of range just as 5 is for a
    // string of five.
    for (int i : {-1, 5, 1000}) {
        EXPECT_EQ(seq()->item(s.get(), i), nullptr);
        EXPECT_EQ(take_error(), "IndexError: string index out of range");
    }
}

TEST(StringSequence, Slices) {
    ObjRef s(string_from_text("hello"));
    // Bounds are clamped, not counted from the end. For "hello", -3:2 becomes 0:2 and gives "he",
    // 1:100 stops at the length, and -5:-1 is empty.
    struct Case {
        int i, j;
        const char *result;
    } cases[] = {
        {1, 3, "el"}, {-3, 2, "he"}, {1, 100, "ello"}, {2, 2, ""},
        {4, 1, ""},   {-5, -1, ""},  {7, 9, ""},       {0, 4, "hell"},
    };
    for (const Case &c : cases) {
        ObjRef r(seq()->slice(s.get(), c.i, c.j));
        ASSERT_TRUE(r);
        EXPECT_EQ(text(r.get()), c.result) << c.i << ":" << c.j;
    }
    // A range that covers the whole string after clamping returns the same object with a new
    // reference, not a copy.
    for (auto [i, j] : {std::pair{0, 5}, {-2, 5}, {0, 1000}, {-9, 32767}}) {
        ObjRef whole(seq()->slice(s.get(), i, j));
        EXPECT_EQ(whole.get(), s.get()) << i << ":" << j;
    }
}

TEST(StringSequence, Repeat) {
    ObjRef ab(string_from_text("ab")), x(string_from_text("x")), empty(string_from_text(""));
    ObjRef r(seq()->repeat(ab.get(), 3));
    EXPECT_EQ(text(r.get()), "ababab");
    ObjRef abc(string_from_text("abc"));
    ObjRef r7(seq()->repeat(abc.get(), 7));
    EXPECT_EQ(text(r7.get()), "abcabcabcabcabcabcabc");
    ObjRef xs(seq()->repeat(x.get(), 5));
    EXPECT_EQ(text(xs.get()), "xxxxx");
    // One repetition has nothing to build, so the operand itself comes back; the empty string
    // below behaves the same for any large count.
    ObjRef once(seq()->repeat(ab.get(), 1));
    EXPECT_EQ(once.get(), ab.get());
    ObjRef none(seq()->repeat(empty.get(), 1000));
    EXPECT_EQ(none.get(), empty.get());
}

TEST(StringSequence, Concat) {
    ObjRef a(string_from_text("foo")), b(string_from_text("bar")), empty(string_from_text(""));
    ObjRef ab(seq()->concat(a.get(), b.get()));
    EXPECT_EQ(text(ab.get()), "foobar");
    // An empty operand on either side makes concat return the other operand itself.
    ObjRef left(seq()->concat(empty.get(), b.get()));
    EXPECT_EQ(left.get(), b.get());
    ObjRef right(seq()->concat(a.get(), empty.get()));
    EXPECT_EQ(right.get(), a.get());
    EXPECT_EQ(seq()->concat(a.get(), Kv_None), nullptr);
    EXPECT_EQ(take_error(), "TypeError: illegal argument type for built-in operation");
}

TEST(StringLimit, ConcatAndRepeatBeyondTheLimitFailBeforeAllocating) {
    ObjRef half = bytes(std::string(16384, 'a'));
    // Sized so that the two parts add up to exactly KV_INDEX_MAX, the largest length allowed.
    ObjRef rest = bytes(std::string(KV_INDEX_MAX - 16384, 'b'));
    ObjRef fits(seq()->concat(half.get(), rest.get()));
    ASSERT_TRUE(fits) << take_error();
    EXPECT_EQ(KV_STRING_SIZE(fits.get()), KV_INDEX_MAX);

    // Saved to show that the failed concat neither leaks nor drops a reference to its operand.
    KvRefCount half_count = half->refcount;
    EXPECT_EQ(seq()->concat(half.get(), half.get()), nullptr);
    EXPECT_EQ(take_error().rfind("MemoryError", 0), 0u);
    EXPECT_EQ(half->refcount, half_count);
    EXPECT_EQ(KV_STRING_SIZE(half.get()), 16384);
    EXPECT_EQ(KV_STRING_TEXT(half.get())[16384], '\0');

    ObjRef two(string_from_text("ab"));
    // KV_INDEX_MAX is odd, so halving it rounds down and the doubled result ends one byte below
    // the limit.
    ObjRef most(seq()->repeat(two.get(), KV_INDEX_MAX / 2));
    ASSERT_TRUE(most) << take_error();
    EXPECT_EQ(KV_STRING_SIZE(most.get()), KV_INDEX_MAX - 1);
    // The first count gives KV_INDEX_MAX + 1 bytes, one too many. The other two overflow a 32-bit
    // int when doubled: 0x7FFFFFFF * 2 would wrap to -2, so the limit has to be tested without
    // relying on a wrapped product.
    for (int n : {KV_INDEX_MAX / 2 + 1, 1 << 30, 0x7FFFFFFF}) {
        EXPECT_EQ(seq()->repeat(two.get(), n), nullptr) << n;
        EXPECT_EQ(take_error().rfind("MemoryError", 0), 0u);
        EXPECT_EQ(text(two.get()), "ab");
    }

    std::string too_long(KV_INDEX_MAX + 1, 'z');
    EXPECT_EQ(string_from_size(too_long.data(), KV_INDEX_MAX + 1), nullptr);
    EXPECT_EQ(take_error().rfind("MemoryError", 0), 0u);
    EXPECT_EQ(string_from_text(too_long.c_str()), nullptr);
    EXPECT_EQ(take_error().rfind("MemoryError", 0), 0u);
    // A negative size is a caller's mistake and reports SystemError, unlike a size that is too
    // large.
    EXPECT_EQ(string_from_size("x", -1), nullptr);
    EXPECT_EQ(take_error(), "SystemError: bad argument to internal function");
}

TEST(StringConcatInPlace, ReplacesThePointerAndKeepsOtherHoldersIntact) {
    KvObject *s = string_from_text("abc");
    KvObject *other = s;
    // The second reference makes the string shared, so the concatenation has to build a new object
    // and leave this one unchanged.
    KV_INCREF(other);
    ObjRef def(string_from_text("def"));
    string_concat_in_place(&s, def.get());
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(text(s), "abcdef");
    EXPECT_EQ(text(other), "abc");
    // The call gave up the reference that s held on the old string, so other is now its sole
    // holder.
    EXPECT_EQ(other->refcount, 1);
    KV_DECREF(other);

    // Sole owner: the result is the concatenation, with a fresh hash.
    string_hash(s);
    string_concat_in_place(&s, def.get());
    ObjRef fresh(string_from_text("abcdefdef"));
    EXPECT_EQ(text(s), "abcdefdef");
    EXPECT_EQ(string_hash(s), string_hash(fresh.get()));
    EXPECT_EQ(KvString_Type.compare(s, fresh.get()), 0);

    // A string concatenated with itself.
    string_concat_in_place(&s, s);
    EXPECT_EQ(text(s), "abcdefdefabcdefdef");

    // This variant also consumes the reference to the right operand, so the temporary needs no
    // release here.
    string_concat_and_release(&s, string_from_text("!"));
    EXPECT_EQ(text(s), "abcdefdefabcdefdef!");
    KV_DECREF(s);
}

TEST(StringConcatInPlace, FailuresLeaveNull) {
    KvObject *s = string_from_text("abc");
    // On failure the old string is released and the pointer set to null, so the caller has nothing
    // left to release.
    string_concat_in_place(&s, Kv_None);
    EXPECT_EQ(s, nullptr);
    EXPECT_EQ(take_error(), "TypeError: illegal argument type for built-in operation");

    // A null right operand: its producer's error stands.
    s = string_from_text("abc");
    // Stands in for a failed call that returned null with its error set; the concatenation must
    // not replace that error.
    KvErr_RaiseText(KvExc_ValueError, "earlier");
    string_concat_and_release(&s, nullptr);
    EXPECT_EQ(s, nullptr);
    EXPECT_EQ(take_error(), "ValueError: earlier");

    // Null in, null out.
    string_concat_in_place(&s, Kv_None);
    EXPECT_EQ(s, nullptr);
    EXPECT_EQ(take_error(), "");

    // 30000 + 2768 = 32768 bytes, which is over the limit. The reference is released from its
    // ObjRef because the call takes it over and drops it on failure.
    s = bytes(std::string(30000, 'a')).release();
    ObjRef tail = bytes(std::string(2768, 'b'));
    string_concat_in_place(&s, tail.get());
    EXPECT_EQ(s, nullptr);
    EXPECT_EQ(take_error().rfind("MemoryError", 0), 0u);
    EXPECT_EQ(KV_STRING_SIZE(tail.get()), 2768);
}

TEST(StringResize, OnlyUnsharedStrings) {
    KvObject *s = string_from_text("abcdef");
    // Caches the hash of "abcdef"; the resize must discard it, or the shortened string would not
    // hash like a fresh "abc".
    string_hash(s);
    ASSERT_EQ(string_resize(&s, 3), 0);
    EXPECT_EQ(text(s), "abc");
    EXPECT_EQ(KV_STRING_TEXT(s)[3], '\0');
    ObjRef abc(string_from_text("abc"));
    EXPECT_EQ(string_hash(s), string_hash(abc.get()));
    ASSERT_EQ(string_resize(&s, 1000), 0);
    // Growing keeps the old text and sets a new terminator; the bytes in between are not checked,
    // and a caller has to fill them.
    EXPECT_EQ(std::string(KV_STRING_TEXT(s), 3), "abc");
    EXPECT_EQ(KV_STRING_SIZE(s), 1000);
    EXPECT_EQ(KV_STRING_TEXT(s)[1000], '\0');
    KV_DECREF(s);

    // Shared: released, pointer null, internal error; the other holder keeps it.
    KvObject *shared = string_from_text("shared");
    KvObject *mine = shared;
    KV_INCREF(mine);
    EXPECT_EQ(string_resize(&mine, 2), -1);
    EXPECT_EQ(mine, nullptr);
    EXPECT_EQ(take_error(), "SystemError: bad argument to internal function");
    EXPECT_EQ(shared->refcount, 1);
    EXPECT_EQ(text(shared), "shared");
    KV_DECREF(shared);

    KvObject *none = Kv_None;
    // Resizing consumes the caller's reference even when the object is not a string, so one is
    // added for it to take. The count saved next includes it, hence the drop by one.
    KV_INCREF(none);
    KvRefCount none_count = Kv_None->refcount;
    EXPECT_EQ(string_resize(&none, 2), -1);
    EXPECT_EQ(none, nullptr);
    EXPECT_EQ(Kv_None->refcount, none_count - 1);
    EXPECT_EQ(take_error(), "SystemError: bad argument to internal function");

    KvObject *big = string_from_text("big");
    // Being the sole owner does not help past the limit: the string is freed and the pointer
    // nulled.
    EXPECT_EQ(string_resize(&big, KV_INDEX_MAX + 1), -1);
    EXPECT_EQ(big, nullptr);
    EXPECT_EQ(take_error().rfind("MemoryError", 0), 0u);
}

#ifdef KV_DEBUG_HOOKS
TEST(StringResize, ReallocationFailureFreesAndNulls) {
    KvObject *s = string_from_text("abcdef");
    // Set after the string exists, so the failure hits the resize and not the setup, and cleared
    // again before the checks that follow.
    kv_debug_fail_allocation = 1;
    EXPECT_EQ(string_resize(&s, 5000), -1);
    kv_debug_fail_allocation = 0;
    EXPECT_EQ(s, nullptr);
    EXPECT_EQ(take_error().rfind("MemoryError", 0), 0u);
}

TEST(StringLimit, AllocationFailureLeavesOperandsIntact) {
    ObjRef a(string_from_text("left")), b(string_from_text("right"));
    kv_debug_fail_allocation = 1;
    EXPECT_EQ(seq()->concat(a.get(), b.get()), nullptr);
    kv_debug_fail_allocation = 0;
    EXPECT_EQ(take_error().rfind("MemoryError", 0), 0u);
    EXPECT_EQ(text(a.get()), "left");
    EXPECT_EQ(text(b.get()), "right");
    // A count of one shows that the failed concat left no extra reference behind.
    EXPECT_EQ(a->refcount, 1);
}
#endif

TEST(StringIntern, EqualStringsBecomeOneObject) {
    KvObject *a = string_from_text("intern-probe");
    KvObject *b = string_from_text("intern-probe");
    // Longer strings are not shared on creation, so the two start out as separate objects;
    // otherwise the test would prove nothing.
    ASSERT_NE(a, b);
    // The first string interned becomes the canonical one. The second call then releases b's own
    // object and points b at a.
    KvString_InternInPlace(&a);
    KvString_InternInPlace(&b);
    EXPECT_EQ(a, b);
    // The canonical string is marked by an interned field that points to itself.
    EXPECT_EQ(((KvStringObject *)a)->interned, (KvStringObject *)a);
    KvObject *c = string_intern_from_text("intern-probe");
    EXPECT_EQ(c, a);
    // Interning the canonical string again changes nothing.
    KvObject *same = a;
    KvString_InternInPlace(&same);
    EXPECT_EQ(same, a);
    // The three pointers are equal, but each holds a reference of its own.
    KV_DECREF(a);
    KV_DECREF(b);
    KV_DECREF(c);
}

TEST(StringIntern, CopyKeptElsewhereLinksToItsTwin) {
    ObjRef canonical(string_intern_from_text("twin-probe"));
    KvObject *copy = string_from_text("twin-probe");
    KvObject *kept = copy;
    KV_INCREF(kept);
    // Moves copy over to the canonical string. The old object survives through kept, and its
    // interned field now points to its twin.
    KvString_InternInPlace(&copy);
    EXPECT_EQ(copy, canonical.get());
    KvStringObject *k = (KvStringObject *)kept;
    EXPECT_EQ(k->interned, (KvStringObject *)canonical.get());
    // The field is read directly, as interning must already have stored the hash.
    EXPECT_EQ(k->hash, string_hash(canonical.get()));
    EXPECT_EQ(kept->refcount, 1);

    // The link answers without a dictionary lookup.
    KvString_InternInPlace(&kept);
    EXPECT_EQ(kept, canonical.get());
    KV_DECREF(copy);
    KV_DECREF(kept);
}

TEST(StringIntern, SingletonsCanBeInterned) {
    ObjRef x(string_from_text("q"));
    // This is already the same shared object as x; interning it must keep that identity.
    KvObject *y = string_from_size("q", 1);
    KvString_InternInPlace(&y);
    EXPECT_EQ(y, x.get());
    KV_DECREF(y);
}

TEST(StringInternDeath, NonStringIsFatal) {
    KvObject *none = Kv_None;
    // The death test runs the call in a child process, so the fatal error does not end the test
    // run.
    EXPECT_DEATH(KvString_InternInPlace(&none),
                 "Fatal Kavra error: KvString_InternInPlace: strings only please!");
}

TEST(StringBuffer, Slots) {
    ObjRef s = bytes(std::string("by\0tes", 6));
    KvBufferMethods *b = KvString_Type.buffer;
    void *p = nullptr;
    // The slot returns the full length, 6, despite the NUL in the middle, and points at the
    // string's own bytes instead of a copy.
    EXPECT_EQ(b->get_read_buffer(s.get(), 0, &p), 6);
    EXPECT_EQ(p, (void *)KV_STRING_TEXT(s.get()));
    const char *cp = nullptr;
    EXPECT_EQ(b->get_char_buffer(s.get(), 0, &cp), 6);
    EXPECT_EQ(cp, KV_STRING_TEXT(s.get()));

    // A string has a single segment, numbered 0; any other index is an error.
    EXPECT_EQ(b->get_read_buffer(s.get(), 1, &p), -1);
    EXPECT_EQ(take_error(), "SystemError: accessing non-existent string segment");
    EXPECT_EQ(b->get_char_buffer(s.get(), -1, &cp), -1);
    EXPECT_EQ(take_error(), "SystemError: accessing non-existent string segment");
    EXPECT_EQ(b->get_write_buffer(s.get(), 0, &p), -1);
    EXPECT_EQ(take_error(), "TypeError: Cannot use string as modifiable buffer");

    int total = -1;
    EXPECT_EQ(b->get_segment_count(s.get(), &total), 1);
    EXPECT_EQ(total, 6);
    // The total length is optional: a null pointer skips it.
    EXPECT_EQ(b->get_segment_count(s.get(), nullptr), 1);
}

TEST(StringCleanup, ReleasesSharedObjectsAndCanonicalLinks) {
    // These references keep the old objects alive through the cleanup, so their counts and fields
    // can still be read and their addresses cannot be reused by new strings.
    ObjRef empty(string_from_text(""));
    ObjRef one(string_from_text("k"));
    ObjRef canonical(string_intern_from_text("cleanup-probe"));
    KvRefCount empty_count = empty->refcount;
    // An interned empty string is also held twice by the interned dictionary.
    KvRefCount empty_drop = sobj(empty)->interned == sobj(empty) ? 3 : 1;
    KvRefCount canonical_count = canonical->refcount;
    string_cleanup();
    EXPECT_EQ(empty->refcount, empty_count - empty_drop);
    EXPECT_EQ(canonical->refcount, canonical_count - 2);
    // The link must be cleared along with the dictionary, or interning this string later would
    // follow it and bring back the old canonical object.
    EXPECT_EQ(sobj(canonical)->interned, nullptr);

    // Everything is created afresh on demand.
    ObjRef empty2(string_from_text(""));
    EXPECT_NE(empty2.get(), empty.get());
    ObjRef one2(string_from_size("k", 1));
    EXPECT_NE(one2.get(), one.get());
    KvObject *again = string_from_text("cleanup-probe");
    // The dictionary no longer knows this text, so the new string becomes canonical.
    KvString_InternInPlace(&again);
    EXPECT_NE(again, canonical.get());
    // A separate reference is needed, since interning releases the one it replaces while canonical
    // keeps its own. The former canonical string is now an ordinary copy and is swapped for the
    // new one.
    KvObject *c = canonical.new_ref();
    KvString_InternInPlace(&c);
    EXPECT_EQ(c, again);
    KV_DECREF(c);
    KV_DECREF(again);
}
