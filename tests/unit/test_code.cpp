/* Code objects and the instruction list: creation invariants, interning,
 * repr, compare and hash as values, the line table walk. */
#include <string>

#include "kv_test_env.h"
#include "objects/ref.h"

using kv::ObjRef;
using kvtest::repr;
using kvtest::take_error;

namespace {

// Goes through a string with an explicit size, so zero bytes, such as the high byte in
// {LINE_NUMBER, 7, 0}, do not end the code early.
ObjRef bytes(std::initializer_list<unsigned char> b) {
    std::string s(b.begin(), b.end());
    return ObjRef(string_from_size(s.data(), (int)s.size()));
}

// code and consts are passed on unchecked so that BrokenInvariantsAreRefused can hand in wrong
// types; the result is then empty with the error pending. A null lnotab becomes an empty string, a
// table without any line steps.
ObjRef make_code(KvObject *code, KvObject *consts, const char *file, KvObject *lnotab = nullptr,
                 int firstline = 1) {
    ObjRef names(Kv_BuildValue("(s)", "x")), varnames(tuple_new(0));
    ObjRef filename(string_from_text(file)), name(string_from_text("f"));
    ObjRef empty(string_from_text(""));
    return ObjRef((KvObject *)KvCode_Create(0, 0, 1, 0, code, consts, names.get(), varnames.get(),
                                            filename.get(), name.get(), firstline,
                                            lnotab ? lnotab : empty.get()));
}

} // namespace

TEST(Opcodes, TableFacts) {
    EXPECT_STREQ(kv_opcode_name(CONST_LOAD), "CONST_LOAD");
    EXPECT_EQ(CONST_LOAD, 100);
    for (int op : {0, 5, 134, 255}) EXPECT_FALSE(kv_opcode_valid(op)) << op;
    // 0x0102 means two positional arguments in the low byte and one keyword pair in the high byte:
    // the call removes the function, 2 values and 1 * 2 values and pushes one result, a net -4.
    // Unpacking 3 removes one value and pushes three, a net 2.
    EXPECT_EQ(kv_opcode_stack_effect(CALL, 0x0102), 1 - (1 + 2 + 2));
    EXPECT_EQ(kv_opcode_stack_effect(UNPACK_TO_TUPLE, 3), 2);
    EXPECT_FALSE(KV_HAS_ARG(CLASS_BUILD));
    EXPECT_TRUE(KV_HAS_ARG(NAME_STORE));
}

TEST(CodeObject, InternsNameLikeConstantsOnly) {
    ObjRef ident(string_from_text("spam_1")), dotted(string_from_text("a.b")),
        blank(string_from_text("a b")), empty(string_from_size("", 0)),
        nul(string_from_size("a\0b", 3));
    ObjRef consts(Kv_BuildValue("(OOOOO)", ident.get(), dotted.get(), blank.get(), empty.get(),
                                nul.get()));
    ObjRef code = make_code(bytes({LINE_NUMBER, 7, 0, STACK_POP}).get(), consts.get(), "a.kv");
    ASSERT_TRUE(code);
    auto *c = (KvCodeObject *)code.get();
    // A string counts as interned when its interned field points to itself. spam_1 and the empty
    // string qualify; a dot, a blank or a zero byte rules the others out.
    auto interned = [&](int i) {
        KvStringObject *s = (KvStringObject *)KV_TUPLE_ITEM(c->co_consts, i);
        return s->interned == s;
    };
    EXPECT_TRUE(interned(0));
    EXPECT_FALSE(interned(1));
    EXPECT_FALSE(interned(2));
    EXPECT_TRUE(interned(3));
    EXPECT_FALSE(interned(4));
    KvStringObject *name0 = (KvStringObject *)KV_TUPLE_ITEM(c->co_names, 0);
    EXPECT_EQ(name0->interned, name0);
}

TEST(CodeObject, ReprShowsLeadingLine) {
    ObjRef consts(tuple_new(0));
    // The argument is stored low byte first: 0x2c + 0x01 * 256 = 300. The repr takes its line from
    // this leading instruction and not from firstline, which is 1 here; without such an
    // instruction it shows -1.
    ObjRef with_line = make_code(bytes({LINE_NUMBER, 0x2c, 0x01}).get(), consts.get(), "m.kv");
    char expected[200];
    snprintf(expected, sizeof expected, "<code object f at %lx, file \"m.kv\", line 300>",
             (unsigned long)with_line.get());
    EXPECT_EQ(repr(with_line.get()), expected);
    ObjRef without = make_code(bytes({STACK_POP}).get(), consts.get(), "m.kv");
    EXPECT_NE(repr(without.get()).find("line -1>"), std::string::npos);
}

TEST(CodeObject, CompareAndHashIgnoreFileAndName) {
    ObjRef consts(Kv_BuildValue("(i)", 1));
    ObjRef a = make_code(bytes({STACK_POP}).get(), consts.get(), "one.kv");
    ObjRef b = make_code(bytes({STACK_POP}).get(), consts.get(), "two.kv");
    ObjRef c = make_code(bytes({STACK_DUP}).get(), consts.get(), "one.kv");
    EXPECT_EQ(object_compare(a.get(), b.get()), 0);
    // Equal objects must have equal hashes, or a dictionary would keep them as two keys.
    EXPECT_EQ(object_hash(a.get()), object_hash(b.get()));
    EXPECT_NE(object_compare(a.get(), c.get()), 0);
}

TEST(CodeObject, BrokenInvariantsAreRefused) {
    ObjRef not_tuple(list_new(0));
    ObjRef code = make_code(bytes({STACK_POP}).get(), not_tuple.get(), "x.kv");
    EXPECT_FALSE(code);
    EXPECT_EQ(take_error(), "SystemError: bad argument to internal function");
    ObjRef consts(tuple_new(0)), number(int_from_long(3));
    ObjRef bad_code = make_code(number.get(), consts.get(), "x.kv");
    EXPECT_FALSE(bad_code);
    EXPECT_EQ(take_error(), "SystemError: bad argument to internal function");
}

TEST(CodeObject, LineTableWalkWithLargeIncrements) {
    ObjRef consts(tuple_new(0));
    ObjRef lnotab = bytes({130, 200, 130, 200, 10, 1});
    ObjRef code = make_code(bytes({STACK_POP}).get(), consts.get(), "x.kv", lnotab.get(), 5);
    auto *c = (KvCodeObject *)code.get();
    EXPECT_EQ(KvCode_LineForOffset(c, 0), 5);
    EXPECT_EQ(KvCode_LineForOffset(c, 129), 5);
    EXPECT_EQ(KvCode_LineForOffset(c, 130), 205);
    EXPECT_EQ(KvCode_LineForOffset(c, 260), 405);
    EXPECT_EQ(KvCode_LineForOffset(c, 270), 406);
}

TEST(CodeObject, AttributesAreReadOnly) {
    ObjRef consts(tuple_new(0));
    ObjRef code = make_code(bytes({STACK_POP}).get(), consts.get(), "x.kv");
    ObjRef argcount(object_getattr(code.get(), "co_argcount"));
    EXPECT_EQ(repr(argcount.get()), "0");
    ObjRef file(object_getattr(code.get(), "co_filename"));
    EXPECT_EQ(repr(file.get()), "'x.kv'");
    // Storing the value the attribute already has is refused as well, so the refusal does not
    // depend on the value.
    EXPECT_EQ(object_setattr(code.get(), "co_argcount", argcount.get()), -1);
    EXPECT_EQ(take_error(), "TypeError: object has read-only attributes");
}
