/* The sys module: the objects the interpreter itself uses, open to programs.
 *
 * The module's dictionary is the interpreter state's system dictionary; the
 * interpreter reads and writes it through KvSys_GetObject / KvSys_SetObject
 * (borrowed results, no error when a name is missing).  The three standard
 * stream objects are made without a close function, so freeing or replacing
 * them never closes the process's streams.  The formatted writers save and
 * restore the pending error: a warning must not disturb the error it may be
 * reporting on. */
#include <stdarg.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <limits.h>
#include <stdlib.h>

#include <string>

#include "kavra/kavra.h"
#include "objects/names.h"
#include "objects/ref.h"

using kv::ObjRef;

namespace {

/* A formatted write goes through a buffer of this size; a longer text is a
 * fatal error rather than a silently cut warning. */
constexpr int kWriteBufferSize = 1001;

/* Entries of a search path are separated by this character on this host. */
constexpr char kPathDelimiter = ':';

KvObject *none() {
    KV_INCREF(Kv_None);
    return Kv_None;
}

/* ---- the module's functions ---------------------------------------------- */

/* exc_info() -> (type, value, traceback) of the handled exception. */
KvObject *sys_exc_info(KvObject *, KvObject *args) {
    if (!parse_args_old(args, "")) return nullptr;
    KvThreadState *tstate = KvThreadState_Get();
    return Kv_BuildValue("(OOO)", tstate->exc_type != nullptr ? tstate->exc_type : Kv_None,
                         tstate->exc_value != nullptr ? tstate->exc_value : Kv_None,
                         tstate->exc_traceback != nullptr ? tstate->exc_traceback : Kv_None);
}

/* exit([status]): raises SystemExit with the argument object as its value. */
KvObject *sys_exit(KvObject *, KvObject *args) {
    KvErr_Raise(KvExc_SystemExit, args);
    return nullptr;
}

KvObject *sys_getrefcount(KvObject *, KvObject *args) {
    KvObject *o;
    if (!parse_args_old(args, "O", &o)) return nullptr;
    KvRefCount n = o->refcount;
    return int_from_long(n > INT32_MAX ? INT32_MAX : (int32_t)n);
}

KvObject *sys_setcheckinterval(KvObject *, KvObject *args) {
    int n;
    if (!parse_tuple(args, "i", &n)) return nullptr;
    KvThreadState_Get()->interp->check_interval = n;
    return none();
}

/* settrace / setprofile: None (or no argument) removes the hook, anything
 * else becomes it. */
void replace_hook(KvObject **hook, KvObject *value) {
    if (value == Kv_None) value = nullptr;
    KV_XINCREF(value);
    KvObject *old = *hook;
    *hook = value;
    KV_XDECREF(old);
}

KvObject *sys_setprofile(KvObject *, KvObject *args) {
    replace_hook(&KvThreadState_Get()->profile_func, args);
    return none();
}

KvObject *sys_settrace(KvObject *, KvObject *args) {
    replace_hook(&KvThreadState_Get()->trace_func, args);
    return none();
}

const char exc_info_doc[] =
    "exc_info() -> (type, value, traceback)\n\nReturn information about the exception that is "
    "currently being handled.\nThis should be called from inside an except clause only.";
const char exit_doc[] =
    "exit([status])\n\nExit the interpreter by raising SystemExit(status).\nIf the status is "
    "omitted or None, it defaults to zero (i.e., success).\nIf the status numeric, it will be "
    "used as the system exit status.\nIf it is another kind of object, it will be printed and "
    "the system\nexit status will be one (i.e., failure).";
const char getrefcount_doc[] =
    "getrefcount(object) -> integer\n\nReturn the current reference count for the object.  This "
    "includes the\ntemporary reference in the argument list, so it is at least 2.";
const char setcheckinterval_doc[] =
    "setcheckinterval(n)\n\nTell the Kavra interpreter to check for asynchronous events "
    "every\nn instructions.  This also affects how often thread switches occur.";
const char setprofile_doc[] =
    "setprofile(function)\n\nSet the profiling function.  It will be called on each function "
    "call\nand return.  See the profiler chapter in the library manual.";
const char settrace_doc[] =
    "settrace(function)\n\nSet the global debug tracing function.  It will be called on "
    "each\nfunction call.  See the debugger chapter in the library manual.";

KvMethodDef sys_methods[] = {
    {"exc_info", sys_exc_info, 0, exc_info_doc},
    {"exit", sys_exit, 0, exit_doc},
    {"getrefcount", sys_getrefcount, 0, getrefcount_doc},
    {"setcheckinterval", sys_setcheckinterval, KV_METH_VARARGS, setcheckinterval_doc},
    {"setprofile", sys_setprofile, 0, setprofile_doc},
    {"settrace", sys_settrace, 0, settrace_doc},
    {nullptr, nullptr, 0, nullptr},
};

const char sys_doc[] =
    "This module provides access to some objects used or maintained by the\n"
    "interpreter and to functions that interact strongly with the interpreter.\n"
    "\n"
    "Dynamic objects:\n"
    "\n"
    "argv -- command line arguments; argv[0] is the script pathname if known\n"
    "path -- module search path; path[0] is the script directory, else ''\n"
    "modules -- dictionary of loaded modules\n"
    "exitfunc -- you may set this to a function to be called when Kavra exits\n"
    "\n"
    "stdin -- standard input file object; used by raw_input() and input()\n"
    "stdout -- standard output file object; used by the print statement\n"
    "stderr -- standard error object; used for error messages\n"
    "  By assigning another file object (or an object that behaves like a file)\n"
    "  to one of these, it is possible to redirect all of the interpreter's I/O.\n"
    "\n"
    "last_type -- type of last uncaught exception\n"
    "last_value -- value of last uncaught exception\n"
    "last_traceback -- traceback of last uncaught exception\n"
    "  These three are only available in an interactive session after a\n"
    "  traceback has been printed.\n"
    "\n"
    "exc_type -- type of exception currently being handled\n"
    "exc_value -- value of exception currently being handled\n"
    "exc_traceback -- traceback of exception currently being handled\n"
    "  The function exc_info() should be used instead of these three,\n"
    "  because it is thread-safe.\n"
    "\n"
    "Static objects:\n"
    "\n"
    "maxint -- the largest supported integer (the smallest is -maxint-1)\n"
    "builtin_module_names -- tuple of module names built into this interpreter\n"
    "version -- the version of this interpreter\n"
    "hexversion -- version information encoded as a single integer\n"
    "copyright -- copyright notice pertaining to this interpreter\n"
    "platform -- platform identifier\n"
    "executable -- pathname of this Kavra interpreter\n"
    "prefix -- prefix used to find the Kavra library\n"
    "exec_prefix -- prefix used to find the machine-specific Kavra library\n"
    "__stdin__ -- the original stdin; don't use!\n"
    "__stdout__ -- the original stdout; don't use!\n"
    "__stderr__ -- the original stderr; don't use!\n"
    "\n"
    "Functions:\n"
    "\n"
    "exc_info() -- return thread-safe information about the current exception\n"
    "exit() -- exit the interpreter by raising SystemExit\n"
    "getrefcount() -- return the reference count for an object (plus one :-)\n"
    "setcheckinterval() -- control how often the interpreter checks for events\n"
    "setprofile() -- set the global profiling function\n"
    "settrace() -- set the global debug tracing function\n";

/* ---- installation data --------------------------------------------------- */

/* The search-path landmark: a checkout holding it is the prefix. */
const char kLandmark[] = "lib/string.kv";

bool exists(const std::string &path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0;
}

std::string cut_last_level(const std::string &path) {
    size_t slash = path.rfind('/');
    return slash == std::string::npos ? std::string() : path.substr(0, slash);
}

/* The program's path, the prefix and the search path, computed once from
 * the recorded program name: the program is found by its name or along
 * PATH, and the prefix is the nearest directory above it that holds the
 * landmark. */
struct Installation {
    std::string program;
    std::string prefix;
    std::string path;
};

const Installation &installation() {
    static Installation data;
    static bool computed = false;
    if (computed) return data;
    computed = true;
    std::string name = Kv_ProgramName();
    if (name.find('/') != std::string::npos) {
        data.program = name;
    } else if (const char *env = getenv("PATH")) {
        std::string entries = env;
        size_t start = 0;
        for (;;) {
            size_t colon = entries.find(':', start);
            std::string dir = entries.substr(start, colon - start);
            std::string candidate = dir.empty() ? name : dir + "/" + name;
            if (exists(candidate)) {
                data.program = candidate;
                break;
            }
            if (colon == std::string::npos) break;
            start = colon + 1;
        }
    }
    /* The binary's full path: a relative
     * name (build/kavra) or a link to the binary still leads to the
     * directories above the binary itself. */
    char resolved[PATH_MAX];
    if (!data.program.empty() && realpath(data.program.c_str(), resolved) != nullptr)
        data.program = resolved;
    for (std::string dir = cut_last_level(data.program); !dir.empty(); dir = cut_last_level(dir)) {
        if (exists(dir + "/" + kLandmark)) {
            data.prefix = dir;
            break;
        }
    }
    data.path = data.prefix.empty() ? "." : ".:" + data.prefix + "/lib";
    return data;
}

KvObject *builtin_module_names() {
    ObjRef list(list_new(0));
    if (!list) return nullptr;
    for (KvBuiltinModule *p = KvImport_Builtins; p->name != nullptr; p++) {
        ObjRef name(string_from_text(p->name));
        if (!name || list_append(list.get(), name.get()) < 0) return nullptr;
    }
    if (list_sort(list.get()) < 0) return nullptr;
    return list_as_tuple(list.get());
}

/* Stores a new reference under the name and releases it; a null value
 * (a failed creation) leaves its error pending. */
void set_entry(KvObject *dict, const char *name, KvObject *value) {
    ObjRef owned(value);
    if (owned) dict_set_item_string(dict, name, owned.get());
}

/* Stores a standard stream object under both of its names. */
void set_stream(KvObject *dict, const char *name, const char *saved_name, FILE *fp,
                const char *file_name, const char *mode) {
    ObjRef f(file_from_stream(fp, file_name, mode, nullptr));
    if (!f) return;
    dict_set_item_string(dict, name, f.get());
    dict_set_item_string(dict, saved_name, f.get());
}

/* ---- formatted writes ---------------------------------------------------- */

void write_formatted(const char *name, FILE *fallback, const char *format, va_list va) {
    KvObject *type, *value, *traceback;
    KvErr_Take(&type, &value, &traceback);
    KvObject *stream = KvSys_GetObject(name);
    if (stream == nullptr || file_as_stream(stream) == fallback) {
        vfprintf(fallback, format, va);
    } else {
        char buffer[kWriteBufferSize];
        int n = vsnprintf(buffer, sizeof buffer, format, va);
        if (n > kWriteBufferSize - 1) Kv_Fatal("KvSys_WriteStdout/err: buffer overrun");
        if (n > 0 && KvFile_WriteString(buffer, stream) != 0) {
            KvErr_Discard();
            fputs(buffer, fallback);
        }
    }
    KvErr_Put(type, value, traceback);
}

} // namespace

