/* The % operator on strings: conversions, flags, width and precision, "*",
 * named specifications, the argument rules and every error. */
#include <initializer_list>
#include <string>
#include <utility>

#include "kv_test_env.h"
#include "objects/ref.h"

using kv::ObjRef;
using kvtest::take_error;
using kvtest::text;

namespace {

/* Builders for arguments; each returns a new reference, and the container
 * builders take over the references they are given. */
KvObject *I(int32_t v) {
    return int_from_long(v);
}
KvObject *F(double v) {
    return float_from_double(v);
}
// The length is passed explicitly, so embedded NUL bytes survive: the "[%s]" row hands over the
// three bytes a, NUL, b and expects five bytes back.
KvObject *S(const std::string &s) {
    return string_from_size(s.data(), (int)s.size());
}
// None is a shared object, so its count goes up before it is handed out; the caller then releases
// it like a freshly built argument.
KvObject *N() {
    KV_INCREF(Kv_None);
    return Kv_None;
}
// Makes a tuple of exactly the listed items; an empty list gives the empty tuple, which is how the
// tables say "no arguments". tuple_set_item takes over each reference, so nothing is released
// here.
KvObject *T(std::initializer_list<KvObject *> items) {
    KvObject *t = tuple_new((int)items.size());
    int i = 0;
    for (KvObject *item : items)
        tuple_set_item(t, i++, item);
    return t;
}
KvObject *D(std::initializer_list<std::pair<const char *, KvObject *>> entries) {
    KvObject *d = dict_new();
    for (auto [key, value] : entries) {
        dict_set_item_string(d, key, value);
        // Storing a value in the dictionary does not use up the caller's reference, unlike filling
        // a tuple slot. Dropping it here leaves the dictionary as the holder, so the value goes
        // away together with it.
        KV_DECREF(value);
    }
    return d;
}

/* Its str() is an int. */
KvTypeObject BadStrType = {KV_TYPE_HEAD .name = "badstr", .basic_size = sizeof(KvObject),
                           .dealloc = [](KvObject *o) { kv_free(o); },
                           .str = [](KvObject *) { return int_from_long(7); }};

/* The formatted text, or "error: Name: message". */
std::string format(const std::string &fmt, KvObject *args_new_ref) {
    ObjRef f(S(fmt));
    // Taking ownership before the first check means the argument is released on each return path
    // below, including a failed setup.
    ObjRef args(args_new_ref);
    // A builder that failed gets its own prefix, so it cannot pass for an error raised by
    // string_format, which the Errors table would accept.
    if (!f || !args) return "setup failed: " + take_error();
    ObjRef r(string_format(f.get(), args.get()));
    if (!r) return "error: " + take_error();
    // A successful call must leave no error behind. If one is pending, the returned text matches
    // no expected value in the tables, so the row fails even when the formatted text is right.
    std::string pending = take_error();
    if (!pending.empty()) return "result with error set: " + pending;
    return text(r.get());
}

// One row of the Conversions and Errors tables. In the second table the expected text leaves out
// the "error: " prefix.
struct Case {
    const char *fmt;
    // A function instead of a ready object: the argument is built when its row runs, and format()
    // consumes the new reference. The lambdas in the tables capture nothing, which is what lets
    // them convert to this plain pointer.
    KvObject *(*args)();
    // A std::string because some results contain a NUL byte, such as "%c" with 0, and a C string
    // would end there.
    std::string expected;
};

} // namespace

