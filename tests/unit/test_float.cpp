/* Float objects: text forms, arithmetic and its error messages, power,
 * conversions, hash, coercion, the block allocator and the cleanup report. */
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "kavra/kavra.h"
#include "kv_test_env.h"
#include "objects/ref.h"

using kv::ObjRef;

namespace {

// The ObjRef takes over the new reference, so a float made inside an expression is released with
// it. A failed allocation gives an empty ObjRef.
ObjRef F(double v) {
    return ObjRef(float_from_double(v));
}
ObjRef I(int32_t v) {
    return ObjRef(int_from_long(v));
}

bool long_unit_built() {
    return strcmp(KvLong_Type.name, "long int") == 0;
}

// Has to stand in the test body itself, since GTEST_SKIP returns from the function it is used in.
#define REQUIRE_LONGS()                                                                            \
    if (!long_unit_built()) GTEST_SKIP() << "long integers are not built yet"

/* The OverflowError made from errno carries the pair (ERANGE, text). */
::testing::AssertionResult raised_range_error() {
    // Taking the error hands over its three references. The ObjRefs own them from here on, so the
    // early returns below leak nothing.
    KvObject *t, *v, *tb;
    KvErr_Take(&t, &v, &tb);
    ObjRef rt(t), rv(v), rtb(tb);
    if (t != KvExc_OverflowError) return ::testing::AssertionFailure() << "not an OverflowError";
    // The order matters: the null, tuple and size checks must pass before item 0 is looked at.
    if (v == nullptr || !KvTuple_Check(v) || KV_SIZE(v) != 2 || !KvInt_Check(KV_TUPLE_ITEM(v, 0)))
        return ::testing::AssertionFailure() << "value is not an (errno, text) pair";
    if (KV_INT_VALUE(KV_TUPLE_ITEM(v, 0)) != ERANGE)
        return ::testing::AssertionFailure() << "errno " << KV_INT_VALUE(KV_TUPLE_ITEM(v, 0));
    return ::testing::AssertionSuccess();
}

/* The value of a float result; NaN marks a missing or non-float result. */
double value(const ObjRef &r) {
    // NaN is unequal to everything, itself included, so an EXPECT_EQ on a missing result fails
    // instead of dereferencing null.
    if (!r || !KvFloat_Check(r.get())) return NAN;
    return KV_FLOAT_VALUE(r.get());
}

/* Allocates floats into held until a whole block has been handed out: 70
 * consecutive objects, each just below the one before (a new block gives its
 * last object first).  Returns the index of that run's first object in held,
 * or -1 when no such run appeared. */
long allocate_through_a_block(std::vector<ObjRef> &held) {
    size_t run = 0, start = held.size();
    for (int k = 0; k < 100000; k++) {
        // Everything stays in held, so no object is freed and handed out a second time during the
        // search. Growth of the vector moves the references, not the floats, so their addresses
        // can be compared.
        held.push_back(F(k + 0.5));
        size_t n = held.size();
        if (!held[n - 1]) return -1;
        // The cast makes the subtraction step by one whole float object. If the free list first
        // gives 12 scattered objects and then a new block, run restarts at each of them, start
        // ends as 12 and run reaches 70 at index 81.
        if (run > 0 &&
            (KvFloatObject *)held[n - 1].get() == (KvFloatObject *)held[n - 2].get() - 1) {
            run++;
        } else {
            run = 1;
            start = n - 1;
        }
        if (run == 70) return (long)start;
    }
    return -1;
}

std::string printed(KvObject *o) {
    char *buf = nullptr;
    size_t len = 0;
    // buf and len are only valid once the stream has been closed or flushed, hence the fclose
    // before they are read. The buffer then belongs to this function and is released with free.
    FILE *fp = open_memstream(&buf, &len);
    int rc = KV_TYPE(o)->print(o, fp, 0);
    fclose(fp);
    std::string out(buf, len);
    free(buf);
    return rc == 0 ? out : "<print failed>";
}

} // namespace

