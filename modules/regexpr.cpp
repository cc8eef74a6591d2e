/* The regular-expression engine: syntax tables, compiler, optimiser,
 * first-byte map, matcher and searcher.
 *
 * Program form: an opcode byte and its arguments; jump offsets are 16-bit
 * little-endian signed, relative to the byte after the 3-byte instruction.
 * A star is `Cfailure_jump END; body; Cloop_jump FJ`, a plus puts
 * `Cdummy_failure_jump BODY` in front of that, an optional is
 * `Cfailure_jump END; body`.  The optimiser rewrites every loop jump: into
 * `Cjump` back to the failure jump (full backtracking), into
 * `Cfailure_update BODY` or `Crepeat1 BODY` when the continuation can never
 * start with a byte the body starts with (no giving back is needed).
 *
 * The matcher is iterative: one failure stack of entries (failure points,
 * position-less failure points, register saves); nothing recurses, so
 * neither the pattern's shape nor the subject's length can exhaust the host
 * stack.  Each register is saved at most once per failure point (the
 * register's marker holds the serial of the failure point it was saved
 * under).  Failure points on the stack have non-decreasing positions from
 * bottom to top, which bounds the search for a loop re-entered without
 * progress. */
#include "modules/regexpr.h"

#include <string.h>

#include "kavra/kavra.h"

