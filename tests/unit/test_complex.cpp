/* Complex objects: text forms, arithmetic with its zero-divisor messages,
 * remainder and divmod, power on both routes, attributes, hash, compare,
 * coercion and the refused conversions. */
#include <gtest/gtest.h>

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <string>

#include "kavra/kavra.h"
#include "kv_test_env.h"
#include "objects/ref.h"

using kv::ObjRef;

namespace {

// The object constructors hand back a new reference, which the ObjRef built here owns and releases
// at the end of its scope. The two helpers below work the same way, so a test can create operands
// freely without releasing them by hand.
ObjRef C(double r, double i) {
    return ObjRef(complex_from_doubles(r, i));
}
ObjRef F(double v) {
    return ObjRef(float_from_double(v));
}
ObjRef I(int32_t v) {
    return ObjRef(int_from_long(v));
}

/* Checks that r is a complex object with exactly the parts (re, im). */
::testing::AssertionResult is_complex(const ObjRef &r, double re, double im) {
    // The null test has to come first, because KV_TYPE reads through the pointer. A failed
    // operation is then reported as a null result and does not crash the test run.
    if (!r) return ::testing::AssertionFailure() << "null result";
    if (!KvComplex_Check(r.get()))
        return ::testing::AssertionFailure() << "a " << KV_TYPE(r.get())->name;
    KvComplexPair c = ((KvComplexObject *)r.get())->value;
    // The comparison is exact, with no tolerance, so it suits only results that doubles hold
    // exactly or that round the same way as the literal. A NaN part always fails. Since -0.0
    // equals 0.0, the sign of a zero is not checked.
    if (c.real != re || c.imag != im)
        return ::testing::AssertionFailure() << "(" << c.real << ", " << c.imag << ")";
    return ::testing::AssertionSuccess();
}

// Reads the parts for tests that need a tolerance. A null or non-complex result becomes a pair of
// NaNs, which makes any later EXPECT_NEAR fail without touching a bad pointer. EXPECT_NE alone
// would accept a NaN, so it needs an EXPECT_NEAR beside it.
KvComplexPair pair(const ObjRef &r) {
    if (!r || !KvComplex_Check(r.get())) return {NAN, NAN};
    return ((KvComplexObject *)r.get())->value;
}

// Runs the type's print slot against an in-memory stream and returns what was written, or a marker
// text if the slot reports a failure.
std::string printed(KvObject *o) {
    char *buf = nullptr;
    size_t len = 0;
    FILE *fp = open_memstream(&buf, &len);
    int rc = KV_TYPE(o)->print(o, fp, 0);
    // The stream must be closed before buf and len are read, since open_memstream brings them up
    // to date only on a flush or close. The buffer then belongs to the caller and is freed once it
    // is copied.
    fclose(fp);
    std::string out(buf, len);
    free(buf);
    return rc == 0 ? out : "<print failed>";
}

} // namespace

TEST(ComplexText, ReprAndPrint) {
    // A real part of zero, of either sign, is left out together with the parentheses, while a zero
    // imaginary part is still shown, as in (-1+0j). Numbers carry 12 significant digits:
    // 1234567890123.0 has 13, so it turns into 1.23456789012e+12.
    struct Case {
        double r, i;
        const char *text;
    } cases[] = {
        {1.0, 2.0, "(1+2j)"},
        {0.0, 2.0, "2j"},
        {0.0, 0.0, "0j"},
        {-0.0, 3.0, "3j"},
        {0.0, -1.0, "-1j"},
        {1.5, -0.5, "(1.5-0.5j)"},
        {-1.0, 0.0, "(-1+0j)"},
        {3.0, 0.0, "(3+0j)"},
        {1e20, 1.0, "(1e+20+1j)"},
        {2.0, 1e-5, "(2+1e-05j)"},
        {0.0, 1.0 / 3.0, "0.333333333333j"},
        {1234567890123.0, -2.0, "(1.23456789012e+12-2j)"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.text);
        ObjRef z = C(c.r, c.i);
        ASSERT_TRUE(z);
        ObjRef r(KV_TYPE(z.get())->repr(z.get()));
        EXPECT_EQ(kvtest::text(r.get()), c.text);
        // Print with flags 0 must give the same text as repr, so both are held against one
        // expected string.
        EXPECT_EQ(printed(z.get()), c.text);
    }
}

