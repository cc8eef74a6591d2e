/* Long integers: arithmetic, powers, shifts, bitwise operations and text
 * conversions checked against tables, conversions to and from machine
 * numbers, hash and compare, the digit limit and the error messages.
 *
 * The expected decimal and radix texts were computed with bc(1) (floor
 * division defined on top of bc's truncating / and %, obase for the radix
 * texts); the bitwise expectations with the shell's 64-bit two's complement
 * arithmetic. */
#include <float.h>
#include <math.h>
#include <stdint.h>
#include <string>
#include <vector>

#include "kv_test_env.h"
#include "objects/ref.h"

using kv::ObjRef;
using kvtest::repr;
using kvtest::take_error;

namespace {

/* A long from decimal text (the test's own data, so it must parse). */
ObjRef L(const char *decimal) {
    // The parser stops at the first character it can't use instead of failing, so a null check
    // alone would let a typo such as "12x" through as 12. The end pointer must therefore also rest
    // on the terminator.
    char *end = nullptr;
    KvObject *v = long_from_text(decimal, &end, 10);
    // The check is non-fatal because a fatal gtest assertion can't be used in a function that
    // returns a value. After a failure the pending error is taken, so that it isn't mistaken for
    // the error of a later call, and the caller gets an empty ObjRef.
    EXPECT_NE(v, nullptr) << decimal;
    if (v == nullptr)
        take_error();
    else
        EXPECT_EQ(*end, '\0') << decimal;
    // The wrapper adopts the new reference that the parser returned, so callers hold the value for
    // as long as the ObjRef lives and must not release it themselves.
    return ObjRef(v);
}

// The repr of a long ends in L while the tables hold bare decimals. Adding the suffix here lets
// one table string serve both as parser input and as expected output.
std::string with_l(const char *decimal) {
    return std::string(decimal) + "L";
}

/* The repr of a result (a pair as "(a, b)"), or the error it raised. */
std::string outcome(KvObject *result) {
    // This function consumes the reference it is given, so a slot call can be nested directly
    // inside it. Never pass it a borrowed pointer or the result of get(). A null result stands for
    // a raised error, whose text is taken and so cleared for the next check.
    if (result == nullptr) return take_error();
    std::string r;
    if (KvTuple_Check(result) && KV_SIZE(result) == 2)
        r = "(" + repr(KV_TUPLE_ITEM(result, 0)) + ", " + repr(KV_TUPLE_ITEM(result, 1)) + ")";
    else
        r = repr(result);
    // The release comes after the text is built, because the two tuple items are borrowed from the
    // pair and may die with it.
    KV_DECREF(result);
    return r;
}

// Calls through this table go straight to the slots of the long type, without the conversion of
// mixed operands that number_add and its relatives perform. Apart from coerce, the tests therefore
// pass longs as the number operands.
KvNumberMethods *nb() {
    return KvLong_Type.number;
}

// The quotient is rounded toward minus infinity and the remainder takes the sign of b, so a ==
// quotient * b + remainder holds in every row. For -18446744073709551615 and 7 the quotient is
// -2635249153387078803: times 7 that is -18446744073709551621, and the remainder 6 makes up the
// difference.
struct ArithmeticCase {
    const char *a, *b;
    const char *sum, *difference;
    const char *product;
    const char *quotient, *remainder; /* floor division */
};

// The rows cover the four sign combinations, a dividend shorter than its divisor, equal and
// opposite operands, and zero. Others sit on digit boundaries: 35184372088833 is 2**45 + 1, so its
// 15-bit digits are 1, 0, 0, 1, and 1152921504606846975 is 2**60 - 1, four digits with all bits
// set. The last two rows leave or touch the 32-bit signed range: -2147483648 divided by -1 gives
// 2147483648.
const ArithmeticCase kArithmetic[] = {
    {"1606938044258990275541962092341162602522215339461694069869266", "717897987691852588770249",
     "1606938044258990275541962092341162603240113327153546658639515",
     "1606938044258990275541962092341162601804317351769841481099017",
     "1153617588319010271378133306175011326520428600127569999898988826675876899383140267234",
     "2238393297946874000179418290327143433", "249679658987247563744449"},
    {"-1606938044258990275541962092341162602522215339461694069869266", "717897987691852588770249",
     "-1606938044258990275541962092341162601804317351769841481099017",
     "-1606938044258990275541962092341162603240113327153546658639515",
     "-1153617588319010271378133306175011326520428600127569999898988826675876899383140267234",
     "-2238393297946874000179418290327143434", "468218328704605025025800"},
    {"1606938044258990275541962092341162602522215339461694069869266", "-717897987691852588770249",
     "1606938044258990275541962092341162601804317351769841481099017",
     "1606938044258990275541962092341162603240113327153546658639515",
     "-1153617588319010271378133306175011326520428600127569999898988826675876899383140267234",
     "-2238393297946874000179418290327143434", "-468218328704605025025800"},
    {"-1606938044258990275541962092341162602522215339461694069869266", "-717897987691852588770249",
     "-1606938044258990275541962092341162603240113327153546658639515",
     "-1606938044258990275541962092341162601804317351769841481099017",
     "1153617588319010271378133306175011326520428600127569999898988826675876899383140267234",
     "2238393297946874000179418290327143433", "-249679658987247563744449"},
    {"10000000000000000000000000000000000000007", "18446744073709551615",
     "10000000000000000000018446744073709551622", "9999999999999999999981553255926290448392",
     "184467440737095516150000000000000000000129127208515966861305", "542101086242752217033",
     "2098486950404341712"},
    {"-10000000000000000000000000000000000000007", "18446744073709551615",
     "-9999999999999999999981553255926290448392", "-10000000000000000000018446744073709551622",
     "-184467440737095516150000000000000000000129127208515966861305", "-542101086242752217034",
     "16348257123305209903"},
    {"18446744073709551615", "7", "18446744073709551622", "18446744073709551608",
     "129127208515966861305", "2635249153387078802", "1"},
    {"-18446744073709551615", "7", "-18446744073709551608", "-18446744073709551622",
     "-129127208515966861305", "-2635249153387078803", "6"},
    {"18446744073709551615", "-7", "18446744073709551608", "18446744073709551622",
     "-129127208515966861305", "-2635249153387078803", "-6"},
    {"-18446744073709551615", "-7", "-18446744073709551622", "-18446744073709551608",
     "129127208515966861305", "2635249153387078802", "-1"},
    {"1152921504606846975", "1073741823", "1152921505680588798", "1152921503533105152",
     "1237940038132458769218535425", "1073741825", "0"},
    {"-1237940039285380274899124224", "35184372088833", "-1237940039285345090527035391",
     "-1237940039285415459271213057", "-43556142965881361263351235131541230190592",
     "-35184372088832", "35184372088832"},
    {"164957322594478791", "22522845819721", "164979845440298512", "164934799748659070",
     "3715308343629425099949144037311", "7323", "22522656661908"},
    {"-177121576444752069377667129", "22522845819721", "-177121576444729546531847408",
     "-177121576444774592223486850", "-3989281957611077686891054270392681651009", "-7864085109959",
     "18154398034310"},
    {"717897987691852588770249", "1606938044258990275541962092341162602522215339461694069869266",
     "1606938044258990275541962092341162603240113327153546658639515",
     "-1606938044258990275541962092341162601804317351769841481099017",
     "1153617588319010271378133306175011326520428600127569999898988826675876899383140267234", "0",
     "717897987691852588770249"},
    {"-717897987691852588770249", "1606938044258990275541962092341162602522215339461694069869266",
     "1606938044258990275541962092341162601804317351769841481099017",
     "-1606938044258990275541962092341162603240113327153546658639515",
     "-1153617588319010271378133306175011326520428600127569999898988826675876899383140267234", "-1",
     "1606938044258990275541962092341162601804317351769841481099017"},
    {"717897987691852588770249", "-1606938044258990275541962092341162602522215339461694069869266",
     "-1606938044258990275541962092341162601804317351769841481099017",
     "1606938044258990275541962092341162603240113327153546658639515",
     "-1153617588319010271378133306175011326520428600127569999898988826675876899383140267234", "-1",
     "-1606938044258990275541962092341162601804317351769841481099017"},
    {"1606938044258990275541962092341162602522215339461694069869266",
     "1606938044258990275541962092341162602522215339461694069869266",
     "3213876088517980551083924184682325205044430678923388139738532", "0",
     "258224987808690858965591917200301187432974547031144071154364080681205966701982165290717354841"
     "5562273894794674922331378756",
     "1", "0"},
    {"1606938044258990275541962092341162602522215339461694069869266",
     "-1606938044258990275541962092341162602522215339461694069869266", "0",
     "3213876088517980551083924184682325205044430678923388139738532",
     "-25822498780869085896559191720030118743297454703114407115436408068120596670198216529071735484"
     "15562273894794674922331378756",
     "-1", "0"},
    {"229379", "32769", "262148", "196610", "7516520451", "6", "32765"},
    {"-246290604621827", "32769", "-246290604589058", "-246290604654596", "-8070696822852648963",
     "-7515963399", "4"},
    {"7888609052210118054117285652827862296732064351090230047702789306640625",
     "22539340290692258087863249",
     "7888609052210118054117285652827862296732064373629570338395047394503874",
     "7888609052210118054117285652827862296732064328550889757010531218777376",
     "177804043847999180821205830222120715939062808179753892058594377800773145281709730625152587890"
     "625",
     "349992899103074530981247110939045676613461042", "9825172447027949021595167"},
    {"-7888609052210118054117285652827862296732064351090230047702789306640625",
     "-22539340290692258087863249",
     "-7888609052210118054117285652827862296732064373629570338395047394503874",
     "-7888609052210118054117285652827862296732064328550889757010531218777376",
     "177804043847999180821205830222120715939062808179753892058594377800773145281709730625152587890"
     "625",
     "349992899103074530981247110939045676613461042", "-9825172447027949021595167"},
    {"0", "1606938044258990275541962092341162602522215339461694069869266",
     "1606938044258990275541962092341162602522215339461694069869266",
     "-1606938044258990275541962092341162602522215339461694069869266", "0", "0", "0"},
    {"-1", "1267650600228229401496703205376", "1267650600228229401496703205375",
     "-1267650600228229401496703205377", "-1267650600228229401496703205376", "-1",
     "1267650600228229401496703205375"},
    {"2147483648", "-1", "2147483647", "2147483649", "-2147483648", "-2147483648", "0"},
    {"-2147483648", "-1", "-2147483649", "-2147483647", "2147483648", "2147483648", "0"},
};

} // namespace

