/* Complex objects: a pair of doubles (real, imag) behind the object header.
 *
 * Complex objects are immutable and allocated one by one with object_new;
 * dealloc returns them to the heap.  The arithmetic is written on plain
 * KvComplexPair values so that the cmath module can share it; the pair
 * helpers report a zero divisor (EDOM) and zero to a negative or complex power
 * (ERANGE) through errno, which the slots below clear first and test after.
 * Slots receive operands that coercion has already made complex. */
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>

#include "kavra/kavra.h"
#include "objects/ref.h"

extern "C" {

KvComplexPair complex_sum(KvComplexPair a, KvComplexPair b) {
    return {a.real + b.real, a.imag + b.imag};
}

KvComplexPair complex_diff(KvComplexPair a, KvComplexPair b) {
    return {a.real - b.real, a.imag - b.imag};
}

KvComplexPair complex_neg(KvComplexPair a) {
    return {-a.real, -a.imag};
}

KvComplexPair complex_prod(KvComplexPair a, KvComplexPair b) {
    return {a.real * b.real - a.imag * b.imag, a.real * b.imag + a.imag * b.real};
}

// The quotient is a times the conjugate of b, divided by |b| squared: (1+2j)/(3+4j) has d = 25 and
// gives 11/25 and 2/25, that is 0.44+0.08j.
KvComplexPair complex_quot(KvComplexPair a, KvComplexPair b) {
    double d = b.real * b.real + b.imag * b.imag;
    // errno is only set here, never cleared, and the division below still runs. The returned pair
    // means nothing once EDOM is set, so a caller must zero errno first and test it before using
    // the result.
    if (d == 0.0) errno = EDOM;
    return {(a.real * b.real + a.imag * b.imag) / d, (a.imag * b.real - a.real * b.imag) / d};
}

KvComplexPair complex_pow(KvComplexPair a, KvComplexPair b) {
    // This test precedes the one for a zero base, so zero to the power zero is 1 and leaves errno
    // alone.
    if (b.real == 0.0 && b.imag == 0.0) return {1.0, 0.0};
    // A zero base has to leave before the polar form below, which takes the logarithm of its
    // modulus. With a positive real exponent the result is plain zero and errno is untouched.
    if (a.real == 0.0 && a.imag == 0.0) {
        if (b.imag != 0.0 || b.real < 0.0) errno = ERANGE;
        return {0.0, 0.0};
    }
    // From here a is treated as modulus vabs and angle at. The real exponent raises the modulus
    // and multiplies the angle; an imaginary exponent scales the modulus by exp(-at * b.imag) and
    // turns the angle by b.imag * log(vabs). For 1j squared, vabs is 1 and phase is pi, which
    // gives -1 with a tiny rounding error in the imaginary part.
    double vabs = std::hypot(a.real, a.imag);
    double len = std::pow(vabs, b.real);
    double at = std::atan2(a.imag, a.real);
    double phase = at * b.real;
    if (b.imag != 0.0) {
        len /= std::exp(at * b.imag);
        phase += b.imag * std::log(vabs);
    }
    return {len * std::cos(phase), len * std::sin(phase)};
}

} // extern "C"

