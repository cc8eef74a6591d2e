// The parser and the parse driver: trees for the three start symbols, error
// records, limits and memory failures.
#include <gtest/gtest.h>

#include <stdio.h>
#include <string.h>

#include <string>
#include <vector>

#include "frontend/parser.h"
#include "kavra/flags.h"
#include "kavra/node.h"
#include "kavra/object.h"
#include "kavra/parse.h"
#include "kavra/console.h"

namespace {

// name(child child ...) for a nonterminal; TYPE or TYPE:text for a token.
std::string dump(const KvNode *n) {
    if (KV_IS_TERMINAL(n->type)) {
        std::string s = kv_token_names[n->type];
        // Tokens with empty text, such as NEWLINE and INDENT, appear as the bare type name.
        if (n->text && *n->text) s += std::string(":") + n->text;
        return s;
    }
    std::string s = KvGrammar_Dfa(&kv_grammar, n->type)->name;
    s += "(";
    for (int i = 0; i < n->child_count; i++) {
        if (i) s += " ";
        s += dump(&n->children[i]);
    }
    return s + ")";
}

// The chain of single-child nonterminals an expression passes through, from
// `top` down to atom, around `inner` (the atom's children).
std::string chain(const std::string &top, const std::string &bottom, const std::string &inner) {
    static const char *levels[] = {"test",     "and_test", "not_test",   "comparison", "expr",
                                   "xor_expr", "and_expr", "shift_expr", "arith_expr", "term",
                                   "factor",   "power",    "atom"};
    std::string open, close;
    // Levels before `top` are skipped and the loop stops after `bottom`, so chain("term",
    // "NAME:a") gives "term(factor(power(atom(NAME:a))))". Each level opened adds one closing
    // parenthesis.
    bool on = false;
    for (const char *l : levels) {
        if (top == l) on = true;
        if (!on) continue;
        open += std::string(l) + "(";
        close += ")";
        if (bottom == l) break;
    }
    EXPECT_TRUE(on) << top;
    return open + inner + close;
}
std::string chain(const std::string &top, const std::string &inner) {
    return chain(top, "atom", inner);
}
// A full expression around one leaf: 13 nested nodes, from test down to atom.
std::string T(const std::string &leaf) {
    return chain("test", leaf);
}
// The same for an operand of a comparison, which starts at expr and so has 9 nested nodes.
std::string E(const std::string &leaf) {
    return chain("expr", leaf);
}

struct TreeCase {
    const char *what;
    const char *source;
    int start;
    std::string expected;
};

// The expected texts show where NEWLINE tokens come from. "x = 1\n" has one inside simple_stmt and
// a second before ENDMARKER, while "x = 1" has just the first. In the same way "a, b\n" for
// eval_input has two and "lambda x: x" has one. A blank line at the start gives none.
std::vector<TreeCase> tree_cases() {
    // A statement on the same line as the colon goes straight into suite. An indented one is
    // wrapped in NEWLINE INDENT stmt(...) DEDENT, so the rows that need it add that wrapping
    // around this text.
    std::string pass_line = "simple_stmt(small_stmt(pass_stmt(NAME:pass)) NEWLINE)";
    return {
        {"empty module", "", file_input, "file_input(ENDMARKER)"},
        {"assignment", "x = 1\n", file_input,
         "file_input(stmt(simple_stmt(small_stmt(expr_stmt(testlist(" + T("NAME:x") +
             ") EQUAL:= testlist(" + T("NUMBER:1") + "))) NEWLINE)) NEWLINE ENDMARKER)"},
        {"last line without newline", "x = 1", file_input,
         "file_input(stmt(simple_stmt(small_stmt(expr_stmt(testlist(" + T("NAME:x") +
             ") EQUAL:= testlist(" + T("NUMBER:1") + "))) NEWLINE)) ENDMARKER)"},
        {"blank lines and two statements", "\npass; pass\n", file_input,
         "file_input(stmt(simple_stmt(small_stmt(pass_stmt(NAME:pass)) SEMI:; "
         "small_stmt(pass_stmt(NAME:pass)) NEWLINE)) NEWLINE ENDMARKER)"},
        {"function with defaults and varargs", "def f(a, b=1, *c):\n    return a\n", file_input,
         "file_input(stmt(compound_stmt(funcdef(NAME:def NAME:f parameters(LPAR:( "
         "varargslist(fpdef(NAME:a) COMMA:, fpdef(NAME:b) EQUAL:= " +
             T("NUMBER:1") +
             " COMMA:, STAR:* NAME:c) RPAR:)) COLON:: suite(NEWLINE INDENT "
             "stmt(simple_stmt(small_stmt(flow_stmt(return_stmt(NAME:return testlist(" +
             T("NAME:a") + ")))) NEWLINE)) DEDENT)))) NEWLINE ENDMARKER)"},
        {"if, elif and else", "if a: pass\nelif b: pass\nelse:\n  pass\n", file_input,
         "file_input(stmt(compound_stmt(if_stmt(NAME:if " + T("NAME:a") + " COLON:: suite(" +
             pass_line + ") NAME:elif " + T("NAME:b") + " COLON:: suite(" + pass_line +
             ") NAME:else COLON:: suite(NEWLINE INDENT stmt(" + pass_line +
             ") DEDENT)))) NEWLINE ENDMARKER)"},
        {"try with except clauses", "try: pass\nexcept E, v: pass\nexcept: pass\n", file_input,
         "file_input(stmt(compound_stmt(try_stmt(NAME:try COLON:: suite(" + pass_line +
             ") except_clause(NAME:except " + T("NAME:E") + " COMMA:, " + T("NAME:v") +
             ") COLON:: suite(" + pass_line + ") except_clause(NAME:except) COLON:: suite(" +
             pass_line + ")))) NEWLINE ENDMARKER)"},
        {"import forms", "from a.b import *\n", file_input,
         "file_input(stmt(simple_stmt(small_stmt(import_stmt(NAME:from dotted_name(NAME:a DOT:. "
         "NAME:b) NAME:import STAR:*)) NEWLINE)) NEWLINE ENDMARKER)"},
        {"print with trailing comma", "print a,\n", file_input,
         "file_input(stmt(simple_stmt(small_stmt(print_stmt(NAME:print " + T("NAME:a") +
             " COMMA:,)) NEWLINE)) NEWLINE ENDMARKER)"},
        {"expression statement at the prompt", "x\n", single_input,
         "single_input(simple_stmt(small_stmt(expr_stmt(testlist(" + T("NAME:x") + "))) NEWLINE))"},
        {"compound statement at the prompt", "if x: pass\n", single_input,
         "single_input(compound_stmt(if_stmt(NAME:if " + T("NAME:x") + " COLON:: suite(" +
             pass_line + "))) NEWLINE)"},
        {"tuple for eval", "a, b\n", eval_input,
         "eval_input(testlist(" + T("NAME:a") + " COMMA:, " + T("NAME:b") +
             ") NEWLINE NEWLINE ENDMARKER)"},
        {"boolean operators", "not a < b or c", eval_input,
         "eval_input(testlist(test(and_test(not_test(NAME:not not_test(comparison(" + E("NAME:a") +
             " comp_op(LESS:<) " + E("NAME:b") + ")))) NAME:or and_test(" +
             chain("not_test", "NAME:c") + "))) NEWLINE ENDMARKER)"},
        {"two-word comparisons", "a not in b is not c", eval_input,
         "eval_input(testlist(test(and_test(not_test(comparison(" + E("NAME:a") +
             " comp_op(NAME:not NAME:in) " + E("NAME:b") + " comp_op(NAME:is NAME:not) " +
             E("NAME:c") + "))))) NEWLINE ENDMARKER)"},
        {"power and unary minus", "a ** -b", eval_input,
         "eval_input(testlist(" +
             chain("test", "power",
                   "atom(NAME:a) DOUBLESTAR:** factor(MINUS:- " + chain("factor", "NAME:b") + ")") +
             ") NEWLINE ENDMARKER)"},
        {"trailers and subscripts", "f(a, k=1)[1:, ...].y", eval_input,
         "eval_input(testlist(" +
             chain("test", "power",
                   "atom(NAME:f) trailer(LPAR:( arglist(argument(" + T("NAME:a") +
                       ") COMMA:, argument(" + T("NAME:k") + " EQUAL:= " + T("NUMBER:1") +
                       ")) RPAR:)) trailer(LSQB:[ subscriptlist(subscript(" + T("NUMBER:1") +
                       " COLON::) COMMA:, subscript(DOT:. DOT:. DOT:.)) RSQB:]) "
                       "trailer(DOT:. NAME:y)") +
             ") NEWLINE ENDMARKER)"},
        {"literals", "[1, 'a' \"b\"], {}, `x`", eval_input,
         "eval_input(testlist(" +
             T("LSQB:[ testlist(" + T("NUMBER:1") + " COMMA:, " + T("STRING:'a' STRING:\"b\"") +
               ") RSQB:]") +
             " COMMA:, " + T("LBRACE:{ RBRACE:}") + " COMMA:, " +
             T("BACKQUOTE:` testlist(" + T("NAME:x") + ") BACKQUOTE:`") + ") NEWLINE ENDMARKER)"},
        {"lambda", "lambda x: x", eval_input,
         "eval_input(testlist(test(lambdef(NAME:lambda varargslist(fpdef(NAME:x)) COLON:: " +
             T("NAME:x") + "))) NEWLINE ENDMARKER)"},
        // The grammar takes any test before '='; the compiler rejects it.
        {"expression before = in a call", "f(a+b=1)", eval_input,
         "eval_input(testlist(" +
             chain("test", "power",
                   "atom(NAME:f) trailer(LPAR:( arglist(argument(" +
                       chain("test", "arith_expr",
                             chain("term", "NAME:a") + " PLUS:+ " + chain("term", "NAME:b")) +
                       " EQUAL:= " + T("NUMBER:1") + ")) RPAR:))") +
             ") NEWLINE ENDMARKER)"},
    };
}

TEST(Parser, Trees) {
    for (const TreeCase &c : tree_cases()) {
        KvParseError err;
        KvNode *tree = KvParse_String(c.source, c.start, &err);
        ASSERT_NE(tree, nullptr) << c.what << ": code " << err.code << " line " << err.line;
        EXPECT_EQ(err.code, PE_DONE) << c.what;
        EXPECT_EQ(dump(tree), c.expected) << c.what;
        // A successful parse leaves no source text in the record, so there is just the tree to
        // free.
        EXPECT_EQ(err.text, nullptr);
        KvTree_Free(tree);
    }
}

TEST(Parser, NodeLines) {
    KvParseError err;
    KvNode *tree = KvParse_String("\nif a:\n  b = (1,\n    2)\n", file_input, &err);
    ASSERT_NE(tree, nullptr);
    // file_input(stmt(compound_stmt(if_stmt(...))) ...): the blank line leaves
    // no token.
    KvNode *stmt_node = &tree->children[0];
    EXPECT_EQ(stmt_node->type, stmt);
    // A nonterminal takes the line of the token at which it was entered, here the `if`.
    EXPECT_EQ(stmt_node->line, 2);
    KvNode *if_node = &stmt_node->children[0].children[0];
    EXPECT_EQ(if_node->children[0].line, 2); // 'if'
    // The children of if_stmt are `if`, the test, the colon and the suite, hence index 3.
    KvNode *suite_node = &if_node->children[3];
    EXPECT_EQ(suite_node->line, 2); // entered at the NEWLINE of line 2
    KvNode *inner = &suite_node->children[2];
    EXPECT_EQ(inner->type, stmt);
    EXPECT_EQ(inner->line, 3);
    // The closing parenthesis is on line 4.
    KvNode *expr_stmt_node = &inner->children[0].children[0].children[0];
    KvNode *rhs = &expr_stmt_node->children[2];
    const KvNode *atom_node = rhs;
    // Follows first children from testlist down the single-child chain. It stops at the outer
    // atom, whose children are "(", testlist and ")", so index 2 is the closing parenthesis.
    while (atom_node->type != atom)
        atom_node = &atom_node->children[0];
    EXPECT_EQ(atom_node->children[2].type, RPAR);
    EXPECT_EQ(atom_node->children[2].line, 4);
    KvTree_Free(tree);
}

// One bad source with the error record it must give. `offset` counts characters from the start of
// `text` to where the tokenizer had got: in "x = = 1" the second "=" is the fifth character, so 5.
struct ErrorCase {
    const char *what;
    const char *source;
    int start;
    int code;
    int line;
    int offset;
    const char *text;
    const char *message; // on stderr
};

const ErrorCase error_cases[] = {
    {"two operators", "x = = 1\n", file_input, PE_SYNTAX, 1, 5, "x = = 1\n", ""},
    {"keyword as a name", "print = 1\n", file_input, PE_SYNTAX, 1, 7, "print = 1\n", ""},
    {"keyword as an attribute", "x.if = 1\n", file_input, PE_SYNTAX, 1, 4, "x.if = 1\n", ""},
    {"error on a later line", "x = 1\ny = 2 3\nz\n", file_input, PE_SYNTAX, 2, 7, "y = 2 3\n", ""},
    {"empty eval input", "", eval_input, PE_EOF, 0, 0, "", ""},
    {"blank eval input", "  \n", eval_input, PE_EOF, 1, 3, "  \n", ""},
    {"one line that stops short", "x = (1,\n", file_input, PE_EOF, 1, 8, "x = (1,\n", ""},
    {"block header alone", "if x:\n", file_input, PE_EOF, 1, 6, "if x:\n", ""},
    {"block header at the prompt", "if x:\n", single_input, PE_EOF, 1, 6, "if x:\n", ""},
    {"short by more than one line", "x = (1,\n\n", file_input, PE_SYNTAX, 2, 1, "\n", ""},
    {"indented last line without newline", "if 1:\n  pass", file_input, PE_SYNTAX, 2, 6, "  pass",
     ""},
    {"inconsistent dedent", "if x:\n  y\n z\n", file_input, PE_TOKEN, 3, 3, " z\n",
     "inconsistent dedent\n"},
    {"unterminated string", "x = 1\ny = 'abc\n", file_input, PE_TOKEN, 2, 8, "y = 'abc\n", ""},
    {"unterminated triple-quoted string", "s = '''a\nb\n", file_input, PE_TOKEN, 2, 11,
     "s = '''a\nb\n", ""},
    {"character outside the language", "a $ b\n", file_input, PE_SYNTAX, 1, 3, "a $ b\n", ""},
    {"bang alone", "a ! b\n", eval_input, PE_SYNTAX, 1, 3, "a ! b\n", ""},
    {"statement for eval", "x = 1\n", eval_input, PE_SYNTAX, 1, 3, "x = 1\n", ""},
    {"two statements at the prompt", "x; if y: pass\n", single_input, PE_SYNTAX, 1, 5,
     "x; if y: pass\n", ""},
    {"else without if", "else: pass\n", file_input, PE_SYNTAX, 1, 4, "else: pass\n", ""},
    {"unexpected indent", "x\n  y\n", file_input, PE_SYNTAX, 2, 2, "  y\n", ""},
    {"parameter after varargs", "def f(*a, b): pass\n", file_input, PE_SYNTAX, 1, 11,
     "def f(*a, b): pass\n", ""},
    {"unbalanced closing bracket", "x = 1)\n", file_input, PE_SYNTAX, 1, 6, "x = 1)\n", ""},
    {"backslash before text", "x = 1 \\ 2\n", file_input, PE_TOKEN, 1, 10, "x = 1 \\ 2\n", ""},
};

TEST(Parser, ErrorRecords) {
    for (const ErrorCase &c : error_cases) {
        KvParseError err;
        testing::internal::CaptureStderr();
        KvNode *tree = KvParse_String(c.source, c.start, &err);
        EXPECT_EQ(testing::internal::GetCapturedStderr(), c.message) << c.what;
        EXPECT_EQ(tree, nullptr) << c.what;
        EXPECT_EQ(err.code, c.code) << c.what;
        EXPECT_EQ(err.file_name, nullptr) << c.what;
        EXPECT_EQ(err.line, c.line) << c.what;
        EXPECT_EQ(err.offset, c.offset) << c.what;
        ASSERT_NE(err.text, nullptr) << c.what;
        EXPECT_STREQ(err.text, c.text) << c.what;
        // The caller owns the text in the record and frees it with kv_free.
        kv_free(err.text);
    }
}

std::string nested_parens(int depth) {
    return std::string((size_t)depth, '(') + "x" + std::string((size_t)depth, ')');
}

TEST(Parser, NestingLimit) {
    KvParseError err;
    // 34 pairs is the deepest nesting that still parses for eval_input; the 35 pairs below
    // overflow the parser's stack.
    KvNode *tree = KvParse_String(nested_parens(34).c_str(), eval_input, &err);
    ASSERT_NE(tree, nullptr);
    int depth = 0;
    for (const KvNode *n = tree; n;) {
        depth++;
        const KvNode *next = nullptr;
        // Takes the first nonterminal child, which skips the "(" in front of the nested testlist.
        for (int i = 0; i < n->child_count && !next; i++)
            if (KV_IS_NONTERMINAL(n->children[i].type)) next = &n->children[i];
        n = next;
    }
    // eval_input, then 14 nonterminals down to each atom: 35 atoms, the
    // innermost holding the NAME.
    EXPECT_EQ(depth, 1 + 14 * 35);
    KvTree_Free(tree);

    testing::internal::CaptureStderr();
    // One more pair would make the tree 1 + 14 * 36 = 505 levels deep, against the 491 above.
    tree = KvParse_String(nested_parens(35).c_str(), eval_input, &err);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "s_push: parser stack overflow\n");
    EXPECT_EQ(tree, nullptr);
    // The overflow has no code of its own: it is reported as PE_NOMEM, and the message on stderr
    // is what names the cause.
    EXPECT_EQ(err.code, PE_NOMEM);
    kv_free(err.text);