TEST(ComplexArithmetic, PairOperations) {
    ObjRef a = C(1.0, 2.0), b = C(3.0, -1.0);
    EXPECT_TRUE(is_complex(ObjRef(number_add(a.get(), b.get())), 4.0, 1.0));
    EXPECT_TRUE(is_complex(ObjRef(number_subtract(a.get(), b.get())), -2.0, 3.0));
    // (1+2j) * (3-1j) has the real part 1*3 - 2*(-1) = 5 and the imaginary part 1*(-1) + 2*3 = 5.
    EXPECT_TRUE(is_complex(ObjRef(number_multiply(a.get(), b.get())), 5.0, 5.0));
    /* (1+2j)/(3-1j): d = 10, ((3 - 2) / 10, (6 + 1) / 10). */
    EXPECT_TRUE(is_complex(ObjRef(number_divide(a.get(), b.get())), 0.1, 0.7));
    EXPECT_TRUE(is_complex(ObjRef(number_negative(a.get())), -1.0, -2.0));
    ObjRef p(number_positive(a.get()));
    // Unary plus returns the operand itself, not an equal copy, so identity is compared. The
    // ObjRef p holds its own reference to the shared object.
    EXPECT_EQ(p.get(), a.get());
    ObjRef three_four = C(3.0, -4.0);
    ObjRef abs_value(number_absolute(three_four.get()));
    // The absolute value of a complex is a float object; 3-4j gives sqrt(9 + 16) = 5.
    ASSERT_TRUE(abs_value && KvFloat_Check(abs_value.get()));
    EXPECT_EQ(KV_FLOAT_VALUE(abs_value.get()), 5.0);
}

TEST(ComplexArithmetic, IntsLongsAndFloatsAreCoerced) {
    ObjRef one = I(1), j = C(0.0, 1.0), half = F(1.5), two_j = C(0.0, 2.0);
    EXPECT_TRUE(is_complex(ObjRef(number_add(one.get(), j.get())), 1.0, 1.0));
    // The float becomes 1.5+0j before the product, so 1.5 * 2j gives 0+3j. The next line has the
    // float on the right, which shows that either operand may be the one converted.
    EXPECT_TRUE(is_complex(ObjRef(number_multiply(half.get(), two_j.get())), 0.0, 3.0));
    EXPECT_TRUE(is_complex(ObjRef(number_subtract(j.get(), half.get())), -1.5, 1.0));

    ObjRef s(string_from_text("x"));
    KvObject *v = j.get(), *w = s.get();
    // The slot gets the addresses of both operands so that it can replace them. A result of 1
    // means that no conversion exists, and w must then still point at the string, so there is
    // nothing extra to release.
    EXPECT_EQ(KvComplex_Type.number->coerce(&v, &w), 1);
    EXPECT_EQ(w, s.get());

    // The long operand is tried only when the long type goes by this name; otherwise the test ends
    // here, with the checks above already made.
    if (strcmp(KvLong_Type.name, "long int") != 0) return;
    ObjRef l(long_from_long(-4));
    EXPECT_TRUE(is_complex(ObjRef(number_add(l.get(), j.get())), -4.0, 1.0));
}

