/* Plain integers: one signed 32-bit value per object.
 *
 * Ints are the most frequently created objects, so they come from blocks of
 * IntBlock::kCount objects that are never returned to the heap while the
 * interpreter runs.  A free object is not an object: its type pointer holds
 * the next free object (null ends the list) and its count is 0, which is how
 * int_cleanup tells live ints from free ones.
 *
 * The values -1 .. 99 are shared: once created, the cache holds one extra
 * reference to each, and int_from_long hands out that object without
 * allocating.  Every arithmetic result goes through int_from_long.
 *
 * Arithmetic never widens: a result that does not fit in 32 signed bits is
 * OverflowError naming the operation.  Intermediate results are computed in
 * 64 bits (or guarded explicitly) so that no signed overflow ever happens.
 * Division and modulo round towards minus infinity. */
#include <stdint.h>
#include <stdio.h>

#include "kavra/kavra.h"
#include "objects/int_fast.h"
#include "objects/ref.h"

/* The free list and the cache are shared with the inline paths of
 * int_fast.h. */
KvIntObject *kv::ints::free_list = nullptr;
KvIntObject *kv::ints::small_ints[kv::ints::kSmallCount];

namespace {

using kv::ints::free_list;
using kv::ints::kSmallCount;
using kv::ints::small_index;
using kv::ints::small_ints;

struct IntBlock {
    /* Sized so that a block with its link stays a small heap block. */
    static constexpr int kCount = 99;
    IntBlock *next;
    KvIntObject objects[kCount];
};

IntBlock *block_list = nullptr;

inline KvIntObject *next_free(KvIntObject *o) {
    return reinterpret_cast<KvIntObject *>(o->type);
}
inline void set_next_free(KvIntObject *o, KvIntObject *next) {
    o->type = reinterpret_cast<KvTypeObject *>(next);
}

bool refill_free_list() {
    auto *block = (IntBlock *)kv_malloc(sizeof(IntBlock));
    if (block == nullptr) {
        KvErr_OutOfMemory();
        return false;
    }
    block->next = block_list;
    block_list = block;
    /* Chained downwards so that the block's last object is handed out first. */
    KvIntObject *p = block->objects;
    set_next_free(&p[0], nullptr);
    for (int i = 1; i < IntBlock::kCount; i++)
        set_next_free(&p[i], &p[i - 1]);
    free_list = &p[IntBlock::kCount - 1];
    return true;
}

inline bool is_live(const KvIntObject *o) {
    return o->type == &KvInt_Type && o->refcount != 0;
}

inline int32_t value_of(KvObject *o) {
    return KV_INT_VALUE(o);
}

/* A 64-bit result that must fit in 32 bits, or OverflowError with `what`. */
inline KvObject *from_wide(int64_t r, const char *what) {
    if (r < INT32_MIN || r > INT32_MAX) {
        KvErr_RaiseText(KvExc_OverflowError, what);
        return nullptr;
    }
    return int_from_long((int32_t)r);
}

inline KvObject *same(KvObject *o) {
    KV_INCREF(o);
    return o;
}

/* ---- slots --------------------------------------------------------------- */

void int_dealloc(KvObject *o) {
    kv::ints::free_object(o);
}

int int_print(KvObject *o, FILE *fp, int) {
    fprintf(fp, "%ld", (long)value_of(o));
    return 0;
}

/* The decimal text of the value, as "%ld" prints it. */
KvObject *int_repr(KvObject *o) {
    char buffer[16];
    char *end = buffer + sizeof buffer, *p = end;
    int32_t v = value_of(o);
    uint32_t u = v < 0 ? 0u - (uint32_t)v : (uint32_t)v;
    do {
        *--p = (char)('0' + u % 10);
        u /= 10;
    } while (u != 0);
    if (v < 0) *--p = '-';
    return string_from_size(p, (int)(end - p));
}

int int_compare(KvObject *v, KvObject *w) {
    int32_t a = value_of(v), b = value_of(w);
    return a < b ? -1 : a > b ? 1 : 0;
}

KvHash int_hash(KvObject *o) {
    int32_t x = value_of(o);
    return x == -1 ? -2 : x;
}

KvObject *int_add(KvObject *v, KvObject *w) {
    return from_wide((int64_t)value_of(v) + value_of(w), "integer addition");
}

KvObject *int_subtract(KvObject *v, KvObject *w) {
    return from_wide((int64_t)value_of(v) - value_of(w), "integer subtraction");
}

KvObject *int_multiply(KvObject *v, KvObject *w) {
    int32_t a = value_of(v), b = value_of(w);
    /* Magnitude and sign: a product of magnitude 2**31 or more overflows,
     * even -2**31 itself, which only a factor of 1 can produce. */
    if (a == 1) return int_from_long(b);
    if (b == 1) return int_from_long(a);
    uint64_t ma = a < 0 ? 0u - (uint64_t)(int64_t)a : (uint64_t)a;
    uint64_t mb = b < 0 ? 0u - (uint64_t)(int64_t)b : (uint64_t)b;
    uint64_t m = ma * mb; /* both below 2**32: exact */
    if (m >= 0x80000000u) {
        KvErr_RaiseText(KvExc_OverflowError, "integer multiplication");
        return nullptr;
    }
    int32_t r = (int32_t)m;
    return int_from_long((a < 0) != (b < 0) ? -r : r);
}

/* Floor division and modulo of x by y; the quotient is wide because
 * -2**31 / -1 does not fit.  0 or -1 (ZeroDivisionError). */
inline int divide_floor(int32_t x, int32_t y, int64_t *q, int32_t *r) {
    if (y == 0) {
        KvErr_RaiseText(KvExc_ZeroDivisionError, "integer division or modulo");
        return -1;
    }
    if (y == -1) { /* also -2**31 / -1, which 32-bit division cannot do */
        *q = -(int64_t)x;
        *r = 0;
        return 0;
    }
    int32_t qq, rr;
    kv::ints::divide_floor(x, y, &qq, &rr);
    *q = qq;
    *r = rr;
    return 0;
}

KvObject *int_divide(KvObject *v, KvObject *w) {
    int64_t q;
    int32_t r;
    if (divide_floor(value_of(v), value_of(w), &q, &r) < 0) return nullptr;
    return from_wide(q, "integer division");
}

KvObject *int_remainder(KvObject *v, KvObject *w) {
    int64_t q;
    int32_t r;
    if (divide_floor(value_of(v), value_of(w), &q, &r) < 0) return nullptr;
    return int_from_long(r);
}

KvObject *int_divmod(KvObject *v, KvObject *w) {
    int64_t q;
    int32_t r;
    if (divide_floor(value_of(v), value_of(w), &q, &r) < 0) return nullptr;
    kv::ObjRef quotient(from_wide(q, "integer division"));
    if (!quotient) return nullptr;
    kv::ObjRef remainder(int_from_long(r));
    if (!remainder) return nullptr;
    KvObject *pair = tuple_new(2);
    if (pair == nullptr) return nullptr;
    KV_TUPLE_SET(pair, 0, quotient.release());
    KV_TUPLE_SET(pair, 1, remainder.release());
    return pair;
}

/* x * y when it fits in 32 bits; false otherwise. */
inline bool multiply_fits(int32_t x, int32_t y, int32_t *out) {
    int64_t p = (int64_t)x * y;
    if (p < INT32_MIN || p > INT32_MAX) return false;
    *out = (int32_t)p;
    return true;
}

/* Square and multiply modulo m.  Every operand is reduced below |m| <= 2**31
 * first, so each product fits in 64 bits and no step can overflow: a result
 * that fits is never refused because an intermediate product did not. */
KvObject *modular_power(int32_t base, int32_t exponent, int32_t modulus) {
    int64_t m = modulus;
    int64_t result = 1 % m, b = base % m;
    while (exponent > 0) {
        if (exponent & 1) result = result * b % m;
        exponent >>= 1;
        if (exponent == 0) break;
        b = b * b % m;
    }
    int64_t q;
    int32_t r;
    if (divide_floor((int32_t)result, modulus, &q, &r) < 0) return nullptr;
    return int_from_long(r);
}

KvObject *int_power(KvObject *v, KvObject *w, KvObject *z) {
    /* Coercion may leave an operand of another type (an instance without
     * __coerce__ keeps itself); only int operands are read as ints. */
    if (!KvInt_Check(w)) {
        KvErr_WrongArgument();
        return nullptr;
    }
    int32_t base = value_of(v), exponent = value_of(w), modulus = 0;
    bool with_modulus = z != Kv_None;
    if (with_modulus) {
        if (!KvInt_Check(z)) {
            KvErr_WrongArgument();
            return nullptr;
        }
        modulus = value_of(z);
    }
    if (exponent < 0) {
        KvErr_RaiseText(KvExc_ValueError, "integer to the negative power");
        return nullptr;
    }
    if (with_modulus && modulus == 0) {
        KvErr_RaiseText(KvExc_ValueError, "pow(x, y, z) with z==0");
        return nullptr;
    }
    if (with_modulus) return modular_power(base, exponent, modulus);
    /* Square and multiply; every product must fit. */
    int32_t result = 1;
    while (exponent > 0) {
        if (exponent & 1) {
            if (!multiply_fits(result, base, &result)) goto overflow;
        }
        exponent >>= 1;
        if (exponent == 0) break;
        if (!multiply_fits(base, base, &base)) goto overflow;
    }
    return int_from_long(result);
overflow:
    KvErr_RaiseText(KvExc_OverflowError, "integer pow()");
    return nullptr;
}

KvObject *int_negative(KvObject *v) {
    return from_wide(-(int64_t)value_of(v), "integer negation");
}

KvObject *int_positive(KvObject *v) {
    return same(v);
}

KvObject *int_absolute(KvObject *v) {
    return value_of(v) < 0 ? int_negative(v) : same(v);
}

int int_nonzero(KvObject *v) {
    return value_of(v) != 0;
}

KvObject *int_invert(KvObject *v) {
    return int_from_long(~value_of(v));
}

/* The count of a shift, or -1 with ValueError when it is negative. */
inline int32_t shift_count(KvObject *w) {
    int32_t n = value_of(w);
    if (n < 0) KvErr_RaiseText(KvExc_ValueError, "negative shift count");
    return n;
}

KvObject *int_lshift(KvObject *v, KvObject *w) {
    int32_t n = shift_count(w);
    if (n < 0) return nullptr;
    int32_t a = value_of(v);
    if (a == 0 || n == 0) return same(v);
    if (n >= 32) return int_from_long(0);
    /* Within 32 bits: the bits shifted out are lost. */
    return int_from_long((int32_t)((uint32_t)a << n));
}

KvObject *int_rshift(KvObject *v, KvObject *w) {
    int32_t n = shift_count(w);
    if (n < 0) return nullptr;
    int32_t a = value_of(v);
    if (a == 0 || n == 0) return same(v);
    if (n >= 32) return int_from_long(a < 0 ? -1 : 0);
    return int_from_long(a >> n); /* arithmetic */
}

KvObject *int_and(KvObject *v, KvObject *w) {
    return int_from_long(value_of(v) & value_of(w));
}
KvObject *int_xor(KvObject *v, KvObject *w) {
    return int_from_long(value_of(v) ^ value_of(w));
}
KvObject *int_or(KvObject *v, KvObject *w) {
    return int_from_long(value_of(v) | value_of(w));
}

KvObject *int_int(KvObject *v) {
    return same(v);
}
KvObject *int_long(KvObject *v) {
    return long_from_long(value_of(v));
}
KvObject *int_float(KvObject *v) {
    return float_from_double((double)value_of(v));
}

KvObject *int_oct(KvObject *v) {
    uint32_t x = (uint32_t)value_of(v);
    if (x == 0) return string_from_text("0");
    char buffer[16];
    snprintf(buffer, sizeof buffer, "0%lo", (unsigned long)x);
    return string_from_text(buffer);
}

KvObject *int_hex(KvObject *v) {
    char buffer[16];
    snprintf(buffer, sizeof buffer, "0x%lx", (unsigned long)(uint32_t)value_of(v));
    return string_from_text(buffer);
}

KvNumberMethods int_as_number = {
    .add = int_add,
    .subtract = int_subtract,
    .multiply = int_multiply,
    .divide = int_divide,
    .remainder = int_remainder,
    .divmod = int_divmod,
    .power = int_power,
    .negative = int_negative,
    .positive = int_positive,
    .absolute = int_absolute,
    .nonzero = int_nonzero,
    .invert = int_invert,
    .lshift = int_lshift,
    .rshift = int_rshift,
    .and_ = int_and,
    .xor_ = int_xor,
    .or_ = int_or,
    .coerce = nullptr, /* the other number type's coerce converts an int */
    .int_ = int_int,
    .long_ = int_long,
    .float_ = int_float,
    .oct = int_oct,
    .hex = int_hex,
};

} // namespace

