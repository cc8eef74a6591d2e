/* Argument parsing: every letter and modifier, groups, optional parts,
 * names and messages, the old-style entry point, keyword arguments and the
 * fatal errors of unbalanced formats. */
#include <string.h>
#include <functional>
#include <string>

#include "kv_test_env.h"
#include "objects/ref.h"

using kv::ObjRef;
using kvtest::take_error;

namespace {

/* Builds an argument tuple (or any object) from a value-building format. */
ObjRef build(const char *format, ...) {
    // Callers pass the values that the format consumes, in the same order. The va_list is opened
    // and closed here because build_value_va takes it ready-made.
    va_list va;
    va_start(va, format);
    KvObject *o = build_value_va(format, va);
    va_end(va);
    // ASSERT_NE cannot stand here: its bare return does not compile in a function that returns a
    // value. The streamed take_error() runs only when the check fails.
    EXPECT_NE(o, nullptr) << take_error();
    return ObjRef(o);
}

/* A number type whose int and float conversions fail with their own error. */
KvObject *failing_conversion(KvObject *) {
    // The error is set before the null return, so the parser finds one already pending and must
    // not put its own "expected integer" text over it.
    KvErr_RaiseText(KvExc_ValueError, "boom");
    return nullptr;
}
// Both slots share one function, so the i and d letters must report the same "boom" whichever slot
// they go through.
KvNumberMethods failing_number = {.int_ = failing_conversion, .float_ = failing_conversion};
// No comma follows KV_TYPE_HEAD, so the macro has to supply its own. Instances carry no fields
// beyond the plain object header, which is why dealloc just frees the memory.
KvTypeObject FailingNumberType = {KV_TYPE_HEAD .name = "failnum", .basic_size = sizeof(KvObject),
                                  .dealloc = [](KvObject *o) { kv_free(o); },
                                  .number = &failing_number};

/* A number type that converts to 7 and 2.5. */
KvNumberMethods seven_number = {.int_ = [](KvObject *) { return int_from_long(7); },
                                .float_ = [](KvObject *) { return float_from_double(2.5); }};
// Instances hold no value of their own: the 7 comes from the conversion slot, which shows that the
// integer letters work through the slot and not by checking for the int type.
KvTypeObject SevenType = {KV_TYPE_HEAD .name = "seven", .basic_size = sizeof(KvObject),
                          .dealloc = [](KvObject *o) { kv_free(o); }, .number = &seven_number};

// Predicate for the O? letter. It sees the object alone and answers 1 or 0. The parser stores the
// object itself at the address that follows the predicate in the argument list.
int is_int(KvObject *o) {
    return KvInt_Check(o) ? 1 : 0;
}

// Converter for the O& letter. It receives the address that follows it in the argument list, which
// must point to an int, and does the storing itself. Returning 0 without raising leaves the
// message to the parser, which then says "(unspecified)".
int length_of_string(KvObject *o, void *address) {
    if (!KvString_Check(o)) return 0;
    *(int *)address = KV_STRING_SIZE(o);
    return 1;
}

// Unlike length_of_string, this refuses with an error already set. The parser has to pass that
// ValueError on unchanged.
int refuse_with_error(KvObject *, void *) {
    KvErr_RaiseText(KvExc_ValueError, "converter says no");
    return 0;
}

/* Destinations for every letter. */
struct Sinks {
    char b = 0;
    short h = 0;
    int i = 0, i2 = 0, i3 = 0;
    int32_t l = 0;
    float f = 0;
    double d = 0;
    KvComplexPair D = {0, 0};
    char c = 0;
    const char *s = nullptr;
    // Starts at -1 so that a stored length of 0 can be told from a length that was never written.
    int n = -1;
    KvObject *o = nullptr;
    void *w = nullptr;
};

// One case of the failure table. The arguments and the parse call are kept as functions because
// the parse calls are variadic and differ in format and in the number and types of their
// destinations.
struct ErrorRow {
    const char *what;
    std::function<ObjRef()> args;
    // Must return the parser's own result, since the loop checks it against the error text: 0 with
    // a message, 1 when the text is empty.
    std::function<int(KvObject *, Sinks &)> parse;
    const char *error;
};

} // namespace