TEST(ComplexArithmetic, ZeroDivisorMessages) {
    ObjRef a = C(1.0, 1.0), zero = C(0.0, 0.0), izero = I(0), fzero = F(0.0);
    EXPECT_FALSE(ObjRef(number_divide(a.get(), zero.get())));
    // The pending error is taken after each failing call, so every message is matched to the
    // operation that raised it.
    EXPECT_EQ(kvtest::take_error(), "ZeroDivisionError: complex division");
    EXPECT_FALSE(ObjRef(number_remainder(a.get(), zero.get())));
    EXPECT_EQ(kvtest::take_error(), "ZeroDivisionError: complex remainder");
    EXPECT_FALSE(ObjRef(number_divmod(a.get(), zero.get())));
    EXPECT_EQ(kvtest::take_error(), "ZeroDivisionError: complex divmod()");
    EXPECT_FALSE(ObjRef(number_divide(a.get(), izero.get())));
    EXPECT_EQ(kvtest::take_error(), "ZeroDivisionError: complex division");
    // The float on the left is coerced too, so the division is still a complex one and reports the
    // complex message.
    EXPECT_FALSE(ObjRef(number_divide(fzero.get(), zero.get())));
    EXPECT_EQ(kvtest::take_error(), "ZeroDivisionError: complex division");
}

TEST(ComplexArithmetic, RemainderAndDivmodUseTheFloorOfTheRealQuotient) {
    struct Case {
        double vr, vi, wr, wi;
        double div, mr, mi;
    } cases[] = {
        {7.0, 0.0, 2.0, 0.0, 3.0, 1.0, 0.0},
        {-7.0, 0.0, 2.0, 0.0, -4.0, 1.0, 0.0},
        {5.0, 3.0, 2.0, 0.0, 2.0, 1.0, 3.0},
        /* (3+4j)/(1+1j) = 3.5+0.5j: div 3, (3+4j) - (3+3j) = 1j. */
        {3.0, 4.0, 1.0, 1.0, 3.0, 0.0, 1.0},
    };
    // The quotient's real part is floored, not truncated: -7/2 = -3.5 gives -4, and the remainder
    // is -7 - (-4 * 2) = 1. For 5+3j by 2 the quotient is 2.5+1.5j, so div is 2 and the remainder
    // 5+3j - 4 = 1+3j keeps the whole imaginary part.
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << c.vr << "," << c.vi << " by " << c.wr << "," << c.wi);
        ObjRef v = C(c.vr, c.vi), w = C(c.wr, c.wi);
        EXPECT_TRUE(is_complex(ObjRef(number_remainder(v.get(), w.get())), c.mr, c.mi));
        ObjRef dm(number_divmod(v.get(), w.get()));
        ASSERT_TRUE(dm && KvTuple_Check(dm.get()) && KV_SIZE(dm.get()) == 2);
        // The tuple owns its items, so they are wrapped through ObjRef::borrowed. The plain
        // constructor would release references that belong to the tuple.
        ObjRef d = ObjRef::borrowed(KV_TUPLE_ITEM(dm.get(), 0));
        ObjRef m = ObjRef::borrowed(KV_TUPLE_ITEM(dm.get(), 1));
        // The floored quotient is itself a complex object, with an imaginary part of zero.
        EXPECT_TRUE(is_complex(d, c.div, 0.0));
        EXPECT_TRUE(is_complex(m, c.mr, c.mi));
    }
}

TEST(ComplexPower, IntegralRoute) {
    struct Case {
        double ar, ai, n;
        double rr, ri;
    } cases[] = {
        {0.0, 1.0, 2.0, -1.0, 0.0},   {1.0, 1.0, 2.0, 0.0, 2.0},     {1.0, 1.0, -1.0, 0.5, -0.5},
        {2.0, 0.0, 0.0, 1.0, 0.0},    {2.0, 0.0, 10.0, 1024.0, 0.0}, {0.0, 1.0, 100.0, 1.0, 0.0},
        {0.0, 1.0, -100.0, 1.0, 0.0}, {0.0, 0.0, 2.0, 0.0, 0.0},     {1.0, 2.0, 3.0, -11.0, -2.0},
    };
    // Whole exponents from -100 to 100 must give exact parts, and both ends are in the table.
    // (1+2j) ** 3 goes through (1+2j) ** 2 = -3+4j, and times 1+2j that is -11-2j. A negative
    // exponent gives the reciprocal: 1/(1+1j) = 0.5-0.5j.
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << "(" << c.ar << "," << c.ai << ") ** " << c.n);
        ObjRef a = C(c.ar, c.ai), n = C(c.n, 0.0);
        // The third argument is the modulus, and Kv_None stands for its absence; any other value
        // is refused, as the Errors test shows.
        EXPECT_TRUE(is_complex(ObjRef(number_power(a.get(), n.get(), Kv_None)), c.rr, c.ri));
    }
    /* An int exponent is coerced and takes the same route. */
    ObjRef j = C(0.0, 1.0), two = I(2);
    EXPECT_TRUE(is_complex(ObjRef(number_power(j.get(), two.get(), Kv_None)), -1.0, 0.0));
}

