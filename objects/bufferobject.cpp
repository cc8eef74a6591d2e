/* Buffer objects: a byte view of memory that another object owns.
 *
 * The view holds a counted reference to its base object (null for a view of
 * memory that nobody owns, such as static data), a pointer into the base's
 * single buffer segment and a size.  The base must keep that memory in place
 * while the view lives; the strings that read-only buffers are normally made
 * from never move or change their bytes.  The hash is cached only for
 * read-only views, whose bytes cannot change through the buffer. */
#include <stdio.h>
#include <string.h>

#include "kavra/kavra.h"

namespace {

// clang-format off
struct KvBufferObject {
    KvObject_HEAD
    KvObject *base;
    // Borrowed address inside the base's memory. It is never freed here, since only the counted
    // reference in base keeps the bytes in place.
    char *ptr;
    int size;
    // Nonzero makes item and slice assignment and the write-buffer slot fail, and it is also the
    // condition for hashing.
    int readonly;
    // -1 means not computed yet; buffer_new_view sets it so.
    KvHash hash;
};
// clang-format on

KvBufferObject *as_buffer(KvObject *o) {
    return (KvBufferObject *)o;
}

/* The single read segment of any object with a buffer table; -1 with an
 * error.  `missing_is_bad_argument` picks the error for an object without
 * the slots. */
int read_single_segment(KvObject *o, void **data, bool missing_is_bad_argument) {
    // A null object is treated like one without a buffer table, so callers get a set error instead
    // of a crash.
    KvBufferMethods *pb = o == nullptr ? nullptr : KV_TYPE(o)->buffer;
    if (pb == nullptr || pb->get_read_buffer == nullptr || pb->get_segment_count == nullptr) {
        if (missing_is_bad_argument)
            KvErr_WrongArgument();
        else
            KvErr_RaiseText(KvExc_TypeError, "single-segment buffer object expected");
        return -1;
    }
    if (pb->get_segment_count(o, nullptr) != 1) {
        KvErr_RaiseText(KvExc_TypeError, "single-segment buffer object expected");
        return -1;
    }
    // The result is the segment's byte count, with its address in *data. A negative count from the
    // slot passes through, so callers test for < 0 rather than for -1 alone.
    return pb->get_read_buffer(o, 0, data);
}

void buffer_dealloc(KvObject *o) {
    // The base may be null for memory that nobody owns, hence the X form. The bytes at ptr are
    // left alone.
    KV_XDECREF(as_buffer(o)->base);
    kv_free(o);
}

// Orders by the bytes of the common length first, then by size, so "ab" sorts before "abc" but "b"
// sorts after "abc".
int buffer_compare(KvObject *v, KvObject *w) {
    KvBufferObject *a = as_buffer(v);
    KvBufferObject *b = as_buffer(w);
    int n = a->size < b->size ? a->size : b->size;
    // Skipping memcmp for an empty view matters because its pointer may be null, which memcmp does
    // not allow even for a length of zero.
    if (n > 0) {
        int c = memcmp(a->ptr, b->ptr, (size_t)n);
        if (c != 0) return c < 0 ? -1 : 1;
    }
    return a->size < b->size ? -1 : a->size > b->size ? 1 : 0;
}

KvObject *buffer_repr(KvObject *o) {
    KvBufferObject *b = as_buffer(o);
    const char *status = b->readonly ? "read-only" : "read-write";
    char text[200];
    if (b->base != nullptr)
        snprintf(text, sizeof text, "<%s buffer for %lx, ptr %lx, size %d at %lx>", status,
                 (unsigned long)(uintptr_t)b->base, (unsigned long)(uintptr_t)b->ptr, b->size,
                 (unsigned long)(uintptr_t)b);
    else
        snprintf(text, sizeof text, "<%s buffer ptr %lx, size %d at %lx>", status,
                 (unsigned long)(uintptr_t)b->ptr, b->size, (unsigned long)(uintptr_t)b);
    return string_from_text(text);
}

// Hashes through a temporary string, so a read-only view and a string with equal bytes get the
// same hash. A writable view raises TypeError because its bytes, and with them the hash, could
// change.
KvHash buffer_hash(KvObject *o) {
    KvBufferObject *b = as_buffer(o);
    if (!b->readonly) {
        KvErr_RaiseText(KvExc_TypeError, "unhashable type");
        return -1;
    }
    if (b->hash != -1) return b->hash;
    /* The hash of a string with the same bytes. */
    KvObject *s = string_from_size(b->ptr, b->size);
    // Nothing is cached on failure, so a later call tries again.
    if (s == nullptr) return -1;
    KvHash h = string_hash(s);
    KV_DECREF(s);
    b->hash = h;
    return h;
}

KvObject *buffer_str(KvObject *o) {
    KvBufferObject *b = as_buffer(o);
    return string_from_size(b->ptr, b->size);
}

int buffer_length(KvObject *o) {
    return as_buffer(o)->size;
}

// Joins the view's bytes and the other operand's single segment into a new string. If one side is
// empty, the other object itself comes back with a new reference, so the result is not necessarily
// a string.
KvObject *buffer_concat(KvObject *o, KvObject *other) {
    KvBufferObject *b = as_buffer(o);
    void *data = nullptr;
    // The operand is checked before the shortcuts below, so an unsuitable object is an error even
    // when this view is empty.
    int count = read_single_segment(other, &data, true);
    if (count < 0) return nullptr;
    if (b->size == 0) {
        KV_INCREF(other);
        return other;
    }
    if (count == 0) {
        KV_INCREF(o);
        return o;
    }
    // The sum is taken in 64 bits because two valid int sizes can overflow an int. Past this check
    // it fits the int that string_from_size takes.
    if ((int64_t)b->size + count > KV_INDEX_MAX) return KvErr_OutOfMemory();
    // A null source asks for a string of that length whose bytes the two copies below fill in.
    KvObject *s = string_from_size(nullptr, b->size + count);
    if (s == nullptr) return nullptr;
    memcpy(KV_STRING_TEXT(s), b->ptr, (size_t)b->size);
    memcpy(KV_STRING_TEXT(s) + b->size, data, (size_t)count);
    return s;
}

// A negative count acts as zero and gives an empty string. Otherwise the bytes are copied n times
// in a row: size 3 with n = 4 makes 12 bytes, written at offsets 0, 3, 6 and 9.
KvObject *buffer_repeat(KvObject *o, int n) {
    KvBufferObject *b = as_buffer(o);
    if (n < 0) n = 0;
    // Widened before multiplying: 65536 * 65536 would not fit a 32-bit int and could slip past the
    // limit check.
    int64_t total = (int64_t)b->size * n;
    if (total > KV_INDEX_MAX) return KvErr_OutOfMemory();
    if (total == 0) return string_from_size(nullptr, 0);
    KvObject *s = string_from_size(nullptr, (int)total);
    if (s == nullptr) return nullptr;
    char *p = KV_STRING_TEXT(s);
    for (int i = 0; i < n; i++, p += b->size)
        memcpy(p, b->ptr, (size_t)b->size);
    return s;
}

// Returns a one-byte string. Negative indexes are refused here, not counted from the end.
KvObject *buffer_item(KvObject *o, int i) {
    KvBufferObject *b = as_buffer(o);
    if (i < 0 || i >= b->size) {
        KvErr_RaiseText(KvExc_IndexError, "buffer index out of range");
        return nullptr;
    }
    return string_from_size(b->ptr + i, 1);
}

/* Clamps a slice to 0 … size with right ≥ left. */
void clamp_slice(int size, int *left, int *right) {
    if (*left < 0) *left = 0;
    if (*left > size) *left = size;
    if (*right < 0) *right = 0;
    if (*right > size) *right = size;
    // Must come last, once both ends are in range. With size 5, left 4 and right 2 this gives 4
    // and 4, an empty slice at position 4, so right - left is never negative.
    if (*right < *left) *right = *left;
}

KvObject *buffer_slice(KvObject *o, int left, int right) {
    KvBufferObject *b = as_buffer(o);
    clamp_slice(b->size, &left, &right);
    // The whole range returns the view itself with a new reference; a shorter range is returned as
    // a string copy, which no longer depends on the base.
    if (left == 0 && right == b->size) {
        KV_INCREF(o);
        return o;
    }
    return string_from_size(b->ptr + left, right - left);
}

// Returns true with TypeError set when the view may not be written, so callers only have to return
// their failure value.
bool refuse_read_only(KvBufferObject *b) {
    if (!b->readonly) return false;
    KvErr_RaiseText(KvExc_TypeError, "buffer is read-only");
    return true;
}

int buffer_ass_item(KvObject *o, int i, KvObject *v) {
    KvBufferObject *b = as_buffer(o);
    if (refuse_read_only(b)) return -1;
    if (i < 0 || i >= b->size) {
        KvErr_RaiseText(KvExc_IndexError, "buffer assignment index out of range");
        return -1;
    }
    void *data = nullptr;
    int count = read_single_segment(v, &data, false);
    if (count < 0) return -1;
    // The source may be any object with a single read segment, but it must hold exactly one byte;
    // an empty one would leave nothing to read below.
    if (count != 1) {
        KvErr_RaiseText(KvExc_TypeError, "right operand must be a single byte");
        return -1;
    }
    b->ptr[i] = *(char *)data;
    return 0;
}

// Overwrites bytes in place and never resizes: the source must be as long as the clamped slice.
// For size 10, a slice from 7 to 20 becomes 7 to 10 and takes exactly 3 bytes.
int buffer_ass_slice(KvObject *o, int left, int right, KvObject *v) {
    KvBufferObject *b = as_buffer(o);
    if (refuse_read_only(b)) return -1;
    void *data = nullptr;
    int count = read_single_segment(v, &data, false);
    if (count < 0) return -1;
    clamp_slice(b->size, &left, &right);
    if (count != right - left) {
        KvErr_RaiseText(KvExc_TypeError, "right operand length must match slice length");
        return -1;
    }
    /* The source may be this very memory. */
    if (count > 0) memmove(b->ptr + left, data, (size_t)count);
    return 0;
}

// A view has just segment 0; any other index sets SystemError and returns true.
bool refuse_segment(int index) {
    if (index == 0) return false;
    KvErr_RaiseText(KvExc_SystemError, "accessing non-existent buffer segment");
    return true;
}

int buffer_get_read_buffer(KvObject *o, int index, void **p) {
    if (refuse_segment(index)) return -1;
    *p = as_buffer(o)->ptr;
    return as_buffer(o)->size;
}

int buffer_get_write_buffer(KvObject *o, int index, void **p) {
    // Tested before the segment index, so a read-only view reports TypeError whatever the index
    // is. The rest is the same as for reading.
    if (refuse_read_only(as_buffer(o))) return -1;
    return buffer_get_read_buffer(o, index, p);
}

// The length pointer is optional; read_single_segment and buffer_from_object pass null since they
// need just the count.
int buffer_get_segment_count(KvObject *o, int *lenp) {
    if (lenp != nullptr) *lenp = as_buffer(o)->size;
    return 1;
}

int buffer_get_char_buffer(KvObject *o, int index, const char **p) {
    if (refuse_segment(index)) return -1;
    *p = as_buffer(o)->ptr;
    return as_buffer(o)->size;
}

KvSequenceMethods buffer_as_sequence = {
    .length = buffer_length,
    .concat = buffer_concat,
    .repeat = buffer_repeat,
    .item = buffer_item,
    .slice = buffer_slice,
    .ass_item = buffer_ass_item,
    .ass_slice = buffer_ass_slice,
};

// With these slots filled, a view can itself be the operand of a concatenation, the source of an
// assignment or the object given to buffer_from_object.
KvBufferMethods buffer_as_buffer = {
    .get_read_buffer = buffer_get_read_buffer,
    .get_write_buffer = buffer_get_write_buffer,
    .get_segment_count = buffer_get_segment_count,
    .get_char_buffer = buffer_get_char_buffer,
};

} // namespace

