/* The marshal format: the exact bytes of each type code, round trips of
 * every marshallable type, bad and truncated data (read from exact-size heap
 * copies, so that any look outside the data is caught), the nesting guard,
 * the stream forms, compiled module files and the marshal module as scripts
 * call it. */
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utime.h>

#if defined(__SANITIZE_ADDRESS__)
/* The address sanitizer's heap statistics (its runtime provides them). */
extern "C" size_t __sanitizer_get_current_allocated_bytes(void);
#endif

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "builtins/bltinmodule.h"
#include "kavra/grammar.h"
#include "kavra/marshal.h"
#include "kv_test_env.h"
#include "objects/ref.h"

using kv::ObjRef;
using kvtest::repr;
using kvtest::take_error;

namespace {

// The length is passed in rather than found with strlen, so zero bytes inside the data survive.
// BYTES hands over sizeof minus one, which drops only the literal's terminator: BYTES("\x00") is a
// string of one byte. It works on literals alone, since sizeof a pointer would give the pointer's
// size.
std::string B(const char *s, size_t n) {
    return std::string(s, n);
}
#define BYTES(lit) B(lit, sizeof(lit) - 1)

/* The marshalled form of v, or "<Error: message>". */
std::string dumps(KvObject *v) {
    // A failed write gives a null result with an error pending. Wrapping the message in angle
    // brackets lets one string comparison check either the bytes or the failure.
    ObjRef s(KvMarshal_WriteToString(v));
    if (!s) return "<" + take_error() + ">";
    return kvtest::text(s.get());
}

/* Reads one object from an exact-size heap copy of the data. */
ObjRef loads(const std::string &data) {
    // A std::string keeps a terminator behind its data, so a read one byte too far would go
    // unnoticed there. The heap block ends exactly where the data ends. Empty data still gets a
    // block of one byte, with the length passed as 0. The copy is freed on return, so the result
    // must not point into it.
    std::unique_ptr<char[]> copy(new char[data.size() ? data.size() : 1]);
    memcpy(copy.get(), data.data(), data.size());
    return ObjRef(KvMarshal_ReadFromBytes(copy.get(), (long)data.size()));
}

// Builds an arbitrary-precision long from decimal text, which marshals under the code "l", while
// int_from_long gives a plain int under "i". The value 1 therefore has two different marshalled
// forms in the tables below.
ObjRef long_of(const char *text) {
    return ObjRef(long_from_text(text, nullptr, 10));
}

// Two digits, a space and the terminator fill the four bytes of buf. The loop variable must be
// unsigned: a signed 0xff would be widened to -1 and would print as ffffffff, cut short by the
// buffer.
std::string hex(const std::string &s) {
    std::string out;
    char buf[4];
    for (unsigned char c : s) {
        snprintf(buf, sizeof buf, "%02x ", c);
        out += buf;
    }
    return out;
}

// Takes the size from the std::string, so embedded zero bytes are kept. string_from_text gets no
// length and is used here only for plain names.
ObjRef str(const std::string &s) {
    return ObjRef(string_from_size(s.data(), (int)s.size()));
}

// Builds a code object field by field without the compiler, so a test can choose values that no
// source text would give. The four strings made here are released on return, so the code object
// has to hold its own references. The three tuples stay owned by the caller.
ObjRef make_code(int argcount, int nlocals, int stacksize, int flags, const std::string &code,
                 KvObject *consts, KvObject *names, KvObject *varnames, const char *filename,
                 const char *name, int firstlineno, const std::string &lnotab) {
    ObjRef c(str(code)), f(string_from_text(filename)), n(string_from_text(name)), l(str(lnotab));
    return ObjRef((KvObject *)KvCode_Create(argcount, nlocals, stacksize, flags, c.get(), consts,
                                            names, varnames, f.get(), n.get(), firstlineno,
                                            l.get()));
}

/* Runs fn on a thread with a stack large enough for the nesting guard's
 * full depth (the interpreter's own stack is sized the same way). */
void on_big_stack(void (*fn)()) {
    // 512 << 20 is 512 MiB, and the cast comes first so that the shift is done in size_t. fn
    // travels through the void pointer argument, so only a plain function or a lambda without
    // captures can be passed. The join keeps the caller waiting until the checks in fn are done.
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setstacksize(&attr, (size_t)512 << 20);
    pthread_t t;
    ASSERT_EQ(pthread_create(
                  &t, &attr,
                  [](void *p) -> void * {
                      ((void (*)())p)();
                      return nullptr;
                  },
                  (void *)fn),
              0);
    pthread_join(t, nullptr);
    pthread_attr_destroy(&attr);
}

} // namespace

/* ---- exact bytes ------------------------------------------------------------ */

TEST(Marshal, ExactBytesOfEachTypeCode) {
    // The dictionary has a single pair because the order in which several pairs are written is not
    // fixed, and the row below compares exact bytes.
    ObjRef one_pair(Kv_BuildValue("{ii}", 1, 2)), text(str("abcdef"));
    // Integers and counts are four bytes, low byte first, while a float is a one-byte length and
    // its text. Some literals are split because a hex escape takes in every hex digit after it:
    // "\x03" followed directly by "1.0" would read as the single escape \x031. A minus sign ends
    // the escape, so "\x04-2.0" needs no split.
    struct Row {
        ObjRef value;
        std::string bytes;
    } rows[] = {
        {ObjRef::borrowed(Kv_None), "N"},
        {ObjRef::borrowed(Kv_Ellipsis), "."},
        {ObjRef(int_from_long(1)), BYTES("i\x01\x00\x00\x00")},
        {ObjRef(int_from_long(-1)), BYTES("i\xff\xff\xff\xff")},
        {ObjRef(int_from_long(0x7fffffff)), BYTES("i\xff\xff\xff\x7f")},
        {ObjRef(int_from_long(INT32_MIN)), BYTES("i\x00\x00\x00\x80")},
        {ObjRef(int_from_long(0x12345678)), BYTES("i\x78\x56\x34\x12")},
        {long_of("0"), BYTES("l\x00\x00\x00\x00")},
        {long_of("1"), BYTES("l\x01\x00\x00\x00\x01\x00")},
        /* 32768 = digits 0, 1; negative numbers carry the sign on the count */
        {long_of("-32768"), BYTES("l\xfe\xff\xff\xff\x00\x00\x01\x00")},
        {long_of("32767"), BYTES("l\x01\x00\x00\x00\xff\x7f")},
        /* 2**30 */
        {long_of("1073741824"), BYTES("l\x03\x00\x00\x00\x00\x00\x00\x00\x01\x00")},
        {ObjRef(float_from_double(1.0)), BYTES("f\x03"
                                               "1.0")},
        {ObjRef(float_from_double(-2.0)), BYTES("f\x04-2.0")},
        {ObjRef(float_from_double(0.1)), BYTES("f\x03"
                                               "0.1")},
        {ObjRef(float_from_double(-2.5)), BYTES("f\x04-2.5")},
        /* an exponent needs no appendix */
        {ObjRef(float_from_double(1e100)), BYTES("f\x06"
                                                 "1e+100")},
        {ObjRef(float_from_double(123456789012345.0)), BYTES("f\x11"
                                                             "1.23456789012e+14")},
        {ObjRef(float_from_double(1.0 / 3.0)), BYTES("f\x0e"
                                                     "0.333333333333")},
        {ObjRef(complex_from_doubles(1.0, -2.5)), BYTES("x\x03"
                                                        "1.0\x04-2.5")},
        {ObjRef(complex_from_doubles(0.0, 1e-5)), BYTES("x\x03"
                                                        "0.0\x05"
                                                        "1e-05")},
        {str(""), BYTES("s\x00\x00\x00\x00")},
        {str(BYTES("a\0b")), BYTES("s\x03\x00\x00\x00"
                                   "a\0b")},
        {ObjRef(tuple_new(0)), BYTES("(\x00\x00\x00\x00")},
        {ObjRef(Kv_BuildValue("(iO)", 1, Kv_None)), BYTES("(\x02\x00\x00\x00i\x01\x00\x00\x00N")},
        {ObjRef(list_new(0)), BYTES("[\x00\x00\x00\x00")},
        {ObjRef(Kv_BuildValue("[s]", "ab")), BYTES("[\x01\x00\x00\x00s\x02\x00\x00\x00"
                                                   "ab")},
        {ObjRef(dict_new()), "{0"},
        {ObjRef::borrowed(one_pair.get()), BYTES("{i\x01\x00\x00\x00i\x02\x00\x00\x00"
                                                 "0")},
        /* any other single-segment read buffer is written as a string */
        {ObjRef(buffer_from_object(text.get(), 1, 3)), BYTES("s\x03\x00\x00\x00"
                                                             "bcd")},
    };
    for (Row &row : rows) {
        // A null value would marshal as "0", so a row whose constructor failed must stop the test
        // here, before its bytes are compared.
        ASSERT_TRUE(row.value) << take_error();
        EXPECT_EQ(hex(dumps(row.value.get())), hex(row.bytes)) << repr(row.value.get());
    }
    /* the null object is the end-of-dictionary code */
    EXPECT_EQ(dumps(nullptr), "0");
}

