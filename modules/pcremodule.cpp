/* The pcre module: compiled Perl-style patterns as Pcre objects and the
 * expansion of replacement templates.
 *
 * A Pcre object owns its compiled program (and the study result, when the
 * engine produces one) and knows its number of capturing groups; both are
 * freed with the object.  Match results are tuples of (start, end) pairs
 * for the whole match and every group.  Every failure of the engine is
 * raised as pcre.error, a string exception. */
#include <string.h>

#include "kavra/kavra.h"
#include "modules/pcre_engine.h"
#include "objects/ref.h"

namespace {

using kv::Ref;

// Room for 100 (start, end) pairs at two ints a pair: pair i sits at offsets[2 * i] and offsets[2
// * i + 1], so group 3 is read from offsets[6] and offsets[7].
constexpr int kOffsetInts = 200;

// clang-format off
struct PcreObject {
    KvObject_HEAD
    KvPcre *regex;
    // Null is a normal value here: the study step may have nothing to add.
    KvPcreExtra *regex_extra;
    // Counts the capturing groups without the whole match, so a result tuple has num_groups + 1
    // entries.
    int num_groups;
};
// clang-format on

extern KvTypeObject pcre_type;

KvObject *error_object = nullptr;

/* Raises pcre.error with (message, number). */
KvObject *raise_pair(const char *message, int number) {
    // The value carries a number beside the text: the pattern offset for a failed compilation, the
    // engine's code for a failed run. When the tuple cannot be built, pcre.error is not raised
    // here and the caller still gets null.
    Ref<> v(Kv_BuildValue("(si)", message, number));
    if (v) KvErr_Raise(error_object, v.get());
    return nullptr;
}

// Raises pcre.error with the bare text as its value. Template expansion reports this way, so a
// handler can meet two shapes: a string from pcre_expand and a (message, number) pair from
// compiling and matching.
KvObject *raise_text(const char *message) {
    Ref<> v(string_from_text(message));
    if (v) KvErr_Raise(error_object, v.get());
    return nullptr;
}

/* ---- Pcre objects -------------------------------------------------------- */

KvObject *pcre_method_match(KvObject *self, KvObject *args) {
    auto *po = (PcreObject *)self;
    char *string;
    int length;
    int pos = 0, endpos = -1, options = 0, extra = 0;
    if (!parse_tuple(args, "t#|iiii", &string, &length, &pos, &endpos, &options, &extra))
        return nullptr;
    // The order of these clamps matters: -1 means "to the end" and has to be recognised before
    // negative values become 0. For a 5-byte subject, endpos -1 and 9 both give 5, while -3 gives
    // 0.
    if (endpos == -1 || endpos > length) endpos = length;
    if (endpos < 0) endpos = 0;
    if (pos < 0) pos = 0;
    // A start past the end is reported as no match, not as an error. With pos equal to endpos the
    // engine still runs, so an empty match at the very end can be found.
    if (pos > endpos) {
        KV_INCREF(Kv_None);
        return Kv_None;
    }
    int offsets[kOffsetInts];
    // The engine gets endpos as the subject length, so it treats that point as the end of the
    // text. The pointer is not advanced by pos; the start is passed separately.
    int count = kvpcre_exec(po->regex, po->regex_extra, string, endpos, pos, options, offsets,
                            kOffsetInts);
    if (count == KVPCRE_ERROR_NOMATCH) {
        KV_INCREF(Kv_None);
        return Kv_None;
    }
    // No match was dealt with above, so a negative count here is a real failure. A run that used
    // up its budget, for instance, raises ("Regex execution error", -8).
    if (count < 0) return raise_pair("Regex execution error", count);
    Ref<> result(tuple_new(po->num_groups + 1));
    if (!result) return nullptr;
    for (int i = 0; i <= po->num_groups; i++) {
        int a = -1, b = -1;
        // Groups at or beyond count were not reported by the engine and keep (-1, -1). With
        // num_groups 3 and count 2, entries 0 and 1 come from offsets and entries 2 and 3 are (-1,
        // -1), so the tuple length depends on the pattern alone.
        if (i < count) {
            a = offsets[2 * i];
            b = offsets[2 * i + 1];
        }
        KvObject *pair = Kv_BuildValue("(ii)", a, b);
        if (pair == nullptr) return nullptr;
        KV_TUPLE_SET(result.get(), i, pair);
    }
    return result.release();
}

KvMethodDef pcre_methods[] = {
    {"match", pcre_method_match, KV_METH_VARARGS, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

// Also runs for an object whose compilation failed half way, in which case regex or regex_extra is
// still null when handed to the free functions.
void pcre_dealloc(KvObject *self) {
    auto *po = (PcreObject *)self;
    kvpcre_free(po->regex);
    kvpcre_free_extra(po->regex_extra);
    kv_free(self);
}

// Looks in the method table alone, so the group count and the program are not visible as
// attributes.
KvObject *pcre_getattr(KvObject *self, const char *name) {
    return find_method(pcre_methods, self, name);
}

// clang-format off
KvTypeObject pcre_type = {
    KV_TYPE_HEAD
    .name = "Pcre",
    .basic_size = sizeof(PcreObject),
    .item_size = 0,
    .dealloc = pcre_dealloc,
    .getattr = pcre_getattr,
};
// clang-format on

/* ---- module functions ---------------------------------------------------- */

KvObject *pcre_compile_function(KvObject *, KvObject *args) {
    char *pattern;
    int options;
    KvObject *dictionary;
    // The dictionary is a required argument, checked by type here, because the engine writes the
    // named groups straight into it.
    if (!parse_tuple(args, "siO!", &pattern, &options, &KvDict_Type, &dictionary)) return nullptr;
    auto *po = KV_NEW(PcreObject, &pcre_type);
    if (po == nullptr) return nullptr;
    // The fields must hold these values before owner takes the object: any return from here on may
    // run pcre_dealloc, which reads both pointers.
    po->regex = nullptr;
    po->regex_extra = nullptr;
    po->num_groups = 0;
    Ref<> owner((KvObject *)po);
    const char *message = nullptr;
    int offset = 0;
    // The length comes from strlen, so the pattern ends at its first zero byte.
    po->regex =
        kvpcre_compile(pattern, (int)strlen(pattern), options, &message, &offset, dictionary);
    // An exception that is already pending says more than the engine's message and is kept;
    // otherwise the message is raised together with its offset in the pattern.
    if (po->regex == nullptr) {
        if (KvErr_Pending()) return nullptr;
        return raise_pair(message ? message : "failed to get memory", offset);
    }
    po->regex_extra = kvpcre_study(po->regex, 0, &message);
    // A null study result is a failure when a message came with it; without one the object simply
    // goes on with no extra data.
    if (po->regex_extra == nullptr && message != nullptr) return raise_pair(message, 0);
    int groups = kvpcre_info(po->regex, nullptr, nullptr);
    if (groups < 0) return raise_pair(message ? message : "", groups);
    po->num_groups = groups;
    // Gives up owner's reference to the caller. On the earlier returns owner still holds it and
    // frees the object with whatever was built so far.
    return owner.release();
}

bool is_octal(int c) { return c >= '0' && c <= '7'; }
// ASCII only and independent of the locale: a byte of 128 or more is not part of a group name.
bool is_word(int c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}
int hex_value(int c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

/* The growing result of an expansion. */
struct Builder {
    // Usually longer than the text in it; used counts the bytes that are real. The surplus is cut
    // off once, at the end of pcre_expand_function.
    Ref<> s;
    int used = 0;
    bool init(int hint) {
        // The hint is the template length. Literal text and escapes never expand to more bytes
        // than they take in the template, so a template without group references needs no
        // regrowth.
        s.reset(string_from_size(nullptr, hint < 16 ? 16 : hint));
        return (bool)s;
    }
    bool add(const char *p, int n) {
        int have = string_size(s.get());
        if (used + n > have) {
            // Doubling keeps the total copying proportional to the result, and a large piece gets
            // exactly what it needs: with have 16, used 10 and n 40, doubling gives 32, which is
            // short of 50, so want becomes 50.
            int want = have * 2;
            if (want < used + n) want = used + n;
            if (string_resize(s.addr(), want) < 0) return false;
        }
        // The text address is fetched again after the resize, which may have replaced the string
        // held by s.
        memcpy(string_as_text(s.get()) + used, p, (size_t)n);
        used += n;
        return true;
    }
    bool add_byte(int c) {
        char b = (char)c;
        return add(&b, 1);
    }
};

/* Appends the text of the group given by an int or a string key. */
bool add_group(Builder &out, KvObject *match, KvObject *key) {
    // Goes through the match object's own group() method, so numbers and names are resolved there
    // and this module needs no knowledge of how a match is stored.
    Ref<> text(call_method(match, "group", "(O)", key));
    if (!text) return false;
    if (text.get() == Kv_None) {
        raise_text("group did not contribute to the match");
        return false;
    }
    // group() belongs to an arbitrary object, so its result has to be checked before its bytes are
    // read as a string.
    if (!KvString_Check(text.get())) {
        raise_text("group() must return a string value for replacement");
        return false;
    }
    return out.add(string_as_text(text.get()), string_size(text.get()));
}

bool add_group_number(Builder &out, KvObject *match, int n) {
    Ref<> key(int_from_long(n));
    return key && add_group(out, match, key.get());
}

KvObject *pcre_expand_function(KvObject *, KvObject *args) {
    KvObject *match;
    KvObject *templ;
    if (!parse_tuple(args, "OS", &match, &templ)) return nullptr;
    const unsigned char *t = (const unsigned char *)string_as_text(templ);
    int n = string_size(templ);
    Builder out;
    if (!out.init(n)) return nullptr;
    int i = 0;
    while (i < n) {
        int start = i;
        // Copies a whole run of literal bytes with one add instead of byte by byte.
        while (i < n && t[i] != '\\')
            i++;
        if (i > start && !out.add((const char *)t + start, i - start)) return nullptr;
        if (i >= n) break;
        i++; /* the backslash */
        if (i >= n) return raise_text("escape ends too soon");
        int c = t[i];
        if (c >= '0' && c <= '9') {
            // Three octal digits in a row are a byte value; anything shorter that does not start
            // with 0 is a group number. Thus \101 gives byte 65, \12 gives group 12, and \128
            // gives group 12 followed by a literal 8.
            bool octal3 = c != '0' && i + 2 < n && is_octal(c) && is_octal(t[i + 1]) &&
                          is_octal(t[i + 2]);
            if (c == '0' || octal3) {
                int v = c - '0';
                i++;
                int more = 2;
                // Takes at most two more octal digits after the first: \012 goes 0, 1, 10 and
                // yields a newline, while \07x stops at the x and yields 7.
                for (int k = 0; k < more && i < n && is_octal(t[i]); k++)
                    v = v * 8 + (t[i++] - '0');
                // Three octal digits reach 511 but a byte ends at 255: \377 is accepted and \400,
                // which is 256, is refused.
                if (v > 255) return raise_text("octal value out of range");
                if (!out.add_byte(v)) return nullptr;
                continue;
            }
            int g = c - '0';
            i++;
            // A second digit is taken greedily, so \10 means group 10. To put a literal 0 after
            // group 1 the template has to say \g<1>0.
            if (i < n && t[i] >= '0' && t[i] <= '9') g = g * 10 + (t[i++] - '0');
            if (g < 1 || g > 99) return raise_text("memory reference out of range");
            if (!add_group_number(out, match, g)) return nullptr;
            continue;
        }
        i++;
        switch (c) {
        case 'g': {
            if (i >= n || t[i] != '<') return raise_text("missing < in symbolic reference");
            i++;
            int from = i;
            while (i < n && t[i] != '>')
                i++;
            if (i >= n) return raise_text("unfinished symbolic reference");
            // to stays on the closing > while i moves past it, so the name is the bytes from from
            // up to but not including to.
            int to = i++;
            if (to == from) return raise_text("zero-length symbolic reference");
            // The first byte decides the kind of reference. A leading digit makes it a number, and
            // \g<0> passes 0 on to group(), which \0 cannot do because that is an octal escape.
            if (t[from] >= '0' && t[from] <= '9') {
                int g = 0;
                for (int k = from; k < to; k++) {
                    if (t[k] < '0' || t[k] > '9')
                        return raise_text("illegal non-digit character in \\g<...> starting with digit");
                    // Digits stop being added once g has seven of them, so a long number cannot
                    // overflow the int: \g<123456789> ends as 1234567.
                    if (g < 1000000) g = g * 10 + (t[k] - '0');
                }
                if (!add_group_number(out, match, g)) return nullptr;
            } else {
                for (int k = from; k < to; k++)
                    if (!is_word(t[k])) return raise_text("illegal symbolic reference");
                Ref<> key(string_from_size((const char *)t + from, to - from));
                if (!key || !add_group(out, match, key.get())) return nullptr;
            }
            break;
        }
        case '\\': if (!out.add_byte('\\')) return nullptr; break;
        case 'a': if (!out.add_byte(7)) return nullptr; break;
        case 'b': if (!out.add_byte(8)) return nullptr; break;
        case 'f': if (!out.add_byte(12)) return nullptr; break;
        case 'n': if (!out.add_byte(10)) return nullptr; break;
        case 'r': if (!out.add_byte(13)) return nullptr; break;
        case 't': if (!out.add_byte(9)) return nullptr; break;
        case 'v': if (!out.add_byte(11)) return nullptr; break;
        case 'x': {
            int v = 0;
            int digits = 0;
            while (i < n && hex_value(t[i]) >= 0) {
                // Any number of hex digits is consumed and the low eight bits are kept: \x141 goes
                // 1, 0x14, 0x141 and is cut to 0x41, the letter A.
                v = (v * 16 + hex_value(t[i++])) & 255;
                digits++;
            }
            if (digits == 0) return raise_text("\\x must be followed by hex digits");
            if (!out.add_byte(v)) return nullptr;
            break;
        }
        // These letters are refused outright, unlike other unknown escapes, which the default case
        // copies through.
        case 'E': case 'G': case 'L': case 'Q': case 'U': case 'l': case 'u': {
            char text[32];
            snprintf(text, sizeof text, "\\%c is not allowed", c);
            return raise_text(text);
        }
        default: {
            // An unknown escape keeps its backslash, so \q comes out as the same two bytes.
            char two[2] = {'\\', (char)c};
            if (!out.add(two, 2)) return nullptr;
            break;
        }
        }
    }
    // Cuts the over-allocated string down to the bytes written; without this the result would
    // carry unused bytes at its end.
    if (string_resize(out.s.addr(), out.used) < 0) return nullptr;
    return out.s.release();
}

KvMethodDef pcre_functions[] = {
    {"pcre_compile", pcre_compile_function, KV_METH_VARARGS, nullptr},
    {"pcre_expand", pcre_expand_function, KV_METH_VARARGS, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

bool store(KvObject *dict, const char *name, KvObject *value) {
    // Takes over the caller's reference and also accepts null, so the result of int_from_long can
    // be passed in unchecked.
    Ref<> v(value);
    return v && dict_set_item_string(dict, name, v.get()) == 0;
}

void init_contents() {
    KvObject *module = init_module("pcre", pcre_functions, nullptr, nullptr, KV_API_VERSION);
    if (module == nullptr) return;
    KvObject *dict = module_get_dict(module);
    // A repeated initialisation keeps the first error object rather than making a second one.
    if (error_object == nullptr) {
        error_object = string_from_text("pcre.error");
        if (error_object == nullptr) return;
    }
    if (dict_set_item_string(dict, "error", error_object) != 0) return;
    // Maps script names to engine option bits; note that VERBOSE is the engine's KVPCRE_EXTENDED.
    // The values are distinct bits, so scripts can combine them with a bitwise or.
    static const struct {
        const char *name;
        int value;
    } constants[] = {{"IGNORECASE", KVPCRE_CASELESS}, {"ANCHORED", KVPCRE_ANCHORED},
                     {"MULTILINE", KVPCRE_MULTILINE}, {"DOTALL", KVPCRE_DOTALL},
                     {"VERBOSE", KVPCRE_EXTENDED},    {"LOCALE", KVPCRE_LOCALE}};
    for (const auto &c : constants)
        if (!store(dict, c.name, int_from_long(c.value))) return;
}

} // namespace

extern "C" void initpcre(void) {
    pcre_type.type = &KvType_Type;
    init_contents();
    // init_contents returns nothing, so a failure in it shows up here only as a pending exception.
    if (KvErr_Pending() != nullptr) Kv_Fatal("can't initialize module pcre");
}
