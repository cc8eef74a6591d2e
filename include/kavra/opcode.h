/* The instruction set: one list from which the evaluation loop's dispatch
 * table, the compiler's names, the disassembler and the stack-depth checks
 * are generated.
 *
 * Each row is X(NAME, number, pops, pushes): pops and pushes are expressions
 * in `arg` (the instruction's argument, 0 for instructions without one) and
 * give the stack effect on the path that falls through.  Opcodes from
 * KV_ARG_THRESHOLD up are followed by a 16-bit argument, low byte first. */
#ifndef KAVRA_OPCODE_H
#define KAVRA_OPCODE_H

/* Defines the instruction numbers and the operand rules that code producing, running or checking
   bytecode must agree on. One row list feeds the enumeration through a helper macro, and any other
   user of the list expands it with its own X. The number alone decides an instruction's width: 89
   stands by itself, while 90 and above bring their two argument bytes. A new instruction therefore
   has to be numbered on the correct side of this threshold. COMPARE takes its argument from a
   second enumeration, and the three functions at the end answer questions about a number known
   only at run time. */
#define KV_ARG_THRESHOLD 90

/* A row's pops and pushes may name `arg`, which is not a macro parameter, so an X that uses them
   needs a variable of that name in scope. It must also put parentheses round each one:
   FUNCTION_BUILD with 2 pops 1 + 2 = 3 and pushes 1, effect -2, but a bare 1 - 1 + (arg) would
   yield +2. CALL packs two counts: 0x0102 means two single values and one two-slot pair, so it
   pops 1 + 2 + 2 = 5. In the SLICE families the bits set in the suffix count the extra operands,
   so forms 1 and 2 pop equally many. */
#define KV_OPCODE_LIST(X)                                                                          \
    X(STACK_POP, 1, 1, 0)                                                                          \
    X(STACK_SWAP, 2, 2, 2)                                                                         \
    X(STACK_ROT3, 3, 3, 3)                                                                         \
    X(STACK_DUP, 4, 1, 2)                                                                          \
    X(UNARY_PLUS, 10, 1, 1)                                                                        \
    X(UNARY_MINUS, 11, 1, 1)                                                                       \
    X(UNARY_NOT, 12, 1, 1)                                                                         \
    X(UNARY_REPR, 13, 1, 1)                                                                        \
    X(UNARY_INVERT, 15, 1, 1)                                                                      \
    X(BIN_POWER, 19, 2, 1)                                                                         \
    X(BIN_MUL, 20, 2, 1)                                                                           \
    X(BIN_DIV, 21, 2, 1)                                                                           \
    X(BIN_MOD, 22, 2, 1)                                                                           \
    X(BIN_ADD, 23, 2, 1)                                                                           \
    X(BIN_SUB, 24, 2, 1)                                                                           \
    X(SUBSCR_LOAD, 25, 2, 1)                                                                       \
    X(SLICE_LOAD_0, 30, 1, 1)                                                                      \
    X(SLICE_LOAD_1, 31, 2, 1)                                                                      \
    X(SLICE_LOAD_2, 32, 2, 1)                                                                      \
    X(SLICE_LOAD_3, 33, 3, 1)                                                                      \
    X(SLICE_STORE_0, 40, 2, 0)                                                                     \
    X(SLICE_STORE_1, 41, 3, 0)                                                                     \
    X(SLICE_STORE_2, 42, 3, 0)                                                                     \
    X(SLICE_STORE_3, 43, 4, 0)                                                                     \
    X(SLICE_DELETE_0, 50, 1, 0)                                                                    \
    X(SLICE_DELETE_1, 51, 2, 0)                                                                    \
    X(SLICE_DELETE_2, 52, 2, 0)                                                                    \
    X(SLICE_DELETE_3, 53, 3, 0)                                                                    \
    X(SUBSCR_STORE, 60, 3, 0)                                                                      \
    X(SUBSCR_DELETE, 61, 2, 0)                                                                     \
    X(BIN_LSHIFT, 62, 2, 1)                                                                        \
    X(BIN_RSHIFT, 63, 2, 1)                                                                        \
    X(BIN_AND, 64, 2, 1)                                                                           \
    X(BIN_XOR, 65, 2, 1)                                                                           \
    X(BIN_OR, 66, 2, 1)                                                                            \
    X(PRINT_ECHO, 70, 1, 0)                                                                        \
    X(PRINT_VALUE, 71, 1, 0)                                                                       \
    X(PRINT_EOL, 72, 0, 0)                                                                         \
    X(LOOP_BREAK, 80, 0, 0)                                                                        \
    X(LOCALS_LOAD, 82, 0, 1)                                                                       \
    X(FRAME_RETURN, 83, 1, 0)                                                                      \
    X(EXEC_RUN, 85, 3, 0)                                                                          \
    X(BLOCK_POP, 87, 0, 0)                                                                         \
    X(FINALLY_END, 88, 1, 0)                                                                       \
    X(CLASS_BUILD, 89, 3, 1)                                                                       \
    X(NAME_STORE, 90, 1, 0)                                                                        \
    X(NAME_DELETE, 91, 0, 0)                                                                       \
    X(UNPACK_TO_TUPLE, 92, 1, arg)                                                                 \
    X(UNPACK_TO_LIST, 93, 1, arg)                                                                  \
    X(ATTR_STORE, 95, 2, 0)                                                                        \
    X(ATTR_DELETE, 96, 1, 0)                                                                       \
    X(GLOBAL_STORE, 97, 1, 0)                                                                      \
    X(GLOBAL_DELETE, 98, 0, 0)                                                                     \
    X(CONST_LOAD, 100, 0, 1)                                                                       \
    X(NAME_LOAD, 101, 0, 1)                                                                        \
    X(TUPLE_BUILD, 102, arg, 1)                                                                    \
    X(LIST_BUILD, 103, arg, 1)                                                                     \
    X(DICT_BUILD, 104, 0, 1)                                                                       \
    X(ATTR_LOAD, 105, 1, 1)                                                                        \
    X(COMPARE, 106, 2, 1)                                                                          \
    X(IMPORT_MODULE, 107, 0, 1)                                                                    \
    X(IMPORT_MEMBER, 108, 1, 1)                                                                    \
    X(JUMP_REL, 110, 0, 0)                                                                         \
    X(JUMP_REL_IF_FALSE, 111, 1, 1)                                                                \
    X(JUMP_REL_IF_TRUE, 112, 1, 1)                                                                 \
    X(JUMP_ABS, 113, 0, 0)                                                                         \
    X(FOR_NEXT, 114, 2, 3)                                                                         \
    X(GLOBAL_LOAD, 116, 0, 1)                                                                      \
    X(BLOCK_LOOP, 120, 0, 0)                                                                       \
    X(BLOCK_EXCEPT, 121, 0, 0)                                                                     \
    X(BLOCK_FINALLY, 122, 0, 0)                                                                    \
    X(FAST_LOAD, 124, 0, 1)                                                                        \
    X(FAST_STORE, 125, 1, 0)                                                                       \
    X(FAST_DELETE, 126, 0, 0)                                                                      \
    X(LINE_NUMBER, 127, 0, 0)                                                                      \
    X(RAISE_N, 130, arg, 0)                                                                        \
    X(CALL, 131, 1 + ((arg)&0xFF) + 2 * (((arg) >> 8) & 0xFF), 1)                                  \
    X(FUNCTION_BUILD, 132, 1 + (arg), 1)                                                           \
    X(SLICE_BUILD, 133, arg, 1)