TEST(Marshal, ExactBytesOfACodeObject) {
    ObjRef consts(Kv_BuildValue("(O)", Kv_None)), names(tuple_new(0)),
        varnames(Kv_BuildValue("(s)", "x"));
    ObjRef co = make_code(1, 1, 2, 3, BYTES("d\x00\x00S"), consts.get(), names.get(),
                          varnames.get(), "f.kv", "g", 7, BYTES("\x03\x01"));
    ASSERT_TRUE(co) << take_error();
    // The four leading numbers take two bytes each, low byte first, unlike the four-byte counts of
    // strings and tuples. Then come code, constants, names, variable names, file name and name,
    // then the first line as two more bytes, and last the line table.
    std::string expected = BYTES("c\x01\x00\x01\x00\x02\x00\x03\x00"
                                 "s\x04\x00\x00\x00"
                                 "d\x00\x00S"
                                 "(\x01\x00\x00\x00N"
                                 "(\x00\x00\x00\x00"
                                 "(\x01\x00\x00\x00s\x01\x00\x00\x00x"
                                 "s\x04\x00\x00\x00"
                                 "f.kv"
                                 "s\x01\x00\x00\x00g"
                                 "\x07\x00"
                                 "s\x02\x00\x00\x00\x03\x01");
    EXPECT_EQ(hex(dumps(co.get())), hex(expected));
}

TEST(Marshal, TheHelloWorldCodeObject) {
    /* The code object that the frozen hello modules hold, in the layout the
     * format gives it. */
    std::string code = {(char)LINE_NUMBER,
                        0,
                        0,
                        (char)LINE_NUMBER,
                        1,
                        0,
                        (char)CONST_LOAD,
                        0,
                        0,
                        (char)PRINT_VALUE,
                        (char)PRINT_EOL,
                        (char)CONST_LOAD,
                        1,
                        0,
                        (char)FRAME_RETURN};
    // Four of the instructions carry a two-byte argument and take 3 bytes each, and three stand
    // alone: 4 * 3 + 3 = 15. The same 15 appears as \x0f in the length of the code string below.
    ASSERT_EQ(code.size(), 15u);
    ObjRef consts(Kv_BuildValue("(sO)", "Hello world...", Kv_None)), empty(tuple_new(0));
    ObjRef co = make_code(0, 0, 1, 0, code, consts.get(), empty.get(), empty.get(), "hello.kvs",
                          "?", 1, "");
    ASSERT_TRUE(co) << take_error();
    // The code string is spliced in from the opcode constants, so the expected bytes follow their
    // values. Only the layout around it is spelled out: \x0e is the 14 bytes of "Hello world..."
    // and \x09 the 9 bytes of "hello.kvs".
    std::string expected = BYTES("c\x00\x00\x00\x00\x01\x00\x00\x00"
                                 "s\x0f\x00\x00\x00") +
                           code +
                           BYTES("(\x02\x00\x00\x00s\x0e\x00\x00\x00"
                                 "Hello world...N"
                                 "(\x00\x00\x00\x00(\x00\x00\x00\x00"
                                 "s\x09\x00\x00\x00hello.kvs"
                                 "s\x01\x00\x00\x00?"
                                 "\x01\x00"
                                 "s\x00\x00\x00\x00");
    std::string got = dumps(co.get());
    EXPECT_EQ(hex(got), hex(expected));
    // Reading back checks the reader against bytes already compared with a fixed layout, so a
    // matching mistake in the writer and the reader cannot hide.
    ObjRef back = loads(got);
    ASSERT_TRUE(back && KvCode_Check(back.get())) << take_error();
    EXPECT_EQ(object_compare(back.get(), co.get()), 0);
}

/* ---- round trips ------------------------------------------------------------ */

TEST(Marshal, RoundTripsOfEveryType) {
    // With its five bytes of code and length this string takes 20005 bytes, below the 32767 that
    // the string form can return. The zero byte at index 7 would cut it short if any step treated
    // it as C text.
    std::string big(20000, 'z');
    big[7] = '\0';
    std::vector<ObjRef> values;
    values.push_back(ObjRef::borrowed(Kv_None));
    values.push_back(ObjRef::borrowed(Kv_Ellipsis));
    for (int32_t i : {0, 1, -1, 99, 100, -2, 32767, -32768, 65536, INT32_MAX, INT32_MIN})
        values.push_back(ObjRef(int_from_long(i)));
    // These values sit on both sides of the digit and word limits: 32767 fits one 15-bit digit,
    // 32768 needs two, and 2147483648 is one more than a 32-bit int can hold. The 39-digit number
    // is 2**128.
    for (const char *t : {"0", "1", "-1", "32767", "32768", "-32769", "2147483648", "-2147483649",
                          "340282366920938463463374607431768211456",
                          "-99999999999999999999999999999999999999999999999999999999999"})
        values.push_back(long_of(t));
    // Each of these can be written in twelve significant digits or fewer, so the text form gives
    // back the same double. Values that lose digits have their own test below.
    for (double d : {0.0, 1.0, -1.0, 0.5, 1e100, -1e-100, 1e22, 123456.0})
        values.push_back(ObjRef(float_from_double(d)));
    values.push_back(ObjRef(complex_from_doubles(1.5, -0.25)));
    values.push_back(ObjRef(complex_from_doubles(0.0, 0.0)));
    for (const std::string &s : {std::string(), std::string("x"), BYTES("\0"), BYTES("a\0b\0"),
                                 std::string("\xff\x80\n"), big})
        values.push_back(str(s));
    values.push_back(ObjRef(Kv_BuildValue("()")));
    values.push_back(ObjRef(Kv_BuildValue("(i(s[])O)", 1, "a", Kv_None)));
    values.push_back(ObjRef(Kv_BuildValue("[i[s]d]", 3, "b", 2.5)));
    values.push_back(ObjRef(Kv_BuildValue("{sisOi(ii)}", "a", 1, "b", Kv_None, 3, 4, 5)));
    values.push_back(ObjRef(Kv_BuildValue("{}")));
    for (ObjRef &v : values) {
        ASSERT_TRUE(v) << take_error();
        std::string data = dumps(v.get());
        ObjRef back = loads(data);
        ASSERT_TRUE(back) << repr(v.get()) << ": " << take_error();
        // The type is compared on its own, so the test does not depend on whether object_compare
        // tells an int from a long of the same value.
        EXPECT_EQ(KV_TYPE(back.get()), KV_TYPE(v.get())) << repr(v.get());
        EXPECT_EQ(object_compare(back.get(), v.get()), 0)
            << repr(v.get()) << " came back as " << repr(back.get());
        /* what comes back marshals to the same bytes (a dictionary built
         * afresh may order its pairs differently) */
        if (!KvDict_Check(v.get())) {
            EXPECT_EQ(dumps(back.get()), data) << repr(v.get());
        }
    }
    /* a dictionary keeps every pair */
    ObjRef d(dict_new());
    // The keys run 0, 7, 14 up to 2093 and the values 0 down to -299. A pair of ints takes 10
    // bytes, so the dump is 300 * 10 + 2 = 3002 bytes and fits the string form.
    for (int i = 0; i < 300; i++) {
        ObjRef k(int_from_long(i * 7)), v(int_from_long(-i));
        ASSERT_EQ(dict_set_item(d.get(), k.get(), v.get()), 0);
    }
    ObjRef back = loads(dumps(d.get()));
    ASSERT_TRUE(back) << take_error();
    EXPECT_EQ(dict_size(back.get()), 300);
    EXPECT_EQ(object_compare(back.get(), d.get()), 0);
}

