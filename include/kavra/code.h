/* Code objects: immutable units of compiled code. */
#ifndef KAVRA_CODE_H
#define KAVRA_CODE_H

#include "kavra/object.h"

#ifdef __cplusplus
extern "C" {
#endif

#define FLAG_FAST_LOCALS 0x0001
#define FLAG_FRESH_NAMESPACE 0x0002
#define FLAG_STAR_ARGS 0x0004
#define FLAG_STAR_KEYWORDS 0x0008

typedef struct KvCodeObject {
    KvObject_HEAD
    int co_argcount;
    int co_nlocals;
    int co_stacksize;
    int co_flags;
    KvObject *co_code;     /* single-segment read buffer of the instruction bytes */
    KvObject *co_consts;   /* tuple */
    KvObject *co_names;    /* tuple of interned strings */
    KvObject *co_varnames; /* tuple of interned strings */
    KvObject *co_filename; /* string */
    KvObject *co_name;     /* string */
    int co_firstlineno;
    KvObject *co_lnotab;   /* string, may be null */
    /* Runtime cache, not part of the value: the evaluation loop's note that
     * the instruction stream was checked against co_stacksize. */
    int verified;
    /* With verified set: one bit per offset of the code, set for the
     * FINALLY_END instructions that end a finally clause and so may go on
     * with the next instruction; null when there are none.  Owned. */
    unsigned char *finally_ends;
    /* With verified set: the evaluation loop's translated form of the
     * instructions (engine/engine.h), built when the code first runs; null
     * before.  Owned. */
    void *translation;
    /* With verified set: co_argcount when a call binds nothing but that many
     * positional arguments (no star parameters); -1 otherwise or before. */
    int exact_arity;
} KvCodeObject;

extern KvTypeObject KvCode_Type;
#define KvCode_Check(o) (KV_TYPE(o) == &KvCode_Type)

KvCodeObject *KvCode_Create(int argcount, int nlocals, int stacksize, int flags, KvObject *code,
                            KvObject *consts, KvObject *names, KvObject *varnames,
                            KvObject *filename, KvObject *name, int firstlineno, KvObject *lnotab);
int KvCode_LineForOffset(KvCodeObject *code, int lasti);

#ifdef __cplusplus
}
#endif

#endif
