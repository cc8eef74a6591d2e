/* Lookups generated with the grammar tables (tools/grammar_gen.cpp): the
 * label of each token type and the keyword labels sorted by text. */
#ifndef KAVRA_FRONTEND_GRAMMAR_TABLES_H
#define KAVRA_FRONTEND_GRAMMAR_TABLES_H

#include "kavra/grammar.h"

struct KvKeywordLabel {
    const char *text;
    short label;
};

/* For each token type the first label of that type without a keyword text,
 * or -1. */
extern const short kv_grammar_token_labels[N_TOKENS];
extern const KvKeywordLabel kv_grammar_keywords[];
extern const int kv_grammar_keyword_count;

#endif