KvObject *KvSys_GetObject(const char *name) {
    KvThreadState *tstate = kv_current_tstate;
    if (tstate == nullptr || tstate->interp->sysdict == nullptr) return nullptr;
    /* The names asked for are a few literals, and the keys of the sys
     * dictionary are interned: the interned name finds its entry by
     * identity. */
    kv::ObjRef key(kv::names::interned(name));
    if (!key) return nullptr;
    return dict_get_item(tstate->interp->sysdict, key.get());
}

int KvSys_SetObject(const char *name, KvObject *value) {
    KvObject *sysdict = KvThreadState_Get()->interp->sysdict;
    if (sysdict == nullptr) {
        KvErr_RaiseText(KvExc_SystemError, "no sys module");
        return -1;
    }
    if (value == nullptr) {
        if (dict_get_item_string(sysdict, name) == nullptr) return 0;
        return dict_del_item_string(sysdict, name);
    }
    return dict_set_item_string(sysdict, name, value);
}

FILE *KvSys_GetFile(const char *name, FILE *fallback) {
    FILE *fp = file_as_stream(KvSys_GetObject(name));
    return fp != nullptr ? fp : fallback;
}

void KvSys_WriteStdout(const char *format, ...) {
    va_list va;
    va_start(va, format);
    write_formatted("stdout", stdout, format, va);
    va_end(va);
}