// Runs the six arithmetic slots on every row. Checking divmod against the same strings as divide
// and remainder also proves that the three agree on rounding.
TEST(Long, ArithmeticTable) {
    for (const ArithmeticCase &c : kArithmetic) {
        ObjRef a = L(c.a), b = L(c.b);
        // An empty operand must end the test here, since its null pointer would otherwise go
        // straight into a slot.
        ASSERT_TRUE(a && b);
        // The operands are named in each failure message because a mismatch inside the loop would
        // otherwise not tell which row it came from.
        std::string pair = std::string(c.a) + " , " + c.b;
        EXPECT_EQ(outcome(nb()->add(a.get(), b.get())), with_l(c.sum)) << pair;
        EXPECT_EQ(outcome(nb()->subtract(a.get(), b.get())), with_l(c.difference)) << pair;
        EXPECT_EQ(outcome(nb()->multiply(a.get(), b.get())), with_l(c.product)) << pair;
        EXPECT_EQ(outcome(nb()->divide(a.get(), b.get())), with_l(c.quotient)) << pair;
        EXPECT_EQ(outcome(nb()->remainder(a.get(), b.get())), with_l(c.remainder)) << pair;
        EXPECT_EQ(outcome(nb()->divmod(a.get(), b.get())),
                  "(" + with_l(c.quotient) + ", " + with_l(c.remainder) + ")")
            << pair;
        /* the operands are never changed */
        EXPECT_EQ(repr(a.get()), with_l(c.a));
        EXPECT_EQ(repr(b.get()), with_l(c.b));
    }
}

TEST(Long, SmallEdgeCases) {
    ObjRef m7 = L("-7"), p7 = L("7"), p2 = L("2"), m2 = L("-2");
    // The exact quotient is -3.5, which floors to -4 where C division would give -3. The remainder
    // then has to be 1, because -4 * 2 + 1 is -7.
    EXPECT_EQ(outcome(nb()->divide(m7.get(), p2.get())), "-4L");
    EXPECT_EQ(outcome(nb()->remainder(m7.get(), p2.get())), "1L");
    // With the signs swapped the quotient is again -4, but the remainder follows the negative
    // divisor: 7 - (-4 * -2) is -1.
    EXPECT_EQ(outcome(nb()->divmod(p7.get(), m2.get())), "(-4L, -1L)");
    // Equal signs give 3.5, floored to 3, and -7 - (3 * -2) leaves -1. Flooring and truncation
    // agree on this quotient.
    EXPECT_EQ(outcome(nb()->divmod(m7.get(), m2.get())), "(3L, -1L)");
}

// The dividends are a long value, a small negative one and zero itself, so 0 / 0 has to raise the
// same error as any other division by zero.
TEST(Long, DivisionByZero) {
    ObjRef a = L("123456789012345678901234567890"), zero = L("0"), small = L("-3");
    // The loop walks over raw pointers, which stay valid because the ObjRefs above it own the
    // values until the test ends.
    for (KvObject *x : {a.get(), small.get(), zero.get()}) {
        EXPECT_EQ(outcome(nb()->divide(x, zero.get())),
                  "ZeroDivisionError: long division or modulo");
        EXPECT_EQ(outcome(nb()->remainder(x, zero.get())),
                  "ZeroDivisionError: long division or modulo");
        EXPECT_EQ(outcome(nb()->divmod(x, zero.get())),
                  "ZeroDivisionError: long division or modulo");
    }
}

namespace {

/* A deterministic generator for the division property test. */
struct Lcg {
    // The seed and whole state of the generator. The same seed gives the same operands on every
    // run, so a failing pair can be reproduced.
    uint64_t state;
    uint32_t next() {
        // The product is meant to wrap modulo 2**64, which is well defined for an unsigned type; a
        // signed state would make the overflow undefined.
        state = state * 6364136223846793005u + 1442695040888963407u;
        // The top 31 bits are returned because the low bits of a generator with a power-of-two
        // modulus repeat after short periods. The lowest bit simply alternates, which would be
        // useless for the sign and the modulo draws made from it.
        return (uint32_t)(state >> 33);
    }
};

/* Random decimal text of n digits (no leading zero), sometimes negative. */
std::string random_decimal(Lcg &g, int n) {
    // One draw decides the sign. Together with one draw for each digit this fixes how far the
    // generator advances, so changing the number of draws changes all the operands that follow.
    std::string s = (g.next() & 1) ? "-" : "";
    // The first digit comes from 1 to 9, so the number is never zero. The division test depends on
    // this, as it uses such a number as divisor without checking. It is also written for any n, so
    // n should be at least 1.
    s += (char)('1' + g.next() % 9);
    for (int i = 1; i < n; i++)
        s += (char)('0' + g.next() % 10);
    // For n of 3 the result has the form "-407" or "407": an optional sign, a nonzero digit and
    // two free ones. Its repr is the same text with an L.
    return s;
}

} // namespace

