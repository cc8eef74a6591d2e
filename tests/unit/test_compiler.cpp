/* The compiler: the instructions each construct compiles to (as the
 * disassembler shows them), the syntax errors with their messages and
 * lines, the limits, the effects of -O and -OO, the choice of fast locals,
 * the fields of the code objects, literal decoding, and memory failures. */
#include <string>
#include <vector>

#include "frontend/compiler.h"
#include "kavra/compile.h"
#include "kavra/disassemble.h"
#include "kavra/grammar.h"
#include "kavra/parse.h"
#include "kv_test_env.h"
#include "objects/ref.h"

using kv::ObjRef;
using kvtest::take_error;
using kvtest::text;

namespace {

/* Sets flag_optimize for the life of the object. */
class Optimize {
  public:
    // The old level is saved before the new one is written, and the destructor puts it back even
    // when an ASSERT leaves the test early. flag_optimize is global, so without this a level would
    // carry over into the tests that run later.
    explicit Optimize(int level) : saved_(flag_optimize) { flag_optimize = level; }
    ~Optimize() { flag_optimize = saved_; }

  private:
    int saved_;
};

// err.text is freed whether or not the parse succeeds, so a null tree is the only sign of failure
// left to the caller. A returned tree belongs to the caller, who ends it with KvTree_Free.
KvNode *parse(const std::string &source, int start) {
    KvParseError err;
    KvNode *tree = KvParse_String(source.c_str(), start, &err);
    kv_free(err.text);
    return tree;
}

/* The code object of a source text, or null with the error pending. */
ObjRef compile(const std::string &source, int start = file_input) {
    // A source that does not parse fails the test here and gives an empty ObjRef, so a slip in a
    // test source is not taken for a compiler error. The tree is freed as soon as the compile is
    // over, which means nothing in the code object may point into it.
    KvNode *tree = parse(source, start);
    EXPECT_NE(tree, nullptr) << "does not parse: " << source;
    if (tree == nullptr) return ObjRef();
    ObjRef code((KvObject *)KvCompile_Tree(tree, "<test>"));
    KvTree_Free(tree);
    return code;
}

KvCodeObject *as_code(const ObjRef &r) {
    return (KvCodeObject *)r.get();
}

// With recursive set, the listings of the code objects found among the constants follow, each
// after a blank line and a heading with its name. A failure comes back as text in angle brackets,
// so a test can compare it like a listing.
std::string listing(KvCodeObject *code, bool recursive = true) {
    ObjRef text_object(KvCode_Disassemble(code, recursive));
    if (!text_object) return "<disassembly failed: " + take_error() + ">";
    return text(text_object.get());
}

/* The disassembly of a source text, or the error it compiles to. */
std::string disassemble(const std::string &source, int start = file_input) {
    // The prefix keeps a compile error apart from a listing, so a table row whose source fails to
    // compile shows the message in the mismatch.
    ObjRef code = compile(source, start);
    if (!code) return "error: " + take_error();
    return listing(as_code(code));
}

/* The error a source text compiles to ("" when it compiles). */
std::string compile_error(const std::string &source, int start = file_input) {
    // The empty string means success, so a limit can be checked from both sides with the same
    // call: "" just inside it and the message just beyond.
    ObjRef code = compile(source, start);
    if (code) return "";
    return take_error();
}

std::string bytes_of(KvObject *s) {
    return text(s);
}

std::string tuple_repr(KvObject *t) {
    return kvtest::repr(t);
}

// expected is the full listing, compared character by character: offset, instruction, argument
// and, in brackets, what the argument stands for. A change in instruction size or in the order of
// names or constants therefore shows up here.
struct Case {
    const char *source;
    const char *expected;
};

void check_table(const std::vector<Case> &cases, int start) {
    for (const Case &c : cases)
        EXPECT_EQ(disassemble(c.source, start), c.expected) << "source: " << c.source;
}

} // namespace

/* ---- expressions (compiled as eval input: LINE_NUMBER 0, the expression,
 * FRAME_RETURN) ---------------------------------------------------------- */

TEST(CompilerExpressions, Operators) {
    // Instructions without an argument take 1 byte and those with one take 3, so in a + b * c the
    // loads sit at 3, 6 and 9, BIN_MUL at 12 and BIN_ADD at 13. Operands come before their
    // operator, which makes the listing show how the source was grouped: a - b - c subtracts twice
    // from the left, a ** b ** c loads all three and raises from the right, and -a ** b negates
    // last. -1 stays a constant and a UNARY_MINUS. Names are numbered by first use, so x + x loads
    // index 0 twice.
    check_table(
        {
            {"x", "0 LINE_NUMBER 0\n3 NAME_LOAD 0 (x)\n6 FRAME_RETURN\n"},
            {"1", "0 LINE_NUMBER 0\n3 CONST_LOAD 0 (1)\n6 FRAME_RETURN\n"},
            {"a + b * c", "0 LINE_NUMBER 0\n3 NAME_LOAD 0 (a)\n6 NAME_LOAD 1 (b)\n"
                          "9 NAME_LOAD 2 (c)\n12 BIN_MUL\n13 BIN_ADD\n14 FRAME_RETURN\n"},
            {"a - b - c", "0 LINE_NUMBER 0\n3 NAME_LOAD 0 (a)\n6 NAME_LOAD 1 (b)\n9 BIN_SUB\n"
                          "10 NAME_LOAD 2 (c)\n13 BIN_SUB\n14 FRAME_RETURN\n"},
            {"a / b % c", "0 LINE_NUMBER 0\n3 NAME_LOAD 0 (a)\n6 NAME_LOAD 1 (b)\n9 BIN_DIV\n"
                          "10 NAME_LOAD 2 (c)\n13 BIN_MOD\n14 FRAME_RETURN\n"},
            {"a | b ^ c & d << e >> f",
             "0 LINE_NUMBER 0\n3 NAME_LOAD 0 (a)\n6 NAME_LOAD 1 (b)\n9 NAME_LOAD 2 (c)\n"
             "12 NAME_LOAD 3 (d)\n15 NAME_LOAD 4 (e)\n18 BIN_LSHIFT\n19 NAME_LOAD 5 (f)\n"
             "22 BIN_RSHIFT\n23 BIN_AND\n24 BIN_XOR\n25 BIN_OR\n26 FRAME_RETURN\n"},
            {"-x", "0 LINE_NUMBER 0\n3 NAME_LOAD 0 (x)\n6 UNARY_MINUS\n7 FRAME_RETURN\n"},
            {"+x", "0 LINE_NUMBER 0\n3 NAME_LOAD 0 (x)\n6 UNARY_PLUS\n7 FRAME_RETURN\n"},
            {"~x", "0 LINE_NUMBER 0\n3 NAME_LOAD 0 (x)\n6 UNARY_INVERT\n7 FRAME_RETURN\n"},
            {"-1", "0 LINE_NUMBER 0\n3 CONST_LOAD 0 (1)\n6 UNARY_MINUS\n7 FRAME_RETURN\n"},
            {"not x", "0 LINE_NUMBER 0\n3 NAME_LOAD 0 (x)\n6 UNARY_NOT\n7 FRAME_RETURN\n"},
            {"-a ** b", "0 LINE_NUMBER 0\n3 NAME_LOAD 0 (a)\n6 NAME_LOAD 1 (b)\n9 BIN_POWER\n"
                        "10 UNARY_MINUS\n11 FRAME_RETURN\n"},
            {"a ** b ** c", "0 LINE_NUMBER 0\n3 NAME_LOAD 0 (a)\n6 NAME_LOAD 1 (b)\n"
                            "9 NAME_LOAD 2 (c)\n12 BIN_POWER\n13 BIN_POWER\n14 FRAME_RETURN\n"},
            {"`x`", "0 LINE_NUMBER 0\n3 NAME_LOAD 0 (x)\n6 UNARY_REPR\n7 FRAME_RETURN\n"},
            {"x + x", "0 LINE_NUMBER 0\n3 NAME_LOAD 0 (x)\n6 NAME_LOAD 0 (x)\n9 BIN_ADD\n"
                      "10 FRAME_RETURN\n"},
        },
        eval_input);
}

TEST(CompilerExpressions, ShortCircuitAndComparisons) {
    // The conditional jumps leave the tested value on the stack, so the path that goes on starts
    // with STACK_POP and the path that jumps keeps the value as the result. Jump arguments count
    // from the next instruction: 11 at offset 6 leads to 6 + 3 + 11 = 20. In a < b < c, b is
    // evaluated once: STACK_DUP and STACK_ROT3 put a copy under a and b, and when the first
    // comparison is false the code at 27 swaps that copy above the result and pops it.
    check_table(
        {
            {"a or b or c", "0 LINE_NUMBER 0\n3 NAME_LOAD 0 (a)\n6 JUMP_REL_IF_TRUE 11 (to 20)\n"
                            "9 STACK_POP\n10 NAME_LOAD 1 (b)\n13 JUMP_REL_IF_TRUE 4 (to 20)\n"
                            "16 STACK_POP\n17 NAME_LOAD 2 (c)\n20 FRAME_RETURN\n"},
            {"a and b", "0 LINE_NUMBER 0\n3 NAME_LOAD 0 (a)\n6 JUMP_REL_IF_FALSE 4 (to 13)\n"
                        "9 STACK_POP\n10 NAME_LOAD 1 (b)\n13 FRAME_RETURN\n"},
            {"a < b", "0 LINE_NUMBER 0\n3 NAME_LOAD 0 (a)\n6 NAME_LOAD 1 (b)\n9 COMPARE 0 (<)\n"
                      "12 FRAME_RETURN\n"},
            {"a < b < c", "0 LINE_NUMBER 0\n3 NAME_LOAD 0 (a)\n6 NAME_LOAD 1 (b)\n9 STACK_DUP\n"
                          "10 STACK_ROT3\n11 COMPARE 0 (<)\n14 JUMP_REL_IF_FALSE 10 (to 27)\n"
                          "17 STACK_POP\n18 NAME_LOAD 2 (c)\n21 COMPARE 0 (<)\n"
                          "24 JUMP_REL 2 (to 29)\n27 STACK_SWAP\n28 STACK_POP\n29 FRAME_RETURN\n"},
        },
        eval_input);
    /* Every operator with its comparison code. */
    struct {
        const char *op;
        int code;
    } ops[] = {{"<", 0},  {"<=", 1}, {"==", 2},     {"!=", 3}, {"<>", 3},    {">", 4},
               {">=", 5}, {"in", 6}, {"not in", 7}, {"is", 8}, {"is not", 9}};
    for (auto &o : ops) {
        std::string source = std::string("a ") + o.op + " b";
        std::string listing_text = disassemble(source, eval_input);
        // Both operands are 3-byte loads after the 3-byte LINE_NUMBER, so the comparison sits at
        // 9. The blank and bracket end the number, which keeps code 1 from matching a longer
        // number that starts with 1. != and <> share code 3.
        std::string expected = "9 COMPARE " + std::to_string(o.code) + " (";
        EXPECT_NE(listing_text.find(expected), std::string::npos) << source << "\n" << listing_text;
    }
}