TEST(ComplexPower, GeneralRoute) {
    /* Beyond |n| = 100 the general formula runs: cos(101 * pi/2) of a double
     * is never exactly zero, while the integral route would give exact parts. */
    for (double n : {101.0, -101.0}) {
        // 101 = 4 * 25 + 1, so 1j ** 101 is 1j in exact arithmetic, and the negative exponent
        // gives its reciprocal, -1j.
        ObjRef j = C(0.0, 1.0), e = C(n, 0.0);
        KvComplexPair r = pair(ObjRef(number_power(j.get(), e.get(), Kv_None)));
        // This check tells the two routes apart: a real part of exactly zero would mean that the
        // integral route had run. The tolerance of 1e-13 below leaves room for the rounding of an
        // angle near 158.7.
        EXPECT_NE(r.real, 0.0) << n;
        EXPECT_NEAR(r.real, 0.0, 1e-13);
        EXPECT_NEAR(r.imag, n > 0 ? 1.0 : -1.0, 1e-13);
    }
    // An exponent of 0.5 is not whole, so it takes the general route whatever its size. The base
    // lies on the positive real axis and has angle zero, so the result 2 comes out exact.
    ObjRef four = C(4.0, 0.0), half = C(0.5, 0.0);
    EXPECT_TRUE(is_complex(ObjRef(number_power(four.get(), half.get(), Kv_None)), 2.0, 0.0));
    /* 1j ** 1j = e^(-pi/2). */
    ObjRef j = C(0.0, 1.0);
    KvComplexPair r = pair(ObjRef(number_power(j.get(), j.get(), Kv_None)));
    EXPECT_NEAR(r.real, 0.2078795763507619, 1e-15);
    // The base has modulus 1, whose logarithm is 0, so the result's angle is exactly zero and no
    // tolerance is needed.
    EXPECT_EQ(r.imag, 0.0);
    /* (-1) ** 0.5 = 1j up to the rounding of pi/2. */
    ObjRef m1 = C(-1.0, 0.0);
    r = pair(ObjRef(number_power(m1.get(), half.get(), Kv_None)));
    EXPECT_NEAR(r.real, 0.0, 1e-15);
    EXPECT_NEAR(r.imag, 1.0, 1e-15);
    /* Zero: to the zero power 1, to a positive power 0. */
    ObjRef zero = C(0.0, 0.0), one_half = C(1.5, 0.0);
    EXPECT_TRUE(is_complex(ObjRef(number_power(zero.get(), zero.get(), Kv_None)), 1.0, 0.0));
    EXPECT_TRUE(is_complex(ObjRef(number_power(zero.get(), one_half.get(), Kv_None)), 0.0, 0.0));
}

TEST(ComplexPower, Errors) {
    ObjRef j = C(0.0, 1.0), two = I(2), three = I(3), zero = C(0.0, 0.0);
    // A modulus is refused even when all the operands are whole numbers.
    EXPECT_FALSE(ObjRef(number_power(j.get(), two.get(), three.get())));
    EXPECT_EQ(kvtest::take_error(), "ValueError: complex modulo");
    ObjRef neg = C(-1.5, 0.0), cplx = C(0.0, 1.0), big_neg = C(-200.0, 0.0);
    // A zero base fails for a negative fraction, for an exponent with an imaginary part and for
    // -200, which lies outside the integral range, so the error does not depend on the route. The
    // loop holds plain pointers; the ObjRefs above keep the objects alive.
    for (KvObject *e : {neg.get(), cplx.get(), big_neg.get()}) {
        EXPECT_FALSE(ObjRef(number_power(zero.get(), e, Kv_None)));
        EXPECT_EQ(kvtest::take_error(), "ValueError: 0.0 to a negative or complex power");
    }
}

