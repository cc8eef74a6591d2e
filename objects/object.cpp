/* The object core: allocation, the generic operations, None and the type of
 * type records.
 *
 * Every generic operation reaches an object only through its type record's
 * slots and falls back, in a fixed order, when a slot is null.  Operations
 * return new references (or -1 / null with the error indicator set) unless
 * they say otherwise; the coerced operands of a comparison are always
 * released before it returns. */
#include <stdlib.h>
#include <string.h>
#include <errno.h>

#include "kavra/kavra.h"
#include "objects/names.h"
#include "objects/ref.h"

using kv::ObjRef;

/* ---- allocation ---------------------------------------------------------- */

#ifdef KV_DEBUG_HOOKS
long kv_debug_fail_allocation = 0;
long kv_debug_allocation_count = 0;

static bool debug_allocation_fails() {
    kv_debug_allocation_count++;
    if (kv_debug_fail_allocation <= 0) return false;
    return --kv_debug_fail_allocation == 0;
}
#else
static inline bool debug_allocation_fails() {
    return false;
}
#endif

void *kv_malloc(size_t n) {
    if (debug_allocation_fails()) return nullptr;
    return malloc(n == 0 ? 1 : n);
}

void *kv_realloc(void *p, size_t n) {
    if (debug_allocation_fails()) return nullptr;
    return realloc(p, n == 0 ? 1 : n);
}

void kv_free(void *p) {
    free(p);
}

/* Releasing an object releases what it refers to, which may release more in
 * turn.  Past this depth a dead object waits on a chain (linked through its
 * count field, which nothing reads any more) until the outermost release
 * takes it, so that freeing a deeply nested structure of any types never
 * exhausts the native stack. */
constexpr int kMaxReleaseDepth = 1000;
/* An instance's release runs its __del__ and then decides, by the count its
 * temporary reference leaves, whether __del__ stored it somewhere.  What the
 * call itself drops (its frame, the bound method) still refers to the
 * instance, and must be released at once, not put on the chain, or the
 * instance would look stored and its __del__ would run a second time when
 * the chain drops those references.  So instances wait on the chain this
 * many levels earlier, which leaves their __del__ room below the limit
 * (what goes deeper still is counted, and the instance release checks). */
constexpr int kFinalizerHeadroom = 100;
static int release_depth = 0;
static KvObject *waiting_release = nullptr;
static unsigned long deferred_releases = 0;

unsigned long kv_deferred_releases(void) {
    return deferred_releases;
}

void kv_object_dealloc(KvObject *o) {
    /* Static objects have no dealloc; a count that reaches zero there is
     * left alone rather than freeing memory that was never allocated. */
    if (o->type->dealloc == nullptr) return;
    if (release_depth >= kMaxReleaseDepth - kFinalizerHeadroom &&
        (release_depth >= kMaxReleaseDepth || KvInstance_Check(o))) {
        ++deferred_releases;
        o->refcount = (KvRefCount)(intptr_t)waiting_release;
        waiting_release = o;
        return;
    }
    ++release_depth;
    o->type->dealloc(o);
    while (release_depth == 1 && waiting_release != nullptr) {
        KvObject *next = waiting_release;
        waiting_release = (KvObject *)(intptr_t)next->refcount;
        next->refcount = 0;
        next->type->dealloc(next);
    }
    --release_depth;
}

KvObject *object_new(KvTypeObject *type) {
    auto *o = (KvObject *)kv_malloc((size_t)type->basic_size);
    if (o == nullptr) return KvErr_OutOfMemory();
    o->refcount = 1;
    o->type = type;
    return o;
}

KvVarObject *object_new_var(KvTypeObject *type, int n) {
    if (n < 0) {
        KvErr_InternalMisuse();
        return nullptr;
    }
    if (n > KV_INDEX_MAX) {
        KvErr_OutOfMemory();
        return nullptr;
    }
    size_t bytes = (size_t)type->basic_size + (size_t)n * (size_t)type->item_size;
    auto *o = (KvVarObject *)kv_malloc(bytes);
    if (o == nullptr) {
        KvErr_OutOfMemory();
        return nullptr;
    }
    o->refcount = 1;
    o->type = type;
    o->size = n;
    return o;
}

/* ---- None and the type of type records ----------------------------------- */

static KvObject *none_repr(KvObject *) {
    return string_from_text("None");
}

