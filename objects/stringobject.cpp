/* String objects and interning.
 *
 * A string is one heap block: the variable-size header, the cached hash, the
 * link to its interned twin and size + 1 bytes of text, the last always NUL.
 * Strings never change once another reference to them exists; only a string
 * whose count is 1 may be grown or shrunk in place (string_resize, the
 * in-place concatenation).  Changing one resets its cached hash and its twin
 * link, so a cache never describes old contents.
 *
 * Shared objects: the empty string and the 256 one-character strings (the
 * table below) each hold one reference of their own, so their count never
 * drops below 2 while someone else uses them and they are never resized.
 *
 * Interning: the interned dictionary maps every canonical string to itself
 * (key and value are both counted references).  A string's `interned` link is
 * not counted: it is null, the string itself (it is canonical), or the
 * canonical string with the same value, which the dictionary keeps alive
 * until string_cleanup.  A string is hashed before it is linked, so a linked
 * string always has its hash cached and interning never hashes twice. */
#include <cstddef>
#include <cstdio>
#include <cstring>

#include "kavra/kavra.h"
#include "objects/ref.h"

namespace {

KvStringObject *empty_string = nullptr;
KvStringObject *characters[256] = {};
KvObject *interned_dict = nullptr;

inline KvStringObject *as_string(KvObject *o) {
    return reinterpret_cast<KvStringObject *>(o);
}
inline KvObject *as_object(KvStringObject *s) {
    return reinterpret_cast<KvObject *>(s);
}

inline size_t block_size(int n) {
    return offsetof(KvStringObject, text) + (size_t)n + 1;
}

/* A fresh, unshared string of n bytes (0 <= n <= KV_INDEX_MAX), text not set
 * except for the terminating NUL. */
KvStringObject *allocate_string(int n) {
    auto *s = static_cast<KvStringObject *>(kv_malloc(block_size(n)));
    if (s == nullptr) {
        KvErr_OutOfMemory();
        return nullptr;
    }
    s->refcount = 1;
    s->type = &KvString_Type;
    s->size = n;
    s->hash = -1;
    s->interned = nullptr;
    s->text[n] = '\0';
    return s;
}

/* Grows or shrinks a string whose count is 1.  On failure the string is
 * still intact (the caller decides what to do with it) and MemoryError is
 * set. */
bool reallocate_string(KvStringObject **sp, int n) {
    auto *s = static_cast<KvStringObject *>(kv_realloc(*sp, block_size(n)));
    if (s == nullptr) {
        KvErr_OutOfMemory();
        return false;
    }
    s->size = n;
    s->hash = -1;
    s->interned = nullptr;
    s->text[n] = '\0';
    *sp = s;
    return true;
}

/* The one-character string of byte c, created and shared on first use. */
KvObject *character(unsigned char c) {
    KvStringObject *s = characters[c];
    if (s != nullptr) {
        KV_INCREF(s);
        return as_object(s);
    }
    char ch = (char)c;
    return string_from_size(&ch, 1);
}

/* The quote used by print and repr: the single quote, unless the text holds
 * a single quote and no double quote.  The search stops at the first NUL. */
char choose_quote(const KvStringObject *s) {
    if (std::strchr(s->text, '\'') != nullptr && std::strchr(s->text, '"') == nullptr) return '"';
    return '\'';
}

inline bool needs_octal(unsigned char c) {
    return c < 0x20 || c >= 0x7F;
}

/* Length of the quoted form, quotes included. */
long quoted_length(const KvStringObject *s, char quote) {
    long n = 2;
    for (int i = 0; i < s->size; i++) {
        unsigned char c = (unsigned char)s->text[i];
        if (c == (unsigned char)quote || c == '\\')
            n += 2;
        else if (needs_octal(c))
            n += 4;
        else
            n += 1;
    }
    return n;
}

/* Writes the quoted form through sink(const char *p, size_t n). */
template <class Sink> void emit_quoted(const KvStringObject *s, char quote, Sink &&sink) {
    sink(&quote, 1);
    const char *p = s->text;
    const char *end = p + s->size;
    const char *run = p;
    for (; p < end; p++) {
        unsigned char c = (unsigned char)*p;
        char esc[4];
        size_t escn;
        if (c == (unsigned char)quote || c == '\\') {
            esc[0] = '\\';
            esc[1] = (char)c;
            escn = 2;
        } else if (needs_octal(c)) {
            esc[0] = '\\';
            esc[1] = (char)('0' + (c >> 6));
            esc[2] = (char)('0' + ((c >> 3) & 7));
            esc[3] = (char)('0' + (c & 7));
            escn = 4;
        } else {
            continue;
        }
        if (p > run) sink(run, (size_t)(p - run));
        sink(esc, escn);
        run = p + 1;
    }
    if (p > run) sink(run, (size_t)(p - run));
    sink(&quote, 1);
}

/* ---- type slots ---- */

void string_dealloc(KvObject *o) {
    kv_free(o);
}

int string_print(KvObject *o, FILE *fp, int flags) {
    KvStringObject *s = as_string(o);
    if (flags & KV_PRINT_RAW) {
        if (s->size > 0) std::fwrite(s->text, 1, (size_t)s->size, fp);
        return 0;
    }
    emit_quoted(s, choose_quote(s), [fp](const char *p, size_t n) { std::fwrite(p, 1, n, fp); });
    return 0;
}

KvObject *string_repr(KvObject *o) {
    KvStringObject *s = as_string(o);
    char quote = choose_quote(s);
    long n = quoted_length(s, quote);
    if (n > KV_INDEX_MAX) return KvErr_OutOfMemory();
    KvStringObject *r = allocate_string((int)n);
    if (r == nullptr) return nullptr;
    char *out = r->text;
    emit_quoted(s, quote, [&out](const char *p, size_t k) {
        std::memcpy(out, p, k);
        out += k;
    });
    return as_object(r);
}

int string_compare(KvObject *v, KvObject *w) {
    KvStringObject *a = as_string(v);
    KvStringObject *b = as_string(w);
    int m = a->size < b->size ? a->size : b->size;
    if (m > 0) {
        unsigned char a0 = (unsigned char)a->text[0];
        unsigned char b0 = (unsigned char)b->text[0];
        if (a0 != b0) return (int)a0 - (int)b0;
        int c = std::memcmp(a->text, b->text, (size_t)m);
        if (c != 0) return c < 0 ? -1 : 1;
    }
    return a->size < b->size ? -1 : a->size > b->size ? 1 : 0;
}

int string_length(KvObject *o) {
    return as_string(o)->size;
}

KvObject *string_concat(KvObject *v, KvObject *w) {
    if (!KvString_Check(w)) {
        KvErr_WrongArgument();
        return nullptr;
    }
    KvStringObject *a = as_string(v);
    KvStringObject *b = as_string(w);
    if (a->size == 0) {
        KV_INCREF(w);
        return w;
    }
    if (b->size == 0) {
        KV_INCREF(v);
        return v;
    }
    long n = (long)a->size + (long)b->size;
    if (n > KV_INDEX_MAX) return KvErr_OutOfMemory();
    KvStringObject *r = allocate_string((int)n);
    if (r == nullptr) return nullptr;
    std::memcpy(r->text, a->text, (size_t)a->size);
    std::memcpy(r->text + a->size, b->text, (size_t)b->size);
    return as_object(r);
}

KvObject *string_repeat(KvObject *o, int count) {
    KvStringObject *s = as_string(o);
    if (count < 0) count = 0;
    long long n = (long long)s->size * (long long)count;
    if (n == s->size) {
        KV_INCREF(o);
        return o;
    }
    if (n > KV_INDEX_MAX) return KvErr_OutOfMemory();
    if (n == 0) return string_from_size(nullptr, 0);
    KvStringObject *r = allocate_string((int)n);
    if (r == nullptr) return nullptr;
    if (s->size == 1) {
        std::memset(r->text, s->text[0], (size_t)n);
    } else {
        /* Copy once, then double the filled part. */
        size_t done = (size_t)s->size;
        std::memcpy(r->text, s->text, done);
        while (done < (size_t)n) {
            size_t k = done < (size_t)n - done ? done : (size_t)n - done;
            std::memcpy(r->text + done, r->text, k);
            done += k;
        }
    }
    return as_object(r);
}

KvObject *string_item(KvObject *o, int i) {
    KvStringObject *s = as_string(o);
    if (i < 0 || i >= s->size) {
        KvErr_RaiseText(KvExc_IndexError, "string index out of range");
        return nullptr;
    }
    return character((unsigned char)s->text[i]);
}

KvObject *string_slice(KvObject *o, int i, int j) {
    KvStringObject *s = as_string(o);
    if (i < 0) i = 0;
    if (j < 0) j = 0;
    if (j > s->size) j = s->size;
    if (i == 0 && j == s->size) {
        KV_INCREF(o);
        return o;
    }
    if (i > s->size) i = s->size;
    if (j < i) j = i;
    return string_from_size(s->text + i, j - i);
}

int string_read_buffer(KvObject *o, int segment, void **ptr) {
    if (segment != 0) {
        KvErr_RaiseText(KvExc_SystemError, "accessing non-existent string segment");
        return -1;
    }
    *ptr = as_string(o)->text;
    return as_string(o)->size;
}

int string_write_buffer(KvObject *, int, void **) {
    KvErr_RaiseText(KvExc_TypeError, "Cannot use string as modifiable buffer");
    return -1;
}

int string_segment_count(KvObject *o, int *total) {
    if (total != nullptr) *total = as_string(o)->size;
    return 1;
}

int string_char_buffer(KvObject *o, int segment, const char **ptr) {
    if (segment != 0) {
        KvErr_RaiseText(KvExc_SystemError, "accessing non-existent string segment");
        return -1;
    }
    *ptr = as_string(o)->text;
    return as_string(o)->size;
}

KvSequenceMethods string_as_sequence = {
    .length = string_length,
    .concat = string_concat,
    .repeat = string_repeat,
    .item = string_item,
    .slice = string_slice,
    .ass_item = nullptr,
    .ass_slice = nullptr,
};

KvBufferMethods string_as_buffer = {
    .get_read_buffer = string_read_buffer,
    .get_write_buffer = string_write_buffer,
    .get_segment_count = string_segment_count,
    .get_char_buffer = string_char_buffer,
};

} // namespace

