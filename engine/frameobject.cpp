/* Frames.
 *
 * A frame owns its back link, code, namespaces, trace function, the three
 * saved handled-exception fields and the references in its slot area: the
 * f_nlocals fast-local slots followed by the value stack.  The value stack is
 * the evaluation loop's; it is empty whenever the loop is not running the
 * frame, so only the fast locals are released with the frame.
 *
 * Released frames keep their slot area and go on a free list linked through
 * f_back; creation reuses one, enlarging it when it has fewer slots than the
 * code needs and otherwise giving the surplus to the value stack. */
#include <string.h>

#include "engine/engine.h"
#include "objects/ref.h"

using kv::ObjRef;

KvFrameObject *kv_frame_free_list = nullptr;

namespace {

KvObject *builtins_name() {
    static KvObject *name;
    if (name == nullptr) name = string_intern_from_text("__builtins__");
    return name;
}

size_t frame_bytes(int slots) {
    return offsetof(KvFrameObject, f_localsplus) +
           (size_t)(slots > 0 ? slots : 1) * sizeof(KvObject *);
}

/* Releases what a frame holds; the frame itself stays allocated. */
void clear_frame(KvFrameObject *f) {
    for (int i = 0; i < f->f_nlocals; i++) {
        KvObject *o = f->f_localsplus[i];
        f->f_localsplus[i] = nullptr;
        KV_XDECREF(o);
    }
    KvObject *fields[] = {(KvObject *)f->f_code, f->f_builtins,     f->f_globals,
                          f->f_locals,           f->f_trace,        f->f_exc_type,
                          f->f_exc_value,        f->f_exc_traceback};
    f->f_code = nullptr;
    f->f_builtins = f->f_globals = f->f_locals = f->f_trace = nullptr;
    f->f_exc_type = f->f_exc_value = f->f_exc_traceback = nullptr;
    for (KvObject *o : fields)
        KV_XDECREF(o);
}

} // namespace

void kv_frame_dealloc(KvObject *o) {
    auto *f = (KvFrameObject *)o;
    KvFrameObject *back = f->f_back;
    f->f_back = nullptr;
    clear_frame(f);
    f->f_back = kv_frame_free_list;
    kv_frame_free_list = f;
    KV_XDECREF(back);
}

namespace {

KvMemberDef frame_members[] = {
    {"f_back", KV_T_OBJECT, offsetof(KvFrameObject, f_back), KV_READONLY},
    {"f_code", KV_T_OBJECT, offsetof(KvFrameObject, f_code), KV_READONLY},
    {"f_builtins", KV_T_OBJECT, offsetof(KvFrameObject, f_builtins), KV_READONLY},
    {"f_globals", KV_T_OBJECT, offsetof(KvFrameObject, f_globals), KV_READONLY},
    {"f_locals", KV_T_OBJECT, offsetof(KvFrameObject, f_locals), KV_READONLY},
    {"f_lasti", KV_T_INT, offsetof(KvFrameObject, f_lasti), KV_READONLY},
    {"f_lineno", KV_T_INT, offsetof(KvFrameObject, f_lineno), KV_READONLY},
    {"f_restricted", KV_T_INT, offsetof(KvFrameObject, f_restricted), KV_READONLY},
    {"f_trace", KV_T_OBJECT, offsetof(KvFrameObject, f_trace), 0},
    {"f_exc_type", KV_T_OBJECT, offsetof(KvFrameObject, f_exc_type), 0},
    {"f_exc_value", KV_T_OBJECT, offsetof(KvFrameObject, f_exc_value), 0},
    {"f_exc_traceback", KV_T_OBJECT, offsetof(KvFrameObject, f_exc_traceback), 0},
    {nullptr, 0, 0, 0},
};

KvObject *frame_getattr(KvObject *o, const char *name) {
    if (strcmp(name, "f_locals") == 0 && KvFrame_LocalsToDict((KvFrameObject *)o) < 0)
        return nullptr;
    return member_get((char *)o, frame_members, name);
}

int frame_setattr(KvObject *o, const char *name, KvObject *value) {
    return member_set((char *)o, frame_members, name, value);
}

/* The built-in namespace a new frame sees: the caller's when both share the
 * globals, else the dictionary named by globals["__builtins__"] (a module
 * stands for its dictionary).  Borrowed, or null. */
KvObject *find_builtins(KvFrameObject *back, KvObject *globals) {
    if (back != nullptr && back->f_globals == globals) return back->f_builtins;
    KvObject *b = dict_get_item(globals, builtins_name());
    if (b != nullptr && KvModule_Check(b)) b = module_get_dict(b);
    return b != nullptr && KvDict_Check(b) ? b : nullptr;
}

/* A frame with at least `slots` slots, from the free list or new. */
inline KvFrameObject *take_frame(int slots) {
    KvFrameObject *f = kv_frame_free_list;
    if (f == nullptr) {
        f = (KvFrameObject *)kv_malloc(frame_bytes(slots));
        if (f == nullptr) return (KvFrameObject *)KvErr_OutOfMemory();
        f->size = slots;
    } else {
        kv_frame_free_list = f->f_back;
        if (f->size < slots) {
            auto *bigger = (KvFrameObject *)kv_realloc(f, frame_bytes(slots));
            if (bigger == nullptr) {
                f->f_back = kv_frame_free_list;
                kv_frame_free_list = f;
                return (KvFrameObject *)KvErr_OutOfMemory();
            }
            f = bigger;
            f->size = slots;
        }
    }
    f->refcount = 1;
    f->type = &KvFrame_Type;
    return f;
}

} // namespace

