/* Plain integers for hot paths: the int unit's allocation, release and the
 * arithmetic that can be done without a call, inline.
 *
 * The free list and the small-int cache belong to intobject.cpp; these
 * functions are the same operations it performs, so an int made here is
 * indistinguishable from one made by int_from_long.  The arithmetic helpers
 * only compute results that fit: whoever gets false must take the slow path,
 * which raises the defined error. */
#ifndef KAVRA_OBJECTS_INT_FAST_H
#define KAVRA_OBJECTS_INT_FAST_H

#include <stdint.h>

#include "kavra/kavra.h"

/* Inline on hot paths: forced in optimised builds; an unoptimised build
 * calls them instead, so that the many places that use them do not each
 * take stack slots of their own in the callers' frames. */
#ifdef __OPTIMIZE__
#define KV_FAST_INLINE [[gnu::always_inline]] inline
#else
#define KV_FAST_INLINE inline
#endif

namespace kv::ints {

constexpr int kSmallCount = KV_INT_SMALL_MAX - KV_INT_SMALL_MIN + 1;

/* A free int's type field links to the next free one (null ends the list)
 * and its count is 0. */
extern KvIntObject *free_list;
/* The shared ints -1 .. 99, each holding one reference of the cache once
 * created (null before). */
extern KvIntObject *small_ints[kSmallCount];

/* int_from_long when the inline path cannot serve: refills the free list
 * or creates a shared int. */
KvObject *from_value_slow(int32_t v);

/* Index into small_ints, or a value >= kSmallCount for an unshared value. */
KV_FAST_INLINE uint32_t small_index(int32_t v) {
    return (uint32_t)v - (uint32_t)KV_INT_SMALL_MIN;
}

/* int_from_long: a new reference, or null with MemoryError. */
KV_FAST_INLINE KvObject *from_value(int32_t v) {
    uint32_t index = small_index(v);
    if (index < (uint32_t)kSmallCount) {
        KvIntObject *shared = small_ints[index];
        if (shared != nullptr) {
            KV_INCREF(shared);
            return (KvObject *)shared;
        }
        return from_value_slow(v);
    }
    KvIntObject *o = free_list;
    if (o == nullptr) return from_value_slow(v);
    free_list = reinterpret_cast<KvIntObject *>(o->type);
    o->type = &KvInt_Type;
    o->value = v;
    o->refcount = 1;
    return (KvObject *)o;
}

/* The int type's dealloc: an int refers to nothing, so returning it to the
 * free list needs none of the release bookkeeping of kv_object_dealloc. */
KV_FAST_INLINE void free_object(KvObject *o) {
    o->type = reinterpret_cast<KvTypeObject *>(free_list);
    free_list = (KvIntObject *)o;
}

/* KV_DECREF of an object known to be an int. */
KV_FAST_INLINE void release(KvObject *o) {
    if (--o->refcount == 0) free_object(o);
}

/* KV_DECREF for hot paths: ints, the objects released most often, go back
 * to their free list inline. */
KV_FAST_INLINE void release_any(KvObject *o) {
    if (--o->refcount == 0) {
        if (KvInt_Check(o))
            free_object(o);
        else
            kv_object_dealloc(o);
    }
}

/* a * b when its magnitude is below 2**31; false otherwise, also for a
 * product of -2**31, which only a factor of 1 may give (the slow path
 * decides). */
KV_FAST_INLINE bool multiply(int32_t a, int32_t b, int32_t *out) {
    int64_t p = (int64_t)a * b;
    if (p <= INT32_MIN || p > INT32_MAX) return false;
    *out = (int32_t)p;
    return true;
}

/* Floor division and modulo for a divisor other than 0 and -1 (the two
 * cases that raise or need a wide quotient). */
KV_FAST_INLINE void divide_floor(int32_t x, int32_t y, int32_t *q, int32_t *r) {
    int32_t qq = x / y, rr = x % y;
    if ((rr < 0 && y > 0) || (rr > 0 && y < 0)) {
        rr += y;
        qq -= 1;
    }
    *q = qq;
    *r = rr;
}

} // namespace kv::ints

#endif
