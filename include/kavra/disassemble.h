/* The disassembler: a code object's instructions as text. */
#ifndef KAVRA_DISASSEMBLE_H
#define KAVRA_DISASSEMBLE_H

#include "kavra/code.h"

#ifdef __cplusplus
extern "C" {
#endif

/* One line per instruction: offset, name, argument and what the argument
 * refers to.  With recursive set, every code object among the constants
 * follows, after an empty line and a line "code NAME".  A new string, or null
 * with the error set. */
KvObject *KvCode_Disassemble(KvCodeObject *code, int recursive);

#ifdef __cplusplus
}
#endif

#endif