TEST(CompilerExpressions, CallsAndTrailers) {
    // CALL packs the positional count in the low byte and the keyword pairs in the high byte: 1 +
    // 1 * 256 = 257, with each keyword name pushed as a string before its value. The digit in
    // SLICE_LOAD_ is 1 for a lower bound plus 2 for an upper bound, so x[a:] is 1, x[:b] is 2 and
    // x[1:2] is 3. A step or a second subscript gives up that short form: the slice goes through
    // SLICE_BUILD, and x[::] shows None for the missing parts.
    check_table(
        {
            {"f()", "0 LINE_NUMBER 0\n3 NAME_LOAD 0 (f)\n6 CALL 0\n9 FRAME_RETURN\n"},
            {"f(a, b=1)", "0 LINE_NUMBER 0\n3 NAME_LOAD 0 (f)\n6 NAME_LOAD 1 (a)\n"
                          "9 CONST_LOAD 0 ('b')\n12 CONST_LOAD 1 (1)\n15 CALL 257\n"
                          "18 FRAME_RETURN\n"},
            /* An argument on a later line gets its own line number. */
            {"f(a,\n b)", "0 LINE_NUMBER 0\n3 NAME_LOAD 0 (f)\n6 NAME_LOAD 1 (a)\n"
                          "9 LINE_NUMBER 2\n12 NAME_LOAD 2 (b)\n15 CALL 2\n18 FRAME_RETURN\n"},
            {"x.y.z", "0 LINE_NUMBER 0\n3 NAME_LOAD 0 (x)\n6 ATTR_LOAD 1 (y)\n9 ATTR_LOAD 2 (z)\n"
                      "12 FRAME_RETURN\n"},
            {"x[1]", "0 LINE_NUMBER 0\n3 NAME_LOAD 0 (x)\n6 CONST_LOAD 0 (1)\n9 SUBSCR_LOAD\n"
                     "10 FRAME_RETURN\n"},
            {"x[:]", "0 LINE_NUMBER 0\n3 NAME_LOAD 0 (x)\n6 SLICE_LOAD_0\n7 FRAME_RETURN\n"},
            {"x[a:]", "0 LINE_NUMBER 0\n3 NAME_LOAD 0 (x)\n6 NAME_LOAD 1 (a)\n9 SLICE_LOAD_1\n"
                      "10 FRAME_RETURN\n"},
            {"x[:b]", "0 LINE_NUMBER 0\n3 NAME_LOAD 0 (x)\n6 NAME_LOAD 1 (b)\n9 SLICE_LOAD_2\n"
                      "10 FRAME_RETURN\n"},
            {"x[1:2]", "0 LINE_NUMBER 0\n3 NAME_LOAD 0 (x)\n6 CONST_LOAD 0 (1)\n"
                       "9 CONST_LOAD 1 (2)\n12 SLICE_LOAD_3\n13 FRAME_RETURN\n"},
            {"x[1:2, 3]", "0 LINE_NUMBER 0\n3 NAME_LOAD 0 (x)\n6 CONST_LOAD 0 (1)\n"
                          "9 CONST_LOAD 1 (2)\n12 SLICE_BUILD 2\n15 CONST_LOAD 2 (3)\n"
                          "18 TUPLE_BUILD 2\n21 SUBSCR_LOAD\n22 FRAME_RETURN\n"},
            {"x[1:2:3]", "0 LINE_NUMBER 0\n3 NAME_LOAD 0 (x)\n6 CONST_LOAD 0 (1)\n"
                         "9 CONST_LOAD 1 (2)\n12 CONST_LOAD 2 (3)\n15 SLICE_BUILD 3\n"
                         "18 SUBSCR_LOAD\n19 FRAME_RETURN\n"},
            {"x[::]", "0 LINE_NUMBER 0\n3 NAME_LOAD 0 (x)\n6 CONST_LOAD 0 (None)\n"
                      "9 CONST_LOAD 0 (None)\n12 CONST_LOAD 0 (None)\n15 SLICE_BUILD 3\n"
                      "18 SUBSCR_LOAD\n19 FRAME_RETURN\n"},
            {"x[...]", "0 LINE_NUMBER 0\n3 NAME_LOAD 0 (x)\n6 CONST_LOAD 0 (Ellipsis)\n"
                       "9 SUBSCR_LOAD\n10 FRAME_RETURN\n"},
            /* A trailing comma adds no subscript: one subscript, no tuple. */
            {"x[1,]", "0 LINE_NUMBER 0\n3 NAME_LOAD 0 (x)\n6 CONST_LOAD 0 (1)\n"
                      "9 SUBSCR_LOAD\n10 FRAME_RETURN\n"},
            {"x[1:2,]", "0 LINE_NUMBER 0\n3 NAME_LOAD 0 (x)\n6 CONST_LOAD 0 (1)\n"
                        "9 CONST_LOAD 1 (2)\n12 SLICE_LOAD_3\n13 FRAME_RETURN\n"},
        },
        eval_input);
}

TEST(CompilerExpressions, Displays) {
    // Brackets alone add no instruction; the comma makes the tuple, as (x) and (x,) show. A
    // dictionary starts empty and its reference is duplicated for each entry: with the value
    // pushed, STACK_SWAP puts the dictionary above it, the key follows, and SUBSCR_STORE uses up
    // all three, leaving the first reference for the next entry or as the result. Adjacent string
    // literals are joined while compiling, so only 'ab' reaches the constants.
    check_table(
        {
            {"()", "0 LINE_NUMBER 0\n3 TUPLE_BUILD 0\n6 FRAME_RETURN\n"},
            {"(x)", "0 LINE_NUMBER 0\n3 NAME_LOAD 0 (x)\n6 FRAME_RETURN\n"},
            {"(x,)", "0 LINE_NUMBER 0\n3 NAME_LOAD 0 (x)\n6 TUPLE_BUILD 1\n9 FRAME_RETURN\n"},
            {"x, y", "0 LINE_NUMBER 0\n3 NAME_LOAD 0 (x)\n6 NAME_LOAD 1 (y)\n9 TUPLE_BUILD 2\n"
                     "12 FRAME_RETURN\n"},
            {"[]", "0 LINE_NUMBER 0\n3 LIST_BUILD 0\n6 FRAME_RETURN\n"},
            {"[x]", "0 LINE_NUMBER 0\n3 NAME_LOAD 0 (x)\n6 LIST_BUILD 1\n9 FRAME_RETURN\n"},
            {"[x, y,]", "0 LINE_NUMBER 0\n3 NAME_LOAD 0 (x)\n6 NAME_LOAD 1 (y)\n9 LIST_BUILD 2\n"
                        "12 FRAME_RETURN\n"},
            {"{}", "0 LINE_NUMBER 0\n3 DICT_BUILD 0\n6 FRAME_RETURN\n"},
            /* The value is evaluated before its key. */
            {"{1: a, 2: b}", "0 LINE_NUMBER 0\n3 DICT_BUILD 0\n6 STACK_DUP\n7 NAME_LOAD 0 (a)\n"
                             "10 STACK_SWAP\n11 CONST_LOAD 0 (1)\n14 SUBSCR_STORE\n15 STACK_DUP\n"
                             "16 NAME_LOAD 1 (b)\n19 STACK_SWAP\n20 CONST_LOAD 1 (2)\n"
                             "23 SUBSCR_STORE\n24 FRAME_RETURN\n"},
            {"'a' \"b\"", "0 LINE_NUMBER 0\n3 CONST_LOAD 0 ('ab')\n6 FRAME_RETURN\n"},
        },
        eval_input);
}

TEST(CompilerExpressions, Lambdas) {
    // The first constant of a function or lambda is kept for its documentation string, or None, so
    // the 0 in lambda: 0 has index 1. A tuple parameter arrives in one slot named .0, and the code
    // unpacks it into a and b before the body runs.
    check_table(
        {
            {"lambda: 0", "0 LINE_NUMBER 0\n3 CONST_LOAD 0 (<code <lambda>>)\n"
                          "6 FUNCTION_BUILD 0\n9 FRAME_RETURN\n"
                          "\ncode <lambda>\n0 LINE_NUMBER 1\n3 CONST_LOAD 1 (0)\n6 FRAME_RETURN\n"},
            /* The defaults come before the code object among the constants. */
            {"lambda a, b=1, *c, **d: a + b",
             "0 LINE_NUMBER 0\n3 CONST_LOAD 0 (1)\n6 CONST_LOAD 1 (<code <lambda>>)\n"
             "9 FUNCTION_BUILD 1\n12 FRAME_RETURN\n"
             "\ncode <lambda>\n0 LINE_NUMBER 1\n3 FAST_LOAD 0 (a)\n6 FAST_LOAD 1 (b)\n"
             "9 BIN_ADD\n10 FRAME_RETURN\n"},
            {"lambda (a, b): a",
             "0 LINE_NUMBER 0\n3 CONST_LOAD 0 (<code <lambda>>)\n6 FUNCTION_BUILD 0\n"
             "9 FRAME_RETURN\n"
             "\ncode <lambda>\n0 LINE_NUMBER 1\n3 FAST_LOAD 0 (.0)\n6 UNPACK_TO_TUPLE 2\n"
             "9 FAST_STORE 1 (a)\n12 FAST_STORE 2 (b)\n15 FAST_LOAD 1 (a)\n18 FRAME_RETURN\n"},
        },
        eval_input);
    ObjRef code = compile("lambda a, b=1, *c, **d: a + b", eval_input);
    ASSERT_TRUE(code);
    auto *inner = (KvCodeObject *)KV_TUPLE_ITEM(as_code(code)->co_consts, 1);
    ASSERT_TRUE(KvCode_Check(inner));
    // co_argcount leaves out *c and **d, which the two flags announce, while co_nlocals counts
    // their slots too: 2 against 4.
    EXPECT_EQ(inner->co_argcount, 2);
    EXPECT_EQ(inner->co_nlocals, 4);
    EXPECT_EQ(inner->co_flags,
              FLAG_FAST_LOCALS | FLAG_FRESH_NAMESPACE | FLAG_STAR_ARGS | FLAG_STAR_KEYWORDS);
    EXPECT_EQ(tuple_repr(inner->co_varnames), "('a', 'b', 'c', 'd')");
    EXPECT_EQ(tuple_repr(inner->co_consts), "(None,)");
    EXPECT_EQ(text(inner->co_name), "<lambda>");
}

/* ---- statements (compiled as file input: LINE_NUMBER 0 for the module,
 * LINE_NUMBER per statement, and the final return of None) --------------- */