void KvSys_WriteStderr(const char *format, ...) {
    va_list va;
    va_start(va, format);
    write_formatted("stderr", stderr, format, va);
    va_end(va);
}

void KvSys_SetPath(const char *text) {
    ObjRef list(list_new(0));
    if (!list) Kv_Fatal("can't create sys.path");
    for (const char *p = text;; p++) {
        const char *end = strchr(p, kPathDelimiter);
        size_t n = end != nullptr ? (size_t)(end - p) : strlen(p);
        if (n > (size_t)KV_INDEX_MAX) Kv_Fatal("can't create sys.path");
        ObjRef entry(string_from_size(p, (int)n));
        if (!entry || list_append(list.get(), entry.get()) < 0) Kv_Fatal("can't create sys.path");
        if (end == nullptr) break;
        p = end;
    }
    if (KvSys_SetObject("path", list.get()) != 0) Kv_Fatal("can't assign sys.path");
}

const char *kv_sys_search_path(void) {
    return installation().path.c_str();
}

KvObject *KvSys_CreateModule(void) {
    KvObject *m = init_module("sys", sys_methods, sys_doc, nullptr, KV_API_VERSION);
    if (m == nullptr) return nullptr;
    KvObject *dict = module_get_dict(m);
    const Installation &where = installation();
    set_stream(dict, "stdin", "__stdin__", stdin, "<stdin>", "r");
    set_stream(dict, "stdout", "__stdout__", stdout, "<stdout>", "w");
    set_stream(dict, "stderr", "__stderr__", stderr, "<stderr>", "w");
    set_entry(dict, "version", string_from_text(Kv_VersionText()));
    set_entry(dict, "hexversion", int_from_long(752));
    set_entry(dict, "copyright", string_from_text(Kv_LegalText()));
    set_entry(dict, "platform", string_from_text(Kv_PlatformText()));
    set_entry(dict, "executable", string_from_text(where.program.c_str()));
    set_entry(dict, "prefix", string_from_text(where.prefix.c_str()));
    set_entry(dict, "exec_prefix", string_from_text(where.prefix.c_str()));
    set_entry(dict, "maxint", int_from_long(int_get_max()));
    set_entry(dict, "builtin_module_names", builtin_module_names());
    if (KvErr_Pending() != nullptr) return nullptr;
    return m;
}