TEST(Marshal, FloatsKeepTwelveSignificantDigits) {
    // The second column is the double nearest to the twelve-digit text. 2.0 / 3.0 is written as
    // 0.666666666667, rounded up in the last place, and reads back as exactly that literal. This
    // is why the checks below ask for exact equality and not for a tolerance.
    struct Row {
        double value;
        double back;
    } rows[] = {
        {0.1, 0.1},
        {1.0 / 3.0, 0.333333333333},
        {2.0 / 3.0, 0.666666666667},
        {3.14159265358979, 3.14159265359},
        {1234567890123456789.0, 1.23456789012e18},
    };
    for (const Row &row : rows) {
        ObjRef f(float_from_double(row.value));
        ObjRef back = loads(dumps(f.get()));
        ASSERT_TRUE(back && KvFloat_Check(back.get())) << take_error();
        EXPECT_EQ(KV_FLOAT_VALUE(back.get()), row.back) << row.value;
    }
    // Both parts of a complex number go through the same twelve-digit text, and the sign of the
    // imaginary part is kept.
    ObjRef c(complex_from_doubles(1.0 / 3.0, -2.0 / 3.0));
    ObjRef back = loads(dumps(c.get()));
    ASSERT_TRUE(back && KvComplex_Check(back.get())) << take_error();
    EXPECT_EQ(((KvComplexObject *)back.get())->value.real, 0.333333333333);
    EXPECT_EQ(((KvComplexObject *)back.get())->value.imag, -0.666666666667);
}

TEST(Marshal, CompiledCodeRoundTripsWithItsLineTable) {
    // The source is chosen for variety: nested functions, a class, default and starred arguments,
    // a try block, and constants of the types string, float, long, complex and None. Its blank
    // lines make the line table skip lines.
    const char *source = "x = 1\n"
                         "\n"
                         "def f(a, b=2, *args, **kw):\n"
                         "    c = a + b\n"
                         "    def g(y):\n"
                         "        return y * 2.5\n"
                         "    return g(c), 'text', 10L, 1j, None\n"
                         "\n"
                         "class K:\n"
                         "    def m(self):\n"
                         "        try:\n"
                         "            pass\n"
                         "        finally:\n"
                         "            return {'a': (1, [2])}\n";
    ObjRef co((KvObject *)KvCompile_String(source, "src.kv", file_input));
    ASSERT_TRUE(co) << take_error();
    std::string data = dumps(co.get());
    ASSERT_EQ(data[0], 'c') << data;
    ObjRef back = loads(data);
    ASSERT_TRUE(back && KvCode_Check(back.get())) << take_error();
    /* every field, nested code objects included, through a second dump */
    EXPECT_EQ(dumps(back.get()), data);
    // A worklist takes the place of recursion over nested code objects. The raw pointers own
    // nothing. They stay valid because co and back hold the outermost objects, and those hold the
    // inner ones through their constants.
    std::vector<std::pair<KvCodeObject *, KvCodeObject *>> todo{
        {(KvCodeObject *)co.get(), (KvCodeObject *)back.get()}};
    int seen = 0;
    while (!todo.empty()) {
        // The pair is copied out, not bound by reference, because pop_back destroys the element on
        // the next line.
        auto [a, b] = todo.back();
        todo.pop_back();
        seen++;
        EXPECT_EQ(a->co_argcount, b->co_argcount);
        EXPECT_EQ(a->co_nlocals, b->co_nlocals);
        EXPECT_EQ(a->co_stacksize, b->co_stacksize);
        EXPECT_EQ(a->co_flags, b->co_flags);
        EXPECT_EQ(a->co_firstlineno, b->co_firstlineno);
        EXPECT_EQ(kvtest::text(a->co_code), kvtest::text(b->co_code));
        EXPECT_EQ(kvtest::text(a->co_lnotab), kvtest::text(b->co_lnotab));
        EXPECT_EQ(kvtest::text(a->co_filename), kvtest::text(b->co_filename));
        EXPECT_EQ(kvtest::text(a->co_name), kvtest::text(b->co_name));
        EXPECT_EQ(object_compare(a->co_names, b->co_names), 0);
        EXPECT_EQ(object_compare(a->co_varnames, b->co_varnames), 0);
        /* names read back are interned */
        for (int i = 0; i < KV_SIZE(b->co_names); i++) {
            // An interned string is recognised by its interned field pointing to the string
            // itself, so this checks the reader's result and not just equal text.
            auto *s = (KvStringObject *)KV_TUPLE_ITEM(b->co_names, i);
            EXPECT_EQ(s->interned, s);
        }
        for (int i = 0; i < KV_SIZE(a->co_consts); i++) {
            // Nested code objects go onto the worklist, so a difference is reported for the exact
            // field. Other constants are compared directly. The type check comes first, because
            // the casts on the pushed pair rely on both being code objects.
            KvObject *ca = KV_TUPLE_ITEM(a->co_consts, i), *cb = KV_TUPLE_ITEM(b->co_consts, i);
            ASSERT_EQ(KV_TYPE(ca), KV_TYPE(cb));
            if (KvCode_Check(ca))
                todo.push_back({(KvCodeObject *)ca, (KvCodeObject *)cb});
            else
                EXPECT_EQ(object_compare(ca, cb), 0) << repr(ca);
        }
        /* the line of each instruction offset */
        for (int off = 0; off < KV_STRING_SIZE(a->co_code); off++)
            EXPECT_EQ(KvCode_LineForOffset(a, off), KvCode_LineForOffset(b, off));
    }
    EXPECT_EQ(seen, 5); /* module, f, g, K, m */
}

TEST(Marshal, FirstLineAbove32767ReadsBack) {
    // The first line is stored in two bytes. 40000 is 0x9c40, which as a signed 16-bit number
    // would be -25536, so the check passes only if the field is read back as unsigned.
    ObjRef empty(tuple_new(0));
    ObjRef co =
        make_code(0, 0, 0, 0, "", empty.get(), empty.get(), empty.get(), "f.kv", "f", 40000, "");
    ASSERT_TRUE(co) << take_error();
    ObjRef back = loads(dumps(co.get()));
    ASSERT_TRUE(back) << take_error();
    EXPECT_EQ(((KvCodeObject *)back.get())->co_firstlineno, 40000);
}

