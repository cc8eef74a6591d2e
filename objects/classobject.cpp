/* Classes, instances and instance methods.
 *
 * A class owns its bases tuple, namespace dictionary and name, and caches the
 * __getattr__/__setattr__/__delattr__ found through it (refreshed whenever
 * __dict__, __bases__ or a hook name is assigned).  An instance owns its
 * class and its dictionary.  An instance method owns its function, its self
 * (null when unbound) and its class; freed method objects are kept on a free
 * list linked through im_self.  Special methods of instances are looked up by
 * name on every use, through the full attribute lookup. */
#include <string.h>

#include <initializer_list>
#include <vector>

#include "kavra/kavra.h"
#include "objects/class_fast.h"
#include "objects/names.h"
#include "objects/ref.h"

using kv::ObjRef;

namespace {

/* ---- interned names ------------------------------------------------------ */

/* Returns the interned string for a name, created on first use and kept for
 * the life of the process (borrowed). */
struct InternedName {
    const char *text;
    KvObject *object;
    KvObject *get() {
        // A failed creation leaves the field null, so the next call tries again.
        if (object == nullptr) object = string_intern_from_text(text);
        return object;
    }
};

InternedName name_doc{"__doc__", nullptr};
InternedName name_module{"__module__", nullptr};
InternedName name_name{"__name__", nullptr};
InternedName name_getattr{"__getattr__", nullptr};
InternedName name_setattr{"__setattr__", nullptr};
InternedName name_delattr{"__delattr__", nullptr};
InternedName name_init{"__init__", nullptr};
InternedName name_del{"__del__", nullptr};

/* The special-method names that instance operations look up on each use. */
InternedName name_repr{"__repr__", nullptr};
InternedName name_hash{"__hash__", nullptr};
InternedName name_len{"__len__", nullptr};
InternedName name_nonzero{"__nonzero__", nullptr};
InternedName name_getitem{"__getitem__", nullptr};
InternedName name_setitem{"__setitem__", nullptr};
InternedName name_delitem{"__delitem__", nullptr};
InternedName name_getslice{"__getslice__", nullptr};
InternedName name_setslice{"__setslice__", nullptr};
InternedName name_delslice{"__delslice__", nullptr};
InternedName name_neg{"__neg__", nullptr};
InternedName name_pos{"__pos__", nullptr};
InternedName name_abs{"__abs__", nullptr};
InternedName name_invert{"__invert__", nullptr};
InternedName name_int{"__int__", nullptr};
InternedName name_long{"__long__", nullptr};
InternedName name_float{"__float__", nullptr};
InternedName name_oct{"__oct__", nullptr};
InternedName name_hex{"__hex__", nullptr};
InternedName name_pow{"__pow__", nullptr};
InternedName name_coerce{"__coerce__", nullptr};

/* Creates the class names (the first group above); false (MemoryError set)
 * when one cannot be made.
 * Every class is made through KvClass_New, which calls this first, so code
 * that works on a class, an instance or a hook may take the names as made. */
bool make_class_names() {
    // Names made before a failure are kept, so a later call resumes with the ones still lacking.
    for (InternedName *n : {&name_doc, &name_module, &name_name, &name_getattr, &name_setattr,
                            &name_delattr, &name_init, &name_del})
        if (n->get() == nullptr) return false;
    return true;
}

KvClassObject *as_class(KvObject *o) {
    return (KvClassObject *)o;
}
KvInstanceObject *as_instance(KvObject *o) {
    return (KvInstanceObject *)o;
}
KvMethodObject *as_method(KvObject *o) {
    return (KvMethodObject *)o;
}

// The object must not be null; callers whose value may be missing substitute Kv_None first.
KvObject *new_ref(KvObject *o) {
    KV_INCREF(o);
    return o;
}

// The null result lets a caller raise and leave in a single return statement; the two helpers
// below serve the same purpose.
KvObject *system_error(const char *message) {
    KvErr_RaiseText(KvExc_SystemError, message);
    return nullptr;
}

KvObject *runtime_error(const char *message) {
    KvErr_RaiseText(KvExc_RuntimeError, message);
    return nullptr;
}

int type_error_int(const char *message) {
    KvErr_RaiseText(KvExc_TypeError, message);
    return -1;
}

// Reads at most two characters and relies on the terminator: a name of one underscore fails at
// s[1], an empty one at s[0].
bool starts_with_dunder(KvObject *name) {
    const char *s = KV_STRING_TEXT(name);
    return s[0] == '_' && s[1] == '_';
}

// The minimum of four keeps the two pairs from overlapping: three underscores in a row would
// otherwise pass, as the middle one would count for both ends. It also keeps s[n - 2] within the
// text.
bool is_dunder(KvObject *name) {
    int n = KV_STRING_SIZE(name);
    const char *s = KV_STRING_TEXT(name);
    return n >= 4 && starts_with_dunder(name) && s[n - 1] == '_' && s[n - 2] == '_';
}

bool name_is(KvObject *name, const char *text) {
    return strcmp(KV_STRING_TEXT(name), text) == 0;
}

/* ---- class lookup -------------------------------------------------------- */

/* Depth-first, left to right through the bases; borrowed result, no error
 * set when nothing is found. */
KvObject *class_lookup(KvObject *cls, KvObject *name, KvObject **found_in) {
    // A base reached along two paths is met on the first one: with D(B, C), B(A) and C(A), the
    // order is D, B, A, C, so a name defined in both A and C comes from A. The found_in result
    // names the class whose own dictionary held the value, which callers record as the class of a
    // bound method; it is written on success alone.
    KvClassObject *c = as_class(cls);
    KvObject *value = dict_get_item(c->dict, name);
    if (value != nullptr) {
        *found_in = cls;
        return value;
    }
    for (int i = 0; i < KV_SIZE(c->bases); i++) {
        value = class_lookup(KV_TUPLE_ITEM(c->bases, i), name, found_in);
        if (value != nullptr) return value;
    }
    return nullptr;
}

} // namespace

kv::dicts::Found kv::classes::find(KvObject *cls, KvObject *name, KvHash hash, KvObject **value,
                                   KvObject **found_in) {
    using kv::dicts::Found;
    // The order of the walk must stay the same as in class_lookup, since a caller may use either
    // function for the same name.
    KvClassObject *c = as_class(cls);
    KvDictEntry *ep;
    Found found = kv::dicts::find_entry((KvDictObject *)c->dict, name, hash, &ep);
    if (found == Found::Yes) {
        *value = ep->value;
        *found_in = cls;
        return found;
    }
    // The search cannot go on past an unsure dictionary: this class might define the name, and a
    // value from a later base would then be the wrong one.
    if (found == Found::Unsure) return found;
    for (int i = 0; i < KV_SIZE(c->bases); i++) {
        found = find(KV_TUPLE_ITEM(c->bases, i), name, hash, value, found_in);
        // Both Yes and Unsure end the walk at every level.
        if (found != Found::No) return found;
    }
    return Found::No;
}