KvTypeObject KvFrame_Type = {
    KV_TYPE_HEAD.name = "frame",
    .basic_size = (int)offsetof(KvFrameObject, f_localsplus),
    .item_size = (int)sizeof(KvObject *),
    .dealloc = kv_frame_dealloc,
    .getattr = frame_getattr,
    .setattr = frame_setattr,
};

KvFrameObject *KvFrame_Create(KvThreadState *tstate, KvCodeObject *code, KvObject *globals,
                              KvObject *locals) {
    KvFrameObject *back = tstate->frame;
    if (builtins_name() == nullptr) return nullptr;
    if ((back != nullptr && !KvFrame_Check(back)) || code == nullptr || !KvCode_Check(code) ||
        globals == nullptr || !KvDict_Check(globals) ||
        (locals != nullptr && !KvDict_Check(locals))) {
        KvErr_InternalMisuse();
        return nullptr;
    }
    KvObject *builtins = find_builtins(back, globals);
    ObjRef fresh_builtins;
    if (builtins == nullptr) {
        /* No built-ins reachable: the frame runs with a namespace that knows
         * only None. */
        fresh_builtins.reset(dict_new());
        if (!fresh_builtins || dict_set_item_string(fresh_builtins.get(), "None", Kv_None) < 0)
            return nullptr;
        builtins = fresh_builtins.get();
    }
    ObjRef fresh_locals;
    if (code->co_flags & FLAG_FRESH_NAMESPACE) {
        if (!(code->co_flags & FLAG_FAST_LOCALS)) {
            fresh_locals.reset(dict_new());
            if (!fresh_locals) return nullptr;
        }
        locals = fresh_locals.get();
    } else if (locals == nullptr) {
        locals = globals;
    }
    int slots = code->co_nlocals + code->co_stacksize;
    KvFrameObject *f = take_frame(slots);
    if (f == nullptr) return nullptr;
    KV_XINCREF(back);
    f->f_back = back;
    KV_INCREF(code);
    f->f_code = code;
    KV_INCREF(builtins);
    f->f_builtins = builtins;
    KV_INCREF(globals);
    f->f_globals = globals;
    KV_XINCREF(locals);
    f->f_locals = locals;
    f->f_trace = nullptr;
    f->f_exc_type = f->f_exc_value = f->f_exc_traceback = nullptr;
    f->f_tstate = tstate;
    f->f_lasti = 0;
    f->f_lineno = code->co_firstlineno;
    f->f_restricted = builtins != tstate->interp->builtins;
    f->f_iblock = 0;
    f->f_nlocals = code->co_nlocals;
    f->f_stacksize = f->size - code->co_nlocals;
    for (int i = 0; i < f->size; i++)
        f->f_localsplus[i] = nullptr;
    f->f_valuestack = f->f_localsplus + f->f_nlocals;
    return f;
}

