/* Float objects: one C double behind the object header.
 *
 * Floats are carved from blocks of FLOATS_PER_BLOCK objects.  Every block ever
 * allocated is on the block list; a float that is not in use sits on the free
 * list, which is threaded through the type-pointer field (a free object's type
 * pointer holds the next free object, null at the end).  A live float always
 * has &KvFloat_Type as its type pointer, which is how float_cleanup tells live
 * objects from free ones.  Blocks go back to the heap only in float_cleanup,
 * and only when none of their objects is still referenced.
 *
 * There is no cache of shared values: every float_from_double hands out a new
 * object.  Slots receive operands that coercion has already made floats. */
#include <cerrno>
#include <cfloat>
#include <cmath>
#include <cstdio>
#include <cstring>

#include "kavra/kavra.h"
#include "objects/float_fast.h"
#include "objects/ref.h"

KvFloatObject *kv::floats::free_list = nullptr;

namespace {

constexpr int FLOATS_PER_BLOCK = 70;

struct FloatBlock {
    FloatBlock *next;
    KvFloatObject objects[FLOATS_PER_BLOCK];
};

FloatBlock *block_list = nullptr;
using kv::floats::free_list;

/* Chains a new block's objects so that its last object is handed out first. */
bool refill_free_list() {
    auto *block = (FloatBlock *)kv_malloc(sizeof(FloatBlock));
    if (block == nullptr) return false;
    block->next = block_list;
    block_list = block;
    KvFloatObject *q = block->objects;
    q->type = nullptr;
    for (int i = 1; i < FLOATS_PER_BLOCK; i++)
        q[i].type = (KvTypeObject *)&q[i - 1];
    free_list = &q[FLOATS_PER_BLOCK - 1];
    return true;
}

inline double value_of(KvObject *o) {
    return KV_FLOAT_VALUE(o);
}

/* Truncation towards zero to 32 bits, wrapping modulo 2^32 where the value
 * does not fit (a plain cast would be undefined there); NaN and infinities
 * give 0. */
uint32_t wrap_to_u32(double x) {
    if (!std::isfinite(x)) return 0;
    double t = std::trunc(x);
    if (t >= -2147483648.0 && t < 2147483648.0) return (uint32_t)(int32_t)t;
    double r = std::fmod(t, 4294967296.0);
    if (r < 0) r += 4294967296.0;
    return (uint32_t)r;
}

KvObject *raise_zero_division(const char *message) {
    KvErr_RaiseText(KvExc_ZeroDivisionError, message);
    return nullptr;
}

/* x raised to n > 0 by binary powering: the result takes the current square
 * for each set bit, lowest bit first. */
double power_by_squaring(double x, int n) {
    double result = 1.0;
    while (n > 0) {
        if (n & 1) result *= x;
        n >>= 1;
        x *= x;
    }
    return result;
}

/* The floor remainder of x by a non-zero z: the result has z's sign. */
double floor_mod(double x, double z) {
    double mod = std::fmod(x, z);
    if (mod != 0.0 && ((z < 0.0) != (mod < 0.0))) mod += z;
    return mod;
}

} // namespace

extern "C" {

KvObject *float_from_double(double v) {
    if (free_list == nullptr && !refill_free_list()) return KvErr_OutOfMemory();
    KvFloatObject *op = free_list;
    free_list = (KvFloatObject *)op->type;
    op->type = &KvFloat_Type;
    op->refcount = 1;
    op->value = v;
    return (KvObject *)op;
}

double float_as_double(KvObject *o) {
    if (o != nullptr && KvFloat_Check(o)) return value_of(o);
    KvNumberMethods *nb = o != nullptr ? KV_TYPE(o)->number : nullptr;
    if (nb == nullptr || nb->float_ == nullptr) {
        KvErr_WrongArgument();
        return -1.0;
    }
    kv::ObjRef f(nb->float_(o));
    if (!f) return -1.0;
    if (!KvFloat_Check(f.get())) {
        KvErr_RaiseText(KvExc_TypeError, "nb_float should return float object");
        return -1.0;
    }
    return value_of(f.get());
}

void float_repr_text(KvObject *o, char *buffer100) {
    snprintf(buffer100, 100, "%.12g", value_of(o));
    const char *p = buffer100;
    if (*p == '-') p++;
    for (; *p != '\0'; p++)
        if (*p < '0' || *p > '9') return;
    /* Integral values keep a visible point; "%.12g" gives at most 20 bytes. */
    strcat(buffer100, ".0");
}

int32_t float_hash_mix(double v) {
    double ip;
    double fp = std::modf(v, &ip);
    int e;
    double m = std::frexp(fp, &e);
    m *= 2147483648.0;
    uint32_t hi = wrap_to_u32(m);
    m = (m - (double)(int32_t)hi) * 2147483648.0;
    /* The exponent enters as e << 15 in 16 bits, sign-extended. */
    uint32_t exponent_term = (e & 1) ? (uint32_t)-32768 : 0u;
    return (int32_t)(hi + wrap_to_u32(m) + wrap_to_u32(ip) + exponent_term);
}

KvHash float_hash_double(double v) {
    double ip;
    double fp = std::modf(v, &ip);
    int32_t x;
    if (fp == 0.0) {
        if (ip >= -2147483647.0 && ip <= 2147483647.0) {
            x = (int32_t)ip;
        } else if (!std::isfinite(ip)) {
            /* Infinities have no long-integer form; they hash alike, without
             * error, so that they can be dictionary keys. */
            x = 0;
        } else {
            /* Huge integral values hash like the long integer of the value. */
            kv::ObjRef l(long_from_double(v));
            if (!l) return -1;
            return object_hash(l.get());
        }
    } else {
        x = float_hash_mix(v);
    }
    return x == -1 ? -2 : x;
}

} // extern "C"

