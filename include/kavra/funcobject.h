/* Function objects: a code object with the globals it was defined in and its
 * default argument values. */
#ifndef KAVRA_FUNCOBJECT_H
#define KAVRA_FUNCOBJECT_H

#include "kavra/object.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct KvFunctionObject {
    KvObject_HEAD
    KvObject *func_code;
    KvObject *func_globals;
    KvObject *func_defaults; /* tuple or null */
    KvObject *func_doc;
    KvObject *func_name;
} KvFunctionObject;

extern KvTypeObject KvFunction_Type;
#define KvFunction_Check(o) (KV_TYPE(o) == &KvFunction_Type)

KvObject *KvFunction_Create(KvObject *code, KvObject *globals);
int KvFunction_SetDefaults(KvObject *f, KvObject *defaults);
KvObject *KvFunction_GetCode(KvObject *f);
KvObject *KvFunction_GetGlobals(KvObject *f);
KvObject *KvFunction_GetDefaults(KvObject *f);

#ifdef __cplusplus
}
#endif

#endif
