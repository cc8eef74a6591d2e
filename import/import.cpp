/* The import system: dotted names to module objects.
 *
 * The module table (sys.modules, owned by the interpreter state) maps full
 * dotted names to modules, or to None for a cached miss: a name looked up
 * relative to a package and found at top level instead.  A module is
 * registered before its code runs, so a circular import sees the partly
 * initialised module; a module whose code failed stays registered.
 *
 * File names are built in buffers of kPathBuffer bytes and module names in
 * buffers of the same size; every append checks the room first, so a long
 * name gives an error (or skips a path entry), never an overflow.  Streams
 * that the search opens belong to whoever called the search, who closes them
 * after loading.  The extension copies (a module's dictionary as it was right
 * after its initialisation) are owned here until KvImport_Fini. */
#include "kavra/import.h"

#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include "import/import_internal.h"
#include "kavra/compile.h"
#include "kavra/grammar.h"
#include "kavra/kavra.h"
#include "kavra/marshal.h"
#include "kavra/parse.h"
#include "objects/ref.h"

using kv::ObjRef;

namespace {

/* Rows of the file-type table, tried in this order in each directory.  The
 * compiled row's suffix becomes ".kvo" when the optimisation flag is set. */
KvFileType file_types[] = {
    {".kvd", "rb", C_EXTENSION}, {".dll", "rb", C_EXTENSION}, {".kv", "r", KV_SOURCE},
    {".kvc", "rb", KV_COMPILED}, {nullptr, nullptr, 0},
};

/* What the search reports for the kinds that are not files. */
const KvFileType package_type = {"", "", PKG_DIRECTORY};
const KvFileType builtin_type = {"", "", C_BUILTIN};
const KvFileType frozen_type = {"", "", KV_FROZEN};

KvObject *extensions = nullptr;    /* key -> dictionary copy; created on first use */
KvObject *star_fromlist = nullptr; /* ["*"] of the simple import, once a dotted name came */
/* Set by the search when it raised its "No module named" error: only that
 * failure means "not found" to an import; any other (a sys.path that is no
 * list) reaches the importer. */
bool search_not_found = false;

KvObject *import_error(const char *text) {
    KvErr_RaiseText(KvExc_ImportError, text);
    return nullptr;
}

KvObject *name_too_long() {
    KvErr_RaiseText(KvExc_ValueError, "Module name too long");
    return nullptr;
}

KvObject *none() {
    KV_INCREF(Kv_None);
    return Kv_None;
}

bool is_directory(const char *path) {
    struct stat st;
    return stat(path, &st) == 0 && S_ISDIR(st.st_mode);
}

bool exists(const char *path) {
    struct stat st;
    return stat(path, &st) == 0;
}

/* Opens a file of the search; a directory that happens to carry a module's
 * file name is not a module. */
FILE *open_module_file(const char *path, const char *mode) {
    FILE *fp = fopen(path, mode);
    if (fp == nullptr) return nullptr;
    struct stat st;
    if (fstat(fileno(fp), &st) == 0 && S_ISDIR(st.st_mode)) {
        fclose(fp);
        return nullptr;
    }
    return fp;
}

/* True when the directory holds "__init__.kv" or its compiled form; the
 * buffer (kPathBuffer bytes) is restored. */
bool has_init_module(char *buf) {
    size_t len = strlen(buf);
    if (len >= 243) return false;
    strcpy(buf + len, "/__init__.kv");
    bool found = exists(buf);
    if (!found) {
        strcat(buf, flag_optimize ? "o" : "c");
        found = exists(buf);
    }
    buf[len] = '\0';
    return found;
}

bool is_builtin_name(const char *name) {
    for (KvBuiltinModule *p = KvImport_Builtins; p->name != nullptr; p++)
        if (strcmp(p->name, name) == 0) return true;
    return false;
}

/* A report line, written when the verbose flag is set. */
#define VERBOSE(...)                                                                               \
    do {                                                                                           \
        if (flag_verbose) KvSys_WriteStderr(__VA_ARGS__);                                          \
    } while (0)

/* ---- loading one found module ------------------------------------------- */

KvObject *parse_source(const char *pathname, FILE *fp) {
    KvNode *tree = KvParse_FileOrError(fp, pathname, file_input);
    if (tree == nullptr) return nullptr;
    KvCodeObject *code = KvCompile_Tree(tree, pathname);
    KvTree_Free(tree);
    return (KvObject *)code;
}

/* Writes the compiled file under a temporary name and renames it into
 * place, so that a process reading the compiled file never meets one that
 * another process is rewriting; the reports name the compiled file. */
void write_compiled(KvCodeObject *code, const char *cpathname, long mtime) {
    char tmp[kPathBuffer + 24];
    if (snprintf(tmp, sizeof tmp, "%s.%ld", cpathname, (long)getpid()) >= (int)sizeof tmp) return;
    FILE *probe = fopen(tmp, "wb");
    if (probe == nullptr) {
        VERBOSE("# can't create %s\n", cpathname);
        return;
    }
    fclose(probe);
    int verbose = flag_verbose;
    flag_verbose = 0;
    KvCompiled_Write(code, tmp, mtime);
    flag_verbose = verbose;
    if (!exists(tmp)) {
        VERBOSE("# can't write %s\n", cpathname);
        return;
    }
    if (rename(tmp, cpathname) != 0) {
        remove(tmp);
        VERBOSE("# can't create %s\n", cpathname);
        return;
    }
    VERBOSE("# wrote %s\n", cpathname);
}

KvObject *load_source_module(const char *name, const char *pathname, FILE *fp) {
    char cpath[kPathBuffer];
    ObjRef code;
    const char *file = pathname;
    long mtime = KvCompiled_SourceTime(pathname, fp);
    const char *cpathname = KvCompiled_MakeName(pathname, cpath, sizeof cpath);
    FILE *fpc = cpathname != nullptr ? KvCompiled_Check(pathname, mtime, cpathname) : nullptr;
    if (fpc != nullptr) {
        code.reset((KvObject *)KvCompiled_ReadCode(cpathname, fpc));
        fclose(fpc);
        if (!code) return nullptr;
        VERBOSE("import %s # precompiled from %s\n", name, cpathname);
        file = cpathname;
    } else {
        code.reset(parse_source(pathname, fp));
        if (!code) return nullptr;
        VERBOSE("import %s # from %s\n", name, pathname);
        if (cpathname != nullptr) write_compiled((KvCodeObject *)code.get(), cpathname, mtime);
    }
    return KvImport_ExecCodeAsModule(name, code.get(), file);
}

KvObject *load_compiled_module(const char *name, const char *cpathname, FILE *fp) {
    ObjRef code((KvObject *)KvCompiled_LoadCode(name, cpathname, fp));
    if (!code) return nullptr;
    return KvImport_ExecCodeAsModule(name, code.get(), cpathname);
}

KvObject *load_package(const char *name, const char *pathname);

} // namespace

