/* Floats for hot paths: the float unit's allocation and release, inline.
 *
 * The free list belongs to floatobject.cpp; these are the same operations
 * float_from_double and the type's dealloc perform, so a float made or
 * freed here is indistinguishable from one made or freed there. */
#ifndef KAVRA_OBJECTS_FLOAT_FAST_H
#define KAVRA_OBJECTS_FLOAT_FAST_H

#include "kavra/kavra.h"
#include "objects/int_fast.h"

namespace kv::floats {

/* A free float's type field links to the next free one (null ends the
 * list). */
extern KvFloatObject *free_list;

/* float_from_double: a new reference, or null with MemoryError. */
KV_FAST_INLINE KvObject *from_double(double v) {
    KvFloatObject *o = free_list;
    if (o == nullptr) return float_from_double(v);
    free_list = reinterpret_cast<KvFloatObject *>(o->type);
    o->type = &KvFloat_Type;
    o->refcount = 1;
    o->value = v;
    return (KvObject *)o;
}

/* The float type's dealloc: a float refers to nothing, so returning it to
 * the free list needs none of the release bookkeeping of kv_object_dealloc. */
KV_FAST_INLINE void free_object(KvObject *o) {
    o->type = reinterpret_cast<KvTypeObject *>(free_list);
    free_list = (KvFloatObject *)o;
}

/* KV_DECREF of an object known to be a float. */
KV_FAST_INLINE void release(KvObject *o) {
    if (--o->refcount == 0) free_object(o);
}

/* The value of an int or a float as the numeric coercion gives it to float
 * arithmetic: true when v and w are both floats, or one a float and the
 * other an int, with their values in *a and *b. */
KV_FAST_INLINE bool operands(KvObject *v, KvObject *w, double *a, double *b) {
    KvTypeObject *tv = KV_TYPE(v), *tw = KV_TYPE(w);
    if (tv == &KvFloat_Type) {
        *a = KV_FLOAT_VALUE(v);
        if (tw == &KvFloat_Type)
            *b = KV_FLOAT_VALUE(w);
        else if (tw == &KvInt_Type)
            *b = (double)KV_INT_VALUE(w);
        else
            return false;
        return true;
    }
    if (tv == &KvInt_Type && tw == &KvFloat_Type) {
        *a = (double)KV_INT_VALUE(v);
        *b = KV_FLOAT_VALUE(w);
        return true;
    }
    return false;
}

/* The float type's three-way comparison of two values. */
KV_FAST_INLINE int compare(double a, double b) {
    return a < b ? -1 : a > b ? 1 : 0;
}

} // namespace kv::floats

#endif
