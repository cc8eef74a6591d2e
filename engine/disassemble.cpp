/* The disassembler: the instructions of a code object as text, one line per
 * instruction, for tests and for people reading compiled code.
 *
 * A line reads "OFFSET NAME" and, for instructions with an argument,
 * " ARG" and what the argument refers to in parentheses: the constant's
 * representation, the name, the local slot's name, the comparison, or the
 * target of a relative jump ("to OFFSET").  Nested code objects show as
 * "<code NAME>"; with the recursive flag their listings follow, each after an
 * empty line and a line "code NAME".  Bytes that are no instruction, an
 * argument cut off by the end of the code, and indexes outside their tables
 * are shown as such, never read past. */
#include "kavra/disassemble.h"

#include <stdio.h>
#include <string.h>

#include "kavra/kavra.h"
#include "objects/ref.h"

using kv::ObjRef;

namespace {

/* Growable text on kv_malloc; failure sets MemoryError. */
class Text {
  public:
    Text() = default;
    Text(const Text &) = delete;
    Text &operator=(const Text &) = delete;
    ~Text() { kv_free(data_); }

    bool add(const char *p, size_t n) {
        if (length_ + n + 1 > capacity_) {
            size_t wanted = capacity_ * 2 > length_ + n + 1 ? capacity_ * 2 : length_ + n + 256;
            char *grown = (char *)kv_realloc(data_, wanted);
            if (grown == nullptr) {
                KvErr_OutOfMemory();
                return false;
            }
            data_ = grown;
            capacity_ = wanted;
        }
        memcpy(data_ + length_, p, n);
        length_ += n;
        data_[length_] = '\0';
        return true;
    }
    bool add(const char *s) { return add(s, strlen(s)); }
    bool add_format(const char *format, int a, const char *b = nullptr) {
        char buffer[300];
        int n = b == nullptr ? snprintf(buffer, sizeof buffer, format, a)
                             : snprintf(buffer, sizeof buffer, format, a, b);
        return add(buffer, (size_t)n);
    }
    KvObject *to_string() const {
        if (length_ > (size_t)KV_INDEX_MAX) return KvErr_OutOfMemory();
        return string_from_size(data_ != nullptr ? data_ : "", (int)length_);
    }