    // Far deeper input fails the same way, without a deep recursion.
    std::string deep = nested_parens(100000);
    testing::internal::CaptureStderr();
    tree = KvParse_String(deep.c_str(), file_input, &err);
    testing::internal::GetCapturedStderr();
    EXPECT_EQ(tree, nullptr);
    EXPECT_EQ(err.code, PE_NOMEM);
    kv_free(err.text);
}

TEST(Parser, StreamInput) {
    const std::string src = "x = 1\ny = = 2\n";
    // fmemopen reads from the string's own buffer, so src has to outlive fp. Mode "r" means that
    // the buffer is not written to, despite the cast.
    FILE *fp = fmemopen((void *)src.data(), src.size(), "r");
    KvParseError err;
    KvNode *tree = KvParse_File(fp, "prog.kv", file_input, nullptr, nullptr, &err);
    fclose(fp);
    EXPECT_EQ(tree, nullptr);
    EXPECT_EQ(err.code, PE_SYNTAX);
    EXPECT_STREQ(err.file_name, "prog.kv");
    EXPECT_EQ(err.line, 2);
    EXPECT_EQ(err.offset, 5);
    EXPECT_STREQ(err.text, "y = = 2\n");
    kv_free(err.text);

    // The stream reads one more line at its end: a short one-line file is a
    // syntax error on line 2, with the last line as the text.
    const std::string short_src = "if x:";
    fp = fmemopen((void *)short_src.data(), short_src.size(), "r");
    tree = KvParse_File(fp, "prog.kv", file_input, nullptr, nullptr, &err);
    fclose(fp);
    EXPECT_EQ(tree, nullptr);
    EXPECT_EQ(err.code, PE_SYNTAX);
    EXPECT_EQ(err.line, 2);
    // The source has 5 characters. The reader supplies the missing newline, which is the sixth and
    // also shows up in the text as "if x:\n".
    EXPECT_EQ(err.offset, 6);
    EXPECT_STREQ(err.text, "if x:\n");
    kv_free(err.text);

    // A "\r\n" ending counts as a plain newline, both after the colon and at the end of the
    // indented line.
    const std::string good = "def f():\r\n  return 1\r\n";
    fp = fmemopen((void *)good.data(), good.size(), "r");
    tree = KvParse_File(fp, "prog.kv", file_input, nullptr, nullptr, &err);
    fclose(fp);
    ASSERT_NE(tree, nullptr);
    EXPECT_EQ(err.text, nullptr);
    KvTree_Free(tree);
}

