/* The grammar's run-time side: finding automata, classifying tokens, and the
 * accelerators that turn each parser step into one table lookup.
 *
 * The tables themselves are generated (tools/grammar_gen.cpp).  Only the
 * accelerator fields of the states change at run time: built once, on the
 * first parser creation, and freed at shutdown; each state's table is a
 * kv_malloc block owned by the state. */
#include "kavra/grammar.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "frontend/grammar_tables.h"
#include "kavra/object.h"

// Flushes by hand because abort() need not write out buffered stdio output, and the message would
// be lost.
[[noreturn]] static void assertion_failed(void) {
    fputs("Assertion failed\n", stdout);
    fflush(stdout);
    abort();
}

// Nonterminal types index the automata directly after subtracting KV_NT_OFFSET. The second check
// catches a table whose order does not match its numbering; either failure aborts, so callers
// never get null.
const KvDfa *KvGrammar_Dfa(const KvGrammar *g, int type) {
    int index = type - KV_NT_OFFSET;
    if (index < 0 || index >= g->dfa_count) assertion_failed();
    const KvDfa *d = &g->dfas[index];
    if (d->type != type) assertion_failed();
    return d;
}

// Returns a label index, or -1 if the grammar has no label for the token. Keywords are tried
// first, so a NAME that matches none falls through to the plain NAME label.
int KvGrammar_Classify(const KvGrammar *g, int type, const char *text) {
    if (g == &kv_grammar) {
        if (type == NAME && text) {
            // The binary search relies on the keywords being in strcmp order.
            int lo = 0, hi = kv_grammar_keyword_count - 1;
            while (lo <= hi) {
                int mid = (lo + hi) / 2;
                int cmp = strcmp(text, kv_grammar_keywords[mid].text);
                if (cmp == 0) return kv_grammar_keywords[mid].label;
                if (cmp < 0)
                    hi = mid - 1;
                else
                    lo = mid + 1;
            }
        }
        return type >= 0 && type < N_TOKENS ? kv_grammar_token_labels[type] : -1;
    }
    /* Any other grammar: the first matching label in table order. */
    if (type == NAME && text) {
        // Starts at 1 because label 0 is no real token: an arc carrying it marks an accepting
        // state.
        for (int i = 1; i < g->label_count; i++)
            if (g->labels[i].type == NAME && g->labels[i].text &&
                strcmp(g->labels[i].text, text) == 0)
                return i;
    }
    for (int i = 1; i < g->label_count; i++)
        if (g->labels[i].type == type && !g->labels[i].text) return i;
    return -1;
}

// Expands the arcs of one state into scratch, indexed by label, then stores only the used span.
// The caller supplies scratch with room for label_count entries.
static void build_state_accelerator(const KvGrammar *g, KvState *s, short *scratch) {
    int n = g->label_count;
    for (int i = 0; i < n; i++)
        scratch[i] = -1;
    s->accept = 0;
    for (int k = 0; k < s->arc_count; k++) {
        const KvArc *a = &s->arcs[k];
        int label = a->label;
        int next = a->next;
        int type = g->labels[label].type;
        // The target state must fit in seven bits, as 0x80 is the nonterminal flag.
        if (next >= 128) {
            fputs("XXX too many states!\n", stdout);
            continue;
        }
        if (KV_IS_TERMINAL(type)) {
            if (label == 0)
                s->accept = 1;
            else
                scratch[label] = (short)next;
            continue;
        }
        int nt = type - KV_NT_OFFSET;
        // A larger number shifted left by eight would not fit in a positive short.
        if (nt >= 128) {
            fputs("XXX too high nonterminal number!\n", stdout);
            continue;
        }
        const KvDfa *d = KvGrammar_Dfa(g, type);
        for (int i = 0; i < n; i++) {
            if (!KvGrammar_InFirstSet(d, i)) continue;
            if (scratch[i] != -1) fputs("XXX ambiguity!\n", stdout);
            // Nonterminal 3 with next state 5 gives 768 + 128 + 5 = 901; a terminal entry is just
            // the next state, below 128.
            scratch[i] = (short)((nt << 8) | 0x80 | next);
        }
    }
    // With entries only at labels 2 and 4 of 6, lower becomes 2 and upper 5, so label L is found
    // at accel[L - 2] and the gap at 3 stays -1.
    int lower = 0, upper = n;
    while (upper > lower && scratch[upper - 1] == -1)
        upper--;
    while (lower < upper && scratch[lower] == -1)
        lower++;
    s->accel = nullptr;
    s->accel_lower = (short)lower;
    s->accel_upper = (short)upper;
    if (lower == upper) return;
    s->accel = (short *)kv_malloc((size_t)(upper - lower) * sizeof(short));
    if (!s->accel) {
        fputs("no mem to add parser accelerators\n", stderr);
        exit(1);
    }
    memcpy(s->accel, scratch + lower, (size_t)(upper - lower) * sizeof(short));
}

// Expects states without tables, since old accel pointers are overwritten, not freed.
void KvGrammar_BuildAccelerators(KvGrammar *g) {
    short *scratch = (short *)kv_malloc((size_t)g->label_count * sizeof(short));
    if (!scratch) {
        fputs("no mem to add parser accelerators\n", stderr);
        exit(1);
    }
    for (int d = 0; d < g->dfa_count; d++)
        for (int s = 0; s < g->dfas[d].state_count; s++)
            build_state_accelerator(g, &g->dfas[d].states[s], scratch);
    kv_free(scratch);
    g->accelerated = 1;
}

// Leaves accept alone; a rebuild resets it.
void KvGrammar_FreeAccelerators(KvGrammar *g) {
    g->accelerated = 0;
    for (int d = 0; d < g->dfa_count; d++) {
        for (int s = 0; s < g->dfas[d].state_count; s++) {
            KvState *st = &g->dfas[d].states[s];
            kv_free(st->accel);
            st->accel = nullptr;
            st->accel_lower = st->accel_upper = 0;
        }
    }
}