namespace {

// Replaces a counted field; besides the hooks it serves the dictionary, bases, name and class
// fields. The new value is counted and stored before the old one is released, because that release
// can run code which reads the slot again, and because both may be the same object. A null value
// clears the slot.
void set_hook(KvObject **slot, KvObject *value) {
    KvObject *old = *slot;
    KV_XINCREF(value);
    *slot = value;
    KV_XDECREF(old);
}

// Must run after each change of the dictionary or the bases of the class. The lookup covers the
// bases, so an inherited hook is cached here as well, and a hook that is no longer found becomes
// null. The names exist already, since KvClass_New makes them before any class.
void refresh_hooks(KvClassObject *c) {
    KvObject *found_in;
    set_hook(&c->getattr_hook, class_lookup((KvObject *)c, name_getattr.get(), &found_in));
    set_hook(&c->setattr_hook, class_lookup((KvObject *)c, name_setattr.get(), &found_in));
    set_hook(&c->delattr_hook, class_lookup((KvObject *)c, name_delattr.get(), &found_in));
}

/* ---- class type ---------------------------------------------------------- */

void class_dealloc(KvObject *o) {
    KvClassObject *c = as_class(o);
    KV_XDECREF(c->bases);
    KV_XDECREF(c->dict);
    KV_XDECREF(c->name);
    // Each cached hook has a reference of its own beside the one held by the dictionary that
    // defines it, and is null when the lookup found none.
    KV_XDECREF(c->getattr_hook);
    KV_XDECREF(c->setattr_hook);
    KV_XDECREF(c->delattr_hook);
    kv_free(c);
}

// The three structural names are answered from the fields before any dictionary is searched, so an
// entry of the same name in a namespace does not show through here. The prefix test spares
// ordinary names the string comparisons.
KvObject *class_getattr(KvObject *o, KvObject *name) {
    KvClassObject *c = as_class(o);
    if (starts_with_dunder(name)) {
        if (name_is(name, "__dict__")) {
            if (KvEval_InRestrictedMode())
                return runtime_error("class.__dict__ not accessible in restricted mode");
            return new_ref(c->dict);
        }
        if (name_is(name, "__bases__")) return new_ref(c->bases);
        if (name_is(name, "__name__")) return new_ref(c->name != nullptr ? c->name : Kv_None);
    }
    KvObject *found_in = nullptr;
    KvObject *value = class_lookup(o, name, &found_in);
    if (value == nullptr) {
        KvErr_Raise(KvExc_AttributeError, name);
        return nullptr;
    }
    // A function is wrapped as an unbound method of the class that defines it, not of the class
    // that was asked: if B defines f and D derives from B, reading f on D gives a method whose
    // im_class is B. Other values are returned as they are.
    if (KvFunction_Check(value)) return KvMethod_Bind(value, nullptr, found_in);
    return new_ref(value);
}

// A null value is a request to delete, which is refused like a wrong type. The dictionary given is
// used itself, not copied, so later changes to it are changes to the class.
int set_class_dict(KvClassObject *c, KvObject *value) {
    if (value == nullptr || !KvDict_Check(value))
        return type_error_int("__dict__ must be a dictionary object");
    set_hook(&c->dict, value);
    // The new dictionary may define hooks that the old one lacked, or lack those it had.
    refresh_hooks(c);
    return 0;
}

// Every item is checked before anything is stored, so a rejected tuple leaves the class as it was.
int set_class_bases(KvClassObject *c, KvObject *value) {
    if (value == nullptr || !KvTuple_Check(value))
        return type_error_int("__bases__ must be a tuple object");
    for (int i = 0; i < KV_SIZE(value); i++) {
        KvObject *base = KV_TUPLE_ITEM(value, i);
        if (!KvClass_Check(base)) return type_error_int("__bases__ items must be classes");
        // A class counts as derived from itself, so this also refuses a class as its own base.
        // With A(B), giving B the bases (A,) fails because A derives from B; were it accepted,
        // class_lookup would recurse without end on a missing name.
        if (KvClass_Derives(base, (KvObject *)c))
            return type_error_int("a __bases__ item causes an inheritance cycle");
    }
    set_hook(&c->bases, value);
    refresh_hooks(c);
    return 0;
}

int set_class_name(KvClassObject *c, KvObject *value) {
    if (value == nullptr || !KvString_Check(value))
        return type_error_int("__name__ must be a string object");
    // The name is printed as a C string elsewhere. A name of three bytes with a null in the middle
    // has size 3 but strlen 1, and is refused.
    if ((int)strlen(KV_STRING_TEXT(value)) != KV_STRING_SIZE(value))
        return type_error_int("__name__ must not contain null bytes");
    set_hook(&c->name, value);
    return 0;
}

// A null value means deletion throughout. The three structural names return from their own setters
// and never enter the namespace dictionary, while any other name ends up in the dictionary
// operations at the bottom.
int class_setattr(KvObject *o, KvObject *name, KvObject *value) {
    KvClassObject *c = as_class(o);
    if (KvEval_InRestrictedMode()) {
        runtime_error("classes are read-only in restricted mode");
        return -1;
    }
    if (is_dunder(name)) {
        if (name_is(name, "__dict__")) return set_class_dict(c, value);
        if (name_is(name, "__bases__")) return set_class_bases(c, value);
        if (name_is(name, "__name__")) return set_class_name(c, value);
        // For the hook names the cache is updated first and control then falls through, so that
        // the dictionary changes as well.
        if (name_is(name, "__getattr__")) set_hook(&c->getattr_hook, value);
        if (name_is(name, "__setattr__")) set_hook(&c->setattr_hook, value);
        if (name_is(name, "__delattr__")) set_hook(&c->delattr_hook, value);
    }
    if (value != nullptr) return dict_set_item(c->dict, name, value);
    // Tested beforehand so that a missing name is reported as an AttributeError with this text.
    if (dict_get_item(c->dict, name) == nullptr) {
        KvErr_RaiseText(KvExc_AttributeError, "delete non-existing class attribute");
        return -1;
    }
    return dict_del_item(c->dict, name);
}

// Borrowed, and null unless the entry is a string: the namespace is open to assignment, so
// __module__ may be missing or of any type.
KvObject *class_module_string(KvClassObject *c) {
    KvObject *module = dict_get_item(c->dict, name_module.get());
    return module != nullptr && KvString_Check(module) ? module : nullptr;
}

// The text belongs to the name object of the class and must not be used after the class is renamed
// or freed.
const char *class_name_text(KvObject *cls) {
    KvObject *name = as_class(cls)->name;
    return name != nullptr && KvString_Check(name) ? KV_STRING_TEXT(name) : "?";
}

KvObject *class_repr(KvObject *o) {
    KvClassObject *c = as_class(o);
    KvObject *module = class_module_string(c);
    // The precisions bound the text: 7 + 50 + 1 + 50 + 4 + 16 hex digits + 1 = 129 characters with
    // a module, and 130 without one.
    char buffer[256];
    if (module != nullptr)
        snprintf(buffer, sizeof buffer, "<class %.50s.%.50s at %lx>", KV_STRING_TEXT(module),
                 class_name_text(o), (unsigned long)o);
    else
        snprintf(buffer, sizeof buffer, "<class ?.%.100s at %lx>", class_name_text(o),
                 (unsigned long)o);
    return string_from_text(buffer);
}

// Gives the module and the name joined by a dot, the bare name when there is no module string, and
// the repr when the class has no usable name.
KvObject *class_str(KvObject *o) {
    KvClassObject *c = as_class(o);
    if (c->name == nullptr || !KvString_Check(c->name)) return class_repr(o);
    KvObject *module = class_module_string(c);
    if (module == nullptr) return new_ref(c->name);
    // The string is created with its final size and filled in place: module "app" and name "Point"
    // need 3 + 1 + 5 = 9 bytes. The sizes come from the objects rather than from strlen, so null
    // bytes in a module string are copied too.
    KvObject *result =
        string_from_size(nullptr, KV_STRING_SIZE(module) + 1 + KV_STRING_SIZE(c->name));
    if (result == nullptr) return nullptr;
    char *p = KV_STRING_TEXT(result);
    memcpy(p, KV_STRING_TEXT(module), (size_t)KV_STRING_SIZE(module));
    p[KV_STRING_SIZE(module)] = '.';
    memcpy(p + KV_STRING_SIZE(module) + 1, KV_STRING_TEXT(c->name),
           (size_t)KV_STRING_SIZE(c->name));
    return result;
}

} // namespace

