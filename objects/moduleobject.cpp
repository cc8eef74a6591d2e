/* Module objects: a named namespace dictionary.
 *
 * A module owns its dictionary; functions defined in the module hold the
 * same dictionary as their globals, so the dictionary can outlive the
 * module.  That is why deallocation first clears the namespace (setting the
 * entries to None, in two passes), which breaks the cycles between the
 * module's functions and its globals. */
#include <stdio.h>
#include <string.h>

#include "kavra/kavra.h"
#include "objects/ref.h"

using kv::ObjRef;

KvObject *module_new(const char *name) {
    auto *m = KV_NEW(KvModuleObject, &KvModule_Type);
    if (m == nullptr) return nullptr;
    m->dict = nullptr;
    ObjRef module((KvObject *)m);
    ObjRef name_object(string_from_text(name));
    if (!name_object) return nullptr;
    m->dict = dict_new();
    if (m->dict == nullptr) return nullptr;
    if (dict_set_item_string(m->dict, "__name__", name_object.get()) < 0) return nullptr;
    if (dict_set_item_string(m->dict, "__doc__", Kv_None) < 0) return nullptr;
    return module.release();
}

KvObject *module_get_dict(KvObject *m) {
    if (m == nullptr || !KvModule_Check(m)) {
        KvErr_InternalMisuse();
        return nullptr;
    }
    return ((KvModuleObject *)m)->dict;
}

static char *module_text_entry(KvObject *m, const char *key, const char *missing) {
    if (m == nullptr || !KvModule_Check(m)) {
        KvErr_WrongArgument();
        return nullptr;
    }
    KvObject *d = ((KvModuleObject *)m)->dict;
    KvObject *v = d == nullptr ? nullptr : dict_get_item_string(d, key);
    if (v == nullptr || !KvString_Check(v)) {
        KvErr_RaiseText(KvExc_SystemError, missing);
        return nullptr;
    }
    return KV_STRING_TEXT(v);
}

char *module_get_name(KvObject *m) {
    return module_text_entry(m, "__name__", "nameless module");
}

char *module_get_filename(KvObject *m) {
    return module_text_entry(m, "__file__", "module filename missing");
}

/* One clearing pass over a snapshot of the keys, so that the stores (and any
 * destructors they run) cannot disturb the walk over the table. */
static void clear_pass(KvObject *d, int pass) {
    int n = dict_size(d);
    auto **keys = (KvObject **)kv_malloc(sizeof(KvObject *) * (size_t)(n > 0 ? n : 1));
    int count = 0;
    if (keys != nullptr) {
        int pos = 0;
        KvObject *key;
        while (count < n && dict_next(d, &pos, &key, nullptr)) {
            KV_INCREF(key);
            keys[count++] = key;
        }
    }
    auto selected = [pass](const char *s) {
        if (pass == 1) return s[0] == '_' && s[1] != '_';
        return strcmp(s, "__builtins__") != 0;
    };
    auto clear_one = [&](KvObject *key) {
        if (!KvString_Check(key)) return;
        const char *s = KV_STRING_TEXT(key);
        if (!selected(s)) return;
        KvObject *value = dict_get_item(d, key);
        if (value == nullptr || value == Kv_None) return;
        if (flag_verbose > 1) fprintf(stderr, "#   clear[%d] %s\n", pass, s);
        dict_set_item(d, key, Kv_None);
    };
    if (keys != nullptr) {
        for (int i = 0; i < count; i++) {
            clear_one(keys[i]);
            KV_DECREF(keys[i]);
        }
        kv_free(keys);
        return;
    }
    /* No memory for the snapshot: walk the table itself, best effort (a store
     * that resizes the table can reorder the entries still to come). */
    int pos = 0;
    KvObject *key;
    while (dict_next(d, &pos, &key, nullptr))
        clear_one(key);
}

void module_clear(KvObject *m) {
    if (m == nullptr || !KvModule_Check(m)) return;
    KvObject *d = ((KvModuleObject *)m)->dict;
    if (d == nullptr) return;
    KV_INCREF(d);
    clear_pass(d, 1);
    clear_pass(d, 2);
    KV_DECREF(d);
}

static void module_dealloc(KvObject *o) {
    auto *m = (KvModuleObject *)o;
    if (m->dict != nullptr) {
        module_clear(o);
        KV_DECREF(m->dict);
    }
    kv_free(o);
}

static KvObject *module_repr(KvObject *o) {
    const char *name = module_get_name(o);
    if (name == nullptr) {
        KvErr_Discard();
        name = "?";
    }
    char buffer[400];
    const char *file = module_get_filename(o);
    if (file == nullptr) {
        KvErr_Discard();
        snprintf(buffer, sizeof buffer, "<module '%.80s' (built-in)>", name);
    } else {
        snprintf(buffer, sizeof buffer, "<module '%.80s' from '%.255s'>", name, file);
    }
    return string_from_text(buffer);
}

static KvObject *module_getattr(KvObject *o, const char *name) {
    auto *m = (KvModuleObject *)o;
    if (strcmp(name, "__dict__") == 0) {
        KV_INCREF(m->dict);
        return m->dict;
    }
    KvObject *v = dict_get_item_string(m->dict, name);
    if (v == nullptr) {
        if (KvErr_Pending() == nullptr) KvErr_RaiseText(KvExc_AttributeError, name);
        return nullptr;
    }
    KV_INCREF(v);
    return v;
}

static int module_setattr(KvObject *o, const char *name, KvObject *v) {
    auto *m = (KvModuleObject *)o;
    if (strcmp(name, "__dict__") == 0) {
        KvErr_RaiseText(KvExc_TypeError, "read-only special attribute");
        return -1;
    }
    if (v != nullptr) return dict_set_item_string(m->dict, name, v);
    if (dict_del_item_string(m->dict, name) < 0) {
        if (KvErr_PendingMatches(KvExc_KeyError))
            KvErr_RaiseText(KvExc_AttributeError, "delete non-existing module attribute");
        return -1;
    }
    return 0;
}

// clang-format off
KvTypeObject KvModule_Type = {
    KV_TYPE_HEAD
    .name = "module",
    .basic_size = sizeof(KvModuleObject),
    .item_size = 0,
    .dealloc = module_dealloc,
    .getattr = module_getattr,
    .setattr = module_setattr,
    .repr = module_repr,
};
// clang-format on
