/* The compiler's core: the compiling unit, the emission primitives, names,
 * line numbers, literals, expressions and assignment targets.
 *
 * The compiler walks the parse tree once and appends instructions to the
 * unit's byte string as it goes; there is no intermediate form.  Forward
 * jumps whose target is not known yet form a chain through their own
 * argument bytes (each argument holds the distance back to the previous jump
 * of the chain) and are resolved in one pass when the target is reached.
 *
 * Errors do not stop the walk: com_fail counts them and replaces the error
 * indicator, the walk completes, and a unit with any error yields no code
 * object.  So an emission after an error may write placeholders (index 255);
 * they are never seen.  The tables only grow up to the string limit; a
 * failed growth is counted as an error and the write is dropped, so every
 * offset read back is checked against what was written.
 *
 * Constants and names are interned through side dictionaries, which keeps
 * the whole compilation linear in the size of the tree. */
#include "frontend/compiler.h"

#include <errno.h>
#include <stdlib.h>
#include <string.h>

#include "kavra/kavra.h"
#include "kavra/grammar.h"
#include "kavra/token.h"
#include "objects/ref.h"

using kv::ObjRef;

namespace {

/* ---- small helpers --------------------------------------------------------- */

inline const KvNode *child(const KvNode *n, int i) {
    return &n->children[i];
}

inline int count(const KvNode *n) {
    return n->child_count;
}

// Nodes without text read as "", so strcmp and strlen in the callers never see a null pointer.
inline const char *text_of(const KvNode *n) {
    return n->text != nullptr ? n->text : "";
}

/* Makes room for one more write of `need` bytes at `used` in a table string;
 * false (with the error set) when the table cannot grow.  A table that is at
 * the string limit is kept as it is. */
bool ensure_room(KvObject **table, int used, int need) {
    // A null table is turned away before its size is read, which lets the emitters go on calling
    // after the table is gone.
    if (*table == nullptr) return false;
    int size = KV_STRING_SIZE(*table);
    if (used + need <= size) return true;
    if (used + need > KV_INDEX_MAX) {
        KvErr_OutOfMemory();
        return false;
    }
    // One call grows the table by at most KV_COMPILE_GROWTH bytes, so `need` must not exceed that
    // step; the callers here ask for 1 or 2. Comparing against KV_INDEX_MAX - KV_COMPILE_GROWTH
    // keeps the addition from passing the limit. The string's size is therefore capacity, while
    // the length in use is held in emit_offset or pairs_length.
    int grown = size > KV_INDEX_MAX - KV_COMPILE_GROWTH ? KV_INDEX_MAX : size + KV_COMPILE_GROWTH;
    return string_resize(table, grown) == 0;
}

// The pointer goes stale as soon as code_bytes is resized, so fetch it again after any emission
// instead of keeping it.
unsigned char *code_at(const CompilingUnit *c, int offset) {
    return (unsigned char *)KV_STRING_TEXT(c->code_bytes) + offset;
}

/* ---- byte buffer for decoded strings --------------------------------------- */

/* A growable byte buffer on kv_malloc; failure sets MemoryError. */
class ByteBuffer {
  public:
    ByteBuffer() = default;
    ByteBuffer(const ByteBuffer &) = delete;
    ByteBuffer &operator=(const ByteBuffer &) = delete;
    ~ByteBuffer() { kv_free(data_); }

    bool reserve(size_t more) {
        if (length_ + more <= capacity_) return true;
        // Doubling keeps repeated appends cheap; the second form covers the first allocation and
        // large requests. An empty buffer asked for 10 bytes gets 0 + 10 + 64 = 74; at length 70,
        // a request for 10 more gets 148.
        size_t wanted = capacity_ * 2 > length_ + more ? capacity_ * 2 : length_ + more + 64;
        char *grown = (char *)kv_realloc(data_, wanted);
        if (grown == nullptr) {
            KvErr_OutOfMemory();
            return false;
        }
        // data_ is replaced only after the allocation succeeded, so on failure the object still
        // holds the old pointer and its destructor frees it.
        data_ = grown;
        capacity_ = wanted;
        return true;
    }
    /* Callers reserve first. */
    void put(int byte) { data_[length_++] = (char)byte; }
    bool append(const char *p, size_t n) {
        if (!reserve(n)) return false;
        // An empty buffer can still have a null data_ here, since reserve(0) succeeds without
        // allocating; the test keeps memcpy away from it.
        if (n > 0) memcpy(data_ + length_, p, n);
        length_ += n;
        return true;
    }
    KvObject *to_string() const {
        // The length is a size_t but the string constructor takes an int, so the limit has to be
        // tested before the cast below.
        if (length_ > (size_t)KV_INDEX_MAX) return KvErr_OutOfMemory();
        return string_from_size(data_ != nullptr ? data_ : "", (int)length_);
    }

