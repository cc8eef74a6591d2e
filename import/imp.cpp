/* The `imp` module: the steps of the import system for library code that
 * builds its own __import__.  File objects handed in are borrowed (their
 * streams stay open); a stream opened here is closed before returning, and
 * the stream find_module opens is handed out in a file object that owns it. */
#include <stdio.h>
#include <string.h>

#include "import/import_internal.h"
#include "kavra/import.h"
#include "kavra/kavra.h"
#include "objects/ref.h"

using kv::ObjRef;

namespace {

KvObject *none() {
    KV_INCREF(Kv_None);
    return Kv_None;
}

KvObject *value_error(const char *text) {
    KvErr_RaiseText(KvExc_ValueError, text);
    return nullptr;
}

// The magic number goes out low byte first whatever the host's byte order: 0x0A0D4E99 gives the
// bytes 0x99, 0x4E, 0x0D, 0x0A.
KvObject *imp_get_magic(KvObject *, KvObject *args) {
    if (!parse_tuple(args, "")) return nullptr;
    long magic = KvImport_Magic();
    char bytes[4];
    for (int i = 0; i < 4; i++)
        bytes[i] = (char)((magic >> (8 * i)) & 0xff);
    return string_from_size(bytes, 4);
}

KvObject *imp_get_suffixes(KvObject *, KvObject *args) {
    if (!parse_tuple(args, "")) return nullptr;
    ObjRef list(list_new(0));
    if (!list) return nullptr;
    // Rows come out in the order the search tries them in each directory, up to the null suffix
    // that ends the table. The compiled row shows ".kvo" or ".kvc", as KvImport_Init set it.
    for (const KvFileType *ft = kv_import_file_types(); ft->suffix != nullptr; ft++) {
        ObjRef row(Kv_BuildValue("ssi", ft->suffix, ft->mode, ft->type));
        if (!row || list_append(list.get(), row.get()) < 0) return nullptr;
    }
    return list.release();
}

KvObject *imp_find_module(KvObject *, KvObject *args) {
    const char *name;
    KvObject *path = nullptr;
    if (!parse_tuple(args, "s|O", &name, &path)) return nullptr;
    // None means the same as no path: the built-in and frozen tables are searched first, then
    // sys.path. A string path instead names a frozen package and is put before the name with a
    // dot.
    if (path == Kv_None) path = nullptr;
    char buf[kPathBuffer];
    FILE *fp;
    const KvFileType *ft = kv_import_find_module(name, path, buf, sizeof buf, &fp);
    if (ft == nullptr) return nullptr;
    ObjRef file;
    // Packages, built-in and frozen modules are found without a stream, so the result carries None
    // in place of a file.
    if (fp != nullptr) {
        // Passing fclose hands the stream over to the file object. If that object cannot be made,
        // the stream still belongs to this function and has to be closed here.
        file.reset(file_from_stream(fp, buf, ft->mode, fclose));
        if (!file) {
            fclose(fp);
            return nullptr;
        }
    } else {
        file.reset(none());
    }
    // The result is (file, pathname, (suffix, mode, type)), which a caller can pass on to
    // load_module after the module name.
    return Kv_BuildValue("Os(ssi)", file.get(), buf, ft->suffix, ft->mode, ft->type);
}

/* The stream of a borrowed file object, or null with ValueError. */
FILE *stream_of(KvObject *file) {
    FILE *fp = file_as_stream(file);
    if (fp == nullptr) value_error("bad/closed file object");
    return fp;
}

KvObject *imp_load_module(KvObject *, KvObject *args) {
    const char *name, *pathname, *suffix, *mode;
    KvObject *file;
    int type;
    if (!parse_tuple(args, "sOs(ssi)", &name, &file, &pathname, &suffix, &mode, &type))
        return nullptr;
    // An empty mode is accepted because the search reports it for packages, built-in and frozen
    // modules. Otherwise only reading modes pass: "r" and "rb" do, "w" and "r+" raise ValueError.
    if (mode[0] != '\0' && (mode[0] != 'r' || strchr(mode, '+') != nullptr))
        return KvErr_RaiseFormatted(KvExc_ValueError, "invalid file open mode %.200s", mode);
    FILE *fp = nullptr;
    if (file != Kv_None) {
        if (!KvFile_Check(file)) return value_error("load_module arg#2 should be a file or None");
        fp = stream_of(file);
        if (fp == nullptr) return nullptr;
    }
    // Only the type picks the loader; the suffix is parsed but not used. A null stream is refused
    // there for source and compiled modules, while the other kinds load without one.
    return kv_import_load_module(name, fp, pathname, type);
}

/* Runs a loader on the given file object's stream, or on the path opened
 * with the mode and closed afterwards. */
KvObject *load_with_file(KvObject *args, const char *format, const char *mode,
                         KvObject *(*loader)(const char *, const char *, FILE *)) {
    const char *name, *pathname;
    KvObject *file = nullptr;
    if (!parse_tuple(args, format, &name, &pathname, &KvFile_Type, &file)) return nullptr;
    if (file != nullptr) {
        FILE *fp = stream_of(file);
        if (fp == nullptr) return nullptr;
        // The stream is borrowed from the caller's file object, so it is left open whether or not
        // the loader succeeds.
        return loader(name, pathname, fp);
    }
    FILE *fp = fopen(pathname, mode);
    if (fp == nullptr) return KvErr_FromOSError(KvExc_IOError);
    KvObject *m = loader(name, pathname, fp);
    // The stream was opened here, so it is closed on failure too; a null module then passes
    // through with the loader's error still pending.
    fclose(fp);
    return m;
}

KvObject *imp_load_source(KvObject *, KvObject *args) {
    // The source stream is parsed only if KvCompiled_Check finds no usable compiled file; after
    // parsing, the loader tries to write one.
    return load_with_file(args, "ss|O!:load_source", "r", kv_import_load_source);
}

KvObject *imp_load_compiled(KvObject *, KvObject *args) {
    return load_with_file(args, "ss|O!:load_compiled", "rb", kv_import_load_compiled);
}

// This does not use load_with_file because the library is opened by its path, not read from a
// stream. A file argument is only checked to be open, and without one nothing is opened here.
KvObject *imp_load_dynamic(KvObject *, KvObject *args) {
    const char *name, *pathname;
    KvObject *file = nullptr;
    if (!parse_tuple(args, "ss|O!:load_dynamic", &name, &pathname, &KvFile_Type, &file))
        return nullptr;
    FILE *fp = nullptr;
    if (file != nullptr) {
        fp = stream_of(file);
        if (fp == nullptr) return nullptr;
    }
    return KvImport_LoadExtension(name, pathname, fp);
}

// A directory without an __init__ module still yields the package, with __file__ and __path__ set.
KvObject *imp_load_package(KvObject *, KvObject *args) {
    const char *name, *pathname;
    if (!parse_tuple(args, "ss:load_package", &name, &pathname)) return nullptr;
    return kv_import_load_package(name, pathname);
}

KvObject *imp_new_module(KvObject *, KvObject *args) {
    const char *name;
    if (!parse_tuple(args, "s:new_module", &name)) return nullptr;
    return module_new(name);
}

// Returns the unmarshalled object without running it. An unknown name raises ImportError here,
// whereas init_frozen returns None for it.
KvObject *imp_get_frozen_object(KvObject *, KvObject *args) {
    const char *name;
    if (!parse_tuple(args, "s:get_frozen_object", &name)) return nullptr;
    return KvImport_GetFrozenObject(name);
}

/* The module of the name once initialised (status 1), None for status 0. */
KvObject *initialised(const char *name, int status) {
    if (status < 0) return nullptr;
    if (status == 0) return none();
    KvObject *m = dict_get_item_string(KvImport_GetModuleDict(), name);
    if (m == nullptr) return none();
    // The table lookup gives a borrowed reference, and the caller must receive one of its own.
    KV_INCREF(m);
    return m;
}

KvObject *imp_init_builtin(KvObject *, KvObject *args) {
    const char *name;
    if (!parse_tuple(args, "s:init_builtin", &name)) return nullptr;
    return initialised(name, KvImport_InitBuiltin(name));
}

// Each call runs the frozen code again, in the dictionary of the module already registered under
// that name, if there is one.
KvObject *imp_init_frozen(KvObject *, KvObject *args) {
    const char *name;
    if (!parse_tuple(args, "s:init_frozen", &name)) return nullptr;
    return initialised(name, KvImport_ImportFrozen(name));
}

// Gives 1 for a module that can be initialised, -1 for one the start-up made, and 0 for an unknown
// name: "math" gives 1, "sys" gives -1.
KvObject *imp_is_builtin(KvObject *, KvObject *args) {
    const char *name;
    if (!parse_tuple(args, "s:is_builtin", &name)) return nullptr;
    for (KvBuiltinModule *p = KvImport_Builtins; p->name != nullptr; p++)
        if (strcmp(p->name, name) == 0) return int_from_long(p->initfunc == nullptr ? -1 : 1);
    return int_from_long(0);
}

KvObject *imp_is_frozen(KvObject *, KvObject *args) {
    const char *name;
    if (!parse_tuple(args, "s:is_frozen", &name)) return nullptr;
    const KvFrozenModule *p = KvImport_FindFrozen(name);
    // The size keeps its sign, so a package is negative: "__hello__" gives 90 and "__phello__"
    // gives -90.
    return int_from_long(p != nullptr ? p->size : 0);
}

KvMethodDef imp_methods[] = {
    {"find_module", imp_find_module, KV_METH_VARARGS, nullptr},
    {"get_magic", imp_get_magic, KV_METH_VARARGS, nullptr},
    {"get_suffixes", imp_get_suffixes, KV_METH_VARARGS, nullptr},
    {"load_module", imp_load_module, KV_METH_VARARGS, nullptr},
    {"new_module", imp_new_module, KV_METH_VARARGS, nullptr},
    {"get_frozen_object", imp_get_frozen_object, KV_METH_VARARGS, nullptr},
    {"init_builtin", imp_init_builtin, KV_METH_VARARGS, nullptr},
    {"init_frozen", imp_init_frozen, KV_METH_VARARGS, nullptr},
    {"is_builtin", imp_is_builtin, KV_METH_VARARGS, nullptr},
    {"is_frozen", imp_is_frozen, KV_METH_VARARGS, nullptr},
    {"load_compiled", imp_load_compiled, KV_METH_VARARGS, nullptr},
    {"load_dynamic", imp_load_dynamic, KV_METH_VARARGS, nullptr},
    {"load_package", imp_load_package, KV_METH_VARARGS, nullptr},
    {"load_source", imp_load_source, KV_METH_VARARGS, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

const char imp_doc[] = "This module provides the components needed to build your own\n"
                       "__import__ function.  Undocumented functions are obsolete.\n";

} // namespace

// Nothing is returned, so a failure shows only as a pending error, which KvImport_InitBuiltin
// checks after the call.
void initimp(void) {
    KvObject *m = init_module("imp", imp_methods, imp_doc, nullptr, KV_API_VERSION);
    if (m == nullptr) return;
    KvObject *d = module_get_dict(m);
    // These are the type codes that get_suffixes and find_module report and load_module takes; a
    // code its switch has no case for raises ImportError.
    static const struct {
        const char *name;
        int value;
    } constants[] = {
        {"SEARCH_ERROR", SEARCH_ERROR},
        {"KV_SOURCE", KV_SOURCE},
        {"KV_COMPILED", KV_COMPILED},
        {"C_EXTENSION", C_EXTENSION},
        {"KV_RESOURCE", KV_RESOURCE},
        {"PKG_DIRECTORY", PKG_DIRECTORY},
        {"C_BUILTIN", C_BUILTIN},
        {"KV_FROZEN", KV_FROZEN},
        {"KV_CODERESOURCE", KV_CODERESOURCE},
    };
    for (const auto &c : constants) {
        ObjRef v(int_from_long(c.value));
        if (!v || dict_set_item_string(d, c.name, v.get()) < 0) return;
    }
}