/* ---- the search ----------------------------------------------------------- */

const KvFileType *kv_import_find_module(const char *name, KvObject *path, char *buf, size_t buflen,
                                        FILE **p_fp) {
    char frozen_name[kPathBuffer];
    *p_fp = nullptr;
    search_not_found = false;
    if (path != nullptr && KvString_Check(path)) {
        /* Modules inside a frozen package live in the built-in and frozen
         * tables under the package's name and a dot. */
        if (strlen(KV_STRING_TEXT(path)) + 1 + strlen(name) >= buflen) {
            import_error("full frozen module name too long");
            return nullptr;
        }
        snprintf(frozen_name, sizeof frozen_name, "%s.%s", KV_STRING_TEXT(path), name);
        name = frozen_name;
        path = nullptr;
    }
    size_t namelen = strlen(name);
    if (path == nullptr) {
        if (namelen < buflen && is_builtin_name(name)) {
            strcpy(buf, name);
            return &builtin_type;
        }
        if (namelen < buflen && KvImport_FindFrozen(name) != nullptr) {
            strcpy(buf, name);
            return &frozen_type;
        }
        path = KvSys_GetObject("path");
    }
    if (path == nullptr || !KvList_Check(path)) {
        import_error("sys.path must be a list of directory names");
        return nullptr;
    }
    for (int i = 0; i < list_size(path); i++) {
        KvObject *item = KV_LIST_ITEM(path, i);
        if (!KvString_Check(item)) continue;
        size_t len = (size_t)KV_STRING_SIZE(item);
        if (len + namelen + 14 >= buflen) continue;
        if (strlen(KV_STRING_TEXT(item)) != len) continue; /* a NUL byte */
        memcpy(buf, KV_STRING_TEXT(item), len);
        if (len > 0 && buf[len - 1] != '/') buf[len++] = '/';
        buf[len] = '\0';
        if (len >= 8 && strcmp(buf + len - 8, "dos-8x3/") == 0) {
            /* A directory of short names holds each module under its first
             * eight letters in lower case. */
            size_t n = namelen < 8 ? namelen : 8;
            for (size_t k = 0; k < n; k++) {
                char c = name[k];
                buf[len + k] = (c >= 'A' && c <= 'Z') ? (char)(c - 'A' + 'a') : c;
            }
            len += n;
        } else {
            memcpy(buf + len, name, namelen);
            len += namelen;
        }
        buf[len] = '\0';
        if (is_directory(buf) && has_init_module(buf)) return &package_type;
        for (const KvFileType *ft = file_types; ft->suffix != nullptr; ft++) {
            strcpy(buf + len, ft->suffix);
            if (flag_verbose > 1) KvSys_WriteStderr("# trying %s\n", buf);
            FILE *fp = open_module_file(buf, ft->mode);
            if (fp != nullptr) {
                *p_fp = fp;
                return ft;
            }
        }
    }
    KvErr_RaiseFormatted(KvExc_ImportError, "No module named %.200s", name);
    search_not_found = true;
    return nullptr;
}

