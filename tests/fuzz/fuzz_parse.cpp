// Fuzz target: the parse driver on arbitrary bytes.
//
// The first byte picks the start symbol, the source (string, stream or
// console), the tab-check flags and whether the next byte numbers an
// allocation to fail; the rest is the program text.  Every parse must end in
// a tree or a clean error record.
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "kavra/console.h"
#include "kavra/flags.h"
#include "kavra/grammar.h"
#include "kavra/node.h"
#include "kavra/object.h"
#include "kavra/parse.h"

namespace {

const uint8_t *console_data;
size_t console_size;

// Hands out the console input one line at a time.
char *console_reader(const char *) {
    size_t n = 0;
    while (n < console_size && console_data[n] != '\n')
        n++;
    if (n < console_size) n++;
    char *p = (char *)kv_malloc(n + 1);
    if (!p) return nullptr;
    memcpy(p, console_data, n);
    p[n] = '\0';
    console_data += n;
    console_size -= n;
    return p;
}

// Tokens carry a text and no children; nonterminals children and no text.
void check_node(const KvNode *n) {
    if (KV_IS_TERMINAL(n->type)) {
        if (!n->text || n->child_count != 0 || n->type >= N_TOKENS) abort();
        return;
    }
    if (n->text || n->child_count < 1) abort();
    KvGrammar_Dfa(&kv_grammar, n->type);
    for (int i = 0; i < n->child_count; i++) {
        if (n->children[i].line < n->line) abort();
        check_node(&n->children[i]);
    }
}

void check(KvNode *tree, const KvParseError &err, int start) {
    if (tree) {
        if (tree->type != start || err.code != PE_DONE || err.text) abort();
        if (tree->child_count) check_node(tree);
        KvTree_Free(tree);
        return;
    }
    switch (err.code) {
    case PE_EOF:
    case PE_INTERRUPT:
    case PE_TOKEN:
    case PE_SYNTAX:
    case PE_NOMEM:
    case PE_TABSPACE: break;
    default: abort();
    }
    if (err.offset < 0 || err.line < 0) abort();
    kv_free(err.text);
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    // Built once here, so that a failed allocation cannot hit the builder
    // (which ends the process by design).
    KvGrammar_BuildAccelerators(&kv_grammar);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size == 0) return 0;
    uint8_t mode = data[0];
    data++;
    size--;
    static const int starts[] = {file_input, single_input, eval_input, file_input};
    int start = starts[mode & 3];
    flag_tab_check = (mode >> 4) & 3;
    flag_verbose = (mode >> 6) & 1;
    long fail_at = 0;
    if (mode & 0x80) {
        if (size == 0) return 0;
        fail_at = data[0] + 1;
        data++;
        size--;
    }
    KvParseError err;
    kv_debug_fail_allocation = fail_at;
    switch ((mode >> 2) & 3) {
    case 0:
    case 3: {
        char *text = (char *)malloc(size + 1);
        memcpy(text, data, size);
        text[size] = '\0';
        check(KvParse_String(text, start, &err), err, start);
        free(text);
        break;
    }
    case 1: {
        FILE *fp = fmemopen((void *)data, size, "r");
        if (!fp) return 0;
        check(KvParse_File(fp, "fuzz.kv", start, nullptr, nullptr, &err), err, start);
        fclose(fp);
        break;
    }
    case 2: {
        console_data = data;
        console_size = size;
        kv_console_reader = console_reader;
        check(KvParse_File(stdin, "<stdin>", start, ">>> ", "... ", &err), err, start);
        break;
    }
    }
    kv_debug_fail_allocation = 0;
    flag_tab_check = 0;
    flag_verbose = 0;
    return 0;
}
