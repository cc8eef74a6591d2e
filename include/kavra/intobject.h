/* Plain integers: a signed 32-bit value.  Arithmetic never widens silently;
 * a result that does not fit is OverflowError. */
#ifndef KAVRA_INTOBJECT_H
#define KAVRA_INTOBJECT_H

#include "kavra/object.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct KvIntObject {
    KvObject_HEAD
    int32_t value;
} KvIntObject;

extern KvTypeObject KvInt_Type;
#define KvInt_Check(o) (KV_TYPE(o) == &KvInt_Type)
#define KV_INT_VALUE(o) (((KvIntObject *)(o))->value)

KvObject *int_from_long(int32_t v);
int32_t int_as_long(KvObject *o);
int32_t int_get_max(void);
void int_cleanup(void);

/* The range of values whose int objects are shared (the small-int cache). */
#define KV_INT_SMALL_MIN (-1)
#define KV_INT_SMALL_MAX 99

#ifdef __cplusplus
}
#endif

#endif