namespace {

// An opcode with arguments needs its own case in instruction_length, or it is taken as one byte
// long. kLastOpcode must name the last enumerator, as larger values count as unknown.
enum Opcode : unsigned char {
    Csucceed,
    Cline_start,
    Cline_end,
    Cclass,
    Cchar,
    Cany,
    Cgroup_start,
    Cgroup_end,
    Cbackref,
    Cjump,
    Cloop_jump,
    Cfailure_jump,
    Cfailure_update,
    Cdummy_failure_jump,
    Ctext_start,
    Ctext_end,
    Cword_start,
    Cword_end,
    Cword_edge,
    Cnot_word_edge,
    Csyntax,
    Cnot_syntax,
    Crepeat1,
};
constexpr int kLastOpcode = Crepeat1;

// The values index precedences, which is sized by the last one. Rnormal must stay 0: repeat_kind
// uses 0 for "no operator yet", which works because the three repeat classes are not 0.
enum TokenClass {
    Rnormal,
    Rend,
    Rbackslash,
    Ranychar,
    Rline_start,
    Rline_end,
    Rset,
    Rstar,
    Rplus,
    Roptional,
    Ror,
    Ropen,
    Rclose,
    Rmemory,
    Rextended_memory,
    Rtext_start,
    Rtext_end,
    Rword,
    Rnot_word,
    Rword_start,
    Rword_end,
    Rword_edge,
    Rnot_word_edge,
};

// The classes are bits of one byte in char_syntax, so a byte can be in several: the digit 7 is
// word, digit, octal and hex, 1 + 4 + 8 + 16 = 29.
constexpr int kSyntaxWord = 1;
constexpr int kSyntaxSpace = 2;
constexpr int kSyntaxDigit = 4;
constexpr int kSyntaxOctal = 8;
constexpr int kSyntaxHex = 16;

// Process-wide and read while compiling. A finished program does not depend on it: the flags only
// steer tokens and precedences, and char_syntax, which the matcher reads, is filled the same way
// for all flags.
int syntax_flags = 0;
// Starts at -1 so that the first call builds the tables even for flags 0.
int tables_built_for = -1;
unsigned char plain_ops[256];
unsigned char quoted_ops[256];
unsigned char char_syntax[256];
int precedences[Rnot_word_edge + 1];

void build_tables() {
    if (tables_built_for == syntax_flags) return;
    int f = syntax_flags;
    memset(char_syntax, 0, sizeof char_syntax);
    for (int c = 'a'; c <= 'z'; c++) char_syntax[c] |= kSyntaxWord;
    for (int c = 'A'; c <= 'Z'; c++) char_syntax[c] |= kSyntaxWord;
    for (int c = '0'; c <= '9'; c++) char_syntax[c] |= kSyntaxWord | kSyntaxDigit | kSyntaxHex;
    char_syntax['_'] |= kSyntaxWord;
    for (int c = '0'; c <= '7'; c++) char_syntax[c] |= kSyntaxOctal;
    for (int c = 'a'; c <= 'f'; c++) char_syntax[c] |= kSyntaxHex;
    for (int c = 'A'; c <= 'F'; c++) char_syntax[c] |= kSyntaxHex;
    for (int c = 9; c <= 13; c++) char_syntax[c] |= kSyntaxSpace;
    char_syntax[' '] |= kSyntaxSpace;

    memset(plain_ops, Rnormal, sizeof plain_ops);
    memset(quoted_ops, Rnormal, sizeof quoted_ops);
    // All ten quoted digits get the class here; \0 is refused later by compile_tokens.
    for (int c = '0'; c <= '9'; c++) quoted_ops[c] = Rmemory;
    plain_ops['\\'] = Rbackslash;
    plain_ops['.'] = Ranychar;
    plain_ops['^'] = Rline_start;
    plain_ops['$'] = Rline_end;
    plain_ops['['] = Rset;
    plain_ops['*'] = Rstar;
    if (f & KV_RE_SYNTAX_ESCAPED_PLUS_QM) {
        quoted_ops['+'] = Rplus;
        quoted_ops['?'] = Roptional;
    } else {
        plain_ops['+'] = Rplus;
        plain_ops['?'] = Roptional;
    }
    if (f & KV_RE_SYNTAX_NEWLINE_OR) plain_ops['\n'] = Ror;
    if (f & KV_RE_SYNTAX_PLAIN_VBAR)
        plain_ops['|'] = Ror;
    else
        quoted_ops['|'] = Ror;
    if (f & KV_RE_SYNTAX_PLAIN_PARENS) {
        plain_ops['('] = Ropen;
        plain_ops[')'] = Rclose;
    } else {
        quoted_ops['('] = Ropen;
        quoted_ops[')'] = Rclose;
    }
    // With escapes on, \v outside a set introduces a two-digit register number such as \v12. The
    // vertical tab of ansi_escape is then reached by \V, or inside a set.
    if (f & KV_RE_SYNTAX_ANSI_ESCAPES) quoted_ops['v'] = Rextended_memory;
    if (!(f & KV_RE_SYNTAX_NO_GNU_OPS)) {
        quoted_ops['w'] = Rword;
        quoted_ops['W'] = Rnot_word;
        quoted_ops['<'] = Rword_start;
        quoted_ops['>'] = Rword_end;
        // Since this entry is not Rnormal, \b outside a set is a word edge even when escapes are
        // on; inside a set, which does not use this table, it is a backspace.
        quoted_ops['b'] = Rword_edge;
        quoted_ops['B'] = Rnot_word_edge;
        quoted_ops['`'] = Rtext_start;
        quoted_ops['\''] = Rtext_end;
    }
    // A higher number binds tighter; single atoms and repeats have 4. The end and the closing
    // parenthesis are lowest, so they finish everything open before them.
    for (int &p : precedences) p = 4;
    precedences[Rend] = 0;
    precedences[Rclose] = 1;
    bool tight = (f & KV_RE_SYNTAX_TIGHT_VBAR) != 0;
    // Decides which side of | an anchor falls on. Normally ^a|b means (^a)|b, since the anchor's 3
    // binds tighter than the bar's 2. With the tight bar the numbers are 2 and 3, and the same
    // text means ^(a|b).
    precedences[Ror] = tight ? 3 : 2;
    precedences[Rline_start] = tight ? 2 : 3;
    precedences[Rline_end] = tight ? 2 : 3;
    tables_built_for = f;
}

/* ---- the compiler -------------------------------------------------------- */

constexpr int kMaxDepth = 99;
// Bounds the forward jumps waiting for a target at one time, over all open groups together. Each |
// adds one that stays until its alternation ends.
constexpr int kMaxPending = 100;

struct Compiler {
    const unsigned char *pat;
    int n;
    int i;
    const unsigned char *tr;
    // Owned by the compiler until it finishes; kv_regex_compile then hands it to the pattern or
    // frees it.
    unsigned char *buf;
    int used;
    int allocated;
    int depth;
    // Precedence of the token last handled at the current depth; comparing it with the next token
    // tells whether constructs begin or end.
    int level;
    // starts[d][l] is the code offset where the current construct of precedence l began inside d
    // open groups. An alternation reads it to find where its left side starts.
    int starts[kMaxDepth + 1][5];
    // The register of each open group, or -1 when all registers were taken; such a group still
    // groups but records nothing.
    int group_register[kMaxDepth + 1];
    // The offset before the group's opening mark, so that a repeat after the closing parenthesis
    // wraps the marks too.
    int group_start[kMaxDepth + 1];
    // Three parallel arrays describe the unfinished jumps at the ends of alternatives: where the
    // jump is, at which depth, and at which level its | stood.
    int pending_pos[kMaxPending];
    int pending_depth[kMaxPending];
    int pending_level[kMaxPending];
    int npending;
    // Starts at 1, because register 0 is the whole match.
    int next_register;
    int atom_start;
    // True at the start of the pattern and right after | or an opening parenthesis: there ^ is an
    // anchor and a repeat has nothing to apply to.
    bool context;
    int repeat_kind; /* the operator just applied to the atom, or 0 */
    bool uses_registers;
};

const char kEndsPrematurely[] = "Regular expression ends prematurely";
const char kBadlyPlacedSpecial[] = "Badly placed special character";
const char kBadRegister[] = "Bad match register number";
const char kBadHex[] = "Bad hexadecimal number";
const char kBadParen[] = "Badly placed parenthesis";
const char kOutOfMemory[] = "Out of memory";
const char kTooComplex[] = "Regular expression too complex";
const char kOptimization[] = "Optimization error";

unsigned char translated(const Compiler &c, unsigned char b) {
    // Pattern bytes are translated before they are classified, so the table can also change which
    // bytes act as operators.
    return c.tr != nullptr ? c.tr[b] : b;
}

/* Makes room for k more bytes; false when the buffer cannot grow. */
bool reserve(Compiler &c, int k) {
    // The buffer may move when it grows, so addresses inside it are good only until the next call;
    // the compiler keeps offsets instead.
    if (c.used + k <= c.allocated) return true;
    int size = c.allocated + 256;
    while (size < c.used + k) size += 256;
    unsigned char *p = (unsigned char *)kv_realloc(c.buf, (size_t)size);
    // On failure the old buffer is still in c and is freed by kv_regex_compile.
    if (p == nullptr) return false;
    c.buf = p;
    c.allocated = size;
    return true;
}

bool emit(Compiler &c, int b) {
    if (!reserve(c, 1)) return false;
    c.buf[c.used++] = (unsigned char)b;
    return true;
}

void store_jump(unsigned char *program, int at, int target) {
    // The offset counts from the byte after the instruction. A jump at 10 to target 4 stores 4 -
    // 13 = -9, as bytes 0xF7 and 0xFF; jump_target reads them back as -9 and returns 4.
    int offset = target - (at + 3);
    program[at + 1] = (unsigned char)(offset & 0xff);
    program[at + 2] = (unsigned char)((offset >> 8) & 0xff);
}

int jump_target(const unsigned char *program, int at) {
    int offset = (int16_t)(uint16_t)(program[at + 1] | (program[at + 2] << 8));
    return at + 3 + offset;
}

/* Opens a gap of k bytes at pos; the code after it moves as one block, so
 * jumps inside it keep their relative offsets. */
bool insert_gap(Compiler &c, int pos, int k) {
    if (!reserve(c, k)) return false;
    memmove(c.buf + pos + k, c.buf + pos, (size_t)(c.used - pos));
    c.used += k;
    // Only the pending positions are moved along. Callers fix up starts themselves and must fill
    // the gap, which still holds old bytes.
    for (int j = 0; j < c.npending; j++)
        if (c.pending_pos[j] >= pos) c.pending_pos[j] += k;
    return true;
}

/* Points every pending jump of the current depth made by an alternation
 * of a level above `above` at the current output position. */
void patch_pending(Compiler &c, int above) {
    int w = 0;
    for (int j = 0; j < c.npending; j++) {
        // Jumps of outer groups, and those of an alternation still going on, are kept. In a|b|c
        // the second | calls with above 2, so the first jump, of level 2, waits until the end and
        // both then lead there.
        if (c.pending_depth[j] == c.depth && c.pending_level[j] > above) {
            store_jump(c.buf, c.pending_pos[j], c.used);
            continue;
        }
        // Kept entries are packed towards the front in place; w never passes j, so nothing unread
        // is overwritten.
        c.pending_pos[w] = c.pending_pos[j];
        c.pending_depth[w] = c.pending_depth[j];
        c.pending_level[w] = c.pending_level[j];
        w++;
    }
    c.npending = w;
}

int hex_value(unsigned char b) {
    if (b >= '0' && b <= '9') return b - '0';
    if (b >= 'a' && b <= 'f') return b - 'a' + 10;
    if (b >= 'A' && b <= 'F') return b - 'A' + 10;
    return -1;
}

/* The byte an escape letter stands for when escapes are on; -1 for none;
 * -2 after an error (stored in *error). */
int ansi_escape(Compiler &c, unsigned char b, const char **error) {
    switch (b) {
    case 'a': case 'A': return 7;
    case 'b': case 'B': return 8;
    case 'f': case 'F': return 12;
    case 'n': case 'N': return 10;
    case 'r': case 'R': return 13;
    case 't': case 'T': return 9;
    case 'v': case 'V': return 11;
    case 'x': case 'X': {
        // Exactly two hex digits are needed and consumed: \x4A is 4 * 16 + 10 = 74. Callers pass
        // the letter already consumed, so c.i is at the first digit.
        if (c.n - c.i < 2) {
            *error = kEndsPrematurely;
            return -2;
        }
        int hi = hex_value(translated(c, c.pat[c.i]));
        int lo = hex_value(translated(c, c.pat[c.i + 1]));
        if (hi < 0 || lo < 0) {
            *error = kBadHex;
            return -2;
        }
        c.i += 2;
        return hi * 16 + lo;
    }
    default: return -1;
    }
}

/* The class of the token starting at pattern index j, without consuming
 * it (Rend at the end). */
int peek_class(const Compiler &c, int j) {
    if (j >= c.n) return Rend;
    unsigned char b = translated(c, c.pat[j]);
    if (plain_ops[b] != Rbackslash) return plain_ops[b];
    // A lone backslash at the end counts as an ordinary byte here; compile_tokens reports the
    // error when it gets there.
    if (j + 1 >= c.n) return Rnormal;
    return quoted_ops[translated(c, c.pat[j + 1])];
}

/* Reads one member byte of a set (an escape when escapes are on). */
int set_byte(Compiler &c, const char **error) {
    // The caller must have checked that a byte is left. A backslash is an ordinary member unless
    // escapes are on.
    unsigned char b = translated(c, c.pat[c.i++]);
    if (b == '\\' && (syntax_flags & KV_RE_SYNTAX_ANSI_ESCAPES)) {
        if (c.i >= c.n) {
            *error = kEndsPrematurely;
            return -2;
        }
        unsigned char e = translated(c, c.pat[c.i++]);
        int v = ansi_escape(c, e, error);
        if (v == -2) return -2;
        // An escape without a special meaning yields the byte itself, so with escapes on \] puts a
        // ] into the set.
        return v >= 0 ? v : e;
    }
    return b;
}

const char *compile_set(Compiler &c) {
    int at = c.used;
    // The whole instruction is reserved first, so the pointer bits stays good while the members
    // are read; nothing in the loop below grows the buffer.
    if (!reserve(c, 33)) return kOutOfMemory;
    c.buf[c.used++] = Cclass;
    memset(c.buf + c.used, 0, 32);
    c.used += 32;
    unsigned char *bits = c.buf + at + 1;
    bool complement = false;
    if (c.i < c.n && translated(c, c.pat[c.i]) == '^') {
        complement = true;
        c.i++;
    }
    bool first = true;
    const char *error = nullptr;
    for (;;) {
        if (c.i >= c.n) return kEndsPrematurely;
        // A ] directly after [ or [^ is a member, so the set ends at the first ] after at least
        // one member.
        if (!first && translated(c, c.pat[c.i]) == ']') {
            c.i++;
            break;
        }
        first = false;
        int lo = set_byte(c, &error);
        if (lo == -2) return error;
        int hi = lo;
        // A - makes a range only with another member after it; in [a-] the - stands for itself.
        if (c.i + 1 < c.n && translated(c, c.pat[c.i]) == '-' &&
            translated(c, c.pat[c.i + 1]) != ']') {
            c.i++;
            hi = set_byte(c, &error);
            if (hi == -2) return error;
        }
        // One bit per byte value: a is 97, so byte 12, bit 1. A reversed range such as z-a leaves
        // the loop at once and adds nothing.
        for (int v = lo; v <= hi; v++) bits[v >> 3] |= (unsigned char)(1 << (v & 7));
    }
    // Turning all the bits round puts newline into a complemented set too, unless it was listed.
    if (complement)
        for (int k = 0; k < 32; k++) bits[k] = (unsigned char)~bits[k];
    return nullptr;
}

/* An operator applied to an atom that already carries one: x** and x+?
 * and the like mean x*, x++ means x+, x?? means x?; rewriting the construct
 * keeps piles of operators from nesting loops inside loops. */
const char *stack_repeat(Compiler &c, int cls) {
    int a = c.atom_start;
    int prev = c.repeat_kind;
    // A star already covers any further operator, and repeating the same operator changes nothing.
    if (prev == Rstar || prev == cls) return nullptr;
    if (prev == Rplus) {
        /* Drop the leading Cdummy_failure_jump. */
        memmove(c.buf + a, c.buf + a + 3, (size_t)(c.used - a - 3));
        // What remains after the dummy jump is exactly the star form. The block moved as one, so
        // its relative jumps still hold; pending positions inside it must follow.
        c.used -= 3;
        for (int j = 0; j < c.npending; j++)
            if (c.pending_pos[j] > a) c.pending_pos[j] -= 3;
    } else {
        /* An optional becomes a star: loop back to its failure jump. */
        if (!reserve(c, 3)) return kOutOfMemory;
        // For a?* the optional is a failure jump at 0 to 5 and the byte test at 3. The loop jump
        // goes to 5, back to 0, and the failure jump now leads to 8, past it.
        int lj = c.used;
        c.buf[lj] = Cloop_jump;
        c.used += 3;
        store_jump(c.buf, lj, a);
        store_jump(c.buf, a, c.used);
    }
    c.repeat_kind = Rstar;
    return nullptr;
}

/* Wraps the code from the atom start to the end in a star, plus or
 * optional. */
const char *compile_repeat(Compiler &c, int cls) {
    int a = c.atom_start;
    int e = c.used;
    // An atom without code, such as an empty group opened after the registers ran out, has nothing
    // to repeat.
    if (a >= e) return nullptr;
    if (c.repeat_kind != 0) return stack_repeat(c, cls);
    // For a+ at offset 0 the gap of 6 gives: dummy jump at 0 to 6, failure jump at 3 to 11, the
    // byte test at 6, loop jump at 8 back to 3. A star or optional needs only the failure jump, so
    // 3 bytes.
    if (!insert_gap(c, a, cls == Rplus ? 6 : 3)) return kOutOfMemory;
    int fj = cls == Rplus ? a + 3 : a;
    c.buf[fj] = Cfailure_jump;
    if (cls == Roptional) {
        store_jump(c.buf, fj, c.used);
    } else {
        if (!reserve(c, 3)) return kOutOfMemory;
        int lj = c.used;
        c.buf[lj] = Cloop_jump;
        c.used += 3;
        store_jump(c.buf, lj, fj);
        store_jump(c.buf, fj, c.used);
        if (cls == Rplus) {
            c.buf[a] = Cdummy_failure_jump;
            // Enters the body past the failure jump, so the first round has no way to skip it;
            // that is what sets a plus apart from a star.
            store_jump(c.buf, a, a + 6);
        }
    }
    /* The construct now begins at a; no level may start inside it. */
    for (int l = 0; l < 5; l++)
        if (c.starts[c.depth][l] > a) c.starts[c.depth][l] = a;
    // Remembered so that an operator directly after this one is merged by stack_repeat instead of
    // wrapping the loop again.
    c.repeat_kind = cls;
    return nullptr;
}

const char *compile_alternation(Compiler &c) {
    int level = c.level;
    // The left side is whatever binds tighter than |, so it begins where the next higher level
    // began.
    int s = c.starts[c.depth][level + 1];
    if (c.npending >= kMaxPending) return kTooComplex;
    // a|b becomes: failure jump at 0 to 8, a at 3, jump at 5, b at 8, and the jump at 5 is later
    // pointed to 10. With a further |, the gap opens where the previous failure jump leads, so
    // that jump reaches the new failure jump and the alternatives form a chain.
    if (!insert_gap(c, s, 3)) return kOutOfMemory;
    c.buf[s] = Cfailure_jump;
    if (!reserve(c, 3)) return kOutOfMemory;
    int jump = c.used;
    c.buf[jump] = Cjump;
    // Placeholder offset; patch_pending fills in the target once the end of the alternation is
    // known.
    c.buf[jump + 1] = c.buf[jump + 2] = 0;
    c.used += 3;
    store_jump(c.buf, s, c.used);
    c.pending_pos[c.npending] = jump;
    c.pending_depth[c.npending] = c.depth;
    c.pending_level[c.npending] = level;
    c.npending++;
    // The next alternative starts here, so another | at this level wraps just that one.
    for (int l = level + 1; l < 5; l++) c.starts[c.depth][l] = c.used;
    return nullptr;
}

bool optimize(KvRegexPattern *p);

// Maps the classes whose instruction is a bare opcode. Cany is among them although it consumes a
// byte; the default serves Rnot_word_edge, the one other class the caller passes.
int zero_width_opcode(int cls) {
    switch (cls) {
    case Ranychar: return Cany;
    case Rline_start: return Cline_start;
    case Rline_end: return Cline_end;
    case Rtext_start: return Ctext_start;
    case Rtext_end: return Ctext_end;
    case Rword_start: return Cword_start;
    case Rword_end: return Cword_end;
    case Rword_edge: return Cword_edge;
    default: return Cnot_word_edge;
    }
}

const char *compile_tokens(Compiler &c) {
    const char *error = nullptr;
    for (;;) {
        int cls;
        int ch = 0;
        if (c.i >= c.n) {
            // The end is handled as a token of lowest precedence, so open alternations are closed
            // by the same code as before a parenthesis.
            cls = Rend;
        } else {
            ch = translated(c, c.pat[c.i++]);
            cls = plain_ops[ch];
            if (cls == Rbackslash) {
                if (c.i >= c.n) return kEndsPrematurely;
                ch = translated(c, c.pat[c.i++]);
                cls = quoted_ops[ch];
                // Only letters without a meaning in quoted_ops are tried as escapes, so the
                // operators win when both exist.
                if (cls == Rnormal && (syntax_flags & KV_RE_SYNTAX_ANSI_ESCAPES)) {
                    int v = ansi_escape(c, (unsigned char)ch, &error);
                    if (v == -2) return error;
                    if (v >= 0) ch = v;
                }
            }
        }
        /* Operators out of place are ordinary characters (or errors). */
        bool misplaced = false;
        if (cls == Rline_start) {
            // In a^b the ^ is a literal byte; in (^a) and x|^a it is an anchor.
            misplaced = !c.context;
        } else if (cls == Rline_end) {
            // A $ is an anchor only right before the end, a | or a closing parenthesis, which
            // takes a look at the next token without consuming it.
            int next = peek_class(c, c.i);
            misplaced = !(next == Rend || next == Ror || next == Rclose);
        } else if (cls == Rstar || cls == Rplus || cls == Roptional) {
            // With nothing before it to repeat, as in *a, the operator is a literal byte, or an
            // error under strict syntax.
            misplaced = c.context;
        }
        if (misplaced) {
            if (syntax_flags & KV_RE_SYNTAX_STRICT_OPS) return kBadlyPlacedSpecial;
            cls = Rnormal;
        }
        if (cls == Rclose && c.depth == 0) return kBadParen;

        int p = precedences[cls];
        if (p > c.level) {
            // Going up, constructs of all the levels in between begin at this offset.
            for (int l = c.level + 1; l < 5; l++) c.starts[c.depth][l] = c.used;
            c.level = p;
        } else if (p < c.level) {
            // Going down, tighter constructs end here, so the jumps of their alternations get this
            // offset as target. This comes before the token's own code, so for a closing
            // parenthesis they land on the group's end mark.
            c.level = p;
            patch_pending(c, p);
        }

        int here = c.used;
        switch (cls) {
        case Rnormal:
            c.atom_start = here;
            if (!emit(c, Cchar) || !emit(c, ch)) return kOutOfMemory;
            break;
        case Ranychar:
        case Rline_start:
        case Rline_end:
        case Rtext_start:
        case Rtext_end:
        case Rword_start:
        case Rword_end:
        case Rword_edge:
        case Rnot_word_edge: {
            c.atom_start = here;
            if (!emit(c, zero_width_opcode(cls))) return kOutOfMemory;
            break;
        }
        case Rword:
        case Rnot_word:
            c.atom_start = here;
            if (!emit(c, cls == Rword ? Csyntax : Cnot_syntax) || !emit(c, kSyntaxWord))
                return kOutOfMemory;
            break;
        case Rset:
            c.atom_start = here;
            if ((error = compile_set(c)) != nullptr) return error;
            break;
        case Rstar:
        case Rplus:
        case Roptional:
            if ((error = compile_repeat(c, cls)) != nullptr) return error;
            break;
        case Ror:
            if ((error = compile_alternation(c)) != nullptr) return error;
            break;
        case Rmemory:
            if (ch == '0') return kBadRegister;
            c.atom_start = here;
            // The number is not compared with the groups opened so far; a reference to a register
            // that is not set simply fails when matching.
            if (!emit(c, Cbackref) || !emit(c, ch - '0')) return kOutOfMemory;
            c.uses_registers = true;
            break;
        case Rextended_memory: {
            // Two digits are required, so register 7 is written \v07; \v00 is refused because
            // register 0 is not a group.
            if (c.n - c.i < 2) return kBadRegister;
            unsigned char d1 = translated(c, c.pat[c.i]);
            unsigned char d2 = translated(c, c.pat[c.i + 1]);
            if (!(char_syntax[d1] & kSyntaxDigit) || !(char_syntax[d2] & kSyntaxDigit))
                return kBadRegister;
            int r = (d1 - '0') * 10 + (d2 - '0');
            if (r < 1) return kBadRegister;
            c.i += 2;
            c.atom_start = here;
            if (!emit(c, Cbackref) || !emit(c, r)) return kOutOfMemory;
            c.uses_registers = true;
            break;
        }
        case Ropen: {
            if (c.depth >= kMaxDepth) return kTooComplex;
            int reg = -1;
            // Groups beyond the last register are still compiled, just without marks.
            if (c.next_register < KV_RE_NREGS) {
                reg = c.next_register++;
                if (!emit(c, Cgroup_start) || !emit(c, reg)) return kOutOfMemory;
                c.uses_registers = true;
            }
            c.depth++;
            c.group_register[c.depth] = reg;
            c.group_start[c.depth] = here;
            // Offsets inside the group start after its opening mark, so an alternation in the
            // group inserts its failure jump behind the mark, not in front of it.
            for (int l = 0; l < 5; l++) c.starts[c.depth][l] = c.used;
            c.level = 0;
            break;
        }
        case Rclose: {
            int reg = c.group_register[c.depth];
            int start = c.group_start[c.depth];
            c.depth--;
            // Back in the outer depth the closed group counts as one atom. Level 4 is what the
            // opening parenthesis had set there, so the saved starts still fit.
            c.level = 4;
            if (reg >= 0 && (!emit(c, Cgroup_end) || !emit(c, reg))) return kOutOfMemory;
            // A repeat that follows wraps the marks together with the body, so the registers
            // describe the last round.
            c.atom_start = start;
            break;
        }
        case Rend:
            if (c.depth > 0) return kBadParen;
            if (!emit(c, Csucceed)) return kOutOfMemory;
            return nullptr;
        default:
            return kOptimization;
        }
        c.context = cls == Ror || cls == Ropen;
        // Only an operator directly after another one is stacked; any other token starts afresh.
        if (cls != Rstar && cls != Rplus && cls != Roptional) c.repeat_kind = 0;
    }
}

/* ---- instruction lengths, the first-byte map and the optimiser ---------- */

int instruction_length(int op) {
    switch (op) {
    case Cclass: return 33;
    case Cchar:
    case Cgroup_start:
    case Cgroup_end:
    case Cbackref:
    case Csyntax:
    case Cnot_syntax: return 2;
    case Cjump:
    case Cloop_jump:
    case Cfailure_jump:
    case Cfailure_update:
    case Cdummy_failure_jump:
    case Crepeat1: return 3;
    // Zero marks an unknown opcode. Code that walks a program must test for it, since adding 0
    // would never advance.
    default: return op <= kLastOpcode ? 1 : 0;
    }
}

// Group marks count as zero width too: they record a position but consume no byte.
bool zero_width(int op) {
    switch (op) {
    case Cline_start:
    case Cline_end:
    case Ctext_start:
    case Ctext_end:
    case Cword_start:
    case Cword_end:
    case Cword_edge:
    case Cnot_word_edge:
    case Cgroup_start:
    case Cgroup_end: return true;
    default: return false;
    }
}

/* Marks in map every byte that can start a match of the code at start;
 * *can_be_null gets the empty-match class.  False with SystemError set on
 * an unknown opcode (or when no memory is left). */
bool first_bytes(const unsigned char *program, int used, int start, unsigned char *map,
                 int *can_be_null) {
    memset(map, 0, 256);
    *can_be_null = 0;
    unsigned char *visited = (unsigned char *)kv_malloc((size_t)used + 1);
    // Each offset is expanded once and adds at most one entry, so the program length plus the
    // start entry is enough room.
    int *todo = (int *)kv_malloc(sizeof(int) * ((size_t)used + 1));
    if (visited == nullptr || todo == nullptr) {
        kv_free(visited);
        kv_free(todo);
        KvErr_OutOfMemory();
        return false;
    }
    memset(visited, 0, (size_t)used + 1);
    int ntodo = 0;
    todo[ntodo++] = start;
    bool ok = true;
    while (ok && ntodo > 0) {
        // Follows one path through the code and puts the other branch of each fork aside. No
        // recursion is involved, and the visited marks end paths that loop back.
        int pos = todo[--ntodo];
        for (;;) {
            if (pos < 0 || pos >= used) {
                KvErr_RaiseText(KvExc_SystemError, "Unknown regex opcode: memory corrupted?");
                ok = false;
                break;
            }
            if (visited[pos]) break;
            visited[pos] = 1;
            int op = program[pos];
            bool stop = true;
            switch (op) {
            case Csucceed:
            // The match could be empty from here on, whatever byte comes next, so class 1 tells
            // the searcher to ignore the map. A back reference is included because its group may
            // have matched nothing.
            case Cbackref: *can_be_null = 1; break;
            case Cline_end:
                // The end of a line is before a newline or at the end of the subject. Class 2
                // stands for the latter: the map is still good, but the end position must be tried
                // too.
                map['\n'] = 1;
                if (*can_be_null == 0) *can_be_null = 2;
                break;
            case Cline_start:
            case Ctext_start:
            case Ctext_end:
            case Cword_start:
            case Cword_end:
            case Cword_edge:
            case Cnot_word_edge:
                /* A test that may hold at the end of the subject too: the
                 * searcher must still try the end position. */
                memset(map, 1, 256);
                // Class 1 is the stronger statement and must not be lowered to 2.
                if (*can_be_null == 0) *can_be_null = 2;
                break;
            case Cclass:
                for (int b = 0; b < 256; b++)
                    if (program[pos + 1 + (b >> 3)] & (1 << (b & 7))) map[b] = 1;
                break;
            case Cchar: map[program[pos + 1]] = 1; break;
            case Cany:
                for (int b = 0; b < 256; b++)
                    if (b != '\n') map[b] = 1;
                break;
            case Csyntax:
            case Cnot_syntax:
                for (int b = 0; b < 256; b++)
                    if (((char_syntax[b] & program[pos + 1]) != 0) == (op == Csyntax)) map[b] = 1;
                break;
            case Cgroup_start:
            case Cgroup_end:
                pos += 2;
                stop = false;
                break;
            case Cjump:
            case Cloop_jump:
            case Cdummy_failure_jump:
                // For a plus this goes straight into the body, as its first round cannot be
                // skipped.
                pos = jump_target(program, pos);
                stop = false;
                break;
            case Cfailure_jump:
                // Both ways are possible from here: the body now, the exit later from the list.
                todo[ntodo++] = jump_target(program, pos);
                pos += 3;
                stop = false;
                break;
            case Cfailure_update:
            case Crepeat1:
                // The optimised loop jumps either leave the loop, at the next instruction, or run
                // the body again.
                todo[ntodo++] = pos + 3;
                pos = jump_target(program, pos);
                stop = false;
                break;
            default:
                KvErr_RaiseText(KvExc_SystemError, "Unknown regex opcode: memory corrupted?");
                ok = false;
                break;
            }
            if (stop) break;
        }
    }
    kv_free(visited);
    kv_free(todo);
    return ok;
}

/* The bytes the consuming instruction at pos can match, into map. */
void consumed_bytes(const unsigned char *program, int pos, unsigned char *map) {
    memset(map, 0, 256);
    int op = program[pos];
    for (int b = 0; b < 256; b++) {
        bool in;
        switch (op) {
        case Cclass: in = (program[pos + 1 + (b >> 3)] & (1 << (b & 7))) != 0; break;
        case Cchar: in = b == program[pos + 1]; break;
        case Cany: in = b != '\n'; break;
        case Csyntax: in = (char_syntax[b] & program[pos + 1]) != 0; break;
        // Stands for Cnot_syntax: callers pass only instructions accepted by single_byte_op.
        default: in = (char_syntax[b] & program[pos + 1]) == 0; break;
        }
        map[b] = in;
    }
}

bool single_byte_op(int op) {
    return op == Cclass || op == Cchar || op == Cany || op == Csyntax || op == Cnot_syntax;
}

/* Rewrites the loop jump at q. */
bool optimize_loop(unsigned char *program, int used, int q) {
    int fj = jump_target(program, q);
    if (fj < 0 || fj >= used) {
        KvErr_RaiseText(KvExc_SystemError, "Regex VM jump out of bounds (failure_jump opt)");
        return false;
    }
    // The plain jump is correct for every loop, so each early return below that gives true leaves
    // full backtracking in place.
    program[q] = Cjump;
    if (program[fj] != Cfailure_jump) return true;
    unsigned char follow[256];
    int null_class;
    if (!first_bytes(program, used, q + 3, follow, &null_class)) return false;
    // If what follows can match nothing, or is a test, a shorter run of the loop may be the one
    // that succeeds, so its points must be kept.
    if (null_class != 0) return true;
    int body = fj + 3;
    int first = -1;
    // The body has to be a straight line of byte tests and zero-width steps; only then is the
    // first byte test the place where each round begins.
    for (int pos = body; pos < q;) {
        int op = program[pos];
        int len = instruction_length(op);
        if (len == 0) return false;
        if (zero_width(op)) {
        } else if (single_byte_op(op)) {
            if (first < 0) first = pos;
        } else {
            return true; /* a jump, a back reference: keep full backtracking */
        }
        pos += len;
    }
    if (first < 0) return true;
    unsigned char starts[256];
    consumed_bytes(program, first, starts);
    // A byte that both continues the loop and starts the rest makes giving back necessary. In a*b
    // the sets are {a} and {b}, so the loop is rewritten; in a*ab both contain a and it stays a
    // plain jump.
    for (int b = 0; b < 256; b++)
        if (starts[b] && follow[b]) return true;
    // A body of one byte test can be run in a tight scan; a longer one, such as (ab)* before c,
    // has its failure point updated in each round.
    bool single = first == body && body + instruction_length(program[body]) == q;
    program[q] = single ? Crepeat1 : Cfailure_update;
    // The target changes from the failure jump to the body, since the new opcodes look after the
    // loop's failure point themselves.
    store_jump(program, q, body);
    return true;
}

bool optimize(KvRegexPattern *p) {
    for (int pos = 0; pos < p->used;) {
        int op = p->program[pos];
        int len = instruction_length(op);
        if (len == 0) return false;
        // The jump is rewritten in place and keeps its three bytes, so len is still right
        // afterwards. An inner loop ends earlier in the code and is therefore handled before the
        // loop around it.
        if (op == Cloop_jump && !optimize_loop(p->program, p->used, pos)) return false;
        pos += len;
    }
    return true;
}

/* ---- the matcher ----------------------------------------------------------- */

enum EntryKind { kFailurePoint, kDummyPoint, kRegisterSave };

// A dummy point uses only the two serials. It marks the first round of a plus, gives no place to
// resume, and is passed over when backtracking.
struct Entry {
    int kind;
    int a; /* failure point: target; register save: register */
    int b; /* failure point: position; register save: old start */
    int c; /* failure point: serial; register save: old end */
    int d; /* failure point: serial of the one below; register save: old marker */
};

/* Far beyond any sensible match; reaching it counts as running out of
 * memory rather than letting a runaway pattern take all the host has. */
constexpr int kMaxEntries = 1 << 22;

// The first 256 entries need no allocation. items may point into the object itself, so it must not
// be copied.
struct FailureStack {
    Entry local[256];
    Entry *items = local;
    int top = 0;
    int capacity = 256;
    ~FailureStack() {
        if (items != local) kv_free(items);
    }
    bool push(const Entry &e) {
        if (top == capacity) {
            // Doubling from 256 reaches this cap exactly, after 14 steps; a full stack of that
            // size ends the match with an out-of-memory error.
            if (capacity >= kMaxEntries) {
                KvErr_OutOfMemory();
                return false;
            }
            int size = capacity * 2;
            Entry *p = (Entry *)kv_malloc(sizeof(Entry) * (size_t)size);
            if (p == nullptr) {
                KvErr_OutOfMemory();
                return false;
            }
            memcpy(p, items, sizeof(Entry) * (size_t)top);
            if (items != local) kv_free(items);
            items = p;
            capacity = size;
        }
        items[top++] = e;
        return true;
    }
};

bool jump_ok(const KvRegexPattern *p, int target, const char *which) {
    if (target >= 0 && target < p->used) return true;
    KvErr_RaiseFormatted(KvExc_SystemError, "Regex VM jump out of bounds (%s)", which);
    return false;
}

/* Without back references, whether the code at (failure jump, position)
 * can lead to success depends on nothing else: a state reached a second
 * time has already been explored (and failed, or the match would be over)
 * or is being explored on a path that came round without consuming.  The
 * memo of visited states turns patterns of nested loops, which would take
 * time exponential in their nesting, into polynomial work.  It starts only
 * after many failure jumps, so that ordinary matches never pay for it, and
 * stays off when its bitmap would be too large. */
constexpr long kMemoAfter = 4096;
// This many bits take 32 MiB.
constexpr long kMemoMaxBits = 1L << 28;

// A search shares one memo between all its starting positions. That is sound because the keys are
// absolute positions and the outcome of a state does not depend on where the attempt began.
struct VisitMemo {
    long count = 0;
    bool off = false;
    int *slot = nullptr;          /* per program byte: failure jump index or -1 */
    unsigned char *bits = nullptr; /* slot * (len + 1) + position */
    int width = 0;
    ~VisitMemo() {
        kv_free(slot);
        kv_free(bits);
    }
    /* 1 when (pc, pos) was seen before, 0 otherwise, -1 on no memory. */
    int visit(const KvRegexPattern *p, int pc, int pos, int len) {
        if (bits == nullptr) {
            // The first 4095 calls just count. States seen before the bitmap exists are not in it
            // and may be explored once more, which costs time but does not change the result.
            if (off || ++count < kMemoAfter) return 0;
            slot = (int *)kv_malloc(sizeof(int) * (size_t)p->used);
            if (slot == nullptr) {
                KvErr_OutOfMemory();
                return -1;
            }
            int jumps = 0;
            for (int at = 0; at < p->used;) {
                int op = p->program[at];
                int n = instruction_length(op);
                if (n == 0) break;
                // Argument bytes get -1 as well, so the table has a defined value for each byte of
                // the instructions walked.
                for (int k = 0; k < n && at + k < p->used; k++) slot[at + k] = -1;
                if (op == Cfailure_jump) slot[at] = jumps++;
                at += n;
            }
            // One more than the length, because the position after the last byte is a valid state.
            width = len + 1;
            // Three failure jumps over 1000 bytes need 3 * 1001 = 3003 bits, or 376 bytes. The
            // state of the jump numbered 2 at position 5 is bit 2 * 1001 + 5 = 2007.
            long total = (long)jumps * width;
            if (total > kMemoMaxBits) {
                // bits stays null, so later calls return 0 at the first test and the match goes on
                // without a memo.
                off = true;
                return 0;
            }
            bits = (unsigned char *)kv_malloc((size_t)(total / 8 + 1));
            if (bits == nullptr) {
                KvErr_OutOfMemory();
                return -1;
            }
            memset(bits, 0, (size_t)(total / 8 + 1));
        }
        int index = slot[pc];
        if (index < 0 || pos < 0 || pos >= width) return 0;
        long bit = (long)index * width + pos;
        unsigned char mask = (unsigned char)(1 << (bit & 7));
        if (bits[bit >> 3] & mask) return 1;
        // Marked on the first visit already, before the outcome is known: if the match comes back
        // here, the earlier visit has either failed or is still under way.
        bits[bit >> 3] |= mask;
        return 0;
    }
};

bool has_backref(const KvRegexPattern *p) {
    for (int at = 0; at < p->used;) {
        int op = p->program[at];
        if (op == Cbackref) return true;
        int n = instruction_length(op);
        // An unknown opcode is answered as if it were a back reference, which keeps the memo off
        // for a program that cannot be walked.
        if (n == 0) return true;
        at += n;
    }
    return false;
}

} // namespace

