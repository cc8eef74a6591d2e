/* File objects: methods, closed-file errors, line reading, softspace and the
 * write helpers for file-like objects. */
#include <stdio.h>
#include <string>

#include "kv_test_env.h"
#include "objects/ref.h"

using kv::ObjRef;
using kvtest::repr;
using kvtest::take_error;

namespace {

/* A file holding `content`, opened for reading. */
ObjRef file_with(const std::string &content) {
    // The same stream is written and then read, so the rewind in between is required: without it
    // reading would start at the end of the content. The byte count comes from the string, not
    // from a terminator. fclose goes along as the closing function, so the file object takes care
    // of the stream.
    FILE *fp = tmpfile();
    fwrite(content.data(), 1, content.size(), fp);
    rewind(fp);
    return ObjRef(file_from_stream(fp, "<test>", "r", fclose));
}

/* Calls a method the way the call machinery does: the argument tuple as it
 * is for VARARGS methods, else its single item (or null when empty). */
std::string call(KvObject *f, const char *name, KvObject *args = nullptr) {
    // A failed lookup, a failed call and a good result all come back as one string, so each test
    // compares a single text for success or error.
    ObjRef method(object_getattr(f, name));
    if (!method) return take_error();
    // Owns the default empty tuple until the call is over, because args only borrows it.
    ObjRef empty(tuple_new(0));
    if (args == nullptr) args = empty.get();
    KvObject *passed = args;
    if (!(builtin_get_flags(method.get()) & KV_METH_VARARGS)) {
        int n = tuple_size(args);
        // With the one-item tuple ("abc",) the method gets the string itself, with no items it
        // gets null, and with two or more it gets the whole tuple.
        passed = n == 0 ? nullptr : n == 1 ? KV_TUPLE_ITEM(args, 0) : args;
    }
    KvObject *result = builtin_get_function(method.get())(builtin_get_self(method.get()), passed);
    if (result == nullptr) return take_error();
    // The text has to be taken before the reference returned by the call is dropped.
    std::string r = repr(result);
    KV_DECREF(result);
    return r;
}

ObjRef args(const char *format, int value) { return ObjRef(Kv_BuildValue(format, value)); }

} // namespace

TEST(FileObject, ReadlineForms) {
    ObjRef f = file_with("one\ntwo\nlast");
    // A size of 0 gives an empty string and consumes nothing, as the next call still returns the
    // whole first line.
    EXPECT_EQ(call(f.get(), "readline", args("(i)", 0).get()), "''");
    EXPECT_EQ(call(f.get(), "readline"), "'one\\012'");
    // A size of 2 cuts "two\n" after "tw", and the following call picks up the rest, "o\n". At the
    // end of the data the result is an empty string, not an error.
    EXPECT_EQ(call(f.get(), "readline", args("(i)", 2).get()), "'tw'");
    EXPECT_EQ(call(f.get(), "readline"), "'o\\012'");
    EXPECT_EQ(call(f.get(), "readline"), "'last'");
    EXPECT_EQ(call(f.get(), "readline"), "''");
}

TEST(FileObject, GetLineWithoutNewlineAndEOF) {
    ObjRef f = file_with("abc\n");
    // A size of -1 strips the newline and turns end of file into EOFError. The tests below pass 0,
    // which keeps the newline.
    ObjRef line(file_get_line(f.get(), -1));
    EXPECT_EQ(repr(line.get()), "'abc'");
    EXPECT_EQ(file_get_line(f.get(), -1), nullptr);
    EXPECT_EQ(take_error(), "EOFError: EOF when reading a line");
}

TEST(FileObject, LongLinesAreNotTruncated) {
    std::string line(20000, 'x');
    ObjRef f = file_with(line + "\nend\n");
    ObjRef got(file_get_line(f.get(), 0));
    ASSERT_TRUE(got);
    // 20000 characters plus the kept newline. The readline that follows shows that the position is
    // exactly at the next line.
    EXPECT_EQ(KV_STRING_SIZE(got.get()), 20001);
    EXPECT_EQ(call(f.get(), "readline"), "'end\\012'");
}

TEST(FileObject, LineBeyondTheStringLimitFailsAndKeepsTheData) {
    std::string line(40000, 'y');
    ObjRef f = file_with(line + "\n");
    EXPECT_EQ(file_get_line(f.get(), 0), nullptr);
    EXPECT_EQ(take_error(), "MemoryError: string too long to read from file");
    // The failed read must put the position back to where it began, so the caller can still get at
    // the data.
    EXPECT_EQ(call(f.get(), "tell"), "0");
}

