/* The cStringIO module: file-like objects over memory.
 *
 * An output object ("StringO") owns a growing heap buffer; an input object
 * ("StringI") reads the characters of a string it keeps alive by a counted
 * reference and never copies.  Positions, lengths and capacities are 16-bit
 * signed values, so no object holds more than KV_INDEX_MAX bytes.
 *
 * Invariants of an output object: length <= capacity, position <= capacity,
 * and after a write position + 1 <= capacity; the buffer is null exactly when
 * the capacity is 0 (a new object of size 0, or after close or a failed
 * growth).  Bytes from the length up to a position set beyond it by seek are
 * zero, so the native get_value (which copies up to the position) never
 * reads uninitialised memory.
 *
 * Invariants of an input object: while the source string is held, the buffer
 * points at its text and the length is its size; the position may lie
 * anywhere from 0 to KV_INDEX_MAX, and reads beyond the length return
 * nothing.  After close the source is released and the buffer is null.
 *
 * The native interface record (include/kavra/cstringio.h) is one static
 * record, published as a KvCObject without destructor. */
#include "kavra/cstringio.h"

#include <string.h>

#include "kavra/kavra.h"
#include "objects/ref.h"

namespace {

/* The largest capacity an output object can have: the 16-bit field. */
constexpr int kCapacityMax = KV_INDEX_MAX;

// clang-format off
struct OutputObject {
    KvObject_HEAD
    char *buffer; /* owned; null when capacity is 0 */
    int16_t position;
    int16_t length;
    int16_t capacity;
    /* The print statement's flag; a full int so that no assigned value
     * wraps to a different truth. */
    int32_t softspace;
};

struct InputObject {
    KvObject_HEAD
    const char *buffer; /* the source's text, or null after close */
    int16_t position;
    int16_t length;
    KvObject *source; /* owned reference, or null after close */
};
// clang-format on

extern KvTypeObject output_type;
extern KvTypeObject input_type;

/* The one empty text handed out when an object has no buffer, so that every
 * pointer the readers hand out is valid. */
const char empty_text[1] = {0};

/* The library function writelines joins with, kept for the rest of the run
 * once looked up. */
KvObject *joinfields = nullptr;

bool is_output(KvObject *o) {
    return o != nullptr && KV_TYPE(o) == &output_type;
}

bool is_input(KvObject *o) {
    return o != nullptr && KV_TYPE(o) == &input_type;
}

/* The readable view of either kind of object: its bytes, length and a
 * pointer to its position field. */
struct View {
    const char *bytes;
    int length;
    int16_t *position;
};

bool view_of(KvObject *o, View &v) {
    if (is_output(o)) {
        auto *out = (OutputObject *)o;
        v = {out->buffer != nullptr ? out->buffer : empty_text, out->length, &out->position};
        return true;
    }
    if (is_input(o)) {
        auto *in = (InputObject *)o;
        v = {in->buffer != nullptr ? in->buffer : empty_text, in->length, &in->position};
        return true;
    }
    KvErr_InternalMisuse();
    return false;
}

/* Gives up the buffer of an output object and leaves it empty. */
void output_clear(OutputObject *o) {
    kv_free(o->buffer);
    o->buffer = nullptr;
    o->position = 0;
    o->length = 0;
    o->capacity = 0;
}

/* Grows the buffer so that offset `end` lies inside it: twice the old
 * capacity, or end + 1 when that is still not above end.  An end the 16-bit
 * capacity cannot cover fails and leaves the object as it was; a failed
 * allocation gives up the old buffer and leaves the object empty.  Either
 * failure raises through `fail`. */
bool output_grow(OutputObject *o, long end, void (*fail)(void)) {
    if (end >= kCapacityMax) {
        fail();
        return false;
    }
    long capacity = 2L * o->capacity;
    if (capacity > kCapacityMax) capacity = kCapacityMax;
    if (capacity <= end) capacity = end + 1;
    char *grown = (char *)kv_realloc(o->buffer, (size_t)capacity);
    if (grown == nullptr) {
        output_clear(o);
        fail();
        return false;
    }
    o->buffer = grown;
    o->capacity = (int16_t)capacity;
    return true;
}

void fail_write(void) {
    KvErr_RaiseText(KvExc_MemoryError, "out of memory");
}

void fail_seek(void) {
    (void)KvErr_OutOfMemory();
}

/* ---- the native interface ------------------------------------------------ */

int read_bytes(KvObject *o, char **out, int n) {
    View v;
    if (!view_of(o, v)) return -1;
    int position = *v.position;
    int available = v.length - position;
    if (available < 0) available = 0;
    if (n < 0 || n > available) n = available;
    *out = (char *)(n > 0 ? v.bytes + position : empty_text);
    *v.position = (int16_t)(position + n);
    return n;
}

int read_line(KvObject *o, char **out) {
    View v;
    if (!view_of(o, v)) return -1;
    int position = *v.position;
    if (position >= v.length) {
        *out = (char *)empty_text;
        return 0;
    }
    const char *start = v.bytes + position;
    const char *newline = (const char *)memchr(start, '\n', (size_t)(v.length - position));
    int n = newline != nullptr ? (int)(newline - start) + 1 : v.length - position;
    *out = (char *)start;
    *v.position = (int16_t)(position + n);
    return n;
}

int write_bytes(KvObject *o, const char *bytes, int n) {
    if (!is_output(o) || n < 0 || (bytes == nullptr && n > 0)) {
        KvErr_InternalMisuse();
        return -1;
    }
    auto *out = (OutputObject *)o;
    long end = (long)out->position + n;
    /* Bytes handed out by the readers point into the buffer itself; they
     * are found again after a growth moves it, and may overlap the target. */
    long inside = -1;
    if (out->buffer != nullptr && bytes >= out->buffer && bytes < out->buffer + out->capacity)
        inside = bytes - out->buffer;
    if (end >= out->capacity && !output_grow(out, end, fail_write)) return -1;
    if (inside >= 0) bytes = out->buffer + inside;
    if (n > 0) memmove(out->buffer + out->position, bytes, (size_t)n);
    out->position = (int16_t)end;
    if (end > out->length) out->length = (int16_t)end;
    return n;
}

KvObject *get_value(KvObject *o) {
    if (!is_output(o)) {
        KvErr_InternalMisuse();
        return nullptr;
    }
    auto *out = (OutputObject *)o;
    return string_from_size(out->buffer != nullptr ? out->buffer : empty_text, out->position);
}

KvObject *new_output(int size) {
    if (size < 0 || size > kCapacityMax) {
        KvErr_InternalMisuse();
        return nullptr;
    }
    char *buffer = nullptr;
    if (size > 0) {
        buffer = (char *)kv_malloc((size_t)size);
        if (buffer == nullptr) {
            KvErr_RaiseText(KvExc_MemoryError, "out of memory");
            return nullptr;
        }
    }
    auto *o = KV_NEW(OutputObject, &output_type);
    if (o == nullptr) {
        kv_free(buffer);
        return nullptr;
    }
    o->buffer = buffer;
    o->position = 0;
    o->length = 0;
    o->capacity = (int16_t)size;
    o->softspace = 0;
    return (KvObject *)o;
}

KvObject *new_input(KvObject *s) {
    if (s == nullptr || !KvString_Check(s)) {
        KvErr_InternalMisuse();
        return nullptr;
    }
    auto *o = KV_NEW(InputObject, &input_type);
    if (o == nullptr) return nullptr;
    KV_INCREF(s);
    o->source = s;
    o->buffer = KV_STRING_TEXT(s);
    o->position = 0;
    o->length = (int16_t)KV_STRING_SIZE(s);
    return (KvObject *)o;
}

KvStringIO_CAPI capi = {
    read_bytes, read_line, write_bytes, get_value, new_output, new_input, &input_type, &output_type,
};

/* ---- methods shared by both kinds ---------------------------------------- */

KvObject *none_result() {
    KV_INCREF(Kv_None);
    return Kv_None;
}

KvObject *io_read(KvObject *self, KvObject *args) {
    int n = -1;
    if (!parse_tuple(args, "|i", &n)) return nullptr;
    char *p;
    int count = read_bytes(self, &p, n);
    if (count < 0) return nullptr;
    return string_from_size(p, count);
}

KvObject *io_readline(KvObject *self, KvObject *) {
    char *p;
    int count = read_line(self, &p);
    if (count < 0) return nullptr;
    return string_from_size(p, count);
}

KvObject *io_reset(KvObject *self, KvObject *) {
    View v;
    if (!view_of(self, v)) return nullptr;
    *v.position = 0;
    return none_result();
}

KvObject *io_tell(KvObject *self, KvObject *) {
    View v;
    if (!view_of(self, v)) return nullptr;
    return int_from_long(*v.position);
}

/* The target offset of seek(position, mode), in a width no argument can
 * overflow. */
long seek_target(int position, int mode, int current, int length) {
    if (mode == 1) return (long)position + current;
    if (mode == 2) return (long)position + length;
    return position;
}

KvObject *output_seek(KvObject *self, KvObject *args) {
    int position, mode = 0;
    if (!parse_tuple(args, "i|i", &position, &mode)) return nullptr;
    auto *o = (OutputObject *)self;
    long target = seek_target(position, mode, o->position, o->length);
    if (target > o->capacity) {
        if (!output_grow(o, target, fail_seek)) return nullptr;
    } else if (target < 0) {
        target = 0;
    }
    o->position = (int16_t)target;
    if (target > o->length) memset(o->buffer + o->length, 0, (size_t)(target - o->length));
    return none_result();
}

KvObject *input_seek(KvObject *self, KvObject *args) {
    int position, mode = 0;
    if (!parse_tuple(args, "i|i", &position, &mode)) return nullptr;
    auto *o = (InputObject *)self;
    long target = seek_target(position, mode, o->position, o->length);
    /* Any offset beyond the last one the field can hold reads nothing, the
     * same as the largest one does. */
    if (target < 0) target = 0;
    if (target > KV_INDEX_MAX) target = KV_INDEX_MAX;
    o->position = (int16_t)target;
    return none_result();
}

KvObject *io_getvalue(KvObject *self, KvObject *args) {
    KvObject *use_pos = Kv_None;
    if (!parse_tuple(args, "|O", &use_pos)) return nullptr;
    View v;
    if (!view_of(self, v)) return nullptr;
    int upto = object_is_true(use_pos);
    if (upto < 0) return nullptr;
    int n = v.length;
    if (upto && *v.position < n) n = *v.position;
    return string_from_size(v.bytes, n);
}

KvObject *output_truncate(KvObject *self, KvObject *) {
    auto *o = (OutputObject *)self;
    if (o->position < o->length) o->length = o->position;
    return none_result();
}

KvObject *input_truncate(KvObject *self, KvObject *) {
    auto *o = (InputObject *)self;
    if (o->position < o->length) o->length = o->position;
    return none_result();
}

KvObject *io_isatty(KvObject *, KvObject *) {
    return int_from_long(0);
}

KvObject *output_close(KvObject *self, KvObject *) {
    output_clear((OutputObject *)self);
    return none_result();
}

KvObject *input_close(KvObject *self, KvObject *) {
    auto *o = (InputObject *)self;
    KvObject *source = o->source;
    o->source = nullptr;
    o->buffer = nullptr;
    o->position = 0;
    o->length = 0;
    KV_XDECREF(source);
    return none_result();
}

KvObject *io_flush(KvObject *, KvObject *) {
    return none_result();
}

/* ---- output-only methods ------------------------------------------------- */

/* Writes a string object; anything else is the internal-argument error. */
KvObject *write_string(KvObject *self, KvObject *s) {
    if (!KvString_Check(s)) {
        KvErr_InternalMisuse();
        return nullptr;
    }
    if (write_bytes(self, KV_STRING_TEXT(s), KV_STRING_SIZE(s)) < 0) return nullptr;
    return none_result();
}

KvObject *output_write(KvObject *self, KvObject *args) {
    KvObject *s;
    if (!parse_tuple(args, "O", &s)) return nullptr;
    return write_string(self, s);
}

KvObject *output_writelines(KvObject *self, KvObject *args) {
    KvObject *seq;
    if (!parse_tuple(args, "O", &seq)) return nullptr;
    if (object_length(seq) < 0) return nullptr;
    if (joinfields == nullptr) {
        kv::ObjRef string_module(KvImport_ImportByName("string"));
        if (!string_module) return nullptr;
        joinfields = object_getattr(string_module.get(), "joinfields");
        if (joinfields == nullptr) return nullptr;
    }
    kv::ObjRef joined(call_function(joinfields, "(Os)", seq, ""));
    if (!joined) return nullptr;
    return write_string(self, joined.get());
}

/* ---- the types ----------------------------------------------------------- */

#define DOC_WRITE                                                                                  \
    "write(s) -- Write a string to the file\n\nNote (hack:) writing None resets the buffer"
#define DOC_READ "read([s]) -- Read s characters, or the rest of the string"
#define DOC_READLINE "readline() -- Read one line"
#define DOC_RESET "reset() -- Reset the file position to the beginning"
#define DOC_SEEK                                                                                   \
    "seek(position)       -- set the current position\nseek(position, mode) -- mode 0: absolute; " \
    "1: relative; 2: relative to EOF"
#define DOC_TELL "tell() -- get the current position."
#define DOC_GETVALUE                                                                               \
    "getvalue([use_pos]) -- Get the string value.\nIf use_pos is specified and is a true value, "  \
    "then the string returned\nwill include only the text up to the current file position.\n"
#define DOC_TRUNCATE "truncate(): truncate the file at the current position."
#define DOC_ISATTY "isatty(): always returns 0"
#define DOC_CLOSE "close(): explicitly release resources held."
#define DOC_FLUSH "flush(): does nothing."
#define DOC_WRITELINES "writelines(sequence_of_strings): write each string"

KvMethodDef output_methods[] = {
    {"write", output_write, KV_METH_VARARGS, DOC_WRITE},
    {"read", io_read, KV_METH_VARARGS, DOC_READ},
    {"readline", io_readline, KV_METH_VARARGS, DOC_READLINE},
    {"reset", io_reset, KV_METH_VARARGS, DOC_RESET},
    {"seek", output_seek, KV_METH_VARARGS, DOC_SEEK},
    {"tell", io_tell, KV_METH_VARARGS, DOC_TELL},
    {"getvalue", io_getvalue, KV_METH_VARARGS, DOC_GETVALUE},
    {"truncate", output_truncate, KV_METH_VARARGS, DOC_TRUNCATE},
    {"isatty", io_isatty, KV_METH_VARARGS, DOC_ISATTY},
    {"close", output_close, KV_METH_VARARGS, DOC_CLOSE},
    {"flush", io_flush, KV_METH_VARARGS, DOC_FLUSH},
    {"writelines", output_writelines, KV_METH_VARARGS, DOC_WRITELINES},
    {nullptr, nullptr, 0, nullptr},
};

KvMethodDef input_methods[] = {
    {"read", io_read, KV_METH_VARARGS, DOC_READ},
    {"readline", io_readline, KV_METH_VARARGS, DOC_READLINE},
    {"reset", io_reset, KV_METH_VARARGS, DOC_RESET},
    {"seek", input_seek, KV_METH_VARARGS, DOC_SEEK},
    {"tell", io_tell, KV_METH_VARARGS, DOC_TELL},
    {"getvalue", io_getvalue, KV_METH_VARARGS, DOC_GETVALUE},
    {"truncate", input_truncate, KV_METH_VARARGS, DOC_TRUNCATE},
    {"isatty", io_isatty, KV_METH_VARARGS, DOC_ISATTY},
    {"close", input_close, KV_METH_VARARGS, DOC_CLOSE},
    {"flush", io_flush, KV_METH_VARARGS, DOC_FLUSH},
    {nullptr, nullptr, 0, nullptr},
};

void output_dealloc(KvObject *self) {
    kv_free(((OutputObject *)self)->buffer);
    kv_free(self);
}

void input_dealloc(KvObject *self) {
    KV_XDECREF(((InputObject *)self)->source);
    kv_free(self);
}

KvObject *output_getattr(KvObject *self, const char *name) {
    if (strcmp(name, "softspace") == 0) return int_from_long(((OutputObject *)self)->softspace);
    return find_method(output_methods, self, name);
}

int output_setattr(KvObject *self, const char *name, KvObject *value) {
    if (strcmp(name, "softspace") != 0) {
        KvErr_RaiseText(KvExc_AttributeError, name);
        return -1;
    }
    int32_t flag = int_as_long(value);
    if (flag == -1 && KvErr_Pending() != nullptr) return -1;
    ((OutputObject *)self)->softspace = flag;
    return 0;
}

KvObject *input_getattr(KvObject *self, const char *name) {
    return find_method(input_methods, self, name);
}

} // namespace

