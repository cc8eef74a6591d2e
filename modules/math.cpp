/* The math module: the float functions of the host's mathematical library,
 * each a thin wrapper that clears errno, calls the library and turns its
 * report into an exception (kv_math_check), plus the constants pi and e.
 *
 * Every function takes old-style arguments (one float, or a pair of them);
 * the wrappers are stamped out from one template per shape, and each calls
 * the library through a function pointer, so the compiler never replaces the
 * call with an instruction that would skip the errno report. */
#include <cerrno>
#include <climits>
#include <cmath>

#include "kavra/kavra.h"
#include "modules/math_errors.h"
#include "objects/ref.h"

extern "C" void initmath(void);

int kv_math_check(const double *results, int count) {
    bool finite = true;
    for (int k = 0; k < count; k++)
        if (!std::isfinite(results[k])) finite = false;
    int e = errno;
    if (e == 0 && !finite) e = ERANGE;
    /* The library reports an underflow as a range error too; its zero or
     * subnormal result is the answer, not an overflow. */
    if (e == ERANGE && finite) e = 0;
    if (e == 0) return 1;
    if (e == EDOM)
        KvErr_RaiseText(KvExc_ValueError, "math domain error");
    else if (e == ERANGE)
        KvErr_RaiseText(KvExc_OverflowError, "math range error");
    else {
        errno = e;
        KvErr_FromOSError(KvExc_ValueError);
    }
    return 0;
}

namespace {

using Unary = double (*)(double);
using Binary = double (*)(double, double);

template <Unary F> KvObject *math_1(KvObject *, KvObject *args) {
    double x;
    if (!parse_args_old(args, "d", &x)) return nullptr;
    errno = 0;
    double r = F(x);
    if (!kv_math_check(&r, 1)) return nullptr;
    return float_from_double(r);
}

template <Binary F> KvObject *math_2(KvObject *, KvObject *args) {
    double x, y;
    if (!parse_args_old(args, "(dd)", &x, &y)) return nullptr;
    errno = 0;
    double r = F(x, y);
    if (!kv_math_check(&r, 1)) return nullptr;
    return float_from_double(r);
}

KvObject *math_frexp(KvObject *, KvObject *args) {
    double x;
    if (!parse_args_old(args, "d", &x)) return nullptr;
    int exponent = 0;
    errno = 0;
    double mantissa = frexp(x, &exponent);
    if (!kv_math_check(&mantissa, 1)) return nullptr;
    return Kv_BuildValue("(di)", mantissa, exponent);
}

/* The exponent arrives as a float and is truncated to an int; values beyond
 * the int range saturate (the scaled result overflows or underflows the
 * same way), and an exponent that is not a number is a domain error. */
KvObject *math_ldexp(KvObject *, KvObject *args) {
    double x, i;
    if (!parse_args_old(args, "(dd)", &x, &i)) return nullptr;
    errno = 0;
    double r;
    if (std::isnan(i)) {
        errno = EDOM;
        r = 0.0;
    } else {
        int n = i >= (double)INT_MAX ? INT_MAX : i <= (double)INT_MIN ? INT_MIN : (int)i;
        r = ldexp(x, n);
    }
    if (!kv_math_check(&r, 1)) return nullptr;
    return float_from_double(r);
}

KvObject *math_modf(KvObject *, KvObject *args) {
    double x;
    if (!parse_args_old(args, "d", &x)) return nullptr;
    double parts[2];
    errno = 0;
    parts[0] = modf(x, &parts[1]);
    if (!kv_math_check(parts, 2)) return nullptr;
    return Kv_BuildValue("(dd)", parts[0], parts[1]);
}

// clang-format off
KvMethodDef math_methods[] = {
    {"acos", math_1<acos>, 0, "acos(x)\n\nReturn the arc cosine of x."},
    {"asin", math_1<asin>, 0, "asin(x)\n\nReturn the arc sine of x."},
    {"atan", math_1<atan>, 0, "atan(x)\n\nReturn the arc tangent of x."},
    {"atan2", math_2<atan2>, 0, "atan2(y, x)\n\nReturn atan(y/x)."},
    {"ceil", math_1<ceil>, 0, "ceil(x)\n\nReturn the ceiling of x as a real."},
    {"cos", math_1<cos>, 0, "cos(x)\n\nReturn the cosine of x."},
    {"cosh", math_1<cosh>, 0, "cosh(x)\n\nReturn the hyperbolic cosine of x."},
    {"exp", math_1<exp>, 0, "exp(x)\n\nReturn e raised to the power of x."},
    {"fabs", math_1<fabs>, 0, "fabs(x)\n\nReturn the absolute value of the real x."},
    {"floor", math_1<floor>, 0, "floor(x)\n\nReturn the floor of x as a real."},
    {"fmod", math_2<fmod>, 0, "fmod(x,y)\n\nReturn x % y."},
    {"frexp", math_frexp, 0,
     "frexp(x)\n\nReturn the matissa and exponent for x. The mantissa is positive."},
    {"hypot", math_2<hypot>, 0, "hypot(x,y)\n\nReturn the Euclidean distance, sqrt(x*x + y*y)."},
    {"ldexp", math_ldexp, 0, "ldexp_doc(x, i)\n\nReturn x * (2**i)."},
    {"log", math_1<log>, 0, "log(x)\n\nReturn the natural logarithm of x."},
    {"log10", math_1<log10>, 0, "log10(x)\n\nReturn the base-10 logarithm of x."},
    {"modf", math_modf, 0,
     "modf(x)\n\nReturn the fractional and integer parts of x. Both results carry the sign\n"
     "of x.  The integer part is returned as a real."},
    {"pow", math_2<pow>, 0, "pow(x,y)\n\nReturn x**y."},
    {"sin", math_1<sin>, 0, "sin(x)\n\nReturn the sine of x."},
    {"sinh", math_1<sinh>, 0, "sinh(x)\n\nReturn the hyperbolic sine of x."},
    {"sqrt", math_1<sqrt>, 0, "sqrt(x)\n\nReturn the square root of x."},
    {"tan", math_1<tan>, 0, "tan(x)\n\nReturn the tangent of x."},
    {"tanh", math_1<tanh>, 0, "tanh(x)\n\nReturn the hyperbolic tangent of x."},
    {nullptr, nullptr, 0, nullptr},
};
// clang-format on

const char math_doc[] = "This module is always available.  It gives access to the standard\n"
                        "mathematical functions of the C library.";

bool store_float(KvObject *dict, const char *name, double value) {
    kv::Ref<> v(float_from_double(value));
    return v && dict_set_item_string(dict, name, v.get()) == 0;
}

} // namespace

extern "C" void initmath(void) {
    KvObject *module = init_module("math", math_methods, math_doc, nullptr, KV_API_VERSION);
    KvObject *dict = module != nullptr ? module_get_dict(module) : nullptr;
    if (dict == nullptr || !store_float(dict, "pi", 4.0 * atan(1.0)) ||
        !store_float(dict, "e", exp(1.0)))
        Kv_Fatal("can't initialize math module");
}
