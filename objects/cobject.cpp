/* Opaque pointer objects ("KvCObject"): a native pointer passed between
 * extension modules, with an optional destructor that runs when the object
 * is freed.  The object never looks at what the pointer points to. */
#include "kavra/kavra.h"

namespace {

/* The destructor form that also receives the description. */
typedef void (*described_destructor)(void *, void *);

// clang-format off
struct KvCObject {
    KvObject_HEAD
    void *pointer;
    void *description; /* always null: no constructor sets one */
    kv_cobject_destructor destructor;
};
// clang-format on

void cobject_dealloc(KvObject *o) {
    auto *c = (KvCObject *)o;
    if (c->destructor != nullptr) {
        if (c->description != nullptr)
            ((described_destructor)(void *)c->destructor)(c->pointer, c->description);
        else
            c->destructor(c->pointer);
    }
    kv_free(o);
}

} // namespace

// clang-format off
KvTypeObject KvCObject_Type = {
    KV_TYPE_HEAD
    .name = "KvCObject",
    .basic_size = sizeof(KvCObject),
    .item_size = 0,
    .dealloc = cobject_dealloc,
};
// clang-format on

KvObject *cobject_new(void *p, kv_cobject_destructor destructor) {
    auto *c = KV_NEW(KvCObject, &KvCObject_Type);
    if (c == nullptr) return nullptr;
    c->pointer = p;
    c->description = nullptr;
    c->destructor = destructor;
    return (KvObject *)c;
}

void *KvCObject_AsVoidPtr(KvObject *o) {
    if (o == nullptr) {
        if (KvErr_Pending() == nullptr)
            KvErr_RaiseText(KvExc_TypeError, "KvCObject_AsVoidPtr called with null pointer");
        return nullptr;
    }
    if (!KvCObject_Check(o)) {
        KvErr_RaiseText(KvExc_TypeError, "KvCObject_AsVoidPtr with non-C-object");
        return nullptr;
    }
    return ((KvCObject *)o)->pointer;
}