int kv_regex_set_syntax(int flags) {
    int old = syntax_flags;
    syntax_flags = flags;
    // Rebuilt at once, so the tables agree with the flags before the next pattern is compiled.
    build_tables();
    return old;
}

int kv_regex_get_syntax(void) {
    return syntax_flags;
}

void kv_regex_release(KvRegexPattern *pattern) {
    kv_free(pattern->program);
    // The fields are reset so that the freed program cannot be reached through the pattern.
    // translate is left alone because it is borrowed.
    pattern->program = nullptr;
    pattern->used = pattern->allocated = 0;
}

const char *kv_regex_compile(const unsigned char *pat, int len, const unsigned char *translate,
                             KvRegexPattern *pattern) {
    // Overwrites the structure without freeing anything, so it must not own a program at this
    // point. It also clears fastmap_ready, which makes the first search build the map.
    memset(pattern, 0, sizeof *pattern);
    pattern->translate = translate;
    build_tables();
    Compiler *c = (Compiler *)kv_malloc(sizeof(Compiler));
    if (c == nullptr) return kOutOfMemory;
    memset(c, 0, sizeof *c);
    c->pat = pat;
    c->n = len;
    c->tr = translate;
    c->buf = (unsigned char *)kv_malloc(256);
    c->allocated = c->buf != nullptr ? 256 : 0;
    c->next_register = 1;
    c->context = true;
    const char *error = c->buf == nullptr ? kOutOfMemory : compile_tokens(*c);
    if (error == nullptr) {
        // The buffer changes owner here; from now on kv_regex_release frees it.
        pattern->program = c->buf;
        pattern->used = c->used;
        pattern->allocated = c->allocated;
        pattern->uses_registers = c->uses_registers;
        pattern->num_registers = c->next_register;
        if (!optimize(pattern)) {
            // The caller learns of the failure through the returned text, so an exception left by
            // the optimiser is dropped to avoid reporting twice.
            KvErr_Discard();
            kv_regex_release(pattern);
            error = kOptimization;
        }
    } else {
        kv_free(c->buf);
    }
    kv_free(c);
    return error;
}

