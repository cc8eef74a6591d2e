/* Module objects, built-in functions and methods, xrange, slices, Ellipsis,
 * buffers and opaque pointer objects. */
#ifndef KAVRA_MODULEOBJECT_H
#define KAVRA_MODULEOBJECT_H

#include "kavra/object.h"
#include "kavra/modsupport.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct KvModuleObject {
    KvObject_HEAD
    KvObject *dict;
} KvModuleObject;

typedef struct KvBuiltinObject {
    KvObject_HEAD
    KvMethodDef *entry;
    KvObject *self; /* null for a plain function; links the free list */
} KvBuiltinObject;

/* start, stop and step are never null (None when not given). */
typedef struct KvSliceObject {
    KvObject_HEAD
    KvObject *start;
    KvObject *stop;
    KvObject *step;
} KvSliceObject;

extern KvTypeObject KvModule_Type;
extern KvTypeObject KvBuiltin_Type;
extern KvTypeObject KvXRange_Type;
extern KvTypeObject KvSlice_Type;
extern KvTypeObject KvEllipsis_Type;
extern KvTypeObject KvBuffer_Type;
extern KvTypeObject KvCObject_Type;
extern KvObject KvEllipsis_Object;
#define Kv_Ellipsis (&KvEllipsis_Object)
#define KvModule_Check(o) (KV_TYPE(o) == &KvModule_Type)
#define KvBuiltin_Check(o) (KV_TYPE(o) == &KvBuiltin_Type)
#define KvXRange_Check(o) (KV_TYPE(o) == &KvXRange_Type)
#define KvSlice_Check(o) (KV_TYPE(o) == &KvSlice_Type)
#define KvBuffer_Check(o) (KV_TYPE(o) == &KvBuffer_Type)
#define KvCObject_Check(o) (KV_TYPE(o) == &KvCObject_Type)

KvObject *module_new(const char *name);
KvObject *module_get_dict(KvObject *m);
char *module_get_name(KvObject *m);
char *module_get_filename(KvObject *m);
void module_clear(KvObject *m);

KvObject *builtin_new(KvMethodDef *entry, KvObject *self);
KvCFunction builtin_get_function(KvObject *f);
KvObject *builtin_get_self(KvObject *f);
int builtin_get_flags(KvObject *f);
/* Frees the free list of built-in function objects (shut-down). */
void builtin_cleanup(void);

KvObject *xrange_new(int32_t start, int32_t length, int32_t step, int repetitions);
KvObject *slice_new(KvObject *start, KvObject *stop, KvObject *step);
KvObject *buffer_from_object(KvObject *o, int offset, int size);
KvObject *buffer_new_view(KvObject *base, void *data, int size, int readonly);

typedef void (*kv_cobject_destructor)(void *);
KvObject *cobject_new(void *p, kv_cobject_destructor destructor);
void *KvCObject_AsVoidPtr(KvObject *o);

#ifdef __cplusplus
}
#endif

#endif
