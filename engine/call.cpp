/* Calls: argument binding, the CALL instruction and the general call.
 *
 * Binding fills the fast slots of a frame that has not run yet with new
 * references; a failure leaves them for the frame's release.  Calls of
 * functions from the CALL instruction bind straight from the caller's value
 * stack (borrowed there until the call returns); every other call goes
 * through a tuple and a dictionary.  Calls that can lead back to themselves
 * without running a frame (an instance whose __call__ is itself, a class
 * whose __init__ is a class) count against the recursion depth. */
#include <string.h>

#include <vector>

#include "engine/engine.h"
#include "objects/ref.h"

using kv::ObjRef;

namespace {

KvObject *type_error(const char *message) {
    KvErr_RaiseText(KvExc_TypeError, message);
    return nullptr;
}

int bind_error(const char *message) {
    KvErr_RaiseText(KvExc_TypeError, message);
    return -1;
}

/* The slot of the named parameter that a keyword names, -1 when none does,
 * -2 when comparing raised an error. */
int keyword_slot(KvCodeObject *co, KvObject *name) {
    KvObject *varnames = co->co_varnames;
    for (int j = 0; j < co->co_argcount; j++) {
        KvObject *param = KV_TUPLE_ITEM(varnames, j);
        if (param == name) return j;
        int c = object_compare(param, name);
        if (KvErr_Pending() != nullptr) return -2;
        if (c == 0) return j;
    }
    return -1;
}

int unexpected_keyword(KvObject *name) {
    ObjRef text(object_str(name));
    if (!text) return -1;
    KvErr_RaiseFormatted(KvExc_TypeError, "unexpected keyword argument: %.400s",
                         KV_STRING_TEXT(text.get()));
    return -1;
}

bool is_instance_of(KvObject *o, KvObject *cls) {
    return o != nullptr && KvInstance_Check(o) &&
           KvClass_Derives(((KvInstanceObject *)o)->instance_class, cls);
}

KvObject *unbound_method_error() {
    return type_error("unbound method must be called with class instance 1st argument");
}

KvObject *call_of_non_function(KvObject *callable) {
    KvErr_RaiseFormatted(KvExc_TypeError, "call of non-function (type %.400s)",
                         KV_TYPE(callable)->name);
    return nullptr;
}

/* A function object with a tuple and an optional dictionary. */
KvObject *call_function_object(KvObject *func, KvObject *args, KvObject *kw, KvObject *owner) {
    std::vector<KvObject *> pairs;
    if (kw != nullptr) {
        int pos = 0;
        KvObject *key, *value;
        while (dict_next(kw, &pos, &key, &value)) {
            /* Held while binding: a keyword's compare may change the
             * dictionary. */
            KV_INCREF(key);
            KV_INCREF(value);
            pairs.push_back(key);
            pairs.push_back(value);
        }
    }
    auto *fn = (KvFunctionObject *)func;
    KvObject *defaults = fn->func_defaults;
    KvObject *result =
        KvEval_RunFull((KvCodeObject *)fn->func_code, fn->func_globals, nullptr,
                       &KV_TUPLE_ITEM(args, 0), KV_SIZE(args), pairs.data(), (int)pairs.size() / 2,
                       defaults != nullptr ? &KV_TUPLE_ITEM(defaults, 0) : nullptr,
                       defaults != nullptr ? KV_SIZE(defaults) : 0, owner);
    for (KvObject *o : pairs)
        KV_DECREF(o);
    return result;
}

/* Functions and instance methods called with a tuple. */
KvObject *call_function_or_method(KvObject *func, KvObject *args, KvObject *kw) {
    if (kw != nullptr && !KvDict_Check(kw)) {
        KvErr_InternalMisuse();
        return nullptr;
    }
    ObjRef adjusted;
    KvObject *owner = nullptr;
    if (KvMethod_Check(func)) {
        auto *m = (KvMethodObject *)func;
        owner = m->im_class;
        if (m->im_self != nullptr) {
            int n = KV_SIZE(args);
            adjusted.reset(tuple_new(n + 1));
            if (!adjusted) return nullptr;
            KV_INCREF(m->im_self);
            KV_TUPLE_SET(adjusted.get(), 0, m->im_self);
            for (int i = 0; i < n; i++) {
                KvObject *item = KV_TUPLE_ITEM(args, i);
                KV_INCREF(item);
                KV_TUPLE_SET(adjusted.get(), i + 1, item);
            }
            args = adjusted.get();
        } else if (KV_SIZE(args) < 1 || !is_instance_of(KV_TUPLE_ITEM(args, 0), m->im_class)) {
            return unbound_method_error();
        }
        func = m->im_func;
        if (!KvFunction_Check(func)) return KvEval_CallWithKeywords(func, args, kw);
    }
    if (!KvFunction_Check(func)) return call_of_non_function(func);
    ObjRef hold = ObjRef::borrowed(func); /* the method may be the only owner */
    return call_function_object(func, args, kw, owner);
}

KvObject *call_builtin_function(KvObject *func, KvObject *args, KvObject *kw) {
    int flags = builtin_get_flags(func);
    KvCFunction fn = builtin_get_function(func);
    KvObject *self = builtin_get_self(func);
    if (!(flags & KV_METH_VARARGS)) {
        int n = KV_SIZE(args);
        if (n == 1)
            args = KV_TUPLE_ITEM(args, 0);
        else if (n == 0)
            args = nullptr;
    }
    if (flags & KV_METH_KEYWORDS) return ((KvCFunctionWithKeywords)(void *)fn)(self, args, kw);
    if (kw != nullptr && dict_size(kw) != 0)
        return type_error("this function takes no keyword arguments");
    return fn(self, args);
}

/* Calls that recurse without a frame of their own hold one level of the
 * recursion depth. */
struct CallDepth {
    bool entered = kv_enter_recursion() == 0;
    ~CallDepth() {
        if (entered) kv_leave_recursion();
    }
};

KvObject *call_instance(KvObject *inst, KvObject *args, KvObject *kw) {
    ObjRef call(object_getattr(inst, "__call__"));
    if (!call) {
        /* Running out of memory is not a missing method. */
        if (KvErr_PendingMatches(KvExc_MemoryError)) return nullptr;
        KvErr_Discard();
        KvErr_RaiseText(KvExc_AttributeError, "no __call__ method defined");
        return nullptr;
    }
    CallDepth depth;
    if (!depth.entered) return nullptr;
    return KvEval_CallWithKeywords(call.get(), args, kw);
}

KvObject *call_builtin(KvObject *func, KvObject *args, KvObject *kw) {
    if (KvBuiltin_Check(func)) {
        /* A built-in called from native code (a hook such as __getattr__ set
         * to getattr) can call back into the same path with no frame between. */
        CallDepth depth;
        if (!depth.entered) return nullptr;
        return call_builtin_function(func, args, kw);
    }
    if (KvClass_Check(func)) {
        CallDepth depth;
        if (!depth.entered) return nullptr;
        return KvInstance_Create(func, args, kw);
    }
    if (KvInstance_Check(func)) return call_instance(func, args, kw);
    return call_of_non_function(func);
}

} // namespace