TEST(Long, DivisionIdentityOnManyOperands) {
    /* q * b + r == a with r between 0 and b (exclusive, on b's side): the
     * multiplication and addition are checked by the tables above, this
     * walks the quotient-digit estimate over many divisor shapes. */
    Lcg g{2024};
    // Kept outside the loop as the fixed operand for recognizing a zero remainder.
    ObjRef zero = L("0");
    for (int i = 0; i < 400; i++) {
        // The dividend has 1 to 120 decimal digits and the divisor 1 to 60, drawn independently.
        // Some dividends are therefore shorter than their divisor, and the quotient is then 0 or
        // -1.
        std::string as = random_decimal(g, 1 + (int)(g.next() % 120));
        std::string bs = random_decimal(g, 1 + (int)(g.next() % 60));
        ObjRef a = L(as.c_str()), b = L(bs.c_str());
        ObjRef pair(nb()->divmod(a.get(), b.get()));
        // A null pair has no items to read, so the test has to stop before the next line.
        ASSERT_TRUE(pair) << take_error();
        // Both pointers are borrowed from the tuple and are usable only while pair is alive, which
        // lasts to the end of this iteration.
        KvObject *q = KV_TUPLE_ITEM(pair.get(), 0), *r = KV_TUPLE_ITEM(pair.get(), 1);
        ObjRef qb(nb()->multiply(q, b.get()));
        // Rebuilding the dividend catches a quotient and remainder that don't belong together. It
        // isn't enough alone: for 7 and 2 the pair (2, 3) passes as well, so the size and sign of
        // the remainder are checked next.
        ObjRef back(nb()->add(qb.get(), r));
        EXPECT_EQ(repr(back.get()), repr(a.get())) << as << " / " << bs;
        ObjRef absr(nb()->absolute(r)), absb(nb()->absolute(b.get()));
        // Comparing magnitudes gives one test for both signs of the divisor. It rules out a
        // quotient that is off by one with a remainder too large by one divisor.
        EXPECT_LT(KvLong_Type.compare(absr.get(), absb.get()), 0) << as << " / " << bs;
        // A zero remainder has no sign to compare. With a negative divisor, as in 6 and -3, the
        // sign check below would wrongly fail.
        if (KvLong_Type.compare(r, zero.get()) != 0) {
            // The size field of a long carries its sign: it is negative for negative values, and
            // its magnitude is the number of digits.
            EXPECT_EQ(KV_SIZE(r) < 0, KV_SIZE(b.get()) < 0) << as << " / " << bs;
        }
    }
}

namespace {

// The numbers are plain decimal text as in the arithmetic table. With a modulus the expected
// result is the floored remainder, so it is zero or has the sign of the modulus.
struct PowerCase {
    const char *base, *exponent, *modulus; /* "None" for the two-operand form */
    const char *expected;
};

// The pair -3, 101 shows the sign rule: 3**101 ends in 003, so the power is -3 modulo 1000, which
// is 997 for modulus 1000 and stays -3 for -1000. The modulus applies to exponent zero too: 5**0
// is 1, giving 0 for modulus 1 and -2 for modulus -3. The exponent 32769 is 2**15 + 1 and so takes
// two 15-bit digits.
const PowerCase kPowers[] = {
    {"2", "100", "None", "1267650600228229401496703205376"},
    {"2", "100", "7", "2"},
    {"-3", "5", "None", "-243"},
    {"-3", "4", "None", "81"},
    {"-3", "101", "1000", "997"},
    {"-3", "101", "-1000", "-3"},
    {"7", "200", "None",
     "104618382913143571750188996118168136598191885501702336599501400840351257674242622517743826149"
     "09364050293065248252546314174063180343683591188150754267339816534637456120001"},
    {"1606938044258990275541962092341162602522215339461694069869266", "3",
     "10000000000000000000000000000000000000007", "3085132517934130304407693702502558492882"},
    {"1606938044258990275541962092341162602522215339461694069869266", "5",
     "-10000000000000000000000000000000000000007", "-8954163437716279921239501563775115362401"},
    {"-1606938044258990275541962092341162602522215339461694069869266", "3",
     "10000000000000000000000000000000000000007", "6914867482065869695592306297497441507125"},
    {"-1606938044258990275541962092341162602522215339461694069869266", "2", "None",
     "258224987808690858965591917200301187432974547031144071154364080681205966701982165290717354841"
     "5562273894794674922331378756"},
    {"12345", "32769", "170141183460469231731687303715884105727",
     "153981896906993068534429328762772915866"},
    {"3", "0", "None", "1"},
    {"5", "0", "1", "0"},
    {"5", "0", "-3", "-2"},
    {"0", "0", "None", "1"},
    {"0", "7", "None", "0"},
    {"1267650600228229401496703205376", "2", "None",
     "1606938044258990275541962092341162602522202993782792835301376"},
};

} // namespace

TEST(Long, PowerTable) {
    for (const PowerCase &c : kPowers) {
        ObjRef a = L(c.base), b = L(c.exponent);
        // Kv_None is a shared object to which the test owns no reference, so it goes through
        // borrowed instead of the constructor that adopts one. The slot takes None as the sign
        // that there is no modulus.
        ObjRef m = std::string(c.modulus) == "None" ? ObjRef::borrowed(Kv_None) : L(c.modulus);
        EXPECT_EQ(outcome(nb()->power(a.get(), b.get(), m.get())), with_l(c.expected))
            << "pow(" << c.base << ", " << c.exponent << ", " << c.modulus << ")";
        // The base must come through unchanged, even though a power is built from many
        // intermediate products.
        EXPECT_EQ(repr(a.get()), with_l(c.base));
    }
    ObjRef two = L("2"), hundred = L("100");
    // This calls the slot with Kv_None directly. The size check on the text works without a table
    // entry, as 2**100 is about 1.27 * 10**30 and so has 31 digits.
    ObjRef big(nb()->power(two.get(), hundred.get(), Kv_None));
    std::string text = repr(big.get());
    EXPECT_EQ(text.size(), 32u); /* 31 digits and the L */
    EXPECT_EQ(text.back(), 'L');
}

TEST(Long, PowerErrors) {
    ObjRef two = L("2"), minus = L("-1"), zero = L("0"), five = L("5");
    // A negative exponent is refused both with and without a modulus; a modular inverse isn't
    // computed. For 2, -1 and 5 one would exist, namely 3, yet the result is still an error.
    EXPECT_EQ(outcome(nb()->power(two.get(), minus.get(), Kv_None)),
              "ValueError: long integer to the negative power");
    EXPECT_EQ(outcome(nb()->power(two.get(), minus.get(), five.get())),
              "ValueError: long integer to the negative power");
    // A zero modulus is reported with the same text as a division by zero.
    EXPECT_EQ(outcome(nb()->power(two.get(), five.get(), zero.get())),
              "ZeroDivisionError: long division or modulo");
}

namespace {

// The flag left selects the slot, and count is a bit count that the test turns into a long, since
// both operands of the slots are longs.
struct ShiftCase {
    const char *value;
    bool left;
    int count;
    const char *expected;
};

// A right shift floors, as if the value were divided by 2**count. So -2**100 shifted by 100 is
// exactly -1, while one less, -2**100 - 1, gives -2. Shifting out every bit leaves 0 for a
// positive value and -1 for a negative one. The counts also split differently over 15-bit digits:
// 15 is one whole digit, 7 lies inside a digit, and 100 is six digits and 10 bits.
const ShiftCase kShifts[] = {
    {"1606938044258990275541962092341162602522215339461694069869266", true, 100,
     "2037035976334486086268445688409378161051484043673205625623773647830254114360821323468374016"},
    {"-1606938044258990275541962092341162602522215339461694069869266", true, 7,
     "-205688069665150755269371147819668813122843563451096840943266048"},
    {"1606938044258990275541962092341162602522215339461694069869266", true, 15,
     "52656145834278593348959013841835216159447952243480791281476108288"},
    {"1606938044258990275541962092341162602522215339461694069869266", false, 100,
     "1267650600228229401496703205376"},
    {"-1606938044258990275541962092341162602522215339461694069869266", false, 100,
     "-1267650600228229401496703205377"},
    {"-1606938044258990275541962092341162602522215339461694069869266", false, 15,
     "-49039857307708443467467104868809893875800028670095644223"},
    {"-1606938044258990275541962092341162602522215339461694069869266", false, 3,
     "-200867255532373784442745261542645325315276917432711758733659"},
    {"1606938044258990275541962092341162602522215339461694069869266", false, 0,
     "1606938044258990275541962092341162602522215339461694069869266"},
    {"1606938044258990275541962092341162602522215339461694069869266", false, 201, "0"},
    {"-1606938044258990275541962092341162602522215339461694069869266", false, 201, "-1"},
    {"-1", false, 100, "-1"},
    {"0", true, 1000, "0"},
    {"-1267650600228229401496703205376", false, 100, "-1"},
    {"-1267650600228229401496703205377", false, 100, "-2"},
};

} // namespace