static KvTypeObject KvNone_Type = {
    KV_TYPE_HEAD.name = "None",
    .basic_size = 0,
    .item_size = 0,
    .repr = none_repr,
};

KvObject KvNone_Object = {KvObject_HEAD_INIT(&KvNone_Type)};

static KvObject *type_getattr(KvObject *o, const char *name) {
    auto *t = (KvTypeObject *)o;
    if (strcmp(name, "__name__") == 0) return string_from_text(t->name);
    if (strcmp(name, "__doc__") == 0) {
        if (t->doc == nullptr) {
            KV_INCREF(Kv_None);
            return Kv_None;
        }
        return string_from_text(t->doc);
    }
    if (strcmp(name, "__members__") == 0) return Kv_BuildValue("[ss]", "__doc__", "__name__");
    KvErr_RaiseText(KvExc_AttributeError, name);
    return nullptr;
}

static KvObject *type_repr(KvObject *o) {
    char buffer[128];
    snprintf(buffer, sizeof buffer, "<type '%.80s'>", ((KvTypeObject *)o)->name);
    return string_from_text(buffer);
}

KvTypeObject KvType_Type = {
    KV_TYPE_HEAD.name = "type",
    .basic_size = sizeof(KvTypeObject),
    .item_size = 0,
    .getattr = type_getattr,
    .repr = type_repr,
    .doc = "Define the behavior of a particular type of object.",
};

/* ---- depth guard --------------------------------------------------------- */

/* Repr, print, compare and hash of nested containers, and calls made from
 * native code, recurse through these operations; their own bound keeps any
 * data structure or native hook from exhausting the native stack.  The levels
 * are counted apart from the evaluation loop's activations, whose limit is the
 * language's and must not shrink when built-ins sit between the frames; each
 * activation counts native levels afresh, and the total of both stays within
 * what the stack holds. */
int kv_enter_recursion(void) {
    KvThreadState *tstate = kv_current_tstate;
    if (tstate == nullptr) return 0;
    if (tstate->native_depth >= KV_NATIVE_DEPTH_LIMIT ||
        tstate->native_total + tstate->recursion_depth >= KV_NESTING_LIMIT) {
        KvErr_RaiseText(KvExc_RuntimeError, "maximum recursion depth exceeded");
        return -1;
    }
    ++tstate->native_depth;
    ++tstate->native_total;
    return 0;
}

void kv_leave_recursion(void) {
    KvThreadState *tstate = kv_current_tstate;
    if (tstate == nullptr) return;
    --tstate->native_depth;
    --tstate->native_total;
}

namespace {

/* Types whose slots never reach other objects need no depth guard; leaving
 * them out keeps the guard off the hot paths (and off the hashing of the
 * keys that the guard's own bookkeeping looks up). */
bool is_leaf_type(KvTypeObject *t) {
    return t == &KvString_Type || t == &KvInt_Type || t == &KvLong_Type || t == &KvFloat_Type ||
           t == &KvComplex_Type;
}

/* Holds one level of the depth guard for the life of a call on an object of
 * the type. */
struct DepthGuard {
    bool needed;
    bool entered;
    explicit DepthGuard(KvTypeObject *t)
        : needed(!is_leaf_type(t)), entered(!needed || kv_enter_recursion() == 0) {}
    ~DepthGuard() {
        if (needed && entered) kv_leave_recursion();
    }
};

} // namespace

/* ---- print, repr, str ---------------------------------------------------- */

static int write_string_raw(KvObject *s, FILE *fp) {
    fwrite(KV_STRING_TEXT(s), 1, (size_t)KV_STRING_SIZE(s), fp);
    return 0;
}

static int print_by_repr(KvObject *o, FILE *fp, int flags) {
    ObjRef s((flags & KV_PRINT_RAW) ? object_str(o) : object_repr(o));
    if (!s) return -1;
    if (!KvString_Check(s.get())) {
        KvErr_RaiseText(KvExc_TypeError, "repr not string");
        return -1;
    }
    return write_string_raw(s.get(), fp);
}

