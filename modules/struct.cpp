/* The struct module: values laid out in binary records held in strings.
 *
 * A format picks one of three layout tables (native, standard little-endian,
 * standard big-endian) and lists codes with repeat counts.  Every operation
 * first walks the whole format to compute the record size, which is how all
 * format errors are found; the second walk (pack or unpack) therefore meets
 * only codes and counts already checked, and never writes or reads past the
 * computed size.  Native sizes and alignment are those of the 16-bit target
 * the records are meant for (2-byte int, 4-byte long and pointer, alignment
 * at most 2), in its little-endian order, whatever this host uses.  Counts
 * and sizes are the target's signed 16-bit ints, so both stop at 32767.
 * Every byte of a packed record is written: pad bytes and unused string
 * tails are zero. */
#include <float.h>
#include <math.h>
#include <stdint.h>
#include <string.h>

#include "kavra/kavra.h"
#include "objects/ref.h"

namespace {

/* The largest repeat count and record size: the target's int is 16 bits. */
constexpr int kTargetIntMax = 32767;

KvObject *struct_error = nullptr;

struct FormatDef;
typedef KvObject *(*UnpackFn)(const unsigned char *p, const FormatDef *e);
typedef int (*PackFn)(unsigned char *p, KvObject *v, const FormatDef *e);

/* One code of a layout table.  For the codes handled by the walks
 * themselves (x, s, p) the routines are null. */
struct FormatDef {
    char code;
    int size;
    int alignment; /* 0: none */
    UnpackFn unpack;
    PackFn pack;
};

KvObject *raise_struct_error(const char *text) {
    KvErr_RaiseText(struct_error, text);
    return nullptr;
}

/* Argument conversions.  Each returns 0, or -1 with the error pending. */

int get_long(KvObject *v, int32_t *out) {
    int32_t x = int_as_long(v);
    if (x == -1 && KvErr_Pending() != nullptr) {
        if (KvErr_PendingMatches(KvExc_TypeError)) {
            KvErr_Discard();
            raise_struct_error("required argument is not an integer");
        }
        return -1;
    }
    *out = x;
    return 0;
}

/* A long integer goes through its unsigned conversion (whose errors stand);
 * anything else as for the signed codes, reinterpreted. */
int get_ulong(KvObject *v, uint32_t *out) {
    if (KvLong_Check(v)) {
        uint32_t x = long_as_unsigned_long(v);
        if (x == (uint32_t)-1 && KvErr_Pending() != nullptr) return -1;
        *out = x;
        return 0;
    }
    int32_t x;
    if (get_long(v, &x) < 0) return -1;
    *out = (uint32_t)x;
    return 0;
}

int get_double(KvObject *v, double *out) {
    double x = float_as_double(v);
    if (x == -1.0 && KvErr_Pending() != nullptr) {
        KvErr_Discard();
        raise_struct_error("required argument is not a float");
        return -1;
    }
    *out = x;
    return 0;
}

/* Byte order of the integer fields.  The native layout is the target's,
 * which is little-endian. */

void put_bytes(unsigned char *p, uint32_t x, int size, bool big) {
    for (int i = 0; i < size; i++) {
        int at = big ? size - 1 - i : i;
        p[at] = (unsigned char)(x & 0xFF);
        x >>= 8;
    }
}

uint32_t get_bytes(const unsigned char *p, int size, bool big) {
    uint32_t x = 0;
    for (int i = 0; i < size; i++) {
        int at = big ? i : size - 1 - i;
        x = (x << 8) | p[at];
    }
    return x;
}

int32_t sign_extend(uint32_t x, int size) {
    if (size < 4) {
        uint32_t top = (uint32_t)1 << (8 * size - 1);
        x = (x ^ top) - top;
    }
    return (int32_t)x;
}

/* The codes shared by every table. */

KvObject *unpack_char(const unsigned char *p, const FormatDef *) {
    return string_from_size((const char *)p, 1);
}

int pack_char(unsigned char *p, KvObject *v, const FormatDef *) {
    if (!KvString_Check(v) || KV_STRING_SIZE(v) != 1) {
        raise_struct_error("char format require string of length 1");
        return -1;
    }
    p[0] = (unsigned char)KV_STRING_TEXT(v)[0];
    return 0;
}

/* Integer fields, in either byte order; the native table uses the
 * little-endian forms. */

template <bool Big> KvObject *unpack_signed(const unsigned char *p, const FormatDef *e) {
    return int_from_long(sign_extend(get_bytes(p, e->size, Big), e->size));
}

/* Unsigned: as an int when it is narrower than 4 bytes, else a long. */
template <bool Big> KvObject *unpack_unsigned(const unsigned char *p, const FormatDef *e) {
    uint32_t x = get_bytes(p, e->size, Big);
    if (e->size < 4) return int_from_long((int32_t)x);
    return long_from_unsigned_long(x);
}

/* Unsigned and always a long integer (the native 16-bit I). */
template <bool Big> KvObject *unpack_unsigned_long(const unsigned char *p, const FormatDef *e) {
    return long_from_unsigned_long(get_bytes(p, e->size, Big));
}

/* Cut to the field width, without a range check. */
template <bool Big> int pack_int(unsigned char *p, KvObject *v, const FormatDef *e) {
    int32_t x;
    if (get_long(v, &x) < 0) return -1;
    put_bytes(p, (uint32_t)x, e->size, Big);
    return 0;
}

template <bool Big> int pack_uint(unsigned char *p, KvObject *v, const FormatDef *e) {
    uint32_t x;
    if (get_ulong(v, &x) < 0) return -1;
    put_bytes(p, x, e->size, Big);
    return 0;
}

/* IEEE 754 fields built from sign, exponent and fraction, so that the
 * encoding does not depend on the host's own float format. */

/* Splits |x| into f in [1, 2) and its exponent (f = 0 and e = 0 for zero);
 * -1 with the error pending when the split fails. */
int split_float(double x, double *f, int *e, const char *overflow_text) {
    if (isinf(x)) {
        KvErr_RaiseText(KvExc_OverflowError, overflow_text);
        return -1;
    }
    int exponent;
    double fraction = frexp(x, &exponent);
    if (fraction >= 0.5 && fraction < 1.0) {
        fraction *= 2.0;
        exponent--;
    } else if (fraction == 0.0) {
        exponent = 0;
    } else {
        KvErr_RaiseText(KvExc_SystemError, "frexp() result out of range");
        return -1;
    }
    *f = fraction;
    *e = exponent;
    return 0;
}

/* The sign, biased exponent and fraction (without its leading one, in
 * [0, 1)) of x for a format of the given exponent bias; subnormals get
 * exponent 0.  -1 with OverflowError when x is beyond the format. */
int ieee_fields(double x, int bias, const char *overflow_text, int *sign, double *f, int *e) {
    *sign = 0;
    if (x < 0) {
        *sign = 1;
        x = -x;
    }
    if (split_float(x, f, e, overflow_text) < 0) return -1;
    if (*e > bias) {
        KvErr_RaiseText(KvExc_OverflowError, overflow_text);
        return -1;
    }
    if (*e < 1 - bias) {
        *f = ldexp(*f, bias - 1 + *e);
        *e = 0;
    } else if (!(*e == 0 && *f == 0.0)) {
        *e += bias;
        *f -= 1.0;
    }
    return 0;
}

int pack_ieee32(unsigned char *p, double x, bool big) {
    static const char overflow_text[] = "float too large to pack with f format";
    int sign, e;
    double f;
    if (ieee_fields(x, 127, overflow_text, &sign, &f, &e) < 0) return -1;
    f *= 8388608.0; /* 2**23 */
    uint32_t fbits = (uint32_t)(f + 0.5);
    if (fbits >> 23) {
        /* Rounded up to the next power of two. */
        fbits = 0;
        e++;
        if (e >= 255) {
            /* Past the largest finite value: the field would read back as a
             * different number. */
            KvErr_RaiseText(KvExc_OverflowError, overflow_text);
            return -1;
        }
    }
    uint32_t bits = ((uint32_t)sign << 31) | ((uint32_t)e << 23) | fbits;
    put_bytes(p, bits, 4, big);
    return 0;
}

int pack_ieee64(unsigned char *p, double x, bool big) {
    static const char overflow_text[] = "float too large to pack with d format";
    int sign, e;
    double f;
    if (ieee_fields(x, 1023, overflow_text, &sign, &f, &e) < 0) return -1;
    /* 52 fraction bits, exact: a high part of 28 and a low part of 24. */
    f *= 268435456.0; /* 2**28 */
    uint32_t fhi = (uint32_t)floor(f);
    f -= (double)fhi;
    f *= 16777216.0; /* 2**24 */
    uint32_t flo = (uint32_t)floor(f + 0.5);
    uint32_t high = ((uint32_t)sign << 31) | ((uint32_t)e << 20) | (fhi >> 8);
    uint32_t low = ((fhi & 0xFF) << 24) | flo;
    if (big) {
        put_bytes(p, high, 4, true);
        put_bytes(p + 4, low, 4, true);
    } else {
        put_bytes(p, low, 4, false);
        put_bytes(p + 4, high, 4, false);
    }
    return 0;
}

double unpack_ieee32(const unsigned char *p, bool big) {
    uint32_t bits = get_bytes(p, 4, big);
    int sign = (int)(bits >> 31);
    int e = (int)((bits >> 23) & 0xFF);
    double x = (double)(bits & 0x7FFFFF) / 8388608.0;
    if (e == 0) {
        e = -126;
    } else {
        x += 1.0;
        e -= 127;
    }
    x = ldexp(x, e);
    return sign ? -x : x;
}

double unpack_ieee64(const unsigned char *p, bool big) {
    uint32_t high = big ? get_bytes(p, 4, true) : get_bytes(p + 4, 4, false);
    uint32_t low = big ? get_bytes(p + 4, 4, true) : get_bytes(p, 4, false);
    int sign = (int)(high >> 31);
    int e = (int)((high >> 20) & 0x7FF);
    uint32_t fhi = ((high & 0xFFFFF) << 8) | (low >> 24);
    uint32_t flo = low & 0xFFFFFF;
    double x = (double)fhi + (double)flo / 16777216.0;
    x /= 268435456.0;
    if (e == 0) {
        e = -1022;
    } else {
        x += 1.0;
        e -= 1023;
    }
    x = ldexp(x, e);
    return sign ? -x : x;
}

template <bool Big> KvObject *unpack_float(const unsigned char *p, const FormatDef *) {
    return float_from_double(unpack_ieee32(p, Big));
}

template <bool Big> KvObject *unpack_double(const unsigned char *p, const FormatDef *) {
    return float_from_double(unpack_ieee64(p, Big));
}

template <bool Big> int pack_float(unsigned char *p, KvObject *v, const FormatDef *) {
    double x;
    if (get_double(v, &x) < 0) return -1;
    return pack_ieee32(p, x, Big);
}

template <bool Big> int pack_double(unsigned char *p, KvObject *v, const FormatDef *) {
    double x;
    if (get_double(v, &x) < 0) return -1;
    return pack_ieee64(p, x, Big);
}

/* Native floats are this host's own float and double, copied as stored. */

KvObject *native_unpack_float(const unsigned char *p, const FormatDef *) {
    float x;
    memcpy(&x, p, sizeof x);
    return float_from_double(x);
}

KvObject *native_unpack_double(const unsigned char *p, const FormatDef *) {
    double x;
    memcpy(&x, p, sizeof x);
    return float_from_double(x);
}

int native_pack_float(unsigned char *p, KvObject *v, const FormatDef *) {
    double d;
    if (get_double(v, &d) < 0) return -1;
    /* The host's conversion, with its overflow to infinity spelt out (a
     * finite double beyond the float range has no defined conversion). */
    float x;
    if (d > FLT_MAX)
        x = HUGE_VALF;
    else if (d < -FLT_MAX)
        x = -HUGE_VALF;
    else
        x = (float)d;
    memcpy(p, &x, sizeof x);
    return 0;
}

int native_pack_double(unsigned char *p, KvObject *v, const FormatDef *) {
    double x;
    if (get_double(v, &x) < 0) return -1;
    memcpy(p, &x, sizeof x);
    return 0;
}

/* The target's 32-bit pointer: read as a signed int; written from an int, or
 * from a long integer holding any 32-bit pattern, signed or unsigned. */
KvObject *native_unpack_pointer(const unsigned char *p, const FormatDef *) {
    return int_from_long((int32_t)get_bytes(p, 4, false));
}

int native_pack_pointer(unsigned char *p, KvObject *v, const FormatDef *) {
    uint32_t x;
    if (KvLong_Check(v)) {
        int32_t s = long_as_long(v);
        if (s == -1 && KvErr_Pending() != nullptr) {
            if (!KvErr_PendingMatches(KvExc_OverflowError)) return -1;
            KvErr_Discard();
            x = long_as_unsigned_long(v);
            if (x == (uint32_t)-1 && KvErr_Pending() != nullptr) {
                KvErr_Discard();
                KvErr_RaiseText(KvExc_OverflowError, "long int too long to convert");
                return -1;
            }
        } else {
            x = (uint32_t)s;
        }
    } else {
        int32_t s;
        if (get_long(v, &s) < 0) return -1;
        x = (uint32_t)s;
    }
    put_bytes(p, x, 4, false);
    return 0;
}

// clang-format off
const FormatDef native_table[] = {
    {'x', 1, 0, nullptr, nullptr},
    {'c', 1, 0, unpack_char, pack_char},
    {'b', 1, 0, unpack_signed<false>, pack_int<false>},
    {'B', 1, 0, unpack_unsigned<false>, pack_int<false>},
    {'s', 1, 0, nullptr, nullptr},
    {'p', 1, 0, nullptr, nullptr},
    {'h', 2, 2, unpack_signed<false>, pack_int<false>},
    {'H', 2, 2, unpack_unsigned<false>, pack_int<false>},
    {'i', 2, 2, unpack_signed<false>, pack_int<false>},
    {'I', 2, 2, unpack_unsigned_long<false>, pack_uint<false>},
    {'l', 4, 2, unpack_signed<false>, pack_int<false>},
    {'L', 4, 2, unpack_unsigned<false>, pack_uint<false>},
    {'f', 4, 2, native_unpack_float, native_pack_float},
    {'d', 8, 2, native_unpack_double, native_pack_double},
    {'P', 4, 2, native_unpack_pointer, native_pack_pointer},
    {0, 0, 0, nullptr, nullptr},
};

template <bool Big> constexpr FormatDef standard_table[] = {
    {'x', 1, 0, nullptr, nullptr},
    {'c', 1, 0, unpack_char, pack_char},
    {'b', 1, 0, unpack_signed<Big>, pack_int<Big>},
    {'B', 1, 0, unpack_unsigned<Big>, pack_int<Big>},
    {'s', 1, 0, nullptr, nullptr},
    {'p', 1, 0, nullptr, nullptr},
    {'h', 2, 0, unpack_signed<Big>, pack_int<Big>},
    {'H', 2, 0, unpack_unsigned<Big>, pack_uint<Big>},
    {'i', 4, 0, unpack_signed<Big>, pack_int<Big>},
    {'I', 4, 0, unpack_unsigned<Big>, pack_uint<Big>},
    {'l', 4, 0, unpack_signed<Big>, pack_int<Big>},
    {'L', 4, 0, unpack_unsigned<Big>, pack_uint<Big>},
    {'f', 4, 0, unpack_float<Big>, pack_float<Big>},
    {'d', 8, 0, unpack_double<Big>, pack_double<Big>},
    {0, 0, 0, nullptr, nullptr},
};
// clang-format on

/* Picks the table by the format's first character, consuming it when it is
 * a layout character. */
const FormatDef *whichtable(const char **fmt) {
    switch (**fmt) {
    case '<':
    case '=': (*fmt)++; return standard_table<false>;
    case '>':
    case '!': (*fmt)++; return standard_table<true>;
    case '@': (*fmt)++; return native_table;
    default: return native_table;
    }
}

const FormatDef *getentry(char c, const FormatDef *table) {
    for (; table->code != 0; table++)
        if (table->code == c) return table;
    raise_struct_error("bad char in struct format");
    return nullptr;
}

bool is_blank(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

/* One item of a format: its code (with the table entry) and count. */
struct Item {
    const FormatDef *entry;
    int count;
};

/* Reads the next item at *s: 1 with the item, 0 at the end of the format,
 * -1 with the error pending.  A count at the very end ends the walk. */
int next_item(const char **s, const FormatDef *table, Item *item) {
    const char *p = *s;
    char c;
    do {
        c = *p++;
    } while (is_blank(c));
    if (c == '\0') {
        *s = p - 1;
        return 0;
    }
    int count = 1;
    if (c >= '0' && c <= '9') {
        count = c - '0';
        while ((c = *p++) >= '0' && c <= '9') {
            int digit = c - '0';
            if (count > (kTargetIntMax - digit) / 10) {
                raise_struct_error("overflow in item count");
                return -1;
            }
            count = count * 10 + digit;
        }
        if (c == '\0') {
            *s = p - 1;
            return 0;
        }
    }
    *s = p;
    item->entry = getentry(c, table);
    if (item->entry == nullptr) return -1;
    item->count = count;
    return 1;
}

int align(int size, const FormatDef *e) {
    if (e->alignment == 0) return size;
    return (size + e->alignment - 1) / e->alignment * e->alignment;
}

/* The record size of a format, or -1 with the error pending. */
int calcsize(const char *fmt, const FormatDef *table) {
    int size = 0;
    Item item;
    int rc;
    while ((rc = next_item(&fmt, table, &item)) > 0) {
        size = align(size, item.entry);
        /* Both terms are at most 32767, so neither sum nor product wraps
         * here; the target's 16-bit int would have, which is the limit. */
        int32_t product = (int32_t)item.count * item.entry->size;
        if (product > kTargetIntMax || size + product > kTargetIntMax) {
            raise_struct_error("total struct size too long");
            return -1;
        }
        size += (int)product;
    }
    return rc < 0 ? -1 : size;
}

KvObject *struct_calcsize(KvObject *, KvObject *args) {
    const char *fmt;
    if (!parse_tuple(args, "s", &fmt)) return nullptr;
    const FormatDef *table = whichtable(&fmt);
    int size = calcsize(fmt, table);
    if (size < 0) return nullptr;
    return int_from_long(size);
}

KvObject *struct_pack(KvObject *, KvObject *args) {
    if (args == nullptr || !KvTuple_Check(args) || tuple_size(args) < 1) {
        KvErr_WrongArgument();
        return nullptr;
    }
    const char *fmt;
    if (!parse_args_old(KV_TUPLE_ITEM(args, 0), "s", &fmt)) return nullptr;
    const FormatDef *table = whichtable(&fmt);
    int size = calcsize(fmt, table);
    if (size < 0) return nullptr;
    kv::ObjRef result(string_from_size(nullptr, size));
    if (!result) return nullptr;

    unsigned char *start = (unsigned char *)KV_STRING_TEXT(result.get());
    unsigned char *res = start;
    int nargs = tuple_size(args);
    int i = 1;
    Item item;
    /* The format was checked by calcsize; the walk cannot fail on it. */
    while (next_item(&fmt, table, &item) > 0) {
        const FormatDef *e = item.entry;
        int num = item.count;
        unsigned char *aligned = start + align((int)(res - start), e);
        while (res < aligned)
            *res++ = '\0';
        if (e->code == 'x') {
            memset(res, 0, (size_t)num);
            res += num;
            continue;
        }
        if (num == 0 && e->code != 's') continue;
        if (i >= nargs) return raise_struct_error("insufficient arguments to pack");
        if (e->code == 's' || e->code == 'p') {
            KvObject *v = KV_TUPLE_ITEM(args, i++);
            if (!KvString_Check(v))
                return raise_struct_error(e->code == 's' ? "argument for 's' must be a string"
                                                         : "argument for 'p' must be a string");
            int n = KV_STRING_SIZE(v);
            unsigned char *field = res;
            if (e->code == 'p') {
                if (n > num - 1) n = num - 1;
                *field++ = (unsigned char)(n & 0xFF);
                memcpy(field, KV_STRING_TEXT(v), (size_t)n);
                memset(field + n, 0, (size_t)(num - 1 - n));
            } else {
                if (n > num) n = num;
                memcpy(field, KV_STRING_TEXT(v), (size_t)n);
                memset(field + n, 0, (size_t)(num - n));
            }
            res += num;
            continue;
        }
        for (; num > 0; num--) {
            if (i >= nargs) return raise_struct_error("insufficient arguments to pack");
            if (e->pack(res, KV_TUPLE_ITEM(args, i++), e) < 0) return nullptr;
            res += e->size;
        }
    }
    if (i < nargs) return raise_struct_error("too many arguments for pack format");
    return result.release();
}

KvObject *struct_unpack(KvObject *, KvObject *args) {
    const char *fmt;
    const char *data;
    int len;
    if (!parse_tuple(args, "ss#", &fmt, &data, &len)) return nullptr;
    const FormatDef *table = whichtable(&fmt);
    int size = calcsize(fmt, table);
    if (size < 0) return nullptr;
    if (size != len) return raise_struct_error("unpack str size does not match format");
    kv::ObjRef items(list_new(0));
    if (!items) return nullptr;

    const unsigned char *start = (const unsigned char *)data;
    const unsigned char *p = start;
    Item item;
    while (next_item(&fmt, table, &item) > 0) {
        const FormatDef *e = item.entry;
        int num = item.count;
        p = start + align((int)(p - start), e);
        if (e->code == 'x') {
            p += num;
            continue;
        }
        if (num == 0 && e->code != 's') continue;
        if (e->code == 's' || e->code == 'p') {
            kv::ObjRef v;
            if (e->code == 's') {
                v.reset(string_from_size((const char *)p, num));
            } else {
                int n = p[0];
                if (n >= num) n = num - 1;
                v.reset(string_from_size((const char *)p + 1, n));
            }
            if (!v || list_append(items.get(), v.get()) < 0) return nullptr;
            p += num;
            continue;
        }
        for (; num > 0; num--) {
            kv::ObjRef v(e->unpack(p, e));
            if (!v || list_append(items.get(), v.get()) < 0) return nullptr;
            p += e->size;
        }
    }
    return list_as_tuple(items.get());
}

KvMethodDef struct_methods[] = {
    {"calcsize", struct_calcsize, KV_METH_VARARGS,
     "calcsize(fmt) -> int\nReturn size of C struct described by format string fmt.\nSee "
     "struct.__doc__ for more on format strings."},
    {"pack", struct_pack, KV_METH_VARARGS,
     "pack(fmt, v1, v2, ...) -> string\nReturn string containing values v1, v2, ... packed "
     "according to fmt.\nSee struct.__doc__ for more on format strings."},
    {"unpack", struct_unpack, KV_METH_VARARGS,
     "unpack(fmt, string) -> (v1, v2, ...)\nUnpack the string, containing packed C structure "
     "data, according\nto fmt.  Requires len(string)==calcsize(fmt).\nSee struct.__doc__ for "
     "more on format strings."},
    {nullptr, nullptr, 0, nullptr},
};

const char struct_doc[] =
    "Functions to convert between Kavra values and C structs.\n"
    "Kavra strings are used to hold the data representing the C struct\n"
    "and also as format strings to describe the layout of data in the C struct.\n"
    "\n"
    "The optional first format char indicates byte order, sizes and alignment:\n"
    " @: native order, sizes and alignment (default)\n"
    " =: native order (little-endian), standard sizes, no alignment\n"
    " <: little-endian, standard sizes, no alignment\n"
    " >: big-endian, standard sizes, no alignment\n"
    " !: network order (same as >)\n"
    "\n"
    "The remaining chars indicate types of args and must match exactly;\n"
    "these can be preceded by a decimal repeat count:\n"
    " x: pad byte (no data); c:char; b:signed byte; B:unsigned byte;\n"
    " h:short; H:unsigned short; i:int; I:unsigned int;\n"
    " l:long; L:unsigned long; f:float; d:double.\n"
    "Special cases (preceding decimal count indicates length):\n"
    " s:string (array of char); p: pascal string (w. count byte).\n"
    "Special case (only available in native format):\n"
    " P:an integer type that is wide enough to hold a pointer.\n"
    "Whitespace between formats is ignored.\n"
    "\n"
    "The variable struct.error is an exception raised on errors.";

} // namespace

extern "C" void initstruct(void) {
    KvObject *module = init_module("struct", struct_methods, struct_doc, nullptr, KV_API_VERSION);
    if (module == nullptr) return;
    KvObject *dict = module_get_dict(module);
    if (struct_error == nullptr) {
        struct_error = KvErr_NewException("struct.error", nullptr, nullptr);
        if (struct_error == nullptr) return;
    }
    (void)dict_set_item_string(dict, "error", struct_error);
}