TEST(Long, ShiftTable) {
    for (const ShiftCase &c : kShifts) {
        ObjRef a = L(c.value), n(long_from_long(c.count));
        // The result may be null on error. It is passed on unchecked because outcome turns null
        // into the error text, which then appears in the comparison.
        KvObject *r = c.left ? nb()->lshift(a.get(), n.get()) : nb()->rshift(a.get(), n.get());
        EXPECT_EQ(outcome(r), with_l(c.expected))
            << c.value << (c.left ? " << " : " >> ") << c.count;
    }
    /* 1L << 100 >> 100 comes back to 1L */
    ObjRef one = L("1"), hundred = L("100");
    // The intermediate value is held by an ObjRef because outcome releases only the final result.
    ObjRef up(nb()->lshift(one.get(), hundred.get()));
    EXPECT_EQ(outcome(nb()->rshift(up.get(), hundred.get())), "1L");
}

// The largest left shift count is 32767. The value past is one above it and still converts to a
// machine number, so it reaches the range check, while huge is 2**40 and already fails in the
// conversion. This is why the two raise different errors.
TEST(Long, ShiftErrors) {
    ObjRef a = L("12345"), minus = L("-1"), limit = L("32767"), past = L("32768"),
           huge = L("1099511627776");
    EXPECT_EQ(outcome(nb()->lshift(a.get(), minus.get())), "ValueError: negative shift count");
    EXPECT_EQ(outcome(nb()->rshift(a.get(), minus.get())), "ValueError: negative shift count");
    // A negative value is tried as well, so that the count is seen to be checked for both signs of
    // the shifted value.
    ObjRef negative = L("-12345");
    EXPECT_EQ(outcome(nb()->rshift(negative.get(), minus.get())),
              "ValueError: negative shift count");
    EXPECT_EQ(outcome(nb()->lshift(a.get(), past.get())),
              "ValueError: outrageous left shift count");
    EXPECT_EQ(outcome(nb()->lshift(a.get(), huge.get())),
              "OverflowError: long int too long to convert");
    // For the right shift too, a count that doesn't fit a machine number is an error and not a
    // result of zero, although every bit of 12345 would be gone.
    EXPECT_EQ(outcome(nb()->rshift(a.get(), huge.get())),
              "OverflowError: long int too long to convert");

    /* the largest count is allowed: 2**32767 in hex is 8 and 8191 zeros */
    ObjRef one = L("1");
    ObjRef top(nb()->lshift(one.get(), limit.get()));
    ASSERT_TRUE(top) << take_error();
    ObjRef hex(nb()->hex(top.get()));
    // Each hex digit covers four bits and 32767 is 4 * 8191 + 3, so the leading digit is 2**3 and
    // 8191 zeros follow.
    EXPECT_EQ(kvtest::text(hex.get()), "0x8" + std::string(8191, '0') + "L");
    EXPECT_EQ(outcome(nb()->rshift(top.get(), limit.get())), "1L");
}

namespace {

// The trailing underscores are needed because and, or and xor are reserved operator spellings in
// C++. The last field depends on a alone, so it repeats in every row with the same a.
struct BitwiseCase {
    const char *a, *b, *and_, *or_, *xor_, *invert_a;
};

// Negative numbers act as two's complement with endless sign bits. For -5 and 3, with -5 as
// ...11111011, the AND is 011 or 3, the OR stays -5, and the XOR is ...11111000 or -8. Inversion
// is -a - 1, so ~-5 is 4. The rows with -32768 and 32767 meet at the edge of a 15-bit digit: no
// bit in common, hence AND 0, OR -1.
const BitwiseCase kBitwise[] = {
    {"81985529216486895", "-280223976814164", "81910468077390252", "-205162837717521",
     "-82115630915107773", "-81985529216486896"},
    {"81985529216486895", "3", "3", "81985529216486895", "81985529216486892", "-81985529216486896"},
    {"81985529216486895", "-1", "81985529216486895", "-1", "-81985529216486896",
     "-81985529216486896"},
    {"81985529216486895", "-4611686018427387904", "0", "-4529700489210901009",
     "-4529700489210901009", "-81985529216486896"},
    {"81985529216486895", "32767", "19951", "81985529216499711", "81985529216479760",
     "-81985529216486896"},
    {"81985529216486895", "0", "0", "81985529216486895", "81985529216486895", "-81985529216486896"},
    {"-280223976814164", "-280223976814164", "-280223976814164", "-280223976814164", "0",
     "280223976814163"},
    {"-280223976814164", "3", "0", "-280223976814161", "-280223976814161", "280223976814163"},
    {"-280223976814164", "-1", "-280223976814164", "-1", "280223976814163", "280223976814163"},
    {"-280223976814164", "-4611686018427387904", "-4611686018427387904", "-280223976814164",
     "4611405794450573740", "280223976814163"},
    {"-280223976814164", "32767", "2476", "-280223976783873", "-280223976786349",
     "280223976814163"},
    {"-280223976814164", "0", "0", "-280223976814164", "-280223976814164", "280223976814163"},
    {"-5", "-280223976814164", "-280223976814168", "-1", "280223976814167", "4"},
    {"-5", "3", "3", "-5", "-8", "4"},
    {"-5", "-1", "-5", "-1", "4", "4"},
    {"-5", "-4611686018427387904", "-4611686018427387904", "-5", "4611686018427387899", "4"},
    {"-5", "32767", "32763", "-1", "-32764", "4"},
    {"-5", "0", "0", "-5", "-5", "4"},
    {"4611686018427387903", "-280223976814164", "4611405794450573740", "-1", "-4611405794450573741",
     "-4611686018427387904"},
    {"4611686018427387903", "3", "3", "4611686018427387903", "4611686018427387900",
     "-4611686018427387904"},
    {"4611686018427387903", "-1", "4611686018427387903", "-1", "-4611686018427387904",
     "-4611686018427387904"},
    {"4611686018427387903", "-4611686018427387904", "0", "-1", "-1", "-4611686018427387904"},
    {"4611686018427387903", "32767", "32767", "4611686018427387903", "4611686018427355136",
     "-4611686018427387904"},
    {"4611686018427387903", "0", "0", "4611686018427387903", "4611686018427387903",
     "-4611686018427387904"},
    {"-4611686018427387904", "-280223976814164", "-4611686018427387904", "-280223976814164",
     "4611405794450573740", "4611686018427387903"},
    {"-4611686018427387904", "3", "0", "-4611686018427387901", "-4611686018427387901",
     "4611686018427387903"},
    {"-4611686018427387904", "-1", "-4611686018427387904", "-1", "4611686018427387903",
     "4611686018427387903"},
    {"-4611686018427387904", "-4611686018427387904", "-4611686018427387904", "-4611686018427387904",
     "0", "4611686018427387903"},
    {"-4611686018427387904", "32767", "0", "-4611686018427355137", "-4611686018427355137",
     "4611686018427387903"},
    {"-4611686018427387904", "0", "0", "-4611686018427387904", "-4611686018427387904",
     "4611686018427387903"},
    {"-32768", "-280223976814164", "-280223976816640", "-30292", "280223976786348", "32767"},
    {"-32768", "3", "0", "-32765", "-32765", "32767"},
    {"-32768", "-1", "-32768", "-1", "32767", "32767"},
    {"-32768", "-4611686018427387904", "-4611686018427387904", "-32768", "4611686018427355136",
     "32767"},
    {"-32768", "32767", "0", "-1", "-1", "32767"},
    {"-32768", "0", "0", "-32768", "-32768", "32767"},
};

} // namespace

