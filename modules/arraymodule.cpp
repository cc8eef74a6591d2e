/* The array module: one sequence type whose items are machine values of a
 * single kind, fixed at creation by a one-letter type code.
 *
 * An array owns a data block of `size` items packed with no padding (null
 * while it has never held an item) and points at the descriptor of its type
 * code, which never changes.  Item sizes are those of the 16-bit machine the
 * type codes were defined for (`i` and `I` are 2 bytes), so the bytes of
 * tostring/tofile are the same on every host.  The item count never exceeds
 * kMaxItems and the block never exceeds kMaxBytes: every operation that
 * creates or enlarges an array checks the new count and byte count before
 * it touches anything, and fails with MemoryError leaving the array as it
 * was.  Items are read and written through memcpy, so the block needs no
 * alignment. */
#include <stdint.h>
#include <string.h>

#include "kavra/kavra.h"
#include "objects/ref.h"

namespace {

constexpr int kMaxItems = 32767;  /* the item count is a 16-bit signed value */
// Which limit bites first depends on the item size. Items of 1 or 2 bytes hit the count limit
// (32767 * 2 = 65534 bytes still fits), while 4-byte items stop at 16383 and 8-byte items at 8191
// because of the byte limit.
constexpr long kMaxBytes = 65535; /* the data block's byte limit */

struct ArrayObject;

/* Reads item i as a new object. */
typedef KvObject *(*ItemGetter)(ArrayObject *a, int i);
/* Converts v to the machine bytes of one item, written to out (at most 8
 * bytes).  0, or -1 with the error pending.  Conversion may run script code
 * (an instance's __int__), so callers convert before they touch the block
 * and then copy the bytes in. */
typedef int (*ItemConverter)(KvObject *v, char *out);

// Ties a type code to its item width and its two conversions. The type that `get` loads and
// `convert` stores must be exactly `itemsize` bytes wide, since the getters step by that type's
// size and the rest of the code steps by `itemsize`.
struct Descriptor {
    char code;
    // Must stay within 8: ass_item, insert_item and reverse hold one item in an 8-byte local
    // buffer.
    int itemsize;
    ItemGetter get;
    // Two codes may share a converter when they keep the same bits; they then differ only in how
    // `get` reads those bits back.
    ItemConverter convert;
};

// Between operations, `data` is null exactly when `size` is 0, and otherwise holds exactly `size`
// items unless a shrinking realloc failed and left spare room. There is no growth reserve, so each
// append reallocates the block.
struct ArrayObject {
    KvObject_HEAD int size;
    // Owned by the array and released in array_dealloc. Resizing may move it, so an address taken
    // earlier must be computed again after a grow or a shrink.
    char *data;
    // Points into the static `descriptors` table and is not owned. Two arrays have the same item
    // type exactly when these pointers are equal.
    const Descriptor *descr;
};

// Declared ahead of its definition because the type test and new_array need its address, while its
// initializer needs the functions defined in between.
extern KvTypeObject Array_Type;

inline ArrayObject *as_array(KvObject *o) {
    return (ArrayObject *)o;
}

// An exact type test by address; as_array does no test of its own, so functions given a foreign
// object must call this first.
inline bool is_array(KvObject *o) {
    return KV_TYPE(o) == &Array_Type;
}

// Does no bounds check: the caller must have i within 0 to size - 1. The index is scaled by
// sizeof(T), which is why T has to match the descriptor's item size.
template <typename T> T load(ArrayObject *a, int i) {
    T v;
    memcpy(&v, a->data + (size_t)i * sizeof(T), sizeof(T));
    return v;
}

// Returns 0 so that a converter can end with it as its success result.
template <typename T> int put(char *out, T v) {
    memcpy(out, &v, sizeof(T));
    return 0;
}

KvObject *c_get(ArrayObject *a, int i) {
    char c = load<char>(a, i);
    return string_from_size(&c, 1);
}

// The text after the semicolon in the format is the error message. Here and in the converters
// below, `out` is written only after the parse has succeeded.
int c_convert(KvObject *v, char *out) {
    char x;
    if (!parse_args_old(v, "c;array item must be char", &x)) return -1;
    return put<char>(out, x);
}

// Reads the stored byte as signed, where ub_get reads the same byte as unsigned: the byte 0xFF
// comes back as -1 for `b` and as 255 for `B`.
KvObject *b_get(ArrayObject *a, int i) {
    return int_from_long(load<int8_t>(a, i));
}

KvObject *ub_get(ArrayObject *a, int i) {
    return int_from_long(load<uint8_t>(a, i));
}

/* `b` and `B` keep the low 8 bits of any integer. */
int b_convert(KvObject *v, char *out) {
    char x;
    if (!parse_args_old(v, "b;array item must be integer", &x)) return -1;
    return put<char>(out, x);
}

KvObject *h_get(ArrayObject *a, int i) {
    return int_from_long(load<int16_t>(a, i));
}

// Shares its converter with `h`: storing -1 writes the bits 0xFFFF, which this getter reads back
// as 65535.
KvObject *uh_get(ArrayObject *a, int i) {
    return int_from_long(load<uint16_t>(a, i));
}

/* `h` and `H` keep the low 16 bits. */
int h_convert(KvObject *v, char *out) {
    short x;
    if (!parse_args_old(v, "h;array item must be integer", &x)) return -1;
    return put<int16_t>(out, (int16_t)x);
}

/* `i` items are 16-bit machine ints: the low 16 bits of the converted int
 * are kept. */
int i_convert(KvObject *v, char *out) {
    // Parsed as a host int and then cut to 16 bits, so 65537 is stored as 1 and 40000 is read back
    // as -25536.
    int x;
    if (!parse_args_old(v, "i;array item must be integer", &x)) return -1;
    return put<int16_t>(out, (int16_t)x);
}

/* The unsigned codes take a long integer through the unsigned conversion
 * (which refuses negative and too long values) and anything else through
 * the signed 32-bit conversion, whose bits are kept. */
int unsigned_value(KvObject *v, uint32_t *out) {
    // The two paths treat negatives differently: a long integer of -1 is refused, while a plain
    // int of -1 passes through the signed path and becomes 0xFFFFFFFF.
    if (KvLong_Check(v)) {
        uint32_t x = long_as_unsigned_long(v);
        // The returned number alone can't signal failure, as each 32-bit pattern is a possible
        // value, so the pending error is what decides.
        if (KvErr_Pending() != nullptr) return -1;
        *out = x;
        return 0;
    }
    int32_t x;
    if (!parse_args_old(v, "l;array item must be integer", &x)) return -1;
    *out = (uint32_t)x;
    return 0;
}

// Returns a long integer even for small values, as `L` does, whereas `H` holds the same 16 bits
// but returns a plain int.
KvObject *ui_get(ArrayObject *a, int i) {
    return long_from_unsigned_long(load<uint16_t>(a, i));
}

int ui_convert(KvObject *v, char *out) {
    uint32_t x;
    if (unsigned_value(v, &x) != 0) return -1;
    // Only the low 16 bits are kept and no range check is made at this step: 65537 is stored as 1,
    // and a plain int of -1 as 65535.
    return put<uint16_t>(out, (uint16_t)x);
}

KvObject *l_get(ArrayObject *a, int i) {
    return int_from_long(load<int32_t>(a, i));
}

int l_convert(KvObject *v, char *out) {
    int32_t x;
    if (!parse_args_old(v, "l;array item must be integer", &x)) return -1;
    return put<int32_t>(out, x);
}

KvObject *ul_get(ArrayObject *a, int i) {
    // A long integer is needed because values above 2147483647 would not fit the signed 32-bit
    // range that `l` uses.
    return long_from_unsigned_long(load<uint32_t>(a, i));
}

int ul_convert(KvObject *v, char *out) {
    uint32_t x;
    if (unsigned_value(v, &x) != 0) return -1;
    return put<uint32_t>(out, x);
}

// The item is stored in single precision and widened on reading, so a value such as 0.1 comes back
// as roughly 0.100000001.
KvObject *f_get(ArrayObject *a, int i) {
    return float_from_double(load<float>(a, i));
}

int f_convert(KvObject *v, char *out) {
    float x;
    if (!parse_args_old(v, "f;array item must be float", &x)) return -1;
    return put<float>(out, x);
}

KvObject *d_get(ArrayObject *a, int i) {
    return float_from_double(load<double>(a, i));
}

int d_convert(KvObject *v, char *out) {
    double x;
    if (!parse_args_old(v, "d;array item must be float", &x)) return -1;
    return put<double>(out, x);
}

/* Searched in this order. */
const Descriptor descriptors[] = {
    {'c', 1, c_get, c_convert},   {'b', 1, b_get, b_convert},  {'B', 1, ub_get, b_convert},
    {'h', 2, h_get, h_convert},   {'H', 2, uh_get, h_convert}, {'i', 2, h_get, i_convert},
    {'I', 2, ui_get, ui_convert}, {'l', 4, l_get, l_convert},  {'L', 4, ul_get, ul_convert},
    {'f', 4, f_get, f_convert},   {'d', 8, d_get, d_convert},  {'\0', 0, nullptr, nullptr},
};

/* Whether an array of n items of this descriptor fits the limits. */
bool fits(long long n, const Descriptor *d) {
    // n is a long long so that callers can pass a sum or product of two ints that has not yet been
    // cut down; the multiplication by the item size is then done at that width too.
    return n >= 0 && n <= kMaxItems && n * d->itemsize <= kMaxBytes;
}

// Serves both as a length and as the byte offset of item n. It checks nothing; callers pass counts
// that have already been through `fits` or lie within the current size.
size_t bytes_of(int n, const Descriptor *d) {
    return (size_t)n * (size_t)d->itemsize;
}

/* A new array of n items, their bytes unset; null with the error pending. */
ArrayObject *new_array(long long n, const Descriptor *d) {
    if (n < 0) {
        KvErr_InternalMisuse();
        return nullptr;
    }
    // The limit is tested before n is cast to int, so the casts below can't lose anything.
    if (!fits(n, d)) return (ArrayObject *)KvErr_OutOfMemory();
    char *data = nullptr;
    if (n > 0) {
        // The block is allocated before the object, so a failure here has nothing to undo, and a
        // failure of the object only has to free the block.
        data = (char *)kv_malloc(bytes_of((int)n, d));
        if (data == nullptr) return (ArrayObject *)KvErr_OutOfMemory();
    }
    auto *a = KV_NEW(ArrayObject, &Array_Type);
    // kv_free is reached with a null block when n is 0.
    if (a == nullptr) {
        kv_free(data);
        return nullptr;
    }
    a->size = (int)n;
    a->data = data;
    a->descr = d;
    return a;
}

/* Resizes the block to n items (n within the limits); the size field is
 * the caller's to change.  False with MemoryError pending, the block as it
 * was. */
bool resize_block(ArrayObject *a, int n) {
    // Zero is handled apart from realloc so that an empty array has a null block.
    if (n == 0) {
        kv_free(a->data);
        a->data = nullptr;
        return true;
    }
    // The result goes into a separate variable because a failed realloc leaves the old block
    // allocated, and overwriting `data` would lose it. With a null `data` this acts as a first
    // allocation.
    char *p = (char *)kv_realloc(a->data, bytes_of(n, a->descr));
    if (p == nullptr) {
        KvErr_OutOfMemory();
        return false;
    }
    a->data = p;
    return true;
}

/* Makes room for `extra` more items at the end and counts them in the
 * size; the caller fills them.  -1 with MemoryError pending, the array
 * unchanged. */
int grow(ArrayObject *a, long long extra) {
    // Summed in long long, so a large `extra` from script code can't wrap around before the limit
    // test.
    long long n = (long long)a->size + extra;
    if (!fits(n, a->descr)) {
        KvErr_OutOfMemory();
        return -1;
    }
    // Comes after the limit test and before the resize, so growing an empty array by nothing
    // leaves its block null.
    if (extra == 0) return 0;
    if (!resize_block(a, (int)n)) return -1;
    // The size changes only after the block has been enlarged. From here the new tail holds unset
    // bytes until the caller writes them.
    a->size = (int)n;
    return 0;
}

/* Gives back the block beyond n items after a failed or short fill. */
void shrink_to(ArrayObject *a, int n) {
    // The size is set first and holds whatever realloc does; this function has no failure to
    // report.
    a->size = n;
    if (n == 0) {
        kv_free(a->data);
        a->data = nullptr;
        return;
    }
    char *p = (char *)kv_realloc(a->data, bytes_of(n, a->descr));
    if (p != nullptr) a->data = p; /* a failed shrink keeps the larger block */
}

void array_dealloc(KvObject *o) {
    // The block goes before the object, since its address is stored in the object. Items are plain
    // bytes, so there are no references to drop.
    kv_free(as_array(o)->data);
    kv_free(o);
}

/* The sequence table. */

int array_length(KvObject *o) {
    return as_array(o)->size;
}

KvObject *array_item(KvObject *o, int i) {
    ArrayObject *a = as_array(o);
    // A negative index is refused here, not counted from the end.
    if (i < 0 || i >= a->size) {
        KvErr_RaiseText(KvExc_IndexError, "array index out of range");
        return nullptr;
    }
    return a->descr->get(a, i);
}

// Brings slice bounds to 0 <= lo <= hi <= size, changing them in place. `lo` must be settled first
// because `hi` is compared with it. For size 5, the bounds (3, 1) become (3, 3), an empty slice at
// 3, and (-2, 9) become (0, 5).
void clamp(ArrayObject *a, int *lo, int *hi) {
    if (*lo < 0)
        *lo = 0;
    else if (*lo > a->size)
        *lo = a->size;
    if (*hi < 0) *hi = 0;
    if (*hi < *lo)
        *hi = *lo;
    else if (*hi > a->size)
        *hi = a->size;
}

KvObject *array_slice(KvObject *o, int lo, int hi) {
    ArrayObject *a = as_array(o);
    clamp(a, &lo, &hi);
    ArrayObject *r = new_array(hi - lo, a->descr);
    if (r == nullptr) return nullptr;
    // Skipped for an empty slice, where both the source and the new block may be null.
    if (hi > lo) memcpy(r->data, a->data + bytes_of(lo, a->descr), bytes_of(hi - lo, a->descr));
    return (KvObject *)r;
}

KvObject *array_concat(KvObject *o, KvObject *other) {
    ArrayObject *a = as_array(o);
    // Comparing descriptors by address demands the same type code, not just the same width: `h`
    // and `i` arrays are both 2 bytes per item but can't be joined.
    if (!is_array(other) || as_array(other)->descr != a->descr) {
        KvErr_WrongArgument();
        return nullptr;
    }
    ArrayObject *b = as_array(other);
    // The cast widens the sum before new_array tests it against the limits.
    ArrayObject *r = new_array((long long)a->size + b->size, a->descr);
    if (r == nullptr) return nullptr;
    if (a->size > 0) memcpy(r->data, a->data, bytes_of(a->size, a->descr));
    if (b->size > 0)
        memcpy(r->data + bytes_of(a->size, a->descr), b->data, bytes_of(b->size, b->descr));
    return (KvObject *)r;
}

KvObject *array_repeat(KvObject *o, int n) {
    ArrayObject *a = as_array(o);
    if (n < 0) n = 0;
    // The product is taken in long long: 32767 items repeated 100000 times is over 3 billion,
    // which would overflow an int before the limit test could refuse it.
    ArrayObject *r = new_array((long long)a->size * n, a->descr);
    if (r == nullptr) return nullptr;
    size_t chunk = bytes_of(a->size, a->descr);
    // Copy k starts at byte chunk * k: an `h` array of 3 items repeated 4 times has a chunk of 6
    // and copies to offsets 0, 6, 12 and 18. The chunk test ends the loop at once for an empty
    // array, whatever n is.
    for (int k = 0; k < n && chunk > 0; k++)
        memcpy(r->data + chunk * (size_t)k, a->data, chunk);
    return (KvObject *)r;
}

// Replaces items lo to hi - 1 with the items of v, or deletes them when v is null. All type checks
// and the self-copy come before the array is changed, so a failure leaves it as it was. Unlike
// item assignment, v must be an array of the same type code.
int array_ass_slice(KvObject *o, int lo, int hi, KvObject *v) {
    ArrayObject *a = as_array(o);
    // Keeps the self-assignment copy alive until the function returns, since `v` then points at it
    // without owning it.
    kv::ObjRef copy;
    if (v != nullptr) {
        if (!is_array(v)) {
            KvErr_WrongArgument();
            return -1;
        }
        if (v == o) {
            /* Assigning an array into itself works on a copy, so the items
             * moved below are not the ones being copied in. */
            copy = kv::ObjRef(array_slice(o, 0, a->size));
            if (!copy) return -1;
            v = copy.get();
        }
        if (as_array(v)->descr != a->descr) {
            KvErr_WrongArgument();
            return -1;
        }
    }
    clamp(a, &lo, &hi);
    int n = v == nullptr ? 0 : as_array(v)->size;
    // The change in item count. The tail that starts at `hi` has to end up at hi + d, which equals
    // lo + n.
    int d = n - (hi - lo);
    const Descriptor *ds = a->descr;
    int size = a->size;
    if (d < 0) {
        // When shrinking, the tail moves down before the block is cut, or its last items would be
        // lost. With size 5, lo 1, hi 4 and one new item, d is -2: the item at 4 moves to 2 and
        // the size becomes 3.
        memmove(a->data + bytes_of(hi + d, ds), a->data + bytes_of(hi, ds),
                bytes_of(size - hi, ds));
        shrink_to(a, size + d);
    } else if (d > 0) {
        if (!fits((long long)size + d, ds)) {
            KvErr_OutOfMemory();
            return -1;
        }
        // When growing, the order is reversed: the block must be enlarged before the tail has room
        // to move up. With size 3, lo 1, hi 2 and three new items, d is 2 and the item at 2 moves
        // to 4.
        if (!resize_block(a, size + d)) return -1;
        memmove(a->data + bytes_of(hi + d, ds), a->data + bytes_of(hi, ds),
                bytes_of(size - hi, ds));
        a->size = size + d;
    }
    // By now the gap at `lo` is exactly n items wide, in the equal-length case too, where neither
    // branch ran. The address is taken afresh from `data` because the resize may have moved the
    // block.
    if (n > 0) memcpy(a->data + bytes_of(lo, ds), as_array(v)->data, bytes_of(n, ds));
    return 0;
}

int array_ass_item(KvObject *o, int i, KvObject *v) {
    ArrayObject *a = as_array(o);
    if (i < 0 || i >= a->size) {
        KvErr_RaiseText(KvExc_IndexError, "array assignment index out of range");
        return -1;
    }
    // A null value means deletion of the item, done as a one-item slice with nothing to put in.
    if (v == nullptr) return array_ass_slice(o, i, i + 1, nullptr);
    // Converting into a local buffer keeps the old item intact if the conversion fails, and means
    // no pointer into the block is held while script code may run.
    char bytes[8];
    if (a->descr->convert(v, bytes) != 0) return -1;
    /* The conversion may have run code that shrank the array. */
    if (i >= a->size) {
        KvErr_RaiseText(KvExc_IndexError, "array assignment index out of range");
        return -1;
    }
    memcpy(a->data + bytes_of(i, a->descr), bytes, (size_t)a->descr->itemsize);
    return 0;
}

KvSequenceMethods array_as_sequence = {
    .length = array_length,
    .concat = array_concat,
    .repeat = array_repeat,
    .item = array_item,
    .slice = array_slice,
    .ass_item = array_ass_item,
    .ass_slice = array_ass_slice,
};

/* The buffer table. */

int array_get_buffer(KvObject *o, int segment, void **ptr) {
    ArrayObject *a = as_array(o);
    // The whole block is offered as one segment, so 0 is the only valid index.
    if (segment != 0) {
        KvErr_RaiseText(KvExc_SystemError, "Accessing non-existent array segment");
        return -1;
    }
    *ptr = a->data;
    // The byte limit of 65535 lets the length fit the int result. The pointer handed out is the
    // live block, null for an empty array, and stays good only until the array is next resized.
    return (int)bytes_of(a->size, a->descr);
}

int array_get_segment_count(KvObject *o, int *length) {
    ArrayObject *a = as_array(o);
    // `length` is optional: a caller that only wants the number of segments passes null.
    if (length != nullptr) *length = (int)bytes_of(a->size, a->descr);
    return 1;
}

KvBufferMethods array_as_buffer = {
    .get_read_buffer = array_get_buffer,
    .get_write_buffer = array_get_buffer,
    .get_segment_count = array_get_segment_count,
    .get_char_buffer = nullptr,
};

// Compares item by item through objects, so arrays of different type codes can be compared by
// value: a `b` array and an `h` array that both hold 1 and 2 are equal.
int array_compare(KvObject *v, KvObject *w) {
    ArrayObject *a = as_array(v);
    ArrayObject *b = as_array(w);
    int shorter = a->size < b->size ? a->size : b->size;
    for (int i = 0; i < shorter; i++) {
        kv::ObjRef x(a->descr->get(a, i));
        kv::ObjRef y(b->descr->get(b, i));
        // A failed read also returns -1, the same number as "less than"; the pending error tells
        // the two apart.
        if (!x || !y) return -1;
        int c = object_compare(x.get(), y.get());
        if (c != 0) return c;
    }
    // Reached when the shorter array is a prefix of the longer one; the longer one is then
    // greater. Sizes 5 and 3 give 2. Both sizes are small and not negative, so the subtraction
    // can't overflow.
    return a->size - b->size;
}

/* Insertion: the value is converted before the array changes. */
int insert_item(ArrayObject *a, int where, KvObject *v) {
    if (v == nullptr) {
        KvErr_InternalMisuse();
        return -1;
    }
    char bytes[8];
    if (a->descr->convert(v, bytes) != 0) return -1;
    // Read after the conversion, which may have changed the array, and before grow, which counts
    // the new item in.
    int size = a->size;
    if (grow(a, 1) != 0) return -1;
    // Positions out of range are clamped, not refused: a negative one inserts at the front and one
    // past the end appends.
    if (where < 0) where = 0;
    if (where > size) where = size;
    const Descriptor *d = a->descr;
    // Opens a gap by moving the tail up one item. memmove is needed because the two ranges
    // overlap: with 4 items and `where` 1, items 1 to 3 move to 2 to 4.
    memmove(a->data + bytes_of(where + 1, d), a->data + bytes_of(where, d),
            bytes_of(size - where, d));
    memcpy(a->data + bytes_of(where, d), bytes, (size_t)d->itemsize);
    return 0;
}

// Returns a new reference to None, as a method's result must be one the caller owns.
KvObject *none_result() {
    KV_INCREF(Kv_None);
    return Kv_None;
}

/* Methods. */

KvObject *array_append(KvObject *self, KvObject *args) {
    KvObject *v;
    if (!parse_args_old(args, "O", &v)) return nullptr;
    ArrayObject *a = as_array(self);
    if (insert_item(a, a->size, v) != 0) return nullptr;
    return none_result();
}

KvObject *array_insert(KvObject *self, KvObject *args) {
    int i;
    KvObject *v;
    if (!parse_args_old(args, "(iO)", &i, &v)) return nullptr;
    if (insert_item(as_array(self), i, v) != 0) return nullptr;
    return none_result();
}

KvObject *array_buffer_info(KvObject *self, KvObject *) {
    ArrayObject *a = as_array(self);
    /* The whole address: an int when it fits one, else a long integer, so
     * no bits of a host pointer are lost. */
    uintptr_t address = (uintptr_t)a->data;
    kv::ObjRef addr;
    // On a 64-bit host the address is usually too large for an int, so the other branch does the
    // work; the null address of an empty array comes back as the int 0.
    if (address <= (uintptr_t)INT32_MAX) {
        addr = kv::ObjRef(int_from_long((int32_t)address));
    } else {
        char text[32];
        // Written in hexadecimal to match the base 16 given to long_from_text. Sixteen digits at
        // most for a 64-bit address, so the buffer is ample.
        snprintf(text, sizeof text, "%llx", (unsigned long long)address);
        addr = kv::ObjRef(long_from_text(text, nullptr, 16));
    }
    if (!addr) return nullptr;
    // The second member is the number of items, so the byte length is this times `itemsize`.
    return Kv_BuildValue("(Oi)", addr.get(), a->size);
}

KvObject *array_byteswap(KvObject *self, KvObject *) {
    ArrayObject *a = as_array(self);
    int width = a->descr->itemsize;
    switch (width) {
    // Single bytes have no order to swap, so this succeeds without touching the data.
    case 1: break;
    case 2:
    case 4:
    case 8:
        for (int i = 0; i < a->size; i++) {
            char *p = a->data + bytes_of(i, a->descr);
            // Swaps pairs from the outside inwards: for a width of 4 that is bytes 0 and 3, then 1
            // and 2. Works on raw bytes, so float items are swapped as well; a second call
            // restores the array.
            for (int lo = 0, hi = width - 1; lo < hi; lo++, hi--) {
                char t = p[lo];
                p[lo] = p[hi];
                p[hi] = t;
            }
        }
        break;
    default:
        KvErr_RaiseText(KvExc_RuntimeError, "don't know how to byteswap this array type");
        return nullptr;
    }
    return none_result();
}

KvObject *array_reverse(KvObject *self, KvObject *args) {
    if (args != nullptr) {
        KvErr_WrongArgument();
        return nullptr;
    }
    ArrayObject *a = as_array(self);
    size_t width = (size_t)a->descr->itemsize;
    char tmp[8];
    // Besides saving work, the test keeps size - 1 from going negative for an empty array, whose
    // block is null.
    if (a->size > 1) {
        // The two pointers walk towards each other and stop when they meet, so with an odd count
        // the middle item stays where it is.
        for (char *p = a->data, *q = a->data + (a->size - 1) * width; p < q;
             p += width, q -= width) {
            memcpy(tmp, p, width);
            memcpy(p, q, width);
            memcpy(q, tmp, width);
        }
    }
    return none_result();
}

FILE *open_stream(KvObject *f) {
    // A null result covers both an object that is not a file and a file object without a stream;
    // the callers report either as a TypeError.
    if (!KvFile_Check(f)) return nullptr;
    return ((KvFileObject *)f)->stream;
}

KvObject *array_fromfile(KvObject *self, KvObject *args) {
    KvObject *f;
    int n;
    if (!parse_args_old(args, "(Oi)", &f, &n)) return nullptr;
    FILE *fp = open_stream(f);
    if (fp == nullptr) {
        KvErr_RaiseText(KvExc_TypeError, "arg1 must be open file");
        return nullptr;
    }
    // A zero or negative count reads nothing and succeeds, leaving the array alone.
    if (n > 0) {
        ArrayObject *a = as_array(self);
        int size = a->size;
        // Room for the full count is made first so that fread can write straight into the block. A
        // count over the limits therefore fails before the file is read.
        if (grow(a, n) != 0) return nullptr;
        size_t width = (size_t)a->descr->itemsize;
        size_t got = fread(a->data + bytes_of(size, a->descr), width, (size_t)n, fp);
        if (got < (size_t)n) {
            // Complete items that did arrive are kept even though an error is raised: asking for
            // 10 when 4 are available leaves the array 4 items longer, with EOFError pending.
            shrink_to(a, size + (int)got);
            KvErr_RaiseText(KvExc_EOFError, "not enough items in file");
            return nullptr;
        }
    }
    return none_result();
}

KvObject *array_tofile(KvObject *self, KvObject *args) {
    KvObject *f;
    if (!parse_args_old(args, "O", &f)) return nullptr;
    FILE *fp = open_stream(f);
    if (fp == nullptr) {
        KvErr_RaiseText(KvExc_TypeError, "arg must be open file");
        return nullptr;
    }
    ArrayObject *a = as_array(self);
    if (a->size > 0) {
        size_t n = fwrite(a->data, (size_t)a->descr->itemsize, (size_t)a->size, fp);
        if (n != (size_t)a->size) {
            // The error must be built before clearerr, which could disturb errno. Clearing the
            // stream's error flag then keeps this failure from showing up in later operations on
            // the file.
            KvErr_FromOSError(KvExc_IOError);
            clearerr(fp);
            return nullptr;
        }
    }
    return none_result();
}

/* Appends the items of a list.  They are all converted before the array
 * changes, so a failing item leaves it as it was. */
int append_list(ArrayObject *a, KvObject *list) {
    const Descriptor *d = a->descr;
    int n = list_size(list);
    // An early test that spares converting a list that can't fit; grow tests again later, since
    // conversions may have changed the array's size.
    if (!fits((long long)a->size + n, d)) {
        KvErr_OutOfMemory();
        return -1;
    }
    if (n == 0) return 0;
    // The converted items are gathered in a separate block, so the array's own block is not used
    // while script code may run.
    char *bytes = (char *)kv_malloc(bytes_of(n, d));
    if (bytes == nullptr) {
        KvErr_OutOfMemory();
        return -1;
    }
    for (int i = 0; i < n; i++) {
        /* A conversion may run code that shortens the list. */
        if (i >= list_size(list)) {
            // Only the items converted so far are appended. A list that gets longer meanwhile is
            // still read only up to its first length.
            n = i;
            break;
        }
        // The item is held during its conversion, because that code may remove it from the list.
        kv::ObjRef item = kv::ObjRef::borrowed(list_get_item(list, i));
        if (d->convert(item.get(), bytes + bytes_of(i, d)) != 0) {
            kv_free(bytes);
            return -1;
        }
    }
    // Taken after the last conversion, so the new items go after whatever the array holds by then.
    int size = a->size;
    if (grow(a, n) != 0) {
        kv_free(bytes);
        return -1;
    }
    if (n > 0) memcpy(a->data + bytes_of(size, d), bytes, bytes_of(n, d));
    kv_free(bytes);
    return 0;
}

KvObject *array_fromlist(KvObject *self, KvObject *args) {
    KvObject *list;
    if (!parse_args_old(args, "O", &list)) return nullptr;
    if (!KvList_Check(list)) {
        KvErr_RaiseText(KvExc_TypeError, "arg must be list");
        return nullptr;
    }
    if (append_list(as_array(self), list) != 0) return nullptr;
    return none_result();
}

/* Appends the bytes of a string as machine values. */
int append_bytes(ArrayObject *a, const char *s, int n) {
    int width = a->descr->itemsize;
    // Tested before the array grows, so a partial item never gets in: 5 bytes for an `h` array
    // raise ValueError, while 6 bytes add 3 items.
    if (n % width != 0) {
        KvErr_RaiseText(KvExc_ValueError, "string length not a multiple of item size");
        return -1;
    }
    int size = a->size;
    if (grow(a, n / width) != 0) return -1;
    if (n > 0) memcpy(a->data + bytes_of(size, a->descr), s, (size_t)n);
    return 0;
}

KvObject *array_fromstring(KvObject *self, KvObject *args) {
    char *s;
    int n;
    if (!parse_args_old(args, "s#", &s, &n)) return nullptr;
    if (append_bytes(as_array(self), s, n) != 0) return nullptr;
    return none_result();
}

KvObject *array_tolist(KvObject *self, KvObject *) {
    ArrayObject *a = as_array(self);
    // Created at full length and filled by index; if a getter fails, the early return lets `list`
    // release what was built.
    kv::ObjRef list(list_new(a->size));
    if (!list) return nullptr;
    for (int i = 0; i < a->size; i++) {
        KvObject *item = a->descr->get(a, i);
        if (item == nullptr) return nullptr;
        list_set_item(list.get(), i, item);
    }
    return list.release();
}

KvObject *array_tostring(KvObject *self, KvObject *args) {
    if (!parse_args_old(args, "")) return nullptr;
    ArrayObject *a = as_array(self);
    // Copies the block in the host's byte order, which is what fromstring takes back; only the
    // item sizes are fixed across hosts.
    return string_from_size(a->data, (int)bytes_of(a->size, a->descr));
}

const char append_doc[] = "append(x)\n\nAppend new value x to the end of the array.";
const char buffer_info_doc[] =
    "buffer_info -> (address, length)\n\nReturn a tuple (address, length) giving the current "
    "memory address and\nthe length in bytes of the buffer used to hold array's contents.";
const char byteswap_doc[] =
    "byteswap(x)\n\nByteswap all items of the array.  This is only supported for integer\nvalues "
    "of x, which determines the size of the blocks swapped.";
const char fromfile_doc[] =
    "fromfile(f, n)\n\nRead n objects from the file object f and append them to the end of "
    "the\narray.  Also called as read.";
const char fromlist_doc[] = "fromlist(list)\n\nAppend items to array from list.";
const char fromstring_doc[] =
    "fromstring(string)\n\nAppends items from the string, interpreting it as an array of "
    "machine\nvalues,as if it had been read from a file using the fromfile() method).";
const char insert_doc[] = "insert (i,x)\n\nInsert a new item x into the array before position i.";
const char reverse_doc[] = "reverse()\n\nReverse the order of the items in the array.";
const char tofile_doc[] =
    "tofile(f)\n\nWrite all items (as machine values) to the file object f.  Also called "
    "as\nwrite.";
const char tolist_doc[] =
    "tolist() -> list\n\nConvert array to an ordinary list with the same items.";
const char tostring_doc[] =
    "tostring() -> string\n\nConvert the array to an array of machine values and return the "
    "string\nrepresentation.";

// `read` and `write` are second names for fromfile and tofile and share their functions and doc
// strings. The null entry ends the table for find_method.
KvMethodDef array_methods[] = {
    {"append", array_append, 0, append_doc},
    {"buffer_info", array_buffer_info, 0, buffer_info_doc},
    {"byteswap", array_byteswap, 0, byteswap_doc},
    {"fromfile", array_fromfile, 0, fromfile_doc},
    {"fromlist", array_fromlist, 0, fromlist_doc},
    {"fromstring", array_fromstring, 0, fromstring_doc},
    {"insert", array_insert, 0, insert_doc},
    {"read", array_fromfile, 0, fromfile_doc},
    {"reverse", array_reverse, 0, reverse_doc},
    {"tofile", array_tofile, 0, tofile_doc},
    {"tolist", array_tolist, 0, tolist_doc},
    {"tostring", array_tostring, 0, tostring_doc},
    {"write", array_tofile, 0, tofile_doc},
    {nullptr, nullptr, 0, nullptr},
};

KvObject *array_getattr(KvObject *self, const char *name) {
    ArrayObject *a = as_array(self);
    // The attributes are computed from the descriptor at each lookup and tested before the method
    // table, which handles all other names.
    if (strcmp(name, "typecode") == 0) {
        char c = a->descr->code;
        return string_from_size(&c, 1);
    }
    if (strcmp(name, "itemsize") == 0) return int_from_long(a->descr->itemsize);
    if (strcmp(name, "__members__") == 0) {
        kv::ObjRef list(list_new(2));
        if (!list) return nullptr;
        KvObject *t = string_from_text("typecode");
        if (t == nullptr) return nullptr;
        list_set_item(list.get(), 0, t);
        KvObject *s = string_from_text("itemsize");
        if (s == nullptr) return nullptr;
        list_set_item(list.get(), 1, s);
        return list.release();
    }
    return find_method(array_methods, self, name);
}

KvObject *array_repr(KvObject *self) {
    ArrayObject *a = as_array(self);
    char head[32];
    char code = a->descr->code;
    if (a->size == 0) {
        snprintf(head, sizeof head, "array('%c')", code);
        return string_from_text(head);
    }
    // Characters are shown as one quoted string instead of a list of items, which is also a form
    // that the constructor accepts as initializer.
    if (code == 'c') {
        // `s` is a plain pointer, not a kv::ObjRef, because the concatenation calls update it in
        // place; the error returns in this function therefore have to release it by hand.
        KvObject *s = string_from_text("array('c', ");
        kv::ObjRef text(array_tostring(self, nullptr));
        if (!text) {
            KV_XDECREF(s);
            return nullptr;
        }
        string_concat_and_release(&s, object_repr(text.get()));
        string_concat_and_release(&s, string_from_text(")"));
        return s;
    }
    snprintf(head, sizeof head, "array('%c', [", code);
    KvObject *s = string_from_text(head);
    // The test of `s` stops the loop once building the text has failed, so no more items are
    // fetched.
    for (int i = 0; i < a->size && s != nullptr; i++) {
        if (i > 0) string_concat_and_release(&s, string_from_text(", "));
        kv::ObjRef item(a->descr->get(a, i));
        if (!item) {
            KV_XDECREF(s);
            return nullptr;
        }
        string_concat_and_release(&s, object_repr(item.get()));
    }
    string_concat_and_release(&s, string_from_text("])"));
    return s;
}

/* The repr's text, written piece by piece, so that an array whose repr
 * would pass the string size limit still prints. */
int array_print(KvObject *self, FILE *fp, int) {
    // Must give the same text as array_repr, so a change to one layout has to be made in both. If
    // an item fails midway, what has already been written stays in the file and -1 is returned.
    ArrayObject *a = as_array(self);
    char code = a->descr->code;
    if (a->size == 0) {
        fprintf(fp, "array('%c')", code);
        return 0;
    }
    if (code == 'c') {
        kv::ObjRef text(array_tostring(self, nullptr));
        if (!text) return -1;
        fputs("array('c', ", fp);
        if (object_print(text.get(), fp, 0) != 0) return -1;
        fputs(")", fp);
        return 0;
    }
    fprintf(fp, "array('%c', [", code);
    for (int i = 0; i < a->size; i++) {
        if (i > 0) fputs(", ", fp);
        kv::ObjRef item(a->descr->get(a, i));
        if (!item || object_print(item.get(), fp, 0) != 0) return -1;
    }
    fputs("])", fp);
    return 0;
}

const char array_type_doc[] =
    "array(typecode [, initializer]) -> array\n"
    "\n"
    "Return a new array whose items are restricted by typecode, and\n"
    "initialized from the optional initializer value, which must be a list\n"
    "or a string.\n"
    "\n"
    "Arrays represent basic values and behave very much like lists, except\n"
    "the type of objects stored in them is constrained.\n"
    "\n"
    "Methods:\n"
    "\n"
    "append() -- append a new item to the end of the array\n"
    "buffer_info() -- return information giving the current memory info\n"
    "byteswap() -- byteswap all the items of the array\n"
    "fromfile() -- read items from a file object\n"
    "fromlist() -- append items from the list\n"
    "fromstring() -- append items from the string\n"
    "insert() -- insert a new item into the array at a provided position\n"
    "read() -- DEPRECATED, use fromfile()\n"
    "reverse() -- reverse the order of the items in the array\n"
    "tofile() -- write all items to a file object\n"
    "tolist() -- return the array converted to an ordinary list\n"
    "tostring() -- return the array converted to a string\n"
    "write() -- DEPRECATED, use tofile()\n"
    "\n"
    "Variables:\n"
    "\n"
    "typecode -- the typecode character used to create the array\n"
    "itemsize -- the length in bytes of one array item\n";

} // namespace

