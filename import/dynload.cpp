/* Extension libraries loaded at run time: a ".kvd" or ".dll" file found on
 * the path exports "init" followed by the module's short name, which creates
 * the module through init_module.  While it runs, the package context holds
 * the full dotted name, so that a module of a package is registered under
 * that name.  A library stays loaded for the life of the process; its module
 * dictionary is copied right after initialisation so that a second import
 * re-creates the module without running the function again. */
#include <stdio.h>
#include <string.h>

#include "kavra/import.h"
#include "kavra/kavra.h"
#include "platform/dynload.h"

KvObject *KvImport_LoadExtension(const char *name, const char *pathname, FILE *) {
    char pathbuf[300];
    if (strchr(pathname, '/') == nullptr) {
        /* A bare file name means the current directory (names are not cut to
         * the short names of the original target). */
        snprintf(pathbuf, sizeof pathbuf, "./%.256s", pathname);
        pathname = pathbuf;
    }
    if (KvObject *m = KvImport_ReuseExtension(name, pathname)) {
        KV_INCREF(m);
        return m;
    }
    if (KvErr_Pending() != nullptr) return nullptr;
    const char *lastdot = strrchr(name, '.');
    const char *shortname = lastdot != nullptr ? lastdot + 1 : name;
    const char *package_context = lastdot != nullptr ? name : nullptr;
    char funcname[258];
    snprintf(funcname, sizeof funcname, "init%.200s", shortname);

    int error_code = 0;
    void *library = kv_library_open(pathname, &error_code);
    if (library == nullptr)
        return KvErr_RaiseFormatted(KvExc_ImportError, "DLL load failed with error code %d",
                                    error_code);
    kv_library_function init = kv_library_lookup(library, funcname);
    if (init == nullptr)
        return KvErr_RaiseFormatted(
            KvExc_ImportError, "dynamic module does not define init function (%.200s)", funcname);
    kv_package_context = package_context;
    init();
    kv_package_context = nullptr;
    if (KvErr_Pending() != nullptr) return nullptr;
    if (_KvImport_FixupExtension(name, pathname) == nullptr) return nullptr;
    KvObject *m = dict_get_item_string(KvImport_GetModuleDict(), name);
    if (m == nullptr) {
        KvErr_RaiseText(KvExc_SystemError, "dynamic module not initialized properly");
        return nullptr;
    }
    KvObject *file = string_from_text(pathname);
    if (file == nullptr || dict_set_item_string(module_get_dict(m), "__file__", file) < 0)
        KvErr_Discard();
    KV_XDECREF(file);
    if (flag_verbose) KvSys_WriteStderr("import %s # dynamically loaded from %s\n", name, pathname);
    KV_INCREF(m);
    return m;
}
