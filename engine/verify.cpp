/* The instruction-stream check.
 *
 * Code objects can come from outside the compiler (marshal data, new.code)
 * with arbitrary bytes, while the evaluation loop trusts its code: it does
 * not bounds-check the value stack, the table indexes or the instruction
 * pointer.  Before a code object first runs, this walk follows every path
 * from offset 0 and through every handler, and proves that
 *
 * - every instruction lies inside the code, jumps land inside it and no path
 *   runs off its end;
 * - constant, name and slot indexes are inside their tables;
 * - the value stack never grows past co_stacksize and never shrinks below
 *   the level of the innermost block (so never below its base);
 * - the block stack never overflows or underflows;
 * - every offset is reached with one stack shape, whichever path leads to it.
 *
 * The stack shape is a list of floors, one per open block, each remembering
 * how far above the previous floor it begins, and the depth above the
 * innermost floor.  A finally handler is entered by unwinding with one, two
 * or three entries (the reason; the return value and the reason; the
 * exception triple) and by falling into it with one (None).  Its shape is a
 * pseudo-floor that holds everything up to and including the top entry, with
 * up to two more hidden entries counted against the stack size; FINALLY_END
 * on an empty pseudo-floor removes it.  The extra entries FINALLY_END pops
 * when it re-raises or returns are checked by the loop itself against the
 * innermost block. */
#include <string.h>

#include <vector>

#include "engine/engine.h"

namespace {

/* Floor kind of the region a finally handler runs above. */
constexpr int kPseudoFloor = 0;
/* A finally handler may hold two entries below its top one. */
constexpr int kFinallyHidden = 2;
/* Larger slot counts than this are not a code object the compiler or the
 * marshal format could make. */
constexpr int kMaxSlots = 0xFFFF;

struct Floor {
    int kind; /* BLOCK_LOOP, BLOCK_EXCEPT, BLOCK_FINALLY or kPseudoFloor */
    int handler;
    int rel; /* depth above the previous floor at which this floor begins */
    bool operator==(const Floor &o) const {
        return kind == o.kind && handler == o.handler && rel == o.rel;
    }
};

struct Shape {
    std::vector<Floor> floors;
    int rel = 0;       /* depth above the innermost floor */
    int floor_max = 0; /* largest absolute depth of the innermost floor */
    int blocks = 0;    /* real blocks among the floors */
    bool seen = false;
    bool operator==(const Shape &o) const { return floors == o.floors && rel == o.rel; }
};

int floor_size(const Floor &fl) {
    return fl.rel + (fl.kind == kPseudoFloor ? kFinallyHidden : 0);
}

class Verifier {
  public:
    explicit Verifier(KvCodeObject *co)
        : co_(co), code_((const unsigned char *)KV_STRING_TEXT(co->co_code)),
          len_(KV_STRING_SIZE(co->co_code)), shapes_((size_t)len_), finally_target_((size_t)len_),
          finally_ends_((size_t)len_) {}

    int run();
    /* The bitmap of FINALLY_END offsets that end a finally clause, or null
     * when there are none; false after running out of memory. */
    bool finally_end_bits(unsigned char **bits);

  private:
    int fail(const char *what, int offset) {
        KvErr_RaiseFormatted(KvExc_SystemError, "bad code object: %.100s at offset %d", what,
                             offset);
        return -1;
    }
    void scan_finally_targets();
    int reach(int offset, Shape s, int from);
    int step(int offset);
    int check_index(int op, int arg, int offset);
    int push_floor(Shape &s, Floor fl, int offset);