TEST(ComplexPairs, QuotientReportsAZeroDivisorThroughErrno) {
    // The pair functions return a plain struct and cannot signal failure with a null, so they set
    // errno. It is cleared before each call that is checked, because a successful call need not
    // reset it and an earlier EDOM would look like a new failure.
    errno = 0;
    KvComplexPair q = complex_quot({1.0, 2.0}, {0.0, 0.0});
    (void)q;
    EXPECT_EQ(errno, EDOM);
    errno = 0;
    q = complex_quot({1.0, 2.0}, {3.0, -1.0});
    EXPECT_EQ(errno, 0);
    EXPECT_EQ(q.real, 0.1);
    EXPECT_EQ(q.imag, 0.7);
    errno = 0;
    KvComplexPair p = complex_pow({0.0, 0.0}, {-1.0, 0.0});
    // Zero to a negative power is a range error at this level and still yields a defined pair,
    // 0+0j. The power of 2 below leaves errno alone.
    EXPECT_EQ(errno, ERANGE);
    EXPECT_EQ(p.real, 0.0);
    EXPECT_EQ(p.imag, 0.0);
    errno = 0;
    p = complex_pow({0.0, 0.0}, {2.0, 0.0});
    EXPECT_EQ(errno, 0);
    KvComplexPair s = complex_sum({1.0, 2.0}, {0.5, -3.0});
    EXPECT_EQ(s.real, 1.5);
    EXPECT_EQ(s.imag, -1.0);
    KvComplexPair d = complex_diff({1.0, 2.0}, {0.5, -3.0});
    EXPECT_EQ(d.real, 0.5);
    EXPECT_EQ(d.imag, 5.0);
    KvComplexPair n = complex_neg({1.0, -2.0});
    EXPECT_EQ(n.real, -1.0);
    EXPECT_EQ(n.imag, 2.0);
    KvComplexPair m = complex_prod({1.0, 2.0}, {3.0, -1.0});
    EXPECT_EQ(m.real, 5.0);
    EXPECT_EQ(m.imag, 5.0);
}

TEST(ComplexConversion, RefusedConversionsAndPairAccess) {
    ObjRef z = C(1.0, 2.0);
    // Each refused conversion must return null and leave a TypeError whose text names the target
    // type and suggests going through abs(z).
    EXPECT_FALSE(ObjRef(number_int(z.get())));
    EXPECT_EQ(kvtest::take_error(),
              "TypeError: can't convert complex to int; use e.g. int(abs(z))");
    EXPECT_FALSE(ObjRef(number_long(z.get())));
    EXPECT_EQ(kvtest::take_error(),
              "TypeError: can't convert complex to long; use e.g. long(abs(z))");
    EXPECT_FALSE(ObjRef(number_float(z.get())));
    EXPECT_EQ(kvtest::take_error(), "TypeError: can't convert complex to float; use e.g. abs(z)");

    EXPECT_EQ(complex_real_as_double(z.get()), 1.0);
    EXPECT_EQ(complex_imag_as_double(z.get()), 2.0);
    ObjRef f = F(2.5), i = I(3);
    // The accessors also take real numbers: a float supplies its value as the real part and 0.0 as
    // the imaginary part. complex_as_pair does the same with an int.
    EXPECT_EQ(complex_real_as_double(f.get()), 2.5);
    EXPECT_EQ(complex_imag_as_double(f.get()), 0.0);
    KvComplexPair p = complex_as_pair(i.get());
    EXPECT_EQ(p.real, 3.0);
    EXPECT_EQ(p.imag, 0.0);
    p = complex_as_pair(z.get());
    EXPECT_EQ(p.real, 1.0);
    EXPECT_EQ(p.imag, 2.0);
    ObjRef s(string_from_text("1j"));
    // The string is not parsed, even though it reads like a complex number. The failure shows as a
    // real part of -1.0 with an error set; since -1.0 is also a valid real part, a caller has to
    // look at the pending error to tell the two apart.
    p = complex_as_pair(s.get());
    EXPECT_EQ(p.real, -1.0);
    EXPECT_EQ(kvtest::take_error(), "TypeError: illegal argument type for built-in operation");
    ObjRef made(complex_from_pair({-0.5, 4.0}));
    EXPECT_TRUE(is_complex(made, -0.5, 4.0));
}