TEST(CompilerStatements, AssignmentsAndDeletions) {
    // The right side is compiled first and the targets follow from left to right, so in a = b = c
    // the name c gets index 0. STACK_DUP comes before each target but the last, which uses up the
    // value itself. In x.a.b[0] = v the trailers before the last are ordinary loads and just the
    // last becomes a store. [a] and (a,) still unpack, as they ask for a sequence of one. An
    // expression statement ends in STACK_POP so that it leaves the stack as it found it.
    check_table(
        {
            {"x = 1\n", "0 LINE_NUMBER 0\n3 LINE_NUMBER 1\n6 CONST_LOAD 0 (1)\n"
                        "9 NAME_STORE 0 (x)\n12 CONST_LOAD 1 (None)\n15 FRAME_RETURN\n"},
            /* The value once, stored into the leftmost target first. */
            {"a = b = c\n", "0 LINE_NUMBER 0\n3 LINE_NUMBER 1\n6 NAME_LOAD 0 (c)\n9 STACK_DUP\n"
                            "10 NAME_STORE 1 (a)\n13 NAME_STORE 2 (b)\n16 CONST_LOAD 0 (None)\n"
                            "19 FRAME_RETURN\n"},
            {"a, b = c\n", "0 LINE_NUMBER 0\n3 LINE_NUMBER 1\n6 NAME_LOAD 0 (c)\n"
                           "9 UNPACK_TO_TUPLE 2\n12 NAME_STORE 1 (a)\n15 NAME_STORE 2 (b)\n"
                           "18 CONST_LOAD 0 (None)\n21 FRAME_RETURN\n"},
            {"(a, b) = c\n", "0 LINE_NUMBER 0\n3 LINE_NUMBER 1\n6 NAME_LOAD 0 (c)\n"
                             "9 UNPACK_TO_TUPLE 2\n12 NAME_STORE 1 (a)\n15 NAME_STORE 2 (b)\n"
                             "18 CONST_LOAD 0 (None)\n21 FRAME_RETURN\n"},
            {"[a, b] = c\n", "0 LINE_NUMBER 0\n3 LINE_NUMBER 1\n6 NAME_LOAD 0 (c)\n"
                             "9 UNPACK_TO_LIST 2\n12 NAME_STORE 1 (a)\n15 NAME_STORE 2 (b)\n"
                             "18 CONST_LOAD 0 (None)\n21 FRAME_RETURN\n"},
            {"[a] = c\n", "0 LINE_NUMBER 0\n3 LINE_NUMBER 1\n6 NAME_LOAD 0 (c)\n"
                          "9 UNPACK_TO_LIST 1\n12 NAME_STORE 1 (a)\n15 CONST_LOAD 0 (None)\n"
                          "18 FRAME_RETURN\n"},
            {"(a,) = c\n", "0 LINE_NUMBER 0\n3 LINE_NUMBER 1\n6 NAME_LOAD 0 (c)\n"
                           "9 UNPACK_TO_TUPLE 1\n12 NAME_STORE 1 (a)\n15 CONST_LOAD 0 (None)\n"
                           "18 FRAME_RETURN\n"},
            {"x[::2] = v\n", "0 LINE_NUMBER 0\n3 LINE_NUMBER 1\n6 NAME_LOAD 0 (v)\n"
                             "9 NAME_LOAD 1 (x)\n12 CONST_LOAD 0 (None)\n15 CONST_LOAD 0 (None)\n"
                             "18 CONST_LOAD 1 (2)\n21 SLICE_BUILD 3\n24 SUBSCR_STORE\n"
                             "25 CONST_LOAD 0 (None)\n28 FRAME_RETURN\n"},
            {"x.y = 1\n", "0 LINE_NUMBER 0\n3 LINE_NUMBER 1\n6 CONST_LOAD 0 (1)\n"
                          "9 NAME_LOAD 0 (x)\n12 ATTR_STORE 1 (y)\n15 CONST_LOAD 1 (None)\n"
                          "18 FRAME_RETURN\n"},
            {"x[i] = v\n", "0 LINE_NUMBER 0\n3 LINE_NUMBER 1\n6 NAME_LOAD 0 (v)\n"
                           "9 NAME_LOAD 1 (x)\n12 NAME_LOAD 2 (i)\n15 SUBSCR_STORE\n"
                           "16 CONST_LOAD 0 (None)\n19 FRAME_RETURN\n"},
            {"x[a:b] = v\n", "0 LINE_NUMBER 0\n3 LINE_NUMBER 1\n6 NAME_LOAD 0 (v)\n"
                             "9 NAME_LOAD 1 (x)\n12 NAME_LOAD 2 (a)\n15 NAME_LOAD 3 (b)\n"
                             "18 SLICE_STORE_3\n19 CONST_LOAD 0 (None)\n22 FRAME_RETURN\n"},
            {"x.a.b[0] = v\n", "0 LINE_NUMBER 0\n3 LINE_NUMBER 1\n6 NAME_LOAD 0 (v)\n"
                               "9 NAME_LOAD 1 (x)\n12 ATTR_LOAD 2 (a)\n15 ATTR_LOAD 3 (b)\n"
                               "18 CONST_LOAD 0 (0)\n21 SUBSCR_STORE\n22 CONST_LOAD 1 (None)\n"
                               "25 FRAME_RETURN\n"},
            {"del a, b\n", "0 LINE_NUMBER 0\n3 LINE_NUMBER 1\n6 NAME_DELETE 0 (a)\n"
                           "9 NAME_DELETE 1 (b)\n12 CONST_LOAD 0 (None)\n15 FRAME_RETURN\n"},
            {"del x.y\n", "0 LINE_NUMBER 0\n3 LINE_NUMBER 1\n6 NAME_LOAD 0 (x)\n"
                          "9 ATTR_DELETE 1 (y)\n12 CONST_LOAD 0 (None)\n15 FRAME_RETURN\n"},
            {"del x[i]\n", "0 LINE_NUMBER 0\n3 LINE_NUMBER 1\n6 NAME_LOAD 0 (x)\n"
                           "9 NAME_LOAD 1 (i)\n12 SUBSCR_DELETE\n13 CONST_LOAD 0 (None)\n"
                           "16 FRAME_RETURN\n"},
            {"del x[:]\n", "0 LINE_NUMBER 0\n3 LINE_NUMBER 1\n6 NAME_LOAD 0 (x)\n"
                           "9 SLICE_DELETE_0\n10 CONST_LOAD 0 (None)\n13 FRAME_RETURN\n"},
            {"del x[a:b]\n", "0 LINE_NUMBER 0\n3 LINE_NUMBER 1\n6 NAME_LOAD 0 (x)\n"
                             "9 NAME_LOAD 1 (a)\n12 NAME_LOAD 2 (b)\n15 SLICE_DELETE_3\n"
                             "16 CONST_LOAD 0 (None)\n19 FRAME_RETURN\n"},
            {"f(x)\n", "0 LINE_NUMBER 0\n3 LINE_NUMBER 1\n6 NAME_LOAD 0 (f)\n9 NAME_LOAD 1 (x)\n"
                       "12 CALL 1\n15 STACK_POP\n16 CONST_LOAD 0 (None)\n19 FRAME_RETURN\n"},
            {"a; b\n", "0 LINE_NUMBER 0\n3 LINE_NUMBER 1\n6 NAME_LOAD 0 (a)\n9 STACK_POP\n"
                       "10 NAME_LOAD 1 (b)\n13 STACK_POP\n14 CONST_LOAD 0 (None)\n"
                       "17 FRAME_RETURN\n"},
        },
        file_input);
}

TEST(CompilerStatements, SimpleStatements) {
    // EXEC_RUN expects three operands: without in, None is pushed and duplicated; with one
    // mapping, that mapping is duplicated. import a.b.c loads the full dotted name but binds only
    // a. A trailing comma in print leaves out PRINT_EOL. In assert both jumps end at a shared
    // STACK_POP, 26 in the first row: one arrives with the false __debug__ value, the other with
    // the true value of x, so one instruction removes either. The global statement emits nothing
    // but its line and turns the later store and delete into GLOBAL_ forms.
    check_table(
        {
            {"print a, b\n", "0 LINE_NUMBER 0\n3 LINE_NUMBER 1\n6 NAME_LOAD 0 (a)\n"
                             "9 PRINT_VALUE\n10 NAME_LOAD 1 (b)\n13 PRINT_VALUE\n14 PRINT_EOL\n"
                             "15 CONST_LOAD 0 (None)\n18 FRAME_RETURN\n"},
            {"print a,\n", "0 LINE_NUMBER 0\n3 LINE_NUMBER 1\n6 NAME_LOAD 0 (a)\n"
                           "9 PRINT_VALUE\n10 CONST_LOAD 0 (None)\n13 FRAME_RETURN\n"},
            {"print\n", "0 LINE_NUMBER 0\n3 LINE_NUMBER 1\n6 PRINT_EOL\n7 CONST_LOAD 0 (None)\n"
                        "10 FRAME_RETURN\n"},
            {"pass\n", "0 LINE_NUMBER 0\n3 LINE_NUMBER 1\n6 CONST_LOAD 0 (None)\n"
                       "9 FRAME_RETURN\n"},
            {"import a.b.c, d\n", "0 LINE_NUMBER 0\n3 LINE_NUMBER 1\n6 IMPORT_MODULE 0 (a.b.c)\n"
                                  "9 NAME_STORE 1 (a)\n12 IMPORT_MODULE 2 (d)\n"
                                  "15 NAME_STORE 2 (d)\n18 CONST_LOAD 0 (None)\n"
                                  "21 FRAME_RETURN\n"},
            {"from a.b import c, d\n", "0 LINE_NUMBER 0\n3 LINE_NUMBER 1\n"
                                       "6 IMPORT_MODULE 0 (a.b)\n9 IMPORT_MEMBER 1 (c)\n"
                                       "12 IMPORT_MEMBER 2 (d)\n15 STACK_POP\n"
                                       "16 CONST_LOAD 0 (None)\n19 FRAME_RETURN\n"},
            {"from m import *\n", "0 LINE_NUMBER 0\n3 LINE_NUMBER 1\n6 IMPORT_MODULE 0 (m)\n"
                                  "9 IMPORT_MEMBER 1 (*)\n12 STACK_POP\n"
                                  "13 CONST_LOAD 0 (None)\n16 FRAME_RETURN\n"},
            {"global x\nx = 1\ndel x\n",
             "0 LINE_NUMBER 0\n3 LINE_NUMBER 1\n6 LINE_NUMBER 2\n9 CONST_LOAD 0 (1)\n"
             "12 GLOBAL_STORE 0 (x)\n15 LINE_NUMBER 3\n18 GLOBAL_DELETE 0 (x)\n"
             "21 CONST_LOAD 1 (None)\n24 FRAME_RETURN\n"},
            {"exec c\n", "0 LINE_NUMBER 0\n3 LINE_NUMBER 1\n6 NAME_LOAD 0 (c)\n"
                         "9 CONST_LOAD 0 (None)\n12 STACK_DUP\n13 EXEC_RUN\n"
                         "14 CONST_LOAD 0 (None)\n17 FRAME_RETURN\n"},
            {"exec c in g\n", "0 LINE_NUMBER 0\n3 LINE_NUMBER 1\n6 NAME_LOAD 0 (c)\n"
                              "9 NAME_LOAD 1 (g)\n12 STACK_DUP\n13 EXEC_RUN\n"
                              "14 CONST_LOAD 0 (None)\n17 FRAME_RETURN\n"},
            {"exec c in g, l\n", "0 LINE_NUMBER 0\n3 LINE_NUMBER 1\n6 NAME_LOAD 0 (c)\n"
                                 "9 NAME_LOAD 1 (g)\n12 NAME_LOAD 2 (l)\n15 EXEC_RUN\n"
                                 "16 CONST_LOAD 0 (None)\n19 FRAME_RETURN\n"},
            {"raise\n", "0 LINE_NUMBER 0\n3 LINE_NUMBER 1\n6 RAISE_N 0\n9 CONST_LOAD 0 (None)\n"
                        "12 FRAME_RETURN\n"},
            {"raise E, v, t\n", "0 LINE_NUMBER 0\n3 LINE_NUMBER 1\n6 NAME_LOAD 0 (E)\n"
                                "9 NAME_LOAD 1 (v)\n12 NAME_LOAD 2 (t)\n15 RAISE_N 3\n"
                                "18 CONST_LOAD 0 (None)\n21 FRAME_RETURN\n"},
            {"assert x\n", "0 LINE_NUMBER 0\n3 LINE_NUMBER 1\n6 GLOBAL_LOAD 0 (__debug__)\n"
                           "9 JUMP_REL_IF_FALSE 14 (to 26)\n12 STACK_POP\n13 NAME_LOAD 1 (x)\n"
                           "16 JUMP_REL_IF_TRUE 7 (to 26)\n19 STACK_POP\n"
                           "20 GLOBAL_LOAD 2 (AssertionError)\n23 RAISE_N 1\n26 STACK_POP\n"
                           "27 CONST_LOAD 0 (None)\n30 FRAME_RETURN\n"},
            {"assert x, 'm'\n", "0 LINE_NUMBER 0\n3 LINE_NUMBER 1\n6 GLOBAL_LOAD 0 (__debug__)\n"
                                "9 JUMP_REL_IF_FALSE 17 (to 29)\n12 STACK_POP\n"
                                "13 NAME_LOAD 1 (x)\n16 JUMP_REL_IF_TRUE 10 (to 29)\n"
                                "19 STACK_POP\n20 GLOBAL_LOAD 2 (AssertionError)\n"
                                "23 CONST_LOAD 0 ('m')\n26 RAISE_N 2\n29 STACK_POP\n"
                                "30 CONST_LOAD 1 (None)\n33 FRAME_RETURN\n"},
        },
        file_input);
}