TEST(Parser, TabCheckFlags) {
    const char *src = "if a:\n\tb\n        c\n";
    // With both flags 0 the mix passes in silence. Either flag at 1 brings the warning, and the
    // parse still ends in PE_DONE. A tab_check of 2 or 3 makes it the error PE_TABSPACE, with no
    // warning even when verbose is set.
    struct {
        int tab_check, verbose;
        int code;
        const char *message;
    } cases[] = {
        {0, 0, PE_DONE, ""},
        {1, 0, PE_DONE, "<string>: inconsistent tab/space usage\n"},
        {0, 1, PE_DONE, "<string>: inconsistent tab/space usage\n"},
        {2, 0, PE_TABSPACE, ""},
        {3, 1, PE_TABSPACE, ""},
    };
    // Both flags are globals that outlive this test. The checks before the restore are EXPECT and
    // not ASSERT, so a failed one does not return early and leave the flags changed.
    int saved_tab = flag_tab_check, saved_verbose = flag_verbose;
    for (auto &c : cases) {
        flag_tab_check = c.tab_check;
        flag_verbose = c.verbose;
        KvParseError err;
        testing::internal::CaptureStderr();
        KvNode *tree = KvParse_String(src, file_input, &err);
        EXPECT_EQ(testing::internal::GetCapturedStderr(), c.message);
        EXPECT_EQ(err.code, c.code) << c.tab_check << " " << c.verbose;
        if (c.code == PE_TABSPACE) {
            EXPECT_EQ(err.line, 3);
        }
        KvTree_Free(tree);
        kv_free(err.text);
    }
    // A stream's warning names the stream.
    flag_tab_check = 1;
    flag_verbose = 0;
    std::string s = src;
    FILE *fp = fmemopen((void *)s.data(), s.size(), "r");
    KvParseError err;
    testing::internal::CaptureStderr();
    KvNode *tree = KvParse_File(fp, "prog.kv", file_input, nullptr, nullptr, &err);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "prog.kv: inconsistent tab/space usage\n");
    fclose(fp);
    KvTree_Free(tree);
    flag_tab_check = saved_tab;
    flag_verbose = saved_verbose;
}

