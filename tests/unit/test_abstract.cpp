/* The abstract protocols: operator dispatch and its messages, text to
 * numbers, the sequence walks and the tuple/list conversions. */
#include <errno.h>
#include <string>

#include "kv_test_env.h"
#include "objects/ref.h"

using kv::ObjRef;
using kvtest::repr;
using kvtest::take_error;

namespace {

/* A sequence whose length understates what item delivers: item i exists for
 * i < delivered, and length says `reported`. */
struct CountingSeq {
    // The header comes first so that a KvObject pointer can be cast to this struct and back.
    KvObject_HEAD
    int reported;
    int delivered;
};

int counting_length(KvObject *o) { return ((CountingSeq *)o)->reported; }

// The IndexError is what ends a walk: with delivered = 3, items 0, 1 and 2 come out and the
// request for 3 raises it.
KvObject *counting_item(KvObject *o, int i) {
    if (i >= ((CountingSeq *)o)->delivered) {
        KvErr_RaiseText(KvExc_IndexError, "done");
        return nullptr;
    }
    return int_from_long(i);
}

// Slots not named here stay null, so code that walks this type has only length and item to work
// with.
KvSequenceMethods counting_sequence = {.length = counting_length, .item = counting_item};

// The struct holds no references to other objects, so dealloc only has to free the memory.
KvTypeObject CountingSeqType = {KV_TYPE_HEAD .name = "counting",
                                .basic_size = sizeof(CountingSeq),
                                .dealloc = [](KvObject *o) { kv_free(o); },
                                .sequence = &counting_sequence};

ObjRef counting(int reported, int delivered) {
    auto *o = (CountingSeq *)object_new(&CountingSeqType);
    o->reported = reported;
    o->delivered = delivered;
    return ObjRef((KvObject *)o);
}

ObjRef num(int32_t v) { return ObjRef(int_from_long(v)); }
ObjRef str(const char *s) { return ObjRef(string_from_text(s)); }

/* The result of an operation as its repr, or the error it raised. */
std::string outcome(KvObject *result) {
    // Takes over the reference, so a call can be passed in directly. A null result without a
    // pending error shows up as "" and fails the comparison.
    if (result == nullptr) return take_error();
    std::string r = repr(result);
    KV_DECREF(result);
    return r;
}

} // namespace

TEST(NumberDispatch, SequencesAndMessages) {
    ObjRef ab = str("ab"), three = num(3), two_float(float_from_double(2.0)),
           list(list_new(0));
    EXPECT_EQ(outcome(number_multiply(three.get(), ab.get())), "'ababab'");
    EXPECT_EQ(outcome(number_multiply(ab.get(), three.get())), "'ababab'");
    // 2.0 is a whole number but still a float, and only an int may be a repeat count.
    EXPECT_EQ(outcome(number_multiply(ab.get(), two_float.get())),
              "TypeError: can't multiply sequence with non-int");
    /* The list's own concatenation reports a bad right operand. */
    std::string list_plus_string = outcome(number_add(list.get(), ab.get()));
    // The exact wording is left open: the check is only that some error other than the generic
    // operand message comes back.
    EXPECT_NE(list_plus_string, "TypeError: bad operand type(s) for +");
    EXPECT_NE(list_plus_string.find("Error"), std::string::npos);
    // Operand order decides the message: with the int on the left the failure is one of coercion,
    // with the string on the left it is the generic operand error.
    EXPECT_EQ(outcome(number_or(three.get(), ab.get())), "TypeError: number coercion failed");
    EXPECT_EQ(outcome(number_or(ab.get(), three.get())), "TypeError: bad operand type(s) for |");
    EXPECT_EQ(outcome(number_subtract(ab.get(), three.get())),
              "TypeError: bad operand type(s) for -");
    EXPECT_EQ(outcome(number_negative(ab.get())), "TypeError: bad operand type for unary -");
    EXPECT_EQ(outcome(number_absolute(ab.get())), "TypeError: bad operand type for abs()");
    // A null operand must be reported as an error, which lets callers pass on an unchecked result.
    EXPECT_EQ(outcome(number_add(nullptr, three.get())),
              "SystemError: null argument to internal routine");
}

TEST(NumberDispatch, PowerForms) {
    ObjRef two = num(2), ten = num(10), seven = num(7), s = str("x");
    // None as the third operand means no modulus. With 7 it is 1024 - 146 * 7 = 2.
    EXPECT_EQ(outcome(number_power(two.get(), ten.get(), Kv_None)), "1024");
    EXPECT_EQ(outcome(number_power(two.get(), ten.get(), seven.get())), "2");
    EXPECT_EQ(outcome(number_power(two.get(), s.get(), Kv_None)),
              "TypeError: pow(x, y) requires numeric arguments");
    EXPECT_EQ(outcome(number_power(two.get(), ten.get(), s.get())),
              "TypeError: pow(x, y, z) requires numeric arguments");
}

TEST(NumberDispatch, StringLeftOfPercentIsFormatted) {
    ObjRef format = str("%d!"), five = num(5);
    EXPECT_EQ(outcome(number_remainder(format.get(), five.get())), "'5!'");
}