TEST(CompilerStatements, ConditionalsAndLoops) {
    // An if test stays on the stack across the jump, so both the suite and the alternative begin
    // with STACK_POP. BLOCK_LOOP names the offset after the else suite: LOOP_BREAK leaves there,
    // while the normal end runs BLOCK_POP and then the else suite. The jump back goes to the
    // LINE_NUMBER at the loop's top, so the line is right again on each pass. A for loop keeps the
    // sequence and an index that starts at 0 on the stack, and continue is the same JUMP_ABS that
    // closes the loop, hence the two in a row at 27 and 30.
    check_table(
        {
            {"if a:\n    b\nelif c:\n    d\nelse:\n    e\n",
             "0 LINE_NUMBER 0\n3 LINE_NUMBER 1\n6 NAME_LOAD 0 (a)\n"
             "9 JUMP_REL_IF_FALSE 11 (to 23)\n12 STACK_POP\n13 LINE_NUMBER 2\n"
             "16 NAME_LOAD 1 (b)\n19 STACK_POP\n20 JUMP_REL 29 (to 52)\n23 STACK_POP\n"
             "24 LINE_NUMBER 3\n27 NAME_LOAD 2 (c)\n30 JUMP_REL_IF_FALSE 11 (to 44)\n"
             "33 STACK_POP\n34 LINE_NUMBER 4\n37 NAME_LOAD 3 (d)\n40 STACK_POP\n"
             "41 JUMP_REL 8 (to 52)\n44 STACK_POP\n45 LINE_NUMBER 6\n48 NAME_LOAD 4 (e)\n"
             "51 STACK_POP\n52 CONST_LOAD 0 (None)\n55 FRAME_RETURN\n"},
            /* A constant-false test drops its part; the literal is not kept. */
            {"if 0:\n    a\nelse:\n    b\n",
             "0 LINE_NUMBER 0\n3 LINE_NUMBER 1\n6 LINE_NUMBER 4\n9 NAME_LOAD 0 (b)\n"
             "12 STACK_POP\n13 CONST_LOAD 0 (None)\n16 FRAME_RETURN\n"},
            {"if '':\n    a\nelif 0.0:\n    b\n",
             "0 LINE_NUMBER 0\n3 LINE_NUMBER 1\n6 CONST_LOAD 0 (None)\n9 FRAME_RETURN\n"},
            {"while a:\n    b\n",
             "0 LINE_NUMBER 0\n3 LINE_NUMBER 1\n6 BLOCK_LOOP 22 (to 31)\n9 LINE_NUMBER 1\n"
             "12 NAME_LOAD 0 (a)\n15 JUMP_REL_IF_FALSE 11 (to 29)\n18 STACK_POP\n"
             "19 LINE_NUMBER 2\n22 NAME_LOAD 1 (b)\n25 STACK_POP\n26 JUMP_ABS 9\n"
             "29 STACK_POP\n30 BLOCK_POP\n31 CONST_LOAD 0 (None)\n34 FRAME_RETURN\n"},
            /* break leaves through the loop block and skips the else suite. */
            {"while a:\n    break\nelse:\n    c\n",
             "0 LINE_NUMBER 0\n3 LINE_NUMBER 1\n6 BLOCK_LOOP 26 (to 35)\n9 LINE_NUMBER 1\n"
             "12 NAME_LOAD 0 (a)\n15 JUMP_REL_IF_FALSE 8 (to 26)\n18 STACK_POP\n"
             "19 LINE_NUMBER 2\n22 LOOP_BREAK\n23 JUMP_ABS 9\n26 STACK_POP\n27 BLOCK_POP\n"
             "28 LINE_NUMBER 4\n31 NAME_LOAD 1 (c)\n34 STACK_POP\n35 CONST_LOAD 0 (None)\n"
             "38 FRAME_RETURN\n"},
            {"for x in s:\n    continue\n",
             "0 LINE_NUMBER 0\n3 LINE_NUMBER 1\n6 BLOCK_LOOP 25 (to 34)\n9 NAME_LOAD 0 (s)\n"
             "12 CONST_LOAD 0 (0)\n15 LINE_NUMBER 1\n18 FOR_NEXT 12 (to 33)\n"
             "21 NAME_STORE 1 (x)\n24 LINE_NUMBER 2\n27 JUMP_ABS 15\n30 JUMP_ABS 15\n"
             "33 BLOCK_POP\n34 CONST_LOAD 1 (None)\n37 FRAME_RETURN\n"},
            {"for a, b in s:\n    pass\nelse:\n    c\n",
             "0 LINE_NUMBER 0\n3 LINE_NUMBER 1\n6 BLOCK_LOOP 35 (to 44)\n9 NAME_LOAD 0 (s)\n"
             "12 CONST_LOAD 0 (0)\n15 LINE_NUMBER 1\n18 FOR_NEXT 15 (to 36)\n"
             "21 UNPACK_TO_TUPLE 2\n24 NAME_STORE 1 (a)\n27 NAME_STORE 2 (b)\n"
             "30 LINE_NUMBER 2\n33 JUMP_ABS 15\n36 BLOCK_POP\n37 LINE_NUMBER 4\n"
             "40 NAME_LOAD 3 (c)\n43 STACK_POP\n44 CONST_LOAD 1 (None)\n47 FRAME_RETURN\n"},
        },
        file_input);
}

TEST(CompilerStatements, TryStatements) {
    // Handlers start with three values on the stack. A clause with a type duplicates the top one,
    // loads E and compares; on a match the result and the top value are popped, the second goes
    // into v and the third is popped, while the bare except pops all three. Without an exception,
    // BLOCK_POP and a jump lead to the else suite at 67, and the clauses jump past it to 74. For
    // finally, the normal path pushes None before falling into the suite at 20, so that
    // FINALLY_END finds a value on this path too.
    check_table(
        {
            {"try:\n    a\nexcept E, v:\n    b\nexcept:\n    c\nelse:\n    d\n",
             "0 LINE_NUMBER 0\n3 LINE_NUMBER 1\n6 BLOCK_EXCEPT 11 (to 20)\n9 LINE_NUMBER 2\n"
             "12 NAME_LOAD 0 (a)\n15 STACK_POP\n16 BLOCK_POP\n17 JUMP_REL 47 (to 67)\n"
             "20 LINE_NUMBER 3\n23 STACK_DUP\n24 NAME_LOAD 1 (E)\n"
             "27 COMPARE 10 (exception match)\n30 JUMP_REL_IF_FALSE 16 (to 49)\n"
             "33 STACK_POP\n34 STACK_POP\n35 NAME_STORE 2 (v)\n38 STACK_POP\n"
             "39 LINE_NUMBER 4\n42 NAME_LOAD 3 (b)\n45 STACK_POP\n46 JUMP_REL 25 (to 74)\n"
             "49 STACK_POP\n50 LINE_NUMBER 5\n53 STACK_POP\n54 STACK_POP\n55 STACK_POP\n"
             "56 LINE_NUMBER 6\n59 NAME_LOAD 4 (c)\n62 STACK_POP\n63 JUMP_REL 8 (to 74)\n"
             "66 FINALLY_END\n67 LINE_NUMBER 8\n70 NAME_LOAD 5 (d)\n73 STACK_POP\n"
             "74 CONST_LOAD 0 (None)\n77 FRAME_RETURN\n"},
            {"try:\n    a\nfinally:\n    b\n",
             "0 LINE_NUMBER 0\n3 LINE_NUMBER 1\n6 BLOCK_FINALLY 11 (to 20)\n9 LINE_NUMBER 2\n"
             "12 NAME_LOAD 0 (a)\n15 STACK_POP\n16 BLOCK_POP\n17 CONST_LOAD 0 (None)\n"
             "20 LINE_NUMBER 3\n23 LINE_NUMBER 4\n26 NAME_LOAD 1 (b)\n29 STACK_POP\n"
             "30 FINALLY_END\n31 CONST_LOAD 0 (None)\n34 FRAME_RETURN\n"},
            /* break inside a try inside a loop is accepted. */
            {"while 1:\n    try:\n        break\n    finally:\n        pass\n",
             "0 LINE_NUMBER 0\n3 LINE_NUMBER 1\n6 BLOCK_LOOP 36 (to 45)\n9 LINE_NUMBER 1\n"
             "12 CONST_LOAD 0 (1)\n15 JUMP_REL_IF_FALSE 25 (to 43)\n18 STACK_POP\n"
             "19 LINE_NUMBER 2\n22 BLOCK_FINALLY 8 (to 33)\n25 LINE_NUMBER 3\n"
             "28 LOOP_BREAK\n29 BLOCK_POP\n30 CONST_LOAD 1 (None)\n33 LINE_NUMBER 4\n"
             "36 LINE_NUMBER 5\n39 FINALLY_END\n40 JUMP_ABS 9\n43 STACK_POP\n44 BLOCK_POP\n"
             "45 CONST_LOAD 1 (None)\n48 FRAME_RETURN\n"},
        },
        file_input);
}

TEST(CompilerStatements, FunctionsAndClasses) {
    // For a def the code object takes its constant index before the defaults are compiled, so it
    // is 0 although the default 1 is loaded first; a lambda numbers them the other way round. The
    // class name and the bases are pushed, the body is built as a function and called with no
    // arguments, and its LOCALS_LOAD hands its namespace to CLASS_BUILD. self.__x inside class C
    // becomes _C__x. It has name index 1 because self is entered among the names as well, even
    // though it is loaded from a fast slot.
    check_table(
        {
            {"def f(a, b=1):\n    return a\n",
             "0 LINE_NUMBER 0\n3 LINE_NUMBER 1\n6 CONST_LOAD 1 (1)\n9 CONST_LOAD 0 (<code f>)\n"
             "12 FUNCTION_BUILD 1\n15 NAME_STORE 0 (f)\n18 CONST_LOAD 2 (None)\n"
             "21 FRAME_RETURN\n"
             "\ncode f\n0 LINE_NUMBER 1\n3 LINE_NUMBER 2\n6 FAST_LOAD 0 (a)\n9 FRAME_RETURN\n"
             "10 CONST_LOAD 0 (None)\n13 FRAME_RETURN\n"},
            {"class C(B):\n    'doc'\n    def m(self): return self.__x\n",
             "0 LINE_NUMBER 0\n3 LINE_NUMBER 1\n6 CONST_LOAD 0 ('C')\n9 NAME_LOAD 0 (B)\n"
             "12 TUPLE_BUILD 1\n15 CONST_LOAD 1 (<code C>)\n18 FUNCTION_BUILD 0\n21 CALL 0\n"
             "24 CLASS_BUILD\n25 NAME_STORE 1 (C)\n28 CONST_LOAD 2 (None)\n31 FRAME_RETURN\n"
             "\ncode C\n0 LINE_NUMBER 1\n3 CONST_LOAD 0 ('doc')\n6 NAME_STORE 0 (__doc__)\n"
             "9 LINE_NUMBER 2\n12 LINE_NUMBER 3\n15 CONST_LOAD 1 (<code m>)\n"
             "18 FUNCTION_BUILD 0\n21 NAME_STORE 1 (m)\n24 LOCALS_LOAD\n25 FRAME_RETURN\n"
             "\ncode m\n0 LINE_NUMBER 3\n3 LINE_NUMBER 3\n6 FAST_LOAD 0 (self)\n"
             "9 ATTR_LOAD 1 (_C__x)\n12 FRAME_RETURN\n13 CONST_LOAD 0 (None)\n"
             "16 FRAME_RETURN\n"},
            {"class C:\n    pass\n",
             "0 LINE_NUMBER 0\n3 LINE_NUMBER 1\n6 CONST_LOAD 0 ('C')\n9 TUPLE_BUILD 0\n"
             "12 CONST_LOAD 1 (<code C>)\n15 FUNCTION_BUILD 0\n18 CALL 0\n21 CLASS_BUILD\n"
             "22 NAME_STORE 0 (C)\n25 CONST_LOAD 2 (None)\n28 FRAME_RETURN\n"
             "\ncode C\n0 LINE_NUMBER 1\n3 LINE_NUMBER 2\n6 LOCALS_LOAD\n7 FRAME_RETURN\n"},
            /* The module's documentation is stored before its first statement. */
            {"'''doc'''\nx = 1\n",
             "0 LINE_NUMBER 0\n3 CONST_LOAD 0 ('doc')\n6 NAME_STORE 0 (__doc__)\n"
             "9 LINE_NUMBER 1\n12 LINE_NUMBER 2\n15 CONST_LOAD 1 (1)\n18 NAME_STORE 1 (x)\n"
             "21 CONST_LOAD 2 (None)\n24 FRAME_RETURN\n"},
        },
        file_input);
}