// The room is exact for 0 and 1 and, for the other counts tested here, rounds up to a multiple of
// 3: 4 gives 6 and 13 gives 15. A node with one child, as in the long expression chains, therefore
// wastes no space.
TEST(Parser, ChildArrays) {
    EXPECT_EQ(KvTree_ChildRoom(0), 0);
    EXPECT_EQ(KvTree_ChildRoom(1), 1);
    EXPECT_EQ(KvTree_ChildRoom(2), 3);
    EXPECT_EQ(KvTree_ChildRoom(3), 3);
    EXPECT_EQ(KvTree_ChildRoom(4), 6);
    EXPECT_EQ(KvTree_ChildRoom(6), 6);
    EXPECT_EQ(KvTree_ChildRoom(7), 9);
    EXPECT_EQ(KvTree_ChildRoom(12), 12);
    EXPECT_EQ(KvTree_ChildRoom(13), 15);

    KvNode *root = KvTree_NewNode(file_input);
    ASSERT_NE(root, nullptr);
    EXPECT_EQ(root->text, nullptr);
    EXPECT_EQ(root->line, 0);
    EXPECT_EQ(root->child_count, 0);
    for (int i = 0; i < 5000; i++) {
        // 12 bytes hold a 32-bit int of any value: "-2147483648" is 11 characters plus the
        // terminator.
        char *text = (char *)kv_malloc(12);
        snprintf(text, 12, "%d", i);
        // The node takes over `text`, which is released with the tree by KvTree_Free(root) at the
        // end.
        KvNode *child = KvTree_AddChild(root, NAME, text, i + 1);
        ASSERT_NE(child, nullptr);
        // The children lie in one array that has to grow and may move, so the returned pointer is
        // checked at once and not kept past the next add.
        EXPECT_EQ(child, &root->children[i]);
    }
    ASSERT_EQ(root->child_count, 5000);
    for (int i = 0; i < 5000; i += 499) {
        EXPECT_EQ(root->children[i].line, i + 1);
        EXPECT_EQ(std::string(root->children[i].text), std::to_string(i));
    }
    // A failed growth leaves the node as it was.
    kv_debug_fail_allocation = 1;
    // With the counter at 1 the very next allocation fails; setting it to 0 turns the failing off.
    KvNode *small = KvTree_NewNode(atom);
    kv_debug_fail_allocation = 0;
    EXPECT_EQ(small, nullptr);
    KvNode *three = KvTree_NewNode(atom);
    // Three children fill the room of 3 exactly, so the fourth has to allocate. With two, the next
    // add would fit and there would be no allocation to fail.
    for (int i = 0; i < 3; i++)
        ASSERT_NE(KvTree_AddChild(three, NAME, nullptr, 1), nullptr);
    kv_debug_fail_allocation = 1;
    EXPECT_EQ(KvTree_AddChild(three, NAME, nullptr, 1), nullptr);
    kv_debug_fail_allocation = 0;
    EXPECT_EQ(three->child_count, 3);
    KvTree_Free(three);
    KvTree_Free(root);
}

