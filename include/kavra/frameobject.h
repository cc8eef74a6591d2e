/* Frames: the activation record of one execution of a code object. */
#ifndef KAVRA_FRAMEOBJECT_H
#define KAVRA_FRAMEOBJECT_H

#include "kavra/object.h"
#include "kavra/code.h"
#include "kavra/state.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Nested blocks (loops, try statements) open at once in one frame. */
#define KV_MAX_BLOCKS 20

typedef struct KvTryBlock {
    int type; /* BLOCK_LOOP, BLOCK_EXCEPT or BLOCK_FINALLY */
    int handler;
    int level;
} KvTryBlock;

/* Variable size: the size field counts the slots (fast locals followed by
 * the value stack). */
typedef struct KvFrameObject {
    KvObject_VAR_HEAD
    struct KvFrameObject *f_back;
    KvCodeObject *f_code;
    KvObject *f_builtins;
    KvObject *f_globals;
    KvObject *f_locals;
    KvObject **f_valuestack;
    KvObject *f_trace;
    KvObject *f_exc_type;
    KvObject *f_exc_value;
    KvObject *f_exc_traceback;
    KvThreadState *f_tstate;
    int f_lasti;
    int f_lineno;
    int f_restricted;
    int f_iblock;
    KvTryBlock f_blockstack[KV_MAX_BLOCKS];
    int f_nlocals;
    int f_stacksize;
    KvObject *f_localsplus[1];
} KvFrameObject;

extern KvTypeObject KvFrame_Type;
#define KvFrame_Check(o) (KV_TYPE(o) == &KvFrame_Type)

KvFrameObject *KvFrame_Create(KvThreadState *tstate, KvCodeObject *code, KvObject *globals,
                              KvObject *locals);
void KvFrame_PushBlock(KvFrameObject *f, int type, int handler, int level);
KvTryBlock *KvFrame_PopBlock(KvFrameObject *f);
/* Copies the fast locals into the local dictionary, making it when the frame
 * has none; -1 (MemoryError, unless an error was pending on entry, which is
 * kept) when that fails part-way. */
int KvFrame_LocalsToDict(KvFrameObject *f);
void KvFrame_DictToLocals(KvFrameObject *f, int clear);
void KvFrame_ClearFreeList(void);

/* The current frame's namespaces (borrowed; see each for the no-frame case). */
KvObject *KvEval_CurrentBuiltins(void);
KvObject *KvEval_CurrentGlobals(void);
KvObject *KvEval_CurrentLocals(void);
KvFrameObject *KvEval_CurrentFrame(void);
int KvEval_InRestrictedMode(void);

#ifdef __cplusplus
}
#endif

#endif
