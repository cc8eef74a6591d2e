/* Dictionaries: open-addressed hash tables with a power-of-two size.
 *
 * Invariants:
 * - A slot is empty (key null, value null), live (key and value set) or a
 *   dummy (key = the shared dummy key, value null).  Live slots own one
 *   reference to their key and one to their value; a dummy slot owns one
 *   reference to the dummy key.  A slot keeps the hash it was stored with.
 * - fill counts live and dummy slots, used counts live slots; 0 <= used <=
 *   fill < size whenever there is a table, so every probe sequence meets an
 *   empty slot and a lookup always ends.  size is 0 (no table yet) or a
 *   power of two >= 4, and poly is the primitive polynomial for that size.
 * - used never exceeds KV_INDEX_MAX, so keys(), values() and items() always
 *   fit in a list.
 * - Collisions step through the non-zero elements of GF(2^n): the increment
 *   is doubled and reduced by poly, so from the first index every other slot
 *   is visited once.  The slot order is the iteration order of keys(),
 *   values(), items(), repr and dict_next.
 *
 * Comparing keys may run user code (instances with __cmp__), which may
 * change or free the table under a running lookup.  The lookup holds a
 * reference to the key it compares and starts over when the table, its size
 * or the compared slot changed; store never takes the last empty slot, and
 * grows the table again when comparisons filled it during the lookup.  Walks
 * over the table that call out (repr, print, compare, update, copy) index
 * the current table afresh at every step and hold references to the entry
 * they work on. */
#include "kavra/kavra.h"
#include "objects/dict_fast.h"
#include "objects/ref.h"

#include <string.h>

#include <utility>

