/* The object header, reference counting and the type record.
 *
 * Every value is a heap block that begins with KvObject_HEAD: a reference
 * count and a pointer to the type record that describes it.  Variable-size
 * objects (strings, tuples, long integers) add an item count.  Whoever stores
 * a pointer holds a reference; when the last one is dropped the type record's
 * dealloc slot frees the object.  Statically allocated objects (type records,
 * None, ...) start with a count of 1 and are never freed.
 *
 * The type record is the only dispatch: a plain struct of function pointers in
 * a fixed order, with four slot tables (number, sequence, mapping, buffer).
 * Any slot may be null; the generic operations say what a null slot means.
 *
 * This header is part of the native API that extension libraries compile
 * against, so everything here has C linkage. */
#ifndef KAVRA_OBJECT_H
#define KAVRA_OBJECT_H

#include <stdint.h>
#include <stdio.h>
#include <stddef.h>

#include "kavra/limits.h"

#ifdef __cplusplus
extern "C" {
#endif

struct KvTypeObject;

/* A machine word: a 16-bit count overflows on real programs. */
typedef intptr_t KvRefCount;
/* Hashes are signed 32-bit values; -1 means error. */
typedef int32_t KvHash;

#define KvObject_HEAD                                                                              \
    KvRefCount refcount;                                                                           \
    struct KvTypeObject *type;

#define KvObject_VAR_HEAD                                                                          \
    KvObject_HEAD                                                                                  \
    int size;

typedef struct KvObject {
    KvObject_HEAD
} KvObject;

typedef struct KvVarObject {
    KvObject_VAR_HEAD
} KvVarObject;

/* Designated initialisers for static objects and type records:
 *   KvObject KvNone_Object = {KvObject_HEAD_INIT(&KvNone_Type)};
 *   KvTypeObject KvInt_Type = {KV_TYPE_HEAD .name = "int", .basic_size = ...};
 * Omitted slots are null. */
#define KvObject_HEAD_INIT(type_ptr) .refcount = 1, .type = (type_ptr),
#define KV_TYPE_HEAD KvObject_HEAD_INIT(&KvType_Type) .size = 0,

/* Slot signatures. */
typedef KvObject *(*unaryfunc)(KvObject *);
typedef KvObject *(*binaryfunc)(KvObject *, KvObject *);
typedef KvObject *(*ternaryfunc)(KvObject *, KvObject *, KvObject *);
typedef int (*inquiry)(KvObject *);
typedef int (*coercion)(KvObject **, KvObject **);
typedef KvObject *(*intargfunc)(KvObject *, int);
typedef KvObject *(*intintargfunc)(KvObject *, int, int);
typedef int (*intobjargproc)(KvObject *, int, KvObject *);
typedef int (*intintobjargproc)(KvObject *, int, int, KvObject *);
typedef int (*objobjargproc)(KvObject *, KvObject *, KvObject *);
typedef int (*getreadbufferproc)(KvObject *, int, void **);
typedef int (*getwritebufferproc)(KvObject *, int, void **);
typedef int (*getsegcountproc)(KvObject *, int *);
typedef int (*getcharbufferproc)(KvObject *, int, const char **);

typedef void (*destructor)(KvObject *);
typedef int (*printfunc)(KvObject *, FILE *, int);
typedef KvObject *(*getattrfunc)(KvObject *, const char *);
typedef int (*setattrfunc)(KvObject *, const char *, KvObject *);
typedef int (*cmpfunc)(KvObject *, KvObject *);
typedef KvObject *(*reprfunc)(KvObject *);
typedef KvHash (*hashfunc)(KvObject *);
typedef KvObject *(*getattrofunc)(KvObject *, KvObject *);
typedef int (*setattrofunc)(KvObject *, KvObject *, KvObject *);

/* The 23 number slots.  Binary slots receive two operands that coercion has
 * already made the same type.  C++ keywords get a trailing underscore. */
typedef struct KvNumberMethods {
    binaryfunc add;
    binaryfunc subtract;
    binaryfunc multiply;
    binaryfunc divide;
    binaryfunc remainder;
    binaryfunc divmod;
    ternaryfunc power;
    unaryfunc negative;
    unaryfunc positive;
    unaryfunc absolute;
    inquiry nonzero;
    unaryfunc invert;
    binaryfunc lshift;
    binaryfunc rshift;
    binaryfunc and_;
    binaryfunc xor_;
    binaryfunc or_;
    coercion coerce;
    unaryfunc int_;
    unaryfunc long_;
    unaryfunc float_;
    unaryfunc oct;
    unaryfunc hex;
} KvNumberMethods;

typedef struct KvSequenceMethods {
    inquiry length;
    binaryfunc concat;
    intargfunc repeat;
    intargfunc item;
    intintargfunc slice;
    intobjargproc ass_item;
    intintobjargproc ass_slice;
} KvSequenceMethods;

typedef struct KvMappingMethods {
    inquiry length;
    binaryfunc subscript;
    objobjargproc ass_subscript;
} KvMappingMethods;

typedef struct KvBufferMethods {
    getreadbufferproc get_read_buffer;
    getwritebufferproc get_write_buffer;
    getsegcountproc get_segment_count;
    getcharbufferproc get_char_buffer;
} KvBufferMethods;

/* flags bit 0: the buffer table's get_char_buffer slot may be used. */
#define KV_TPFLAGS_HAVE_GETCHARBUFFER 1

typedef struct KvTypeObject {
    KvObject_VAR_HEAD
    const char *name;
    int basic_size;
    int item_size;
    destructor dealloc;
    printfunc print;
    getattrfunc getattr;
    setattrfunc setattr;
    cmpfunc compare;
    reprfunc repr;
    KvNumberMethods *number;
    KvSequenceMethods *sequence;
    KvMappingMethods *mapping;
    hashfunc hash;
    ternaryfunc call;
    reprfunc str;
    getattrofunc getattr_object;
    setattrofunc setattr_object;
    KvBufferMethods *buffer;
    uint32_t flags;
    const char *doc;
    uint32_t reserved[4];
} KvTypeObject;

/* The type of type records; its own type pointer points to itself. */
extern KvTypeObject KvType_Type;

/* The one None object. */
extern KvObject KvNone_Object;
#define Kv_None (&KvNone_Object)

/* Reference counting.  A null pointer is not allowed for the plain forms. */
#define KV_INCREF(o) ((void)(((KvObject *)(o))->refcount++))
#define KV_DECREF(o)                                                                               \
    do {                                                                                           \
        KvObject *kv_decref_tmp_ = (KvObject *)(o);                                                \
        if (--kv_decref_tmp_->refcount == 0) kv_object_dealloc(kv_decref_tmp_);                    \
    } while (0)
#define KV_XINCREF(o)                                                                              \
    do {                                                                                           \
        if ((o) != NULL) KV_INCREF(o);                                                             \
    } while (0)
#define KV_XDECREF(o)                                                                              \
    do {                                                                                           \
        if ((o) != NULL) KV_DECREF(o);                                                             \
    } while (0)

#define KV_TYPE(o) (((KvObject *)(o))->type)
#define KV_SIZE(o) (((KvVarObject *)(o))->size)

/* Calls the type's dealloc slot; used by KV_DECREF. */
void kv_object_dealloc(KvObject *o);
/* How many releases have so far waited on the chain of deep releases, to be
 * freed after the outermost release; a release that must know whether
 * what it dropped is still waiting compares two readings. */
unsigned long kv_deferred_releases(void);

/* Allocation. */
KvObject *object_new(KvTypeObject *type);
KvVarObject *object_new_var(KvTypeObject *type, int n);
#define KV_NEW(ctype, typeobj) ((ctype *)object_new(typeobj))
#define KV_NEW_VAR(ctype, typeobj, n) ((ctype *)object_new_var(typeobj, n))
/* Heap blocks: failure returns null without setting an error. */
void *kv_malloc(size_t n);
void *kv_realloc(void *p, size_t n);
void kv_free(void *p);

#ifdef KV_DEBUG_HOOKS
/* Test hook: when positive, counts allocations down and fails the one that
 * brings it to zero. */
extern long kv_debug_fail_allocation;
/* Test hook: the number of allocations asked for so far (failed or not). */
extern long kv_debug_allocation_count;
#endif

/* Generic operations. */
#define KV_PRINT_RAW 1
int object_print(KvObject *o, FILE *fp, int flags);
KvObject *object_repr(KvObject *o);
KvObject *object_str(KvObject *o);
int object_compare(KvObject *v, KvObject *w);
KvHash object_hash(KvObject *o);
KvHash kv_hash_pointer(const void *p);
KvObject *object_getattr(KvObject *o, const char *name);
int object_hasattr(KvObject *o, const char *name);
int object_setattr(KvObject *o, const char *name, KvObject *value);
KvObject *object_getattr_object(KvObject *o, KvObject *name);
int object_hasattr_object(KvObject *o, KvObject *name);
int object_setattr_object(KvObject *o, KvObject *name, KvObject *value);
int object_is_true(KvObject *o);
int object_not(KvObject *o);
int number_coerce(KvObject **v, KvObject **w);
int number_coerce_or_fail(KvObject **v, KvObject **w);
int object_callable(KvObject *o);
int repr_enter(KvObject *o);
/* One level of the shared recursion depth: 0, or -1 with RuntimeError
 * "maximum recursion depth exceeded". */
int kv_enter_recursion(void);
void kv_leave_recursion(void);
void repr_leave(KvObject *o);

#ifdef __cplusplus
}
#endif

#endif
