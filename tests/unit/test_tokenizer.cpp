// The tokenizer: token streams of string, stream and console input, and its
// error statuses.
#include <gtest/gtest.h>

#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include <algorithm>
#include <deque>
#include <string>
#include <vector>

#include "frontend/tokenizer.h"
#include "kavra/console.h"
#include "kavra/object.h"

namespace {

using Tokens = std::vector<std::string>;

// "TYPE" for tokens without text (and a NEWLINE without text), else
// "TYPE text".  Stops after ENDMARKER or ERRORTOKEN.
Tokens drain(KvTokenizer *tok) {
    // The text of each token is copied into a string of its own, so the list stays valid after the
    // caller deletes the tokenizer and its buffer.
    Tokens out;
    // The bound turns a tokenizer that does not reach a final token into a failed comparison
    // instead of a hanging test.
    for (int guard = 0; guard < 100000; guard++) {
        char *a, *b;
        // On return a and b mark the start and end of the token's text. They may be null or equal,
        // as for INDENT or a plain NEWLINE, which is why the length is tested before the text is
        // added.
        int type = KvTok_Next(tok, &a, &b);
        std::string s = kv_token_names[type];
        if (a && b > a) s += " " + std::string(a, (size_t)(b - a));
        out.push_back(s);
        if (type == ENDMARKER || type == ERRORTOKEN) break;
    }
    return out;
}

Tokens tokens(const char *source) {
    KvTokenizer *tok = KvTok_NewString(source);
    Tokens t = drain(tok);
    KvTok_Delete(tok);
    return t;
}

// The stream reads directly from the string's storage, so the string must outlive it. The cast is
// there to suit the signature of fmemopen; mode "r" does not write to the bytes.
FILE *memory_stream(const std::string &bytes) {
    // fmemopen reads the given length, so NUL bytes survive.
    FILE *fp = fmemopen((void *)bytes.data(), bytes.size(), "r");
    EXPECT_NE(fp, nullptr);
    return fp;
}

Tokens file_tokens(const std::string &bytes) {
    FILE *fp = memory_stream(bytes);
    // With both prompts null the tokenizer reads the stream itself; the Console tests pass prompts
    // and get their lines through kv_console_reader.
    KvTokenizer *tok = KvTok_NewFile(fp, nullptr, nullptr);
    Tokens t = drain(tok);
    // The tokenizer is deleted before the stream it reads from, and closing the stream is left to
    // the caller.
    KvTok_Delete(tok);
    fclose(fp);
    return t;
}

// One source text with the full token list it must give, used for string input and for stream
// input.
struct StreamCase {
    const char *what;
    const char *source;
    Tokens expected;
};

// Operators are matched in pairs from the left, so "***=" is "**", "*", "=". A number ends where
// its form ends: in "09" the 9 starts a second number, while "1e" and "7E-" stay whole even
// without exponent digits. In string input a last line without a newline gives neither NEWLINE nor
// DEDENT, unlike the same text in file_cases. With tab stops at 8 a tab and eight spaces are the
// same column, so no INDENT or DEDENT comes between b and c; the tab size comment makes four
// spaces do the same.
const StreamCase string_cases[] = {
    {"assignment", "x = 1\n", {"NAME x", "EQUAL =", "NUMBER 1", "NEWLINE", "ENDMARKER"}},
    {"empty input", "", {"ENDMARKER"}},
    {"blank lines only", "\n  \n# c\n\t\n", {"ENDMARKER"}},
    {"keywords are names",
     "if not x: pass\n",
     {"NAME if", "NAME not", "NAME x", "COLON :", "NAME pass", "NEWLINE", "ENDMARKER"}},
    {"indent and dedent",
     "if x:\n  y\n  z\nw\n",
     {"NAME if", "NAME x", "COLON :", "NEWLINE", "INDENT", "NAME y", "NEWLINE", "NAME z", "NEWLINE",
      "DEDENT", "NAME w", "NEWLINE", "ENDMARKER"}},
    {"blocks closed at the end",
     "if a:\n if b:\n  c\n",
     {"NAME if", "NAME a", "COLON :", "NEWLINE", "INDENT", "NAME if", "NAME b",
      "COLON :", "NEWLINE", "INDENT", "NAME c", "NEWLINE", "DEDENT", "DEDENT", "ENDMARKER"}},
    {"several levels closed at once",
     "a:\n b:\n  c:\n   d\ne\n",
     {"NAME a", "COLON :", "NEWLINE", "INDENT",  "NAME b",  "COLON :",  "NEWLINE",
      "INDENT", "NAME c",  "COLON :", "NEWLINE", "INDENT",  "NAME d",   "NEWLINE",
      "DEDENT", "DEDENT",  "DEDENT",  "NAME e",  "NEWLINE", "ENDMARKER"}},
    {"last indented line without newline",
     "if a:\n  b",
     {"NAME if", "NAME a", "COLON :", "NEWLINE", "INDENT", "NAME b", "ENDMARKER"}},
    {"blank and comment lines keep the indentation",
     "if a:\n\n  b\n# c\n      # d\n   \n  c\n",
     {"NAME if", "NAME a", "COLON :", "NEWLINE", "INDENT", "NAME b", "NEWLINE", "NAME c", "NEWLINE",
      "DEDENT", "ENDMARKER"}},
    {"brackets join lines",
     "x = (1,\n      2) + [\n3]\ny\n",
     {"NAME x", "EQUAL =", "LPAR (", "NUMBER 1", "COMMA ,", "NUMBER 2", "RPAR )", "PLUS +",
      "LSQB [", "NUMBER 3", "RSQB ]", "NEWLINE", "NAME y", "NEWLINE", "ENDMARKER"}},
    {"brackets hide indentation",
     "f(a,\n    b)\n{1:\n  2}\n",
     {"NAME f", "LPAR (", "NAME a", "COMMA ,", "NAME b", "RPAR )", "NEWLINE", "LBRACE {",
      "NUMBER 1", "COLON :", "NUMBER 2", "RBRACE }", "NEWLINE", "ENDMARKER"}},
    {"backslash continuation",
     "x = 1 + \\\n        2\n",
     {"NAME x", "EQUAL =", "NUMBER 1", "PLUS +", "NUMBER 2", "NEWLINE", "ENDMARKER"}},
    {"comment after code is the newline's text",
     "x  # note\n",
     {"NAME x", "NEWLINE # note", "ENDMARKER"}},
    {"numbers",
     "0x1fL 017 1.5e-3j .5 1e 0 1L 12 3.14 1e+10 0j 2J 0XABl 1.e5 0.5 7E-\n",
     {"NUMBER 0x1fL", "NUMBER 017", "NUMBER 1.5e-3j", "NUMBER .5", "NUMBER 1e", "NUMBER 0",
      "NUMBER 1L", "NUMBER 12", "NUMBER 3.14", "NUMBER 1e+10", "NUMBER 0j", "NUMBER 2J",
      "NUMBER 0XABl", "NUMBER 1.e5", "NUMBER 0.5", "NUMBER 7E-", "NEWLINE", "ENDMARKER"}},
    {"09 is two numbers; a name follows a number",
     "09 1x 0e1\n",
     {"NUMBER 0", "NUMBER 9", "NUMBER 1", "NAME x", "NUMBER 0", "NAME e1", "NEWLINE", "ENDMARKER"}},
    {"strings keep quotes, prefix and escapes",
     "'a' \"b\" r'\\d' R\"x\" '' \"\" 'it\\'s' \"q\\\"\" ra\n",
     {"STRING 'a'", "STRING \"b\"", "STRING r'\\d'", "STRING R\"x\"", "STRING ''", "STRING \"\"",
      "STRING 'it\\'s'", "STRING \"q\\\"\"", "NAME ra", "NEWLINE", "ENDMARKER"}},
    {"triple-quoted strings",
     "'''a'b''c''' \"\"\"x\ny\"\"\" '''''' ''''a'''\n",
     {"STRING '''a'b''c'''", "STRING \"\"\"x\ny\"\"\"", "STRING ''''''", "STRING ''''a'''",
      "NEWLINE", "ENDMARKER"}},
    {"backslash-newline inside a one-quote string",
     "'a\\\nb'\n",
     {"STRING 'a\\\nb'", "NEWLINE", "ENDMARKER"}},
    {"operators",
     "( ) [ ] : , ; + - * / | & < > = . % ` { } ~ ^\n",
     {"LPAR (",    "RPAR )",       "LSQB [",  "RSQB ]",    "COLON :",     "COMMA ,",  "SEMI ;",
      "PLUS +",    "MINUS -",      "STAR *",  "SLASH /",   "VBAR |",      "AMPER &",  "LESS <",
      "GREATER >", "EQUAL =",      "DOT .",   "PERCENT %", "BACKQUOTE `", "LBRACE {", "RBRACE }",
      "TILDE ~",   "CIRCUMFLEX ^", "NEWLINE", "ENDMARKER"}},
    {"two-character operators",
     "== != <> <= >= << >> ** ***=\n",
     {"EQEQUAL ==", "NOTEQUAL !=", "NOTEQUAL <>", "LESSEQUAL <=", "GREATEREQUAL >=", "LEFTSHIFT <<",
      "RIGHTSHIFT >>", "DOUBLESTAR **", "DOUBLESTAR **", "STAR *", "EQUAL =", "NEWLINE",
      "ENDMARKER"}},
    {"characters outside the language",
     "! $ ? \xe9 a\xe9\n",
     {"OP !", "OP $", "OP ?", "OP \xe9", "NAME a", "OP \xe9", "NEWLINE", "ENDMARKER"}},
    {"form feed resets the column",
     "if a:\n  b\n\fc\n",
     {"NAME if", "NAME a", "COLON :", "NEWLINE", "INDENT", "NAME b", "NEWLINE", "DEDENT", "NAME c",
      "NEWLINE", "ENDMARKER"}},
    {"tab stops at 8",
     "if a:\n\tb\n        c\n",
     {"NAME if", "NAME a", "COLON :", "NEWLINE", "INDENT", "NAME b", "NEWLINE", "NAME c", "NEWLINE",
      "DEDENT", "ENDMARKER"}},
    {"tab size comment",
     "# vi:set tabsize=4:\nif a:\n\tb\n    c\n",
     {"NAME if", "NAME a", "COLON :", "NEWLINE", "INDENT", "NAME b", "NEWLINE", "NAME c", "NEWLINE",
      "DEDENT", "ENDMARKER"}},
    {"tab size comment without the final colon",
     "#vi:set tabsize=2\nif a:\n\tb\n  c\n",
     {"NAME if", "NAME a", "COLON :", "NEWLINE", "INDENT", "NAME b", "NEWLINE", "NAME c", "NEWLINE",
      "DEDENT", "ENDMARKER"}},
};

// Whole lists are compared, so a missing, extra or misplaced token fails the row, and c.what names
// it.
TEST(Tokenizer, StringInput) {
    for (const StreamCase &c : string_cases)
        EXPECT_EQ(tokens(c.source), c.expected) << c.what;
}

TEST(Tokenizer, OperatorTables) {
    EXPECT_EQ(KvTok_CharType('('), LPAR);
    EXPECT_EQ(KvTok_CharType('^'), CIRCUMFLEX);
    // A lone "!" is no operator, though "!=" is one. OP is the answer for characters without a
    // type of their own, and the lines below extend that to 0, 200 and the negative value -1.
    EXPECT_EQ(KvTok_CharType('!'), OP);
    EXPECT_EQ(KvTok_CharType(0), OP);
    EXPECT_EQ(KvTok_CharType(200), OP);
    EXPECT_EQ(KvTok_CharType(-1), OP);
    EXPECT_EQ(KvTok_PairType('<', '>'), NOTEQUAL);
    EXPECT_EQ(KvTok_PairType('!', '='), NOTEQUAL);
    EXPECT_EQ(KvTok_PairType('*', '*'), DOUBLESTAR);
    EXPECT_EQ(KvTok_PairType('<', '<'), LEFTSHIFT);
    // The order of the two characters matters: "<=" is an operator, "=<" is not.
    EXPECT_EQ(KvTok_PairType('=', '<'), OP);
    EXPECT_EQ(KvTok_PairType('>', -1), OP);
    // There is no combined "+=" token, so the two characters are read as PLUS and EQUAL.
    EXPECT_EQ(KvTok_PairType('+', '='), OP);
    EXPECT_STREQ(kv_token_names[NAME], "NAME");
    EXPECT_STREQ(kv_token_names[DOUBLESTAR], "DOUBLESTAR");
    EXPECT_STREQ(kv_token_names[OP], "OP");
    EXPECT_STREQ(kv_token_names[ERRORTOKEN], "<ERRORTOKEN>");
    // The name table has one entry more than there are token types, so N_TOKENS itself can be used
    // as an index.
    EXPECT_STREQ(kv_token_names[N_TOKENS], "<N_TOKENS>");
    // These fixed numbers catch a token inserted or moved in the list: ERRORTOKEN must stay last
    // at 38, which makes the count 39.
    EXPECT_EQ(N_TOKENS, 39);
    EXPECT_EQ(ERRORTOKEN, 38);
    EXPECT_EQ(DOUBLESTAR, 36);
}

// The tab widths 0 and 41 are ignored: the tab stays at 8 columns, so the
// four-space line dedents to a column no block has.
TEST(Tokenizer, TabSizeOutOfRangeIgnored) {
    for (const char *comment : {"# vi:set tabsize=0:\n", "# vi:set tabsize=41:\n"}) {
        // With the tab at 8, b opens a block at column 8 and c stands at column 4, while the open
        // levels are 0 and 8. Had the comment changed the tab to 4 columns, both lines would match
        // and there would be no error.
        std::string src = std::string(comment) + "if a:\n\tb\n    c\n";
        testing::internal::CaptureStderr();
        Tokens t = tokens(src.c_str());
        EXPECT_EQ(testing::internal::GetCapturedStderr(), "inconsistent dedent\n");
        EXPECT_EQ(t.back(), "<ERRORTOKEN>") << comment;
    }
}

// One faulty source and the state the tokenizer must be left in. Lines count from 1, and message
// is what has to appear on standard error, empty where the error shows in the status alone.
struct ErrorCase {
    const char *what;
    const char *source;
    int status;
    int line;
    int offset; // cursor - buffer at the error
    const char *message;
};

const ErrorCase error_cases[] = {
    {"newline in a one-quote string", "x = 1\ny = 'abc\n", PE_TOKEN, 2, 8, ""},
    {"end of input in a one-quote string", "y = \"abc", PE_TOKEN, 1, 8, ""},
    {"end of input in a triple-quoted string", "x = 1\ny = '''abc\ndef\n", PE_TOKEN, 3, 15, ""},
    {"end of input after a backslash in a string", "y = 'ab\\", PE_TOKEN, 1, 8, ""},
    {"backslash not before a newline", "x = 1 \\ y\n", PE_TOKEN, 1, 10, ""},
    {"backslash at the end of input", "x = 1 \\", PE_TOKEN, 1, 7, ""},
    {"dedent to no enclosing level", "if a:\n    b\n  c\n", PE_TOKEN, 3, 4,
     "inconsistent dedent\n"},
};

TEST(Tokenizer, ErrorStatuses) {
    for (const ErrorCase &c : error_cases) {
        KvTokenizer *tok = KvTok_NewString(c.source);
        // Capturing starts just before the tokens are read, so the comparison sees the messages of
        // this one row.
        testing::internal::CaptureStderr();
        Tokens t = drain(tok);
        EXPECT_EQ(testing::internal::GetCapturedStderr(), c.message) << c.what;
        EXPECT_EQ(t.back(), "<ERRORTOKEN>") << c.what;
        // The status, line and cursor are fields of the tokenizer, so they have to be checked
        // before it is deleted. This is why the test does not use tokens(), which returns the list
        // alone.
        EXPECT_EQ(tok->status, c.status) << c.what;
        EXPECT_EQ(tok->line_number, c.line) << c.what;
        EXPECT_EQ(tok->cursor - tok->buffer, c.offset) << c.what;
        // Once failed, the tokenizer stays failed.
        char *a, *b;
        EXPECT_EQ(KvTok_Next(tok, &a, &b), ERRORTOKEN) << c.what;
        KvTok_Delete(tok);
    }
}

// Writes depth "if" lines, each one space further in than the last, and a "pass" below them, which
// makes depth INDENT tokens. For a depth of 2 the lines start at columns 0, 1 and 2.
std::string nested_blocks(int depth) {
    std::string s;
    for (int i = 0; i < depth; i++)
        s += std::string((size_t)i, ' ') + "if x:\n";
    s += std::string((size_t)depth, ' ') + "pass\n";
    return s;
}

TEST(Tokenizer, IndentationDepthLimit) {
    // 99 levels above the first are accepted.
    Tokens ok = tokens(nested_blocks(99).c_str());
    // As many blocks must be closed as were opened, even at the deepest level allowed.
    EXPECT_EQ(std::count(ok.begin(), ok.end(), "INDENT"), 99);
    EXPECT_EQ(std::count(ok.begin(), ok.end(), "DEDENT"), 99);
    EXPECT_EQ(ok.back(), "ENDMARKER");

    std::string deep = nested_blocks(100);
    KvTokenizer *tok = KvTok_NewString(deep.c_str());
    testing::internal::CaptureStderr();
    Tokens t = drain(tok);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "excessive indent\n");
    EXPECT_EQ(t.back(), "<ERRORTOKEN>");
    EXPECT_EQ(tok->status, PE_TOKEN);
    EXPECT_EQ(tok->line_number, 101);
    KvTok_Delete(tok);
}

