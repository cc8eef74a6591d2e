/* The built-in exception objects in their string-based form.
 *
 * Every part raises through the global references KvExc_<Name>.  In the
 * string-based form a leaf is a string holding its name and a group is a
 * tuple of its members, so that matching (identity for strings, recursion
 * through tuples) catches the same errors as the class hierarchy would. */
#include <initializer_list>

#include "kavra/kavra.h"

#define KV_DEFINE_EXCEPTION(name, leaf) KvObject *KvExc_##name = nullptr;
KV_EXCEPTION_LIST(KV_DEFINE_EXCEPTION)
#undef KV_DEFINE_EXCEPTION

KvObject *KvExc_MemoryErrorInstance = nullptr;

namespace {

struct ExceptionRow {
    const char *name;
    KvObject **slot;
    bool leaf;
};

#define KV_EXCEPTION_ROW(name, leaf) {#name, &KvExc_##name, leaf != 0},
const ExceptionRow exception_rows[] = {KV_EXCEPTION_LIST(KV_EXCEPTION_ROW)};
#undef KV_EXCEPTION_ROW

KvObject *make_group(std::initializer_list<KvObject *> members) {
    KvObject *t = tuple_new((int)members.size());
    if (t == nullptr) return nullptr;
    int i = 0;
    for (KvObject *m : members) {
        KV_INCREF(m);
        KV_TUPLE_SET(t, i++, m);
    }
    return t;
}

/* StandardError holds every row from ArithmeticError on except SystemExit. */
KvObject *make_standard_error() {
    int n = 0;
    bool counting = false;
    for (const ExceptionRow &row : exception_rows) {
        if (row.slot == &KvExc_ArithmeticError) counting = true;
        if (counting && row.slot != &KvExc_SystemExit) n++;
    }
    KvObject *t = tuple_new(n);
    if (t == nullptr) return nullptr;
    int i = 0;
    counting = false;
    for (const ExceptionRow &row : exception_rows) {
        if (row.slot == &KvExc_ArithmeticError) counting = true;
        if (!counting || row.slot == &KvExc_SystemExit) continue;
        KV_INCREF(*row.slot);
        KV_TUPLE_SET(t, i++, *row.slot);
    }
    return t;
}

} // namespace

int kv_exceptions_init_strings(void) {
    for (const ExceptionRow &row : exception_rows) {
        if (!row.leaf) continue;
        KvObject *s = string_from_text(row.name);
        if (s == nullptr) return -1;
        KV_XDECREF(*row.slot);
        *row.slot = s;
    }
    KvObject *arithmetic =
        make_group({KvExc_OverflowError, KvExc_ZeroDivisionError, KvExc_FloatingPointError});
    if (arithmetic == nullptr) return -1;
    KV_XDECREF(KvExc_ArithmeticError);
    KvExc_ArithmeticError = arithmetic;
    KvObject *lookup = make_group({KvExc_IndexError, KvExc_KeyError});
    if (lookup == nullptr) return -1;
    KV_XDECREF(KvExc_LookupError);
    KvExc_LookupError = lookup;
    KvObject *environment = make_group({KvExc_IOError, KvExc_OSError});
    if (environment == nullptr) return -1;
    KV_XDECREF(KvExc_EnvironmentError);
    KvExc_EnvironmentError = environment;
    KvObject *standard = make_standard_error();
    if (standard == nullptr) return -1;
    KV_XDECREF(KvExc_StandardError);
    KvExc_StandardError = standard;
    KvObject *exception = make_group({KvExc_SystemExit, KvExc_StandardError});
    if (exception == nullptr) return -1;
    KV_XDECREF(KvExc_Exception);
    KvExc_Exception = exception;
    return 0;
}

void kv_exceptions_fini(void) {
    for (const ExceptionRow &row : exception_rows) {
        KvObject *old = *row.slot;
        *row.slot = nullptr;
        KV_XDECREF(old);
    }
    KvObject *instance = KvExc_MemoryErrorInstance;
    KvExc_MemoryErrorInstance = nullptr;
    KV_XDECREF(instance);
}