TEST(CompilerStatements, InteractiveInputEchoes) {
    // In this mode an expression statement ends in PRINT_ECHO where file input has STACK_POP, also
    // inside an if suite. Both are one byte long and take one value off the stack.
    check_table(
        {
            {"x\n", "0 LINE_NUMBER 0\n3 LINE_NUMBER 1\n6 NAME_LOAD 0 (x)\n9 PRINT_ECHO\n"
                    "10 CONST_LOAD 0 (None)\n13 FRAME_RETURN\n"},
            /* A lone string is echoed, not taken as documentation. */
            {"'s'\n", "0 LINE_NUMBER 0\n3 LINE_NUMBER 1\n6 CONST_LOAD 0 ('s')\n9 PRINT_ECHO\n"
                      "10 CONST_LOAD 1 (None)\n13 FRAME_RETURN\n"},
            {"if a:\n    b\n\n",
             "0 LINE_NUMBER 0\n3 LINE_NUMBER 1\n6 NAME_LOAD 0 (a)\n"
             "9 JUMP_REL_IF_FALSE 11 (to 23)\n12 STACK_POP\n13 LINE_NUMBER 2\n"
             "16 NAME_LOAD 1 (b)\n19 PRINT_ECHO\n20 JUMP_REL 1 (to 24)\n23 STACK_POP\n"
             "24 CONST_LOAD 0 (None)\n27 FRAME_RETURN\n"},
        },
        single_input);
}

/* ---- the code object ---------------------------------------------------- */

TEST(CompilerCode, HelloWorldModule) {
    // Checks the bytes themselves, which the listings hide: a 16-bit argument follows its
    // instruction with the low byte first, and the module opens with LINE_NUMBER 0 before the line
    // of its first statement.
    ObjRef code = compile("print \"Hello world...\"\n");
    ASSERT_TRUE(code);
    KvCodeObject *c = as_code(code);
    const unsigned char expected[] = {LINE_NUMBER, 0,          0, LINE_NUMBER, 1,
                                      0,           CONST_LOAD, 0, 0,           PRINT_VALUE,
                                      PRINT_EOL,   CONST_LOAD, 1, 0,           FRAME_RETURN};
    EXPECT_EQ(bytes_of(c->co_code), std::string((const char *)expected, sizeof expected));
    EXPECT_EQ(tuple_repr(c->co_consts), "('Hello world...', None)");
    EXPECT_EQ(tuple_repr(c->co_names), "()");
    EXPECT_EQ(tuple_repr(c->co_varnames), "()");
    EXPECT_EQ(c->co_argcount, 0);
    EXPECT_EQ(c->co_nlocals, 0);
    EXPECT_EQ(c->co_stacksize, 1);
    EXPECT_EQ(c->co_flags, 0);
    EXPECT_EQ(text(c->co_name), "?");
    EXPECT_EQ(text(c->co_filename), "<test>");
    EXPECT_EQ(c->co_firstlineno, 1);
    EXPECT_EQ(bytes_of(c->co_lnotab), "");
}

TEST(CompilerCode, FunctionFields) {
    ObjRef code = compile("def f(a, b=1):\n    'text'\n    c = a\n    return c\n");
    ASSERT_TRUE(code);
    auto *f = (KvCodeObject *)KV_TUPLE_ITEM(as_code(code)->co_consts, 0);
    ASSERT_TRUE(KvCode_Check(f));
    EXPECT_EQ(f->co_argcount, 2);
    EXPECT_EQ(f->co_nlocals, 3);
    EXPECT_EQ(f->co_flags, FLAG_FAST_LOCALS | FLAG_FRESH_NAMESPACE);
    EXPECT_EQ(tuple_repr(f->co_varnames), "('a', 'b', 'c')");
    EXPECT_EQ(tuple_repr(f->co_consts), "('text', None)");
    // co_names still holds a and c although the code reaches them through fast slots; b is not
    // used in the body and is missing.
    EXPECT_EQ(tuple_repr(f->co_names), "('a', 'c')");
    EXPECT_EQ(text(f->co_name), "f");
    EXPECT_EQ(f->co_firstlineno, 1);
    EXPECT_EQ(f->co_stacksize, 1);
    /* Lines 1, 2 (the documentation string, no code), 3 and 4. */
    EXPECT_EQ(bytes_of(f->co_lnotab), std::string("\x03\x01\x03\x01\x09\x01", 6));
    EXPECT_EQ(listing(f), "0 LINE_NUMBER 1\n3 LINE_NUMBER 2\n6 LINE_NUMBER 3\n"
                          "9 FAST_LOAD 0 (a)\n12 FAST_STORE 2 (c)\n15 LINE_NUMBER 4\n"
                          "18 FAST_LOAD 2 (c)\n21 FRAME_RETURN\n22 CONST_LOAD 1 (None)\n"
                          "25 FRAME_RETURN\n");
}

TEST(CompilerCode, LineTable) {
    /* Line gaps above 255 take several pairs; the walk of the table finds
     * the line of every instruction. */
    std::string source = "def f():\n    a\n" + std::string(300, '\n') + "    b\n";
    ObjRef code = compile(source);
    ASSERT_TRUE(code);
    auto *f = (KvCodeObject *)KV_TUPLE_ITEM(as_code(code)->co_consts, 0);
    /* LINE 1 at 0, LINE 2 at 3, a at 6..9, LINE 303 at 10. */
    EXPECT_EQ(bytes_of(f->co_lnotab), std::string("\x03\x01\x07\xff\x00\x2e", 6));
    EXPECT_EQ(KvCode_LineForOffset(f, 0), 1);
    EXPECT_EQ(KvCode_LineForOffset(f, 6), 2);
    EXPECT_EQ(KvCode_LineForOffset(f, 13), 303);
    {
        Optimize o(1);
        ObjRef optimized = compile(source);
        ASSERT_TRUE(optimized);
        auto *g = (KvCodeObject *)KV_TUPLE_ITEM(as_code(optimized)->co_consts, 0);
        /* No line instructions: line 2 starts at 0, a takes 4 bytes. */
        EXPECT_EQ(bytes_of(g->co_lnotab), std::string("\x00\x01\x04\xff\x00\x2e", 6));
        EXPECT_EQ(KvCode_LineForOffset(g, 0), 2);
        EXPECT_EQ(KvCode_LineForOffset(g, 4), 303);
    }
}

TEST(CompilerCode, StackDepthIsCounted) {
    auto depth = [](const char *source) {
        ObjRef code = compile(source);
        return code ? as_code(code)->co_stacksize : -1;
    };
    // The class name, the tuple of bases and the code object lie on the stack together before
    // FUNCTION_BUILD. Three classes in a row give 3 again, as each statement empties the stack and
    // the peak is kept, not the sum.
    EXPECT_EQ(depth("class A: pass\n"), 3);
    EXPECT_EQ(depth("class A: pass\nclass B: pass\nclass C: pass\n"), 3);
    // The dictionary, its duplicate, the value and the key are present together just before the
    // store.
    EXPECT_EQ(depth("x = {1: 2}\n"), 4);
    EXPECT_EQ(depth("for x in y: pass\n"), 3);
    // The three values a handler starts with, the duplicate of the top one and E make 5.
    EXPECT_EQ(depth("try:\n    pass\nexcept E, v:\n    pass\n"), 5);
    EXPECT_EQ(depth("a < b < c\n"), 3);
    EXPECT_EQ(depth("exec a\n"), 3);
    // The function, a, b, the name 'k' and c all wait for the call: a keyword argument takes two
    // places.
    EXPECT_EQ(depth("f(a, b, k=c)\n"), 5);
}

TEST(CompilerCode, ConstantsAndNamesAreShared) {
    ObjRef code = compile("def f():\n    return (1, 1.0, 1L, 1, 1.0, x, x)\n");
    ASSERT_TRUE(code);
    auto *f = (KvCodeObject *)KV_TUPLE_ITEM(as_code(code)->co_consts, 0);
    // 1, 1.0 and 1L compare equal but stay separate constants, so sharing must look at the type as
    // well as the value; otherwise 1.0 would turn into an int. The second 1 and the second 1.0 add
    // nothing, and None at index 0 also serves the final return.
    EXPECT_EQ(tuple_repr(f->co_consts), "(None, 1, 1.0, 1L)");
    EXPECT_EQ(tuple_repr(f->co_names), "('x',)");
}

TEST(CompilerCode, EachDefinitionHasItsOwnCode) {
    /* Without line instructions the two bodies are equal code objects; each
     * function must still get its own, with its own name and line. */
    Optimize o(1);
    ObjRef code = compile("def f(): pass\ndef g(): pass\n");
    ASSERT_TRUE(code);
    KvObject *consts = as_code(code)->co_consts;
    // f, g and the None of the final return make 3; with the two bodies merged there would be 2.
    ASSERT_EQ(KV_SIZE(consts), 3);
    auto *f = (KvCodeObject *)KV_TUPLE_ITEM(consts, 0);
    auto *g = (KvCodeObject *)KV_TUPLE_ITEM(consts, 1);
    ASSERT_TRUE(KvCode_Check(f) && KvCode_Check(g));
    EXPECT_EQ(text(f->co_name), "f");
    EXPECT_EQ(text(g->co_name), "g");
    EXPECT_EQ(g->co_firstlineno, 2);
}

TEST(CompilerCode, LineTableNeverGoesBack) {
    /* The argument on line 2 comes before the loop's own line 1: the table
     * cannot step back, so it keeps line 2 until line 3 begins. */
    ObjRef code = compile("for x in f(a,\n b):\n    pass\n");
    ASSERT_TRUE(code);
    KvCodeObject *c = as_code(code);
    EXPECT_EQ(listing(c), "0 LINE_NUMBER 0\n3 LINE_NUMBER 1\n6 BLOCK_LOOP 34 (to 43)\n"
                          "9 NAME_LOAD 0 (f)\n12 NAME_LOAD 1 (a)\n15 LINE_NUMBER 2\n"
                          "18 NAME_LOAD 2 (b)\n21 CALL 2\n24 CONST_LOAD 0 (0)\n"
                          "27 LINE_NUMBER 1\n30 FOR_NEXT 9 (to 42)\n33 NAME_STORE 3 (x)\n"
                          "36 LINE_NUMBER 3\n39 JUMP_ABS 27\n42 BLOCK_POP\n"
                          "43 CONST_LOAD 1 (None)\n46 FRAME_RETURN\n");
    EXPECT_EQ(bytes_of(c->co_lnotab), std::string("\x0f\x01\x15\x01", 4));
    EXPECT_EQ(KvCode_LineForOffset(c, 9), 1);
    EXPECT_EQ(KvCode_LineForOffset(c, 18), 2);
    EXPECT_EQ(KvCode_LineForOffset(c, 39), 3);
}

TEST(Disassembler, ShowsBadBytesWithoutReadingPast) {
    // One damaged instruction after another: a byte that is no instruction, which is stepped over
    // as one byte; a name index of 7 with no names; a comparison code outside the table; and a
    // CONST_LOAD with just one of its two argument bytes left.
    const unsigned char raw[] = {5, NAME_LOAD, 7, 0, COMPARE, 42, 0, CONST_LOAD, 0};
    ObjRef bytes(string_from_size((const char *)raw, sizeof raw));
    ObjRef empty(tuple_new(0)), name(string_from_text("n")), file(string_from_text("f"));
    ObjRef lnotab(string_from_text(""));
    ObjRef code((KvObject *)KvCode_Create(0, 0, 0, 0, bytes.get(), empty.get(), empty.get(),
                                          empty.get(), file.get(), name.get(), 1, lnotab.get()));
    ASSERT_TRUE(code);
    EXPECT_EQ(listing(as_code(code)), "0 <unknown opcode 5>\n1 NAME_LOAD 7 (?)\n4 COMPARE 42 (?)\n"
                                      "7 CONST_LOAD <truncated>\n");
    EXPECT_EQ(KvCode_Disassemble(nullptr, 0), nullptr);
    EXPECT_EQ(take_error(), "SystemError: bad argument to internal function");

    /* Code nested far deeper than any compiled code is refused cleanly. */
    const unsigned char ret[] = {CONST_LOAD, 0, 0, FRAME_RETURN};
    ObjRef body(string_from_size((const char *)ret, sizeof ret));
    // ObjRef takes over a reference without adding one, so the shared None needs its own KV_INCREF
    // to balance the release made when the chain is dropped.
    ObjRef inner(Kv_None);
    KV_INCREF(Kv_None);
    // Each round makes the previous object the only constant of a new one. inner.release() gives
    // the reference up to the tuple, so inner is empty until reset() stores the new object, and
    // the chain is owned from its outermost level.
    for (int i = 0; i < 1100; i++) {
        ObjRef consts(tuple_new(1));
        ASSERT_TRUE(consts);
        KV_TUPLE_SET(consts.get(), 0, inner.release());
        inner.reset((KvObject *)KvCode_Create(0, 0, 1, 0, body.get(), consts.get(), empty.get(),
                                              empty.get(), file.get(), name.get(), 1,
                                              lnotab.get()));
        ASSERT_TRUE(inner);
    }
    // Without recursion the depth does not matter, as the nested object is shown by name only; the
    // recursive listing goes down level by level until the recursion limit stops it.
    EXPECT_EQ(listing(as_code(inner), false), "0 CONST_LOAD 0 (<code n>)\n3 FRAME_RETURN\n");
    EXPECT_EQ(listing(as_code(inner)),
              "<disassembly failed: RuntimeError: maximum recursion depth exceeded>");
}