namespace {

// clang-format off
KvTypeObject Array_Type = {
    KV_TYPE_HEAD
    .name = "array",
    .basic_size = sizeof(ArrayObject),
    .item_size = 0,
    .dealloc = array_dealloc,
    .print = array_print,
    .getattr = array_getattr,
    .compare = array_compare,
    .repr = array_repr,
    .sequence = &array_as_sequence,
    .buffer = &array_as_buffer,
    .doc = array_type_doc,
};
// clang-format on

KvObject *array_array(KvObject *, KvObject *args) {
    char code;
    KvObject *initial = nullptr;
    // With one argument, `args` is the type code itself; with two it is a tuple. The single form
    // is tried first, and its error has to be discarded before the second parse so that it does
    // not stay pending after a success.
    if (!parse_args_old(args, "c", &code)) {
        KvErr_Discard();
        if (!parse_args_old(args, "(cO)", &code, &initial)) return nullptr;
        if (!KvList_Check(initial) && !KvString_Check(initial)) {
            KvErr_RaiseText(KvExc_TypeError, "array initializer must be list or string");
            return nullptr;
        }
    }
    // A linear search that stops at the entry with code '\0'. Testing for that entry first means
    // that a '\0' passed as type code ends there too and is refused.
    const Descriptor *d = descriptors;
    while (d->code != '\0' && d->code != code)
        d++;
    if (d->code == '\0') {
        KvErr_RaiseText(KvExc_ValueError,
                        "bad typecode (must be c, b, B, h, H, i, I, l, L, f or d)");
        return nullptr;
    }
    // Starts empty and is filled by the same helpers as fromlist and fromstring, so the limits and
    // error cases are the same. On failure the half-made array is released on return.
    kv::ObjRef a((KvObject *)new_array(0, d));
    if (!a) return nullptr;
    if (initial != nullptr && KvList_Check(initial)) {
        // A list is converted item by item, while a string is taken as raw machine bytes: for `h`,
        // a 4-character string gives 2 items, not 4.
        if (append_list(as_array(a.get()), initial) != 0) return nullptr;
    } else if (initial != nullptr && append_bytes(as_array(a.get()), KV_STRING_TEXT(initial),
                                                  KV_STRING_SIZE(initial)) != 0) {
        return nullptr;
    }
    return a.release();
}

KvMethodDef module_methods[] = {
    {"array", array_array, 0,
     "array(typecode [, initializer]) -> array\n\nReturn a new array whose items are restricted "
     "by typecode, and\ninitialized from the optional initializer value, which must be a "
     "list\nor a string."},
    {nullptr, nullptr, 0, nullptr},
};

const char module_doc[] = "This module defines a new object type which can efficiently represent\n"
                          "an array of basic values: characters, integers, floating point\n"
                          "numbers.  Arrays are sequence types and behave very much like lists,\n"
                          "except that the type of objects stored in them is constrained.  The\n"
                          "type is specified at object creation time by using a type code, which\n"
                          "is a single character.  The following type codes are defined:\n"
                          "\n"
                          "    Type code   C Type             Minimum size in bytes \n"
                          "    'c'         character          1 \n"
                          "    'b'         signed integer     1 \n"
                          "    'B'         unsigned integer   1 \n"
                          "    'h'         signed integer     2 \n"
                          "    'H'         unsigned integer   2 \n"
                          "    'i'         signed integer     2 \n"
                          "    'I'         unsigned integer   2 \n"
                          "    'l'         signed integer     4 \n"
                          "    'L'         unsigned integer   4 \n"
                          "    'f'         floating point     4 \n"
                          "    'd'         floating point     8 \n"
                          "\n"
                          "Functions:\n"
                          "\n"
                          "array(typecode [, initializer]) -- create a new array\n"
                          "\n"
                          "Special Objects:\n"
                          "\n"
                          "ArrayType -- type object for array objects\n";

} // namespace

extern "C" void initarray(void) {
    KvObject *module = init_module("array", module_methods, module_doc, nullptr, KV_API_VERSION);
    // On failure there is no module to add to; the function returns nothing, so a pending error is
    // the only sign.
    if (module == nullptr) return;
    KvObject *dict = module_get_dict(module);
    // Publishes the type object so that scripts can compare an object's type with it; arrays
    // themselves are made through the `array` function.
    dict_set_item_string(dict, "ArrayType", (KvObject *)&Array_Type);
}
