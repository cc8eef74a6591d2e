/* Traceback objects: one entry per frame that an exception passed through. */
#ifndef KAVRA_TRACEBACK_H
#define KAVRA_TRACEBACK_H

#include "kavra/object.h"

#ifdef __cplusplus
extern "C" {
#endif

struct KvFrameObject;

/* The head of a chain is the outermost frame; tb_next leads inward. */
typedef struct KvTracebackObject {
    KvObject_HEAD struct KvTracebackObject *tb_next; /* null for the innermost entry */
    struct KvFrameObject *tb_frame;
    int tb_lasti;
    int tb_lineno;
} KvTracebackObject;

extern KvTypeObject KvTraceback_Type;
#define KvTraceback_Check(o) (KV_TYPE(o) == &KvTraceback_Type)

/* Prepends an entry for the frame to the traceback in the error indicator of
 * the frame's thread; 0 or -1. */
int KvTraceback_Record(struct KvFrameObject *frame);
/* Writes the traceback to a file object (or any object with a write
 * attribute) in the printed layout; 0 or -1. */
int KvTraceback_Print(KvObject *traceback, KvObject *stream);

#ifdef __cplusplus
}
#endif

#endif