TEST(Marshal, UnmarshallableObjectsAreMarkedAndRefused) {
    // A tuple holding a type object. Together with the bare type object below, it shows that the
    // refusal applies to a part deep inside a value as well as to the value itself.
    ObjRef builtin_fn(Kv_BuildValue("(O)", (KvObject *)&KvType_Type));
    EXPECT_EQ(dumps((KvObject *)&KvType_Type), "<ValueError: unmarshallable object>");
    EXPECT_EQ(dumps(builtin_fn.get()), "<ValueError: unmarshallable object>");
    /* the stream form goes on writing and marks the part with "?" */
    FILE *fp = tmpfile();
    ObjRef t(Kv_BuildValue("(OiO)", (KvObject *)&KvType_Type, 5, Kv_None));
    KvMarshal_WriteObject(t.get(), fp);
    EXPECT_EQ(KvErr_Pending(), nullptr);
    // The position right after the write is the number of bytes written, so it has to be taken
    // before the rewind. Here it is 5 for the tuple head, 1 for "?", 5 for the int and 1 for "N",
    // 12 in all.
    long n = ftell(fp);
    rewind(fp);
    std::string got(n, '\0');
    ASSERT_EQ(fread(got.data(), 1, got.size(), fp), got.size());
    fclose(fp);
    EXPECT_EQ(hex(got), hex(BYTES("(\x03\x00\x00\x00?i\x05\x00\x00\x00N")));
    /* and "?" does not read back */
    EXPECT_FALSE(loads(got));
    EXPECT_EQ(take_error(), "ValueError: bad marshal data");
}

TEST(Marshal, StringFormStopsAtTheStringLimit) {
    /* "s", the 4-byte length and the bytes: 32767 bytes in all fit */
    ObjRef fits(str(std::string(KV_INDEX_MAX - 5, 'a')));
    EXPECT_EQ(dumps(fits.get()).size(), (size_t)KV_INDEX_MAX);
    ObjRef over(str(std::string(KV_INDEX_MAX - 4, 'a')));
    EXPECT_EQ(dumps(over.get()), "<MemoryError>");
}

/* ---- bad data ---------------------------------------------------------------- */

TEST(Marshal, BadAndTruncatedData) {
    // The two messages mark two kinds of failure. EOFError means the data ended where an object or
    // its bytes were due. ValueError means the bytes were there but made no sense: an unknown type
    // code, or a count or digit out of range.
    const std::string eof = "EOFError: EOF read where object expected";
    const std::string bad = "ValueError: bad marshal data";
    // Counts are signed 32-bit numbers of at most 32767. \x00\x80\x00\x00 is 32768 and
    // \xff\xff\xff\xff is -1, and both are refused before any item is read. For a long the size
    // without its sign counts: \x00\x80\xff\xff is -32768, also one too many. \xff\x7f\x00\x00 is
    // 32767 and passes, so that row fails only when the items run out.
    struct Row {
        std::string data;
        std::string error;
    } rows[] = {
        {"", eof},
        {"Z", bad},
        {"?", bad},
        {BYTES("\x00"), bad},
        {BYTES("s\x05\x00\x00\x00"
               "ab"),
         eof},
        {BYTES("s\x01\x00\x00\x00"), eof},
        {BYTES("s\xff\xff\xff\xff"), bad},
        {BYTES("s\x00\x80\x00\x00"), bad}, /* 32768 bytes */
        {BYTES("s\x00\x00\x00\x80"
               "abc"),
         bad},
        {"s", bad}, /* the length reads as -1 */
        {BYTES("(\x00\x80\x00\x00"), bad},
        {BYTES("[\x00\x80\x00\x00N"), bad},
        {BYTES("(\xff\xff\xff\xff"), bad},
        {BYTES("(\xff\x7f\x00\x00"), eof}, /* 32767 items announced, none there */
        {BYTES("[\xff\x7f\x00\x00NN"), eof},
        {BYTES("(\x02\x00\x00\x00N"), eof},
        {BYTES("(\x02\x00\x00\x00NZ"), bad},
        {BYTES("l\x00\x80\x00\x00"), bad},
        {BYTES("l\x00\x80\xff\xff"), bad},
        {BYTES("l\x02\x00\x00\x00\x01\x00"), bad}, /* second digit reads as 0xffff */
        {BYTES("l\x01\x00\x00\x00\x00\x80"), bad}, /* not a 15-bit digit */
        {"f", eof},
        {BYTES("f\x05"
               "1.5"),
         eof},
        {BYTES("x\x03"
               "1.0"),
         eof},
        {BYTES("x\x03"
               "1.0\x02"
               "2"),
         eof},
        {"{", eof},
        {BYTES("{i\x01\x00\x00\x00"), eof},
        {BYTES("{NNZ"), bad},
        {"c", eof},
        {BYTES("c\x00\x00\x00\x00\x01\x00\x00\x00"), eof},
        {BYTES("\x63\x00\x00\x00\x00\x00\x00\x00\x00s\x00\x00\x00\x00"), eof},
    };
    for (const Row &row : rows) {
        ObjRef v = loads(row.data);
        EXPECT_FALSE(v) << hex(row.data) << "gave " << repr(v.get());
        // Besides checking the text, take_error clears the error. That has to happen before the
        // next row, since the reader refuses to read while an error is pending.
        EXPECT_EQ(take_error(), row.error) << hex(row.data);
    }
}

TEST(Marshal, ReadsThatAreDefinedForOddData) {
    /* "0" is no object and no error, inside a container as well */
    EXPECT_FALSE(loads("0"));
    EXPECT_EQ(KvErr_Pending(), nullptr);
    // The item with no object makes the whole tuple come back as null, still without an error. A
    // caller therefore has to look at the pending error to tell this case from a failure.
    EXPECT_FALSE(loads(BYTES("(\x02\x00\x00\x00N0")));
    EXPECT_EQ(KvErr_Pending(), nullptr);
    /* a truncated integer field is not detected: its missing bytes read as all ones */
    struct Row {
        std::string data;
        const char *repr;
    } rows[] = {
        {BYTES("i\x01"), "-255"},
        {BYTES("i"), "-1"},
        {BYTES("i\x01\x02\x03\x04trailing"), "67305985"},
        /* the pair with a missing value is left out */
        {BYTES("{i\x01\x00\x00\x00"
               "0i\x02\x00\x00\x00N0"),
         "{2: None}"},
        /* zero digits on top are dropped */
        {BYTES("l\x02\x00\x00\x00\x05\x00\x00\x00"), "5L"},
        {BYTES("l\xfd\xff\xff\xff\x00\x00\x00\x00\x00\x00"), "0L"},
        {BYTES("I\x07\x00\x00\x00\x00\x00\x00\x00"), "7"},
    };
    for (const Row &row : rows) {
        ObjRef v = loads(row.data);
        ASSERT_TRUE(v) << hex(row.data) << take_error();
        EXPECT_EQ(repr(v.get()), row.repr) << hex(row.data);
    }
    /* a malformed code object: the wrong field types, or no object for a field */
    std::string code_head = BYTES("c\x00\x00\x00\x00\x01\x00\x00\x00");
    std::string empty_s = BYTES("s\x00\x00\x00\x00"), empty_t = BYTES("(\x00\x00\x00\x00");
    // The first body has a string where the constants tuple belongs, the second has "0" in place
    // of the names, and the third has "0" in place of the line table. The zero byte is added as a
    // char because a literal "\x01\x00" would be appended only up to its first zero.
    for (const std::string &body :
         {empty_s + empty_s + empty_t + empty_t + empty_s + empty_s + "\x01" + '\0' + empty_s,
          empty_s + empty_t + "0",
          empty_s + empty_t + empty_t + empty_t + empty_s + empty_s + "\x01" + '\0' + "0"}) {
        EXPECT_FALSE(loads(code_head + body));
        EXPECT_EQ(take_error(), "SystemError: bad argument to internal function") << hex(body);
    }
}

