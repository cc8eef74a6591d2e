/* Plain integers: the overflow and rounding rules of every operation, the
 * texts, hash and compare, the small-int cache and free list, conversions
 * and the cleanup report. */
#include <stdio.h>
#include <stdint.h>
#include <string>
#include <vector>

#include "kv_test_env.h"
#include "objects/ref.h"

using kv::ObjRef;
using kvtest::repr;
using kvtest::take_error;

namespace {

constexpr int32_t kMin = INT32_MIN;
constexpr int32_t kMax = INT32_MAX;

// Returns an owned reference that is released with the ObjRef, so operands stay alive for the
// whole expression or block that uses them.
ObjRef num(int32_t v) {
    return ObjRef(int_from_long(v));
}

/* The repr of a result (a pair as "(a, b)"), or the error it raised. */
std::string outcome(KvObject *result) {
    // Takes over the reference to the result and releases it at the end. A null result becomes the
    // text of the pending error, which is also cleared, so values and errors fit in one expected
    // column.
    if (result == nullptr) return take_error();
    std::string r;
    if (KvTuple_Check(result) && KV_SIZE(result) == 2)
        r = "(" + repr(KV_TUPLE_ITEM(result, 0)) + ", " + repr(KV_TUPLE_ITEM(result, 1)) + ")";
    else
        r = repr(result);
    // Released only after the text is made, since the tuple items above are borrowed from the
    // result.
    KV_DECREF(result);
    return r;
}

// Maps one letter to an operation so that the cases fit in a table: 'd' is divmod and 'p' is power
// without a modulus, for which None is passed.
KvObject *apply(char op, KvObject *a, KvObject *b) {
    switch (op) {
    case '+': return number_add(a, b);
    case '-': return number_subtract(a, b);
    case '*': return number_multiply(a, b);
    case '/': return number_divide(a, b);
    case '%': return number_remainder(a, b);
    case 'd': return number_divmod(a, b);
    case 'p': return number_power(a, b, Kv_None);
    case '<': return number_lshift(a, b);
    case '>': return number_rshift(a, b);
    case '&': return number_and(a, b);
    case '|': return number_or(a, b);
    case '^': return number_xor(a, b);
    }
    return nullptr;
}

struct BinaryCase {
    char op;
    int32_t x, y;
    const char *expected;
};

// Results are worked out for 32 bits. 46340 squared is 2147395600 and fits, while 46341 squared is
// 2147488281 and does not. Floor division gives -7 / 2 = -4, and the remainder 1 satisfies -4 * 2
// + 1 = -7, so a remainder takes the sign of the divisor. The lowest value divided by -1 would be
// 2**31 and overflows, yet its remainder is simply 0. Left shifts drop high bits without an error:
// 3 << 30 leaves 0xC0000000, which is -1073741824.
const BinaryCase kBinaryCases[] = {
    /* addition and subtraction: exactly at and just past the bounds */
    {'+', kMax, 1, "OverflowError: integer addition"},
    {'+', kMin, -1, "OverflowError: integer addition"},
    {'+', kMax, kMin, "-1"},
    {'+', kMax - 1, 1, "2147483647"},
    {'+', kMin + 1, -1, "-2147483648"},
    {'-', kMin, 1, "OverflowError: integer subtraction"},
    {'-', 0, kMin, "OverflowError: integer subtraction"},
    {'-', kMax, -1, "OverflowError: integer subtraction"},
    {'-', -1, kMax, "-2147483648"},
    {'-', -1, kMin, "2147483647"},
    {'-', 5, 7, "-2"},
    /* multiplication: a magnitude of 2**31 overflows unless a factor is 1 */
    {'*', 65536, 65536, "OverflowError: integer multiplication"},
    {'*', -65536, 32768, "OverflowError: integer multiplication"},
    {'*', 32768, -65536, "OverflowError: integer multiplication"},
    {'*', kMin, 1, "-2147483648"},
    {'*', 1, kMin, "-2147483648"},
    {'*', kMin, -1, "OverflowError: integer multiplication"},
    {'*', -1, kMin, "OverflowError: integer multiplication"},
    {'*', kMin, 0, "0"},
    {'*', 46341, 46341, "OverflowError: integer multiplication"},
    {'*', 46340, 46340, "2147395600"},
    {'*', -46340, 46340, "-2147395600"},
    {'*', -46341, -46341, "OverflowError: integer multiplication"},
    {'*', -7, -3, "21"},
    {'*', kMax, -1, "-2147483647"},
    /* division and modulo round towards minus infinity */
    {'/', -7, 2, "-4"},
    {'%', -7, 2, "1"},
    {'/', 7, -2, "-4"},
    {'%', 7, -2, "-1"},
    {'/', -7, -2, "3"},
    {'%', -7, -2, "-1"},
    {'/', 7, 2, "3"},
    {'%', 7, 2, "1"},
    {'/', -6, 3, "-2"},
    {'%', -6, 3, "0"},
    {'d', -7, 2, "(-4, 1)"},
    {'d', 7, -2, "(-4, -1)"},
    {'d', 0, 5, "(0, 0)"},
    {'/', 1, 0, "ZeroDivisionError: integer division or modulo"},
    {'%', 1, 0, "ZeroDivisionError: integer division or modulo"},
    {'d', 0, 0, "ZeroDivisionError: integer division or modulo"},
    {'/', kMin, -1, "OverflowError: integer division"},
    {'d', kMin, -1, "OverflowError: integer division"},
    {'%', kMin, -1, "0"},
    {'/', kMin, 1, "-2147483648"},
    {'/', kMin, 2, "-1073741824"},
    {'%', kMin, kMax, "2147483646"},
    {'/', kMin, kMax, "-2"},
    {'%', kMax, kMin, "-1"},
    /* power */
    {'p', 2, 31, "OverflowError: integer pow()"},
    {'p', 2, 30, "1073741824"},
    {'p', -2, 31, "-2147483648"},
    {'p', -2, 32, "OverflowError: integer pow()"},
    {'p', 3, 19, "1162261467"},
    {'p', 3, 20, "OverflowError: integer pow()"},
    {'p', 2, -1, "ValueError: integer to the negative power"},
    {'p', 0, 0, "1"},
    {'p', 0, 5, "0"},
    {'p', -1, 7, "-1"},
    {'p', -1, 2147483647, "-1"},
    {'p', 65536, 1, "65536"},
    {'p', 65536, 2, "OverflowError: integer pow()"},
    /* shifts */
    {'<', 1, 31, "-2147483648"},
    {'<', 1, 32, "0"},
    {'<', 3, 30, "-1073741824"},
    {'<', kMax, 1, "-2"},
    {'<', -1, 31, "-2147483648"},
    {'<', 5, 1000, "0"},
    {'>', -1, 40, "-1"},
    {'>', -1, 32, "-1"},
    {'>', kMax, 32, "0"},
    {'>', -8, 1, "-4"},
    {'>', -7, 1, "-4"},
    {'>', kMin, 31, "-1"},
    {'>', kMax, 30, "1"},
    {'>', 5, -1, "ValueError: negative shift count"},
    {'<', 5, -1, "ValueError: negative shift count"},
    {'<', 0, -1, "ValueError: negative shift count"},
    /* bitwise on 32 bits */
    {'&', -5, 3, "3"},
    {'|', -5, 3, "-5"},
    {'^', -5, 3, "-8"},
    {'&', kMin, -1, "-2147483648"},
    {'^', kMin, kMax, "-1"},
    {'|', 0x0F0F0000, 0x0000F0F0, "252702960"},
};

} // namespace