// Values too wide for a letter lose their high bits without an error: 300 - 256 = 44 for b, and
// 70000 - 65536 = 4464 for h.
TEST(ParseTuple, IntegerLettersTruncateToTheirWidth) {
    Sinks s;
    // The literal 0x80000000 is unsigned, so the cast turns it into the int that the format letter
    // reads. Its value is INT32_MIN, the lowest one l can store.
    ObjRef args = build("(iiii)", 300, 70000, -5, (int)0x80000000);
    ASSERT_EQ(parse_tuple(args.get(), "bhil", &s.b, &s.h, &s.i, &s.l), 1) << take_error();
    EXPECT_EQ(s.b, (char)44);
    EXPECT_EQ(s.h, (short)4464);
    EXPECT_EQ(s.i, -5);
    EXPECT_EQ(s.l, INT32_MIN);

    /* Anything with an int conversion slot is accepted: floats truncate,
     * a foreign type converts through its slot. */
    ObjRef seven(object_new(&SevenType));
    // 3.75 is cut to 3 and not rounded to 4, while the second item goes through the slot of
    // SevenType and gives 7.
    ObjRef more = build("(dO)", 3.75, seven.get());
    ASSERT_EQ(parse_tuple(more.get(), "ii", &s.i, &s.i2), 1) << take_error();
    EXPECT_EQ(s.i, 3);
    EXPECT_EQ(s.i2, 7);
}

TEST(ParseTuple, FloatAndComplexLetters) {
    Sinks s;
    ObjRef c(complex_from_doubles(1.0, -2.0));
    // The items are an int, a float, a complex and a float, so that the letters below also meet
    // types other than their own.
    ObjRef args = build("(idOd)", 3, 1.5, c.get(), 4.25);
    // Both D letters write to s.D: first the complex (1, -2), then 4.25. The int 3 is accepted by
    // d, and 1.5 is exact in a float, so plain equality works.
    ASSERT_EQ(parse_tuple(args.get(), "dfDD", &s.d, &s.f, &s.D, &s.D), 1) << take_error();
    EXPECT_EQ(s.d, 3.0);
    EXPECT_EQ(s.f, 1.5f);
    /* The last D wins: a float becomes (value, 0). */
    EXPECT_EQ(s.D.real, 4.25);
    EXPECT_EQ(s.D.imag, 0.0);
    // Here D meets just the complex item, so its two parts can be checked without a later letter
    // overwriting them. The other items go to s.d merely to be consumed.
    ASSERT_EQ(parse_tuple(args.get(), "ddDd", &s.d, &s.d, &s.D, &s.d), 1) << take_error();
    EXPECT_EQ(s.D.real, 1.0);
    EXPECT_EQ(s.D.imag, -2.0);
}

TEST(ParseTuple, TextLetters) {
    Sinks s;
    // The explicit size keeps the byte after the NUL. A call that measured the text would stop at
    // "a".
    ObjRef nul(string_from_size("a\0b", 3));
    ObjRef args = build("(ssOs)", "x", "hello", nul.get(), "q");
    const char *z = "unchanged";
    KvObject *S = nullptr;
    // Four items fill five destinations, because z# takes a pointer and an int length. The length
    // must be an int here, matching s.n.
    ASSERT_EQ(parse_tuple(args.get(), "csz#S", &s.c, &s.s, &z, &s.n, &S), 1) << take_error();
    EXPECT_EQ(s.c, 'x');
    EXPECT_STREQ(s.s, "hello");
    /* s# and z# take any single-segment buffer, NUL bytes included. */
    EXPECT_EQ(s.n, 3);
    EXPECT_EQ(memcmp(z, "a\0b", 3), 0);
    // S stores the string object itself, so the pointer equals the one held in the tuple.
    EXPECT_EQ(S, KV_TUPLE_ITEM(args.get(), 3));

    // None is valid for the z letters: z gives a null pointer, and z# a null pointer with length
    // 0. The destinations start out non-null and 5, so a store that did not happen would show.
    ObjRef nones = build("(OO)", Kv_None, Kv_None);
    z = "unchanged";
    const char *z2 = "unchanged";
    int n2 = 5;
    ASSERT_EQ(parse_tuple(nones.get(), "zz#", &z, &z2, &n2), 1) << take_error();
    EXPECT_EQ(z, nullptr);
    EXPECT_EQ(z2, nullptr);
    EXPECT_EQ(n2, 0);
}