TEST(Marshal, EveryTruncationAndCorruptionOfACodeObjectFailsCleanly) {
    ObjRef co((KvObject *)KvCompile_String("def f(a):\n    return a, 1.5, 'x', 7L\nf(2)\n", "t.kv",
                                           file_input));
    ASSERT_TRUE(co) << take_error();
    std::string data = dumps(co.get());
    // n stays below the full size, so each proper prefix is tried, the empty one included.
    for (size_t n = 0; n < data.size(); n++) {
        ObjRef v = loads(data.substr(0, n));
        EXPECT_FALSE(v) << n;
        // A null result is not enough here, because "0" gives null without an error. A cut code
        // object has to leave an error behind.
        EXPECT_NE(KvErr_Pending(), nullptr) << n;
        take_error();
    }
    /* any byte changed: a value or an error, never a look outside the data */
    for (size_t i = 0; i < data.size(); i++) {
        // The first four values push counts and lengths to their extremes, and the three
        // characters turn a byte into the type code of a tuple, a code object or a long. Each
        // position is tried with all seven.
        for (int b : {0x00, 0x7f, 0x80, 0xff, (int)'(', (int)'c', (int)'l'}) {
            std::string bent = data;
            bent[i] = (char)b;
            ObjRef v = loads(bent);
            // The outcome is not checked, since some changes still give a valid value. Clearing
            // the error matters all the same: with one pending, the next read would return at once
            // and test nothing.
            take_error();
        }
    }
}

TEST(Marshal, ReadingWithAnErrorPendingReadsNothing) {
    // The data is a valid "N", so only the pending error can make the read fail. That error must
    // come through unchanged, and the notice goes to the process's stderr, which is why gtest's
    // capture is used.
    KvErr_RaiseText(KvExc_KeyError, "pending");
    testing::internal::CaptureStderr();
    EXPECT_FALSE(loads("N"));
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(err, "XXX rds_object called with exception set\n");
    EXPECT_EQ(take_error(), "KeyError: pending");

    FILE *fp = tmpfile();
    fputc('N', fp);
    rewind(fp);
    KvErr_RaiseText(KvExc_KeyError, "pending");
    testing::internal::CaptureStderr();
    EXPECT_EQ(KvMarshal_ReadObject(fp), nullptr);
    err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(err, "XXX rd_object called with exception set\n");
    EXPECT_EQ(take_error(), "KeyError: pending");
    // A position of 0 shows that the stream reader turned back before it consumed the type code.
    EXPECT_EQ(ftell(fp), 0L);
    fclose(fp);
}

TEST(Marshal, NestingDeeperThanTheGuardFails) {
    on_big_stack([] {
        // Ten levels more than the limit, so the guard is reached before the innermost "N".
        const int depth = KV_NATIVE_DEPTH_LIMIT + 10;
        /* reading: lists of one list each */
        std::string data;
        for (int i = 0; i < depth; i++)
            data += BYTES("[\x01\x00\x00\x00");
        data += "N";
        EXPECT_FALSE(loads(data));
        EXPECT_EQ(take_error(), "RuntimeError: maximum recursion depth exceeded");
        /* a little less nesting is read */
        std::string ok;
        // A thousand tuples take 5 bytes each, and with the "N" that makes 5001 bytes. This fits
        // the string form too, so the same value can be dumped again and compared.
        for (int i = 0; i < 1000; i++)
            ok += BYTES("(\x01\x00\x00\x00");
        ok += "N";
        ObjRef v = loads(ok);
        EXPECT_TRUE(v) << take_error();
        EXPECT_EQ(dumps(v.get()), ok);

        /* writing: a list that holds itself */
        ObjRef l(list_new(0));
        ASSERT_EQ(list_append(l.get(), l.get()), 0);
        /* the string form reaches the string limit first */
        EXPECT_EQ(dumps(l.get()), "<MemoryError>");
        FILE *fp = tmpfile();
        KvMarshal_WriteObject(l.get(), fp);
        EXPECT_EQ(take_error(), "RuntimeError: maximum recursion depth exceeded");
        fclose(fp);
        /* break the cycle */
        ASSERT_EQ(list_set_slice(l.get(), 0, 1, nullptr), 0);
    });
}

#if defined(__SANITIZE_ADDRESS__)
namespace {

/* An unbuffered stream over a string that notes the most heap in use at any
 * byte it hands out. */
struct MeteredSource {
    // pos is the next byte to hand out and never passes the end of data. peak only grows, so it
    // keeps the highest heap use seen over the whole read.
    std::string data;
    size_t pos = 0;
    size_t peak = 0;
};

// Read callback for fopencookie. The heap is sampled before the bytes are handed over, so each
// sample includes what the reader allocated after its previous request. Once the data is used up n
// is 0, which the stream takes as end of file.
ssize_t metered_read(void *cookie, char *buf, size_t size) {
    auto *m = (MeteredSource *)cookie;
    size_t now = __sanitizer_get_current_allocated_bytes();
    if (now > m->peak) m->peak = now;
    size_t n = std::min(size, m->data.size() - m->pos);
    memcpy(buf, m->data.data() + m->pos, n);
    m->pos += n;
    return (ssize_t)n;
}

} // namespace
#endif

TEST(Marshal, LargeCountsNestedDeepCostOnlyTheItemsThatAreThere) {
#if defined(__SANITIZE_ADDRESS__)
    on_big_stack([] {
        /* 6000 tuples of 32767 items announced, inside each other, and no item:
         * allocated whole they would take more than a gigabyte */
        MeteredSource src;
        // With pointers of 8 bytes, a full tuple of 32767 items needs about 256 KiB, and 6000 of
        // them about 1.5 GB. The input for this is only 6000 * 5 = 30000 bytes.
        for (int i = 0; i < 6000; i++)
            src.data += BYTES("(\xff\x7f\x00\x00");
        cookie_io_functions_t io = {metered_read, nullptr, nullptr, nullptr};
        FILE *fp = fopencookie(&src, "rb", io);
        ASSERT_NE(fp, nullptr);
        // Buffering must be off before the first read. With a buffer the stream would fetch the
        // data in a few large blocks, and the heap would be sampled only at those few moments.
        setvbuf(fp, nullptr, _IONBF, 0);
        // Taken after the input and the stream exist, so that the difference below counts only
        // what the reader allocates.
        size_t before = __sanitizer_get_current_allocated_bytes();
        EXPECT_EQ(KvMarshal_ReadObject(fp), nullptr);
        EXPECT_EQ(take_error(), "EOFError: EOF read where object expected");
        fclose(fp);
        // With all bytes consumed, the reader must have gone through all 6000 heads. Without this
        // check an early refusal would pass the memory test too.
        EXPECT_EQ(src.pos, src.data.size());
        // 16 MiB spread over 6000 open tuples leaves under 2800 bytes for each, far less than the
        // announced items would need.
        EXPECT_LT(src.peak - before, (size_t)16 << 20);
    });
#else
    GTEST_SKIP() << "needs the sanitizer build's heap statistics";
#endif
}

/* ---- stream forms ------------------------------------------------------------- */