// Every allocation of a parse fails in turn: the result is always a clean
// PE_NOMEM (or the tree, once no allocation is left to fail), never a crash
// or a leak.
TEST(Parser, OutOfMemoryAnywhere) {
    const char *src = "def f(a, *b):\n  return [a, b]\nclass C(f(1)): x = `2`\n";
    KvParseError err;
    // Without this first parse, building them would add allocations to the early runs of the loop
    // that later runs do not repeat.
    KvTree_Free(KvParse_String(src, file_input, &err)); // accelerators now built
    bool finished = false;
    for (long n = 1; n < 5000 && !finished; n++) {
        kv_debug_fail_allocation = n;
        testing::internal::CaptureStderr();
        KvNode *tree = KvParse_String(src, file_input, &err);
        testing::internal::GetCapturedStderr();
        // The counter goes down with each allocation, and the one that brings it to 0 fails. If it
        // is still above 0, the parse made fewer than n allocations and none failed. For a parse
        // of 10 allocations, n = 10 leaves 0 and n = 11 leaves 1.
        finished = kv_debug_fail_allocation > 0;
        kv_debug_fail_allocation = 0;
        if (tree) {
            EXPECT_TRUE(finished) << n;
            KvTree_Free(tree);
        } else {
            EXPECT_EQ(err.code, PE_NOMEM) << n;
            kv_free(err.text);
        }
    }
    EXPECT_TRUE(finished);
}