/* ---- local variables ------------------------------------------------------ */

TEST(CompilerLocals, FastSlotsAndGlobals) {
    // A name bound anywhere in the function gets a fast slot, unless it is declared global. A name
    // that is only read becomes GLOBAL_LOAD, except where exec or import * could add names while
    // the function runs: then FLAG_FAST_LOCALS is missing from flags and the read stays a
    // NAME_LOAD.
    struct {
        const char *source;
        int flags;
        const char *varnames;
        const char *body; /* the instructions after the first LINE_NUMBER pair */
    } cases[] = {
        {"def f(a):\n    b = a\n    return c\n", FLAG_FAST_LOCALS | FLAG_FRESH_NAMESPACE,
         "('a', 'b')",
         "6 FAST_LOAD 0 (a)\n9 FAST_STORE 1 (b)\n12 LINE_NUMBER 3\n15 GLOBAL_LOAD 2 (c)\n"},
        /* exec: names not assigned stay name lookups, assigned ones are fast. */
        {"def f():\n    exec 'x=1'\n    y = 2\n    return x\n", FLAG_FRESH_NAMESPACE, "('y',)",
         "6 CONST_LOAD 1 ('x=1')\n9 CONST_LOAD 0 (None)\n12 STACK_DUP\n13 EXEC_RUN\n"
         "14 LINE_NUMBER 3\n17 CONST_LOAD 2 (2)\n20 FAST_STORE 0 (y)\n23 LINE_NUMBER 4\n"
         "26 NAME_LOAD 1 (x)\n"},
        {"def f():\n    from m import *\n    return x\n", FLAG_FRESH_NAMESPACE, "('*',)",
         "6 IMPORT_MODULE 0 (m)\n9 IMPORT_MEMBER 1 (*)\n12 STACK_POP\n13 LINE_NUMBER 3\n"
         "16 NAME_LOAD 2 (x)\n"},
        /* Imported names become locals. */
        {"def f():\n    from m import a, b\n    return a\n",
         FLAG_FAST_LOCALS | FLAG_FRESH_NAMESPACE, "('a', 'b')",
         "6 IMPORT_MODULE 0 (m)\n9 IMPORT_MEMBER 1 (a)\n12 IMPORT_MEMBER 2 (b)\n"
         "15 STACK_POP\n16 LINE_NUMBER 3\n19 FAST_LOAD 0 (a)\n"},
        {"def f():\n    import os.path\n    return os\n", FLAG_FAST_LOCALS | FLAG_FRESH_NAMESPACE,
         "('os',)",
         "6 IMPORT_MODULE 0 (os.path)\n9 FAST_STORE 0 (os)\n12 LINE_NUMBER 3\n"
         "15 FAST_LOAD 0 (os)\n"},
        {"def f():\n    global g\n    g = 1\n    return g\n",
         FLAG_FAST_LOCALS | FLAG_FRESH_NAMESPACE, "()",
         "6 LINE_NUMBER 3\n9 CONST_LOAD 1 (1)\n12 GLOBAL_STORE 0 (g)\n15 LINE_NUMBER 4\n"
         "18 GLOBAL_LOAD 0 (g)\n"},
        {"def f():\n    del x\n    for y in z: pass\n", FLAG_FAST_LOCALS | FLAG_FRESH_NAMESPACE,
         "('x', 'y')",
         "6 FAST_DELETE 0 (x)\n9 LINE_NUMBER 3\n12 BLOCK_LOOP 22 (to 37)\n"
         "15 GLOBAL_LOAD 1 (z)\n18 CONST_LOAD 1 (0)\n21 LINE_NUMBER 3\n"
         "24 FOR_NEXT 9 (to 36)\n27 FAST_STORE 1 (y)\n30 LINE_NUMBER 3\n33 JUMP_ABS 21\n"
         "36 BLOCK_POP\n"},
        {"def f():\n    def g(): pass\n    return g\n", FLAG_FAST_LOCALS | FLAG_FRESH_NAMESPACE,
         "('g',)",
         "6 CONST_LOAD 1 (<code g>)\n9 FUNCTION_BUILD 0\n12 FAST_STORE 0 (g)\n15 LINE_NUMBER 3\n"
         "18 FAST_LOAD 0 (g)\n"},
        /* A repeated parameter takes a second slot; the name means the last. */
        {"def f(a, a):\n    return a\n", FLAG_FAST_LOCALS | FLAG_FRESH_NAMESPACE, "('a', 'a')",
         "6 FAST_LOAD 1 (a)\n"},
    };
    for (auto &t : cases) {
        ObjRef code = compile(t.source);
        ASSERT_TRUE(code) << t.source;
        auto *f = (KvCodeObject *)KV_TUPLE_ITEM(as_code(code)->co_consts, 0);
        ASSERT_TRUE(KvCode_Check(f)) << t.source;
        EXPECT_EQ(f->co_flags, t.flags) << t.source;
        EXPECT_EQ(tuple_repr(f->co_varnames), t.varnames) << t.source;
        EXPECT_EQ(f->co_nlocals, KV_SIZE(f->co_varnames)) << t.source;
        std::string all = listing(f);
        std::string head = "0 LINE_NUMBER 1\n3 LINE_NUMBER 2\n";
        // Only the opening part is compared; the code that ends each body is left out of the
        // table.
        EXPECT_EQ(all.substr(0, head.size() + strlen(t.body)), head + t.body) << t.source;
    }
}

TEST(CompilerLocals, ParameterSlots) {
    // The tuple parameter holds slot 1 under the name .2, which no source can spell, and the names
    // inside it get slots after all the parameters. co_argcount is 2, since the caller passes the
    // pair as one argument.
    ObjRef code = compile("def f(a, (b, d)): pass\n");
    ASSERT_TRUE(code);
    auto *f = (KvCodeObject *)KV_TUPLE_ITEM(as_code(code)->co_consts, 0);
    EXPECT_EQ(tuple_repr(f->co_varnames), "('a', '.2', 'b', 'd')");
    EXPECT_EQ(f->co_argcount, 2);
    EXPECT_EQ(listing(f), "0 LINE_NUMBER 1\n3 FAST_LOAD 1 (.2)\n6 UNPACK_TO_TUPLE 2\n"
                          "9 FAST_STORE 2 (b)\n12 FAST_STORE 3 (d)\n15 LINE_NUMBER 1\n"
                          "18 CONST_LOAD 0 (None)\n21 FRAME_RETURN\n");

    // Nested tuples still need one argument slot: .0 is followed by r and k, and a, b and c come
    // last. That keeps the slots of the parameters themselves together at the front.
    ObjRef nested = compile("def g(((a, b), c), *r, **k): pass\n");
    ASSERT_TRUE(nested);
    auto *g = (KvCodeObject *)KV_TUPLE_ITEM(as_code(nested)->co_consts, 0);
    EXPECT_EQ(tuple_repr(g->co_varnames), "('.0', 'r', 'k', 'a', 'b', 'c')");
    EXPECT_EQ(g->co_argcount, 1);
    EXPECT_EQ(g->co_flags,
              FLAG_FAST_LOCALS | FLAG_FRESH_NAMESPACE | FLAG_STAR_ARGS | FLAG_STAR_KEYWORDS);

    ObjRef stars = compile("def h(* *k): pass\n");
    ASSERT_TRUE(stars);
    auto *h = (KvCodeObject *)KV_TUPLE_ITEM(as_code(stars)->co_consts, 0);
    EXPECT_EQ(h->co_flags, FLAG_FAST_LOCALS | FLAG_FRESH_NAMESPACE | FLAG_STAR_KEYWORDS);
    EXPECT_EQ(tuple_repr(h->co_varnames), "('k',)");
}

TEST(CompilerLocals, PrivateNames) {
    // __init__ ends in two underscores and is therefore left alone, while __a gets the class name
    // in front.
    ObjRef code = compile("class C:\n    __a = 1\n    __init__ = 2\n"
                          "    def m(self, __p):\n        self.__b = __c\n        global __g\n");
    ASSERT_TRUE(code);
    auto *body = (KvCodeObject *)KV_TUPLE_ITEM(as_code(code)->co_consts, 1);
    ASSERT_TRUE(KvCode_Check(body));
    EXPECT_EQ(tuple_repr(body->co_names), "('_C__a', '__init__', 'm')");
    auto *m = (KvCodeObject *)KV_TUPLE_ITEM(body->co_consts, 3);
    ASSERT_TRUE(KvCode_Check(m));
    /* Parameter names are not rewritten, so __c is not the parameter. */
    EXPECT_EQ(tuple_repr(m->co_varnames), "('self', '__p')");
    EXPECT_EQ(tuple_repr(m->co_names), "('_C__c', 'self', '_C__b')");

    // Leading underscores are taken off the class name before it is used: __D gives _D__a, and _
    // has nothing left, so __a stays as written.
    ObjRef underscores = compile("class _:\n    __a = 1\nclass __D:\n    __a = 1\n");
    ASSERT_TRUE(underscores);
    auto *plain = (KvCodeObject *)KV_TUPLE_ITEM(as_code(underscores)->co_consts, 1);
    EXPECT_EQ(tuple_repr(plain->co_names), "('__a',)");
    auto *d = (KvCodeObject *)KV_TUPLE_ITEM(as_code(underscores)->co_consts, 3);
    ASSERT_TRUE(KvCode_Check(d));
    EXPECT_EQ(tuple_repr(d->co_names), "('_D__a',)");

    /* The class part is cut so that the whole name stays below 256. */
    std::string long_class(300, 'K');
    ObjRef cut = compile("class " + long_class + ":\n    __a = 1\n");
    ASSERT_TRUE(cut);
    auto *k = (KvCodeObject *)KV_TUPLE_ITEM(as_code(cut)->co_consts, 1);
    // 1 + 251 + 3 = 255 characters: the part from the class is shortened from 300, and the member
    // name is kept whole.
    EXPECT_EQ(text(KV_TUPLE_ITEM(k->co_names, 0)), "_" + std::string(251, 'K') + "__a");
}

/* ---- -O and -OO ------------------------------------------------------------ */