TEST(ParseTuple, BufferLetters) {
    ObjRef text(string_from_text("0123456789"));
    // Offset 2 and size 3 select "234" inside the text, which is why p2 is expected two bytes past
    // its start.
    ObjRef view(buffer_from_object(text.get(), 2, 3));
    ASSERT_TRUE(view);
    char memory[4] = {'a', 'b', 'c', 'd'};
    // This view points straight at the local array. The array is declared first and so is
    // destroyed after the view.
    ObjRef writable(buffer_new_view(nullptr, memory, 4, 0));
    ObjRef args = build("(OOOO)", text.get(), view.get(), writable.get(), writable.get());
    const char *p1 = nullptr, *p2 = nullptr;
    int n1 = 0, n2 = 0, n3 = 0;
    void *w1 = nullptr, *w2 = nullptr;
    // The letters with # take a pointer and a length, and the plain w takes a pointer alone. That
    // makes seven destinations for four items.
    ASSERT_EQ(parse_tuple(args.get(), "t#s#ww#", &p1, &n1, &p2, &n2, &w1, &w2, &n3), 1)
        << take_error();
    // The pointers are compared by address, not by content: the letter must hand out the object's
    // own bytes and not a copy. They are therefore usable only while the object lives.
    EXPECT_EQ(p1, KV_STRING_TEXT(text.get()));
    EXPECT_EQ(n1, 10);
    EXPECT_EQ(p2, KV_STRING_TEXT(text.get()) + 2);
    EXPECT_EQ(n2, 3);
    EXPECT_EQ(w1, (void *)memory);
    EXPECT_EQ(w2, (void *)memory);
    EXPECT_EQ(n3, 4);
}

TEST(ParseTuple, ObjectLetters) {
    ObjRef list(list_new(0));
    // The list goes in twice, so the tuple holds two references besides the one in list. That
    // makes the 3 expected at the end; a letter that took a reference when storing would raise it.
    ObjRef args = build("(OOiss)", list.get(), list.get(), 4, "abc", "de");
    KvObject *o1 = nullptr, *o2 = nullptr, *o3 = nullptr;
    int converted = 0, other = 0;
    // The extra parameter comes before the destination: a type for O!, a predicate for O?, a
    // converter for O&. Swapping the two would make the parser use a destination as a function or
    // a type.
    ASSERT_EQ(parse_tuple(args.get(), "OO!O?O&O&", &o1, &KvList_Type, &o2, is_int, &o3,
                          length_of_string, &converted, length_of_string, &other),
              1)
        << take_error();
    EXPECT_EQ(o1, list.get());
    EXPECT_EQ(o2, list.get());
    EXPECT_EQ(o3, KV_TUPLE_ITEM(args.get(), 2));
    // The converter ran once for "abc" and once for "de", each time with the address that came
    // right after it.
    EXPECT_EQ(converted, 3);
    EXPECT_EQ(other, 2);
    /* Stored objects are borrowed. */
    EXPECT_EQ(list->refcount, 3);
}

TEST(ParseTuple, GroupsConvertNestedSequences) {
    Sinks s;
    // A list is used for the inner group to show that parentheses in the format match a list as
    // well as a tuple.
    ObjRef inner_list = build("[is]", 2, "x");
    ObjRef args = build("((iO)i)", 1, inner_list.get(), 9);
    // Groups do not nest the destinations. These form one flat list in the order of the letters:
    // 1, then 2 and "x" from the inner list, then 9.
    ASSERT_EQ(parse_tuple(args.get(), "(i(is))i", &s.i, &s.i2, &s.s, &s.i3), 1) << take_error();
    EXPECT_EQ(s.i, 1);
    EXPECT_EQ(s.i2, 2);
    EXPECT_STREQ(s.s, "x");
    EXPECT_EQ(s.i3, 9);
}