TEST(Long, BitwiseTable) {
    for (const BitwiseCase &c : kBitwise) {
        ObjRef a = L(c.a), b = L(c.b);
        std::string pair = std::string(c.a) + " , " + c.b;
        EXPECT_EQ(outcome(nb()->and_(a.get(), b.get())), with_l(c.and_)) << pair;
        EXPECT_EQ(outcome(nb()->or_(a.get(), b.get())), with_l(c.or_)) << pair;
        EXPECT_EQ(outcome(nb()->xor_(a.get(), b.get())), with_l(c.xor_)) << pair;
        // The invert result is checked once per row, so it is repeated for each partner b; the
        // message names only a because b plays no part.
        EXPECT_EQ(outcome(nb()->invert(a.get())), with_l(c.invert_a)) << c.a;
    }
}

TEST(Long, BitwiseBeyondSixtyFourBits) {
    /* Two's complement of infinitely sign-extended values:
     * -2**100 is ...1 followed by 100 zeros. */
    const char *p100 = "1267650600228229401496703205376";   /* 2**100 */
    const char *n100 = "-1267650600228229401496703205376";  /* -2**100 */
    const char *p100m1 = "1267650600228229401496703205375"; /* 2**100 - 1 */
    const char *p101m1 = "2535301200456458802993406410751"; /* 2**101 - 1 */
    // A local table with one operator per row, for operands that have no counterpart in 64-bit
    // machine arithmetic. -2**100 has bit 100 and all higher bits set, while 2**101 - 1 has bits 0
    // to 100 set. Their AND is thus bit 100 alone, and their XOR clears bit 100 and sets the lower
    // ones, which is -2**100 - 1.
    struct Case {
        char op;
        const char *a, *b, *expected;
    } cases[] = {
        {'&', n100, p100m1, "0"},
        {'|', n100, p100m1, "-1"},
        {'^', n100, p101m1, "-1267650600228229401496703205377"}, /* ~(2**100) */
        {'&', n100, p101m1, p100},
        {'&', n100, n100, n100},
        {'|', "-1", p100, "-1"},
        {'^', "-1", p100, "-1267650600228229401496703205377"},
        {'&', "-5", "3", "3"},
        {'|', "-5", "3", "-5"},
        {'^', "-5", "3", "-8"},
    };
    for (const Case &c : cases) {
        ObjRef a = L(c.a), b = L(c.b);
        // Any operator other than & and | falls through to xor, so a new kind of row needs its own
        // branch here.
        binaryfunc f = c.op == '&' ? nb()->and_ : c.op == '|' ? nb()->or_ : nb()->xor_;
        EXPECT_EQ(outcome(f(a.get(), b.get())), with_l(c.expected)) << c.a << c.op << c.b;
    }
}

// Inversion is -a - 1, so for this negative operand the result is its magnitude less one: the text
// ends in 265 where the operand ends in 266.
TEST(Long, UnaryOperations) {
    ObjRef a = L("-1606938044258990275541962092341162602522215339461694069869266"), zero = L("0");
    EXPECT_EQ(outcome(nb()->negative(a.get())),
              "1606938044258990275541962092341162602522215339461694069869266L");
    EXPECT_EQ(outcome(nb()->absolute(a.get())),
              "1606938044258990275541962092341162602522215339461694069869266L");
    EXPECT_EQ(outcome(nb()->invert(a.get())),
              "1606938044258990275541962092341162602522215339461694069869265L");
    // Negating zero must give plain 0L; there is no separate negative zero.
    EXPECT_EQ(outcome(nb()->negative(zero.get())), "0L");
    EXPECT_EQ(outcome(nb()->invert(zero.get())), "-1L");
    // The truth value is exactly 1 for a nonzero number, also for a negative one, and not its sign
    // or size.
    EXPECT_EQ(nb()->nonzero(a.get()), 1);
    EXPECT_EQ(nb()->nonzero(zero.get()), 0);
    /* positive, long() and abs() of a non-negative value are the object itself */
    for (unaryfunc f : {nb()->positive, nb()->long_, nb()->absolute}) {
        // Although the same object comes back, the slot returns a new reference, which is dropped
        // below while zero keeps its own. The null-tolerant release matters because the check
        // before it doesn't stop the test when the slot fails.
        KvObject *r = f(zero.get());
        EXPECT_EQ(r, zero.get());
        KV_XDECREF(r);
    }
    // The operand is printed last so that one check shows that none of the slots above altered its
    // sign or digits in place.
    EXPECT_EQ(repr(a.get()), "-1606938044258990275541962092341162602522215339461694069869266L");
}

namespace {

// The expected text is complete, with sign, prefix and L. Two tests share these rows: one formats
// decimal into expected, the other parses expected back into decimal.
struct BaseCase {
    int base;
    const char *decimal, *expected;
};

// The prefix is 0 in base 8, 0x in base 16, nothing in base 10, and the base followed by #
// elsewhere; a minus sign precedes it and letters are upper case. Zero in base 8 is a single 0,
// not 00. In base 7, 12345 is 5*2401 + 0*343 + 6*49 + 6*7 + 4, hence 50664. The values 32767 and
// 32768 lie on either side of the step from one 15-bit digit to two.
const BaseCase kBases[] = {
    {2, "1606938044258990275541962092341162602522215339461694069869266",
     "2#"
     "100000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000"
     "000000000000000000000000000000000000000000001010101101010100101010011000110011101011000111110"
     "000101011010010L"},
    {3, "1606938044258990275541962092341162602522215339461694069869266",
     "3#"
     "102001002001112222201001200221102200222010001220110212100110202101102001000111001011121210212"
     "0021200120102010211102221120111111L"},
    {7, "1606938044258990275541962092341162602522215339461694069869266",
     "7#141246066533632643213232344050606053061443446006605442224263035644264255L"},
    {8, "1606938044258990275541962092341162602522215339461694069869266",
     "04000000000000000000000000000000000000000000001255245230635307605322L"},
    {10, "1606938044258990275541962092341162602522215339461694069869266",
     "1606938044258990275541962092341162602522215339461694069869266L"},
    {16, "1606938044258990275541962092341162602522215339461694069869266",
     "0x10000000000000000000000000000000000AB54A98CEB1F0AD2L"},
    {2, "-12345", "-2#11000000111001L"},
    {3, "-12345", "-3#121221020L"},
    {7, "-12345", "-7#50664L"},
    {8, "-12345", "-030071L"},
    {10, "-12345", "-12345L"},
    {16, "-12345", "-0x3039L"},
    {2, "-1606938044258990275541962092341162602522215339461694069869266",
     "-2#"
     "100000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000"
     "000000000000000000000000000000000000000000001010101101010100101010011000110011101011000111110"
     "000101011010010L"},
    {3, "-1606938044258990275541962092341162602522215339461694069869266",
     "-3#"
     "102001002001112222201001200221102200222010001220110212100110202101102001000111001011121210212"
     "0021200120102010211102221120111111L"},
    {7, "-1606938044258990275541962092341162602522215339461694069869266",
     "-7#141246066533632643213232344050606053061443446006605442224263035644264255L"},
    {8, "-1606938044258990275541962092341162602522215339461694069869266",
     "-04000000000000000000000000000000000000000000001255245230635307605322L"},
    {10, "-1606938044258990275541962092341162602522215339461694069869266",
     "-1606938044258990275541962092341162602522215339461694069869266L"},
    {16, "-1606938044258990275541962092341162602522215339461694069869266",
     "-0x10000000000000000000000000000000000AB54A98CEB1F0AD2L"},
    {2, "32767", "2#111111111111111L"},
    {3, "32767", "3#1122221121L"},
    {7, "32767", "7#164350L"},
    {8, "32767", "077777L"},
    {10, "32767", "32767L"},
    {16, "32767", "0x7FFFL"},
    {2, "32768", "2#1000000000000000L"},
    {3, "32768", "3#1122221122L"},
    {7, "32768", "7#164351L"},
    {8, "32768", "0100000L"},
    {10, "32768", "32768L"},
    {16, "32768", "0x8000L"},
    {2, "1", "2#1L"},
    {3, "1", "3#1L"},
    {7, "1", "7#1L"},
    {8, "1", "01L"},
    {10, "1", "1L"},
    {16, "1", "0x1L"},
    {36, "123456789012345678901234567890", "36#BYW97UM9S91DLZ68TSIL"},
    {36, "-46655", "-36#ZZZL"},
    {36, "35", "36#ZL"},
    {10, "0", "0L"},
    {8, "0", "0L"},
    {16, "0", "0x0L"},
    {2, "0", "2#0L"},
    {10, "100000000000000000000", "100000000000000000000L"},
    {10, "-10000", "-10000L"},
    {3, "12157665459056928801", "3#10000000000000000000000000000000000000000L"}, /* 3**40 */
    {2, "5", "2#101L"},
    {16, "255", "0xFFL"},
    {16, "-255", "-0xFFL"},
    {8, "255", "0377L"},
};

} // namespace

