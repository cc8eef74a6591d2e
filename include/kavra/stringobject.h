/* Strings: immutable byte sequences of at most KV_INDEX_MAX bytes, always
 * followed by a NUL byte, with a cached hash and a link to the interned twin.
 * The empty string and the 256 one-character strings are shared. */
#ifndef KAVRA_STRINGOBJECT_H
#define KAVRA_STRINGOBJECT_H

#include "kavra/object.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct KvStringObject {
    KvObject_VAR_HEAD
    KvHash hash;               /* -1 until computed */
    struct KvStringObject *interned; /* canonical twin, not a counted reference */
    char text[1];              /* size bytes and a NUL */
} KvStringObject;

extern KvTypeObject KvString_Type;
#define KvString_Check(o) (KV_TYPE(o) == &KvString_Type)
/* Unchecked accessors for code that has already tested the type. */
#define KV_STRING_TEXT(o) (((KvStringObject *)(o))->text)
#define KV_STRING_SIZE(o) (((KvStringObject *)(o))->size)

KvObject *string_from_size(const char *p, int n);
KvObject *string_from_text(const char *t);
int string_size(KvObject *o);
char *string_as_text(KvObject *o);
void string_concat_in_place(KvObject **s, KvObject *w);
void string_concat_and_release(KvObject **s, KvObject *w);
int string_resize(KvObject **s, int n);
void KvString_InternInPlace(KvObject **s);
KvObject *string_intern_from_text(const char *t);
/* The hash slot (cached). */
KvHash string_hash(KvObject *o);
/* The hash that a string of these n bytes has. */
KvHash string_hash_text(const char *text, int n);
/* The % operator (string formatting). */
KvObject *string_format(KvObject *format, KvObject *args);
/* Releases the shared strings and the interned dictionary at shut-down. */
void string_cleanup(void);

#ifdef __cplusplus
}
#endif

#endif