TEST(Marshal, StreamFormsReadWhatTheyWrite) {
    // One stream holds everything in sequence, so a read that took a byte too many or too few
    // would upset all the reads after it.
    FILE *fp = tmpfile();
    KvMarshal_WriteLong(0x01020304L, fp);
    KvMarshal_WriteLong(-2L, fp);
    ObjRef values(Kv_BuildValue("(isd{si})", 7, "seven", 7.5, "k", 1));
    ObjRef big_list(list_new(0));
    for (int i = 0; i < 1000; i++)
        ASSERT_EQ(list_append(big_list.get(), ObjRef(int_from_long(i)).get()), 0);
    std::string big_text(30000, 'q');
    ObjRef big_str(str(big_text));
    KvMarshal_WriteObject(values.get(), fp);
    KvMarshal_WriteObject(big_list.get(), fp);
    KvMarshal_WriteObject(big_str.get(), fp);
    KvMarshal_WriteObject(nullptr, fp);
    fputc(0x05, fp); /* a long field cut short */
    rewind(fp);
    unsigned char head[8];
    ASSERT_EQ(fread(head, 1, 8, fp), 8u);
    // Plain longs go out as four bytes, low byte first, with no type code in front. The raw bytes
    // are checked first, and the second rewind then lets the same stream be read through the API.
    EXPECT_EQ(hex(std::string((char *)head, 8)), hex(BYTES("\x04\x03\x02\x01\xfe\xff\xff\xff")));
    rewind(fp);
    EXPECT_EQ(KvMarshal_ReadLong(fp), 0x01020304L);
    EXPECT_EQ(KvMarshal_ReadLong(fp), -2L);
    ObjRef v1(KvMarshal_ReadObject(fp));
    ASSERT_TRUE(v1) << take_error();
    EXPECT_EQ(object_compare(v1.get(), values.get()), 0);
    ObjRef v2(KvMarshal_ReadObject(fp));
    ASSERT_TRUE(v2) << take_error();
    EXPECT_EQ(object_compare(v2.get(), big_list.get()), 0);
    ObjRef v3(KvMarshal_ReadObject(fp));
    ASSERT_TRUE(v3) << take_error();
    EXPECT_EQ(kvtest::text(v3.get()), big_text);
    // This is the null object written above. It comes back as null with no error pending, while
    // the read at the true end of the stream, three lines on, gives null with an EOFError.
    EXPECT_EQ(KvMarshal_ReadObject(fp), nullptr);
    EXPECT_EQ(KvErr_Pending(), nullptr);
    // Only the byte 05 is left. The three missing bytes read as all ones, giving 0xffffff05, and
    // the cast through int32_t makes that -251 where long has 64 bits as well.
    EXPECT_EQ(KvMarshal_ReadLong(fp), (long)(int32_t)0xFFFFFF05u);
    EXPECT_EQ(KvMarshal_ReadObject(fp), nullptr);
    EXPECT_EQ(take_error(), "EOFError: EOF read where object expected");
    fclose(fp);

    /* stream reads of bad counts and truncated strings */
    for (const std::string &bad : {BYTES("(\xff\x7f\x00\x00NN"),
                                   BYTES("s\xff\x7f\x00\x00"
                                         "ab"),
                                   BYTES("s\x00\x80\x00\x00")}) {
        fp = tmpfile();
        fwrite(bad.data(), 1, bad.size(), fp);
        rewind(fp);
        EXPECT_EQ(KvMarshal_ReadObject(fp), nullptr);
        EXPECT_NE(take_error(), "") << hex(bad);
        fclose(fp);
    }
}

/* ---- with __builtin__ and sys --------------------------------------------------- */

namespace {

// Gives each test an interpreter with the marshal module set up, a dictionary for its scripts and
// a temporary directory. exec and eval share that dictionary, so a name bound by one call is
// visible to the next. Tests may change the verbose and optimize flags freely, as both are put
// back afterwards.
class MarshalRuntime : public kvtest::OwnRuntime {
  protected:
    ObjRef globals;
    std::string dir;
    int saved_verbose = 0, saved_optimize = 0;

    void SetUp() override {
        OwnRuntime::SetUp();
        // A failed ASSERT in the base class only returns from the base class's SetUp, so the
        // failure has to be looked for here before the interpreter is used.
        if (HasFatalFailure()) return;
        initmarshal();
        ASSERT_EQ(KvErr_Pending(), nullptr) << take_error();
        globals.reset(dict_new());
        // Scripts run directly in this dictionary, and through this entry they find built-in names
        // such as open and str.
        ASSERT_EQ(dict_set_item_string(globals.get(), "__builtins__", interp->builtins), 0);
        // mkdtemp replaces the X characters in place, so the template must be a writable array and
        // not a pointer to a literal.
        char tmpl[] = "/tmp/kv_marshal_XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir = tmpl;
        saved_verbose = flag_verbose;
        saved_optimize = flag_optimize;
    }

    void TearDown() override {
        flag_verbose = saved_verbose;
        flag_optimize = saved_optimize;
        std::string cmd = "rm -rf '" + dir + "'";
        EXPECT_EQ(system(cmd.c_str()), 0);
        // An error left pending by a failed test is dropped first. The globals go next, while the
        // interpreter is still there to release the objects in them, and the base class shuts it
        // down last.
        KvErr_Discard();
        globals.reset();
        OwnRuntime::TearDown();
    }

    /* Runs statements in the test's globals; "" or the error. */
    std::string exec(const std::string &text) {
        ObjRef r(KvRun_String(text.c_str(), file_input, globals.get(), globals.get()));
        return r ? "" : take_error();
    }
    /* The repr of an expression's value, or the error. */
    std::string eval(const std::string &text) {
        ObjRef r(KvRun_String(text.c_str(), eval_input, globals.get(), globals.get()));
        return r ? repr(r.get()) : take_error();
    }

    /* sys.stderr goes to a temporary file while fn runs; what was written. */
    template <class F> std::string stderr_of(F fn) {
        // The file object is given fclose as its close function, so fp belongs to it and is not
        // closed here. file stays in scope to the end of the function, which keeps fp open for
        // reading after sys.stderr has been put back.
        FILE *fp = tmpfile();
        ObjRef file(file_from_stream(fp, "<capture>", "w", fclose));
        ObjRef old = ObjRef::borrowed(KvSys_GetObject("stderr"));
        KvSys_SetObject("stderr", file.get());
        fn();
        KvSys_SetObject("stderr", old.get());
        // The stream was open for writing. The flush and the rewind are needed before it may be
        // read, and the rewind also goes back to the first byte.
        fflush(fp);
        rewind(fp);
        std::string s;
        int c;
        while ((c = getc(fp)) != EOF)
            s += (char)c;
        return s;
    }

    std::string path(const char *name) { return dir + "/" + name; }

    std::string file_bytes(const std::string &p) {
        FILE *fp = fopen(p.c_str(), "rb");
        // The marker lets a test check with one comparison that a file does not exist, as an empty
        // string would also stand for an empty file.
        if (fp == nullptr) return "<missing>";
        std::string s;
        // getc returns an int so that the byte 0xff stays distinct from EOF. In a char the two
        // could look alike and end the loop early, and compiled files may hold such bytes.
        int c;
        while ((c = getc(fp)) != EOF)
            s += (char)c;
        fclose(fp);
        return s;
    }

    void write_file(const std::string &p, const std::string &content) {
        FILE *fp = fopen(p.c_str(), "wb");
        ASSERT_NE(fp, nullptr);
        fwrite(content.data(), 1, content.size(), fp);
        fclose(fp);
    }
};

} // namespace

