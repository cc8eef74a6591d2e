/* The native interface of the cStringIO module.
 *
 * Other native modules (the pickler and unpickler) reach the string files
 * without method calls through this record.  The module publishes a pointer
 * to it as a KvCObject in its attribute `cStringIO_CAPI`:
 *
 *     KvObject *m = KvImport_ImportByName("cStringIO");
 *     KvObject *c = object_getattr(m, "cStringIO_CAPI");
 *     KvStringIO_CAPI *api = (KvStringIO_CAPI *)KvCObject_AsVoidPtr(c);
 *
 * The record is static and lives for the whole run.  A pointer handed out by
 * read_bytes or read_line points into the object's buffer and stays valid
 * only until the object is next changed. */
#ifndef KAVRA_CSTRINGIO_H
#define KAVRA_CSTRINGIO_H

#include "kavra/object.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct KvStringIO_CAPI {
    /* Stores in *out a pointer to the next bytes (at most n of them, all
     * that are left when n is negative) and advances the position past
     * them; returns their count, or -1 with an error when o is not a string
     * file. */
    int (*read_bytes)(KvObject *o, char **out, int n);
    /* The same for the bytes up to and including the next newline (up to
     * the end when there is none). */
    int (*read_line)(KvObject *o, char **out);
    /* Writes n bytes at the position of an output object; n, or -1 with an
     * error. */
    int (*write_bytes)(KvObject *o, const char *bytes, int n);
    /* A new string of the bytes from offset 0 up to the position of an
     * output object. */
    KvObject *(*get_value)(KvObject *o);
    /* A new empty output object with room for size bytes. */
    KvObject *(*new_output)(int size);
    /* A new input object reading the string s (which it keeps alive). */
    KvObject *(*new_input)(KvObject *s);
    KvTypeObject *input_type;
    KvTypeObject *output_type;
} KvStringIO_CAPI;

void initcStringIO(void);

#ifdef __cplusplus
}
#endif

#endif