namespace {

// clang-format off
KvTypeObject output_type = {
    KV_TYPE_HEAD
    .name = "StringO",
    .basic_size = sizeof(OutputObject),
    .item_size = 0,
    .dealloc = output_dealloc,
    .getattr = output_getattr,
    .setattr = output_setattr,
    .doc = "Simple type for output to strings.",
};

KvTypeObject input_type = {
    KV_TYPE_HEAD
    .name = "StringI",
    .basic_size = sizeof(InputObject),
    .item_size = 0,
    .dealloc = input_dealloc,
    .getattr = input_getattr,
    .doc = "Simple type for treating strings as input file streams",
};
// clang-format on

KvObject *module_stringio(KvObject *, KvObject *args) {
    KvObject *s = nullptr;
    if (!parse_tuple(args, "|O", &s)) return nullptr;
    if (s != nullptr) return new_input(s);
    return new_output(128);
}

KvMethodDef module_methods[] = {
    {"StringIO", module_stringio, KV_METH_VARARGS,
     "StringIO([s]) -- Return a StringIO-like stream for reading or writing"},
    {nullptr, nullptr, 0, nullptr},
};

const char module_doc[] = "A simple fast partial StringIO replacement.\n"
                          "\n"
                          "StringIO() gives an output object: write strings into it, then take\n"
                          "them back as one string with getvalue().  StringIO(s) gives an input\n"
                          "object that reads the string s like a file.  Both have the reading and\n"
                          "positioning methods of files (read, readline, seek, tell ...); the\n"
                          "native interface in cStringIO_CAPI lets other modules (the pickler)\n"
                          "use them without method calls.\n"
                          "\n"
                          "Usage:\n"
                          "\n"
                          "  from cStringIO import StringIO\n"
                          "\n"
                          "  out = StringIO()\n"
                          "  out.write('some text')\n"
                          "  value = out.getvalue()\n"
                          "\n"
                          "  inp = StringIO(value)\n"
                          "  line = inp.readline()\n"
                          "  head = inp.read(5)\n"
                          "  inp.seek(0)\n"
                          "  everything = inp.read()\n"
                          "\n"
                          "$Id: cstringio.cpp,v 1.1 kavra $\n";

/* Stores an object under a name of the module's dictionary, taking over the
 * new reference; false with the error pending. */
bool store(KvObject *dict, const char *name, KvObject *value) {
    kv::ObjRef v(value);
    return v && dict_set_item_string(dict, name, v.get()) == 0;
}

void init_contents() {
    KvObject *module =
        init_module("cStringIO", module_methods, module_doc, nullptr, KV_API_VERSION);
    if (module == nullptr) return;
    KvObject *dict = module_get_dict(module);
    if (!store(dict, "cStringIO_CAPI", cobject_new(&capi, nullptr))) return;
    if (dict_set_item_string(dict, "InputType", (KvObject *)&input_type) != 0) return;
    (void)dict_set_item_string(dict, "OutputType", (KvObject *)&output_type);
}

} // namespace

extern "C" void initcStringIO(void) {
    output_type.type = &KvType_Type;
    input_type.type = &KvType_Type;
    init_contents();
    if (KvErr_Pending() != nullptr) Kv_Fatal("can't initialize module cStringIO");
}
