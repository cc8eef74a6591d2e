/* Shared libraries of this host behind the interpreter's extension loading:
 * a library is opened by its file name and a function found by its name.
 * Libraries are never closed. */
#ifndef KAVRA_PLATFORM_DYNLOAD_H
#define KAVRA_PLATFORM_DYNLOAD_H

typedef void (*kv_library_function)(void);

/* Opens the library at path: its handle, or null with *error_code set to 2
 * when there is no such file and to 11 when the file is not a library this
 * host can load (the codes of a failed library load on the original target). */
void *kv_library_open(const char *path, int *error_code);
/* The function of the name exported by the library, or null. */
kv_library_function kv_library_lookup(void *library, const char *name);

#endif
