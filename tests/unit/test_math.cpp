/* The error convention of the math modules applied to every kind of report
 * the library can leave, including error numbers no math function of this
 * host produces (a script cannot reach those). */
#include <errno.h>
#include <math.h>
#include <string.h>
#include <string>

#include "kv_test_env.h"
#include "modules/math_errors.h"

using kvtest::take_error;

TEST(MathErrors, ReportsBecomeExceptions) {
    const double inf = HUGE_VAL;
    const struct {
        int error;
        double results[2];
        int count;
        const char *expected; /* "" when the results stand */
    } cases[] = {
        {0, {1.5, 0.0}, 1, ""},
        {0, {1.5, -0.0}, 2, ""},
        {EDOM, {NAN, 0.0}, 1, "ValueError: math domain error"},
        {EDOM, {1.0, 2.0}, 2, "ValueError: math domain error"},
        {ERANGE, {inf, 0.0}, 1, "OverflowError: math range error"},
        {ERANGE, {1.0, -inf}, 2, "OverflowError: math range error"},
        {0, {-inf, 0.0}, 1, "OverflowError: math range error"},
        {0, {0.0, NAN}, 2, "OverflowError: math range error"},
        /* An underflow leaves a finite result, which stands. */
        {ERANGE, {0.0, 0.0}, 2, ""},
        {ERANGE, {4.9e-324, 0.0}, 1, ""},
    };
    for (const auto &c : cases) {
        errno = c.error;
        int ok = kv_math_check(c.results, c.count);
        EXPECT_EQ(ok, c.expected[0] == '\0' ? 1 : 0) << c.expected;
        EXPECT_EQ(take_error(), c.expected);
    }
}

TEST(MathErrors, OtherErrorNumbersBecomeValueErrorFromErrno) {
    double result = 2.0;
    errno = EBADF;
    EXPECT_EQ(kv_math_check(&result, 1), 0);
    EXPECT_EQ(take_error(),
              "ValueError: (" + std::to_string(EBADF) + ", '" + strerror(EBADF) + "')");
}
