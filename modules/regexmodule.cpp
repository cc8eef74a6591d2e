/* The regex module: compiled regular expressions over the engine of
 * modules/regexpr.cpp.
 *
 * A regex object owns its compiled pattern and counted references to the
 * pattern given, the pattern compiled (they differ after symcomp), the
 * translate string (whose bytes the compiled pattern borrows, so it lives as
 * long as the object), the group-name dictionary, and `last`, the subject of
 * the latest successful match or search (None otherwise) to which the
 * registers refer.  Every match or search drops `last` first. */
#include <string.h>

#include "kavra/kavra.h"
#include "modules/regexpr.h"
#include "objects/ref.h"

namespace {

KvObject *regex_error = nullptr;

/* The one-entry cache of the module-level match and search. */
KvObject *cache_pattern = nullptr;
// Both cache pointers are owned references. The pattern is compared by address, and holding a
// reference keeps that address from being reused for another string.
KvObject *cache_object = nullptr;

// clang-format off
struct RegexObject {
    KvObject_HEAD
    KvRegexPattern pattern;
    // Written by the engine on success and meaningful only while last is set, which is why group()
    // and the regs attribute both test last first.
    KvRegexRegisters regs;
    KvObject *last;       /* null when no successful last match */
    KvObject *translate;  /* null or a 256-byte string */
    KvObject *givenpat;
    KvObject *realpat;
    // Maps a name to an int object holding the group number. It is set for symcomp() objects;
    // compile() leaves it null, and then any group name is refused.
    KvObject *groupindex; /* null or a dictionary */
};
// clang-format on

extern KvTypeObject regex_type;

KvObject *raise_error(const char *text) {
    KvErr_RaiseText(regex_error, text);
    return nullptr;
}

KvObject *new_none() {
    KV_INCREF(Kv_None);
    return Kv_None;
}

/* Reads the subject and the optional offset of match() and search(). */
bool subject_args(KvObject *args, KvObject **subject, const char **p, int *n, int *pos) {
    *pos = 0;
    if (!parse_tuple(args, "O|i", subject, pos)) return false;
    // The subject is needed twice: as an object, to be kept in last, and as bytes. Wrapping it in
    // a tuple lets the same argument parser extract the bytes. They stay reachable after the
    // wrapper goes because the caller's args still hold the subject.
    kv::ObjRef one(Kv_BuildValue("(O)", *subject));
    if (!one) return false;
    char *text = nullptr;
    if (!parse_tuple(one.get(), "t#", &text, n)) return false;
    *p = text;
    return true;
}

KvObject *regex_match_method(KvObject *self, KvObject *args) {
    RegexObject *re = (RegexObject *)self;
    KvObject *subject;
    const char *p;
    int n, pos;
    if (!subject_args(args, &subject, &p, &n, &pos)) return nullptr;
    // pos equal to n is allowed, since a pattern may match the empty string at the very end.
    if (pos < 0 || pos > n) return raise_error("match offset out of range");
    // Dropped before the run, so that after a failed match group() refuses instead of returning
    // pieces of an older subject. If the new subject is the same object, args still keeps it
    // alive.
    KV_XDECREF(re->last);
    re->last = nullptr;
    // The result is the match length, -1 for no match or -2 for an error.
    int r = kv_regex_match(&re->pattern, (const unsigned char *)p, n, pos, &re->regs);
    if (r < -1) {
        // The engine usually leaves its own exception, such as a memory error, and that one must
        // not be overwritten.
        if (KvErr_Pending() == nullptr) raise_error("match failure");
        return nullptr;
    }
    // Zero is a success too: it is the length of an empty match.
    if (r >= 0) {
        KV_INCREF(subject);
        re->last = subject;
    }
    return int_from_long(r);
}

KvObject *regex_search_method(KvObject *self, KvObject *args) {
    RegexObject *re = (RegexObject *)self;
    KvObject *subject;
    const char *p;
    int n, pos;
    if (!subject_args(args, &subject, &p, &n, &pos)) return nullptr;
    if (pos < 0 || pos > n) return raise_error("search offset out of range");
    KV_XDECREF(re->last);
    re->last = nullptr;
    // A range of n - pos lets the search try each start from pos up to and including n. With n 5
    // and pos 2 the candidates are 2, 3, 4 and 5.
    int r = kv_regex_search(&re->pattern, (const unsigned char *)p, n, pos, n - pos, &re->regs);
    if (r < -1) {
        if (KvErr_Pending() == nullptr) raise_error("match failure");
        return nullptr;
    }
    if (r >= 0) {
        KV_INCREF(subject);
        re->last = subject;
    }
    // Unlike match(), the number returned is the position where the match begins; its length can
    // be had from register 0.
    return int_from_long(r);
}

/* The text of one group; index is a group name or a number. */
KvObject *one_group(RegexObject *re, KvObject *index) {
    int i;
    if (KvString_Check(index)) {
        // A missing dictionary, an unknown name and an entry that is not an int all end in the
        // same error.
        KvObject *number =
            re->groupindex != nullptr ? dict_get_item(re->groupindex, index) : nullptr;
        if (number == nullptr || !KvInt_Check(number))
            return raise_error("group() group name doesn't exist");
        i = int_as_long(number);
    } else {
        kv::ObjRef number(number_int(index));
        if (!number) return nullptr;
        int32_t v = int_as_long(number.get());
        // -1 may be a real value or the sign of a failed conversion; only the pending exception
        // tells them apart. A real -1 is then caught by the range test.
        if (v == -1 && KvErr_Pending() != nullptr) return nullptr;
        // The bound is the size of the register table, not the number of groups in this pattern. A
        // number in range that the pattern does not use gives None, because its registers hold -1.
        if (v < 0 || v >= KV_RE_NREGS) return raise_error("group() index out of range");
        i = (int)v;
    }
    if (re->last == nullptr) return raise_error("group() only valid after successful match/search");
    int a = re->regs.start[i], b = re->regs.end[i];
    if (a < 0 || b < 0) return new_none();
    // last is the subject object itself and not a copy of its bytes, so the bytes are fetched
    // afresh for every call. The registers are then checked against the present length before
    // anything is cut out.
    kv::ObjRef one(Kv_BuildValue("(O)", re->last));
    if (!one) return nullptr;
    char *text = nullptr;
    int n = 0;
    if (!parse_tuple(one.get(), "t#", &text, &n)) return nullptr;
    if (b > n || a > b) return raise_error("group() index out of range");
    return string_from_size(text + a, b - a);
}

KvObject *regex_group(KvObject *self, KvObject *args) {
    RegexObject *re = (RegexObject *)self;
    int count = tuple_size(args);
    if (count == 0) {
        KvErr_RaiseText(KvExc_TypeError, "not enough arguments");
        return nullptr;
    }
    // A single argument gives the bare string; two or more give a tuple in the order of the
    // arguments.
    if (count == 1) return one_group(re, tuple_get_item(args, 0));
    kv::ObjRef result(tuple_new(count));
    if (!result) return nullptr;
    for (int k = 0; k < count; k++) {
        KvObject *item = one_group(re, tuple_get_item(args, k));
        // One bad index fails the whole call, and the part of the tuple already built is released
        // with result.
        if (item == nullptr) return nullptr;
        KV_TUPLE_SET(result.get(), k, item);
    }
    return result.release();
}

KvMethodDef regex_object_methods[] = {
    {"match", regex_match_method, KV_METH_VARARGS,
     "match(string [, pos]) -> length or -1\n\nMatch the pattern at the start of string (or at "
     "pos) and return the\nlength of the match, or -1 when it does not match."},
    {"search", regex_search_method, KV_METH_VARARGS,
     "search(string [, pos]) -> position or -1\n\nFind the first position from the start of "
     "string (or from pos) where\nthe pattern matches, or -1 when there is none."},
    {"group", regex_group, KV_METH_VARARGS,
     "group(g1 [, g2 ...]) -> string or tuple\n\nThe text of the given groups of the last "
     "successful match or search;\na group is a number 0 to 99 or a symbolic name."},
    {nullptr, nullptr, 0, nullptr},
};

KvObject *registers_tuple(RegexObject *re) {
    // One shared (-1, -1) pair stands in all unset slots, each slot taking its own reference. Most
    // of the table is usually unset, so this saves building many equal pairs.
    kv::ObjRef unset(Kv_BuildValue("(ii)", -1, -1));
    if (!unset) return nullptr;
    kv::ObjRef result(tuple_new(KV_RE_NREGS));
    if (!result) return nullptr;
    for (int r = 0; r < KV_RE_NREGS; r++) {
        KvObject *item;
        if (re->regs.start[r] < 0 || re->regs.end[r] < 0) {
            item = unset.get();
            KV_INCREF(item);
        } else {
            item = Kv_BuildValue("(ii)", re->regs.start[r], re->regs.end[r]);
            if (item == nullptr) return nullptr;
        }
        KV_TUPLE_SET(result.get(), r, item);
    }
    return result.release();
}

// Turns an optional field into a new reference the caller may own, with None standing for null.
KvObject *or_none(KvObject *o) {
    if (o == nullptr) o = Kv_None;
    KV_INCREF(o);
    return o;
}

KvObject *regex_getattr(KvObject *self, const char *name) {
    RegexObject *re = (RegexObject *)self;
    // Without a last match the registers describe nothing, so the attribute is None rather than
    // stale numbers.
    if (strcmp(name, "regs") == 0) return re->last == nullptr ? new_none() : registers_tuple(re);
    if (strcmp(name, "last") == 0) return or_none(re->last);
    if (strcmp(name, "translate") == 0) return or_none(re->translate);
    if (strcmp(name, "groupindex") == 0) return or_none(re->groupindex);
    if (strcmp(name, "realpat") == 0) return or_none(re->realpat);
    if (strcmp(name, "givenpat") == 0) return or_none(re->givenpat);
    // This list repeats the names tested above and has to be changed together with them.
    if (strcmp(name, "__members__") == 0)
        return Kv_BuildValue("[ssssss]", "last", "regs", "translate", "groupindex", "realpat",
                             "givenpat");
    return find_method(regex_object_methods, self, name);
}

void regex_dealloc(KvObject *self) {
    RegexObject *re = (RegexObject *)self;
    // The compiled pattern goes first, while the translate string it points into is still held.
    // The other fields may be null when compilation failed, hence the null-tolerant releases.
    kv_regex_release(&re->pattern);
    KV_XDECREF(re->last);
    KV_XDECREF(re->translate);
    KV_XDECREF(re->givenpat);
    KV_XDECREF(re->realpat);
    KV_XDECREF(re->groupindex);
    kv_free(self);
}

// clang-format off
KvTypeObject regex_type = {
    KV_TYPE_HEAD
    .name = "regex",
    .basic_size = sizeof(RegexObject),
    .item_size = 0,
    .dealloc = regex_dealloc,
    .getattr = regex_getattr,
    .doc = "A compiled regular expression.\n"
           "\n"
           "Methods: match(string [, pos]), search(string [, pos]), group(g1, ...).\n"
           "Attributes: last, regs, translate, groupindex, realpat, givenpat.\n",
};
// clang-format on

/* A new regex object for the pattern; steals nothing.  groupindex may be
 * null. */
KvObject *new_regex(KvObject *givenpat, KvObject *realpat, KvObject *translate,
                    KvObject *groupindex) {
    // The engine indexes the table with any byte value, so a shorter string would be read past its
    // end.
    if (translate != nullptr && string_size(translate) != 256)
        return raise_error("translation table must be 256 bytes");
    RegexObject *re = KV_NEW(RegexObject, &regex_type);
    if (re == nullptr) return nullptr;
    // Every field needs a defined value before compilation, because the failure path below
    // releases the object and regex_dealloc reads them all.
    memset(&re->pattern, 0, sizeof re->pattern);
    re->last = re->translate = re->givenpat = re->realpat = re->groupindex = nullptr;
    const unsigned char *table =
        translate != nullptr ? (const unsigned char *)string_as_text(translate) : nullptr;
    // Returns null on success and a message on failure. The table points into translate, so the
    // reference taken further down is what keeps the compiled pattern usable.
    const char *error = kv_regex_compile((const unsigned char *)string_as_text(realpat),
                                         string_size(realpat), table, &re->pattern);
    if (error != nullptr) {
        // None of the arguments has been stored yet, so this frees the object without touching the
        // caller's references.
        KV_DECREF((KvObject *)re);
        return raise_error(error);
    }
    for (int r = 0; r < KV_RE_NREGS; r++) re->regs.start[r] = re->regs.end[r] = -1;
    KV_XINCREF(translate);
    re->translate = translate;
    KV_INCREF(givenpat);
    re->givenpat = givenpat;
    KV_INCREF(realpat);
    re->realpat = realpat;
    KV_XINCREF(groupindex);
    re->groupindex = groupindex;
    return (KvObject *)re;
}

KvObject *regex_compile(KvObject *, KvObject *args) {
    KvObject *pattern, *translate = nullptr;
    if (!parse_tuple(args, "S|S", &pattern, &translate)) return nullptr;
    // Here the given and the compiled pattern are one string, and the object holds two references
    // to it.
    return new_regex(pattern, pattern, translate, nullptr);
}

bool name_byte(unsigned char b) {
    // A name may begin with a digit, as there is no separate rule for its first byte.
    return (b >= 'a' && b <= 'z') || (b >= 'A' && b <= 'Z') || (b >= '0' && b <= '9') || b == '_';
}

/* Rewrites "<name>" after each open group into nothing, recording the
 * group's number under the name in index. */
KvObject *symbolic(KvObject *pattern, KvObject *index) {
    const unsigned char *p = (const unsigned char *)string_as_text(pattern);
    int n = string_size(pattern);
    // Names are only taken out, so the result is at most n bytes; the extra byte keeps the request
    // above zero for an empty pattern.
    char *out = (char *)kv_malloc((size_t)n + 1);
    if (out == nullptr) return KvErr_OutOfMemory();
    // The current syntax decides whether ( or \( opens a group. The rewritten pattern is compiled
    // right afterwards under the same flags, so both passes agree on what a group is.
    bool plain = (kv_regex_get_syntax() & KV_RE_SYNTAX_PLAIN_PARENS) != 0;
    int w = 0, groups = 0, i = 0;
    bool quoted = false;
    // Copies the pattern byte by byte and drops the names. With plain parentheses, (<id>a)(b)
    // becomes (a)(b) and index receives id with the number 1.
    while (i < n) {
        unsigned char c = p[i++];
        out[w++] = (char)c;
        bool open = false;
        if (quoted) {
            quoted = false;
            // The byte after a backslash opens a group only when plain parentheses are off;
            // otherwise \( is a literal parenthesis.
            open = !plain && c == '(';
        } else if (c == '\\') {
            quoted = true;
        } else if (c == '[') {
            // A set is copied whole so that a parenthesis inside it is not counted as a group. A ^
            // and then a ] at its front are stepped over first, since a ] in that place is a
            // member and does not end the set.
            if (i < n && p[i] == '^') out[w++] = (char)p[i++];
            if (i < n && p[i] == ']') out[w++] = (char)p[i++];
            while (i < n && p[i] != ']') out[w++] = (char)p[i++];
            if (i < n) out[w++] = (char)p[i++];
        } else {
            open = plain && c == '(';
        }
        if (!open) continue;
        // Unnamed groups count too: the number has to equal the register the compiler gives the
        // group, and the compiler also numbers groups from 1 in the order they open.
        groups++;
        if (i >= n || p[i] != '<') continue;
        int j = i + 1;
        while (j < n && name_byte(p[j])) j++;
        // An empty or unfinished name, or one with other bytes in it, is no name at all: (<>a) and
        // (<a-b>c) stay in the pattern as written.
        if (j >= n || p[j] != '>' || j == i + 1) continue;
        kv::ObjRef name(string_from_size((const char *)p + i + 1, j - i - 1));
        kv::ObjRef number(int_from_long(groups));
        // When a name is used twice, the later group's number replaces the earlier one in the
        // dictionary.
        if (!name || !number || dict_set_item(index, name.get(), number.get()) != 0) {
            kv_free(out);
            return nullptr;
        }
        i = j + 1;
    }
    KvObject *result = string_from_size(out, w);
    kv_free(out);
    return result;
}

KvObject *regex_symcomp(KvObject *, KvObject *args) {
    KvObject *pattern, *translate = nullptr;
    if (!parse_tuple(args, "S|S", &pattern, &translate)) return nullptr;
    kv::ObjRef index(dict_new());
    if (!index) return nullptr;
    kv::ObjRef real(symbolic(pattern, index.get()));
    if (!real) return nullptr;
    // new_regex takes its own references to the rewritten pattern and the dictionary, so the local
    // ones can go when this returns.
    return new_regex(pattern, real.get(), translate, index.get());
}

/* The compiled object for the pattern, through the one-entry cache. */
KvObject *cached(KvObject *pattern) {
    // The key is the string object, not its text: an equal pattern in another object is compiled
    // again. The old entry is dropped only after the new pattern compiled, so a bad pattern leaves
    // the cache as it was.
    if (cache_pattern != pattern || cache_object == nullptr) {
        KvObject *object = new_regex(pattern, pattern, nullptr, nullptr);
        if (object == nullptr) return nullptr;
        KV_XDECREF(cache_pattern);
        KV_XDECREF(cache_object);
        KV_INCREF(pattern);
        cache_pattern = pattern;
        cache_object = object;
    }
    // The reference stays with the cache; a caller that needs the object for longer must add its
    // own, as module_call does.
    return cache_object;
}

KvObject *module_call(KvObject *args, KvCFunction method) {
    KvObject *pattern, *subject;
    if (!parse_args_old(args, "(SS)", &pattern, &subject)) return nullptr;
    KvObject *object = cached(pattern);
    if (object == nullptr) return nullptr;
    // keep takes over one reference, supplied by the increment on the next line, so the object
    // survives the call even if the cache is emptied or refilled meanwhile.
    kv::ObjRef keep(object);
    KV_INCREF(object);
    // Rebuilds the argument tuple the method expects, with the subject alone, so matching starts
    // at offset 0. The cached object's last then keeps this subject alive until a later call or an
    // emptied cache.
    kv::ObjRef call(Kv_BuildValue("(O)", subject));
    if (!call) return nullptr;
    return method(object, call.get());
}

KvObject *regex_module_match(KvObject *, KvObject *args) {
    return module_call(args, regex_match_method);
}

KvObject *regex_module_search(KvObject *, KvObject *args) {
    return module_call(args, regex_search_method);
}

void empty_cache() {
    KV_XDECREF(cache_pattern);
    KV_XDECREF(cache_object);
    cache_pattern = cache_object = nullptr;
}

KvObject *regex_set_syntax(KvObject *, KvObject *args) {
    int flags;
    if (!parse_args_old(args, "i", &flags)) return nullptr;
    int old = kv_regex_set_syntax(flags);
    // The cache is keyed by the pattern alone, so an entry compiled under the old flags would
    // otherwise be reused under the new ones.
    empty_cache();
    return int_from_long(old);
}

KvObject *regex_get_syntax(KvObject *, KvObject *args) {
    if (!parse_args_old(args, "")) return nullptr;
    return int_from_long(kv_regex_get_syntax());
}

// The flag must agree with how the function reads its arguments: those marked KV_METH_VARARGS use
// parse_tuple, those with 0 use parse_args_old.
KvMethodDef regex_functions[] = {
    {"compile", regex_compile, KV_METH_VARARGS,
     "compile(pattern [, translate]) -> regex object\n\nCompile the pattern in the current "
     "syntax; translate, a 256-byte string,\nmaps every pattern and subject byte before use."},
    {"symcomp", regex_symcomp, KV_METH_VARARGS,
     "symcomp(pattern [, translate]) -> regex object\n\nAs compile(), where an open group may "
     "be followed by <name>, making\nthe group reachable as group(name)."},
    {"match", regex_module_match, 0,
     "match(pattern, string) -> length or -1\n\nCompile the pattern (or reuse the last one) and "
     "match it at the start\nof string."},
    {"search", regex_module_search, 0,
     "search(pattern, string) -> position or -1\n\nCompile the pattern (or reuse the last one) "
     "and search string for it."},
    {"set_syntax", regex_set_syntax, 0,
     "set_syntax(flags) -> previous flags\n\nSet the syntax flags used by later compilations."},
    {"get_syntax", regex_get_syntax, 0, "get_syntax() -> flags\n\nThe current syntax flags."},
    {nullptr, nullptr, 0, nullptr},
};

const char regex_module_doc[] =
    "Regular expressions in a syntax chosen by flags (see set_syntax()),\n"
    "matched by a backtracking matcher with up to 100 registers.\n";

} // namespace

extern "C" void initregex(void) {
    regex_type.type = &KvType_Type;
    KvObject *module =
        init_module("regex", regex_functions, regex_module_doc, nullptr, KV_API_VERSION);
    if (module == nullptr) return;
    KvObject *dict = module_get_dict(module);
    // The exception object is made once and reused if the module is initialised again.
    if (regex_error == nullptr) {
        regex_error = KvErr_NewException("regex.error", nullptr, nullptr);
        if (regex_error == nullptr) return;
    }
    if (dict_set_item_string(dict, "error", regex_error) != 0) return;
    char table[256];
    // Maps A to Z onto a to z and leaves other bytes alone: 65 becomes 97, 48 stays 48. Given as
    // the translate argument it makes matching ignore ASCII case, since pattern and subject both
    // pass through it.
    for (int b = 0; b < 256; b++) table[b] = (char)(b >= 'A' && b <= 'Z' ? b - 'A' + 'a' : b);
    kv::ObjRef casefold(string_from_size(table, 256));
    if (!casefold) return;
    (void)dict_set_item_string(dict, "casefold", casefold.get());
}