void KvSys_InstallArgv(int argc, char **argv) {
    ObjRef list(list_new(0));
    if (!list) Kv_Fatal("no mem for sys.argv");
    if (argc < 1 || argv == nullptr) {
        ObjRef empty(string_from_text(""));
        if (!empty || list_append(list.get(), empty.get()) < 0) Kv_Fatal("no mem for sys.argv");
    } else {
        for (int i = 0; i < argc; i++) {
            ObjRef arg(string_from_text(argv[i] != nullptr ? argv[i] : ""));
            if (!arg || list_append(list.get(), arg.get()) < 0) Kv_Fatal("no mem for sys.argv");
        }
    }
    if (KvSys_SetObject("argv", list.get()) != 0) Kv_Fatal("can't assign sys.argv");

    KvObject *path = KvSys_GetObject("path");
    if (path == nullptr) return;
    /* The script's directory: everything before the last '/', or the root
     * itself for a script in the root; empty for a bare name, -c or no
     * script at all. */
    std::string dir;
    if (argc >= 1 && argv != nullptr && argv[0] != nullptr) {
        const char *s = argv[0];
        const char *slash = strrchr(s, '/');
        if (slash != nullptr) dir = slash == s ? std::string("/") : std::string(s, slash);
    }
    ObjRef entry(string_from_size(dir.data(), (int)dir.size()));
    if (!entry) Kv_Fatal("no mem for sys.path insertion");
    if (list_insert(path, 0, entry.get()) != 0) Kv_Fatal("sys.path.insert(0) failed");
}
