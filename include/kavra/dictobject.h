/* Dictionaries: open-addressed hash tables.  Every namespace of the
 * interpreter is one, so a lookup of an interned string key hits by identity
 * without calling compare. */
#ifndef KAVRA_DICTOBJECT_H
#define KAVRA_DICTOBJECT_H

#include "kavra/object.h"

#ifdef __cplusplus
extern "C" {
#endif

/* A slot: key null (never used), the dummy (deleted) or a live key with its
 * stored hash and value.  Keys and values are counted references. */
typedef struct KvDictEntry {
    KvHash hash;
    KvObject *key;
    KvObject *value;
} KvDictEntry;

typedef struct KvDictObject {
    KvObject_HEAD
    int fill;  /* live and dummy slots */
    int used;  /* live slots */
    int size;  /* table size, a power of two, or 0 when there is no table */
    int poly;
    KvDictEntry *table;
} KvDictObject;

extern KvTypeObject KvDict_Type;
#define KvDict_Check(o) (KV_TYPE(o) == &KvDict_Type)

KvObject *dict_new(void);
KvObject *dict_get_item(KvObject *d, KvObject *key);
int dict_set_item(KvObject *d, KvObject *key, KvObject *value);
int dict_del_item(KvObject *d, KvObject *key);
void dict_clear(KvObject *d);
int dict_next(KvObject *d, int *pos, KvObject **key, KvObject **value);
int dict_size(KvObject *d);
KvObject *dict_keys(KvObject *d);
KvObject *dict_values(KvObject *d);
KvObject *dict_items(KvObject *d);
KvObject *dict_get_item_string(KvObject *d, const char *key);
int dict_set_item_string(KvObject *d, const char *key, KvObject *value);
int dict_del_item_string(KvObject *d, const char *key);

#ifdef __cplusplus
}
#endif

#endif