KvTypeObject KvClass_Type = {
    KV_TYPE_HEAD.name = "class",
    .basic_size = sizeof(KvClassObject),
    .item_size = 0,
    .dealloc = class_dealloc,
    .repr = class_repr,
    .str = class_str,
    .getattr_object = class_getattr,
    .setattr_object = class_setattr,
};

// Takes new references to its arguments and consumes none. The dictionary is not copied: it
// becomes the namespace itself, and the missing __doc__ and __module__ entries are written into
// the caller's object.
KvObject *KvClass_New(KvObject *bases, KvObject *dict, KvObject *name) {
    if (name == nullptr || !KvString_Check(name))
        return system_error("KvClass_New: name must be a string");
    if (dict == nullptr || !KvDict_Check(dict))
        return system_error("KvClass_New: dict must be a dictionary");
    // Must come before the first lookup below, which uses the names.
    if (!make_class_names()) return nullptr;
    if (dict_get_item(dict, name_doc.get()) == nullptr &&
        dict_set_item(dict, name_doc.get(), Kv_None) < 0)
        return nullptr;
    // The module of a class is the __name__ found in the globals of the frame now running. With no
    // frame, or no such global, __module__ is simply left out.
    KvFrameObject *frame = KvEval_CurrentFrame();
    if (dict_get_item(dict, name_module.get()) == nullptr && frame != nullptr) {
        KvObject *module_name = dict_get_item(frame->f_globals, name_name.get());
        if (module_name != nullptr && dict_set_item(dict, name_module.get(), module_name) < 0)
            return nullptr;
    }
    // Held in an ObjRef so that the early returns below release the tuple. Null bases become an
    // empty tuple, which lets every walk over c->bases do without a null test.
    ObjRef base_tuple;
    if (bases == nullptr) {
        base_tuple.reset(tuple_new(0));
        if (!base_tuple) return nullptr;
    } else {
        if (!KvTuple_Check(bases)) return system_error("KvClass_New: bases must be a tuple");
        for (int i = 0; i < KV_SIZE(bases); i++)
            if (!KvClass_Check(KV_TUPLE_ITEM(bases, i)))
                return system_error("KvClass_New: base must be a class");
        base_tuple = ObjRef::borrowed(bases);
    }
    KvClassObject *c = KV_NEW(KvClassObject, &KvClass_Type);
    if (c == nullptr) return nullptr;
    c->bases = base_tuple.release();
    c->dict = new_ref(dict);
    c->name = new_ref(name);
    // The slots must be null before refresh_hooks, because set_hook releases whatever it finds in
    // them.
    c->getattr_hook = c->setattr_hook = c->delattr_hook = nullptr;
    refresh_hooks(c);
    return (KvObject *)c;
}

// The identity test comes first, so a class derives from itself, and an object that is not a class
// can match nothing but itself. The recursion ends because set_class_bases refuses cycles.
int KvClass_Derives(KvObject *cls, KvObject *base) {
    if (cls == base) return 1;
    if (cls == nullptr || !KvClass_Check(cls)) return 0;
    KvObject *bases = as_class(cls)->bases;
    for (int i = 0; i < KV_SIZE(bases); i++)
        if (KvClass_Derives(KV_TUPLE_ITEM(bases, i), base)) return 1;
    return 0;
}

/* ---- instances ----------------------------------------------------------- */