TEST(Int, OperationTable) {
    for (const BinaryCase &c : kBinaryCases) {
        // The operands keep their own references, because an operation may return an operand
        // itself and outcome() releases what it is given.
        ObjRef x = num(c.x), y = num(c.y);
        EXPECT_EQ(outcome(apply(c.op, x.get(), y.get())), c.expected)
            << c.x << " " << c.op << " " << c.y;
        /* no operation changes its operands */
        EXPECT_EQ(KV_INT_VALUE(x.get()), c.x);
        EXPECT_EQ(KV_INT_VALUE(y.get()), c.y);
    }
}

// The result follows the same sign rule as the remainder. For a modulus of -3 and exponent 0, the
// power 1 equals -3 * -1 - 2, so the result is -2.
TEST(Int, PowerWithModulus) {
    // A few cases are easy to break. Exponent 0 with modulus 1 must give 0, so the starting value
    // 1 is reduced as well. 100000 squared is 10000000000, too large for 32 bits, and taking away
    // 9 * 1000000007 leaves 999999937. 2147483647 is 1 modulo 2147483646, so any power of it stays
    // 1.
    struct Case {
        int32_t x, y, z;
        const char *expected;
    } cases[] = {
        {3, 4, 5, "1"},
        {-3, 3, 5, "3"},   /* non-negative for a positive modulus */
        {2, 10, -3, "-2"}, /* 1024 = -3 * -342 - 2 */
        {-3, 3, -5, "-2"}, /* -27 = -5 * 5 - 2 */
        {7, 0, 5, "1"},
        {7, 0, 1, "0"},
        {5, 0, -3, "-2"},
        {2, 100, 1000, "376"}, /* 2**100 % 1000, reduced along the way */
        {2, 3, 0, "ValueError: pow(x, y, z) with z==0"},
        {2, -1, 5, "ValueError: integer to the negative power"},
        /* every step is reduced by the modulus: products never overflow */
        {100000, 2, 1000000007, "999999937"},
        {2147483647, 2147483647, 2147483646, "1"},
        {kMin, 1, -1, "0"},
    };
    for (const Case &c : cases) {
        ObjRef x = num(c.x), y = num(c.y), z = num(c.z);
        EXPECT_EQ(outcome(number_power(x.get(), y.get(), z.get())), c.expected)
            << "pow(" << c.x << ", " << c.y << ", " << c.z << ")";
    }
}

