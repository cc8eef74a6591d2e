/* Tuples.
 *
 * A tuple is one heap block: the variable-size header followed by `size`
 * object pointers.  Every non-null item is a counted reference owned by the
 * tuple; an item is null only while the tuple is being filled by the code
 * that created it.  A tuple whose count is above 1 is shared and never
 * changes again: tuple_set_item and tuple_resize refuse it.
 *
 * Freed tuples of 1 to 19 items are kept on one free list per size, chained
 * through their first item slot, and handed out again by tuple_new; their
 * block always holds at least `size` items.  Entry 0 of the same array holds
 * the one shared empty tuple, with a reference of its own.  Both live until
 * tuple_cleanup. */
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "kavra/kavra.h"
#include "objects/ref.h"

namespace {

/* Tuples of fewer items than this are recycled through the free lists. */
constexpr int kFreeListSizes = 20;

/* free_tuples[0] is the shared empty tuple; free_tuples[n] for n >= 1 heads
 * the chain of freed tuples of n items. */
KvTupleObject *free_tuples[kFreeListSizes];

constexpr size_t kHeaderBytes = offsetof(KvTupleObject, item);

inline KvTupleObject *as_tuple(KvObject *o) {
    return (KvTupleObject *)o;
}

size_t block_bytes(int n) {
    return kHeaderBytes + (size_t)n * sizeof(KvObject *);
}

/* A growing text for repr; the result is at most KV_INDEX_MAX bytes, like
 * every string. */
class ReprText {
  public:
    ReprText() = default;
    ReprText(const ReprText &) = delete;
    ReprText &operator=(const ReprText &) = delete;
    ~ReprText() { kv_free(buf_); }

    bool add(const char *p, int n) {
        if (n > KV_INDEX_MAX - len_) {
            KvErr_OutOfMemory();
            return false;
        }
        if (len_ + n > cap_) {
            int cap = cap_ == 0 ? 64 : cap_;
            while (cap < len_ + n)
                cap *= 2;
            char *grown = (char *)kv_realloc(buf_, (size_t)cap);
            if (grown == nullptr) {
                KvErr_OutOfMemory();
                return false;
            }
            buf_ = grown;
            cap_ = cap;
        }
        memcpy(buf_ + len_, p, (size_t)n);
        len_ += n;
        return true;
    }
    bool add(const char *text) { return add(text, (int)strlen(text)); }
    /* Appends the repr of o; false with the error set when it fails. */
    bool add_repr(KvObject *o) {
        kv::ObjRef r(object_repr(o));
        if (!r) return false;
        // A repr that is not a string cannot be joined to the text.
        if (!KvString_Check(r.get())) {
            KvErr_WrongArgument();
            return false;
        }
        return add(KV_STRING_TEXT(r.get()), KV_STRING_SIZE(r.get()));
    }
    KvObject *finish() { return string_from_size(buf_, len_); }

