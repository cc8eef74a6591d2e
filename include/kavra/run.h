/* Runtime lifecycle and the run loops. */
#ifndef KAVRA_RUN_H
#define KAVRA_RUN_H

#include <stdio.h>
#include "kavra/object.h"

#ifdef __cplusplus
extern "C" {
#endif

void Kv_RecordProgramName(const char *name);
const char *Kv_ProgramName(void);
void Kv_Initialize(void);
void Kv_Shutdown(void);
/* Ends the process with the status after the shut-down steps. */
void Kv_Exit(int status) __attribute__((noreturn));

const char *Kv_VersionText(void);
const char *Kv_PlatformText(void);
const char *Kv_LegalText(void);
/* The two parts of the version text: "#0, <build date>, <build time>" and the
 * compiler that built this program, e.g. "[GCC 12.2.0]". */
const char *Kv_BuildText(void);
const char *Kv_CompilerText(void);

/* True when the stream is a terminal, or when flag_interactive is set and the
 * name is null, "<stdin>" or "???".  Works before initialisation. */
int KvRun_IsInteractive(FILE *fp, const char *name);
int KvRun_CommandString(const char *command);
int KvRun_WholeFile(FILE *fp, const char *name);
int KvRun_Stream(FILE *fp, const char *name);
/* Parse, compile and evaluate text or a stream with a start symbol of the
 * grammar (file_input, eval_input, single_input) in the two namespaces; the
 * result or null. */
KvObject *KvRun_String(const char *text, int start, KvObject *globals, KvObject *locals);
KvObject *KvRun_File(FILE *fp, const char *name, int start, KvObject *globals, KvObject *locals);

void KvSys_InstallArgv(int argc, char **argv);

/* The process entry's only call. */
int KvDriver_Main(int argc, char **argv);
/* The option scanner: the next option letter, -1 when the options are over,
 * '?' on an error. */
int KvDriver_NextOption(int argc, char **argv, const char *letters);
/* The scanner's state, exposed so that tests can restart it. */
extern int kv_option_index;
extern const char *kv_option_argument;
void KvDriver_ResetOptions(void);

/* The first start-up steps (state records, module table, exceptions); the
 * unit tests run on exactly this. */
void kv_runtime_core_up(void);

#ifdef __cplusplus
}
#endif

#endif
