/* The LL(1) parser.
 *
 * A step looks up the token's label in the accelerator of the top state:
 * either a shift to a next state, or the entry into a nonterminal whose
 * first set holds the label (push and look again).  A state with no move
 * that accepts completes its nonterminal (pop and look again).  The stack is
 * a fixed array that grows downward; `top` points at the entry in use. */
#include "frontend/parser.h"

#include <stdio.h>
#include <stdlib.h>

#include "kavra/object.h"

[[noreturn]] static void assertion_failed(void) {
    fputs("Assertion failed\n", stdout);
    fflush(stdout);
    abort();
}

static inline bool stack_empty(const KvParser *p) {
    return p->top == &p->stack[KV_PARSER_STACK_MAX];
}

static bool stack_push(KvParser *p, const KvDfa *d, KvNode *parent) {
    if (p->top == &p->stack[0]) {
        fputs("s_push: parser stack overflow\n", stderr);
        return false;
    }
    KvStackEntry *top = --p->top;
    top->dfa = d;
    top->parent = parent;
    top->state = 0;
    return true;
}

static inline void stack_pop(KvParser *p) {
    p->top++;
}

KvParser *KvParser_Create(KvGrammar *g, int start) {
    if (!g->accelerated) KvGrammar_BuildAccelerators(g);
    KvParser *p = (KvParser *)kv_malloc(sizeof(KvParser));
    if (!p) return nullptr;
    p->grammar = g;
    p->tree = KvTree_NewNode(start);
    if (!p->tree) {
        kv_free(p);
        return nullptr;
    }
    p->top = &p->stack[KV_PARSER_STACK_MAX];
    stack_push(p, KvGrammar_Dfa(g, start), p->tree);
    return p;
}

void KvParser_Destroy(KvParser *p) {
    if (!p) return;
    KvTree_Free(p->tree);
    kv_free(p);
}

KvNode *KvParser_TakeTree(KvParser *p) {
    KvNode *t = p->tree;
    p->tree = nullptr;
    return t;
}

static int shift(KvParser *p, int type, char *text, int next, int line) {
    if (stack_empty(p)) assertion_failed();
    if (!KvTree_AddChild(p->top->parent, type, text, line)) {
        fputs("shift: no mem in addchild\n", stderr);
        return PE_NOMEM;
    }
    p->top->state = next;
    return PE_OK;
}

static int push(KvParser *p, int type, const KvDfa *d, int next, int line) {
    if (stack_empty(p)) assertion_failed();
    KvNode *child = KvTree_AddChild(p->top->parent, type, nullptr, line);
    if (!child) {
        fputs("push: no mem in addchild\n", stderr);
        return PE_NOMEM;
    }
    p->top->state = next;
    return stack_push(p, d, child) ? PE_OK : PE_NOMEM;
}

int KvParser_Feed(KvParser *p, int type, char *text, int line) {
    int ilabel = KvGrammar_Classify(p->grammar, type, text);
    if (ilabel < 0) return PE_SYNTAX;
    if (stack_empty(p)) return PE_SYNTAX;

    for (;;) {
        const KvDfa *d = p->top->dfa;
        const KvState *s = &d->states[p->top->state];
        if (ilabel >= s->accel_lower && ilabel < s->accel_upper) {
            int x = s->accel[ilabel - s->accel_lower];
            if (x != -1) {
                if (x & 0x80) {
                    int nt = (x >> 8) + KV_NT_OFFSET;
                    const KvDfa *d1 = KvGrammar_Dfa(p->grammar, nt);
                    int err = push(p, nt, d1, x & 0x7F, line);
                    if (err != PE_OK) return err;
                    continue;
                }
                int err = shift(p, type, text, x, line);
                if (err != PE_OK) return err;
                /* Pop every finished automaton that nothing can follow. */
                for (;;) {
                    const KvState *t = &p->top->dfa->states[p->top->state];
                    if (!(t->accept && t->arc_count == 1)) break;
                    stack_pop(p);
                    if (stack_empty(p)) return PE_DONE;
                }
                return PE_OK;
            }
        }
        if (s->accept) {
            stack_pop(p);
            if (stack_empty(p)) return PE_SYNTAX;
            continue;
        }
        return PE_SYNTAX;
    }
}
