/* The console line reader: one line of standard input after a prompt, for
 * the interactive tokenizer and raw_input. */
#ifndef KAVRA_CONSOLE_H
#define KAVRA_CONSOLE_H

#ifdef __cplusplus
extern "C" {
#endif

/* One line including its '\n' as a kv_malloc block (the caller frees it with
 * kv_free), an empty string at end of input, or null when interrupted.  The
 * prompt, when non-null, is written to standard error first. */
char *KvConsole_ReadLine(const char *prompt);

/* The reader behind KvConsole_ReadLine; null until the first call, which
 * installs the standard reader.  A replacement must honour the same
 * contract. */
typedef char *(*KvConsole_Reader)(const char *prompt);
extern KvConsole_Reader kv_console_reader;

/* Called before every attempt to read a console line when set. */
typedef int (*KvConsole_InputHook)(void);
extern KvConsole_InputHook kv_console_input_hook;

/* The prompt the interactive loop shows: 1 for a new statement (sys.ps1),
 * 2 for its continuation lines (sys.ps2); ">>> " and "... " while sys does
 * not hold a string there. */
const char *KvConsole_Prompt(int which);

#ifdef __cplusplus
}
#endif

#endif