// The lowest value has no positive counterpart in 32 bits, so both negation and abs() must fail on
// it, with the same message. Inversion cannot overflow: it equals -x - 1, which turns the highest
// value into the lowest and -6 into 5.
TEST(Int, UnaryOperations) {
    struct Case {
        // The operation is called through this pointer, so all of them must take one object and
        // return a new reference or null.
        KvObject *(*op)(KvObject *);
        int32_t x;
        const char *expected;
    } cases[] = {
        {number_negative, kMin, "OverflowError: integer negation"},
        {number_absolute, kMin, "OverflowError: integer negation"},
        {number_negative, kMax, "-2147483647"},
        {number_negative, 0, "0"},
        {number_absolute, -5, "5"},
        {number_absolute, 5, "5"},
        {number_invert, 0, "-1"},
        {number_invert, kMax, "-2147483648"},
        {number_invert, -6, "5"},
        {number_positive, -6, "-6"},
    };
    for (const Case &c : cases) {
        ObjRef x = num(c.x);
        EXPECT_EQ(outcome(c.op(x.get())), c.expected) << c.x;
    }
}

// Returning the operand saves an allocation, which is possible because an int never changes. The
// value 123456 lies outside the small-int cache, so an equal address really means the operand came
// back and not a shared cached object.
TEST(Int, SelfResults) {
    /* A zero value or count, positive(), int() and abs() of a non-negative
     * value return the operand itself. */
    ObjRef big = num(123456), zero = num(0), five = num(5);
    KvObject *o = big.get();
    // Each entry holds a reference of its own even though all should be the same object, so the
    // loop releases every one separately.
    KvObject *results[] = {
        number_lshift(o, zero.get()), number_rshift(o, zero.get()), number_positive(o),
        number_absolute(o),           KvInt_Type.number->int_(o),
    };
    for (KvObject *r : results) {
        EXPECT_EQ(r, o);
        KV_XDECREF(r);
    }
    // Zero shifted by any valid count is still zero, so this covers a zero value where the shifts
    // above covered a zero count.
    KvObject *shifted_zero = number_lshift(zero.get(), five.get());
    EXPECT_EQ(shifted_zero, zero.get());
    KV_XDECREF(shifted_zero);
}