TEST(Long, FormatInBases) {
    for (const BaseCase &c : kBases) {
        ObjRef v = L(c.decimal);
        ObjRef s(long_format(v.get(), c.base));
        // The formatter returns null when it fails, so the text can be read only after this check.
        // The error is put in the message because it would otherwise be lost.
        ASSERT_TRUE(s) << take_error();
        EXPECT_EQ(kvtest::text(s.get()), c.expected) << c.decimal << " in base " << c.base;
    }
    ObjRef v = L("-255"), zero = L("0");
    // The hex and oct slots must give the same text as formatting in base 16 and 8, including the
    // sign before the prefix and the lone 0 for zero.
    ObjRef hex(nb()->hex(v.get())), oct(nb()->oct(zero.get()));
    EXPECT_EQ(kvtest::text(hex.get()), "-0xFFL");
    EXPECT_EQ(kvtest::text(oct.get()), "0L");
    // A null argument is answered with a null result and a SystemError, not a crash. The error is
    // taken on the following line, which also leaves none pending for the next test.
    EXPECT_EQ(long_format(nullptr, 10), nullptr);
    EXPECT_EQ(take_error(), "SystemError: bad argument to internal function");
}

TEST(Long, ParseInBases) {
    /* Every formatted text parses back in its base, once the prefix and the
     * L are taken off. */
    for (const BaseCase &c : kBases) {
        std::string t = c.expected;
        // The L has to go because the parser would stop in front of it and leave the end pointer
        // short of the terminator.
        t.pop_back();
        bool negative = t[0] == '-';
        // The sign stands before the prefix, so it is lifted off first and put back once the
        // prefix is gone. For example "-2#101L" becomes "-2#101", "2#101", "101" and finally
        // "-101".
        if (negative) t.erase(0, 1);
        size_t hash = t.find('#');
        // Only the # form is cut away. The prefixes 0 and 0x stay in the text, since the parser
        // accepts 0x in base 16 and reads the leading 0 of base 8 as an ordinary digit.
        if (hash != std::string::npos) t.erase(0, hash + 1);
        if (negative) t.insert(0, "-");
        char *end = nullptr;
        ObjRef v(long_from_text(t.c_str(), &end, c.base));
        ASSERT_TRUE(v) << t << " " << take_error();
        // A value alone could come from a parse that stopped early, for instance before a run of
        // zeros, so the whole text must have been used.
        EXPECT_EQ(*end, '\0') << t;
        EXPECT_EQ(repr(v.get()), with_l(c.decimal)) << t << " in base " << c.base;
    }
}

// Base 0 lets the text choose: 0x means 16, a leading 0 means 8, anything else 10. Blanks are
// skipped at the start and between sign and digits, but not after the number, so "  42  " consumes
// 4 characters. Parsing ends quietly at the first character that is no digit of the base, as with
// "12" in base 2, which gives 1. Only a text without a single digit, or a base other than 0 and 2
// to 36, is an error.
TEST(Long, ParseRules) {
    struct Case {
        const char *text;
        int base;
        const char *expected; /* repr or error */
        int consumed;         /* characters before the end pointer */
    } cases[] = {
        {" - 12", 0, "-12L", 5},
        {"+7", 10, "7L", 2},
        {"0x1f", 0, "31L", 4},
        {"0X1F", 16, "31L", 4},
        {"1f", 16, "31L", 2},
        {"017", 0, "15L", 3},
        {"09", 0, "0L", 1}, /* octal after a leading 0; 9 is not a digit */
        {"0", 0, "0L", 1},
        {"-0", 10, "0L", 2},
        {"123L", 10, "123L", 3},
        {"  42  ", 10, "42L", 4},
        {"zz", 36, "1295L", 2},
        {"ZZ", 36, "1295L", 2},
        {"1010", 2, "10L", 4},
        {"12", 2, "1L", 1},
        {"000000000000000000000000000000000000000000000000000001", 10, "1L", 54},
        {"z", 10, "ValueError: no digits in long int constant", 0},
        {"", 10, "ValueError: no digits in long int constant", 0},
        {"-", 10, "ValueError: no digits in long int constant", 0},
        {"0x", 16, "ValueError: no digits in long int constant", 0},
        {"5", 1, "ValueError: invalid base for long literal", 0},
        {"5", 37, "ValueError: invalid base for long literal", 0},
        {"5", -1, "ValueError: invalid base for long literal", 0},
    };
    for (const Case &c : cases) {
        char *end = nullptr;
        // The end pointer is read only in the next check. It starts as null, so a call that left
        // it untouched would show up there.
        EXPECT_EQ(outcome(long_from_text(c.text, &end, c.base)), c.expected)
            << "'" << c.text << "' base " << c.base;
        // On an error the end pointer must be back at the start of the text, even when a sign or
        // an 0x was already passed, as the rows "-" and "0x" show.
        EXPECT_EQ(end - c.text, c.consumed) << "'" << c.text << "' base " << c.base;
    }
    /* the end pointer may be omitted */
    EXPECT_EQ(outcome(long_from_text("99", nullptr, 10)), "99L");
}