// Precision pads the digits before the width pads the field: for "%05.3d" and -7 the digits become
// 007, the sign goes in front, and the whole is -0007. "%c" keeps the low byte of an int, so 321
// gives 321 - 256 = 65, an A. Float precision stops at 50 digits, and 1e60 switches "%f" to
// exponent form while 1e20 is still written out. A "*" width of -5 adds no padding on either side.
// Parentheses inside a key nest, so "%(a(b))s" looks up "a(b)".
TEST(StringFormat, Conversions) {
    // clang-format off
    const Case cases[] = {
        // Integers, signs and fill.
        {"%d", [] { return I(5); }, "5"},
        {"%i", [] { return I(7); }, "7"},
        {"%5d", [] { return I(5); }, "    5"},
        {"%-5d|", [] { return I(5); }, "5    |"},
        {"%05d", [] { return I(-42); }, "-0042"},
        {"%5d", [] { return I(-42); }, "  -42"},
        {"%-6d|", [] { return I(-42); }, "-42   |"},
        {"%+d", [] { return I(3); }, "+3"},
        {"% d", [] { return I(3); }, " 3"},
        {"% d", [] { return I(-3); }, "-3"},
        {"%+5d", [] { return I(3); }, "   +3"},
        {"%+05d", [] { return I(42); }, "+0042"},
        {"%-05d|", [] { return I(3); }, "3    |"},
        {"%1d", [] { return I(-123); }, "-123"},
        {"%.3d", [] { return I(7); }, "007"},
        {"%5.3d", [] { return I(7); }, "  007"},
        {"%05.3d", [] { return I(-7); }, "-0007"},
        {"%.0d|", [] { return I(0); }, "|"},
        {"%ld %hd %Ld", [] { return T({I(1), I(2), I(3)}); }, "1 2 3"},
        {"%d", [] { return I(2147483647); }, "2147483647"},
        {"%d", [] { return I(-2147483647 - 1); }, "-2147483648"},
        {"%d", [] { return F(3.7); }, "3"},
        // Unsigned, octal and hexadecimal of the 32-bit value.
        {"%u", [] { return I(-1); }, "4294967295"},
        {"%x", [] { return I(-1); }, "ffffffff"},
        {"%X", [] { return I(48879); }, "BEEF"},
        {"%o", [] { return I(8); }, "10"},
        {"%#o", [] { return I(8); }, "010"},
        {"%#x", [] { return I(255); }, "0xff"},
        {"%#08x", [] { return I(255); }, "0x0000ff"},
        {"%#08X", [] { return I(255); }, "0X0000FF"},
        {"%#8x", [] { return I(255); }, "    0xff"},
        {"%#-8x|", [] { return I(255); }, "0xff    |"},
        {"%#03x", [] { return I(255); }, "0xff"},
        {"%+x", [] { return I(255); }, "ff"},
        // Floats.
        {"%f", [] { return F(1.5); }, "1.500000"},
        {"%.2f", [] { return F(3.14159); }, "3.14"},
        {"%10.3f", [] { return F(-3.14159); }, "    -3.142"},
        {"%010.3f", [] { return F(-3.14159); }, "-00003.142"},
        {"%-8.1f|", [] { return F(2.26); }, "2.3     |"},
        {"%+.1f", [] { return F(2.26); }, "+2.3"},
        {"% f", [] { return I(1); }, " 1.000000"},
        {"%e", [] { return F(12345.678); }, "1.234568e+04"},
        {"%E", [] { return F(12345.678); }, "1.234568E+04"},
        {"%g", [] { return F(0.0001); }, "0.0001"},
        {"%g", [] { return F(1e-5); }, "1e-05"},
        {"%G", [] { return F(1e-5); }, "1E-05"},
        {"%#g", [] { return F(1.0); }, "1.00000"},
        {"%#.0f", [] { return F(1.0); }, "1."},
        {"%.0f", [] { return F(1e20); }, "100000000000000000000"},
        {"%f", [] { return F(1e60); }, "1e+60"},
        {"%.3f", [] { return F(-1e60); }, "-1e+60"},
        {"%.60f",
         [] { return F(1.0); },
         "1." + std::string(50, '0')},
        // Strings and characters.
        {"%s", [] { return S("abc"); }, "abc"},
        {"%.3s", [] { return S("abcdef"); }, "abc"},
        {"%.0s|", [] { return S("abc"); }, "|"},
        {"%.10s", [] { return S("abc"); }, "abc"},
        {"%5s", [] { return S("ab"); }, "   ab"},
        {"%-5s|", [] { return S("ab"); }, "ab   |"},
        {"%05s", [] { return S("ab"); }, "   ab"},
        {"%+s", [] { return S("-1"); }, "-1"},
        {"%s", [] { return I(42); }, "42"},
        {"[%s]", [] { return S(std::string("a\0b", 3)); }, std::string("[a\0b]", 5)},
        {"%c", [] { return S("x"); }, "x"},
        {"%c", [] { return I(65); }, "A"},
        {"%c", [] { return I(321); }, "A"},
        {"%3c", [] { return S("x"); }, "  x"},
        {"%c", [] { return I(0); }, std::string("\0", 1)},
        // The percent sign takes no argument but does take a width.
        {"100%%", [] { return T({}); }, "100%"},
        {"%5%", [] { return T({}); }, "    %"},
        {"%-5%|", [] { return T({}); }, "%    |"},
        {"%s%%", [] { return S("x"); }, "x%"},
        {"", [] { return T({}); }, ""},
        {"no specs", [] { return T({}); }, "no specs"},
        // Width and precision from the arguments.
        {"%*d", [] { return T({I(5), I(3)}); }, "    3"},
        {"%-*d|", [] { return T({I(4), I(3)}); }, "3   |"},
        {"%*d", [] { return T({I(-5), I(3)}); }, "3"},
        {"%.*f", [] { return T({I(2), F(3.14159)}); }, "3.14"},
        {"%*.*s", [] { return T({I(6), I(2), S("abcdef")}); }, "    ab"},
        // Tuples and single arguments.
        {"%s and %s", [] { return T({S("this"), S("that")}); }, "this and that"},
        {"%d-%d-%d", [] { return T({I(1), I(2), I(3)}); }, "1-2-3"},
        {"%s", [] { return T({T({I(1), I(2)})}); }, "(1, 2)"},
        {"%s", [] { return T({S("only")}); }, "only"},
        // Named specifications.
        {"%(name)s is %(age)d", [] { return D({{"name", S("Bob")}, {"age", I(30)}}); },
         "Bob is 30"},
        {"%(x)s%(x)s", [] { return D({{"x", S("ab")}}); }, "abab"},
        {"%(a(b))s", [] { return D({{"a(b)", I(1)}}); }, "1"},
        {"%(x)5d|%(x)-5d|", [] { return D({{"x", I(42)}}); }, "   42|42   |"},
        {"%(x)%", [] { return D({{"x", I(1)}}); }, "%"},
        {"plain", [] { return D({{"x", I(1)}}); }, "plain"},
        {"%%", [] { return D({}); }, "%"},
    };
    // clang-format on
    for (const Case &c : cases) {
        // The argument is created within this call and its reference passes straight to format(),
        // so the loop has nothing to release. The format is added to the message because a failure
        // would otherwise not tell which row it came from.
        EXPECT_EQ(format(c.fmt, c.args()), c.expected) << "format: " << c.fmt;
    }
}