namespace {

constexpr KvComplexPair c_one = {1.0, 0.0};

/* a raised to n >= 0 by binary powering. */
KvComplexPair power_unsigned(KvComplexPair a, long n) {
    KvComplexPair r = c_one;
    KvComplexPair p = a;
    // p holds a to the power mask, and each set bit of n multiplies it into r. For n = 5 (binary
    // 101) r takes a, skips a squared, then takes a to the fourth. With n = 0 the loop never runs
    // and r stays 1.
    for (long mask = 1; mask > 0 && n >= mask; mask <<= 1) {
        if (n & mask) r = complex_prod(r, p);
        p = complex_prod(p, p);
    }
    return r;
}

KvComplexPair power_integral(KvComplexPair a, long n) {
    // Beyond 100 in either direction the polar formula replaces repeated multiplication, so
    // power_unsigned is only ever given 0 to 100.
    if (n > 100 || n < -100) return complex_pow(a, {(double)n, 0.0});
    if (n > 0) return power_unsigned(a, n);
    // Negative exponents are the reciprocal of the positive power, so -2 gives 1/(a*a). Zero also
    // lands here and yields 1/1.
    return complex_quot(c_one, power_unsigned(a, -n));
}

// The cast is unchecked: o must already be known to be a complex object.
inline KvComplexPair pair_of(KvObject *o) {
    return ((KvComplexObject *)o)->value;
}

/* Wraps a pair result, or raises ZeroDivisionError when the quotient that
 * produced it reported a zero divisor. */
KvObject *checked_result(KvComplexPair c, const char *zero_message) {
    // Relies on the caller having zeroed errno just before the quotient, since a stale EDOM would
    // raise a false error.
    if (errno == EDOM) {
        KvErr_RaiseText(KvExc_ZeroDivisionError, zero_message);
        return nullptr;
    }
    return complex_from_pair(c);
}

void complex_text(KvObject *o, char *buf, size_t size) {
    KvComplexPair c = pair_of(o);
    // A zero real part is left out along with the parentheses: 2j prints as "2j", but 1-2j as
    // "(1-2j)", where the + flag supplies the sign between the parts.
    if (c.real == 0.0)
        snprintf(buf, size, "%.12gj", c.imag);
    else
        snprintf(buf, size, "(%.12g%+.12gj)", c.real, c.imag);
}

// The value is two plain doubles, so there are no references to drop before freeing.
void complex_dealloc(KvObject *o) {
    kv_free(o);
}

int complex_print(KvObject *o, FILE *fp, int) {
    char buf[100];
    complex_text(o, buf, sizeof buf);
    fputs(buf, fp);
    return 0;
}

KvObject *complex_repr(KvObject *o) {
    char buf[100];
    complex_text(o, buf, sizeof buf);
    return string_from_text(buf);
}

int complex_compare(KvObject *v, KvObject *w) {
    KvComplexPair a = pair_of(v), b = pair_of(w);
    if (a.real == b.real && a.imag == b.imag) return 0;
    // Ordering is by real part, with the imaginary part breaking ties: 1+5j sorts before 2+0j.
    if (a.real != b.real) return a.real < b.real ? -1 : 1;
    return a.imag < b.imag ? -1 : 1;
}

KvHash complex_hash(KvObject *o) {
    KvComplexPair c = pair_of(o);
    // A complex with no imaginary part must hash like the equal float, so that 2.0 and 2+0j find
    // the same dictionary entry.
    if (c.imag == 0.0) return float_hash_double(c.real);
    int32_t x = float_hash_mix(c.real) ^ float_hash_mix(c.imag);
    // A mixed hash of -1 is moved to -2, so this path never returns -1.
    return x == -1 ? -2 : x;
}

KvObject *complex_add(KvObject *v, KvObject *w) {
    return complex_from_pair(complex_sum(pair_of(v), pair_of(w)));
}

KvObject *complex_sub(KvObject *v, KvObject *w) {
    return complex_from_pair(complex_diff(pair_of(v), pair_of(w)));
}

KvObject *complex_mul(KvObject *v, KvObject *w) {
    return complex_from_pair(complex_prod(pair_of(v), pair_of(w)));
}

KvObject *complex_div(KvObject *v, KvObject *w) {
    errno = 0;
    KvComplexPair q = complex_quot(pair_of(v), pair_of(w));
    return checked_result(q, "complex division");
}

/* The floor of the real part of v / w as a complex, or false on a zero w. */
bool floor_quotient(KvObject *v, KvObject *w, KvComplexPair *div, const char *zero_message) {
    // complex_quot only sets errno, so an old value has to go first. On failure an exception is
    // set and *div is left unwritten.
    errno = 0;
    KvComplexPair q = complex_quot(pair_of(v), pair_of(w));
    if (errno == EDOM) {
        KvErr_RaiseText(KvExc_ZeroDivisionError, zero_message);
        return false;
    }
    *div = {std::floor(q.real), 0.0};
    return true;
}

KvObject *complex_rem(KvObject *v, KvObject *w) {
    KvComplexPair div;
    if (!floor_quotient(v, w, &div, "complex remainder")) return nullptr;
    // With v = 7+3j and w = 2+0j the quotient is 3.5+1.5j, div is 3 and the remainder is 7+3j - 6
    // = 1+3j. Only the real part is reduced here; the imaginary part may exceed that of w.
    return complex_from_pair(complex_diff(pair_of(v), complex_prod(pair_of(w), div)));
}

KvObject *complex_divmod(KvObject *v, KvObject *w) {
    KvComplexPair div;
    if (!floor_quotient(v, w, &div, "complex divmod()")) return nullptr;
    KvComplexPair mod = complex_diff(pair_of(v), complex_prod(pair_of(w), div));
    // The early return for a failed m has no explicit release of the first result; the ObjRef
    // holder is what drops it.
    kv::ObjRef d(complex_from_pair(div));
    if (!d) return nullptr;
    kv::ObjRef m(complex_from_pair(mod));
    if (!m) return nullptr;
    return Kv_BuildValue("(OO)", d.get(), m.get());
}

KvObject *complex_power(KvObject *v, KvObject *w, KvObject *z) {
    if (z != Kv_None) {
        KvErr_RaiseText(KvExc_ValueError, "complex modulo");
        return nullptr;
    }
    if (!KvComplex_Check(w)) { /* coercion may leave an instance beside it */
        KvErr_WrongArgument();
        return nullptr;
    }
    KvComplexPair a = pair_of(v), b = pair_of(w);
    errno = 0;
    // In the test below the range checks must come before the cast, because converting an
    // out-of-range double to int32_t is undefined. An exponent of 3.0 survives the round trip and
    // goes to power_integral; 2.5 becomes 2, differs, and goes to complex_pow.
    KvComplexPair r;
    /* An exponent with zero imaginary part whose real part is a 32-bit
     * integer takes the integral route. */
    if (b.imag == 0.0 && b.real >= -2147483648.0 && b.real < 2147483648.0 &&
        b.real == (double)(int32_t)b.real)
        r = power_integral(a, (long)(int32_t)b.real);
    else
        r = complex_pow(a, b);
    if (errno == ERANGE) {
        KvErr_RaiseText(KvExc_ValueError, "0.0 to a negative or complex power");
        return nullptr;
    }
    return complex_from_pair(r);
}

KvObject *complex_negative(KvObject *o) {
    return complex_from_pair(complex_neg(pair_of(o)));
}

// Returns the same object with one more reference, which is sound because complex objects are
// immutable.
KvObject *complex_positive(KvObject *o) {
    KV_INCREF(o);
    return o;
}

KvObject *complex_absolute(KvObject *o) {
    KvComplexPair c = pair_of(o);
    return float_from_double(std::hypot(c.real, c.imag));
}

int complex_nonzero(KvObject *o) {
    KvComplexPair c = pair_of(o);
    return c.real != 0.0 || c.imag != 0.0;
}

/* Called with *pv a complex; an int, long or float *pw becomes the complex
 * (value, 0.0). */
int complex_coerce(KvObject **pv, KvObject **pw) {
    // Returns 0 when converted, 1 when the type of *pw is not handled, and -1 when allocation
    // fails. In the last two cases neither pointer nor any reference count is changed.
    KvObject *w = *pw;
    double d;
    if (KvInt_Check(w))
        d = (double)KV_INT_VALUE(w);
    else if (KvLong_Check(w))
        d = long_as_double(w);
    else if (KvFloat_Check(w))
        d = KV_FLOAT_VALUE(w);
    else
        return 1;
    KvObject *c = complex_from_doubles(d, 0.0);
    if (c == nullptr) return -1;
    *pw = c;
    // *pw now holds a new reference, so *pv gets one too and the caller owns both alike after
    // success.
    KV_INCREF(*pv);
    return 0;
}

KvObject *complex_int(KvObject *) {
    KvErr_RaiseText(KvExc_TypeError, "can't convert complex to int; use e.g. int(abs(z))");
    return nullptr;
}

KvObject *complex_long(KvObject *) {
    KvErr_RaiseText(KvExc_TypeError, "can't convert complex to long; use e.g. long(abs(z))");
    return nullptr;
}

KvObject *complex_float(KvObject *) {
    KvErr_RaiseText(KvExc_TypeError, "can't convert complex to float; use e.g. abs(z)");
    return nullptr;
}

KvObject *complex_conjugate(KvObject *self, KvObject *args) {
    if (!parse_tuple(args, "")) return nullptr;
    KvComplexPair c = pair_of(self);
    return complex_from_doubles(c.real, -c.imag);
}

// New methods go above the all-null row, which ends the table.
KvMethodDef complex_methods[] = {
    {"conjugate", complex_conjugate, KV_METH_VARARGS, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

KvObject *complex_getattr(KvObject *o, const char *name) {
    KvComplexPair c = pair_of(o);
    // The data attributes are matched before the method table, and each read builds a new float
    // object.
    if (strcmp(name, "real") == 0) return float_from_double(c.real);
    if (strcmp(name, "imag") == 0) return float_from_double(c.imag);
    if (strcmp(name, "__members__") == 0) return Kv_BuildValue("[ss]", "imag", "real");
    return find_method(complex_methods, o, name);
}

KvNumberMethods complex_as_number = {
    .add = complex_add,
    .subtract = complex_sub,
    .multiply = complex_mul,
    .divide = complex_div,
    .remainder = complex_rem,
    .divmod = complex_divmod,
    .power = complex_power,
    .negative = complex_negative,
    .positive = complex_positive,
    .absolute = complex_absolute,
    .nonzero = complex_nonzero,
    .coerce = complex_coerce,
    .int_ = complex_int,
    .long_ = complex_long,
    .float_ = complex_float,
};

} // namespace

extern "C" {

// clang-format off
KvTypeObject KvComplex_Type = {
    KV_TYPE_HEAD
    .name = "complex",
    .basic_size = sizeof(KvComplexObject),
    .dealloc = complex_dealloc,
    .print = complex_print,
    .getattr = complex_getattr,
    .compare = complex_compare,
    .repr = complex_repr,
    .number = &complex_as_number,
    .hash = complex_hash,
};
// clang-format on

KvObject *complex_from_pair(KvComplexPair c) {
    // Every constructor in this file ends here; a failed allocation is passed up as null.
    auto *op = (KvComplexObject *)object_new(&KvComplex_Type);
    if (op == nullptr) return nullptr;
    op->value = c;
    return (KvObject *)op;
}

KvObject *complex_from_doubles(double real, double imag) {
    return complex_from_pair({real, imag});
}

// Anything that is not complex, null included, is handed to float_as_double, which decides how to
// treat it.
double complex_real_as_double(KvObject *o) {
    if (o != nullptr && KvComplex_Check(o)) return pair_of(o).real;
    return float_as_double(o);
}

// Unlike complex_real_as_double, this gives 0.0 for any other object or null without raising an
// error, so it can't be used to detect a bad argument.
double complex_imag_as_double(KvObject *o) {
    if (o != nullptr && KvComplex_Check(o)) return pair_of(o).imag;
    return 0.0;
}

KvComplexPair complex_as_pair(KvObject *o) {
    if (o != nullptr && KvComplex_Check(o)) return pair_of(o);
    return {float_as_double(o), 0.0};
}

} // extern "C"