namespace {

void float_dealloc(KvObject *o) {
    o->type = (KvTypeObject *)free_list;
    free_list = (KvFloatObject *)o;
}

int float_print(KvObject *o, FILE *fp, int) {
    char buf[100];
    float_repr_text(o, buf);
    fputs(buf, fp);
    return 0;
}

KvObject *float_repr(KvObject *o) {
    char buf[100];
    float_repr_text(o, buf);
    return string_from_text(buf);
}

int float_compare(KvObject *v, KvObject *w) {
    double a = value_of(v), b = value_of(w);
    return a < b ? -1 : a > b ? 1 : 0;
}

KvHash float_hash(KvObject *o) {
    return float_hash_double(value_of(o));
}

KvObject *float_add(KvObject *v, KvObject *w) {
    return float_from_double(value_of(v) + value_of(w));
}

KvObject *float_sub(KvObject *v, KvObject *w) {
    return float_from_double(value_of(v) - value_of(w));
}

KvObject *float_mul(KvObject *v, KvObject *w) {
    return float_from_double(value_of(v) * value_of(w));
}

KvObject *float_div(KvObject *v, KvObject *w) {
    double b = value_of(w);
    if (b == 0.0) return raise_zero_division("float division");
    return float_from_double(value_of(v) / b);
}

/* The sign of the remainder is decided by comparing signs rather than by the
 * sign of w * mod, which underflows to zero for tiny operands. */
KvObject *float_rem(KvObject *v, KvObject *w) {
    double b = value_of(w);
    if (b == 0.0) return raise_zero_division("float modulo");
    return float_from_double(floor_mod(value_of(v), b));
}

KvObject *float_divmod(KvObject *v, KvObject *w) {
    double a = value_of(v), b = value_of(w);
    if (b == 0.0) return raise_zero_division("float divmod()");
    double mod = std::fmod(a, b);
    double div = (a - mod) / b;
    if (mod != 0.0 && ((b < 0.0) != (mod < 0.0))) {
        mod += b;
        div -= 1.0;
    }
    return Kv_BuildValue("(dd)", div, mod);
}

KvObject *float_pow(KvObject *v, KvObject *w, KvObject *z) {
    /* Coercion may leave an operand of another type (an instance without
     * __coerce__ keeps itself); only float operands are read as floats. */
    if (!KvFloat_Check(w)) {
        KvErr_WrongArgument();
        return nullptr;
    }
    double iv = value_of(v), iw = value_of(w);
    bool with_modulus = z != Kv_None;
    double iz = 0.0;
    if (with_modulus) {
        if (z == nullptr || !KvFloat_Check(z)) {
            KvErr_WrongArgument();
            return nullptr;
        }
        iz = value_of(z);
    }
    double ix;
    if (iw == std::trunc(iw) && iw > -10000.0 && iw < 10000.0) {
        int n = (int)iw;
        if (n == 0) {
            ix = 1.0;
            if (with_modulus) {
                ix = std::fmod(1.0, iz);
                if (ix != 0.0 && iz < 0.0) ix += iz;
            }
            return float_from_double(ix);
        }
        errno = 0;
        ix = n > 0 ? power_by_squaring(iv, n) : 1.0 / power_by_squaring(iv, -n);
    } else if (iv == 0.0) {
        if (!(iw >= 0.0)) {
            KvErr_RaiseText(KvExc_ValueError, "0.0 to a negative power");
            return nullptr;
        }
        errno = 0;
        ix = 0.0;
    } else if (iv < 0.0) {
        KvErr_RaiseText(KvExc_ValueError, "negative number to a float power");
        return nullptr;
    } else {
        errno = 0;
        ix = std::pow(iv, iw);
    }
    if (errno == 0 && (ix < -DBL_MAX || ix > DBL_MAX)) errno = ERANGE;
    /* The host also reports ERANGE when the result underflows to a tiny or
     * zero value; only a result too large to represent is an overflow. */
    if (errno == ERANGE && ix >= -DBL_MAX && ix <= DBL_MAX) errno = 0;
    if (errno != 0) return KvErr_FromOSError(KvExc_OverflowError);
    /* The reduced result takes the modulus's sign, as a floor remainder. */
    if (with_modulus) ix = floor_mod(ix, iz);
    return float_from_double(ix);
}

KvObject *float_neg(KvObject *o) {
    return float_from_double(-value_of(o));
}

KvObject *float_pos(KvObject *o) {
    KV_INCREF(o);
    return o;
}

KvObject *float_abs(KvObject *o) {
    return value_of(o) >= 0.0 ? float_pos(o) : float_neg(o);
}

int float_nonzero(KvObject *o) {
    return value_of(o) != 0.0;
}

/* Called with *pv a float; an int or long *pw becomes a float of its value. */
int float_coerce(KvObject **pv, KvObject **pw) {
    KvObject *w = *pw;
    double d;
    if (KvInt_Check(w))
        d = (double)KV_INT_VALUE(w);
    else if (KvLong_Check(w))
        d = long_as_double(w);
    else
        return 1;
    KvObject *f = float_from_double(d);
    if (f == nullptr) return -1;
    *pw = f;
    KV_INCREF(*pv);
    return 0;
}

KvObject *float_int(KvObject *o) {
    double v = value_of(o);
    double x = v >= 0.0 ? std::floor(v) : std::ceil(v);
    if (!(x >= -2147483647.0 && x <= 2147483647.0)) {
        KvErr_RaiseText(KvExc_OverflowError, "float too large to convert");
        return nullptr;
    }
    return int_from_long((int32_t)x);
}

KvObject *float_long(KvObject *o) {
    return long_from_double(value_of(o));
}

KvObject *float_float(KvObject *o) {
    KV_INCREF(o);
    return o;
}

KvNumberMethods float_as_number = {
    .add = float_add,
    .subtract = float_sub,
    .multiply = float_mul,
    .divide = float_div,
    .remainder = float_rem,
    .divmod = float_divmod,
    .power = float_pow,
    .negative = float_neg,
    .positive = float_pos,
    .absolute = float_abs,
    .nonzero = float_nonzero,
    .coerce = float_coerce,
    .int_ = float_int,
    .long_ = float_long,
    .float_ = float_float,
};

} // namespace

