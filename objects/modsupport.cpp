/* Method tables, member tables and module creation.
 *
 * Method and member tables are static arrays owned by the native code that
 * defines them; the objects made from them (built-in methods, member
 * values) keep pointers into the tables, never copies.  A module created by
 * init_module is owned by the module table; init_module hands it out
 * borrowed. */
#include <stdio.h>
#include <string.h>

#include "kavra/kavra.h"
#include "objects/ref.h"

using kv::ObjRef;

// Builds modules from native method tables and answers attribute reads and writes that are
// described by tables. Method lookup walks a chain of tables and wraps the matching entry as a
// built-in bound to self; member lookup finds an entry by name, then reads or writes the native
// field at its byte offset. A table ends at the entry whose name is null. Failures set the error
// indicator and return null or -1.
const char *kv_package_context = nullptr;

KvObject *init_module(const char *name, KvMethodDef *methods, const char *doc, KvObject *self,
                      int api_version) {
    if (api_version != KV_API_VERSION)
        fprintf(stderr,
                "WARNING: Kavra C API version mismatch for module %s:\n"
                "  This Kavra has API version %d, module %s has version %d.\n",
                name, KV_API_VERSION, name, api_version);
    // Lets a submodule that knows only its short name register under its full one: with context
    // "pkg.mod" and name "mod", the module becomes "pkg.mod". The context is cleared on a match so
    // that a later init_module call cannot take it; without a match it stays set.
    if (kv_package_context != nullptr) {
        const char *dot = strrchr(kv_package_context, '.');
        if (dot != nullptr && strcmp(dot + 1, name) == 0) {
            name = kv_package_context;
            kv_package_context = nullptr;
        }
    }
    KvObject *m = KvImport_EnsureModule(name);
    if (m == nullptr) return nullptr;
    KvObject *d = module_get_dict(m);
    // A null table is allowed and adds nothing. On failure m is not released, since it is
    // borrowed, and entries stored so far stay in its dictionary.
    for (KvMethodDef *ml = methods; ml != nullptr && ml->name != nullptr; ml++) {
        ObjRef f(builtin_new(ml, self));
        if (!f || dict_set_item_string(d, ml->name, f.get()) < 0) return nullptr;
    }
    if (doc != nullptr) {
        ObjRef text(string_from_text(doc));
        if (!text || dict_set_item_string(d, "__doc__", text.get()) < 0) return nullptr;
    }
    return m;
}

/* ---- method lookup ------------------------------------------------------- */

static KvObject *method_names(KvMethodChain *chain) {
    // The list is created at its final size, so entries are counted first; tables of 2 and 3
    // methods give n = 5. Both walks must stop on the same conditions, or slots would be left
    // unset or overrun.
    int n = 0;
    for (KvMethodChain *c = chain; c != nullptr; c = c->link)
        for (KvMethodDef *ml = c->methods; ml != nullptr && ml->name != nullptr; ml++)
            n++;
    ObjRef list(list_new(n));
    if (!list) return nullptr;
    int i = 0;
    for (KvMethodChain *c = chain; c != nullptr; c = c->link) {
        for (KvMethodDef *ml = c->methods; ml != nullptr && ml->name != nullptr; ml++) {
            KvObject *name = string_from_text(ml->name);
            if (name == nullptr) {
                /* Keep the list releasable: fill what is left with None. */
                for (; i < n; i++) {
                    KV_INCREF(Kv_None);
                    KV_LIST_SET(list.get(), i, Kv_None);
                }
                return nullptr;
            }
            KV_LIST_SET(list.get(), i++, name);
        }
    }
    if (list_sort(list.get()) < 0) return nullptr;
    return list.release();
}

