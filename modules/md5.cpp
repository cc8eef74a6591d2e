/* The md5 module: incremental MD5 message digests (RFC 1321).
 *
 * An md5 object holds one digest context and nothing else: four 32-bit
 * state words, the count of bits fed so far as two 32-bit words (low,
 * high), and a 64-byte buffer of which the first (low count / 8) mod 64
 * bytes are input not yet transformed.  digest() finishes a copy of the
 * context, so the object's own context is never finished and feeding may go
 * on after any number of digests. */
#include <math.h>
#include <string.h>

#include "kavra/kavra.h"
#include "objects/ref.h"

namespace {

// Computes MD5 digests over input that arrives in pieces of any length. md5_update gathers bytes
// in the context and hands each full 64-byte block to md5_transform, which folds it into the four
// state words; md5_final feeds the padding and the length through md5_update as well, then writes
// out the state. The script methods wrap these steps around the context held in an Md5Object.
// initmd5 has to run first, because it fills the sine table that the transform reads and completes
// md5_type.
struct Md5Context {
    uint32_t state[4];
    uint32_t count[2]; /* bits, low word first */
    unsigned char buffer[64];
};

// clang-format off
struct Md5Object {
    KvObject_HEAD
    Md5Context context;
};
// clang-format on

extern KvTypeObject md5_type;

/* The sine table: entry i is the integer part of 2^32 * |sin(i + 1)|. */
uint32_t sine_table[64];

// The sine of a nonzero integer stays below 1 in magnitude, so each product is below 2^32 and fits
// the cast. Entry 0 comes from sin(1) = 0.84147..., which gives 0xd76aa478.
void build_sine_table() {
    for (int i = 0; i < 64; i++)
        sine_table[i] = (uint32_t)floor(fabs(sin((double)(i + 1))) * 4294967296.0);
}

// Rotation counts, indexed by round and then by step modulo 4: step 17 is in round 1 at position 1
// and rotates by 9.
constexpr int kShift[4][4] = {{7, 12, 17, 22}, {5, 9, 14, 20}, {4, 11, 16, 23}, {6, 10, 15, 21}};

// n must lie between 1 and 31, since shifting a 32-bit word by 32 is undefined; the counts in
// kShift run from 4 to 23.
inline uint32_t rotate_left(uint32_t x, int n) {
    return (x << n) | (x >> (32 - n));
}

void md5_transform(uint32_t state[4], const unsigned char block[64]) {
    uint32_t x[16];
    // The words are put together byte by byte, lowest byte first, so neither the host's byte order
    // nor the alignment of block matters: bytes 01 02 03 04 give 0x04030201.
    for (int i = 0; i < 16; i++)
        x[i] = (uint32_t)block[4 * i] | ((uint32_t)block[4 * i + 1] << 8) |
               ((uint32_t)block[4 * i + 2] << 16) | ((uint32_t)block[4 * i + 3] << 24);
    uint32_t a = state[0], b = state[1], c = state[2], d = state[3];
    for (int i = 0; i < 64; i++) {
        int round = i / 16;
        uint32_t f;
        int k;
        switch (round) {
        case 0:
            f = (b & c) | (~b & d);
            k = i;
            break;
        case 1:
            f = (b & d) | (c & ~d);
            // The multipliers 5, 3 and 7 are odd, so each of the later rounds still reads all
            // sixteen words once, only in another order; round 1 starts with words 1, 6, 11, 0.
            k = (5 * i + 1) % 16;
            break;
        case 2:
            f = b ^ c ^ d;
            k = (3 * i + 5) % 16;
            break;
        default:
            f = c ^ (b | ~d);
            k = (7 * i) % 16;
            break;
        }
        uint32_t rotated = rotate_left(a + f + x[k] + sine_table[i], kShift[round][i % 4]);
        // The order of these moves matters: each variable is copied on before it is overwritten,
        // and b changes last because c needs its old value.
        a = d;
        d = c;
        c = b;
        b = b + rotated;
    }
    // The result is added to the state from before the block, which chains each block to those fed
    // earlier.
    state[0] += a;
    state[1] += b;
    state[2] += c;
    state[3] += d;
}

void md5_init(Md5Context *c) {
    c->state[0] = 0x67452301u;
    c->state[1] = 0xefcdab89u;
    c->state[2] = 0x98badcfeu;
    c->state[3] = 0x10325476u;
    c->count[0] = c->count[1] = 0;
}

void md5_update(Md5Context *c, const unsigned char *input, size_t n) {
    // The byte count modulo 64, taken from the bit count, is where the next input byte belongs in
    // the buffer.
    size_t index = (c->count[0] >> 3) & 0x3f;
    uint32_t bits_low = (uint32_t)(n << 3);
    c->count[0] += bits_low;
    // An unsigned sum smaller than what was added has wrapped, so one is carried into the high
    // word. The shift by 29 below adds the bits that n * 8 pushes past 32.
    if (c->count[0] < bits_low) c->count[1]++;
    c->count[1] += (uint32_t)(n >> 29);
    size_t room = 64 - index;
    size_t i = 0;
    if (n >= room) {
        memcpy(c->buffer + index, input, room);
        md5_transform(c->state, c->buffer);
        // Full blocks are transformed straight from the input without a copy. With 60 bytes
        // buffered and n = 70, 4 bytes complete the buffer, bytes 4 to 67 form one direct block,
        // and the last 2 go to the start of the buffer.
        for (i = room; i + 63 < n; i += 64)
            md5_transform(c->state, input + i);
        index = 0;
    }
    if (n > i) memcpy(c->buffer + index, input + i, n - i);
}

void put_le32(unsigned char *out, uint32_t v) {
    out[0] = (unsigned char)v;
    out[1] = (unsigned char)(v >> 8);
    out[2] = (unsigned char)(v >> 16);
    out[3] = (unsigned char)(v >> 24);
}

/* Pads the context with a one bit, zeros and the 64-bit length, and stores
 * the state little-endian in digest. */
void md5_final(unsigned char digest[16], Md5Context *c) {
    // The length is saved before the padding goes in, because md5_update counts the padding bytes
    // too.
    unsigned char length[8];
    put_le32(length, c->count[0]);
    put_le32(length + 4, c->count[1]);
    size_t index = (c->count[0] >> 3) & 0x3f;
    // Padding runs to 56 modulo 64, leaving room for the 8 length bytes, and is 1 to 64 bytes
    // long. With 3 bytes buffered it is 53 (3 + 53 + 8 = 64); with 60 it is also 60 (60 + 60 + 8 =
    // 128). The length therefore completes a block and the last transform runs.
    size_t pad = index < 56 ? 56 - index : 120 - index;
    static const unsigned char padding[64] = {0x80};
    md5_update(c, padding, pad);
    md5_update(c, length, 8);
    for (int i = 0; i < 4; i++)
        put_le32(digest + 4 * i, c->state[i]);
}

Md5Object *md5_object_new() {
    auto *o = KV_NEW(Md5Object, &md5_type);
    if (o == nullptr) return nullptr;
    md5_init(&o->context);
    return o;
}

/* ---- methods ------------------------------------------------------------- */

KvObject *md5_method_update(KvObject *self, KvObject *args) {
    char *p;
    int n;
    if (!parse_args_old(args, "s#", &p, &n)) return nullptr;
    md5_update(&((Md5Object *)self)->context, (const unsigned char *)p, (size_t)n);
    KV_INCREF(Kv_None);
    return Kv_None;
}

KvObject *md5_method_digest(KvObject *self, KvObject *args) {
    if (!parse_args_old(args, "")) return nullptr;
    Md5Context copy = ((Md5Object *)self)->context;
    unsigned char digest[16];
    md5_final(digest, &copy);
    return string_from_size((const char *)digest, 16);
}

KvObject *md5_method_copy(KvObject *self, KvObject *args) {
    if (!parse_args_old(args, "")) return nullptr;
    auto *o = KV_NEW(Md5Object, &md5_type);
    if (o == nullptr) return nullptr;
    // Only the context is assigned; the new object keeps the header that KV_NEW gave it.
    o->context = ((Md5Object *)self)->context;
    return (KvObject *)o;
}

KvMethodDef md5_object_methods[] = {
    {"update", md5_method_update, 0,
     "update (arg)\n\nUpdate the md5 object with the string arg. Repeated calls are\nequivalent to "
     "a single call with the concatenation of all the\narguments."},
    {"digest", md5_method_digest, 0,
     "digest() -> string\n\nReturn the digest of the strings passed to the update() method so\n"
     "far. This is an 16-byte string which may contain non-ASCII characters,\nincluding null "
     "bytes."},
    {"copy", md5_method_copy, 0,
     "copy() -> md5 object\n\nReturn a copy (``clone'') of the md5 object."},
    {nullptr, nullptr, 0, nullptr},
};

void md5_dealloc(KvObject *self) {
    kv_free(self);
}

KvObject *md5_getattr(KvObject *self, const char *name) {
    return find_method(md5_object_methods, self, name);
}

// clang-format off
KvTypeObject md5_type = {
    KV_TYPE_HEAD
    .name = "md5",
    .basic_size = sizeof(Md5Object),
    .item_size = 0,
    .dealloc = md5_dealloc,
    .getattr = md5_getattr,
    .doc = "An md5 object holds the MD5 digest state of the strings fed to it.\n"
           "\n"
           "Methods:\n"
           "\n"
           "update(arg) -- feed the string arg to the digest\n"
           "digest() -- the 16-byte digest of everything fed so far\n"
           "copy() -- a new md5 object in the same state\n",
};
// clang-format on

/* ---- the module ---------------------------------------------------------- */

KvObject *md5_new(KvObject *, KvObject *args) {
    char *p = nullptr;
    int n = 0;
    if (!parse_tuple(args, "|s#", &p, &n)) return nullptr;
    Md5Object *o = md5_object_new();
    if (o == nullptr) return nullptr;
    // p stays null when no argument was given, and the object then starts with nothing fed.
    if (p != nullptr) md5_update(&o->context, (const unsigned char *)p, (size_t)n);
    return (KvObject *)o;
}

#define DOC_NEW                                                                                    \
    "new([arg]) -> md5 object\n\nReturn a new md5 object. If arg is present, the method call "     \
    "update(arg)\nis made."

KvMethodDef md5_functions[] = {
    {"new", md5_new, KV_METH_VARARGS, DOC_NEW},
    {"md5", md5_new, KV_METH_VARARGS, DOC_NEW},
    {nullptr, nullptr, 0, nullptr},
};

const char md5_module_doc[] =
    "This module computes MD5 message digests, the algorithm of RFC 1321\n"
    "(\"The MD5 Message-Digest Algorithm\", R. Rivest).\n"
    "\n"
    "Use:\n"
    "\n"
    "  m = md5.new()         # or md5.new(some_string)\n"
    "  m.update(a_string)    # as often as there is more to feed\n"
    "  d = m.digest()        # 16 bytes: the digest of everything fed\n"
    "\n"
    "Functions: new([arg]) (also named md5) -- a new md5 object.\n"
    "Special objects: MD5Type -- the type of md5 objects.\n";

} // namespace

extern "C" void initmd5(void) {
    // The type pointer and the sine table are set before the module exists, so no script can
    // create an md5 object ahead of them.
    md5_type.type = &KvType_Type;
    build_sine_table();
    KvObject *module = init_module("md5", md5_functions, md5_module_doc, nullptr, KV_API_VERSION);
    if (module == nullptr) return;
    (void)dict_set_item_string(module_get_dict(module), "MD5Type", (KvObject *)&md5_type);
}