const KvFileType *kv_import_file_types(void) {
    return file_types;
}

KvObject *kv_import_load_module(const char *name, FILE *fp, const char *buf, int type) {
    if ((type == KV_SOURCE || type == KV_COMPILED) && fp == nullptr)
        return KvErr_RaiseFormatted(KvExc_ValueError,
                                    "file object required for import (type code %d)", type);
    switch (type) {
    case KV_SOURCE: return load_source_module(name, buf, fp);
    case KV_COMPILED: return load_compiled_module(name, buf, fp);
    case C_EXTENSION: return KvImport_LoadExtension(name, buf, fp);
    case PKG_DIRECTORY: return load_package(name, buf);
    case C_BUILTIN:
    case KV_FROZEN: {
        if (buf != nullptr && buf[0] != '\0') name = buf;
        int status = type == C_BUILTIN ? KvImport_InitBuiltin(name) : KvImport_ImportFrozen(name);
        if (status < 0) return nullptr;
        const char *kind = type == C_BUILTIN ? "builtin" : "frozen";
        if (status == 0)
            return KvErr_RaiseFormatted(KvExc_ImportError, "Purported %s module %.200s not found",
                                        kind, name);
        KvObject *m = dict_get_item_string(KvImport_GetModuleDict(), name);
        if (m == nullptr)
            return KvErr_RaiseFormatted(KvExc_ImportError,
                                        "%s module %.200s not properly initialized", kind, name);
        KV_INCREF(m);
        return m;
    }
    default:
        return KvErr_RaiseFormatted(KvExc_ImportError,
                                    "Don't know how to import %.200s (type code %d)", name, type);
    }
}

KvObject *kv_import_load_source(const char *name, const char *pathname, FILE *fp) {
    return load_source_module(name, pathname, fp);
}

KvObject *kv_import_load_compiled(const char *name, const char *pathname, FILE *fp) {
    return load_compiled_module(name, pathname, fp);
}

KvObject *kv_import_load_package(const char *name, const char *pathname) {
    return load_package(name, pathname);
}

