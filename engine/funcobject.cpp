/* Function objects.
 *
 * A function owns its code object, the globals of the module it was defined
 * in, its defaults tuple (null when it has none), its documentation object
 * and its name.  func_code always holds a code object and func_defaults a
 * tuple or null: the attribute stores check both. */
#include <string.h>

#include "engine/engine.h"
#include "objects/ref.h"

namespace {

// Builds function objects and gives them their attribute access, ordering, hashing and text form.
// Creation checks its inputs and copies references out of the code object; after that, attribute
// reads go through one member table, while stores are vetted first so that calls can rely on the
// field types. A store to the defaults ends in the same setter that native callers use. Comparison
// and hashing both draw on the code and the globals, so they have to be changed together.
KvFunctionObject *as_function(KvObject *o) {
    return (KvFunctionObject *)o;
}

void function_dealloc(KvObject *o) {
    KvFunctionObject *f = as_function(o);
    KV_XDECREF(f->func_code);
    KV_XDECREF(f->func_globals);
    KV_XDECREF(f->func_defaults);
    KV_XDECREF(f->func_doc);
    KV_XDECREF(f->func_name);
    kv_free(f);
}

// Two pairs of names share a field: func_name with __name__, and func_doc with __doc__. The
// writable flag on func_code and func_defaults does not mean unchecked, since function_setattr
// tests their values before this table is used.
KvMemberDef function_members[] = {
    {"func_code", KV_T_OBJECT, offsetof(KvFunctionObject, func_code), 0},
    {"func_globals", KV_T_OBJECT, offsetof(KvFunctionObject, func_globals), KV_READONLY},
    {"func_name", KV_T_OBJECT, offsetof(KvFunctionObject, func_name), KV_READONLY},
    {"__name__", KV_T_OBJECT, offsetof(KvFunctionObject, func_name), KV_READONLY},
    {"func_defaults", KV_T_OBJECT, offsetof(KvFunctionObject, func_defaults), 0},
    {"func_doc", KV_T_OBJECT, offsetof(KvFunctionObject, func_doc), 0},
    {"__doc__", KV_T_OBJECT, offsetof(KvFunctionObject, func_doc), 0},
    {nullptr, 0, 0, 0},
};

KvObject *function_getattr(KvObject *o, const char *name) {
    // In restricted mode the leading underscore decides: __name__ and __doc__ stay readable, while
    // func_name and func_doc are refused although they reach the same fields.
    if (name[0] != '_' && KvEval_InRestrictedMode()) {
        KvErr_RaiseText(KvExc_RuntimeError,
                        "function attributes not accessible in restricted mode");
        return nullptr;
    }
    return member_get((char *)o, function_members, name);
}

int function_setattr(KvObject *o, const char *name, KvObject *value) {
    if (KvEval_InRestrictedMode()) {
        KvErr_RaiseText(KvExc_RuntimeError, "function attributes not settable in restricted mode");
        return -1;
    }
    if (strcmp(name, "func_code") == 0) {
        // kv_frame_for_call skips the type checks of KvFrame_Create, so anything but a code object
        // must be stopped here. A frame already running holds its own reference to the old code.
        if (value == nullptr || !KvCode_Check(value)) {
            KvErr_RaiseText(KvExc_TypeError, "func_code must be set to a code object");
            return -1;
        }
    } else if (strcmp(name, "func_defaults") == 0) {
        if (value == nullptr || (value != Kv_None && !KvTuple_Check(value))) {
            KvErr_RaiseText(KvExc_TypeError, "func_defaults must be set to a tuple object");
            return -1;
        }
        // None passes the test above and is stored as null by the setter, which member_set would
        // not be told to do.
        return KvFunction_SetDefaults(o, value);
    }
    return member_set((char *)o, function_members, name, value);
}

KvObject *function_repr(KvObject *o) {
    KvFunctionObject *f = as_function(o);
    char buffer[200];
    // The name is cut to 100 characters, so the text fits the buffer however long the name is.
    if (f->func_name == Kv_None || !KvString_Check(f->func_name))
        snprintf(buffer, sizeof buffer, "<anonymous function at %lx>", (unsigned long)o);
    else
        snprintf(buffer, sizeof buffer, "<function %.100s at %lx>", KV_STRING_TEXT(f->func_name),
                 (unsigned long)o);
    return string_from_text(buffer);
}

// Never returns 0, so callers must rule out equal addresses first.
int address_order(const void *a, const void *b) {
    return (uintptr_t)a < (uintptr_t)b ? -1 : 1;
}

int function_compare(KvObject *v, KvObject *w) {
    KvFunctionObject *a = as_function(v), *b = as_function(w);
    if (a->func_globals != b->func_globals) return address_order(a->func_globals, b->func_globals);
    // Identical pointers, including two nulls, skip this step, so object_compare never receives a
    // null; a function without defaults sorts before one that has them. Name and documentation
    // play no part.
    if (a->func_defaults != b->func_defaults) {
        if (a->func_defaults == nullptr) return -1;
        if (b->func_defaults == nullptr) return 1;
        int c = object_compare(a->func_defaults, b->func_defaults);
        if (c != 0) return c;
    }
    return object_compare(a->func_code, b->func_code);
}

// Defaults are left out although comparison looks at them: functions differing only there share a
// hash, which is allowed.
KvHash function_hash(KvObject *o) {
    KvFunctionObject *f = as_function(o);
    KvHash h = object_hash(f->func_code);
    if (h == -1) return -1;
    uint64_t address = (uint64_t)(uintptr_t)f->func_globals;
    // Folds the upper half of the address into the lower: 0x100000002 gives 1 ^ 2 = 3, and with a
    // code hash of 5 the result is 6.
    uint32_t x = (uint32_t)h ^ (uint32_t)(address ^ (address >> 32));
    KvHash result = (KvHash)x;
    // -1 is the failure return, so a computed -1 is moved to -2.
    return result == -1 ? -2 : result;
}

bool check_function(KvObject *f) {
    if (f != nullptr && KvFunction_Check(f)) return true;
    KvErr_InternalMisuse();
    return false;
}

} // namespace

