/* The strop module: the fast byte-string operations under lib/string.kv.
 *
 * Character classes come from one fixed ASCII table built into this unit
 * (white space is bytes 9 to 13 and 32; letters are a-z and A-Z; no byte
 * above 127 is in any class), so the results never depend on the host's
 * locale.  Lengths and indices stay within KV_INDEX_MAX: every result size is
 * computed in 64 bits and a result that would be longer than a string may be
 * fails with MemoryError before anything is built.
 *
 * Several functions hand back their argument itself when the result would
 * equal it (a strip that removes nothing, a case change of a string with no
 * letter to change, a replace that finds nothing).  They do so only when the
 * argument is a string object; another character buffer gets a new string,
 * so the result is always a string. */
#include <errno.h>
#include <math.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include "kavra/kavra.h"
#include "objects/ref.h"

namespace {

using kv::ObjRef;

/* Class bits of the fixed character table. */
enum : unsigned char { kSpace = 1, kLower = 2, kUpper = 4, kDigit = 8 };

// The empty initialiser of bits zeroes the whole array first, so a byte that no loop below touches
// belongs to no class. The classes do not overlap, which is why plain assignment is enough; a new
// class sharing bytes with an old one would have to be or-ed in.
struct CharTable {
    unsigned char bits[256];
    constexpr CharTable() : bits() {
        for (int c = 9; c <= 13; c++)
            bits[c] = kSpace;
        bits[' '] = kSpace;
        for (int c = 'a'; c <= 'z'; c++)
            bits[c] = kLower;
        for (int c = 'A'; c <= 'Z'; c++)
            bits[c] = kUpper;
        for (int c = '0'; c <= '9'; c++)
            bits[c] = kDigit;
    }
};

// Being constexpr, the table is complete at compile time and does not depend on the order in which
// static objects are initialised.
constexpr CharTable kTable;

// The cast matters in each of these tests: where char is signed, byte 0xE9 would otherwise index
// the table at -23.
inline bool is_space(char c) {
    return kTable.bits[(unsigned char)c] & kSpace;
}
inline bool is_lower(char c) {
    return kTable.bits[(unsigned char)c] & kLower;
}
inline bool is_upper(char c) {
    return kTable.bits[(unsigned char)c] & kUpper;
}
inline bool is_alnum(char c) {
    return kTable.bits[(unsigned char)c] & (kLower | kUpper | kDigit);
}

// Needs a NUL-terminated string and stops at the terminator at the latest, so the result can be
// dereferenced. The number parsers use it both before the literal and after it.
const char *skip_space(const char *s) {
    while (*s != '\0' && is_space(*s))
        s++;
    return s;
}

/* The argument itself when it is a string, else a new string of its bytes. */
KvObject *same_text(KvObject *arg, const char *s, int n) {
    // Either way the caller receives a reference of its own: the increment here matches the new
    // object made below.
    if (KvString_Check(arg)) {
        KV_INCREF(arg);
        return arg;
    }
    return string_from_size(s, n);
}

/* A new string of n bytes to be filled in by the caller (never one of the
 * shared one-character strings); null with MemoryError when n is too long. */
KvObject *fresh_string(int64_t n) {
    // The test comes before the cast to int, because a size worked out in 64 bits could turn into
    // a small or negative int.
    if (n > KV_INDEX_MAX) return KvErr_OutOfMemory();
    if (n == 0) return string_from_size(nullptr, 0);
    return string_from_size(nullptr, (int)n);
}

/* ---- searching ---- */

/* First position of sub (m > 0 bytes) in s[from:limit), or -1. */
int64_t search_forward(const char *s, int64_t from, int64_t limit, const char *sub, int64_t m) {
    // Also covers a start beyond the limit: from 5 with limit 3 gives -2, which is less than any
    // m. It keeps last from falling before p, so the length passed to memchr is at least 1.
    if (limit - from < m) return -1;
    const char first = sub[0];
    const char *p = s + from;
    // With limit 10 and m 3 this is s + 7, and a match there compares bytes 7 to 9. Looking for
    // the first byte no further than this keeps memcmp inside the range.
    const char *last = s + limit - m; /* the highest start position */
    while (p <= last) {
        p = (const char *)memchr(p, first, (size_t)(last - p + 1));
        if (p == nullptr) return -1;
        // The first byte is already known to match, so only the other m - 1 are compared; for m =
        // 1 that is zero bytes, which memcmp reports as equal.
        if (memcmp(p + 1, sub + 1, (size_t)(m - 1)) == 0) return p - s;
        // Moves on by one byte and not by m, since a match may begin inside a failed one:
        // searching "aaab" for "aab" fails at 0 and succeeds at 1.
        p++;
    }
    return -1;
}

/* Cuts start and end to the string of length n. */
void adjust_bounds(int64_t n, int64_t *start, int64_t *end) {
    // Negative bounds count from the end of the string: with n = 5, start -2 and end -1 become 3
    // and 4. Afterwards both are at least 0 and end is at most n. A start beyond n is left alone,
    // so start may exceed end, and the callers must treat that as an empty range.
    if (*end > n) {
        *end = n;
    } else if (*end < 0) {
        *end += n;
        if (*end < 0) *end = 0;
    }
    if (*start < 0) {
        *start += n;
        if (*start < 0) *start = 0;
    }
}

// The parsed arguments shared by find, rfind and count. Once parse_search succeeds, start and end
// have been through adjust_bounds, but start may still be greater than end.
struct SearchArgs {
    const char *s;
    int n;
    const char *sub;
    int m;
    int64_t start;
    int64_t end;
};

bool parse_search(KvObject *args, SearchArgs *a) {
    // These defaults stay when the optional bounds are not given; the large end is then cut to the
    // length of s by adjust_bounds.
    int start = 0, end = KV_INDEX_MAX;
    if (!parse_tuple(args, "t#t#|ii", &a->s, &a->n, &a->sub, &a->m, &start, &end)) return false;
    a->start = start;
    a->end = end;
    adjust_bounds(a->n, &a->start, &a->end);
    return true;
}

KvObject *strop_find(KvObject *, KvObject *args) {
    SearchArgs a;
    if (!parse_search(args, &a)) return nullptr;
    // An empty sub is found at start itself. When start is beyond end the call below still gets m
    // = 0, but its first test sees a negative range and returns -1 before sub[0] is read.
    if (a.m == 0 && a.start <= a.end) return int_from_long((int32_t)a.start);
    return int_from_long((int32_t)search_forward(a.s, a.start, a.end, a.sub, a.m));
}

KvObject *strop_rfind(KvObject *, KvObject *args) {
    SearchArgs a;
    if (!parse_search(args, &a)) return nullptr;
    if (a.m == 0 && a.start <= a.end) return int_from_long((int32_t)a.end);
    // Walks down from the highest place where sub still fits, so the first hit is the answer. If
    // sub is longer than the range, i begins below start and the loop does not run; the same
    // happens for an empty sub with start beyond end.
    for (int64_t i = a.end - a.m; i >= a.start; i--) {
        // The comparison of the first byte spares most positions the call to memcmp.
        if (a.s[i] == a.sub[0] && memcmp(a.s + i, a.sub, (size_t)a.m) == 0)
            return int_from_long((int32_t)i);
    }
    return int_from_long(-1);
}

KvObject *strop_count(KvObject *, KvObject *args) {
    SearchArgs a;
    if (!parse_search(args, &a)) return nullptr;
    if (a.m == 0) {
        /* Every position from start to end, both included; none when the
         * range is empty. */
        int64_t positions = a.end + 1 - a.start;
        // For start 2 and end 5 the count is 4; for start 9 in a string of length 5 the sum is -3,
        // which becomes 0.
        return int_from_long((int32_t)(positions > 0 ? positions : 0));
    }
    int32_t found = 0;
    int64_t i = a.start;
    while (i < a.end - a.m + 1) {
        int64_t at = search_forward(a.s, i, a.end, a.sub, a.m);
        if (at < 0) break;
        found++;
        // Continues after the whole match, so matches do not overlap: "aa" is counted twice in
        // "aaaa", not three times.
        i = at + a.m;
    }
    return int_from_long(found);
}

/* ---- splitting and joining ---- */

/* Appends a new string of s[i:j] to the list; false with the error set. */
bool append_piece(KvObject *list, const char *s, int64_t i, int64_t j) {
    // Callers pass 0 <= i <= j within a string whose length is an int, so the cast keeps the
    // value. An equal i and j gives an empty string, which strop_split relies on.
    ObjRef piece(string_from_size(s + i, (int)(j - i)));
    // The null test comes first, so a failed allocation does not reach list_append and its error
    // stays pending.
    return piece && list_append(list, piece.get()) == 0;
}

// Runs of white space separate words and produce no empty pieces, unlike the search for an
// explicit separator in strop_split. A maxsplit of zero or less means no limit.
KvObject *split_whitespace(const char *s, int n, int maxsplit) {
    ObjRef list(list_new(0));
    if (!list) return nullptr;
    int words = 0;
    int i = 0;
    while (i < n) {
        while (i < n && is_space(s[i]))
            i++;
        // Only white space was left, so the loop ends without a piece. Because this is tested
        // before maxsplit, "a  " split once gives just "a".
        if (i == n) break;
        // At this point i is at the start of a word, and the rest goes in untouched, trailing
        // white space included: "a b  c " with maxsplit 1 gives "a" and "b  c ".
        if (maxsplit > 0 && words >= maxsplit) {
            if (!append_piece(list.get(), s, i, n)) return nullptr;
            break;
        }
        int j = i;
        while (j < n && !is_space(s[j]))
            j++;
        if (!append_piece(list.get(), s, i, j)) return nullptr;
        words++;
        i = j;
    }
    // Hands the reference to the caller; on the error returns above, the list is dropped by its
    // ObjRef instead.
    return list.release();
}

KvObject *strop_split(KvObject *, KvObject *args) {
    const char *s;
    const char *sep = nullptr;
    int n, m = 0, maxsplit = 0;
    if (!parse_tuple(args, "t#|z#i", &s, &n, &sep, &m, &maxsplit)) return nullptr;
    // sep is still null when it was left out or given as None. An empty separator is a different
    // case and is refused next, since search_forward requires at least one byte.
    if (sep == nullptr) return split_whitespace(s, n, maxsplit);
    if (m == 0) {
        KvErr_RaiseText(KvExc_ValueError, "empty separator");
        return nullptr;
    }
    ObjRef list(list_new(0));
    if (!list) return nullptr;
    int64_t j = 0;
    int splits = 0;
    // Each round adds the piece before the next separator and moves j past it. "a,b,c" with
    // maxsplit 1 adds "a", leaves j at 2 and stops.
    while (maxsplit <= 0 || splits < maxsplit) {
        int64_t at = search_forward(s, j, n, sep, m);
        if (at < 0) break;
        if (!append_piece(list.get(), s, j, at)) return nullptr;
        j = at + m;
        splits++;
    }
    // Runs whether or not a separator was found, so the result has one piece more than there were
    // splits: "a," gives "a" and an empty string, and an empty s gives one empty string.
    if (!append_piece(list.get(), s, j, n)) return nullptr;
    return list.release();
}

const char kNotStrings[] = "first argument must be sequence of strings";

/* The growing result of join: starts at 100 bytes and doubles. */
struct JoinBuffer {
    // Only the first used bytes of text have been written, and used never exceeds capacity. start
    // must succeed before append, because append writes into text without checking that it exists.
    ObjRef text;
    int64_t used = 0;
    int64_t capacity = 0;

