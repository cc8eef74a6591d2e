/* File objects: a buffered stream with its name, mode and close function,
 * and the helpers that the print statement and the interactive loop use to
 * write to any file-like object. */
#ifndef KAVRA_FILEOBJECT_H
#define KAVRA_FILEOBJECT_H

#include <stdio.h>
#include "kavra/object.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef int (*kv_file_close)(FILE *);

typedef struct KvFileObject {
    KvObject_HEAD
    FILE *stream;        /* null once closed */
    KvObject *name;      /* string */
    KvObject *mode;      /* string */
    kv_file_close close; /* null for streams that must not be closed */
    int softspace;
    char *buffer; /* a stream buffer of our own, freed after the stream is closed; or null */
} KvFileObject;

extern KvTypeObject KvFile_Type;
#define KvFile_Check(o) (KV_TYPE(o) == &KvFile_Type)

KvObject *file_from_stream(FILE *fp, const char *name, const char *mode, kv_file_close close);
KvObject *file_from_name(const char *name, const char *mode);
FILE *file_as_stream(KvObject *f);
KvObject *file_name(KvObject *f);
void file_set_buffer_size(KvObject *f, int size);
KvObject *file_get_line(KvObject *f, int n);
int file_soft_space(KvObject *f, int flag);
int file_write_object(KvObject *v, KvObject *f, int flags);
int KvFile_WriteString(const char *s, KvObject *f);

#ifdef __cplusplus
}
#endif

#endif