TEST(ParseTuple, OptionalPartAndCounts) {
    // The given field is the number of arguments to pass, and the format alone sets the limits. In
    // "i|i:seek" one letter before the bar and two in total give a minimum of 1 and a maximum of
    // 2.
    struct Row {
        const char *format;
        int given;
        const char *error; /* "" for success */
    };
    // Without a bar the wording is "exactly"; with one it is "at least" or "at most". Text after a
    // colon replaces the word "function", and text after a semicolon replaces the whole message.
    const Row rows[] = {
        {"i|i:seek", 0, "TypeError: seek requires at least 1 argument; 0 given"},
        {"i|i:seek", 1, ""},
        {"i|i:seek", 2, ""},
        {"i|i:seek", 3, "TypeError: seek requires at most 2 arguments; 3 given"},
        {"ii", 1, "TypeError: function requires exactly 2 arguments; 1 given"},
        {"i", 2, "TypeError: function requires exactly 1 argument; 2 given"},
        {"", 1, "TypeError: function requires exactly 0 arguments; 1 given"},
        {"|ii", 0, ""},
        {"ii|i:f", 4, "TypeError: f requires at most 3 arguments; 4 given"},
        {"ii;two ints please", 3, "TypeError: two ints please"},
    };
    for (const Row &row : rows) {
        ObjRef args(tuple_new(row.given));
        // The items are 10, 11 and so on, so a correct parse always puts 10 in the first
        // destination, and none of them equals the -1 the destinations start with.
        for (int k = 0; k < row.given; k++)
            tuple_set_item(args.get(), k, int_from_long(k + 10));
        // Three destinations are passed for all rows, because no format in the table has more than
        // three letters. Surplus variadic arguments are simply not read.
        int a = -1, b = -1, c = -1;
        int ok = parse_tuple(args.get(), row.format, &a, &b, &c);
        // This is checked on success too: an empty string then means that no error was left
        // pending. Taking the error also clears it for the next row.
        EXPECT_EQ(take_error(), row.error) << row.format << " with " << row.given;
        EXPECT_EQ(ok, row.error[0] == '\0' ? 1 : 0) << row.format;
        if (ok && row.given >= 1) {
            EXPECT_EQ(a, 10);
            /* Omitted optional arguments leave their destination alone. */
            if (row.given == 1) {
                EXPECT_EQ(b, -1);
            }
        }
    }
}