// Indentation is measured twice, once with tab stops and once with a tab as a single character. A
// source is consistent if both measures agree on which lines are deeper, level or shallower.
struct TabCase {
    const char *source;
    bool consistent;
};

// Indentation that one tab measure accepts and the other does not.
const TabCase tab_cases[] = {
    {"if a:\n\tb\n        c\n", false}, // same column 8, one tab against eight blanks
    {"if a:\n        b\n\tc\n", false},    {"if a:\n\tb\n\tc\n", true},
    {"if a:\n  \tb\n\tc\n", false}, // column 8 both, 3 characters against 1
    {"if a:\n    b\nc\n", true},           {"if a:\n\tif b:\n\t\tc\n\td\n", true},
    {"if a:\n       if b:\n\tc\n", false}, // deeper by the tab measure, not by the other
};

// Runs each source in three modes: with neither flag set, with tab_warning and with tab_error. The
// unarmed run comes first because its token list is what the other two are compared with.
TEST(Tokenizer, TabConsistency) {
    for (const TabCase &c : tab_cases) {
        // Unarmed: no message, tokens as usual.
        testing::internal::CaptureStderr();
        Tokens plain = tokens(c.source);
        EXPECT_EQ(testing::internal::GetCapturedStderr(), "") << c.source;
        EXPECT_EQ(plain.back(), "ENDMARKER") << c.source;

        // Warning: once per tokenizer, tokens unchanged.
        KvTokenizer *tok = KvTok_NewString(c.source);
        // The file name is what the warning starts with, so it has to be set before the first
        // token is read.
        tok->file_name = "prog.kv";
        tok->tab_warning = 1;
        testing::internal::CaptureStderr();
        Tokens warned = drain(tok);
        EXPECT_EQ(testing::internal::GetCapturedStderr(),
                  c.consistent ? "" : "prog.kv: inconsistent tab/space usage\n")
            << c.source;
        EXPECT_EQ(warned, plain);
        KvTok_Delete(tok);

        // Error.
        tok = KvTok_NewString(c.source);
        // A new tokenizer is needed, since the previous one has already read its source to the
        // end.
        tok->tab_error = 1;
        Tokens failed = drain(tok);
        if (c.consistent) {
            EXPECT_EQ(failed, plain);
        } else {
            EXPECT_EQ(failed.back(), "<ERRORTOKEN>") << c.source;
            // Mixed tabs and spaces have a status of their own, apart from the PE_TOKEN of a
            // dedent that fits no level.
            EXPECT_EQ(tok->status, PE_TABSPACE) << c.source;
        }
        KvTok_Delete(tok);
    }
}

