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

/* The hash of a float of value v (also the hash of a complex with a zero
 * imaginary part); -1 with an error set when the long-integer form of a huge
 * integral value cannot be made. */
KvHash float_hash_double(double v);
/* The fraction-and-integral mix of the float hash without the 32-bit range
 * test and without the -1 adjustment; the complex hash combines two. */
int32_t float_hash_mix(double v);

/* Complex arithmetic on plain pairs, shared with the cmath module.
 * complex_quot sets errno to EDOM for a zero divisor; complex_pow (the
 * general power) sets errno to ERANGE for zero to a negative or complex
 * power.  Neither clears errno. */
KvComplexPair complex_sum(KvComplexPair a, KvComplexPair b);
KvComplexPair complex_diff(KvComplexPair a, KvComplexPair b);
KvComplexPair complex_neg(KvComplexPair a);
KvComplexPair complex_prod(KvComplexPair a, KvComplexPair b);
KvComplexPair complex_quot(KvComplexPair a, KvComplexPair b);
KvComplexPair complex_pow(KvComplexPair a, KvComplexPair b);

#ifdef __cplusplus
}
#endif

#endif
