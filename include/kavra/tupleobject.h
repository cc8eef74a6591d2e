/* Tuples: fixed-size arrays of references.  A tuple is immutable once it has
 * been shared; tuple_set_item and tuple_resize need a count of 1. */
#ifndef KAVRA_TUPLEOBJECT_H
#define KAVRA_TUPLEOBJECT_H

#include "kavra/object.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct KvTupleObject {
    KvObject_VAR_HEAD
    KvObject *item[1];
} KvTupleObject;

extern KvTypeObject KvTuple_Type;
#define KvTuple_Check(o) (KV_TYPE(o) == &KvTuple_Type)
/* Unchecked access: borrowed item, no bounds check. */
#define KV_TUPLE_ITEM(o, i) (((KvTupleObject *)(o))->item[i])
#define KV_TUPLE_SET(o, i, v) (((KvTupleObject *)(o))->item[i] = (v))

KvObject *tuple_new(int n);
int tuple_size(KvObject *o);
KvObject *tuple_get_item(KvObject *o, int i);
int tuple_set_item(KvObject *o, int i, KvObject *item);
KvObject *tuple_get_slice(KvObject *o, int low, int high);
int tuple_resize(KvObject **o, int n, int sticky_last);
void tuple_cleanup(void);

#ifdef __cplusplus
}
#endif

#endif
