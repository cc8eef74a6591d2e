/* The compiler: a parse tree to a code object. */
#ifndef KAVRA_COMPILE_H
#define KAVRA_COMPILE_H

#include "kavra/code.h"
#include "kavra/node.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Compiles a file_input, single_input or eval_input tree; the code object
 * (new reference), or null with the error indicator set.  The tree stays the
 * caller's.  file_name is the name the code carries (co_filename). */
KvCodeObject *KvCompile_Tree(KvNode *tree, const char *file_name);

#ifdef __cplusplus
}
#endif

#endif
