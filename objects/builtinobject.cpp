/* Built-in function and method objects: a method-table entry bound to an
 * optional self object.
 *
 * The entry is borrowed from its static table; self is a counted
 * reference (null for a plain function).  Released objects go onto a free
 * list linked through their self field and are reused by builtin_new; the
 * list is only emptied at shut-down (builtin_cleanup). */
#include <stdio.h>
#include <string.h>

#include "kavra/kavra.h"

// Turns entries of static method tables into callable objects that the language can hold, inspect
// and compare. The constructor pairs an entry with self, the accessors hand those parts back to
// native callers after a type check, and the type table at the end connects release, attribute
// reading, repr, comparison and hashing. Comparison and hashing both work from self and the
// entry's function pointer, so two objects that compare equal also hash alike. The list head below
// is shared by creation, release and shut-down.
static KvBuiltinObject *free_list = nullptr;

KvObject *builtin_new(KvMethodDef *entry, KvObject *self) {
    KvBuiltinObject *op = free_list;
    if (op != nullptr) {
        // The link sits in self, so it must be read before self is overwritten below.
        free_list = (KvBuiltinObject *)op->self;
        // A recycled block does not pass through KV_NEW, so its count and type are set here by
        // hand.
        op->refcount = 1;
        op->type = &KvBuiltin_Type;
    } else {
        op = KV_NEW(KvBuiltinObject, &KvBuiltin_Type);
        if (op == nullptr) return nullptr;
    }
    op->entry = entry;
    KV_XINCREF(self);
    op->self = self;
    return (KvObject *)op;
}

KvCFunction builtin_get_function(KvObject *f) {
    if (f == nullptr || !KvBuiltin_Check(f)) {
        KvErr_InternalMisuse();
        return nullptr;
    }
    return ((KvBuiltinObject *)f)->entry->function;
}

// The result is borrowed. Null also stands for a plain function, so a caller tells misuse by the
// error that is set.
KvObject *builtin_get_self(KvObject *f) {
    if (f == nullptr || !KvBuiltin_Check(f)) {
        KvErr_InternalMisuse();
        return nullptr;
    }
    return ((KvBuiltinObject *)f)->self;
}

int builtin_get_flags(KvObject *f) {
    if (f == nullptr || !KvBuiltin_Check(f)) {
        KvErr_InternalMisuse();
        return -1;
    }
    return ((KvBuiltinObject *)f)->entry->flags;
}

void builtin_cleanup(void) {
    while (free_list != nullptr) {
        KvBuiltinObject *op = free_list;
        free_list = (KvBuiltinObject *)op->self;
        kv_free(op);
    }
}

// The object joins the list after self is released: that release can run other code, and a
// builtin_new called from there must not be handed this block while it is still in use.
static void builtin_dealloc(KvObject *o) {
    auto *op = (KvBuiltinObject *)o;
    KV_XDECREF(op->self);
    op->self = (KvObject *)free_list;
    free_list = op;
}

static KvObject *builtin_getattr(KvObject *o, const char *name) {
    auto *op = (KvBuiltinObject *)o;
    if (strcmp(name, "__doc__") == 0) {
        if (op->entry->doc != nullptr) return string_from_text(op->entry->doc);
        KV_INCREF(Kv_None);
        return Kv_None;
    }
    if (strcmp(name, "__name__") == 0) return string_from_text(op->entry->name);
    if (strcmp(name, "__self__") == 0) {
        if (KvEval_InRestrictedMode()) {
            KvErr_RaiseText(KvExc_RuntimeError,
                            "method.__self__ not accessible in restricted mode");
            return nullptr;
        }
        KvObject *self = op->self != nullptr ? op->self : Kv_None;
        KV_INCREF(self);
        return self;
    }
    if (strcmp(name, "__members__") == 0)
        return Kv_BuildValue("[sss]", "__doc__", "__name__", "__self__");
    KvErr_RaiseText(KvExc_AttributeError, name);
    return nullptr;
}

static KvObject *builtin_repr(KvObject *o) {
    auto *op = (KvBuiltinObject *)o;
    // The longest text is the method form: 17 + 80 + 4 + 80 + 11 + 16 hex digits + 1 = 209
    // characters, which fits.
    char buffer[256];
    if (op->self == nullptr)
        snprintf(buffer, sizeof buffer, "<built-in function %.80s>", op->entry->name);
    else
        snprintf(buffer, sizeof buffer, "<built-in method %.80s of %.80s object at %lx>",
                 op->entry->name, KV_TYPE(op->self)->name, (unsigned long)(uintptr_t)op->self);
    return string_from_text(buffer);
}

static int builtin_compare(KvObject *v, KvObject *w) {
    auto *a = (KvBuiltinObject *)v;
    auto *b = (KvBuiltinObject *)w;
    // Objects with different selves are ordered by address, without calling any comparison of the
    // selves.
    if (a->self != b->self) return (uintptr_t)a->self < (uintptr_t)b->self ? -1 : 1;
    if (a->entry->function == b->entry->function) return 0;
    return strcmp(a->entry->name, b->entry->name) < 0 ? -1 : 1;
}

static KvHash builtin_hash(KvObject *o) {
    auto *op = (KvBuiltinObject *)o;
    uint32_t x = 0;
    if (op->self != nullptr) {
        // An unhashable self makes the method unhashable too.
        KvHash h = object_hash(op->self);
        if (h == -1) return -1;
        x = (uint32_t)h;
    }
    uint32_t y = (uint32_t)kv_hash_pointer((const void *)op->entry->function);
    KvHash result = (KvHash)(x ^ y);
    /* -1 is the error value of every hash. */
    return result == -1 ? -2 : result;
}

// clang-format off
KvTypeObject KvBuiltin_Type = {
    KV_TYPE_HEAD
    .name = "builtin_function_or_method",
    .basic_size = sizeof(KvBuiltinObject),
    .item_size = 0,
    .dealloc = builtin_dealloc,
    .getattr = builtin_getattr,
    .compare = builtin_compare,
    .repr = builtin_repr,
    .hash = builtin_hash,
};
// clang-format on