// The rows also fix the order of the checks. "%y" with an empty tuple reports the missing
// argument, while the same format with an int gets as far as the bad character. Parentheses in a
// key are counted, so "%(a(b)s" is an incomplete key even though the dictionary holds "a(b". A
// lone int left unused is an error, as with "hello" and 5, whereas the Conversions table lets an
// unused dictionary pass.
TEST(StringFormat, Errors) {
    // clang-format off
    const Case cases[] = {
        {"%(a)s", [] { return T({I(1)}); }, "TypeError: format requires a mapping"},
        {"%(a)s", [] { return S("x"); }, "TypeError: format requires a mapping"},
        {"%(a", [] { return D({}); }, "ValueError: incomplete format key"},
        {"%(a(b)s", [] { return D({{"a(b", I(1)}}); }, "ValueError: incomplete format key"},
        {"%*d", [] { return T({S("5"), I(1)}); }, "TypeError: * wants int"},
        {"%.*d", [] { return T({F(1.0), I(1)}); }, "TypeError: * wants int"},
        {"%", [] { return T({}); }, "ValueError: incomplete format"},
        {"abc%", [] { return T({}); }, "ValueError: incomplete format"},
        {"%-", [] { return T({}); }, "ValueError: incomplete format"},
        {"%5", [] { return T({I(1)}); }, "ValueError: incomplete format"},
        {"%5.2l", [] { return T({I(1)}); }, "ValueError: incomplete format"},
        {"%(a)", [] { return D({{"a", I(1)}}); }, "ValueError: incomplete format"},
        {"%s %s", [] { return S("x"); }, "TypeError: not enough arguments for format string"},
        {"%s", [] { return T({}); }, "TypeError: not enough arguments for format string"},
        {"%*d", [] { return T({I(5)}); }, "TypeError: not enough arguments for format string"},
        {"%y", [] { return T({}); }, "TypeError: not enough arguments for format string"},
        {"%(a)s %s", [] { return D({{"a", I(1)}}); },
         "TypeError: not enough arguments for format string"},
        {"%s", [] { return T({I(1), I(2)}); }, "TypeError: not all arguments converted"},
        {"hello", [] { return I(5); }, "TypeError: not all arguments converted"},
        {"%d", [] { return S("x"); }, "TypeError: int argument required"},
        {"%x", [] { return T({N()}); },
         "TypeError: int argument required"},
        {"%(a)d", [] { return D({{"a", S("x")}}); }, "TypeError: int argument required"},
        {"%f", [] { return S("x"); }, "TypeError: float argument required"},
        {"%g", [] { return T({T({})}); }, "TypeError: float argument required"},
        {"%c", [] { return S("xy"); }, "TypeError: %c requires int or char"},
        {"%c", [] { return S(""); }, "TypeError: %c requires int or char"},
        {"%c", [] { return T({T({})}); }, "TypeError: %c requires int or char"},
        {"%y", [] { return I(1); }, "ValueError: unsupported format character 'y' (0x79)"},
        {"%r", [] { return I(1); }, "ValueError: unsupported format character 'r' (0x72)"},
        {"%5.2q", [] { return I(1); }, "ValueError: unsupported format character 'q' (0x71)"},
        {"%s", [] { return object_new(&BadStrType); },
         "TypeError: %s argument has non-string str()"},
        // Results beyond the length limit.
        {"%32768s", [] { return S(""); }, "MemoryError"},
        {"%99999999999999999999d", [] { return I(1); }, "MemoryError"},
        {"%.40000d", [] { return I(1); }, "MemoryError"},
        {"%*s", [] { return T({I(2147483647), S("")}); }, "MemoryError"},
    };
    // clang-format on
    for (const Case &c : cases) {
        std::string got = format(c.fmt, c.args());
        std::string want = "error: " + c.expected;
        // For MemoryError the start of the text is enough: rfind with position 0 can match at the
        // beginning alone, so whatever follows the name is free to vary. The other rows need the
        // full message.
        if (c.expected == "MemoryError")
            EXPECT_EQ(got.rfind(want, 0), 0u) << "format: " << c.fmt << " gave " << got;
        else
            EXPECT_EQ(got, want) << "format: " << c.fmt;
    }
}

