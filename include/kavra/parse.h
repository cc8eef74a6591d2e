/* The parse driver: source text to a parse tree for one start symbol.
 *
 * On failure the driver returns null and fills the error record, from which
 * the run layer builds the exception (SyntaxError and its detail, or
 * KeyboardInterrupt, or MemoryError).  The tree returned belongs to the
 * caller, who releases it with KvTree_Free. */
#ifndef KAVRA_PARSE_H
#define KAVRA_PARSE_H

#include <stdio.h>

#include "kavra/grammar.h"
#include "kavra/node.h"
#include "kavra/token.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct KvParseError {
    int code;              /* a PE_* status; PE_OK until a failure */
    const char *file_name; /* the stream's name, null for a string */
    int line;              /* line number at the failure */
    int offset;            /* offset of the failure in text */
    char *text;            /* kv_malloc copy of the source line(s) at the failure, or null */
} KvParseError;

/* start is single_input, file_input or eval_input. */
KvNode *KvParse_String(const char *text, int start, KvParseError *err);
/* prompt and next_prompt are null except for console input, where the first
 * line is read after prompt and the lines after it after next_prompt. */
KvNode *KvParse_File(FILE *stream, const char *file_name, int start, const char *prompt,
                     const char *next_prompt, KvParseError *err);

#ifdef __cplusplus
}
#endif

#endif
