/* What the runtime's own modules and reports do below what scripts can
 * see: the fallback to string exceptions, the standard stream objects,
 * sys.argv and sys.path from their texts, the formatted writers, the
 * conversion of parse records into exceptions, and the caret rules of the
 * syntax-error report.  Each test runs in an interpreter of its own with
 * __builtin__ and sys created as start-up creates them. */
#include <stdio.h>
#include <string.h>

#include <string>
#include <vector>

#include "builtins/bltinmodule.h"
#include "kavra/parse.h"
#include "kv_test_env.h"
#include "objects/ref.h"

using kv::ObjRef;
using kvtest::take_error;

namespace {

class Runtime : public kvtest::OwnRuntime {
  protected:
    KvObject *builtin(const char *name) { return dict_get_item_string(interp->builtins, name); }

    /* Replaces sys.stderr by a file object over a temporary file and returns
     * what was written to it when read back. */
    struct Capture {
        FILE *fp = tmpfile();
        ObjRef file{file_from_stream(fp, "<capture>", "w", fclose)};
        std::string text() {
            fflush(fp);
            rewind(fp);
            std::string s;
            int c;
            while ((c = getc(fp)) != EOF)
                s += (char)c;
            return s;
        }
    };
};

std::string list_repr(KvObject *o) {
    return kvtest::repr(o);
}

/* ---- __builtin__ ---------------------------------------------------------- */

TEST_F(Runtime, ClassExceptionsFallBackToStringsWithTheWarning) {
    int saved_flag = flag_class_exceptions;
    flag_class_exceptions = 1;
    KvObject *before = KvExc_TypeError;
    testing::internal::CaptureStderr();
    KvBuiltin_InitClassExceptions(interp->builtins);
    fflush(stderr);
    std::string err = testing::internal::GetCapturedStderr();
    flag_class_exceptions = saved_flag;
    EXPECT_EQ(err, "'import exceptions' failed; use -v for traceback\n"
                   "Warning!  Falling back to string-based exceptions\n");
    EXPECT_EQ(KvErr_Pending(), nullptr);
    /* A fresh string set, bound again. */
    EXPECT_NE(KvExc_TypeError, before);
    ASSERT_TRUE(KvString_Check(KvExc_TypeError));
    EXPECT_EQ(builtin("TypeError"), KvExc_TypeError);
    EXPECT_EQ(KvExc_MemoryErrorInstance, nullptr);

    /* Switched off, nothing is tried and nothing is written. */
    flag_class_exceptions = 0;
    testing::internal::CaptureStderr();
    KvBuiltin_InitClassExceptions(interp->builtins);
    err = testing::internal::GetCapturedStderr();
    flag_class_exceptions = saved_flag;
    EXPECT_EQ(err, "");
}

/* ---- sys ------------------------------------------------------------------ */

TEST_F(Runtime, StandardStreamsAreNeverClosedBySys) {
    struct Stream {
        const char *name;
        FILE *fp;
    } streams[] = {{"stdin", stdin}, {"stdout", stdout}, {"stderr", stderr}};
    for (const Stream &s : streams) {
        SCOPED_TRACE(s.name);
        KvObject *f = KvSys_GetObject(s.name);
        ASSERT_NE(f, nullptr);
        /* Without a close function the process's stream outlives the
         * object. */
        EXPECT_EQ(file_as_stream(f), s.fp);
        EXPECT_EQ(((KvFileObject *)f)->close, nullptr);
    }
}

TEST_F(Runtime, ArgvAndTheScriptDirectory) {
    struct Row {
        std::vector<std::string> args;
        std::string argv_repr, first_path;
    } rows[] = {
        {{"script.kv", "a"}, "['script.kv', 'a']", ""},
        {{"/w/lib/s.kv"}, "['/w/lib/s.kv']", "/w/lib"},
        {{"dir/sub/s.kv", "-v"}, "['dir/sub/s.kv', '-v']", "dir/sub"},
        {{"/s.kv"}, "['/s.kv']", "/"},
        {{"-c", "x"}, "['-c', 'x']", ""},
        {{"-"}, "['-']", ""},
        {{}, "['']", ""},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.argv_repr);
        KvSys_SetPath("p1:p2");
        std::vector<std::string> text = row.args;
        std::vector<char *> argv;
        for (std::string &s : text)
            argv.push_back(s.data());
        KvSys_InstallArgv((int)argv.size(), argv.empty() ? nullptr : argv.data());
        EXPECT_EQ(list_repr(KvSys_GetObject("argv")), row.argv_repr);
        EXPECT_EQ(list_repr(KvSys_GetObject("path")), "['" + row.first_path + "', 'p1', 'p2']");
    }
    /* Without sys.path only argv is set. */
    ASSERT_EQ(KvSys_SetObject("path", nullptr), 0);
    char name[] = "/x/y.kv";
    char *argv[] = {name};
    KvSys_InstallArgv(1, argv);
    EXPECT_EQ(KvSys_GetObject("path"), nullptr);
    EXPECT_EQ(list_repr(KvSys_GetObject("argv")), "['/x/y.kv']");
}

