/* The frozen modules: marshalled code objects held in the executable's data,
 * imported like modules found on the path.  A negative size marks a
 * package, whose __path__ is the string of its own name, so that its
 * submodules are looked up in the frozen table as "package.name". */
#include <stdlib.h>
#include <string.h>

#include "kavra/import.h"
#include "kavra/kavra.h"
#include "kavra/marshal.h"
#include "objects/ref.h"

using kv::ObjRef;

namespace {

/* The module body `print "Hello world..."` as one code object: no
 * arguments or locals, stack size 1; LINE_NUMBER 0, LINE_NUMBER 1,
 * CONST_LOAD 0, PRINT_VALUE, PRINT_EOL, CONST_LOAD 1, FRAME_RETURN; the
 * constants ("Hello world...", None); file name "hello.kv", name "?", first
 * line 1, empty line table.  90 bytes. */
// clang-format off
const unsigned char hello_code[] = {
    'c', 0, 0, 0, 0, 1, 0, 0, 0,
    's', 15, 0, 0, 0,
    127, 0, 0, 127, 1, 0, 100, 0, 0, 71, 72, 100, 1, 0, 83,
    '(', 2, 0, 0, 0,
    's', 14, 0, 0, 0, 'H', 'e', 'l', 'l', 'o', ' ', 'w', 'o', 'r', 'l', 'd', '.', '.', '.',
    'N',
    '(', 0, 0, 0, 0,
    '(', 0, 0, 0, 0,
    's', 8, 0, 0, 0, 'h', 'e', 'l', 'l', 'o', '.', 'k', 'v',
    's', 1, 0, 0, 0, '?',
    1, 0,
    's', 0, 0, 0, 0,
};
// clang-format on
static_assert(sizeof hello_code == 90, "the frozen hello module is 90 bytes");

const KvFrozenModule frozen_table[] = {
    {"__hello__", hello_code, (int)sizeof hello_code},
    {"__phello__", hello_code, -(int)sizeof hello_code},
    {"__phello__.spam", hello_code, (int)sizeof hello_code},
    {nullptr, nullptr, 0},
};

/* Reads the code of an entry: a new reference or null. */
KvObject *read_code(const KvFrozenModule *p) {
    return KvMarshal_ReadFromBytes((const char *)p->code, labs((long)p->size));
}

} // namespace

const KvFrozenModule *KvImport_FrozenModules = frozen_table;

const KvFrozenModule *KvImport_FindFrozen(const char *name) {
    for (const KvFrozenModule *p = KvImport_FrozenModules; p->name != nullptr; p++)
        if (strcmp(p->name, name) == 0) return p;
    return nullptr;
}

KvObject *KvImport_GetFrozenObject(const char *name) {
    const KvFrozenModule *p = KvImport_FindFrozen(name);
    if (p == nullptr)
        return KvErr_RaiseFormatted(KvExc_ImportError, "No such frozen object named %.200s", name);
    return read_code(p);
}

int KvImport_ImportFrozen(const char *name) {
    const KvFrozenModule *p = KvImport_FindFrozen(name);
    if (p == nullptr) return 0;
    bool package = p->size < 0;
    if (flag_verbose) KvSys_WriteStderr("import %s # frozen%s\n", name, package ? " package" : "");
    ObjRef code(read_code(p));
    if (!code) return -1;
    if (!KvCode_Check(code.get())) {
        KvErr_RaiseFormatted(KvExc_TypeError, "frozen object %.200s is not a code object", name);
        return -1;
    }
    if (package) {
        KvObject *m = KvImport_EnsureModule(name);
        if (m == nullptr) return -1;
        ObjRef path(string_intern_from_text(name));
        if (!path || dict_set_item_string(module_get_dict(m), "__path__", path.get()) < 0)
            return -1;
    }
    ObjRef m(KvImport_ExecCodeAsModule(name, code.get(), "<frozen>"));
    return m ? 1 : -1;
}
