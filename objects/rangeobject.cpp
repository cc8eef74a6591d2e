/* xrange objects: a lazy arithmetic sequence of `length` values from
 * `start` by `step`, repeated `reps` times.
 *
 * Values are computed in the interpreter's 32-bit arithmetic with
 * wrap-around, as the target machine computes them.  The total length
 * length × reps always fits an int: repetition refuses a result that would
 * not (MemoryError), and reps stays within the 16-bit field. */
#include <stdio.h>
#include <string.h>

#include "kavra/kavra.h"

namespace {

// clang-format off
struct KvXRangeObject {
    KvObject_HEAD
    int32_t start;
    int32_t step;
    // Length of one repetition, never negative because xrange_new refuses that.
    int32_t len;
    int reps;
};
// clang-format on

KvXRangeObject *as_xrange(KvObject *o) {
    return (KvXRangeObject *)o;
}

// Adds as unsigned, since signed overflow is undefined in C++: 2147483647 + 1 comes out as
// -2147483648.
int32_t wrap_add(int32_t a, int32_t b) {
    return (int32_t)((uint32_t)a + (uint32_t)b);
}
int32_t wrap_mul(int32_t a, int32_t b) {
    return (int32_t)((uint32_t)a * (uint32_t)b);
}

/* The value at index i of one repetition. */
int32_t value_at(KvXRangeObject *r, int32_t i) {
    return wrap_add(r->start, wrap_mul(i, r->step));
}

int64_t total_length(KvXRangeObject *r) {
    return (int64_t)r->len * (int64_t)r->reps;
}

void xrange_dealloc(KvObject *o) {
    kv_free(o);
}

int xrange_length(KvObject *o) {
    // The cast loses nothing, because xrange_new refuses a total above INT32_MAX.
    return (int)total_length(as_xrange(o));
}

KvObject *xrange_item(KvObject *o, int i) {
    KvXRangeObject *r = as_xrange(o);
    // This test also guards the modulo below: with len or reps 0 the total is 0, so every index is
    // refused and nothing is divided by zero.
    if (i < 0 || (int64_t)i >= total_length(r)) {
        KvErr_RaiseText(KvExc_IndexError, "xrange object index out of range");
        return nullptr;
    }
    // Index 4 with start 5, step 2, len 3 and reps 2 maps to 4 % 3 = 1 and gives 7.
    return int_from_long(value_at(r, i % r->len));
}

int xrange_print(KvObject *o, FILE *fp, int) {
    KvXRangeObject *r = as_xrange(o);
    fputc('(', fp);
    bool first = true;
    for (int j = 0; j < r->reps; j++) {
        for (int32_t i = 0; i < r->len; i++) {
            if (!first) fputs(", ", fp);
            first = false;
            fprintf(fp, "%ld", (long)value_at(r, i));
        }
    }
    // A lone value is written like a one-element tuple, as in "(5,)".
    if (r->len == 1 && r->reps == 1) fputc(',', fp);
    fputc(')', fp);
    return 0;
}

KvObject *xrange_repr(KvObject *o) {
    KvXRangeObject *r = as_xrange(o);
    char buffer[100];
    // The middle number is the value one step past a repetition, not the length: start 0, len 3,
    // step 2 gives "(xrange(0, 6, 2) * 1)".
    snprintf(buffer, sizeof buffer, "(xrange(%ld, %ld, %ld) * %d)", (long)r->start,
             (long)value_at(r, r->len), (long)r->step, r->reps);
    return string_from_text(buffer);
}

KvObject *xrange_concat(KvObject *, KvObject *) {
    KvErr_RaiseText(KvExc_TypeError, "cannot concatenate xrange objects");
    return nullptr;
}

KvObject *xrange_repeat(KvObject *o, int n) {
    KvXRangeObject *r = as_xrange(o);
    // A negative count gives a fresh empty xrange, whereas 0 takes the general path and keeps
    // start, len and step with reps 0.
    if (n < 0) return xrange_new(0, 0, 1, 1);
    if (n == 1) {
        KV_INCREF(o);
        return o;
    }
    // Formed in 64 bits and checked before the cast to int; xrange_new then applies its own limit
    // to the total length.
    int64_t reps = (int64_t)r->reps * n;
    if (reps > KV_INDEX_MAX) return KvErr_OutOfMemory();
    return xrange_new(r->start, r->len, r->step, (int)reps);
}

KvObject *xrange_slice(KvObject *o, int i, int j) {
    KvXRangeObject *r = as_xrange(o);
    if (r->reps > 1) {
        KvErr_RaiseText(KvExc_TypeError, "cannot slice a replicated xrange");
        return nullptr;
    }
    /* With no repetitions the sequence is empty, whatever its length. */
    int32_t len = r->reps == 0 ? 0 : r->len;
    // The clamps leave 0 <= i <= j <= len; with len 5, bounds 4 and 2 become 4 and 4, an empty
    // slice.
    if (i < 0) i = 0;
    if (i > len) i = len;
    if (j < 0) j = 0;
    if (j > len) j = len;
    if (j < i) j = i;
    // An object with reps 0 always returns here, since both bounds clamp to 0, so the final line
    // can pass 1 repetition.
    if (i == 0 && j == len) {
        KV_INCREF(o);
        return o;
    }
    return xrange_new(value_at(r, i), j - i, r->step, 1);
}

int sign_of(int64_t d) {
    return d < 0 ? -1 : d > 0 ? 1 : 0;
}

// Orders by start, step, len and reps in turn, not by the values produced, so two empty xranges
// with different starts compare unequal.
int xrange_compare(KvObject *v, KvObject *w) {
    KvXRangeObject *a = as_xrange(v);
    KvXRangeObject *b = as_xrange(w);
    if (a->start != b->start) return sign_of((int64_t)a->start - b->start);
    if (a->step != b->step) return sign_of((int64_t)a->step - b->step);
    if (a->len != b->len) return sign_of((int64_t)a->len - b->len);
    return sign_of((int64_t)a->reps - b->reps);
}

KvObject *xrange_tolist(KvObject *self, KvObject *args) {
    if (!parse_tuple(args, ":tolist")) return nullptr;
    KvXRangeObject *r = as_xrange(self);
    int64_t n = total_length(r);
    if (n > KV_INDEX_MAX) return KvErr_OutOfMemory();
    KvObject *list = list_new((int)n);
    if (list == nullptr) return nullptr;
    for (int k = 0; k < (int)n; k++) {
        KvObject *v = int_from_long(value_at(r, k % r->len));
        if (v == nullptr) {
            // The slots from k on are still unset; each gets its own counted None, so the list is
            // fully populated before it is released.
            for (; k < (int)n; k++) {
                KV_INCREF(Kv_None);
                KV_LIST_SET(list, k, Kv_None);
            }
            KV_DECREF(list);
            return nullptr;
        }
        KV_LIST_SET(list, k, v);
    }
    return list;
}

KvMethodDef xrange_methods[] = {
    {"tolist", xrange_tolist, KV_METH_VARARGS, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

KvObject *xrange_getattr(KvObject *o, const char *name) {
    return find_method(xrange_methods, o, name);
}

KvSequenceMethods xrange_as_sequence = {
    .length = xrange_length,
    .concat = xrange_concat,
    .repeat = xrange_repeat,
    .item = xrange_item,
    .slice = xrange_slice,
};

} // namespace

// clang-format off
KvTypeObject KvXRange_Type = {
    KV_TYPE_HEAD
    .name = "xrange",
    .basic_size = sizeof(KvXRangeObject),
    .item_size = 0,
    .dealloc = xrange_dealloc,
    .print = xrange_print,
    .getattr = xrange_getattr,
    .compare = xrange_compare,
    .repr = xrange_repr,
    .sequence = &xrange_as_sequence,
};
// clang-format on

KvObject *xrange_new(int32_t start, int32_t length, int32_t step, int repetitions) {
    if (length < 0 || repetitions < 0) {
        KvErr_InternalMisuse();
        return nullptr;
    }
    // The sign check has to come first, as a negative product would pass this limit. The 64-bit
    // product catches 100000 × 30000, which int could not hold.
    if (repetitions > KV_INDEX_MAX || (int64_t)length * repetitions > INT32_MAX)
        return KvErr_OutOfMemory();
    auto *r = KV_NEW(KvXRangeObject, &KvXRange_Type);
    if (r == nullptr) return nullptr;
    r->start = start;
    r->step = step;
    r->len = length;
    r->reps = repetitions;
    return (KvObject *)r;
}