KvTypeObject KvFunction_Type = {
    KV_TYPE_HEAD.name = "function",
    .basic_size = sizeof(KvFunctionObject),
    .item_size = 0,
    .dealloc = function_dealloc,
    .getattr = function_getattr,
    .setattr = function_setattr,
    .compare = function_compare,
    .repr = function_repr,
    .hash = function_hash,
};

KvObject *KvFunction_Create(KvObject *code, KvObject *globals) {
    if (code == nullptr || !KvCode_Check(code) || globals == nullptr || !KvDict_Check(globals)) {
        KvErr_InternalMisuse();
        return nullptr;
    }
    KvFunctionObject *f = KV_NEW(KvFunctionObject, &KvFunction_Type);
    if (f == nullptr) return nullptr;
    KvCodeObject *co = (KvCodeObject *)code;
    KV_INCREF(code);
    f->func_code = code;
    KV_INCREF(globals);
    f->func_globals = globals;
    KV_INCREF(co->co_name);
    f->func_name = co->co_name;
    f->func_defaults = nullptr;
    KvObject *consts = co->co_consts;
    // The first constant serves as documentation only if it is a string: constants ("x", 0) give
    // "x", while (0, "x") or an empty tuple give None.
    KvObject *doc = KV_SIZE(consts) > 0 && KvString_Check(KV_TUPLE_ITEM(consts, 0))
                        ? KV_TUPLE_ITEM(consts, 0)
                        : Kv_None;
    KV_INCREF(doc);
    f->func_doc = doc;
    return (KvObject *)f;
}

int KvFunction_SetDefaults(KvObject *f, KvObject *defaults) {
    if (!check_function(f)) return -1;
    if (defaults == Kv_None) {
        defaults = nullptr;
    } else if (defaults == nullptr || !KvTuple_Check(defaults)) {
        KvErr_RaiseText(KvExc_SystemError, "non-tuple default args");
        return -1;
    }
    // The new tuple is counted and stored before the old one is released, so setting the same
    // tuple again cannot free it, and whatever the release triggers sees the new defaults.
    KvObject *old = as_function(f)->func_defaults;
    KV_XINCREF(defaults);
    as_function(f)->func_defaults = defaults;
    KV_XDECREF(old);
    return 0;
}

// The reference is borrowed: the caller must take its own to keep the code beyond the function's
// life or a later store to func_code.
KvObject *KvFunction_GetCode(KvObject *f) {
    return check_function(f) ? as_function(f)->func_code : nullptr;
}

KvObject *KvFunction_GetGlobals(KvObject *f) {
    return check_function(f) ? as_function(f)->func_globals : nullptr;
}

// Null has two meanings here: no defaults, with no error set by this call, or an argument that is
// not a function, with the misuse error set.
KvObject *KvFunction_GetDefaults(KvObject *f) {
    return check_function(f) ? as_function(f)->func_defaults : nullptr;
}
