/* Traceback objects: one entry per frame that an exception passed through. */
#ifndef KAVRA_TRACEBACK_H
#define KAVRA_TRACEBACK_H

#include "kavra/object.h"

#ifdef __cplusplus
extern "C" {
#endif

extern KvTypeObject KvTraceback_Type;
#define KvTraceback_Check(o) (KV_TYPE(o) == &KvTraceback_Type)

#ifdef __cplusplus
}
#endif

#endif
