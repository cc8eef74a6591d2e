/* Instance attributes for hot paths: the lookup an instance falls back on
 * when its dictionary lacks a name, without calls for names found by
 * identity (see dict_fast.h). */
#ifndef KAVRA_OBJECTS_CLASS_FAST_H
#define KAVRA_OBJECTS_CLASS_FAST_H

#include "kavra/kavra.h"
#include "objects/dict_fast.h"

namespace kv::classes {

/* The class lookup of name (a string with its hash, not -1) through cls and
 * its bases, depth first and left to right.  Yes: *value (borrowed) was
 * found in the dictionary of *found_in.  No: no class has it.  Unsure: a
 * dictionary could only tell by comparing keys; the full lookup must. */
dicts::Found find(KvObject *cls, KvObject *name, KvHash hash, KvObject **value,
                  KvObject **found_in);

/* Calling class cls with the n positional arguments at args (borrowed) and
 * no keywords: KvInstance_Create with a tuple of them, holding one level
 * of the recursion depth.  An __init__ that is a function found by
 * identity is run with the instance and the arguments straight from the
 * array, as calling its bound method with the tuple would.  New reference
 * or null. */
KvObject *create_instance(KvObject *cls, KvObject **args, int n);

/* A name that the instance and class attribute operations treat like any
 * other: it does not begin with two underscores (the special names
 * __dict__, __class__ and the hooks all do), and its hash is known. */
KV_FAST_INLINE bool plain_name(KvObject *name) {
    if (!KvString_Check(name) || ((KvStringObject *)name)->hash == -1) return false;
    const char *s = KV_STRING_TEXT(name);
    return !(s[0] == '_' && s[1] == '_');
}

} // namespace kv::classes

#endif