TEST(Parser, ParserFedDirectly) {
    KvParser *p = KvParser_Create(&kv_grammar, eval_input);
    ASSERT_NE(p, nullptr);
    // The parser takes over the texts it accepts, so they have to come from kv_malloc and cannot
    // be string literals.
    auto dup = [](const char *s) {
        char *t = (char *)kv_malloc(strlen(s) + 1);
        strcpy(t, s);
        return t;
    };
    EXPECT_EQ(KvParser_Feed(p, NAME, dup("x"), 1), PE_OK);
    EXPECT_EQ(KvParser_Feed(p, NEWLINE, dup(""), 1), PE_OK);
    char *bad = dup("=");
    // eval_input has no place for "=" after its NEWLINE. The text of a rejected token stays with
    // the caller, which is why `bad` is freed here and the two accepted texts are not.
    EXPECT_EQ(KvParser_Feed(p, EQUAL, bad, 1), PE_SYNTAX);
    kv_free(bad);
    // Destroying a parser in mid-parse also releases the partial tree, with the "x" in it.
    KvParser_Destroy(p);

    p = KvParser_Create(&kv_grammar, eval_input);
    EXPECT_EQ(KvParser_Feed(p, NAME, dup("x"), 1), PE_OK);
    // ENDMARKER completes eval_input, so the result is PE_DONE instead of PE_OK and the tree is
    // ready to be taken. The NEWLINE before it is optional.
    EXPECT_EQ(KvParser_Feed(p, ENDMARKER, dup(""), 1), PE_DONE);
    // Taking the tree moves its ownership to the test: it is dumped and freed after the parser is
    // gone.
    KvNode *tree = KvParser_TakeTree(p);
    KvParser_Destroy(p);
    EXPECT_EQ(dump(tree), "eval_input(testlist(" + T("NAME:x") + ") ENDMARKER)");
    KvTree_Free(tree);
}

