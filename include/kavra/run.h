/* Runtime lifecycle and the run loops. */
#ifndef KAVRA_RUN_H
#define KAVRA_RUN_H

#include <stdio.h>
#include "kavra/object.h"

#ifdef __cplusplus
extern "C" {
#endif

struct KvNode;
struct KvParseError;

void Kv_RecordProgramName(const char *name);
const char *Kv_ProgramName(void);
/* The value of KAVRAHOME, or null. */
const char *Kv_HomeDirectory(void);
void Kv_Initialize(void);
void Kv_Shutdown(void);
/* Ends the process with the status after the shut-down steps. */
void Kv_Exit(int status) __attribute__((noreturn));
/* Registers a function that the shut-down calls last (last registered
 * first); 0, or -1 when the table of 32 is full. */
int Kv_AtExit(void (*func)(void));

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

/* The run operations: 0 on success, -1 after an error that was printed.  A
 * SystemExit that reaches them ends the process with its status. */
int KvRun_CommandString(const char *command);
int KvRun_WholeFile(FILE *fp, const char *name);
int KvRun_Stream(FILE *fp, const char *name);
/* The interactive loop until end of input (0). */
int KvRun_Interactive(FILE *fp, const char *name);
/* One statement: 0, -1, PE_EOF at end of input, or the parse status after a
 * reported parse error. */
int KvRun_InteractiveOne(FILE *fp, const char *name);

/* Parse text (or a stream) with the start symbol, compile it and run it with
 * the two namespaces; the result, or null with the error set. */
KvObject *KvRun_String(const char *text, int start, KvObject *globals, KvObject *locals);
KvObject *KvRun_File(FILE *fp, const char *name, int start, KvObject *globals, KvObject *locals);
/* Compile a tree (which is freed) under the file name and run it. */
KvObject *KvRun_Tree(struct KvNode *tree, const char *file_name, KvObject *globals,
                     KvObject *locals);
/* Parse and compile only: a code object, or null with the error set. */
KvObject *KvCompile_String(const char *text, const char *file_name, int start);
/* The parse drivers with a failure turned into the exception; the tree
 * belongs to the caller. */
struct KvNode *KvParse_StringOrError(const char *text, int start);
struct KvNode *KvParse_FileOrError(FILE *fp, const char *name, int start);
/* Sets the exception for a failed parse (SyntaxError with its detail,
 * KeyboardInterrupt or MemoryError) and frees the record's text. */
void KvErr_FromParse(struct KvParseError *err);

/* Prints the pending error to sys.stderr (a SystemExit ends the process
 * instead); with set_last the error is kept as sys.last_type, last_value and
 * last_traceback.  KvErr_Print is KvErr_Report(1). */
void KvErr_Report(int set_last);
void KvErr_Print(void);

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