// Octal and hex show the 32 bits as unsigned, so -1 becomes 0xffffffff without a minus sign. Octal
// has a leading 0, except that zero itself is a single "0".
TEST(Int, Texts) {
    struct Case {
        int32_t x;
        const char *repr, *oct, *hex;
    } cases[] = {
        {0, "0", "0", "0x0"},
        {8, "8", "010", "0x8"},
        {255, "255", "0377", "0xff"},
        {-1, "-1", "037777777777", "0xffffffff"},
        {kMin, "-2147483648", "020000000000", "0x80000000"},
        {kMax, "2147483647", "017777777777", "0x7fffffff"},
    };
    for (const Case &c : cases) {
        ObjRef x = num(c.x);
        EXPECT_EQ(repr(x.get()), c.repr);
        // The slots are called directly and return new string objects, which the ObjRefs release.
        ObjRef oct(KvInt_Type.number->oct(x.get())), hex(KvInt_Type.number->hex(x.get()));
        EXPECT_EQ(kvtest::text(oct.get()), c.oct);
        EXPECT_EQ(kvtest::text(hex.get()), c.hex);
    }
}

// An int looks the same with and without the raw flag, so both ways are written to one file and
// read back together.
TEST(Int, PrintWritesTheDecimalValue) {
    FILE *fp = tmpfile();
    ASSERT_NE(fp, nullptr);
    ObjRef x = num(-2147483647), y = num(42);
    EXPECT_EQ(object_print(x.get(), fp, 0), 0);
    fputc(' ', fp);
    EXPECT_EQ(object_print(y.get(), fp, KV_PRINT_RAW), 0);
    // A stream opened for both must be repositioned between writing and reading; this also goes
    // back to the start.
    rewind(fp);
    char buffer[64] = {0};
    // Leaves one byte unused, and the string below is built from the count actually read.
    size_t n = fread(buffer, 1, sizeof buffer - 1, fp);
    fclose(fp);
    EXPECT_EQ(std::string(buffer, n), "-2147483647 42");
}

// The value -1 hashes to -2, the same as -2 does, so these two collide and only the comparison
// tells them apart. Every other value listed is its own hash.
TEST(Int, HashCompareAndTruth) {
    struct Case {
        int32_t x;
        KvHash hash;
    } hashes[] = {{-1, -2}, {-2, -2}, {0, 0}, {5, 5}, {kMin, kMin}, {kMax, kMax}};
    for (const Case &c : hashes) {
        ObjRef x = num(c.x);
        EXPECT_EQ(object_hash(x.get()), c.hash) << c.x;
    }
    // The extreme pairs rule out comparing by subtraction: the lowest value minus the highest is
    // -4294967295, which does not fit in 32 bits and could wrap to the wrong sign.
    struct Order {
        int32_t x, y;
        int expected;
    } orders[] = {{kMin, kMax, -1}, {kMax, kMin, 1}, {-1, -1, 0}, {1000, 999, 1}, {-5, 3, -1}};
    for (const Order &c : orders) {
        ObjRef x = num(c.x), y = num(c.y);
        EXPECT_EQ(KvInt_Type.compare(x.get(), y.get()), c.expected) << c.x << " " << c.y;
    }
    // The lowest value has only its top bit set, so a truth test that ignored that bit would call
    // it false.
    ObjRef zero = num(0), minus = num(kMin);
    EXPECT_EQ(object_is_true(zero.get()), 0);
    EXPECT_EQ(object_is_true(minus.get()), 1);
}