TEST(ParseTuple, ConversionFailureMessages) {
    ObjRef failing(object_new(&FailingNumberType));
    // A row needs the complete message, prefix included. The prefix is built from the function
    // name if the format has one, then the argument number, then an item number for each group
    // entered.
    const ErrorRow rows[] = {
        {"string where i is expected", [] { return build("(s)", "x"); },
         [](KvObject *a, Sinks &s) { return parse_tuple(a, "i", &s.i); },
         "TypeError: argument 1: expected integer<i>, string found"},
        {"None names itself", [] { return build("(iO)", 1, Kv_None); },
         [](KvObject *a, Sinks &s) { return parse_tuple(a, "ib", &s.i, &s.b); },
         "TypeError: argument 2: expected integer<b>, None found"},
        {"with a name", [] { return build("(s)", "x"); },
         [](KvObject *a, Sinks &s) { return parse_tuple(a, "h:seek", &s.h); },
         "TypeError: seek, argument 1: expected integer<h>, string found"},
        {"inside a group", [] { return build("((is))", 1, "x"); },
         [](KvObject *a, Sinks &s) { return parse_tuple(a, "(ii)", &s.i, &s.i2); },
         "TypeError: argument 1, item 1: expected integer<i>, string found"},
        {"nested groups", [] { return build("(i(i(is)))", 1, 2, 3, "x"); },
         [](KvObject *a, Sinks &s) {
             // Arguments are counted from 1 but items from 0. Argument 2 is (2, (3, "x")), its
             // item 1 is (3, "x"), and item 1 of that is the failing "x".
             return parse_tuple(a, "i(i(il)):f", &s.i, &s.i2, &s.i3, &s.l);
         },
         "TypeError: f, argument 2, item 1, item 1: expected integer<l>, string found"},
        {"group of the wrong length", [] { return build("((iii))", 1, 2, 3); },
         [](KvObject *a, Sinks &s) { return parse_tuple(a, "(ii)", &s.i, &s.i2); },
         "TypeError: argument 1: expected 2-sequence, 3-sequence found"},
        {"group given a non-sequence", [] { return build("(i)", 5); },
         [](KvObject *a, Sinks &s) { return parse_tuple(a, "(ii)", &s.i, &s.i2); },
         "TypeError: argument 1: expected 2-sequence, int found"},
        {"message replaces everything", [] { return build("(s)", "x"); },
         [](KvObject *a, Sinks &s) { return parse_tuple(a, "i;need a number", &s.i); },
         "TypeError: need a number"},
        {"floats", [] { return build("(s)", "x"); },
         [](KvObject *a, Sinks &s) { return parse_tuple(a, "f", &s.f); },
         "TypeError: argument 1: expected float<f>, string found"},
        {"doubles", [] { return build("(id)", 1, 2.0); },
         [](KvObject *a, Sinks &s) { return parse_tuple(a, "dd", &s.d, &s.d); }, ""},
        {"doubles from None", [] { return build("(O)", Kv_None); },
         [](KvObject *a, Sinks &s) { return parse_tuple(a, "d", &s.d); },
         "TypeError: argument 1: expected float<d>, None found"},
        {"complex", [] { return build("(s)", "x"); },
         [](KvObject *a, Sinks &s) { return parse_tuple(a, "D", &s.D); },
         "TypeError: argument 1: expected complex<D>, string found"},
        {"char of length 2", [] { return build("(s)", "ab"); },
         [](KvObject *a, Sinks &s) { return parse_tuple(a, "c", &s.c); },
         "TypeError: argument 1: expected char, string found"},
        {"string with NUL", [] { return build("(s#)", "a\0b", 3); },
         [](KvObject *a, Sinks &s) { return parse_tuple(a, "s", &s.s); },
         "TypeError: argument 1: expected string without null bytes, string found"},
        {"s given an int", [] { return build("(i)", 1); },
         [](KvObject *a, Sinks &s) { return parse_tuple(a, "s", &s.s); },
         "TypeError: argument 1: expected string, int found"},
        {"z given an int", [] { return build("(i)", 1); },
         [](KvObject *a, Sinks &s) { return parse_tuple(a, "z", &s.s); },
         "TypeError: argument 1: expected None or string, int found"},
        {"z with NUL", [] { return build("(s#)", "a\0b", 3); },
         [](KvObject *a, Sinks &s) { return parse_tuple(a, "z", &s.s); },
         "TypeError: argument 1: expected None or string without null bytes, string found"},
        {"S given an int", [] { return build("(i)", 1); },
         [](KvObject *a, Sinks &s) { return parse_tuple(a, "S", &s.o); },
         "TypeError: argument 1: expected string, int found"},
        {"s# given an int", [] { return build("(i)", 1); },
         [](KvObject *a, Sinks &s) { return parse_tuple(a, "s#", &s.s, &s.n); },
         "TypeError: argument 1: expected read-only buffer, int found"},
        {"z# given an int", [] { return build("(i)", 1); },
         [](KvObject *a, Sinks &s) { return parse_tuple(a, "z#", &s.s, &s.n); },
         "TypeError: argument 1: expected read-only buffer, int found"},
        {"t# given an int", [] { return build("(i)", 1); },
         [](KvObject *a, Sinks &s) { return parse_tuple(a, "t#", &s.s, &s.n); },
         "TypeError: argument 1: expected read-only character buffer, int found"},
        {"t without #", [] { return build("(s)", "x"); },
         [](KvObject *a, Sinks &s) { return parse_tuple(a, "t", &s.s); },
         "TypeError: argument 1: expected invalid use of 't' format character, string found"},
        {"w given an int", [] { return build("(i)", 1); },
         [](KvObject *a, Sinks &s) { return parse_tuple(a, "w", &s.w); },
         "TypeError: argument 1: expected read-write buffer, int found"},
        {"w of a string: the string's own error stands", [] { return build("(s)", "x"); },
         [](KvObject *a, Sinks &s) { return parse_tuple(a, "w#", &s.w, &s.n); },
         "TypeError: Cannot use string as modifiable buffer"},
        {"O! of another type", [] { return build("([])"); },
         [](KvObject *a, Sinks &s) { return parse_tuple(a, "O!", &KvDict_Type, &s.o); },
         "TypeError: argument 1: expected dictionary, list found"},
        {"O? refused", [] { return build("(s)", "x"); },
         [](KvObject *a, Sinks &s) { return parse_tuple(a, "O?", is_int, &s.o); },
         "TypeError: argument 1: expected (unspecified), string found"},
        {"O& refused", [] { return build("(i)", 1); },
         [](KvObject *a, Sinks &s) { return parse_tuple(a, "O&", length_of_string, &s.i); },
         "TypeError: argument 1: expected (unspecified), int found"},
        {"O& sets its own error", [] { return build("(i)", 1); },
         [](KvObject *a, Sinks &s) { return parse_tuple(a, "O&", refuse_with_error, &s.i); },
         "ValueError: converter says no"},
        {"bad letter", [] { return build("(i)", 1); },
         [](KvObject *a, Sinks &) { return parse_tuple(a, "q"); },
         "TypeError: argument 1: expected impossible<bad format char>, int found"},
        {"args not a tuple", [] { return build("[i]", 1); },
         [](KvObject *a, Sinks &s) { return parse_tuple(a, "i", &s.i); },
         "SystemError: new style getargs format but argument is not a tuple"},
        {"junk after the last argument", [] { return build("(i)", 1); },
         [](KvObject *a, Sinks &s) { return parse_tuple(a, "i#", &s.i); },
         "SystemError: bad format string: i#"},
    };
    for (const ErrorRow &row : rows) {
        // The tuple is held for the whole pass, because a successful parse may leave borrowed
        // pointers into its items in s.
        ObjRef args = row.args();
        // A new Sinks per row keeps a value stored by one case from reaching the next.
        Sinks s;
        int ok = row.parse(args.get(), s);
        EXPECT_EQ(take_error(), row.error) << row.what;
        EXPECT_EQ(ok, row.error[0] == '\0' ? 1 : 0) << row.what;
    }

    /* A conversion slot that fails leaves its own error standing. */
    ObjRef args = build("(O)", failing.get());
    // The start values are unlike anything the slots could produce, so the final checks show that
    // a failed conversion writes nothing.
    int i = 42;
    double d = 1.0;
    EXPECT_EQ(parse_tuple(args.get(), "i", &i), 0);
    EXPECT_EQ(take_error(), "ValueError: boom");
    // The d letter goes through the float slot, so this is a second path and not a repeat. The
    // pending error was taken just before, so the next "boom" must come from this call.
    EXPECT_EQ(parse_tuple(args.get(), "d", &d), 0);
    EXPECT_EQ(take_error(), "ValueError: boom");
    EXPECT_EQ(i, 42);
    EXPECT_EQ(d, 1.0);
}

