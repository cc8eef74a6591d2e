/* The regular-expression engine behind the regex module: the syntax flags,
 * the compiler from pattern bytes to a byte program, the program optimiser,
 * the first-byte map, and the backtracking matcher and searcher.
 *
 * A compiled pattern owns its program buffer; its translate table, when
 * present, is borrowed from the caller, who keeps it alive as long as the
 * pattern is used. */
#ifndef KAVRA_MODULES_REGEXPR_H
#define KAVRA_MODULES_REGEXPR_H

#define KV_RE_NREGS 100

#define KV_RE_SYNTAX_PLAIN_PARENS 1
#define KV_RE_SYNTAX_PLAIN_VBAR 2
#define KV_RE_SYNTAX_ESCAPED_PLUS_QM 4
#define KV_RE_SYNTAX_TIGHT_VBAR 8
#define KV_RE_SYNTAX_NEWLINE_OR 16
#define KV_RE_SYNTAX_STRICT_OPS 32
#define KV_RE_SYNTAX_ANSI_ESCAPES 64
#define KV_RE_SYNTAX_NO_GNU_OPS 128

struct KvRegexPattern {
    unsigned char *program; /* owned; null before a successful compile */
    int used;
    int allocated;
    const unsigned char *translate; /* 256 bytes or null; borrowed */
    unsigned char fastmap[256];
    bool fastmap_ready;
    int can_be_null; /* 0 never, 1 possibly anywhere, 2 only before a newline or at the end */
    int anchor;      /* 0 none, 1 line start, 2 text start */
    bool uses_registers;
    int num_registers; /* 1 + captured groups */
};

struct KvRegexRegisters {
    int start[KV_RE_NREGS];
    int end[KV_RE_NREGS];
};

/* Sets the process-wide syntax flags and returns the previous ones. */
int kv_regex_set_syntax(int flags);
int kv_regex_get_syntax(void);

/* Compiles the pattern into *pattern (which it initialises); returns null,
 * or the message of the compile error (with *pattern left empty). */
const char *kv_regex_compile(const unsigned char *pat, int len, const unsigned char *translate,
                             KvRegexPattern *pattern);
void kv_regex_release(KvRegexPattern *pattern);

/* The length of the match at pos, -1 for none, -2 for an engine failure
 * with the error pending. */
int kv_regex_match(KvRegexPattern *pattern, const unsigned char *subject, int len, int pos,
                   KvRegexRegisters *regs);
/* The first position from start (moving forward over up to range positions,
 * backward when range is negative) where a match begins; -1 or -2 as for
 * kv_regex_match. */
int kv_regex_search(KvRegexPattern *pattern, const unsigned char *subject, int len, int start,
                    int range, KvRegexRegisters *regs);

#endif