TEST_F(Runtime, SetPathKeepsEmptyEntries) {
    struct Row {
        const char *text, *repr;
    } rows[] = {
        {"", "['']"},
        {"a", "['a']"},
        {"a::b", "['a', '', 'b']"},
        {":a:", "['', 'a', '']"},
        {".:/usr/lib/kavra", "['.', '/usr/lib/kavra']"},
    };
    for (const Row &row : rows) {
        KvSys_SetPath(row.text);
        EXPECT_EQ(list_repr(KvSys_GetObject("path")), row.repr) << row.text;
    }
}

TEST_F(Runtime, FormattedWritesGoToSysStderrAndFallBack) {
    Capture capture;
    ASSERT_EQ(KvSys_SetObject("stderr", capture.file.get()), 0);
    KvErr_RaiseText(KvExc_KeyError, "kept");
    KvSys_WriteStderr("warning %d: %s\n", 7, "seven");
    EXPECT_EQ(capture.text(), "warning 7: seven\n");
    /* The pending error is left exactly as it was. */
    EXPECT_EQ(take_error(), "KeyError: kept");

    /* A stream that fails (closed) and a missing one: the process's stream. */
    fclose(((KvFileObject *)capture.file.get())->stream);
    ((KvFileObject *)capture.file.get())->stream = nullptr;
    testing::internal::CaptureStderr();
    KvSys_WriteStderr("after close\n");
    ASSERT_EQ(KvSys_SetObject("stderr", nullptr), 0);
    KvSys_WriteStderr("no stream\n");
    fflush(stderr);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "after close\nno stream\n");
    EXPECT_EQ(KvErr_Pending(), nullptr);

    /* Exactly 1000 characters still fit. */
    Capture big;
    ASSERT_EQ(KvSys_SetObject("stderr", big.file.get()), 0);
    std::string text(1000, 'w');
    KvSys_WriteStderr("%s", text.c_str());
    EXPECT_EQ(big.text(), text);
}

TEST_F(Runtime, FormattedWriteBeyondTheBufferIsFatal) {
    Capture capture;
    ASSERT_EQ(KvSys_SetObject("stderr", capture.file.get()), 0);
    std::string text(1001, 'w');
    EXPECT_DEATH(KvSys_WriteStderr("%s", text.c_str()),
                 "Fatal Kavra error: KvSys_WriteStdout/err: buffer overrun");
}

/* ---- parse failures -------------------------------------------------------- */

TEST_F(Runtime, ParseFailuresBecomeExceptions) {
    struct Row {
        int code;
        const char *error;
    } rows[] = {
        {PE_EOF, "SyntaxError: ('unexpected EOF while parsing', ('f.kv', 3, 7, 'x = ('))"},
        {PE_TOKEN, "SyntaxError: ('invalid token', ('f.kv', 3, 7, 'x = ('))"},
        {PE_SYNTAX, "SyntaxError: ('invalid syntax', ('f.kv', 3, 7, 'x = ('))"},
        {PE_TABSPACE, "SyntaxError: ('inconsistent use of tabs and spaces in indentation', "
                      "('f.kv', 3, 7, 'x = ('))"},
        {PE_INTERRUPT, "KeyboardInterrupt"},
        {PE_NOMEM, "MemoryError"},
        {99, "SyntaxError: ('unknown parsing error', ('f.kv', 3, 7, 'x = ('))"},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.code);
        char *text = (char *)kv_malloc(8);
        strcpy(text, "x = (");
        KvParseError err = {row.code, "f.kv", 3, 7, text};
        testing::internal::CaptureStderr();
        KvErr_FromParse(&err);
        fflush(stderr);
        std::string written = testing::internal::GetCapturedStderr();
        EXPECT_EQ(err.text, nullptr);
        EXPECT_EQ(take_error(), row.error);
        EXPECT_EQ(written, row.code == 99 ? "error=99\n" : "");
    }
    /* A string has no file name and the text may be missing. */
    KvParseError err = {PE_SYNTAX, nullptr, 1, 0, nullptr};
    KvErr_FromParse(&err);
    EXPECT_EQ(take_error(), "SyntaxError: ('invalid syntax', (None, 1, 0, None))");
}

