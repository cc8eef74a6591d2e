/* The rotor module: a symmetric byte-stream cipher built like a rotor
 * machine.
 *
 * A rotor object holds n wheels, each a permutation of the 256 byte values
 * (encryption wheel) with its inverse (decryption wheel), a position and an
 * odd advance.  Every byte passes through all wheels, each offset by its
 * position, and then the positions step odometer fashion: a wheel whose
 * position passes 255 carries one into the next wheel.  The wheels, the
 * positions and the advances all come from the key alone, through a key
 * hash and a Wichmann-Hill generator seeded from it, so the same key always
 * builds the same machine and ciphertexts stay readable across builds.
 *
 * Invariants: the four byte arrays are owned by the object and exist for its
 * whole life; `initialised` is set only while the wheels match the current
 * key; the decryption wheel of wheel i is always the inverse of its
 * encryption wheel once built.  The generator state is three values below
 * 30323, which all fit a signed 16-bit int. */
#include <math.h>
#include <stdint.h>
#include <string.h>

#include "kavra/kavra.h"
#include "objects/ref.h"

namespace {

/* Positions of a wheel: one per byte value. */
constexpr int kWheelSize = 256;

/* Wheels of one machine at most: keeps each wheel array, n x 256 bytes,
 * within what a single allocation may ask for without overflow; a larger
 * machine fails as out of memory. */
constexpr int kWheelsMax = KV_INDEX_MAX;

/* Starting values of the key hash.  They are part of the cipher: changing
 * them makes every ciphertext made before unreadable. */
constexpr uint16_t kHashStart[3] = {0x4b61, 0x7672, 0x6121};

// clang-format off
struct RotorObject {
    KvObject_HEAD
    int16_t seed[3];      /* generator state */
    uint16_t key[3];      /* key hash; key[1] has its lowest bit set */
    int16_t initialised;  /* 1 while the wheels are built from the current key */
    int16_t size;         /* kWheelSize */
    int16_t wheel_count;  /* n */
    unsigned char *e_rotor;   /* n x size: encryption wheels */
    unsigned char *d_rotor;   /* n x size: their inverses */
    unsigned char *positions; /* n */
    unsigned char *advances;  /* n, each odd */
};
// clang-format on

extern KvTypeObject rotor_type;

/* ---- key schedule and generator ------------------------------------------ */

inline uint16_t rotate3(uint16_t k) {
    return (uint16_t)((k << 3) | (k >> 13));
}

void reset_generator(RotorObject *r) {
    for (int i = 0; i < 3; i++)
        r->seed[i] = (int16_t)r->key[i];
}

/* Hashes the key's bytes up to its first NUL, resets the generator and marks
 * the wheels as stale. */
void set_key(RotorObject *r, const char *key) {
    uint16_t k1 = kHashStart[0], k2 = kHashStart[1], k3 = kHashStart[2];
    for (const unsigned char *p = (const unsigned char *)key; *p != 0; p++) {
        k1 = (uint16_t)(rotate3(k1) + *p);
        k2 = (uint16_t)(rotate3(k2) ^ *p);
        k3 = (uint16_t)(rotate3(k3) - *p);
    }
    r->key[0] = k1;
    r->key[1] = (uint16_t)(k2 | 1);
    r->key[2] = k3;
    reset_generator(r);
    r->initialised = 0;
}

/* One step of the Wichmann-Hill generator (AS 183): a value in [0, 1).
 * C division and remainder truncate towards zero, as the recurrences need
 * for a negative starting seed. */
double next_random(RotorObject *r) {
    int x = r->seed[0], y = r->seed[1], z = r->seed[2];
    x = 171 * (x % 177) - 2 * (x / 177);
    if (x < 0) x += 30269;
    y = 172 * (y % 176) - 35 * (y / 176);
    if (y < 0) y += 30307;
    z = 170 * (z % 178) - 63 * (z / 178);
    if (z < 0) z += 30323;
    r->seed[0] = (int16_t)x;
    r->seed[1] = (int16_t)y;
    r->seed[2] = (int16_t)z;
    double sum = (double)z / 30323.0 + (double)y / 30307.0 + (double)x / 30269.0;
    double value = sum - floor(sum);
    return value >= 1.0 ? 0.0 : value;
}

/* A random integer in [0, s). */
int random_below(RotorObject *r, int s) {
    return (int)(next_random(r) * (double)s) % s;
}

/* Shuffles wheel i from the identity and records the inverse. */
void shuffle_wheel(RotorObject *r, int i) {
    unsigned char *e = r->e_rotor + (size_t)i * kWheelSize;
    unsigned char *d = r->d_rotor + (size_t)i * kWheelSize;
    for (int j = 0; j < kWheelSize; j++)
        e[j] = (unsigned char)j;
    int m = kWheelSize;
    while (m > 1) {
        int k = random_below(r, m);
        m--;
        unsigned char t = e[k];
        e[k] = e[m];
        e[m] = t;
        d[e[m]] = (unsigned char)m;
    }
    d[e[0]] = 0;
}

void build_wheels(RotorObject *r) {
    int n = r->wheel_count;
    reset_generator(r);
    memset(r->positions, 1, (size_t)n);
    memset(r->advances, 1, (size_t)n);
    for (int i = 0; i < n; i++) {
        r->positions[i] = (unsigned char)random_below(r, 256);
        r->advances[i] = (unsigned char)(1 + 2 * random_below(r, 128));
        shuffle_wheel(r, i);
    }
    r->initialised = 1;
}

/* ---- the machine --------------------------------------------------------- */

/* Steps every wheel by its advance; a wheel passing 255 carries one into the
 * next wheel's position before that wheel steps. */
inline void step_wheels(RotorObject *r) {
    int n = r->wheel_count;
    unsigned char *pos = r->positions;
    for (int i = 0; i < n; i++) {
        int t = pos[i] + r->advances[i];
        pos[i] = (unsigned char)t;
        if (t >= 256 && i < n - 1) pos[i + 1] = (unsigned char)(pos[i + 1] + 1);
    }
}

void encrypt_bytes(RotorObject *r, unsigned char *p, int len) {
    int n = r->wheel_count;
    for (int k = 0; k < len; k++) {
        unsigned int c = p[k];
        for (int i = 0; i < n; i++)
            c = r->e_rotor[(size_t)i * kWheelSize + ((c ^ r->positions[i]) & 0xff)];
        p[k] = (unsigned char)c;
        step_wheels(r);
    }
}

void decrypt_bytes(RotorObject *r, unsigned char *p, int len) {
    int n = r->wheel_count;
    for (int k = 0; k < len; k++) {
        unsigned int c = p[k];
        for (int i = n - 1; i >= 0; i--)
            c = (r->d_rotor[(size_t)i * kWheelSize + c] ^ r->positions[i]) & 0xff;
        p[k] = (unsigned char)c;
        step_wheels(r);
    }
}

/* Runs the argument string through the machine.  `fresh` rebuilds the wheels
 * first; otherwise they are built only when stale. */
KvObject *run_cipher(KvObject *self, KvObject *args, bool fresh, bool decrypt) {
    auto *r = (RotorObject *)self;
    char *text;
    int len;
    if (!parse_args_old(args, "s#", &text, &len)) return nullptr;
    auto *work = (unsigned char *)kv_malloc((size_t)len + 5);
    if (work == nullptr) return KvErr_OutOfMemory();
    memcpy(work, text, (size_t)len);
    if (fresh || !r->initialised) build_wheels(r);
    if (decrypt)
        decrypt_bytes(r, work, len);
    else
        encrypt_bytes(r, work, len);
    KvObject *result = string_from_size((const char *)work, len);
    kv_free(work);
    return result;
}

/* ---- methods ------------------------------------------------------------- */

KvObject *rotor_encrypt(KvObject *self, KvObject *args) {
    return run_cipher(self, args, true, false);
}

KvObject *rotor_encryptmore(KvObject *self, KvObject *args) {
    return run_cipher(self, args, false, false);
}

KvObject *rotor_decrypt(KvObject *self, KvObject *args) {
    return run_cipher(self, args, true, true);
}

KvObject *rotor_decryptmore(KvObject *self, KvObject *args) {
    return run_cipher(self, args, false, true);
}

KvObject *rotor_setkey(KvObject *self, KvObject *args) {
    char *key;
    if (!parse_tuple(args, "s", &key)) return nullptr;
    set_key((RotorObject *)self, key);
    KV_INCREF(Kv_None);
    return Kv_None;
}

KvMethodDef rotor_methods[] = {
    {"encrypt", rotor_encrypt, 0, nullptr},
    {"encryptmore", rotor_encryptmore, 0, nullptr},
    {"decrypt", rotor_decrypt, 0, nullptr},
    {"decryptmore", rotor_decryptmore, 0, nullptr},
    {"setkey", rotor_setkey, KV_METH_VARARGS, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

void rotor_dealloc(KvObject *self) {
    auto *r = (RotorObject *)self;
    kv_free(r->e_rotor);
    kv_free(r->d_rotor);
    kv_free(r->positions);
    kv_free(r->advances);
    kv_free(self);
}

KvObject *rotor_getattr(KvObject *self, const char *name) {
    return find_method(rotor_methods, self, name);
}

// clang-format off
KvTypeObject rotor_type = {
    KV_TYPE_HEAD
    .name = "rotor",
    .basic_size = sizeof(RotorObject),
    .item_size = 0,
    .dealloc = rotor_dealloc,
    .getattr = rotor_getattr,
};
// clang-format on

/* ---- the module ---------------------------------------------------------- */

KvObject *rotor_newrotor(KvObject *, KvObject *args) {
    char *key;
    int key_length;
    int n = 6;
    if (!parse_tuple(args, "s#|i", &key, &key_length, &n)) return nullptr;
    auto *r = KV_NEW(RotorObject, &rotor_type);
    if (r == nullptr) return nullptr;
    r->e_rotor = r->d_rotor = r->positions = r->advances = nullptr;
    r->size = kWheelSize;
    r->wheel_count = 0;
    kv::Ref<RotorObject> owner(r);
    /* A count the arrays cannot hold is an allocation that cannot be made. */
    if (n < 0 || n > kWheelsMax) return KvErr_OutOfMemory();
    size_t wheel_bytes = (size_t)n * kWheelSize;
    r->e_rotor = (unsigned char *)kv_malloc(wheel_bytes);
    r->d_rotor = (unsigned char *)kv_malloc(wheel_bytes);
    r->positions = (unsigned char *)kv_malloc((size_t)n);
    r->advances = (unsigned char *)kv_malloc((size_t)n);
    /* The release frees whichever arrays were allocated. */
    if (r->e_rotor == nullptr || r->d_rotor == nullptr || r->positions == nullptr ||
        r->advances == nullptr)
        return KvErr_OutOfMemory();
    r->wheel_count = (int16_t)n;
    set_key(r, key);
    return (KvObject *)owner.release();
}

KvMethodDef rotor_functions[] = {
    {"newrotor", rotor_newrotor, KV_METH_VARARGS, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

} // namespace

extern "C" void initrotor(void) {
    rotor_type.type = &KvType_Type;
    (void)init_module("rotor", rotor_functions, nullptr, nullptr, KV_API_VERSION);
}
