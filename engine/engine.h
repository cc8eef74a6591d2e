/* Internal interfaces between the units of the execution engine: the
 * evaluation loop (ceval.cpp), the instruction-stream check (verify.cpp),
 * calls and argument binding (call.cpp), raising and the handled exception
 * (exceptions.cpp) and the statement helpers (statements.cpp).  Nothing here
 * is part of the native API. */
#ifndef KAVRA_ENGINE_ENGINE_H
#define KAVRA_ENGINE_ENGINE_H

#include <stdint.h>

#include "kavra/kavra.h"
#include "objects/int_fast.h"

/* Why the loop is unwinding blocks (the loop's reason register). */
enum KvUnwindReason {
    UNWIND_NONE = 0,
    UNWIND_EXCEPTION = 1,
    UNWIND_RERAISE = 2, /* re-raised by FINALLY_END: no new traceback entry */
    UNWIND_RETURN = 3,
    UNWIND_BREAK = 4,
};

/* Checks once that the instruction stream of a code object keeps to its
 * stack size, its tables and its own bytes on every path (the result is
 * cached in the code object); 0, or -1 with SystemError set. */
int kv_verify_code(KvCodeObject *code);

/* A frame for calling a function: KvFrame_Create with null locals, set up
 * without its general checks when the calling frame shares the globals
 * and the code keeps its locals in fast slots (the usual function call).
 * The caller fills all f_nlocals fast slots before the frame is used. */
KvFrameObject *kv_frame_for_call(KvThreadState *tstate, KvCodeObject *code, KvObject *globals);

/* Released frames, linked through f_back: a frame on the list holds no
 * references, and its fields other than the slots are null. */
extern KvFrameObject *kv_frame_free_list;

/* Fills the fields of a frame taken for a call of code from the back frame
 * with the given globals (the same as back's, so back's built-ins carry
 * over); the locals, trace and handled-exception fields
 * are left as they are (null on any frame taken from the free list). */
KV_FAST_INLINE void kv_frame_fill_for_call(KvFrameObject *f, KvThreadState *tstate,
                                           KvFrameObject *back, KvCodeObject *code,
                                           KvObject *globals) {
    KvObject *builtins = back->f_builtins;
    KV_INCREF(back);
    f->f_back = back;
    KV_INCREF(code);
    f->f_code = code;
    KV_INCREF(builtins);
    f->f_builtins = builtins;
    KV_INCREF(globals);
    f->f_globals = globals;
    f->f_tstate = tstate;
    f->f_lasti = 0;
    f->f_lineno = code->co_firstlineno;
    f->f_restricted = back->f_restricted; /* the same built-ins as back's */
    f->f_iblock = 0;
    f->f_nlocals = code->co_nlocals;
    f->f_stacksize = f->size - code->co_nlocals;
    f->f_valuestack = f->f_localsplus + code->co_nlocals;
}

/* The frame type's release, for the loop's own frames once their count is
 * 0: it releases only the fast slots and the fields, so it needs none of
 * the nesting bookkeeping of the general release. */
void kv_frame_dealloc(KvObject *f);

/* Binds the arguments of a call into the fast slots of a new frame; 0, or -1
 * with the binding error set. */
int kv_bind_arguments(KvFrameObject *f, KvCodeObject *co, KvObject **args, int argcount,
                      KvObject **kws, int kwcount, KvObject **defs, int defcount);

/* The CALL instruction: the callable at *callable, then na positional values
 * and nk (name, value) pairs above it.  The slot of the callable may be
 * replaced (by the self of a bound method); the caller pops everything from
 * the slot up afterwards.  New reference or null. */
KvObject *kv_call_from_stack(KvObject **callable, int na, int nk);

/* The CALL instruction for a built-in function without KV_METH_VARARGS,
 * with no keywords and at most one positional argument (na is 0 or 1).
 * New reference or null. */
KvObject *kv_call_builtin_from_stack(KvObject *func, KvObject **args, int na);

/* The CALL instruction for a built-in function with KV_METH_VARARGS and no
 * keywords: the general call of the function with a tuple of the na
 * positional arguments.  New reference or null. */
KvObject *kv_call_builtin_tuple_from_stack(KvObject *func, KvObject **args, int na);

/* RAISE_N with up to three operands (null when absent); takes over the
 * references.  Returns UNWIND_EXCEPTION or UNWIND_RERAISE with the error
 * set. */
int kv_raise(KvObject *type, KvObject *value, KvObject *traceback);

/* Statement helpers: 0 or -1 (object results: new reference or null). */
int kv_print_echo(KvFrameObject *f, KvObject *v);
int kv_print_item(KvObject *v);
int kv_print_line_end(void);
int kv_exec_statement(KvFrameObject *f, KvObject *program, KvObject *globals, KvObject *locals);
/* The from-list comes from the IMPORT_MEMBER instructions that follow at
 * next (up to end). */
