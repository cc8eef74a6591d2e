/* Lists: growable arrays of references. */
#ifndef KAVRA_LISTOBJECT_H
#define KAVRA_LISTOBJECT_H

#include "kavra/object.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Keeps a list's references in an array behind a pointer, which the macros reach directly and the
   functions through generic object pointers. */
typedef struct KvListObject {
    KvObject_VAR_HEAD
    KvObject **item;
} KvListObject;

extern KvTypeObject KvList_Type;
/* The type a list wears while it is being sorted. */
extern KvTypeObject KvImmutableList_Type;
/* Compares the type exactly, so a list wearing KvImmutableList_Type during a sort fails this
   check. */
#define KvList_Check(o) (KV_TYPE(o) == &KvList_Type)
#define KV_LIST_ITEM(o, i) (((KvListObject *)(o))->item[i])
/* A bare pointer store: it checks neither type nor index and does not release the reference it
   overwrites. */
#define KV_LIST_SET(o, i, v) (((KvListObject *)(o))->item[i] = (v))

KvObject *list_new(int n);
int list_size(KvObject *o);
KvObject *list_get_item(KvObject *o, int i);
int list_set_item(KvObject *o, int i, KvObject *item);
int list_insert(KvObject *o, int i, KvObject *item);
int list_append(KvObject *o, KvObject *item);
KvObject *list_get_slice(KvObject *o, int low, int high);
int list_set_slice(KvObject *o, int low, int high, KvObject *v);
int list_sort(KvObject *o);
int list_reverse(KvObject *o);
KvObject *list_as_tuple(KvObject *o);

#ifdef __cplusplus
}
#endif

#endif