namespace {

/* The attribute of an instance from its dictionary, then its class (a
 * function of the class bound to the instance), for a name other than
 * __dict__ and __class__; null with *absent set when neither has it. */
KvObject *instance_lookup(KvObject *o, KvObject *name, bool *absent) {
    KvInstanceObject *inst = as_instance(o);
    KvObject *value = dict_get_item(inst->instance_dict, name);
    // A value from the instance's own dictionary is returned unbound, even a function. *absent is
    // not written on this path, so the caller must have given it a value.
    if (value != nullptr) return new_ref(value);
    KvObject *found_in = nullptr;
    value = class_lookup(inst->instance_class, name, &found_in);
    *absent = value == nullptr;
    // From here on *absent is false, so a null result of KvMethod_Bind, which comes with an error
    // set, can be told from a missing name.
    if (value == nullptr) return nullptr;
    if (KvFunction_Check(value)) return KvMethod_Bind(value, o, found_in);
    // An unbound method stored in a class is bound again to this instance, provided the class
    // holding it derives from the method's class. With D(B), storing B.f in D gives a method of o
    // with class B; stored in an unrelated class it is returned unchanged. Any self the stored
    // method had is replaced by o.
    if (KvMethod_Check(value)) {
        KvMethodObject *m = as_method(value);
        if (KvClass_Derives(found_in, m->im_class))
            return KvMethod_Bind(m->im_func, o, m->im_class);
    }
    return new_ref(value);
}

/* Attribute reading without the __getattr__ hook (steps 1 to 4). */
KvObject *instance_getattr_plain(KvObject *o, KvObject *name) {
    KvInstanceObject *inst = as_instance(o);
    // These two names are answered from the fields, so entries under the same names in the
    // instance dictionary or the class are not consulted.
    if (starts_with_dunder(name)) {
        if (name_is(name, "__dict__")) {
            if (KvEval_InRestrictedMode())
                return runtime_error("instance.__dict__ not accessible in restricted mode");
            return new_ref(inst->instance_dict);
        }
        if (name_is(name, "__class__")) return new_ref(inst->instance_class);
    }
    // Must start as false: instance_lookup leaves it alone when the instance dictionary has the
    // name.
    bool absent = false;
    KvObject *value = instance_lookup(o, name, &absent);
    // A null value without absent means that binding failed, and that error is passed on as it is.
    if (absent) KvErr_Raise(KvExc_AttributeError, name);
    return value;
}

// The hook is consulted after the ordinary lookup has failed, whatever the error was, so it costs
// nothing for attributes that exist.
KvObject *instance_getattr(KvObject *o, KvObject *name) {
    KvObject *value = instance_getattr_plain(o, name);
    if (value != nullptr) return value;
    KvObject *hook = as_class(as_instance(o)->instance_class)->getattr_hook;
    if (hook == nullptr) return nullptr;
    // The hook must not start with the error of the failed lookup still pending.
    KvErr_Discard();
    // The cached hook is the raw value from the class dictionary, not a bound method, so the
    // instance is passed explicitly.
    return call_function(hook, "(OO)", o, name);
}

// A null value means deletion. __dict__ and __class__ are handled before the hooks are looked at,
// so a __setattr__ hook is not called for them.
int instance_setattr(KvObject *o, KvObject *name, KvObject *value) {
    KvInstanceObject *inst = as_instance(o);
    if (is_dunder(name)) {
        if (name_is(name, "__dict__")) {
            if (KvEval_InRestrictedMode()) {
                runtime_error("__dict__ not accessible in restricted mode");
                return -1;
            }
            if (value == nullptr || !KvDict_Check(value))
                return type_error_int("__dict__ must be set to a dictionary");
            set_hook(&inst->instance_dict, value);
            return 0;
        }
        if (name_is(name, "__class__")) {
            if (KvEval_InRestrictedMode()) {
                runtime_error("__class__ not accessible in restricted mode");
                return -1;
            }
            if (value == nullptr || !KvClass_Check(value))
                return type_error_int("__class__ must be set to a class");
            // An instance caches nothing from its class, so the next lookup already uses the new
            // class and its hooks.
            set_hook(&inst->instance_class, value);
            return 0;
        }
    }
    KvClassObject *cls = as_class(inst->instance_class);
    KvObject *hook = value != nullptr ? cls->setattr_hook : cls->delattr_hook;
    // A hook takes the place of the default store altogether; the instance dictionary then changes
    // only if the hook does so itself. Its return value is dropped, and only a null result counts
    // as failure.
    if (hook != nullptr) {
        ObjRef result(value != nullptr ? call_function(hook, "(OOO)", o, name, value)
                                       : call_function(hook, "(OO)", o, name));
        return result ? 0 : -1;
    }
    if (value != nullptr) return dict_set_item(inst->instance_dict, name, value);
    // Tested beforehand so that a missing name is reported as an AttributeError with this text.
    if (dict_get_item(inst->instance_dict, name) == nullptr) {
        KvErr_RaiseText(KvExc_AttributeError, "delete non-existing instance attribute");
        return -1;
    }
    return dict_del_item(inst->instance_dict, name);
}

/* Writes the report of an exception raised inside __del__ to sys.stderr. */
void report_del_failure(KvObject *method) {
    KvObject *type, *value, *traceback;
    // Takes the exception out of the error state, so that the writes below run without it pending.
    // The three references are then owned here and released at the end.
    KvErr_Take(&type, &value, &traceback);
    KvObject *err = KvSys_GetObject("stderr");
    // Without a sys.stderr the report is skipped, but the exception is dropped all the same.
    if (err != nullptr) {
        KvFile_WriteString("Exception ", err);
        if (type != nullptr) file_write_object(type, err, KV_PRINT_RAW);
        if (value != nullptr && value != Kv_None) {
            KvFile_WriteString(": ", err);
            file_write_object(value, err, 0);
        }
        KvFile_WriteString(" in ", err);
        file_write_object(method, err, 0);
        KvFile_WriteString(" ignored\n", err);
        // An error raised while writing the report has no caller to go to, so it is dropped as
        // well.
        KvErr_Discard();
    }
    KV_XDECREF(type);
    KV_XDECREF(value);
    KV_XDECREF(traceback);
}

/* Instances whose __del__ ran while some of what it dropped was left waiting
 * on the chain of deep releases (kv_deferred_releases): the references
 * still waiting there kept their count up, so it could not tell whether
 * __del__ stored them.  They live on; when their count next reaches zero
 * they are freed without running __del__ again.  Normally empty. */
std::vector<KvObject *> finalized_instances;

// Removes the instance as it finds it, so that the mark holds for one release and a later object
// at the same address is not mistaken for it.
bool take_finalized(KvObject *o) {
    for (size_t i = 0; i < finalized_instances.size(); i++) {
        if (finalized_instances[i] == o) {
            // The last entry fills the gap, as the order has no meaning: taking a from a, b, c
            // leaves c, b.
            finalized_instances[i] = finalized_instances.back();
            finalized_instances.pop_back();
            return true;
        }
    }
    return false;
}

/* Runs __del__ under a temporary reference; true when the instance is to be
 * freed now. */
bool run_finalizer(KvObject *o) {
    // The count is zero on entry. Raising it to one lets __del__ take and drop references to the
    // instance without starting its release a second time.
    o->refcount = 1;
    // Compared again after the call, to see whether __del__ left releases waiting.
    unsigned long deferred = kv_deferred_releases();
    KvObject *saved_type, *saved_value, *saved_traceback;
    // An instance can die while an exception is on its way to a handler. That exception is set
    // aside here and put back after __del__, whose own errors must not replace it.
    KvErr_Take(&saved_type, &saved_value, &saved_traceback);
    /* Looked up as attribute reading would, without making the
     * AttributeError that only the discard below would see. */
    bool absent = true;
    // Goes through instance_lookup rather than instance_getattr, so a __getattr__ hook is not
    // asked for a __del__.
    KvObject *del =
        name_del.get() != nullptr ? instance_lookup(o, name_del.get(), &absent) : nullptr;
    if (del == nullptr) {
        // With a missing name there is no error to drop; this is for a lookup that failed in some
        // other way, such as in binding.
        KvErr_Discard();
    } else {
        KvObject *result = call_object(del, nullptr);
        if (result == nullptr) report_del_failure(del);
        KV_XDECREF(result);
        // The bound method holds a reference to the instance through im_self, so it has to go
        // before the count is tested below.
        KV_DECREF(del);
    }
    KvErr_Put(saved_type, saved_value, saved_traceback);
    // Zero means that the temporary reference was the last one. Otherwise something kept the
    // instance, and it lives on; unless it is recorded below, its __del__ runs again when the
    // count next reaches zero.
    if (--o->refcount == 0) return true;
    /* Stored somewhere by __del__, or still held by releases that wait. */
    if (kv_deferred_releases() != deferred) finalized_instances.push_back(o);
    return false;
}

void instance_dealloc(KvObject *o) {
    KvInstanceObject *inst = as_instance(o);
    // There is no dictionary to look in yet, so __del__ is not run for such an instance.
    if (inst->instance_dict == nullptr) { /* creation failed half-way */
        KV_DECREF(inst->instance_class);
        kv_free(inst);
        return;
    }
    bool finalized = !finalized_instances.empty() && take_finalized(o);
    // False means that the instance is still referenced, so nothing of it may be freed.
    if (!finalized && !run_finalizer(o)) return;
    // Read from the instance after the finalizer, because __del__ may have assigned __class__ or
    // __dict__.
    KV_DECREF(inst->instance_class);
    KV_XDECREF(inst->instance_dict);
    kv_free(inst);
}

/* The attribute of o by the full attribute lookup, under a name interned
 * once; null with the lookup's error. */
KvObject *special_getattr(KvObject *o, InternedName &name) {
    KvObject *key = name.get();
    if (key == nullptr) return nullptr;
    return object_getattr_object(o, key);
}

/* Looks up a special method with the full attribute lookup and calls it with
 * the argument tuple (null: no arguments). */
KvObject *call_special(KvObject *o, InternedName &name, KvObject *args) {
    // A missing method is an AttributeError for the caller here; slots that have a default use
    // find_special instead.
    ObjRef method(special_getattr(o, name));
    if (!method) return nullptr;
    return call_object(method.get(), args);
}

/* One item of a special method's argument tuple: an object, or an int made
 * from a native value. */
struct SpecialArg {
    // Borrowed from the caller for the length of the call. Null is possible for an object item
    // too, which is why is_number is kept as a separate flag.
    KvObject *object;
    int number;
    bool is_number;
    // Both constructors are implicit so that a call can list mixed items in braces, such as {low,
    // high, value}.
    SpecialArg(KvObject *o) : object(o), number(0), is_number(false) {}
    SpecialArg(int n) : object(nullptr), number(n), is_number(true) {}
};

/* call_special with a tuple of the items, made as the value builder makes
 * it: the tuple first, then each item in order. */
KvObject *call_special_with(KvObject *o, InternedName &name,
                            std::initializer_list<SpecialArg> items) {
    // The method is looked up before any argument is made, so a missing method is reported ahead
    // of a failure among the arguments.
    ObjRef method(special_getattr(o, name));
    if (!method) return nullptr;
    ObjRef args(tuple_new((int)items.size()));
    if (!args) return nullptr;
    int i = 0;
    for (const SpecialArg &item : items) {
        KvObject *v;
        if (item.is_number) {
            v = int_from_long(item.number);
            if (v == nullptr) return nullptr;
        } else if (item.object == nullptr) {
            // An error already pending most likely explains the null item, so it is kept rather
            // than replaced.
            if (KvErr_Pending() == nullptr)
                KvErr_RaiseText(KvExc_SystemError, "NULL object passed to Kv_BuildValue");
            return nullptr;
        } else {
            v = new_ref(item.object);
        }
        // The tuple takes over the reference held in v, so v is not released here.
        KV_TUPLE_SET(args.get(), i++, v);
    }
    return call_object(method.get(), args.get());
}

// Answers whether the pending error is an AttributeError and clears it if so. Any other error
// stays pending, and callers turn the answer into 0 or -1.
bool attribute_missing() {
    if (!KvErr_PendingMatches(KvExc_AttributeError)) return false;
    KvErr_Discard();
    return true;
}

/* Looks up a special method: 1 found (in *method), 0 missing (the lookup's
 * AttributeError is cleared), -1 for any other lookup error.  Only a failed
 * lookup counts as missing: an AttributeError raised by the method itself is
 * its result.  On an instance this is instance_getattr followed by that
 * test, step for step, except that a name neither the instance nor its class
 * has makes no AttributeError only to clear it again.  `key` may be
 * __dict__ or __class__, which take the general way. */
int lookup_special(KvObject *o, KvObject *key, ObjRef *method) {
    // The object need not be an instance: half_binary_op can pass a value that __coerce__
    // returned.
    if (!KvInstance_Check(o) || name_is(key, "__dict__") || name_is(key, "__class__")) {
        method->reset(object_getattr_object(o, key));
        if (*method) return 1;
        return attribute_missing() ? 0 : -1;
    }
    bool absent = false;
    method->reset(instance_lookup(o, key, &absent));
    if (*method) return 1;
    KvObject *hook = as_class(as_instance(o)->instance_class)->getattr_hook;
    // When absent is true no error is set and there is nothing to clear. Otherwise binding failed,
    // and the pending error decides between missing and failed.
    if (hook == nullptr) return absent || attribute_missing() ? 0 : -1;
    KvErr_Discard();
    // The hook may supply special methods too: what it returns counts as found, and an
    // AttributeError it raises counts as missing.
    method->reset(call_function(hook, "(OO)", o, key));
    if (*method) return 1;
    return attribute_missing() ? 0 : -1;
}

// Also returns -1 when the name itself cannot be created.
int find_special(KvObject *o, InternedName &name, ObjRef *method) {
    KvObject *key = name.get();
    if (key == nullptr) return -1;
    return lookup_special(o, key, method);
}

KvObject *instance_repr(KvObject *o) {
    ObjRef method;
    int found = find_special(o, name_repr, &method);
    // Only a missing __repr__ leads to the default text below; any other lookup error is passed
    // on.
    if (found < 0) return nullptr;
    if (found > 0) return call_object(method.get(), nullptr);
    KvClassObject *cls = as_class(as_instance(o)->instance_class);
    KvObject *module = class_module_string(cls);
    // At most 1 + 50 + 1 + 50 + 13 + 16 hex digits + 1 = 132 characters with a module, and 133
    // without one.
    char buffer[256];
    if (module != nullptr)
        snprintf(buffer, sizeof buffer, "<%.50s.%.50s instance at %lx>", KV_STRING_TEXT(module),
                 class_name_text((KvObject *)cls), (unsigned long)o);
    else
        snprintf(buffer, sizeof buffer, "<?.%.100s instance at %lx>",
                 class_name_text((KvObject *)cls), (unsigned long)o);
    return string_from_text(buffer);
}

// Used by half_binary_op once coercion has turned both operands into something other than
// instances, so object_compare does not come back to instance_compare with the same pair.
KvObject *compare_fallback(KvObject *v, KvObject *w) {
    int c = object_compare(v, w);
    // The number from object_compare cannot show a failure by itself, so the error state is asked.
    if (KvErr_Pending() != nullptr) return nullptr;
    return int_from_long(c);
}

// Runs the two-operand routine and reduces its int to a sign: 7 becomes 1 and -5 becomes -1. A
// failure is also -1, told apart by the error that is set.
int instance_compare(KvObject *v, KvObject *w) {
    ObjRef result(KvInstance_BinaryOp(v, w, "__cmp__", "__rcmp__", compare_fallback));
    if (!result) return -1;
    if (!KvInt_Check(result.get())) return type_error_int("comparison did not return an int");
    int32_t c = KV_INT_VALUE(result.get());
    return c < 0 ? -1 : c > 0 ? 1 : 0;
}

KvHash instance_hash(KvObject *o) {
    ObjRef method;
    int found = find_special(o, name_hash, &method);
    if (found < 0) return -1;
    if (found == 0) {
        // An instance with __cmp__ but no __hash__ is refused: two instances that compare equal
        // would get different hashes from their addresses, and a dictionary could not match them.
        if (object_hasattr(o, "__cmp__")) return type_error_int("unhashable instance");
        return kv_hash_pointer(o);
    }
    ObjRef result(call_object(method.get(), nullptr));
    if (!result) return -1;
    if (!KvInt_Check(result.get())) return type_error_int("__hash__() should return an int");
    KvHash h = KV_INT_VALUE(result.get());
    // A result of -1 would read as an error, so it is changed to -2.
    return h == -1 ? -2 : h;
}

int instance_length(KvObject *o) {
    ObjRef result(call_special(o, name_len, nullptr));
    if (!result) return -1;
    if (!KvInt_Check(result.get())) return type_error_int("__len__() should return an int");
    int32_t n = KV_INT_VALUE(result.get());
    // Refused because -1 is the failure value of this slot.
    if (n < 0) {
        KvErr_RaiseText(KvExc_ValueError, "__len__() should return >= 0");
        return -1;
    }
    // A length above the index limit is reported as the limit, not as an error.
    return n > KV_INDEX_MAX ? KV_INDEX_MAX : (int)n;
}

KvObject *instance_subscript(KvObject *o, KvObject *key) {
    return call_special_with(o, name_getitem, {key});
}

// Converts the result of a call into the 0 or -1 of an assignment slot. What the method returned
// is released unseen.
int dropped(KvObject *result) {
    if (result == nullptr) return -1;
    KV_DECREF(result);
    return 0;
}

// A null value is the request to delete the item, so it selects __delitem__ with the key alone.
int instance_ass_subscript(KvObject *o, KvObject *key, KvObject *value) {
    if (value == nullptr) return dropped(call_special_with(o, name_delitem, {key}));
    return dropped(call_special_with(o, name_setitem, {key, value}));
}

// The sequence slot ends in the same __getitem__ as the mapping slot; the native index becomes an
// int object on the way.
KvObject *instance_item(KvObject *o, int i) {
    return call_special_with(o, name_getitem, {i});
}

KvObject *instance_slice(KvObject *o, int low, int high) {
    return call_special_with(o, name_getslice, {low, high});
}

int instance_ass_item(KvObject *o, int i, KvObject *value) {
    if (value == nullptr) return dropped(call_special_with(o, name_delitem, {i}));
    return dropped(call_special_with(o, name_setitem, {i, value}));
}

// As with items, a null value selects the deleting method, which gets just the two bounds.
int instance_ass_slice(KvObject *o, int low, int high, KvObject *value) {
    if (value == nullptr) return dropped(call_special_with(o, name_delslice, {low, high}));
    return dropped(call_special_with(o, name_setslice, {low, high, value}));
}

// Defines a slot function that calls one special method without arguments. A missing method is an
// AttributeError, and the type of the result is not checked here.
#define KV_INSTANCE_UNARY(func, method)                                                            \
    KvObject *func(KvObject *o) {                                                                  \
        return call_special(o, method, nullptr);                                                   \
    }

KV_INSTANCE_UNARY(instance_negative, name_neg)
KV_INSTANCE_UNARY(instance_positive, name_pos)
KV_INSTANCE_UNARY(instance_absolute, name_abs)
KV_INSTANCE_UNARY(instance_invert, name_invert)
KV_INSTANCE_UNARY(instance_int, name_int)
KV_INSTANCE_UNARY(instance_long, name_long)
KV_INSTANCE_UNARY(instance_float, name_float)
KV_INSTANCE_UNARY(instance_oct, name_oct)
KV_INSTANCE_UNARY(instance_hex, name_hex)

#undef KV_INSTANCE_UNARY

int instance_nonzero(KvObject *o) {
    ObjRef method;
    int found = find_special(o, name_nonzero, &method);
    // __len__ is tried only when __nonzero__ is missing. A lookup that failed with another error
    // skips it and is reported below.
    if (found == 0) found = find_special(o, name_len, &method);
    if (found < 0) return -1;
    // An instance with neither method counts as true.
    if (found == 0) return 1;
    ObjRef result(call_object(method.get(), nullptr));
    if (!result) return -1;
    if (!KvInt_Check(result.get())) return type_error_int("__nonzero__ should return an int");
    int32_t n = KV_INT_VALUE(result.get());
    if (n < 0) {
        KvErr_RaiseText(KvExc_ValueError, "__nonzero__ should return >= 0");
        return -1;
    }
    // Any positive number becomes 1: a length of 5 gives 1, and 0 gives 0.
    return n > 0;
}

// Both further operands are passed on, so __pow__ receives two arguments besides its instance.
KvObject *instance_power(KvObject *v, KvObject *w, KvObject *z) {
    return call_special_with(v, name_pow, {w, z});
}

// Returns 0 with new references in *pv and *pw, 1 when the instance declines the coercion, and -1
// on error. In the last two cases the operands are left as they were and no reference is added.
int instance_coerce(KvObject **pv, KvObject **pw) {
    KvObject *v = *pv, *w = *pw;
    ObjRef method;
    int found = find_special(v, name_coerce, &method);
    if (found < 0) return -1;
    // Without __coerce__ the pair is its own result, but the references are still added, since the
    // caller of a successful coercion owns both.
    if (found == 0) {
        KV_INCREF(v);
        KV_INCREF(w);
        return 0;
    }
    ObjRef result(call_function(method.get(), "(O)", w));
    if (!result) return -1;
    if (result.get() == Kv_None) return 1;
    // The items need references of their own, because the tuple is released when this function
    // returns.
    if (!KvTuple_Check(result.get()) || KV_SIZE(result.get()) != 2)
        return type_error_int("coercion should return None or 2-tuple");
    *pv = new_ref(KV_TUPLE_ITEM(result.get(), 0));
    *pw = new_ref(KV_TUPLE_ITEM(result.get(), 1));
    return 0;
}

KvNumberMethods instance_number = {
    .power = instance_power,
    .negative = instance_negative,
    .positive = instance_positive,
    .absolute = instance_absolute,
    .nonzero = instance_nonzero,
    .invert = instance_invert,
    .coerce = instance_coerce,
    .int_ = instance_int,
    .long_ = instance_long,
    .float_ = instance_float,
    .oct = instance_oct,
    .hex = instance_hex,
};

// This table and the mapping table below share the length function and the item methods; they
// differ in whether the key arrives as a native index or as an object.
KvSequenceMethods instance_sequence = {
    .length = instance_length,
    .item = instance_item,
    .slice = instance_slice,
    .ass_item = instance_ass_item,
    .ass_slice = instance_ass_slice,
};

KvMappingMethods instance_mapping = {
    .length = instance_length,
    .subscript = instance_subscript,
    .ass_subscript = instance_ass_subscript,
};

} // namespace

