/* Classes, instances and instance methods. */
#ifndef KAVRA_CLASSOBJECT_H
#define KAVRA_CLASSOBJECT_H

#include "kavra/object.h"

#ifdef __cplusplus
extern "C" {
#endif

/* An instance points to its class through instance_class and keeps its own names in instance_dict,
   while the class holds the shared namespace and a tuple of its bases. A method record ties a
   function to a class and, when bound, to an instance. All three start with the object head, so
   each can be passed around as a plain KvObject pointer. */
typedef struct KvClassObject {
    KvObject_HEAD
    KvObject *bases;        /* tuple of classes */
    KvObject *dict;         /* the class namespace */
    KvObject *name;         /* string */
    KvObject *getattr_hook; /* __getattr__ found through the class, or null */
    KvObject *setattr_hook;
    KvObject *delattr_hook;
} KvClassObject;

typedef struct KvInstanceObject {
    KvObject_HEAD
    KvObject *instance_class;
    KvObject *instance_dict;
} KvInstanceObject;

typedef struct KvMethodObject {
    KvObject_HEAD
    KvObject *im_func;
    KvObject *im_self; /* null for an unbound method */
    KvObject *im_class;
} KvMethodObject;

extern KvTypeObject KvClass_Type;
extern KvTypeObject KvInstance_Type;
extern KvTypeObject KvMethod_Type;
/* These tests compare the type pointer for identity. Instances of different classes share the one
   type KvInstance_Type, so telling their classes apart takes instance_class, not KV_TYPE. */
#define KvClass_Check(o) (KV_TYPE(o) == &KvClass_Type)
#define KvInstance_Check(o) (KV_TYPE(o) == &KvInstance_Type)
#define KvMethod_Check(o) (KV_TYPE(o) == &KvMethod_Type)

KvObject *KvClass_New(KvObject *bases, KvObject *dict, KvObject *name);
int KvClass_Derives(KvObject *cls, KvObject *base);
KvObject *KvInstance_Create(KvObject *cls, KvObject *args, KvObject *kw);
KvObject *KvMethod_Bind(KvObject *func, KvObject *self, KvObject *cls);
KvObject *KvMethod_Function(KvObject *m);
KvObject *KvMethod_Self(KvObject *m);
KvObject *KvMethod_Class(KvObject *m);
void KvMethod_Cleanup(void);

#ifdef __cplusplus
}
#endif

#endif