TEST(Tokenizer, WarnsOncePerTokenizer) {
    // Both blocks mix a tab with eight spaces, so a tokenizer that warned at each mismatch would
    // print the message twice.
    const char *src = "if a:\n\tb\n        c\nif d:\n\te\n        f\n";
    KvTokenizer *tok = KvTok_NewString(src);
    tok->file_name = "<string>";
    tok->tab_warning = 1;
    testing::internal::CaptureStderr();
    drain(tok);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "<string>: inconsistent tab/space usage\n");
    KvTok_Delete(tok);
}

TEST(Tokenizer, LineNumbers) {
    KvTokenizer *tok = KvTok_NewString("a\n\nb = '''x\ny'''\nc");
    std::vector<std::pair<std::string, int>> seen;
    for (;;) {
        char *s, *e;
        int type = KvTok_Next(tok, &s, &e);
        // The line number is sampled after the token has been read, so a token over several lines
        // reports its last one: the STRING gives 4, not 3. This is also why drain() cannot be used
        // here, as it keeps no line numbers.
        seen.push_back({kv_token_names[type], tok->line_number});
        if (type == ENDMARKER || type == ERRORTOKEN) break;
    }
    std::vector<std::pair<std::string, int>> expected = {
        {"NAME", 1},   {"NEWLINE", 1}, {"NAME", 3}, {"EQUAL", 3},
        {"STRING", 4}, {"NEWLINE", 4}, {"NAME", 5}, {"ENDMARKER", 5}};
    EXPECT_EQ(seen, expected);
    KvTok_Delete(tok);
}