KvFrameObject *kv_frame_for_call(KvThreadState *tstate, KvCodeObject *code, KvObject *globals) {
    KvFrameObject *back = tstate->frame;
    const int fast_function = FLAG_FRESH_NAMESPACE | FLAG_FAST_LOCALS;
    if (back == nullptr || back->f_globals != globals ||
        (code->co_flags & fast_function) != fast_function)
        return KvFrame_Create(tstate, code, globals, nullptr);
    /* The back frame is a frame and its built-ins are a dictionary; the
     * code and globals come from a function, whose attributes keep them a
     * code object and a dictionary. */
    KvFrameObject *f = take_frame(code->co_nlocals + code->co_stacksize);
    if (f == nullptr) return nullptr;
    kv_frame_fill_for_call(f, tstate, back, code, globals);
    f->f_locals = nullptr;
    f->f_trace = nullptr;
    f->f_exc_type = f->f_exc_value = f->f_exc_traceback = nullptr;
    return f;
}

void KvFrame_PushBlock(KvFrameObject *f, int type, int handler, int level) {
    if (f->f_iblock >= KV_MAX_BLOCKS) Kv_Fatal("XXX block stack overflow");
    KvTryBlock *b = &f->f_blockstack[f->f_iblock++];
    b->type = type;
    b->handler = handler;
    b->level = level;
}

KvTryBlock *KvFrame_PopBlock(KvFrameObject *f) {
    if (f->f_iblock <= 0) Kv_Fatal("XXX block stack underflow");
    return &f->f_blockstack[--f->f_iblock];
}

int KvFrame_LocalsToDict(KvFrameObject *f) {
    if (f == nullptr) return 0;
    /* An error pending on entry (a trace call in the middle of an
     * exception) is kept: it wins over a failure here. */
    KvObject *type, *value, *traceback;
    KvErr_Take(&type, &value, &traceback);
    int status = 0;
    if (f->f_locals == nullptr) f->f_locals = dict_new();
    KvObject *map = f->f_code->co_varnames;
    if (f->f_locals == nullptr) {
        status = -1;
    } else if (f->f_nlocals != 0 && KvDict_Check(f->f_locals) && KvTuple_Check(map)) {
        int n = KV_SIZE(map) < f->f_nlocals ? KV_SIZE(map) : f->f_nlocals;
        for (int j = n - 1; j >= 0 && status == 0; j--) {
            KvObject *key = KV_TUPLE_ITEM(map, j);
            KvObject *slot = f->f_localsplus[j];
            if (slot != nullptr)
                status = dict_set_item(f->f_locals, key, slot);
            else if (dict_get_item(f->f_locals, key) != nullptr)
                status = dict_del_item(f->f_locals, key);
        }
    }
    if (type != nullptr) {
        KvErr_Discard();
        KvErr_Put(type, value, traceback);
    }
    return status < 0 ? -1 : 0;
}

void KvFrame_DictToLocals(KvFrameObject *f, int clear) {
    if (f == nullptr || f->f_locals == nullptr) return;
    KvObject *map = f->f_code->co_varnames;
    if (f->f_nlocals == 0 || !KvDict_Check(f->f_locals) || !KvTuple_Check(map)) return;
    KvObject *type, *value, *traceback;
    KvErr_Take(&type, &value, &traceback);
    int n = KV_SIZE(map) < f->f_nlocals ? KV_SIZE(map) : f->f_nlocals;
    for (int j = n - 1; j >= 0; j--) {
        KvObject *found = dict_get_item(f->f_locals, KV_TUPLE_ITEM(map, j));
        if (found == nullptr) KvErr_Discard();
        if (found == nullptr && !clear) continue;
        KV_XINCREF(found);
        KvObject *old = f->f_localsplus[j];
        f->f_localsplus[j] = found;
        KV_XDECREF(old);
    }
    KvErr_Put(type, value, traceback);
}

void KvFrame_ClearFreeList(void) {
    while (kv_frame_free_list != nullptr) {
        KvFrameObject *f = kv_frame_free_list;
        kv_frame_free_list = f->f_back;
        kv_free(f);
    }
}