TEST(Int, SmallIntsAreShared) {
    // The cache covers -1 to 99 inclusive. Both requests for a value in that range must give the
    // same object.
    for (int32_t v = -1; v <= 99; v++) {
        ObjRef a = num(v), b = num(v);
        EXPECT_EQ(a.get(), b.get()) << v;
        EXPECT_EQ(KV_INT_VALUE(a.get()), v);
    }
    /* just outside the cache every call makes a new object */
    for (int32_t v : {-2, 100}) {
        // Both objects must be alive at once. If the first were released before the second was
        // made, the free list could hand out the same address again, as the next test shows.
        ObjRef a = num(v), b = num(v);
        EXPECT_NE(a.get(), b.get()) << v;
    }
    /* arithmetic results come from the cache too */
    ObjRef two = num(2), three = num(3), five = num(5);
    // 2 + 3 is made inside the addition, so this shows that results go through the cache as well
    // as direct requests.
    ObjRef sum(number_add(two.get(), three.get()));
    EXPECT_EQ(sum.get(), five.get());
}

// The free list gives back the most recently freed int first. No other int may be made or freed
// between the release and the next request, or the addresses would differ.
TEST(Int, FreedIntsAreReused) {
    // Needs a value outside the cache, because the cache would keep a reference to a small one and
    // nothing would be freed.
    KvObject *a = int_from_long(123456789);
    ASSERT_NE(a, nullptr);
    // Kept only to compare addresses; it must not be used to reach the object after the release
    // below.
    KvObject *address = a;
    KV_DECREF(a);
    ObjRef b = num(-987654321);
    EXPECT_EQ(b.get(), address);
    EXPECT_EQ(KV_INT_VALUE(b.get()), -987654321);
    EXPECT_EQ(KV_TYPE(b.get()), &KvInt_Type);
    // The reused memory must start with a fresh count of one, along with the new value and the
    // type checked above.
    EXPECT_EQ(b->refcount, 1);
}

#ifdef KV_DEBUG_HOOKS
TEST(Int, CachedValuesNeedNoAllocation) {
    ObjRef first = num(42); /* makes sure the shared 42 exists */
    kv_debug_fail_allocation = 1;
    ObjRef again = num(42);
    // Turned off before the check so that the setting cannot reach later code.
    kv_debug_fail_allocation = 0;
    EXPECT_EQ(again.get(), first.get());
}

TEST(Int, BlockAllocationFailureIsMemoryError) {
    /* Taking ints until the free list is empty reaches the refill, the only
     * allocation int_from_long makes. */
    std::vector<ObjRef> held;
    // From here on each refill fails, but ints still on the free list can be handed out, so the
    // failure comes only after some successful calls.
    kv_debug_fail_allocation = 1;
    KvObject *failed = nullptr;
    bool saw_failure = false;
    // The upper limit keeps the loop finite if no failure ever comes. Values start at 1000000 to
    // stay clear of the cache, which would give out shared objects without using up the free list.
    for (int i = 0; i < 10000000; i++) {
        failed = int_from_long(1000000 + i);
        if (failed == nullptr) {
            saw_failure = true;
            break;
        }
        // Holding every int is what empties the free list; released ones would go straight back
        // and be reused.
        held.emplace_back(failed);
    }
    // Must come before the assertion, which leaves the function on failure and would otherwise
    // leave allocation failing for the tests that follow.
    kv_debug_fail_allocation = 0;
    ASSERT_TRUE(saw_failure);
    // Tests for a prefix only: rfind with start 0 can match nowhere but at the beginning.
    EXPECT_EQ(take_error().rfind("MemoryError", 0), 0u);
    /* the next call refills normally and the ints made so far are intact */
    ObjRef after = num(7777777);
    ASSERT_TRUE(after);
    // Each value is known from its position, so an int damaged by the failed refill would show up
    // here.
    for (size_t i = 0; i < held.size(); i++)
        EXPECT_EQ(KV_INT_VALUE(held[i].get()), 1000000 + (int)i);
}
#endif

