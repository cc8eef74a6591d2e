/* Slice objects (start, stop, step of an extended subscript) and the one
 * Ellipsis object.
 *
 * A slice holds counted references to its three parts, never null: a part
 * that was not given is None. */
#include <string.h>

#include "kavra/kavra.h"
#include "objects/ref.h"

using kv::ObjRef;

namespace {

KvObject *ellipsis_repr(KvObject *) {
    return string_from_text("Ellipsis");
}

void slice_dealloc(KvObject *o) {
    auto *s = (KvSliceObject *)o;
    // No null test is needed, because slice_new stores None for a missing part. The parts are read
    // from the object, so they are released before its memory is freed.
    KV_DECREF(s->start);
    KV_DECREF(s->stop);
    KV_DECREF(s->step);
    kv_free(o);
}

KvObject *slice_repr(KvObject *o) {
    auto *s = (KvSliceObject *)o;
    ObjRef result(string_from_text("slice("));
    KvObject *parts[3] = {s->start, s->stop, s->step};
    const char *after[3] = {", ", ", ", ")"};
    // Testing result here covers both a failed first string and a failed append of the previous
    // tail; the loop then ends and release() returns null.
    for (int i = 0; i < 3 && result; i++) {
        KvObject *piece = object_repr(parts[i]);
        if (piece == nullptr) return nullptr;
        // Takes the address because appending may replace the string. The piece is released by the
        // call, so it needs no Ref of its own.
        string_concat_and_release(result.obj_addr(), piece);
        if (!result) return nullptr;
        KvObject *tail = string_from_text(after[i]);
        if (tail == nullptr) return nullptr;
        string_concat_and_release(result.obj_addr(), tail);
    }
    return result.release();
}

KvObject *slice_getattr(KvObject *o, const char *name) {
    auto *s = (KvSliceObject *)o;
    KvObject *v = nullptr;
    if (strcmp(name, "start") == 0)
        v = s->start;
    else if (strcmp(name, "stop") == 0)
        v = s->stop;
    else if (strcmp(name, "step") == 0)
        v = s->step;
    else if (strcmp(name, "__members__") == 0)
        return Kv_BuildValue("[sss]", "start", "stop", "step");
    // Still null only when no name matched, since the stored parts are never null.
    if (v == nullptr) {
        KvErr_RaiseText(KvExc_AttributeError, name);
        return nullptr;
    }
    // The slice keeps its own reference to the part, so the caller is given another.
    KV_INCREF(v);
    return v;
}

} // namespace

// clang-format off
KvTypeObject KvEllipsis_Type = {
    KV_TYPE_HEAD
    .name = "ellipsis",
    .basic_size = 0,
    .item_size = 0,
    .repr = ellipsis_repr,
};
// clang-format on

KvObject KvEllipsis_Object = {KvObject_HEAD_INIT(&KvEllipsis_Type)};

// clang-format off
KvTypeObject KvSlice_Type = {
    KV_TYPE_HEAD
    .name = "slice",
    .basic_size = sizeof(KvSliceObject),
    .item_size = 0,
    .dealloc = slice_dealloc,
    .getattr = slice_getattr,
    .repr = slice_repr,
};
// clang-format on

KvObject *slice_new(KvObject *start, KvObject *stop, KvObject *step) {
    auto *s = KV_NEW(KvSliceObject, &KvSlice_Type);
    if (s == nullptr) return nullptr;
    // A null argument means the part was not given. The caller's references are not taken over:
    // the slice adds its own below, None included.
    s->start = start != nullptr ? start : Kv_None;
    s->stop = stop != nullptr ? stop : Kv_None;
    s->step = step != nullptr ? step : Kv_None;
    KV_INCREF(s->start);
    KV_INCREF(s->stop);
    KV_INCREF(s->step);
    return (KvObject *)s;
}
