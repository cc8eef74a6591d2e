/* The pcre engine: a pattern parser building a small syntax tree, a code
 * generator turning the tree into a flat program, and a backtracking
 * machine running the program.
 *
 * Invariants of a compiled KvPcre: `magic` is kMagic; the program ends in
 * OP_MATCH; every jump target lies inside the program; register slots
 * 0 .. 2*(groups+1)-1 hold capture offsets and the slots after them hold the
 * repeat counters.  The machine records every register change on its choice
 * stack (a RESTORE entry), so backtracking past a change undoes it.  An
 * unlimited repeat of a group that could match the empty string is refused
 * at compile time and every other repeat is bounded by its counter (at most
 * kRepeatCap), so no loop of the machine can run forever without
 * consuming; the step and stack budgets bound the rest. */
#include "modules/pcre_engine.h"

#include <ctype.h>
#include <string.h>

#include <new>

#include "kavra/kavra.h"

namespace {

// Stamped into a KvPcre by kvpcre_compile; kvpcre_exec, kvpcre_info and kvpcre_study compare it
// before they use any other field.
constexpr unsigned kMagic = 0x50435245u;
// Serves both as the ceiling for written counts and as the stored maximum of an unlimited repeat:
// {40000} is clamped to 32767, and * is kept as 0 to 32767.
constexpr int kRepeatCap = 32767;
// Also bounds the capture registers: 99 groups and the whole match take 2 * 100 = 200 slots.
constexpr int kMaxGroups = 99;
// Limits recursion on the C stack. parse_group re-enters itself through parse_alternatives, and
// nullable, first_bytes, gen and the nested runs for lookaheads all go as deep as the groups do.
constexpr int kMaxNesting = 199;
// The part of the step budget that does not depend on the subject length; kvpcre_exec adds the
// square of the length.
constexpr long kStepBase = 20000000L;
// Counts entries, not bytes. An Entry is three ints, so with four-byte ints a full stack holds
// 48,000,000 bytes.
constexpr int kMaxStack = 4000000;

/* A growable array on the interpreter's heap; push reports failure. */
template <class T> struct Vec {
    // The block is moved bytewise when it grows, so T must be plain data, and a reference into d
    // is stale after a push. That is why the tree and the program link by index.
    T *d = nullptr;
    int n = 0;
    int cap = 0;
    Vec() = default;
    // Two Vecs sharing one block would both free it, so copying is ruled out.
    Vec(const Vec &) = delete;
    Vec &operator=(const Vec &) = delete;
    ~Vec() { kv_free(d); }
    bool reserve(int want) {
        if (want <= cap) return true;
        // Capacity starts at 16 and doubles, so a want of 17 gives 32 and a long run of pushes
        // moves the block only rarely.
        int c = cap ? cap : 16;
        while (c < want)
            c *= 2;
        T *nd = (T *)kv_realloc(d, sizeof(T) * (size_t)c);
        // d and cap are changed only after the allocation succeeded, so a failed growth leaves the
        // array as it was.
        if (nd == nullptr) return false;
        d = nd;
        cap = c;
        return true;
    }
    bool push(const T &v) {
        if (n == cap && !reserve(n + 1)) return false;
        d[n++] = v;
        return true;
    }
    // The index is not checked; callers keep it in 0 .. n-1.
    T &operator[](int i) { return d[i]; }
    const T &operator[](int i) const { return d[i]; }
};

struct ByteSet {
    // One bit for each of the 256 byte values: byte c is bit c & 31 of word c >> 5. For 'a' (97)
    // that is bit 1 of word 3. c must lie in 0 .. 255, so subject and pattern bytes are read as
    // unsigned char.
    uint32_t w[8];
    void clear() { memset(w, 0, sizeof w); }
    void fill() { memset(w, 0xff, sizeof w); }
    void add(int c) { w[c >> 5] |= 1u << (c & 31); }
    bool has(int c) const { return (w[c >> 5] >> (c & 31)) & 1u; }
    void merge(const ByteSet &o) {
        for (int i = 0; i < 8; i++)
            w[i] |= o.w[i];
    }
    void invert() {
        for (int i = 0; i < 8; i++)
            w[i] = ~w[i];
    }
};

/* ---- character tables ---------------------------------------------------- */

inline bool is_digit(int c) { return c >= '0' && c <= '9'; }
inline bool is_octal(int c) { return c >= '0' && c <= '7'; }
inline bool is_space(int c) { return (c >= 9 && c <= 13) || c == ' '; }
inline bool is_letter(int c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
inline bool is_word(int c) { return is_letter(c) || is_digit(c) || c == '_'; }
inline bool is_hex(int c) { return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
// Valid only for a c that passed is_hex. OR with 0x20 folds upper case to lower: 'B' (66) becomes
// 98, and 98 - 97 + 10 is 11.
inline int hex_value(int c) { return is_digit(c) ? c - '0' : (c | 0x20) - 'a' + 10; }
inline int lower(int c) { return (c >= 'A' && c <= 'Z') ? c + 32 : c; }
// Handles ASCII letters only and returns anything else unchanged, so adding the result to a set is
// harmless for a non-letter.
inline int other_case(int c) {
    if (c >= 'A' && c <= 'Z') return c + 32;
    if (c >= 'a' && c <= 'z') return c - 32;
    return c;
}
// isalnum follows the C locale in force at the call. For \w that is compile time, when
// add_class_escape freezes the answer into a set; for \b it is match time, through word_at.
inline bool is_word_locale(int c) { return isalnum(c) || c == '_'; }

/* ---- syntax tree --------------------------------------------------------- */

enum NodeType { N_CHAR, N_ANY, N_CLASS, N_ASSERT, N_BACKREF, N_GROUP, N_ALT, N_REPEAT };
enum AssertKind { A_BOL, A_EOL, A_SOS, A_EOS, A_WORDB, A_NWORDB };
enum GroupKind { G_PLAIN, G_LOOK, G_NLOOK, G_ATOMIC };

// Children form a linked list by index, -1 meaning none. A GROUP holds one ALT for each branch, an
// ALT holds its items in order, and a REPEAT holds a single operand: a|bc is GROUP(ALT(a), ALT(b,
// c)).
struct Node {
    int type;
    int a; /* byte, class index, assert kind, group number, repeat minimum */
    int b; /* group kind, repeat maximum */
    bool greedy;
    int first; /* first child (alternatives of a group, items of an ALT, operand) */
    int last;
    int next; /* next sibling */
};

/* ---- program ------------------------------------------------------------- */

enum Op : uint8_t {
    OP_CHAR, OP_CHARI, OP_ANY, OP_ANYNL, OP_CLASS, OP_BOL, OP_MBOL, OP_EOL, OP_MEOL, OP_EOLEND,
    OP_SOS, OP_EOS, OP_WORDB, OP_NWORDB, OP_SAVE, OP_SPLIT, OP_JMP, OP_CINIT, OP_REPEAT, OP_CINC,
    OP_BACKREF, OP_LOOK, OP_NLOOK, OP_ATOMIC, OP_SUCCEED, OP_MATCH
};

struct Inst {
    uint8_t op;
    uint8_t flag; /* greedy (REPEAT), caseless (BACKREF), locale (WORDB) */
    // The meaning depends on op. SPLIT goes to a and leaves b as the choice; REPEAT holds counter
    // register, minimum, maximum and exit in a to d; CINC holds the register and the loop head.
    // Targets are indexes into the program.
    int a, b, c, d;
};

} // namespace

// Owns code and classes, which are separate heap blocks released by kvpcre_free. Matching only
// reads the struct; everything that changes during a match lives in Machine.
struct KvPcre {
    unsigned magic;
    int options;
    int groups;
    int top_backref;
    // Capture slots plus one counter for each loop the generator emitted; kvpcre_exec allocates
    // this many ints for a search.
    int nregs;
    bool anchored;
    bool has_first; /* first_set is exact: a match must start with one of its bytes */
    // Such a pattern may match without consuming a byte, even at the end of the subject, so
    // skipping ahead by first byte is ruled out for it.
    bool nullable;
    bool line_start; /* a match can only start at the start or after a newline */
    ByteSet first_set;
    Inst *code;
    int ncode;
    ByteSet *classes;
    int nclasses;
};

struct KvPcreExtra {
    int unused;
};

namespace {

/* ---- parser -------------------------------------------------------------- */

struct Parser {
    const unsigned char *pat;
    int len;
    int p = 0;
    // Grows while parsing when an option setting such as (?i) is met, so only the value after a
    // whole parse is final.
    int options;
    int groups = 0;
    int top_backref = 0;
    // Where the highest numbered reference stands. A reference may come before its group, so its
    // existence can be judged only after the parse, and the error then needs this offset.
    int backref_offset = 0;
    int depth = 0;
    // Set only when a setting adds a bit that options did not have yet. A new parse that starts
    // with those bits leaves it false, which ends the loop in kvpcre_compile.
    bool option_seen = false;
    KvObject *dict;
    const char *err = nullptr;
    int erroffset = 0;
    Vec<Node> nodes;
    Vec<ByteSet> classes;

    // Keeps the first error only, so outer levels that fail in turn cannot replace the precise
    // message. It returns false so that bool functions can return the call itself; functions that
    // give a node return -1 instead.
    bool fail(const char *m, int at) {
        if (err == nullptr) {
            err = m;
            erroffset = at;
        }
        return false;
    }
    // Returns the index of the new node, or -1 with the error recorded. The push may move the
    // array, so no Node reference may be held across this call.
    int new_node(int type, int a = 0, int b = 0) {
        Node n = {type, a, b, true, -1, -1, -1};
        if (!nodes.push(n)) {
            fail("failed to get memory", p);
            return -1;
        }
        return nodes.n - 1;
    }
    // last makes adding constant in time. The child must not be in another list yet, because its
    // next field is what links it here.
    void append(int parent, int child) {
        Node &pa = nodes[parent];
        if (pa.first < 0)
            pa.first = child;
        else
            nodes[pa.last].next = child;
        pa.last = child;
    }
    bool verbose() const { return (options & KVPCRE_EXTENDED) != 0; }
    void skip_verbose() {
        if (!verbose()) return;
        while (p < len) {
            if (is_space(pat[p]))
                p++;
            else if (pat[p] == '#') {
                // Stops on the newline and leaves it to the outer loop, which skips it as white
                // space. A comment without a newline runs to the end of the pattern.
                while (p < len && pat[p] != '\n')
                    p++;
            } else
                break;
        }
    }

    /* A well-formed count {n}, {n,} or {n,m} at p; fills min/max (max -1 for
     * unlimited) and the offset after it. */
    bool count_at(int at, int *min, int *max, int *after) {
        if (at >= len || pat[at] != '{') return false;
        int q = at + 1;
        // A digit is required, so {,5} and {x} are no counts; no error is raised and the brace is
        // parsed as a plain character.
        if (q >= len || !is_digit(pat[q])) return false;
        long n = 0;
        while (q < len && is_digit(pat[q])) {
            // Once n has passed the cap, further digits are read but no longer added, so a long
            // number cannot overflow. The largest value reached is 327679, from 32767 followed by
            // a 9.
            if (n <= kRepeatCap) n = n * 10 + (pat[q] - '0');
            q++;
        }
        long m = n;
        if (q < len && pat[q] == ',') {
            q++;
            if (q < len && is_digit(pat[q])) {
                m = 0;
                while (q < len && is_digit(pat[q])) {
                    if (m <= kRepeatCap) m = m * 10 + (pat[q] - '0');
                    q++;
                }
            } else
                m = -1;
        }
        // The out parameters are written only after the closing brace is seen, so a false result
        // leaves them untouched.
        if (q >= len || pat[q] != '}') return false;
        *min = n > kRepeatCap ? kRepeatCap : (int)n;
        *max = m > kRepeatCap ? kRepeatCap : (int)m;
        *after = q + 1;
        return true;
    }
    // Looks ahead only: p stays where it is, and the count values are thrown away.
    bool quantifier_at(int at) {
        int a = 0, b = 0, c = 0;
        if (at >= len) return false;
        int ch = pat[at];
        return ch == '*' || ch == '+' || ch == '?' || count_at(at, &a, &b, &c);
    }

    /* Escape kinds returned by escape(). */
    enum { E_BYTE, E_BACKREF, E_ASSERT, E_CLASS };
    /* p is just after the backslash.  E_CLASS values: 'd' 'D' 's' 'S' 'w'
     * 'W'; E_ASSERT values: AssertKind. */
    bool escape(bool in_class, int *kind, int *value) {
        if (p >= len) return fail("\\ at end of pattern", p);
        int c = pat[p++];
        *kind = E_BYTE;
        switch (c) {
        case 'a': *value = 7; return true;
        case 'f': *value = 12; return true;
        case 'n': *value = 10; return true;
        case 'r': *value = 13; return true;
        case 't': *value = 9; return true;
        case 'v': *value = 11; return true;
        case 'd': case 'D': case 's': case 'S': case 'w': case 'W':
            *kind = E_CLASS;
            *value = c;
            return true;
        case 'b':
            // Inside a class a word boundary makes no sense, so \b is the backspace byte there.
            if (in_class) {
                *value = 8;
                return true;
            }
            *kind = E_ASSERT;
            *value = A_WORDB;
            return true;
        case 'A': case 'B': case 'Z':
            if (in_class) return fail("invalid escape sequence in character class", p);
            *kind = E_ASSERT;
            *value = c == 'A' ? A_SOS : c == 'B' ? A_NWORDB : A_EOS;
            return true;
        case 'x': {
            int v = 0;
            // Takes every hex digit that follows and keeps the low eight bits: \x141 goes through
            // 1, 0x14 and 0x141 and ends as 0x41, which is 'A'. With no digit the byte is 0.
            while (p < len && is_hex(pat[p]))
                v = (v * 16 + hex_value(pat[p++])) & 255;
            *value = v;
            return true;
        }
        case '0': {
            int v = 0;
            // At most two more octal digits belong to the escape: \012 is byte 10, and in \0123
            // the 3 is a character of its own.
            for (int i = 0; i < 2 && p < len && is_octal(pat[p]); i++)
                v = v * 8 + (pat[p++] - '0');
            *value = v;
            return true;
        }
        default:
            break;
        }
        if (c >= '1' && c <= '9') {
            // A class has no back references. \8 and \9 are the digits themselves, and the others
            // start an octal number of up to three digits: \101 is 65, 'A'.
            if (in_class) {
                if (!is_octal(c)) {
                    *value = c;
                    return true;
                }
                int v = c - '0';
                for (int i = 0; i < 2 && p < len && is_octal(pat[p]); i++)
                    v = v * 8 + (pat[p++] - '0');
                *value = v & 255;
                return true;
            }
            // Three octal digits are a byte and anything shorter is a reference, so \101 is 'A'
            // while \10 followed by a letter refers to group 10. Both lookaheads need the length
            // check first.
            if (is_octal(c) && p + 1 < len && is_octal(pat[p]) && is_octal(pat[p + 1])) {
                int v = (c - '0') * 64 + (pat[p] - '0') * 8 + (pat[p + 1] - '0');
                p += 2;
                *value = v & 255;
                return true;
            }
            int n = c - '0';
            // A reference takes two digits at most: \199 is group 19 followed by a literal 9.
            if (p < len && is_digit(pat[p])) n = n * 10 + (pat[p++] - '0');
            if (n > 243) return fail("back reference too big", p);
            *kind = E_BACKREF;
            *value = n;
            if (n > top_backref) {
                top_backref = n;
                backref_offset = p;
            }
            return true;
        }
        // Under KVPCRE_EXTRA a letter other than X that has no meaning above is refused. Otherwise
        // the character stands for itself, which is how \. and \* become literals.
        if (is_letter(c) && (options & KVPCRE_EXTRA)) {
            if (c != 'X') return fail("unrecognized character follows \\", p);
            if (in_class) return fail("invalid escape sequence in character class", p);
        }
        *value = c;
        return true;
    }

    void add_class_escape(ByteSet &set, int which) {
        // The escape is built in a set of its own so that the inversion for \D, \S and \W touches
        // this escape alone and not the members the class already has.
        ByteSet s;
        s.clear();
        for (int c = 0; c < 256; c++) {
            bool in = (which == 'd' || which == 'D')   ? is_digit(c)
                      : (which == 's' || which == 'S') ? is_space(c)
                      : (options & KVPCRE_LOCALE)      ? is_word_locale(c)
                                                       : is_word(c);
            if (in) s.add(c);
        }
        if (which == 'D' || which == 'S' || which == 'W') s.invert();
        set.merge(s);
    }

    int add_class(const ByteSet &set) {
        if (!classes.push(set)) {
            fail("failed to get memory", p);
            return -1;
        }
        return classes.n - 1;
    }

    /* p is just after '['. */
    int parse_class() {
        // Offset of the '[', so that a class that is never closed is reported where it began.
        int start = p - 1;
        ByteSet set;
        set.clear();
        bool negate = false;
        if (p < len && pat[p] == '^') {
            negate = true;
            p++;
        }
        bool first = true;
        for (;;) {
            if (p >= len) {
                fail("missing terminating ] for character class", start);
                return -1;
            }
            int c = pat[p];
            // A ']' in first place, also after '^', is a member and not the end: []a] holds ']'
            // and 'a'.
            if (c == ']' && !first) {
                p++;
                break;
            }
            first = false;
            int lo;
            p++;
            if (c == '\\') {
                int kind, value;
                if (!escape(true, &kind, &value)) return -1;
                if (kind == E_CLASS) {
                    // An escape such as \d adds many bytes at once and cannot start a range, so
                    // the range test below is skipped.
                    add_class_escape(set, value);
                    continue;
                }
                lo = value;
            } else
                lo = c;
            int hi = lo;
            // The '-' forms a range only when something other than ']' follows it; in [a-] it is
            // left for the next turn and becomes a member.
            if (p + 1 < len && pat[p] == '-' && pat[p + 1] != ']') {
                // Remembered so that p can go back to the '-' when a class escape follows. hi then
                // stays equal to lo, and [a-\d] ends up as 'a', '-' and the digits.
                int save = p;
                p++;
                int d = pat[p++];
                bool range = true;
                if (d == '\\') {
                    int kind, value;
                    if (!escape(true, &kind, &value)) return -1;
                    if (kind == E_CLASS) {
                        /* "a-\d": the '-' is literal */
                        p = save;
                        range = false;
                    } else
                        hi = value;
                } else
                    hi = d;
                if (range && hi < lo) {
                    fail("range out of order in character class", p);
                    return -1;
                }
            }
            for (int x = lo; x <= hi; x++) {
                set.add(x);
                if (options & KVPCRE_CASELESS) set.add(other_case(x));
            }
        }
        // Must come after the other case of each byte was added: a caseless [^a] leaves out both
        // 'a' and 'A'.
        if (negate) set.invert();
        int idx = add_class(set);
        if (idx < 0) return -1;
        return new_node(N_CLASS, idx);
    }

    /* A group name at p, ended by `end`; the offsets of the name. */
    bool parse_name(int end, int *from, int *to) {
        *from = p;
        if (p >= len) return fail("unterminated (?P identifier", p);
        // An empty name fails here as well, since its end mark is neither a letter nor an
        // underscore.
        if (!is_letter(pat[p]) && pat[p] != '_')
            return fail("(?P identifier must start with a letter or underscore", p);
        while (p < len && pat[p] != end) {
            if (!is_word(pat[p])) return fail("illegal character in (?P identifier", p);
            p++;
        }
        if (p >= len) return fail("unterminated (?P identifier", p);
        *to = p;
        // Steps over the end mark. *to is the offset of that mark, so the name is to - from bytes
        // long.
        p++;
        return true;
    }

    /* p is just after '('.  Returns a node, -1 on error, -2 for a comment or
     * an option setting (no node). */
    int parse_group() {
        int open = p - 1;
        // Checked before the group is entered, so the recursion itself never goes deeper than the
        // limit.
        if (depth + 1 > kMaxNesting) {
            fail("too many sets of parentheses", open);
            return -1;
        }
        int kind = G_PLAIN;
        int number = 0;
        if (p < len && pat[p] == '?') {
            p++;
            // -1 stands for a pattern that ends after "(?". It matches none of the branches, and
            // the option branch at the end reports the missing parenthesis.
            int c = p < len ? pat[p] : -1;
            if (c == ':') {
                p++;
            } else if (c == '=') {
                kind = G_LOOK;
                p++;
            } else if (c == '!') {
                kind = G_NLOOK;
                // Without KVPCRE_EXTRA the '>' falls through to the option letters and is refused
                // there.
                p++;
            } else if (c == '>' && (options & KVPCRE_EXTRA)) {
                kind = G_ATOMIC;
                p++;
            } else if (c == '#') {
                while (p < len && pat[p] != ')')
                    p++;
                if (p >= len) {
                    fail("missing ) after comment", open);
                    return -1;
                }
                p++;
                return -2;
            } else if (c == 'P') {
                p++;
                int d = p < len ? pat[p] : -1;
                if (d == '<') {
                    p++;
                    int from, to;
                    if (!parse_name('>', &from, &to)) return -1;
                    // The number is taken at the opening parenthesis, before the contents are
                    // parsed, so an outer group always has a lower number than the groups inside
                    // it.
                    if (++groups > kMaxGroups) {
                        fail("too many capturing parenthesized sub-patterns", p);
                        return -1;
                    }
                    number = groups;
                    if (dict != nullptr) {
                        KvObject *key = string_from_size((const char *)pat + from, to - from);
                        KvObject *val = key ? int_from_long(number) : nullptr;
                        // The references to key and val are dropped whatever the result is; either
                        // may be null if its creation failed.
                        int r = (key && val) ? dict_set_item(dict, key, val) : -1;
                        KV_XDECREF(key);
                        KV_XDECREF(val);
                        if (r < 0) {
                            // The failure is reported through err, so the pending interpreter
                            // error is dropped and does not surface later in some unrelated call.
                            KvErr_Discard();
                            fail("exception raised", p);
                            return -1;
                        }
                    }
                } else if (d == '=') {
                    p++;
                    int from, to;
                    if (!parse_name(')', &from, &to)) return -1;
                    KvObject *found = nullptr;
                    // A name is looked up at once, so it must be in dict when the reference is
                    // read; a numbered reference such as \2 may point forward instead. Without a
                    // dict the error below is the outcome.
                    if (dict != nullptr) {
                        KvObject *key = string_from_size((const char *)pat + from, to - from);
                        if (key == nullptr) {
                            KvErr_Discard();
                            fail("exception raised", p);
                            return -1;
                        }
                        found = dict_get_item(dict, key);
                        KV_DECREF(key);
                        // A null result with no pending error means that the name is not there;
                        // with one, the error is dropped and the name treated the same way.
                        if (found == nullptr && KvErr_Pending()) KvErr_Discard();
                    }
                    if (found == nullptr || !KvInt_Check(found)) {
                        fail("?P= group identifier isn't defined", p);
                        return -1;
                    }
                    int n = (int)int_as_long(found);
                    if (n > top_backref) {
                        top_backref = n;
                        backref_offset = p;
                    }
                    // parse_name has already consumed the ')', so the reference is complete and no
                    // group is opened.
                    return new_node(N_BACKREF, n);
                } else {
                    fail("unknown after (?P", p);
                    return -1;
                }
            } else {
                // The letters are collected first and take effect only once the ')' is found.
                int set = 0;
                while (p < len && pat[p] != ')') {
                    switch (pat[p]) {
                    case 'i': set |= KVPCRE_CASELESS; break;
                    case 'm': set |= KVPCRE_MULTILINE; break;
                    case 's': set |= KVPCRE_DOTALL; break;
                    case 'x': set |= KVPCRE_EXTENDED; break;
                    case 'L': set |= KVPCRE_LOCALE; break;
                    default:
                        fail("unrecognized character after (?", p);
                        return -1;
                    }
                    p++;
                }
                if (p >= len) {
                    fail("missing )", p);
                    return -1;
                }
                p++;
                // Options can only be switched on. Repeating a letter that is already in force
                // changes nothing and asks for no further parse.
                if ((options | set) != options) {
                    options |= set;
                    option_seen = true;
                }
                return -2;
            }
        } else {
            if (++groups > kMaxGroups) {
                fail("too many capturing parenthesized sub-patterns", p);
                return -1;
            }
            number = groups;
        }
        int g = new_node(N_GROUP, number, kind);
        if (g < 0) return -1;
        depth++;
        // Returns with p on the ')' or at the end of the pattern; the two are told apart below.
        bool ok = parse_alternatives(g);
        depth--;
        if (!ok) return -1;
        if (p >= len || pat[p] != ')') {
            fail("missing )", p);
            return -1;
        }
        p++;
        return g;
    }

    /* Items up to '|', ')' or the end, appended to a new ALT node. */
    int parse_sequence() {
        int alt = new_node(N_ALT);
        if (alt < 0) return -1;
        for (;;) {
            skip_verbose();
            if (p >= len) break;
            int c = pat[p];
            if (c == '|' || c == ')') break;
            int item;
            bool repeatable = true;
            // Catches a quantifier with nothing before it, as in *a or (+b). A '{' that starts no
            // well-formed count passes and becomes a literal.
            if (c == '*' || c == '+' || c == '?' || quantifier_at(p)) {
                fail("nothing to repeat", p);
                return -1;
            }
            p++;
            switch (c) {
            case '^':
                item = new_node(N_ASSERT, A_BOL);
                // An assertion consumes nothing, so repeating it is refused further down.
                repeatable = false;
                break;
            case '$':
                item = new_node(N_ASSERT, A_EOL);
                repeatable = false;
                break;
            case '.': item = new_node(N_ANY); break;
            case '[': item = parse_class(); break;
            case '(':
                item = parse_group();
                // No node means nothing to repeat either: in a(?#x)* the star is met at the top of
                // the loop and refused.
                if (item == -2) continue;
                break;
            case '\\': {
                int kind, value;
                if (!escape(false, &kind, &value)) return -1;
                if (kind == E_BYTE)
                    item = new_node(N_CHAR, value);
                else if (kind == E_BACKREF)
                    item = new_node(N_BACKREF, value);
                else if (kind == E_ASSERT) {
                    item = new_node(N_ASSERT, value);
                    repeatable = false;
                } else {
                    ByteSet s;
                    s.clear();
                    add_class_escape(s, value);
                    int idx = add_class(s);
                    item = idx < 0 ? -1 : new_node(N_CLASS, idx);
                }
                break;
            }
            default: item = new_node(N_CHAR, c); break;
            }
            if (item < 0) return -1;
            skip_verbose();
            if (quantifier_at(p)) {
                int qat = p;
                if (!repeatable) {
                    fail("nothing to repeat", p);
                    return -1;
                }
                // The one-byte quantifiers end at p + 1; count_at moves after past the closing
                // brace.
                int min = 0, max = 0, after = p + 1;
                int q = pat[p];
                if (q == '*') {
                    min = 0, max = -1, after = p + 1;
                } else if (q == '+') {
                    min = 1, max = -1, after = p + 1;
                } else if (q == '?') {
                    min = 0, max = 1, after = p + 1;
                } else
                    count_at(p, &min, &max, &after);
                p = after;
                // max is still -1 for an unlimited repeat here, and the first test keeps that from
                // being taken as smaller than min.
                if (max >= 0 && max < min) {
                    fail("numbers out of order in {} quantifier", p);
                    return -1;
                }
                bool greedy = true;
                // The '?' must follow directly. In extended mode a space before it makes it a
                // second quantifier, which is refused below.
                if (p < len && pat[p] == '?') {
                    greedy = false;
                    p++;
                }
                // Refuses (a|)* but lets (a|){0,5} through, since there the count ends the loop.
                // Single bytes are never empty, and a repeated back reference is stopped by the
                // cap.
                if (max < 0 && nodes[item].type == N_GROUP && nullable(item)) {
                    fail("operand of unlimited repeat could match the empty string", qat);
                    return -1;
                }
                skip_verbose();
                // Quantifiers do not stack: a{2}{3} is an error and has to be written (?:a{2}){3}.
                if (quantifier_at(p)) {
                    fail("nothing to repeat", p);
                    return -1;
                }
                int r = new_node(N_REPEAT, min, max < 0 ? kRepeatCap : max);
                if (r < 0) return -1;
                // The node is reached by index after new_node returned, because the array may have
                // moved.
                nodes[r].greedy = greedy;
                nodes[r].first = nodes[r].last = item;
                item = r;
            }
            append(alt, item);
        }
        return alt;
    }

    bool parse_alternatives(int group) {
        for (;;) {
            int alt = parse_sequence();
            if (alt < 0) return false;
            // An empty branch still gives an ALT, one without items, so a| has two branches and
            // the second matches the empty string.
            append(group, alt);
            if (p < len && pat[p] == '|') {
                p++;
                continue;
            }
            return true;
        }
    }

    // Tells whether node n may match without consuming. The answer leans to true: a back reference
    // counts as empty because its group may have captured nothing.
    bool nullable(int n) const {
        const Node &nd = nodes[n];
        switch (nd.type) {
        case N_CHAR: case N_ANY: case N_CLASS: return false;
        case N_ASSERT: case N_BACKREF: return true;
        case N_REPEAT: return nd.a == 0 || nullable(nd.first);
        case N_ALT:
            // Items follow each other, so one that must consume settles it; an ALT without items
            // is empty.
            for (int c = nd.first; c >= 0; c = nodes[c].next)
                if (!nullable(c)) return false;
            return true;
        case N_GROUP:
            if (nd.b == G_LOOK || nd.b == G_NLOOK) return true;
            // Branches are choices, so a single one that can be empty is enough.
            for (int c = nd.first; c >= 0; c = nodes[c].next)
                if (nullable(c)) return true;
            return false;
        }
        return true;
    }

    /* Adds the bytes that can begin a match of node n to set; false when
     * that cannot be decided (a back reference comes first). */
    bool first_bytes(int n, ByteSet &set) const {
        const Node &nd = nodes[n];
        switch (nd.type) {
        case N_CHAR:
            set.add(nd.a);
            if (options & KVPCRE_CASELESS) set.add(other_case(nd.a));
            return true;
        case N_ANY: {
            ByteSet s;
            s.fill();
            set.merge(s);
            return true;
        }
        case N_CLASS: set.merge(classes[nd.a]); return true;
        // Adds nothing, as an assertion consumes no byte; being nullable, it makes the ALT loop go
        // on to the next item. Ignoring its condition can only leave the set too large, which
        // costs time but loses no match.
        case N_ASSERT: return true;
        case N_BACKREF: return false;
        case N_REPEAT: return nd.b == 0 || first_bytes(nd.first, set);
        case N_ALT:
            for (int c = nd.first; c >= 0; c = nodes[c].next) {
                // Goes on as long as the items can be empty: for a*bc it adds 'a', then 'b', and
                // stops there because b must consume.
                if (!first_bytes(c, set)) return false;
                if (!nullable(c)) return true;
            }
            return true;
        case N_GROUP:
            if (nd.b == G_LOOK || nd.b == G_NLOOK) return true;
            for (int c = nd.first; c >= 0; c = nodes[c].next)
                if (!first_bytes(c, set)) return false;
            return true;
        }
        return false;
    }
};

/* ---- code generation ----------------------------------------------------- */

struct Generator {
    const Parser &ps;
    Vec<Inst> code;
    int nregs;
    bool ok = true;

    // Counters are numbered from just behind the capture slots: with two groups these are 0 to 5
    // and the first counter is register 6.
    explicit Generator(const Parser &p) : ps(p), nregs(2 * (p.groups + 1)) {}

    // Returns the index of the instruction so that its target can be filled in later. After a
    // failed push that index belongs to another instruction, so ok must be tested before patching.
    int emit(uint8_t op, int a = 0, int b = 0, int c = 0, int d = 0, uint8_t flag = 0) {
        Inst in = {op, flag, a, b, c, d};
        if (!code.push(in)) ok = false;
        return code.n - 1;
    }
    // Lays the branches out one after another, each but the last behind a SPLIT and followed by a
    // JMP to the end. Starting at 0, a|b gives 0 SPLIT 1,3; 1 CHAR a; 2 JMP 4; 3 CHAR b. Earlier
    // branches are tried first.
    void gen_alternatives(int group) {
        Vec<int> jumps;
        for (int alt = ps.nodes[group].first; alt >= 0 && ok; alt = ps.nodes[alt].next) {
            bool last = ps.nodes[alt].next < 0;
            int split = last ? -1 : emit(OP_SPLIT);
            if (split >= 0) code[split].a = code.n;
            for (int it = ps.nodes[alt].first; it >= 0 && ok; it = ps.nodes[it].next)
                gen(it);
            if (!last) {
                if (!jumps.push(emit(OP_JMP))) ok = false;
                if (ok) code[split].b = code.n;
            }
        }
        // The common end is known only now, so the jumps collected on the way get their target
        // here.
        for (int i = 0; i < jumps.n && ok; i++)
            code[jumps[i]].a = code.n;
    }
    void gen(int n) {
        if (!ok) return;
        const Node &nd = ps.nodes[n];
        // These are the options after the whole parse, so a setting at the end of the pattern also
        // governs what stands before it.
        int opts = ps.options;
        switch (nd.type) {
        case N_CHAR:
            // The letter is stored in lower case and the machine lowers the subject byte, so both
            // sides must stay folded the same way. Other bytes have no case and use the plain
            // comparison.
            if ((opts & KVPCRE_CASELESS) && is_letter(nd.a))
                emit(OP_CHARI, lower(nd.a));
            else
                emit(OP_CHAR, nd.a);
            break;
        case N_ANY: emit((opts & KVPCRE_DOTALL) ? OP_ANYNL : OP_ANY); break;
        case N_CLASS: emit(OP_CLASS, nd.a); break;
        case N_ASSERT:
            switch (nd.a) {
            case A_BOL: emit((opts & KVPCRE_MULTILINE) ? OP_MBOL : OP_BOL); break;
            case A_EOL:
                // MULTILINE is tested first and therefore wins when DOLLAR_ENDONLY is given as
                // well.
                emit((opts & KVPCRE_MULTILINE)        ? OP_MEOL
                     : (opts & KVPCRE_DOLLAR_ENDONLY) ? OP_EOLEND
                                                      : OP_EOL);
                break;
            case A_SOS: emit(OP_SOS); break;
            case A_EOS: emit(OP_EOS); break;
            case A_WORDB: emit(OP_WORDB, 0, 0, 0, 0, (opts & KVPCRE_LOCALE) ? 1 : 0); break;
            default: emit(OP_NWORDB, 0, 0, 0, 0, (opts & KVPCRE_LOCALE) ? 1 : 0); break;
            }
            break;
        case N_BACKREF: emit(OP_BACKREF, nd.a, 0, 0, 0, (opts & KVPCRE_CASELESS) ? 1 : 0); break;
        case N_GROUP:
            if (nd.b == G_PLAIN) {
                // Group k keeps its start in slot 2k and its end in slot 2k + 1. Group 0 gets no
                // SAVE, because kvpcre_exec takes the whole match from the start offset and the
                // end that run returns.
                if (nd.a > 0) emit(OP_SAVE, 2 * nd.a);
                gen_alternatives(n);
                if (nd.a > 0) emit(OP_SAVE, 2 * nd.a + 1);
            } else {
                // The code from here to OP_SUCCEED is a program of its own, executed by a nested
                // run. The head's target is the instruction after it, where the outer run goes on.
                int head = emit(nd.b == G_LOOK ? OP_LOOK : nd.b == G_NLOOK ? OP_NLOOK : OP_ATOMIC);
                if (nd.a > 0) emit(OP_SAVE, 2 * nd.a);
                gen_alternatives(n);
                if (nd.a > 0) emit(OP_SAVE, 2 * nd.a + 1);
                emit(OP_SUCCEED);
                if (ok) code[head].a = code.n;
            }
            break;
        case N_ALT:
            for (int it = nd.first; it >= 0 && ok; it = ps.nodes[it].next)
                gen(it);
            break;
        case N_REPEAT: {
            int min = nd.a, max = nd.b;
            // An operand repeated zero times leaves no code, but its groups keep their numbers;
            // their registers stay -1 and they are reported as unset.
            if (max == 0) break;
            if (min == 1 && max == 1) {
                gen(nd.first);
                break;
            }
            // An optional item needs no counter, only a choice. Greedy puts the body first and the
            // way past it second; lazy swaps the two.
            if (min == 0 && max == 1) {
                int split = emit(OP_SPLIT);
                int body = code.n;
                gen(nd.first);
                if (ok) {
                    code[split].a = nd.greedy ? body : code.n;
                    code[split].b = nd.greedy ? code.n : body;
                }
                break;
            }
            // Emits CINIT, REPEAT, the body and a CINC that jumps back to REPEAT. Every loop has
            // its own register, and CINIT clears it on each entry, so a loop inside another starts
            // again from 0.
            int reg = nregs++;
            emit(OP_CINIT, reg);
            int loop = emit(OP_REPEAT, reg, min, max, 0, nd.greedy ? 1 : 0);
            gen(nd.first);
            emit(OP_CINC, reg, loop);
            // The exit lies behind the CINC, so it can be filled in only after the body.
            if (ok) code[loop].d = code.n;
            break;
        }
        }
    }
};

/* ---- matcher ------------------------------------------------------------- */

struct Entry {
    // Both kinds share one stack so that their order is kept: popping down to a choice also puts
    // back every register changed since that choice was made.
    int kind; /* 0: choice at (pc, pos); 1: restore register pc to pos */
    int pc;
    int pos;
};

// The working state of one kvpcre_exec call. Nested calls of run share its registers, stack and
// step count.
struct Machine {
    const KvPcre *re;
    const unsigned char *s;
    int len;
    int eoptions;
    // Allocated and freed by kvpcre_exec; Machine has no destructor that would do it.
    int *regs;
    Vec<Entry> stack;
    // Not reset between start offsets, so the budget covers the whole search and not each attempt.
    long steps = 0;
    long budget;

    bool push(int kind, int pc, int pos) {
        // The fixed limit and a failed allocation look alike to the caller, and run reports both
        // as KVPCRE_ERROR_LIMIT.
        if (stack.n >= kMaxStack) return false;
        return stack.push(Entry{kind, pc, pos});
    }
    bool set_reg(int r, int v) {
        // The old value must be on the stack before the register changes; otherwise a failed push
        // would leave a change that nothing can undo.
        if (!push(1, r, regs[r])) return false;
        regs[r] = v;
        return true;
    }
    bool word_at(int i, bool locale) const {
        // Positions outside the subject count as non-word, so \b holds at both ends of "ab".
        if (i < 0 || i >= len) return false;
        return locale ? is_word_locale(s[i]) : is_word(s[i]);
    }

    /* Runs from pc at pos until OP_MATCH or OP_SUCCEED: 1 with *end set, 0
     * when every alternative failed (all register changes undone), or a
     * negative error code.  Entries above the starting depth stay on the
     * stack after a success. */
    int run(int pc, int pos, int *end) {
        // A nested run may pop only what it pushed itself; the entries below base are the choices
        // of the runs around it.
        int base = stack.n;
        const Inst *code = re->code;
        for (;;) {
            if (++steps > budget) return KVPCRE_ERROR_LIMIT;
            const Inst &in = code[pc];
            // The cases advance pos and pc even when the test fails. That has no effect, because
            // backtracking then replaces both.
            bool good = true;
            switch (in.op) {
            case OP_CHAR:
                good = pos < len && s[pos] == in.a;
                pos++, pc++;
                break;
            case OP_CHARI:
                good = pos < len && lower(s[pos]) == in.a;
                pos++, pc++;
                break;
            case OP_ANY:
                good = pos < len && s[pos] != '\n';
                pos++, pc++;
                break;
            case OP_ANYNL:
                good = pos < len;
                pos++, pc++;
                break;
            case OP_CLASS:
                good = pos < len && re->classes[in.a].has(s[pos]);
                pos++, pc++;
                break;
            case OP_BOL:
                // KVPCRE_NOTBOL turns off ^ at offset 0 but not \A, which is tested by OP_SOS
                // without looking at the options.
                good = pos == 0 && !(eoptions & KVPCRE_NOTBOL);
                pc++;
                break;
            case OP_MBOL:
                good = (pos == 0 && !(eoptions & KVPCRE_NOTBOL)) || (pos > 0 && s[pos - 1] == '\n');
                pc++;
                break;
            case OP_EOL:
                // Holds at the very end and also just before a final newline: in "ab\n", of length
                // 3, at offsets 2 and 3.
                good = !(eoptions & KVPCRE_NOTEOL) &&
                       (pos == len || (pos == len - 1 && s[pos] == '\n'));
                pc++;
                break;
            case OP_MEOL:
                good = (pos == len && !(eoptions & KVPCRE_NOTEOL)) || (pos < len && s[pos] == '\n');
                pc++;
                break;
            case OP_EOLEND:
                good = pos == len && !(eoptions & KVPCRE_NOTEOL);
                pc++;
                break;
            case OP_SOS:
                good = pos == 0;
                pc++;
                break;
            case OP_EOS:
                good = pos == len;
                pc++;
                break;
            case OP_WORDB:
            case OP_NWORDB: {
                bool edge = word_at(pos - 1, in.flag) != word_at(pos, in.flag);
                good = in.op == OP_WORDB ? edge : !edge;
                pc++;
                break;
            }
            case OP_SAVE:
                if (!set_reg(in.a, pos)) return KVPCRE_ERROR_LIMIT;
                pc++;
                break;
            case OP_SPLIT:
                // The second branch is saved with the current position, so a later failure resumes
                // there as if the first had never been tried.
                if (!push(0, in.b, pos)) return KVPCRE_ERROR_LIMIT;
                pc = in.a;
                break;
            case OP_JMP: pc = in.a; break;
            case OP_CINIT:
                if (!set_reg(in.a, 0)) return KVPCRE_ERROR_LIMIT;
                pc++;
                break;
            case OP_CINC:
                // Goes through set_reg, so that backtracking into an earlier turn of the loop also
                // brings back the count of that turn.
                if (!set_reg(in.a, regs[in.a] + 1)) return KVPCRE_ERROR_LIMIT;
                pc = in.b;
                break;
            case OP_REPEAT: {
                // Greedy a{2,3} on "aaaa": counts 0 and 1 are below the minimum and go straight to
                // the body, count 2 saves the exit at offset 2 and takes a third a, and count 3
                // has to leave.
                int count = regs[in.a];
                if (count < in.b) {
                    pc++;
                } else if (count >= in.c) {
                    pc = in.d;
                } else if (in.flag) {
                    if (!push(0, in.d, pos)) return KVPCRE_ERROR_LIMIT;
                    pc++;
                } else {
                    // The lazy form leaves first and saves the body, at pc + 1, for the case that
                    // the rest fails.
                    if (!push(0, pc + 1, pos)) return KVPCRE_ERROR_LIMIT;
                    pc = in.d;
                }
                break;
            }
            case OP_BACKREF: {
                int from = in.a <= re->groups ? regs[2 * in.a] : -1;
                int to = in.a <= re->groups ? regs[2 * in.a + 1] : -1;
                // Fails for a group that is unset or still open. Inside a later turn of a loop the
                // start may be new and the end old, which is what to < from catches.
                if (from < 0 || to < from) {
                    good = false;
                    break;
                }
                int n = to - from;
                // Must come before the comparison, which would otherwise read past the end of the
                // subject. An empty capture gives n = 0 and succeeds without consuming.
                if (n > len - pos) {
                    good = false;
                    break;
                }
                for (int i = 0; i < n && good; i++)
                    good = in.flag ? lower(s[from + i]) == lower(s[pos + i])
                                   : s[from + i] == s[pos + i];
                pos += n;
                pc++;
                break;
            }
            case OP_LOOK:
            case OP_NLOOK:
            case OP_ATOMIC: {
                int mark = stack.n;
                int sub_end;
                // Starts behind the head and comes back at the matching OP_SUCCEED. On 0 the stack
                // and registers are as they were at mark; a negative code ends the outer run too.
                int r = run(pc + 1, pos, &sub_end);
                if (r < 0) return r;
                if (r == 1) {
                    if (in.op == OP_NLOOK) {
                        // The inner match makes the negative lookahead fail, so everything above
                        // mark goes: choices are dropped and captures made inside are undone.
                        while (stack.n > mark) {
                            Entry e = stack[--stack.n];
                            if (e.kind == 1) regs[e.pc] = e.pos;
                        }
                        good = false;
                    } else {
                        /* keep only the undo records of the group */
                        int j = mark;
                        // Without its choices the group is never entered again for another way to
                        // match. The undo records have to stay, in order, so that a later
                        // backtrack past the group still resets its captures.
                        for (int i = mark; i < stack.n; i++)
                            if (stack[i].kind == 1) stack[j++] = stack[i];
                        stack.n = j;
                        // Only the atomic group consumes; after a lookahead the match goes on from
                        // where it began.
                        if (in.op == OP_ATOMIC) pos = sub_end;
                    }
                } else
                    good = in.op == OP_NLOOK;
                pc = in.a;
                break;
            }
            case OP_SUCCEED:
            case OP_MATCH: *end = pos; return 1;
            default: return KVPCRE_ERROR_UNKNOWN_NODE;
            }
            if (good) continue;
            /* backtrack */
            for (;;) {
                // Nothing of this run is left to try. The undo records popped on the way here have
                // already put the registers back.
                if (stack.n <= base) return 0;
                Entry e = stack[--stack.n];
                if (e.kind == 1) {
                    regs[e.pc] = e.pos;
                    continue;
                }
                pc = e.pc;
                pos = e.pos;
                break;
            }
        }
    }
};

} // namespace

// Parses, generates into a temporary program, then copies program and classes into blocks owned by
// the result, to be freed with kvpcre_free. Failure gives nullptr and a message in *errptr;
// success leaves *errptr unwritten, so callers must go by the returned pointer.
KvPcre *kvpcre_compile(const char *pattern, int length, int options, const char **errptr,
                       int *erroffset, KvObject *groupindex) {
    if (erroffset == nullptr) {
        if (errptr) *errptr = "erroffset passed as NULL";
        return nullptr;
    }
    *erroffset = 0;
    // Tested before anything is allocated, so this exit has nothing to release.
    if (options & 0xF980) {
        *errptr = "unknown option bit(s) set";
        return nullptr;
    }
    /* Option letters apply to the whole pattern: when the pattern sets any,
     * it is parsed again under the final options. */
    int opts = options;
    Parser *ps = nullptr;
    for (int pass = 0; pass < 3; pass++) {
        void *block = kv_malloc(sizeof(Parser));
        if (block == nullptr) {
            *errptr = "failed to get memory";
            return nullptr;
        }
        // The block comes from kv_malloc, so each exit below has to call the destructor, which
        // frees the parser's arrays, and then kv_free.
        ps = new (block) Parser{};
        ps->pat = (const unsigned char *)pattern;
        ps->len = length;
        ps->options = opts;
        ps->dict = groupindex;
        // The first node made is index 0, the whole pattern as a group numbered 0. The calls
        // gen(0) and nullable(0) and the loops over nodes[0] below depend on that.
        int top = ps->new_node(N_GROUP, 0, G_PLAIN);
        bool ok = top >= 0 && ps->parse_alternatives(top);
        // At the top level the parse stops early only at a ')' that no group opened.
        if (ok && ps->p < ps->len) ok = ps->fail("unmatched brackets", ps->p);
        if (ok && ps->top_backref > ps->groups)
            ok = ps->fail("back reference to non-existent subpattern", ps->backref_offset);
        if (!ok) {
            *errptr = ps->err;
            *erroffset = ps->erroffset;
            ps->~Parser();
            kv_free(ps);
            return nullptr;
        }
        // For a(?i) the first pass adds the caseless bit, and the second starts with it, meets
        // nothing new and stops. The third pass is kept whatever it saw.
        if (!ps->option_seen || pass == 2) break;
        // The options must be read before the parser is destroyed; they are all that is carried
        // into the next pass.
        opts = ps->options;
        ps->~Parser();
        kv_free(ps);
        ps = nullptr;
    }
    Generator gen(*ps);
    gen.gen(0);
    // Follows the code of all top-level branches, so their closing jumps land on it.
    gen.emit(OP_MATCH);
    KvPcre *re = (KvPcre *)kv_malloc(sizeof(KvPcre));
    // Stays null when the generator ran out of memory, so the one test below covers that case too.
    Inst *code = gen.ok ? (Inst *)kv_malloc(sizeof(Inst) * (size_t)gen.code.n) : nullptr;
    // One extra element keeps the size above zero, so that for a pattern without classes a null
    // result can still mean only failure.
    ByteSet *classes = (ByteSet *)kv_malloc(sizeof(ByteSet) * (size_t)(ps->classes.n + 1));
    if (re == nullptr || code == nullptr || classes == nullptr) {
        kv_free(re);
        kv_free(code);
        kv_free(classes);
        ps->~Parser();
        kv_free(ps);
        *errptr = "failed to get memory";
        return nullptr;
    }
    memcpy(code, gen.code.d, sizeof(Inst) * (size_t)gen.code.n);
    if (ps->classes.n) memcpy(classes, ps->classes.d, sizeof(ByteSet) * (size_t)ps->classes.n);
    re->magic = kMagic;
    // The final options, with those set inside the pattern, and not just the argument.
    re->options = ps->options;
    re->groups = ps->groups;
    re->top_backref = ps->top_backref;
    re->nregs = gen.nregs;
    re->code = code;
    re->ncode = gen.code.n;
    re->classes = classes;
    re->nclasses = ps->classes.n;
    /* Anchoring: every alternative opens with \A, or ^ without MULTILINE. */
    re->anchored = (options & KVPCRE_ANCHORED) != 0;
    if (!re->anchored) {
        bool all = true;
        for (int alt = ps->nodes[0].first; alt >= 0; alt = ps->nodes[alt].next) {
            // Only the first item of each branch is looked at. An anchor inside a group, as in
            // (^a), goes unnoticed, which costs search time but changes no result.
            int it = ps->nodes[alt].first;
            bool anchor = it >= 0 && ps->nodes[it].type == N_ASSERT &&
                          (ps->nodes[it].a == A_SOS ||
                           (ps->nodes[it].a == A_BOL && !(re->options & KVPCRE_MULTILINE)));
            if (!anchor) all = false;
        }
        re->anchored = all;
    }
    /* Line starts: every alternative opens with ^ under MULTILINE, or with an
     * unlimited .* outside any group (a failure at one start inside a line
     * is then a failure at every later start in that line). */
    re->line_start = true;
    for (int alt = ps->nodes[0].first; alt >= 0; alt = ps->nodes[alt].next) {
        int it = ps->nodes[alt].first;
        const Node *nd = it >= 0 ? &ps->nodes[it] : nullptr;
        bool mbol = nd && nd->type == N_ASSERT && nd->a == A_BOL &&
                    (re->options & KVPCRE_MULTILINE);
        bool dotstar = nd && nd->type == N_REPEAT && nd->a == 0 && nd->b == kRepeatCap &&
                       ps->nodes[nd->first].type == N_ANY;
        if (!mbol && !dotstar) re->line_start = false;
    }
    re->nullable = ps->nullable(0);
    re->first_set.clear();
    // nullable has to be known first. first_bytes may fill part of the set before it gives up, so
    // first_set means something only when has_first is true.
    re->has_first = !re->nullable && ps->first_bytes(0, re->first_set);
    // Program and classes were copied above and nothing in re points into the tree, so the parser
    // can go.
    ps->~Parser();
    kv_free(ps);
    return re;
}

KvPcreExtra *kvpcre_study(const KvPcre *re, int, const char **errptr) {
    *errptr = nullptr;
    // Both outcomes return nullptr; the caller tells a bad argument from a pattern with nothing to
    // add by *errptr.
    if (re == nullptr || re->magic != kMagic) {
        *errptr = "argument is not a compiled regular expression";
        return nullptr;
    }
    /* The first-byte map is worked out at compile time and kept in the
     * pattern; there is nothing more to record. */
    return nullptr;
}

int kvpcre_info(const KvPcre *re, int *optptr, int *first_char) {
    if (re == nullptr) return KVPCRE_ERROR_NULL;
    if (re->magic != kMagic) return KVPCRE_ERROR_BADMAGIC;
    // Reports the options after parsing, so a pattern with (?i) shows the caseless bit even if the
    // caller did not pass it. Both out pointers may be null.
    if (optptr) *optptr = re->options;
    // No single first byte is ever reported, even when first_set is known.
    if (first_char) *first_char = -1;
    return re->groups;
}

// Tries each possible start in turn and stops at the first success. Returns a positive count on a
// match, 0 when offsets is too small, and a negative code for no match or an error.
int kvpcre_exec(const KvPcre *re, const KvPcreExtra *, const char *subject, int length, int start,
                int options, int *offsets, int offsetcount) {
    if (re == nullptr || subject == nullptr || (offsets == nullptr && offsetcount > 0))
        return KVPCRE_ERROR_NULL;
    if (options & 0xFE42) return KVPCRE_ERROR_BADOPTION;
    if (re->magic != kMagic) return KVPCRE_ERROR_BADMAGIC;
    if (length < 0) length = 0;
    // start == length is allowed, because an empty match at the end of the subject is still
    // possible.
    if (start < 0 || start > length) return KVPCRE_ERROR_NOMATCH;
    int npairs = re->groups + 1;
    // The caller must have room for every group, matched or not: two groups need 6 ints. Nothing
    // is written to offsets in this case.
    if (offsetcount < 2 * npairs) return 0;
    Machine m;
    m.re = re;
    m.s = (const unsigned char *)subject;
    m.len = length;
    m.eoptions = options;
    /* Room for any search that is quadratic in the subject; only runaway
     * backtracking uses it up. */
    m.budget = kStepBase + (long)length * length;
    m.regs = (int *)kv_malloc(sizeof(int) * (size_t)re->nregs);
    if (m.regs == nullptr) return KVPCRE_ERROR_LIMIT;
    bool anchored = re->anchored || (options & KVPCRE_ANCHORED);
    int result = KVPCRE_ERROR_NOMATCH;
    // Runs up to and including length, again for a match of the empty string at the end.
    for (int at = start; at <= length; at++) {
        // The offset the caller gave is always tried, even inside a line. After that the search
        // jumps behind the next newline: in "ab\ncd", at 1 finds it at offset 2 and becomes 3.
        if (re->line_start && at > start && m.s[at - 1] != '\n') {
            const void *nl = memchr(m.s + at, '\n', (size_t)(length - at));
            if (nl == nullptr) break;
            at = (int)((const unsigned char *)nl - m.s) + 1;
        }
        if (re->has_first) {
            if (anchored) {
                // An anchored search has only this one offset, so a wrong first byte ends it.
                if (at >= length || !re->first_set.has(m.s[at])) break;
            } else {
                while (at < length && !re->first_set.has(m.s[at]))
                    at++;
                // has_first implies that the pattern must consume a byte, so no match can begin at
                // the end.
                if (at >= length) break;
            }
        }
        // -1 marks a group as unset, both for back references during the run and for the results
        // copied below.
        for (int i = 0; i < re->nregs; i++)
            m.regs[i] = -1;
        m.stack.n = 0;
        int end;
        int r = m.run(0, at, &end);
        if (r < 0) {
            result = r;
            break;
        }
        if (r == 1) {
            offsets[0] = at;
            offsets[1] = end;
            int top = 0;
            for (int g = 1; g < npairs; g++) {
                int a = m.regs[2 * g], b = m.regs[2 * g + 1];
                // Both ends are needed: a group that did not take part in the match still has -1
                // and is reported as -1, -1.
                if (a >= 0 && b >= 0) {
                    offsets[2 * g] = a;
                    offsets[2 * g + 1] = b;
                    top = g;
                } else
                    offsets[2 * g] = offsets[2 * g + 1] = -1;
            }
            // One more than the highest group that matched. With three groups of which only the
            // first took part the result is 2, and the pairs for groups 2 and 3 hold -1.
            result = top + 1;
            break;
        }
        if (anchored) break;
    }
    // Every way out of the loop is a break, so the registers are freed in this one place.
    kv_free(m.regs);
    return result;
}

void kvpcre_free(KvPcre *re) {
    if (re == nullptr) return;
    // The inner blocks go first, since their addresses are stored in re itself.
    kv_free(re->code);
    kv_free(re->classes);
    kv_free(re);
}

void kvpcre_free_extra(KvPcreExtra *extra) {
    kv_free(extra);
}