TEST_F(MarshalRuntime, ModuleFunctions) {
    ASSERT_EQ(exec("import marshal\n"), "");
    // Backslashes are doubled because both columns hold script text: the C++ string '\\001' is the
    // octal escape \001 in the script and in the repr. In 'f\\0061e+300' the length is \006, for
    // the six characters of 1e+300.
    struct Row {
        const char *expr;
        const char *result;
    } rows[] = {
        {"marshal.dumps(None)", "'N'"},
        {"marshal.dumps(1)", "'i\\001\\000\\000\\000'"},
        {"marshal.dumps(1.0)", "'f\\0031.0'"},
        {"marshal.dumps(1e300)", "'f\\0061e+300'"},
        {"marshal.dumps({})", "'{0'"},
        {"marshal.loads(marshal.dumps(0.1)) == 0.1", "1"},
        {"marshal.loads(marshal.dumps(1.0/3)) == 0.333333333333", "1"},
        {"marshal.loads(marshal.dumps({'a': [1, 2L], (3,): 'b'})) == {'a': [1, 2L], (3,): 'b'}",
         "1"},
        {"marshal.loads(marshal.dumps(-12345678901234567890L))", "-12345678901234567890L"},
        {"marshal.loads('s\\003\\000\\000\\000a\\000b')", "'a\\000b'"},
        /* trailing bytes are not read */
        {"marshal.loads('Nxyz')", "None"},
        {"marshal.dumps(open)", "ValueError: unmarshallable object"},
        {"marshal.dumps([1, open])", "ValueError: unmarshallable object"},
        {"marshal.loads('s\\005\\000\\000\\000ab')", "EOFError: EOF read where object expected"},
        {"marshal.loads('Z')", "ValueError: bad marshal data"},
        {"marshal.loads('')", "EOFError: EOF read where object expected"},
        {"marshal.dump(1, 2)", "TypeError: marshal.dump() 2nd arg must be file"},
        {"marshal.load('x')", "TypeError: marshal.load() arg must be file"},
        /* the old single-object convention: two arguments are one tuple */
        {"marshal.dumps(1, 2)",
         "'(\\002\\000\\000\\000i\\001\\000\\000\\000i\\002\\000\\000\\000'"},
    };
    for (const Row &row : rows)
        EXPECT_EQ(eval(row.expr), row.result) << row.expr;
    EXPECT_EQ(eval("marshal.__doc__"), "None");
    /* "0" reads as no object; the call machinery reports the missing error */
    EXPECT_EQ(eval("marshal.loads('0')").rfind("SystemError: ", 0), 0u);
}

TEST_F(MarshalRuntime, DumpAndLoadThroughFiles) {
    std::string p = path("data.bin");
    // The two loads follow each other on one file, and f.read() then returns what is left. This
    // works only if load stops exactly behind its object. The failed dump is caught inside the
    // script, so the script can go on and close the file.
    ASSERT_EQ(exec("import marshal\n"
                   "f = open('" +
                   p +
                   "', 'wb')\n"
                   "marshal.dump((1, 'two', [3.0]), f)\n"
                   "marshal.dump({'k': None}, f)\n"
                   "try:\n"
                   "    marshal.dump([7, open, 8], f)\n"
                   "except ValueError, e:\n"
                   "    error = str(e)\n"
                   "f.close()\n"
                   "f = open('" +
                   p +
                   "', 'rb')\n"
                   "a = marshal.load(f)\n"
                   "b = marshal.load(f)\n"
                   "rest = f.read()\n"
                   "f.close()\n"),
              "");
    EXPECT_EQ(eval("a"), "(1, 'two', [3.0])");
    EXPECT_EQ(eval("b"), "{'k': None}");
    EXPECT_EQ(eval("error"), "'unmarshallable object'");
    /* what was written stays, the unmarshallable part as "?" */
    EXPECT_EQ(eval("rest"), "'[\\003\\000\\000\\000i\\007\\000\\000\\000?i\\010\\000\\000\\000'");
    // f is bound before the load fails, so it stays in the shared globals, and the next call can
    // close it and try it again.
    EXPECT_EQ(exec("f = open('" + p +
                   "', 'rb')\n"
                   "f.read()\n"
                   "x = marshal.load(f)\n"),
              "EOFError: EOF read where object expected");
    EXPECT_EQ(exec("f.close()\nmarshal.load(f)\n"), "ValueError: I/O operation on closed file");
    EXPECT_EQ(exec("marshal.dump(1, f)\n"), "ValueError: I/O operation on closed file");
    /* a stream that refuses the bytes is an error, not a silent loss */
    EXPECT_EQ(exec("f = open('" + p +
                   "', 'rb')\n"
                   "marshal.dump('x' * 10000, f)\n")
                  .rfind("IOError: ", 0),
              0u);
}

TEST_F(MarshalRuntime, SixtyFourBitIntegersWarnWhenTheHighHalfIsSet) {
    ObjRef v;
    // The low half comes first: 5, then 1 in the high half, which together would be 2**32 + 5.
    // Only the low half is kept, hence the 5 and the warning.
    std::string err = stderr_of([&] { v = loads(BYTES("I\x05\x00\x00\x00\x01\x00\x00\x00")); });
    ASSERT_TRUE(v) << take_error();
    EXPECT_EQ(repr(v.get()), "5");
    EXPECT_EQ(err, "Warning: un-marshal 64-bit int in 32-bit mode\n");
    // The high half is 0, so there is no warning, yet the low half 0xfffffffe is taken as a signed
    // 32-bit number and gives -2.
    err = stderr_of([&] { v = loads(BYTES("I\xfe\xff\xff\xff\x00\x00\x00\x00")); });
    EXPECT_EQ(repr(v.get()), "-2");
    EXPECT_EQ(err, "");
}

/* ---- compiled files --------------------------------------------------------------- */

TEST_F(MarshalRuntime, CompiledFileNames) {
    char buf[16];
    flag_optimize = 0;
    EXPECT_STREQ(KvCompiled_MakeName("a/mod.kv", buf, sizeof buf), "a/mod.kvc");
    flag_optimize = 1;
    EXPECT_STREQ(KvCompiled_MakeName("a/mod.kv", buf, sizeof buf), "a/mod.kvo");
    /* the path, its extra letter and the terminator must fit */
    EXPECT_STREQ(KvCompiled_MakeName("12345678901234", buf, sizeof buf), "12345678901234o");
    // Fifteen characters, the extra letter and the terminator need 17 bytes, one more than buf
    // has. The path of 14 characters above fills the 16 exactly. Failure is a plain null with no
    // error set.
    EXPECT_EQ(KvCompiled_MakeName("123456789012345", buf, sizeof buf), nullptr);
    EXPECT_EQ(KvErr_Pending(), nullptr);
}