// The two special names are answered before the tables are searched. "__doc__" falls through to
// the tables when self is null or its type has no doc.
KvObject *find_method_in_chain(KvMethodChain *chain, KvObject *self, const char *name) {
    if (name[0] == '_' && name[1] == '_') {
        if (strcmp(name, "__methods__") == 0) return method_names(chain);
        if (strcmp(name, "__doc__") == 0 && self != nullptr) {
            const char *doc = KV_TYPE(self)->doc;
            if (doc != nullptr) return string_from_text(doc);
        }
    }
    // The first match wins, so a table earlier in the chain hides same-named methods in later
    // ones.
    for (KvMethodChain *c = chain; c != nullptr; c = c->link)
        for (KvMethodDef *ml = c->methods; ml != nullptr && ml->name != nullptr; ml++)
            if (ml->name[0] == name[0] && strcmp(name, ml->name) == 0) return builtin_new(ml, self);
    KvErr_RaiseText(KvExc_AttributeError, name);
    return nullptr;
}

KvObject *find_method(KvMethodDef *methods, KvObject *self, const char *name) {
    // The chain link can live on the stack because the built-in is made from the table entry, not
    // from the link.
    KvMethodChain chain = {methods, nullptr};
    return find_method_in_chain(&chain, self, name);
}

/* ---- member tables ------------------------------------------------------- */

static KvObject *member_names(KvMemberDef *members) {
    int n = 0;
    // Unlike a method table, members must not be null here: its first entry is read
    // unconditionally.
    for (KvMemberDef *l = members; l->name != nullptr; l++)
        n++;
    ObjRef list(list_new(n));
    if (!list) return nullptr;
    for (int i = 0; i < n; i++) {
        KvObject *name = string_from_text(members[i].name);
        if (name == nullptr) {
            // Slots below i already hold names; the rest get None, each with its own reference, so
            // the list can be released.
            for (; i < n; i++) {
                KV_INCREF(Kv_None);
                KV_LIST_SET(list.get(), i, Kv_None);
            }
            return nullptr;
        }
        KV_LIST_SET(list.get(), i, name);
    }
    if (list_sort(list.get()) < 0) return nullptr;
    return list.release();
}

static KvMemberDef *find_member(KvMemberDef *members, const char *name) {
    for (KvMemberDef *l = members; l->name != nullptr; l++)
        if (strcmp(l->name, name) == 0) return l;
    KvErr_RaiseText(KvExc_AttributeError, name);
    return nullptr;
}

static KvObject *new_none() {
    KV_INCREF(Kv_None);
    return Kv_None;
}

/* An unsigned native value as an int when it fits, else as a long integer,
 * so that no value reads back with the wrong sign. */
static KvObject *unsigned_value(uint32_t v) {
    // 2147483647 still comes back as an int; 2147483648 becomes a long integer.
    if (v <= (uint32_t)INT32_MAX) return int_from_long((int32_t)v);
    return long_from_unsigned_long(v);
}

KvObject *member_get(char *addr, KvMemberDef *members, const char *name) {
    if (strcmp(name, "__members__") == 0) return member_names(members);
    KvMemberDef *l = find_member(members, name);
    if (l == nullptr) return nullptr;
    char *field = addr + l->offset;
    switch (l->type) {
    case KV_T_SHORT: return int_from_long(*(short *)field);
    case KV_T_INT: return int_from_long(*(int *)field);
    case KV_T_LONG: return int_from_long(*(int32_t *)field);
    case KV_T_FLOAT: return float_from_double(*(float *)field);
    case KV_T_DOUBLE: return float_from_double(*(double *)field);
    case KV_T_STRING: {
        const char *text = *(char **)field;
        return text == nullptr ? new_none() : string_from_text(text);
    }
    case KV_T_OBJECT: {
        KvObject *o = *(KvObject **)field;
        if (o == nullptr) return new_none();
        // The structure keeps its own reference, so the caller needs a separate one.
        KV_INCREF(o);
        return o;
    }
    case KV_T_CHAR: return string_from_size(field, 1);
    case KV_T_BYTE: return int_from_long(*(signed char *)field);
    case KV_T_UBYTE: return int_from_long(*(unsigned char *)field);
    case KV_T_USHORT: return int_from_long(*(unsigned short *)field);
    case KV_T_UINT: return unsigned_value(*(unsigned int *)field);
    // Gives a long integer even for small values, unlike KV_T_UINT, which uses an int when the
    // value fits.
    case KV_T_ULONG: return long_from_unsigned_long(*(uint32_t *)field);
    // The characters sit inside the structure itself, so the field's address is the text;
    // KV_T_STRING stores a pointer to follow.
    case KV_T_STRING_INPLACE: return string_from_text(field);
    default: KvErr_RaiseText(KvExc_SystemError, "bad memberlist type"); return nullptr;
    }
}

