/* The error convention shared by the math and cmath modules: how the
 * library's error number and the results of a computation become an
 * exception. */
#ifndef KAVRA_MODULES_MATH_ERRORS_H
#define KAVRA_MODULES_MATH_ERRORS_H

/* Call with errno as the computation left it (cleared before it started)
 * and its result components.  Returns 1 when the results stand; otherwise
 * raises ValueError "math domain error" (EDOM), OverflowError "math range
 * error" (ERANGE, or a component that is infinite or not a number while
 * errno is clear), or a ValueError built from any other error number, and
 * returns 0.  A range report whose components are all finite is an
 * underflow to zero or a subnormal, which stands as the result. */
int kv_math_check(const double *results, int count);

#endif
