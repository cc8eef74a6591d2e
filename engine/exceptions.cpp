/* Exceptions as the evaluation loop sees them: normalisation of class-based
 * exceptions, the raise statement, the handled exception behind sys.exc_*
 * and the creation of exception classes for extension modules.
 *
 * The thread's handled triple (exc_type, exc_value, exc_traceback) holds
 * counted references; a frame that replaced it keeps the previous triple in
 * its f_exc_* fields until it ends, when the previous triple comes back. */
#include <string.h>

#include "engine/engine.h"
#include "objects/ref.h"

using kv::ObjRef;

namespace {

/* Normalising can fail into another exception that needs normalising; a
 * class whose construction always fails must not loop for ever. */
constexpr int kNormaliseRounds = 32;

bool is_instance_of(KvObject *o, KvObject *cls) {
    return KvInstance_Check(o) && KvClass_Derives(((KvInstanceObject *)o)->instance_class, cls);
}

/* The constructor arguments for an exception value: () for None, the
 * value itself for a tuple, else (value). */
KvObject *constructor_args(KvObject *value) {
    if (value == Kv_None) return tuple_new(0);
    if (KvTuple_Check(value)) {
        KV_INCREF(value);
        return value;
    }
    KvObject *args = tuple_new(1);
    if (args == nullptr) return nullptr;
    KV_INCREF(value);
    KV_TUPLE_SET(args, 0, value);
    return args;
}

/* sys.exc_type, sys.exc_value and sys.exc_traceback; nothing when there is
 * no sys module yet.  A failure to store is dropped: it must not turn into
 * an exception of its own while a handler starts or a frame ends. */
void set_sys_exception(KvObject *type, KvObject *value, KvObject *traceback) {
    KvThreadState *tstate = KvThreadState_Get();
    if (tstate->interp->sysdict == nullptr) return;
    KvObject *saved_type, *saved_value, *saved_traceback;
    KvErr_Take(&saved_type, &saved_value, &saved_traceback);
    static const char *const names[3] = {"exc_type", "exc_value", "exc_traceback"};
    /* The interned names, made on first use and kept for the process
     * (handlers start often; the names need not be made each time). */
    static KvObject *keys[3];
    KvObject *values[3] = {type, value, traceback};
    for (int i = 0; i < 3; i++) {
        if (keys[i] == nullptr && (keys[i] = string_intern_from_text(names[i])) == nullptr)
            KvErr_Discard();
        KvObject *v = values[i] != nullptr ? values[i] : Kv_None;
        int status = keys[i] != nullptr ? dict_set_item(tstate->interp->sysdict, keys[i], v)
                                        : KvSys_SetObject(names[i], v);
        if (status < 0) KvErr_Discard();
    }
    KvErr_Put(saved_type, saved_value, saved_traceback);
}

void replace(KvObject **slot, KvObject *value) {
    KvObject *old = *slot;
    KV_XINCREF(value);
    *slot = value;
    KV_XDECREF(old);
}

int raise_type_error(KvObject *type, KvObject *value, KvObject *traceback, const char *message) {
    KV_XDECREF(type);
    KV_XDECREF(value);
    KV_XDECREF(traceback);
    KvErr_RaiseText(KvExc_TypeError, message);
    return UNWIND_EXCEPTION;
}

} // namespace

void KvErr_Normalise(KvObject **ptype, KvObject **pvalue, KvObject **ptraceback) {
    for (int round = 0; round < kNormaliseRounds; round++) {
        KvObject *type = *ptype;
        if (*pvalue == nullptr) {
            KV_INCREF(Kv_None);
            *pvalue = Kv_None;
        }
        if (type == nullptr || !KvClass_Check(type)) return;
        KvObject *value = *pvalue;
        if (is_instance_of(value, type)) {
            KvObject *cls = ((KvInstanceObject *)value)->instance_class;
            if (cls != type) replace(ptype, cls);
            return;
        }
        ObjRef args(constructor_args(value));
        ObjRef instance(args ? KvEval_CallObject(type, args.get()) : nullptr);
        if (instance) {
            KvObject *old = *pvalue;
            *pvalue = instance.release();
            KV_DECREF(old);
            /* the class may have made an instance of a subclass */
            if (is_instance_of(*pvalue, type)) {
                KvObject *cls = ((KvInstanceObject *)*pvalue)->instance_class;
                if (cls != type) replace(ptype, cls);
            }
            return;
        }
        KV_XDECREF(*ptype);
        KV_XDECREF(*pvalue);
        KV_XDECREF(*ptraceback);
        KvErr_Take(ptype, pvalue, ptraceback);
    }
}