TEST(CompilerOptimize, AssertsDebugAndDocStrings) {
    const char *source = "'''module'''\nassert x\nif __debug__:\n    y\n"
                         "def f():\n    'doc'\n    return 1\n";
    ObjRef plain = compile(source);
    ASSERT_TRUE(plain);
    // Only the module's own listing is searched. The assert reads __debug__ with GLOBAL_LOAD and
    // the written if test with NAME_LOAD; both use name index 1, as __doc__ has index 0.
    std::string normal = listing(as_code(plain), false);
    EXPECT_NE(normal.find("GLOBAL_LOAD 1 (__debug__)"), std::string::npos) << normal;
    EXPECT_NE(normal.find("NAME_LOAD 1 (__debug__)"), std::string::npos) << normal;
    {
        Optimize o(1);
        /* No line instructions, no assert, no __debug__ part; doc strings stay. */
        EXPECT_EQ(disassemble(source),
                  "0 CONST_LOAD 0 ('module')\n3 NAME_STORE 0 (__doc__)\n6 CONST_LOAD 1 (<code f>)\n"
                  "9 FUNCTION_BUILD 0\n12 NAME_STORE 1 (f)\n15 CONST_LOAD 2 (None)\n"
                  "18 FRAME_RETURN\n"
                  "\ncode f\n0 CONST_LOAD 1 (1)\n3 FRAME_RETURN\n4 CONST_LOAD 2 (None)\n"
                  "7 FRAME_RETURN\n");
    }
    {
        Optimize o(2);
        // At level 2 both documentation strings are gone. Index 0 of f then holds None, so the
        // final return uses 0, where level 1, with 'doc' in that place, needs a separate None at
        // index 2.
        EXPECT_EQ(disassemble(source),
                  "0 CONST_LOAD 0 (<code f>)\n3 FUNCTION_BUILD 0\n6 NAME_STORE 0 (f)\n"
                  "9 CONST_LOAD 1 (None)\n12 FRAME_RETURN\n"
                  "\ncode f\n0 CONST_LOAD 1 (1)\n3 FRAME_RETURN\n4 CONST_LOAD 0 (None)\n"
                  "7 FRAME_RETURN\n");
    }
}

/* ---- syntax errors ------------------------------------------------------------ */

TEST(CompilerErrors, MessagesAndLines) {
    // error is the whole text, type included. The line is appended only when it is above 1, so the
    // rows whose error is on the first line have no suffix.
    struct {
        const char *source;
        const char *error;
    } cases[] = {
        {"f(a=1, b)\n", "SyntaxError: non-keyword arg after keyword arg"},
        {"f(a=1, a=2)\n", "SyntaxError: duplicate keyword argument"},
        {"f((a)=1)\n", "SyntaxError: keyword can't be an expression"},
        {"f(a+b=1)\n", "SyntaxError: keyword can't be an expression"},
        {"f() = 1\n", "SyntaxError: can't assign to function call"},
        {"del f()\n", "SyntaxError: can't assign to function call"},
        {"1 = x\n", "SyntaxError: can't assign to literal"},
        {"'s' = x\n", "SyntaxError: can't assign to literal"},
        {"{} = x\n", "SyntaxError: can't assign to literal"},
        {"`a` = x\n", "SyntaxError: can't assign to literal"},
        {"a + b = 1\n", "SyntaxError: can't assign to operator"},
        {"-a = 1\n", "SyntaxError: can't assign to operator"},
        {"a ** b = 1\n", "SyntaxError: can't assign to operator"},
        {"not a = 1\n", "SyntaxError: can't assign to operator"},
        {"a < b = 1\n", "SyntaxError: can't assign to operator"},
        {"a, b + c = x\n", "SyntaxError: can't assign to operator"},
        {"() = x\n", "SyntaxError: can't assign to ()"},
        {"[] = x\n", "SyntaxError: can't assign to []"},
        {"lambda: 1 = x\n", "SyntaxError: can't assign to lambda"},
        {"break\n", "SyntaxError: 'break' outside loop"},
        {"continue\n", "SyntaxError: 'continue' not properly in loop"},
        {"return\n", "SyntaxError: 'return' outside function"},
        {"def f(a=1, b): pass\n", "SyntaxError: non-default argument follows default argument"},
        {"x = 2147483648\n", "OverflowError: integer literal too large"},
        {"x = 0x100000000\n", "OverflowError: integer literal too large"},
        {"x = 040000000000\n", "OverflowError: integer literal too large"},
        /* Errors on a later line carry the line. */
        {"\n\n\n\n\n\nf(a=1, b)\n", "SyntaxError: non-keyword arg after keyword arg (line 7)"},
        {"while 1:\n    try:\n        continue\n    except:\n        pass\n",
         "SyntaxError: 'continue' not properly in loop (line 3)"},
        {"while 1:\n    try:\n        pass\n    finally:\n        continue\n",
         "SyntaxError: 'continue' not properly in loop (line 5)"},
        {"while 1:\n    pass\nelse:\n    break\n", "SyntaxError: 'break' outside loop (line 4)"},
        {"class C:\n    return 1\n", "SyntaxError: 'return' outside function (line 2)"},
        {"def f():\n    class C:\n        return 1\n",
         "SyntaxError: 'return' outside function (line 3)"},
        {"try:\n    pass\nexcept:\n    pass\nexcept E:\n    pass\n",
         "SyntaxError: default 'except:' must be last (line 4)"},
        {"x = 1\ndef f(a=1, b): pass\n",
         "SyntaxError: non-default argument follows default argument (line 2)"},
        {"def f(a):\n    global a\n", "SyntaxError: name is local and global (line 2)"},
        {"def f():\n    x = 1\n    lambda: y = 2\n",
         "SyntaxError: can't assign to lambda (line 3)"},
        /* The last error of a compilation is the one reported. */
        {"break\ncontinue\n", "SyntaxError: 'continue' not properly in loop (line 2)"},
    };
    // A loop's else suite is compiled after the loop block is closed, so break is refused there.
    // break works from inside a try, but continue in a try body or a finally suite is refused even
    // within a loop. A class body inside a function is no place for return either.
    for (auto &t : cases)
        EXPECT_EQ(compile_error(t.source), t.error) << t.source;
    EXPECT_EQ(compile_error("f(a=1, b)\n", single_input),
              "SyntaxError: non-keyword arg after keyword arg");
    EXPECT_EQ(compile_error("f(a=1, b)", eval_input),
              "SyntaxError: non-keyword arg after keyword arg");
}

TEST(CompilerErrors, ArgumentCounts) {
    // The keyword names are numbered because a repeated one would be an error of its own. The
    // comma after the last argument is accepted, so each argument can be written the same way.
    auto call_with = [](int positional, int keywords) {
        std::string s = "f(";
        for (int i = 0; i < positional; i++)
            s += "a,";
        for (int i = 0; i < keywords; i++)
            s += "k" + std::to_string(i) + "=1,";
        return s + ")\n";
    };
    // The two counts are limited apart, because each has one byte of CALL's argument: 255 of both
    // compile, and 256 of either does not.
    EXPECT_EQ(compile_error(call_with(255, 255)), "");
    EXPECT_EQ(compile_error(call_with(256, 0)), "SyntaxError: more than 255 arguments");
    EXPECT_EQ(compile_error(call_with(0, 256)), "SyntaxError: more than 255 arguments");
    ObjRef code = compile(call_with(255, 255));
    ASSERT_TRUE(code);
    /* LINE 0, LINE 1, f, 255 names, 255 pairs: CALL is at 9 + 255 * 3 + 255 * 6. */
    const unsigned char *p = (const unsigned char *)KV_STRING_TEXT(as_code(code)->co_code);
    // A name load takes 3 bytes and a keyword pair 6, one load for the name and one for the value:
    // 9 + 765 + 1530 = 2304.
    int at = 9 + 255 * 3 + 255 * 6;
    EXPECT_EQ(p[at], CALL);
    EXPECT_EQ(p[at + 1] | (p[at + 2] << 8), 0xFFFF);
}

/* ---- limits ---------------------------------------------------------------------- */

TEST(CompilerLimits, StaticBlocks) {
    auto nested_loops = [](int depth) {
        std::string s;
        for (int i = 0; i < depth; i++)
            s += std::string(i, ' ') + "while 1:\n";
        return s + std::string(depth, ' ') + "pass\n";
    };
    EXPECT_EQ(compile_error(nested_loops(20)), "");
    EXPECT_EQ(compile_error(nested_loops(21)),
              "SystemError: too many statically nested blocks (line 21)");
    /* A finally body counts as one open block. */
    std::string s = nested_loops(19);
    // Cuts off the last line, 19 blanks and the 5 characters of pass with its line break, so that
    // a try statement can take its place at the same depth. 19 loops and the one block make 20,
    // the largest number accepted.
    s.resize(s.size() - std::string(19, ' ').size() - 5);
    s += std::string(19, ' ') + "try:\n" + std::string(20, ' ') + "pass\n" + std::string(19, ' ') +
         "finally:\n" + std::string(20, ' ') + "pass\n";
    EXPECT_EQ(compile_error(s), "");
}

TEST(CompilerLimits, LongCodeAndFarJumps) {
    /* A jump across about 27000 bytes is resolved exactly. */
    std::string body;
    for (int i = 0; i < 3000; i++)
        body += "    x = 1\n";
    // Each x = 1 takes 9 bytes, as LINE_NUMBER, CONST_LOAD and NAME_STORE have 3 each, so 3000 of
    // them stay within what a code string can hold.
    ObjRef code = compile("if a:\n" + body + "y = 2\n");
    ASSERT_TRUE(code);
    const unsigned char *p = (const unsigned char *)KV_STRING_TEXT(as_code(code)->co_code);
    /* LINE 0, LINE 1, a at 6, the jump at 9, its STACK_POP at 12, the body at
     * 13 (9 bytes a statement), then JUMP_REL and the STACK_POP it skips. */
    ASSERT_EQ(p[9], JUMP_REL_IF_FALSE);
    int after_body = 13 + 3000 * 9;
    // The argument counts from offset 12, the end of the jump, and must also pass the 3 bytes of
    // the JUMP_REL: 27013 + 3 - 12 = 27004. Both argument bytes are needed for such a distance.
    EXPECT_EQ(p[10] | (p[11] << 8), after_body + 3 - 12);
    EXPECT_EQ(p[after_body], JUMP_REL);
    EXPECT_EQ(p[after_body + 1] | (p[after_body + 2] << 8), 1);
    EXPECT_EQ(p[after_body + 3], STACK_POP);

    /* Code beyond the string limit cannot be made: MemoryError, no code. */
    std::string huge;
    for (int i = 0; i < 4000; i++)
        huge += "x = 1\n";
    // 4000 statements would need about 36000 bytes. Just the type, 11 characters, is compared,
    // whatever message follows.
    EXPECT_EQ(compile_error(huge).substr(0, 11), "MemoryError");
}

TEST(CompilerLimits, NamesLinesAndNesting) {
    std::string dotted = "import a";
    for (int i = 0; i < 499; i++)
        dotted += ".a";
    EXPECT_EQ(compile_error(dotted + "\n"), ""); /* 999 characters: 998 without the last dot */
    EXPECT_EQ(compile_error(dotted + ".b\n"), "MemoryError: dotted_name too long");

    /* Line arguments are 16 bits; the line table alone has no such bound. */
    std::string far_line = std::string(65536, '\n') + "x = 1\n";
    EXPECT_EQ(compile_error(far_line),
              "SyntaxError: line number too large for LINE_NUMBER (more than 65535) (line 65537)");
    {
        // At this level no LINE_NUMBER is emitted, so the 16-bit bound does not apply and the same
        // source compiles.
        Optimize o(1);
        EXPECT_EQ(compile_error(far_line), "");
    }

    /* The deepest nesting the parser accepts compiles. */
    std::string parens = std::string(34, '(') + "x" + std::string(34, ')');
    EXPECT_EQ(compile_error(parens, eval_input), "");
}