// Whitespace around the number is accepted, but a sign needs a digit after it. The message drops
// leading whitespace, so "  +" is reported as "+".
TEST(TextToNumber, IntLiterals) {
    // The range cases sit on both sides of the 32-bit limits. 2147483648 would fit an unsigned
    // parse but not the signed result, and 4294967296 is 2 to the 32nd, which would become 0 if it
    // were merely cut to 32 bits.
    struct {
        const char *text;
        const char *expected;
    } cases[] = {
        {"  42  ", "42"},
        {"-17", "-17"},
        {"+5", "5"},
        {"\t\n 7", "7"},
        {"1 2", "ValueError: invalid literal for int(): 1 2"},
        {"", "ValueError: invalid literal for int(): "},
        {"-", "ValueError: invalid literal for int(): -"},
        {"  +", "ValueError: invalid literal for int(): +"},
        {"12a", "ValueError: invalid literal for int(): 12a"},
        {"99999999999", "ValueError: int() literal too large: 99999999999"},
        {"4294967296", "ValueError: int() literal too large: 4294967296"},
        {"2147483647", "2147483647"},
        {"-2147483648", "-2147483648"},
        {"2147483648", "ValueError: int() literal too large: 2147483648"},
    };
    for (auto &c : cases) {
        ObjRef s = str(c.text);
        EXPECT_EQ(outcome(number_int(s.get())), c.expected) << c.text;
    }
    // The size of 5 counts the null byte, the space and the 3; read as a C string this would end
    // after "12" and pass as a valid number. The space also keeps the 3 out of the octal escape.
    ObjRef with_nul(string_from_size("12\0 3", 5));
    EXPECT_EQ(outcome(number_int(with_nul.get())), "ValueError: null byte in argument for int()");
}

// Text of only whitespace counts as empty here and gets its own message, unlike the empty text for
// int(). 1e999 is well formed but beyond the range of a double.
TEST(TextToNumber, FloatLiterals) {
    struct {
        const char *text;
        const char *expected;
    } cases[] = {
        {" 2.5 ", "2.5"},
        {"   ", "ValueError: empty string for float()"},
        {"1.5x", "ValueError: invalid literal for float(): 1.5x"},
        {"1e999", "ValueError: float() literal too large: 1e999"},
    };
    for (auto &c : cases) {
        ObjRef s = str(c.text);
        EXPECT_EQ(outcome(number_float(s.get())), c.expected) << c.text;
    }
    // The size of 4 makes the final null byte part of the string, so a null after a complete
    // number is refused as well.
    ObjRef with_nul(string_from_size("1.5\0", 4));
    EXPECT_EQ(outcome(number_float(with_nul.get())),
              "ValueError: null byte in argument for float()");
}

TEST(TextToNumber, LongLiterals) {
    // Thirty digits exceed 64 bits, so the value must survive without passing through a machine
    // integer.
    ObjRef big = str(" 123456789012345678901234567890 "), bad = str("12x");
    EXPECT_EQ(outcome(number_long(big.get())), "123456789012345678901234567890L");
    EXPECT_EQ(outcome(number_long(bad.get())), "ValueError: invalid literal for long(): 12x");
}

TEST(TextToInteger, UnsignedParse) {
    struct {
        const char *text;
        // Base 0 takes the base from the prefix: "0x1F" is hexadecimal, "017" is octal and gives 8
        // + 7 = 15, "19" is decimal. Bases 1 and 37 lie outside 2 to 36 and consume nothing.
        int base;
        uint32_t value;
        // Counts skipped whitespace too, so "  ff" gives 4. Parsing stops at the first character
        // that is no digit of the base: "102" in base 2 reads "10", which is 2. A "0x" with no hex
        // digit after it reads only the "0", leaving the end at the x.
        int consumed;
        // On overflow the value sticks at the largest 32-bit number, yet the remaining digits are
        // still consumed: all 11 of "99999999999".
        bool overflow;
    } cases[] = {
        {"0x1F", 0, 31, 4, false},    {"017", 0, 15, 3, false},   {"19", 0, 19, 2, false},
        {"  ff", 16, 255, 4, false},  {"0XfF", 16, 255, 4, false}, {"zz", 36, 1295, 2, false},
        {"102", 2, 2, 2, false},      {"12", 1, 0, 0, false},     {"12", 37, 0, 0, false},
        {"4294967295", 10, 0xFFFFFFFFu, 10, false},
        {"4294967296", 10, 0xFFFFFFFFu, 10, true},
        {"99999999999", 10, 0xFFFFFFFFu, 11, true},
        {"0x", 0, 0, 1, false},       {"0xg", 16, 0, 1, false},   {"0X", 16, 0, 1, false},
    };
    for (auto &c : cases) {
        char *end;
        // Reset for each case, or an ERANGE left by an earlier one would count as an overflow
        // here.
        errno = 0;
        uint32_t v = kv_parse_unsigned(c.text, &end, c.base);
        EXPECT_EQ(v, c.value) << c.text;
        EXPECT_EQ(end - c.text, c.consumed) << c.text;
        EXPECT_EQ(errno == ERANGE, c.overflow) << c.text;
    }
    errno = 0;
    // The most negative value is in range and leaves errno alone; one past the largest positive
    // value is clamped and sets ERANGE. The end pointer may be null.
    EXPECT_EQ(kv_parse_signed("-2147483648", nullptr, 10), INT32_MIN);
    EXPECT_EQ(errno, 0);
    EXPECT_EQ(kv_parse_signed("2147483648", nullptr, 10), INT32_MAX);
    EXPECT_EQ(errno, ERANGE);
}