// clang-format off
KvTypeObject KvString_Type = {
    KV_TYPE_HEAD
    .name = "string",
    .basic_size = (int)sizeof(KvStringObject),
    .item_size = 1,
    .dealloc = string_dealloc,
    .print = string_print,
    .getattr = nullptr,
    .setattr = nullptr,
    .compare = string_compare,
    .repr = string_repr,
    .number = nullptr,
    .sequence = &string_as_sequence,
    .mapping = nullptr,
    .hash = string_hash,
    .call = nullptr,
    .str = nullptr,
    .getattr_object = nullptr,
    .setattr_object = nullptr,
    .buffer = &string_as_buffer,
    .flags = KV_TPFLAGS_HAVE_GETCHARBUFFER,
    .doc = nullptr,
    .reserved = {0, 0, 0, 0},
};
// clang-format on

KvObject *string_from_size(const char *p, int n) {
    if (n < 0) {
        KvErr_InternalMisuse();
        return nullptr;
    }
    if (n == 0 && empty_string != nullptr) {
        KV_INCREF(empty_string);
        return as_object(empty_string);
    }
    if (n == 1 && p != nullptr) {
        KvStringObject *c = characters[(unsigned char)*p];
        if (c != nullptr) {
            KV_INCREF(c);
            return as_object(c);
        }
    }
    if (n > KV_INDEX_MAX) return KvErr_OutOfMemory();
    KvStringObject *s = allocate_string(n);
    if (s == nullptr) return nullptr;
    if (p != nullptr && n > 0) std::memcpy(s->text, p, (size_t)n);
    if (n == 0) {
        KV_INCREF(s);
        empty_string = s;
    } else if (n == 1 && p != nullptr) {
        KV_INCREF(s);
        characters[(unsigned char)*p] = s;
    }
    return as_object(s);
}

