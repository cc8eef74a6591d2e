/* The cmath module: the elementary functions of complex numbers, built from
 * the float functions of the host's library and the pair arithmetic of the
 * complex type by fixed formulas.  Each function clears errno, evaluates its
 * formula on plain pairs and lets kv_math_check judge errno and both result
 * components, so an error anywhere inside the formula (a zero quotient, a
 * logarithm of zero, an overflowing hyperbolic) surfaces exactly once. */
#include <cerrno>
#include <cmath>

#include "kavra/kavra.h"
#include "modules/math_errors.h"
#include "objects/ref.h"

// Each entry of the method table is an instance of the template cmath_1, which turns one pair
// function into a callable module function: arguments are parsed into a pair, the pair goes
// through the function by value, and the checked result becomes a new object. The inverse
// functions are all reduced to c_log and c_sqrt, so their branches follow from the choices made in
// those two, while the direct functions use the real sine, cosine and exponential families. No
// state is shared except errno, which must be cleared before a formula and judged right after it.
extern "C" void initcmath(void);

namespace {

using Pair = KvComplexPair;

constexpr Pair c_one = {1.0, 0.0};
constexpr Pair c_half = {0.5, 0.0};
constexpr Pair c_i = {0.0, 1.0};
constexpr Pair c_halfi = {0.0, 0.5};

// The root with a non-negative real part. For 3+4i, s = sqrt(0.5 * (3 + 5)) = 2 and d = 0.5 * 4 /
// 2 = 1, giving 2+1i. For -3+4i the same s and d change places and give 1+2i.
Pair c_sqrt(Pair z) {
    // Zero is answered first because s would be 0 and the division for d would fail.
    if (z.real == 0.0 && z.imag == 0.0) return z;
    // The absolute value makes this a sum of two non-negative terms, so nothing cancels when the
    // real part is negative.
    double s = sqrt(0.5 * (fabs(z.real) + hypot(z.real, z.imag)));
    double d = 0.5 * z.imag / s;
    if (z.real > 0.0) return {s, d};
    if (z.imag >= 0.0) return {d, s};
    // Here d is negative or zero, so negating both keeps the real part non-negative: -3-4i has s =
    // 2, d = -1 and gives 1-2i.
    return {-d, -s};
}

Pair c_log(Pair z) {
    // The imaginary part is the angle from atan2, between -pi and pi, so the log of -1 is pi times
    // i.
    return {log(hypot(z.real, z.imag)), atan2(z.imag, z.real)};
}

Pair c_log10(Pair z) {
    // The angle is divided by the natural log of 10, since only the real part gets its base from
    // log10.
    return {log10(hypot(z.real, z.imag)), atan2(z.imag, z.real) / log(10.0)};
}

/* sqrt(one - z*z), shared by the inverse cosines and sines. */
Pair root_one_minus_square(Pair z) {
    return c_sqrt(complex_diff(c_one, complex_prod(z, z)));
}

Pair c_acos(Pair z) {
    // Computes -i * log(z + i * sqrt(1 - z*z)). For z = 0 the inner value is i, its log is i*pi/2,
    // and the result is pi/2.
    Pair inner = complex_sum(z, complex_prod(c_i, root_one_minus_square(z)));
    return complex_neg(complex_prod(c_i, c_log(inner)));
}

Pair c_acosh(Pair z) {
    return c_log(complex_sum(z, complex_prod(c_i, root_one_minus_square(z))));
}

Pair c_asin(Pair z) {
    Pair inner = complex_sum(complex_prod(c_i, z), root_one_minus_square(z));
    return complex_neg(complex_prod(c_i, c_log(inner)));
}

Pair c_asinh(Pair z) {
    Pair root = c_sqrt(complex_sum(c_one, complex_prod(z, z)));
    return complex_neg(c_log(complex_diff(root, z)));
}

Pair c_atan(Pair z) {
    // At z = i the divisor is zero and at z = -i the logarithm's argument is, so both points end
    // as errors in the check after the formula.
    return complex_prod(c_halfi, c_log(complex_quot(complex_sum(c_i, z), complex_diff(c_i, z))));
}

Pair c_atanh(Pair z) {
    return complex_prod(c_half, c_log(complex_quot(complex_sum(c_one, z), complex_diff(c_one, z))));
}

Pair c_cos(Pair z) {
    return {cos(z.real) * cosh(z.imag), -(sin(z.real) * sinh(z.imag))};
}

Pair c_cosh(Pair z) {
    return {cosh(z.real) * cos(z.imag), sinh(z.real) * sin(z.imag)};
}

Pair c_exp(Pair z) {
    double l = exp(z.real);
    return {l * cos(z.imag), l * sin(z.imag)};
}

Pair c_sin(Pair z) {
    return {sin(z.real) * cosh(z.imag), cos(z.real) * sinh(z.imag)};
}

Pair c_sinh(Pair z) {
    return {sinh(z.real) * cos(z.imag), cosh(z.real) * sin(z.imag)};
}

/* (rs + i is) / (rc + i ic), written out as the tangent formulas have it. */
Pair ratio(double rs, double is, double rc, double ic) {
    // Multiplies through by the conjugate of the divisor: (1+2i) / (3+4i) has den = 25 and gives
    // 11/25 and 2/25.
    double den = rc * rc + ic * ic;
    return {(rs * rc + is * ic) / den, (is * rc - rs * ic) / den};
}

Pair c_tan(Pair z) {
    double a = z.real, b = z.imag;
    // The four arguments are the two parts of the sine and the two parts of the cosine of z, as
    // c_sin and c_cos compute them.
    return ratio(sin(a) * cosh(b), cos(a) * sinh(b), cos(a) * cosh(b), -(sin(a) * sinh(b)));
}

Pair c_tanh(Pair z) {
    double a = z.real, b = z.imag;
    return ratio(sinh(a) * cos(b), cosh(a) * sin(b), cosh(a) * cos(b), sinh(a) * sin(b));
}

template <Pair (*F)(Pair)> KvObject *cmath_1(KvObject *, KvObject *args) {
    Pair z;
    if (!parse_tuple(args, "D", &z)) return nullptr;
    // A value left in errno by earlier code would otherwise be taken for an error of this formula.
    errno = 0;
    Pair r = F(z);
    double parts[2] = {r.real, r.imag};
    if (!kv_math_check(parts, 2)) return nullptr;
    return complex_from_pair(r);
}

// clang-format off
KvMethodDef cmath_methods[] = {
    {"acos", cmath_1<c_acos>, KV_METH_VARARGS, "acos(x)\n\nReturn the arc cosine of x."},
    {"acosh", cmath_1<c_acosh>, KV_METH_VARARGS, "acosh(x)\n\nReturn the hyperbolic arccosine of x."},
    {"asin", cmath_1<c_asin>, KV_METH_VARARGS, "asin(x)\n\nReturn the arc sine of x."},
    {"asinh", cmath_1<c_asinh>, KV_METH_VARARGS, "asinh(x)\n\nReturn the hyperbolic arc sine of x."},
    {"atan", cmath_1<c_atan>, KV_METH_VARARGS, "atan(x)\n\nReturn the arc tangent of x."},
    {"atanh", cmath_1<c_atanh>, KV_METH_VARARGS, "atanh(x)\n\nReturn the hyperbolic arc tangent of x."},
    {"cos", cmath_1<c_cos>, KV_METH_VARARGS, "cos(x)\n\nReturn the cosine of x."},
    {"cosh", cmath_1<c_cosh>, KV_METH_VARARGS, "cosh(x)\n\nReturn the hyperbolic cosine of x."},
    {"exp", cmath_1<c_exp>, KV_METH_VARARGS, "exp(x)\n\nReturn the exponential value e**x."},
    {"log", cmath_1<c_log>, KV_METH_VARARGS, "log(x)\n\nReturn the natural logarithm of x."},
    {"log10", cmath_1<c_log10>, KV_METH_VARARGS, "log10(x)\n\nReturn the base-10 logarithm of x."},
    {"sin", cmath_1<c_sin>, KV_METH_VARARGS, "sin(x)\n\nReturn the sine of x."},
    {"sinh", cmath_1<c_sinh>, KV_METH_VARARGS, "sinh(x)\n\nReturn the hyperbolic sine of x."},
    {"sqrt", cmath_1<c_sqrt>, KV_METH_VARARGS, "sqrt(x)\n\nReturn the square root of x."},
    {"tan", cmath_1<c_tan>, KV_METH_VARARGS, "tan(x)\n\nReturn the tangent of x."},
    {"tanh", cmath_1<c_tanh>, KV_METH_VARARGS, "tanh(x)\n\nReturn the hyperbolic tangent of x."},
    {nullptr, nullptr, 0, nullptr},
};
// clang-format on

const char cmath_doc[] = "This module is always available. It provides access to mathematical\n"
                         "functions for complex numbers.";

bool store_float(KvObject *dict, const char *name, double value) {
    kv::ObjRef v(float_from_double(value));
    return v && dict_set_item_string(dict, name, v.get()) == 0;
}

} // namespace

extern "C" void initcmath(void) {
    KvObject *module = init_module("cmath", cmath_methods, cmath_doc, nullptr, KV_API_VERSION);
    if (module == nullptr) return;
    KvObject *dict = module_get_dict(module);
    if (dict == nullptr) return;
    // The arc tangent of 1 is a quarter of pi, so the constant comes from the host's library and
    // not from a literal.
    if (!store_float(dict, "pi", 4.0 * atan(1.0))) return;
    (void)store_float(dict, "e", exp(1.0));
}