int kv_bind_arguments(KvFrameObject *f, KvCodeObject *co, KvObject **args, int argcount,
                      KvObject **kws, int kwcount, KvObject **defs, int defcount) {
    KvObject **fast = f->f_localsplus;
    int flags = co->co_flags;
    int nparams = co->co_argcount;
    if (nparams == 0 && !(flags & (FLAG_STAR_ARGS | FLAG_STAR_KEYWORDS))) {
        if (argcount > 0 || kwcount > 0) return bind_error("no arguments expected");
        return 0;
    }
    KvObject *kwdict = nullptr;
    if (flags & FLAG_STAR_KEYWORDS) {
        kwdict = dict_new();
        if (kwdict == nullptr) return -1;
        fast[nparams + ((flags & FLAG_STAR_ARGS) ? 1 : 0)] = kwdict;
    }
    int positional = argcount;
    if (argcount > nparams) {
        if (!(flags & FLAG_STAR_ARGS)) {
            KvErr_RaiseFormatted(KvExc_TypeError, "too many arguments; expected %d, got %d",
                                 nparams, argcount);
            return -1;
        }
        positional = nparams;
    }
    for (int i = 0; i < positional; i++) {
        KV_INCREF(args[i]);
        fast[i] = args[i];
    }
    if (flags & FLAG_STAR_ARGS) {
        KvObject *rest = tuple_new(argcount - positional);
        if (rest == nullptr) return -1;
        for (int i = positional; i < argcount; i++) {
            KV_INCREF(args[i]);
            KV_TUPLE_SET(rest, i - positional, args[i]);
        }
        fast[nparams] = rest;
    }
    for (int k = 0; k < kwcount; k++) {
        KvObject *name = kws[2 * k], *value = kws[2 * k + 1];
        int j = keyword_slot(co, name);
        if (j == -2) return -1;
        if (j < 0) {
            if (kwdict == nullptr) return unexpected_keyword(name);
            if (dict_set_item(kwdict, name, value) < 0) return -1;
            continue;
        }
        if (fast[j] != nullptr) return bind_error("keyword parameter redefined");
        KV_INCREF(value);
        fast[j] = value;
    }
    if (argcount < nparams) {
        int m = nparams - defcount;
        for (int i = argcount; i < m; i++) {
            if (fast[i] == nullptr) {
                KvErr_RaiseFormatted(KvExc_TypeError, "not enough arguments; expected %d, got %d",
                                     m, i);
                return -1;
            }
        }
        for (int i = argcount > m ? argcount - m : 0; i < defcount; i++) {
            if (fast[m + i] == nullptr) {
                KV_INCREF(defs[i]);
                fast[m + i] = defs[i];
            }
        }
    }
    return 0;
}

