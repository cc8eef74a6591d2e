/* The signal module's handler table, seen from inside the interpreter.  The
 * script-level functions signal() and getsignal() are these two after their
 * argument parsing. */
#ifndef KAVRA_MODULES_SIGNAL_H
#define KAVRA_MODULES_SIGNAL_H

#include "kavra/object.h"

/* Installs the action for the module's signal number and returns the
 * previous one (new reference), or null with an error set. */
KvObject *kv_signal_set_action(int number, KvObject *action);
/* The stored action (new reference), or null with an error set. */
KvObject *kv_signal_get_action(int number);

#endif