int member_set(char *addr, KvMemberDef *members, const char *name, KvObject *v) {
    KvMemberDef *l = find_member(members, name);
    if (l == nullptr) return -1;
    // String members are read-only whatever their flags say.
    if (l->flags != 0 || l->type == KV_T_STRING) {
        KvErr_RaiseText(KvExc_TypeError, "readonly attribute");
        return -1;
    }
    // A null v means delete, which only object members support. Past this check v can be null only
    // for KV_T_OBJECT, so the other cases may inspect it freely.
    if (v == nullptr && l->type != KV_T_OBJECT) {
        KvErr_RaiseText(KvExc_TypeError, "can't delete numeric/char attribute");
        return -1;
    }
    if (l->type < 0 || l->type > KV_T_ULONG) {
        KvErr_RaiseText(KvExc_SystemError, "bad memberlist type");
        return -1;
    }
    char *field = addr + l->offset;
    switch (l->type) {
    case KV_T_OBJECT: {
        KvObject *old = *(KvObject **)field;
        // Take the new reference first, in case v is the old value and the field holds its last
        // reference. The old value is released only after the store, because its deallocation may
        // run code that reads this field. A null v empties the field, which then reads as None.
        KV_XINCREF(v);
        *(KvObject **)field = v;
        KV_XDECREF(old);
        return 0;
    }
    case KV_T_CHAR:
        if (!KvString_Check(v) || KV_STRING_SIZE(v) != 1) return KvErr_WrongArgument(), -1;
        *field = KV_STRING_TEXT(v)[0];
        return 0;
    case KV_T_FLOAT:
    case KV_T_DOUBLE: {
        double d;
        // Ints are accepted too, so 3 is stored as 3.0; long integers are refused.
        if (KvInt_Check(v))
            d = (double)KV_INT_VALUE(v);
        else if (KvFloat_Check(v))
            d = KV_FLOAT_VALUE(v);
        else
            return KvErr_WrongArgument(), -1;
        if (l->type == KV_T_FLOAT)
            *(float *)field = (float)d;
        else
            *(double *)field = d;
        return 0;
    }
    case KV_T_ULONG: {
        uint32_t u;
        if (KvInt_Check(v)) {
            // A negative int wraps: -1 is stored as 4294967295.
            u = (uint32_t)KV_INT_VALUE(v);
        } else if (KvLong_Check(v)) {
            u = long_as_unsigned_long(v);
            // 4294967295 is both a valid result and the error marker, so only a pending error
            // tells them apart.
            if (u == (uint32_t)-1 && KvErr_Pending() != nullptr) return -1;
        } else {
            return KvErr_WrongArgument(), -1;
        }
        *(uint32_t *)field = u;
        return 0;
    }
    default: break;
    }
    // The remaining types are integer fields and take only an int, not a long integer.
    if (!KvInt_Check(v)) return KvErr_WrongArgument(), -1;
    int32_t value = KV_INT_VALUE(v);
    switch (l->type) {
    case KV_T_SHORT: *(short *)field = (short)value; break;
    case KV_T_INT: *(int *)field = (int)value; break;
    case KV_T_LONG: *(int32_t *)field = value; break;
    case KV_T_BYTE: *(signed char *)field = (signed char)value; break;
    case KV_T_UBYTE: *(unsigned char *)field = (unsigned char)value; break;
    case KV_T_USHORT: *(unsigned short *)field = (unsigned short)value; break;
    case KV_T_UINT: *(unsigned int *)field = (unsigned int)value; break;
    default: break;
    }
    return 0;
}