TEST(FloatText, ReprPrintAndTextAgree) {
    struct Case {
        double v;
        const char *text;
    } cases[] = {
        {3.0, "3.0"},
        {-5.0, "-5.0"},
        {0.0, "0.0"},
        {-0.0, "-0.0"},
        {0.1, "0.1"},
        {-2.5, "-2.5"},
        {0.5, "0.5"},
        {100.0, "100.0"},
        {1e20, "1e+20"},
        {1e16, "1e+16"},
        {1e12, "1e+12"},
        {1e11, "100000000000.0"},
        {123456789012.0, "123456789012.0"},
        {1234567890123.0, "1.23456789012e+12"},
        {2147483648.0, "2147483648.0"},
        {1.0 / 3.0, "0.333333333333"},
        {-2.0 / 3.0, "-0.666666666667"},
        {0.0001, "0.0001"},
        {1e-5, "1e-05"},
        {2.5e-10, "2.5e-10"},
        {-1.5e300, "-1.5e+300"},
        {HUGE_VAL, "inf"},
        {-HUGE_VAL, "-inf"},
    };
    // The text has at most 12 significant digits. 123456789012.0 just fits, 1234567890123.0 loses
    // its last digit and needs an exponent, and 1e12 switches to exponent form while 1e11 does
    // not. A result that would look like an integer gets ".0", but one with an exponent, inf or
    // -inf stays as it is.
    for (const Case &c : cases) {
        SCOPED_TRACE(c.text);
        ObjRef f = F(c.v);
        ASSERT_TRUE(f);
        char buf[100];
        // The text function, the repr slot and the print slot are three separate entry points that
        // must agree on every value.
        float_repr_text(f.get(), buf);
        EXPECT_STREQ(buf, c.text);
        ObjRef r(KV_TYPE(f.get())->repr(f.get()));
        EXPECT_EQ(kvtest::text(r.get()), c.text);
        EXPECT_EQ(printed(f.get()), c.text);
    }
}

TEST(FloatArithmetic, PlainOperationsAndCoercionOfInts) {
    ObjRef a = F(1.5), b = F(0.25), two = I(2);
    EXPECT_EQ(value(ObjRef(number_add(a.get(), b.get()))), 1.75);
    EXPECT_EQ(value(ObjRef(number_subtract(a.get(), b.get()))), 1.25);
    EXPECT_EQ(value(ObjRef(number_multiply(a.get(), b.get()))), 0.375);
    EXPECT_EQ(value(ObjRef(number_divide(a.get(), b.get()))), 6.0);
    /* An int on either side is made a float by the float's coerce. */
    EXPECT_EQ(value(ObjRef(number_add(two.get(), a.get()))), 3.5);
    // The order of the operands must survive the coercion: 2 / 0.25 is 8, while the swapped
    // division would give 0.125.
    EXPECT_EQ(value(ObjRef(number_divide(two.get(), b.get()))), 8.0);
    EXPECT_EQ(value(ObjRef(number_subtract(a.get(), two.get()))), -0.5);
    EXPECT_EQ(value(ObjRef(number_negative(a.get()))), -1.5);
    ObjRef m = F(-2.5);
    EXPECT_EQ(value(ObjRef(number_absolute(m.get()))), 2.5);
    /* positive, abs of a non-negative value and float() give the object itself. */
    ObjRef p(number_positive(a.get()));
    // Compares addresses, not values: no new float may be made here. p holds its own reference to
    // the same object.
    EXPECT_EQ(p.get(), a.get());
    ObjRef ab(number_absolute(a.get()));
    EXPECT_EQ(ab.get(), a.get());
    ObjRef fl(number_float(a.get()));
    EXPECT_EQ(fl.get(), a.get());
}

TEST(FloatArithmetic, RemainderAndDivmodTakeTheDivisorsSign) {
    struct Case {
        double v, w, div, mod;
    } cases[] = {
        {-7.0, 2.0, -4.0, 1.0}, {7.0, -2.0, -4.0, -1.0}, {-7.0, -2.0, 3.0, -1.0},
        {7.0, 2.0, 3.0, 1.0},   {-7.5, 2.0, -4.0, 0.5},  {6.0, 3.0, 2.0, 0.0},
        {0.5, 4.0, 0.0, 0.5},   {-0.5, 4.0, -1.0, 3.5},
    };
    // For -7 by 2 the C remainder is -1, whose sign differs from the divisor's. Adding 2 gives 1,
    // and the quotient becomes (-7 - 1) / 2 = -4, so -4 * 2 + 1 is -7 again. For -0.5 by 4 the
    // same steps give 3.5 and -1.
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << c.v << " by " << c.w);
        ObjRef v = F(c.v), w = F(c.w);
        EXPECT_EQ(value(ObjRef(number_remainder(v.get(), w.get()))), c.mod);
        ObjRef dm(number_divmod(v.get(), w.get()));
        // The shape of the pair is asserted first, because the item macros below read it directly.
        ASSERT_TRUE(dm && KvTuple_Check(dm.get()) && KV_SIZE(dm.get()) == 2);
        ASSERT_TRUE(KvFloat_Check(KV_TUPLE_ITEM(dm.get(), 0)));
        ASSERT_TRUE(KvFloat_Check(KV_TUPLE_ITEM(dm.get(), 1)));
        EXPECT_EQ(KV_FLOAT_VALUE(KV_TUPLE_ITEM(dm.get(), 0)), c.div);
        EXPECT_EQ(KV_FLOAT_VALUE(KV_TUPLE_ITEM(dm.get(), 1)), c.mod);
    }
}

