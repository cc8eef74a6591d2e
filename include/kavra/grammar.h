/* The grammar tables: one deterministic automaton per nonterminal over one
 * table of labels.
 *
 * The tables are generated at build time from the grammar's rules
 * (frontend/grammar.txt) and are constant except for the accelerator fields
 * of each state, which KvGrammar_BuildAccelerators fills once per process
 * and KvGrammar_FreeAccelerators releases.  KV_NONTERMINAL_LIST is the list
 * of nonterminals in number order; the generator checks the rules against
 * it, so the numbers below are the numbers in the tables. */
#ifndef KAVRA_GRAMMAR_H
#define KAVRA_GRAMMAR_H

#include "kavra/token.h"

#ifdef __cplusplus
extern "C" {
#endif

#define KV_NONTERMINAL_LIST(X)                                                                     \
    X(single_input)                                                                                \
    X(file_input)                                                                                  \
    X(eval_input)                                                                                  \
    X(funcdef)                                                                                     \
    X(parameters)                                                                                  \
    X(varargslist)                                                                                 \
    X(fpdef)                                                                                       \
    X(fplist)                                                                                      \
    X(stmt)                                                                                        \
    X(simple_stmt)                                                                                 \
    X(small_stmt)                                                                                  \
    X(expr_stmt)                                                                                   \
    X(print_stmt)                                                                                  \
    X(del_stmt)                                                                                    \
    X(pass_stmt)                                                                                   \
    X(flow_stmt)                                                                                   \
    X(break_stmt)                                                                                  \
    X(continue_stmt)                                                                               \
    X(return_stmt)                                                                                 \
    X(raise_stmt)                                                                                  \
    X(import_stmt)                                                                                 \
    X(dotted_name)                                                                                 \
    X(global_stmt)                                                                                 \
    X(exec_stmt)                                                                                   \
    X(assert_stmt)                                                                                 \
    X(compound_stmt)                                                                               \
    X(if_stmt)                                                                                     \
    X(while_stmt)                                                                                  \
    X(for_stmt)                                                                                    \
    X(try_stmt)                                                                                    \
    X(except_clause)                                                                               \
    X(suite)                                                                                       \
    X(test)                                                                                        \
    X(and_test)                                                                                    \
    X(not_test)                                                                                    \
    X(comparison)                                                                                  \
    X(comp_op)                                                                                     \
    X(expr)                                                                                        \
    X(xor_expr)                                                                                    \
    X(and_expr)                                                                                    \
    X(shift_expr)                                                                                  \
    X(arith_expr)                                                                                  \
    X(term)                                                                                        \
    X(factor)                                                                                      \
    X(power)                                                                                       \
    X(atom)                                                                                        \
    X(lambdef)                                                                                     \
    X(trailer)                                                                                     \
    X(subscriptlist)                                                                               \
    X(subscript)                                                                                   \
    X(sliceop)                                                                                     \
    X(exprlist)                                                                                    \
    X(testlist)                                                                                    \
    X(dictmaker)                                                                                   \
    X(classdef)                                                                                    \
    X(arglist)                                                                                     \
    X(argument)

/* The nonterminal numbers: single_input is 256 and the rest follow. */
enum KvNonterminal {
    KV_NONTERMINAL_BEFORE_FIRST = KV_NT_OFFSET - 1,
#define KV_NONTERMINAL_ENUM(name) name,
    KV_NONTERMINAL_LIST(KV_NONTERMINAL_ENUM)
#undef KV_NONTERMINAL_ENUM
        KV_NONTERMINAL_END
};
#define KV_NONTERMINAL_COUNT (KV_NONTERMINAL_END - KV_NT_OFFSET)

/* An arc: a transition on a label to a state.  An arc with label 0 marks its
 * state as accepting and points back to the state itself. */
typedef struct KvArc {
    short label;
    short next;
} KvArc;

/* A state and the accelerator built from its arcs: for every label from
 * accel_lower to accel_upper - 1, the entry is -1 (no move), a next state, or
 * for a nonterminal to enter ((nonterminal - 256) << 8) | 0x80 | next. */
typedef struct KvState {
    short arc_count;
    const KvArc *arcs;
    short accel_lower;
    short accel_upper;
    short *accel;
    short accept;
} KvState;

typedef struct KvDfa {
    short type;
    const char *name;
    short initial;
    short state_count;
    KvState *states;
    /* Bit i of byte i / 8 is set when label i can begin the nonterminal. */
    const unsigned char *first_set;
} KvDfa;

typedef struct KvLabel {
    short type;
    const char *text; /* a keyword's text; "EMPTY" for label 0; else null */
} KvLabel;

typedef struct KvGrammar {
    short dfa_count;
    KvDfa *dfas;
    short label_count;
    const KvLabel *labels;
    short start;
    short accelerated;
} KvGrammar;

/* The grammar of the language. */
extern KvGrammar kv_grammar;

/* The automaton of a nonterminal; aborts on a number the grammar lacks. */
const KvDfa *KvGrammar_Dfa(const KvGrammar *g, int type);
void KvGrammar_BuildAccelerators(KvGrammar *g);
void KvGrammar_FreeAccelerators(KvGrammar *g);

/* The label of a token for the parser: for a NAME the keyword label of that
 * text if any, else the label of the type; -1 when there is none. */
int KvGrammar_Classify(const KvGrammar *g, int type, const char *text);

static inline int KvGrammar_InFirstSet(const KvDfa *d, int label) {
    return (d->first_set[label >> 3] >> (label & 7)) & 1;
}

#ifdef __cplusplus
}
#endif

#endif
