/* Access to the sys module's dictionary from native code. */
#ifndef KAVRA_SYSMODULE_H
#define KAVRA_SYSMODULE_H

#include "kavra/object.h"

#ifdef __cplusplus
extern "C" {
#endif

/* A borrowed reference to sys.<name>, or null (no error set). */
KvObject *KvSys_GetObject(const char *name);
/* Sets (or, with a null value, deletes) sys.<name>; 0 or -1. */
int KvSys_SetObject(const char *name, KvObject *value);
/* The stream named by sys.<name> when it is a file object, else the
 * fallback. */
FILE *KvSys_GetFile(const char *name, FILE *fallback);

#ifdef __cplusplus
}
#endif

#endif