TEST(Int, Conversions) {
    EXPECT_EQ(int_get_max(), 2147483647);
    ObjRef x = num(-77);
    EXPECT_EQ(int_as_long(x.get()), -77);

    // On failure the result is -1, which is also a valid value, so only the pending error tells
    // the two apart. That is why each -1 below is followed by a check of the error, and the good
    // conversion by a check that there is none.
    EXPECT_EQ(int_as_long(nullptr), -1);
    EXPECT_EQ(take_error(), "TypeError: illegal argument type for built-in operation");
    ObjRef s(string_from_text("12"));
    EXPECT_EQ(int_as_long(s.get()), -1);
    EXPECT_EQ(take_error(), "TypeError: illegal argument type for built-in operation");

    /* other numbers through their int slot */
    ObjRef small_long(long_from_long(-123456));
    EXPECT_EQ(int_as_long(small_long.get()), -123456);
    EXPECT_EQ(take_error(), "");
    // One more than the highest int, the smallest positive value that must be refused.
    ObjRef big_long(long_from_unsigned_long(2147483648u));
    EXPECT_EQ(int_as_long(big_long.get()), -1);
    EXPECT_EQ(take_error(), "OverflowError: long int too long to convert");

    // The number slots of the int type are called directly here. The long and float they return
    // are new objects owned by the ObjRefs.
    ObjRef as_long(KvInt_Type.number->long_(x.get()));
    EXPECT_EQ(repr(as_long.get()), "-77L");
    ObjRef as_float(KvInt_Type.number->float_(x.get()));
    ASSERT_TRUE(as_float);
    ASSERT_TRUE(KvFloat_Check(as_float.get()));
    EXPECT_EQ(KV_FLOAT_VALUE(as_float.get()), -77.0);
}

namespace {

/* A number type whose int slot returns something that is not an int. */
KvObject *not_an_int(KvObject *) {
    // Succeeds with a string, so the caller must check the type of the result and not only for
    // null.
    return string_from_text("x");
}
// Only the int slot is given; the members left out are zero, as in any aggregate initialiser.
KvNumberMethods bad_int_number = {.int_ = not_an_int};
// Instances have no members beyond the object head, so deallocation only has to free the memory.
KvTypeObject BadIntType = {KV_TYPE_HEAD .name = "badint", .basic_size = sizeof(KvObject),
                           .dealloc = [](KvObject *o) { kv_free(o); }, .number = &bad_int_number};

/* Runs int_cleanup at the given verbose level and returns its report. */
std::string cleanup_report(int verbose) {
    // The verbose level is a global, so it is saved here and put back before returning, to keep a
    // test from changing the output of others.
    int saved = flag_verbose;
    flag_verbose = verbose;
    // The report goes to standard error, so capturing has to start before the cleanup runs.
    testing::internal::CaptureStderr();
    int_cleanup();
    std::string report = testing::internal::GetCapturedStderr();
    flag_verbose = saved;
    return report;
}

// The line without a number means that nothing is left and gives 0. A text that fits neither form,
// an empty one included, gives -1, so callers can tell it from a real count.
int unfreed_count(const std::string &report) {
    if (report == "# cleanup ints\n") return 0;
    int live = -1;
    if (sscanf(report.c_str(), "# cleanup ints: %d unfreed", &live) != 1) return -1;
    return live;
}

} // namespace

TEST(Int, IntSlotMustReturnAnInt) {
    ObjRef o(object_new(&BadIntType));
    // The conversion calls the slot, gets a string and must fail with a TypeError instead of
    // reading it as an int.
    EXPECT_EQ(int_as_long(o.get()), -1);
    EXPECT_EQ(take_error(), "TypeError: nb_int should return int object");
}