KvTypeObject KvInt_Type = {
    KV_TYPE_HEAD.name = "int",
    .basic_size = sizeof(KvIntObject),
    .item_size = 0,
    .dealloc = int_dealloc,
    .print = int_print,
    .getattr = nullptr,
    .setattr = nullptr,
    .compare = int_compare,
    .repr = int_repr,
    .number = &int_as_number,
    .sequence = nullptr,
    .mapping = nullptr,
    .hash = int_hash,
};

KvObject *int_from_long(int32_t v) {
    return kv::ints::from_value(v);
}

KvObject *kv::ints::from_value_slow(int32_t v) {
    uint32_t index = small_index(v);
    if (free_list == nullptr && !refill_free_list()) return nullptr;
    KvIntObject *o = free_list;
    free_list = next_free(o);
    o->type = &KvInt_Type;
    o->value = v;
    o->refcount = 1;
    if (index < (uint32_t)kSmallCount) {
        o->refcount = 2; /* the cache keeps the extra reference */
        small_ints[index] = o;
    }
    return (KvObject *)o;
}

int32_t int_as_long(KvObject *o) {
    if (o != nullptr && KvInt_Check(o)) return KV_INT_VALUE(o);
    KvNumberMethods *nb = o != nullptr ? o->type->number : nullptr;
    if (nb == nullptr || nb->int_ == nullptr) {
        KvErr_WrongArgument();
        return -1;
    }
    kv::ObjRef r(nb->int_(o));
    if (!r) return -1;
    if (!KvInt_Check(r.get())) {
        KvErr_RaiseText(KvExc_TypeError, "nb_int should return int object");
        return -1;
    }
    return KV_INT_VALUE(r.get());
}

