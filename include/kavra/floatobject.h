/* Floats (C doubles) and complex numbers (pairs of doubles). */
#ifndef KAVRA_FLOATOBJECT_H
#define KAVRA_FLOATOBJECT_H

#include "kavra/object.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct KvFloatObject {
    KvObject_HEAD
    double value;
} KvFloatObject;

extern KvTypeObject KvFloat_Type;
#define KvFloat_Check(o) (KV_TYPE(o) == &KvFloat_Type)
#define KV_FLOAT_VALUE(o) (((KvFloatObject *)(o))->value)

KvObject *float_from_double(double v);
double float_as_double(KvObject *o);
void float_repr_text(KvObject *o, char *buffer100);
void float_cleanup(void);

typedef struct KvComplexPair {
    double real;
    double imag;
} KvComplexPair;

typedef struct KvComplexObject {
    KvObject_HEAD
    KvComplexPair value;
} KvComplexObject;

extern KvTypeObject KvComplex_Type;
#define KvComplex_Check(o) (KV_TYPE(o) == &KvComplex_Type)

KvObject *complex_from_pair(KvComplexPair c);
KvObject *complex_from_doubles(double real, double imag);
double complex_real_as_double(KvObject *o);
double complex_imag_as_double(KvObject *o);
KvComplexPair complex_as_pair(KvObject *o);

#ifdef __cplusplus
}
#endif

#endif