  private:
    char *buf_ = nullptr;
    int len_ = 0;
    int cap_ = 0;
};

/* Releasing a tuple releases its items; the object core bounds how deep such
 * releases nest. */
void tuple_dealloc(KvObject *o) {
    KvTupleObject *t = as_tuple(o);
    int n = t->size;
    for (int i = n - 1; i >= 0; --i)
        KV_XDECREF(t->item[i]);
    if (n > 0 && n < kFreeListSizes) {
        t->item[0] = (KvObject *)free_tuples[n];
        free_tuples[n] = t;
        return;
    }
    kv_free(t);
}

int tuple_print(KvObject *o, FILE *fp, int flags) {
    (void)flags;
    KvTupleObject *t = as_tuple(o);
    fputc('(', fp);
    for (int i = 0; i < t->size; ++i) {
        if (i > 0) fputs(", ", fp);
        if (object_print(t->item[i], fp, 0) != 0) return -1;
    }
    if (t->size == 1) fputc(',', fp);
    fputc(')', fp);
    return 0;
}

KvObject *tuple_repr(KvObject *o) {
    KvTupleObject *t = as_tuple(o);
    ReprText text;
    if (!text.add("(", 1)) return nullptr;
    for (int i = 0; i < t->size; ++i) {
        if (i > 0 && !text.add(", ", 2)) return nullptr;
        if (!text.add_repr(t->item[i])) return nullptr;
    }
    if (t->size == 1 && !text.add(",", 1)) return nullptr;
    if (!text.add(")", 1)) return nullptr;
    return text.finish();
}

/* The first unequal pair of items decides; otherwise the shorter tuple is
 * the smaller, by the difference of the sizes. */
int tuple_compare(KvObject *v, KvObject *w) {
    KvTupleObject *a = as_tuple(v);
    KvTupleObject *b = as_tuple(w);
    int n = a->size < b->size ? a->size : b->size;
    for (int i = 0; i < n; ++i) {
        int c = object_compare(a->item[i], b->item[i]);
        if (c != 0) return c;
    }
    return a->size - b->size;
}

/* Computed in unsigned arithmetic so that the 32-bit wrap-around is defined. */
KvHash tuple_hash(KvObject *o) {
    KvTupleObject *t = as_tuple(o);
    uint32_t x = 0x345678u;
    for (int i = 0; i < t->size; ++i) {
        KvHash y = object_hash(t->item[i]);
        if (y == -1) return -1;
        x = (x * 1000003u) ^ (uint32_t)y;
    }
    x ^= (uint32_t)t->size;
    KvHash h = (KvHash)x;
    return h == -1 ? -2 : h;
}

int tuple_length(KvObject *o) {
    return as_tuple(o)->size;
}

KvObject *tuple_item(KvObject *o, int i) {
    KvTupleObject *t = as_tuple(o);
    if (i < 0 || i >= t->size) {
        KvErr_RaiseText(KvExc_IndexError, "tuple index out of range");
        return nullptr;
    }
    KV_INCREF(t->item[i]);
    return t->item[i];
}

KvObject *tuple_slice(KvObject *o, int i, int j) {
    KvTupleObject *t = as_tuple(o);
    if (i < 0) i = 0;
    if (j > t->size) j = t->size;
    if (j < i) j = i;
    if (i == 0 && j == t->size) {
        KV_INCREF(o);
        return o;
    }
    KvObject *r = tuple_new(j - i);
    if (r == nullptr) return nullptr;
    for (int k = i; k < j; ++k) {
        KV_INCREF(t->item[k]);
        as_tuple(r)->item[k - i] = t->item[k];
    }
    return r;
}

KvObject *tuple_concat(KvObject *v, KvObject *w) {
    if (!KvTuple_Check(w)) {
        KvErr_WrongArgument();
        return nullptr;
    }
    KvTupleObject *a = as_tuple(v);
    KvTupleObject *b = as_tuple(w);
    KvObject *r = tuple_new(a->size + b->size);
    if (r == nullptr) return nullptr;
    KvObject **dst = as_tuple(r)->item;
    for (int i = 0; i < a->size; ++i) {
        KV_INCREF(a->item[i]);
        dst[i] = a->item[i];
    }
    for (int i = 0; i < b->size; ++i) {
        KV_INCREF(b->item[i]);
        dst[a->size + i] = b->item[i];
    }
    return r;
}

KvObject *tuple_repeat(KvObject *o, int n) {
    KvTupleObject *t = as_tuple(o);
    if (n < 0) n = 0;
    if (t->size == 0 || n == 1) {
        KV_INCREF(o);
        return o;
    }
    int64_t total = (int64_t)t->size * n;
    if (total > KV_INDEX_MAX) {
        KvErr_OutOfMemory();
        return nullptr;
    }
    KvObject *r = tuple_new((int)total);
    if (r == nullptr) return nullptr;
    KvObject **dst = as_tuple(r)->item;
    for (int copy = 0; copy < n; ++copy) {
        for (int i = 0; i < t->size; ++i) {
            KV_INCREF(t->item[i]);
            *dst++ = t->item[i];
        }
    }
    return r;
}

KvSequenceMethods tuple_as_sequence = {
    .length = tuple_length,
    .concat = tuple_concat,
    .repeat = tuple_repeat,
    .item = tuple_item,
    .slice = tuple_slice,
    .ass_item = nullptr,
    .ass_slice = nullptr,
};

/* Releases a tuple that tuple_resize could not finish: its first `valid`
 * items are live, the block is at least that large. */
void discard_resized(KvTupleObject *t, int valid) {
    t->size = valid;
    KV_DECREF(t);
}

} // namespace