TEST(CompilerLimits, DeepTreesEndInRecursionError) {
    /* A tree deeper than any the parser builds: not not ... not x. */
    KvNode *root = KvTree_NewNode(eval_input);
    ASSERT_NE(root, nullptr);
    KvNode *n = KvTree_AddChild(root, testlist, nullptr, 1);
    n = KvTree_AddChild(n, test, nullptr, 1);
    n = KvTree_AddChild(n, and_test, nullptr, 1);
    n = KvTree_AddChild(n, not_test, nullptr, 1);
    for (int i = 0; i < 5000; i++) {
        // The token text is handed to the tree in memory from kv_malloc and is not freed here; 4
        // bytes hold the word and its terminator.
        char *word = (char *)kv_malloc(4);
        memcpy(word, "not", 4);
        // The word goes in before the not_test, so the pointer kept in n is that of the last child
        // and stays good while the chain grows below it.
        KvTree_AddChild(n, NAME, word, 1);
        n = KvTree_AddChild(n, not_test, nullptr, 1);
    }
    n = KvTree_AddChild(n, comparison, nullptr, 1);
    for (int type : {expr, xor_expr, and_expr, shift_expr, arith_expr, term, factor, power, atom})
        n = KvTree_AddChild(n, type, nullptr, 1);
    char *name = (char *)kv_malloc(2);
    memcpy(name, "x", 2);
    KvTree_AddChild(n, NAME, name, 1);
    KvTree_AddChild(root, NEWLINE, nullptr, 1);
    KvTree_AddChild(root, ENDMARKER, nullptr, 1);
    KvCodeObject *code = KvCompile_Tree(root, "<deep>");
    EXPECT_EQ(code, nullptr);
    EXPECT_EQ(take_error(), "RuntimeError: maximum recursion depth exceeded");
    KvTree_Free(root);
}

namespace {

/* Hand-built trees.  Each helper fills the child it adds completely before
 * the caller adds a sibling, since adding a child may move its siblings. */
KvNode *add(KvNode *parent, int type, const char *token_text = nullptr) {
    // The token text is copied because the tree takes it over; a string literal could not be
    // handed over. Grammar nodes pass no text and keep null. The line is 0 for each node, so the
    // messages expected below carry no line.
    char *copy = nullptr;
    if (token_text != nullptr) {
        copy = (char *)kv_malloc(strlen(token_text) + 1);
        strcpy(copy, token_text);
    }
    return KvTree_AddChild(parent, type, copy, 0);
}

/* parent <- factor <- power <- atom <- NAME */
void add_name_factor(KvNode *parent, const char *name) {
    KvNode *n = add(parent, factor);
    n = add(n, power);
    n = add(n, atom);
    add(n, NAME, name);
}

/* eval_input <- testlist <- test ... down to `level`, which is returned. */
KvNode *eval_down_to(KvNode *root, int level) {
    // Returns the node of the wanted level without children, for the caller to fill. A level that
    // is not in the list ends at atom, the deepest node.
    KvNode *n = add(root, testlist);
    for (int type : {test, and_test, not_test, comparison, expr, xor_expr, and_expr, shift_expr,
                     arith_expr, term, factor, power, atom}) {
        n = add(n, type);
        if (type == level) return n;
    }
    return n;
}

// Uses up the tree: it is freed before the result is looked at, so the caller must not touch root
// or a node below it afterwards. An empty string means that the tree compiled.
std::string compile_tree_error(KvNode *root) {
    KvCodeObject *code = KvCompile_Tree(root, "<tree>");
    KvTree_Free(root);
    if (code != nullptr) {
        KV_DECREF(code);
        return "";
    }
    return take_error();
}

} // namespace

TEST(CompilerLimits, MalformedTreesFailCleanly) {
    {
        KvNode *root = KvTree_NewNode(eval_input);
        KvNode *t = eval_down_to(root, term);
        add_name_factor(t, "a");
        add(t, PLUS, "+");
        add_name_factor(t, "b");
        EXPECT_EQ(compile_tree_error(root), "SystemError: com_term: operator not *, / or %");
    }
    {
        KvNode *root = KvTree_NewNode(eval_input);
        KvNode *a = eval_down_to(root, arith_expr);
        KvNode *t = add(a, term);
        add_name_factor(t, "a");
        add(a, STAR, "*");
        // t must be taken again from add: the first term was finished before the operator was
        // added, and its old pointer may no longer be good.
        t = add(a, term);
        add_name_factor(t, "b");
        EXPECT_EQ(compile_tree_error(root), "SystemError: com_arith_expr: operator not + or -");
    }
    {
        KvNode *root = KvTree_NewNode(eval_input);
        KvNode *a = eval_down_to(root, atom);
        add(a, COLON, ":");
        EXPECT_EQ(compile_tree_error(root), "SystemError: com_atom: unexpected node type");
    }
    {
        KvNode *root = KvTree_NewNode(eval_input);
        KvNode *p = eval_down_to(root, power);
        // A complete atom comes first, so that the compiler gets as far as the trailer, whose
        // first token is neither a bracket nor a dot.
        KvNode *a = add(p, atom);
        add(a, NAME, "x");
        KvNode *t = add(p, trailer);
        add(t, COLON, ":");
        EXPECT_EQ(compile_tree_error(root), "SystemError: com_apply_trailer: unknown trailer type");
    }
    {
        KvNode *root = KvTree_NewNode(eval_input);
        add(root, NEWLINE, "");
        EXPECT_EQ(compile_tree_error(root), "SystemError: com_node: unexpected node type");
    }
    {
        /* x = ... with a token where the target belongs */
        KvNode *root = KvTree_NewNode(file_input);
        KvNode *n = add(root, stmt);
        n = add(n, simple_stmt);
        KvNode *small = add(n, small_stmt);
        KvNode *e = add(small, expr_stmt);
        add(e, NEWLINE, "");
        add(e, EQUAL, "=");
        // The value is well formed, since the right side is compiled before the target and an
        // error there would come before the one expected.
        KvNode *value = add(e, testlist);
        value = add(value, test);
        // Stops at term, because add_name_factor supplies the levels from factor down.
        for (int type : {and_test, not_test, comparison, expr, xor_expr, and_expr, shift_expr,
                         arith_expr, term})
            value = add(value, type);
        add_name_factor(value, "x");
        EXPECT_EQ(compile_tree_error(root), "SystemError: com_assign: bad node");
    }
}

TEST(CompilerLimits, UnexpectedStartNode) {
    // test is a real grammar symbol but not one a compilation can start from. The tree still
    // belongs to the caller after the failure and is freed here.
    KvNode *n = KvTree_NewNode(test);
    ASSERT_NE(n, nullptr);
    EXPECT_EQ(KvCompile_Tree(n, "<x>"), nullptr);
    EXPECT_EQ(take_error(), "SystemError: compile_node: unexpected node type");
    KvTree_Free(n);
    EXPECT_EQ(KvCompile_Tree(nullptr, "<x>"), nullptr);
    EXPECT_EQ(take_error(), "SystemError: bad argument to internal function");
}

/* ---- literals ---------------------------------------------------------------------- */

TEST(CompilerLiterals, Strings) {
    // value is a std::string so that a result can be a lone zero byte. \x takes all the hex digits
    // that follow and keeps the low byte, so \x41BC gives BC; without a digit it stays as written.
    // Octal takes at most three digits: \1234 is \123, the letter S, and a 4, while \400 is 256,
    // which wraps to 0. An unknown escape such as \q keeps its backslash, and a backslash before a
    // line break disappears together with it.
    struct {
        const char *token;
        std::string value;
    } cases[] = {
        {"'abc'", "abc"},
        {"\"a'b\"", "a'b"},
        {"''", ""},
        {"'''a'b'''", "a'b"},
        {"\"\"\"\"\"\"", ""},
        {"'\\x41BC'", "\xBC"},
        {"'\\x41'", "A"},
        {"'\\x'", "\\x"},
        {"'\\xg'", "\\xg"},
        {"'\\101'", "A"},
        {"'\\1234'", "S4"},
        {"'\\400'", std::string(1, '\0')},
        {"'\\0'", std::string(1, '\0')},
        {"'\\q'", "\\q"},
        {"'\\\\'", "\\"},
        {"'\\''", "'"},
        {"'\\\"'", "\""},
        {"'\\a\\b\\f\\n\\r\\t\\v'", "\a\b\f\n\r\t\v"},
        {"'a\\\nb'", "ab"},
        {"r'\\q\\n'", "\\q\\n"},
        {"R'\\\\'", "\\\\"},
    };
    for (auto &t : cases) {
        ObjRef v(decode_string(t.token));
        ASSERT_TRUE(v) << t.token << ": " << take_error();
        EXPECT_EQ(text(v.get()), t.value) << t.token;
    }
    // No quotes at all, quotes that differ, a single quote alone and a bare letter are refused as
    // a bad call, not as a syntax error.
    for (const char *bad : {"abc", "'abc\"", "'", "x"}) {
        ObjRef v(decode_string(bad));
        EXPECT_FALSE(v) << bad;
        EXPECT_EQ(take_error(), "SystemError: bad argument to internal function") << bad;
    }
}

TEST(CompilerLiterals, Numbers) {
    // Decimal ints end at 2147483647, but hex and octal may fill all 32 bits, so 0xffffffff is -1.
    // 08 is no octal number and is read as a float, and an L makes a long, which goes beyond that
    // bound.
    struct {
        const char *token;
        const char *repr;
    } cases[] = {
        {"0", "0"},           {"2147483647", "2147483647"},
        {"0xffffffff", "-1"}, {"0x7fffffff", "2147483647"},
        {"017", "15"},        {"0XaB", "171"},
        {"1L", "1L"},         {"0x10l", "16L"},
        {"017L", "15L"},      {"99999999999999999999L", "99999999999999999999L"},
        {"1.5", "1.5"},       {"1e3", "1000.0"},
        {"08", "8.0"},        {".5", "0.5"},
        {"2j", "2j"},         {"1.5J", "1.5j"},
    };
    for (auto &t : cases) {
        // Starts with the value opposite to the expected one, so the check also proves that
        // decode_number writes the flag when it succeeds.
        bool too_large = true;
        ObjRef v(decode_number(t.token, &too_large));
        ASSERT_TRUE(v) << t.token << ": " << take_error();
        EXPECT_FALSE(too_large);
        EXPECT_EQ(kvtest::repr(v.get()), t.repr) << t.token;
    }
    // 2147483648 is one above the decimal limit; the other three are all 4294967296, one above
    // what 32 bits hold.
    for (const char *big : {"2147483648", "0x100000000", "4294967296", "040000000000"}) {
        bool too_large = false;
        ObjRef v(decode_number(big, &too_large));
        EXPECT_FALSE(v) << big;
        EXPECT_TRUE(too_large) << big;
    }
}

/* ---- memory failures -------------------------------------------------------------------- */

#ifdef KV_DEBUG_HOOKS
TEST(CompilerMemory, EveryAllocationFailureIsClean) {
    // The source mixes many constructs, from the documentation string and a tuple parameter to
    // try, slices and a nested lambda, so that allocations fail in many different places of the
    // compiler.
    const char *source = "'''doc'''\nimport a.b\nclass C(B):\n    def m(self, (p, q)=1, *r):\n"
                         "        global g\n        for i in [1, 2.0, 'x']:\n"
                         "            try:\n                g = {i: p}\n"
                         "            except E, v:\n                print v[1:2]\n"
                         "        return lambda x, y=3: x(y, k=`q`)\n";
    // Parsed once, before a failure is set, so the counted allocations are those of the compile
    // alone.
    KvNode *tree = parse(source, file_input);
    ASSERT_NE(tree, nullptr);
    ObjRef reference((KvObject *)KvCompile_Tree(tree, "<mem>"));
    ASSERT_TRUE(reference);
    std::string expected = listing(as_code(reference));
    bool finished = false;
    // Round n makes allocation number n fail. The upper bound only keeps the loop from running for
    // ever; the check after it demands that the loop ended by finishing.
    for (long n = 1; !finished && n < 100000; n++) {
        kv_debug_fail_allocation = n;
        ObjRef code((KvObject *)KvCompile_Tree(tree, "<mem>"));
        // A counter still above 0 means the compile ended before reaching allocation n, so a
        // larger n would change nothing. It has to be read before the reset below.
        finished = kv_debug_fail_allocation > 0;
        // Switched off first, because listing() and take_error() need memory too.
        kv_debug_fail_allocation = 0;
        if (code) {
            /* A failure that was absorbed (interning) changes nothing. */
            EXPECT_EQ(listing(as_code(code)), expected) << n;
            EXPECT_EQ(take_error(), "") << n;
        } else {
            EXPECT_NE(take_error(), "") << n;
        }
    }
    EXPECT_TRUE(finished);
    KvTree_Free(tree);
}
#endif