TEST(FloatArithmetic, TinyRemaindersKeepTheSignRule) {
    /* w * mod underflows to zero here; the result must still carry w's sign
     * and lie between 0 and w. */
    ObjRef v = F(-1e-200), w = F(1e-199);
    // The C remainder is -1e-200, and its product with w is about -1e-399, below the smallest
    // double. A sign test by multiplication would see zero and leave the result negative; the
    // right answer is -1e-200 + 1e-199 = 9e-200, with a quotient of -1.
    double mod = value(ObjRef(number_remainder(v.get(), w.get())));
    EXPECT_GT(mod, 0.0);
    EXPECT_LT(mod, 1e-199);
    ObjRef dm(number_divmod(v.get(), w.get()));
    ASSERT_TRUE(dm && KvTuple_Check(dm.get()));
    EXPECT_EQ(KV_FLOAT_VALUE(KV_TUPLE_ITEM(dm.get(), 0)), -1.0);
    EXPECT_GT(KV_FLOAT_VALUE(KV_TUPLE_ITEM(dm.get(), 1)), 0.0);
}

TEST(FloatArithmetic, DivisionByZeroMessages) {
    ObjRef seven = F(7.0), fzero = F(0.0), izero = I(0), iseven = I(7);
    // A failed operation returns null, which makes the ObjRef false. take_error then has to run
    // before the next operation, so that each message is matched to its own call.
    EXPECT_FALSE(ObjRef(number_divide(seven.get(), fzero.get())));
    EXPECT_EQ(kvtest::take_error(), "ZeroDivisionError: float division");
    EXPECT_FALSE(ObjRef(number_remainder(seven.get(), fzero.get())));
    EXPECT_EQ(kvtest::take_error(), "ZeroDivisionError: float modulo");
    EXPECT_FALSE(ObjRef(number_divmod(seven.get(), fzero.get())));
    EXPECT_EQ(kvtest::take_error(), "ZeroDivisionError: float divmod()");
    /* An int zero divisor and an int dividend both reach the float slots. */
    EXPECT_FALSE(ObjRef(number_divide(seven.get(), izero.get())));
    EXPECT_EQ(kvtest::take_error(), "ZeroDivisionError: float division");
    EXPECT_FALSE(ObjRef(number_remainder(iseven.get(), fzero.get())));
    EXPECT_EQ(kvtest::take_error(), "ZeroDivisionError: float modulo");
    // -0.0 compares equal to zero, so it is refused as a divisor as well and never gives an
    // infinity.
    ObjRef negzero = F(-0.0);
    EXPECT_FALSE(ObjRef(number_divide(seven.get(), negzero.get())));
    EXPECT_EQ(kvtest::take_error(), "ZeroDivisionError: float division");
}

TEST(FloatPower, IntegralFastPathAndGeneralPath) {
    struct Case {
        double v, w, result;
    } cases[] = {
        {2.0, 3.0, 8.0},      {2.0, -2.0, 0.25},     {2.0, 0.0, 1.0},     {0.0, 0.0, 1.0},
        {-2.0, 3.0, -8.0},    {-2.0, 2.0, 4.0},      {-2.0, -1.0, -0.5},  {1.5, 2.0, 2.25},
        {-1.0, 9999.0, -1.0}, {-1.0, -9999.0, -1.0}, {4.0, 0.5, 2.0},     {0.0, 1.5, 0.0},
        {0.0, 3.0, 0.0},      {2.0, 10.0, 1024.0},   {10.0, -3.0, 0.001},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << c.v << " ** " << c.w);
        ObjRef v = F(c.v), w = F(c.w);
        // Kv_None as the third operand selects the form without a modulus. The comparison allows a
        // few units in the last place, since a result such as 10 ** -3 need not be the exact
        // double nearest to 0.001.
        EXPECT_DOUBLE_EQ(value(ObjRef(number_power(v.get(), w.get(), Kv_None))), c.result);
    }
    /* An int exponent is coerced and takes the fast path. */
    ObjRef two = F(2.0), three = I(3);
    EXPECT_EQ(value(ObjRef(number_power(two.get(), three.get(), Kv_None))), 8.0);
}