// Sources where stream input has rules of its own. A last line without a newline is given one, so
// an open block also gets its NEWLINE and DEDENT. The carriage return of a CR-LF line end is
// dropped, which shows in the comment text "# c" having nothing after it.
const StreamCase file_cases[] = {
    {"last line without newline gets one",
     "x = 1",
     {"NAME x", "EQUAL =", "NUMBER 1", "NEWLINE", "ENDMARKER"}},
    {"indented last line without newline closes its block",
     "if a:\n  b",
     {"NAME if", "NAME a", "COLON :", "NEWLINE", "INDENT", "NAME b", "NEWLINE", "DEDENT",
      "ENDMARKER"}},
    {"CR-LF line ends",
     "x = 1\r\nif y:\r\n  z # c\r\n",
     {"NAME x", "EQUAL =", "NUMBER 1", "NEWLINE", "NAME if", "NAME y", "COLON :", "NEWLINE",
      "INDENT", "NAME z", "NEWLINE # c", "DEDENT", "ENDMARKER"}},
    {"triple-quoted string across lines",
     "s = '''a\nb\n'''\n",
     {"NAME s", "EQUAL =", "STRING '''a\nb\n'''", "NEWLINE", "ENDMARKER"}},
    {"empty file", "", {"ENDMARKER"}},
};