KvTypeObject KvInstance_Type = {
    KV_TYPE_HEAD.name = "instance",
    .basic_size = sizeof(KvInstanceObject),
    .item_size = 0,
    .dealloc = instance_dealloc,
    .compare = instance_compare,
    .repr = instance_repr,
    .number = &instance_number,
    .sequence = &instance_sequence,
    .mapping = &instance_mapping,
    .hash = instance_hash,
    .getattr_object = instance_getattr,
    .setattr_object = instance_setattr,
};

// Makes the instance first and then runs __init__ on it. All three arguments stay the caller's;
// args and kw may be null.
KvObject *KvInstance_Create(KvObject *cls, KvObject *args, KvObject *kw) {
    if (cls == nullptr || !KvClass_Check(cls)) {
        KvErr_InternalMisuse();
        return nullptr;
    }
    KvInstanceObject *inst = KV_NEW(KvInstanceObject, &KvInstance_Type);
    if (inst == nullptr) return nullptr;
    inst->instance_class = new_ref(cls);
    inst->instance_dict = dict_new();
    // The ObjRef owns the instance from here on, so every early return releases it. If the
    // dictionary could not be made, instance_dealloc sees the null field and skips __del__.
    ObjRef self((KvObject *)inst);
    if (inst->instance_dict == nullptr) return nullptr;
    // The plain lookup is used so that a __getattr__ hook is not asked for __init__.
    ObjRef init(instance_getattr_plain(self.get(), name_init.get()));
    if (!init) {
        KvErr_Discard();
        // Without an __init__ there is nothing to receive arguments, so they are refused; an empty
        // tuple or dictionary is accepted like null.
        bool has_args = args != nullptr && KvTuple_Check(args) && KV_SIZE(args) > 0;
        bool has_kw = kw != nullptr && KvDict_Check(kw) && dict_size(kw) > 0;
        if (has_args || has_kw) {
            KvErr_RaiseText(KvExc_TypeError, "this constructor takes no arguments");
            return nullptr;
        }
        return self.release();
    }
    ObjRef empty;
    if (args == nullptr) {
        empty.reset(tuple_new(0));
        if (!empty) return nullptr;
        args = empty.get();
    }
    ObjRef result(KvEval_CallWithKeywords(init.get(), args, kw));
    // The instance now has its dictionary, so dropping it after a failed __init__ runs its __del__
    // if it has one.
    if (!result) return nullptr;
    if (result.get() != Kv_None) {
        KvErr_RaiseText(KvExc_TypeError, "__init__() should return None");
        return nullptr;
    }
    return self.release();
}