int object_print(KvObject *o, FILE *fp, int flags) {
    if (signal_check() != 0) return -1;
    int result;
    if (o == nullptr) {
        fprintf(fp, "<nil>");
        result = 0;
    } else if (o->refcount <= 0) {
        fprintf(fp, "<refcnt %u at %lx>", (unsigned)o->refcount, (unsigned long)o);
        result = 0;
    } else if (o->type->print != nullptr) {
        DepthGuard guard(o->type);
        if (!guard.entered) return -1;
        result = o->type->print(o, fp, flags);
    } else if (o->type->repr != nullptr) {
        DepthGuard guard(o->type);
        if (!guard.entered) return -1;
        result = print_by_repr(o, fp, flags);
    } else {
        fprintf(fp, "<%s object at %lx>", o->type->name, (unsigned long)o);
        result = 0;
    }
    if (result == 0 && ferror(fp)) {
        KvErr_FromOSError(KvExc_IOError);
        clearerr(fp);
        return -1;
    }
    return result;
}

KvObject *object_repr(KvObject *o) {
    if (signal_check() != 0) return nullptr;
    if (o == nullptr) return string_from_text("<NULL>");
    if (o->type->repr != nullptr) {
        DepthGuard guard(o->type);
        if (!guard.entered) return nullptr;
        return o->type->repr(o);
    }
    char buffer[160];
    snprintf(buffer, sizeof buffer, "<%.80s object at %lx>", o->type->name, (unsigned long)o);
    return string_from_text(buffer);
}

KvObject *object_str(KvObject *o) {
    if (o == nullptr) return string_from_text("<NULL>");
    if (KvString_Check(o)) {
        KV_INCREF(o);
        return o;
    }
    if (o->type->str != nullptr) return o->type->str(o);
    if (KvInstance_Check(o)) {
        ObjRef method(object_getattr(o, "__str__"));
        if (method) return call_object(method.get(), nullptr);
        if (!KvErr_PendingMatches(KvExc_AttributeError)) return nullptr;
        KvErr_Discard();
    }
    return object_repr(o);
}

/* ---- compare and hash ---------------------------------------------------- */

static int address_order(KvObject *v, KvObject *w) {
    return v < w ? -1 : 1;
}

static int same_type_compare(KvObject *v, KvObject *w) {
    cmpfunc compare = v->type->compare;
    return compare != nullptr ? compare(v, w) : address_order(v, w);
}

/* The fallback that the instance helper uses when neither operand defines
 * __cmp__: compares the (possibly coerced) operands and boxes the result. */
static KvObject *compare_as_int(KvObject *v, KvObject *w) {
    int c = object_compare(v, w);
    if (KvErr_Pending() != nullptr) return nullptr;
    return int_from_long(c);
}

static int instance_compare(KvObject *v, KvObject *w) {
    ObjRef result(KvInstance_BinaryOp(v, w, "__cmp__", "__rcmp__", compare_as_int));
    if (!result) return -1;
    if (!KvInt_Check(result.get())) {
        KvErr_RaiseText(KvExc_TypeError, "comparison did not return an int");
        return -1;
    }
    int32_t c = KV_INT_VALUE(result.get());
    return c < 0 ? -1 : c > 0 ? 1 : 0;
}

/* Unlike types order by name; every number type counts as the empty name so
 * that numbers sort before everything else. */
static const char *ordering_name(KvTypeObject *t) {
    return t->number != nullptr ? "" : t->name;
}

int object_compare(KvObject *v, KvObject *w) {
    if (v == nullptr || w == nullptr) {
        KvErr_InternalMisuse();
        return -1;
    }
    if (v == w) return 0;
    /* Two ints or two strings, the common case: their own compare, which
     * needs no depth guard. */
    if (v->type == w->type && (KvInt_Check(v) || KvString_Check(v))) return v->type->compare(v, w);
    DepthGuard guard(v->type);
    if (!guard.entered) return -1;
    if (KvInstance_Check(v) || KvInstance_Check(w)) {
        if (!KvInstance_Check(v)) return -object_compare(w, v);
        return instance_compare(v, w);
    }
    if (v->type == w->type) return same_type_compare(v, w);
    if (v->type->number != nullptr && w->type->number != nullptr) {
        KvObject *cv = v, *cw = w;
        int status = number_coerce(&cv, &cw);
        if (status < 0) return -1;
        if (status == 0) {
            int c = same_type_compare(cv, cw);
            KV_DECREF(cv);
            KV_DECREF(cw);
            return c;
        }
    }
    int c = strcmp(ordering_name(v->type), ordering_name(w->type));
    return c < 0 ? -1 : c > 0 ? 1 : 0;
}

KvHash kv_hash_pointer(const void *p) {
    uint64_t x = (uint64_t)(uintptr_t)p;
    /* Fold the high half in: heap addresses differ mostly in the low bits,
     * and two live objects must rarely share a hash. */
    uint32_t h = (uint32_t)(x ^ (x >> 32));
    KvHash result = (KvHash)h;
    return result == -1 ? -2 : result;
}

