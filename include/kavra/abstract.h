/* The abstract protocols: one dispatch layer between "some object" and the
 * type record's slots, for arithmetic, subscription, slicing, length,
 * membership, conversion and calls. */
#ifndef KAVRA_ABSTRACT_H
#define KAVRA_ABSTRACT_H

#include "kavra/object.h"

#ifdef __cplusplus
extern "C" {
#endif

int number_check(KvObject *o);
KvObject *number_add(KvObject *v, KvObject *w);
KvObject *number_subtract(KvObject *v, KvObject *w);
KvObject *number_multiply(KvObject *v, KvObject *w);
KvObject *number_divide(KvObject *v, KvObject *w);
KvObject *number_remainder(KvObject *v, KvObject *w);
KvObject *number_divmod(KvObject *v, KvObject *w);
KvObject *number_power(KvObject *v, KvObject *w, KvObject *z);
KvObject *number_and(KvObject *v, KvObject *w);
KvObject *number_xor(KvObject *v, KvObject *w);
KvObject *number_or(KvObject *v, KvObject *w);
KvObject *number_lshift(KvObject *v, KvObject *w);
KvObject *number_rshift(KvObject *v, KvObject *w);
KvObject *number_negative(KvObject *o);
KvObject *number_positive(KvObject *o);
KvObject *number_invert(KvObject *o);
KvObject *number_absolute(KvObject *o);
KvObject *number_int(KvObject *o);
KvObject *number_long(KvObject *o);
KvObject *number_float(KvObject *o);

int sequence_check(KvObject *o);
int sequence_length(KvObject *o);
KvObject *sequence_concat(KvObject *v, KvObject *w);
KvObject *sequence_repeat(KvObject *o, int count);
KvObject *sequence_get_item(KvObject *o, int i);
KvObject *sequence_get_slice(KvObject *o, int i1, int i2);
int sequence_set_item(KvObject *o, int i, KvObject *v);
int sequence_del_item(KvObject *o, int i);
int sequence_set_slice(KvObject *o, int i1, int i2, KvObject *v);
int sequence_del_slice(KvObject *o, int i1, int i2);
KvObject *sequence_tuple(KvObject *o);
KvObject *sequence_list(KvObject *o);
int sequence_count(KvObject *s, KvObject *o);
int sequence_contains(KvObject *w, KvObject *v);
int sequence_index(KvObject *s, KvObject *o);

int mapping_check(KvObject *o);
int mapping_length(KvObject *o);
KvObject *mapping_get_item_string(KvObject *o, const char *key);
int mapping_has_key_string(KvObject *o, const char *key);

int object_length(KvObject *o);
KvObject *object_get_item(KvObject *o, KvObject *key);
int object_set_item(KvObject *o, KvObject *key, KvObject *v);
int object_del_item(KvObject *o, KvObject *key);
int object_cmp(KvObject *v, KvObject *w, int *result);

KvObject *call_object(KvObject *callable, KvObject *args);
KvObject *call_function(KvObject *callable, const char *format, ...);
KvObject *call_method(KvObject *o, const char *name, const char *format, ...);

/* The text-to-integer routines shared with the tokenizer and compiler:
 * strtoul/strtol work-alikes with the language's 32-bit overflow rules. */
uint32_t kv_parse_unsigned(const char *text, char **end, int base);
int32_t kv_parse_signed(const char *text, char **end, int base);

/* The instance binary-operation helper (classes unit): asks the instances
 * for the special methods, else calls the fallback with the operands. */
typedef KvObject *(*kv_binary_fallback)(KvObject *, KvObject *);
KvObject *KvInstance_BinaryOp(KvObject *v, KvObject *w, const char *name, const char *rname,
                              kv_binary_fallback fallback);

#ifdef __cplusplus
}
#endif

#endif
