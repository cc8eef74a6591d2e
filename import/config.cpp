/* The built-in module table: the modules compiled into this executable, each
 * with the function that creates it, in table order.  Rows without function
 * are made by the start-up itself and cannot be initialised again.  The
 * table only grows (KvImport_AppendBuiltins); the first growth moves it from
 * the static array to a heap block owned here for the life of the process. */
#include <string.h>

#include "kavra/import.h"
#include "kavra/kavra.h"
#include "kavra/marshal.h"

/* Initialisation functions of the compiled-in modules, one per row below. */
extern "C" void initarray(void);
extern "C" void initaudioop(void);
extern "C" void initbinascii(void);
extern "C" void initcmath(void);
extern "C" void initerrno(void);
extern "C" void initimageop(void);
extern "C" void initmath(void);
extern "C" void initmd5(void);
extern "C" void initnew(void);
extern "C" void initnt(void);
extern "C" void initoperator(void);
extern "C" void initregex(void);
extern "C" void initrgbimg(void);
extern "C" void initrotor(void);
extern "C" void signals_init(void);
extern "C" void initsha(void);
extern "C" void init_socket(void);
extern "C" void initselect(void);
extern "C" void initsoundex(void);
extern "C" void initstrop(void);
extern "C" void initstruct(void);
extern "C" void inittime(void);
extern "C" void initcStringIO(void);
extern "C" void initcPickle(void);
extern "C" void initpcre(void);

namespace {

/* One row per line, in table order; a module joins by adding its row (and
 * its function's declaration above) where the order puts it. */
// clang-format off
KvBuiltinModule initial_table[] = {
    {"array", initarray},
    {"audioop", initaudioop},
    {"binascii", initbinascii},
    {"cmath", initcmath},
    {"errno", initerrno},
    {"imageop", initimageop},
    {"math", initmath},
    {"md5", initmd5},
    {"new", initnew},
    {"nt", initnt},
    {"operator", initoperator},
    {"regex", initregex},
    {"rgbimg", initrgbimg},
    {"rotor", initrotor},
    {"signal", signals_init},
    {"sha", initsha},
    {"_socket", init_socket},
    {"select", initselect},
    {"soundex", initsoundex},
    {"strop", initstrop},
    {"struct", initstruct},
    {"time", inittime},
    {"cStringIO", initcStringIO},
    {"cPickle", initcPickle},
    {"pcre", initpcre},
    {"marshal", initmarshal},
    {"imp", initimp},
    {"__main__", nullptr},
    {"__builtin__", nullptr},
    {"sys", nullptr},
    {nullptr, nullptr},
};
// clang-format on

KvBuiltinModule *heap_table = nullptr;

int table_length(const KvBuiltinModule *t) {
    int n = 0;
    while (t[n].name != nullptr)
        n++;
    return n;
}

} // namespace

KvBuiltinModule *KvImport_Builtins = initial_table;

int KvImport_AppendBuiltins(const KvBuiltinModule *table) {
    int added = table_length(table);
    if (added == 0) return 0;
    int old = table_length(KvImport_Builtins);
    size_t bytes = sizeof(KvBuiltinModule) * (size_t)(old + added + 1);
    KvBuiltinModule *grown = (KvBuiltinModule *)kv_realloc(heap_table, bytes);
    if (grown == nullptr) return -1;
    if (heap_table == nullptr)
        memcpy(grown, KvImport_Builtins, sizeof(KvBuiltinModule) * (size_t)old);
    memcpy(grown + old, table, sizeof(KvBuiltinModule) * (size_t)(added + 1));
    heap_table = grown;
    KvImport_Builtins = grown;
    return 0;
}

int KvImport_InitBuiltin(const char *name) {
    KvBuiltinModule *p = KvImport_Builtins;
    while (p->name != nullptr && strcmp(name, p->name) != 0)
        p++;
    /* A module the start-up made (no function) is never made again, not even
     * from its copy. */
    if (p->name != nullptr && p->initfunc == nullptr) {
        KvErr_RaiseFormatted(KvExc_ImportError, "Cannot re-init internal module %.200s", name);
        return -1;
    }
    if (KvImport_ReuseExtension(name, name) != nullptr) return 1;
    if (KvErr_Pending() != nullptr) return -1;
    if (p->name == nullptr) return 0;
    if (flag_verbose) KvSys_WriteStderr("import %s # builtin\n", name);
    p->initfunc();
    if (KvErr_Pending() != nullptr) return -1;
    if (_KvImport_FixupExtension(name, name) == nullptr) return -1;
    return 1;
}