    bool start() {
        text.reset(string_from_size(nullptr, 100));
        capacity = 100;
        return bool(text);
    }
    bool append(const char *p, int64_t k) {
        // The sum is made in 64 bits, so two int lengths cannot wrap before the limit is tested.
        int64_t need = used + k;
        if (need > capacity) {
            if (need > KV_INDEX_MAX) {
                KvErr_OutOfMemory();
                return false;
            }
            // With 90 bytes used and 250 to add, need is 340 and the capacity goes from 100
            // through 200 to 400. Doubling keeps the total copying in proportion to the final
            // length.
            int64_t grown = capacity;
            while (grown < need)
                grown *= 2;
            // Cutting back to the limit still leaves room, because need was checked against the
            // same limit above.
            if (grown > KV_INDEX_MAX) grown = KV_INDEX_MAX;
            if (string_resize(text.obj_addr(), (int)grown) != 0) return false;
            capacity = grown;
        }
        // The text pointer is fetched anew on each call: string_resize gets the address of the
        // reference and can put another object there, so a pointer kept from earlier could be
        // stale.
        memcpy(KV_STRING_TEXT(text.get()) + used, p, (size_t)k);
        used = need;
        return true;
    }
    KvObject *finish() {
        // With nothing written, the 100-byte buffer is left to its ObjRef and a new empty string
        // is returned; this is the path for an empty sequence or for items that are all empty.
        if (used == 0) return string_from_size(nullptr, 0);
        // Cuts the spare capacity off, so that the length of the string is exactly the number of
        // bytes written.
        if (string_resize(text.obj_addr(), (int)used) != 0) return nullptr;
        return text.release();
    }
};

KvObject *strop_joinfields(KvObject *, KvObject *args) {
    KvObject *seq;
    const char *sep = " ";
    int seplen = 1;
    if (!parse_tuple(args, "O|t#", &seq, &sep, &seplen)) return nullptr;
    int n = sequence_length(seq);
    if (n < 0) return nullptr;
    // A single item needs no separator and is returned itself, without a copy. If the fetch
    // failed, item is null and is returned as such with its error pending.
    if (n == 1) {
        KvObject *item = sequence_get_item(seq, 0);
        if (item != nullptr && !KvString_Check(item)) {
            // The fetched reference belongs to this function, so it has to be given up before the
            // error return.
            KV_DECREF(item);
            KvErr_RaiseText(KvExc_TypeError, kNotStrings);
            return nullptr;
        }
        return item;
    }
    // Lists are read directly through KV_LIST_ITEM; other types go through sequence_get_item, so
    // they must have an item routine, even when the length is 0.
    bool is_list = KvList_Check(seq);
    if (!is_list) {
        KvSequenceMethods *sq = KV_TYPE(seq)->sequence;
        if (sq == nullptr || sq->item == nullptr) {
            KvErr_RaiseText(KvExc_TypeError, "first argument must be a sequence");
            return nullptr;
        }
    }
    JoinBuffer buffer;
    if (!buffer.start()) return nullptr;
    for (int i = 0; i < n; i++) {
        ObjRef item;
        if (is_list) {
            /* A list may have shrunk under a previous item's fetch only when
             * user code ran, which never happens here; still, never read past
             * its end. */
            if (i >= list_size(seq)) break;
            item = ObjRef::borrowed(KV_LIST_ITEM(seq, i));
        } else {
            item.reset(sequence_get_item(seq, i));
            if (!item) return nullptr;
        }
        // Types are checked as the items come up, so a wrong item late in the sequence discards
        // what was joined so far; the buffer is freed when it goes out of scope.
        if (!KvString_Check(item.get())) {
            KvErr_RaiseText(KvExc_TypeError, kNotStrings);
            return nullptr;
        }
        // Adding the separator before each item but the first means none has to be removed from
        // the end.
        if (i > 0 && !buffer.append(sep, seplen)) return nullptr;
        if (!buffer.append(KV_STRING_TEXT(item.get()), KV_STRING_SIZE(item.get()))) return nullptr;
    }
    return buffer.finish();
}

/* ---- white space and case ---- */

enum class Ends { Left, Right, Both };

KvObject *strip_ends(KvObject *arg, Ends ends) {
    const char *s;
    int n;
    if (!parse_args_old(arg, "t#", &s, &n)) return nullptr;
    // The result is s[i:j]. For " ab " stripped at both ends, i stops at 1 and j at 3. Neither
    // loop lets the two cross, so a string of blanks ends with i equal to j and gives an empty
    // string.
    int i = 0, j = n;
    if (ends != Ends::Right)
        while (i < j && is_space(s[i]))
            i++;
    if (ends != Ends::Left)
        while (j > i && is_space(s[j - 1]))
            j--;
    if (i == 0 && j == n) return same_text(arg, s, n);
    return string_from_size(s + i, j - i);
}

KvObject *strop_strip(KvObject *, KvObject *arg) {
    return strip_ends(arg, Ends::Both);
}
KvObject *strop_lstrip(KvObject *, KvObject *arg) {
    return strip_ends(arg, Ends::Left);
}
KvObject *strop_rstrip(KvObject *, KvObject *arg) {
    return strip_ends(arg, Ends::Right);
}

/* Maps each byte of the argument through change(byte, position); the
 * argument itself when no byte changes. */
template <class Change> KvObject *map_case(KvObject *arg, Change change) {
    const char *s;
    int n;
    if (!parse_args_old(arg, "t#", &s, &n)) return nullptr;
    int i = 0;
    // Finds the first byte that would change, so nothing is allocated when there is none. That
    // byte is passed to change again in the loop below, so change must depend only on the byte and
    // its position.
    while (i < n && change(s[i], i) == s[i])
        i++;
    if (i == n) return same_text(arg, s, n);
    // The result is written in place, so it has to be an unshared string. n is above 0 here,
    // because an empty argument has already been returned.
    KvObject *result = fresh_string(n);
    if (result == nullptr) return nullptr;
    char *out = KV_STRING_TEXT(result);
    memcpy(out, s, (size_t)i);
    for (; i < n; i++)
        out[i] = change(s[i], i);
    return result;
}

// In ASCII the two cases of a letter are 32 apart: 'A' is 65 and 'a' is 97. The class test keeps
// the offset away from every other byte.
inline char to_lower(char c) {
    return is_upper(c) ? (char)(c + 32) : c;
}
inline char to_upper(char c) {
    return is_lower(c) ? (char)(c - 32) : c;
}

KvObject *strop_lower(KvObject *, KvObject *arg) {
    return map_case(arg, [](char c, int) { return to_lower(c); });
}
KvObject *strop_upper(KvObject *, KvObject *arg) {
    return map_case(arg, [](char c, int) { return to_upper(c); });
}
KvObject *strop_swapcase(KvObject *, KvObject *arg) {
    // A byte that is no letter takes the to_upper branch, which leaves it as it is.
    return map_case(arg, [](char c, int) { return is_upper(c) ? to_lower(c) : to_upper(c); });
}
KvObject *strop_capitalize(KvObject *, KvObject *arg) {
    // Position 0 means the first byte, not the first letter: "hELLO" becomes "Hello", while " Abc"
    // becomes " abc".
    return map_case(arg, [](char c, int i) { return i == 0 ? to_upper(c) : to_lower(c); });
}

KvObject *strop_expandtabs(KvObject *, KvObject *args) {
    const char *s;
    int n, tabsize = 8;
    if (!parse_tuple(args, "s#|i", &s, &n, &tabsize)) return nullptr;
    // Besides being meaningless as a width, 0 would make the remainders below divide by zero.
    if (tabsize < 1) {
        KvErr_RaiseText(KvExc_ValueError, "tabsize must be at least 1");
        return nullptr;
    }
    /* First pass: the size; it stops growing past the string limit. */
    int64_t size = 0, column = 0;
    // Stopping early keeps size from growing without bound under a huge tabsize. The partial size
    // is then above the limit, so fresh_string fails and the writing pass is not reached.
    for (int i = 0; i < n && size <= KV_INDEX_MAX; i++) {
        if (s[i] == '\t') {
            // At column 10 with tabsize 8 this is 8 - 2 = 6, which reaches column 16. At column 8
            // it is a full 8, so a tab yields at least one blank.
            int64_t spaces = tabsize - column % tabsize;
            size += spaces;
            column += spaces;
        } else {
            size++;
            column = s[i] == '\n' ? 0 : column + 1;
        }
    }
    KvObject *result = fresh_string(size);
    if (result == nullptr) return nullptr;
    char *out = KV_STRING_TEXT(result);
    column = 0;
    // The second pass must follow exactly the column rules of the first; out is not checked
    // against the end of the result, so any difference would write outside it or leave bytes
    // unset.
    for (int i = 0; i < n; i++) {
        if (s[i] == '\t') {
            int64_t spaces = tabsize - column % tabsize;
            memset(out, ' ', (size_t)spaces);
            out += spaces;
            column += spaces;
        } else {
            *out++ = s[i];
            column = s[i] == '\n' ? 0 : column + 1;
        }
    }
    return result;
}

/* ---- numbers ---- */

KvObject *strop_atoi(KvObject *, KvObject *args) {
    char *text;
    int base = 10;
    if (!parse_tuple(args, "s|i", &text, &base)) return nullptr;
    if (base != 0 && (base < 2 || base > 36)) {
        KvErr_RaiseText(KvExc_ValueError, "invalid base for atoi()");
        return nullptr;
    }
    // From here on s is also the text quoted in the error messages, without its leading white
    // space and cut to 200 bytes.
    const char *s = skip_space(text);
    /* The conversion helpers skip blanks between a sign and the digits;
     * a literal may not have any there. */
    const char *digits = s + (*s == '+' || *s == '-');
    char *end;
    int32_t value;
    // Range errors are reported through errno alone, so a value left by an earlier call must be
    // cleared first.
    errno = 0;
    // In base 0 a literal beginning with 0 is read as unsigned and then cast to 32 signed bits, so
    // 0xFFFFFFFF comes out as -1. With a sign in front, s[0] is not '0' and the signed reader is
    // used.
    if (base == 0 && s[0] == '0')
        value = (int32_t)kv_parse_unsigned(s, &end, base);
    else
        value = kv_parse_signed(s, &end, base);
    // Three things must hold: something was consumed, the last consumed byte is a digit or letter,
    // which rules out a lone sign, and no blank follows the sign, so "- 5" is refused. The first
    // test must stay first, since end[-1] would otherwise lie before s.
    bool converted = end != s && is_alnum(end[-1]) && !is_space(*digits);
    const char *rest = skip_space(end);
    if (!converted || *rest != '\0')
        return KvErr_RaiseFormatted(KvExc_ValueError, "invalid literal for atoi(): %.200s", s);
    // Range is looked at only after the form was accepted, so a malformed literal is reported as
    // invalid even if it is also too large.
    if (errno != 0)
        return KvErr_RaiseFormatted(KvExc_ValueError, "atoi() literal too large: %.200s", s);
    return int_from_long(value);
}

KvObject *strop_atol(KvObject *, KvObject *args) {
    char *text;
    int base = 10;
    if (!parse_tuple(args, "s|i", &text, &base)) return nullptr;
    if (base != 0 && (base < 2 || base > 36)) {
        KvErr_RaiseText(KvExc_ValueError, "invalid base for atol()");
        return nullptr;
    }
    const char *s = skip_space(text);
    // Tested here so that an empty or blank string gets its own message instead of whatever
    // long_from_text would raise.
    if (*s == '\0') {
        KvErr_RaiseText(KvExc_ValueError, "empty string for atol()");
        return nullptr;
    }
    char *end;
    ObjRef value(long_from_text(s, &end, base));
    if (!value) return nullptr;
    // The suffix is skipped only in base 0. In base 10, "12L" leaves the L unread and fails as
    // invalid below, while in base 22 and above l is itself a digit.
    if (base == 0 && (*end == 'l' || *end == 'L')) end++;
    const char *rest = skip_space(end);
    if (*rest != '\0')
        return KvErr_RaiseFormatted(KvExc_ValueError, "invalid literal for atol(): %.200s", s);
    return value.release();
}

KvObject *strop_atof(KvObject *, KvObject *args) {
    char *text;
    if (!parse_tuple(args, "s", &text)) return nullptr;
    const char *s = skip_space(text);
    if (*s == '\0') {
        KvErr_RaiseText(KvExc_ValueError, "empty string for atof()");
        return nullptr;
    }
    char *end;
    errno = 0;
    double value = strtod(s, &end);
    // If strtod consumes nothing, end equals s, which is at a non-blank byte, so this one test
    // also catches text that is no number at all.
    const char *rest = skip_space(end);
    if (*rest != '\0')
        return KvErr_RaiseFormatted(KvExc_ValueError, "invalid literal for atof(): %.200s", s);
    /* The host reports ERANGE also for a result that underflows to a tiny
     * value or zero; only one too large to represent is an error. */
    if (errno == ERANGE && fabs(value) == HUGE_VAL)
        return KvErr_RaiseFormatted(KvExc_ValueError, "atof() literal too large: %.200s", s);
    return float_from_double(value);
}

/* ---- translation and replacement ---- */

KvObject *strop_maketrans(KvObject *, KvObject *args) {
    const char *from, *to;
    int n, m;
    if (!parse_tuple(args, "t#t#", &from, &n, &to, &m)) return nullptr;
    if (n != m) {
        KvErr_RaiseText(KvExc_ValueError, "maketrans arguments must have same length");
        return nullptr;
    }
    KvObject *result = fresh_string(256);
    if (result == nullptr) return nullptr;
    unsigned char *table = (unsigned char *)KV_STRING_TEXT(result);
    // Starts from the identity, so bytes not named in from map to themselves. The pairs are then
    // applied in order, and the last one wins for a repeated byte: "aa" to "xy" maps a to y.
    for (int c = 0; c < 256; c++)
        table[c] = (unsigned char)c;
    for (int i = 0; i < n; i++)
        table[(unsigned char)from[i]] = (unsigned char)to[i];
    return result;
}

KvObject *strop_translate(KvObject *, KvObject *args) {
    KvObject *input;
    const char *table, *del = nullptr;
    int tablen, dellen = 0;
    if (!parse_tuple(args, "St#|t#", &input, &table, &tablen, &del, &dellen)) return nullptr;
    // With exactly 256 entries, any byte value can index the table without a further check.
    if (tablen != 256) {
        KvErr_RaiseText(KvExc_ValueError, "translation table must be 256 characters long");
        return nullptr;
    }
    // Deletion is decided on the original byte, before mapping, so a byte that merely maps to a
    // deleted one is kept.
    bool drop[256] = {};
    for (int i = 0; i < dellen; i++)
        drop[(unsigned char)del[i]] = true;
    const unsigned char *s = (const unsigned char *)KV_STRING_TEXT(input);
    int n = KV_STRING_SIZE(input);
    const unsigned char *map = (const unsigned char *)table;
    /* The first byte that is dropped or changed; none means the argument. */
    int i = 0;
    while (i < n && !drop[s[i]] && map[s[i]] == s[i])
        i++;
    if (i == n) {
        KV_INCREF(input);
        return input;
    }
    // Sized for the case that nothing is dropped; output can only be shorter, so k never passes i
    // and the string is cut down afterwards.
    KvObject *result = fresh_string(n);
    if (result == nullptr) return nullptr;
    unsigned char *out = (unsigned char *)KV_STRING_TEXT(result);
    memcpy(out, s, (size_t)i);
    // The unchanged prefix is already copied, so writing goes on at the same offset. Deleting "b"
    // from "abcd" begins with i and k at 1 and ends with k at 3.
    int k = i;
    for (; i < n; i++)
        if (!drop[s[i]]) out[k++] = map[s[i]];
    if (k == n) return result;
    if (k == 0) {
        KV_DECREF(result);
        return string_from_size(nullptr, 0);
    }
    if (string_resize(&result, k) != 0) return nullptr;
    return result;
}

KvObject *strop_replace(KvObject *, KvObject *args) {
    const char *s, *old, *repl;
    int n, m, r, maxcount = 0;
    if (!parse_tuple(args, "t#t#t#|i", &s, &n, &old, &m, &repl, &r, &maxcount)) return nullptr;
    // An empty pattern would break the precondition of search_forward, and the counting loop would
    // not advance past it.
    if (m == 0) {
        KvErr_RaiseText(KvExc_ValueError, "empty pattern string");
        return nullptr;
    }
    // The object itself is needed beside its bytes, so that same_text can return it when nothing
    // is replaced.
    KvObject *input = KV_TUPLE_ITEM(args, 0);
    int64_t found = 0;
    // First pass: counts the matches to be replaced, stopping at a positive maxcount, so that the
    // result can be allocated once at its exact size.
    for (int64_t i = 0; maxcount <= 0 || found < maxcount; found++) {
        int64_t at = search_forward(s, i, n, old, m);
        if (at < 0) break;
        i = at + m;
    }
    if (found == 0) return same_text(input, s, n);
    // Replacing "an" by "x" in "banana" finds 2, so the size is 6 + 2 * (1 - 2) = 4 for "bxxa".
    // The casts make the product 64 bits wide before a long replacement can overflow an int.
    KvObject *result = fresh_string((int64_t)n + found * ((int64_t)r - m));
    if (result == nullptr) return nullptr;
    char *out = KV_STRING_TEXT(result);
    int64_t i = 0;
    for (int64_t k = 0; k < found; k++) {
        // Repeats the searches of the first pass with the same arguments, so for k below found it
        // cannot return -1. Both passes must keep advancing in the same way.
        int64_t at = search_forward(s, i, n, old, m);
        memcpy(out, s + i, (size_t)(at - i));
        out += at - i;
        memcpy(out, repl, (size_t)r);
        out += r;
        i = at + m;
    }
    // Copies what follows the last replaced match, including later matches left alone because of
    // maxcount.
    memcpy(out, s + i, (size_t)(n - i));
    return result;
}

/* ---- the module ---- */

const char kJoinDoc[] = "join(list [,sep]) -> string\njoinfields(list [,sep]) -> string\n\n"
                        "The strings of the sequence run together, with sep (one blank\n"
                        "unless given) between each two of them.  Both names are the\n"
                        "same function.";

const char kSplitDoc[] = "split(str [,sep [,maxsplit]]) -> list of strings\n"
                         "splitfields(str [,sep [,maxsplit]]) -> list of strings\n\n"
                         "The pieces of str between the occurrences of sep, empty ones\n"
                         "included.  Without sep, or with None, the pieces are the runs of\n"
                         "non-whitespace characters.  A positive maxsplit makes at most that\n"
                         "many splits and keeps the rest of str as the last piece.  Both\n"
                         "names are the same function.";

// The flag has to suit how the function reads its argument: those with KV_METH_VARARGS use
// parse_tuple on a tuple, those with 0 use parse_args_old on the argument itself. The entry of
// nulls ends the table.
KvMethodDef strop_methods[] = {
    {"atof", strop_atof, KV_METH_VARARGS,
     "atof(s) -> float\n\nThe float written in s, which may have whitespace around it."},
    {"atoi", strop_atoi, KV_METH_VARARGS,
     "atoi(s [,base]) -> int\n\nThe int written in s in the given base (10 unless given), with an\n"
     "optional sign and whitespace around it.  Base 0 reads the base from\n"
     "the literal itself: a leading 0x or 0X is hexadecimal, a leading 0\n"
     "octal, anything else decimal."},
    {"atol", strop_atol, KV_METH_VARARGS,
     "atol(s [,base]) -> long\n\nThe long integer written in s in the given base (10 unless "
     "given),\nwith an optional sign and whitespace around it.  Base 0 reads the\n"
     "base from the literal itself and also accepts a trailing L or l."},
    {"capitalize", strop_capitalize, 0,
     "capitalize(s) -> string\n\ns with its first character in upper case and every other\n"
     "letter in lower case."},
    {"count", strop_count, KV_METH_VARARGS,
     "count(s, sub[, start[, end]]) -> int\n\nHow many times sub occurs in s[start:end] without "
     "overlapping;\nstart and end are read as slice bounds."},
    {"expandtabs", strop_expandtabs, KV_METH_VARARGS,
     "expandtabs(string, [tabsize]) -> string\n\nstring with each tab replaced by the blanks that "
     "reach the next\ncolumn that is a multiple of tabsize (8 unless given).  A newline\n"
     "starts column 0 again; every other character takes one column."},
    {"find", strop_find, KV_METH_VARARGS,
     "find(s, sub [,start [,end]]) -> in\n\nThe lowest index at which sub occurs within "
     "s[start:end], or -1\nwhen it does not; start and end are read as slice bounds."},
    {"join", strop_joinfields, KV_METH_VARARGS, kJoinDoc},
    {"joinfields", strop_joinfields, KV_METH_VARARGS, kJoinDoc},
    {"lstrip", strop_lstrip, 0, "lstrip(s) -> string\n\ns without its leading whitespace."},
    {"lower", strop_lower, 0, "lower(s) -> string\n\ns with its upper-case letters in lower case."},
    {"maketrans", strop_maketrans, KV_METH_VARARGS,
     "maketrans(frm, to) -> string\n\nA 256-byte translation table for translate() that maps each\n"
     "byte of frm to the byte of to at the same place and every other\n"
     "byte to itself; frm and to must have the same length."},
    {"replace", strop_replace, KV_METH_VARARGS,
     "replace (str, old, new[, maxsplit]) -> string\n\nstr with the occurrences of old, found "
     "from the left without\noverlapping, replaced by new; a positive maxsplit replaces only\n"
     "that many of them."},
    {"rfind", strop_rfind, KV_METH_VARARGS,
     "rfind(s, sub [,start [,end]]) -> int\n\nThe highest index at which sub occurs within "
     "s[start:end], or -1\nwhen it does not; start and end are read as slice bounds."},
    {"rstrip", strop_rstrip, 0, "rstrip(s) -> string\n\ns without its trailing whitespace."},
    {"split", strop_split, KV_METH_VARARGS, kSplitDoc},
    {"splitfields", strop_split, KV_METH_VARARGS, kSplitDoc},
    {"strip", strop_strip, 0, "strip(s) -> string\n\ns without whitespace at either end."},
    {"swapcase", strop_swapcase, 0,
     "swapcase(s) -> string\n\ns with each letter turned into the other case."},
    {"translate", strop_translate, KV_METH_VARARGS,
     "translate(s,table [,deletechars]) -> string\n\ns without the characters of deletechars, "
     "every other character\nmapped through table, a string of 256 characters."},
    {"upper", strop_upper, 0, "upper(s) -> string\n\ns with its lower-case letters in upper case."},
    {nullptr, nullptr, 0, nullptr},
};

const char strop_doc[] = "Common string manipulations, optimized for speed.\n\n"
                         "Always use \"import string\" rather than referencing\n"
                         "this module directly.";

/* The string of the bytes of one class, in ascending order. */
bool store_class(KvObject *dict, const char *name, unsigned char bit) {
    // One place for each byte value, so no class can overflow it. The bytes are passed on with
    // their count and need no terminator; whitespace, for instance, has 6.
    char text[256];
    int n = 0;
    for (int c = 0; c < 256; c++)
        if (kTable.bits[c] & bit) text[n++] = (char)c;
    ObjRef value(string_from_size(text, n));
    return value && dict_set_item_string(dict, name, value.get()) == 0;
}

} // namespace

extern "C" void initstrop(void) {
    KvObject *module = init_module("strop", strop_methods, strop_doc, nullptr, KV_API_VERSION);
    if (module != nullptr) {
        // The && chain below stops at the first failure, so no further entry is stored with an
        // error pending.
        KvObject *dict = module_get_dict(module);
        (void)(store_class(dict, "whitespace", kSpace) && store_class(dict, "lowercase", kLower) &&
               store_class(dict, "uppercase", kUpper));
    }
    // Catches a failure of init_module as well as of the class strings: either leaves an error
    // pending, and the process is stopped instead of running with a half-filled module.
    if (KvErr_Pending() != nullptr) Kv_Fatal("can't initialize module strop");
}