KvObject *string_from_text(const char *t) {
    size_t n = std::strlen(t);
    if (n > KV_INDEX_MAX) return KvErr_OutOfMemory();
    return string_from_size(t, (int)n);
}

int string_size(KvObject *o) {
    if (o == nullptr || !KvString_Check(o)) {
        KvErr_InternalMisuse();
        return -1;
    }
    return as_string(o)->size;
}

char *string_as_text(KvObject *o) {
    if (o == nullptr || !KvString_Check(o)) {
        KvErr_InternalMisuse();
        return nullptr;
    }
    return as_string(o)->text;
}

void string_concat_in_place(KvObject **sp, KvObject *w) {
    KvObject *v = *sp;
    if (v == nullptr) return;
    if (w == nullptr || !KvString_Check(v)) {
        /* A null right operand normally means its producer already failed;
         * keep that error rather than hiding it. */
        if (w != nullptr || KvErr_Pending() == nullptr) KvErr_InternalMisuse();
        *sp = nullptr;
        KV_DECREF(v);
        return;
    }
    /* Nobody else sees a string with a count of 1, so it may grow where it
     * is instead of being copied into a new one. */
    if (v->refcount == 1 && v != w && KvString_Check(w) && KV_STRING_SIZE(v) > 0 &&
        KV_STRING_SIZE(w) > 0) {
        int old = KV_STRING_SIZE(v);
        long n = (long)old + (long)KV_STRING_SIZE(w);
        if (n > KV_INDEX_MAX) {
            KvErr_OutOfMemory();
            *sp = nullptr;
            KV_DECREF(v);
            return;
        }
        KvStringObject *s = as_string(v);
        if (!reallocate_string(&s, (int)n)) {
            *sp = nullptr;
            KV_DECREF(v);
            return;
        }
        std::memcpy(s->text + old, KV_STRING_TEXT(w), (size_t)KV_STRING_SIZE(w));
        *sp = as_object(s);
        return;
    }
    KvObject *r = string_concat(v, w);
    *sp = r;
    KV_DECREF(v);
}