    KvCodeObject *co_;
    const unsigned char *code_;
    int len_;
    std::vector<Shape> shapes_;
    std::vector<char> finally_target_;
    std::vector<char> finally_ends_;
    std::vector<int> work_;
};

/* The handler offsets of the BLOCK_FINALLY instructions, in a linear decode
 * of the stream (which is how the compiler lays code out): a path that falls
 * into one of them gets the handler's shape. */
void Verifier::scan_finally_targets() {
    for (int i = 0; i < len_;) {
        int op = code_[i];
        if (!KV_HAS_ARG(op)) {
            i++;
            continue;
        }
        if (i + 3 > len_) break;
        int arg = code_[i + 1] | (code_[i + 2] << 8);
        i += 3;
        if (op == BLOCK_FINALLY && i + arg < len_) finally_target_[(size_t)(i + arg)] = 1;
    }
}

int Verifier::push_floor(Shape &s, Floor fl, int offset) {
    if (fl.kind != kPseudoFloor) {
        if (s.blocks >= KV_MAX_BLOCKS) return fail("block stack overflow", offset);
        s.blocks++;
    }
    s.floor_max += floor_size(fl);
    s.floors.push_back(fl);
    s.rel = 0;
    return 0;
}

int Verifier::reach(int offset, Shape s, int from) {
    if (offset < 0 || offset >= len_) {
        return fail(offset == len_ ? "execution runs past the end of the code"
                                   : "jump outside the code",
                    from);
    }
    if (finally_target_[(size_t)offset] &&
        (s.floors.empty() || s.floors.back().kind != kPseudoFloor || s.rel != 0)) {
        /* Falling into a finally handler: the entry on top is its reason. */
        if (s.rel < 1) return fail("value stack underflow", from);
        Floor fl{kPseudoFloor, offset, s.rel};
        if (push_floor(s, fl, from) < 0) return -1;
    }
    if (s.floor_max + s.rel > co_->co_stacksize) return fail("value stack overflow", from);
    Shape &known = shapes_[(size_t)offset];
    if (known.seen) {
        if (!(known == s)) return fail("inconsistent stack at a jump target", offset);
        return 0;
    }
    known = std::move(s);
    known.seen = true;
    work_.push_back(offset);
    return 0;
}

int Verifier::check_index(int op, int arg, int offset) {
    switch (op) {
    case CONST_LOAD:
        if (arg >= KV_SIZE(co_->co_consts)) return fail("constant index out of range", offset);
        return 0;
    case NAME_STORE:
    case NAME_DELETE:
    case ATTR_STORE:
    case ATTR_DELETE:
    case GLOBAL_STORE:
    case GLOBAL_DELETE:
    case NAME_LOAD:
    case ATTR_LOAD:
    case IMPORT_MODULE:
    case IMPORT_MEMBER:
    case GLOBAL_LOAD:
        if (arg >= KV_SIZE(co_->co_names)) return fail("name index out of range", offset);
        return 0;
    case FAST_LOAD:
    case FAST_STORE:
    case FAST_DELETE:
        if (arg >= co_->co_nlocals || arg >= KV_SIZE(co_->co_varnames))
            return fail("local slot out of range", offset);
        return 0;
    default: return 0;
    }
}

/* Pops and pushes of an instruction on the path that falls through. */
void stack_effect(int op, int arg, int *pops, int *pushes) {
    switch (op) {
#define KV_OPCODE_EFFECT(name, number, npops, npushes)                                             \
    case number:                                                                                   \
        *pops = (npops);                                                                           \
        *pushes = (npushes);                                                                       \
        break;
        KV_OPCODE_LIST(KV_OPCODE_EFFECT)
#undef KV_OPCODE_EFFECT
    default: *pops = *pushes = 0;
    }
    /* The loop pops what it reads, whatever the argument says. */
    if (op == SLICE_BUILD) *pops = arg == 3 ? 3 : 2;
    if (op == RAISE_N && arg > 3) *pops = 0;
}

int Verifier::step(int offset) {
    Shape s = shapes_[(size_t)offset];
    int op = code_[offset];
    int size = KV_HAS_ARG(op) ? 3 : 1;
    if (offset + size > len_) return fail("instruction runs past the end of the code", offset);
    int arg = size == 3 ? code_[offset + 1] | (code_[offset + 2] << 8) : 0;
    int next = offset + size;
    /* An unknown opcode fails when it runs; nothing follows it. */
    if (!kv_opcode_valid(op)) return 0;
    if (check_index(op, arg, offset) < 0) return -1;

    switch (op) {
    case BLOCK_LOOP:
    case BLOCK_EXCEPT:
    case BLOCK_FINALLY: {
        int handler = next + arg;
        Shape at_handler = s;
        if (op == BLOCK_EXCEPT) at_handler.rel += 3;
        if (op == BLOCK_FINALLY) {
            at_handler.rel += 1;
            if (push_floor(at_handler, Floor{kPseudoFloor, handler, at_handler.rel}, offset) < 0)
                return -1;
        }
        if (reach(handler, std::move(at_handler), offset) < 0) return -1;
        if (push_floor(s, Floor{op, handler, s.rel}, offset) < 0) return -1;
        return reach(next, std::move(s), offset);
    }
    case BLOCK_POP: {
        if (s.floors.empty() || s.floors.back().kind == kPseudoFloor)
            return fail("block stack underflow", offset);
        Floor fl = s.floors.back();
        s.floors.pop_back();
        s.blocks--;
        s.floor_max -= floor_size(fl);
        s.rel = fl.rel;
        return reach(next, std::move(s), offset);
    }
    case FINALLY_END: {
        /* Anywhere but at the end of a finally clause the entry on top is
         * an exception type or a reason, so the loop never goes on. */
        if (s.rel >= 1) return 0;
        if (s.floors.empty() || s.floors.back().kind != kPseudoFloor)
            return fail("value stack underflow", offset);
        Floor fl = s.floors.back();
        s.floors.pop_back();
        s.floor_max -= floor_size(fl);
        s.rel = fl.rel - 1;
        finally_ends_[(size_t)offset] = 1;
        return reach(next, std::move(s), offset);
    }
    default: break;
    }

    int pops, pushes;
    stack_effect(op, arg, &pops, &pushes);
    if (s.rel < pops) return fail("value stack underflow", offset);
    s.rel -= pops;
    switch (op) {
    case FRAME_RETURN:
    case LOOP_BREAK:
    case RAISE_N:
        /* Unwinding goes to handlers whose shapes the block setups gave. */
        return 0;
    case JUMP_REL: return reach(next + arg, std::move(s), offset);
    case JUMP_ABS: return reach(arg, std::move(s), offset);
    case FOR_NEXT:
        if (reach(next + arg, s, offset) < 0) return -1;
        s.rel += pushes;
        return reach(next, std::move(s), offset);
    case JUMP_REL_IF_FALSE:
    case JUMP_REL_IF_TRUE:
        s.rel += pushes;
        if (reach(next + arg, s, offset) < 0) return -1;
        return reach(next, std::move(s), offset);
    default: s.rel += pushes; return reach(next, std::move(s), offset);
    }
}

int Verifier::run() {
    scan_finally_targets();
    if (reach(0, Shape{}, 0) < 0) return -1;
    while (!work_.empty()) {
        int offset = work_.back();
        work_.pop_back();
        if (step(offset) < 0) return -1;
    }
    return 0;
}

bool Verifier::finally_end_bits(unsigned char **bits) {
    *bits = nullptr;
    bool any = false;
    for (char c : finally_ends_)
        any = any || c;
    if (!any) return true;
    auto *b = (unsigned char *)kv_malloc((size_t)len_ / 8 + 1);
    if (b == nullptr) return false;
    memset(b, 0, (size_t)len_ / 8 + 1);
    for (int i = 0; i < len_; i++)
        if (finally_ends_[(size_t)i]) b[i >> 3] |= (unsigned char)(1u << (i & 7));
    *bits = b;
    return true;
}

int fail_header(const char *what) {
    KvErr_RaiseFormatted(KvExc_SystemError, "bad code object: %.200s", what);
    return -1;
}

} // namespace

int kv_verify_code(KvCodeObject *co) {
    if (!KvString_Check(co->co_code)) return fail_header("instruction stream is not a string");
    if (co->co_stacksize < 0 || co->co_stacksize > kMaxSlots || co->co_nlocals > kMaxSlots)
        return fail_header("slot counts out of range");
    int stars =
        ((co->co_flags & FLAG_STAR_ARGS) ? 1 : 0) + ((co->co_flags & FLAG_STAR_KEYWORDS) ? 1 : 0);
    if (co->co_argcount + stars > co->co_nlocals || co->co_argcount > KV_SIZE(co->co_varnames))
        return fail_header("parameters do not fit the local slots");
    Verifier v(co);
    if (v.run() < 0) return -1;
    unsigned char *bits;
    if (!v.finally_end_bits(&bits)) {
        KvErr_OutOfMemory();
        return -1;
    }
    kv_free(co->finally_ends);
    co->finally_ends = bits;
    co->exact_arity = (co->co_flags & (FLAG_STAR_ARGS | FLAG_STAR_KEYWORDS)) ? -1 : co->co_argcount;
    co->verified = 1;
    return 0;
}