TEST(Tokenizer, StreamInput) {
    for (const StreamCase &c : file_cases)
        EXPECT_EQ(file_tokens(c.source), c.expected) << c.what;
}

TEST(Tokenizer, LongLinesAndSpanningTokens) {
    // A line far longer than the 512-byte block, tokenized as one line.
    std::string name(3000, 'n');
    // The name alone is about six times the block size, so the block must grow more than once or
    // by a large step before the line is complete.
    std::string src = "x = " + name + " + 1\n";
    EXPECT_EQ(file_tokens(src), (Tokens{"NAME x", "EQUAL =", "NAME " + name, "PLUS +", "NUMBER 1",
                                        "NEWLINE", "ENDMARKER"}));
    // A string spanning many long lines stays one contiguous token while the
    // block grows under it.
    std::string body;
    for (int i = 0; i < 40; i++)
        body += std::string(700, (char)('a' + i % 26)) + "\n";
    // The body is 40 lines of 701 bytes, 28040 in all. The short line in front and the statement
    // behind the string show that reading resumes at the right place after the growth.
    src = "y = 1\ns = \"\"\"" + body + "\"\"\"; t = 2\n";
    EXPECT_EQ(file_tokens(src), (Tokens{"NAME y", "EQUAL =", "NUMBER 1", "NEWLINE", "NAME s",
                                        "EQUAL =", "STRING \"\"\"" + body + "\"\"\"", "SEMI ;",
                                        "NAME t", "EQUAL =", "NUMBER 2", "NEWLINE", "ENDMARKER"}));
    // The same through string input.
    EXPECT_EQ(tokens(src.c_str()).size(), 13u);
}