int kv_raise(KvObject *type, KvObject *value, KvObject *traceback) {
    if (type == nullptr) {
        KvThreadState *tstate = KvThreadState_Get();
        type = tstate->exc_type != nullptr ? tstate->exc_type : Kv_None;
        value = tstate->exc_value;
        traceback = tstate->exc_traceback;
        KV_INCREF(type);
        KV_XINCREF(value);
        KV_XINCREF(traceback);
    }
    if (traceback == Kv_None) {
        KV_DECREF(traceback);
        traceback = nullptr;
    } else if (traceback != nullptr && !KvTraceback_Check(traceback)) {
        return raise_type_error(type, value, traceback, "raise 3rd arg must be traceback or None");
    }
    if (value == nullptr) {
        value = Kv_None;
        KV_INCREF(value);
    }
    bool given_traceback = traceback != nullptr;
    while (KvTuple_Check(type) && KV_SIZE(type) > 0) {
        KvObject *first = KV_TUPLE_ITEM(type, 0);
        KV_INCREF(first);
        KV_DECREF(type);
        type = first;
    }
    if (KvString_Check(type)) {
        /* used as it is */
    } else if (KvClass_Check(type)) {
        KvErr_Normalise(&type, &value, &traceback);
    } else if (KvInstance_Check(type)) {
        if (value != Kv_None)
            return raise_type_error(type, value, traceback,
                                    "instance exception may not have a separate value");
        KV_DECREF(value);
        value = type;
        type = ((KvInstanceObject *)value)->instance_class;
        KV_INCREF(type);
    } else {
        return raise_type_error(type, value, traceback,
                                "exceptions must be strings, classes, or instances");
    }
    KvErr_Put(type, value, traceback);
    return given_traceback ? UNWIND_RERAISE : UNWIND_EXCEPTION;
}

void KvErr_SetHandled(KvObject *type, KvObject *value, KvObject *traceback) {
    KvThreadState *tstate = KvThreadState_Get();
    KvFrameObject *f = tstate->frame;
    if (f != nullptr && f->f_exc_type == nullptr) {
        if (tstate->exc_type == nullptr) replace(&tstate->exc_type, Kv_None);
        replace(&f->f_exc_type, tstate->exc_type);
        replace(&f->f_exc_value, tstate->exc_value);
        replace(&f->f_exc_traceback, tstate->exc_traceback);
    }
    replace(&tstate->exc_type, type);
    replace(&tstate->exc_value, value);
    replace(&tstate->exc_traceback, traceback);
    set_sys_exception(type, value, traceback);
}

void KvErr_RestoreHandled(void) {
    KvThreadState *tstate = KvThreadState_Get();
    KvFrameObject *f = tstate->frame;
    if (f == nullptr) return;
    if (f->f_exc_type != nullptr) {
        replace(&tstate->exc_type, f->f_exc_type);
        replace(&tstate->exc_value, f->f_exc_value);
        replace(&tstate->exc_traceback, f->f_exc_traceback);
        set_sys_exception(f->f_exc_type, f->f_exc_value, f->f_exc_traceback);
    }
    replace(&f->f_exc_type, nullptr);
    replace(&f->f_exc_value, nullptr);
    replace(&f->f_exc_traceback, nullptr);
}

KvObject *KvErr_NewException(const char *name, KvObject *base, KvObject *dict) {
    const char *dot = name != nullptr ? strrchr(name, '.') : nullptr;
    if (dot == nullptr) {
        KvErr_RaiseText(KvExc_SystemError, "KvErr_NewException: name must be module.class");
        return nullptr;
    }
    if (base == nullptr) base = KvExc_Exception;
    if (base == nullptr || !KvClass_Check(base)) return string_from_text(name);
    ObjRef namespace_dict;
    if (dict == nullptr) {
        namespace_dict.reset(dict_new());
        if (!namespace_dict) return nullptr;
        dict = namespace_dict.get();
    }
    if (dict_get_item_string(dict, "__module__") == nullptr) {
        ObjRef module(string_from_size(name, (int)(dot - name)));
        if (!module || dict_set_item_string(dict, "__module__", module.get()) < 0) return nullptr;
    }
    ObjRef bases(tuple_new(1));
    ObjRef class_name(string_from_text(dot + 1));
    if (!bases || !class_name) return nullptr;
    KV_INCREF(base);
    KV_TUPLE_SET(bases.get(), 0, base);
    return KvClass_New(bases.get(), dict, class_name.get());
}