TEST(FloatPower, Errors) {
    struct Case {
        double v, w;
        const char *message; /* null: OverflowError from errno */
    } cases[] = {
        {-8.0, 1.0 / 3.0, "negative number to a float power"},
        /* Integral exponents outside the fast path's range are float powers. */
        {-1.0, 10000.0, "negative number to a float power"},
        {-1.0, -10000.0, "negative number to a float power"},
        {-2.0, 0.5, "negative number to a float power"},
        {0.0, -1.5, "0.0 to a negative power"},
        {0.0, -20000.0, "0.0 to a negative power"},
        {10.0, 400.0, nullptr},
        {10.0, 400.5, nullptr},
        {1e300, 2.0, nullptr},
        {-1e300, 3.0, nullptr},
        {0.0, -1.0, nullptr},
    };
    // The kind of error shows which path was taken. 0.0 ** -1.0 goes through the integral fast
    // path and ends as a range error, while -1.5 and -20000.0 miss that path and get the
    // ValueError for a zero base. Overflow is reported alike on both, as 10 ** 400 and 10 ** 400.5
    // show.
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << c.v << " ** " << c.w);
        ObjRef v = F(c.v), w = F(c.w);
        EXPECT_FALSE(ObjRef(number_power(v.get(), w.get(), Kv_None)));
        if (c.message != nullptr)
            EXPECT_EQ(kvtest::take_error(), std::string("ValueError: ") + c.message);
        else
            EXPECT_TRUE(raised_range_error());
    }
}

TEST(FloatPower, ThreeArgumentFormReducesToTheModulusSign) {
    struct Case {
        double v, w, z, result;
    } cases[] = {
        {2.0, 3.0, 5.0, 3.0},  {2.0, 3.0, -5.0, -2.0},  {-2.0, 3.0, 5.0, 2.0},
        {-2.0, 2.0, 5.0, 4.0}, {-2.0, 2.0, -5.0, -1.0}, {2.0, 0.0, -3.0, -2.0},
        {2.0, 0.0, 3.0, 1.0},  {9.0, 0.5, 2.0, 1.0},    {3.0, 2.0, 3.0, 0.0},
    };
    // The power is computed first and then reduced so that it takes the sign of z. For pow(2, 3,
    // -5), 8 leaves 3 and 3 - 5 gives -2; for pow(-2, 3, 5), -8 leaves -3 and -3 + 5 gives 2. Even
    // an exponent of 0 is reduced: 1 with modulus -3 becomes -2.
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << "pow(" << c.v << ", " << c.w << ", " << c.z << ")");
        ObjRef v = F(c.v), w = F(c.w), z = F(c.z);
        EXPECT_EQ(value(ObjRef(number_power(v.get(), w.get(), z.get()))), c.result);
    }
    /* Int operands are coerced to floats. */
    ObjRef v = F(2.0), w = I(10), z = I(7);
    // 2 ** 10 is 1024, and 1024 - 146 * 7 is 2.
    EXPECT_EQ(value(ObjRef(number_power(v.get(), w.get(), z.get()))), 2.0);
}

TEST(FloatConversion, IntRoundsTowardsZeroWithinRange) {
    struct Case {
        double v;
        int32_t result;
    } ok[] = {
        {2147483647.9, 2147483647},
        {-2147483647.9, -2147483647},
        {3.99, 3},
        {-3.99, -3},
        {-0.5, 0},
        {0.0, 0},
        {1e9, 1000000000},
    };
    // The fraction is dropped after the range check, so 2147483647.9 still converts to the largest
    // int32_t.
    for (const Case &c : ok) {
        SCOPED_TRACE(c.v);
        ObjRef f = F(c.v);
        ObjRef i(number_int(f.get()));
        ASSERT_TRUE(i && KvInt_Check(i.get()));
        EXPECT_EQ(KV_INT_VALUE(i.get()), c.result);
    }
    // Both limits are exclusive: -2147483648.0 is refused although an int32_t could hold it. NaN
    // must be refused too, even though it fails every ordered comparison.
    for (double v : {-2147483648.0, 2147483648.0, 1e20, -1e20, (double)NAN, HUGE_VAL}) {
        SCOPED_TRACE(v);
        ObjRef f = F(v);
        EXPECT_FALSE(ObjRef(number_int(f.get())));
        EXPECT_EQ(kvtest::take_error(), "OverflowError: float too large to convert");
    }
}