TEST(FileObject, ReadForms) {
    ObjRef empty = file_with("");
    EXPECT_EQ(call(empty.get(), "read"), "''");
    EXPECT_EQ(call(empty.get(), "read", args("(i)", 5).get()), "''");
    ObjRef f = file_with("hello world");
    EXPECT_EQ(call(f.get(), "read", args("(i)", 5).get()), "'hello'");
    EXPECT_EQ(call(f.get(), "read"), "' world'");
    /* A whole read grows past the first estimate; a read beyond the string
     * limit fails before losing anything. */
    ObjRef g = file_with(std::string(20000, 'z'));
    // The method is called directly here, with an empty argument tuple, because the test needs the
    // result's size and not its repr.
    ObjRef method(object_getattr(g.get(), "read"));
    ObjRef none(tuple_new(0));
    ObjRef all(builtin_get_function(method.get())(g.get(), none.get()));
    ASSERT_TRUE(all);
    EXPECT_EQ(KV_STRING_SIZE(all.get()), 20000);
    ObjRef huge = file_with(std::string(40000, 'w'));
    EXPECT_EQ(call(huge.get(), "read"), "MemoryError: string too long to read from file");
    EXPECT_EQ(call(huge.get(), "tell"), "0");
    ObjRef read_method(object_getattr(huge.get(), "read"));
    // An explicit size above the limit is cut down to KV_INDEX_MAX and succeeds, whereas the read
    // without a size fails on the same file.
    ObjRef limit = args("(i)", 40000);
    ObjRef part(builtin_get_function(read_method.get())(huge.get(), limit.get()));
    ASSERT_TRUE(part);
    EXPECT_EQ(KV_STRING_SIZE(part.get()), KV_INDEX_MAX);
}

TEST(FileObject, Readlines) {
    ObjRef f = file_with("ab\ncd\nef\ngh\nij\n");
    EXPECT_EQ(call(f.get(), "readlines"), "['ab\\012', 'cd\\012', 'ef\\012', 'gh\\012', 'ij\\012']");
    // A last line without a newline is returned as it stands, with none added.
    ObjRef tail = file_with("ab\ncd\nlast");
    EXPECT_EQ(call(tail.get(), "readlines"), "['ab\\012', 'cd\\012', 'last']");
}

TEST(FileObject, CloseTwiceAndClosedErrors) {
    ObjRef f = file_with("x");
    EXPECT_EQ(call(f.get(), "close"), "None");
    // Closing a closed file is harmless and gives None again; only I/O raises. The attributes and
    // the repr stay usable after the close.
    EXPECT_EQ(call(f.get(), "close"), "None");
    EXPECT_EQ(call(f.get(), "read"), "ValueError: I/O operation on closed file");
    ObjRef closed(object_getattr(f.get(), "closed"));
    EXPECT_EQ(repr(closed.get()), "1");
    char expected[128];
    snprintf(expected, sizeof expected, "<closed file '<test>', mode 'r' at %lx>",
             (unsigned long)f.get());
    EXPECT_EQ(repr(f.get()), expected);
}

TEST(FileObject, Attributes) {
    ObjRef f = file_with("");
    ObjRef one(int_from_long(1));
    EXPECT_EQ(object_setattr(f.get(), "softspace", one.get()), 0);
    EXPECT_EQ(file_soft_space(f.get(), 0), 1);
    EXPECT_EQ(object_setattr(f.get(), "mode", one.get()), -1);
    EXPECT_EQ(take_error(), "TypeError: readonly attribute");
    // A null value asks for deletion, which is refused even for the writable softspace.
    EXPECT_EQ(object_setattr(f.get(), "softspace", nullptr), -1);
    EXPECT_EQ(take_error(), "AttributeError: can't delete file attributes");
    ObjRef mode(object_getattr(f.get(), "mode"));
    EXPECT_EQ(repr(mode.get()), "'r'");
}

TEST(FileObject, WriteAndWritelines) {
    FILE *fp = tmpfile();
    ObjRef f(file_from_stream(fp, "<out>", "w+", fclose));
    ObjRef text(Kv_BuildValue("(s)", "abc"));
    EXPECT_EQ(call(f.get(), "write", text.get()), "None");
    ObjRef lines(Kv_BuildValue("([ss])", "d", "ef"));
    EXPECT_EQ(call(f.get(), "writelines", lines.get()), "None");
    // The list is rejected before anything is written: the text checked below has no second "d"
    // from it.
    ObjRef bad(Kv_BuildValue("([si])", "d", 1));
    EXPECT_EQ(call(f.get(), "writelines", bad.get()),
              "TypeError: writelines() requires list of strings");
    ObjRef value(int_from_long(42));
    EXPECT_EQ(file_write_object(value.get(), f.get(), 0), 0);
    EXPECT_EQ(KvFile_WriteString("!", f.get()), 0);
    // The test reads through the same FILE that the object wraps, so buffered output is flushed
    // and the position reset first. f still owns fp, so the test doesn't close it.
    fflush(fp);
    rewind(fp);
    // Zero filling and reading one byte less than the size keep the buffer terminated for the
    // string comparison.
    char buffer[32] = {0};
    fread(buffer, 1, sizeof buffer - 1, fp);
    EXPECT_STREQ(buffer, "abcdef42!");
    EXPECT_EQ(file_write_object(value.get(), nullptr, 0), -1);
    EXPECT_EQ(take_error(), "TypeError: writeobject with NULL file");
    EXPECT_EQ(KvFile_WriteString("x", nullptr), -1);
    EXPECT_EQ(take_error(), "SystemError: null file for KvFile_WriteString");
}

TEST(FileObject, OpenFailureNamesTheFile) {
    EXPECT_EQ(file_from_name("/nonexistent/dir/file", "r"), nullptr);
    std::string error = take_error();
    // Searching backwards from position 0 can only match at the start, so this is a prefix test.
    EXPECT_EQ(error.rfind("IOError: (", 0), 0u) << error;
}
