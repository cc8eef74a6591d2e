// Fuzz target: the parse driver on arbitrary bytes.
//
// The first byte picks the start symbol, the source (string, stream or
// console) and the tab-check flags; the rest is the program text.  Every
// parse must end in a tree or a clean error record.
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

void check(KvNode *tree, const KvParseError &err, int start) {
    if (tree) {
        if (tree->type != start || err.code != PE_DONE || err.text) abort();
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

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size == 0) return 0;
    uint8_t mode = data[0];
    data++;
    size--;
    static const int starts[] = {file_input, single_input, eval_input, file_input};
    int start = starts[mode & 3];
    flag_tab_check = (mode >> 4) & 3;
    flag_verbose = (mode >> 6) & 1;
    KvParseError err;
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
    flag_tab_check = 0;
    flag_verbose = 0;
    return 0;
}
