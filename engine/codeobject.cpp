/* Code objects.
 *
 * A code object is immutable once created and holds a reference to each of
 * its object fields.  Creation checks the invariants the evaluation loop
 * relies on (tuples of strings, a one-segment instruction buffer) and interns
 * the names and identifier-like string constants, so that lookups in the
 * namespaces hit by identity. */
#include <string.h>

#include "kavra/kavra.h"
#include "objects/ref.h"

namespace {

// An empty tuple passes, while null or a non-tuple fails, so callers need no null test of their
// own. KvCode_Create relies on this check before intern_items, which treats each item as a string
// untested.
bool is_string_tuple(KvObject *t) {
    if (t == nullptr || !KvTuple_Check(t)) return false;
    for (int i = 0; i < KV_SIZE(t); i++)
        if (!KvString_Check(KV_TUPLE_ITEM(t, i))) return false;
    return true;
}

// Null, a type without buffer methods and a buffer in several pieces all give false. One segment
// matters because leading_line reads segment 0 alone and takes it for the whole code.
bool has_single_read_segment(KvObject *o) {
    KvBufferMethods *b = o == nullptr ? nullptr : KV_TYPE(o)->buffer;
    return b != nullptr && b->get_read_buffer != nullptr && b->get_segment_count != nullptr &&
           b->get_segment_count(o, nullptr) == 1;
}

// The address of the tuple's own slot is passed, so interning can swap the string held there. The
// caller's tuple is therefore changed in place.
void intern_items(KvObject *t) {
    for (int i = 0; i < KV_SIZE(t); i++)
        KvString_InternInPlace(&KV_TUPLE_ITEM(t, i));
}

/* Strings made only of letters, digits and underscores look like names. */
bool looks_like_name(KvObject *s) {
    static const char name_chars[] =
        "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZ_abcdefghijklmnopqrstuvwxyz";
    size_t n = (size_t)KV_STRING_SIZE(s);
    // strspn stops at the first foreign character or NUL, so comparing with the stored size also
    // rejects embedded NULs: "ab\0cd" has size 5 but spans 2. An empty string passes, and so does
    // one that starts with a digit.
    return strspn(KV_STRING_TEXT(s), name_chars) == n;
}

void intern_name_constants(KvObject *consts) {
    for (int i = 0; i < KV_SIZE(consts); i++) {
        // A reference to the slot, not a copy of the pointer, so that interning updates the tuple
        // itself. Constants of other types are left alone.
        KvObject *&item = KV_TUPLE_ITEM(consts, i);
        if (KvString_Check(item) && looks_like_name(item)) KvString_InternInPlace(&item);
    }
}

KvCodeObject *as_code(KvObject *o) {
    return (KvCodeObject *)o;
}

void code_dealloc(KvObject *o) {
    KvCodeObject *c = as_code(o);
    KV_XDECREF(c->co_code);
    KV_XDECREF(c->co_consts);
    KV_XDECREF(c->co_names);
    KV_XDECREF(c->co_varnames);
    KV_XDECREF(c->co_filename);
    KV_XDECREF(c->co_name);
    KV_XDECREF(c->co_lnotab);
    // Unlike the fields above, these two are plain memory owned by this object alone, so they are
    // freed rather than released by reference count.
    kv_free(c->finally_ends);
    kv_free(c->translation);
    kv_free(c);
}

KvMemberDef code_members[] = {
    {"co_argcount", KV_T_INT, offsetof(KvCodeObject, co_argcount), KV_READONLY},
    {"co_nlocals", KV_T_INT, offsetof(KvCodeObject, co_nlocals), KV_READONLY},
    {"co_stacksize", KV_T_INT, offsetof(KvCodeObject, co_stacksize), KV_READONLY},
    {"co_flags", KV_T_INT, offsetof(KvCodeObject, co_flags), KV_READONLY},
    {"co_code", KV_T_OBJECT, offsetof(KvCodeObject, co_code), KV_READONLY},
    {"co_consts", KV_T_OBJECT, offsetof(KvCodeObject, co_consts), KV_READONLY},
    {"co_names", KV_T_OBJECT, offsetof(KvCodeObject, co_names), KV_READONLY},
    {"co_varnames", KV_T_OBJECT, offsetof(KvCodeObject, co_varnames), KV_READONLY},
    {"co_filename", KV_T_OBJECT, offsetof(KvCodeObject, co_filename), KV_READONLY},
    {"co_name", KV_T_OBJECT, offsetof(KvCodeObject, co_name), KV_READONLY},
    {"co_firstlineno", KV_T_INT, offsetof(KvCodeObject, co_firstlineno), KV_READONLY},
    {"co_lnotab", KV_T_OBJECT, offsetof(KvCodeObject, co_lnotab), KV_READONLY},
    {nullptr, 0, 0, 0},
};

KvObject *code_getattr(KvObject *o, const char *name) {
    // The cast to char * is needed because the table's offsets count bytes from the start of the
    // object.
    return member_get((char *)o, code_members, name);
}

/* The line named by a leading LINE_NUMBER instruction, else -1. */
int leading_line(KvCodeObject *c) {
    void *bytes;
    // The buffer methods are used without a null test, since KvCode_Create admits only code that
    // has them.
    int n = KV_TYPE(c->co_code)->buffer->get_read_buffer(c->co_code, 0, &bytes);
    const unsigned char *p = (const unsigned char *)bytes;
    // The argument is stored low byte first: bytes 44 and 1 after the opcode give 44 + 256 = 300.
    // The length test keeps the read inside short code.
    if (n >= 3 && p[0] == LINE_NUMBER) return p[1] | (p[2] << 8);
    return -1;
}

KvObject *code_repr(KvObject *o) {
    KvCodeObject *c = as_code(o);
    const char *name = KvString_Check(c->co_name) ? KV_STRING_TEXT(c->co_name) : "???";
    const char *file = KvString_Check(c->co_filename) ? KV_STRING_TEXT(c->co_filename) : "???";
    char buffer[512];
    // The precisions cap the name at 100 and the file at 300 characters, which leaves room in the
    // 512 bytes for the fixed text and numbers.
    snprintf(buffer, sizeof buffer, "<code object %.100s at %lx, file \"%.300s\", line %d>", name,
             (unsigned long)o, file, leading_line(c));
    return string_from_text(buffer);
}

int sign(int d) {
    return d < 0 ? -1 : d > 0 ? 1 : 0;
}

// Integers are compared first and objects after them; the first difference decides, so argcounts 1
// and 3 give -1 at once. Name, filename and line data take no part, so the same code from two
// files can compare equal.
int code_compare(KvObject *v, KvObject *w) {
    KvCodeObject *a = as_code(v), *b = as_code(w);
    if (int d = sign(a->co_argcount - b->co_argcount)) return d;
    if (int d = sign(a->co_nlocals - b->co_nlocals)) return d;
    if (int d = sign(a->co_flags - b->co_flags)) return d;
    if (int d = object_compare(a->co_code, b->co_code)) return d;
    if (int d = object_compare(a->co_consts, b->co_consts)) return d;
    if (int d = object_compare(a->co_names, b->co_names)) return d;
    return object_compare(a->co_varnames, b->co_varnames);
}

KvHash code_hash(KvObject *o) {
    KvCodeObject *c = as_code(o);
    // These are the same fields code_compare looks at. Adding one here that it ignores would let
    // equal code objects hash differently.
    KvObject *parts[] = {c->co_code, c->co_consts, c->co_names, c->co_varnames};
    uint32_t h = 0;
    for (KvObject *part : parts) {
        KvHash ph = object_hash(part);
        // A part that can't be hashed, such as a constant of an unhashable type, makes the whole
        // code object unhashable.
        if (ph == -1) return -1;
        h ^= (uint32_t)ph;
    }
    h ^= (uint32_t)c->co_argcount ^ (uint32_t)c->co_nlocals ^ (uint32_t)c->co_flags;
    KvHash result = (KvHash)h;
    // -1 is reserved for failure, as the loop above shows, so a genuine result of -1 becomes -2.
    return result == -1 ? -2 : result;
}

} // namespace