TEST(ComplexAttributes, RealImagMembersAndConjugate) {
    ObjRef z = C(1.5, -2.0);
    ObjRef re(object_getattr(z.get(), "real"));
    ObjRef im(object_getattr(z.get(), "imag"));
    ASSERT_TRUE(re && KvFloat_Check(re.get()));
    ASSERT_TRUE(im && KvFloat_Check(im.get()));
    EXPECT_EQ(KV_FLOAT_VALUE(re.get()), 1.5);
    EXPECT_EQ(KV_FLOAT_VALUE(im.get()), -2.0);

    ObjRef members(object_getattr(z.get(), "__members__"));
    ASSERT_TRUE(members && KvList_Check(members.get()));
    // The list holds only the data members, with imag before real; conjugate can be fetched as an
    // attribute but is not listed.
    ASSERT_EQ(KV_SIZE(members.get()), 2);
    EXPECT_EQ(kvtest::text(KV_LIST_ITEM(members.get(), 0)), "imag");
    EXPECT_EQ(kvtest::text(KV_LIST_ITEM(members.get(), 1)), "real");

    /* conjugate is a built-in method bound to the number that receives its
     * argument tuple as it is (the call machinery passes it unchanged). */
    ObjRef conj(object_getattr(z.get(), "conjugate"));
    ASSERT_TRUE(conj && KvBuiltin_Check(conj.get()));
    EXPECT_EQ(builtin_get_self(conj.get()), z.get());
    EXPECT_EQ(builtin_get_flags(conj.get()), KV_METH_VARARGS);
    // The C function is called directly, so the test builds the argument tuple itself. A call
    // without arguments passes an empty tuple, not a null pointer.
    KvCFunction conjugate = builtin_get_function(conj.get());
    ObjRef no_args(tuple_new(0));
    EXPECT_TRUE(is_complex(ObjRef(conjugate(z.get(), no_args.get())), 1.5, 2.0));
    ObjRef one_arg(Kv_BuildValue("(i)", 1));
    EXPECT_FALSE(ObjRef(conjugate(z.get(), one_arg.get())));
    EXPECT_EQ(kvtest::take_error(), "TypeError: function requires exactly 0 arguments; 1 given");

    // An unknown name fails with an AttributeError whose text is just that name.
    EXPECT_FALSE(ObjRef(object_getattr(z.get(), "modulus")));
    EXPECT_EQ(kvtest::take_error(), "AttributeError: modulus");
}

TEST(ComplexHash, ZeroImaginaryHashesLikeTheFloat) {
    ObjRef c = C(2.0, 0.0), f = F(2.0), i = I(2);
    // Numbers that compare equal must hash equal, or a dictionary could not find an entry stored
    // under 2 when asked for 2+0j. So with a zero imaginary part the hash has to match those of
    // the float and the int.
    EXPECT_EQ(object_hash(c.get()), object_hash(f.get()));
    EXPECT_EQ(object_hash(c.get()), object_hash(i.get()));
    EXPECT_EQ(object_hash(c.get()), 2);
    ObjRef ch = C(0.5, 0.0), fh = F(0.5);
    EXPECT_EQ(object_hash(ch.get()), object_hash(fh.get()));
    ObjRef m1 = C(-1.0, 0.0);
    // -1 is not handed out as a hash value; -2 takes its place.
    EXPECT_EQ(object_hash(m1.get()), -2);
    ObjRef ci = C(HUGE_VAL, 0.0), fi = F(HUGE_VAL);
    // Infinity has no integer value to hash by, yet both types must agree on it, and the next line
    // checks that none of these calls left an error behind.
    EXPECT_EQ(object_hash(ci.get()), object_hash(fi.get()));
    EXPECT_EQ(kvtest::take_error(), "");
}