// clang-format off
KvTypeObject KvBuffer_Type = {
    KV_TYPE_HEAD
    .name = "buffer",
    .basic_size = sizeof(KvBufferObject),
    .item_size = 0,
    .dealloc = buffer_dealloc,
    .compare = buffer_compare,
    .repr = buffer_repr,
    .sequence = &buffer_as_sequence,
    .hash = buffer_hash,
    .str = buffer_str,
    .buffer = &buffer_as_buffer,
    .flags = KV_TPFLAGS_HAVE_GETCHARBUFFER,
};
// clang-format on

KvObject *buffer_new_view(KvObject *base, void *data, int size, int readonly) {
    // Also catches negative sizes that buffer_from_object passes on, such as -2, as only -1 has a
    // special meaning there.
    if (size < 0) {
        KvErr_RaiseText(KvExc_ValueError, "size must be zero or positive");
        return nullptr;
    }
    auto *b = KV_NEW(KvBufferObject, &KvBuffer_Type);
    if (b == nullptr) return nullptr;
    // The reference is taken only after the allocation succeeded, so the failure path above has
    // nothing to give back.
    KV_XINCREF(base);
    b->base = base;
    b->ptr = (char *)data;
    b->size = size;
    b->readonly = readonly;
    b->hash = -1;
    return (KvObject *)b;
}