// ---- console input --------------------------------------------------------

std::vector<const char *> script;
size_t script_next;

// Takes the place of the console reader. It returns a kv_malloc'd line for the caller to free, an
// empty string at the end of input, or null for an interrupt. The prompt is ignored.
char *scripted(const char *) {
    if (script_next >= script.size()) {
        char *p = (char *)kv_malloc(1);
        *p = '\0';
        return p;
    }
    const char *line = script[script_next++];
    // The index has already moved, so an interrupt counts as a read: "if x:\n" and the null make
    // 2.
    if (!line) return nullptr;
    char *p = (char *)kv_malloc(strlen(line) + 1);
    strcpy(p, line);
    return p;
}

// `lines` is what the user types, with null for an interrupt. `lines_read` shows that the parser
// does not ask for a line beyond the end of the statement: "x\n" is complete by itself, so "y\n"
// stays unread.
struct ConsoleCase {
    const char *what;
    std::vector<const char *> lines;
    int code;
    std::string tree; // when the parse succeeds
    size_t lines_read;
};

TEST(Parser, ConsoleStatements) {
    std::string pass_line = "simple_stmt(small_stmt(pass_stmt(NAME:pass)) NEWLINE)";
    // A block at the prompt goes on until an empty line, so the "if x:" row reads 3 lines and
    // leaves "y\n". An error stops the reading too: "x = = 1\n" is the one line read in its row.
    const ConsoleCase cases[] = {
        {"empty line", {"\n", "x\n"}, PE_DONE, "single_input(NEWLINE)", 1},
        {"simple statement",
         {"x\n", "y\n"},
         PE_DONE,
         "single_input(simple_stmt(small_stmt(expr_stmt(testlist(" + T("NAME:x") + "))) NEWLINE))",
         1},
        {"block ended by an empty line",
         {"if x:\n", "  pass\n", "\n", "y\n"},
         PE_DONE,
         "single_input(compound_stmt(if_stmt(NAME:if " + T("NAME:x") +
             " COLON:: suite(NEWLINE INDENT stmt(" + pass_line + ") DEDENT))) NEWLINE)",
         3},
        {"end of input at once", {}, PE_EOF, "", 0},
        {"interrupt", {"if x:\n", nullptr}, PE_INTERRUPT, "", 2},
        {"syntax error", {"x = = 1\n", "y\n"}, PE_SYNTAX, "", 1},
    };
    // The reader is a global, so it is saved here and put back after the loop for whatever runs
    // next.
    KvConsole_Reader saved = kv_console_reader;
    kv_console_reader = scripted;
    for (const ConsoleCase &c : cases) {
        script = c.lines;
        script_next = 0;
        KvParseError err;
        testing::internal::CaptureStderr();
        KvNode *tree = KvParse_File(stdin, "<stdin>", single_input, ">>> ", "... ", &err);
        testing::internal::GetCapturedStderr();
        EXPECT_EQ(err.code, c.code) << c.what;
        EXPECT_EQ(script_next, c.lines_read) << c.what;
        if (tree) {
            EXPECT_EQ(dump(tree), c.tree) << c.what;
            KvTree_Free(tree);
        }
        kv_free(err.text);
    }
    kv_console_reader = saved;
}

} // namespace