TEST_F(MarshalRuntime, WritingAndCheckingCompiledFiles) {
    std::string src = path("mod.kv"), cpath = path("mod.kvc");
    write_file(src, "x = 1\n");
    // The compiled text differs from what the source file contains. That does no harm here,
    // because the checks below go by the time stamp and the magic number and not by the source
    // text.
    ObjRef co((KvObject *)KvCompile_String("def f():\n    return 42\nx = f()\n", src.c_str(),
                                           file_input));
    ASSERT_TRUE(co) << take_error();
    /* the modification time as the file status reports it */
    struct utimbuf times = {1000000000, 1234567890};
    ASSERT_EQ(utime(src.c_str(), &times), 0);
    long mtime = KvCompiled_SourceTime(src.c_str(), nullptr);
    EXPECT_EQ(mtime, 1234567890L);
    FILE *sf = fopen(src.c_str(), "r");
    // Given an open stream, the time comes from the stream, and the name, which does not exist
    // here, plays no part.
    EXPECT_EQ(KvCompiled_SourceTime("ignored", sf), 1234567890L);
    fclose(sf);
    EXPECT_EQ(KvCompiled_SourceTime(path("none.kv").c_str(), nullptr), -1L);

    flag_verbose = 1;
    std::string err =
        stderr_of([&] { KvCompiled_Write((KvCodeObject *)co.get(), cpath.c_str(), mtime); });
    EXPECT_EQ(err, "# wrote " + cpath + "\n");
    std::string bytes = file_bytes(cpath);
    // The header is four bytes of magic and then the time, low byte first: 1234567890 is
    // 0x499602d2, stored as d2 02 96 49. The marshalled code object follows from byte 8.
    EXPECT_EQ(hex(bytes.substr(0, 8)), hex(BYTES("\x99\x4e\x0d\x0a\xd2\x02\x96\x49")));
    EXPECT_EQ(bytes.substr(8), dumps(co.get()));

    /* a matching file is open behind its header */
    FILE *fp = nullptr;
    err = stderr_of([&] { fp = KvCompiled_Check(src.c_str(), mtime, cpath.c_str()); });
    ASSERT_NE(fp, nullptr);
    EXPECT_EQ(err, "# " + cpath + " matches " + src + "\n");
    // The position right behind the header matters, because KvCompiled_ReadCode is handed this
    // stream next and has to start at the type code.
    EXPECT_EQ(ftell(fp), 8L);
    ObjRef back((KvObject *)KvCompiled_ReadCode(cpath.c_str(), fp));
    fclose(fp);
    ASSERT_TRUE(back) << take_error();
    EXPECT_EQ(dumps(back.get()), dumps(co.get()));

    /* another time does not match */
    err = stderr_of([&] { fp = KvCompiled_Check(src.c_str(), mtime + 1, cpath.c_str()); });
    EXPECT_EQ(fp, nullptr);
    EXPECT_EQ(err, "# " + cpath + " has bad mtime\n");
    /* nor does a file whose time is still 0 */
    std::string zero_time = bytes;
    // Bytes 4 to 7 are the time field. Everything else stays as written, so only the time can make
    // the check fail.
    zero_time.replace(4, 4, std::string(4, '\0'));
    write_file(cpath, zero_time);
    err = stderr_of([&] { fp = KvCompiled_Check(src.c_str(), mtime, cpath.c_str()); });
    EXPECT_EQ(fp, nullptr);
    EXPECT_EQ(err, "# " + cpath + " has bad mtime\n");
    /* nor a foreign magic number */
    std::string foreign = bytes;
    foreign[0] = 0x12;
    write_file(cpath, foreign);
    err = stderr_of([&] { fp = KvCompiled_Check(src.c_str(), mtime, cpath.c_str()); });
    EXPECT_EQ(fp, nullptr);
    EXPECT_EQ(err, "# " + cpath + " has bad magic\n");
    /* nor a missing one, silently */
    err =
        stderr_of([&] { fp = KvCompiled_Check(src.c_str(), mtime, path("missing.kvc").c_str()); });
    EXPECT_EQ(fp, nullptr);
    EXPECT_EQ(err, "");
    EXPECT_EQ(KvErr_Pending(), nullptr);

    /* without the verbose flag nothing is reported */
    flag_verbose = 0;
    // cpath still holds the file with the foreign magic number, so this check takes a path that
    // printed a message above. With the flag off it has to stay quiet.
    err = stderr_of([&] { fp = KvCompiled_Check(src.c_str(), mtime, cpath.c_str()); });
    EXPECT_EQ(err, "");

    /* a time stamp past 2**31 seconds is stored in its 32 bits and still matches */
    flag_verbose = 1;
    struct utimbuf late = {1000000000, (time_t)3000000000LL};
    ASSERT_EQ(utime(src.c_str(), &late), 0);
    long late_time = KvCompiled_SourceTime(src.c_str(), nullptr);
    // 3000000000 does not fit a signed 32-bit number and wraps to -1294967296. Its bits are
    // 0xb2d05e00, which the file holds as 00 5e d0 b2.
    EXPECT_EQ(late_time, (long)(int32_t)3000000000u);
    stderr_of([&] { KvCompiled_Write((KvCodeObject *)co.get(), cpath.c_str(), late_time); });
    EXPECT_EQ(hex(file_bytes(cpath).substr(4, 4)), hex(BYTES("\x00\x5e\xd0\xb2")));
    stderr_of([&] {
        // The match works because the time is wrapped the same way here as it was when the file
        // was written. A time of 3000000000 that had not been wrapped would be a different long.
        fp = KvCompiled_Check(src.c_str(), KvCompiled_SourceTime(src.c_str(), nullptr),
                              cpath.c_str());
    });
    ASSERT_NE(fp, nullptr);
    fclose(fp);
}

TEST_F(MarshalRuntime, CompiledFileFailuresAreSilent) {
    ObjRef empty(tuple_new(0));
    ObjRef co =
        make_code(0, 0, 0, 0, "", empty.get(), empty.get(), empty.get(), "f.kv", "f", 1, "");
    ASSERT_TRUE(co) << take_error();
    flag_verbose = 1;
    // The parent directories do not exist, so the file cannot be created. The only trace is the
    // verbose message, and the checks make sure that no error stays pending for the caller.
    std::string nowhere = path("no/such/dir/m.kvc");
    std::string err =
        stderr_of([&] { KvCompiled_Write((KvCodeObject *)co.get(), nowhere.c_str(), 5); });
    EXPECT_EQ(err, "# can't create " + nowhere + "\n");
    EXPECT_EQ(KvErr_Pending(), nullptr);
    /* a code object that cannot be written whole leaves no file behind */
    ObjRef odd_consts(Kv_BuildValue("(O)", (KvObject *)&KvType_Type));
    ObjRef odd =
        make_code(0, 0, 0, 0, "", odd_consts.get(), empty.get(), empty.get(), "f.kv", "f", 1, "");
    ASSERT_TRUE(odd) << take_error();
    std::string cpath = path("odd.kvc");
    err = stderr_of([&] { KvCompiled_Write((KvCodeObject *)odd.get(), cpath.c_str(), 5); });
    EXPECT_EQ(err, "# can't write " + cpath + "\n");
    EXPECT_EQ(file_bytes(cpath), "<missing>");
    EXPECT_EQ(KvErr_Pending(), nullptr);
}

TEST_F(MarshalRuntime, LoadingCompiledFilesFoundDirectly) {
    ObjRef co((KvObject *)KvCompile_String("y = 2\n", "m.kv", file_input));
    ASSERT_TRUE(co) << take_error();
    std::string cpath = path("m.kvc");
    // The time 77 belongs to no source file. KvCompiled_LoadCode is never given a time to compare,
    // so any number would do.
    KvCompiled_Write((KvCodeObject *)co.get(), cpath.c_str(), 77);

    flag_verbose = 1;
    FILE *fp = fopen(cpath.c_str(), "rb");
    ObjRef got;
    std::string err =
        stderr_of([&] { got.reset((KvObject *)KvCompiled_LoadCode("m", cpath.c_str(), fp)); });
    // KvCompiled_LoadCode leaves the stream open, on success as on failure, so the test closes it
    // after each call.
    fclose(fp);
    ASSERT_TRUE(got) << take_error();
    EXPECT_EQ(err, "import m # precompiled from " + cpath + "\n");
    EXPECT_EQ(dumps(got.get()), dumps(co.get()));

    /* the time is not checked here; the magic is */
    std::string bytes = file_bytes(cpath);
    std::string foreign = bytes;
    // Only the fourth byte changes, from 0x0a to 0x0b, which shows that the comparison covers the
    // last byte of the magic number too.
    foreign[3] = 0x0b;
    write_file(cpath, foreign);
    fp = fopen(cpath.c_str(), "rb");
    EXPECT_EQ(KvCompiled_LoadCode("m", cpath.c_str(), fp), nullptr);
    fclose(fp);
    EXPECT_EQ(take_error(), "ImportError: Bad magic number in " + cpath);

    /* anything but a code object behind the header */
    for (const std::string &body :
         {std::string("N"), std::string("Z"), std::string(""), bytes.substr(8, bytes.size() - 9)}) {
        // The header stays valid and only the body changes: another object, an unknown type code,
        // nothing at all, and the real code object without its last byte. The reader's own errors,
        // such as the EOFError for no data, are replaced by one ImportError that names the file.
        write_file(cpath, bytes.substr(0, 8) + body);
        fp = fopen(cpath.c_str(), "rb");
        EXPECT_EQ(KvCompiled_LoadCode("m", cpath.c_str(), fp), nullptr);
        fclose(fp);
        EXPECT_EQ(take_error(), "ImportError: Non-code object in " + cpath) << hex(body);
    }
}