KvHash object_hash(KvObject *o) {
    KvTypeObject *t = o->type;
    if (t->hash != nullptr) {
        DepthGuard guard(o->type);
        if (!guard.entered) return -1;
        return t->hash(o);
    }
    if (t->compare == nullptr) return kv_hash_pointer(o);
    KvErr_RaiseText(KvExc_TypeError, "unhashable type");
    return -1;
}

/* ---- attributes ---------------------------------------------------------- */

/* Attribute names given as text are nearly always the same few literals
 * (special-method names, hooks), so the interned string for each text
 * address is remembered, in one of two slots of a small table.  A slot holds
 * a counted reference to the string; a hit needs the same address, the same
 * text (a reused buffer with other text misses) and a string that is still
 * the canonical interned one (interning may have been reset since).  The
 * result is then exactly what interning the text again would give. */
namespace {

constexpr int kNameCacheSize = 256; /* a power of two */

struct NameCacheSlot {
    const char *text;
    KvObject *name;
};

NameCacheSlot name_cache[kNameCacheSize];

bool slot_holds(const NameCacheSlot &slot, const char *text) {
    KvObject *name = slot.name;
    return slot.text == text && name != nullptr &&
           ((KvStringObject *)name)->interned == (KvStringObject *)name &&
           strcmp(KV_STRING_TEXT(name), text) == 0;
}

/* The interned string for text; a new reference, or null with an error. */
KvObject *interned_name(const char *text) {
    uint64_t h = (uint64_t)(uintptr_t)text * 0x9E3779B97F4A7C15ull;
    int i = (int)(h >> 56) & (kNameCacheSize - 2);
    NameCacheSlot *pair = &name_cache[i];
    for (int k = 0; k < 2; k++) {
        if (slot_holds(pair[k], text)) {
            KV_INCREF(pair[k].name);
            return pair[k].name;
        }
    }
    KvObject *fresh = string_intern_from_text(text);
    if (fresh == nullptr) return nullptr;
    /* The newest name goes first; the older one keeps the second slot. */
    KV_INCREF(fresh);
    KV_XDECREF(pair[1].name);
    pair[1] = pair[0];
    pair[0] = NameCacheSlot{text, fresh};
    return fresh;
}

} // namespace

KvObject *object_getattr(KvObject *o, const char *name) {
    KvTypeObject *t = o->type;
    if (t->getattr_object != nullptr) {
        ObjRef key(interned_name(name));
        if (!key) return nullptr;
        return t->getattr_object(o, key.get());
    }
    if (t->getattr != nullptr) return t->getattr(o, name);
    return KvErr_RaiseFormatted(KvExc_AttributeError, "'%.50s' object has no attribute '%.400s'",
                                t->name, name);
}

int object_hasattr(KvObject *o, const char *name) {
    KvObject *value = object_getattr(o, name);
    if (value == nullptr) {
        KvErr_Discard();
        return 0;
    }
    KV_DECREF(value);
    return 1;
}

static bool check_name(KvObject *name) {
    if (KvString_Check(name)) return true;
    KvErr_RaiseText(KvExc_TypeError, "attribute name must be string");
    return false;
}

KvObject *object_getattr_object(KvObject *o, KvObject *name) {
    if (!check_name(name)) return nullptr;
    if (o->type->getattr_object != nullptr) return o->type->getattr_object(o, name);
    return object_getattr(o, KV_STRING_TEXT(name));
}

int object_hasattr_object(KvObject *o, KvObject *name) {
    KvObject *value = object_getattr_object(o, name);
    if (value == nullptr) {
        KvErr_Discard();
        return 0;
    }
    KV_DECREF(value);
    return 1;
}

static int no_attribute_store(KvTypeObject *t) {
    bool readable = t->getattr != nullptr || t->getattr_object != nullptr;
    KvErr_RaiseText(KvExc_TypeError, readable ? "object has read-only attributes"
                                              : "attribute-less object (assign or del)");
    return -1;
}

int object_setattr(KvObject *o, const char *name, KvObject *value) {
    KvTypeObject *t = o->type;
    if (t->setattr_object != nullptr) {
        ObjRef key(interned_name(name));
        if (!key) return -1;
        return t->setattr_object(o, key.get(), value);
    }
    if (t->setattr != nullptr) return t->setattr(o, name, value);
    return no_attribute_store(t);
}

