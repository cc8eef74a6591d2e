/* The engine interface of the pcre module where no script reaches it:
 * null and foreign arguments, the offset vector size, and the place of the
 * error offset. */
#include <string.h>

#include "kv_test_env.h"
#include "modules/pcre_engine.h"

namespace {

// Supplies real places for the message and the offset, because a null offset place is itself an
// error, and then drops both. A caller sees just null or a pattern, which it must release with
// kvpcre_free.
KvPcre *compile(const char *pattern, int options = 0) {
    const char *message = nullptr;
    int offset = -1;
    return kvpcre_compile(pattern, (int)strlen(pattern), options, &message, &offset, nullptr);
}

TEST(PcreEngine, CompileWithoutAnOffsetPlace) {
    const char *message = nullptr;
    EXPECT_EQ(kvpcre_compile("a", 1, 0, &message, nullptr, nullptr), nullptr);
    EXPECT_STREQ(message, "erroffset passed as NULL");
}

TEST(PcreEngine, InfoAndStudyCheckTheirArgument) {
    EXPECT_EQ(kvpcre_info(nullptr, nullptr, nullptr), -3);
    KvPcre *re = compile("(a)(b(c))");
    ASSERT_NE(re, nullptr);
    EXPECT_EQ(kvpcre_info(re, nullptr, nullptr), 3);
    const char *message = "unset";
    // The message starts as "unset" so that finding null afterwards proves the call wrote it.
    // Study returns null here as well as on a bad argument, so the message alone tells the two
    // apart.
    EXPECT_EQ(kvpcre_study(re, 0, &message), nullptr);
    EXPECT_EQ(message, nullptr);
    EXPECT_EQ(kvpcre_study(nullptr, 0, &message), nullptr);
    EXPECT_STREQ(message, "argument is not a compiled regular expression");
    kvpcre_free(re);
}

TEST(PcreEngine, ExecReturnCodes) {
    KvPcre *re = compile("(a)(b)?");
    ASSERT_NE(re, nullptr);
    int v[200];
    // The result is the highest group that matched plus one: in "xa" the optional (b) takes no
    // part, giving 2, while "xab" gives 3. The vector holds start and end pairs, the whole match
    // first.
    EXPECT_EQ(kvpcre_exec(re, nullptr, "xa", 2, 0, 0, v, 200), 2);
    EXPECT_EQ(v[0], 1);
    EXPECT_EQ(v[1], 2);
    EXPECT_EQ(v[2], 1);
    EXPECT_EQ(v[3], 2);
    EXPECT_EQ(kvpcre_exec(re, nullptr, "xab", 3, 0, 0, v, 200), 3);
    EXPECT_EQ(kvpcre_exec(re, nullptr, "xy", 2, 0, 0, v, 200), -1);
    EXPECT_EQ(kvpcre_exec(nullptr, nullptr, "a", 1, 0, 0, v, 200), -3);
    EXPECT_EQ(kvpcre_exec(re, nullptr, nullptr, 1, 0, 0, v, 200), -3);
    EXPECT_EQ(kvpcre_exec(re, nullptr, "a", 1, 0, 0x40, v, 200), -4);
    EXPECT_EQ(kvpcre_exec(re, nullptr, "a", 1, 0, 0x200, v, 200), -4);
    /* room for fewer pairs than the pattern has groups */
    EXPECT_EQ(kvpcre_exec(re, nullptr, "a", 1, 0, 0, v, 4), 0);
    kvpcre_free(re);
}

TEST(PcreEngine, ErrorOffsetsPointAtTheFault) {
    struct Case {
        const char *pattern;
        const char *message;
    } cases[] = {
        {"ab)", "unmatched brackets"},
        {"a{3,2}", "numbers out of order in {} quantifier"},
        {"xy[z", "missing terminating ] for character class"},
        {"a**", "nothing to repeat"},
    };
    for (const Case &c : cases) {
        const char *message = nullptr;
        int offset = -1;
        int n = (int)strlen(c.pattern);
        EXPECT_EQ(kvpcre_compile(c.pattern, n, 0, &message, &offset, nullptr), nullptr);
        EXPECT_STREQ(message, c.message) << c.pattern;
        // The offset starts at -1, so a compile that fails without storing it misses the lower
        // bound. The pattern length itself is accepted, one past the last character.
        EXPECT_GE(offset, 0) << c.pattern;
        EXPECT_LE(offset, n) << c.pattern;
    }
}

} // namespace
