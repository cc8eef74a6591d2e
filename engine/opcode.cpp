/* Names and stack effects of the instructions, generated from the one list. */
#include "kavra/opcode.h"

// The cases come from KV_OPCODE_LIST, so two entries sharing a number would not compile. Null
// marks an unlisted number, and kv_opcode_valid relies on that.
const char *kv_opcode_name(int op) {
    switch (op) {
#define KV_OPCODE_NAME(name, number, pops, pushes)                                                 \
    case number: return #name;
        KV_OPCODE_LIST(KV_OPCODE_NAME)
#undef KV_OPCODE_NAME
    }
    return nullptr;
}

// An entry with 2 pops and 1 push yields -1.
int kv_opcode_stack_effect(int op, int arg) {
    switch (op) {
#define KV_OPCODE_EFFECT(name, number, pops, pushes)                                               \
    case number: return (pushes) - (pops);
        KV_OPCODE_LIST(KV_OPCODE_EFFECT)
#undef KV_OPCODE_EFFECT
    }
    return 0;
}

int kv_opcode_valid(int op) {
    return kv_opcode_name(op) != nullptr;
}