// A failed lookup must come through as the dictionary's own KeyError and not be replaced by one of
// the formatter's messages.
TEST(StringFormat, MissingKeyIsTheMappingsError) {
    std::string got = format("%(missing)s", D({{"a", I(1)}}));
    // The prefix alone is compared, which leaves the wording after the name to the dictionary.
    EXPECT_EQ(got.rfind("error: KeyError", 0), 0u) << got;
}

TEST(StringFormat, BadInternalArguments) {
    ObjRef fmt(S("%s")), one(I(1));
    // A format object that is not a string is refused, here an int.
    EXPECT_EQ(string_format(one.get(), one.get()), nullptr);
    EXPECT_EQ(take_error(), "SystemError: bad argument to internal function");
    // A null argument object is refused too, even with a valid format; a call without arguments
    // has to pass an empty tuple instead.
    EXPECT_EQ(string_format(fmt.get(), nullptr), nullptr);
    EXPECT_EQ(take_error(), "SystemError: bad argument to internal function");
}

TEST(StringFormat, LongResultsGrowTheBuffer) {
    // 100 arguments of 300 bytes each: far beyond the first allocation.
    std::string fmt, expected;
    // Held as a raw pointer because format() takes the tuple over at the end of the loop's work;
    // releasing it here as well would drop it twice.
    KvObject *args = tuple_new(100);
    for (int i = 0; i < 100; i++) {
        // The letter changes from one piece to the next, so pieces that were swapped or
        // overwritten while the buffer grew would show up. The letters start again at a when i is
        // 26.
        std::string piece(300, (char)('a' + i % 26));
        fmt += "%s";
        expected += piece;
        tuple_set_item(args, i, S(piece));
    }
    // 100 times 300 is 30000 bytes, below the 32767 that the next check shows to fit, so this
    // exercises growth without touching the limit.
    EXPECT_EQ(format(fmt, args), expected);

    // Exactly the limit fits.
    EXPECT_EQ(format("%32767s", S("end")), std::string(32764, ' ') + "end");
    // Here the argument's own length reaches the limit, with no padding involved.
    EXPECT_EQ(format("%s", S(std::string(KV_INDEX_MAX, 'q'))), std::string(KV_INDEX_MAX, 'q'));
    // One literal character after a full-length argument goes past the limit, so the length check
    // has to count literal text as well as converted arguments.
    std::string got = format("%s!", S(std::string(KV_INDEX_MAX, 'q')));
    EXPECT_EQ(got.rfind("error: MemoryError", 0), 0u);
}
