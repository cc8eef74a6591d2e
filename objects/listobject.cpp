/* Lists.
 *
 * A list is a fixed-size object that points to a separate item array.  Every
 * non-null item is a counted reference owned by the list; items are null
 * only while list_new's caller fills them.  The array is null when the list
 * is empty; otherwise it holds at least round_capacity(size) slots, so a
 * list grows without reallocating until its size crosses a rounding step.
 *
 * While a list is being sorted its type pointer is KvImmutableList_Type:
 * every way of changing it (item and slice stores, the mutating methods, the
 * list_* operations, which accept only KvList_Type) fails, so the sort may
 * work on the bare item array while comparison functions run.  Sorting only
 * ever exchanges items of the array, so the list holds the same items, each
 * exactly once, after every step, also when a comparison fails.
 *
 * Operations that hand items to code that may run scripts (compare, print,
 * repr) hold their own reference to the item and re-read the size on every
 * step, since that code may change the list. */
#include <cstdint>
#include <cstring>

#include "kavra/kavra.h"
#include "objects/ref.h"

namespace {

inline KvListObject *as_list(KvObject *o) {
    return (KvListObject *)o;
}

/* Item arrays grow in steps of 10 slots below 500 items and of 100 above. */
constexpr int round_capacity(int n) {
    return n < 500 ? (n + 9) / 10 * 10 : (n + 99) / 100 * 100;
}

KvObject *new_none() {
    KV_INCREF(Kv_None);
    return Kv_None;
}

/* The message of every list index error, created on first use. */
KvObject *index_error_text;

void raise_index_error() {
    if (index_error_text == nullptr) {
        index_error_text = string_from_text("list index out of range");
        if (index_error_text == nullptr) return;
    }
    KvErr_Raise(KvExc_IndexError, index_error_text);
}

const char kSortingMessage[] = "a list cannot be modified while it is being sorted";

/* Makes room for newsize items (newsize > size); MemoryError and no change
 * on failure or beyond the sequence limit. */
bool reserve_items(KvListObject *l, int newsize) {
    if (newsize > KV_INDEX_MAX) {
        KvErr_OutOfMemory();
        return false;
    }
    int want = round_capacity(newsize);
    if (l->item != nullptr && want <= round_capacity(l->size)) return true;
    size_t bytes = (size_t)want * sizeof(KvObject *);
    void *p = l->item != nullptr ? kv_realloc(l->item, bytes) : kv_malloc(bytes);
    if (p == nullptr) {
        KvErr_OutOfMemory();
        return false;
    }
    l->item = (KvObject **)p;
    return true;
}

/* Gives back the slots above the new, smaller size; a failed shrink keeps
 * the larger array, which is still large enough. */
void release_spare_slots(KvListObject *l, int oldsize) {
    if (l->size == 0) {
        kv_free(l->item);
        l->item = nullptr;
        return;
    }
    int want = round_capacity(l->size);
    if (want >= round_capacity(oldsize)) return;
    void *p = kv_realloc(l->item, (size_t)want * sizeof(KvObject *));
    if (p != nullptr) l->item = (KvObject **)p;
}

int insert_item(KvListObject *l, int where, KvObject *v) {
    if (!reserve_items(l, l->size + 1)) return -1;
    if (where < 0) where = 0;
    if (where > l->size) where = l->size;
    memmove(&l->item[where + 1], &l->item[where], (size_t)(l->size - where) * sizeof(KvObject *));
    KV_INCREF(v);
    l->item[where] = v;
    l->size++;
    return 0;
}

/* A growing text for repr; the result is at most KV_INDEX_MAX bytes, like
 * every string. */
class ReprText {
  public:
    ReprText() = default;
    ReprText(const ReprText &) = delete;
    ReprText &operator=(const ReprText &) = delete;
    ~ReprText() { kv_free(buf_); }