// Makes a read-only view of part of an object's single segment. A size of -1 means up to the end,
// and an offset or size that reaches too far is cut back rather than refused.
KvObject *buffer_from_object(KvObject *o, int offset, int size) {
    KvBufferMethods *pb = o == nullptr ? nullptr : KV_TYPE(o)->buffer;
    if (pb == nullptr || pb->get_read_buffer == nullptr || pb->get_segment_count == nullptr) {
        KvErr_RaiseText(KvExc_TypeError, "buffer object expected");
        return nullptr;
    }
    if (offset < 0) {
        KvErr_RaiseText(KvExc_ValueError, "offset must be zero or positive");
        return nullptr;
    }
    if (pb->get_segment_count(o, nullptr) != 1) {
        KvErr_RaiseText(KvExc_TypeError, "single-segment buffer object expected");
        return nullptr;
    }
    void *data = nullptr;
    int count = pb->get_read_buffer(o, 0, &data);
    if (count < 0) return nullptr;
    if (size == -1) size = count;
    if (offset > count) offset = count;
    // Relies on offset being at most count by now, so the result cannot be negative. With count
    // 10, offset 4 and size -1, size becomes 10, then 6; with offset 12, offset becomes 10 and
    // size 0. The 64-bit sum keeps a very large size from overflowing.
    if ((int64_t)offset + size > count) size = count - offset;
    /* A view of a view refers to the memory's owner; a view of memory that
     * nobody owns keeps the view it was made from alive instead. */
    KvObject *base = o;
    // Going straight to the owner keeps views of views from forming a chain of references. The
    // address still comes from the inner view, so offset counts from its start, not from the
    // owner's.
    if (KvBuffer_Check(o) && as_buffer(o)->base != nullptr) base = as_buffer(o)->base;
    return buffer_new_view(base, (char *)data + offset, size, 1);
}
