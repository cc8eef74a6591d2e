/* The error indicator: put/take, formatted messages, errors from errno and
 * exception matching (string identity, tuples). */
#include <errno.h>
#include <string.h>
#include <string>

#include "kv_test_env.h"
#include "objects/ref.h"

using kv::ObjRef;
using kvtest::take_error;

// Drives the error indicator, exception matching and thread states directly through their C
// functions, without running code. Most error tests raise something and then drain the indicator
// with take_error, which returns the type and value as text and leaves nothing pending, so the
// next raise starts clean. The matching tests compare exception objects by identity and look
// inside the tuples that stand for groups of exceptions.
TEST(ErrorIndicator, PutTakeAndReplace) {
    KvErr_RaiseText(KvExc_ValueError, "first");
    KvErr_RaiseText(KvExc_TypeError, "second");
    EXPECT_EQ(KvErr_Pending(), KvExc_TypeError);
    EXPECT_EQ(take_error(), "TypeError: second");
    EXPECT_EQ(KvErr_Pending(), nullptr);
}

TEST(ErrorIndicator, NonTracebackIsDropped) {
    // KvErr_Put takes over the references it is given and KvErr_Take hands them back to the
    // caller. The extra count added here is the one released at the end of the test.
    KV_INCREF(KvExc_KeyError);
    KvErr_Put(KvExc_KeyError, nullptr, int_from_long(5));
    KvObject *type, *value, *traceback;
    KvErr_Take(&type, &value, &traceback);
    EXPECT_EQ(type, KvExc_KeyError);
    EXPECT_EQ(value, nullptr);
    EXPECT_EQ(traceback, nullptr);
    KV_DECREF(type);
}

TEST(ErrorIndicator, FormattedMessagesHonourPrecision) {
    std::string long_text(300, 'x');
    // The precision keeps 50 of the 300 characters. The null result lets a caller raise and return
    // in one statement.
    EXPECT_EQ(KvErr_RaiseFormatted(KvExc_NameError, "name %.50s!", long_text.c_str()), nullptr);
    EXPECT_EQ(take_error(), "NameError: name " + std::string(50, 'x') + "!");
    KvErr_RaiseFormatted(KvExc_IndexError, "%d of %d", 3, 7);
    EXPECT_EQ(take_error(), "IndexError: 3 of 7");
}

TEST(ErrorIndicator, NamedConditions) {
    EXPECT_EQ(KvErr_WrongArgument(), 0);
    EXPECT_EQ(take_error(), "TypeError: illegal argument type for built-in operation");
    KvErr_InternalMisuse();
    EXPECT_EQ(take_error(), "SystemError: bad argument to internal function");
    EXPECT_EQ(KvErr_OutOfMemory(), nullptr);
    EXPECT_EQ(take_error(), "MemoryError");
}

TEST(ErrorIndicator, FromOSError) {
    // errno is set right before the call because it is read there. Zero gives the fixed text
    // 'Error', while ENOENT gives the strerror text.
    errno = 0;
    KvErr_FromOSError(KvExc_OSError);
    EXPECT_EQ(take_error(), "OSError: (0, 'Error')");
    errno = ENOENT;
    KvErr_FromOSErrorWithFile(KvExc_IOError, "spam");
    /* String-based exceptions carry no file name. */
    EXPECT_EQ(take_error(), "IOError: (" + std::to_string(ENOENT) + ", '" + strerror(ENOENT) + "')");
}