namespace {

/* Loads the found module and closes the stream the search opened. */
KvObject *load_and_close(const char *name, FILE *fp, const char *buf, int type) {
    KvObject *m = kv_import_load_module(name, fp, buf, type);
    if (fp != nullptr) fclose(fp);
    return m;
}

KvObject *load_package(const char *name, const char *pathname) {
    KvObject *m = KvImport_EnsureModule(name);
    if (m == nullptr) return nullptr;
    ObjRef hold = ObjRef::borrowed(m);
    VERBOSE("import %s # directory %s\n", name, pathname);
    KvObject *d = module_get_dict(m);
    ObjRef file(string_from_text(pathname));
    if (!file) return nullptr;
    ObjRef path(Kv_BuildValue("[O]", file.get()));
    if (!path) return nullptr;
    if (dict_set_item_string(d, "__file__", file.get()) < 0) return nullptr;
    if (dict_set_item_string(d, "__path__", path.get()) < 0) return nullptr;
    char buf[kPathBuffer];
    FILE *fp;
    const KvFileType *ft = kv_import_find_module("__init__", path.get(), buf, sizeof buf, &fp);
    if (ft == nullptr) {
        if (!KvErr_PendingMatches(KvExc_ImportError)) return nullptr;
        KvErr_Discard();
        return hold.release();
    }
    return load_and_close(name, fp, buf, ft->type);
}

/* ---- dotted names ---------------------------------------------------------- */

/* The package the importing code lives in, from its globals: borrowed, or
 * None when there is none (buf then empty); null on error.  buf receives the
 * parent's full name. */
KvObject *get_parent(KvObject *globals, char *buf, int *p_buflen) {
    *p_buflen = 0;
    buf[0] = '\0';
    if (globals == nullptr || !KvDict_Check(globals)) return Kv_None;
    KvObject *modname = dict_get_item_string(globals, "__name__");
    if (modname == nullptr || !KvString_Check(modname)) return Kv_None;
    const char *text = KV_STRING_TEXT(modname);
    int len;
    if (dict_get_item_string(globals, "__path__") != nullptr) {
        len = KV_STRING_SIZE(modname);
        if (len > kNameMax) return name_too_long();
    } else {
        const char *dot = strrchr(text, '.');
        if (dot == nullptr) return Kv_None;
        len = (int)(dot - text);
        if (len >= kNameMax) return name_too_long();
    }
    memcpy(buf, text, (size_t)len);
    buf[len] = '\0';
    KvObject *parent = dict_get_item_string(KvImport_GetModuleDict(), buf);
    if (parent == nullptr) {
        buf[0] = '\0';
        return Kv_None;
    }
    *p_buflen = len;
    return parent;
}

/* Stores None under the full name: the name was found at top level instead. */
int mark_miss(const char *name) {
    return dict_set_item_string(KvImport_GetModuleDict(), name, Kv_None);
}

/* The module of the full name, importing it as the submodule subname of mod
 * (None: top level) when it is not in the table.  New reference; None when
 * not found; null on error. */
KvObject *import_submodule(KvObject *mod, const char *subname, const char *fullname) {
    KvObject *m = dict_get_item_string(KvImport_GetModuleDict(), fullname);
    if (m != nullptr) {
        KV_INCREF(m);
        return m;
    }
    ObjRef path;
    if (mod != Kv_None) {
        path.reset(object_getattr(mod, "__path__"));
        if (!path) {
            KvErr_Discard();
            return none();
        }
    }
    char buf[kPathBuffer];
    FILE *fp;
    const KvFileType *ft = kv_import_find_module(subname, path.get(), buf, sizeof buf, &fp);
    if (ft == nullptr) {
        if (!KvErr_PendingMatches(KvExc_ImportError) || !search_not_found) return nullptr;
        KvErr_Discard();
        return none();
    }
    ObjRef loaded(load_and_close(fullname, fp, buf, ft->type));
    if (!loaded) return nullptr;
    if (mod != Kv_None && object_setattr(mod, subname, loaded.get()) < 0) return nullptr;
    return loaded.release();
}

/* Loads the next component of *p_name relative to mod, with altmod (top
 * level) as the fallback; advances *p_name (null after the last component)
 * and extends buf.  New reference or null. */
KvObject *load_next(KvObject *mod, KvObject *altmod, const char **p_name, char *buf,
                    int *p_buflen) {
    const char *name = *p_name;
    const char *dot = strchr(name, '.');
    size_t len;
    if (dot == nullptr) {
        *p_name = nullptr;
        len = strlen(name);
    } else {
        *p_name = dot + 1;
        len = (size_t)(dot - name);
    }
    if (len == 0) {
        KvErr_RaiseText(KvExc_ValueError, "Empty module name");
        return nullptr;
    }
    char *p = buf + *p_buflen;
    if (p != buf) *p++ = '.';
    if ((size_t)(p - buf) + len >= (size_t)kNameMax) return name_too_long();
    memcpy(p, name, len);
    p[len] = '\0';
    *p_buflen = (int)(p - buf + len);
    ObjRef result(import_submodule(mod, p, buf));
    if (result && result.get() == Kv_None && altmod != mod) {
        result.reset(import_submodule(altmod, p, p));
        if (result && result.get() != Kv_None) {
            if (mark_miss(buf) < 0) return nullptr;
            memmove(buf, p, len + 1);
            *p_buflen = (int)len;
        }
    }
    if (!result) return nullptr;
    if (result.get() == Kv_None)
        return KvErr_RaiseFormatted(KvExc_ImportError, "No module named %.200s", name);
    return result.release();
}

/* Makes sure the names of the from-list are present in the package mod
 * (buf holds its full name); 1, or 0 on error. */
int ensure_fromlist(KvObject *mod, KvObject *fromlist, char *buf, int buflen, bool recursive) {
    if (!object_hasattr(mod, "__path__")) return 1;
    for (int i = 0;; i++) {
        ObjRef item(sequence_get_item(fromlist, i));
        if (!item) {
            if (!KvErr_PendingMatches(KvExc_IndexError)) return 0;
            KvErr_Discard();
            return 1;
        }
        if (!KvString_Check(item.get())) {
            KvErr_RaiseText(KvExc_TypeError, "Item in ``from list'' not a string");
            return 0;
        }
        const char *text = KV_STRING_TEXT(item.get());
        if (text[0] == '*') {
            if (recursive) continue;
            ObjRef all(object_getattr(mod, "__all__"));
            if (!all) {
                KvErr_Discard();
                continue;
            }
            if (!ensure_fromlist(mod, all.get(), buf, buflen, true)) return 0;
            continue;
        }
        if (object_hasattr(mod, text)) continue;
        if ((size_t)buflen + 1 + strlen(text) >= (size_t)kNameMax) {
            name_too_long();
            return 0;
        }
        char *p = buf + buflen;
        *p++ = '.';
        strcpy(p, text);
        ObjRef sub(import_submodule(mod, text, buf));
        buf[buflen] = '\0';
        if (!sub) return 0;
    }
}

} // namespace

