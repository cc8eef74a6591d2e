/* Long integers: sign-magnitude with 15-bit digits, least significant first.
 * The sign of the size field is the sign of the number; zero has size 0. */
#ifndef KAVRA_LONGOBJECT_H
#define KAVRA_LONGOBJECT_H

#include "kavra/object.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef uint16_t kv_digit;
#define KV_LONG_SHIFT 15
#define KV_LONG_BASE ((kv_digit)1 << KV_LONG_SHIFT)
#define KV_LONG_MASK ((kv_digit)(KV_LONG_BASE - 1))

typedef struct KvLongObject {
    KvObject_VAR_HEAD
    kv_digit digit[1];
} KvLongObject;

extern KvTypeObject KvLong_Type;
#define KvLong_Check(o) (KV_TYPE(o) == &KvLong_Type)

KvObject *long_from_long(int32_t v);
KvObject *long_from_unsigned_long(uint32_t v);
KvObject *long_from_double(double v);
KvObject *long_from_text(const char *text, char **end, int base);
int32_t long_as_long(KvObject *o);
uint32_t long_as_unsigned_long(KvObject *o);
double long_as_double(KvObject *o);
KvObject *long_format(KvObject *o, int base);

#ifdef __cplusplus
}
#endif

#endif