  private:
    char *data_ = nullptr;
    size_t length_ = 0;
    size_t capacity_ = 0;
};

const char *comparison_text(int code) {
    static const char *const texts[] = {
        "<", "<=", "==", "!=", ">", ">=", "in", "not in", "is", "is not", "exception match"};
    return code >= 0 && code <= CMP_EXC_MATCH ? texts[code] : nullptr;
}

bool is_relative_jump(int op) {
    switch (op) {
    case JUMP_REL:
    case JUMP_REL_IF_FALSE:
    case JUMP_REL_IF_TRUE:
    case FOR_NEXT:
    case BLOCK_LOOP:
    case BLOCK_EXCEPT:
    case BLOCK_FINALLY: return true;
    }
    return false;
}

bool takes_name(int op) {
    switch (op) {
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
    case GLOBAL_LOAD: return true;
    }
    return false;
}

/* The string item of a tuple at index, or null. */
const char *string_item(KvObject *tuple, int index) {
    if (tuple == nullptr || !KvTuple_Check(tuple) || index < 0 || index >= KV_SIZE(tuple))
        return nullptr;
    KvObject *item = KV_TUPLE_ITEM(tuple, index);
    return KvString_Check(item) ? KV_STRING_TEXT(item) : nullptr;
}

const char *code_name(KvCodeObject *code) {
    return code->co_name != nullptr && KvString_Check(code->co_name) ? KV_STRING_TEXT(code->co_name)
                                                                     : "???";
}

/* What a CONST_LOAD refers to; false when its repr fails. */
bool add_constant(Text *out, KvCodeObject *code, int index) {
    KvObject *consts = code->co_consts;
    if (consts == nullptr || !KvTuple_Check(consts) || index >= KV_SIZE(consts))
        return out->add(" (?)");
    KvObject *v = KV_TUPLE_ITEM(consts, index);
    if (KvCode_Check(v))
        return out->add_format(" (<code %.*s>)", 200, code_name((KvCodeObject *)v));
    ObjRef r(object_repr(v));
    if (!r) return false;
    return out->add(" (") && out->add(KV_STRING_TEXT(r.get()), (size_t)KV_STRING_SIZE(r.get())) &&
           out->add(")");
}

bool add_detail(Text *out, KvCodeObject *code, int op, int arg, int next) {
    if (op == CONST_LOAD) return add_constant(out, code, arg);
    if (takes_name(op)) {
        const char *name = string_item(code->co_names, arg);
        return name != nullptr ? out->add_format(" (%.*s)", 200, name) : out->add(" (?)");
    }
    if (op == FAST_LOAD || op == FAST_STORE || op == FAST_DELETE) {
        const char *name = string_item(code->co_varnames, arg);
        return name != nullptr ? out->add_format(" (%.*s)", 200, name) : out->add(" (?)");
    }
    if (op == COMPARE) {
        const char *t = comparison_text(arg);
        return t != nullptr ? out->add_format(" (%.*s)", 20, t) : out->add(" (?)");
    }
    if (is_relative_jump(op)) return out->add_format(" (to %d)", next + arg);
    return true;
}

/* Code objects nested deeper than this (only hand-made or unmarshalled ones
 * can be) end the listing with RuntimeError instead of exhausting the stack. */
constexpr int kMaxNesting = 1000;

bool disassemble_into(Text *out, KvCodeObject *code, int recursive, int nesting) {
    if (nesting > kMaxNesting) {
        KvErr_RaiseText(KvExc_RuntimeError, "maximum recursion depth exceeded");
        return false;
    }
    KvObject *bytes = code->co_code;
    KvBufferMethods *b = bytes != nullptr ? KV_TYPE(bytes)->buffer : nullptr;
    if (b == nullptr || b->get_read_buffer == nullptr) {
        KvErr_InternalMisuse();
        return false;
    }
    void *raw;
    int length = b->get_read_buffer(bytes, 0, &raw);
    if (length < 0) return false;
    const unsigned char *p = (const unsigned char *)raw;
    for (int i = 0; i < length;) {
        int op = p[i];
        const char *name = kv_opcode_name(op);
        if (name == nullptr) {
            if (!out->add_format("%d <unknown opcode ", i) || !out->add_format("%d>\n", op))
                return false;
            i++;
            continue;
        }
        if (!out->add_format("%d ", i) || !out->add(name)) return false;
        if (!KV_HAS_ARG(op)) {
            if (!out->add("\n")) return false;
            i++;
            continue;
        }
        if (i + 2 >= length) {
            if (!out->add(" <truncated>\n")) return false;
            break;
        }
        int arg = p[i + 1] | (p[i + 2] << 8);
        if (!out->add_format(" %d", arg) || !add_detail(out, code, op, arg, i + 3) ||
            !out->add("\n"))
            return false;
        i += 3;
    }
    if (!recursive || code->co_consts == nullptr || !KvTuple_Check(code->co_consts)) return true;
    for (int i = 0; i < KV_SIZE(code->co_consts); i++) {
        KvObject *v = KV_TUPLE_ITEM(code->co_consts, i);
        if (!KvCode_Check(v)) continue;
        KvCodeObject *nested = (KvCodeObject *)v;
        if (!out->add_format("\ncode %.*s\n", 200, code_name(nested))) return false;
        if (!disassemble_into(out, nested, recursive, nesting + 1)) return false;
    }
    return true;
}

} // namespace

extern "C" KvObject *KvCode_Disassemble(KvCodeObject *code, int recursive) {
    if (code == nullptr || !KvCode_Check(code)) {
        KvErr_InternalMisuse();
        return nullptr;
    }
    Text out;
    if (!disassemble_into(&out, code, recursive, 0)) return nullptr;
    return out.to_string();
}