TEST(Tokenizer, StreamLineNumbersAndErrors) {
    // End of input reads one more (empty) line.
    FILE *fp = memory_stream("a\nb\n");
    // The test keeps the tokenizer in its own hands instead of calling file_tokens(), because the
    // line number and status are needed after the last token.
    KvTokenizer *tok = KvTok_NewFile(fp, nullptr, nullptr);
    drain(tok);
    EXPECT_EQ(tok->line_number, 3);
    // A normal end is also recorded as a status: ENDMARKER goes with PE_EOF.
    EXPECT_EQ(tok->status, PE_EOF);
    KvTok_Delete(tok);
    fclose(fp);

    // A NUL byte cannot be part of a string literal.
    std::string src("s = 'a\0b'\n", 10);
    fp = memory_stream(src);
    tok = KvTok_NewFile(fp, nullptr, nullptr);
    EXPECT_EQ(drain(tok).back(), "<ERRORTOKEN>");
    EXPECT_EQ(tok->status, PE_TOKEN);
    // The NUL is the seventh byte, after six bytes of "s = 'a", and the cursor has just passed it.
    // Reading stops there and does not go on to the closing quote.
    EXPECT_EQ(tok->cursor - tok->buffer, 7);
    KvTok_Delete(tok);
    fclose(fp);

    // Elsewhere it is a character outside the language, and the rest of the
    // line is still read.
    src = std::string("a\0b\n", 4);
    EXPECT_EQ(file_tokens(src),
              (Tokens{"NAME a", "OP " + std::string(1, '\0'), "NAME b", "NEWLINE", "ENDMARKER"}));
}

