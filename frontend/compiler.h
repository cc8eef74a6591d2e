/* The compiler's internal interface: the compiling unit and the operations
 * that the expression half (compiler.cpp) and the statement half
 * (compiler_stmt.cpp) share.
 *
 * A compiling unit turns one code body (module, function, lambda or class
 * body) into a code object.  It owns its seven object fields; the name texts
 * it points to (unit_file, unit_name, private_name) belong to the caller or
 * to the parse tree, which outlives the unit.  Offsets, counts and lines are
 * ints here; the 16-bit limits of the instruction arguments are checked where
 * the arguments are written. */
#ifndef KAVRA_FRONTEND_COMPILER_H
#define KAVRA_FRONTEND_COMPILER_H

#include "kavra/code.h"
#include "kavra/node.h"
#include "kavra/object.h"

/* Blocks that may be open at one point of a code body; the frame's block
 * stack has exactly this many entries, so deeper nesting cannot run. */
#define KV_MAX_STATIC_BLOCKS 20

/* Nested calls of the tree walk (com_node, com_assign) before the walk gives
 * up with RuntimeError.  Trees from the parser are at most as deep as its
 * 500-entry stack, so only trees built some other way come near this; it
 * keeps the walk well inside the native stack. */
#define KV_COMPILE_NESTING_MAX 1000

/* Instruction arguments are 16 bits wide; there is no extended form. */
#define KV_ARG_MAX 65535

/* Room added to the code and line tables whenever they are full. */
#define KV_COMPILE_GROWTH 1000

struct CompilingUnit {
    KvObject *code_bytes;   /* string: the instruction bytes; null after a failed growth */
    KvObject *const_list;   /* list: index = argument of CONST_LOAD */
    KvObject *name_list;    /* list of interned strings */
    KvObject *global_names; /* dict: names declared global -> None */
    KvObject *local_slots;  /* dict: local name -> slot number */
    KvObject *slot_names;   /* list: local names in slot order */
    int slot_count;
    int arg_count;
    int code_flags;
    int emit_offset;
    int error_count; /* nonzero: no code object is made */
    int in_function;
    int interactive;
    int loop_depth;
    int loop_start;
    int block_kinds[KV_MAX_STATIC_BLOCKS];
    int block_count;
    const char *unit_file;
    const char *unit_name;
    int current_line;
    int depth;
    int max_depth;
    int first_line;
    KvObject *line_pairs; /* string of (address, line) increments; null after a failed growth */
    int pairs_offset;
    int pairs_line;
    int pairs_length;
    const char *private_name; /* class name for private-name mangling, or null */

    /* Lookup tables that keep interning linear: const_index maps a
     * (constant, type) pair to its index in const_list, name_index a name to
     * its index in name_list. */
    KvObject *const_index;
    KvObject *name_index;
    /* Nested calls of the tree walk, counted across nested units. */
    int nesting;
};

/* Emission primitives. */
void com_addbyte(CompilingUnit *c, int byte);
void com_emit_op(CompilingUnit *c, int op);
void com_emit_op_arg(CompilingUnit *c, int op, int arg);
void com_emit_forward(CompilingUnit *c, int op, int *chain);
void com_patch_chain(CompilingUnit *c, int chain);
void com_depth_up(CompilingUnit *c, int n);
void com_depth_down(CompilingUnit *c, int n);
void com_block_enter(CompilingUnit *c, int kind);
void com_block_leave(CompilingUnit *c, int kind);
void com_fail(CompilingUnit *c, KvObject *exception, const char *message);
void com_note_line(CompilingUnit *c, int line);
int com_intern_const(CompilingUnit *c, KvObject *v);
int com_intern_name(CompilingUnit *c, KvObject *name);
/* CONST_LOAD of a constant [+1]. */
void com_load_const(CompilingUnit *c, KvObject *v);
void com_name_op(CompilingUnit *c, int op, const char *name);
void com_name_op_node(CompilingUnit *c, int op, const KvNode *n);
/* The private-name rewriting into buffer (256 bytes); returns the name to
 * use, which is either name itself or buffer. */
const char *com_mangle(const CompilingUnit *c, const char *name, char *buffer);

/* Tree walk. */
void com_node(CompilingUnit *c, const KvNode *n);
void com_assign(CompilingUnit *c, const KvNode *n, int assigning);
/* The statement rules; false when the node is no statement. */
bool com_statement(CompilingUnit *c, const KvNode *n);
/* Lambda expression (a lambdef node) [+1]. */
void com_lambda(CompilingUnit *c, const KvNode *n);
/* Entering and leaving one level of the walk; false (with the error set)
 * when the walk is too deep. */
bool com_nest_enter(CompilingUnit *c);
void com_nest_leave(CompilingUnit *c);

/* Literals: new reference or null with the error set.  decode_number sets
 * *too_large for an integer literal out of range (no error is set then). */
KvObject *decode_number(const char *text, bool *too_large);
KvObject *decode_string(const char *text);
/* The decoded, concatenated STRING children of an atom. */
KvObject *decode_string_atom(const KvNode *atom);

/* Units. */
bool com_unit_init(CompilingUnit *c, const char *filename);
void com_unit_release(CompilingUnit *c);
/* A new slot for a local name (a string); its number. */
int com_new_local(CompilingUnit *c, KvObject *name);
/* The code object of a funcdef, lambdef or classdef, compiled with the
 * enclosing unit's file and private name; null on failure. */
KvCodeObject *compile_nested(const KvNode *n, CompilingUnit *enclosing);
/* The default values of a parameter list (a varargslist node or null): each
 * compiled [+1]; returns their count. */
int com_default_values(CompilingUnit *c, const KvNode *params);

/* The documentation node of a tree (an atom of STRING tokens), or null. */
const KvNode *com_raw_doc_node(const KvNode *n);

#endif
