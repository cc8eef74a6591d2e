/* The sys module and access to its dictionary from native code. */
#ifndef KAVRA_SYSMODULE_H
#define KAVRA_SYSMODULE_H

#include <stdio.h>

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

/* Formatted writes to sys.stdout / sys.stderr, or to the process's stream
 * when the sys stream is missing, is that very stream, or fails.  The
 * pending error is left as it was.  A text longer than 1000 characters is a
 * fatal error. */
void KvSys_WriteStdout(const char *format, ...) __attribute__((format(printf, 1, 2)));
void KvSys_WriteStderr(const char *format, ...) __attribute__((format(printf, 1, 2)));

/* sys.path becomes a new list of the ':'-separated entries of the text
 * (empty entries kept); failures are fatal. */
void KvSys_SetPath(const char *text);
/* sys.argv from the vector (one empty string for an empty vector), and the
 * script's directory inserted first in sys.path; failures are fatal. */
void KvSys_InstallArgv(int argc, char **argv);
/* Creates the module with its functions, standard streams and constants;
 * the module is owned by the module table (borrowed), null on error. */
KvObject *KvSys_CreateModule(void);

/* The default module search path: "." and the lib directory of the
 * installation prefix (the nearest directory above the program that holds
 * lib/string.kv), computed once from the recorded program name. */
const char *kv_sys_search_path(void);

#ifdef __cplusplus
}
#endif

#endif
