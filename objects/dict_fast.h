/* Dictionary lookup for hot paths, inline, for keys that need no call to
 * compare.
 *
 * Names (attribute names, global and built-in names) are interned strings,
 * and dictionaries store the interned twin of a string key, so the probe
 * sequence of a name nearly always ends at the name itself or at an empty
 * slot.  find_entry walks the sequence of dictobject.cpp's lookup inline; a
 * key with the same hash that is not the same object sends the walk out of
 * line (find_entry_comparing), which compares it only when both are strings
 * or both ints (their compare has no side effects); otherwise the walk
 * stops, since the comparison could run code, and the full operation
 * decides. */
#ifndef KAVRA_OBJECTS_DICT_FAST_H
#define KAVRA_OBJECTS_DICT_FAST_H

#include <stdint.h>
#include <string.h>

#include "kavra/kavra.h"
#include "objects/int_fast.h"

namespace kv::dicts {

enum class Found { Yes, No, Unsure };

/* The probe sequence of a hash in a table of mask + 1 slots starts at the
 * home slot ~hash & mask; its offsets start from bits of the hash and step
 * through the table's polynomial, so they visit every other slot. */
KV_FAST_INLINE uint32_t first_increment(uint32_t uh, uint32_t mask) {
    uint32_t incr = (uh ^ (uh >> 3)) & mask;
    return incr == 0 ? mask : incr;
}
KV_FAST_INLINE uint32_t next_increment(uint32_t incr, uint32_t mask, uint32_t poly) {
    incr <<= 1;
    return incr > mask ? incr ^ poly : incr;
}

/* Keys of two strings or two ints compare without side effects: 1 or 0
 * when a and b are such a pair and compare equal or not, -1 otherwise. */
KV_FAST_INLINE int plain_equal(KvObject *a, KvObject *b) {
    KvTypeObject *t = KV_TYPE(a);
    if (t != KV_TYPE(b)) return -1;
    if (t == &KvString_Type) {
        int n = KV_STRING_SIZE(a);
        return n == KV_STRING_SIZE(b) &&
               memcmp(KV_STRING_TEXT(a), KV_STRING_TEXT(b), (size_t)n) == 0;
    }
    if (t == &KvInt_Type) return KV_INT_VALUE(a) == KV_INT_VALUE(b);
    return -1;
}

/* find_entry when the sequence meets another key with the same hash: the
 * whole walk, comparing keys that are both strings or both ints
 * (dictobject.cpp). */
Found find_entry_comparing(KvDictObject *mp, KvObject *key, KvHash hash, KvDictEntry **entry);

/* Looks key (with its hash, not -1) up in mp.  Yes: *entry is the live
 * entry of key.  No: the key is absent.  Unsure: only the full lookup can
 * tell.  The walk is inline while the keys met are the key itself, dummies
 * or keys with other hashes. */
KV_FAST_INLINE Found find_entry(KvDictObject *mp, KvObject *key, KvHash hash,
                                               KvDictEntry **entry) {
    KvDictEntry *table = mp->table;
    if (table == nullptr) return Found::No;
    uint32_t mask = (uint32_t)mp->size - 1;
    uint32_t uh = (uint32_t)hash;
    uint32_t i = ~uh & mask;
    uint32_t incr = 0;
    for (KvDictEntry *ep = &table[i];;) {
        if (ep->value != nullptr) { /* live */
            if (ep->key == key) {
                *entry = ep;
                return Found::Yes;
            }
            if (ep->hash == hash) return find_entry_comparing(mp, key, hash, entry);
        } else if (ep->key == nullptr) { /* empty: the sequence ends */
            return Found::No;
        } /* else a dummy, which the sequence passes */
        incr =
            incr == 0 ? first_increment(uh, mask) : next_increment(incr, mask, (uint32_t)mp->poly);
        ep = &table[(i + incr) & mask];
    }
}

/* The hash of a key that is a string with its hash computed or an int (as
 * their hash operations give it); -1 for any other key. */
KV_FAST_INLINE KvHash plain_hash(KvObject *key) {
    if (KvString_Check(key)) return ((KvStringObject *)key)->hash;
    if (KvInt_Check(key)) return KV_INT_VALUE(key) == -1 ? -2 : KV_INT_VALUE(key);
    return -1;
}

/* dict_get_item of a dictionary that is not null: the value (borrowed) or
 * null, without a call for a key with a plain hash. */
KV_FAST_INLINE KvObject *get_item(KvObject *d, KvObject *key) {
    KvHash hash = plain_hash(key);
    if (hash != -1 && KvDict_Check(d)) {
        KvDictEntry *ep;
        Found found = find_entry((KvDictObject *)d, key, hash, &ep);
        if (found == Found::Yes) return ep->value;
        if (found == Found::No) return nullptr;
    }
    return dict_get_item(d, key);
}

/* dict_set_item of a key with a plain hash that the dictionary holds, when
 * the store would not first grow the table: the value is replaced (the old
 * one released last) and true returned.  False: nothing done, dict_set_item
 * must store. */
KV_FAST_INLINE bool replace_item(KvDictObject *mp, KvObject *key, KvHash hash,
                                                KvObject *value) {
    if (mp->fill * 3 >= mp->size * 2) return false;
    KvDictEntry *ep;
    if (find_entry(mp, key, hash, &ep) != Found::Yes) return false;
    KvObject *old = ep->value;
    KV_INCREF(value);
    ep->value = value;
    ints::release_any(old);
    return true;
}

/* The entry of key at a remembered index of mp's table, or null when the
 * entry there holds something else now.  A key has one entry in a table, so
 * a live entry holding key itself is what any lookup of key would find. */
KV_FAST_INLINE KvDictEntry *entry_at(KvDictObject *mp, uint32_t index,
                                                    KvObject *key) {
    if (index >= (uint32_t)mp->size) return nullptr;
    KvDictEntry *ep = &mp->table[index];
    return ep->key == key && ep->value != nullptr ? ep : nullptr;
}

/* replace_item, trying the entry at *hint first and remembering where the
 * key was found. */
KV_FAST_INLINE bool replace_item_hinted(KvDictObject *mp, KvObject *key, KvHash hash,
                                                       KvObject *value, uint16_t *hint) {
    if (mp->fill * 3 >= mp->size * 2) return false;
    KvDictEntry *ep = entry_at(mp, (uint32_t)*hint, key);
    if (ep == nullptr) {
        if (find_entry(mp, key, hash, &ep) != Found::Yes) return false;
        *hint = (uint16_t)(ep - mp->table);
    }
    KvObject *old = ep->value;
    KV_INCREF(value);
    ep->value = value;
    ints::release_any(old);
    return true;
}

} // namespace kv::dicts

#endif