TEST(Tokenizer, OutOfMemoryWhileReading) {
    // A line longer than the first block needs a growth; fail it.
    std::string src = "x = " + std::string(2000, 'a') + "\n";
    FILE *fp = memory_stream(src);
    KvTokenizer *tok = KvTok_NewFile(fp, nullptr, nullptr);
    ASSERT_NE(tok, nullptr);
    // Armed after the tokenizer exists, so that creating it succeeds and the failure meets the
    // first allocation made while reading.
    kv_debug_fail_allocation = 1;
    char *a, *b;
    EXPECT_EQ(KvTok_Next(tok, &a, &b), ERRORTOKEN);
    // Disarmed before the checks and the cleanup, so that a failure not used up cannot strike code
    // outside the test.
    kv_debug_fail_allocation = 0;
    EXPECT_EQ(tok->status, PE_NOMEM);
    KvTok_Delete(tok);
    fclose(fp);

    // The value picks which allocation fails, counting from here: 1 is the first one
    // KvTok_NewString makes.
    kv_debug_fail_allocation = 1;
    EXPECT_EQ(KvTok_NewString("x"), nullptr);
    kv_debug_fail_allocation = 2;
    EXPECT_EQ(KvTok_NewFile(stdin, nullptr, nullptr), nullptr);
    kv_debug_fail_allocation = 0;
}

// ---- console input --------------------------------------------------------

std::deque<const char *> console_lines;
// The prompts in the order in which the reader was called, so a test can check both their texts
// and the number of reads.
std::vector<std::string> console_prompts;

// Takes the place of the console reader and follows its three kinds of answer: a line with its
// newline, an empty string at the end of input, and null for an interrupt. Lines come from
// kv_malloc because the caller is the one to free them.
char *scripted_reader(const char *prompt) {
    console_prompts.push_back(prompt ? prompt : "<null>");
    if (console_lines.empty()) {
        char *p = (char *)kv_malloc(1);
        p[0] = '\0';
        return p;
    }
    const char *line = console_lines.front();
    // Removed before the null check, so a queued interrupt is delivered once.
    console_lines.pop_front();
    if (!line) return nullptr; // interrupted
    char *p = (char *)kv_malloc(strlen(line) + 1);
    strcpy(p, line);
    return p;
}

// Installs the scripted reader for the length of one test and puts the previous one back
// afterwards. The queue and the prompt list are globals shared between tests, so SetUp empties
// them; a test fills console_lines itself.
class Console : public testing::Test {
  protected:
    void SetUp() override {
        saved_ = kv_console_reader;
        kv_console_reader = scripted_reader;
        console_lines.clear();
        console_prompts.clear();
    }
    void TearDown() override { kv_console_reader = saved_; }
    KvConsole_Reader saved_;
};

TEST_F(Console, PromptsAndEmptyLineEndsBlock) {
    console_lines = {"if a:\n", "  b = '''x\n", "y'''\n", "\n", "c\n"};
    testing::internal::CaptureStderr();
    KvTokenizer *tok = KvTok_NewFile(stdin, ">>> ", "... ");
    Tokens t;
    // The fourteen calls read exactly up to the ENDMARKER. The bare NEWLINE after DEDENT comes
    // from the empty line, which at a console closes the block and is reported as a token of its
    // own.
    for (int i = 0; i < 14; i++) {
        char *a, *b;
        int type = KvTok_Next(tok, &a, &b);
        t.push_back(std::string(kv_token_names[type]) +
                    (a && b > a ? " " + std::string(a, b) : ""));
    }
    EXPECT_EQ(t, (Tokens{"NAME if", "NAME a", "COLON :", "NEWLINE", "INDENT", "NAME b",
                         "EQUAL =", "STRING '''x\ny'''", "NEWLINE", "DEDENT", "NEWLINE", "NAME c",
                         "NEWLINE", "ENDMARKER"}));
    // At the end of input a newline goes to standard error, so that later output does not follow
    // on the prompt.
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "\n");
    // Five lines and the final empty read make six prompts. The first prompt is used once and the
    // second one from then on, inside the string as well as after the block.
    EXPECT_EQ(console_prompts,
              (std::vector<std::string>{">>> ", "... ", "... ", "... ", "... ", "... "}));
    // The read that finds the end is not counted here, unlike with a stream, where two lines give
    // a line number of 3.
    EXPECT_EQ(tok->line_number, 5);
    KvTok_Delete(tok);
}

