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

#ifdef __cplusplus
}
#endif

#endif
