/* Dictionary lookup for hot paths, inline: a key found by identity.
 *
 * Names (attribute names, global and built-in names) are interned strings,
 * and dictionaries store the interned twin of a string key, so the probe
 * sequence of a name nearly always ends at the name itself or at an empty
 * slot, without comparing anything.  find_identical walks the sequence of
 * dictobject.cpp's lookup and stops as soon as a comparison would be needed
 * (a different key with the same hash), which could run code; the full
 * lookup then decides. */
#ifndef KAVRA_OBJECTS_DICT_FAST_H
#define KAVRA_OBJECTS_DICT_FAST_H

#include <stdint.h>

#include "kavra/kavra.h"

namespace kv::dicts {

enum class Found { Yes, No, Unsure };

/* Looks key (with its hash, not -1) up in mp.  Yes: *value is the value
 * stored under key itself (borrowed).  No: the key is absent, as the full
 * lookup would find without comparing.  Unsure: ask dict_get_item. */
[[gnu::always_inline]] inline Found find_identical(KvDictObject *mp, KvObject *key, KvHash hash,
                                                   KvObject **value) {
    KvDictEntry *table = mp->table;
    if (table == nullptr) return Found::No;
    uint32_t mask = (uint32_t)mp->size - 1;
    uint32_t uh = (uint32_t)hash;
    uint32_t i = ~uh & mask;
    uint32_t incr = 0;
    for (KvDictEntry *ep = &table[i];;) {
        KvObject *k = ep->key;
        if (ep->value != nullptr) { /* live */
            if (k == key) {
                *value = ep->value;
                return Found::Yes;
            }
            if (ep->hash == hash) return Found::Unsure;
        } else if (k == nullptr) { /* empty: the sequence ends */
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

/* dict_get_item of a dictionary that is not null: the value (borrowed) or
 * null, without a call when the key
 * is a string with its hash computed and is found by identity or plainly
 * absent. */
[[gnu::always_inline]] inline KvObject *get_item(KvObject *d, KvObject *key) {
    KvHash hash;
    if (KvString_Check(key) && (hash = ((KvStringObject *)key)->hash) != -1 && KvDict_Check(d)) {
        KvObject *value;
        Found found = find_identical((KvDictObject *)d, key, hash, &value);
        if (found == Found::Yes) return value;
        if (found == Found::No) return nullptr;
    }
    return dict_get_item(d, key);
}

} // namespace kv::dicts

#endif