/* Values come from the rows, not from their position, so rows may be moved without changing any
   instruction, while changing a number breaks bytecode already built with the old one. The
   enumerators are unscoped: short names such as CALL and COMPARE become visible to every file that
   includes this header and must not clash there. */
enum KvOpcode {
/* Pops and pushes are dropped here, which is why the list can expand where no `arg` exists. The
   enumeration accepts two names with the same number without complaint, so a new row's number has
   to be checked against the others by hand. */
#define KV_OPCODE_ENUM(name, number, pops, pushes) name = number,
    /* Each row turns into one enumerator with its own comma, for example `STACK_POP = 1,`. The
       comma left after the last row is legal in an enumerator list. The helper is undefined
       straight afterwards so that its name does not leak to includers. */
    KV_OPCODE_LIST(KV_OPCODE_ENUM)
#undef KV_OPCODE_ENUM
};

/* Purely a range test, not a validity test: 94 has no row, yet the result is true. Code that walks
   bytecode it has not verified needs kv_opcode_valid as well. */
#define KV_HAS_ARG(op) ((op) >= KV_ARG_THRESHOLD)

/* Comparison codes, the argument of COMPARE. */
enum KvCompareCode {
    /* These values are stored in the instruction's argument, so renumbering them changes the
       meaning of existing bytecode. The six ordering codes are laid out so that a code and its
       logical opposite add up to 5: CMP_LT (0) with CMP_GE (5), CMP_LE (1) with CMP_GT (4), CMP_EQ
       (2) with CMP_NE (3). */
    CMP_LT = 0,
    CMP_LE = 1,
    CMP_EQ = 2,
    CMP_NE = 3,
    CMP_GT = 4,
    CMP_GE = 5,
    /* From here to CMP_IS_NOT the opposites are neighbours that differ only in the lowest bit, 6
       with 7 and 8 with 9, so the sum rule of the ordering codes no longer applies. As an encoding
       example, CMP_NOT_IN gives COMPARE the argument bytes 7, 0. */
    CMP_IN = 6,
    CMP_NOT_IN = 7,
    CMP_IS = 8,
    CMP_IS_NOT = 9,
    /* The one code without an opposite in this list. Like the others it takes two operands and
       leaves one result, because the COMPARE row's stack effect does not depend on the argument. */
    CMP_EXC_MATCH = 10,
};

#ifdef __cplusplus
extern "C" {
#endif

/* The name of an opcode, or null for a number that is no instruction. */
const char *kv_opcode_name(int op);
/* The stack effect (pushes - pops) of an instruction on the path that falls
 * through; 0 for a number that is no instruction. */
int kv_opcode_stack_effect(int op, int arg);
/* Whether the number is an instruction at all. */
int kv_opcode_valid(int op);

#ifdef __cplusplus
}
#endif

#endif