void string_concat_and_release(KvObject **sp, KvObject *w) {
    string_concat_in_place(sp, w);
    KV_XDECREF(w);
}

int string_resize(KvObject **sp, int n) {
    KvObject *v = *sp;
    if (v == nullptr || !KvString_Check(v) || v->refcount != 1 || n < 0) {
        *sp = nullptr;
        KV_XDECREF(v);
        KvErr_InternalMisuse();
        return -1;
    }
    if (n > KV_INDEX_MAX) {
        *sp = nullptr;
        KV_DECREF(v);
        KvErr_OutOfMemory();
        return -1;
    }
    KvStringObject *s = as_string(v);
    if (!reallocate_string(&s, n)) {
        *sp = nullptr;
        kv_free(v);
        return -1;
    }
    *sp = as_object(s);
    return 0;
}

KvHash string_hash(KvObject *o) {
    KvStringObject *s = as_string(o);
    if (s->hash != -1) return s->hash;
    if (s->interned != nullptr && s->interned != s) {
        s->hash = string_hash(as_object(s->interned));
        return s->hash;
    }
    s->hash = string_hash_text(s->text, s->size);
    return s->hash;
}

KvHash string_hash_text(const char *text, int n) {
    /* The text always has its terminating zero, so p[0] exists when n is 0. */
    const unsigned char *p = (const unsigned char *)text;
    uint32_t x = (uint32_t)p[0] << 7;
    for (int i = 0; i < n; i++)
        x = (x * 1000003u) ^ p[i];
    x ^= (uint32_t)n;
    KvHash h = (KvHash)x;
    if (h == -1) h = -2;
    return h;
}

void KvString_InternInPlace(KvObject **sp) {
    KvObject *v = *sp;
    if (v == nullptr || !KvString_Check(v))
        Kv_Fatal("KvString_InternInPlace: strings only please!");
    KvStringObject *s = as_string(v);
    if (s->interned != nullptr) {
        if (s->interned == s) return;
        KvObject *twin = as_object(s->interned);
        KV_INCREF(twin);
        *sp = twin;
        KV_DECREF(v);
        return;
    }
    if (interned_dict == nullptr) {
        interned_dict = dict_new();
        if (interned_dict == nullptr) {
            KvErr_Discard();
            return;
        }
    }
    string_hash(v);
    KvObject *twin = dict_get_item(interned_dict, v);
    if (twin != nullptr) {
        s->interned = as_string(twin);
        KV_INCREF(twin);
        *sp = twin;
        KV_DECREF(v);
        return;
    }
    if (dict_set_item(interned_dict, v, v) < 0) {
        KvErr_Discard();
        return;
    }
    s->interned = s;
}

KvObject *string_intern_from_text(const char *t) {
    KvObject *s = string_from_text(t);
    if (s == nullptr) return nullptr;
    KvString_InternInPlace(&s);
    return s;
}

void string_cleanup(void) {
    if (interned_dict != nullptr) {
        /* Strings that outlive the dictionary stop being canonical, so that
         * interning them later starts afresh. */
        int pos = 0;
        KvObject *key = nullptr;
        while (dict_next(interned_dict, &pos, &key, nullptr)) {
            if (KvString_Check(key)) as_string(key)->interned = nullptr;
        }
        KvObject *d = interned_dict;
        interned_dict = nullptr;
        KV_DECREF(d);
    }
    for (KvStringObject *&c : characters) {
        if (c != nullptr) {
            KvStringObject *old = c;
            c = nullptr;
            KV_DECREF(old);
        }
    }
    if (empty_string != nullptr) {
        KvStringObject *old = empty_string;
        empty_string = nullptr;
        KV_DECREF(old);
    }
}