// The machine types have 32 bits. From 2147483648 to 4294967295 only the unsigned conversion
// succeeds, and a negative value fails there with its own message, whatever its size.
TEST(Long, MachineConversions) {
    struct Case {
        const char *decimal;
        const char *as_long;     /* value or error */
        const char *as_unsigned; /* value or error */
    } cases[] = {
        {"0", "0", "0"},
        {"2147483647", "2147483647", "2147483647"},
        {"2147483648", "OverflowError: long int too long to convert", "2147483648"},
        {"-2147483648", "-2147483648",
         "OverflowError: can't convert negative value to unsigned long"},
        {"-2147483649", "OverflowError: long int too long to convert",
         "OverflowError: can't convert negative value to unsigned long"},
        {"4294967295", "OverflowError: long int too long to convert", "4294967295"},
        {"4294967296", "OverflowError: long int too long to convert",
         "OverflowError: long int too long to convert"},
        {"1606938044258990275541962092341162602522215339461694069869266",
         "OverflowError: long int too long to convert",
         "OverflowError: long int too long to convert"},
        {"-1", "-1", "OverflowError: can't convert negative value to unsigned long"},
    };
    for (const Case &c : cases) {
        ObjRef v = L(c.decimal);
        // The value -1 is also what the conversion returns on failure, so the result alone can't
        // tell success from an error. Only the pending error does, and it must be taken before the
        // next call.
        int32_t s = long_as_long(v.get());
        std::string e = take_error();
        EXPECT_EQ(e.empty() ? std::to_string(s) : e, c.as_long) << c.decimal;
        uint32_t u = long_as_unsigned_long(v.get());
        // The error of the signed conversion was already taken, so whatever is found here belongs
        // to the unsigned one.
        e = take_error();
        EXPECT_EQ(e.empty() ? std::to_string(u) : e, c.as_unsigned) << c.decimal;
        /* the int slot converts or passes the error on */
        std::string via_int = outcome(nb()->int_(v.get()));
        // The slot yields an int on success, whose repr has no L, so the plain text of the signed
        // column fits both the value and the error.
        std::string expected_int = std::string(c.as_long);
        EXPECT_EQ(via_int, expected_int) << c.decimal;
    }
    // The smallest value is worth its own check, because its magnitude 2147483648 can't be held in
    // the signed type it came from.
    EXPECT_EQ(outcome(long_from_long(INT32_MIN)), "-2147483648L");
    EXPECT_EQ(outcome(long_from_long(INT32_MAX)), "2147483647L");
    EXPECT_EQ(outcome(long_from_long(0)), "0L");
    EXPECT_EQ(outcome(long_from_unsigned_long(UINT32_MAX)), "4294967295L");

    ObjRef i(int_from_long(5));
    // An int object is refused here and not converted: these functions demand a long, even though
    // 5 would fit. Each failure returns -1 in the result type and sets an error that has to be
    // taken before the next call.
    EXPECT_EQ(long_as_long(i.get()), -1);
    EXPECT_EQ(take_error(), "SystemError: bad argument to internal function");
    EXPECT_EQ(long_as_unsigned_long(i.get()), (uint32_t)-1);
    EXPECT_EQ(take_error(), "SystemError: bad argument to internal function");
    EXPECT_EQ(long_as_double(nullptr), -1.0);
    EXPECT_EQ(take_error(), "SystemError: bad argument to internal function");
}

TEST(Long, FloatConversions) {
    // Conversion drops the fraction toward zero, unlike the flooring division: -3.9 becomes -3,
    // not -4. Negative zero becomes plain 0L. A double as large as DBL_MAX is a whole number, so
    // all of its 309 decimal digits can be expected exactly. Infinity and NaN have no integer
    // value and raise two different errors.
    struct FromDouble {
        double x;
        const char *expected;
    } from[] = {
        {1e20, "100000000000000000000L"},
        {-3.9, "-3L"},
        {3.9, "3L"},
        {0.5, "0L"},
        {-0.0, "0L"},
        {0.0, "0L"},
        {123456789.75, "123456789L"},
        {32768.0, "32768L"},
        {ldexp(1.0, 100), "1267650600228229401496703205376L"},
        {-ldexp(1.0, 63), "-9223372036854775808L"},
        {DBL_MAX, "17976931348623157081452742373170435679807056752584499659891747680315726078002853"
                  "87605895586327668781715404589535143824642343213268894641827684675467035375169860"
                  "49910576551282076245490090389328944075868508455133942304583236903222948165808559"
                  "332123348274797826204144723168738177180919299881250404026184124858368L"},
        {INFINITY, "OverflowError: cannot convert float infinity to long"},
        {NAN, "ValueError: cannot convert float NaN to long"},
    };
    for (const FromDouble &c : from)
        EXPECT_EQ(outcome(long_from_double(c.x)), c.expected) << c.x;

    // A double holds 53 significant bits. 2**64 - 1 needs 64, so it goes to the nearest
    // representable value, 2**64. The other rows are exact, which is why plain equality can be
    // used below.
    struct ToDouble {
        const char *decimal;
        double expected;
    } to[] = {
        {"0", 0.0},
        {"1267650600228229401496703205376", ldexp(1.0, 100)},
        {"-9223372036854775808", -ldexp(1.0, 63)},
        {"18446744073709551615", ldexp(1.0, 64)}, /* rounds up */
        {"-12345", -12345.0},
    };
    for (const ToDouble &c : to) {
        ObjRef v = L(c.decimal);
        EXPECT_EQ(long_as_double(v.get()), c.expected) << c.decimal;
        ObjRef f(nb()->float_(v.get()));
        ASSERT_TRUE(f) << take_error();
        // The type is asserted first because the next line reads the value field directly and
        // relies on the object being a float.
        ASSERT_TRUE(KvFloat_Check(f.get()));
        EXPECT_EQ(KV_FLOAT_VALUE(f.get()), c.expected) << c.decimal;
    }
}

TEST(Long, HashAndCompare) {
    // The listed values that fit 32 bits hash to themselves, except -1, which hashes to -2.
    struct HashCase {
        const char *decimal;
        KvHash expected;
    } hashes[] = {
        {"0", 0},
        {"5", 5},
        {"-1", -2},
        {"-5", -5},
        {"2147483647", 2147483647},
        {"-2147483648", INT32_MIN},
        {"-12345", -12345},
        /* 2**100 is one digit 2**10 with six zero digits below it: six
         * rotations by 15 within 32 bits move the bit to 2**4 */
        {"1267650600228229401496703205376", 16},
        {"-1267650600228229401496703205376", -16},
    };
    // For the two rows with 2**100, six rotations by 15 make 90, which is 26 modulo 32. Bit 10
    // moves to 36 and wraps to bit 4, giving 16, and the negative value gets the negated hash.
    for (const HashCase &c : hashes) {
        ObjRef v = L(c.decimal);
        EXPECT_EQ(object_hash(v.get()), c.expected) << c.decimal;
    }
    for (int32_t x : {5, -1, 0, INT32_MIN, INT32_MAX, 99999}) {
        // Equal numbers must hash alike whichever of the two types holds them, since an int and a
        // long of the same value compare equal. Otherwise a lookup by hash could miss a key stored
        // as the other type.
        ObjRef l(long_from_long(x)), i(int_from_long(x));
        EXPECT_EQ(object_hash(l.get()), object_hash(i.get())) << x;
    }

    const char *big = "1606938044258990275541962092341162602522215339461694069869266";
    const char *bigm = "-1606938044258990275541962092341162602522215339461694069869266";
    // The results are exactly -1, 0 or 1. Values of different length are decided by size and sign.
    // 2**45 and 2**45 + 1 have the same number of digits and differ only in the lowest one, so
    // there the comparison has to reach the last digit. For negative values the order of the
    // magnitudes is reversed.
    struct Order {
        const char *a, *b;
        int expected;
    } orders[] = {
        {big, "717897987691852588770249", 1},
        {bigm, "717897987691852588770249", -1},
        {bigm, "-717897987691852588770249", -1},
        {"-717897987691852588770249", bigm, 1},
        {"717897987691852588770249", big, -1},
        {big, big, 0},
        {"0", "-1", 1},
        {"0", "0", 0},
        {"35184372088832", "35184372088833", -1}, /* 2**45, 2**45 + 1 */
        {"-35184372088832", "-35184372088833", 1},
        {"35184372088833", "35184372088832", 1},
    };
    for (const Order &c : orders) {
        ObjRef a = L(c.a), b = L(c.b);
        EXPECT_EQ(KvLong_Type.compare(a.get(), b.get()), c.expected) << c.a << " ? " << c.b;
    }
}