extern "C" {

KvTypeObject KvTuple_Type = {
    KV_TYPE_HEAD.name = "tuple",
    .basic_size = (int)kHeaderBytes,
    .item_size = (int)sizeof(KvObject *),
    .dealloc = tuple_dealloc,
    .print = tuple_print,
    .compare = tuple_compare,
    .repr = tuple_repr,
    .sequence = &tuple_as_sequence,
    .hash = tuple_hash,
};

KvObject *tuple_new(int n) {
    if (n < 0) {
        KvErr_InternalMisuse();
        return nullptr;
    }
    if (n > KV_INDEX_MAX) return KvErr_OutOfMemory();
    if (n == 0 && free_tuples[0] != nullptr) {
        KV_INCREF(free_tuples[0]);
        return (KvObject *)free_tuples[0];
    }
    KvTupleObject *t;
    if (n < kFreeListSizes && free_tuples[n] != nullptr) {
        t = free_tuples[n];
        free_tuples[n] = (KvTupleObject *)t->item[0];
        t->refcount = 1;
    } else {
        t = KV_NEW_VAR(KvTupleObject, &KvTuple_Type, n);
        if (t == nullptr) return nullptr;
    }
    for (int i = 0; i < n; ++i)
        t->item[i] = nullptr;
    if (n == 0) {
        free_tuples[0] = t;
        KV_INCREF(t);
    }
    return (KvObject *)t;
}

int tuple_size(KvObject *o) {
    if (o == nullptr || !KvTuple_Check(o)) {
        KvErr_InternalMisuse();
        return -1;
    }
    return as_tuple(o)->size;
}

KvObject *tuple_get_item(KvObject *o, int i) {
    if (o == nullptr || !KvTuple_Check(o)) {
        KvErr_InternalMisuse();
        return nullptr;
    }
    KvTupleObject *t = as_tuple(o);
    if (i < 0 || i >= t->size) {
        KvErr_RaiseText(KvExc_IndexError, "tuple index out of range");
        return nullptr;
    }
    return t->item[i];
}

int tuple_set_item(KvObject *o, int i, KvObject *item) {
    if (o == nullptr || !KvTuple_Check(o) || o->refcount != 1) {
        KV_XDECREF(item);
        KvErr_InternalMisuse();
        return -1;
    }
    KvTupleObject *t = as_tuple(o);
    if (i < 0 || i >= t->size) {
        KV_XDECREF(item);
        KvErr_RaiseText(KvExc_IndexError, "tuple assignment index out of range");
        return -1;
    }
    KvObject *old = t->item[i];
    t->item[i] = item;
    KV_XDECREF(old);
    return 0;
}

KvObject *tuple_get_slice(KvObject *o, int low, int high) {
    if (o == nullptr || !KvTuple_Check(o)) {
        KvErr_InternalMisuse();
        return nullptr;
    }
    return tuple_slice(o, low, high);
}

/* Only an unshared tuple changes in place.  An empty tuple holds nothing, so
 * growing one (even the shared one) hands the caller a new tuple instead.
 * On every failure the caller's tuple is released and *o becomes null. */
int tuple_resize(KvObject **o, int n, int sticky_last) {
    KvObject *v = o != nullptr ? *o : nullptr;
    if (v == nullptr || !KvTuple_Check(v) || n < 0 ||
        (v->refcount != 1 && as_tuple(v)->size != 0)) {
        if (o != nullptr) *o = nullptr;
        KV_XDECREF(v);
        KvErr_InternalMisuse();
        return -1;
    }
    KvTupleObject *t = as_tuple(v);
    int old = t->size;
    if (n == old) return 0;
    if (n > KV_INDEX_MAX) {
        *o = nullptr;
        KV_DECREF(t);
        KvErr_OutOfMemory();
        return -1;
    }
    if (old == 0 && t->refcount != 1) {
        KvObject *fresh = tuple_new(n);
        KV_DECREF(t);
        *o = fresh;
        return fresh == nullptr ? -1 : 0;
    }
    if (n < old) {
        if (sticky_last && n > 0) {
            for (int i = 0; i < old - n; ++i)
                KV_XDECREF(t->item[i]);
            memmove(&t->item[0], &t->item[old - n], (size_t)n * sizeof(KvObject *));
        } else {
            for (int i = n; i < old; ++i)
                KV_XDECREF(t->item[i]);
        }
    }
    int valid = n < old ? n : old;
    KvTupleObject *grown = (KvTupleObject *)kv_realloc(t, block_bytes(n));
    if (grown == nullptr) {
        *o = nullptr;
        discard_resized(t, valid);
        KvErr_OutOfMemory();
        return -1;
    }
    t = grown;
    if (n > old) {
        if (sticky_last) {
            memmove(&t->item[n - old], &t->item[0], (size_t)old * sizeof(KvObject *));
            for (int i = 0; i < n - old; ++i)
                t->item[i] = nullptr;
        } else {
            for (int i = old; i < n; ++i)
                t->item[i] = nullptr;
        }
    }
    t->size = n;
    *o = (KvObject *)t;
    return 0;
}

void tuple_cleanup(void) {
    KvTupleObject *empty = free_tuples[0];
    free_tuples[0] = nullptr;
    KV_XDECREF(empty);
    for (int n = 1; n < kFreeListSizes; ++n) {
        KvTupleObject *t = free_tuples[n];
        free_tuples[n] = nullptr;
        while (t != nullptr) {
            KvTupleObject *next = (KvTupleObject *)t->item[0];
            kv_free(t);
            t = next;
        }
    }
}

} // extern "C"