TEST(SequenceProtocol, ItemsSlicesAndMessages) {
    ObjRef t(Kv_BuildValue("(iii)", 10, 20, 30)), one = num(1);
    // Negative positions count from the end: in a tuple of 3, -1 becomes 2, and the slice from -2
    // starts at 1.
    EXPECT_EQ(outcome(sequence_get_item(t.get(), -1)), "30");
    EXPECT_EQ(outcome(sequence_get_slice(t.get(), -2, 3)), "(20, 30)");
    EXPECT_EQ(outcome(sequence_get_item(one.get(), 0)), "TypeError: unindexable object");
    EXPECT_EQ(outcome(sequence_get_slice(one.get(), 0, 1)), "TypeError: unsliceable object");
    // Calls that return a status give -1 and leave the error pending, so take_error() follows each
    // one to keep it from reaching the next check.
    EXPECT_EQ(sequence_set_item(t.get(), 0, one.get()), -1);
    EXPECT_EQ(take_error(), "TypeError: object doesn't support item assignment");
    EXPECT_EQ(sequence_del_slice(t.get(), 0, 1), -1);
    EXPECT_EQ(take_error(), "TypeError: object doesn't support slice deletion");
    EXPECT_EQ(sequence_length(one.get()), -1);
    EXPECT_EQ(take_error(), "TypeError: len() of unsized object");
    // The object-level calls word their errors differently from the sequence-level ones above,
    // which shows which layer refused the operation.
    EXPECT_EQ(object_set_item(one.get(), one.get(), one.get()), -1);
    EXPECT_EQ(take_error(), "TypeError: object does not support item assignment");
    EXPECT_EQ(outcome(object_get_item(one.get(), one.get())), "TypeError: unsubscriptable object");
    ObjRef key = str("k");
    EXPECT_EQ(outcome(object_get_item(t.get(), key.get())),
              "TypeError: sequence index must be integer");
}

TEST(SequenceProtocol, TupleCollectsEverythingDelivered) {
    // The reported length is only a hint. Here 25 items arrive where 2 were announced, so the
    // result has to grow; below, 3 arrive where 10 were announced, so it has to end up shorter,
    // with no empty places left.
    ObjRef seq = counting(2, 25);
    EXPECT_EQ(outcome(sequence_tuple(seq.get())),
              "(0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19, 20, 21, 22, "
              "23, 24)");
    ObjRef fewer = counting(10, 3);
    EXPECT_EQ(outcome(sequence_tuple(fewer.get())), "(0, 1, 2)");
    EXPECT_EQ(outcome(sequence_list(fewer.get())), "[0, 1, 2]");
    ObjRef more = counting(1, 4);
    EXPECT_EQ(outcome(sequence_list(more.get())), "[0, 1, 2, 3]");
    ObjRef one = num(1);
    EXPECT_EQ(outcome(sequence_tuple(one.get())), "TypeError: tuple() argument must be a sequence");
    EXPECT_EQ(outcome(sequence_list(one.get())), "TypeError: list() argument must be a sequence");
}

TEST(SequenceProtocol, CountIndexContains) {
    ObjRef t(Kv_BuildValue("(iiii)", 1, 2, 1, 3)), one = num(1), nine = num(9);
    EXPECT_EQ(sequence_count(t.get(), one.get()), 2);
    // A missing item is an error for index, which gives -1 with ValueError, but an ordinary 0 for
    // contains, where -1 is kept for failures.
    EXPECT_EQ(sequence_index(t.get(), nine.get()), -1);
    EXPECT_EQ(take_error(), "ValueError: sequence.index(x): x not in list");
    EXPECT_EQ(sequence_index(t.get(), one.get()), 0);
    EXPECT_EQ(sequence_contains(t.get(), nine.get()), 0);
    EXPECT_EQ(sequence_contains(t.get(), one.get()), 1);
    ObjRef hay = str("hello"), l = str("l"), ll = str("ll");
    EXPECT_EQ(sequence_contains(hay.get(), l.get()), 1);
    // "ll" does occur in "hello", but membership in a string takes a single character, so this is
    // an error and not a substring search.
    EXPECT_EQ(sequence_contains(hay.get(), ll.get()), -1);
    EXPECT_EQ(take_error(), "TypeError: string member test needs char left operand");
    EXPECT_EQ(sequence_contains(one.get(), one.get()), -1);
    EXPECT_EQ(take_error(), "TypeError: 'in' or 'not in' needs sequence right argument");
}
