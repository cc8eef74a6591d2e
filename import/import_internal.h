/* What the units of the import system share among themselves: the search,
 * the loaders behind it and the buffer sizes. */
#ifndef KAVRA_IMPORT_IMPORT_INTERNAL_H
#define KAVRA_IMPORT_IMPORT_INTERNAL_H

#include <stddef.h>
#include <stdio.h>

#include "kavra/object.h"

/* File names are built in buffers of this many bytes: a path limit of 256
 * characters and the terminator. */
constexpr int kPathBuffer = 257;
/* A full dotted module name must stay below this many characters. */
constexpr int kNameMax = 256;

/* One row of the file-type table: a suffix tried in each directory, the mode
 * its file is opened with, and the module type code it gives. */
struct KvFileType {
    const char *suffix;
    const char *mode;
    int type;
};

/* The file-type table, ended by a row without suffix. */
const KvFileType *kv_import_file_types(void);

/* Searches for the module name along path (a list of directories; a string
 * for the modules of a frozen package; null for the top level, which also
 * takes the built-in and frozen tables and then sys.path).  On success the
 * found row, the file name (or module name) in buf and, for files, the open
 * stream in *p_fp, which the caller closes.  Null with ImportError when
 * nothing was found, or another error. */
const KvFileType *kv_import_find_module(const char *name, KvObject *path, char *buf, size_t buflen,
                                        FILE **p_fp);
/* Loads what the search found under the full name; the stream stays open.
 * New reference or null. */
KvObject *kv_import_load_module(const char *name, FILE *fp, const char *buf, int type);
KvObject *kv_import_load_source(const char *name, const char *pathname, FILE *fp);
KvObject *kv_import_load_compiled(const char *name, const char *pathname, FILE *fp);
KvObject *kv_import_load_package(const char *name, const char *pathname);

#endif
