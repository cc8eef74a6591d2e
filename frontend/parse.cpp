/* The parse driver: runs the tokenizer into the parser and fills the error
 * record when the parse fails.
 *
 * Each token's text is copied once into a kv_malloc block that the tree
 * takes over.  The first ENDMARKER after any other token is fed as a
 * NEWLINE, so that input whose last line lacks a newline still ends its
 * statement. */
#include "kavra/parse.h"

#include <string.h>

#include "frontend/parser.h"
#include "frontend/tokenizer.h"
#include "kavra/flags.h"
#include "kavra/object.h"

static void arm_tab_check(KvTokenizer *tok, const char *name) {
    if (!flag_tab_check && !flag_verbose) return;
    tok->file_name = name;
    if (name) tok->tab_warning = 1;
    if (flag_tab_check >= 2) tok->tab_error++;
}

static KvNode *parse_tokens(KvTokenizer *tok, int start, KvParseError *err) {
    KvParser *p = KvParser_Create(&kv_grammar, start);
    if (!p) {
        fputs("no mem for new parser\n", stderr);
        err->code = PE_NOMEM;
        return nullptr;
    }
    bool endmarker_as_newline = false;
    for (;;) {
        char *a, *b;
        int type = KvTok_Next(tok, &a, &b);
        if (type == ERRORTOKEN) {
            err->code = tok->status;
            break;
        }
        if (type == ENDMARKER && endmarker_as_newline) {
            type = NEWLINE;
            endmarker_as_newline = false;
        } else {
            endmarker_as_newline = true;
        }
        size_t len = a ? (size_t)(b - a) : 0;
        char *text = (char *)kv_malloc(len + 1);
        if (!text) {
            fputs("no mem for next token\n", stderr);
            err->code = PE_NOMEM;
            break;
        }
        if (len) memcpy(text, a, len);
        text[len] = '\0';
        err->code = KvParser_Feed(p, type, text, tok->line_number);
        if (err->code != PE_OK) {
            if (err->code != PE_DONE) kv_free(text);
            break;
        }
    }
    KvNode *tree = err->code == PE_DONE ? KvParser_TakeTree(p) : nullptr;
    KvParser_Destroy(p);
    return tree;
}

static KvNode *parse_from(KvTokenizer *tok, const char *tab_name, int start, KvParseError *err) {
    arm_tab_check(tok, tab_name);
    KvNode *tree = parse_tokens(tok, start, err);
    if (!tree) {
        /* Empty or blank input, or one line that stops short. */
        if (tok->line_number <= 1 && tok->status == PE_EOF && err->code != PE_NOMEM)
            err->code = PE_EOF;
        err->line = tok->line_number;
        if (tok->buffer) {
            err->offset = (int)(tok->cursor - tok->buffer);
            size_t len = (size_t)(tok->input_end - tok->buffer);
            err->text = (char *)kv_malloc(len + 1);
            if (err->text) {
                memcpy(err->text, tok->buffer, len);
                err->text[len] = '\0';
            }
        }
    }
    KvTok_Delete(tok);
    return tree;
}

static void init_error(KvParseError *err, const char *file_name) {
    err->code = PE_OK;
    err->file_name = file_name;
    err->line = 0;
    err->offset = 0;
    err->text = nullptr;
}

KvNode *KvParse_String(const char *text, int start, KvParseError *err) {
    init_error(err, nullptr);
    KvTokenizer *tok = KvTok_NewString(text);
    if (!tok) {
        err->code = PE_NOMEM;
        return nullptr;
    }
    return parse_from(tok, "<string>", start, err);
}

KvNode *KvParse_File(FILE *stream, const char *file_name, int start, const char *prompt,
                     const char *next_prompt, KvParseError *err) {
    init_error(err, file_name);
    KvTokenizer *tok = KvTok_NewFile(stream, prompt, next_prompt);
    if (!tok) {
        err->code = PE_NOMEM;
        return nullptr;
    }
    return parse_from(tok, file_name, start, err);
}
