/* The translation of a checked instruction stream into the loop's cells.
 *
 * Every byte offset gets the cell of the instruction that would start there,
 * so that any path the check accepted, including one that enters an
 * instruction's argument bytes, finds its plain form.  Fused operations are
 * chosen along the linear decode from offset 0, which is how the compiler
 * lays out code: a fused cell only ever describes the instructions that
 * follow it in the bytes, whatever path reaches it.  A sequence is fused only
 * when every instruction of it lies inside the code, and a comparison's
 * branch only when its target is inside the code too. */
#include <string.h>

#include "engine/engine.h"

namespace {

/* The fused operation for a binary opcode with the given operand pattern
 * (the index into KV_FUSED_BINARY), or 0 for an opcode without fused
 * forms. */
enum Pattern { S_ST, FF, FF_ST, FC, FC_ST, SF, SF_ST, SC, SC_ST };

int fused_binary(int op, Pattern p) {
    int base;
    switch (op) {
    case BIN_ADD: base = FUSED_ADD_S_ST; break;
    case BIN_SUB: base = FUSED_SUB_S_ST; break;
    case BIN_MUL: base = FUSED_MUL_S_ST; break;
    case BIN_DIV: base = FUSED_DIV_S_ST; break;
    case BIN_MOD: base = FUSED_MOD_S_ST; break;
    case BIN_AND: base = FUSED_AND_S_ST; break;
    case BIN_OR: base = FUSED_OR_S_ST; break;
    case BIN_XOR: base = FUSED_XOR_S_ST; break;
    default: return 0;
    }
    return base + (int)p;
}

class Translator {
  public:
    Translator(KvCodeObject *co, KvCell *cells)
        : code_((const unsigned char *)KV_STRING_TEXT(co->co_code)),
          len_(KV_STRING_SIZE(co->co_code)), cells_(cells) {}

    void plain();
    void fuse();

  private:
    /* The opcode at offset o, or 0 (no instruction) outside the code. */
    int op_at(int o) const { return o >= 0 && o < len_ ? code_[o] : 0; }
    int arg_at(int o) const { return cells_[o].arg; }
    /* Whether an instruction of the given opcode at o lies inside the code. */
    bool fits(int o) const { return o + (KV_HAS_ARG(op_at(o)) ? 3 : 1) <= len_; }
    bool is(int o, int op) const { return op_at(o) == op && fits(o); }
    void set(int o, int operation) { cells_[o].operation = (uint16_t)operation; }
    bool compare_branch(int o, int at);
    bool test_branch(int o, int at);
    bool binary(int o, int at, Pattern no_store, Pattern store);

