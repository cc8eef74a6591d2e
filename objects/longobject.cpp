/* Long integers: sign-magnitude with 15-bit digits, least significant first.
 *
 * The sign of the size field is the sign of the number and |size| is the
 * number of digits in use; zero has size 0.  Every long handed out is
 * normalized (its top digit is non-zero) and has at most KV_INDEX_MAX digits.
 * An intermediate may be allocated one digit longer than that (a carry that
 * may or may not happen); long_finish checks the limit once the result is
 * known, so an operation that would exceed it fails with MemoryError and its
 * operands, which no operation ever modifies, stay as they were.
 *
 * Long objects are immutable once handed out.  The digit helpers work on
 * magnitudes and build fresh objects with a count of 1, which the caller may
 * still adjust (sign, size) before sharing them.
 *
 * Multiplication, division and text conversion can run for a long time, so
 * they share one countdown that runs the pending-signal check every
 * kSignalInterval steps; an error there aborts the operation with null. */
#include <math.h>
#include <stddef.h>
#include <stdint.h>
#include <string.h>

#include <utility>

#include "kavra/kavra.h"
#include "objects/ref.h"

namespace {

using LongRef = kv::Ref<KvLongObject>;

constexpr uint32_t kBase = KV_LONG_BASE;
constexpr uint32_t kMask = KV_LONG_MASK;
constexpr int kShift = KV_LONG_SHIFT;

/* The largest left shift count, the largest 16-bit int: a larger count is
 * refused outright, and one up to it adds at most 2185 digits. */
constexpr int32_t kMaxLeftShift = 32767;

/* Steps of a long operation between two pending-signal checks. */
constexpr int kSignalInterval = 100;
int signal_countdown = kSignalInterval;

/* One step of a lengthy operation; false when a pending signal handler
 * failed (its error is set). */
inline bool signal_step() {
    if (--signal_countdown < 0) {
        signal_countdown = kSignalInterval;
        if (signal_check() < 0) return false;
    }
    return true;
}

inline int digits_of(const KvLongObject *v) {
    return v->size < 0 ? -v->size : v->size;
}
inline kv_digit *digits(KvLongObject *v) {
    return v->digit;
}
inline const kv_digit *digits(const KvLongObject *v) {
    return v->digit;
}
inline KvLongObject *as_long(KvObject *o) {
    return (KvLongObject *)o;
}

/* A new long with room for n digits and size n, digits uninitialised.  One
 * digit beyond KV_INDEX_MAX is allowed for a carry that long_finish checks. */
KvLongObject *long_alloc(int n) {
    if (n < 0 || n > KV_INDEX_MAX + 1) {
        KvErr_OutOfMemory();
        return nullptr;
    }
    size_t bytes = offsetof(KvLongObject, digit) + (size_t)n * sizeof(kv_digit);
    auto *v =
        (KvLongObject *)kv_malloc(bytes < sizeof(KvLongObject) ? sizeof(KvLongObject) : bytes);
    if (v == nullptr) {
        KvErr_OutOfMemory();
        return nullptr;
    }
    v->refcount = 1;
    v->type = &KvLong_Type;
    v->size = n;
    return v;
}

KvLongObject *long_zero() {
    return long_alloc(0);
}

/* Strips zero digits from the top, keeping the sign. */
KvLongObject *long_normalize(KvLongObject *v) {
    int n = digits_of(v);
    int i = n;
    const kv_digit *d = digits(v);
    while (i > 0 && d[i - 1] == 0)
        i--;
    if (i != n) v->size = v->size < 0 ? -i : i;
    return v;
}

/* Normalizes a fresh result and enforces the digit limit; takes over v. */
KvObject *long_finish(KvLongObject *v) {
    if (v == nullptr) return nullptr;
    long_normalize(v);
    if (digits_of(v) > KV_INDEX_MAX) {
        KV_DECREF(v);
        return KvErr_OutOfMemory();
    }
    return (KvObject *)v;
}

KvLongObject *long_copy(const KvLongObject *a) {
    int n = digits_of(a);
    KvLongObject *z = long_alloc(n);
    if (z == nullptr) return nullptr;
    memcpy(digits(z), digits(a), (size_t)n * sizeof(kv_digit));
    z->size = a->size;
    return z;
}

KvObject *from_magnitude(uint32_t x, bool negative) {
    int n = 0;
    for (uint32_t t = x; t != 0; t >>= kShift)
        n++;
    KvLongObject *v = long_alloc(n);
    if (v == nullptr) return nullptr;
    kv_digit *d = digits(v);
    for (int i = 0; i < n; i++, x >>= kShift)
        d[i] = (kv_digit)(x & kMask);
    if (negative) v->size = -n;
    return (KvObject *)v;
}

/* ---- magnitudes ---------------------------------------------------------- */

/* Compares |a| and |b|: by digit count, then by digits from the top. */
int compare_magnitudes(const KvLongObject *a, const KvLongObject *b) {
    int na = digits_of(a), nb = digits_of(b);
    if (na != nb) return na < nb ? -1 : 1;
    const kv_digit *da = digits(a), *db = digits(b);
    int i = na - 1;
    while (i >= 0 && da[i] == db[i])
        i--;
    if (i < 0) return 0;
    return da[i] < db[i] ? -1 : 1;
}

/* |a| + |b|, non-negative. */
KvObject *add_magnitudes(const KvLongObject *a, const KvLongObject *b) {
    if (digits_of(a) < digits_of(b)) {
        const KvLongObject *t = a;
        a = b;
        b = t;
    }
    int na = digits_of(a), nb = digits_of(b);
    KvLongObject *z = long_alloc(na + 1);
    if (z == nullptr) return nullptr;
    const kv_digit *da = digits(a), *db = digits(b);
    kv_digit *dz = digits(z);
    uint32_t carry = 0;
    int i = 0;
    for (; i < nb; i++) {
        carry += (uint32_t)da[i] + db[i];
        dz[i] = (kv_digit)(carry & kMask);
        carry >>= kShift;
    }
    for (; i < na; i++) {
        carry += da[i];
        dz[i] = (kv_digit)(carry & kMask);
        carry >>= kShift;
    }
    dz[i] = (kv_digit)carry;
    return long_finish(z);
}

/* |a| - |b|, negative when |b| is the larger. */
KvObject *subtract_magnitudes(const KvLongObject *a, const KvLongObject *b) {
    int order = compare_magnitudes(a, b);
    if (order == 0) return (KvObject *)long_zero();
    bool negative = order < 0;
    if (negative) {
        const KvLongObject *t = a;
        a = b;
        b = t;
    }
    int na = digits_of(a), nb = digits_of(b);
    KvLongObject *z = long_alloc(na);
    if (z == nullptr) return nullptr;
    const kv_digit *da = digits(a), *db = digits(b);
    kv_digit *dz = digits(z);
    uint32_t borrow = 0;
    int i = 0;
    for (; i < nb; i++) {
        borrow = (uint32_t)da[i] - db[i] - borrow;
        dz[i] = (kv_digit)(borrow & kMask);
        borrow = (borrow >> kShift) & 1;
    }
    for (; i < na; i++) {
        borrow = (uint32_t)da[i] - borrow;
        dz[i] = (kv_digit)(borrow & kMask);
        borrow = (borrow >> kShift) & 1;
    }
    long_normalize(z);
    if (negative) z->size = -z->size;
    return (KvObject *)z;
}

/* |a| * n + extra for a single digit n; non-negative. */
KvLongObject *multiply_digit(const KvLongObject *a, uint32_t n, uint32_t extra) {
    int na = digits_of(a);
    KvLongObject *z = long_alloc(na + 1);
    if (z == nullptr) return nullptr;
    const kv_digit *da = digits(a);
    kv_digit *dz = digits(z);
    uint32_t carry = extra;
    for (int i = 0; i < na; i++) {
        carry += (uint32_t)da[i] * n;
        dz[i] = (kv_digit)(carry & kMask);
        carry >>= kShift;
    }
    dz[na] = (kv_digit)carry;
    return long_normalize(z);
}

/* Divides the n digits at d in place by the single digit divisor (at most
 * kBase) and returns the remainder. */
uint32_t divide_digits_in_place(kv_digit *d, int n, uint32_t divisor) {
    uint32_t rem = 0;
    for (int i = n - 1; i >= 0; i--) {
        rem = (rem << kShift) | d[i];
        d[i] = (kv_digit)(rem / divisor);
        rem %= divisor;
    }
    return rem;
}

/* |a| / n for a single digit n; the quotient is non-negative. */
KvLongObject *divide_digit(const KvLongObject *a, uint32_t n, uint32_t *rem) {
    KvLongObject *z = long_copy(a);
    if (z == nullptr) return nullptr;
    z->size = digits_of(a);
    *rem = divide_digits_in_place(digits(z), z->size, n);
    return long_normalize(z);
}

/* Knuth's algorithm D on magnitudes, for a divisor of at least two digits
 * and a dividend at least as long.  Both are scaled by the normalization
 * factor so that the divisor's top digit is at least kBase / 2, which keeps
 * the quotient-digit estimate at most two too high. */
KvLongObject *divide_long(const KvLongObject *v1, const KvLongObject *w1, KvLongObject **prem) {
    int size_v = digits_of(v1), n = digits_of(w1);
    int m = size_v - n;
    uint32_t factor = kBase / ((uint32_t)digits(w1)[n - 1] + 1);

    /* Scratch: the scaled dividend (one digit longer) and the scaled divisor. */
    auto *u = (kv_digit *)kv_malloc((size_t)(size_v + 1 + n) * sizeof(kv_digit));
    if (u == nullptr) {
        KvErr_OutOfMemory();
        return nullptr;
    }
    kv_digit *w = u + size_v + 1;
    uint32_t carry = 0;
    for (int i = 0; i < size_v; i++) {
        carry += (uint32_t)digits(v1)[i] * factor;
        u[i] = (kv_digit)(carry & kMask);
        carry >>= kShift;
    }
    u[size_v] = (kv_digit)carry;
    carry = 0;
    for (int i = 0; i < n; i++) {
        carry += (uint32_t)digits(w1)[i] * factor;
        w[i] = (kv_digit)(carry & kMask);
        carry >>= kShift;
    }
    /* carry is 0 here: the factor keeps the scaled divisor within n digits */

    LongRef q(long_alloc(m + 1));
    if (!q) {
        kv_free(u);
        return nullptr;
    }
    kv_digit *dq = digits(q.get());
    const uint32_t wtop = w[n - 1], wnext = w[n - 2];
    for (int j = m; j >= 0; j--) {
        if (!signal_step()) {
            kv_free(u);
            return nullptr;
        }
        uint32_t top = ((uint32_t)u[j + n] << kShift) | u[j + n - 1];
        uint32_t qhat = top / wtop, rhat = top % wtop;
        while (qhat >= kBase || qhat * wnext > ((rhat << kShift) | u[j + n - 2])) {
            qhat--;
            rhat += wtop;
            if (rhat >= kBase) break;
        }
        /* u[j .. j+n] -= qhat * w */
        int32_t borrow = 0;
        carry = 0;
        for (int i = 0; i < n; i++) {
            carry += qhat * w[i];
            int32_t t = (int32_t)u[i + j] - (int32_t)(carry & kMask) - borrow;
            u[i + j] = (kv_digit)((uint32_t)t & kMask);
            borrow = t < 0;
            carry >>= kShift;
        }
        int32_t t = (int32_t)u[j + n] - (int32_t)carry - borrow;
        u[j + n] = (kv_digit)((uint32_t)t & kMask);
        if (t < 0) { /* the estimate was one too high: add the divisor back */
            qhat--;
            carry = 0;
            for (int i = 0; i < n; i++) {
                carry += (uint32_t)u[i + j] + w[i];
                u[i + j] = (kv_digit)(carry & kMask);
                carry >>= kShift;
            }
            u[j + n] = (kv_digit)((u[j + n] + carry) & kMask);
        }
        dq[j] = (kv_digit)qhat;
    }

    KvLongObject *r = long_alloc(n);
    if (r == nullptr) {
        kv_free(u);
        return nullptr;
    }
    memcpy(digits(r), u, (size_t)n * sizeof(kv_digit));
    kv_free(u);
    divide_digits_in_place(digits(r), n, factor);
    *prem = long_normalize(r);
    return long_normalize(q.release());
}

/* Truncating division: the quotient is negative when the signs differ, the
 * remainder has the dividend's sign.  0, or -1 with an error set. */
int divide_truncating(KvLongObject *a, KvLongObject *b, KvLongObject **pdiv, KvLongObject **prem) {
    int na = digits_of(a), nb = digits_of(b);
    if (nb == 0) {
        KvErr_RaiseText(KvExc_ZeroDivisionError, "long division or modulo");
        return -1;
    }
    KvLongObject *q, *r;
    if (na < nb || (na == nb && digits(a)[na - 1] < digits(b)[nb - 1])) {
        q = long_zero();
        if (q == nullptr) return -1;
        KV_INCREF(a);
        *pdiv = q;
        *prem = a;
        return 0;
    }
    if (nb == 1) {
        uint32_t rem;
        q = divide_digit(a, digits(b)[0], &rem);
        if (q == nullptr) return -1;
        r = (KvLongObject *)from_magnitude(rem, false);
        if (r == nullptr) {
            KV_DECREF(q);
            return -1;
        }
    } else {
        q = divide_long(a, b, &r);
        if (q == nullptr) return -1;
    }
    if ((a->size < 0) != (b->size < 0)) q->size = -q->size;
    if (a->size < 0) r->size = -r->size;
    *pdiv = q;
    *prem = r;
    return 0;
}

KvObject *long_add(KvObject *v, KvObject *w);
KvObject *long_subtract(KvObject *v, KvObject *w);

/* Floor division: a non-zero remainder takes the divisor's sign. */
int divide_floor(KvLongObject *a, KvLongObject *b, KvLongObject **pdiv, KvLongObject **prem) {
    KvLongObject *q, *r;
    if (divide_truncating(a, b, &q, &r) < 0) return -1;
    LongRef div(q), mod(r);
    if (r->size != 0 && (r->size < 0) != (b->size < 0)) {
        LongRef fixed_mod((KvLongObject *)long_add((KvObject *)r, (KvObject *)b));
        if (!fixed_mod) return -1;
        kv::ObjRef one(long_from_long(1));
        if (!one) return -1;
        LongRef fixed_div((KvLongObject *)long_subtract((KvObject *)q, one.get()));
        if (!fixed_div) return -1;
        div = std::move(fixed_div);
        mod = std::move(fixed_mod);
    }
    *pdiv = div.release();
    *prem = mod.release();
    return 0;
}

/* The remainder of a floor division; takes over v (which may be null). */
KvObject *reduce_floor(KvObject *v, KvObject *m) {
    if (v == nullptr) return nullptr;
    LongRef value((KvLongObject *)v);
    KvLongObject *q, *r;
    if (divide_floor(value.get(), as_long(m), &q, &r) < 0) return nullptr;
    KV_DECREF(q);
    return (KvObject *)r;
}

/* Two's complement view of a long as digits xor-ed with its sign mask:
 * digit i of the infinitely sign-extended value. */
struct TwosComplement {
    const kv_digit *d;
    int n;
    uint32_t mask; /* 0 for a non-negative value, kMask for a negative one */
    uint32_t at(int i) const { return (i < n ? d[i] : 0u) ^ mask; }
};

/* ---- slots --------------------------------------------------------------- */

void long_dealloc(KvObject *o) {
    kv_free(o);
}

KvObject *long_repr(KvObject *o) {
    return long_format(o, 10);
}

int long_compare(KvObject *v, KvObject *w) {
    const KvLongObject *a = as_long(v), *b = as_long(w);
    if (a->size != b->size) return a->size < b->size ? -1 : 1;
    int i = digits_of(a) - 1;
    while (i >= 0 && digits(a)[i] == digits(b)[i])
        i--;
    if (i < 0) return 0;
    int order = digits(a)[i] < digits(b)[i] ? -1 : 1;
    return a->size < 0 ? -order : order;
}

KvHash long_hash(KvObject *o) {
    const KvLongObject *v = as_long(o);
    uint32_t x = 0;
    for (int i = digits_of(v) - 1; i >= 0; i--) {
        x = (x << kShift) | (x >> (32 - kShift));
        x += digits(v)[i];
    }
    if (v->size < 0) x = 0u - x;
    KvHash h = (KvHash)x;
    return h == -1 ? -2 : h;
}

KvObject *long_add(KvObject *v, KvObject *w) {
    KvLongObject *a = as_long(v), *b = as_long(w);
    KvObject *z;
    if (a->size < 0) {
        if (b->size < 0) {
            z = add_magnitudes(a, b);
            if (z != nullptr) KV_SIZE(z) = -KV_SIZE(z);
        } else {
            z = subtract_magnitudes(b, a);
        }
    } else {
        z = b->size < 0 ? subtract_magnitudes(a, b) : add_magnitudes(a, b);
    }
    return z;
}

KvObject *long_subtract(KvObject *v, KvObject *w) {
    KvLongObject *a = as_long(v), *b = as_long(w);
    KvObject *z;
    if (a->size < 0) {
        z = b->size < 0 ? subtract_magnitudes(a, b) : add_magnitudes(a, b);
        if (z != nullptr) KV_SIZE(z) = -KV_SIZE(z);
    } else {
        z = b->size < 0 ? add_magnitudes(a, b) : subtract_magnitudes(a, b);
    }
    return z;
}

KvObject *long_multiply(KvObject *v, KvObject *w) {
    KvLongObject *a = as_long(v), *b = as_long(w);
    int na = digits_of(a), nb = digits_of(b);
    if (na == 0 || nb == 0) return (KvObject *)long_zero();
    /* The product has na + nb - 1 or na + nb digits. */
    if (na + nb - 1 > KV_INDEX_MAX) return KvErr_OutOfMemory();
    KvLongObject *z = long_alloc(na + nb);
    if (z == nullptr) return nullptr;
    kv_digit *dz = digits(z);
    memset(dz, 0, (size_t)(na + nb) * sizeof(kv_digit));
    const kv_digit *da = digits(a), *db = digits(b);
    for (int i = 0; i < na; i++) {
        if (!signal_step()) {
            KV_DECREF(z);
            return nullptr;
        }
        uint32_t f = da[i];
        if (f == 0) continue;
        uint32_t carry = 0;
        for (int j = 0; j < nb; j++) {
            carry += dz[i + j] + db[j] * f;
            dz[i + j] = (kv_digit)(carry & kMask);
            carry >>= kShift;
        }
        dz[i + nb] = (kv_digit)carry; /* still 0 before this row */
    }
    if ((a->size < 0) != (b->size < 0)) z->size = -z->size;
    return long_finish(z);
}

KvObject *long_divide(KvObject *v, KvObject *w) {
    KvLongObject *q, *r;
    if (divide_floor(as_long(v), as_long(w), &q, &r) < 0) return nullptr;
    KV_DECREF(r);
    return (KvObject *)q;
}

KvObject *long_remainder(KvObject *v, KvObject *w) {
    KvLongObject *q, *r;
    if (divide_floor(as_long(v), as_long(w), &q, &r) < 0) return nullptr;
    KV_DECREF(q);
    return (KvObject *)r;
}

KvObject *long_divmod(KvObject *v, KvObject *w) {
    KvLongObject *q, *r;
    if (divide_floor(as_long(v), as_long(w), &q, &r) < 0) return nullptr;
    LongRef div(q), mod(r);
    KvObject *pair = tuple_new(2);
    if (pair == nullptr) return nullptr;
    KV_TUPLE_SET(pair, 0, (KvObject *)div.release());
    KV_TUPLE_SET(pair, 1, (KvObject *)mod.release());
    return pair;
}

KvObject *long_power(KvObject *v, KvObject *w, KvObject *m) {
    /* Coercion may leave an operand of another type (an instance without
     * __coerce__ keeps itself); only long operands are read as longs. */
    if (!KvLong_Check(w)) {
        KvErr_WrongArgument();
        return nullptr;
    }
    KvLongObject *b = as_long(w);
    bool with_modulus = m != Kv_None;
    if (with_modulus && !KvLong_Check(m)) {
        KvErr_WrongArgument();
        return nullptr;
    }
    if (b->size < 0) {
        KvErr_RaiseText(KvExc_ValueError, "long integer to the negative power");
        return nullptr;
    }
    kv::ObjRef a = kv::ObjRef::borrowed(v);
    kv::ObjRef z(long_from_long(1));
    if (!z) return nullptr;
    int nb = digits_of(b);
    for (int i = 0; i < nb; i++) {
        uint32_t bits = digits(b)[i];
        for (int j = 0; j < kShift; j++) {
            if (bits & 1) {
                z.reset(long_multiply(z.get(), a.get()));
                if (with_modulus) z.reset(reduce_floor(z.release(), m));
                if (!z) return nullptr;
            }
            bits >>= 1;
            if (bits == 0 && i == nb - 1) break; /* no bits left at all */
            a.reset(long_multiply(a.get(), a.get()));
            if (with_modulus) a.reset(reduce_floor(a.release(), m));
            if (!a) return nullptr;
        }
    }
    if (with_modulus) return reduce_floor(z.release(), m);
    return z.release();
}

KvObject *long_negative(KvObject *v) {
    KvLongObject *z = long_copy(as_long(v));
    if (z != nullptr) z->size = -z->size;
    return (KvObject *)z;
}

KvObject *long_positive(KvObject *v) {
    KV_INCREF(v);
    return v;
}

KvObject *long_absolute(KvObject *v) {
    return as_long(v)->size < 0 ? long_negative(v) : long_positive(v);
}

int long_nonzero(KvObject *v) {
    return as_long(v)->size != 0;
}

/* -(v + 1) */
KvObject *long_invert(KvObject *v) {
    KvLongObject *a = as_long(v);
    /* |a| + 1 for a >= 0, |a| - 1 for a < 0, then the sign flips. */
    KvObject *z;
    if (a->size < 0) {
        kv::ObjRef one(long_from_long(1));
        if (!one) return nullptr;
        z = subtract_magnitudes(a, as_long(one.get()));
    } else {
        z = (KvObject *)multiply_digit(a, 1, 1);
        z = long_finish((KvLongObject *)z);
        if (z != nullptr) KV_SIZE(z) = -KV_SIZE(z);
    }
    return z;
}

/* A shift count: the long's value, or -1 with an error set. */
int32_t shift_count(KvObject *w) {
    int32_t n = long_as_long(w);
    if (n == -1 && KvErr_Pending() != nullptr) return -1;
    if (n < 0) {
        KvErr_RaiseText(KvExc_ValueError, "negative shift count");
        return -1;
    }
    return n;
}

KvObject *long_lshift(KvObject *v, KvObject *w) {
    int32_t n = shift_count(w);
    if (n < 0) return nullptr;
    if (n > kMaxLeftShift) {
        KvErr_RaiseText(KvExc_ValueError, "outrageous left shift count");
        return nullptr;
    }
    KvLongObject *a = as_long(v);
    int na = digits_of(a);
    int whole = n / kShift, bits = n % kShift;
    if (na == 0) return (KvObject *)long_zero();
    if (na + whole > KV_INDEX_MAX) return KvErr_OutOfMemory();
    int nz = na + whole + (bits != 0 ? 1 : 0);
    KvLongObject *z = long_alloc(nz);
    if (z == nullptr) return nullptr;
    kv_digit *dz = digits(z);
    const kv_digit *da = digits(a);
    memset(dz, 0, (size_t)whole * sizeof(kv_digit));
    uint32_t carry = 0;
    for (int i = 0; i < na; i++) {
        carry |= (uint32_t)da[i] << bits;
        dz[whole + i] = (kv_digit)(carry & kMask);
        carry >>= kShift;
    }
    if (bits != 0) dz[nz - 1] = (kv_digit)carry;
    if (a->size < 0) z->size = -z->size;
    return long_finish(z);
}

KvObject *long_rshift(KvObject *v, KvObject *w) {
    KvLongObject *a = as_long(v);
    if (a->size < 0) { /* ~(~a >> n) */
        kv::ObjRef inverted(long_invert(v));
        if (!inverted) return nullptr;
        kv::ObjRef shifted(long_rshift(inverted.get(), w));
        if (!shifted) return nullptr;
        return long_invert(shifted.get());
    }
    int32_t n = shift_count(w);
    if (n < 0) return nullptr;
    int whole = n / kShift, bits = n % kShift;
    int nz = digits_of(a) - whole;
    if (nz <= 0) return (KvObject *)long_zero();
    KvLongObject *z = long_alloc(nz);
    if (z == nullptr) return nullptr;
    const kv_digit *da = digits(a) + whole;
    kv_digit *dz = digits(z);
    for (int i = 0; i < nz; i++) {
        uint32_t high = i + 1 < nz ? da[i + 1] : 0;
        dz[i] = (kv_digit)(((da[i] >> bits) | (high << (kShift - bits))) & kMask);
    }
    return long_finish(z);
}

template <class Op> KvObject *long_bitwise(KvObject *v, KvObject *w, Op op) {
    KvLongObject *a = as_long(v), *b = as_long(w);
    /* A negative x is seen as ~(|x| - 1): its digits are those of |x| - 1
     * xor-ed with kMask, and so are all the missing ones above. */
    kv::ObjRef ma, mb;
    auto view = [](KvLongObject *x, kv::ObjRef &holder) -> TwosComplement {
        if (x->size >= 0) return {digits(x), digits_of(x), 0};
        holder.reset(long_invert((KvObject *)x)); /* -(x + 1) = |x| - 1 */
        if (!holder) return {nullptr, -1, 0};
        KvLongObject *h = as_long(holder.get());
        return {digits(h), digits_of(h), kMask};
    };
    TwosComplement ta = view(a, ma);
    if (ta.n < 0) return nullptr;
    TwosComplement tb = view(b, mb);
    if (tb.n < 0) return nullptr;
    bool negative = (op(ta.mask, tb.mask) & 1) != 0;
    uint32_t zmask = negative ? kMask : 0;
    int nz = ta.n > tb.n ? ta.n : tb.n;
    KvLongObject *z = long_alloc(nz);
    if (z == nullptr) return nullptr;
    kv_digit *dz = digits(z);
    for (int i = 0; i < nz; i++)
        dz[i] = (kv_digit)((op(ta.at(i), tb.at(i)) ^ zmask) & kMask);
    long_normalize(z);
    if (!negative) return (KvObject *)z;
    /* The result is ~m with m in z: -(m + 1). */
    LongRef m(z);
    return long_invert((KvObject *)m.get());
}

KvObject *long_and(KvObject *v, KvObject *w) {
    return long_bitwise(v, w, [](uint32_t x, uint32_t y) { return x & y; });
}
KvObject *long_xor(KvObject *v, KvObject *w) {
    return long_bitwise(v, w, [](uint32_t x, uint32_t y) { return x ^ y; });
}
KvObject *long_or(KvObject *v, KvObject *w) {
    return long_bitwise(v, w, [](uint32_t x, uint32_t y) { return x | y; });
}

int long_coerce(KvObject **pv, KvObject **pw) {
    if (KvInt_Check(*pw)) {
        KvObject *w = long_from_long(KV_INT_VALUE(*pw));
        if (w == nullptr) return -1;
        *pw = w;
        KV_INCREF(*pv);
        return 0;
    }
    return 1;
}

KvObject *long_int(KvObject *v) {
    int32_t x = long_as_long(v);
    if (x == -1 && KvErr_Pending() != nullptr) return nullptr;
    return int_from_long(x);
}

KvObject *long_long(KvObject *v) {
    KV_INCREF(v);
    return v;
}

KvObject *long_float(KvObject *v) {
    return float_from_double(long_as_double(v));
}

KvObject *long_oct(KvObject *v) {
    return long_format(v, 8);
}
KvObject *long_hex(KvObject *v) {
    return long_format(v, 16);
}

KvNumberMethods long_as_number = {
    .add = long_add,
    .subtract = long_subtract,
    .multiply = long_multiply,
    .divide = long_divide,
    .remainder = long_remainder,
    .divmod = long_divmod,
    .power = long_power,
    .negative = long_negative,
    .positive = long_positive,
    .absolute = long_absolute,
    .nonzero = long_nonzero,
    .invert = long_invert,
    .lshift = long_lshift,
    .rshift = long_rshift,
    .and_ = long_and,
    .xor_ = long_xor,
    .or_ = long_or,
    .coerce = long_coerce,
    .int_ = long_int,
    .long_ = long_long,
    .float_ = long_float,
    .oct = long_oct,
    .hex = long_hex,
};

/* ---- text ---------------------------------------------------------------- */

inline bool is_space(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

/* The value of a digit character in bases up to 36; 36 for anything else. */
inline uint32_t digit_value(char c) {
    if (c >= '0' && c <= '9') return (uint32_t)(c - '0');
    if (c >= 'a' && c <= 'z') return (uint32_t)(c - 'a' + 10);
    if (c >= 'A' && c <= 'Z') return (uint32_t)(c - 'A' + 10);
    return 36;
}

/* The largest power of base that a digit can multiply by (at most kBase),
 * and its exponent. */
void digit_power(uint32_t base, uint32_t *power, int *count) {
    uint32_t p = base;
    int k = 1;
    while (p * base <= kBase) {
        p *= base;
        k++;
    }
    *power = p;
    *count = k;
}

const char kDigitChars[] = "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZ";

} // namespace

KvTypeObject KvLong_Type = {
    KV_TYPE_HEAD.name = "long int",
    .basic_size = (int)offsetof(KvLongObject, digit),
    .item_size = sizeof(kv_digit),
    .dealloc = long_dealloc,
    .print = nullptr,
    .getattr = nullptr,
    .setattr = nullptr,
    .compare = long_compare,
    .repr = long_repr,
    .number = &long_as_number,
    .sequence = nullptr,
    .mapping = nullptr,
    .hash = long_hash,
};

KvObject *long_from_long(int32_t v) {
    return from_magnitude(v < 0 ? 0u - (uint32_t)v : (uint32_t)v, v < 0);
}

KvObject *long_from_unsigned_long(uint32_t v) {
    return from_magnitude(v, false);
}

KvObject *long_from_double(double x) {
    if (isinf(x)) {
        KvErr_RaiseText(KvExc_OverflowError, "cannot convert float infinity to long");
        return nullptr;
    }
    if (isnan(x)) {
        KvErr_RaiseText(KvExc_ValueError, "cannot convert float NaN to long");
        return nullptr;
    }
    bool negative = x < 0;
    if (negative) x = -x;
    int e;
    double frac = frexp(x, &e);
    if (e <= 0) return (KvObject *)long_zero();
    int n = (e - 1) / kShift + 1;
    KvLongObject *v = long_alloc(n);
    if (v == nullptr) return nullptr;
    kv_digit *d = digits(v);
    frac = ldexp(frac, (e - 1) % kShift + 1);
    for (int i = n - 1; i >= 0; i--) {
        double top = floor(frac);
        d[i] = (kv_digit)top;
        frac = ldexp(frac - top, kShift);
    }
    if (negative) v->size = -n;
    return (KvObject *)v;
}

int32_t long_as_long(KvObject *o) {
    if (o == nullptr || !KvLong_Check(o)) {
        KvErr_InternalMisuse();
        return -1;
    }
    const KvLongObject *v = as_long(o);
    uint64_t x = 0;
    for (int i = digits_of(v) - 1; i >= 0; i--) {
        x = (x << kShift) | digits(v)[i];
        if (x > 0x80000000u) goto overflow;
    }
    if (v->size < 0) return (int32_t)(0u - (uint32_t)x); /* -2**31 fits */
    if (x <= INT32_MAX) return (int32_t)x;
overflow:
    KvErr_RaiseText(KvExc_OverflowError, "long int too long to convert");
    return -1;
}

uint32_t long_as_unsigned_long(KvObject *o) {
    if (o == nullptr || !KvLong_Check(o)) {
        KvErr_InternalMisuse();
        return (uint32_t)-1;
    }
    const KvLongObject *v = as_long(o);
    if (v->size < 0) {
        KvErr_RaiseText(KvExc_OverflowError, "can't convert negative value to unsigned long");
        return (uint32_t)-1;
    }
    uint64_t x = 0;
    for (int i = digits_of(v) - 1; i >= 0; i--) {
        x = (x << kShift) | digits(v)[i];
        if (x > UINT32_MAX) {
            KvErr_RaiseText(KvExc_OverflowError, "long int too long to convert");
            return (uint32_t)-1;
        }
    }
    return (uint32_t)x;
}

double long_as_double(KvObject *o) {
    if (o == nullptr || !KvLong_Check(o)) {
        KvErr_InternalMisuse();
        return -1.0;
    }
    const KvLongObject *v = as_long(o);
    double x = 0.0;
    for (int i = digits_of(v) - 1; i >= 0; i--)
        x = x * (double)kBase + digits(v)[i];
    return v->size < 0 ? -x : x;
}

KvObject *long_from_text(const char *text, char **end, int base) {
    if (end != nullptr) *end = (char *)text;
    if (base != 0 && (base < 2 || base > 36)) {
        KvErr_RaiseText(KvExc_ValueError, "invalid base for long literal");
        return nullptr;
    }
    const char *p = text;
    while (is_space(*p))
        p++;
    bool negative = false;
    if (*p == '+' || *p == '-') negative = *p++ == '-';
    while (is_space(*p))
        p++;
    if (base == 0) {
        if (p[0] != '0')
            base = 10;
        else if (p[1] == 'x' || p[1] == 'X')
            base = 16;
        else
            base = 8;
    }
    if (base == 16 && p[0] == '0' && (p[1] == 'x' || p[1] == 'X')) p += 2;

    const char *first = p;
    while (digit_value(*p) < (uint32_t)base)
        p++;
    const char *stop = p;
    if (stop == first) {
        KvErr_RaiseText(KvExc_ValueError, "no digits in long int constant");
        return nullptr;
    }
    const char *q = first;
    while (q < stop && *q == '0')
        q++; /* leading zeros add nothing */

    /* n significant characters make a value of at least base**(n-1). */
    double bits_per_char = log2((double)base);
    double n = (double)(stop - q);
    if (n > 0 && (n - 1) * bits_per_char / kShift >= KV_INDEX_MAX) return KvErr_OutOfMemory();
    int capacity = (int)(n * bits_per_char / kShift) + 2;
    if (capacity > KV_INDEX_MAX + 1) capacity = KV_INDEX_MAX + 1;
    LongRef z(long_alloc(capacity));
    if (!z) return nullptr;
    kv_digit *dz = digits(z.get());
    int used = 0;
    uint32_t chunk_power;
    int chunk_count;
    digit_power((uint32_t)base, &chunk_power, &chunk_count);
    /* value = value * base**k + (the next k characters) */
    while (q < stop) {
        uint32_t multiplier = 1, addend = 0;
        for (int k = 0; k < chunk_count && q < stop; k++, q++) {
            multiplier *= (uint32_t)base;
            addend = addend * (uint32_t)base + digit_value(*q);
        }
        uint32_t carry = addend;
        for (int i = 0; i < used; i++) {
            carry += (uint32_t)dz[i] * multiplier;
            dz[i] = (kv_digit)(carry & kMask);
            carry >>= kShift;
        }
        while (carry != 0) {
            if (used == capacity) return KvErr_OutOfMemory();
            dz[used++] = (kv_digit)(carry & kMask);
            carry >>= kShift;
        }
    }
    z->size = negative ? -used : used;
    if (end != nullptr) *end = (char *)stop;
    return long_finish(z.release());
}

KvObject *long_format(KvObject *o, int base) {
    if (o == nullptr || !KvLong_Check(o) || base < 2 || base > 36) {
        KvErr_InternalMisuse();
        return nullptr;
    }
    const KvLongObject *a = as_long(o);
    int na = digits_of(a);
    int bits_floor = 0; /* floor(log2(base)) >= 1 */
    while ((2 << bits_floor) <= base)
        bits_floor++;
    /* A text longer than a string can be is refused before the work: the
     * value is at least 2**(15(na-1)), which needs this many characters. */
    if (na > 0 && (double)(na - 1) * kShift / log2((double)base) >= KV_INDEX_MAX)
        return KvErr_OutOfMemory();
    size_t room = (size_t)na * kShift / (size_t)bits_floor + 8; /* digits, "-36#", "L" */
    auto *buffer = (char *)kv_malloc(room);
    if (buffer == nullptr) return KvErr_OutOfMemory();
    char *p = buffer + room;
    *--p = 'L';

    if (na == 0) {
        *--p = '0';
    } else if ((base & (base - 1)) == 0) {
        int bits = bits_floor;
        uint32_t acc = 0;
        int acc_bits = 0;
        for (int i = 0; i < na; i++) {
            acc |= (uint32_t)digits(a)[i] << acc_bits;
            acc_bits += kShift;
            bool last = i == na - 1;
            do {
                *--p = kDigitChars[acc & (uint32_t)(base - 1)];
                acc >>= bits;
                acc_bits -= bits;
            } while (last ? acc != 0 : acc_bits >= bits);
        }
    } else {
        auto *scratch = (kv_digit *)kv_malloc((size_t)na * sizeof(kv_digit));
        if (scratch == nullptr) {
            kv_free(buffer);
            return KvErr_OutOfMemory();
        }
        memcpy(scratch, digits(a), (size_t)na * sizeof(kv_digit));
        uint32_t power;
        int count;
        digit_power((uint32_t)base, &power, &count);
        int size = na;
        do {
            if (!signal_step()) {
                kv_free(scratch);
                kv_free(buffer);
                return nullptr;
            }
            uint32_t rem = divide_digits_in_place(scratch, size, power);
            while (size > 0 && scratch[size - 1] == 0)
                size--;
            for (int k = 0; k < count; k++) {
                *--p = kDigitChars[rem % (uint32_t)base];
                rem /= (uint32_t)base;
                if (size == 0 && rem == 0) break;
            }
        } while (size > 0);
        kv_free(scratch);
    }

    if (base == 8) {
        if (na != 0) *--p = '0';
    } else if (base == 16) {
        *--p = 'x';
        *--p = '0';
    } else if (base != 10) {
        *--p = '#';
        *--p = (char)('0' + base % 10);
        if (base >= 10) *--p = (char)('0' + base / 10);
    }
    if (a->size < 0) *--p = '-';
    size_t length = (size_t)(buffer + room - p);
    KvObject *s = length > KV_INDEX_MAX ? KvErr_OutOfMemory() : string_from_size(p, (int)length);
    kv_free(buffer);
    return s;
}