KvObject *kv_import_module(KvFrameObject *f, KvObject *name, const unsigned char *next,
                           const unsigned char *end);
int kv_import_member(KvFrameObject *f, KvObject *module, KvObject *name);
KvObject *kv_build_class(KvObject *name, KvObject *bases, KvObject *dict);

/* ---- the translated instruction stream ------------------------------------
 *
 * Before a code object first runs, its instruction bytes are translated once
 * into an array of cells, one per byte offset, cached in the code object.
 * Cell i describes the instruction that starts at offset i: its opcode, its
 * decoded argument and, for computed-goto dispatch, the address of its
 * handler.  Since cells keep the byte offsets, jumps, block handlers and the
 * frame's last-instruction offset mean the same in both forms, and the
 * translation is never seen outside the loop (never marshalled).
 *
 * Where the bytes hold one of a few common sequences (a comparison and its
 * branch, a binary operation with its operands and its store, a load and a
 * return, a call with positional arguments), the cell of
 * the sequence's first instruction names a fused operation instead, which
 * performs the whole sequence on its fast path and otherwise runs the
 * first instruction's plain form; the cells behind it keep their plain
 * forms, so a jump into the middle of a sequence runs it one instruction at
 * a time. */

/* The fused operations: the two operand sources of a binary operation (S:
 * on the stack, F: a fast local, C: a constant) and ST when the result goes
 * to a fast local. */
#define KV_FUSED_BINARY(X, op)                                                                     \
    X(op##_S_ST)                                                                                   \
    X(op##_FF)                                                                                     \
    X(op##_FF_ST) X(op##_FC) X(op##_FC_ST) X(op##_SF) X(op##_SF_ST) X(op##_SC) X(op##_SC_ST)
#define KV_FUSED_LIST(X)                                                                           \
    X(FUSED_CMPJ_S)                                                                                \
    X(FUSED_CMPJ_FF)                                                                               \
    X(FUSED_CMPJ_FC)                                                                               \
    X(FUSED_TESTJ_F)                                                                               \
    X(FUSED_TESTJ_C)                                                                               \
    X(FUSED_TESTJ_S)                                                                               \
    X(FUSED_FOR_ST)                                                                                \
    X(FUSED_FAST_ATTR)                                                                             \
    X(FUSED_FAST_ATTR_STORE)                                                                       \
    X(FUSED_LINE2)                                                                                 \
    X(FUSED_CALL_POS)                                                                              \
    X(FUSED_RETURN_FAST)                                                                           \
    X(FUSED_RETURN_CONST)                                                                          \
    KV_FUSED_BINARY(X, FUSED_ADD)                                                                  \
    KV_FUSED_BINARY(X, FUSED_SUB)                                                                  \
    KV_FUSED_BINARY(X, FUSED_MUL)                                                                  \
    KV_FUSED_BINARY(X, FUSED_DIV)                                                                  \
    KV_FUSED_BINARY(X, FUSED_MOD)                                                                  \
    KV_FUSED_BINARY(X, FUSED_AND)                                                                  \
    KV_FUSED_BINARY(X, FUSED_OR)                                                                   \
    KV_FUSED_BINARY(X, FUSED_XOR)

enum KvFusedOp {
    KV_FUSED_FIRST = 256,
    KV_FUSED_BEFORE_FIRST = KV_FUSED_FIRST - 1,
#define KV_FUSED_ENUM(name) name,
    KV_FUSED_LIST(KV_FUSED_ENUM)
#undef KV_FUSED_ENUM
        KV_OPERATION_COUNT
};

/* 16 bytes, so that an offset is a shift away from a cell's address. */
struct KvCell {
    union {
        const void *handler; /* computed-goto dispatch: set last */
        uint16_t operation;  /* the opcode, or a KvFusedOp */
    };
    uint16_t arg;      /* the instruction's argument (0 without one) */
    uint16_t x;        /* fused: the second operand's index */
    uint16_t y;        /* fused: the store slot or the branch target; a name
                        * load or store: where the name was found last */
    unsigned char op;  /* the opcode byte */
    unsigned char aux; /* fused comparison: its code */
};
static_assert(sizeof(KvCell) == 16, "a cell is 16 bytes");

/* Translates a checked code object (co->translation stays null before);
 * handlers maps every operation to its handler, and KV_OPERATION_COUNT +
 * operation to the handler of a LINE_NUMBER followed by that operation, or
 * is null for switch dispatch.  0, or -1 with MemoryError. */
int kv_translate_code(KvCodeObject *co, const void *const *handlers);

#endif