TEST(FloatConversion, LongOfTheValue) {
    REQUIRE_LONGS();
    struct Case {
        double v;
        const char *text;
    } cases[] = {
        {1e20, "100000000000000000000L"},
        {-2.5, "-2L"},
        {0.75, "0L"},
        {4294967296.0, "4294967296L"},
    };
    // The conversion cuts towards zero, so -2.5 gives -2L and not -3L. The values 1e20 and 2^32
    // are exact doubles, which is why all their digits can be checked.
    for (const Case &c : cases) {
        SCOPED_TRACE(c.text);
        ObjRef f = F(c.v);
        ObjRef l(number_long(f.get()));
        ASSERT_TRUE(l && KvLong_Check(l.get()));
        ObjRef r(long_format(l.get(), 10));
        EXPECT_EQ(kvtest::text(r.get()), c.text);
    }
    /* Infinities and NaN have no long value: an error, never a silent 0L. */
    for (double v : {HUGE_VAL, -HUGE_VAL, (double)NAN}) {
        SCOPED_TRACE(v);
        ObjRef f = F(v);
        EXPECT_FALSE(ObjRef(number_long(f.get())));
        // Only requires that some error is set; its type and text are left open.
        EXPECT_NE(kvtest::take_error(), "");
    }
}

namespace {

KvObject *float_slot_returns_none(KvObject *) {
    // A number slot returns a new reference, so the shared None has to be counted before it is
    // handed out.
    KV_INCREF(Kv_None);
    return Kv_None;
}
KvObject *float_slot_fails(KvObject *) {
    KvErr_RaiseText(KvExc_ValueError, "no float today");
    return nullptr;
}
KvObject *float_slot_returns_float(KvObject *) {
    return float_from_double(6.5);
}

// The designated initializers leave the other slots null, so float_ is the only conversion these
// types offer.
KvNumberMethods none_number = {.float_ = float_slot_returns_none};
KvNumberMethods failing_number = {.float_ = float_slot_fails};
KvNumberMethods good_number = {.float_ = float_slot_returns_float};

KvTypeObject none_float_type = {KV_TYPE_HEAD .name = "nonefloat", .number = &none_number};
KvTypeObject failing_float_type = {KV_TYPE_HEAD .name = "failfloat", .number = &failing_number};
KvTypeObject good_float_type = {KV_TYPE_HEAD .name = "goodfloat", .number = &good_number};

} // namespace

TEST(FloatConversion, FloatAsDouble) {
    ObjRef f = F(-3.25);
    EXPECT_EQ(float_as_double(f.get()), -3.25);
    // -1.0 is the error return but also a possible value, so the pending error is what tells them
    // apart. This check makes sure that success leaves none behind.
    EXPECT_EQ(KvErr_Pending(), nullptr);
    ObjRef i = I(-7);
    EXPECT_EQ(float_as_double(i.get()), -7.0);

    // These objects live on the stack and are only lent to float_as_double. They must not reach a
    // point where their last reference is dropped, as they were not allocated.
    KvObject none_obj = {KvObject_HEAD_INIT(&none_float_type)};
    KvObject failing_obj = {KvObject_HEAD_INIT(&failing_float_type)};
    KvObject good_obj = {KvObject_HEAD_INIT(&good_float_type)};
    EXPECT_EQ(float_as_double(&good_obj), 6.5);
    // The result of the slot is checked for its type before its value is read; None would
    // otherwise be read as a float.
    EXPECT_EQ(float_as_double(&none_obj), -1.0);
    EXPECT_EQ(kvtest::take_error(), "TypeError: nb_float should return float object");
    EXPECT_EQ(float_as_double(&failing_obj), -1.0);
    EXPECT_EQ(kvtest::take_error(), "ValueError: no float today");

    ObjRef s(string_from_text("1.5"));
    // Strings are not parsed here, not even "1.5". An object without a float conversion and a null
    // pointer give the same error.
    EXPECT_EQ(float_as_double(s.get()), -1.0);
    EXPECT_EQ(kvtest::take_error(), "TypeError: illegal argument type for built-in operation");
    EXPECT_EQ(float_as_double(nullptr), -1.0);
    EXPECT_EQ(kvtest::take_error(), "TypeError: illegal argument type for built-in operation");
}

TEST(FloatHash, IntegralValuesHashLikeInts) {
    struct Case {
        double v;
        int32_t int_value;
    } cases[] = {
        {1.0, 1},
        {0.0, 0},
        {-0.0, 0},
        {-1.0, -1},
        {42.0, 42},
        {2147483647.0, 2147483647},
        {-2147483647.0, -2147483647},
        {-5.0, -5},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.v);
        ObjRef f = F(c.v), i = I(c.int_value);
        // Numbers that compare equal must hash equal, or a dictionary could not find the key 1 by
        // looking up 1.0.
        EXPECT_EQ(object_hash(f.get()), object_hash(i.get()));
    }
    ObjRef m1 = F(-1.0);
    // -1 as a hash means an error, so a value that would hash to -1 gives -2 instead.
    EXPECT_EQ(object_hash(m1.get()), -2);
    ObjRef big = F(2147483647.0);
    EXPECT_EQ(object_hash(big.get()), 2147483647);
}

