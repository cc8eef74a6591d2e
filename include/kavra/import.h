/* The import system: the module table, the search along sys.path, loading of
 * source, compiled, built-in, frozen and dynamically loaded modules, and the
 * tables of built-in and frozen modules. */
#ifndef KAVRA_IMPORT_H
#define KAVRA_IMPORT_H

#include <stdio.h>
#include "kavra/object.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Module type codes: what the search found (also the constants of `imp`). */
#define SEARCH_ERROR 0
#define KV_SOURCE 1
#define KV_COMPILED 2
#define C_EXTENSION 3
#define KV_RESOURCE 4
#define PKG_DIRECTORY 5
#define C_BUILTIN 6
#define KV_FROZEN 7
#define KV_CODERESOURCE 8

/* The module table (sys.modules), borrowed; fatal when there is none. */
KvObject *KvImport_GetModuleDict(void);
/* The module registered under the name, created and registered when there is
 * none or the entry is not a module; borrowed, or null with the error set. */
KvObject *KvImport_EnsureModule(const char *name);
/* Runs code as the body of the module of the name (registered first);
 * pathname (or null) becomes __file__.  New reference or null. */
KvObject *KvImport_ExecCodeAsModule(const char *name, KvObject *code, const char *pathname);
/* The simple import of native code: a dotted name gives its last module. */
KvObject *KvImport_ImportByName(const char *name);
/* The full import behind __import__. */
KvObject *KvImport_Import(const char *name, KvObject *globals, KvObject *locals,
                          KvObject *fromlist);
KvObject *KvImport_Reload(KvObject *m);
long KvImport_Magic(void);

/* Extension copies: a module's dictionary as it was right after its
 * initialisation, kept under a key (library file or module name) so that the
 * module can be made again without initialising it twice. */
KvObject *_KvImport_FixupExtension(const char *name, const char *key);
KvObject *KvImport_ReuseExtension(const char *name, const char *key);

void KvImport_Init(void);
/* Releases the extension copies. */
void KvImport_Fini(void);
/* Shut-down: clears every module in the fixed order and releases the table. */
void KvImport_ClearModules(void);

/* ---- built-in modules ------------------------------------------------- */

/* One row of the built-in module table; a row without name ends a table, a
 * row without function is built in but cannot be initialised again. */
typedef struct KvBuiltinModule {
    const char *name;
    void (*initfunc)(void);
} KvBuiltinModule;

/* The current table, ended by a row without name. */
extern KvBuiltinModule *KvImport_Builtins;
/* Appends the rows of a table (ended by a row without name); 0, or -1 when
 * the table cannot grow (the old one stays in use). */
int KvImport_AppendBuiltins(const KvBuiltinModule *table);
/* 1 initialised, 0 no such built-in module, -1 error. */
int KvImport_InitBuiltin(const char *name);

/* ---- frozen modules --------------------------------------------------- */

/* Marshalled code held in the executable; a negative size marks a package
 * (the byte count is its absolute value). */
typedef struct KvFrozenModule {
    const char *name;
    const unsigned char *code;
    int size;
} KvFrozenModule;

extern const KvFrozenModule *KvImport_FrozenModules;
const KvFrozenModule *KvImport_FindFrozen(const char *name);
/* 1 imported, 0 not frozen, -1 error. */
int KvImport_ImportFrozen(const char *name);
/* The code object of a frozen module without running it, or null with
 * ImportError "No such frozen object named %.200s". */
KvObject *KvImport_GetFrozenObject(const char *name);

/* ---- extension libraries ---------------------------------------------- */

/* Loads the library at pathname and runs its initialisation function; fp
 * (the stream the search opened, or null) is not used.  New reference. */
KvObject *KvImport_LoadExtension(const char *name, const char *pathname, FILE *fp);

/* Creates the `imp` module. */
void initimp(void);

#ifdef __cplusplus
}
#endif

#endif
