/* The error indicator.
 *
 * The three fields live in the current thread state and hold counted
 * references (type, value, traceback), all null when no error is pending.
 * Setting the indicator while it is set replaces and releases the old
 * contents.  None of these operations fails on its own; only building a
 * message string or a value tuple can run out of memory, and then the
 * out-of-memory error takes the place of the error being raised. */
#include <errno.h>
#include <stdarg.h>
#include <string.h>

#include "kavra/kavra.h"
#include "objects/ref.h"

using kv::ObjRef;

void KvErr_Put(KvObject *type, KvObject *value, KvObject *traceback) {
    KvThreadState *tstate = KvThreadState_Get();
    if (traceback != nullptr && !KvTraceback_Check(traceback)) {
        KV_DECREF(traceback);
        traceback = nullptr;
    }
    KvObject *old_type = tstate->error_type;
    KvObject *old_value = tstate->error_value;
    KvObject *old_traceback = tstate->error_traceback;
    tstate->error_type = type;
    tstate->error_value = value;
    tstate->error_traceback = traceback;
    KV_XDECREF(old_type);
    KV_XDECREF(old_value);
    KV_XDECREF(old_traceback);
}

void KvErr_Take(KvObject **type, KvObject **value, KvObject **traceback) {
    KvThreadState *tstate = KvThreadState_Get();
    *type = tstate->error_type;
    *value = tstate->error_value;
    *traceback = tstate->error_traceback;
    tstate->error_type = nullptr;
    tstate->error_value = nullptr;
    tstate->error_traceback = nullptr;
}

void KvErr_Discard(void) {
    KvErr_Put(nullptr, nullptr, nullptr);
}

KvObject *KvErr_Pending(void) {
    return KvThreadState_Get()->error_type;
}

void KvErr_Raise(KvObject *type, KvObject *value) {
    KV_XINCREF(type);
    KV_XINCREF(value);
    KvErr_Put(type, value, nullptr);
}

void KvErr_RaiseNone(KvObject *type) {
    KvErr_Raise(type, nullptr);
}

void KvErr_RaiseText(KvObject *type, const char *text) {
    ObjRef value(string_from_text(text));
    if (!value) return; /* the out-of-memory error stands */
    KvErr_Raise(type, value.get());
}

KvObject *KvErr_RaiseFormatted(KvObject *type, const char *format, ...) {
    char buffer[KV_ERR_MESSAGE_MAX];
    va_list va;
    va_start(va, format);
    vsnprintf(buffer, sizeof buffer, format, va);
    va_end(va);
    KvErr_RaiseText(type, buffer);
    return nullptr;
}

int KvErr_WrongArgument(void) {
    KvErr_RaiseText(KvExc_TypeError, "illegal argument type for built-in operation");
    return 0;
}

void KvErr_InternalMisuse(void) {
    KvErr_RaiseText(KvExc_SystemError, "bad argument to internal function");
}

KvObject *KvErr_OutOfMemory(void) {
    /* Builds nothing: the prepared instance exists exactly so that this path
     * needs no memory. */
    KvErr_Raise(KvExc_MemoryError, KvExc_MemoryErrorInstance);
    return nullptr;
}

KvObject *KvErr_FromOSErrorWithFile(KvObject *type, const char *filename) {
    int e = errno;
    if (e == EINTR && signal_check() != 0) return nullptr;
    const char *message = e == 0 ? "Error" : strerror(e);
    bool class_exceptions = KvExc_Exception != nullptr && KvClass_Check(KvExc_Exception);
    ObjRef value(filename != nullptr && class_exceptions
                     ? Kv_BuildValue("(iss)", e, message, filename)
                     : Kv_BuildValue("(is)", e, message));
    if (value) KvErr_Raise(type, value.get());
    return nullptr;
}

KvObject *KvErr_FromOSError(KvObject *type) {
    return KvErr_FromOSErrorWithFile(type, nullptr);
}

int KvErr_IsMatch(KvObject *given, KvObject *against) {
    if (given == nullptr || against == nullptr) return 0;
    if (KvTuple_Check(against)) {
        int n = KV_SIZE(against);
        for (int i = 0; i < n; i++)
            if (KvErr_IsMatch(given, KV_TUPLE_ITEM(against, i))) return 1;
        return 0;
    }
    if (KvInstance_Check(given)) given = ((KvInstanceObject *)given)->instance_class;
    if (KvClass_Check(given) && KvClass_Check(against)) return KvClass_Derives(given, against);
    return given == against;
}

int KvErr_PendingMatches(KvObject *against) {
    return KvErr_IsMatch(KvErr_Pending(), against);
}