namespace {

using kv::ObjRef;

/* The primitive polynomials, one per table size 4, 8, 16, ... 2^30. */
constexpr int kPolys[] = {
    4 + 3,         8 + 3,          16 + 3,        32 + 5,        64 + 3,          128 + 3,
    256 + 29,      512 + 17,       1024 + 9,      2048 + 5,      4096 + 83,       8192 + 27,
    16384 + 43,    32768 + 3,      65536 + 45,    131072 + 9,    262144 + 39,     524288 + 39,
    1048576 + 9,   2097152 + 5,    4194304 + 3,   8388608 + 33,  16777216 + 27,   33554432 + 9,
    67108864 + 71, 134217728 + 39, 268435456 + 9, 536870912 + 5, 1073741824 + 83,
};
constexpr int kMinSize = 4;
constexpr int kPolyCount = sizeof kPolys / sizeof kPolys[0];

/* The dummy key of deleted slots, shared by all dictionaries and recognised
 * by identity.  Created with the first dictionary; never freed. */
KvObject *dummy = nullptr;

inline KvDictObject *as_dict(KvObject *o) {
    return (KvDictObject *)o;
}

/* The key's hash: a string's cached hash without a call when it is set,
 * object_hash otherwise.  -1 means an error is set. */
inline KvHash key_hash(KvObject *key) {
    if (KvString_Check(key)) {
        KvHash h = ((KvStringObject *)key)->hash;
        if (h != -1) return h;
    }
    return object_hash(key);
}

/* Equality of two keys whose hashes are equal, for the types whose compare
 * has no side effects and whose result is fixed by their contents: 1 or 0
 * when decided here, -1 when object_compare must be asked. */
inline int known_equal(KvObject *a, KvObject *b) {
    KvTypeObject *t = KV_TYPE(a);
    if (t != KV_TYPE(b)) return -1;
    if (t == &KvString_Type) {
        int n = KV_STRING_SIZE(a);
        return n == KV_STRING_SIZE(b) && memcmp(KV_STRING_TEXT(a), KV_STRING_TEXT(b), n) == 0;
    }
    if (t == &KvInt_Type) return KV_INT_VALUE(a) == KV_INT_VALUE(b);
    return -1;
}

/* Result of asking object_compare about one slot during a lookup. */
enum class Probe { Different, Equal, Changed };

/* Compares the key of slot ep with key through object_compare.  The slot's
 * key is held for the duration of the call; Changed means the call altered
 * the table under the lookup, which must then start over.  Errors raised by
 * the comparison are not examined. */
Probe compare_slot(KvDictObject *mp, KvDictEntry *ep, KvObject *key) {
    KvDictEntry *table = mp->table;
    int size = mp->size;
    KvObject *start_key = ep->key;
    KV_INCREF(start_key);
    int cmp = object_compare(start_key, key);
    bool changed = mp->table != table || mp->size != size || ep->key != start_key;
    KV_DECREF(start_key);
    if (changed) return Probe::Changed;
    return cmp == 0 ? Probe::Equal : Probe::Different;
}

/* True when slot ep holds a key equal to key (whose hash is hash); sets
 * *changed when the comparison altered the table.  When watch is set, a
 * comparison that fails clears *watch, and a key that only object_compare
 * could match then counts as different without a call. */
inline bool slot_matches(KvDictObject *mp, KvDictEntry *ep, KvObject *key, KvHash hash,
                         bool *changed, bool *watch) {
    if (ep->hash != hash) return false;
    int known = known_equal(ep->key, key);
    if (known >= 0) return known != 0;
    if (watch != nullptr && !*watch) return false;
    Probe p = compare_slot(mp, ep, key);
    if (watch != nullptr && KvErr_Pending() != nullptr) *watch = false;
    if (p == Probe::Changed) {
        *changed = true;
        return false;
    }
    return p == Probe::Equal;
}

/* Finds the slot where key lives or where it should be stored: the first
 * dummy of its probe sequence when the key is absent and a dummy was
 * passed, else the empty slot that ended the search.  Null when the
 * dictionary has no table (a comparison may have cleared it).
 *
 * Once a comparison has failed (an interrupt, say) the lookup calls out no
 * more and its error stays pending: comparisons that change the table and
 * fail each time would otherwise restart it for ever.  An error already
 * pending on entry cannot be told from a new one, so then every call is
 * made.  A caller that repeats the lookup passes the state of its first in
 * carried, so that the repeat does not call out either. */
KvDictEntry *lookup_slow(KvDictObject *mp, KvObject *key, KvHash hash, bool *carried = nullptr) {
    bool calls_allowed = true;
    bool *watch = carried;
    if (watch == nullptr && KvErr_Pending() == nullptr) watch = &calls_allowed;
    for (;;) {
        KvDictEntry *table = mp->table;
        if (table == nullptr) return nullptr;
        uint32_t mask = (uint32_t)mp->size - 1;
        uint32_t poly = (uint32_t)mp->poly;
        uint32_t uh = (uint32_t)hash;
        uint32_t i = ~uh & mask;
        KvDictEntry *ep = &table[i];
        KvDictEntry *free_slot = nullptr;
        bool changed = false;
        if (ep->key == nullptr || ep->key == key) return ep;
        if (ep->key == dummy) {
            free_slot = ep;
        } else if (slot_matches(mp, ep, key, hash, &changed, watch)) {
            return ep;
        }
        if (changed) continue;
        uint32_t incr = kv::dicts::first_increment(uh, mask);
        for (;;) {
            ep = &table[(i + incr) & mask];
            if (ep->key == nullptr) return free_slot != nullptr ? free_slot : ep;
            if (ep->key == dummy) {
                if (free_slot == nullptr) free_slot = ep;
            } else if (ep->key == key || slot_matches(mp, ep, key, hash, &changed, watch)) {
                return ep;
            }
            if (changed) break;
            incr = kv::dicts::next_increment(incr, mask, poly);
        }
    }
}

/* The first probe inline: an interned key in its home slot, or an empty
 * home slot, costs no call. */
inline KvDictEntry *lookup(KvDictObject *mp, KvObject *key, KvHash hash, bool *carried = nullptr) {
    KvDictEntry *table = mp->table;
    if (table != nullptr) {
        KvDictEntry *ep = &table[~(uint32_t)hash & ((uint32_t)mp->size - 1)];
        if (ep->key == key || ep->key == nullptr) return ep;
    }
    return lookup_slow(mp, key, hash, carried);
}

} // namespace

/* The probe sequence of lookup_slow for a get: a slot with the same hash
 * settles the search without a call only when both keys are strings or
 * both ints. */