namespace {

/* The arguments that create_instance passes to __init__ from an array on
 * the native stack; calls with more go through a tuple. */
constexpr int kMaxDirectArguments = 15;

/* create_instance within its level of the recursion depth. */
KvObject *create_instance_entered(KvObject *cls, KvObject **args, int n) {
    // Finds __init__ by identity and runs its code directly with the instance placed before the
    // arguments. Whenever one of the conditions for this fails, the general KvInstance_Create does
    // the whole job, and no instance has been made by then.
    KvObject *init_name = name_init.get();
    if (init_name == nullptr) return nullptr;
    KvHash hash = ((KvStringObject *)init_name)->hash;
    KvObject *init = nullptr, *found_in = nullptr;
    /* The lookup compares nothing, so it may come before the instance. */
    if (hash == -1 || n > kMaxDirectArguments ||
        kv::classes::find(cls, init_name, hash, &init, &found_in) != kv::dicts::Found::Yes ||
        !KvFunction_Check(init)) {
        ObjRef tuple(tuple_new(n));
        if (!tuple) return nullptr;
        for (int i = 0; i < n; i++) {
            // The array only lends its items, and the tuple takes over a reference for each, so
            // one is added first.
            KV_INCREF(args[i]);
            KV_TUPLE_SET(tuple.get(), i, args[i]);
        }
        return KvInstance_Create(cls, tuple.get(), nullptr);
    }
    KvInstanceObject *inst = KV_NEW(KvInstanceObject, &KvInstance_Type);
    if (inst == nullptr) return nullptr;
    inst->instance_class = new_ref(cls);
    inst->instance_dict = dict_new();
    // As in KvInstance_Create, the ObjRef takes charge before the dictionary is checked.
    ObjRef self((KvObject *)inst);
    if (inst->instance_dict == nullptr) return nullptr;
    /* What the bound __init__ would hold until the call is over, released
     * in its order: the function, then the class. */
    ObjRef hold_class = ObjRef::borrowed(found_in);
    // The class dictionary alone does not keep the function alive: __init__ may delete or replace
    // its own entry while it runs. The ObjRefs are destroyed in reverse order, the function ahead
    // of the class.
    ObjRef hold_function = ObjRef::borrowed(init);
    // The test of n above keeps this within bounds: at most 15 arguments and the instance, 16
    // entries in all. The entries are borrowed from self and from the caller.
    KvObject *bound[1 + kMaxDirectArguments]; /* the instance, then the arguments */
    bound[0] = self.get();
    for (int i = 0; i < n; i++)
        bound[1 + i] = args[i];
    auto *fn = (KvFunctionObject *)init;
    KvObject *defaults = fn->func_defaults;
    // The instance counts as a positional argument, so two arguments to the class give a count of
    // 3. A function without defaults passes a null pointer and a count of 0. The last argument is
    // the class that defines __init__, as a bound method would record it.
    ObjRef result(KvEval_RunFull((KvCodeObject *)fn->func_code, fn->func_globals, nullptr, bound,
                                 n + 1, nullptr, 0,
                                 defaults != nullptr ? &KV_TUPLE_ITEM(defaults, 0) : nullptr,
                                 defaults != nullptr ? KV_SIZE(defaults) : 0, found_in));
    if (!result) return nullptr;
    if (result.get() != Kv_None) {
        KvErr_RaiseText(KvExc_TypeError, "__init__() should return None");
        return nullptr;
    }
    return self.release();
}

} // namespace