TEST(ParseTuple, VaListForm) {
    // A variadic wrapper is needed to obtain a va_list at all. The result is kept in r so that
    // va_end runs before the return.
    auto parse = [](KvObject *args, const char *format, ...) {
        va_list va;
        va_start(va, format);
        int r = parse_tuple_va(args, format, va);
        va_end(va);
        return r;
    };
    ObjRef args = build("(is)", 5, "v");
    int i = 0;
    const char *s = nullptr;
    ASSERT_EQ(parse(args.get(), "is", &i, &s), 1) << take_error();
    EXPECT_EQ(i, 5);
    EXPECT_STREQ(s, "v");
}

TEST(ParseArgsOld, SingleArgumentAndNoArguments) {
    int i = 0, j = 0;
    // A null argument stands for a call without arguments. It fits a format that has no letters,
    // with or without a function name after the colon.
    EXPECT_EQ(parse_args_old(nullptr, ""), 1);
    EXPECT_EQ(parse_args_old(nullptr, ":f"), 1);
    ObjRef seven(int_from_long(7));
    // The opposite mismatch: an object was passed, but the format has no letter to take it.
    EXPECT_EQ(parse_args_old(seven.get(), ":close"), 0);
    EXPECT_EQ(take_error(), "TypeError: close requires no arguments");
    EXPECT_EQ(parse_args_old(nullptr, "i"), 0);
    EXPECT_EQ(take_error(), "TypeError: function requires at least one argument");

    /* The argument object itself is converted, not a tuple of it. */
    ASSERT_EQ(parse_args_old(seven.get(), "i", &i), 1) << take_error();
    EXPECT_EQ(i, 7);
    ObjRef pair = build("(ii)", 1, 2);
    // Since pair is itself the argument, the parentheses unpack it directly. With parse_tuple the
    // same format would need a tuple that contains the pair.
    ASSERT_EQ(parse_args_old(pair.get(), "(ii)", &i, &j), 1) << take_error();
    EXPECT_EQ(i, 1);
    EXPECT_EQ(j, 2);

    /* Without a position the conversion text is the whole message. */
    ObjRef text(string_from_text("x"));
    // Even the function name f is left out of this message; what remains is the expected type and
    // the found type.
    EXPECT_EQ(parse_args_old(text.get(), "i:f", &i), 0);
    EXPECT_EQ(take_error(), "TypeError: integer<i>, string");
    ObjRef triple = build("(iii)", 1, 2, 3);
    EXPECT_EQ(parse_args_old(triple.get(), "(ii)", &i, &j), 0);
    // The first number is the length the group wants, the second the length it got. When the
    // argument is no sequence, as in the next case, the type name takes the second place.
    EXPECT_EQ(take_error(), "TypeError: 2 arguments, 3");
    EXPECT_EQ(parse_args_old(seven.get(), "(ii)", &i, &j), 0);
    EXPECT_EQ(take_error(), "TypeError: 2 arguments, int");
    // The failing item sits inside the group, yet the message is the same as for a lone string:
    // the item number is dropped as well.
    ObjRef bad_item = build("(is)", 1, "x");
    EXPECT_EQ(parse_args_old(bad_item.get(), "(ii)", &i, &j), 0);
    EXPECT_EQ(take_error(), "TypeError: integer<i>, string");
    // Text after a semicolon still replaces the message in this entry point, whereas the name
    // after a colon did not appear above.
    EXPECT_EQ(parse_args_old(text.get(), "i;number wanted", &i), 0);
    EXPECT_EQ(take_error(), "TypeError: number wanted");

    // One argument can feed only one letter or one group, so two letters side by side are rejected
    // even though pair holds two ints. A bar for optional parts is rejected in the same way.
    EXPECT_EQ(parse_args_old(pair.get(), "ii", &i, &j), 0);
    EXPECT_EQ(take_error(), "SystemError: old style getargs format uses new features");
    EXPECT_EQ(parse_args_old(seven.get(), "|i", &i), 0);
    EXPECT_EQ(take_error(), "SystemError: old style getargs format uses new features");
}

