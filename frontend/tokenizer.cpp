/* The tokenizer.
 *
 * Characters come from tok_nextc, whose fast path is one comparison and one
 * load; only the end of the text held calls the line readers.  Every token is
 * scanned in place: nothing is allocated per character or per token, and each
 * source byte is looked at a bounded number of times, so tokenizing is linear
 * in the input.  Invariants:
 *   - buffer <= token_start <= cursor <= input_end whenever token_start is set;
 *   - for stream and console input *input_end is a NUL inside the heap block;
 *   - the indentation stacks hold strictly increasing columns from entry 0
 *     (always 0) to entry indent_depth. */
#include "frontend/tokenizer.h"

#include <stdarg.h>
#include <stdint.h>
#include <string.h>

#include "kavra/console.h"
#include "kavra/object.h"
#include "kavra/state.h"
#include "kavra/sysmodule.h"

/* ---- the token tables --------------------------------------------------- */

const char *const kv_token_names[N_TOKENS + 1] = {
#define KV_TOKEN_NAME(name, spelling) #name,
    KV_TOKEN_LIST(KV_TOKEN_NAME)
#undef KV_TOKEN_NAME
        "<ERRORTOKEN>",
    "<N_TOKENS>",
};

namespace {

struct OperatorTables {
    unsigned char single[256];
    /* Pairs indexed by their first character; the second character is
     * matched against at most a handful of entries. */
    struct Pair {
        char second;
        unsigned char type;
    };
    Pair pairs[256][4];
};

constexpr void add_spelling(OperatorTables &t, int type, const char *s) {
    if (!s) return;
    unsigned char c0 = (unsigned char)s[0];
    if (s[1] == '\0') {
        t.single[c0] = (unsigned char)type;
        return;
    }
    for (auto &p : t.pairs[c0]) {
        if (p.second == '\0') {
            p.second = s[1];
            p.type = (unsigned char)type;
            return;
        }
    }
}

constexpr OperatorTables make_operator_tables() {
    OperatorTables t{};
    for (auto &e : t.single)
        e = OP;
#define KV_TOKEN_OPERATOR(name, spelling) add_spelling(t, name, spelling);
    KV_TOKEN_LIST(KV_TOKEN_OPERATOR)
    KV_TOKEN_ALIASES(KV_TOKEN_OPERATOR)
#undef KV_TOKEN_OPERATOR
    return t;
}

constexpr OperatorTables operators = make_operator_tables();

enum CharClass : unsigned char { C_OTHER = 0, C_ALPHA = 1, C_DIGIT = 2, C_HEX = 4 };

constexpr unsigned char class_of(int c) {
    unsigned char k = C_OTHER;
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_') k |= C_ALPHA;
    if (c >= '0' && c <= '9') k |= C_DIGIT | C_HEX;
    if ((c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F')) k |= C_HEX;
    return k;
}

struct ClassTable {
    unsigned char k[257]; /* index c + 1, so that -1 has an entry */
};

constexpr ClassTable make_class_table() {
    ClassTable t{};
    for (int c = -1; c < 256; c++)
        t.k[c + 1] = class_of(c);
    return t;
}

constexpr ClassTable char_classes = make_class_table();

inline bool is_name_start(int c) {
    return char_classes.k[c + 1] & C_ALPHA;
}
inline bool is_name_char(int c) {
    return char_classes.k[c + 1] & (C_ALPHA | C_DIGIT);
}
inline bool is_digit(int c) {
    return char_classes.k[c + 1] & C_DIGIT;
}
inline bool is_hex(int c) {
    return char_classes.k[c + 1] & C_HEX;
}

} // namespace

int KvTok_CharType(int ch) {
    if (ch < 0 || ch > 255) return OP;
    return operators.single[ch];
}

int KvTok_PairType(int ch1, int ch2) {
    if (ch1 < 0 || ch1 > 255 || ch2 <= 0 || ch2 > 255) return OP;
    for (const auto &p : operators.pairs[ch1]) {
        if (p.second == '\0') break;
        if ((unsigned char)p.second == ch2) return p.type;
    }
    return OP;
}

/* ---- creation ----------------------------------------------------------- */

/* Warnings and indentation errors go to sys.stderr when it is a file, else
 * to the process's standard error. */
static void tok_message(const char *format, ...) __attribute__((format(printf, 1, 2)));
static void tok_message(const char *format, ...) {
    char text[512];
    va_list ap;
    va_start(ap, format);
    vsnprintf(text, sizeof text, format, ap);
    va_end(ap);
    KvSys_WriteStderr("%s", text);
}

static KvTokenizer *tok_new(void) {
    KvTokenizer *tok = (KvTokenizer *)kv_malloc(sizeof(KvTokenizer));
    if (!tok) return nullptr;
    memset(tok, 0, sizeof *tok);
    tok->status = PE_OK;
    tok->tab_size = 8;
    tok->at_line_start = 1;
    tok->alt_tab_size = 1;
    return tok;
}

KvTokenizer *KvTok_NewString(const char *text) {
    KvTokenizer *tok = tok_new();
    if (!tok) return nullptr;
    /* The text is read, never written: tok_backup only stores into a buffer
     * the tokenizer owns. */
    char *p = const_cast<char *>(text);
    tok->buffer = tok->cursor = tok->input_end = tok->buffer_end = p;
    return tok;
}

KvTokenizer *KvTok_NewFile(FILE *stream, const char *prompt, const char *next_prompt) {
    KvTokenizer *tok = tok_new();
    if (!tok) return nullptr;
    tok->buffer = (char *)kv_malloc(KV_TOK_BUFSIZ);
    if (!tok->buffer) {
        kv_free(tok);
        return nullptr;
    }
    tok->buffer[0] = '\0';
    tok->cursor = tok->input_end = tok->buffer;
    tok->buffer_end = tok->buffer + KV_TOK_BUFSIZ;
    tok->stream = stream;
    tok->prompt = prompt;
    tok->next_prompt = next_prompt;
    return tok;
}

void KvTok_Delete(KvTokenizer *tok) {
    if (!tok) return;
    if (tok->stream && tok->buffer) kv_free(tok->buffer);
    kv_free(tok);
}

/* ---- reading lines ------------------------------------------------------ */

/* Reads at most room - 1 bytes, stopping after a '\n', and stores a NUL
 * after them; returns the number of bytes read.  Unlike fgets it reports the
 * length, so a NUL byte in the input does not hide the rest of the line. */
static size_t read_line(char *dst, size_t room, FILE *fp) {
    size_t n = 0;
    if (room == 0) return 0;
    flockfile(fp);
    while (n + 1 < room) {
        int c = getc_unlocked(fp);
        if (c == EOF) break;
        dst[n++] = (char)c;
        if (c == '\n') break;
    }
    funlockfile(fp);
    // Like fgets, a read of nothing leaves the block as it was, so that the
    // last line stays there for an error report.
    if (n > 0) dst[n] = '\0';
    return n;
}

/* Makes sure that at least `extra` bytes follow input_end, moving every
 * pointer into the block.  A growth at least doubles the block, so a long
 * line or token costs linear time however it arrives. */
static bool tok_grow(KvTokenizer *tok, size_t extra) {
    size_t used = (size_t)(tok->input_end - tok->buffer);
    size_t size = (size_t)(tok->buffer_end - tok->buffer);
    if (size - used >= extra) return true;
    size_t want = used + extra;
    if (want < size * 2) want = size * 2;
    if (want < used) return false;
    char *nb = (char *)kv_realloc(tok->buffer, want);
    if (!nb) return false;
    tok->cursor = nb + (tok->cursor - tok->buffer);
    tok->input_end = nb + used;
    if (tok->token_start) tok->token_start = nb + (tok->token_start - tok->buffer);
    tok->buffer = nb;
    tok->buffer_end = nb + want;
    return true;
}

/* The next line of string input; false at the end of the text. */
static bool fill_from_string(KvTokenizer *tok) {
    char *end = tok->input_end;
    end += strcspn(end, "\n");
    if (*end == '\n') end++;
    if (end == tok->input_end) {
        tok->status = PE_EOF;
        return false;
    }
    if (!tok->token_start) tok->buffer = tok->cursor;
    tok->line_number++;
    tok->input_end = end;
    return true;
}

/* The next console line; on failure the status says why. */
static void fill_from_console(KvTokenizer *tok) {
    char *line = KvConsole_ReadLine(tok->prompt);
    if (tok->next_prompt) tok->prompt = tok->next_prompt;
    if (!line) {
        tok->status = PE_INTERRUPT;
        return;
    }
    size_t n = strlen(line);
    if (n == 0) {
        kv_free(line);
        tok->status = PE_EOF;
        return;
    }
    if (tok->token_start) {
        /* A token spans lines: keep what was read and append the line. */
        size_t kept = (size_t)(tok->cursor - tok->buffer);
        size_t start = (size_t)(tok->token_start - tok->buffer);
        char *nb = (char *)kv_realloc(tok->buffer, kept + n + 1);
        if (!nb) {
            kv_free(tok->buffer);
            kv_free(line);
            tok->buffer = tok->cursor = tok->input_end = tok->buffer_end = nullptr;
            tok->token_start = nullptr;
            tok->status = PE_NOMEM;
            return;
        }
        memcpy(nb + kept, line, n + 1);
        kv_free(line);
        tok->line_number++;
        tok->buffer = nb;
        tok->cursor = nb + kept;
        tok->input_end = tok->cursor + n;
        tok->buffer_end = tok->input_end + 1;
        tok->token_start = nb + start;
        return;
    }
    tok->line_number++;
    kv_free(tok->buffer);
    tok->buffer = tok->cursor = line;
    tok->input_end = line + n;
    tok->buffer_end = tok->input_end + 1;
}

/* The next line of stream input, appended to the text held while a token
 * spans lines; a last line without '\n' gets one. */
static void fill_from_stream(KvTokenizer *tok) {
    size_t saved = 0;
    bool finished;
    bool got = false;
    if (!tok->token_start) {
        if (!tok->buffer) {
            tok->buffer = (char *)kv_malloc(KV_TOK_BUFSIZ);
            if (!tok->buffer) {
                tok->status = PE_NOMEM;
                return;
            }
            tok->buffer[0] = '\0';
            tok->cursor = tok->input_end = tok->buffer;
            tok->buffer_end = tok->buffer + KV_TOK_BUFSIZ;
        }
        size_t n = read_line(tok->buffer, (size_t)(tok->buffer_end - tok->buffer), tok->stream);
        if (n == 0) {
            tok->status = PE_EOF;
            finished = true;
        } else {
            tok->status = PE_OK;
            tok->input_end = tok->buffer + n;
            finished = tok->input_end[-1] == '\n';
            got = true;
        }
    } else {
        saved = (size_t)(tok->cursor - tok->buffer);
        /* A read error ends the input like end of file, so that a token
         * spanning lines cannot wait for ever on a broken stream. */
        if (feof(tok->stream) || ferror(tok->stream)) {
            tok->status = PE_EOF;
            finished = true;
        } else {
            tok->status = PE_OK;
            finished = false;
        }
    }
    tok->line_number++;
    while (!finished) {
        if (!tok_grow(tok, KV_TOK_BUFSIZ)) {
            tok->status = PE_NOMEM;
            tok->cursor = tok->input_end;
            return;
        }
        size_t n =
            read_line(tok->input_end, (size_t)(tok->buffer_end - tok->input_end), tok->stream);
        if (n == 0) {
            tok->input_end[0] = '\n';
            tok->input_end[1] = '\0';
            tok->input_end += 1;
            finished = true;
        } else {
            tok->input_end += n;
            finished = tok->input_end[-1] == '\n';
        }
        got = true;
    }
    tok->cursor = tok->buffer + saved;
    if (got && tok->input_end - tok->buffer >= 2 && tok->input_end[-2] == '\r') {
        tok->input_end[-2] = '\n';
        tok->input_end[-1] = '\0';
        tok->input_end -= 1;
    }
}

static int tok_nextc_slow(KvTokenizer *tok) {
    for (;;) {
        if (tok->cursor != tok->input_end) return (unsigned char)*tok->cursor++;
        if (tok->status != PE_OK) return -1;
        if (!tok->stream) {
            if (!fill_from_string(tok)) return -1;
        } else if (tok->prompt) {
            fill_from_console(tok);
            if (tok->status == PE_NOMEM) return -1;
        } else {
            fill_from_stream(tok);
            if (tok->status == PE_NOMEM) return -1;
        }
        if (tok->status != PE_OK) {
            if (tok->prompt) tok_message("\n");
            tok->cursor = tok->input_end;
            return -1;
        }
    }
}

/* The next character, 0..255, or -1 at the end of the input. */
static inline int tok_nextc(KvTokenizer *tok) {
    if (tok->cursor != tok->input_end) return (unsigned char)*tok->cursor++;
    return tok_nextc_slow(tok);
}

static void tok_backup(KvTokenizer *tok, int c) {
    if (c == -1) return;
    if (--tok->cursor < tok->buffer) Kv_Fatal("tok_backup: begin of buffer");
    /* The byte read is always the one backed up; a string source is never
     * written. */
    if ((unsigned char)*tok->cursor != c && tok->stream) *tok->cursor = (char)c;
}

/* ---- tokens ------------------------------------------------------------- */

/* Fails the tokenizer.  A read that already failed for want of memory or
 * by an interrupt keeps its own status, so that it is not reported as a bad
 * token. */
static int tok_error(KvTokenizer *tok, int status) {
    if (tok->status != PE_NOMEM && tok->status != PE_INTERRUPT) tok->status = status;
    tok->cursor = tok->input_end;
    return ERRORTOKEN;
}

/* Inconsistent tabs: an error when tab_error is set, else one warning per
 * tokenizer.  Returns true when the token must be ERRORTOKEN. */
static bool tab_inconsistent(KvTokenizer *tok) {
    if (tok->tab_error) {
        tok_error(tok, PE_TABSPACE);
        return true;
    }
    if (tok->tab_warning) {
        tok_message("%.400s: inconsistent tab/space usage\n",
                    tok->file_name ? tok->file_name : "<string>");
        tok->tab_warning = 0;
    }
    return false;
}

static int indent_error(KvTokenizer *tok, const char *message) {
    tok_message("%s", message);
    return tok_error(tok, PE_TOKEN);
}

/* The "vi:set tabsize=N:" comment: white space, the words, a signed decimal
 * number; the closing ':' may be absent.  As in a formatted scan, the blank
 * between the words stands for any run of white space, none included.  Scans
 * the comment text only. */
static void scan_tab_size_comment(KvTokenizer *tok) {
    static const char words[] = "vi:set tabsize=";
    const char *p = tok->cursor;
    const char *end = tok->input_end;
    auto blank = [](char c) {
        return c == ' ' || c == '\t' || c == '\f' || c == '\v' || c == '\r';
    };
    while (p < end && blank(*p))
        p++;
    for (const char *w = words; *w; w++) {
        if (*w == ' ') {
            while (p < end && blank(*p))
                p++;
            continue;
        }
        if (p >= end || *p != *w) return;
        p++;
    }
    while (p < end && blank(*p))
        p++;
    bool negative = false;
    if (p < end && (*p == '+' || *p == '-')) negative = *p++ == '-';
    if (p >= end || !is_digit((unsigned char)*p)) return;
    long value = 0;
    for (; p < end && is_digit((unsigned char)*p); p++)
        if (value < 1000) value = value * 10 + (*p - '0');
    if (negative) value = -value;
    if (value >= 1 && value <= 40) tok->tab_size = (int)value;
}

/* Measures the indentation of a new line and queues INDENT or DEDENT tokens.
 * Returns ERRORTOKEN on an indentation error, else 0. */
static int measure_indentation(KvTokenizer *tok) {
    long col = 0, altcol = 0;
    int c;
    for (;;) {
        c = tok_nextc(tok);
        if (c == ' ') {
            col++;
            altcol++;
        } else if (c == '\t') {
            col = (col / tok->tab_size + 1) * tok->tab_size;
            altcol = (altcol / tok->alt_tab_size + 1) * tok->alt_tab_size;
        } else if (c == '\f') {
            col = altcol = 0;
        } else {
            break;
        }
    }
    tok_backup(tok, c);
    bool blank = c == '#' || c == '\n';
    /* At the prompt an empty line ends the statement, so it counts. */
    if (col == 0 && c == '\n' && tok->prompt) blank = false;
    if (blank || tok->paren_level != 0) return blank ? 1 : 0;

    int depth = tok->indent_depth;
    if (col == tok->indent_columns[depth]) {
        if (altcol != tok->alt_indent_columns[depth] && tab_inconsistent(tok)) return ERRORTOKEN;
    } else if (col > tok->indent_columns[depth]) {
        if (depth + 1 >= KV_MAX_INDENT) return indent_error(tok, "excessive indent\n");
        if (altcol <= tok->alt_indent_columns[depth] && tab_inconsistent(tok)) return ERRORTOKEN;
        tok->pending++;
        depth = ++tok->indent_depth;
        tok->indent_columns[depth] = col;
        tok->alt_indent_columns[depth] = altcol;
    } else {
        while (depth > 0 && col < tok->indent_columns[depth]) {
            tok->pending--;
            depth = --tok->indent_depth;
        }
        if (col != tok->indent_columns[depth]) return indent_error(tok, "inconsistent dedent\n");
        if (altcol != tok->alt_indent_columns[depth] && tab_inconsistent(tok)) return ERRORTOKEN;
    }
    return 0;
}

/* A number whose first character c has been read; backs up the character
 * that follows it. */
static void scan_number(KvTokenizer *tok, int c) {
    if (c == '.') goto fraction;
    if (c == '0') {
        c = tok_nextc(tok);
        if (c == '.') goto fraction;
        if (c == 'j' || c == 'J') return;
        if (c == 'x' || c == 'X') {
            do
                c = tok_nextc(tok);
            while (is_hex(c));
        } else {
            while (c >= '0' && c <= '7')
                c = tok_nextc(tok);
        }
        if (c == 'l' || c == 'L') c = tok_nextc(tok);
        tok_backup(tok, c);
        return;
    }
    do
        c = tok_nextc(tok);
    while (is_digit(c));
    if (c == 'l' || c == 'L') return;
    if (c == '.') goto fraction;
    goto exponent;
fraction:
    do
        c = tok_nextc(tok);
    while (is_digit(c));
exponent:
    if (c == 'e' || c == 'E') {
        c = tok_nextc(tok);
        if (c == '+' || c == '-') c = tok_nextc(tok);
        while (is_digit(c))
            c = tok_nextc(tok);
    }
    if (c == 'j' || c == 'J') c = tok_nextc(tok);
    tok_backup(tok, c);
}

/* A string literal after its opening quote q; STRING or ERRORTOKEN. */
static int scan_string(KvTokenizer *tok, int q) {
    /* Offsets from token_start stay right when a spanning token moves the
     * block. */
    const ptrdiff_t opening = tok->cursor - 1 - tok->token_start;
    bool triple = false;
    int closing = 0;
    for (;;) {
        int c = tok_nextc(tok);
        if (c == '\n') {
            if (!triple) {
                tok->status = PE_TOKEN;
                tok_backup(tok, c);
                return ERRORTOKEN;
            }
            closing = 0;
        } else if (c == -1) {
            return tok_error(tok, PE_TOKEN);
        } else if (c == '\0') {
            /* Only stream input can hold a NUL byte; the compiler takes token
             * texts as C strings, so a literal cannot carry one. */
            tok->status = PE_TOKEN;
            return ERRORTOKEN;
        } else if (c == '\\') {
            closing = 0;
            c = tok_nextc(tok);
            if (c == -1) return tok_error(tok, PE_TOKEN);
        } else if (c == q) {
            closing++;
            if (!triple && tok->cursor - 1 - tok->token_start == opening + 1) {
                int c2 = tok_nextc(tok);
                if (c2 == q) {
                    triple = true;
                    closing = 0;
                } else {
                    tok_backup(tok, c2);
                }
            }
            if (!triple || closing == 3) return STRING;
        } else {
            closing = 0;
        }
    }
}

/* Hands out the token that runs from token_start to the cursor. */
static inline int tok_token(KvTokenizer *tok, int type, char **p_start, char **p_end) {
    *p_start = tok->token_start;
    *p_end = tok->cursor;
    return type;
}

int KvTok_Next(KvTokenizer *tok, char **p_start, char **p_end) {
    int c;
    bool blank;
    *p_start = *p_end = nullptr;
    // A failed tokenizer stays failed, whatever is left in its buffer.
    if (tok->status != PE_OK && tok->status != PE_EOF) return ERRORTOKEN;

nextline:
    tok->token_start = nullptr;
    blank = false;
    if (tok->at_line_start) {
        tok->at_line_start = 0;
        int r = measure_indentation(tok);
        if (r == ERRORTOKEN) return ERRORTOKEN;
        blank = r == 1;
    }

    tok->token_start = tok->cursor;
    if (tok->pending != 0) {
        if (tok->pending < 0) {
            tok->pending++;
            return DEDENT;
        }
        tok->pending--;
        return INDENT;
    }

again:
    tok->token_start = nullptr;
    do
        c = tok_nextc(tok);
    while (c == ' ' || c == '\t' || c == '\f');
    tok->token_start = c == -1 ? tok->cursor : tok->cursor - 1;

    if (c == '#') {
        scan_tab_size_comment(tok);
        do
            c = tok_nextc(tok);
        while (c != '\n' && c != -1);
    }

    if (c == -1) return tok->status == PE_EOF ? ENDMARKER : ERRORTOKEN;

    if (is_name_start(c)) {
        int first = c;
        c = tok_nextc(tok);
        if ((first == 'r' || first == 'R') && (c == '\'' || c == '"')) {
            int type = scan_string(tok, c);
            return type == STRING ? tok_token(tok, STRING, p_start, p_end) : type;
        }
        while (is_name_char(c))
            c = tok_nextc(tok);
        tok_backup(tok, c);
        return tok_token(tok, NAME, p_start, p_end);
    }

    if (c == '\n') {
        tok->at_line_start = 1;
        if (blank || tok->paren_level > 0) goto nextline;
        *p_start = tok->token_start;
        *p_end = tok->cursor - 1;
        return NEWLINE;
    }

    if (c == '.') {
        int c2 = tok_nextc(tok);
        if (!is_digit(c2)) {
            tok_backup(tok, c2);
            return tok_token(tok, DOT, p_start, p_end);
        }
        scan_number(tok, '.');
        return tok_token(tok, NUMBER, p_start, p_end);
    }

    if (is_digit(c)) {
        scan_number(tok, c);
        return tok_token(tok, NUMBER, p_start, p_end);
    }

    if (c == '\\') {
        c = tok_nextc(tok);
        if (c != '\n') return tok_error(tok, PE_TOKEN);
        goto again;
    }

    if (c == '\'' || c == '"') {
        int type = scan_string(tok, c);
        return type == STRING ? tok_token(tok, STRING, p_start, p_end) : type;
    }

    int c2 = tok_nextc(tok);
    int pair = KvTok_PairType(c, c2);
    if (pair != OP) return tok_token(tok, pair, p_start, p_end);
    tok_backup(tok, c2);
    switch (c) {
    case '(':
    case '[':
    case '{': tok->paren_level++; break;
    case ')':
    case ']':
    case '}': tok->paren_level--; break;
    }
    return tok_token(tok, KvTok_CharType(c), p_start, p_end);
}
