/* Interned attribute names for native code that holds a name as text: the
 * interned string for the text, remembered by the text's address (see
 * object.cpp), so that repeated lookups of a literal name do not intern it
 * again. */
#ifndef KAVRA_OBJECTS_NAMES_H
#define KAVRA_OBJECTS_NAMES_H

#include "kavra/kavra.h"

namespace kv::names {

/* The interned string equal to text; a new reference, or null with an
 * error. */
KvObject *interned(const char *text);

} // namespace kv::names

#endif