KvObject *kv::classes::create_instance(KvObject *cls, KvObject **args, int n) {
    // When entering fails, the level is not held and must not be left. After that there is a
    // single path through to kv_leave_recursion, which is why the work is in a function of its
    // own.
    if (kv_enter_recursion() != 0) return nullptr;
    KvObject *result = create_instance_entered(cls, args, n);
    kv_leave_recursion();
    // Keeps the rule that a null result comes with an error set.
    if (result == nullptr && KvErr_Pending() == nullptr)
        KvErr_RaiseText(KvExc_SystemError, "NULL result without error in call_object");
    return result;
}

/* ---- the two-operand routine --------------------------------------------- */

namespace {

/* One side of a binary operation.  Returns true when it decided the outcome
 * (*result set, or null with an error). */
bool half_binary_op(KvObject *a, KvObject *b, const char *name, bool swapped,
                    kv_binary_fallback fallback, KvObject **result) {
    // False leaves the decision to the other side. Here a is the operand whose method is tried,
    // and swapped says that it was the right-hand one in the original operation.
    if (!KvInstance_Check(a)) return false;
    // These keep the coerced operands alive after the pair that held them is released, until the
    // method has been called.
    ObjRef hold_a, hold_b;
    ObjRef coerce;
    int found = find_special(a, name_coerce, &coerce);
    if (found < 0) {
        *result = nullptr;
        return true;
    }
    if (found > 0) {
        ObjRef pair(call_function(coerce.get(), "(O)", b));
        if (!pair) {
            *result = nullptr;
            return true;
        }
        // None means that this side declines, so its operator method is not tried either.
        if (pair.get() == Kv_None) return false;
        if (!KvTuple_Check(pair.get()) || KV_SIZE(pair.get()) != 2) {
            KvErr_RaiseText(KvExc_TypeError, "coercion should return None or 2-tuple");
            *result = nullptr;
            return true;
        }
        hold_b = ObjRef::borrowed(KV_TUPLE_ITEM(pair.get(), 1));
        b = hold_b.get();
        KvObject *first = KV_TUPLE_ITEM(pair.get(), 0);
        if (first != a) {
            hold_a = ObjRef::borrowed(first);
            a = first;
            // With no instance left, the operation goes to the native fallback in its original
            // order: if __coerce__ returned (3, 4), the call is fallback(3, 4), or fallback(4, 3)
            // when swapped. If one of the two is still an instance, the method lookup below goes
            // on with the coerced operands.
            if (!KvInstance_Check(a) && !KvInstance_Check(b)) {
                *result = swapped ? fallback(b, a) : fallback(a, b);
                return true;
            }
        }
    }
    ObjRef key(kv::names::interned(name));
    ObjRef method;
    // A name that could not be interned counts as a failed lookup, not as a missing method.
    int has = key ? lookup_special(a, key.get(), &method) : -1;
    if (has == 0) return false;
    if (has < 0) {
        *result = nullptr;
        return true;
    }
    *result = call_function(method.get(), "(O)", b);
    return true;
}

} // namespace

KvObject *KvInstance_BinaryOp(KvObject *v, KvObject *w, const char *name, const char *rname,
                              kv_binary_fallback fallback) {
    KvObject *result;
    // The left operand is asked first, then the right one under the reflected name. For 3 + x with
    // an instance x, the first call returns false at once and the second tries __radd__ of x with
    // 3. Coercion in the first call changes only its own copies, so the second starts from the
    // original operands.
    if (half_binary_op(v, w, name, false, fallback, &result)) return result;
    if (half_binary_op(w, v, rname, true, fallback, &result)) return result;
    // Comparison has an answer even when neither side defines it: the order of the addresses, with
    // 0 for the same object. Other operations raise a TypeError.
    if (strcmp(name, "__cmp__") == 0) return int_from_long(v < w ? -1 : v > w ? 1 : 0);
    return KvErr_RaiseFormatted(KvExc_TypeError, "%s nor %s defined for these operands", name,
                                rname);
}

