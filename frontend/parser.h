/* The table-driven LL(1) parser: a stack of automata fed one token at a
 * time, building the parse tree as it goes.
 *
 * Each stack entry is an automaton, its current state and the node into
 * which its children are added.  The parent of an entry is a child of the
 * entry below it; a parent's array is only grown once the entries above it
 * are popped, so the node pointers held in the stack stay valid. */
#ifndef KAVRA_FRONTEND_PARSER_H
#define KAVRA_FRONTEND_PARSER_H

#include "kavra/grammar.h"
#include "kavra/node.h"

/* The parser's stack holds this many automata.  Every level of brackets in
 * an expression keeps 14 automata open, so this allows 34 nested pairs of
 * parentheses around a name; deeper input fails cleanly. */
#define KV_PARSER_STACK_MAX 500

struct KvStackEntry {
    int state;
    const KvDfa *dfa;
    KvNode *parent;
};

struct KvParser {
    KvStackEntry *top; /* the top entry; stack + KV_PARSER_STACK_MAX when empty */
    KvStackEntry stack[KV_PARSER_STACK_MAX];
    KvGrammar *grammar;
    KvNode *tree;
};

KvParser *KvParser_Create(KvGrammar *g, int start);
void KvParser_Destroy(KvParser *p);
/* Feeds one token.  On PE_OK and PE_DONE the tree has taken over text;
 * on PE_SYNTAX and PE_NOMEM it is still the caller's. */
int KvParser_Feed(KvParser *p, int type, char *text, int line);
/* Hands the finished tree to the caller (after PE_DONE). */
KvNode *KvParser_TakeTree(KvParser *p);

#endif
