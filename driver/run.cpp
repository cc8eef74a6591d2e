/* The run operations, the program name and the version texts.
 *
 * The interactive-stream test works before the runtime is initialised; the
 * driver takes it once for standard input.  The texts are built once, into
 * static buffers, and live for the process.
 *
 * This build cannot yet compile and evaluate programs: the three run
 * operations report that on standard error and fail, so that the driver ends
 * with status 1.  sys.argv does not exist yet either, so KvSys_InstallArgv
 * has nothing to store. */
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include "kavra/kavra.h"

namespace {

const char *program_name = "kavra";

int report_not_runnable() {
    fputs("kavra: running programs is not available yet in this build\n", stderr);
    return -1;
}

} // namespace

extern "C" {

int KvRun_IsInteractive(FILE *fp, const char *name) {
    if (isatty(fileno(fp))) return 1;
    if (!flag_interactive) return 0;
    return name == nullptr || strcmp(name, "<stdin>") == 0 || strcmp(name, "???") == 0;
}

int KvRun_CommandString(const char *command) {
    (void)command;
    return report_not_runnable();
}

int KvRun_WholeFile(FILE *fp, const char *name) {
    (void)fp;
    (void)name;
    return report_not_runnable();
}

int KvRun_Stream(FILE *fp, const char *name) {
    (void)fp;
    (void)name;
    return report_not_runnable();
}

void KvSys_InstallArgv(int argc, char **argv) {
    (void)argc;
    (void)argv;
}

void Kv_RecordProgramName(const char *name) {
    if (name != nullptr && *name != '\0') program_name = name;
}

const char *Kv_ProgramName(void) {
    return program_name;
}

/* The compiler that built this program. */
const char *Kv_CompilerText(void) {
#define KV_STR2(x) #x
#define KV_STR(x) KV_STR2(x)
#if defined(__clang__)
    return "[Clang " KV_STR(__clang_major__) "." KV_STR(__clang_minor__) "." KV_STR(
        __clang_patchlevel__) "]";
#elif defined(__GNUC__)
    return "[GCC " KV_STR(__GNUC__) "." KV_STR(__GNUC_MINOR__) "." KV_STR(__GNUC_PATCHLEVEL__) "]";
#else
    return "[C++]";
#endif
#undef KV_STR
#undef KV_STR2
}

const char *Kv_PlatformText(void) {
    return "linux";
}

/* The build number, date and time, taken when this unit was compiled. */
const char *Kv_BuildText(void) {
    static char text[50];
    if (text[0] == '\0') snprintf(text, sizeof text, "#%d, %.20s, %.9s", 0, __DATE__, __TIME__);
    return text;
}

const char *Kv_VersionText(void) {
    static char text[100];
    if (text[0] == '\0')
        snprintf(text, sizeof text, "%.10s (%.40s) %.40s", "1.5.2", Kv_BuildText(),
                 Kv_CompilerText());
    return text;
}

const char *Kv_LegalText(void) {
    return "Copyright (c) the Kavra team. All rights reserved.";
}

} // extern "C"