TEST(ErrorMatching, StringsByIdentityTuplesRecursively) {
    ObjRef built(string_from_text("Key"));
    ObjRef tail(string_from_text("Error"));
    // The concatenation may replace the object behind the pointer, so ownership moves out of built
    // first, and equal_text adopts whatever comes back.
    KvObject *joined = built.release();
    string_concat_in_place(&joined, tail.get());
    ObjRef equal_text(joined);
    ASSERT_EQ(kvtest::text(equal_text.get()), "KeyError");
    // Both objects read "KeyError", but the joined one was made at run time and is a different
    // object, so it does not match.
    EXPECT_EQ(KvErr_IsMatch(KvExc_KeyError, equal_text.get()), 0);
    EXPECT_EQ(KvErr_IsMatch(KvExc_KeyError, KvExc_KeyError), 1);
    EXPECT_EQ(KvErr_IsMatch(KvExc_KeyError, KvExc_LookupError), 1);
    EXPECT_EQ(KvErr_IsMatch(KvExc_ZeroDivisionError, KvExc_StandardError), 1);
    EXPECT_EQ(KvErr_IsMatch(KvExc_SystemExit, KvExc_StandardError), 0);
    // SystemExit is item 0 of the KvExc_Exception tuple and is absent from KvExc_StandardError,
    // hence 1 here and 0 above.
    EXPECT_EQ(KvErr_IsMatch(KvExc_SystemExit, KvExc_Exception), 1);
    EXPECT_EQ(KvErr_IsMatch(KvExc_TypeError, KvExc_LookupError), 0);
    KvErr_RaiseNone(KvExc_IndexError);
    EXPECT_EQ(KvErr_PendingMatches(KvExc_LookupError), 1);
    KvErr_Discard();
}

TEST(ExceptionTable, StringForms) {
    EXPECT_EQ(kvtest::text(KvExc_TypeError), "TypeError");
    ASSERT_TRUE(KvTuple_Check(KvExc_StandardError));
    EXPECT_EQ(tuple_size(KvExc_StandardError), 23);
    EXPECT_EQ(tuple_size(KvExc_Exception), 2);
    EXPECT_EQ(KV_TUPLE_ITEM(KvExc_Exception, 0), KvExc_SystemExit);
    EXPECT_EQ(KV_TUPLE_ITEM(KvExc_StandardError, 0), KvExc_ArithmeticError);
    EXPECT_EQ(KV_TUPLE_ITEM(KvExc_StandardError, 22), KvExc_ZeroDivisionError);
    EXPECT_EQ(tuple_size(KvExc_ArithmeticError), 3);
    EXPECT_EQ(tuple_size(KvExc_EnvironmentError), 2);
}

TEST(ThreadState, DictionaryIsKept) {
    KvObject *d = KvThreadState_GetDict();
    ASSERT_NE(d, nullptr);
    EXPECT_EQ(KvThreadState_GetDict(), d);
    EXPECT_EQ(KvThreadState_Get(), kv_current_tstate);
}

TEST(ThreadStateDeathTest, DeletingCurrentIsFatal) {
    // A death test runs its statement in a child process, so the current thread state of this
    // process stays intact.
    EXPECT_DEATH(KvThreadState_Delete(kv_current_tstate),
                 "Fatal Kavra error: KvThreadState_Delete: tstate is still current");
    EXPECT_DEATH(KvThreadState_Delete(nullptr), "KvThreadState_Delete: NULL tstate");
}

TEST(ThreadState, ClearWarnsOnceWhenVerboseWithFrame) {
    KvInterpreterState *interp = KvInterpreterState_New();
    KvThreadState *t = KvThreadState_New(interp);
    /* Any object stands in for a frame: clearing only releases it. */
    t->frame = (struct KvFrameObject *)int_from_long(12345);
    int saved = flag_verbose;
    flag_verbose = 1;
    testing::internal::CaptureStderr();
    // The first call warns and releases the frame; the second finds the field empty and stays
    // silent, which leaves one line in the captured text.
    KvThreadState_Clear(t);
    KvThreadState_Clear(t);
    std::string err = testing::internal::GetCapturedStderr();
    flag_verbose = saved;
    EXPECT_EQ(err, "KvThreadState_Clear: warning: thread still has a frame\n");
    KvInterpreterState_Delete(interp);
}