TEST_F(Console, InterruptAndEnd) {
    // The bracket is still open after the first line, so the tokenizer asks for another one and
    // receives the interrupt in the middle of an expression.
    console_lines = {"x = (1,\n", nullptr};
    KvTokenizer *tok = KvTok_NewFile(stdin, ">>> ", "... ");
    testing::internal::CaptureStderr();
    Tokens t = drain(tok);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "\n");
    EXPECT_EQ(t, (Tokens{"NAME x", "EQUAL =", "LPAR (", "NUMBER 1", "COMMA ,", "<ERRORTOKEN>"}));
    // PE_INTERRUPT sets an interrupted read apart from a syntax error, though both end with
    // ERRORTOKEN.
    EXPECT_EQ(tok->status, PE_INTERRUPT);
    KvTok_Delete(tok);

    console_lines = {"x\n"};
    tok = KvTok_NewFile(stdin, ">>> ", nullptr);
    testing::internal::CaptureStderr();
    t = drain(tok);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "\n");
    EXPECT_EQ(t, (Tokens{"NAME x", "NEWLINE", "ENDMARKER"}));
    EXPECT_EQ(tok->status, PE_EOF);
    // Without a second prompt the first one stays.
    EXPECT_EQ(console_prompts.back(), ">>> ");
    KvTok_Delete(tok);
}

TEST_F(Console, OutOfMemoryWhileAppending) {
    // The string opened on the first line makes the tokenizer fetch the second while it must keep
    // the first, and so forces the block to grow. NAME and EQUAL are read beforehand, so the
    // failure can be armed right before that step.
    console_lines = {"s = '''a\n", "b'''\n"};
    KvTokenizer *tok = KvTok_NewFile(stdin, ">>> ", "... ");
    char *a, *b;
    EXPECT_EQ(KvTok_Next(tok, &a, &b), NAME);
    EXPECT_EQ(KvTok_Next(tok, &a, &b), EQUAL);
    // The reader's own allocation succeeds; the growth of the block fails.
    kv_debug_fail_allocation = 2;
    testing::internal::CaptureStderr();
    EXPECT_EQ(KvTok_Next(tok, &a, &b), ERRORTOKEN);
    // The captured text is dropped without a check; the call is needed to end the capture.
    testing::internal::GetCapturedStderr();
    kv_debug_fail_allocation = 0;
    EXPECT_EQ(tok->status, PE_NOMEM);
    // The failed block is gone and the pointer cleared, so the deletion that follows has to cope
    // with a tokenizer without a buffer.
    EXPECT_EQ(tok->buffer, nullptr);
    KvTok_Delete(tok);
}

// The standard reader on a pipe in place of standard input.
TEST(ConsoleReader, StandardReader) {
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    std::string long_line(350, 'z');
    std::string input = "abc\n" + long_line + "\nlast";
    // The 359 bytes fit in the pipe, so writing them before anyone reads does not block.
    ASSERT_EQ(write(fds[1], input.data(), input.size()), (ssize_t)input.size());
    // The write end must be closed before reading, otherwise the reader would wait after "last"
    // instead of seeing the end of input.
    close(fds[1]);
    // Keeps a second descriptor for the real standard input, since dup2 is about to replace
    // descriptor 0.
    int saved_stdin = dup(0);
    dup2(fds[0], 0);
    close(fds[0]);
    // An end-of-file mark left on stdin by earlier reading would hide the pipe's data.
    clearerr(stdin);
    KvConsole_Reader saved = kv_console_reader;
    // With no reader installed, KvConsole_ReadLine falls back to the standard one, which is what
    // this test is after.
    kv_console_reader = nullptr;

    testing::internal::CaptureStderr();
    char *l1 = KvConsole_ReadLine(">> ");
    char *l2 = KvConsole_ReadLine(nullptr);
    char *l3 = KvConsole_ReadLine("? ");
    char *l4 = KvConsole_ReadLine("! ");
    // Prompts go to standard error, and the null prompt of the second call prints nothing, so
    // three prompts remain for four reads.
    EXPECT_EQ(testing::internal::GetCapturedStderr(), ">> ? ! ");
    EXPECT_STREQ(l1, "abc\n");
    EXPECT_EQ(std::string(l2), long_line + "\n");
    // A last line without a newline is returned as it is; the read after it gives an empty string,
    // not null, as the mark for the end of input.
    EXPECT_STREQ(l3, "last");
    EXPECT_STREQ(l4, "");
    for (char *p : {l1, l2, l3, l4})
        kv_free(p);

    kv_console_reader = saved;
    // Standard input is put back for the tests that follow, and the error state is cleared because
    // reading the pipe to its end has marked stdin as finished.
    dup2(saved_stdin, 0);
    close(saved_stdin);
    clearerr(stdin);
}

TEST(ConsoleReader, DefaultPrompts) {
    EXPECT_STREQ(KvConsole_Prompt(1), ">>> ");
    EXPECT_STREQ(KvConsole_Prompt(2), "... ");
}

} // namespace