TEST(ComplexHash, PartsAreMixedAndCombinedByExclusiveOr) {
    /* Mixes: 1.0 -> 1, 2.0 -> 2, -2.0 -> -2, -3.0 -> -3, 0.5 -> 2^30,
     * 0.25 -> 2^30 - 32768 (odd exponent of 0.5 * 2^-1). */
    struct Case {
        double r, i;
        KvHash hash;
    } cases[] = {
        {1.0, 1.0, 0},   {2.0, 1.0, 3},
        {1.0, -2.0, -2},                          /* 1 ^ 0xFFFFFFFE is -1, which becomes -2 */
        {1.0, -3.0, -4}, {0.5, 0.25, 2147450880}, /* 0x40000000 ^ 0x3FFF8000 */
        {0.0, 1.0, 1},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << c.r << "," << c.i);
        ObjRef z = C(c.r, c.i);
        // Equal parts cancel out, so 1+1j hashes to 0. For 1-3j, 1 ^ -3 flips the lowest bit of -3
        // and gives -4.
        EXPECT_EQ(object_hash(z.get()), c.hash);
    }
}

TEST(ComplexCompare, RealPartsFirstThenImaginary) {
    struct Case {
        double ar, ai, br, bi;
        int result;
    } cases[] = {
        {1.0, 5.0, 2.0, 0.0, -1}, {1.0, 1.0, 1.0, 2.0, -1}, {2.0, 3.0, 2.0, 3.0, 0},
        {1.0, 2.0, 1.0, 1.0, 1},  {3.0, -9.0, 2.0, 9.0, 1},
    };
    // The imaginary parts count only when the real parts are equal: 3-9j ranks above 2+9j because
    // 3 > 2, while 1+1j and 1+2j are decided by 1 < 2.
    for (const Case &c : cases) {
        ObjRef a = C(c.ar, c.ai), b = C(c.br, c.bi);
        EXPECT_EQ(object_compare(a.get(), b.get()), c.result)
            << c.ar << "," << c.ai << " vs " << c.br << "," << c.bi;
    }
    ObjRef c2 = C(2.0, 0.0), i2 = I(2), f3 = F(3.0);
    // An int or a float can be compared with a complex and acts as one with a zero imaginary part.
    EXPECT_EQ(object_compare(c2.get(), i2.get()), 0);
    EXPECT_EQ(object_compare(c2.get(), f3.get()), -1);
    ObjRef zero = C(0.0, 0.0), negzero = C(-0.0, -0.0), j = C(0.0, 1.0);
    EXPECT_EQ(object_is_true(zero.get()), 0);
    // Negative zeros count as zero in both parts; one nonzero part, as in 1j, is enough to make
    // the number true.
    EXPECT_EQ(object_is_true(negzero.get()), 0);
    EXPECT_EQ(object_is_true(j.get()), 1);
}

#ifdef KV_DEBUG_HOOKS
TEST(ComplexAllocation, FailureIsMemoryError) {
    ObjRef a = C(1.0, 2.0), b = C(3.0, 4.0);
    // The operands are built before the hook is set, so the only allocation left to fail is the
    // one for the sum. The hook is cleared right after the call, ahead of the checks, so that it
    // cannot affect the later allocations.
    kv_debug_fail_allocation = 1;
    KvObject *sum = number_add(a.get(), b.get());
    kv_debug_fail_allocation = 0;
    EXPECT_EQ(sum, nullptr);
    EXPECT_EQ(kvtest::take_error(), "MemoryError");
    // The failed addition must leave its operands unchanged, and the same addition must succeed
    // once allocation works again.
    EXPECT_TRUE(is_complex(a, 1.0, 2.0));
    EXPECT_TRUE(is_complex(ObjRef(number_add(a.get(), b.get())), 4.0, 6.0));
}
#endif