TEST(ParseTupleKeywords, PositionalAndKeywordArguments) {
    // The name table has elements of type char *, which string literals do not convert to, hence
    // the local arrays. A null pointer ends the table.
    char a_[] = "a", b_[] = "b", c_[] = "c";
    char *names[] = {a_, b_, c_, nullptr};
    // The values for a, b and c are compared only when the parse succeeds, so failing rows fill
    // them with 0 and nullptr.
    struct Row {
        const char *what;
        std::function<ObjRef()> args;
        std::function<ObjRef()> kw; /* null object for none */
        const char *error;
        int a, c; /* expected after success */
        const char *b;
    };
    // Gives an empty reference, whose get() passes a null keyword dictionary. That is a different
    // case from the empty dictionary built in one of the rows.
    auto none = [] { return ObjRef(); };
    // Keywords and positions share one numbering, taken from the name table: a bad value for c is
    // reported as argument 3. A keyword c does not make up for a required a, so that row still
    // counts 0 given.
    const Row rows[] = {
        {"positional only", [] { return build("(is)", 1, "x"); }, none, "", 1, -1, "x"},
        {"keyword for an optional", [] { return build("(i)", 1); },
         [] { return build("{s:i}", "c", 5); }, "", 1, 5, "unset"},
        {"keyword for the required one", [] { return build("()"); },
         [] { return build("{s:i,s:s}", "a", 4, "b", "y"); }, "", 4, -1, "y"},
        {"empty keyword dictionary", [] { return build("(i)", 3); }, [] { return build("{}"); }, "",
         3, -1, "unset"},
        {"redefined", [] { return build("(i)", 1); }, [] { return build("{s:i}", "a", 2); },
         "TypeError: keyword parameter a redefined", 0, 0, nullptr},
        {"missing required", [] { return build("()"); }, [] { return build("{s:i}", "c", 2); },
         "TypeError: function requires at least 1 argument; 0 given", 0, 0, nullptr},
        {"too many positional", [] { return build("(isii)", 1, "x", 2, 3); }, none,
         "TypeError: function requires at most 3 arguments; 4 given", 0, 0, nullptr},
        {"unknown keyword", [] { return build("(i)", 1); }, [] { return build("{s:i}", "d", 2); },
         "TypeError: d is an invalid keyword argument for this function", 0, 0, nullptr},
        {"keyword value fails", [] { return build("()"); },
         [] { return build("{s:s}", "a", "nope"); },
         "TypeError: argument 1: expected integer<i>, string found", 0, 0, nullptr},
        {"later keyword value fails", [] { return build("(i)", 1); },
         [] { return build("{s:O}", "c", Kv_None); },
         "TypeError: argument 3: expected integer<i>, None found", 0, 0, nullptr},
        {"not a dictionary", [] { return build("(i)", 1); }, [] { return build("[i]", 1); },
         "SystemError: non-dictionary object received when keyword dictionary expected", 0, 0,
         nullptr},
        {"not a tuple", [] { return build("[i]", 1); }, none,
         "SystemError: new style getargs format but argument is not a tuple", 0, 0, nullptr},
    };
    for (const Row &row : rows) {
        ObjRef args = row.args(), kw = row.kw();
        int a = -1, c = -1;
        const char *b = "unset";
        // The letter before the bar makes a required; b and c are optional. Their start values -1
        // and "unset" are what the success rows expect for arguments that were not given.
        int ok = parse_tuple_keywords(args.get(), kw.get(), "i|si", names, &a, &b, &c);
        EXPECT_EQ(take_error(), row.error) << row.what;
        EXPECT_EQ(ok, row.error[0] == '\0' ? 1 : 0) << row.what;
        if (ok) {
            EXPECT_EQ(a, row.a) << row.what;
            EXPECT_EQ(c, row.c) << row.what;
            EXPECT_STREQ(b, row.b) << row.what;
        }
    }
}