/* ---- the module table and running module code -------------------------- */

KvObject *KvImport_GetModuleDict(void) {
    KvInterpreterState *interp = KvThreadState_Get()->interp;
    if (interp->modules == nullptr) Kv_Fatal("KvImport_GetModuleDict: no module dictionary!");
    return interp->modules;
}

KvObject *KvImport_EnsureModule(const char *name) {
    KvObject *modules = KvImport_GetModuleDict();
    KvObject *m = dict_get_item_string(modules, name);
    if (m != nullptr && KvModule_Check(m)) return m;
    ObjRef fresh(module_new(name));
    if (!fresh) return nullptr;
    if (dict_set_item_string(modules, name, fresh.get()) < 0) return nullptr;
    /* The module table now holds the reference that keeps it alive. */
    return fresh.get();
}

KvObject *KvImport_ExecCodeAsModule(const char *name, KvObject *code, const char *pathname) {
    KvObject *m = KvImport_EnsureModule(name);
    if (m == nullptr) return nullptr;
    KvObject *d = module_get_dict(m);
    if (dict_get_item_string(d, "__builtins__") == nullptr) {
        KvObject *builtins = KvEval_CurrentBuiltins();
        if (builtins == nullptr) builtins = KvThreadState_Get()->interp->builtins;
        if (builtins != nullptr && dict_set_item_string(d, "__builtins__", builtins) < 0)
            return nullptr;
    }
    ObjRef file;
    if (pathname != nullptr) file.reset(string_from_text(pathname));
    if (!file) {
        KvErr_Discard();
        file = ObjRef::borrowed(((KvCodeObject *)code)->co_filename);
    }
    if (dict_set_item_string(d, "__file__", file.get()) < 0) KvErr_Discard();
    ObjRef result(KvEval_Run((KvCodeObject *)code, d, d));
    if (!result) return nullptr;
    m = dict_get_item_string(KvImport_GetModuleDict(), name);
    if (m == nullptr)
        return KvErr_RaiseFormatted(KvExc_ImportError,
                                    "Loaded module %.200s not found in sys.modules", name);
    KV_INCREF(m);
    return m;
}

KvObject *KvImport_Import(const char *name, KvObject *globals, KvObject *, KvObject *fromlist) {
    char buf[kPathBuffer];
    int buflen = 0;
    KvObject *parent = get_parent(globals, buf, &buflen);
    if (parent == nullptr) return nullptr;
    ObjRef head(load_next(parent, Kv_None, &name, buf, &buflen));
    if (!head) return nullptr;
    ObjRef tail = ObjRef::borrowed(head.get());
    while (name != nullptr) {
        tail.reset(load_next(tail.get(), tail.get(), &name, buf, &buflen));
        if (!tail) return nullptr;
    }
    if (fromlist != nullptr) {
        int truth = fromlist == Kv_None ? 0 : object_is_true(fromlist);
        if (truth < 0) return nullptr;
        if (truth == 0) fromlist = nullptr;
    }
    if (fromlist == nullptr) return head.release();
    if (!ensure_fromlist(tail.get(), fromlist, buf, buflen, false)) return nullptr;
    return tail.release();
}

