/* Shared libraries over dlopen and dlsym.  The executable exports the native
 * API, so a library resolves its calls into the interpreter when it is
 * opened; RTLD_NOW makes a missing symbol a load failure rather than a
 * crash at the first call. */
#include "platform/dynload.h"

#include <dlfcn.h>
#include <sys/stat.h>

void *kv_library_open(const char *path, int *error_code) {
    void *library = dlopen(path, RTLD_NOW | RTLD_LOCAL);
    if (library != nullptr) return library;
    struct stat st;
    *error_code = stat(path, &st) == 0 ? 11 : 2;
    return nullptr;
}

kv_library_function kv_library_lookup(void *library, const char *name) {
    void *p = dlsym(library, name);
    kv_library_function f;
    static_assert(sizeof f == sizeof p, "function and data pointers have one size");
    __builtin_memcpy(&f, &p, sizeof f);
    return f;
}