/* ---- the uncaught-error report ---------------------------------------------- */

TEST_F(Runtime, ReportLayoutOfSyntaxErrors) {
    struct Row {
        const char *file;
        int line, offset;
        const char *text;
        std::string printed;
    } rows[] = {
        /* The caret sits under the column of the offset. */
        {"s.kv", 2, 5, "x = )\n", "  File \"s.kv\", line 2\n    x = )\n        ^\n"},
        /* An offset at the end of the text points at the last character. */
        {"s.kv", 1, 9, "print 1+\n", "  File \"s.kv\", line 1\n    print 1+\n           ^\n"},
        /* Leading blanks and tabs are dropped and the caret moves with them. */
        {"s.kv", 4, 7, " \t  a b\n", "  File \"s.kv\", line 4\n    a b\n      ^\n"},
        /* Only the line of a multi-line text that holds the offset is shown. */
        {"m.kv", 3, 13, "s = 'abc\nde f\n", "  File \"m.kv\", line 3\n    de f\n       ^\n"},
        /* No file name: the file is "<string>"; no text: no source lines. */
        {nullptr, 1, 3, nullptr, "  File \"<string>\", line 1\n"},
        /* An offset of 0 puts the caret at the first column. */
        {"z.kv", 1, 0, "x\n", "  File \"z.kv\", line 1\n    x\n    ^\n"},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.printed);
        Capture capture;
        ASSERT_EQ(KvSys_SetObject("stderr", capture.file.get()), 0);
        ObjRef value(
            Kv_BuildValue("(s(ziiz))", "invalid syntax", row.file, row.line, row.offset, row.text));
        KvErr_Raise(KvExc_SyntaxError, value.get());
        KvErr_Print();
        EXPECT_EQ(capture.text(), row.printed + "SyntaxError: invalid syntax\n");
    }
    /* A value without the detail is printed as any other. */
    Capture capture;
    ASSERT_EQ(KvSys_SetObject("stderr", capture.file.get()), 0);
    KvErr_RaiseText(KvExc_SyntaxError, "plain");
    KvErr_Print();
    EXPECT_EQ(capture.text(), "SyntaxError: plain\n");
    EXPECT_EQ(KvErr_Pending(), nullptr);
}

} // namespace

#ifdef KV_DEBUG_HOOKS
/* Every allocation that a built-in function makes may fail: the call then
 * fails with MemoryError and leaks nothing, or gives the full result. */
TEST_F(Runtime, BuiltinsSurviveEveryAllocationFailure) {
    struct Row {
        const char *function;
        KvObject *(*args)();
    } rows[] = {
        {"range", [] { return Kv_BuildValue("(iii)", -50, 150, 3); }},
        {"map", [] { return Kv_BuildValue("(O[ii](i))", Kv_None, 1, 2, 3); }},
        {"filter", [] { return Kv_BuildValue("(O[iii])", Kv_None, 0, 7, 8); }},
        {"complex", [] { return Kv_BuildValue("(s)", " -1.5+2.5j "); }},
        {"xrange", [] { return Kv_BuildValue("(i)", 40000); }},
        {"min", [] { return Kv_BuildValue("([ii])", 300, 200); }},
        {"tuple", [] { return Kv_BuildValue("(s)", "abcdef"); }},
        {"chr", [] { return Kv_BuildValue("(i)", 200); }},
        {"id", [] { return Kv_BuildValue("(O)", Kv_None); }},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.function);
        KvCFunction fn = builtin_get_function(builtin(row.function));
        ObjRef args(row.args());
        ASSERT_TRUE(args);
        ObjRef reference(fn(nullptr, args.get()));
        ASSERT_TRUE(reference);
        std::string expected = kvtest::repr(reference.get());
        kvtest::expect_result_or_memory_error([&] { return fn(nullptr, args.get()); }, expected,
                                              10000);
    }
}
#endif