namespace {

// Runs the program from one position and returns the match length, -1 for no match, or -2 with an
// exception set. Failed tests fall through to the loop at the end, which resumes at the newest
// failure point.
int match_at(KvRegexPattern *p, const unsigned char *s, int len, int pos, KvRegexRegisters *regs,
             VisitMemo *memo) {
    const unsigned char *program = p->program;
    const unsigned char *tr = p->translate;
    int start_pos = pos;
    int start[KV_RE_NREGS], end[KV_RE_NREGS], marker[KV_RE_NREGS];
    for (int r = 0; r < KV_RE_NREGS; r++) start[r] = end[r] = -1, marker[r] = 0;
    FailureStack stack;
    // serial names the newest point on the stack, with 0 for none, and next_serial never hands out
    // a number twice. As the markers start at 0 too, a register changed before the first point is
    // not saved: there is nothing to go back to.
    int serial = 0, next_serial = 0;
    int pc = 0;
#define TR(b) (tr != nullptr ? tr[(unsigned char)(b)] : (unsigned char)(b))
#define WORD(b) ((char_syntax[TR(b)] & kSyntaxWord) != 0)
#define SAVE(r)                                                                                    \
    do {                                                                                           \
        if (marker[r] != serial) {                                                                 \
            if (!stack.push(Entry{kRegisterSave, r, start[r], end[r], marker[r]})) return -2;      \
            marker[r] = serial;                                                                    \
        }                                                                                          \
    } while (0)
    for (;;) {
        // Checked before each instruction, so a program that runs off its end stops with an error
        // instead of reading beyond it.
        if (pc < 0 || pc >= p->used) {
            KvErr_RaiseText(KvExc_SystemError, "Unknown regex opcode: memory corrupted?");
            return -2;
        }
        int op = program[pc];
        bool ok = true;
        switch (op) {
        case Csucceed:
            if (regs != nullptr) {
                regs->start[0] = start_pos;
                regs->end[0] = pos;
                for (int r = 1; r < KV_RE_NREGS; r++) {
                    // Both ends must be set. A group that was opened but not closed on the
                    // successful path is reported as unset.
                    bool set = r < p->num_registers && start[r] >= 0 && end[r] >= 0;
                    regs->start[r] = set ? start[r] : -1;
                    regs->end[r] = set ? end[r] : -1;
                }
            }
            return pos - start_pos;
        case Cline_start:
            // Position 0 is the start of the whole subject, not of the search, so matching from a
            // later offset still sees the byte before it.
            ok = pos == 0 || s[pos - 1] == '\n';
            pc++;
            break;
        case Cline_end:
            ok = pos == len || s[pos] == '\n';
            pc++;
            break;
        case Cclass: {
            if (pos < len) {
                unsigned char b = TR(s[pos]);
                ok = (program[pc + 1 + (b >> 3)] & (1 << (b & 7))) != 0;
            } else {
                ok = false;
            }
            // pos advances even when the test failed; that does no harm, because backtracking
            // either replaces pos or ends the match.
            pos++;
            pc += 33;
            break;
        }
        case Cchar:
            ok = pos < len && TR(s[pos]) == program[pc + 1];
            pos++;
            pc += 2;
            break;
        case Cany:
            ok = pos < len && TR(s[pos]) != '\n';
            pos++;
            pc++;
            break;
        case Cgroup_start: {
            int r = program[pc + 1];
            // The old values must go on the stack before the register changes, or backtracking
            // could not bring them back.
            SAVE(r);
            start[r] = pos;
            pc += 2;
            break;
        }
        case Cgroup_end: {
            int r = program[pc + 1];
            SAVE(r);
            end[r] = pos;
            pc += 2;
            break;
        }
        case Cbackref: {
            int r = program[pc + 1];
            pc += 2;
            // Fails for a register that is unset, and for a group that is open again while its end
            // still dates from an earlier round.
            if (r >= KV_RE_NREGS || start[r] < 0 || end[r] < start[r]) {
                ok = false;
                break;
            }
            int n = end[r] - start[r];
            // Compared with what is left of the subject before any byte is read.
            if (n > len - pos) {
                ok = false;
                break;
            }
            for (int k = 0; k < n && ok; k++) ok = TR(s[start[r] + k]) == TR(s[pos + k]);
            pos += n;
            break;
        }
        case Cjump:
        case Cloop_jump: {
            int target = jump_target(program, pc);
            if (!jump_ok(p, target, "Cjump")) return -2;
            pc = target;
            break;
        }
        case Cfailure_jump: {
            int target = jump_target(program, pc);
            if (!jump_ok(p, target, "Cfailure_jump")) return -2;
            /* A failure point for this target at this very position means
             * a loop came round without consuming anything: that path ends
             * here, the point already on the stack covers the exit. */
            for (int k = stack.top - 1; k >= 0; k--) {
                const Entry &e = stack.items[k];
                if (e.kind != kFailurePoint) continue;
                // Older points are at the same or an earlier position, so the first different one
                // ends the search.
                if (e.b != pos) break;
                if (e.a == target) {
                    ok = false;
                    break;
                }
            }
            if (!ok) break;
            if (memo != nullptr) {
                int seen = memo->visit(p, pc, pos, len);
                if (seen < 0) return -2;
                if (seen) {
                    ok = false;
                    break;
                }
            }
            // The new point becomes the current one and remembers the serial below it in d, so
            // popping it restores the state. A fresh serial also makes each register be saved
            // again when it next changes.
            int id = ++next_serial;
            if (!stack.push(Entry{kFailurePoint, target, pos, id, serial})) return -2;
            serial = id;
            pc += 3;
            break;
        }
        case Cdummy_failure_jump: {
            int next = pc + 3;
            // The dummy jump makes sense only in front of a loop's failure jump, whose exit is
            // checked here too before the body is entered.
            if (next >= p->used || program[next] != Cfailure_jump ||
                !(jump_target(program, next) >= 0 && jump_target(program, next) < p->used)) {
                KvErr_RaiseText(KvExc_SystemError,
                                "Regex VM jump out of bounds (Cdummy_failure_jump failuredest)");
                return -2;
            }
            int target = jump_target(program, pc);
            if (!jump_ok(p, target, "Cdummy_failure_jump code")) return -2;
            int id = ++next_serial;
            // Gives the first round of a plus an entry of its own, so that Crepeat1 finds one to
            // remove just as it does in a star.
            if (!stack.push(Entry{kDummyPoint, 0, 0, id, serial})) return -2;
            serial = id;
            pc = target;
            break;
        }
        case Cfailure_update: {
            int target = jump_target(program, pc);
            if (!jump_ok(p, target, "Cfailure_jump")) return -2;
            int exit = pc + 3;
            int f = stack.top - 1;
            while (f >= 0 && stack.items[f].kind == kRegisterSave) f--;
            // The point found must be this loop's own, recognised by its exit target. After the
            // first round of a plus there is a dummy point instead, and the other branch pushes a
            // real one.
            if (f >= 0 && stack.items[f].kind == kFailurePoint && stack.items[f].a == exit) {
                /* The register saves made since the loop's failure point
                 * go below it: they belong to the point under it now, and
                 * one that point already has is dropped. */
                Entry point = stack.items[f];
                int below = point.d;
                int w = f;
                for (int k = f + 1; k < stack.top; k++) {
                    Entry e = stack.items[k];
                    marker[e.a] = below;
                    // With no point below there is nothing to restore to, and a save whose old
                    // marker equals below repeats one made under that point.
                    if (below == 0 || e.d == below) continue;
                    stack.items[w++] = e;
                }
                // The loop keeps a single failure point that moves along: for (ab)*c on ababc its
                // position goes 0, 2, 4 instead of leaving three points behind.
                point.b = pos;
                // Under a new serial the next round saves its registers again, with the values
                // that hold at this position.
                point.c = ++next_serial;
                stack.items[w++] = point;
                stack.top = w;
                serial = point.c;
            } else {
                int id = ++next_serial;
                if (!stack.push(Entry{kFailurePoint, exit, pos, id, serial})) return -2;
                serial = id;
            }
            pc = target;
            break;
        }
        case Crepeat1: {
            int body = jump_target(program, pc);
            if (!jump_ok(p, body, "Crepeat1")) return -2;
            int bop = program[body];
            // Runs through all further bytes at once without pushing anything. For a*b on aaab the
            // body matched the first a, this loop moves pos from 1 to 3, and b is tried there.
            while (pos < len) {
                unsigned char b = TR(s[pos]);
                bool in;
                switch (bop) {
                case Cclass: in = (program[body + 1 + (b >> 3)] & (1 << (b & 7))) != 0; break;
                case Cchar: in = b == program[body + 1]; break;
                case Cany: in = b != '\n'; break;
                case Csyntax: in = (char_syntax[b] & program[body + 1]) != 0; break;
                case Cnot_syntax: in = (char_syntax[b] & program[body + 1]) == 0; break;
                default: in = false; break;
                }
                if (!in) break;
                pos++;
            }
            /* No giving back is ever needed: the loop's own point goes. */
            if (stack.top > 0 && stack.items[stack.top - 1].kind != kRegisterSave) {
                // The entry is the star's failure point or the dummy point of a plus; removing it
                // makes the one below current again.
                serial = stack.items[stack.top - 1].d;
                stack.top--;
            }
            pc += 3;
            break;
        }
        case Ctext_start:
            ok = pos == 0;
            pc++;
            break;
        case Ctext_end:
            ok = pos == len;
            pc++;
            break;
        case Cword_start:
            // The length test comes first, so s[pos] is not read at the end, and the test for
            // position 0 guards s[pos - 1] in the same way.
            ok = pos < len && WORD(s[pos]) && (pos == 0 || !WORD(s[pos - 1]));
            pc++;
            break;
        case Cword_end:
            ok = pos > 0 && WORD(s[pos - 1]) && (pos == len || !WORD(s[pos]));
            pc++;
            break;
        case Cword_edge:
            // Both ends of the subject count as edges, whatever byte stands there and even for an
            // empty subject. Cnot_word_edge is the exact opposite and fails at both ends.
            ok = pos == 0 || pos == len || WORD(s[pos - 1]) != WORD(s[pos]);
            pc++;
            break;
        case Cnot_word_edge:
            ok = pos != 0 && pos != len && WORD(s[pos - 1]) == WORD(s[pos]);
            pc++;
            break;
        case Csyntax:
        case Cnot_syntax:
            ok = pos < len &&
                 ((char_syntax[TR(s[pos])] & program[pc + 1]) != 0) == (op == Csyntax);
            pos++;
            pc += 2;
            break;
        default:
            KvErr_RaiseText(KvExc_SystemError, "Unknown regex opcode: memory corrupted?");
            return -2;
        }
        if (ok) continue;
        /* Back to the newest failure point with a position. */
        for (;;) {
            // No point is left, so every way from this starting position has been tried.
            if (stack.top == 0) return -1;
            Entry e = stack.items[--stack.top];
            if (e.kind == kRegisterSave) {
                // Saves are undone newest first, so by the time a failure point is reached the
                // registers have the values they had when it was pushed.
                start[e.a] = e.b;
                end[e.a] = e.c;
                marker[e.a] = e.d;
                continue;
            }
            serial = e.d;
            // A dummy point offers no other way, so the search goes further down the stack.
            if (e.kind == kDummyPoint) continue;
            pc = e.a;
            pos = e.b;
            break;
        }
    }
#undef SAVE
#undef WORD
#undef TR
}

} // namespace

