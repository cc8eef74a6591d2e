/* Dictionary lookup for hot paths, inline: a key found by identity.
 *
 * Names (attribute names, global and built-in names) are interned strings,
 * and dictionaries store the interned twin of a string key, so the probe
 * sequence of a name nearly always ends at the name itself or at an empty
 * slot, without comparing anything.  find_identical walks the sequence of
 * dictobject.cpp's lookup and stops as soon as a comparison would be needed
 * (a different key with the same hash), which could run code; the full
 * operation then decides. */
#ifndef KAVRA_OBJECTS_DICT_FAST_H
#define KAVRA_OBJECTS_DICT_FAST_H

#include <stdint.h>

#include "kavra/kavra.h"

namespace kv::dicts {

enum class Found { Yes, No, Unsure };

/* Looks key (with its hash, not -1) up in mp.  Yes: *entry is the live
 * entry of key itself.  No: the key is absent, as the full lookup would
 * find without comparing.  Unsure: only the full lookup can tell. */
[[gnu::always_inline]] inline Found find_identical(KvDictObject *mp, KvObject *key, KvHash hash,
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
            if (ep->hash == hash) return Found::Unsure;
        } else if (ep->key == nullptr) { /* empty: the sequence ends */
            return Found::No;
        } /* else a dummy, which the sequence passes */
        if (incr == 0) {
            incr = (uh ^ (uh >> 3)) & mask;
            if (incr == 0) incr = mask;
        } else {
            incr <<= 1;
            if (incr > mask) incr ^= (uint32_t)mp->poly;
        }
        ep = &table[(i + incr) & mask];
    }
}

/* The hash of a string key when it is known, else -1. */
[[gnu::always_inline]] inline KvHash known_string_hash(KvObject *key) {
    return KvString_Check(key) ? ((KvStringObject *)key)->hash : -1;
}

/* dict_get_item of a dictionary that is not null: the value (borrowed) or
 * null, without a call when the key is a string with its hash computed and
 * is found by identity or plainly absent. */
[[gnu::always_inline]] inline KvObject *get_item(KvObject *d, KvObject *key) {
    KvHash hash = known_string_hash(key);
    if (hash != -1 && KvDict_Check(d)) {
        KvDictEntry *ep;
        Found found = find_identical((KvDictObject *)d, key, hash, &ep);
        if (found == Found::Yes) return ep->value;
        if (found == Found::No) return nullptr;
    }
    return dict_get_item(d, key);
}

/* dict_set_item of a key that is stored as that very object, when the
 * store would not first grow the table: the value is replaced (the old one
 * released last) and true returned.  False: nothing done, dict_set_item
 * must store. */
[[gnu::always_inline]] inline bool replace_item(KvDictObject *mp, KvObject *key, KvHash hash,
                                                KvObject *value) {
    if (mp->fill * 3 >= mp->size * 2) return false;
    KvDictEntry *ep;
    if (find_identical(mp, key, hash, &ep) != Found::Yes) return false;
    KvObject *old = ep->value;
    KV_INCREF(value);
    ep->value = value;
    KV_DECREF(old);
    return true;
}

} // namespace kv::dicts

#endif