KvObject *KvImport_ImportByName(const char *name) {
    if (star_fromlist == nullptr && strchr(name, '.') != nullptr) {
        star_fromlist = Kv_BuildValue("[s]", "*");
        if (star_fromlist == nullptr) return nullptr;
    }
    return KvImport_Import(name, nullptr, nullptr, star_fromlist);
}

KvObject *KvImport_Reload(KvObject *m) {
    if (m == nullptr || !KvModule_Check(m)) {
        KvErr_RaiseText(KvExc_TypeError, "reload() argument must be module");
        return nullptr;
    }
    const char *name = module_get_name(m);
    if (name == nullptr) return nullptr;
    if (strlen(name) >= (size_t)kNameMax) return name_too_long();
    KvObject *modules = KvImport_GetModuleDict();
    if (dict_get_item_string(modules, name) != m)
        return KvErr_RaiseFormatted(KvExc_ImportError, "reload(): module %.200s not in sys.modules",
                                    name);
    const char *subname = strrchr(name, '.');
    ObjRef path;
    if (subname == nullptr) {
        subname = name;
    } else {
        size_t len = (size_t)(subname - name);
        char parentname[kPathBuffer];
        if (len >= sizeof parentname) return name_too_long();
        memcpy(parentname, name, len);
        parentname[len] = '\0';
        KvObject *parent = dict_get_item_string(modules, parentname);
        if (parent == nullptr)
            return KvErr_RaiseFormatted(KvExc_ImportError,
                                        "reload(): parent %.200s not in sys.modules", parentname);
        subname++;
        path.reset(object_getattr(parent, "__path__"));
        if (!path) KvErr_Discard();
    }
    /* The name may live in the module's own dictionary, which the load
     * updates: keep a copy. */
    char fullname[kPathBuffer];
    snprintf(fullname, sizeof fullname, "%s", name);
    char sub[kPathBuffer];
    snprintf(sub, sizeof sub, "%s", subname);
    char buf[kPathBuffer];
    FILE *fp;
    const KvFileType *ft = kv_import_find_module(sub, path.get(), buf, sizeof buf, &fp);
    if (ft == nullptr) return nullptr;
    return load_and_close(fullname, fp, buf, ft->type);
}

long KvImport_Magic(void) {
    return 0x0A0D4E99L;
}

/* ---- extension copies ----------------------------------------------------- */

KvObject *_KvImport_FixupExtension(const char *name, const char *key) {
    if (extensions == nullptr) {
        extensions = dict_new();
        if (extensions == nullptr) return nullptr;
    }
    KvObject *m = dict_get_item_string(KvImport_GetModuleDict(), name);
    if (m == nullptr || !KvModule_Check(m))
        return KvErr_RaiseFormatted(KvExc_SystemError,
                                    "_KvImport_FixupExtension: module %.200s not loaded", name);
    ObjRef copy(call_method(module_get_dict(m), "copy", "()"));
    if (!copy) return nullptr;
    if (dict_set_item_string(extensions, key, copy.get()) < 0) return nullptr;
    return copy.get(); /* borrowed: the copies table holds it */
}

KvObject *KvImport_ReuseExtension(const char *name, const char *key) {
    if (extensions == nullptr) return nullptr;
    KvObject *copy = dict_get_item_string(extensions, key);
    if (copy == nullptr) return nullptr;
    KvObject *m = KvImport_EnsureModule(name);
    if (m == nullptr) return nullptr;
    ObjRef result(call_method(module_get_dict(m), "update", "(O)", copy));
    if (!result) return nullptr;
    VERBOSE("import %s # previously loaded (%s)\n", name, key);
    return m;
}

/* ---- start and end -------------------------------------------------------- */

void KvImport_Init(void) {
    for (KvFileType *ft = file_types; ft->suffix != nullptr; ft++)
        if (ft->type == KV_COMPILED) ft->suffix = flag_optimize ? ".kvo" : ".kvc";
}

