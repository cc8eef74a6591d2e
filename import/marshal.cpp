/* The marshal format, compiled module files and the marshal module.
 *
 * A marshalled value is one type-code byte and its encoding; containers hold
 * their items in the same form, so both directions are one recursive walk.
 * Multi-byte fields are little-endian, whatever the host; a "long" field is
 * 32 bits and a "short" field 16.
 *
 * Writing goes to a stdio stream or to a string that grows in steps.  It
 * never stops for a value it cannot represent: that value becomes the code
 * "?" and the writer notes it, so that the string form and marshal.dump can
 * refuse the result while a dump to a stream keeps what was written.  An
 * error that the writer must raise itself (no memory, nesting too deep) ends
 * the walk; the rest is not written.
 *
 * Reading takes a stdio stream or a byte range, and never looks outside the
 * range.  Past the end a byte reads as -1, so a truncated integer field reads
 * as all ones in its missing bytes; truncated strings and floats, and an
 * object code at the end, are EOFError.  A count above the sequence limit
 * is refused before anything is allocated, and a container is built no
 * faster than its items arrive, so that hostile data cannot make the reader
 * allocate much more than the data's own size.  Every value read is a new
 * reference; the "no object" code reads as null with no error set, which is
 * how a dictionary's end is found. */
#include <errno.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>

#include "kavra/kavra.h"
#include "kavra/marshal.h"
#include "objects/ref.h"

using kv::ObjRef;