TEST(FloatHash, FractionsMixMantissaExponentAndIntegralPart) {
    /* Worked by hand from the frexp decomposition of the fraction:
     * 0.5 = 0.5 * 2^0, 0.25 = 0.5 * 2^-1 (odd exponent: -32768),
     * 0.75 = 0.75 * 2^0, 0.1 = 0.8 * 2^-3. */
    struct Case {
        double v;
        KvHash hash;
    } cases[] = {
        {0.5, 1073741824},  {1.5, 1073741825},           {-1.5, -1073741825},
        {0.25, 1073709056}, {0.75, 1610612736},          {0.1, -1718019482},
        {-0.1, 1717953946}, {2147483648.5, -1073741824}, {4294967296.5, 1073741824},
    };
    // The mantissa is scaled by 2^31: 0.5 gives 1073741824, and 0.25 has the same mantissa less
    // 32768, 1073709056. The integral part is added on top, so 1.5 gives 1073741825. Sums wrap in
    // 32 bits: 2^31 + 0.5 turns negative, while the 2^32 in 4294967296.5 vanishes and leaves the
    // hash of 0.5.
    for (const Case &c : cases) {
        SCOPED_TRACE(c.v);
        ObjRef f = F(c.v);
        EXPECT_EQ(object_hash(f.get()), c.hash);
    }
    /* NaN and the infinities hash without error and consistently. */
    for (double v : {(double)NAN, HUGE_VAL, -HUGE_VAL}) {
        SCOPED_TRACE(v);
        // Two separate objects are used, so that the hash is shown to depend on the value and not
        // on the address.
        ObjRef a = F(v), b = F(v);
        KvHash h = object_hash(a.get());
        EXPECT_NE(h, -1);
        EXPECT_EQ(h, object_hash(b.get()));
        EXPECT_EQ(kvtest::take_error(), "");
    }
}

TEST(FloatHash, HugeIntegralValuesHashLikeTheirLong) {
    REQUIRE_LONGS();
    // 1e20 is exactly representable as a double, so the float and the long stand for the same
    // number.
    ObjRef f = F(1e20);
    ObjRef l(long_from_text("100000000000000000000", nullptr, 10));
    ASSERT_TRUE(l);
    EXPECT_EQ(object_hash(f.get()), object_hash(l.get()));
    /* 2^31 has the 15-bit digits 2, 0, 0 from the top: the long hash is
     * rotl(rotl(2, 15), 15) = 2^31. */
    ObjRef g = F(2147483648.0);
    EXPECT_EQ(object_hash(g.get()), (KvHash)INT32_MIN);
    ObjRef h = F(-2147483648.0);
    // Negating 2^31 in 32 bits gives the same bit pattern, so both signs share this hash.
    EXPECT_EQ(object_hash(h.get()), (KvHash)INT32_MIN);
}

TEST(FloatCompare, NumericOrderAndTruth) {
    ObjRef one = F(1.0), two = F(2.0), one_again = F(1.0), int_one = I(1), int_three = I(3);
    EXPECT_EQ(object_compare(one.get(), two.get()), -1);
    EXPECT_EQ(object_compare(two.get(), one.get()), 1);
    EXPECT_EQ(object_compare(one.get(), one_again.get()), 0);
    // The int is coerced before the comparison, so 1 and 1.0 are equal instead of being ordered by
    // type.
    EXPECT_EQ(object_compare(int_one.get(), one.get()), 0);
    EXPECT_EQ(object_compare(two.get(), int_three.get()), -1);
    ObjRef z = F(0.0), nz = F(-0.0), half = F(0.5);
    EXPECT_EQ(object_is_true(z.get()), 0);
    EXPECT_EQ(object_is_true(nz.get()), 0);
    EXPECT_EQ(object_is_true(half.get()), 1);
}