int object_setattr_object(KvObject *o, KvObject *name, KvObject *value) {
    if (!check_name(name)) return -1;
    KvTypeObject *t = o->type;
    ObjRef key = ObjRef::borrowed(name);
    KvString_InternInPlace(key.obj_addr());
    if (t->setattr_object != nullptr) return t->setattr_object(o, key.get(), value);
    if (t->setattr != nullptr) return t->setattr(o, KV_STRING_TEXT(key.get()), value);
    return no_attribute_store(t);
}

/* ---- truth, coercion, callability ---------------------------------------- */

int object_is_true(KvObject *o) {
    if (o == Kv_None) return 0;
    KvTypeObject *t = o->type;
    int result;
    if (t->number != nullptr && t->number->nonzero != nullptr)
        result = t->number->nonzero(o);
    else if (t->mapping != nullptr && t->mapping->length != nullptr)
        result = t->mapping->length(o);
    else if (t->sequence != nullptr && t->sequence->length != nullptr)
        result = t->sequence->length(o);
    else
        return 1;
    return result > 0 ? 1 : result;
}

int object_not(KvObject *o) {
    int result = object_is_true(o);
    return result < 0 ? result : !result;
}

int number_coerce(KvObject **v, KvObject **w) {
    KvObject *a = *v, *b = *w;
    if (a->type == b->type && !KvInstance_Check(a)) {
        KV_INCREF(a);
        KV_INCREF(b);
        return 0;
    }
    if (a->type->number != nullptr && a->type->number->coerce != nullptr) {
        int result = a->type->number->coerce(v, w);
        if (result <= 0) return result;
    }
    if (b->type->number != nullptr && b->type->number->coerce != nullptr) {
        int result = b->type->number->coerce(w, v);
        if (result <= 0) return result;
    }
    return 1;
}

int number_coerce_or_fail(KvObject **v, KvObject **w) {
    int result = number_coerce(v, w);
    if (result <= 0) return result;
    KvErr_RaiseText(KvExc_TypeError, "number coercion failed");
    return -1;
}

int object_callable(KvObject *o) {
    if (o == nullptr) return 0;
    KvTypeObject *t = o->type;
    if (t->call != nullptr) return 1;
    if (t == &KvFunction_Type || t == &KvMethod_Type || t == &KvBuiltin_Type || t == &KvClass_Type)
        return 1;
    if (t == &KvInstance_Type) {
        KvObject *call = object_getattr(o, "__call__");
        if (call == nullptr) {
            KvErr_Discard();
            return 0;
        }
        KV_DECREF(call);
        return 1;
    }
    return 0;
}

/* ---- repr recursion guard ------------------------------------------------ */

/* The thread dictionary's key, interned once so that its hash is cached
 * and the lookups below cannot fail on hashing. */
static KvObject *repr_key() {
    static KvObject *key = nullptr;
    if (key == nullptr) key = string_intern_from_text("Kv_Repr");
    return key;
}

int repr_enter(KvObject *o) {
    KvObject *dict = KvThreadState_GetDict();
    if (dict == nullptr) return -1;
    KvObject *key = repr_key();
    if (key == nullptr) return -1;
    KvObject *list = dict_get_item(dict, key);
    if (list == nullptr) {
        ObjRef fresh(list_new(0));
        if (!fresh) return -1;
        if (dict_set_item(dict, key, fresh.get()) < 0) return -1;
        list = fresh.get(); /* the dictionary now holds the only reference */
    }
    for (int i = list_size(list) - 1; i >= 0; i--)
        if (KV_LIST_ITEM(list, i) == o) return 1;
    return list_append(list, o) < 0 ? -1 : 0;
}

void repr_leave(KvObject *o) {
    KvObject *dict = KvThreadState_GetDict();
    if (dict == nullptr) {
        KvErr_Discard();
        return;
    }
    KvObject *key = repr_key();
    KvObject *list = key == nullptr ? nullptr : dict_get_item(dict, key);
    if (list == nullptr || !KvList_Check(list)) return;
    for (int i = list_size(list) - 1; i >= 0; i--) {
        if (KV_LIST_ITEM(list, i) == o) {
            list_set_slice(list, i, i + 1, nullptr);
            return;
        }
    }
}

KvObject *kv::names::interned(const char *text) {
    return interned_name(text);
}
