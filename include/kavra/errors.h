/* The per-thread error indicator.  A failing operation stores an exception
 * type, value and traceback in the current thread state and returns its
 * failure value (null, or -1 / 0 as the operation says); callers pass the
 * failure on until a handler takes the error out or the top level prints it. */
#ifndef KAVRA_ERRORS_H
#define KAVRA_ERRORS_H

#include "kavra/object.h"
#include "kavra/exceptions.h"

#ifdef __cplusplus
extern "C" {
#endif

void KvErr_Put(KvObject *type, KvObject *value, KvObject *traceback);
void KvErr_Take(KvObject **type, KvObject **value, KvObject **traceback);
void KvErr_Discard(void);
KvObject *KvErr_Pending(void);
void KvErr_Raise(KvObject *type, KvObject *value);
void KvErr_RaiseNone(KvObject *type);
void KvErr_RaiseText(KvObject *type, const char *text);
KvObject *KvErr_RaiseFormatted(KvObject *type, const char *format, ...)
    __attribute__((format(printf, 2, 3)));
int KvErr_WrongArgument(void);
void KvErr_InternalMisuse(void);
KvObject *KvErr_OutOfMemory(void);
KvObject *KvErr_FromOSError(KvObject *type);
KvObject *KvErr_FromOSErrorWithFile(KvObject *type, const char *filename);
int KvErr_IsMatch(KvObject *given, KvObject *against);
int KvErr_PendingMatches(KvObject *against);

/* Exceptions as the evaluation loop sees them (engine/exceptions.cpp). */
/* Makes the value of a class-based exception an instance of its class; the
 * three references are replaced in place. */
void KvErr_Normalise(KvObject **type, KvObject **value, KvObject **traceback);
/* A new exception class "module.Class" deriving from base (Exception when
 * null), or a string of the name when exceptions are string-based. */
KvObject *KvErr_NewException(const char *name, KvObject *base, KvObject *dict);
/* The handled exception behind sys.exc_type, sys.exc_value and
 * sys.exc_traceback: set when an except clause receives an exception,
 * restored when the frame that received it ends. */
void KvErr_SetHandled(KvObject *type, KvObject *value, KvObject *traceback);
void KvErr_RestoreHandled(void);

#ifdef __cplusplus
}
#endif

#endif
