/* Argument parsing: a format string of letters, one per argument, turns an
 * argument tuple into native values stored through the caller's addresses.
 *
 * The format is scanned once up front (item count, the optional-part mark,
 * the ":name" or ";message" tail); parenthesis errors in a format are
 * programmer errors and stop the interpreter.  Each letter consumes its
 * caller addresses from the variable argument list in order.  Objects stored
 * through `O`, `S` and friends are borrowed from the argument tuple.  A
 * failing conversion returns its "expected" text; the caller turns it into
 * one TypeError, unless some operation underneath already set an error,
 * which then stands. */
#include <ctype.h>
#include <string.h>

#include "kavra/kavra.h"
#include "objects/int_fast.h"
#include "objects/ref.h"

namespace {

/* Nesting levels of groups recorded for the ", item %d" part of a message;
 * deeper levels are still converted, just not named. */
constexpr int kLevels = 32;

/* Room for one conversion text ("%.50s, %.50s" and the group forms). */
constexpr size_t kConversionText = 128;

struct FormatInfo {
    int min = 0;
    int max = 0;
    const char *fname = nullptr;   /* text after ':' */
    const char *message = nullptr; /* text after ';' */
};

struct Conversion {
    va_list *va;
    int levels[kLevels] = {};
    char text[kConversionText]; /* written before each read */
};

const char *type_name_of(KvObject *o) {
    return o == Kv_None ? "None" : KV_TYPE(o)->name;
}

/* Counts the top-level items and finds the marks.  Returns false with a
 * SystemError when a group appears in a keyword format. */
bool scan_format(const char *format, FormatInfo &info, bool keywords) {
    int level = 0;
    int min = -1;
    int max = 0;
    for (const char *p = format;;) {
        char c = *p++;
        if (c == '\0') break;
        if (c == ':') {
            info.fname = p;
            break;
        }
        if (c == ';') {
            info.message = p;
            break;
        }
        if (c == '(') {
            if (keywords) {
                KvErr_RaiseText(KvExc_SystemError,
                                "tuple found in format when using keyword arguments");
                return false;
            }
            if (level == 0) max++;
            level++;
        } else if (c == ')') {
            if (level == 0) Kv_Fatal("excess ')' in getargs format");
            level--;
        } else if (level == 0) {
            if (isalpha((unsigned char)c))
                max++;
            else if (c == '|')
                min = max;
        }
    }
    if (level != 0) Kv_Fatal("missing ')' in getargs format");
    info.min = min < 0 ? max : min;
    info.max = max;
    return true;
}

/* Raises the TypeError for a failed conversion of argument `iarg` (1-based;
 * 0 for the old-style single argument). */
void report_failure(int iarg, const char *conversion, const int *levels, const FormatInfo &info) {
    if (KvErr_Pending() != nullptr) return;
    const char *message = info.message;
    char buffer[KV_ERR_MESSAGE_MAX];
    if (message == nullptr && iarg == 0) {
        message = conversion;
    } else if (message == nullptr) {
        size_t n = 0;
        auto append = [&](const char *fmt, auto... values) {
            if (n >= sizeof buffer) return;
            int written = snprintf(buffer + n, sizeof buffer - n, fmt, values...);
            if (written > 0) n += (size_t)written;
        };
        if (info.fname != nullptr) append("%.200s, ", info.fname);
        append("argument %d", iarg);
        for (int i = 0; i < kLevels && levels[i] > 0; i++)
            append(", item %d", levels[i] - 1);
        append(": expected %s found", conversion);
        message = buffer;
    }
    KvErr_RaiseText(KvExc_TypeError, message);
}

void report_count(const FormatInfo &info, int given) {
    if (info.message != nullptr) {
        KvErr_RaiseText(KvExc_TypeError, info.message);
        return;
    }
    int bound = given < info.min ? info.min : info.max;
    KvErr_RaiseFormatted(KvExc_TypeError, "%.200s requires %s %d argument%s; %d given",
                         info.fname != nullptr ? info.fname : "function",
                         info.min == info.max ? "exactly"
                         : given < info.min   ? "at least"
                                              : "at most",
                         bound, bound == 1 ? "" : "s", given);
}

/* The int and float conversions accept exactly the objects whose type offers
 * the conversion slot; anything else is a plain conversion failure, so that
 * the message names the letter and the argument's type. */
bool convert_int(KvObject *o, int32_t *value) {
    if (!KvInt_Check(o)) {
        KvNumberMethods *nb = KV_TYPE(o)->number;
        if (nb == nullptr || nb->int_ == nullptr) return false;
    }
    int32_t v = int_as_long(o);
    if (v == -1 && KvErr_Pending() != nullptr) return false;
    *value = v;
    return true;
}

bool convert_double(KvObject *o, double *value) {
    if (!KvFloat_Check(o)) {
        KvNumberMethods *nb = KV_TYPE(o)->number;
        if (nb == nullptr || nb->float_ == nullptr) return false;
    }
    double v = float_as_double(o);
    if (v == -1.0 && KvErr_Pending() != nullptr) return false;
    *value = v;
    return true;
}

/* The buffer letters; `kind` selects the slot and the texts. */
enum class BufferKind { Read, Char, Write };

const char *convert_buffer(KvObject *o, BufferKind kind, void **data, int *length) {
    KvBufferMethods *pb = KV_TYPE(o)->buffer;
    const char *missing = kind == BufferKind::Read   ? "read-only buffer"
                          : kind == BufferKind::Char ? "read-only character buffer"
                                                     : "read-write buffer";
    const char *segments = kind == BufferKind::Write ? "single-segment read-write buffer"
                                                     : "single-segment read-only buffer";
    if (pb == nullptr || pb->get_segment_count == nullptr) return missing;
    if (kind == BufferKind::Read && pb->get_read_buffer == nullptr) return missing;
    if (kind == BufferKind::Write && pb->get_write_buffer == nullptr) return missing;
    if (kind == BufferKind::Char && ((KV_TYPE(o)->flags & KV_TPFLAGS_HAVE_GETCHARBUFFER) == 0 ||
                                     pb->get_char_buffer == nullptr))
        return missing;
    if (pb->get_segment_count(o, nullptr) != 1) return segments;
    int count;
    if (kind == BufferKind::Char) {
        const char *p = nullptr;
        count = pb->get_char_buffer(o, 0, &p);
        *data = (void *)p;
    } else if (kind == BufferKind::Read) {
        count = pb->get_read_buffer(o, 0, data);
    } else {
        count = pb->get_write_buffer(o, 0, data);
    }
    if (count < 0) return "(unspecified)";
    *length = count;
    return nullptr;
}

/* One letter (with its modifier).  Returns null on success or the expected
 * text; stores happen only on success. */
const char *convert_simple(KvObject *arg, const char **p_format, va_list *va) {
    const char *format = *p_format;
    char c = *format++;
    switch (c) {
    case 'b': {
        char *p = va_arg(*va, char *);
        int32_t v;
        if (!convert_int(arg, &v)) return "integer<b>";
        *p = (char)v;
        break;
    }
    case 'h': {
        short *p = va_arg(*va, short *);
        int32_t v;
        if (!convert_int(arg, &v)) return "integer<h>";
        *p = (short)v;
        break;
    }
    case 'i': {
        int *p = va_arg(*va, int *);
        int32_t v;
        if (!convert_int(arg, &v)) return "integer<i>";
        *p = (int)v;
        break;
    }
    case 'l': {
        int32_t *p = va_arg(*va, int32_t *);
        int32_t v;
        if (!convert_int(arg, &v)) return "integer<l>";
        *p = v;
        break;
    }
    case 'f': {
        float *p = va_arg(*va, float *);
        double v;
        if (!convert_double(arg, &v)) return "float<f>";
        *p = (float)v;
        break;
    }
    case 'd': {
        double *p = va_arg(*va, double *);
        double v;
        if (!convert_double(arg, &v)) return "float<d>";
        *p = v;
        break;
    }
    case 'D': {
        KvComplexPair *p = va_arg(*va, KvComplexPair *);
        KvComplexPair v;
        if (KvComplex_Check(arg)) {
            v = ((KvComplexObject *)arg)->value;
        } else {
            if (!convert_double(arg, &v.real)) return "complex<D>";
            v.imag = 0.0;
        }
        *p = v;
        break;
    }
    case 'c': {
        char *p = va_arg(*va, char *);
        if (!KvString_Check(arg) || KV_STRING_SIZE(arg) != 1) return "char";
        *p = KV_STRING_TEXT(arg)[0];
        break;
    }
    case 's':
    case 'z': {
        bool none_ok = c == 'z';
        if (*format == '#') {
            format++;
            const char **p = va_arg(*va, const char **);
            int *q = va_arg(*va, int *);
            if (none_ok && arg == Kv_None) {
                *p = nullptr;
                *q = 0;
                break;
            }
            void *data = nullptr;
            int length = 0;
            if (const char *msg = convert_buffer(arg, BufferKind::Read, &data, &length)) return msg;
            *p = (const char *)data;
            *q = length;
            break;
        }
        const char **p = va_arg(*va, const char **);
        if (none_ok && arg == Kv_None) {
            *p = nullptr;
            break;
        }
        if (!KvString_Check(arg)) return none_ok ? "None or string" : "string";
        const char *text = KV_STRING_TEXT(arg);
        if ((int)strlen(text) != KV_STRING_SIZE(arg))
            return none_ok ? "None or string without null bytes" : "string without null bytes";
        *p = text;
        break;
    }
    case 'S': {
        KvObject **p = va_arg(*va, KvObject **);
        if (!KvString_Check(arg)) return "string";
        *p = arg;
        break;
    }
    case 'O': {
        if (*format == '!') {
            format++;
            KvTypeObject *type = va_arg(*va, KvTypeObject *);
            KvObject **p = va_arg(*va, KvObject **);
            if (KV_TYPE(arg) != type) return type->name;
            *p = arg;
        } else if (*format == '?') {
            format++;
            kv_arg_predicate pred = va_arg(*va, kv_arg_predicate);
            KvObject **p = va_arg(*va, KvObject **);
            if (!pred(arg)) return "(unspecified)";
            *p = arg;
        } else if (*format == '&') {
            format++;
            kv_arg_converter convert = va_arg(*va, kv_arg_converter);
            void *address = va_arg(*va, void *);
            if (!convert(arg, address)) return "(unspecified)";
        } else {
            KvObject **p = va_arg(*va, KvObject **);
            *p = arg;
        }
        break;
    }
    case 't': {
        if (*format != '#') return "invalid use of 't' format character";
        format++;
        const char **p = va_arg(*va, const char **);
        int *q = va_arg(*va, int *);
        void *data = nullptr;
        int length = 0;
        if (const char *msg = convert_buffer(arg, BufferKind::Char, &data, &length)) return msg;
        *p = (const char *)data;
        *q = length;
        break;
    }
    case 'w': {
        void **p = va_arg(*va, void **);
        int *q = nullptr;
        if (*format == '#') {
            format++;
            q = va_arg(*va, int *);
        }
        void *data = nullptr;
        int length = 0;
        if (const char *msg = convert_buffer(arg, BufferKind::Write, &data, &length)) return msg;
        *p = data;
        if (q != nullptr) *q = length;
        break;
    }
    default: return "impossible<bad format char>";
    }
    *p_format = format;
    return nullptr;
}

const char *convert_item(KvObject *arg, const char **p_format, Conversion &cv, int depth,
                         bool old_top);

/* A parenthesised group: *p_format is just past the '('. */
const char *convert_group(KvObject *arg, const char **p_format, Conversion &cv, int depth,
                          bool old_top) {
    int *level = depth < kLevels ? &cv.levels[depth] : nullptr;
    auto fail = [&](const char *msg) {
        if (level != nullptr) *level = 0;
        return msg;
    };
    int n = 0;
    int nesting = 0;
    for (const char *p = *p_format; *p != '\0'; p++) {
        char c = *p;
        if (c == '(') {
            if (nesting == 0) n++;
            nesting++;
        } else if (c == ')') {
            if (nesting == 0) break;
            nesting--;
        } else if (nesting == 0 && isalpha((unsigned char)c)) {
            n++;
        }
    }
    if (!sequence_check(arg)) {
        snprintf(cv.text, sizeof cv.text, old_top ? "%d arguments, %.50s" : "%d-sequence, %.50s", n,
                 type_name_of(arg));
        return fail(cv.text);
    }
    int length = sequence_length(arg);
    if (length < 0) return fail("(unspecified)");
    if (length != n) {
        snprintf(cv.text, sizeof cv.text, old_top ? "%d arguments, %d" : "%d-sequence, %d-sequence",
                 n, length);
        return fail(cv.text);
    }
    for (int i = 0; i < n; i++) {
        KvObject *item = sequence_get_item(arg, i);
        if (item == nullptr) return fail("(unspecified)");
        const char *msg = convert_item(item, p_format, cv, depth + 1, false);
        KV_DECREF(item);
        if (msg != nullptr) {
            if (level != nullptr) *level = i + 1;
            return msg;
        }
    }
    if (**p_format != ')') return fail("impossible<bad format char>");
    (*p_format)++;
    return nullptr;
}

const char *convert_item(KvObject *arg, const char **p_format, Conversion &cv, int depth,
                         bool old_top) {
    if (**p_format == '(') {
        (*p_format)++;
        return convert_group(arg, p_format, cv, depth, old_top);
    }
    const char *msg = convert_simple(arg, p_format, cv.va);
    if (msg == nullptr) return nullptr;
    if (depth < kLevels) cv.levels[depth] = 0;
    snprintf(cv.text, sizeof cv.text, "%.50s, %.50s", msg, type_name_of(arg));
    return cv.text;
}

/* ---- simple formats ------------------------------------------------------ */

/* Most calls use a format of a few plain letters, an optional '|' and a
 * ":name" or ";message" tail, with arguments that convert without any
 * conversion slot.  Those are handled here in one pass: the letters are
 * read, every argument is checked, and only then is anything stored, so a
 * call this path does not take has consumed nothing and stored nothing, and
 * the full parse below runs as if this path did not exist (it then makes
 * every error message). */

/* Letters of simple formats; more items than this go the full way. */
constexpr int kSimpleItems = 8;

KV_FAST_INLINE bool is_simple_letter(char c) {
    switch (c) {
    case 'O':
    case 'S':
    case 's':
    case 'i':
    case 'l':
    case 'h':
    case 'b':
    case 'c':
    case 'd': return true;
    default: return false;
    }
}

/* Whether the letter converts the argument without calling out and without
 * failing: exact ints for the integer letters, exact floats for `d`,
 * strings (without a null byte for `s`), one-character strings for `c`. */
KV_FAST_INLINE bool converts_directly(char letter, KvObject *arg) {
    switch (letter) {
    case 'O': return true;
    case 'S': return KvString_Check(arg);
    case 's': return KvString_Check(arg) && (int)strlen(KV_STRING_TEXT(arg)) == KV_STRING_SIZE(arg);
    case 'i':
    case 'l':
    case 'h':
    case 'b': return KvInt_Check(arg);
    case 'c': return KvString_Check(arg) && KV_STRING_SIZE(arg) == 1;
    case 'd': return KvFloat_Check(arg);
    default: return false;
    }
}

/* Stores one argument that converts_directly accepted, as convert_simple
 * would. */
KV_FAST_INLINE void store_direct(char letter, KvObject *arg, va_list *va) {
    switch (letter) {
    case 'O':
    case 'S': *va_arg(*va, KvObject **) = arg; break;
    case 's': *va_arg(*va, const char **) = KV_STRING_TEXT(arg); break;
    case 'i': *va_arg(*va, int *) = (int)KV_INT_VALUE(arg); break;
    case 'l': *va_arg(*va, int32_t *) = KV_INT_VALUE(arg); break;
    case 'h': *va_arg(*va, short *) = (short)KV_INT_VALUE(arg); break;
    case 'b': *va_arg(*va, char *) = (char)KV_INT_VALUE(arg); break;
    case 'c': *va_arg(*va, char *) = KV_STRING_TEXT(arg)[0]; break;
    default: *va_arg(*va, double *) = KV_FLOAT_VALUE(arg); break;
    }
}

/* Reads the letters of a simple format up to `end` (its tail or, for a
 * group, its ')'), with at most one '|'.  Returns the letter count, or -1
 * when the format is not simple; *required is the count before the '|'. */
int simple_letters(const char *format, char end, char *letters, int *required) {
    int count = 0;
    *required = -1;
    for (const char *p = format;; p++) {
        char c = *p;
        if (c == end || (end == '\0' && (c == ':' || c == ';'))) break;
        if (c == '|' && *required < 0 && end == '\0') {
            *required = count;
        } else if (count < kSimpleItems && is_simple_letter(c)) {
            letters[count++] = c;
        } else {
            return -1;
        }
    }
    if (*required < 0) *required = count;
    return count;
}

/* Converts n items of a tuple by their letters when all convert directly. */
bool convert_all_directly(KvObject *tuple, int n, const char *letters, va_list *va) {
    for (int i = 0; i < n; i++)
        if (!converts_directly(letters[i], KV_TUPLE_ITEM(tuple, i))) return false;
    for (int i = 0; i < n; i++)
        store_direct(letters[i], KV_TUPLE_ITEM(tuple, i), va);
    return true;
}

/* The new-style parse of a simple format; false (nothing consumed) when the
 * full parse must run. */
bool parse_simple(KvObject *args, const char *format, va_list *va) {
    if (args == nullptr || !KvTuple_Check(args)) return false;
    int n = KV_SIZE(args);
    char letters[kSimpleItems];
    int count = 0, required = -1;
    /* One pass over the format checks each given argument against its
     * letter as it is read. */
    for (const char *p = format;; p++) {
        char c = *p;
        if (c == '\0' || c == ':' || c == ';') break;
        if (c == '|') {
            if (required >= 0) return false;
            required = count;
            continue;
        }
        if (count == kSimpleItems) return false;
        if (count < n ? !converts_directly(c, KV_TUPLE_ITEM(args, count)) : !is_simple_letter(c))
            return false;
        letters[count++] = c;
    }
    if (required < 0) required = count;
    if (n < required || n > count) return false;
    for (int i = 0; i < n; i++)
        store_direct(letters[i], KV_TUPLE_ITEM(args, i), va);
    return true;
}

/* The old-style parse of "", of one simple letter, or of one group of
 * simple letters given a tuple; false (nothing consumed) when the full
 * parse must run. */
bool parse_old_simple(KvObject *args, const char *format, va_list *va) {
    if (format[0] == '\0') return args == nullptr;
    if (args == nullptr) return false;
    if (format[1] == '\0' && is_simple_letter(format[0])) {
        if (!converts_directly(format[0], args)) return false;
        store_direct(format[0], args, va);
        return true;
    }
    if (format[0] != '(' || !KvTuple_Check(args)) return false;
    char letters[kSimpleItems];
    int required;
    int count = simple_letters(format + 1, ')', letters, &required);
    if (count < 0 || format[count + 1] != ')' || format[count + 2] != '\0') return false;
    if (KV_SIZE(args) != count) return false;
    return convert_all_directly(args, count, letters, va);
}

int parse_tuple_with(KvObject *args, const char *format, va_list *va) {
    if (parse_simple(args, format, va)) return 1;
    FormatInfo info;
    scan_format(format, info, false);
    if (args == nullptr || !KvTuple_Check(args)) {
        KvErr_RaiseText(KvExc_SystemError, "new style getargs format but argument is not a tuple");
        return 0;
    }
    int len = tuple_size(args);
    if (len < info.min || len > info.max) {
        report_count(info, len);
        return 0;
    }
    Conversion cv{va};
    const char *p = format;
    for (int i = 0; i < len; i++) {
        if (*p == '|') p++;
        if (const char *msg = convert_item(KV_TUPLE_ITEM(args, i), &p, cv, 0, false)) {
            report_failure(i + 1, msg, cv.levels, info);
            return 0;
        }
    }
    char c = *p;
    if (c != '\0' && !isalpha((unsigned char)c) && c != '(' && c != '|' && c != ':' && c != ';') {
        KvErr_RaiseFormatted(KvExc_SystemError, "bad format string: %.200s", format);
        return 0;
    }
    return 1;
}

/* Steps over one keyword item that was not supplied, consuming its caller
 * addresses. */
const char *skip_item(const char **p_format, va_list *va) {
    const char *format = *p_format;
    switch (*format++) {
    case 'b':
    case 'c':
    case 'd':
    case 'f':
    case 'h':
    case 'i':
    case 'l':
    case 'D':
    case 'S': (void)va_arg(*va, void *); break;
    case 's':
    case 'z':
        (void)va_arg(*va, void *);
        if (*format == '#') {
            format++;
            (void)va_arg(*va, int *);
        }
        break;
    case 'O':
        if (*format == '!') {
            format++;
            (void)va_arg(*va, KvTypeObject *);
            (void)va_arg(*va, KvObject **);
        } else if (*format == '&') {
            format++;
            (void)va_arg(*va, kv_arg_converter);
            (void)va_arg(*va, void *);
        } else if (*format == '?') {
            return "impossible<bad format char>";
        } else {
            (void)va_arg(*va, KvObject **);
        }
        break;
    default: return "impossible<bad format char>";
    }
    *p_format = format;
    return nullptr;
}

/* A dictionary lookup by name that distinguishes "absent" from a failure to
 * make the key string. */
bool keyword_lookup(KvObject *kw, const char *name, KvObject **value) {
    *value = dict_get_item_string(kw, name);
    return *value != nullptr || KvErr_Pending() == nullptr;
}

int parse_keywords_with(KvObject *args, KvObject *kw, const char *format, char **kwlist,
                        va_list *va) {
    FormatInfo info;
    if (!scan_format(format, info, true)) return 0;
    if (args == nullptr || !KvTuple_Check(args)) {
        KvErr_RaiseText(KvExc_SystemError, "new style getargs format but argument is not a tuple");
        return 0;
    }
    if (kw != nullptr && !KvDict_Check(kw)) {
        KvErr_RaiseText(KvExc_SystemError,
                        "non-dictionary object received when keyword dictionary expected");
        return 0;
    }
    int nargs = tuple_size(args);
    int nnames = 0;
    while (kwlist != nullptr && kwlist[nnames] != nullptr)
        nnames++;

    if (kw != nullptr) {
        for (int i = 0; i < nargs && i < nnames; i++) {
            KvObject *found;
            if (!keyword_lookup(kw, kwlist[i], &found)) return 0;
            if (found != nullptr) {
                KvErr_RaiseFormatted(KvExc_TypeError, "keyword parameter %.200s redefined",
                                     kwlist[i]);
                return 0;
            }
        }
    }
    int supplied = nargs;
    if (kw != nullptr) {
        for (int i = nargs; i < info.min && i < nnames; i++) {
            KvObject *found;
            if (!keyword_lookup(kw, kwlist[i], &found)) return 0;
            if (found != nullptr) supplied++;
        }
    }
    if (supplied < info.min || nargs > info.max) {
        report_count(info, supplied);
        return 0;
    }

    Conversion cv{va};
    const char *p = format;
    for (int i = 0; i < nargs; i++) {
        if (*p == '|') p++;
        if (const char *msg = convert_item(KV_TUPLE_ITEM(args, i), &p, cv, 0, false)) {
            report_failure(i + 1, msg, cv.levels, info);
            return 0;
        }
    }
    if (kw == nullptr) return 1;

    if (nnames != info.max) {
        KvErr_RaiseText(KvExc_SystemError,
                        "number of items in format string and keyword list do not match");
        return 0;
    }
    int used = 0;
    for (int i = nargs; i < info.max; i++) {
        if (*p == '|') p++;
        KvObject *value;
        if (!keyword_lookup(kw, kwlist[i], &value)) return 0;
        const char *msg;
        if (value != nullptr) {
            msg = convert_item(value, &p, cv, 0, false);
            used++;
        } else {
            msg = skip_item(&p, va);
        }
        if (msg != nullptr) {
            report_failure(i + 1, msg, cv.levels, info);
            return 0;
        }
    }
    if (used < dict_size(kw)) {
        int pos = 0;
        KvObject *key;
        while (dict_next(kw, &pos, &key, nullptr)) {
            const char *text = KvString_Check(key) ? KV_STRING_TEXT(key) : nullptr;
            bool known = false;
            for (int j = 0; text != nullptr && j < nnames; j++)
                if (strcmp(text, kwlist[j]) == 0) known = true;
            if (known) continue;
            /* The call machinery only passes string keys; any other key is
             * named by its repr. */
            kv::ObjRef shown = kv::ObjRef::borrowed(key);
            if (text == nullptr) {
                shown.reset(object_repr(key));
                if (!shown) return 0;
                text = KV_STRING_TEXT(shown.get());
            }
            KvErr_RaiseFormatted(KvExc_TypeError,
                                 "%.200s is an invalid keyword argument for this function", text);
            return 0;
        }
    }
    return 1;
}

/* The old-style parse past its one-object case; kept out of line so that
 * the common case stays a short function. */
[[gnu::noinline]] int parse_old_with(KvObject *args, const char *format, va_list *va) {
    {
        va_list quick;
        va_copy(quick, *va);
        bool done = parse_old_simple(args, format, &quick);
        va_end(quick);
        if (done) return 1;
    }
    FormatInfo info;
    scan_format(format, info, false);
    const char *name = info.fname != nullptr ? info.fname : "function";
    if (info.max == 0) {
        if (args == nullptr) return 1;
        KvErr_RaiseFormatted(KvExc_TypeError, "%.200s requires no arguments", name);
        return 0;
    }
    if (info.min == 1 && info.max == 1) {
        if (args == nullptr) {
            KvErr_RaiseFormatted(KvExc_TypeError, "%.200s requires at least one argument", name);
            return 0;
        }
        Conversion cv{va};
        const char *p = format;
        const char *msg = convert_item(args, &p, cv, 0, true);
        if (msg == nullptr) return 1;
        report_failure(0, msg, cv.levels, info);
        return 0;
    }
    KvErr_RaiseText(KvExc_SystemError, "old style getargs format uses new features");
    return 0;
}

} // namespace

int parse_args_old(KvObject *args, const char *format, ...) {
    va_list va;
    va_start(va, format);
    int result;
    if (args != nullptr && format[0] == 'O' && format[1] == '\0') {
        /* The one object, whatever it is: nothing to convert or check. */
        *va_arg(va, KvObject **) = args;
        result = 1;
    } else {
        result = parse_old_with(args, format, &va);
    }
    va_end(va);
    return result;
}

int parse_tuple(KvObject *args, const char *format, ...) {
    va_list va;
    va_start(va, format);
    int result = parse_tuple_with(args, format, &va);
    va_end(va);
    return result;
}

int parse_tuple_va(KvObject *args, const char *format, va_list va) {
    va_list copy;
    va_copy(copy, va);
    int result = parse_tuple_with(args, format, &copy);
    va_end(copy);
    return result;
}

int parse_tuple_keywords(KvObject *args, KvObject *kw, const char *format, char **kwlist, ...) {
    va_list va;
    va_start(va, kwlist);
    /* Without keywords a simple format parses as the plain form would. */
    if (kw == nullptr && parse_simple(args, format, &va)) {
        va_end(va);
        return 1;
    }
    int result = parse_keywords_with(args, kw, format, kwlist, &va);
    va_end(va);
    return result;
}