KvTypeObject KvCode_Type = {
    KV_TYPE_HEAD.name = "code",
    .basic_size = sizeof(KvCodeObject),
    .item_size = 0,
    .dealloc = code_dealloc,
    .getattr = code_getattr,
    .compare = code_compare,
    .repr = code_repr,
    .hash = code_hash,
};

KvCodeObject *KvCode_Create(int argcount, int nlocals, int stacksize, int flags, KvObject *code,
                            KvObject *consts, KvObject *names, KvObject *varnames,
                            KvObject *filename, KvObject *name, int firstlineno, KvObject *lnotab) {
    bool valid = argcount >= 0 && nlocals >= 0 && has_single_read_segment(code) &&
                 consts != nullptr && KvTuple_Check(consts) && is_string_tuple(names) &&
                 is_string_tuple(varnames) && name != nullptr && KvString_Check(name) &&
                 filename != nullptr && KvString_Check(filename) && lnotab != nullptr &&
                 KvString_Check(lnotab);
    if (!valid) {
        KvErr_InternalMisuse();
        return nullptr;
    }
    // Interning must follow the validation, as intern_items doesn't check types. The tuples stay
    // changed even if the allocation below fails.
    intern_items(names);
    intern_items(varnames);
    intern_name_constants(consts);
    KvCodeObject *c = KV_NEW(KvCodeObject, &KvCode_Type);
    if (c == nullptr) return nullptr;
    c->co_argcount = argcount;
    c->co_nlocals = nlocals;
    c->co_stacksize = stacksize;
    c->co_flags = flags;
    // The object takes its own reference to each argument and the caller keeps its own;
    // code_dealloc gives these back.
    KV_INCREF(code);
    c->co_code = code;
    KV_INCREF(consts);
    c->co_consts = consts;
    KV_INCREF(names);
    c->co_names = names;
    KV_INCREF(varnames);
    c->co_varnames = varnames;
    KV_INCREF(filename);
    c->co_filename = filename;
    KV_INCREF(name);
    c->co_name = name;
    c->co_firstlineno = firstlineno;
    KV_INCREF(lnotab);
    c->co_lnotab = lnotab;
    c->verified = 0;
    // Both pointers must start null because code_dealloc hands them to kv_free whether or not they
    // were ever filled.
    c->finally_ends = nullptr;
    c->translation = nullptr;
    c->exact_arity = -1;
    return c;
}

int KvCode_LineForOffset(KvCodeObject *code, int lasti) {
    int line = code->co_firstlineno;
    if (code->co_lnotab == nullptr) return line;
    const unsigned char *p = (const unsigned char *)KV_STRING_TEXT(code->co_lnotab);
    int pairs = KV_STRING_SIZE(code->co_lnotab) / 2;
    int address = 0;
    for (int i = 0; i < pairs; i++) {
        address += p[2 * i];
        if (address > lasti) break;
        line += p[2 * i + 1];
    }
    return line;
}