TEST(ParseTupleKeywords, SkippedItemsConsumeTheirAddresses) {
    char t_[] = "t", s_[] = "s", c_[] = "c", o_[] = "o", i_[] = "i";
    char *names[] = {t_, s_, c_, o_, i_, nullptr};
    ObjRef args = build("()");
    // Only the last name has a value, so the parser must pass over four items before it reaches
    // the destination for i.
    ObjRef kw = build("{s:i}", "i", 77);
    KvObject *typed = nullptr, *converted_into = nullptr, *o = nullptr;
    const char *text = nullptr;
    int length = -1, i = 0;
    // An omitted item still has to use up its variadic arguments: two each for O!, s# and O&, and
    // one for O. That is seven before &i; a wrong count would send the 77 to another address.
    ASSERT_EQ(parse_tuple_keywords(args.get(), kw.get(), "|O!s#O&Oi", names, &KvList_Type, &typed,
                                   &text, &length, length_of_string, &converted_into, &o, &i),
              1)
        << take_error();
    // The 77 arriving here proves the count, and the unchanged typed and length show that skipping
    // leaves the destinations alone.
    EXPECT_EQ(i, 77);
    EXPECT_EQ(typed, nullptr);
    EXPECT_EQ(length, -1);

    /* A letter that cannot be skipped. */
    char w_[] = "w";
    // The keyword dictionary still holds only i, so w is absent and the parser has to skip it.
    char *names2[] = {w_, i_, nullptr};
    void *w = nullptr;
    EXPECT_EQ(parse_tuple_keywords(args.get(), kw.get(), "|wi", names2, &w, &i), 0);
    // No type name stands before "found" because there is no object to describe.
    EXPECT_EQ(take_error(), "TypeError: argument 1: expected impossible<bad format char> found");
}

TEST(ParseTupleKeywords, FormatMistakes) {
    char a_[] = "a", b_[] = "b";
    char *names[] = {a_, b_, nullptr};
    ObjRef args = build("(i)", 1);
    // Empty but not null, which is enough to make the parser compare the format with the names.
    ObjRef kw = build("{}");
    int a = 0, b = 0;
    // Groups are refused outright here, before the value of the argument matters.
    EXPECT_EQ(parse_tuple_keywords(args.get(), kw.get(), "(i)", names, &a), 0);
    EXPECT_EQ(take_error(), "SystemError: tuple found in format when using keyword arguments");
    // The format has three letters and the table two names. The mismatch is an error even though
    // just one argument is passed and no keyword is used.
    EXPECT_EQ(parse_tuple_keywords(args.get(), kw.get(), "i|ii", names, &a, &b, &b), 0);
    EXPECT_EQ(take_error(),
              "SystemError: number of items in format string and keyword list do not match");
    /* Without a keyword dictionary the names are not consulted. */
    EXPECT_EQ(parse_tuple_keywords(args.get(), nullptr, "i|ii", names, &a, &b, &b), 1);
    EXPECT_EQ(a, 1);
}

using ParseTupleDeathTest = ::testing::Test;

TEST(ParseTupleDeathTest, UnbalancedParenthesesAreFatal) {
    // In this style the child process starts the test program afresh and runs this test up to the
    // fatal call, instead of continuing from a plain fork.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    ObjRef args = build("(i)", 1);
    int i;
    // The second argument is a regular expression matched against the error output of the child,
    // so the parenthesis is escaped, with the backslash doubled for the C++ string.
    EXPECT_DEATH(parse_tuple(args.get(), "(i", &i),
                 "Fatal Kavra error: missing '\\)' in getargs format");
    // One argument matches the single letter, so the stray closing parenthesis is the only mistake
    // left to find.
    EXPECT_DEATH(parse_tuple(args.get(), "i)", &i),
                 "Fatal Kavra error: excess '\\)' in getargs format");
    // The inner group is closed and the outer is not, so the old entry point has to track depth as
    // well. The expression may match any part of the output, which lets the prefix be left out.
    EXPECT_DEATH(parse_args_old(args.get(), "((i)", &i), "missing '\\)' in getargs format");
}
