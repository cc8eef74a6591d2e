/* The sha module: incremental SHA-1 message digests (FIPS 180-1).
 *
 * A SHA object holds one digest context and nothing else: five 32-bit state
 * words, the count of bits fed so far as two 32-bit words, a 64-byte block
 * buffer and the number of bytes pending in it (always below 64 between
 * calls).  digest() and hexdigest() finish a copy of the context, so the
 * object's own context is never finished and feeding may go on. */
#include <string.h>

#include "kavra/kavra.h"
#include "objects/ref.h"

namespace {

// Five 32-bit state words at four bytes each; it sizes the output buffers, and hexdigest() doubles
// it to 40 characters.
constexpr int kDigestSize = 20;
// Only reported to scripts, as the "blocksize" attribute and module constant. The buffering and
// the transform use a literal 64, so this value has no effect on any digest.
constexpr int kBlockSize = 1;

// Plain values with no pointers, so a struct assignment yields a fully independent context. copy()
// and finished_digest() rely on that.
struct ShaContext {
    uint32_t digest[5];
    uint32_t count_lo, count_hi; /* bits */
    unsigned char data[64];
    int local; /* bytes pending in data */
};

// clang-format off
struct ShaObject {
    KvObject_HEAD
    ShaContext context;
};
// clang-format on

extern KvTypeObject sha_type;

// n must stay within 1 to 31, since a shift by 32 is undefined for a 32-bit value; the callers
// pass 1, 5 and 30.
inline uint32_t rotate_left(uint32_t x, int n) {
    return (x << n) | (x >> (32 - n));
}

// Folds one 64-byte block into the state. The words are assembled by shifts, so the result depends
// neither on the host's byte order nor on the alignment of block.
void sha_transform(uint32_t digest[5], const unsigned char block[64]) {
    uint32_t w[80];
    for (int t = 0; t < 16; t++)
        w[t] = ((uint32_t)block[4 * t] << 24) | ((uint32_t)block[4 * t + 1] << 16) |
               ((uint32_t)block[4 * t + 2] << 8) | (uint32_t)block[4 * t + 3];
    // Each further word mixes four earlier ones, the farthest 16 back, which is why the first 16
    // must be loaded from the block beforehand.
    for (int t = 16; t < 80; t++)
        w[t] = rotate_left(w[t - 3] ^ w[t - 8] ^ w[t - 14] ^ w[t - 16], 1);
    uint32_t a = digest[0], b = digest[1], c = digest[2], d = digest[3], e = digest[4];
    for (int t = 0; t < 80; t++) {
        uint32_t f, k;
        if (t < 20) {
            // Bitwise choice: where a bit of b is 1 the result takes c's bit, otherwise d's.
            f = (b & c) | (~b & d);
            k = 0x5a827999u;
        } else if (t < 40) {
            f = b ^ c ^ d;
            k = 0x6ed9eba1u;
        } else if (t < 60) {
            // Bitwise majority: a result bit is 1 when at least two of b, c and d have it set.
            f = (b & c) | (b & d) | (c & d);
            k = 0x8f1bbcdcu;
        } else {
            f = b ^ c ^ d;
            k = 0xca62c1d6u;
        }
        // Computed before the shuffle below because it needs the old a and e. The moves then run
        // from e back to a, so each variable receives its neighbour's value from before this
        // round. Sums wrap modulo 2^32, as the algorithm requires.
        uint32_t temp = rotate_left(a, 5) + f + e + w[t] + k;
        e = d;
        d = c;
        c = rotate_left(b, 30);
        b = a;
        a = temp;
    }
    // The rounds' result is added to the incoming state rather than replacing it, which chains
    // each block to those before it.
    digest[0] += a;
    digest[1] += b;
    digest[2] += c;
    digest[3] += d;
    digest[4] += e;
}

void sha_init(ShaContext *c) {
    c->digest[0] = 0x67452301u;
    c->digest[1] = 0xefcdab89u;
    c->digest[2] = 0x98badcfeu;
    c->digest[3] = 0x10325476u;
    c->digest[4] = 0xc3d2e1f0u;
    c->count_lo = c->count_hi = 0;
    c->local = 0;
}

// Accepts input of any length, in any split: bytes collect in data and each full 64 are
// transformed at once, so local is below 64 again on return. With n of 0 nothing changes.
void sha_update(ShaContext *c, const unsigned char *input, size_t n) {
    uint32_t bits_low = (uint32_t)(n << 3);
    c->count_lo += bits_low;
    // An unsigned sum that wrapped is smaller than what was added, so this detects the carry into
    // the high word.
    if (c->count_lo < bits_low) c->count_hi++;
    // The bits that n << 3 pushes past 32. For n = 0x20000001 the low word gets 8 and the high
    // word gets 1, together 0x100000008 bits.
    c->count_hi += (uint32_t)(n >> 29);
    while (n > 0) {
        size_t take = 64 - (size_t)c->local;
        if (take > n) take = n;
        memcpy(c->data + c->local, input, take);
        c->local += (int)take;
        input += take;
        n -= take;
        if (c->local == 64) {
            sha_transform(c->digest, c->data);
            c->local = 0;
        }
    }
}

void put_be32(unsigned char *out, uint32_t v) {
    out[0] = (unsigned char)(v >> 24);
    out[1] = (unsigned char)(v >> 16);
    out[2] = (unsigned char)(v >> 8);
    out[3] = (unsigned char)v;
}

/* Pads with a one bit, zeros and the 64-bit big-endian length, and stores
 * the state big-endian in out. */
void sha_final(unsigned char out[kDigestSize], ShaContext *c) {
    unsigned char length[8];
    // The length is saved before any padding goes in, because sha_update counts the padding as
    // input too and would change it.
    put_be32(length, c->count_hi);
    put_be32(length + 4, c->count_lo);
    // Leaves exactly 8 bytes free in the last block for the length. With 3 bytes pending, pad is
    // 53 and 3 + 53 + 8 = 64. With 56 pending the length no longer fits, so pad is 64 and a second
    // block is filled: 56 + 64 + 8 = 128. pad therefore ranges from 1 to 64, so the 0x80 byte
    // always goes in and the padding array is never overrun.
    size_t pad = c->local < 56 ? 56 - (size_t)c->local : 120 - (size_t)c->local;
    static const unsigned char padding[64] = {0x80};
    sha_update(c, padding, pad);
    sha_update(c, length, 8);
    for (int i = 0; i < 5; i++)
        put_be32(out + 4 * i, c->digest[i]);
}

void finished_digest(KvObject *self, unsigned char out[kDigestSize]) {
    ShaContext copy = ((ShaObject *)self)->context;
    sha_final(out, &copy);
}

/* ---- methods ------------------------------------------------------------- */

KvObject *sha_method_copy(KvObject *self, KvObject *args) {
    if (!parse_args_old(args, "")) return nullptr;
    auto *o = KV_NEW(ShaObject, &sha_type);
    if (o == nullptr) return nullptr;
    // Bytes still pending in the buffer are copied along with the state, so both objects can be
    // fed separately from here on.
    o->context = ((ShaObject *)self)->context;
    return (KvObject *)o;
}

KvObject *sha_method_digest(KvObject *self, KvObject *args) {
    if (!parse_args_old(args, "")) return nullptr;
    unsigned char digest[kDigestSize];
    finished_digest(self, digest);
    // The digest may contain zero bytes, so its length is passed explicitly.
    return string_from_size((const char *)digest, kDigestSize);
}

KvObject *sha_method_hexdigest(KvObject *self, KvObject *args) {
    if (!parse_args_old(args, "")) return nullptr;
    unsigned char digest[kDigestSize];
    finished_digest(self, digest);
    static const char hex[] = "0123456789abcdef";
    char text[2 * kDigestSize];
    for (int i = 0; i < kDigestSize; i++) {
        // High half of the byte first: 0xa9 becomes "a" then "9". text has no terminating zero;
        // the length passed below bounds it.
        text[2 * i] = hex[digest[i] >> 4];
        text[2 * i + 1] = hex[digest[i] & 0xf];
    }
    return string_from_size(text, 2 * kDigestSize);
}

KvObject *sha_method_update(KvObject *self, KvObject *args) {
    char *p;
    int n;
    if (!parse_args_old(args, "s#", &p, &n)) return nullptr;
    sha_update(&((ShaObject *)self)->context, (const unsigned char *)p, (size_t)n);
    KV_INCREF(Kv_None);
    return Kv_None;
}

KvMethodDef sha_object_methods[] = {
    {"copy", sha_method_copy, 0, "Return a copy of the hashing object."},
    {"digest", sha_method_digest, 0, "Return the digest value as a string of binary data."},
    {"hexdigest", sha_method_hexdigest, 0,
     "Return the digest value as a string of hexadecimal digits."},
    {"update", sha_method_update, 0,
     "Update this hashing object's state with the provided string."},
    {nullptr, nullptr, 0, nullptr},
};

// The context owns no references or further memory, so freeing the object itself is enough.
void sha_dealloc(KvObject *self) {
    kv_free(self);
}

// The two size attributes are answered first, as new ints; any other name is looked up in the
// method table.
KvObject *sha_getattr(KvObject *self, const char *name) {
    if (strcmp(name, "blocksize") == 0) return int_from_long(kBlockSize);
    if (strcmp(name, "digestsize") == 0) return int_from_long(kDigestSize);
    return find_method(sha_object_methods, self, name);
}

// clang-format off
KvTypeObject sha_type = {
    KV_TYPE_HEAD
    .name = "SHA",
    .basic_size = sizeof(ShaObject),
    .item_size = 0,
    .dealloc = sha_dealloc,
    .getattr = sha_getattr,
};
// clang-format on

/* ---- the module ---------------------------------------------------------- */

KvObject *sha_new(KvObject *, KvObject *args, KvObject *kw) {
    static char string_name[] = "string";
    static char *kwlist[] = {string_name, nullptr};
    auto *created = KV_NEW(ShaObject, &sha_type);
    if (created == nullptr) return nullptr;
    // Owns the new object from here on, so the error returns below release it; release() hands it
    // to the caller on success.
    kv::ObjRef o((KvObject *)created);
    sha_init(&created->context);
    char *p = nullptr;
    int n = 0;
    if (!parse_tuple_keywords(args, kw, "|s#", kwlist, &p, &n)) return nullptr;
    if (KvErr_Pending() != nullptr) return nullptr;
    // p stays null when no string was given, which leaves the context in its initial state, the
    // digest of empty input.
    if (p != nullptr) sha_update(&created->context, (const unsigned char *)p, (size_t)n);
    return o.release();
}

#define DOC_NEW                                                                                    \
    "Return a new SHA hashing object.  An optional string argument may be provided; if present, "  \
    "this string will be  automatically hashed."

// Both names create objects through the same function. The casts are needed because sha_new takes
// a third, keyword argument that KvCFunction does not declare; KV_METH_KEYWORDS must stay set to
// match.
KvMethodDef sha_functions[] = {
    {"new", (KvCFunction)(void (*)(void))sha_new, KV_METH_VARARGS | KV_METH_KEYWORDS, DOC_NEW},
    {"sha", (KvCFunction)(void (*)(void))sha_new, KV_METH_VARARGS | KV_METH_KEYWORDS, DOC_NEW},
    {nullptr, nullptr, 0, nullptr},
};

// Returns false if either making the int or storing it fails; the local reference is dropped in
// both cases.
bool store_int(KvObject *dict, const char *name, int value) {
    kv::ObjRef v(int_from_long(value));
    return v && dict_set_item_string(dict, name, v.get()) == 0;
}

// Returns early on failure without reporting it; initsha finds out through the pending error.
void init_contents() {
    KvObject *module = init_module("sha", sha_functions, nullptr, nullptr, KV_API_VERSION);
    if (module == nullptr) return;
    KvObject *dict = module_get_dict(module);
    if (!store_int(dict, "blocksize", kBlockSize)) return;
    (void)store_int(dict, "digestsize", kDigestSize);
}

} // namespace

extern "C" void initsha(void) {
    // Set before init_contents makes the functions that create SHA objects available.
    sha_type.type = &KvType_Type;
    init_contents();
    if (KvErr_Pending() != nullptr) Kv_Fatal("can't initialize module SHA");
}