TEST(FloatCoerce, IntsAndLongsBecomeFloatsOthersAreRefused) {
    ObjRef f = F(1.5), i = I(4);
    // number_coerce replaces both pointers in place, and on success each one is a new reference.
    // cv and cw release those, while f and i keep their own.
    KvObject *v = f.get(), *w = i.get();
    ASSERT_EQ(number_coerce(&v, &w), 0);
    ObjRef cv(v), cw(w);
    EXPECT_EQ(v, f.get());
    ASSERT_TRUE(KvFloat_Check(w));
    EXPECT_EQ(KV_FLOAT_VALUE(w), 4.0);

    ObjRef s(string_from_text("x"));
    KvObject *a = f.get(), *b = s.get();
    // A return of 1 means that the pair is refused without an error. The pointers are unchanged
    // and carry no new references, so they are not wrapped in ObjRefs here.
    EXPECT_EQ(KvFloat_Type.number->coerce(&a, &b), 1);
    EXPECT_EQ(a, f.get());
    EXPECT_EQ(b, s.get());

    // A plain return and not a skip, since the checks above have already run and should count.
    if (!long_unit_built()) return;
    ObjRef l(long_from_long(-3));
    KvObject *x = f.get(), *y = l.get();
    ASSERT_EQ(KvFloat_Type.number->coerce(&x, &y), 0);
    ObjRef cx(x), cy(y);
    ASSERT_TRUE(KvFloat_Check(y));
    EXPECT_EQ(KV_FLOAT_VALUE(y), -3.0);
}

TEST(FloatAllocator, FreedObjectsAreReusedAndBlocksHandOutTheirLastObjectFirst) {
    KvObject *a = float_from_double(1.25);
    ASSERT_NE(a, nullptr);
    // Kept only to compare the address; the object must not be read through it after the release.
    // The object freed last is the first to be handed out again.
    KvObject *addr = a;
    KV_DECREF(a);
    ObjRef b = F(2.5);
    EXPECT_EQ(b.get(), addr);
    EXPECT_EQ(KV_FLOAT_VALUE(b.get()), 2.5);

    /* Once the free list is used up, a new block is handed out whole, from
     * its end down. */
    std::vector<ObjRef> held;
    EXPECT_GE(allocate_through_a_block(held), 0);
    // All the floats are still alive, so an object handed out twice would show up here as an
    // earlier value overwritten by a later one.
    for (size_t k = 0; k < held.size(); k++)
        EXPECT_EQ(KV_FLOAT_VALUE(held[k].get()), k + 0.5);
}

namespace {

// The member initializer runs before the constructor body, so saved holds the old level by the
// time the new one is set. The destructor restores it on each way out of the scope.
struct VerboseScope {
    int saved = flag_verbose;
    explicit VerboseScope(int level) { flag_verbose = level; }
    ~VerboseScope() { flag_verbose = saved; }
};

std::string cleanup_report(int level) {
    VerboseScope scope(level);
    testing::internal::CaptureStderr();
    float_cleanup();
    return testing::internal::GetCapturedStderr();
}

} // namespace