TEST(Long, MixingWithInts) {
    ObjRef five(int_from_long(5)), seven = L("7"), five_long = L("5");
    // The generic number functions accept an int beside a long in either position, and the result
    // is a long, as the L shows.
    EXPECT_EQ(outcome(number_add(five.get(), seven.get())), "12L");
    EXPECT_EQ(outcome(number_subtract(seven.get(), five.get())), "2L");
    EXPECT_EQ(outcome(number_power(five.get(), seven.get(), Kv_None)), "78125L");
    // A long and an int of equal value compare as equal, not merely as ordered by type.
    EXPECT_EQ(object_compare(five_long.get(), five.get()), 0);
    EXPECT_EQ(object_compare(seven.get(), five.get()), 1);

    /* the coerce slot turns an int into a long and leaves other types alone */
    KvObject *v = seven.get(), *w = five.get();
    // The slot works on the caller's two pointers in place. On success it returns 0, and both then
    // hold references the caller has to release, including v, which still points to the same
    // object. The check is fatal because those releases would be wrong after a failure.
    ASSERT_EQ(nb()->coerce(&v, &w), 0);
    EXPECT_EQ(v, seven.get());
    EXPECT_TRUE(KvLong_Check(w));
    EXPECT_EQ(repr(w), "5L");
    // These two releases pair with the references handed out by the successful coercion; seven and
    // five still own theirs.
    KV_DECREF(v);
    KV_DECREF(w);
    ObjRef s(string_from_text("5"));
    v = seven.get();
    w = s.get();
    // A return of 1 means that the types don't mix. No error is raised, both pointers stay as they
    // were and no references are handed out, so nothing is released here.
    EXPECT_EQ(nb()->coerce(&v, &w), 1);
    EXPECT_EQ(v, seven.get());
    EXPECT_EQ(w, s.get());
}

namespace {

/* 1L << bits, in steps below the largest shift count */
ObjRef power_of_two(int bits) {
    // Starts from 2**0 and multiplies by 2**step until no bits are left, so zero bits simply give
    // 1L.
    ObjRef v = L("1");
    while (v && bits > 0) {
        // One shift takes at most 32767 bits, so a large exponent is split: 70000 becomes 30000,
        // 30000 and 10000.
        int step = bits < 30000 ? bits : 30000;
        ObjRef n(long_from_long(step));
        // The shift is computed from the old value before reset replaces it. If it fails, v
        // becomes empty, the loop ends, and the caller finds an empty ObjRef with the error still
        // pending.
        v.reset(nb()->lshift(v.get(), n.get()));
        bits -= step;
    }
    return v;
}

} // namespace

TEST(Long, DigitLimit) {
    /* A long holds at most KV_INDEX_MAX digits of 15 bits. */
    const int top_bit = 15 * (KV_INDEX_MAX - 1); /* the top digit of the largest size */
    // With 15 bits to a digit, bit 15 * (n - 1) is the lowest bit of digit n. For n of 2 that is
    // 2**15, digits 0 and 1. This value therefore has the greatest allowed number of digits, with
    // only the lowest bit of its top digit set.
    ObjRef limit = power_of_two(top_bit);
    ASSERT_TRUE(limit) << take_error();
    EXPECT_EQ(KV_SIZE(limit.get()), KV_INDEX_MAX);

    /* a sum that stays within the limit is fine even at the boundary */
    ObjRef doubled(nb()->add(limit.get(), limit.get()));
    ASSERT_TRUE(doubled) << take_error();
    // Doubling moves the single bit up by one place within the top digit, so the size stays the
    // same.
    EXPECT_EQ(KV_SIZE(doubled.get()), KV_INDEX_MAX);

    /* one more digit is MemoryError, and nothing is changed */
    ObjRef fifteen(long_from_long(15));
    // A shift by 15 is exactly one digit, which would put the bit into a digit beyond the limit.
    ObjRef shifted(nb()->lshift(limit.get(), fifteen.get()));
    EXPECT_FALSE(shifted);
    // Searching backward from position 0 can match only at the start, so this tests the error's
    // type name and leaves the text after it open.
    EXPECT_EQ(take_error().rfind("MemoryError", 0), 0u);
    ObjRef carry_digit = power_of_two(15 * KV_INDEX_MAX - 1); /* all of the top digit used */
    ASSERT_TRUE(carry_digit) << take_error();
    // Here the single bit is the highest one of the top digit, so adding the value to itself
    // carries into a new digit, whereas the same addition above stayed within the limit.
    EXPECT_EQ(outcome(nb()->add(carry_digit.get(), carry_digit.get())).rfind("MemoryError", 0), 0u);
    EXPECT_EQ(KV_SIZE(carry_digit.get()), KV_INDEX_MAX);

    // 2**300000 has 20001 digits, well within the limit, but its square 2**600000 would need
    // 40001. Multiplication and power must both refuse to build it.
    ObjRef half = power_of_two(15 * 20000);
    ASSERT_TRUE(half);
    EXPECT_EQ(outcome(nb()->multiply(half.get(), half.get())).rfind("MemoryError", 0), 0u);
    EXPECT_EQ(KV_SIZE(half.get()), 20001);
    ObjRef two = L("2");
    EXPECT_EQ(outcome(nb()->power(half.get(), two.get(), Kv_None)).rfind("MemoryError", 0), 0u);

    /* text longer than a string can hold is MemoryError too */
    EXPECT_EQ(outcome(long_format(limit.get(), 10)).rfind("MemoryError", 0), 0u);
    // So many sevens amount to about 498290 bits, or some 33220 digits of 15 bits, which is more
    // than a long may hold.
    std::string digits(150000, '7');
    EXPECT_EQ(outcome(long_from_text(digits.c_str(), nullptr, 10)).rfind("MemoryError", 0), 0u);
    /* but 147961 zeros before a 1 are fine */
    std::string zeros(147961, '0');
    // The limit concerns the value and not the length of its text: leading zeros add nothing, so
    // this long text is just 1.
    zeros += "1";
    EXPECT_EQ(outcome(long_from_text(zeros.c_str(), nullptr, 10)), "1L");
}

#ifdef KV_DEBUG_HOOKS
// Built only with the debug hooks, as it depends on the counter that makes a chosen allocation
// fail. The operands differ in sign and don't divide evenly, so division has to round its quotient
// down and the bitwise slots have to handle a negative value.
TEST(Long, AllocationFailureLeavesOperandsIntact) {
    ObjRef a = L("1606938044258990275541962092341162602522215339461694069869266"),
           b = L("-717897987691852588770249");
    binaryfunc ops[] = {nb()->add,    nb()->subtract, nb()->multiply, nb()->divide, nb()->remainder,
                        nb()->divmod, nb()->and_,     nb()->or_,      nb()->xor_};
    for (binaryfunc op : ops) {
        /* fail each allocation in turn until the operation needs no more */
        bool succeeded = false;
        // The bound keeps a slot that never succeeds from looping forever. Success has to come for
        // some n up to 29, or the check after the loop fails.
        for (long n = 1; n < 30 && !succeeded; n++) {
            // The counter is set right before the call so that n counts only allocations made by
            // the operation itself. It reads 0 once the chosen allocation has failed.
            kv_debug_fail_allocation = n;
            KvObject *r = op(a.get(), b.get());
            // This must be read before the counter is cleared below, because 0 is also its idle
            // value.
            bool failure_reached = kv_debug_fail_allocation == 0;
            // The hook is switched off at once, since the repr calls and error checks that follow
            // allocate too and must not hit a failure that the operation didn't reach.
            kv_debug_fail_allocation = 0;
            if (r != nullptr) {
                KV_DECREF(r);
                EXPECT_FALSE(failure_reached); /* a failed allocation is never ignored */
                // A result while the counter is still above zero means that the operation needs
                // fewer than n allocations. Each one has then failed once, and the loop can end.
                succeeded = true;
                continue;
            }
            EXPECT_EQ(take_error().rfind("MemoryError", 0), 0u);
            // After each failure both operands must still print in full, which shows that the
            // error path neither released them nor changed their digits or sign.
            EXPECT_EQ(repr(a.get()),
                      "1606938044258990275541962092341162602522215339461694069869266L");
            EXPECT_EQ(repr(b.get()), "-717897987691852588770249L");
        }
        EXPECT_TRUE(succeeded);
    }
}
#endif
