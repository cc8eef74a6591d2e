/* Ref: a small move-only owner of one counted reference.
 *
 * Inside a function, a reference that must be released on every exit path
 * lives in a Ref, so that an early error return cannot leak it.  A Ref is
 * built from a new reference (which it takes over) or with Ref::borrowed
 * (which adds one); release() hands the reference back to the caller. */
#ifndef KAVRA_OBJECTS_REF_H
#define KAVRA_OBJECTS_REF_H

#include "kavra/object.h"

namespace kv {

template <class T = KvObject> class Ref {
  public:
    Ref() noexcept : p_(nullptr) {}
    explicit Ref(T *p) noexcept : p_(p) {}
    Ref(const Ref &) = delete;
    Ref &operator=(const Ref &) = delete;
    Ref(Ref &&other) noexcept : p_(other.release()) {}
    Ref &operator=(Ref &&other) noexcept {
        reset(other.release());
        return *this;
    }
    ~Ref() { reset(); }

    static Ref borrowed(T *p) noexcept {
        KV_XINCREF(p);
        return Ref(p);
    }

    T *get() const noexcept { return p_; }
    KvObject *obj() const noexcept { return (KvObject *)p_; }
    T *operator->() const noexcept { return p_; }
    explicit operator bool() const noexcept { return p_ != nullptr; }

    /* Gives up ownership without releasing. */
    T *release() noexcept {
        T *p = p_;
        p_ = nullptr;
        return p;
    }
    /* Releases the held reference and takes over p. */
    void reset(T *p = nullptr) noexcept {
        T *old = p_;
        p_ = p;
        KV_XDECREF(old);
    }
    /* A new reference for the caller; the Ref keeps its own. */
    T *new_ref() const noexcept {
        KV_XINCREF(p_);
        return p_;
    }
    /* For functions that replace a pointer through its address
     * (string_concat_in_place, tuple_resize, number_coerce ...). */
    T **addr() noexcept { return &p_; }
    KvObject **obj_addr() noexcept { return (KvObject **)&p_; }

  private:
    T *p_;
};

using ObjRef = Ref<KvObject>;

} // namespace kv

#endif