KvObject *kv_call_from_stack(KvObject **callable, int na, int nk) {
    KvObject *func = *callable;
    KvObject **args = callable + 1; /* the positional arguments, then the pairs */
    ObjRef method_class;
    if (KvMethod_Check(func)) {
        auto *m = (KvMethodObject *)func;
        method_class.reset(m->im_class);
        KV_XINCREF(m->im_class);
        KvObject *inner = m->im_func;
        KV_INCREF(inner);
        if (m->im_self != nullptr) {
            /* self takes the method's slot and becomes the first argument */
            KV_INCREF(m->im_self);
            *callable = m->im_self;
            KV_DECREF(func);
            args = callable;
            na++;
        } else if (na < 1 || !is_instance_of(args[0], m->im_class)) {
            KV_DECREF(inner);
            return unbound_method_error();
        }
        func = inner;
    } else {
        KV_INCREF(func);
    }
    ObjRef hold(func);
    if (KvFunction_Check(func)) {
        auto *fn = (KvFunctionObject *)func;
        KvObject *defaults = fn->func_defaults;
        return KvEval_RunFull((KvCodeObject *)fn->func_code, fn->func_globals, nullptr, args, na,
                              args + na, nk,
                              defaults != nullptr ? &KV_TUPLE_ITEM(defaults, 0) : nullptr,
                              defaults != nullptr ? KV_SIZE(defaults) : 0, method_class.get());
    }
    ObjRef tuple(tuple_new(na));
    if (!tuple) return nullptr;
    for (int i = 0; i < na; i++) {
        KV_INCREF(args[i]);
        KV_TUPLE_SET(tuple.get(), i, args[i]);
    }
    ObjRef kw;
    if (nk > 0) {
        kw.reset(dict_new());
        if (!kw) return nullptr;
        KvObject **pairs = args + na;
        for (int k = nk - 1; k >= 0; k--)
            if (dict_set_item(kw.get(), pairs[2 * k], pairs[2 * k + 1]) < 0) return nullptr;
    }
    return KvEval_CallWithKeywords(func, tuple.get(), kw.get());
}

KvObject *KvEval_CallWithKeywords(KvObject *callable, KvObject *args, KvObject *kw) {
    ObjRef empty;
    if (args == nullptr) {
        empty.reset(tuple_new(0));
        if (!empty) return nullptr;
        args = empty.get();
    } else if (!KvTuple_Check(args)) {
        return type_error("argument list must be a tuple");
    }
    if (kw != nullptr && !KvDict_Check(kw)) return type_error("keyword list must be a dictionary");
    KvObject *result;
    ternaryfunc call = KV_TYPE(callable)->call;
    if (call != nullptr)
        result = call(callable, args, kw);
    else if (KvFunction_Check(callable) || KvMethod_Check(callable))
        result = call_function_or_method(callable, args, kw);
    else
        result = call_builtin(callable, args, kw);
    if (result == nullptr && KvErr_Pending() == nullptr)
        KvErr_RaiseText(KvExc_SystemError, "NULL result without error in call_object");
    return result;
}

KvObject *KvEval_CallObject(KvObject *callable, KvObject *args) {
    return KvEval_CallWithKeywords(callable, args, nullptr);
}

KvObject *kv_call_builtin_from_stack(KvObject *func, KvObject **args, int na) {
    /* The general call's tuple would only be unpacked again: without
     * KV_METH_VARARGS the function receives its one argument itself, or
     * null for none.  The stack holds the argument until the call returns. */
    auto *b = (KvBuiltinObject *)func;
    KvObject *arg = na == 1 ? args[0] : nullptr;
    KvObject *result;
    if (b->entry->flags & KV_METH_KEYWORDS)
        result = ((KvCFunctionWithKeywords)(void *)b->entry->function)(b->self, arg, nullptr);
    else
        result = b->entry->function(b->self, arg);
    if (result == nullptr && KvErr_Pending() == nullptr)
        KvErr_RaiseText(KvExc_SystemError, "NULL result without error in call_object");
    return result;
}

KvObject *kv_call_builtin_tuple_from_stack(KvObject *func, KvObject **args, int na) {
    ObjRef tuple(tuple_new(na));
    if (!tuple) return nullptr;
    for (int i = 0; i < na; i++) {
        KV_INCREF(args[i]);
        KV_TUPLE_SET(tuple.get(), i, args[i]);
    }
    CallDepth depth;
    if (!depth.entered) return nullptr;
    auto *b = (KvBuiltinObject *)func;
    KvObject *result;
    if (b->entry->flags & KV_METH_KEYWORDS)
        result =
            ((KvCFunctionWithKeywords)(void *)b->entry->function)(b->self, tuple.get(), nullptr);
    else
        result = b->entry->function(b->self, tuple.get());
    if (result == nullptr && KvErr_Pending() == nullptr)
        KvErr_RaiseText(KvExc_SystemError, "NULL result without error in call_object");
    return result;
}