    bool add(const char *p, int n) {
        if (n > KV_INDEX_MAX - len_) {
            KvErr_OutOfMemory();
            return false;
        }
        if (len_ + n > cap_) {
            int cap = cap_ == 0 ? 64 : cap_;
            while (cap < len_ + n)
                cap *= 2;
            char *grown = (char *)kv_realloc(buf_, (size_t)cap);
            if (grown == nullptr) {
                KvErr_OutOfMemory();
                return false;
            }
            buf_ = grown;
            cap_ = cap;
        }
        memcpy(buf_ + len_, p, (size_t)n);
        len_ += n;
        return true;
    }
    /* Appends the repr of o; false with the error set when it fails. */
    bool add_repr(KvObject *o) {
        kv::ObjRef r(object_repr(o));
        if (!r) return false;
        // A repr that is not a string cannot be joined to the text.
        if (!KvString_Check(r.get())) {
            KvErr_WrongArgument();
            return false;
        }
        return add(KV_STRING_TEXT(r.get()), KV_STRING_SIZE(r.get()));
    }
    KvObject *finish() { return string_from_size(buf_, len_); }

  private:
    char *buf_ = nullptr;
    int len_ = 0;
    int cap_ = 0;
};

/* ---- type slots ---- */

/* Releasing a list releases its items; the object core bounds how deep such
 * releases nest. */
void list_dealloc(KvObject *o) {
    KvListObject *l = as_list(o);
    if (l->item != nullptr) {
        for (int i = 0; i < l->size; ++i)
            KV_XDECREF(l->item[i]);
        kv_free(l->item);
    }
    kv_free(l);
}

int list_print(KvObject *o, FILE *fp, int flags) {
    (void)flags;
    int busy = repr_enter(o);
    if (busy != 0) {
        if (busy < 0) return -1;
        fputs("[...]", fp);
        return 0;
    }
    KvListObject *l = as_list(o);
    fputc('[', fp);
    for (int i = 0; i < l->size; ++i) {
        if (i > 0) fputs(", ", fp);
        kv::ObjRef item = kv::ObjRef::borrowed(l->item[i]);
        if (object_print(item.get(), fp, 0) != 0) {
            repr_leave(o);
            return -1;
        }
    }
    fputc(']', fp);
    repr_leave(o);
    return 0;
}

KvObject *list_repr(KvObject *o) {
    int busy = repr_enter(o);
    if (busy != 0) return busy < 0 ? nullptr : string_from_text("[...]");
    KvListObject *l = as_list(o);
    ReprText text;
    bool ok = text.add("[", 1);
    for (int i = 0; ok && i < l->size; ++i) {
        if (i > 0 && !text.add(", ", 2)) {
            ok = false;
            break;
        }
        kv::ObjRef item = kv::ObjRef::borrowed(l->item[i]);
        ok = text.add_repr(item.get());
    }
    KvObject *result = ok && text.add("]", 1) ? text.finish() : nullptr;
    repr_leave(o);
    return result;
}

int list_compare(KvObject *v, KvObject *w) {
    KvListObject *a = as_list(v);
    KvListObject *b = as_list(w);
    for (int i = 0; i < a->size && i < b->size; ++i) {
        kv::ObjRef x = kv::ObjRef::borrowed(a->item[i]);
        kv::ObjRef y = kv::ObjRef::borrowed(b->item[i]);
        int c = object_compare(x.get(), y.get());
        if (c != 0) return c;
    }
    return a->size - b->size;
}

int list_length(KvObject *o) {
    return as_list(o)->size;
}

KvObject *list_concat(KvObject *v, KvObject *w) {
    if (!KvList_Check(w)) {
        KvErr_WrongArgument();
        return nullptr;
    }
    KvListObject *a = as_list(v);
    KvListObject *b = as_list(w);
    KvObject *r = list_new(a->size + b->size);
    if (r == nullptr) return nullptr;
    KvObject **dst = as_list(r)->item;
    for (int i = 0; i < a->size; ++i) {
        KV_INCREF(a->item[i]);
        dst[i] = a->item[i];
    }
    for (int i = 0; i < b->size; ++i) {
        KV_INCREF(b->item[i]);
        dst[a->size + i] = b->item[i];
    }
    return r;
}

KvObject *list_repeat(KvObject *o, int n) {
    KvListObject *l = as_list(o);
    if (n < 0) n = 0;
    int64_t total = (int64_t)l->size * n;
    if (total > KV_INDEX_MAX) return KvErr_OutOfMemory();
    KvObject *r = list_new((int)total);
    if (r == nullptr) return nullptr;
    /* An empty list repeated any number of times is empty: no pass over the
     * count, which may be near 2**31. */
    if (total == 0) return r;
    KvObject **dst = as_list(r)->item;
    for (int copy = 0; copy < n; ++copy) {
        for (int i = 0; i < l->size; ++i) {
            KV_INCREF(l->item[i]);
            *dst++ = l->item[i];
        }
    }
    return r;
}

KvObject *list_item(KvObject *o, int i) {
    KvListObject *l = as_list(o);
    if (i < 0 || i >= l->size) {
        raise_index_error();
        return nullptr;
    }
    KV_INCREF(l->item[i]);
    return l->item[i];
}

KvObject *list_slice(KvObject *o, int ilow, int ihigh) {
    KvListObject *l = as_list(o);
    if (ilow < 0)
        ilow = 0;
    else if (ilow > l->size)
        ilow = l->size;
    if (ihigh < ilow)
        ihigh = ilow;
    else if (ihigh > l->size)
        ihigh = l->size;
    KvObject *r = list_new(ihigh - ilow);
    if (r == nullptr) return nullptr;
    for (int i = ilow; i < ihigh; ++i) {
        KV_INCREF(l->item[i]);
        as_list(r)->item[i - ilow] = l->item[i];
    }
    return r;
}

/* Replaces items ilow .. ihigh-1 by the items of the list v (none when v is
 * null).  The replaced items are released only once the list is whole
 * again, since releasing them may run code that looks at the list. */
int list_ass_slice(KvObject *o, int ilow, int ihigh, KvObject *v) {
    KvListObject *a = as_list(o);
    kv::ObjRef copy;
    if (v != nullptr) {
        if (!KvList_Check(v)) {
            KvErr_WrongArgument();
            return -1;
        }
        if (v == o) {
            copy.reset(list_slice(v, 0, as_list(v)->size));
            if (!copy) return -1;
            v = copy.get();
        }
    }
    KvListObject *b = as_list(v);
    int n = b != nullptr ? b->size : 0;
    if (ilow < 0)
        ilow = 0;
    else if (ilow > a->size)
        ilow = a->size;
    if (ihigh < ilow)
        ihigh = ilow;
    else if (ihigh > a->size)
        ihigh = a->size;
    int removed = ihigh - ilow;
    int d = n - removed;
    if (d > 0 && a->size + d > KV_INDEX_MAX) {
        KvErr_OutOfMemory();
        return -1;
    }

    constexpr int kLocalSlots = 8;
    KvObject *local[kLocalSlots];
    KvObject **saved = local;
    if (removed > kLocalSlots) {
        saved = (KvObject **)kv_malloc((size_t)removed * sizeof(KvObject *));
        if (saved == nullptr) {
            KvErr_OutOfMemory();
            return -1;
        }
    }
    if (removed > 0) memcpy(saved, &a->item[ilow], (size_t)removed * sizeof(KvObject *));

    if (d < 0) {
        memmove(&a->item[ihigh + d], &a->item[ihigh],
                (size_t)(a->size - ihigh) * sizeof(KvObject *));
        int oldsize = a->size;
        a->size += d;
        release_spare_slots(a, oldsize);
    } else if (d > 0) {
        if (!reserve_items(a, a->size + d)) {
            if (saved != local) kv_free(saved);
            return -1;
        }
        memmove(&a->item[ihigh + d], &a->item[ihigh],
                (size_t)(a->size - ihigh) * sizeof(KvObject *));
        a->size += d;
    }
    for (int k = 0; k < n; ++k) {
        KV_INCREF(b->item[k]);
        a->item[ilow + k] = b->item[k];
    }

    for (int k = removed - 1; k >= 0; --k)
        KV_XDECREF(saved[k]);
    if (saved != local) kv_free(saved);
    return 0;
}

int list_ass_item(KvObject *o, int i, KvObject *v) {
    KvListObject *l = as_list(o);
    if (i < 0 || i >= l->size) {
        KvErr_RaiseText(KvExc_IndexError, "list assignment index out of range");
        return -1;
    }
    if (v == nullptr) return list_ass_slice(o, i, i + 1, nullptr);
    KV_INCREF(v);
    KvObject *old = l->item[i];
    l->item[i] = v;
    KV_XDECREF(old);
    return 0;
}

int sorting_ass_item(KvObject *, int, KvObject *) {
    KvErr_RaiseText(KvExc_TypeError, kSortingMessage);
    return -1;
}

int sorting_ass_slice(KvObject *, int, int, KvObject *) {
    KvErr_RaiseText(KvExc_TypeError, kSortingMessage);
    return -1;
}

void reverse_items(KvObject **lo, KvObject **hi) {
    for (--hi; lo < hi; ++lo, --hi) {
        KvObject *t = *lo;
        *lo = *hi;
        *hi = t;
    }
}

/* ---- sorting ----
 *
 * A sample sort: a random sample of the slice is sorted first, then the
 * slice is partitioned around the sample's median, each part keeping the
 * half of the sample on its side, until parts are small enough for binary
 * insertion.  The random choice is seeded from the slice length, so the same
 * input always sorts the same way. */

/* 1 when x sorts before y, 0 when not, -1 with the error set. */
int is_less(KvObject *x, KvObject *y, KvObject *compare) {
    if (compare == nullptr) {
        /* Two ints or two strings: the order object_compare would give. */
        if (KV_TYPE(x) == KV_TYPE(y)) {
            if (KvInt_Check(x)) return KV_INT_VALUE(x) < KV_INT_VALUE(y);
            if (KvString_Check(x)) return KvString_Type.compare(x, y) < 0;
        }
        int c = object_compare(x, y);
        if (c != 0 && KvErr_Pending() != nullptr) return -1;
        return c < 0;
    }
    kv::ObjRef args(tuple_new(2));
    if (!args) return -1;
    KV_INCREF(x);
    KV_TUPLE_SET(args.get(), 0, x);
    KV_INCREF(y);
    KV_TUPLE_SET(args.get(), 1, y);
    kv::ObjRef res(call_object(compare, args.get()));
    if (!res) return -1;
    if (!KvInt_Check(res.get())) {
        KvErr_RaiseText(KvExc_TypeError, "comparison function should return int");
        return -1;
    }
    return KV_INT_VALUE(res.get()) < 0;
}

/* Sorts lo .. hi-1, whose part lo .. start-1 is already in order, by
 * inserting each further item after the last item not greater than it. */
int binary_insertion(KvObject **lo, KvObject **hi, KvObject **start, KvObject *compare) {
    if (start == lo) ++start;
    for (; start < hi; ++start) {
        KvObject *pivot = *start;
        KvObject **l = lo;
        KvObject **r = start;
        while (l < r) {
            KvObject **mid = l + ((r - l) >> 1);
            int k = is_less(pivot, *mid, compare);
            if (k < 0) return -1;
            if (k)
                r = mid;
            else
                l = mid + 1;
        }
        for (KvObject **p = start; p > l; --p)
            *p = *(p - 1);
        *l = pivot;
    }
    return 0;
}

/* Below this many items binary insertion sorts the whole slice. */
constexpr int kMinSampleSort = 100;
/* A leading run that leaves at most this many items is finished by binary
 * insertion. */
constexpr int kMaxRunTail = 15;
/* Parts smaller than this are not partitioned further. */
constexpr int kMinPartition = 40;
/* Each partition step halves the sample, so the pending parts never exceed
 * the number of halvings of the largest sample (well below this). */
constexpr int kMaxPending = 60;

/* The sample has 2^(k+3) - 1 items, k being the number of these cut-offs
 * not above the slice length. */
constexpr int32_t kSampleCutoffs[] = {
    43,       106,      250,      576,       1298,      2885,      6339,      13805,
    29843,    64116,    137030,   291554,    617916,    1305130,   2748295,   5771662,
    12091672, 25276798, 52734615, 109820537, 228324027, 473977813, 982548444, 2034159050,
};

struct PendingSlice {
    KvObject **lo;
    KvObject **hi;
    int extra; /* sample size; negative when the sample lies right of hi */
};

inline void swap_items(KvObject **a, KvObject **b) {
    KvObject *t = *a;
    *a = *b;
    *b = t;
}

int sample_sort(KvObject **lo, KvObject **hi, KvObject *compare) {
    int n = (int)(hi - lo);
    if (n < 2) return 0;

    // An ascending start, or a descending one, leaving a short tail.
    KvObject **r;
    for (r = lo + 1; r < hi; ++r) {
        int k = is_less(*r, *(r - 1), compare);
        if (k < 0) return -1;
        if (k) break;
    }
    if (hi - r <= kMaxRunTail || n < kMinSampleSort) return binary_insertion(lo, hi, r, compare);
    for (r = lo + 1; r < hi; ++r) {
        int k = is_less(*(r - 1), *r, compare);
        if (k < 0) return -1;
        if (k) break;
    }
    if (hi - r <= kMaxRunTail) {
        reverse_items(lo, r);
        return binary_insertion(lo, hi, r, compare);
    }

    // Draw the sample into the front and sort it.
    int k = 0;
    while (k < (int)(sizeof kSampleCutoffs / sizeof kSampleCutoffs[0]) && kSampleCutoffs[k] <= n)
        ++k;
    int extra = (1 << (k + 3)) - 1;
    uint16_t seed = (uint16_t)(n / extra);
    for (int i = 0; i < extra; ++i) {
        seed = (uint16_t)(seed * 3533u + 7u);
        int j = i + (int)(seed % (unsigned)(n - i));
        swap_items(&lo[i], &lo[j]);
    }
    if (sample_sort(lo, lo + extra, compare) < 0) return -1;

    PendingSlice stack[kMaxPending];
    int top = 0;
    lo += extra;
    for (;;) {
        if (hi - lo < kMinPartition || extra == 0) {
            if (hi - lo >= kMinSampleSort) {
                if (sample_sort(lo, hi, compare) < 0) return -1;
            } else {
                if (extra < 0) {
                    // Bring the sample back to the left of the slice.
                    extra = -extra;
                    for (int t = 0; t < extra; ++t)
                        swap_items(&lo[t], &hi[t]);
                    lo += extra;
                    hi += extra;
                }
                if (binary_insertion(lo - extra, hi, lo, compare) < 0) return -1;
            }
            if (top == 0) return 0;
            --top;
            lo = stack[top].lo;
            hi = stack[top].hi;
            extra = stack[top].extra;
            continue;
        }

        // Move the upper half of the sample to the far side of the slice and
        // its median next to the slice: the median is the pivot.
        if (extra < 0) {
            extra = (-extra) >> 1;
            for (int t = 0; t <= extra; ++t) {
                swap_items(lo, hi);
                ++lo;
                ++hi;
            }
        } else {
            extra >>= 1;
            for (int t = 0; t < extra; ++t) {
                --lo;
                --hi;
                swap_items(lo, hi);
            }
        }
        --lo;
        KvObject *pivot = *lo;

        // Items below the pivot to the left, the others to the right.
        KvObject **l = lo + 1;
        r = hi - 1;
        do {
            while (l < r) {
                int c = is_less(*l, pivot, compare);
                if (c < 0) return -1;
                if (!c) break;
                ++l;
            }
            while (l < r) {
                KvObject *tmp = *r;
                --r;
                int c = is_less(tmp, pivot, compare);
                if (c < 0) return -1;
                if (c) {
                    r[1] = *l;
                    *l = tmp;
                    ++l;
                    break;
                }
            }
        } while (l < r);
        if (l == r) {
            int c = is_less(*r, pivot, compare);
            if (c < 0) return -1;
            if (c)
                ++l;
            else
                --r;
        }
        *lo = *r;
        *r = pivot;

        // Items equal to the pivot right after it are in place already.
        while (l < hi) {
            int c = is_less(pivot, *l, compare);
            if (c < 0) return -1;
            if (c) break;
            ++l;
        }

        if (top == kMaxPending) Kv_Fatal("list sort: too many pending slices");
        if (r - lo <= hi - l) {
            stack[top++] = PendingSlice{l, hi, -extra};
            hi = r;
        } else {
            stack[top++] = PendingSlice{lo, r, extra};
            lo = l;
            extra = -extra;
        }
    }
}

/* Sorts the items of l (of type list) in place; the list wears the sorting
 * type until the sort ends, also when it fails. */
int sort_items(KvListObject *l, KvObject *compare) {
    if (l->size < 2) return 0;
    l->type = &KvImmutableList_Type;
    int rc = sample_sort(l->item, l->item + l->size, compare);
    l->type = &KvList_Type;
    return rc;
}

/* ---- methods ---- */

KvObject *method_append(KvObject *self, KvObject *args) {
    KvObject *v;
    if (!parse_args_old(args, "O", &v)) return nullptr;
    if (insert_item(as_list(self), as_list(self)->size, v) < 0) return nullptr;
    return new_none();
}

KvObject *method_insert(KvObject *self, KvObject *args) {
    int where;
    KvObject *v;
    if (!parse_args_old(args, "(iO)", &where, &v)) return nullptr;
    if (insert_item(as_list(self), where, v) < 0) return nullptr;
    return new_none();
}

KvObject *method_extend(KvObject *self, KvObject *args) {
    KvObject *other;
    if (!parse_tuple(args, "O", &other)) return nullptr;
    if (!KvList_Check(other)) {
        KvErr_RaiseText(KvExc_TypeError, "list.extend() argument must be a list");
        return nullptr;
    }
    KvListObject *l = as_list(self);
    KvListObject *b = as_list(other);
    int n = b->size;
    if (n == 0) return new_none();
    int oldsize = l->size;
    if (!reserve_items(l, oldsize + n)) return nullptr;
    // Read b's array only now: when b is l itself it has just moved, and its
    // first n items are the ones to append.
    for (int k = 0; k < n; ++k) {
        KV_INCREF(b->item[k]);
        l->item[oldsize + k] = b->item[k];
    }
    l->size = oldsize + n;
    return new_none();
}

KvObject *method_pop(KvObject *self, KvObject *args) {
    int i = -1;
    if (!parse_tuple(args, "|i", &i)) return nullptr;
    KvListObject *l = as_list(self);
    if (l->size == 0) {
        KvErr_RaiseText(KvExc_IndexError, "pop from empty list");
        return nullptr;
    }
    if (i < 0) i += l->size;
    if (i < 0 || i >= l->size) {
        KvErr_RaiseText(KvExc_IndexError, "pop index out of range");
        return nullptr;
    }
    kv::ObjRef v = kv::ObjRef::borrowed(l->item[i]);
    if (list_ass_slice(self, i, i + 1, nullptr) < 0) return nullptr;
    return v.release();
}

/* The position of the first item equal to v from `from` on: -1 when there
 * is none, -2 with the error set when a comparison fails. */
int find_equal(KvListObject *l, int from, KvObject *v) {
    for (int i = from; i < l->size; ++i) {
        kv::ObjRef item = kv::ObjRef::borrowed(l->item[i]);
        int c = object_compare(item.get(), v);
        if (c != 0 && KvErr_Pending() != nullptr) return -2;
        if (c == 0) return i;
    }
    return -1;
}

KvObject *method_remove(KvObject *self, KvObject *args) {
    if (args == nullptr) {
        KvErr_WrongArgument();
        return nullptr;
    }
    int i = find_equal(as_list(self), 0, args);
    if (i == -2) return nullptr;
    if (i == -1) {
        KvErr_RaiseText(KvExc_ValueError, "list.remove(x): x not in list");
        return nullptr;
    }
    if (list_ass_slice(self, i, i + 1, nullptr) < 0) return nullptr;
    return new_none();
}

KvObject *method_index(KvObject *self, KvObject *args) {
    if (args == nullptr) {
        KvErr_WrongArgument();
        return nullptr;
    }
    int i = find_equal(as_list(self), 0, args);
    if (i == -2) return nullptr;
    if (i == -1) {
        KvErr_RaiseText(KvExc_ValueError, "list.index(x): x not in list");
        return nullptr;
    }
    return int_from_long(i);
}

KvObject *method_count(KvObject *self, KvObject *args) {
    if (args == nullptr) {
        KvErr_WrongArgument();
        return nullptr;
    }
    int count = 0;
    for (int i = find_equal(as_list(self), 0, args); i != -1;
         i = find_equal(as_list(self), i + 1, args)) {
        if (i == -2) return nullptr;
        ++count;
    }
    return int_from_long(count);
}

KvObject *method_reverse(KvObject *self, KvObject *args) {
    if (args != nullptr) {
        KvErr_WrongArgument();
        return nullptr;
    }
    KvListObject *l = as_list(self);
    if (l->size > 1) reverse_items(l->item, l->item + l->size);
    return new_none();
}

/* The argument, when given, is the comparison function itself. */
KvObject *method_sort(KvObject *self, KvObject *args) {
    if (sort_items(as_list(self), args) < 0) return nullptr;
    return new_none();
}

KvObject *method_while_sorting(KvObject *, KvObject *) {
    KvErr_RaiseText(KvExc_TypeError, kSortingMessage);
    return nullptr;
}

const char kAppendDoc[] = "L.append(object) -- append object to end";
const char kInsertDoc[] = "L.insert(index, object) -- insert object before index";
const char kExtendDoc[] = "L.extend(list) -- extend list by appending list elements";
const char kPopDoc[] = "L.pop([index]) -> item -- remove and return item at index (default last)";
const char kRemoveDoc[] = "L.remove(value) -- remove first occurrence of value";
const char kIndexDoc[] = "L.index(value) -> integer -- return index of first occurrence of value";
const char kCountDoc[] = "L.count(value) -> integer -- return number of occurrences of value";
const char kReverseDoc[] = "L.reverse() -- reverse *IN PLACE*";
const char kSortDoc[] = "L.sort([cmpfunc]) -- sort *IN PLACE*; if given, cmpfunc(x, y) -> -1, 0, 1";

KvMethodDef list_methods[] = {
    {"append", method_append, 0, kAppendDoc},
    {"insert", method_insert, 0, kInsertDoc},
    {"extend", method_extend, KV_METH_VARARGS, kExtendDoc},
    {"pop", method_pop, KV_METH_VARARGS, kPopDoc},
    {"remove", method_remove, 0, kRemoveDoc},
    {"index", method_index, 0, kIndexDoc},
    {"count", method_count, 0, kCountDoc},
    {"reverse", method_reverse, 0, kReverseDoc},
    {"sort", method_sort, 0, kSortDoc},
    {nullptr, nullptr, 0, nullptr},
};

/* What a list offers while it is being sorted: it may be read, not changed. */
KvMethodDef sorting_methods[] = {
    {"append", method_while_sorting, 0, kAppendDoc},
    {"insert", method_while_sorting, 0, kInsertDoc},
    {"remove", method_while_sorting, 0, kRemoveDoc},
    {"index", method_index, 0, kIndexDoc},
    {"count", method_count, 0, kCountDoc},
    {"reverse", method_while_sorting, 0, kReverseDoc},
    {"sort", method_while_sorting, 0, kSortDoc},
    {nullptr, nullptr, 0, nullptr},
};

KvObject *list_getattr(KvObject *o, const char *name) {
    KvMethodDef *table = KV_TYPE(o) == &KvImmutableList_Type ? sorting_methods : list_methods;
    return find_method(table, o, name);
}

KvSequenceMethods list_as_sequence = {
    .length = list_length,
    .concat = list_concat,
    .repeat = list_repeat,
    .item = list_item,
    .slice = list_slice,
    .ass_item = list_ass_item,
    .ass_slice = list_ass_slice,
};

KvSequenceMethods sorting_as_sequence = {
    .length = list_length,
    .concat = list_concat,
    .repeat = list_repeat,
    .item = list_item,
    .slice = list_slice,
    .ass_item = sorting_ass_item,
    .ass_slice = sorting_ass_slice,
};

} // namespace

