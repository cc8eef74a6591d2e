/* Function objects (the engine's unit defines the layout). */
#ifndef KAVRA_FUNCOBJECT_H
#define KAVRA_FUNCOBJECT_H

#include "kavra/object.h"

#ifdef __cplusplus
extern "C" {
#endif

extern KvTypeObject KvFunction_Type;
#define KvFunction_Check(o) (KV_TYPE(o) == &KvFunction_Type)

#ifdef __cplusplus
}
#endif

#endif