kv::dicts::Found kv::dicts::find_entry_comparing(KvDictObject *mp, KvObject *key, KvHash hash,
                                                 KvDictEntry **entry) {
    KvDictEntry *table = mp->table;
    uint32_t mask = (uint32_t)mp->size - 1;
    uint32_t uh = (uint32_t)hash;
    uint32_t i = ~uh & mask;
    uint32_t incr = 0;
    for (KvDictEntry *ep = &table[i];;) {
        if (ep->value != nullptr) { /* live */
            if (ep->key == key) {
                *entry = ep;
                return kv::dicts::Found::Yes;
            }
            if (ep->hash == hash) {
                int equal = kv::dicts::plain_equal(ep->key, key);
                if (equal < 0) return kv::dicts::Found::Unsure;
                if (equal) {
                    *entry = ep;
                    return kv::dicts::Found::Yes;
                }
            }
        } else if (ep->key == nullptr) { /* empty: the sequence ends */
            return kv::dicts::Found::No;
        } /* else a dummy, which the sequence passes */
        incr = incr == 0 ? kv::dicts::first_increment(uh, mask)
                         : kv::dicts::next_increment(incr, mask, (uint32_t)mp->poly);
        ep = &table[(i + incr) & mask];
    }
}

namespace {

/* Places a key that is known to be absent, into a table without dummies:
 * the first empty slot of its probe sequence.  Moves the references. */
void insert_fresh(KvDictObject *mp, KvObject *key, KvHash hash, KvObject *value) {
    uint32_t mask = (uint32_t)mp->size - 1;
    uint32_t uh = (uint32_t)hash;
    uint32_t i = ~uh & mask;
    KvDictEntry *ep = &mp->table[i];
    if (ep->key != nullptr) {
        uint32_t incr = kv::dicts::first_increment(uh, mask);
        for (;;) {
            ep = &mp->table[(i + incr) & mask];
            if (ep->key == nullptr) break;
            incr = kv::dicts::next_increment(incr, mask, (uint32_t)mp->poly);
        }
    }
    ep->key = key;
    ep->hash = hash;
    ep->value = value;
    mp->fill++;
    mp->used++;
}

/* Rebuilds the table with the smallest size greater than min_used.  The
 * live entries keep their stored hashes and are placed in old slot order;
 * they are distinct keys, so no comparison (and no user code) runs.  On
 * failure the dictionary is unchanged. */
int resize(KvDictObject *mp, int min_used) {
    int k = 0;
    int new_size = kMinSize;
    while (new_size <= min_used) {
        if (++k >= kPolyCount) {
            KvErr_OutOfMemory();
            return -1;
        }
        new_size <<= 1;
    }
    KvDictEntry *new_table = (KvDictEntry *)kv_malloc((size_t)new_size * sizeof(KvDictEntry));
    if (new_table == nullptr) {
        KvErr_OutOfMemory();
        return -1;
    }
    memset(new_table, 0, (size_t)new_size * sizeof(KvDictEntry));
    KvDictEntry *old_table = mp->table;
    int old_size = mp->size;
    mp->table = new_table;
    mp->size = new_size;
    mp->poly = kPolys[k];
    mp->fill = 0;
    mp->used = 0;
    int dummies = 0;
    for (int i = 0; i < old_size; i++) {
        KvDictEntry *ep = &old_table[i];
        if (ep->value != nullptr)
            insert_fresh(mp, ep->key, ep->hash, ep->value);
        else if (ep->key != nullptr)
            dummies++;
    }
    /* The dummy is also held by its global, so these releases never free it. */
    dummy->refcount -= dummies;
    kv_free(old_table);
    return 0;
}

/* Stores value under key with the given hash, taking new references to both
 * on success (an existing entry keeps its key object).  Grows the table by
 * the growth rule first; a growth failure still lets the store go on in the
 * old table while that leaves an empty slot. */
int store(KvDictObject *mp, KvObject *key, KvHash hash, KvObject *value) {
    /* The retries below are one lookup: once a comparison has failed, they
     * call out no more (see lookup_slow). */
    bool calls_allowed = true;
    bool *carried = KvErr_Pending() == nullptr ? &calls_allowed : nullptr;
    for (;;) {
        bool growth_failed = false;
        if (mp->fill * 3 >= mp->size * 2) {
            if (resize(mp, mp->used * 2) != 0) {
                if (mp->size < mp->fill + 1) return -1;
                KvErr_Discard();
                growth_failed = true;
            }
        }
        KvDictEntry *ep = lookup(mp, key, hash, carried);
        if (ep == nullptr) continue; /* a comparison cleared the table */
        if (ep->value != nullptr) {
            KvObject *old = ep->value;
            KV_INCREF(value);
            ep->value = value;
            KV_DECREF(old);
            return 0;
        }
        /* The last empty slot is never taken: lookups of absent keys end at
         * an empty slot.  Only a failed growth, or comparisons that filled
         * the table during the lookup, get here. */
        if (ep->key == nullptr && mp->fill + 1 >= mp->size) {
            if (!growth_failed) continue;
            KvErr_OutOfMemory();
            return -1;
        }
        if (mp->used >= KV_INDEX_MAX) {
            KvErr_OutOfMemory();
            return -1;
        }
        if (ep->key == nullptr)
            mp->fill++;
        else
            KV_DECREF(ep->key); /* the dummy */
        KV_INCREF(key);
        KV_INCREF(value);
        ep->key = key;
        ep->hash = hash;
        ep->value = value;
        mp->used++;
        return 0;
    }
}

/* The live slot holding key, or null (no table, or the key is absent). */
inline KvDictEntry *find_live(KvDictObject *mp, KvObject *key, KvHash hash) {
    if (mp->size == 0) return nullptr;
    KvDictEntry *ep = lookup(mp, key, hash);
    return ep != nullptr && ep->value != nullptr ? ep : nullptr;
}

void raise_key_error(KvObject *key) {
    KvErr_Raise(KvExc_KeyError, key);
}

/* A growable text buffer for repr. */
class TextBuffer {
  public:
    ~TextBuffer() { kv_free(data_); }
    bool append(const char *p, int n) {
        if (n > KV_INDEX_MAX - len_) return fail();
        if (len_ + n > cap_) {
            int cap = cap_ == 0 ? 64 : cap_;
            while (cap < len_ + n)
                cap *= 2;
            char *grown = (char *)kv_realloc(data_, (size_t)cap);
            if (grown == nullptr) return fail();
            data_ = grown;
            cap_ = cap;
        }
        memcpy(data_ + len_, p, (size_t)n);
        len_ += n;
        return true;
    }
    bool append(const char *text) { return append(text, (int)strlen(text)); }
    /* Appends repr(o); false with the error set when it fails. */
    bool append_repr(KvObject *o) {
        ObjRef r(object_repr(o));
        if (!r) return false;
        if (!KvString_Check(r.get())) {
            KvErr_WrongArgument();
            return false;
        }
        return append(KV_STRING_TEXT(r.get()), KV_STRING_SIZE(r.get()));
    }
    KvObject *to_string() const { return string_from_size(data_, len_); }