extern "C" {

KvTypeObject KvList_Type = {
    KV_TYPE_HEAD.name = "list", .basic_size = (int)sizeof(KvListObject),
    .dealloc = list_dealloc,    .print = list_print,
    .getattr = list_getattr,    .compare = list_compare,
    .repr = list_repr,          .sequence = &list_as_sequence,
};

/* No dealloc: whoever sorts a list holds a reference to it throughout. */
KvTypeObject KvImmutableList_Type = {
    KV_TYPE_HEAD.name = "list (immutable, during sort)",
    .basic_size = (int)sizeof(KvListObject),
    .print = list_print,
    .getattr = list_getattr,
    .repr = list_repr,
    .sequence = &sorting_as_sequence,
};

KvObject *list_new(int n) {
    if (n < 0) {
        KvErr_InternalMisuse();
        return nullptr;
    }
    if (n > KV_INDEX_MAX) return KvErr_OutOfMemory();
    KvListObject *l = KV_NEW(KvListObject, &KvList_Type);
    if (l == nullptr) return nullptr;
    l->size = 0;
    l->item = nullptr;
    if (n > 0) {
        l->item = (KvObject **)kv_malloc((size_t)round_capacity(n) * sizeof(KvObject *));
        if (l->item == nullptr) {
            kv_free(l);
            return KvErr_OutOfMemory();
        }
        for (int i = 0; i < n; ++i)
            l->item[i] = nullptr;
        l->size = n;
    }
    return (KvObject *)l;
}

int list_size(KvObject *o) {
    if (o == nullptr || !KvList_Check(o)) {
        KvErr_InternalMisuse();
        return -1;
    }
    return as_list(o)->size;
}

KvObject *list_get_item(KvObject *o, int i) {
    if (o == nullptr || !KvList_Check(o)) {
        KvErr_InternalMisuse();
        return nullptr;
    }
    KvListObject *l = as_list(o);
    if (i < 0 || i >= l->size) {
        raise_index_error();
        return nullptr;
    }
    return l->item[i];
}

int list_set_item(KvObject *o, int i, KvObject *item) {
    if (o == nullptr || !KvList_Check(o)) {
        KV_XDECREF(item);
        KvErr_InternalMisuse();
        return -1;
    }
    KvListObject *l = as_list(o);
    if (i < 0 || i >= l->size) {
        KV_XDECREF(item);
        KvErr_RaiseText(KvExc_IndexError, "list assignment index out of range");
        return -1;
    }
    KvObject *old = l->item[i];
    l->item[i] = item;
    KV_XDECREF(old);
    return 0;
}

int list_insert(KvObject *o, int i, KvObject *item) {
    if (o == nullptr || !KvList_Check(o) || item == nullptr) {
        KvErr_InternalMisuse();
        return -1;
    }
    return insert_item(as_list(o), i, item);
}

int list_append(KvObject *o, KvObject *item) {
    if (o == nullptr || !KvList_Check(o) || item == nullptr) {
        KvErr_InternalMisuse();
        return -1;
    }
    return insert_item(as_list(o), as_list(o)->size, item);
}

KvObject *list_get_slice(KvObject *o, int low, int high) {
    if (o == nullptr || !KvList_Check(o)) {
        KvErr_InternalMisuse();
        return nullptr;
    }
    return list_slice(o, low, high);
}

int list_set_slice(KvObject *o, int low, int high, KvObject *v) {
    if (o == nullptr || !KvList_Check(o)) {
        KvErr_InternalMisuse();
        return -1;
    }
    return list_ass_slice(o, low, high, v);
}

int list_sort(KvObject *o) {
    if (o == nullptr || !KvList_Check(o)) {
        KvErr_InternalMisuse();
        return -1;
    }
    return sort_items(as_list(o), nullptr);
}

int list_reverse(KvObject *o) {
    if (o == nullptr || !KvList_Check(o)) {
        KvErr_InternalMisuse();
        return -1;
    }
    KvListObject *l = as_list(o);
    if (l->size > 1) reverse_items(l->item, l->item + l->size);
    return 0;
}

KvObject *list_as_tuple(KvObject *o) {
    if (o == nullptr || !KvList_Check(o)) {
        KvErr_InternalMisuse();
        return nullptr;
    }
    KvListObject *l = as_list(o);
    KvObject *t = tuple_new(l->size);
    if (t == nullptr) return nullptr;
    for (int i = 0; i < l->size; ++i) {
        KV_INCREF(l->item[i]);
        KV_TUPLE_SET(t, i, l->item[i]);
    }
    return t;
}

} // extern "C"