namespace {

constexpr int TYPE_NULL = '0';
constexpr int TYPE_NONE = 'N';
constexpr int TYPE_ELLIPSIS = '.';
constexpr int TYPE_INT = 'i';
constexpr int TYPE_INT64 = 'I';
constexpr int TYPE_FLOAT = 'f';
constexpr int TYPE_COMPLEX = 'x';
constexpr int TYPE_LONG = 'l';
constexpr int TYPE_STRING = 's';
constexpr int TYPE_TUPLE = '(';
constexpr int TYPE_LIST = '[';
constexpr int TYPE_DICT = '{';
constexpr int TYPE_CODE = 'c';
constexpr int TYPE_UNKNOWN = '?';

/* The string writer starts this small (most values are short) and grows by
 * a fixed step, up to the string limit. */
constexpr int kStringInitial = 50;
constexpr int kStringStep = 1024;

/* A sequence with at most this many items is allocated whole when its count
 * is read; a longer one grows as its items arrive.  So a count in bad data
 * costs no more memory than the items that follow it, even when such counts
 * nest as deep as the depth guard allows. */
constexpr int kDirectItems = 256;

/* ---- writing --------------------------------------------------------------- */

struct Writer {
    FILE *fp;            /* stream form, or null */
    KvObject *str;       /* string form: the growing string, owned; null once it failed */
    int pos;             /* bytes written into str */
    bool unmarshallable; /* a "?" was written */
    bool failed;         /* an error was raised; nothing more is written */
};

bool grow(Writer &w) {
    int size = KV_STRING_SIZE(w.str);
    if (size >= KV_INDEX_MAX) {
        KV_DECREF(w.str);
        w.str = nullptr;
        KvErr_OutOfMemory();
        w.failed = true;
        return false;
    }
    int wanted = size > KV_INDEX_MAX - kStringStep ? KV_INDEX_MAX : size + kStringStep;
    if (string_resize(&w.str, wanted) < 0) { /* released w.str and set the error */
        w.failed = true;
        return false;
    }
    return true;
}

void w_byte(Writer &w, int c) {
    if (w.fp != nullptr) {
        putc(c, w.fp);
        return;
    }
    if (w.str == nullptr) return;
    if (w.pos == KV_STRING_SIZE(w.str) && !grow(w)) return;
    KV_STRING_TEXT(w.str)[w.pos++] = (char)c;
}

void w_bytes(Writer &w, const char *p, int n) {
    if (w.fp != nullptr) {
        fwrite(p, 1, (size_t)n, w.fp);
        return;
    }
    while (n > 0 && w.str != nullptr) {
        if (w.pos == KV_STRING_SIZE(w.str) && !grow(w)) return;
        int room = KV_STRING_SIZE(w.str) - w.pos;
        int chunk = n < room ? n : room;
        memcpy(KV_STRING_TEXT(w.str) + w.pos, p, (size_t)chunk);
        w.pos += chunk;
        p += chunk;
        n -= chunk;
    }
}

void w_short(Writer &w, int x) {
    w_byte(w, x & 0xFF);
    w_byte(w, (x >> 8) & 0xFF);
}

void w_long(Writer &w, int32_t x) {
    uint32_t u = (uint32_t)x;
    for (int i = 0; i < 4; i++)
        w_byte(w, (int)((u >> (8 * i)) & 0xFF));
}

/* The text form of a float: "%.12g", with ".0" appended when that gives
 * nothing but digits, so that the text reads back as a float. */
int float_text(double v, char *buf, size_t size) {
    snprintf(buf, size, "%.12g", v);
    const char *p = buf;
    if (*p == '-') p++;
    bool digits_only = true;
    for (; *p != '\0'; p++)
        if (*p < '0' || *p > '9') digits_only = false;
    if (digits_only) strcat(buf, ".0");
    return (int)strlen(buf);
}

void w_float_part(Writer &w, double v) {
    char buf[64];
    int n = float_text(v, buf, sizeof buf - 2);
    w_byte(w, n);
    w_bytes(w, buf, n);
}

void w_object(Writer &w, KvObject *v);

void w_sequence(Writer &w, int code, KvObject *const *items, int n) {
    w_byte(w, code);
    w_long(w, n);
    for (int i = 0; i < n && !w.failed; i++)
        w_object(w, items[i]);
}

void w_code(Writer &w, KvCodeObject *co) {
    w_byte(w, TYPE_CODE);
    w_short(w, co->co_argcount);
    w_short(w, co->co_nlocals);
    w_short(w, co->co_stacksize);
    w_short(w, co->co_flags);
    w_object(w, co->co_code);
    w_object(w, co->co_consts);
    w_object(w, co->co_names);
    w_object(w, co->co_varnames);
    w_object(w, co->co_filename);
    w_object(w, co->co_name);
    w_short(w, co->co_firstlineno);
    w_object(w, co->co_lnotab);
}

/* An object whose type offers a read buffer of exactly one segment is
 * written as a string of its bytes; false for any other object. */
bool w_buffer(Writer &w, KvObject *v) {
    KvBufferMethods *b = KV_TYPE(v)->buffer;
    if (b == nullptr || b->get_read_buffer == nullptr || b->get_segment_count == nullptr ||
        b->get_segment_count(v, nullptr) != 1)
        return false;
    void *p = nullptr;
    int n = b->get_read_buffer(v, 0, &p);
    if (n < 0) {
        w.failed = true;
        return true;
    }
    w_byte(w, TYPE_STRING);
    w_long(w, n);
    w_bytes(w, (const char *)p, n);
    return true;
}

void w_value(Writer &w, KvObject *v) {
    KvTypeObject *t = KV_TYPE(v);
    if (v == Kv_None) {
        w_byte(w, TYPE_NONE);
    } else if (v == Kv_Ellipsis) {
        w_byte(w, TYPE_ELLIPSIS);
    } else if (t == &KvInt_Type) {
        w_byte(w, TYPE_INT);
        w_long(w, KV_INT_VALUE(v));
    } else if (t == &KvLong_Type) {
        auto *l = (KvLongObject *)v;
        int n = l->size < 0 ? -l->size : l->size;
        w_byte(w, TYPE_LONG);
        w_long(w, l->size);
        for (int i = 0; i < n; i++)
            w_short(w, l->digit[i]);
    } else if (t == &KvFloat_Type) {
        w_byte(w, TYPE_FLOAT);
        w_float_part(w, KV_FLOAT_VALUE(v));
    } else if (t == &KvComplex_Type) {
        KvComplexPair c = ((KvComplexObject *)v)->value;
        w_byte(w, TYPE_COMPLEX);
        w_float_part(w, c.real);
        w_float_part(w, c.imag);
    } else if (t == &KvString_Type) {
        w_byte(w, TYPE_STRING);
        w_long(w, KV_STRING_SIZE(v));
        w_bytes(w, KV_STRING_TEXT(v), KV_STRING_SIZE(v));
    } else if (t == &KvTuple_Type) {
        w_sequence(w, TYPE_TUPLE, ((KvTupleObject *)v)->item, (int)KV_SIZE(v));
    } else if (t == &KvList_Type) {
        w_sequence(w, TYPE_LIST, ((KvListObject *)v)->item, (int)KV_SIZE(v));
    } else if (t == &KvDict_Type) {
        w_byte(w, TYPE_DICT);
        int pos = 0;
        KvObject *key, *value;
        while (!w.failed && dict_next(v, &pos, &key, &value)) {
            w_object(w, key);
            w_object(w, value);
        }
        w_byte(w, TYPE_NULL);
    } else if (t == &KvCode_Type) {
        w_code(w, (KvCodeObject *)v);
    } else if (!w_buffer(w, v)) {
        w_byte(w, TYPE_UNKNOWN);
        w.unmarshallable = true;
    }
}

void w_object(Writer &w, KvObject *v) {
    if (w.failed) return;
    if (v == nullptr) {
        w_byte(w, TYPE_NULL);
        return;
    }
    /* Nested data recurses here; a list that holds itself ends at the guard. */
    if (kv_enter_recursion() < 0) {
        w.failed = true;
        return;
    }
    w_value(w, v);
    kv_leave_recursion();
}

/* ---- reading --------------------------------------------------------------- */

struct Reader {
    FILE *fp;                 /* stream form, or null */
    const unsigned char *ptr; /* bytes form: the next byte */
    const unsigned char *end; /* bytes form: just past the last byte */
};

inline int r_byte(Reader &r) {
    if (r.fp != nullptr) return getc(r.fp);
    return r.ptr < r.end ? *r.ptr++ : EOF;
}

/* Reads up to n bytes into buf; the number read. */
int r_bytes(Reader &r, char *buf, int n) {
    if (r.fp != nullptr) return (int)fread(buf, 1, (size_t)n, r.fp);
    int avail = (int)(r.end - r.ptr);
    if (n > avail) n = avail;
    memcpy(buf, r.ptr, (size_t)n);
    r.ptr += n;
    return n;
}

/* A byte past the end reads as -1, that is all ones in its place. */
inline uint32_t r_field_byte(Reader &r) {
    int b = r_byte(r);
    return b == EOF ? 0xFFu : (uint32_t)b;
}

int r_short(Reader &r) {
    uint32_t x = r_field_byte(r);
    x |= r_field_byte(r) << 8;
    return (int16_t)(uint16_t)x;
}

int32_t r_long(Reader &r) {
    uint32_t x = 0;
    for (int i = 0; i < 4; i++)
        x |= r_field_byte(r) << (8 * i);
    return (int32_t)x;
}

KvObject *eof_error() {
    KvErr_RaiseText(KvExc_EOFError, "EOF read where object expected");
    return nullptr;
}

KvObject *bad_data() {
    KvErr_RaiseText(KvExc_ValueError, "bad marshal data");
    return nullptr;
}

KvObject *r_object(Reader &r);

/* One float text: its length byte, then that many characters. */
bool r_float_part(Reader &r, double *out) {
    int n = r_byte(r);
    if (n == EOF) {
        eof_error();
        return false;
    }
    char buf[256];
    if (r_bytes(r, buf, n) != n) {
        eof_error();
        return false;
    }
    buf[n] = '\0';
    *out = strtod(buf, nullptr);
    return true;
}

KvObject *r_int64(Reader &r) {
    int32_t low = r_long(r);
    int32_t high = r_long(r);
    if (high != 0 && KvSys_GetObject("stderr") != nullptr)
        KvSys_WriteStderr("Warning: un-marshal 64-bit int in 32-bit mode\n");
    return int_from_long(low);
}

/* The digits are stored as they were written, so they must be what a long
 * holds: 15-bit values, the top one not zero (zeros on top are dropped). */
KvObject *r_long_int(Reader &r) {
    int32_t size = r_long(r);
    if (size < -KV_INDEX_MAX || size > KV_INDEX_MAX) return bad_data();
    int n = size < 0 ? -size : size;
    kv::Ref<KvLongObject> v(KV_NEW_VAR(KvLongObject, &KvLong_Type, n));
    if (!v) return nullptr;
    for (int i = 0; i < n; i++) {
        int d = r_short(r);
        if (d < 0 || d > (int)KV_LONG_MASK) return bad_data();
        v->digit[i] = (kv_digit)d;
    }
    while (n > 0 && v->digit[n - 1] == 0)
        n--;
    v->size = size < 0 ? -n : n;
    return (KvObject *)v.release();
}

KvObject *r_string(Reader &r) {
    int32_t n = r_long(r);
    if (n < 0 || n > KV_INDEX_MAX) return bad_data();
    if (n <= 1) { /* the shared empty and one-character strings */
        char c;
        if (r_bytes(r, &c, (int)n) != n) return eof_error();
        return string_from_size(&c, (int)n);
    }
    if (r.fp == nullptr && n > r.end - r.ptr) {
        r.ptr = r.end;
        return eof_error();
    }
    ObjRef s(string_from_size(nullptr, (int)n));
    if (!s) return nullptr;
    if (r_bytes(r, KV_STRING_TEXT(s.get()), (int)n) != n) return eof_error();
    return s.release();
}

KvObject *r_sequence(Reader &r, bool tuple) {
    int32_t n = r_long(r);
    if (n < 0 || n > KV_INDEX_MAX) return bad_data();
    if (n <= kDirectItems) {
        ObjRef c(tuple ? tuple_new((int)n) : list_new((int)n));
        if (!c) return nullptr;
        for (int i = 0; i < n; i++) {
            KvObject *item = r_object(r);
            if (item == nullptr) return nullptr;
            if (tuple)
                KV_TUPLE_SET(c.get(), i, item);
            else
                KV_LIST_SET(c.get(), i, item);
        }
        return c.release();
    }
    ObjRef items(list_new(0));
    if (!items) return nullptr;
    for (int i = 0; i < n; i++) {
        ObjRef item(r_object(r));
        if (!item || list_append(items.get(), item.get()) < 0) return nullptr;
    }
    return tuple ? list_as_tuple(items.get()) : items.release();
}

KvObject *r_dict(Reader &r) {
    ObjRef d(dict_new());
    if (!d) return nullptr;
    for (;;) {
        ObjRef key(r_object(r));
        if (!key) break;
        ObjRef value(r_object(r));
        if (value) {
            if (dict_set_item(d.get(), key.get(), value.get()) < 0) break;
        } else if (KvErr_Pending() != nullptr) {
            break;
        }
    }
    if (KvErr_Pending() != nullptr) return nullptr;
    return d.release();
}

KvObject *r_code(Reader &r) {
    int argcount = r_short(r);
    int nlocals = r_short(r);
    int stacksize = r_short(r);
    int flags = r_short(r);
    ObjRef parts[6]; /* code, consts, names, varnames, filename, name */
    for (ObjRef &part : parts) {
        part.reset(r_object(r));
        if (!part) {
            /* A "no object" in place of a field is a malformed code object. */
            if (KvErr_Pending() == nullptr) KvErr_InternalMisuse();
            return nullptr;
        }
    }
    /* The compiler numbers lines from 1 and a line instruction's argument
     * is unsigned, so the first line reads back unsigned as well. */
    int firstlineno = (uint16_t)r_short(r);
    ObjRef lnotab(r_object(r));
    if (KvErr_Pending() != nullptr) return nullptr;
    return (KvObject *)KvCode_Create(argcount, nlocals, stacksize, flags, parts[0].get(),
                                     parts[1].get(), parts[2].get(), parts[3].get(), parts[4].get(),
                                     parts[5].get(), firstlineno, lnotab.get());
}

KvObject *r_value(Reader &r, int code) {
    switch (code) {
    case TYPE_NULL: return nullptr;
    case TYPE_NONE: KV_INCREF(Kv_None); return Kv_None;
    case TYPE_ELLIPSIS: KV_INCREF(Kv_Ellipsis); return Kv_Ellipsis;
    case TYPE_INT: return int_from_long(r_long(r));
    case TYPE_INT64: return r_int64(r);
    case TYPE_LONG: return r_long_int(r);
    case TYPE_FLOAT: {
        double v;
        if (!r_float_part(r, &v)) return nullptr;
        return float_from_double(v);
    }
    case TYPE_COMPLEX: {
        double re, im;
        if (!r_float_part(r, &re) || !r_float_part(r, &im)) return nullptr;
        return complex_from_doubles(re, im);
    }
    case TYPE_STRING: return r_string(r);
    case TYPE_TUPLE: return r_sequence(r, true);
    case TYPE_LIST: return r_sequence(r, false);
    case TYPE_DICT: return r_dict(r);
    case TYPE_CODE: return r_code(r);
    default: return bad_data();
    }
}

KvObject *r_object(Reader &r) {
    int code = r_byte(r);
    if (code == EOF) return eof_error();
    if (kv_enter_recursion() < 0) return nullptr;
    KvObject *v = r_value(r, code);
    kv_leave_recursion();
    return v;
}

/* ---- compiled files -------------------------------------------------------- */

KvCodeObject *non_code(const char *cpathname) {
    KvErr_RaiseFormatted(KvExc_ImportError, "Non-code object in %.200s", cpathname);
    return nullptr;
}

/* ---- the marshal module -------------------------------------------------- */

FILE *open_stream(KvObject *f) {
    FILE *fp = file_as_stream(f);
    if (fp == nullptr) KvErr_RaiseText(KvExc_ValueError, "I/O operation on closed file");
    return fp;
}

KvObject *unmarshallable() {
    KvErr_RaiseText(KvExc_ValueError, "unmarshallable object");
    return nullptr;
}

KvObject *marshal_dump(KvObject *, KvObject *args) {
    KvObject *value, *f;
    if (!parse_args_old(args, "(OO)", &value, &f)) return nullptr;
    if (!KvFile_Check(f)) {
        KvErr_RaiseText(KvExc_TypeError, "marshal.dump() 2nd arg must be file");
        return nullptr;
    }
    FILE *fp = open_stream(f);
    if (fp == nullptr) return nullptr;
    Writer w{fp, nullptr, 0, false, false};
    errno = 0;
    w_object(w, value);
    if (w.failed) return nullptr;
    if (ferror(fp)) {
        KvErr_FromOSError(KvExc_IOError);
        clearerr(fp);
        return nullptr;
    }
    if (w.unmarshallable) return unmarshallable();
    KV_INCREF(Kv_None);
    return Kv_None;
}

KvObject *marshal_load(KvObject *, KvObject *args) {
    KvObject *f;
    if (!parse_args_old(args, "O", &f)) return nullptr;
    if (!KvFile_Check(f)) {
        KvErr_RaiseText(KvExc_TypeError, "marshal.load() arg must be file");
        return nullptr;
    }
    FILE *fp = open_stream(f);
    if (fp == nullptr) return nullptr;
    KvErr_Discard();
    KvObject *v = KvMarshal_ReadObject(fp);
    if (KvErr_Pending() != nullptr) {
        KV_XDECREF(v);
        return nullptr;
    }
    return v;
}

KvObject *marshal_dumps(KvObject *, KvObject *args) {
    KvObject *value;
    if (!parse_args_old(args, "O", &value)) return nullptr;
    return KvMarshal_WriteToString(value);
}

KvObject *marshal_loads(KvObject *, KvObject *args) {
    char *p;
    int n;
    if (!parse_args_old(args, "s#", &p, &n)) return nullptr;
    KvErr_Discard();
    KvObject *v = KvMarshal_ReadFromBytes(p, n);
    if (KvErr_Pending() != nullptr) {
        KV_XDECREF(v);
        return nullptr;
    }
    return v;
}

KvMethodDef marshal_methods[] = {
    {"dump", marshal_dump, 0, nullptr},   {"load", marshal_load, 0, nullptr},
    {"dumps", marshal_dumps, 0, nullptr}, {"loads", marshal_loads, 0, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

} // namespace

/* ---- the native interface ------------------------------------------------- */

extern "C" void KvMarshal_WriteLong(long x, FILE *fp) {
    Writer w{fp, nullptr, 0, false, false};
    w_long(w, (int32_t)(uint32_t)(unsigned long)x);
}

extern "C" void KvMarshal_WriteObject(KvObject *v, FILE *fp) {
    Writer w{fp, nullptr, 0, false, false};
    w_object(w, v);
}

extern "C" KvObject *KvMarshal_WriteToString(KvObject *v) {
    Writer w{nullptr, string_from_size(nullptr, kStringInitial), 0, false, false};
    if (w.str == nullptr) return nullptr;
    w_object(w, v);
    if (w.failed) {
        KV_XDECREF(w.str);
        return nullptr;
    }
    if (w.unmarshallable) {
        KV_DECREF(w.str);
        return unmarshallable();
    }
    if (string_resize(&w.str, w.pos) < 0) return nullptr;
    return w.str;
}

extern "C" long KvMarshal_ReadLong(FILE *fp) {
    Reader r{fp, nullptr, nullptr};
    return r_long(r);
}

extern "C" KvObject *KvMarshal_ReadObject(FILE *fp) {
    if (KvErr_Pending() != nullptr) {
        fprintf(stderr, "XXX rd_object called with exception set\n");
        return nullptr;
    }
    Reader r{fp, nullptr, nullptr};
    return r_object(r);
}

extern "C" KvObject *KvMarshal_ReadFromBytes(const char *p, long len) {
    if (KvErr_Pending() != nullptr) {
        fprintf(stderr, "XXX rds_object called with exception set\n");
        return nullptr;
    }
    if (len < 0) len = 0;
    auto *start = (const unsigned char *)p;
    Reader r{nullptr, start, start + len};
    return r_object(r);
}

extern "C" long KvCompiled_SourceTime(const char *pathname, FILE *fp) {
    struct stat st;
    int rc = fp != nullptr ? fstat(fileno(fp), &st) : stat(pathname, &st);
    if (rc != 0) return -1;
    /* The field holds 32 bits; the comparison sees only those. */
    return (int32_t)(uint32_t)(uint64_t)st.st_mtime;
}

extern "C" char *KvCompiled_MakeName(const char *pathname, char *buf, size_t buflen) {
    size_t len = strlen(pathname);
    if (len + 2 > buflen) return nullptr;
    memcpy(buf, pathname, len);
    buf[len] = flag_optimize ? 'o' : 'c';
    buf[len + 1] = '\0';
    return buf;
}

extern "C" FILE *KvCompiled_Check(const char *pathname, long mtime, const char *cpathname) {
    FILE *fp = fopen(cpathname, "rb");
    if (fp == nullptr) return nullptr;
    if (KvMarshal_ReadLong(fp) != (int32_t)KV_COMPILED_MAGIC) {
        if (flag_verbose) KvSys_WriteStderr("# %s has bad magic\n", cpathname);
        fclose(fp);
        return nullptr;
    }
    if (KvMarshal_ReadLong(fp) != (int32_t)(uint32_t)(unsigned long)mtime) {
        if (flag_verbose) KvSys_WriteStderr("# %s has bad mtime\n", cpathname);
        fclose(fp);
        return nullptr;
    }
    if (flag_verbose) KvSys_WriteStderr("# %s matches %s\n", cpathname, pathname);
    return fp;
}

extern "C" KvCodeObject *KvCompiled_ReadCode(const char *cpathname, FILE *fp) {
    KvObject *v = KvMarshal_ReadObject(fp);
    if (v == nullptr || !KvCode_Check(v)) {
        KV_XDECREF(v);
        KvErr_Discard();
        return non_code(cpathname);
    }
    return (KvCodeObject *)v;
}

extern "C" KvCodeObject *KvCompiled_LoadCode(const char *name, const char *cpathname, FILE *fp) {
    if (KvMarshal_ReadLong(fp) != (int32_t)KV_COMPILED_MAGIC) {
        KvErr_RaiseFormatted(KvExc_ImportError, "Bad magic number in %.200s", cpathname);
        return nullptr;
    }
    (void)KvMarshal_ReadLong(fp);
    KvCodeObject *co = KvCompiled_ReadCode(cpathname, fp);
    if (co == nullptr) return nullptr;
    if (flag_verbose) KvSys_WriteStderr("import %s # precompiled from %s\n", name, cpathname);
    return co;
}

extern "C" void KvCompiled_Write(KvCodeObject *co, const char *cpathname, long mtime) {
    FILE *fp = fopen(cpathname, "wb");
    if (fp == nullptr) {
        if (flag_verbose) KvSys_WriteStderr("# can't create %s\n", cpathname);
        return;
    }
    Writer w{fp, nullptr, 0, false, false};
    w_long(w, (int32_t)KV_COMPILED_MAGIC);
    /* A zero time until the whole file is written: a half-written file never
     * matches its source. */
    w_long(w, 0);
    w_object(w, (KvObject *)co);
    /* A file that would not read back as this code is not kept either. */
    if (ferror(fp) || w.failed || w.unmarshallable) {
        KvErr_Discard();
        if (flag_verbose) KvSys_WriteStderr("# can't write %s\n", cpathname);
        fclose(fp);
        remove(cpathname);
        return;
    }
    fseek(fp, 4L, SEEK_SET);
    KvMarshal_WriteLong(mtime, fp);
    fflush(fp);
    fclose(fp);
    if (flag_verbose) KvSys_WriteStderr("# wrote %s\n", cpathname);
}

extern "C" void initmarshal(void) {
    (void)init_module("marshal", marshal_methods, nullptr, nullptr, KV_API_VERSION);
}