extern "C" {

// clang-format off
KvTypeObject KvFloat_Type = {
    KV_TYPE_HEAD
    .name = "float",
    .basic_size = sizeof(KvFloatObject),
    .dealloc = float_dealloc,
    .print = float_print,
    .compare = float_compare,
    .repr = float_repr,
    .number = &float_as_number,
    .hash = float_hash,
};
// clang-format on

void float_cleanup(void) {
    FloatBlock *blocks = block_list;
    block_list = nullptr;
    free_list = nullptr;
    int blocks_seen = 0, blocks_kept = 0, live_total = 0;
    while (blocks != nullptr) {
        FloatBlock *block = blocks;
        blocks = block->next;
        blocks_seen++;
        int live = 0;
        for (KvFloatObject &f : block->objects)
            if (f.type == &KvFloat_Type && f.refcount != 0) live++;
        if (live == 0) {
            kv_free(block);
            continue;
        }
        live_total += live;
        blocks_kept++;
        block->next = block_list;
        block_list = block;
        for (KvFloatObject &f : block->objects) {
            if (f.type == &KvFloat_Type && f.refcount != 0) continue;
            f.type = (KvTypeObject *)free_list;
            free_list = &f;
        }
    }
    if (!flag_verbose) return;
    fprintf(stderr, "# cleanup floats");
    if (live_total == 0) {
        fprintf(stderr, "\n");
        return;
    }
    fprintf(stderr, ": %d unfreed float%s in %d out of %d block%s\n", live_total,
            live_total == 1 ? "" : "s", blocks_kept, blocks_seen, blocks_seen == 1 ? "" : "s");
    if (flag_verbose < 2) return;
    for (FloatBlock *block = block_list; block != nullptr; block = block->next) {
        for (KvFloatObject &f : block->objects) {
            if (f.type != &KvFloat_Type || f.refcount == 0) continue;
            char buf[100];
            float_repr_text((KvObject *)&f, buf);
            fprintf(stderr, "#   <float at %lx, refcnt=%d, val=%s>\n", (unsigned long)(uintptr_t)&f,
                    (int)f.refcount, buf);
        }
    }
}

} // extern "C"