int kv_regex_match(KvRegexPattern *p, const unsigned char *s, int len, int pos,
                   KvRegexRegisters *regs) {
    VisitMemo memo;
    // Tries this one position without the first-byte map. The memo is left out when there are back
    // references, because the outcome then also depends on the registers.
    return match_at(p, s, len, pos, regs, has_backref(p) ? nullptr : &memo);
}

int kv_regex_search(KvRegexPattern *p, const unsigned char *s, int len, int start, int range,
                    KvRegexRegisters *regs) {
    VisitMemo memo_store;
    VisitMemo *memo = has_backref(p) ? nullptr : &memo_store;
    if (!p->fastmap_ready) {
        // Built by the first search and kept in the pattern, so later searches skip this step;
        // matching at a fixed position does not need it.
        if (!first_bytes(p->program, p->used, 0, p->fastmap, &p->can_be_null)) return -2;
        p->fastmap_ready = true;
        // Looks at the first instruction only. A pattern such as ^a|b starts with a failure jump,
        // so it gets 0 and is tried everywhere the map allows.
        p->anchor = p->used > 0 && p->program[0] == Cline_start   ? 1
                    : p->used > 0 && p->program[0] == Ctext_start ? 2
                                                                  : 0;
    }
    const unsigned char *tr = p->translate;
    // When an empty match is possible before any byte, the map cannot rule out a position.
    bool use_map = p->can_be_null != 1;
    if (p->anchor == 2) {
        // The start of the text is position 0 alone, so a search from anywhere else cannot
        // succeed, and from 0 a single attempt is enough.
        if (start != 0) return -1;
        range = 0;
    }
    // The sign of range gives the direction and its size the number of further starts: start 5
    // with range -3 tries 5, 4, 3 and 2, and range 0 tries just one.
    int step = range >= 0 ? 1 : -1;
    int left = range >= 0 ? range : -range;
    for (int pos = start;; pos += step, left--) {
        if (left < 0 || pos < 0 || pos > len) return -1;
        if (use_map) {
            if (pos < len) {
                unsigned char b = tr != nullptr ? tr[s[pos]] : s[pos];
                // The map holds translated bytes, so the subject byte is translated before the
                // lookup. continue still runs the loop's step, so pos and left both move on.
                if (!p->fastmap[b]) continue;
            } else if (p->can_be_null == 0) {
                // At the end no byte is left for a pattern that needs one. Going forward that
                // settles it; going backward, earlier positions remain.
                if (step > 0) return -1;
                continue;
            }
        }
        // A line anchor can hold only at 0 or after a newline, so other positions are skipped
        // without starting the matcher.
        if (p->anchor == 1 && pos > 0 && s[pos - 1] != '\n') continue;
        int r = match_at(p, s, len, pos, regs, memo);
        if (r >= 0) return pos;
        // An error ends the search at once, while -1 only means that the next position is tried.
        if (r == -2) return -2;
    }
}