// The process may hold other ints, so nothing is checked as an absolute number. The first cleanup
// gives the base count, and later reports are compared with it.
TEST(Int, CleanupReportsTheIntsStillReferenced) {
    /* Whatever else the process holds, the count grows by exactly the ints
     * held here, and they survive the cleanup unchanged. */
    std::string before = cleanup_report(1);
    int base = unfreed_count(before);
    ASSERT_GE(base, 0) << before;

    // These 150 ints lie outside the cache and are new objects, so each raises the count by
    // exactly one.
    std::vector<ObjRef> held;
    for (int i = 0; i < 150; i++)
        held.push_back(num(500000 + i));
    /* 77 counts as one more unless something else already holds it (the
     * cleanup freed it if only the cache did). */
    ObjRef small = num(77);
    KvRefCount small_count = small->refcount;
    // A count of 2 means one reference from the cache and one from small, so this int was not
    // among those counted in base. With a higher count something else held it already, base
    // includes it, and nothing is added.
    int small_extra = small_count == 2 ? 1 : 0;

    std::string after = cleanup_report(2);
    EXPECT_EQ(unfreed_count(after), base + 150 + small_extra) << after;
    EXPECT_NE(after.find(" unfreed ints in "), std::string::npos) << after;
    /* verbose level 2 lists each live int */
    char line[128];
    // The last of the 150 has the value 500000 + 149 = 500149 and is referenced only by the
    // vector, hence refcnt=1.
    snprintf(line, sizeof line, "#   <int at %lx, refcnt=1, val=500149>\n",
             (unsigned long)(uintptr_t)held.back().get());
    EXPECT_NE(after.find(line), std::string::npos) << after;
    /* a live small int goes back into the cache with its extra count */
    snprintf(line, sizeof line, "#   <int at %lx, refcnt=%d, val=77>\n",
             (unsigned long)(uintptr_t)small.get(), (int)small_count);
    EXPECT_NE(after.find(line), std::string::npos) << after;
    // The count must not change: the cleanup drops the reference of the cache and takes it again
    // when it puts the live int back.
    EXPECT_EQ(small->refcount, small_count);
    ObjRef small_again = num(77);
    // Had the int not gone back into the cache, this request would have made a second 77.
    EXPECT_EQ(small_again.get(), small.get());
    // The ints must survive at the same addresses, because the vector still points to them.
    for (int i = 0; i < 150; i++)
        EXPECT_EQ(KV_INT_VALUE(held[i].get()), 500000 + i);

    /* Released ints no longer count; without verbose nothing is written. */
    held.clear();
    // The count is of objects, not references, so 77 counts once although two ObjRefs now hold it.
    EXPECT_EQ(unfreed_count(cleanup_report(1)), base + small_extra);
    EXPECT_EQ(cleanup_report(0), "");
    // Making a new int shows that the allocator still works after several cleanups.
    ObjRef fresh = num(424242);
    EXPECT_EQ(KV_INT_VALUE(fresh.get()), 424242);
}

// The numbers depend on what else the process holds, so the expected wording is built from the
// numbers in the report itself.
TEST(Int, CleanupReportWording) {
    /* The summary line's plurals, checked on a report made from counts. */
    ObjRef held = num(31415926); /* at least one live int */
    std::string report = cleanup_report(1);
    int live = unfreed_count(report);
    // Guaranteed by the int held above. With none left the report would be the short line, without
    // the parts checked below.
    ASSERT_GE(live, 1);
    char expected_start[64];
    // Exactly one live int must be written "1 unfreed int in", any other number with "ints".
    snprintf(expected_start, sizeof expected_start, "# cleanup ints: %d unfreed int%s in ", live,
             live == 1 ? "" : "s");
    EXPECT_EQ(report.rfind(expected_start, 0), 0u) << report;
    EXPECT_EQ(report.back(), '\n');
    int kept = 0, seen = 0;
    size_t at = report.find(" in ");
    ASSERT_NE(at, std::string::npos);
    // The format stops at "block", so it reads both the singular and the plural. Both numbers must
    // be found for the result to be 2.
    ASSERT_EQ(sscanf(report.c_str() + at, " in %d out of %d block", &kept, &seen), 2);
    // The blocks kept are a part of all the blocks looked at.
    EXPECT_GE(seen, kept);
    // The plural here follows the total number of blocks, not the number kept, and the line feed
    // must come directly after it.
    std::string tail = std::string(" block") + (seen == 1 ? "" : "s") + "\n";
    EXPECT_EQ(report.substr(report.size() - tail.size()), tail) << report;
}