  private:
    bool fail() {
        KvErr_OutOfMemory();
        return false;
    }
    char *data_ = nullptr;
    int len_ = 0;
    int cap_ = 0;
};

/* A live entry's key and value, held while code that may change the table
 * runs. */
struct HeldEntry {
    ObjRef key;
    ObjRef value;
    KvHash hash;
};

/* The live entry at index i of the current table, held; false when slot i
 * is not live (or no longer exists). */
bool hold_entry(KvDictObject *mp, int i, HeldEntry *out) {
    if (i >= mp->size) return false;
    KvDictEntry *ep = &mp->table[i];
    if (ep->value == nullptr) return false;
    out->key = ObjRef::borrowed(ep->key);
    out->value = ObjRef::borrowed(ep->value);
    out->hash = ep->hash;
    return true;
}

/* ---- type slots ---- */

void dict_dealloc(KvObject *o) {
    KvDictObject *mp = as_dict(o);
    KvDictEntry *table = mp->table;
    int size = mp->size;
    mp->table = nullptr;
    mp->size = mp->fill = mp->used = 0;
    for (int i = 0; i < size; i++) {
        KV_XDECREF(table[i].key);
        KV_XDECREF(table[i].value);
    }
    kv_free(table);
    kv_free(o);
}

int dict_print(KvObject *o, FILE *fp, int /*flags*/) {
    KvDictObject *mp = as_dict(o);
    int rc = repr_enter(o);
    if (rc != 0) {
        if (rc < 0) return rc;
        fputs("{...}", fp);
        return 0;
    }
    fputc('{', fp);
    bool first = true;
    for (int i = 0; i < mp->size; i++) {
        HeldEntry e;
        if (!hold_entry(mp, i, &e)) continue;
        if (!first) fputs(", ", fp);
        first = false;
        if (object_print(e.key.get(), fp, 0) != 0) {
            repr_leave(o);
            return -1;
        }
        fputs(": ", fp);
        if (object_print(e.value.get(), fp, 0) != 0) {
            repr_leave(o);
            return -1;
        }
    }
    fputc('}', fp);
    repr_leave(o);
    return 0;
}

KvObject *dict_repr(KvObject *o) {
    KvDictObject *mp = as_dict(o);
    int rc = repr_enter(o);
    if (rc != 0) return rc > 0 ? string_from_text("{...}") : nullptr;
    TextBuffer buf;
    bool ok = buf.append("{");
    bool first = true;
    for (int i = 0; ok && i < mp->size; i++) {
        HeldEntry e;
        if (!hold_entry(mp, i, &e)) continue;
        if (!first) ok = buf.append(", ");
        first = false;
        ok = ok && buf.append_repr(e.key.get()) && buf.append(": ") &&
             buf.append_repr(e.value.get());
    }
    ok = ok && buf.append("}");
    repr_leave(o);
    return ok ? buf.to_string() : nullptr;
}

/* Finds in a the smallest key whose entry differs from b: its value is
 * missing in b or compares unequal there.  Sets *key and *value to new
 * references (null when a has no differing key); -1 on error. */
int smallest_difference(KvDictObject *a, KvDictObject *b, ObjRef *key, ObjRef *value) {
    for (int i = 0; i < a->size; i++) {
        HeldEntry e;
        if (!hold_entry(a, i, &e)) continue;
        if (*key) {
            int cmp = object_compare(e.key.get(), key->get());
            if (KvErr_Pending() != nullptr) return -1;
            if (cmp > 0) continue;
        }
        KvObject *bval = dict_get_item((KvObject *)b, e.key.get());
        bool differs = bval == nullptr;
        if (!differs) {
            ObjRef held_bval = ObjRef::borrowed(bval);
            differs = object_compare(e.value.get(), bval) != 0;
        }
        if (KvErr_Pending() != nullptr) return -1;
        if (differs) {
            *key = std::move(e.key);
            *value = std::move(e.value);
        }
    }
    return 0;
}

int dict_compare(KvObject *v, KvObject *w) {
    KvDictObject *a = as_dict(v);
    KvDictObject *b = as_dict(w);
    if (a->used < b->used) return -1;
    if (a->used > b->used) return 1;
    ObjRef adiff, aval, bdiff, bval;
    if (smallest_difference(a, b, &adiff, &aval) < 0) return -1;
    if (!adiff) return 0;
    if (smallest_difference(b, a, &bdiff, &bval) < 0) return -1;
    /* Only keys whose compare disagrees with their hash get here. */
    if (!bdiff) return 0;
    int res = object_compare(adiff.get(), bdiff.get());
    if (res == 0) res = object_compare(aval.get(), bval.get());
    return res;
}

int dict_length(KvObject *o) {
    return as_dict(o)->used;
}

KvObject *dict_subscript(KvObject *o, KvObject *key) {
    KvDictObject *mp = as_dict(o);
    if (mp->size == 0) {
        raise_key_error(key);
        return nullptr;
    }
    KvHash hash = key_hash(key);
    if (hash == -1) return nullptr;
    KvDictEntry *ep = find_live(mp, key, hash);
    if (ep == nullptr) {
        raise_key_error(key);
        return nullptr;
    }
    KV_INCREF(ep->value);
    return ep->value;
}

int dict_ass_subscript(KvObject *o, KvObject *key, KvObject *value) {
    return value == nullptr ? dict_del_item(o, key) : dict_set_item(o, key, value);
}

KvMappingMethods dict_as_mapping = {
    .length = dict_length,
    .subscript = dict_subscript,
    .ass_subscript = dict_ass_subscript,
};

/* ---- methods ---- */

KvObject *none_result() {
    KV_INCREF(Kv_None);
    return Kv_None;
}

KvObject *dict_has_key_method(KvObject *self, KvObject *args) {
    KvObject *key;
    if (!parse_args_old(args, "O", &key)) return nullptr;
    KvHash hash = key_hash(key);
    if (hash == -1) return nullptr;
    return int_from_long(find_live(as_dict(self), key, hash) != nullptr);
}

KvObject *dict_keys_method(KvObject *self, KvObject *args) {
    if (!parse_args_old(args, "")) return nullptr;
    return dict_keys(self);
}

KvObject *dict_items_method(KvObject *self, KvObject *args) {
    if (!parse_args_old(args, "")) return nullptr;
    return dict_items(self);
}

KvObject *dict_values_method(KvObject *self, KvObject *args) {
    if (!parse_args_old(args, "")) return nullptr;
    return dict_values(self);
}

/* Refuses an update that would take a past KV_INDEX_MAX entries, before any
 * entry is copied.  Only counts the new keys when the sum could exceed it. */
int check_update_fits(KvDictObject *a, KvDictObject *b) {
    if (a->used + b->used <= KV_INDEX_MAX) return 0;
    int added = 0;
    for (int i = 0; i < b->size; i++) {
        HeldEntry e;
        if (!hold_entry(b, i, &e)) continue;
        if (find_live(a, e.key.get(), e.hash) == nullptr) added++;
    }
    if (a->used + added > KV_INDEX_MAX) {
        KvErr_OutOfMemory();
        return -1;
    }
    return 0;
}

KvObject *dict_update_method(KvObject *self, KvObject *args) {
    KvObject *other;
    if (!parse_args_old(args, "O!", &KvDict_Type, &other)) return nullptr;
    if (other == self) return none_result();
    KvDictObject *a = as_dict(self);
    KvDictObject *b = as_dict(other);
    if (check_update_fits(a, b) != 0) return nullptr;
    if ((a->fill + b->used) * 3 >= a->size * 2) {
        if (resize(a, (a->used + b->used) * 3 / 2) != 0) return nullptr;
    }
    for (int i = 0; i < b->size; i++) {
        HeldEntry e;
        if (!hold_entry(b, i, &e)) continue;
        if (store(a, e.key.get(), e.hash, e.value.get()) != 0) return nullptr;
    }
    return none_result();
}

KvObject *dict_clear_method(KvObject *self, KvObject *args) {
    if (!parse_args_old(args, "")) return nullptr;
    dict_clear(self);
    return none_result();
}

KvObject *dict_copy_method(KvObject *self, KvObject *args) {
    if (!parse_args_old(args, "")) return nullptr;
    KvDictObject *mp = as_dict(self);
    ObjRef copy(dict_new());
    if (!copy) return nullptr;
    KvDictObject *cp = as_dict(copy.get());
    if (mp->used > 0) {
        if (resize(cp, mp->used * 3 / 2) != 0) return nullptr;
        for (int i = 0; i < mp->size; i++) {
            HeldEntry e;
            if (!hold_entry(mp, i, &e)) continue;
            if (store(cp, e.key.get(), e.hash, e.value.get()) != 0) return nullptr;
        }
    }
    return copy.release();
}

KvObject *dict_get_method(KvObject *self, KvObject *args) {
    KvObject *key;
    KvObject *fail_value = Kv_None;
    if (!parse_tuple(args, "O|O", &key, &fail_value)) return nullptr;
    KvHash hash = key_hash(key);
    if (hash == -1) return nullptr;
    KvDictEntry *ep = find_live(as_dict(self), key, hash);
    KvObject *result = ep != nullptr ? ep->value : fail_value;
    KV_INCREF(result);
    return result;
}

KvMethodDef dict_methods[] = {
    {"has_key", dict_has_key_method, 0, nullptr},
    {"keys", dict_keys_method, 0, nullptr},
    {"items", dict_items_method, 0, nullptr},
    {"values", dict_values_method, 0, nullptr},
    {"update", dict_update_method, 0, nullptr},
    {"clear", dict_clear_method, 0, nullptr},
    {"copy", dict_copy_method, 0, nullptr},
    {"get", dict_get_method, KV_METH_VARARGS, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

KvObject *dict_getattr(KvObject *o, const char *name) {
    return find_method(dict_methods, o, name);
}

/* One list of the keys, values or (key, value) pairs in slot order.  No
 * user code runs while it is filled. */
enum class Part { Keys, Values, Items };

KvObject *dict_list(KvObject *d, Part part) {
    if (d == nullptr || !KvDict_Check(d)) {
        KvErr_InternalMisuse();
        return nullptr;
    }
    KvDictObject *mp = as_dict(d);
    ObjRef list(list_new(mp->used));
    if (!list) return nullptr;
    int j = 0;
    for (int i = 0; i < mp->size && j < mp->used; i++) {
        KvDictEntry *ep = &mp->table[i];
        if (ep->value == nullptr) continue;
        KvObject *item;
        if (part == Part::Keys) {
            item = ep->key;
            KV_INCREF(item);
        } else if (part == Part::Values) {
            item = ep->value;
            KV_INCREF(item);
        } else {
            item = tuple_new(2);
            if (item == nullptr) return nullptr;
            KV_INCREF(ep->key);
            KV_INCREF(ep->value);
            KV_TUPLE_SET(item, 0, ep->key);
            KV_TUPLE_SET(item, 1, ep->value);
        }
        KV_LIST_SET(list.get(), j, item);
        j++;
    }
    return list.release();
}

} // namespace

// clang-format off
KvTypeObject KvDict_Type = {
    KV_TYPE_HEAD
    .name = "dictionary",
    .basic_size = sizeof(KvDictObject),
    .item_size = 0,
    .dealloc = dict_dealloc,
    .print = dict_print,
    .getattr = dict_getattr,
    .setattr = nullptr,
    .compare = dict_compare,
    .repr = dict_repr,
    .number = nullptr,
    .sequence = nullptr,
    .mapping = &dict_as_mapping,
    .hash = nullptr,
    .call = nullptr,
    .str = nullptr,
    .getattr_object = nullptr,
    .setattr_object = nullptr,
    .buffer = nullptr,
    .flags = 0,
    .doc = nullptr,
    .reserved = {0, 0, 0, 0},
};
// clang-format on

extern "C" {

KvObject *dict_new(void) {
    if (dummy == nullptr) {
        dummy = string_from_text("<dummy key>");
        if (dummy == nullptr) return nullptr;
    }
    KvDictObject *mp = KV_NEW(KvDictObject, &KvDict_Type);
    if (mp == nullptr) return nullptr;
    mp->fill = 0;
    mp->used = 0;
    mp->size = 0;
    mp->poly = 0;
    mp->table = nullptr;
    return (KvObject *)mp;
}

KvObject *dict_get_item(KvObject *d, KvObject *key) {
    if (d == nullptr || !KvDict_Check(d)) return nullptr;
    KvDictObject *mp = as_dict(d);
    if (mp->size == 0) return nullptr;
    KvHash hash = key_hash(key);
    if (hash == -1) {
        KvErr_Discard();
        return nullptr;
    }
    KvDictEntry *ep = lookup(mp, key, hash);
    return ep != nullptr ? ep->value : nullptr;
}

int dict_set_item(KvObject *d, KvObject *key, KvObject *value) {
    if (d == nullptr || !KvDict_Check(d) || key == nullptr || value == nullptr) {
        KvErr_InternalMisuse();
        return -1;
    }
    KvHash hash = key_hash(key);
    if (hash == -1) return -1;
    if (KvString_Check(key)) {
        /* Store the canonical twin so that interned lookups hit by identity;
         * equal strings have equal hashes. */
        KvObject *twin = (KvObject *)((KvStringObject *)key)->interned;
        if (twin != nullptr) key = twin;
    }
    return store(as_dict(d), key, hash, value);
}

namespace {

/* Takes a live entry out, leaving a dummy in its slot. */
void remove_entry(KvDictObject *mp, KvDictEntry *ep) {
    KvObject *old_key = ep->key;
    KvObject *old_value = ep->value;
    KV_INCREF(dummy);
    ep->key = dummy;
    ep->value = nullptr;
    mp->used--;
    KV_DECREF(old_key);
    KV_DECREF(old_value);
}

} // namespace

int dict_del_item(KvObject *d, KvObject *key) {
    if (d == nullptr || !KvDict_Check(d) || key == nullptr) {
        KvErr_InternalMisuse();
        return -1;
    }
    KvHash hash = key_hash(key);
    if (hash == -1) return -1;
    KvDictObject *mp = as_dict(d);
    KvDictEntry *ep = find_live(mp, key, hash);
    if (ep == nullptr) {
        raise_key_error(key);
        return -1;
    }
    remove_entry(mp, ep);
    return 0;
}

void dict_clear(KvObject *d) {
    if (d == nullptr || !KvDict_Check(d)) return;
    KvDictObject *mp = as_dict(d);
    KvDictEntry *table = mp->table;
    int size = mp->size;
    /* Detached first: releasing a value may run code that uses the dictionary. */
    mp->table = nullptr;
    mp->size = mp->fill = mp->used = 0;
    mp->poly = 0;
    for (int i = 0; i < size; i++) {
        KV_XDECREF(table[i].key);
        KV_XDECREF(table[i].value);
    }
    kv_free(table);
}

int dict_next(KvObject *d, int *pos, KvObject **key, KvObject **value) {
    if (d == nullptr || !KvDict_Check(d) || pos == nullptr) return 0;
    KvDictObject *mp = as_dict(d);
    int i = *pos;
    if (i < 0) return 0;
    while (i < mp->size && mp->table[i].value == nullptr)
        i++;
    if (i >= mp->size) {
        *pos = i;
        return 0;
    }
    *pos = i + 1;
    if (key != nullptr) *key = mp->table[i].key;
    if (value != nullptr) *value = mp->table[i].value;
    return 1;
}

int dict_size(KvObject *d) {
    if (d == nullptr || !KvDict_Check(d)) {
        KvErr_InternalMisuse();
        return -1;
    }
    return as_dict(d)->used;
}

KvObject *dict_keys(KvObject *d) {
    return dict_list(d, Part::Keys);
}
KvObject *dict_values(KvObject *d) {
    return dict_list(d, Part::Values);
}
KvObject *dict_items(KvObject *d) {
    return dict_list(d, Part::Items);
}

namespace {

/* The live entry whose string key has this text, found without making a
 * string: the probe sequence of the text's string hash, string keys matched
 * by their text.  Null when there is none.  A key of another type with that
 * hash could equal the text only through its comparison, which this does not
 * make: then *unsure is set and the caller must look the ordinary way. */
KvDictEntry *find_text(KvDictObject *mp, const char *key, int n, bool *unsure) {
    *unsure = false;
    if (mp->size == 0 || mp->table == nullptr) return nullptr;
    KvHash hash = string_hash_text(key, n);
    uint32_t mask = (uint32_t)mp->size - 1;
    uint32_t uh = (uint32_t)hash;
    uint32_t i = ~uh & mask;
    uint32_t incr = 0;
    for (KvDictEntry *ep = &mp->table[i];;) {
        if (ep->value != nullptr) { /* live */
            if (ep->hash == hash) {
                if (!KvString_Check(ep->key)) {
                    *unsure = true;
                    return nullptr;
                }
                if (KV_STRING_SIZE(ep->key) == n && memcmp(KV_STRING_TEXT(ep->key), key, n) == 0)
                    return ep;
            }
        } else if (ep->key == nullptr) { /* empty: the sequence ends */
            return nullptr;
        } /* else a dummy, which the sequence passes */
        incr = incr == 0 ? kv::dicts::first_increment(uh, mask)
                         : kv::dicts::next_increment(incr, mask, (uint32_t)mp->poly);
        ep = &mp->table[(i + incr) & mask];
    }
}

} // namespace

/* A lookup by text makes no string unless a key of another type has the
 * text's hash (then a failure to make it leaves MemoryError pending), so a
 * missing key is never a failed allocation. */
KvObject *dict_get_item_string(KvObject *d, const char *key) {
    if (d == nullptr || !KvDict_Check(d) || key == nullptr) return nullptr;
    size_t length = strlen(key);
    if (length > (size_t)KV_INDEX_MAX) return nullptr;
    bool unsure;
    KvDictEntry *ep = find_text(as_dict(d), key, (int)length, &unsure);
    if (ep != nullptr) return ep->value;
    if (!unsure) return nullptr;
    ObjRef k(string_from_size(key, (int)length));
    if (!k) return nullptr;
    return dict_get_item(d, k.get());
}

/* A store under a text that is already a key replaces the value without
 * making a string, so that it cannot fail. */
int dict_set_item_string(KvObject *d, const char *key, KvObject *value) {
    if (d != nullptr && KvDict_Check(d) && key != nullptr && value != nullptr) {
        size_t length = strlen(key);
        bool unsure;
        KvDictEntry *ep = length > (size_t)KV_INDEX_MAX
                              ? nullptr
                              : find_text(as_dict(d), key, (int)length, &unsure);
        if (ep != nullptr) {
            KvObject *old = ep->value;
            KV_INCREF(value);
            ep->value = value;
            KV_DECREF(old);
            return 0;
        }
    }
    ObjRef k(string_from_text(key));
    if (!k) return -1;
    KvString_InternInPlace(k.obj_addr());
    return dict_set_item(d, k.get(), value);
}

/* Deleting a text that is a key makes no string, so that it cannot fail;
 * only a missing key needs one, for its KeyError. */
int dict_del_item_string(KvObject *d, const char *key) {
    if (d != nullptr && KvDict_Check(d) && key != nullptr) {
        size_t length = strlen(key);
        bool unsure;
        KvDictEntry *ep = length > (size_t)KV_INDEX_MAX
                              ? nullptr
                              : find_text(as_dict(d), key, (int)length, &unsure);
        if (ep != nullptr) {
            remove_entry(as_dict(d), ep);
            return 0;
        }
    }
    ObjRef k(string_from_text(key));
    if (!k) return -1;
    return dict_del_item(d, k.get());
}

} // extern "C"