    const unsigned char *code_;
    int len_;
    KvCell *cells_;
};

void Translator::plain() {
    for (int o = 0; o < len_; o++) {
        KvCell &c = cells_[o];
        memset(&c, 0, sizeof c);
        c.op = code_[o];
        c.operation = c.op;
        if (KV_HAS_ARG(c.op) && o + 3 <= len_)
            c.arg = (uint16_t)(code_[o + 1] | (code_[o + 2] << 8));
    }
}

/* COMPARE at `at`, then JUMP_REL_IF_FALSE to a STACK_POP and STACK_POP:
 * the head at o takes the comparison code and the offset behind the target's
 * STACK_POP. */
bool Translator::compare_branch(int o, int at) {
    if (!is(at, COMPARE) || !is(at + 3, JUMP_REL_IF_FALSE) || !is(at + 6, STACK_POP)) return false;
    int code = arg_at(at);
    if (code > CMP_GE && code != CMP_IS && code != CMP_IS_NOT) return false;
    int target = at + 6 + arg_at(at + 3);
    if (!is(target, STACK_POP) || target + 1 > 0xFFFF) return false;
    cells_[o].aux = (unsigned char)code;
    cells_[o].y = (uint16_t)(target + 1);
    return true;
}

/* JUMP_REL_IF_FALSE at `at` to a STACK_POP, then STACK_POP: the head at o
 * takes the offset behind the target's STACK_POP. */
bool Translator::test_branch(int o, int at) {
    if (!is(at, JUMP_REL_IF_FALSE) || !is(at + 3, STACK_POP)) return false;
    int target = at + 3 + arg_at(at);
    if (!is(target, STACK_POP) || target + 1 > 0xFFFF) return false;
    cells_[o].y = (uint16_t)(target + 1);
    return true;
}

/* A binary opcode at `at`, perhaps followed by FAST_STORE. */
bool Translator::binary(int o, int at, Pattern no_store, Pattern store) {
    int op = op_at(at);
    if (fused_binary(op, no_store) == 0) return false;
    if (is(at + 1, FAST_STORE)) {
        set(o, fused_binary(op, store));
        cells_[o].y = (uint16_t)arg_at(at + 1);
    } else {
        set(o, fused_binary(op, no_store));
    }
    return true;
}

void Translator::fuse() {
    for (int o = 0; o < len_;) {
        int op = code_[o];
        int size = KV_HAS_ARG(op) ? 3 : 1;
        if (o + size > len_) break;
        KvCell &c = cells_[o];
        switch (op) {
        case FAST_LOAD: {
            int second = op_at(o + 3);
            if ((second == FAST_LOAD || second == CONST_LOAD) && fits(o + 3)) {
                c.x = (uint16_t)arg_at(o + 3);
                bool fast = second == FAST_LOAD;
                if (compare_branch(o, o + 6))
                    set(o, fast ? FUSED_CMPJ_FF : FUSED_CMPJ_FC);
                else
                    binary(o, o + 6, fast ? FF : FC, fast ? FF_ST : FC_ST);
            } else if (second == ATTR_LOAD && fits(o + 3)) {
                c.x = (uint16_t)arg_at(o + 3);
                set(o, FUSED_FAST_ATTR);
            } else if (second == ATTR_STORE && fits(o + 3)) {
                c.x = (uint16_t)arg_at(o + 3);
                set(o, FUSED_FAST_ATTR_STORE);
            } else if (is(o + 3, FRAME_RETURN)) {
                set(o, FUSED_RETURN_FAST);
            } else if (test_branch(o, o + 3)) {
                set(o, FUSED_TESTJ_F);
            } else {
                binary(o, o + 3, SF, SF_ST);
            }
            break;
        }
        case CONST_LOAD:
            if (is(o + 3, FRAME_RETURN))
                set(o, FUSED_RETURN_CONST);
            else if (test_branch(o, o + 3))
                set(o, FUSED_TESTJ_C);
            else
                binary(o, o + 3, SC, SC_ST);
            break;
        case CALL:
            if (c.arg < 256) set(o, FUSED_CALL_POS);
            break;
        case LINE_NUMBER:
            if (is(o + 3, LINE_NUMBER)) {
                set(o, FUSED_LINE2);
                c.x = (uint16_t)arg_at(o + 3);
            }
            break;
        case COMPARE:
            if (compare_branch(o, o)) set(o, FUSED_CMPJ_S);
            break;
        case JUMP_REL_IF_FALSE:
            if (test_branch(o, o)) set(o, FUSED_TESTJ_S);
            break;
        case FOR_NEXT:
            if (is(o + 3, FAST_STORE)) {
                set(o, FUSED_FOR_ST);
                c.y = (uint16_t)arg_at(o + 3);
            }
            break;
        default:
            if (is(o + 1, FAST_STORE) && fused_binary(op, S_ST) != 0) {
                set(o, fused_binary(op, S_ST));
                c.y = (uint16_t)arg_at(o + 1);
            }
            break;
        }
        o += size;
    }
}

} // namespace

int kv_translate_code(KvCodeObject *co, const void *const *handlers) {
    int len = KV_STRING_SIZE(co->co_code);
    auto *cells = (KvCell *)kv_malloc(sizeof(KvCell) * (size_t)(len > 0 ? len : 1));
    if (cells == nullptr) {
        KvErr_OutOfMemory();
        return -1;
    }
    Translator t(co, cells);
    t.plain();
    t.fuse();
    /* The handler overwrites the operation, so the one behind a cell is still
     * there to be read when the cell gets its handler.  A plain LINE_NUMBER
     * with an instruction behind it gets the handler that goes straight on
     * to that instruction's (see the loop). */
    if (handlers != nullptr)
        for (int o = 0; o < len; o++) {
            int operation = cells[o].operation;
            if (operation == LINE_NUMBER && o + 3 < len)
                operation = KV_OPERATION_COUNT + cells[o + 3].operation;
            cells[o].handler = handlers[operation];
        }
    co->translation = cells;
    return 0;
}
