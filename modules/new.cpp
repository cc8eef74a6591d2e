/* The new module: builds interpreter objects (instances, methods, functions,
 * code objects, modules, classes) directly from their parts, without running
 * any of the code that normally makes them.  Every constructor takes counted
 * references to the parts it keeps; the module holds no state. */
#include "kavra/kavra.h"
#include "objects/ref.h"

namespace {

// Checks the parts a script passes in and assembles them into interpreter objects. Each function
// parses its arguments, rejects parts of the wrong kind with an exception and a null return, and
// then either fills in the object itself, as new_instance does, or hands the parts to the matching
// creation routine. The functions share no state and are reached through the method table that
// initnew registers.
KvObject *new_instance(KvObject *, KvObject *args) {
    KvObject *cls;
    KvObject *dict;
    if (!parse_tuple(args, "O!O!", &KvClass_Type, &cls, &KvDict_Type, &dict)) return nullptr;
    KvInstanceObject *inst = KV_NEW(KvInstanceObject, &KvInstance_Type);
    if (inst == nullptr) return nullptr;
    KV_INCREF(cls);
    inst->instance_class = cls;
    KV_INCREF(dict);
    inst->instance_dict = dict;
    return (KvObject *)inst;
}

KvObject *new_instancemethod(KvObject *, KvObject *args) {
    KvObject *func;
    KvObject *self;
    KvObject *cls;
    if (!parse_tuple(args, "OOO!", &func, &self, &KvClass_Type, &cls)) return nullptr;
    // No type is demanded of func by the argument format, so anything callable is accepted here,
    // not just function objects.
    if (!object_callable(func)) {
        KvErr_RaiseText(KvExc_TypeError, "first argument must be callable");
        return nullptr;
    }
    if (self == Kv_None) {
        self = nullptr; /* an unbound method */
    } else if (!KvInstance_Check(self)) {
        KvErr_RaiseText(KvExc_TypeError, "second argument must be instance or None");
        return nullptr;
    }
    // self is null by now for an unbound method and an instance otherwise. Whether that instance
    // belongs to cls is not checked here.
    return KvMethod_Bind(func, self, cls);
}

KvObject *new_function(KvObject *, KvObject *args) {
    KvObject *code;
    KvObject *globals;
    KvObject *name = Kv_None;
    KvObject *defaults = Kv_None;
    if (!parse_tuple(args, "O!O!|SO!", &KvCode_Type, &code, &KvDict_Type, &globals, &name,
                     &KvTuple_Type, &defaults))
        return nullptr;
    // f owns the new function until release(), so the early return after a failed
    // KvFunction_SetDefaults drops the half-configured object.
    kv::ObjRef f(KvFunction_Create(code, globals));
    if (!f) return nullptr;
    KvFunctionObject *fn = (KvFunctionObject *)f.get();
    // Kv_None marks an argument that was left out, in which case the function keeps the name
    // KvFunction_Create gave it.
    if (name != Kv_None) {
        KV_INCREF(name);
        // The new name is in place before the old reference is dropped, so func_name does not
        // point at a released object at any moment.
        KvObject *old = fn->func_name;
        fn->func_name = name;
        KV_XDECREF(old);
    }
    if (defaults != Kv_None && KvFunction_SetDefaults(f.get(), defaults) != 0) return nullptr;
    return f.release();
}

// True only when the type has a buffer table with both slots filled and the object reports exactly
// one segment. The null tests come first because a type may lack the table or either slot.
bool is_single_segment_read_buffer(KvObject *o) {
    KvBufferMethods *b = KV_TYPE(o)->buffer;
    return b != nullptr && b->get_read_buffer != nullptr && b->get_segment_count != nullptr &&
           b->get_segment_count(o, nullptr) == 1;
}

KvObject *new_code(KvObject *, KvObject *args) {
    int argcount, nlocals, stacksize, flags, firstlineno;
    KvObject *code, *consts, *names, *varnames, *filename, *name, *lnotab;
    if (!parse_tuple(args, "iiiiOO!O!O!SSiS", &argcount, &nlocals, &stacksize, &flags, &code,
                     &KvTuple_Type, &consts, &KvTuple_Type, &names, &KvTuple_Type, &varnames,
                     &filename, &name, &firstlineno, &lnotab))
        return nullptr;
    // code is parsed as a plain object, so this test is what keeps objects without a readable
    // buffer away from KvCode_Create. The three tuples are already type-checked by the argument
    // format.
    if (!is_single_segment_read_buffer(code)) {
        KvErr_RaiseText(KvExc_TypeError,
                        "bytecode object must be a single-segment read-only buffer");
        return nullptr;
    }
    // The arguments go on in the order in which the script gave them; the counts and flags are not
    // checked against the bytecode here.
    return (KvObject *)KvCode_Create(argcount, nlocals, stacksize, flags, code, consts, names,
                                     varnames, filename, name, firstlineno, lnotab);
}

KvObject *new_module(KvObject *, KvObject *args) {
    const char *name;
    if (!parse_tuple(args, "s", &name)) return nullptr;
    return module_new(name);
}

KvObject *new_classobj(KvObject *, KvObject *args) {
    KvObject *name;
    KvObject *bases;
    KvObject *dict;
    if (!parse_tuple(args, "SO!O!", &name, &KvTuple_Type, &bases, &KvDict_Type, &dict))
        return nullptr;
    // The script passes the name first, whereas KvClass_New takes it last.
    return KvClass_New(bases, dict, name);
}

KvMethodDef new_methods[] = {
    {"instance", new_instance, KV_METH_VARARGS,
     "Create an instance object from (CLASS, DICT) without calling its __init__()."},
    {"instancemethod", new_instancemethod, KV_METH_VARARGS,
     "Create a instance method object from (FUNCTION, INSTANCE, CLASS)."},
    {"function", new_function, KV_METH_VARARGS,
     "Create a function object from (CODE, GLOBALS, [NAME, ARGDEFS])."},
    {"code", new_code, KV_METH_VARARGS,
     "Create a code object from (ARGCOUNT, NLOCALS, STACKSIZE, FLAGS, CODESTRING, CONSTANTS, "
     "NAMES, VARNAMES, FILENAME, NAME, FIRSTLINENO, LNOTAB)."},
    {"module", new_module, KV_METH_VARARGS, "Create a module object from (NAME)."},
    {"classobj", new_classobj, KV_METH_VARARGS,
     "Create a class object from (NAME, BASE_CLASSES, DICT)."},
    {nullptr, nullptr, 0, nullptr},
};

const char new_doc[] = "Functions to create new objects used by the interpreter.\n"
                       "\n"
                       "You need to know a great deal about the interpreter to use this!";

} // namespace

// The result is dropped because nothing is added to the module after the method table.
extern "C" void initnew(void) {
    (void)init_module("new", new_methods, new_doc, nullptr, KV_API_VERSION);
}