/* ---- instance methods ---------------------------------------------------- */

namespace {

// Released method objects, linked through im_self and taken again by KvMethod_Bind.
KvMethodObject *method_free_list = nullptr;

// The fields are released before the object joins the free list. Those releases can run code that
// binds other methods, and KvMethod_Bind must not hand out this object while its fields are still
// being read.
void method_dealloc(KvObject *o) {
    KvMethodObject *m = as_method(o);
    KV_DECREF(m->im_func);
    KV_XDECREF(m->im_self);
    KV_XDECREF(m->im_class);
    m->im_self = (KvObject *)method_free_list;
    method_free_list = m;
}

KvMemberDef method_members[] = {
    {"im_func", KV_T_OBJECT, offsetof(KvMethodObject, im_func), KV_READONLY},
    {"im_self", KV_T_OBJECT, offsetof(KvMethodObject, im_self), KV_READONLY},
    {"im_class", KV_T_OBJECT, offsetof(KvMethodObject, im_class), KV_READONLY},
    /* read through im_func; listed so that __members__ shows them */
    {"__doc__", KV_T_INT, 0, KV_READONLY},
    {"__name__", KV_T_INT, 0, KV_READONLY},
    {nullptr, 0, 0, 0},
};

KvObject *method_getattr(KvObject *o, KvObject *name) {
    KvMethodObject *m = as_method(o);
    // Comes before the restricted-mode test, so these two names can be read in that mode as well.
    if (name_is(name, "__name__") || name_is(name, "__doc__"))
        return object_getattr(m->im_func, KV_STRING_TEXT(name));
    if (KvEval_InRestrictedMode())
        return runtime_error("instance-method attributes not accessible in restricted mode");
    return member_get((char *)o, method_members, KV_STRING_TEXT(name));
}

/* The callable's name for reprs: a function's own name, else its
 * "__name__"; "?" when missing or not a string.  Borrowed text; the holder
 * keeps the object alive. */
const char *callable_name(KvObject *func, ObjRef *holder) {
    if (KvFunction_Check(func)) {
        KvObject *name = ((KvFunctionObject *)func)->func_name;
        return name != nullptr && KvString_Check(name) ? KV_STRING_TEXT(name) : "?";
    }
    holder->reset(object_getattr(func, "__name__"));
    if (!*holder) {
        // The repr has a substitute for a missing name, so the lookup error must not stay pending.
        KvErr_Discard();
        return "?";
    }
    return KvString_Check(holder->get()) ? KV_STRING_TEXT(holder->get()) : "?";
}

KvObject *method_repr(KvObject *o) {
    KvMethodObject *m = as_method(o);
    // Has to outlive func_name, which may point into the string it holds.
    ObjRef holder;
    const char *func_name = callable_name(m->im_func, &holder);
    const char *class_name = KvClass_Check(m->im_class) ? class_name_text(m->im_class) : "?";
    // The bound form needs at most 8 + 60 + 1 + 60 + 4 + 60 + 13 + 16 hex digits + 1 = 223
    // characters, the unbound form 218.
    char buffer[400];
    if (m->im_self == nullptr) {
        snprintf(buffer, sizeof buffer, "<unbound method %.100s.%.100s>", class_name, func_name);
    } else {
        // A method can be bound to something other than an instance; its class is then shown as a
        // question mark.
        KvObject *self_class =
            KvInstance_Check(m->im_self) ? as_instance(m->im_self)->instance_class : nullptr;
        const char *self_class_name = self_class != nullptr ? class_name_text(self_class) : "?";
        snprintf(buffer, sizeof buffer, "<method %.60s.%.60s of %.60s instance at %lx>", class_name,
                 func_name, self_class_name, (unsigned long)m->im_self);
    }
    return string_from_text(buffer);
}

// The selves are compared by identity and ordered by address, without calling a __cmp__ of theirs.
// The functions decide between methods of the same self.
int method_compare(KvObject *v, KvObject *w) {
    KvMethodObject *a = as_method(v), *b = as_method(w);
    if (a->im_self != b->im_self) return a->im_self < b->im_self ? -1 : 1;
    return object_compare(a->im_func, b->im_func);
}

KvHash method_hash(KvObject *o) {
    KvMethodObject *m = as_method(o);
    // The hash of self is part of the result, so a method bound to an unhashable instance is
    // unhashable too. An unbound method uses the hash of None in its place.
    KvHash a = object_hash(m->im_self != nullptr ? m->im_self : Kv_None);
    if (a == -1) return -1;
    KvHash b = object_hash(m->im_func);
    if (b == -1) return -1;
    KvHash h = (KvHash)((uint32_t)a ^ (uint32_t)b);
    // Keeps a valid hash apart from the error value -1.
    return h == -1 ? -2 : h;
}

} // namespace

KvTypeObject KvMethod_Type = {
    KV_TYPE_HEAD.name = "instance method",
    .basic_size = sizeof(KvMethodObject),
    .item_size = 0,
    .dealloc = method_dealloc,
    .compare = method_compare,
    .repr = method_repr,
    .hash = method_hash,
    .getattr_object = method_getattr,
};

// Takes new references to all it is given. A null self makes an unbound method, and cls may be
// null as well; func must be callable.
KvObject *KvMethod_Bind(KvObject *func, KvObject *self, KvObject *cls) {
    if (!object_callable(func)) {
        KvErr_InternalMisuse();
        return nullptr;
    }
    KvMethodObject *m = method_free_list;
    if (m != nullptr) {
        // The link shares im_self with the real value, so the list head moves on before that field
        // is filled below.
        method_free_list = (KvMethodObject *)m->im_self;
        // A recycled object does not pass through KV_NEW, so its count and type are set by hand.
        m->refcount = 1;
        m->type = &KvMethod_Type;
    } else {
        m = KV_NEW(KvMethodObject, &KvMethod_Type);
        if (m == nullptr) return nullptr;
    }
    m->im_func = new_ref(func);
    KV_XINCREF(self);
    m->im_self = self;
    KV_XINCREF(cls);
    m->im_class = cls;
    return (KvObject *)m;
}

// Shared by the three accessors below, which choose the field by a pointer to member. The result
// is borrowed from the method object.
static KvObject *method_field(KvObject *m, KvObject *KvMethodObject::*field) {
    if (m == nullptr || !KvMethod_Check(m)) {
        KvErr_InternalMisuse();
        return nullptr;
    }
    return as_method(m)->*field;
}

KvObject *KvMethod_Function(KvObject *m) {
    return method_field(m, &KvMethodObject::im_func);
}
// Null is also the answer for an unbound method; misuse differs by having an error set.
KvObject *KvMethod_Self(KvObject *m) {
    return method_field(m, &KvMethodObject::im_self);
}
KvObject *KvMethod_Class(KvObject *m) {
    return method_field(m, &KvMethodObject::im_class);
}

void KvMethod_Cleanup(void) {
    while (method_free_list != nullptr) {
        KvMethodObject *m = method_free_list;
        // The link is read before the object that holds it is freed.
        method_free_list = (KvMethodObject *)m->im_self;
        kv_free(m);
    }
}