void KvImport_Fini(void) {
    KvObject *copies = extensions;
    extensions = nullptr;
    KV_XDECREF(copies);
    KvObject *star = star_fromlist;
    star_fromlist = nullptr;
    KV_XDECREF(star);
}

namespace {

/* The module of the name in the module table, or null. */
KvObject *loaded(KvObject *modules, const char *name) {
    KvObject *m = dict_get_item_string(modules, name);
    return m != nullptr && KvModule_Check(m) ? m : nullptr;
}

/* Clears a module's namespace and sets its table entry to None. */
void clear_entry(KvObject *modules, KvObject *key, KvObject *m) {
    module_clear(m);
    if (dict_set_item(modules, key, Kv_None) < 0) KvErr_Discard();
}

bool is_plain_module(KvObject *key, KvObject *value) {
    if (!KvString_Check(key) || !KvModule_Check(value)) return false;
    const char *name = KV_STRING_TEXT(key);
    return strcmp(name, "__builtin__") != 0 && strcmp(name, "sys") != 0;
}

void clear_basic(KvObject *modules, const char *name) {
    if (KvObject *m = loaded(modules, name)) {
        VERBOSE("# cleanup %s\n", name);
        ObjRef hold = ObjRef::borrowed(m);
        module_clear(m);
        if (dict_set_item_string(modules, name, Kv_None) < 0) KvErr_Discard();
    }
}

} // namespace

/* Clears every module in a fixed order, so that code still running from a
 * module being cleared (a destructor, sys.exitfunc) finds the basic modules
 * until the end: first the mutable parts of __builtin__ and sys, then
 * __main__, then every module only the table still holds, repeatedly, then
 * the rest, and sys and __builtin__ last. */
void KvImport_ClearModules(void) {
    KvInterpreterState *interp = KvThreadState_Get()->interp;
    KvObject *modules = interp->modules;
    if (modules == nullptr) return;
    if (KvObject *m = loaded(modules, "__builtin__")) {
        VERBOSE("# clear __builtin__._\n");
        if (dict_set_item_string(module_get_dict(m), "_", Kv_None) < 0) KvErr_Discard();
    }
    if (KvObject *m = loaded(modules, "sys")) {
        KvObject *d = module_get_dict(m);
        static const char *const cleared[] = {
            "path",      "argv",          "ps1",       "ps2",        "exitfunc",      "exc_type",
            "exc_value", "exc_traceback", "last_type", "last_value", "last_traceback"};
        for (const char *name : cleared) {
            VERBOSE("# clear sys.%s\n", name);
            if (dict_set_item_string(d, name, Kv_None) < 0) KvErr_Discard();
        }
        static const char *const streams[][2] = {
            {"stdin", "__stdin__"}, {"stdout", "__stdout__"}, {"stderr", "__stderr__"}};
        for (const auto &stream : streams) {
            VERBOSE("# restore sys.%s\n", stream[0]);
            KvObject *saved = dict_get_item_string(d, stream[1]);
            if (dict_set_item_string(d, stream[0], saved != nullptr ? saved : Kv_None) < 0)
                KvErr_Discard();
        }
    }
    if (KvObject *m = loaded(modules, "__main__")) {
        VERBOSE("# cleanup __main__\n");
        module_clear(m);
        if (dict_set_item_string(modules, "__main__", Kv_None) < 0) KvErr_Discard();
    }
    for (bool cleared_one = true; cleared_one;) {
        cleared_one = false;
        int pos = 0;
        KvObject *key, *value;
        while (dict_next(modules, &pos, &key, &value)) {
            if (!is_plain_module(key, value) || value->refcount != 1) continue;
            VERBOSE("# cleanup[1] %s\n", KV_STRING_TEXT(key));
            ObjRef hold_key = ObjRef::borrowed(key);
            clear_entry(modules, key, value);
            cleared_one = true;
        }
    }
    int pos = 0;
    KvObject *key, *value;
    while (dict_next(modules, &pos, &key, &value)) {
        if (!is_plain_module(key, value)) continue;
        VERBOSE("# cleanup[2] %s\n", KV_STRING_TEXT(key));
        ObjRef hold_key = ObjRef::borrowed(key);
        ObjRef hold_module = ObjRef::borrowed(value);
        clear_entry(modules, key, value);
    }
    clear_basic(modules, "sys");
    clear_basic(modules, "__builtin__");
    dict_clear(modules);
    interp->modules = nullptr;
    KV_DECREF(modules);
}