  private:
    char *data_ = nullptr;
    size_t length_ = 0;
    size_t capacity_ = 0;
};

inline bool is_octal(char ch) {
    return ch >= '0' && ch <= '7';
}

// Callers test for >= 0 and not for nonzero, because the digit '0' has the value 0.
inline int hex_value(char ch) {
    if (ch >= '0' && ch <= '9') return ch - '0';
    if (ch >= 'a' && ch <= 'f') return ch - 'a' + 10;
    if (ch >= 'A' && ch <= 'F') return ch - 'A' + 10;
    return -1;
}

inline bool is_letter(char ch) {
    return (ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z');
}

/* Replaces the escapes of content[0..n) into out; out has room reserved for
 * n bytes, which is enough: no escape produces more than it consumes. */
void decode_escapes(const char *p, const char *end, ByteBuffer *out) {
    while (p < end) {
        char ch = *p++;
        if (ch != '\\') {
            out->put(ch);
            continue;
        }
        if (p >= end) { /* a lone backslash at the end stays */
            out->put('\\');
            break;
        }
        ch = *p++;
        switch (ch) {
        // A backslash before a newline joins the two lines: both bytes are dropped and nothing is
        // written.
        case '\n': break;
        case '\\': out->put('\\'); break;
        case '\'': out->put('\''); break;
        case '"': out->put('"'); break;
        case 'a': out->put(7); break;
        case 'b': out->put(8); break;
        case 'f': out->put(12); break;
        case 'n': out->put(10); break;
        case 'r': out->put(13); break;
        case 't': out->put(9); break;
        case 'v': out->put(11); break;
        case '0':
        case '1':
        case '2':
        case '3':
        case '4':
        case '5':
        case '6':
        case '7': {
            int value = ch - '0';
            // At most three octal digits belong to one escape, the first being read already. \101
            // gives 1*64 + 0*8 + 1 = 65, and \1011 gives 65 followed by a plain '1'. Three digits
            // can reach 511, so only the low byte is kept: \777 becomes 255.
            for (int digits = 1; digits < 3 && p < end && is_octal(*p); digits++)
                value = value * 8 + (*p++ - '0');
            out->put(value & 0xFF);
            break;
        }
        case 'x':
            if (p < end && hex_value(*p) >= 0) {
                int value = 0;
                // A hex escape takes in all hex digits that follow, however many, and keeps the
                // low eight bits: \x1234 yields the single byte 0x34. Masking on every round keeps
                // the value from overflowing on a long run of digits.
                while (p < end && hex_value(*p) >= 0)
                    value = (value * 16 + hex_value(*p++)) & 0xFF;
                out->put(value);
            } else {
                // With no hex digit after it, \x is kept as the two characters it was written
                // with.
                out->put('\\');
                out->put('x');
            }
            break;
        default:
            // An unknown escape keeps its backslash, so \q stays two bytes long.
            out->put('\\');
            out->put(ch);
            break;
        }
    }
}

/* Decodes one STRING token's text and appends the value to out. */
bool decode_string_into(const char *s, ByteBuffer *out) {
    bool prefixed = false;
    // One leading letter or underscore is skipped, whichever it is, and marks the literal as one
    // whose backslashes are copied unchanged. The length below is measured after this step, so it
    // counts only the quotes and the content.
    if (is_letter(*s) || *s == '_') {
        s++;
        prefixed = true;
    }
    char quote = *s;
    size_t length = strlen(s);
    if ((quote != '\'' && quote != '"') || length < 2 || s[length - 1] != quote) {
        KvErr_InternalMisuse();
        return false;
    }
    const char *content = s + 1;
    size_t n = length - 2;
    // In an ordinary literal the closing quote follows the content directly, so an empty '' also
    // has a quote at content[0]; the length test keeps it out of this branch. For '''x''' the
    // length is 7 and n starts at 5; dropping two more quotes at each end leaves n = 1 and content
    // on the x.
    if (length - 1 >= 4 && content[0] == quote && content[1] == quote) {
        /* Triple-quoted: three quotes at each end. */
        if (n < 4 || content[n - 1] != quote || content[n - 2] != quote) {
            KvErr_InternalMisuse();
            return false;
        }
        content += 2;
        n -= 4;
    }
    // Without escapes to process, the bytes are copied in one go. append reserves its own room,
    // whereas decode_escapes relies on the reservation made just below.
    if (prefixed || memchr(content, '\\', n) == nullptr) return out->append(content, n);
    if (!out->reserve(n)) return false;
    decode_escapes(content, content + n, out);
    return true;
}

/* ---- expressions ----------------------------------------------------------- */

enum SubscriptOp { APPLY, ASSIGN, DELETE };

// Children are values with commas between them, hence the step of 2, and a trailing comma adds
// nothing to n. The n values on the stack are replaced by one container, so the depth falls by n -
// 1.
void com_list_display(CompilingUnit *c, const KvNode *list, int build_op) {
    int n = 0;
    for (int i = 0; i < count(list); i += 2, n++)
        com_node(c, child(list, i));
    com_emit_op_arg(c, build_op, n);
    com_depth_down(c, n - 1);
}

/* test (or) and and_test: operands joined by jumps to the end. */
void com_short_circuit(CompilingUnit *c, const KvNode *n, int jump_op) {
    int chain = 0;
    for (int i = 0; i < count(n); i += 2) {
        if (i > 0) {
            com_emit_forward(c, jump_op, &chain);
            com_emit_op(c, STACK_POP);
            com_depth_down(c, 1);
        }
        com_node(c, child(n, i));
    }
    com_patch_chain(c, chain);
}

// Maps a comparison operator to the argument of COMPARE. Word operators arrive as NAME tokens and
// are told apart by text; "not in" and "is not" come as two children. The caller reports -1 as an
// error.
int comparison_code(const KvNode *op) {
    if (count(op) == 1) {
        const KvNode *t = child(op, 0);
        switch (t->type) {
        case LESS: return CMP_LT;
        case GREATER: return CMP_GT;
        case EQEQUAL: return CMP_EQ;
        case GREATEREQUAL: return CMP_GE;
        case LESSEQUAL: return CMP_LE;
        case NOTEQUAL: return CMP_NE;
        case NAME:
            if (strcmp(text_of(t), "in") == 0) return CMP_IN;
            if (strcmp(text_of(t), "is") == 0) return CMP_IS;
            break;
        }
    } else if (count(op) == 2) {
        const char *a = text_of(child(op, 0)), *b = text_of(child(op, 1));
        if (strcmp(a, "not") == 0 && strcmp(b, "in") == 0) return CMP_NOT_IN;
        if (strcmp(a, "is") == 0 && strcmp(b, "not") == 0) return CMP_IS_NOT;
    }
    return -1;
}

// Chains comparisons while evaluating each middle operand once. For `a < b < c` the code is a, b,
// DUP, ROT3, COMPARE, jump if false, POP, c, COMPARE. DUP and ROT3 put a copy of b beneath the
// pair being compared, where it waits as the left operand of the next comparison.
void com_comparison(CompilingUnit *c, const KvNode *n) {
    com_node(c, child(n, 0));
    int cleanup = 0;
    for (int i = 1; i + 1 < count(n); i += 2) {
        int code = comparison_code(child(n, i));
        if (code < 0) com_fail(c, KvExc_SystemError, "com_comparison: unknown comparison op");
        // Operators sit at odd positions, so another one follows only if there is an operand at i
        // + 3: with 5 children this is true for i = 1 and false for i = 3.
        bool more = i + 3 < count(n);
        com_node(c, child(n, i + 1));
        if (more) {
            com_emit_op(c, STACK_DUP);
            com_depth_up(c, 1);
            com_emit_op(c, STACK_ROT3);
        }
        com_emit_op_arg(c, COMPARE, code < 0 ? 0 : code);
        com_depth_down(c, 1);
        if (more) {
            com_emit_forward(c, JUMP_REL_IF_FALSE, &cleanup);
            com_emit_op(c, STACK_POP);
            com_depth_down(c, 1);
        }
    }
    // When a chain fails early, the saved operand still lies under the false result. The SWAP and
    // POP at the cleanup target remove it, so both paths end with one value. The path that ran to
    // the end has no such operand and must jump over these two instructions.
    if (cleanup != 0) {
        int past = 0;
        com_emit_forward(c, JUMP_REL, &past);
        com_patch_chain(c, cleanup);
        com_emit_op(c, STACK_SWAP);
        com_emit_op(c, STACK_POP);
        com_patch_chain(c, past);
    }
}

/* The instruction of a two-operand operator at one level, -1 when the
 * operator does not belong there. */
int binary_opcode(int level, int token) {
    switch (level) {
    case expr: return token == VBAR ? BIN_OR : -1;
    case xor_expr: return token == CIRCUMFLEX ? BIN_XOR : -1;
    case and_expr: return token == AMPER ? BIN_AND : -1;
    case shift_expr: return token == LEFTSHIFT ? BIN_LSHIFT : token == RIGHTSHIFT ? BIN_RSHIFT : -1;
    case arith_expr: return token == PLUS ? BIN_ADD : token == MINUS ? BIN_SUB : -1;
    case term:
        return token == STAR ? BIN_MUL : token == SLASH ? BIN_DIV : token == PERCENT ? BIN_MOD : -1;
    }
    return -1;
}

const char *binary_level_error(int level) {
    switch (level) {
    case term: return "com_term: operator not *, / or %";
    case arith_expr: return "com_arith_expr: operator not + or -";
    case shift_expr: return "com_shift_expr: operator not << or >>";
    case and_expr: return "com_and_expr: operator not &";
    case xor_expr: return "com_xor_expr: operator not ^";
    default: return "com_expr: expr operator not |";
    }
}

// Emitting the operator right after each right operand makes the operators group to the left: `a -
// b - c` is a, b, BIN_SUB, c, BIN_SUB. Two values become one at each step, hence the single
// depth_down.
void com_binary(CompilingUnit *c, const KvNode *n) {
    com_node(c, child(n, 0));
    for (int i = 1; i + 1 < count(n); i += 2) {
        com_node(c, child(n, i + 1));
        int op = binary_opcode(n->type, child(n, i)->type);
        if (op < 0) {
            com_fail(c, KvExc_SystemError, binary_level_error(n->type));
            // The placeholder takes up the one byte that the instruction would have used.
            com_addbyte(c, 255);
        } else {
            com_emit_op(c, op);
        }
        com_depth_down(c, 1);
    }
}

// Only the form with an operator arrives here, because com_node steps through a factor with a
// single child. The result replaces the operand, so the depth stays the same.
void com_factor(CompilingUnit *c, const KvNode *n) {
    com_node(c, child(n, 1));
    switch (child(n, 0)->type) {
    case PLUS: com_emit_op(c, UNARY_PLUS); break;
    case MINUS: com_emit_op(c, UNARY_MINUS); break;
    case TILDE: com_emit_op(c, UNARY_INVERT); break;
    default: com_fail(c, KvExc_SystemError, "com_node: unexpected node type"); break;
    }
}

void com_subscriptlist(CompilingUnit *c, const KvNode *list, SubscriptOp op);

// Expects the callable on the stack already. Positional values are pushed one by one and keywords
// as a name constant followed by the value; CALL then leaves its result in the callable's slot. A
// null arglist means empty parentheses.
void com_call(CompilingUnit *c, const KvNode *arglist) {
    if (arglist == nullptr) {
        com_emit_op_arg(c, CALL, 0);
        return;
    }
    ObjRef keywords;
    int positional = 0, keyword = 0;
    int last_line = arglist->line;
    for (int i = 0; i < count(arglist); i += 2) {
        const KvNode *arg = child(arglist, i);
        // Arguments spread over several lines each get their own line mark, so that errors and the
        // line table refer to the argument's line and not to the line where the call began.
        if (arg->line != last_line) {
            com_emit_op_arg(c, LINE_NUMBER, arg->line);
            last_line = arg->line;
        }
        if (count(arg) == 1) {
            if (keyword > 0) {
                com_fail(c, KvExc_SyntaxError, "non-keyword arg after keyword arg");
            } else {
                com_node(c, child(arg, 0));
                positional++;
            }
            continue;
        }
        // The grammar parses the keyword as a full expression, so its name lies under a run of
        // single-child nodes. Anything richer, such as `a.b=1` or `(a)=1`, stops the descent at a
        // node that is not a NAME and is refused.
        const KvNode *k = child(arg, 0);
        while (count(k) == 1)
            k = child(k, 0);
        if (k->type != NAME) {
            com_fail(c, KvExc_SyntaxError, "keyword can't be an expression");
            continue;
        }
        ObjRef name(string_intern_from_text(text_of(k)));
        // The dictionary is used as a set for finding duplicates and is created at the first
        // keyword, so calls without keywords don't pay for it.
        if (name && !keywords) keywords.reset(dict_new());
        if (!name || !keywords) {
            c->error_count++;
            continue;
        }
        if (dict_get_item(keywords.get(), name.get()) != nullptr)
            com_fail(c, KvExc_SyntaxError, "duplicate keyword argument");
        else if (dict_set_item(keywords.get(), name.get(), Kv_None) < 0)
            c->error_count++;
        com_load_const(c, name.get());
        com_node(c, child(arg, 2));
        keyword++;
    }
    if (positional > 255 || keyword > 255)
        com_fail(c, KvExc_SyntaxError, "more than 255 arguments");
    // The low byte carries the positional count and the high byte the keyword count. Two
    // positional arguments and one keyword give (1 << 8) | 2 = 258, and the depth falls by 2 + 2*1
    // = 4. Counts above 255 are an error already and are capped so the argument still fits in 16
    // bits.
    int arg = ((keyword > 255 ? 255 : keyword) << 8) | (positional > 255 ? 255 : positional);
    com_emit_op_arg(c, CALL, arg);
    com_depth_down(c, positional + 2 * keyword);
}

// Works on the object on top of the stack and replaces it with the result. An attribute load needs
// no depth change, and com_call and com_subscriptlist account for the operands they push.
void com_apply_trailer(CompilingUnit *c, const KvNode *t) {
    switch (child(t, 0)->type) {
    case DOT: com_name_op(c, ATTR_LOAD, text_of(child(t, 1))); break;
    case LPAR: com_call(c, count(t) == 3 ? child(t, 1) : nullptr); break;
    case LSQB: com_subscriptlist(c, child(t, 1), APPLY); break;
    default: com_fail(c, KvExc_SystemError, "com_apply_trailer: unknown trailer type"); break;
    }
}

/* Index of the ':' of a subscript (0 or 1), -1 when it has none. */
int colon_index(const KvNode *sub) {
    if (count(sub) >= 1 && child(sub, 0)->type == COLON) return 0;
    if (count(sub) >= 2 && child(sub, 1)->type == COLON) return 1;
    return -1;
}

// A slice counts as simple when it has a colon and no step part: x[a:b] and x[:] qualify, while
// x[a:b:c] and x[a::] go through SLICE_BUILD.
bool is_simple_slice(const KvNode *sub) {
    return colon_index(sub) >= 0 && KvNode_Last(sub)->type != sliceop;
}

// Bounds that are left out are encoded in the opcode instead of being pushed: bit 0 of `which`
// stands for a lower bound and bit 1 for an upper one. x[a:] uses base + 1, x[:b] base + 2 and
// x[a:b] base + 3, so the four opcodes of each family must stay consecutive and in this order.
void com_simple_slice(CompilingUnit *c, const KvNode *sub, SubscriptOp op) {
    int colon = colon_index(sub);
    int which = 0, bounds = 0;
    if (colon == 1) {
        com_node(c, child(sub, 0));
        which |= 1;
        bounds++;
    }
    if (colon + 1 < count(sub)) {
        com_node(c, child(sub, colon + 1));
        which |= 2;
        bounds++;
    }
    int base = op == APPLY ? SLICE_LOAD_0 : op == ASSIGN ? SLICE_STORE_0 : SLICE_DELETE_0;
    com_emit_op(c, base + which);
    com_depth_down(c, bounds);
    // Loading leaves its result in the object's slot. Storing also consumes the object and the
    // value beneath it, deleting only the object as well.
    if (op == ASSIGN) com_depth_down(c, 2);
    if (op == DELETE) com_depth_down(c, 1);
}

// Pushes exactly one value for one subscript. Missing parts of an extended slice are filled with
// None: x[::2] pushes None, None and 2 and builds with k = 3. The step is pushed only if a sliceop
// is present, so a:b among several subscripts builds with k = 2.
void com_subscript(CompilingUnit *c, const KvNode *sub) {
    if (child(sub, 0)->type == DOT) {
        com_load_const(c, Kv_Ellipsis);
        return;
    }
    int colon = colon_index(sub);
    if (colon < 0) {
        com_node(c, child(sub, 0));
        return;
    }
    if (colon == 1)
        com_node(c, child(sub, 0));
    else
        com_load_const(c, Kv_None);
    int next = colon + 1;
    if (next < count(sub) && child(sub, next)->type == test) {
        com_node(c, child(sub, next));
        next++;
    } else {
        com_load_const(c, Kv_None);
    }
    int k = 2;
    if (next < count(sub) && child(sub, next)->type == sliceop) {
        const KvNode *step = child(sub, next);
        if (count(step) == 2)
            com_node(c, child(step, 1));
        else
            com_load_const(c, Kv_None);
        k = 3;
    }
    com_emit_op_arg(c, SLICE_BUILD, k);
    com_depth_down(c, k - 1);
}

/* Subscripts are every other child; a trailing comma adds a child but no
 * subscript, so x[1,] indexes with 1 and x[a:b,] is a simple slice. */
void com_subscriptlist(CompilingUnit *c, const KvNode *list, SubscriptOp op) {
    int subscripts = (count(list) + 1) / 2;
    if (subscripts == 1 && is_simple_slice(child(list, 0))) {
        com_simple_slice(c, child(list, 0), op);
        return;
    }
    int n = 0;
    for (int i = 0; i < count(list); i += 2, n++)
        com_subscript(c, child(list, i));
    // A lone subscript is used as it is; from two on they are packed into a tuple, so that the
    // instructions below find one index on the stack.
    if (subscripts > 1) {
        com_emit_op_arg(c, TUPLE_BUILD, n);
        com_depth_down(c, n - 1);
    }
    switch (op) {
    case APPLY:
        com_emit_op(c, SUBSCR_LOAD);
        // A load turns object and index into one value. A store consumes value, object and index,
        // and a delete consumes object and index.
        com_depth_down(c, 1);
        break;
    case ASSIGN:
        com_emit_op(c, SUBSCR_STORE);
        com_depth_down(c, 3);
        break;
    case DELETE:
        com_emit_op(c, SUBSCR_DELETE);
        com_depth_down(c, 2);
        break;
    }
}

void com_power(CompilingUnit *c, const KvNode *n) {
    com_node(c, child(n, 0));
    for (int i = 1; i < count(n); i++) {
        const KvNode *part = child(n, i);
        // The exponent is compiled as a node of its own after the trailers to its left, so `a.b **
        // c` raises the attribute's value. It is the last operand, hence the break: the loop must
        // not take the exponent for a trailer.
        if (part->type == DOUBLESTAR) {
            if (i + 1 < count(n)) com_node(c, child(n, i + 1));
            com_emit_op(c, BIN_POWER);
            com_depth_down(c, 1);
            break;
        }
        com_apply_trailer(c, part);
    }
}

// Each entry takes four children (key, colon, value, comma), and the bound i + 2 lets a trailing
// comma pass. The dictionary is duplicated so that one reference survives the store. The value is
// compiled before the key, and SWAP brings the stack to value, dictionary, key, the same layout a
// subscript assignment uses.
void com_dict_display(CompilingUnit *c, const KvNode *maker) {
    for (int i = 0; i + 2 < count(maker); i += 4) {
        com_emit_op(c, STACK_DUP);
        com_depth_up(c, 1);
        com_node(c, child(maker, i + 2));
        com_emit_op(c, STACK_SWAP);
        com_node(c, child(maker, i));
        com_emit_op(c, SUBSCR_STORE);
        com_depth_down(c, 3);
    }
}

void com_atom(CompilingUnit *c, const KvNode *n) {
    const KvNode *first = child(n, 0);
    switch (first->type) {
    case NAME:
        com_name_op(c, NAME_LOAD, text_of(first));
        // com_name_op emits without touching the depth, since its effect depends on the operation;
        // each caller adjusts the depth itself.
        com_depth_up(c, 1);
        return;
    case NUMBER: {
        bool too_large = false;
        ObjRef v(decode_number(text_of(first), &too_large));
        // Only the overflow case comes back without an exception of its own, so it is raised here.
        // In the other cases the decoder has set the error and it only has to be counted. The
        // placeholder load keeps code and depth in the shape of a normal load.
        if (!v) {
            if (too_large)
                com_fail(c, KvExc_OverflowError, "integer literal too large");
            else
                c->error_count++;
            com_emit_op_arg(c, CONST_LOAD, 255);
            com_depth_up(c, 1);
            return;
        }
        com_load_const(c, v.get());
        return;
    }
    case STRING: {
        ObjRef v(decode_string_atom(n));
        if (!v) {
            c->error_count++;
            com_emit_op_arg(c, CONST_LOAD, 255);
            com_depth_up(c, 1);
            return;
        }
        com_load_const(c, v.get());
        return;
    }
    case LPAR:
        // Two children means nothing but the brackets. `(x,)` takes the other branch: its testlist
        // has two children, so com_node does not step through it and builds a one-element tuple.
        if (count(n) == 2) {
            com_emit_op_arg(c, TUPLE_BUILD, 0);
            com_depth_up(c, 1);
        } else {
            com_node(c, child(n, 1));
        }
        return;
    case LSQB:
        if (count(n) == 2) {
            com_emit_op_arg(c, LIST_BUILD, 0);
            com_depth_up(c, 1);
        } else {
            com_list_display(c, child(n, 1), LIST_BUILD);
        }
        return;
    case LBRACE:
        com_emit_op_arg(c, DICT_BUILD, 0);
        com_depth_up(c, 1);
        if (count(n) == 3) com_dict_display(c, child(n, 1));
        return;
    case BACKQUOTE:
        com_node(c, child(n, 1));
        com_emit_op(c, UNARY_REPR);
        return;
    }
    com_fail(c, KvExc_SystemError, "com_atom: unexpected node type");
}

/* Nodes that stand for their only child. */
bool passes_through(const KvNode *n) {
    switch (n->type) {
    case stmt:
    case small_stmt:
    case flow_stmt: return count(n) == 1;
    case testlist:
    case exprlist:
    case test:
    case and_test:
    case not_test:
    case comparison:
    case expr:
    case xor_expr:
    case and_expr:
    case shift_expr:
    case arith_expr:
    case term:
    case factor:
    case power: return count(n) == 1;
    }
    return false;
}

/* ---- assignment targets ---------------------------------------------------- */

void com_assign_sequence(CompilingUnit *c, const KvNode *list, int assigning, int unpack_op) {
    int n = (count(list) + 1) / 2;
    if (assigning) {
        com_emit_op_arg(c, unpack_op, n);
        com_depth_up(c, n - 1);
    }
    for (int i = 0; i < count(list); i += 2)
        com_assign(c, child(list, i), assigning);
}

void com_assign_trailer(CompilingUnit *c, const KvNode *n, int assigning) {
    // Looks for ** before anything is emitted, because the loop further down treats all the
    // children after the first as trailers.
    for (int i = 1; i < count(n); i++) {
        if (child(n, i)->type == DOUBLESTAR) {
            com_fail(c, KvExc_SyntaxError, "can't assign to operator");
            return;
        }
    }
    // All trailers but the last are ordinary loads; only the last one stores or deletes. `a.b[0] =
    // v` loads a, loads attribute b and then stores into the subscript.
    com_node(c, child(n, 0));
    for (int i = 1; i + 1 < count(n); i++)
        com_apply_trailer(c, child(n, i));
    const KvNode *last = KvNode_Last(n);
    switch (child(last, 0)->type) {
    case DOT:
        com_name_op(c, assigning ? ATTR_STORE : ATTR_DELETE, text_of(child(last, 1)));
        // A store consumes the object and the value under it; a delete consumes just the object.
        com_depth_down(c, assigning ? 2 : 1);
        break;
    case LPAR: com_fail(c, KvExc_SyntaxError, "can't assign to function call"); break;
    case LSQB: com_subscriptlist(c, child(last, 1), assigning ? ASSIGN : DELETE); break;
    default: com_fail(c, KvExc_SystemError, "unknown trailer type"); break;
    }
}

/* One target of an atom; returns the node to go on with, or null when the
 * target is done. */
const KvNode *com_assign_atom(CompilingUnit *c, const KvNode *n, int assigning) {
    const KvNode *first = child(n, 0);
    switch (first->type) {
    case LPAR:
        if (count(n) == 2) {
            com_fail(c, KvExc_SyntaxError, "can't assign to ()");
            return nullptr;
        }
        // Parentheses don't change the target, so the inner node goes back to the loop in
        // com_assign, without another level of recursion.
        return child(n, 1);
    case LSQB:
        if (count(n) == 2)
            com_fail(c, KvExc_SyntaxError, "can't assign to []");
        else
            com_assign_sequence(c, child(n, 1), assigning, UNPACK_TO_LIST);
        return nullptr;
    case NAME:
        com_name_op(c, assigning ? NAME_STORE : NAME_DELETE, text_of(first));
        if (assigning) com_depth_down(c, 1);
        return nullptr;
    case NUMBER:
    case STRING:
    case BACKQUOTE:
    case LBRACE: com_fail(c, KvExc_SyntaxError, "can't assign to literal"); return nullptr;
    }
    com_fail(c, KvExc_SystemError, "com_assign: bad node");
    return nullptr;
}

} // namespace

/* ---- literals -------------------------------------------------------------- */

KvObject *decode_number(const char *text, bool *too_large) {
    *too_large = false;
    size_t n = strlen(text);
    if (n == 0) {
        KvErr_InternalMisuse();
        return nullptr;
    }
    char last = text[n - 1];
    // Overflow is reported through errno, so a value left there by an earlier call has to be
    // cleared first.
    errno = 0;
    if (last == 'l' || last == 'L') return long_from_text(text, nullptr, 0);
    char *end;
    int32_t value;
    if (text[0] == '0')
        value = (int32_t)kv_parse_unsigned(text, &end, 0);
    else
        value = kv_parse_signed(text, &end, 0);
    // The range error matters only if the integer parser consumed the whole text. In 99999999999.5
    // it stops at the point, errno is ignored and the text is read again as a float.
    if (*end == '\0') {
        if (errno != 0) {
            *too_large = true;
            return nullptr;
        }
        return int_from_long(value);
    }
    // strtod stops at the j, so the suffix needs no removal.
    if (last == 'j' || last == 'J') return complex_from_doubles(0.0, strtod(text, nullptr));
    return float_from_double(strtod(text, nullptr));
}

KvObject *decode_string(const char *text) {
    ByteBuffer out;
    if (!decode_string_into(text, &out)) return nullptr;
    return out.to_string();
}

// Adjacent literals share one buffer and so are joined at compile time: 'a' "b" becomes the single
// constant ab. If any part fails, the whole atom yields null and what was decoded so far is
// dropped.
KvObject *decode_string_atom(const KvNode *atom) {
    ByteBuffer out;
    for (int i = 0; i < count(atom); i++)
        if (!decode_string_into(text_of(child(atom, i)), &out)) return nullptr;
    return out.to_string();
}

/* ---- units ----------------------------------------------------------------- */

bool com_unit_init(CompilingUnit *c, const char *filename) {
    memset(c, 0, sizeof *c);
    c->unit_file = filename;
    c->unit_name = "?";
    c->code_bytes = string_from_size(nullptr, KV_COMPILE_GROWTH);
    c->const_list = list_new(0);
    c->name_list = list_new(0);
    c->global_names = dict_new();
    c->local_slots = dict_new();
    c->slot_names = list_new(0);
    c->line_pairs = string_from_size(nullptr, KV_COMPILE_GROWTH);
    c->const_index = dict_new();
    c->name_index = dict_new();
    if (c->code_bytes && c->const_list && c->name_list && c->global_names && c->local_slots &&
        c->slot_names && c->line_pairs && c->const_index && c->name_index)
        return true;
    com_unit_release(c);
    return false;
}

void com_unit_release(CompilingUnit *c) {
    KV_XDECREF(c->code_bytes);
    KV_XDECREF(c->const_list);
    KV_XDECREF(c->name_list);
    KV_XDECREF(c->global_names);
    KV_XDECREF(c->local_slots);
    KV_XDECREF(c->slot_names);
    KV_XDECREF(c->line_pairs);
    KV_XDECREF(c->const_index);
    KV_XDECREF(c->name_index);
    // The pointers are cleared so that a second release finds only nulls.
    c->code_bytes = c->const_list = c->name_list = c->global_names = nullptr;
    c->local_slots = c->slot_names = c->line_pairs = c->const_index = c->name_index = nullptr;
}

/* ---- emission primitives --------------------------------------------------- */

void com_fail(CompilingUnit *c, KvObject *exception, const char *message) {
    c->error_count++;
    if (c->current_line <= 1) {
        KvErr_RaiseText(exception, message);
        return;
    }
    char buffer[KV_ERR_MESSAGE_MAX];
    snprintf(buffer, sizeof buffer, "%.400s (line %d)", message, c->current_line);
    KvErr_RaiseText(exception, buffer);
}

// A byte out of range is counted as an error but its low eight bits are still written, so later
// offsets stay consistent. If the table can't grow, nothing is written and emit_offset stays where
// it is.
void com_addbyte(CompilingUnit *c, int byte) {
    if (byte < 0 || byte > 255) com_fail(c, KvExc_SystemError, "com_addbyte: byte out of range");
    if (!ensure_room(&c->code_bytes, c->emit_offset, 1)) {
        c->error_count++;
        return;
    }
    *code_at(c, c->emit_offset) = (unsigned char)(byte & 0xFF);
    c->emit_offset++;
}

void com_emit_op(CompilingUnit *c, int op) {
    com_addbyte(c, op);
}

// Writes three bytes: the opcode, then the argument with its low byte first, so 258 is stored as
// 2, 1. com_patch_chain reads and rewrites arguments in the same order. An argument out of range
// is reported, yet the three bytes are still emitted.
void com_emit_op_arg(CompilingUnit *c, int op, int arg) {
    if (op == LINE_NUMBER) {
        // The line table is updated even under flag_optimize, where the instruction itself is left
        // out; line information then comes from the table alone.
        com_note_line(c, arg);
        if (flag_optimize) return;
        if (arg > KV_ARG_MAX)
            com_fail(c, KvExc_SyntaxError,
                     "line number too large for LINE_NUMBER (more than 65535)");
    } else if (arg < 0 || arg > KV_ARG_MAX) {
        com_fail(c, KvExc_SyntaxError, "instruction argument too large (more than 65535)");
    }
    com_addbyte(c, op);
    com_addbyte(c, arg & 0xFF);
    com_addbyte(c, (arg >> 8) & 0xFF);
}

void com_emit_forward(CompilingUnit *c, int op, int *chain) {
    // A chain is named by the offset of its newest argument, one byte past the opcode. That offset
    // is at least 1, which leaves 0 free to mean an empty chain and, as a stored link, the end of
    // the chain. With arguments at 11 and 31, the second one holds 20 and the first one 0.
    int arg_offset = c->emit_offset + 1;
    int link = *chain == 0 ? 0 : arg_offset - *chain;
    com_emit_op_arg(c, op, link);
    *chain = arg_offset;
}

void com_patch_chain(CompilingUnit *c, int chain) {
    int target = c->emit_offset;
    /* A jump whose bytes were never written (a failed growth) ends the walk;
     * the unit has counted that error already. */
    while (chain > 0 && c->code_bytes != nullptr && chain + 2 <= c->emit_offset) {
        // The link must be read before the distance overwrites the same two bytes, or the rest of
        // the chain would be lost.
        unsigned char *p = code_at(c, chain);
        int link = p[0] | (p[1] << 8);
        // Distances count from the end of the argument, where the next instruction starts: an
        // argument at 11 with the target at 20 gets 20 - 13 = 7.
        int distance = target - (chain + 2);
        if (distance > KV_ARG_MAX) {
            com_fail(c, KvExc_SyntaxError, "jump too far (more than 65535 bytes)");
            distance = 0;
        }
        p[0] = (unsigned char)(distance & 0xFF);
        p[1] = (unsigned char)((distance >> 8) & 0xFF);
        if (link == 0) break;
        chain -= link;
    }
}

// Only max_depth is a lasting result; depth follows the stack along the emitted code. Call this at
// the point where values are pushed, since a rise counted after the matching fall would be missing
// from the maximum.
void com_depth_up(CompilingUnit *c, int n) {
    c->depth += n;
    if (c->depth > c->max_depth) c->max_depth = c->depth;
}

void com_depth_down(CompilingUnit *c, int n) {
    // The depth is held at zero instead of going negative, so that later pushes are counted from a
    // valid base.
    if (c->depth < n)
        c->depth = 0;
    else
        c->depth -= n;
}

// Blocks must be left in the reverse order of entering. One that exceeds the limit is reported and
// not recorded, so the count stays within the array.
void com_block_enter(CompilingUnit *c, int kind) {
    if (c->block_count >= KV_MAX_STATIC_BLOCKS) {
        com_fail(c, KvExc_SystemError, "too many statically nested blocks");
        return;
    }
    c->block_kinds[c->block_count++] = kind;
}

void com_block_leave(CompilingUnit *c, int kind) {
    if (c->block_count > 0) c->block_count--;
    // A mismatch is reported only while the unit has no errors: after one, a block may have been
    // refused by com_block_enter, and the mismatch would merely hide the first message.
    if (c->block_kinds[c->block_count] != kind && c->error_count == 0)
        com_fail(c, KvExc_SystemError, "bad block pop");
}

/* Appends one (address, line) pair to the line table. */
static void add_line_pair(CompilingUnit *c, int address, int line) {
    // Both bytes are reserved together, so a failed growth leaves no half pair behind. Callers
    // pass values up to 255, as the casts keep only the low byte.
    if (!ensure_room(&c->line_pairs, c->pairs_length, 2)) {
        c->error_count++;
        return;
    }
    unsigned char *p = (unsigned char *)KV_STRING_TEXT(c->line_pairs) + c->pairs_length;
    p[0] = (unsigned char)address;
    p[1] = (unsigned char)line;
    c->pairs_length += 2;
}

void com_note_line(CompilingUnit *c, int line) {
    // Set before anything else, even for a line the table will not record, because com_fail takes
    // its line number from here.
    c->current_line = line;
    // The first call sets only the base line; the pairs that follow are increments from it.
    if (c->first_line == 0) {
        c->first_line = line;
        c->pairs_line = line;
        return;
    }
    int da = c->emit_offset - c->pairs_offset;
    int dl = line - c->pairs_line;
    /* The table holds unsigned increments only, so a line below the last
     * recorded one (a call argument on a later line before the line of a
     * loop) is not recorded: the table keeps the later line until the next
     * higher one.  The reader's position stays (pairs_offset, pairs_line). */
    if (dl < 0) return;
    // One pair holds at most 255 in each half, so larger steps take several: an advance of 10
    // bytes and 300 lines is stored as (10, 255), (0, 45). If neither has moved, no pair is
    // written.
    while (da > 0 || dl > 0) {
        int a = da > 255 ? 255 : da;
        int l = dl > 255 ? 255 : dl;
        add_line_pair(c, a, l);
        da -= a;
        dl -= l;
    }
    c->pairs_offset = c->emit_offset;
    c->pairs_line = line;
}

/* ---- constants and names --------------------------------------------------- */

/* The slow path for a constant whose hash fails: the last equal entry of the
 * same type, -1 when there is none. */
static int find_const_by_scan(CompilingUnit *c, KvObject *v) {
    for (int i = list_size(c->const_list) - 1; i >= 0; i--) {
        KvObject *item = KV_LIST_ITEM(c->const_list, i);
        // The type is compared first so that equal values of different types are kept apart, as
        // the key in com_intern_const does for hashable constants.
        if (KV_TYPE(item) != KV_TYPE(v)) continue;
        int cmp = object_compare(item, v);
        // Returns -2 for a failed comparison, which the caller has to tell from "not found". The
        // test reads the pending error, so no older one may be set when the scan starts.
        if (KvErr_Pending() != nullptr) return -2;
        if (cmp == 0) return i;
    }
    return -1;
}

int com_intern_const(CompilingUnit *c, KvObject *v) {
    /* Code objects compare equal regardless of their names and line data, so
     * two definitions with the same body (under -O no line instructions tell
     * them apart) would share one object, and one function would carry the
     * other's name: each definition keeps its own constant. */
    if (KvCode_Check(v)) {
        int index = list_size(c->const_list);
        if (list_append(c->const_list, v) < 0) {
            c->error_count++;
            return 255;
        }
        return index;
    }
    // The key pairs the value with its type, so constants such as 1 and 1.0 get separate entries
    // even if they compare equal. The tuple takes over one reference to each item, hence the two
    // increments before the items are set.
    ObjRef key(tuple_new(2));
    if (!key) {
        c->error_count++;
        return 255;
    }
    KV_INCREF(v);
    KV_TUPLE_SET(key.get(), 0, v);
    KV_INCREF(KV_TYPE(v));
    KV_TUPLE_SET(key.get(), 1, (KvObject *)KV_TYPE(v));
    bool hashable = object_hash(key.get()) != -1;
    if (hashable) {
        KvObject *found = dict_get_item(c->const_index, key.get());
        if (found != nullptr) return KV_INT_VALUE(found);
    } else {
        // The failed hash has left an error set; without this call the scan would take it for a
        // failure of its own comparison.
        KvErr_Discard();
        int i = find_const_by_scan(c, v);
        if (i == -2) {
            c->error_count++;
            return 255;
        }
        if (i >= 0) return i;
    }
    int index = list_size(c->const_list);
    if (list_append(c->const_list, v) < 0) {
        c->error_count++;
        return 255;
    }
    // A constant without a hash can't be entered in the index, so each further use of it goes
    // through the scan again.
    if (hashable) {
        ObjRef number(int_from_long(index));
        if (!number || dict_set_item(c->const_index, key.get(), number.get()) < 0) {
            c->error_count++;
            return 255;
        }
    }
    return index;
}

// A name's index is its position in name_list, and name_index maps the name back to it, so a
// repeated name costs one lookup. Both must be extended together. On failure the error is counted
// and the placeholder 255 returned.
int com_intern_name(CompilingUnit *c, KvObject *name) {
    KvObject *found = dict_get_item(c->name_index, name);
    if (found != nullptr) return KV_INT_VALUE(found);
    int index = list_size(c->name_list);
    ObjRef number(int_from_long(index));
    if (!number || list_append(c->name_list, name) < 0 ||
        dict_set_item(c->name_index, name, number.get()) < 0) {
        c->error_count++;
        return 255;
    }
    return index;
}

// A null v emits the placeholder without counting an error, so the caller has to count it.
void com_load_const(CompilingUnit *c, KvObject *v) {
    int index = v != nullptr ? com_intern_const(c, v) : 255;
    com_emit_op_arg(c, CONST_LOAD, index);
    com_depth_up(c, 1);
}

// Inside a class, __x becomes _C__x for a class C; leading underscores of the class name are
// dropped first, so _C gives the same result. Names that also end in two underscores stay as they
// are, as does any name if the class name is nothing but underscores. The result is either the
// name passed in or `buffer`, which must hold 256 bytes and live as long as the result is used.
const char *com_mangle(const CompilingUnit *c, const char *name, char *buffer) {
    if (c->private_name == nullptr) return name;
    size_t n = strlen(name);
    if (n < 2 || name[0] != '_' || name[1] != '_') return name;
    if (name[n - 1] == '_' && name[n - 2] == '_') return name;
    if (n >= 254) return name;
    const char *klass = c->private_name;
    while (*klass == '_')
        klass++;
    if (*klass == '\0') return name;
    size_t k = strlen(klass);
    // Shortens the class part so that the result has at most 255 characters plus the terminator.
    // With n = 250 and k = 10 the total would be 261, so k becomes 4. Returning early for n >= 254
    // keeps this subtraction from going below 1.
    if (1 + k + n > 255) k = 255 - 1 - n;
    buffer[0] = '_';
    memcpy(buffer + 1, klass, k);
    memcpy(buffer + 1 + k, name, n + 1);
    return buffer;
}

void com_name_op(CompilingUnit *c, int op, const char *name) {
    char buffer[256];
    const char *text = com_mangle(c, name, buffer);
    ObjRef s(string_intern_from_text(text));
    int index = 255;
    if (!s) {
        c->error_count++;
    } else {
        index = com_intern_name(c, s.get());
        // The lookup uses the mangled name, so global_names has to hold names in that form.
        // Attribute and other operations keep their opcode even if the name is declared global.
        if (dict_get_item(c->global_names, s.get()) != nullptr) {
            if (op == NAME_LOAD) op = GLOBAL_LOAD;
            if (op == NAME_STORE) op = GLOBAL_STORE;
            if (op == NAME_DELETE) op = GLOBAL_DELETE;
        }
    }
    com_emit_op_arg(c, op, index);
}

// Emits one instruction for a name token, a star or a dotted name. The parts of a dotted name are
// joined with points, so a.b.c is interned as one name.
void com_name_op_node(CompilingUnit *c, int op, const KvNode *n) {
    if (n->type == STAR) {
        com_name_op(c, op, "*");
        return;
    }
    if (n->type != dotted_name) {
        com_name_op(c, op, text_of(n));
        return;
    }
    char buffer[1000];
    size_t length = 0;
    for (int i = 0; i < count(n); i += 2) {
        const char *part = text_of(child(n, i));
        size_t part_length = strlen(part);
        // The limit of 998 leaves room for the point written before the part and for the final
        // terminator in the 1000 bytes.
        if (length + part_length > 998) {
            com_fail(c, KvExc_MemoryError, "dotted_name too long");
            com_emit_op_arg(c, op, 255);
            return;
        }
        if (i > 0) buffer[length++] = '.';
        memcpy(buffer + length, part, part_length);
        length += part_length;
    }
    buffer[length] = '\0';
    com_name_op(c, op, buffer);
}

/* ---- the walk -------------------------------------------------------------- */

bool com_nest_enter(CompilingUnit *c) {
    if (c->nesting >= KV_COMPILE_NESTING_MAX) {
        c->error_count++;
        KvErr_RaiseText(KvExc_RuntimeError, "maximum recursion depth exceeded");
        return false;
    }
    c->nesting++;
    return true;
}

void com_nest_leave(CompilingUnit *c) {
    c->nesting--;
}

void com_node(CompilingUnit *c, const KvNode *n) {
    if (!com_nest_enter(c)) return;
    // Steps down in a loop instead of recursing, so a plain name under a dozen single-child
    // grammar levels costs one nesting level and not twelve.
    while (passes_through(n))
        n = child(n, 0);
    switch (n->type) {
    case testlist:
    case exprlist: com_list_display(c, n, TUPLE_BUILD); break;
    case test: com_short_circuit(c, n, JUMP_REL_IF_TRUE); break;
    case and_test: com_short_circuit(c, n, JUMP_REL_IF_FALSE); break;
    case not_test:
        com_node(c, child(n, 1));
        com_emit_op(c, UNARY_NOT);
        break;
    case comparison: com_comparison(c, n); break;
    case expr:
    case xor_expr:
    case and_expr:
    case shift_expr:
    case arith_expr:
    case term: com_binary(c, n); break;
    case factor: com_factor(c, n); break;
    case power: com_power(c, n); break;
    case atom: com_atom(c, n); break;
    case lambdef: com_lambda(c, n); break;
    default:
        // Node types that are not expressions are offered to com_statement; a false result means
        // that it doesn't know them either.
        if (!com_statement(c, n)) com_fail(c, KvExc_SystemError, "com_node: unexpected node type");
        break;
    }
    com_nest_leave(c);
}

// Compiles a target, to be stored to if `assigning` is nonzero and deleted if it is zero. When
// storing, the value is expected on top of the stack and is consumed. Single-child levels and
// parentheses are walked in this loop; sequences recurse through com_assign_sequence.
void com_assign(CompilingUnit *c, const KvNode *n, int assigning) {
    if (!com_nest_enter(c)) return;
    while (n != nullptr) {
        switch (n->type) {
        case exprlist:
        case testlist:
            if (count(n) > 1) {
                com_assign_sequence(c, n, assigning, UNPACK_TO_TUPLE);
                n = nullptr;
            } else {
                n = child(n, 0);
            }
            break;
        case test:
        case and_test:
        case not_test:
        case comparison:
        case expr:
        case xor_expr:
        case and_expr:
        case shift_expr:
        case arith_expr:
        case term:
        case factor:
            // With more than one child an operator is present and the node can't be a target; with
            // one child it is only a grammar level on the way to the atom.
            if (count(n) > 1) {
                com_fail(c, KvExc_SyntaxError, "can't assign to operator");
                n = nullptr;
            } else {
                n = child(n, 0);
            }
            break;
        case power:
            if (count(n) > 1) {
                com_assign_trailer(c, n, assigning);
                n = nullptr;
            } else {
                n = child(n, 0);
            }
            break;
        case atom: n = com_assign_atom(c, n, assigning); break;
        case lambdef:
            com_fail(c, KvExc_SyntaxError, "can't assign to lambda");
            n = nullptr;
            break;
        default:
            com_fail(c, KvExc_SystemError, "com_assign: bad node");
            n = nullptr;
            break;
        }
    }
    com_nest_leave(c);
}

void com_lambda(CompilingUnit *c, const KvNode *n) {
    const KvNode *params = count(n) == 4 ? child(n, 1) : nullptr;
    // Defaults are compiled into the enclosing unit before the body, so they are evaluated when
    // the lambda expression runs and lie beneath the code object on the stack.
    int defaults = com_default_values(c, params);
    KvCodeObject *code = compile_nested(n, c);
    int index = 255;
    if (code == nullptr) {
        c->error_count++;
    } else {
        index = com_intern_const(c, (KvObject *)code);
        // The constant list holds its own reference, so the one returned by compile_nested is
        // given up here.
        KV_DECREF(code);
    }
    com_emit_op_arg(c, CONST_LOAD, index);
    com_depth_up(c, 1);
    com_emit_op_arg(c, FUNCTION_BUILD, defaults);
    // FUNCTION_BUILD replaces the code object and the defaults with one function: with two
    // defaults, three values become one.
    com_depth_down(c, defaults);
}