int32_t int_get_max(void) {
    return INT32_MAX;
}

void int_cleanup(void) {
    for (KvIntObject *&entry : small_ints) {
        KvIntObject *o = entry;
        entry = nullptr;
        if (o != nullptr) KV_DECREF(o);
    }

    IntBlock *blocks = block_list;
    block_list = nullptr;
    free_list = nullptr;
    int live_total = 0, blocks_kept = 0, blocks_seen = 0;
    while (blocks != nullptr) {
        IntBlock *block = blocks;
        blocks = block->next;
        blocks_seen++;
        int live = 0;
        for (KvIntObject &o : block->objects)
            if (is_live(&o)) live++;
        if (live == 0) {
            kv_free(block);
            continue;
        }
        live_total += live;
        blocks_kept++;
        block->next = block_list;
        block_list = block;
        for (KvIntObject &o : block->objects) {
            if (!is_live(&o)) {
                set_next_free(&o, free_list);
                free_list = &o;
                continue;
            }
            uint32_t index = small_index(o.value);
            if (index < (uint32_t)kSmallCount && small_ints[index] == nullptr) {
                KV_INCREF(&o);
                small_ints[index] = &o;
            }
        }
    }

    if (!flag_verbose) return;
    fprintf(stderr, "# cleanup ints");
    if (live_total == 0) {
        fprintf(stderr, "\n");
    } else {
        fprintf(stderr, ": %d unfreed int%s in %d out of %d block%s\n", live_total,
                live_total == 1 ? "" : "s", blocks_kept, blocks_seen, blocks_seen == 1 ? "" : "s");
    }
    if (flag_verbose < 2) return;
    for (IntBlock *block = block_list; block != nullptr; block = block->next) {
        for (KvIntObject &o : block->objects) {
            if (!is_live(&o)) continue;
            fprintf(stderr, "#   <int at %lx, refcnt=%d, val=%ld>\n", (unsigned long)(uintptr_t)&o,
                    (int)o.refcount, (long)o.value);
        }
    }
}
