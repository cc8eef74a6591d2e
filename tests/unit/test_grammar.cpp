// The grammar tables: automata, labels, first sets and accelerators.
#include <gtest/gtest.h>

#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "frontend/grammar_tables.h"
#include "kavra/grammar.h"
#include "kavra/token.h"

namespace {

// Turns a label index into readable text for comparison: a nonterminal gives its rule name, a
// keyword its text in quotes, any other token its type name. Label 0 has to be tested first,
// because it also carries a text and would otherwise come out as 'EMPTY' in quotes. The quotes
// keep a keyword such as 'print' apart from a rule or token name.
std::string describe_label(int i) {
    const KvLabel &l = kv_grammar.labels[i];
    if (i == 0) return l.text;
    if (KV_IS_NONTERMINAL(l.type)) return KvGrammar_Dfa(&kv_grammar, l.type)->name;
    if (l.text) return std::string("'") + l.text + "'";
    return kv_token_names[l.type];
}

// One expected row per automaton. The rows must stay in ascending number order without gaps,
// because the test pairs row i with kv_grammar.dfas[i].
struct NonterminalCase {
    int number;
    const char *name;
    // Counts accepting states too. A rule that is a single choice or repetition needs only 2,
    // while varargslist and atom reach 11.
    int states;
};

// Numbers, names and the state count of each minimal automaton.
const NonterminalCase nonterminals[] = {
    {256, "single_input", 3},  {257, "file_input", 2},    {258, "eval_input", 3},
    {259, "funcdef", 6},       {260, "parameters", 4},    {261, "varargslist", 11},
    {262, "fpdef", 4},         {263, "fplist", 3},        {264, "stmt", 2},
    {265, "simple_stmt", 4},   {266, "small_stmt", 2},    {267, "expr_stmt", 2},
    {268, "print_stmt", 3},    {269, "del_stmt", 3},      {270, "pass_stmt", 2},
    {271, "flow_stmt", 2},     {272, "break_stmt", 2},    {273, "continue_stmt", 2},
    {274, "return_stmt", 3},   {275, "raise_stmt", 7},    {276, "import_stmt", 9},
    {277, "dotted_name", 2},   {278, "global_stmt", 3},   {279, "exec_stmt", 7},
    {280, "assert_stmt", 5},   {281, "compound_stmt", 2}, {282, "if_stmt", 8},
    {283, "while_stmt", 8},    {284, "for_stmt", 10},     {285, "try_stmt", 10},
    {286, "except_clause", 5}, {287, "suite", 5},         {288, "test", 4},
    {289, "and_test", 2},      {290, "not_test", 3},      {291, "comparison", 2},
    {292, "comp_op", 4},       {293, "expr", 2},          {294, "xor_expr", 2},
    {295, "and_expr", 2},      {296, "shift_expr", 2},    {297, "arith_expr", 2},
    {298, "term", 2},          {299, "factor", 3},        {300, "power", 4},
    {301, "atom", 11},         {302, "lambdef", 5},       {303, "trailer", 7},
    {304, "subscriptlist", 3}, {305, "subscript", 7},     {306, "sliceop", 3},
    {307, "exprlist", 3},      {308, "testlist", 3},      {309, "dictmaker", 5},
    {310, "classdef", 8},      {311, "arglist", 3},       {312, "argument", 4},
};

// Numbers run from 256 to 312 without a gap, so an automaton's index is its number minus 256:
// testlist, number 308, is at index 52. Other tests here index dfas with that subtraction and
// depend on this order.
TEST(Grammar, AutomataInNonterminalOrder) {
    // A wrong count ends the test here, before the loop can index past the automata or the
    // expected rows.
    ASSERT_EQ(kv_grammar.dfa_count, 57);
    ASSERT_EQ(sizeof nonterminals / sizeof nonterminals[0], 57u);
    EXPECT_EQ(kv_grammar.start, 256);
    for (int i = 0; i < 57; i++) {
        const NonterminalCase &c = nonterminals[i];
        const KvDfa &d = kv_grammar.dfas[i];
        EXPECT_EQ(d.type, c.number) << c.name;
        EXPECT_STREQ(d.name, c.name);
        EXPECT_EQ(d.initial, 0) << c.name;
        EXPECT_EQ(d.state_count, c.states) << c.name;
        // Compares addresses, not contents: the lookup by number must hand back the very entry of
        // the dfas array.
        EXPECT_EQ(KvGrammar_Dfa(&kv_grammar, c.number), &d);
    }
    // The enumeration agrees with the tables.
    EXPECT_EQ(single_input, 256);
    // The enumeration constants are compiled into the code while the tables are generated, so
    // values from the start, middle and end of the range are compared to catch a shift between the
    // two.
    EXPECT_EQ(file_input, 257);
    EXPECT_EQ(eval_input, 258);
    EXPECT_EQ(test, 288);
    EXPECT_EQ(argument, 312);
    EXPECT_EQ(KV_NONTERMINAL_COUNT, 57);
}

// Label indexes are what arcs and first sets refer to, so a change of order renumbers them. The
// literal indexes used further down, 12 for NAME and 87 for the first NOTEQUAL, are positions in
// this list.
TEST(Grammar, LabelsInOrderOfFirstOccurrence) {
    const std::vector<std::string> expected = {
        "EMPTY",        "single_input", "NEWLINE",       "simple_stmt", "compound_stmt",
        "file_input",   "stmt",         "ENDMARKER",     "eval_input",  "testlist",
        "funcdef",      "'def'",        "NAME",          "parameters",  "COLON",
        "suite",        "LPAR",         "varargslist",   "RPAR",        "fpdef",
        "EQUAL",        "test",         "COMMA",         "STAR",        "DOUBLESTAR",
        "fplist",       "small_stmt",   "SEMI",          "expr_stmt",   "print_stmt",
        "del_stmt",     "pass_stmt",    "flow_stmt",     "import_stmt", "global_stmt",
        "exec_stmt",    "assert_stmt",  "'print'",       "'del'",       "exprlist",
        "'pass'",       "break_stmt",   "continue_stmt", "return_stmt", "raise_stmt",
        "'break'",      "'continue'",   "'return'",      "'raise'",     "'import'",
        "dotted_name",  "'from'",       "DOT",           "'global'",    "'exec'",
        "expr",         "'in'",         "'assert'",      "if_stmt",     "while_stmt",
        "for_stmt",     "try_stmt",     "classdef",      "'if'",        "'elif'",
        "'else'",       "'while'",      "'for'",         "'try'",       "except_clause",
        "'finally'",    "'except'",     "INDENT",        "DEDENT",      "and_test",
        "'or'",         "lambdef",      "not_test",      "'and'",       "'not'",
        "comparison",   "comp_op",      "LESS",          "GREATER",     "EQEQUAL",
        "GREATEREQUAL", "LESSEQUAL",    "NOTEQUAL",      "NOTEQUAL",    "'is'",
        "xor_expr",     "VBAR",         "and_expr",      "CIRCUMFLEX",  "shift_expr",
        "AMPER",        "arith_expr",   "LEFTSHIFT",     "RIGHTSHIFT",  "term",
        "PLUS",         "MINUS",        "factor",        "SLASH",       "PERCENT",
        "TILDE",        "power",        "atom",          "trailer",     "LSQB",
        "RSQB",         "LBRACE",       "dictmaker",     "RBRACE",      "BACKQUOTE",
        "NUMBER",       "STRING",       "'lambda'",      "arglist",     "subscriptlist",
        "subscript",    "sliceop",      "'class'",       "argument"};
    // Both sizes are asserted before the loop, which indexes the table and the vector with the
    // same i.
    ASSERT_EQ(kv_grammar.label_count, 124);
    ASSERT_EQ(expected.size(), 124u);
    for (int i = 0; i < 124; i++)
        EXPECT_EQ(describe_label(i), expected[i]) << "label " << i;
    EXPECT_EQ(kv_grammar.labels[0].type, 0);
    EXPECT_STREQ(kv_grammar.labels[0].text, "EMPTY");
    // Only the keywords carry texts.
    int keywords = 0;
    // Starts at 1 because label 0 has the text EMPTY without being a keyword.
    for (int i = 1; i < 124; i++) {
        const KvLabel &l = kv_grammar.labels[i];
        if (l.text) {
            // A keyword label shares its type with the plain NAME label and differs only by having
            // a text. This is why classifying a NAME token needs its text as well as its type.
            EXPECT_EQ(l.type, NAME) << i;
            keywords++;
        }
    }
    EXPECT_EQ(keywords, 28);
}

// The reference classification: a scan of the labels in table order.
int classify_by_scan(int type, const char *text) {
    // Keywords have to be tried before the general scan. The plain NAME label matches by type
    // alone, so if it came first, "def" would give 12 instead of its own label 11. A name that is
    // no keyword falls through to the second loop.
    if (type == NAME)
        for (int i = 1; i < kv_grammar.label_count; i++)
            if (kv_grammar.labels[i].type == NAME && kv_grammar.labels[i].text &&
                std::string(kv_grammar.labels[i].text) == text)
                return i;
    // Takes the first label of the type that has no text, so of two labels with the same type the
    // lower index wins.
    for (int i = 1; i < kv_grammar.label_count; i++)
        if (kv_grammar.labels[i].type == type && !kv_grammar.labels[i].text) return i;
    // No label has this type, so the token cannot occur in any rule.
    return -1;
}

// Checks the lookup against the slow scan above, which reads only the label table and so serves as
// an independent answer.
TEST(Grammar, TokenClassification) {
    const char *keywords[] = {"and",    "assert", "break",  "class", "continue", "def",    "del",
                              "elif",   "else",   "except", "exec",  "finally",  "for",    "from",
                              "global", "if",     "import", "in",    "is",       "lambda", "not",
                              "or",     "pass",   "print",  "raise", "return",   "try",    "while"};
    // Each keyword is checked twice: the label found must carry the same text, and it must be the
    // one the scan finds.
    for (const char *k : keywords) {
        int label = KvGrammar_Classify(&kv_grammar, NAME, k);
        // Has to be an ASSERT, since a result of -1 would index before the start of the labels on
        // the next line.
        ASSERT_GT(label, 0) << k;
        EXPECT_STREQ(kv_grammar.labels[label].text, k);
        EXPECT_EQ(label, classify_by_scan(NAME, k));
    }
    EXPECT_EQ(kv_grammar_keyword_count, 28);
    // Near misses of keywords: other case (Print), one letter too many (iff, elif_) and a bare
    // first letter (a). They must match no keyword and end at label 12, plain NAME.
    for (const char *name : {"x", "Print", "iff", "_", "elif_", "a"})
        EXPECT_EQ(KvGrammar_Classify(&kv_grammar, NAME, name), 12) << name;
    // Runs through every token type below N_TOKENS, so types without a label are covered too and
    // must give -1 both ways.
    for (int type = 0; type < N_TOKENS; type++)
        EXPECT_EQ(KvGrammar_Classify(&kv_grammar, type, ""), classify_by_scan(type, ""))
            << kv_token_names[type];
    // Of the two NOTEQUAL labels only the first is ever used; OP has none.
    EXPECT_EQ(KvGrammar_Classify(&kv_grammar, NOTEQUAL, "<>"), 87);
    // Operators are classified by their specific token types, so the generic OP type gets -1 even
    // when a text comes with it.
    EXPECT_EQ(KvGrammar_Classify(&kv_grammar, OP, "$"), -1);
    EXPECT_EQ(KvGrammar_Classify(&kv_grammar, ERRORTOKEN, ""), -1);
}

// Searches by description and uses the first match, so for NOTEQUAL only label 87 would be asked
// about.
bool in_first(int nonterminal, const char *label_description) {
    const KvDfa *d = KvGrammar_Dfa(&kv_grammar, nonterminal);
    for (int i = 0; i < kv_grammar.label_count; i++)
        if (describe_label(i) == label_description) return KvGrammar_InFirstSet(d, i);
    // Without this failure a misspelt description would just return false, and an EXPECT_FALSE on
    // it would pass for the wrong reason.
    ADD_FAILURE() << "no label " << label_description;
    return false;
}

// Collects the labels in table order, not in the order of the rule's alternatives. Expected lists
// must follow the label table: for comp_op, 'in' (56) and 'not' (79) come before LESS (82).
std::vector<std::string> first_set(int nonterminal) {
    std::vector<std::string> v;
    const KvDfa *d = KvGrammar_Dfa(&kv_grammar, nonterminal);
    for (int i = 0; i < kv_grammar.label_count; i++)
        if (KvGrammar_InFirstSet(d, i)) v.push_back(describe_label(i));
    return v;
}

TEST(Grammar, FirstSets) {
    using V = std::vector<std::string>;
    // Both NOTEQUAL labels are members, although classification only ever produces the first.
    EXPECT_EQ(first_set(comp_op), (V{"'in'", "'not'", "LESS", "GREATER", "EQEQUAL", "GREATEREQUAL",
                                     "LESSEQUAL", "NOTEQUAL", "NOTEQUAL", "'is'"}));
    EXPECT_EQ(first_set(atom),
              (V{"NAME", "LPAR", "LSQB", "LBRACE", "BACKQUOTE", "NUMBER", "STRING"}));
    // The set of atom plus the three unary signs. PLUS, MINUS and TILDE land in the middle because
    // of their label indexes.
    EXPECT_EQ(first_set(factor), (V{"NAME", "LPAR", "PLUS", "MINUS", "TILDE", "LSQB", "LBRACE",
                                    "BACKQUOTE", "NUMBER", "STRING"}));
    // Adds 'not' and 'lambda' to the set of factor. subscript below adds COLON and DOT to this one
    // in turn.
    EXPECT_EQ(first_set(test), (V{"NAME", "LPAR", "'not'", "PLUS", "MINUS", "TILDE", "LSQB",
                                  "LBRACE", "BACKQUOTE", "NUMBER", "STRING", "'lambda'"}));
    EXPECT_EQ(first_set(subscript),
              (V{"NAME", "COLON", "LPAR", "DOT", "'not'", "PLUS", "MINUS", "TILDE", "LSQB",
                 "LBRACE", "BACKQUOTE", "NUMBER", "STRING", "'lambda'"}));
    // Only the sizes are compared: exactly one more label can start a suite than can start a
    // simple_stmt.
    EXPECT_EQ(first_set(suite).size(), first_set(simple_stmt).size() + 1);
    EXPECT_TRUE(in_first(file_input, "ENDMARKER"));
    EXPECT_TRUE(in_first(file_input, "'def'"));
    // A blank line can start interactive input, as the next check shows, but not an expression to
    // evaluate.
    EXPECT_FALSE(in_first(eval_input, "NEWLINE"));
    EXPECT_TRUE(in_first(single_input, "NEWLINE"));
    EXPECT_FALSE(in_first(stmt, "INDENT"));
    // First sets hold tokens only.
    for (int nt = 0; nt < kv_grammar.dfa_count; nt++) {
        // Sets must be fully resolved down to tokens. A nonterminal label in one could never
        // match, because classifying a token yields token labels only. Label 0 is barred because
        // it marks acceptance and stands for no input.
        for (int i = 0; i < kv_grammar.label_count; i++) {
            if (KvGrammar_InFirstSet(&kv_grammar.dfas[nt], i)) {
                EXPECT_TRUE(KV_IS_TERMINAL(kv_grammar.labels[i].type));
                EXPECT_NE(i, 0);
            }
        }
    }
}

// An arc with label 0 marks an accepting state and points back to it; a
// state accepts exactly when it has one.
TEST(Grammar, AcceptArcs) {
    for (int nt = 0; nt < kv_grammar.dfa_count; nt++) {
        const KvDfa &d = kv_grammar.dfas[nt];
        int accepting = 0;
        // Looks at the last arc of the initial state, which must not be an accept arc. A
        // nonterminal accepting in state 0 would match the empty input, which the generator
        // refuses, as the pass_stmt case further down shows.
        EXPECT_EQ(d.states[0].arcs[d.states[0].arc_count - 1].label != 0, true) << d.name;
        for (int s = 0; s < d.state_count; s++) {
            const KvState &st = d.states[s];
            for (int k = 0; k < st.arc_count; k++) {
                // The target is an index into the states of the same automaton, so it must stay
                // below that automaton's own state count.
                EXPECT_LT(st.arcs[k].next, d.state_count);
                if (st.arcs[k].label == 0) {
                    EXPECT_EQ(st.arcs[k].next, s) << d.name;
                    accepting++;
                }
            }
        }
        // An automaton without an accepting state could be entered but never completed.
        EXPECT_GE(accepting, 1) << d.name;
    }
}

// Works on the global kv_grammar, so it begins by freeing whatever tables are there and ends with
// them built again. Checks one entry by its exact encoding first, then every state by rule.
TEST(Grammar, Accelerators) {
    KvGrammar_FreeAccelerators(&kv_grammar);
    EXPECT_EQ(kv_grammar.accelerated, 0);
    // The builder reports problems on standard output, so capturing must begin before the call.
    testing::internal::CaptureStdout();
    KvGrammar_BuildAccelerators(&kv_grammar);
    // The grammar is LL(1) and fits the encoding: no diagnostics.
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    EXPECT_EQ(kv_grammar.accelerated, 1);

    // expr_stmt state 0 enters testlist (nonterminal 308, index 52) on the
    // labels of its first set and moves to state 1.
    const KvState &s = kv_grammar.dfas[expr_stmt - 256].states[0];
    // Index of the plain NAME label, the same 12 that classification returns for an ordinary
    // identifier.
    int name_label = 12;
    ASSERT_TRUE(s.accel);
    // The table covers labels from accel_lower up to but not including accel_upper, and entry 0
    // belongs to accel_lower. These assertions keep the subscripts below inside it.
    ASSERT_GE(name_label, s.accel_lower);
    ASSERT_LT(name_label, s.accel_upper);
    int next = -1;
    // Reads the target state from the arc itself, so the expected value does not come from the
    // table under test.
    for (int k = 0; k < s.arc_count; k++)
        if (kv_grammar.labels[s.arcs[k].label].type == testlist) next = s.arcs[k].next;
    // An entry that enters a nonterminal packs three things: its index above bit 7, the flag 0x80,
    // and the state to continue in below that. Here 52 << 8 is 13312, the flag makes it 13440 and
    // state 1 gives 13441, or 0x3481. The next state must stay under 128, or it would run into the
    // flag.
    EXPECT_EQ(s.accel[name_label - s.accel_lower], ((testlist - 256) << 8) | 0x80 | next);
    EXPECT_EQ(s.accept, 0);

    // Every state: accept flag from the label-0 arc; table trimmed at both
    // ends; each token move agrees with the arcs.
    for (int nt = 0; nt < kv_grammar.dfa_count; nt++) {
        const KvDfa &d = kv_grammar.dfas[nt];
        for (int si = 0; si < d.state_count; si++) {
            const KvState &st = d.states[si];
            bool accepts = false;
            for (int k = 0; k < st.arc_count; k++)
                accepts |= st.arcs[k].label == 0;
            EXPECT_EQ(st.accept != 0, accepts);
            // A state has no table only when its single arc is the accept arc, since no token can
            // move it on.
            if (!st.accel) {
                EXPECT_TRUE(st.arc_count == 1 && accepts) << d.name << " " << si;
                continue;
            }
            // The value -1 means that a label has no move. Neither end of the table may hold it,
            // otherwise the range was not trimmed; accel_upper is exclusive, so the last entry is
            // one below it.
            EXPECT_NE(st.accel[0], -1);
            EXPECT_NE(st.accel[st.accel_upper - st.accel_lower - 1], -1);
            for (int k = 0; k < st.arc_count; k++) {
                int l = st.arcs[k].label;
                // Accept arcs have no entry of their own, and arcs on nonterminals are spread over
                // the labels of their first sets, so only token arcs can be compared directly.
                if (l == 0 || KV_IS_NONTERMINAL(kv_grammar.labels[l].type)) continue;
                // For a token the entry is the bare next state, without the 0x80 flag.
                EXPECT_EQ(st.accel[l - st.accel_lower], st.arcs[k].next);
            }
        }
    }
    // Freeing and building again gives the same result.
    KvGrammar_FreeAccelerators(&kv_grammar);
    // s is a reference into the grammar, so it sees the pointer cleared here and the new table
    // after the rebuild. A pointer to the old table must not be kept across the free.
    EXPECT_EQ(s.accel, nullptr);
    KvGrammar_BuildAccelerators(&kv_grammar);
    EXPECT_EQ(s.accel[name_label - s.accel_lower], ((testlist - 256) << 8) | 0x80 | next);
}

// Tries the numbers just outside 256 to 312. The lookup ends the process and does not return null,
// which is why describe_label can use its result unchecked.
TEST(GrammarDeathTest, DfaOfUnknownNonterminal) {
    EXPECT_DEATH(KvGrammar_Dfa(&kv_grammar, 313), "");
    EXPECT_DEATH(KvGrammar_Dfa(&kv_grammar, 255), "");
}

// ---- the generator --------------------------------------------------------

std::string read_file(const std::string &path) {
    // A file that cannot be opened gives an empty string and no error. The generator test relies
    // on this when it expects no output from refused rules.
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// The build directory: the unit-test program lives in its tests/ folder.
std::string build_dir() {
    char buf[4096];
    // readlink does not terminate the text, so the string is built from the returned length. On
    // failure the result is an empty path.
    ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
    if (n <= 0) return "";
    std::string exe(buf, (size_t)n);
    // Drops two path components: /b/tests/unit becomes /b/tests here and /b on the next line.
    std::string dir = exe.substr(0, exe.rfind('/'));
    return dir.substr(0, dir.rfind('/'));
}

struct GeneratorRun {
    // The raw value returned by system(), tested only for being zero or not.
    int status;
    // What the generator wrote to its error output.
    std::string message;
    // The generated tables, empty if no file was written.
    std::string output;
};

GeneratorRun run_generator(const std::string &rules) {
    // Names of this process alone: test runs of several builds share the
    // temporary folder.
    std::string dir = testing::TempDir() + "kv_gen_" + std::to_string(getpid()) + "_";
    std::string in = dir + "rules.txt", out = dir + "tables.cpp", err = dir + "gen.err";
    // The unnamed stream is destroyed at the end of this statement, which flushes and closes the
    // file before the generator reads it.
    std::ofstream(in) << rules;
    // Removes any older result, so tables read after a failed run cannot be left over from a
    // previous one.
    remove(out.c_str());
    std::string cmd = build_dir() + "/grammar_gen " + in + " " + out + " 2>" + err;
    int status = system(cmd.c_str());
    // Both files have to be read before the loop below deletes them.
    GeneratorRun run{status, read_file(err), read_file(out)};
    for (const std::string &name : {in, out, err})
        remove(name.c_str());
    return run;
}

// Changes only the first occurrence. If the text to change is gone from the rules, the test is
// marked as failed, so a bad-rules case cannot silently run with good rules.
std::string replaced(std::string text, const std::string &from, const std::string &to) {
    size_t at = text.find(from);
    EXPECT_NE(at, std::string::npos) << from;
    if (at != std::string::npos) text.replace(at, from.size(), to);
    return text;
}

// The generator rebuilds the tables of the build from the rules, and refuses
// rules the parser could not run.
TEST(GrammarGenerator, ChecksTheRules) {
    // Tested first because the program may not have been built; the test is then skipped, not
    // failed.
    if (access((build_dir() + "/grammar_gen").c_str(), X_OK) != 0)
        GTEST_SKIP() << "grammar_gen not found next to the test program";
    // A relative path, so the test must run from the folder that holds frontend/.
    const std::string rules = read_file("frontend/grammar.txt");
    ASSERT_FALSE(rules.empty());

    GeneratorRun good = run_generator(rules);
    EXPECT_EQ(good.status, 0) << good.message;
    std::string built = read_file(build_dir() + "/generated/grammar_tables.cpp");
    // The same tables, apart from the name of the rules file in the heading.
    auto body = [](const std::string &s) { return s.substr(s.find("#include")); };
    // body() throws when its text holds no #include. A generator run without output therefore ends
    // the test here, after the status check above has recorded its message.
    EXPECT_EQ(body(good.output), body(built));

    // Each case makes one edit to the real rules and names part of the expected message. With
    // pass_stmt moved to the end, flow_stmt takes its place, which is the mismatch reported. With
    // NAME added to pass_stmt, two alternatives of small_stmt can start with a NAME.
    struct Bad {
        const char *what;
        std::string rules;
        const char *message;
    } bad[] = {
        {"rules out of order", replaced(rules, "pass_stmt: 'pass'\n", "") + "pass_stmt: 'pass'\n",
         "rule flow_stmt where kavra/grammar.h has pass_stmt"},
        {"two alternatives on one token",
         replaced(rules, "pass_stmt: 'pass'", "pass_stmt: 'pass' | NAME"), "ambiguous on NAME"},
        {"empty match", replaced(rules, "pass_stmt: 'pass'", "pass_stmt: ['pass']"),
         "pass_stmt matches the empty input"},
        {"left recursion", replaced(rules, "atom: '('", "atom: power | '('"), "left recursion"},
        {"unknown operator", replaced(rules, "'<>'", "'<=>'"), "unknown operator '<=>'"},
        {"unknown name", replaced(rules, "| NUMBER |", "| NUMBR |"), "unknown name NUMBR"},
        {"missing bracket", replaced(rules, "[varargslist] ')'", "[varargslist ')'"),
         "missing ']'"},
    };
    for (const Bad &b : bad) {
        GeneratorRun r = run_generator(b.rules);
        // All three checks matter: the status makes a build stop, the message shows that the
        // intended rule was broken and not some other, and the empty output shows that no tables
        // were left behind.
        EXPECT_NE(r.status, 0) << b.what;
        EXPECT_NE(r.message.find(b.message), std::string::npos) << b.what << ": " << r.message;
        EXPECT_EQ(r.output, "") << b.what;
    }
}

} // namespace
