/* The tokenizer: source text to tokens, with the logical-line structure of
 * the language (NEWLINE, INDENT, DEDENT, joined lines).
 *
 * One tokenizer reads one source: a NUL-terminated string (not owned; its
 * bytes are never written), a stream read line by line, or the console line
 * reader when a prompt is set.  For a stream or the console the tokenizer owns
 * the heap block `buffer`; while `token_start` is non-null a token spans lines
 * and the next line is appended to the block instead of replacing it, so the
 * token's text stays contiguous.  Once `status` leaves PE_OK it never returns:
 * every later character is -1 and every later token ENDMARKER (at PE_EOF) or
 * ERRORTOKEN. */
#ifndef KAVRA_FRONTEND_TOKENIZER_H
#define KAVRA_FRONTEND_TOKENIZER_H

#include <stdio.h>
#include "kavra/token.h"

/* Indentation levels 0 to 99: a block nested 100 deep is "excessive indent".
 * The stacks are fixed arrays in the tokenizer, so the depth is bounded. */
#define KV_MAX_INDENT 100

/* The block size for stream input and the step by which it grows while a
 * line or a multi-line token does not fit. */
#define KV_TOK_BUFSIZ 512

struct KvTokenizer {
    char *buffer;      /* start of the text held */
    char *cursor;      /* next character to hand out */
    char *input_end;   /* end of the characters read so far */
    char *buffer_end;  /* end of the heap block (stream input) */
    char *token_start; /* start of the token being scanned, or null */
    int status;        /* PE_OK while reading goes on */
    FILE *stream;      /* null for string input */
    int tab_size;      /* tab stops for the indentation measure */
    int indent_depth;  /* top of the indentation stacks */
    int indent_columns[KV_MAX_INDENT];
    int at_line_start;       /* the next character begins a line */
    int pending;             /* INDENTs (> 0) or DEDENTs (< 0) still to deliver */
    const char *prompt;      /* console prompt for the next line, or null */
    const char *next_prompt; /* console prompt for later lines, or null */
    int line_number;         /* lines read so far */
    int paren_level;         /* open ( [ { */
    const char *file_name;   /* name in the tab warning, or null */
    int tab_warning;         /* warn once about inconsistent tabs */
    int tab_error;           /* inconsistent tabs are an error */
    int alt_tab_size;        /* tab width of the second measure, 1 */
    int alt_indent_columns[KV_MAX_INDENT];
};

KvTokenizer *KvTok_NewString(const char *text);
KvTokenizer *KvTok_NewFile(FILE *stream, const char *prompt, const char *next_prompt);
void KvTok_Delete(KvTokenizer *tok);

/* The next token's type; *start and *end delimit its text (both null for
 * INDENT, DEDENT, ENDMARKER and ERRORTOKEN).  The text is valid only until
 * the next call. */
int KvTok_Next(KvTokenizer *tok, char **start, char **end);

#endif