TEST(FloatCleanup, ReportsLiveFloatsAndKeepsThemUsable) {
    /* Find a whole fresh block (70 consecutive objects handed out from its
     * end down) and keep one float of it alive; its 69 mates are freed. */
    std::vector<ObjRef> batch;
    long found = allocate_through_a_block(batch);
    ASSERT_GE(found, 0);
    size_t run_start = (size_t)found;
    // Moving the reference out leaves an empty entry in batch, so the clear below can't free this
    // float. It comes from the middle of the block, with freed neighbours on both sides.
    ObjRef kept = std::move(batch[run_start + 35]);
    // An unusual value makes the line for this float easy to find in the report.
    KV_FLOAT_VALUE(kept.get()) = 12345.5;
    std::vector<KvObject *> mates;
    // The addresses must be noted before the clear, which frees the objects. They serve only as
    // values to look up later.
    for (size_t k = run_start; k < run_start + 70; k++)
        if (batch[k]) mates.push_back(batch[k].get());
    batch.clear();
    // The second reference makes the expected count in the report differ from the usual 1.
    KvObject *extra = kept.new_ref(); /* refcnt 2 */
    std::string report = cleanup_report(2);

    char expected_line[200];
    snprintf(expected_line, sizeof expected_line, "#   <float at %lx, refcnt=2, val=12345.5>\n",
             (unsigned long)(uintptr_t)kept.get());
    EXPECT_NE(report.find(expected_line), std::string::npos) << report;

    int live = 0, kept_blocks = 0, seen = 0;
    ASSERT_EQ(report.rfind("# cleanup floats: ", 0), 0u) << report;
    ASSERT_EQ(sscanf(report.c_str(), "# cleanup floats: %d unfreed float", &live), 1);
    // The text is scanned in two steps because "float" may or may not be followed by an "s", which
    // a single fixed format can't cover.
    size_t in = report.find(" in ");
    ASSERT_NE(in, std::string::npos);
    ASSERT_EQ(sscanf(report.c_str() + in, " in %d out of %d block", &kept_blocks, &seen), 2);
    // Other floats may be alive in the process, so only lower bounds and the relation between the
    // counts can be checked.
    EXPECT_GE(live, 1);
    EXPECT_GE(kept_blocks, 1);
    EXPECT_LE(kept_blocks, seen);
    /* "float" / "block" take an "s" unless the count is 1. */
    std::string summary = report.substr(0, report.find('\n') + 1);
    EXPECT_EQ(summary.find("unfreed floats") != std::string::npos, live != 1) << summary;
    EXPECT_EQ(summary.find("blocks\n") != std::string::npos, seen != 1) << summary;
    /* One listing line per live float. */
    size_t lines = 0;
    for (size_t p = report.find("#   <float at "); p != std::string::npos;
         p = report.find("#   <float at ", p + 1))
        lines++;
    EXPECT_EQ(lines, (size_t)live);

    /* The survivor is intact, and the free objects of its block were chained
     * again: they are all handed out before the free list runs dry. */
    EXPECT_EQ(KV_FLOAT_VALUE(kept.get()), 12345.5);
    std::vector<ObjRef> fresh;
    // Each kept block has at least one live float, so the kept blocks offer fewer than 70 *
    // kept_blocks free objects. Asking for one block more than that is certain to use up all of
    // them.
    for (int k = 0; k < 70 * (kept_blocks + 1); k++)
        fresh.push_back(F(-k - 0.25));
    std::set<KvObject *> handed_out;
    for (size_t k = 0; k < fresh.size(); k++) {
        ASSERT_TRUE(fresh[k]);
        // If the survivor's slot had been chained into the free list by mistake, it would be
        // handed out here and its value overwritten.
        EXPECT_NE(fresh[k].get(), kept.get());
        EXPECT_EQ(KV_FLOAT_VALUE(fresh[k].get()), -(double)k - 0.25);
        handed_out.insert(fresh[k].get());
    }
    // Every freed neighbour must come back; a missing one would mean that the cleanup lost it from
    // the free list.
    for (KvObject *mate : mates)
        EXPECT_EQ(handed_out.count(mate), 1u) << mate;
    // extra is a plain pointer, so its reference has to be dropped by hand. kept still holds the
    // float alive for the reports below.
    KV_DECREF(extra);

    /* Level 1 gives the summary alone. */
    std::string summary_only = cleanup_report(1);
    EXPECT_EQ(summary_only.find("#   <float"), std::string::npos);
    EXPECT_EQ(summary_only.rfind("# cleanup floats: ", 0), 0u) << summary_only;
    EXPECT_EQ(std::count(summary_only.begin(), summary_only.end(), '\n'), 1);
    /* Without the verbose flag nothing is written. */
    EXPECT_EQ(cleanup_report(0), "");
}

TEST(FloatCleanup, NothingLiveGivesTheBareHeading) {
    std::string report = cleanup_report(2);
    // The bare heading can only be expected when no float is left, which depends on what else has
    // run in this process.
    if (report.find("#   <float at ") != std::string::npos)
        GTEST_SKIP() << "other floats are alive in this process";
    EXPECT_EQ(report, "# cleanup floats\n");
    // With nothing alive the cleanup may give up its blocks, so the next allocation shows that no
    // stale free list is left behind.
    ObjRef after = F(7.75);
    EXPECT_EQ(KV_FLOAT_VALUE(after.get()), 7.75);
}

#ifdef KV_DEBUG_HOOKS
TEST(FloatAllocator, FailedBlockAllocationIsMemoryError) {
    /* Right after a whole block has been handed out the free list is empty,
     * so the next float needs a new block. */
    std::vector<ObjRef> held;
    // This has to come first: with objects still on the free list, the next float would need no
    // allocation and the forced failure would not be reached.
    ASSERT_GE(allocate_through_a_block(held), 0);
    kv_debug_fail_allocation = 1;
    KvObject *f = float_from_double(1.0);
    // Switched off before any check runs, so that the failure hits only the float above and not
    // the allocations made while testing.
    kv_debug_fail_allocation = 0;
    EXPECT_EQ(f, nullptr);
    EXPECT_EQ(kvtest::take_error(), "MemoryError");
    // A failed block must leave the allocator in a state from which the next request can succeed.
    ObjRef g = F(2.0);
    ASSERT_TRUE(g);
    EXPECT_EQ(KV_FLOAT_VALUE(g.get()), 2.0);
}
#endif
