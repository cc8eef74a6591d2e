/* The cPickle module: the pickler and the unpickler.
 *
 * A pickle is a sequence of one-byte opcodes with their arguments, ended by
 * '.'.  The Pickler walks an object graph and writes the text or binary
 * forms; the Unpickler runs the opcodes on a stack machine (a Pdata stack
 * plus a stack of mark heights) and rebuilds the objects.
 *
 * Invariants:
 * - A pickler's memo maps the identity of an object (its address as an int,
 *   or a long when the address does not fit one) to (index, object); holding
 *   the object keeps its address from being reused while the memo lives.
 * - An unpickler's memo is keyed by the line's text for the text opcodes and
 *   by an int for the binary ones, so the two never meet.
 * - During loading only classes, callables that are keys of
 *   copy_reg.safe_constructors and callables with a true
 *   __safe_for_unpickling__ attribute are ever called: this is the boundary
 *   that keeps a pickle from running arbitrary code.
 * - Pdata owns every reference on it; items moved into tuples or lists leave
 *   the stack without reference count traffic. */
#include <errno.h>
#include <math.h>
#include <stdlib.h>
#include <string.h>

#include "kavra/classobject.h"
#include "kavra/cstringio.h"
#include "kavra/frameobject.h"
#include "kavra/grammar.h"
#include "kavra/kavra.h"
#include "objects/ref.h"

using kv::Ref;

namespace {

/* ---- module-wide state -------------------------------------------------- */

KvObject *PicklingError = nullptr;
// This slot and its two neighbours hold string objects that init_body makes once and that serve as
// exception types. The raising code and the module dictionary refer to the same objects, so a slot
// that is filled is not replaced when initialisation runs again.
KvObject *UnpicklingError = nullptr;
KvObject *BadPickleGet = nullptr;
KvObject *dispatch_table = nullptr;    /* copy_reg.dispatch_table */
KvObject *safe_constructors = nullptr; /* copy_reg.safe_constructors */
// Shared argument tuple for calls that pass nothing, such as __getstate__, __reduce__ and a
// target's readline.
KvObject *empty_tuple = nullptr;
KvObject *eval_namespace = nullptr; /* {"__builtins__": {}} for quoted strings */
KvStringIO_CAPI *string_io = nullptr;

// Attribute and module names as interned string objects, filled by make_names. Lookups here use
// them directly, so they must be set before the first pickler or unpickler is made.
KvObject *s_class, *s_getinitargs, *s_dict, *s_getstate, *s_setstate, *s_name, *s_main,
    *s_reduce, *s_write, *s_safe_for_unpickling, *s_append, *s_read, *s_readline, *s_copy_reg,
    *s_dispatch_table, *s_safe_constructors, *s_basicnew, *s_module;

// These characters are the bytes of the pickle itself. The pickler writes them and run_opcode
// switches on them, so changing a value makes existing pickles unreadable. A digit at the end of a
// name is the width in bytes of the binary argument that follows, or 0 for an empty container.
constexpr char MARK = '(', TUPLE0 = ')', END = '.', DROP = '0', DROP_TO_MARK = '1',
               TOP_AGAIN = '2', FLOAT_TEXT = 'F', FLOAT_BIN8 = 'G', INT_TEXT = 'I',
               INT_BIN4 = 'J', INT_BIN1 = 'K', LONG_TEXT = 'L', INT_BIN2 = 'M', NONE_VALUE = 'N',
               PERSID_TEXT = 'P', PERSID_STACK = 'Q', CALL_REDUCE = 'R', STRING_QUOTED = 'S',
               STRING_LEN4 = 'T', STRING_LEN1 = 'U', LIST0 = ']', LIST_ADD = 'a',
               SET_STATE = 'b', GLOBAL_REF = 'c', DICT_FROM_MARK = 'd', LIST_ADD_MARK = 'e',
               MEMO_GET_TEXT = 'g', MEMO_GET1 = 'h', INSTANCE_TEXT = 'i', MEMO_GET4 = 'j',
               LIST_FROM_MARK = 'l', INSTANCE_FROM_MARK = 'o', MEMO_PUT_TEXT = 'p',
               MEMO_PUT1 = 'q', MEMO_PUT4 = 'r', DICT_SET = 's', TUPLE_FROM_MARK = 't',
               DICT_SET_MARK = 'u', DICT0 = '}';

// Bytes that write_other collects before it calls the target; a piece longer than this bypasses
// the buffer.
constexpr int kWriteBufferSize = 256;

/* Formats a message with the % operator on one object. */
void raise_with_object(KvObject *type, const char *format, KvObject *o) {
    // The object is wrapped in a 1-tuple so that a tuple passed as o is formatted as one value and
    // not spread over the format's arguments. When any step fails, the error of that step is left
    // pending in place of the intended one.
    Ref<> fmt(string_from_text(format));
    if (!fmt) return;
    Ref<> args(tuple_new(1));
    if (!args) return;
    // tuple_set_item takes over a reference, and o is only borrowed from the caller.
    KV_INCREF(o);
    if (tuple_set_item(args.get(), 0, o) < 0) return;
    Ref<> text(string_format(fmt.get(), args.get()));
    if (!text) return;
    KvErr_Raise(type, text.get());
}

/* The identity of o as the memo key: the same value id() gives. */
KvObject *identity_key(KvObject *o) {
    // The address is compared as an unsigned 64-bit number, so an address in the upper half of a
    // 32-bit range, such as 0x80000000, goes to the long branch and does not turn into a negative
    // int.
    uint64_t address = (uint64_t)(uintptr_t)o;
    if (address <= (uint64_t)INT32_MAX) return int_from_long((int32_t)address);
    /* addresses fit 53 bits, so the double is exact */
    return long_from_double((double)address);
}

/* Calls func with the single argument arg through a reusable 1-tuple kept
 * in *slot; drops the tuple when the callee kept a reference to it. */
KvObject *call_with_reused_tuple(KvObject **slot, KvObject *func, KvObject *arg) {
    // The tuple is made on first use. After the call it still holds arg, which therefore stays
    // alive until the next call through this slot or until the slot's owner is freed.
    if (*slot == nullptr) {
        *slot = tuple_new(1);
        if (*slot == nullptr) return nullptr;
    }
    KV_INCREF(arg);
    if (tuple_set_item(*slot, 0, arg) < 0) return nullptr;
    KvObject *r = call_object(func, *slot);
    // A count above one means that someone else still refers to the tuple. Refilling it would
    // change the arguments they see, so the slot lets go of it and the next call makes a fresh
    // one.
    if ((*slot)->refcount > 1) {
        KV_DECREF(*slot);
        *slot = nullptr;
    }
    return r;
}

/* Import the way the import statement does, through the current
 * __builtins__'s __import__. */
KvObject *import_by_name(KvObject *name) {
    // With code running, its globals supply __builtins__ and are also passed on to __import__.
    // Without any, a small dictionary holding only __builtins__ takes their place; made_globals
    // keeps it alive until the call has returned.
    KvObject *globals = KvEval_CurrentGlobals();
    Ref<> made_globals;
    Ref<> builtins;
    if (globals != nullptr) {
        builtins.reset(mapping_get_item_string(globals, "__builtins__"));
        if (!builtins) return nullptr;
    } else {
        builtins.reset(KvImport_ImportByName("__builtin__"));
        if (!builtins) return nullptr;
        made_globals.reset(dict_new());
        if (!made_globals) return nullptr;
        if (dict_set_item_string(made_globals.get(), "__builtins__", builtins.get()) < 0)
            return nullptr;
        globals = made_globals.get();
    }
    Ref<> import;
    if (KvDict_Check(builtins.get())) {
        import.reset(mapping_get_item_string(builtins.get(), "__import__"));
    } else {
        import.reset(object_getattr(builtins.get(), "__import__"));
    }
    if (!import) return nullptr;
    // The name list is deliberately not empty, as in an import of a name from a module. The result
    // is used as the named module itself, since find_class looks the attribute up directly on it.
    Ref<> fromlist(Kv_BuildValue("[s]", "__doc__"));
    if (!fromlist) return nullptr;
    Ref<> args(Kv_BuildValue("(OOOO)", name, globals, globals, fromlist.get()));
    if (!args) return nullptr;
    return call_object(import.get(), args.get());
}

/* ---- Pdata -------------------------------------------------------------- */

struct Pdata {
    KvObject_HEAD
    int length;
    // Slots allocated in data. The first length of them are in use and each holds one owned
    // reference; the top of the stack is data[length - 1].
    int size;
    KvObject **data;
};

// Drops the references that are still on the stack, top first, before the array goes. It also runs
// for a half-made object from pdata_new, where length is 0 and data is null.
void pdata_dealloc(KvObject *self) {
    Pdata *p = (Pdata *)self;
    for (int i = p->length - 1; i >= 0; i--)
        KV_DECREF(p->data[i]);
    kv_free(p->data);
    kv_free(self);
}

KvTypeObject Pdata_Type = {KV_TYPE_HEAD.name = "Pdata", .basic_size = sizeof(Pdata),
                           .dealloc = pdata_dealloc};

// Used on a pickler's file as well: a Pdata there means that the pickler collects its output as a
// list of pieces and has no write method to call.
#define Pdata_Check(o) (KV_TYPE(o) == &Pdata_Type)

// Starts with room for eight items. Length is set before the array is allocated, because the
// failure path releases the object through pdata_dealloc, which reads it.
KvObject *pdata_new() {
    Pdata *p = KV_NEW(Pdata, &Pdata_Type);
    if (p == nullptr) return nullptr;
    p->length = 0;
    p->size = 8;
    p->data = (KvObject **)kv_malloc(8 * sizeof(KvObject *));
    if (p->data == nullptr) {
        p->size = 0;
        KV_DECREF((KvObject *)p);
        return KvErr_OutOfMemory();
    }
    return (KvObject *)p;
}

void stack_underflow() {
    KvErr_RaiseText(UnpicklingError, "unpickling stack underflow");
}

// Cuts the stack down to the height given by to. A stack that is already at or below that height
// is left alone and counts as success; only a negative height is an underflow.
int pdata_clear(Pdata *p, int to) {
    if (to < 0) {
        stack_underflow();
        return -1;
    }
    while (p->length > to) {
        // The slot leaves the stack before its reference is dropped, since releasing an object may
        // run code and that code must not find a dead item on the stack.
        p->length--;
        KV_DECREF(p->data[p->length]);
    }
    return 0;
}

/* Takes over o (which may be null after a failed call: then fails). */
int pdata_push(Pdata *p, KvObject *o) {
    // Accepting null lets callers write push(self, make_something()) without a check: the error
    // raised by the maker is already pending and only the failure is passed on.
    if (o == nullptr) return -1;
    if (p->length == p->size) {
        /* the stack positions of this system are 16-bit */
        if (p->size == 0 || p->size > KV_INDEX_MAX / 2) {
            // The reference was handed over by the caller, so a refused push has to release it
            // here.
            KV_DECREF(o);
            KvErr_OutOfMemory();
            return -1;
        }
        // Capacity doubles, 8 to 16 to 32 and so on, so the cost of copying stays proportional to
        // the number of pushes.
        int bigger = p->size * 2;
        auto *d = (KvObject **)kv_realloc(p->data, (size_t)bigger * sizeof(KvObject *));
        if (d == nullptr) {
            p->size = 0;
            KV_DECREF(o);
            KvErr_OutOfMemory();
            return -1;
        }
        p->data = d;
        p->size = bigger;
    }
    p->data[p->length++] = o;
    return 0;
}

// Moves everything from height start upwards into a new tuple, bottom item first. With length 5
// and start 2 the tuple gets items 2, 3 and 4 and the stack is left two high. Earlier opcodes may
// have removed items from below a mark, so start can lie above length; that is reported as an
// underflow.
KvObject *pdata_pop_tuple(Pdata *p, int start) {
    int n = p->length - start;
    if (n < 0 || start < 0) {
        stack_underflow();
        return nullptr;
    }
    KvObject *t = tuple_new(n);
    if (t == nullptr) return nullptr;
    for (int i = 0; i < n; i++)
        tuple_set_item(t, i, p->data[start + i]);
    // The references now belong to the tuple. Lowering length without releasing anything completes
    // the move; using pdata_clear here would drop each reference a second time.
    p->length = start;
    return t;
}

// The list counterpart of pdata_pop_tuple, with the same bounds check and the same transfer of
// references.
KvObject *pdata_pop_list(Pdata *p, int start) {
    int n = p->length - start;
    if (n < 0 || start < 0) {
        stack_underflow();
        return nullptr;
    }
    KvObject *l = list_new(n);
    if (l == nullptr) return nullptr;
    for (int i = 0; i < n; i++)
        list_set_item(l, i, p->data[start + i]);
    p->length = start;
    return l;
}

/* ---- Pickler ------------------------------------------------------------ */

struct Pickler;
// The contract of the four writers: a null text asks for a flush, a negative result is an error,
// and otherwise the value is not negative. The bytes are used during the call, so callers may pass
// a local buffer.
typedef int (*write_function)(Pickler *, const char *, int);

struct Pickler {
    KvObject_HEAD
    FILE *fp;
    // The target's bound write method; null unless write_other serves an object that is not a
    // Pdata.
    KvObject *write;
    // Where the pickle goes: an open file, a cStringIO output, None, a Pdata or an object with a
    // write method. Its type decides which write_func is chosen.
    KvObject *file;
    KvObject *memo;
    // The slot that call_with_reused_tuple keeps its 1-tuple in, shared by writes, persistent id
    // calls and reducers.
    KvObject *arg;
    // Asked about each object first, before its type is looked at, except while a persistent id is
    // itself being saved.
    KvObject *pers_func;
    // Asked later than pers_func, and only about objects whose type has no built-in form in
    // save_body.
    KvObject *inst_pers_func;
    int bin;
    // When true, nothing is added to the memo: shared objects are written out again each time, and
    // a structure that contains itself ends in the recursion limit.
    int fast;
    write_function write_func;
    // Bytes waiting for write_other, with buf_size of them valid. The other three writers leave it
    // null.
    char *write_buf;
    int buf_size;
    KvObject *dispatch_table;
};

extern KvTypeObject Pickler_Type;

// Returns the number of bytes written. A flush request succeeds without doing anything, since the
// buffering is left to the C stream.
int write_file(Pickler *self, const char *s, int n) {
    if (s == nullptr) return 0;
    if (n == 0) return 0;
    /* the file may have been closed since the pickler was made: its stream
     * is gone then */
    self->fp = file_as_stream(self->file);
    if (self->fp == nullptr) {
        KvErr_RaiseText(KvExc_IOError, "output file closed");
        return -1;
    }
    if ((int)fwrite(s, 1, (size_t)n, self->fp) != n) {
        KvErr_FromOSError(KvExc_IOError);
        return -1;
    }
    return n;
}

// Hands the bytes to the cStringIO output through its C interface, so no string object and no
// method call is needed per piece.
int write_cstringio(Pickler *self, const char *s, int n) {
    if (s == nullptr) return 0;
    if (string_io->write_bytes(self->file, s, n) != n) return -1;
    return n;
}

// Serves a pickler whose file is None: the bytes are dropped, but the whole graph is still walked
// and the memo is still filled.
int write_none(Pickler *, const char *s, int n) {
    if (s == nullptr) return 0;
    return n;
}

/* Writes a string object out: to the list of a list-based pickler, or
 * through the target's write method.  Takes over str. */
int write_out(Pickler *self, KvObject *str) {
    if (str == nullptr) return -1;
    // A list-based pickler keeps the string as one item, so the reference moves onto the Pdata. In
    // the other branch the reference is held by s and dropped on return.
    if (Pdata_Check(self->file)) return pdata_push((Pdata *)self->file, str);
    Ref<> s(str);
    Ref<> r(call_with_reused_tuple(&self->arg, self->write, str));
    return r ? 0 : -1;
}

int flush_buffer(Pickler *self) {
    if (self->buf_size == 0) return 0;
    int n = self->buf_size;
    // The count is reset before the write, so bytes from a write that fails are not sent a second
    // time by a later flush.
    self->buf_size = 0;
    return write_out(self, string_from_size(self->write_buf, n));
}

int write_other(Pickler *self, const char *s, int n) {
    if (s == nullptr) return flush_buffer(self);
    // Keeps the order of the output. With 200 bytes waiting and 100 more arriving, the 200 are
    // sent and the 100 start a new buffer. For a piece longer than the buffer, this flush also
    // makes certain that the earlier bytes go out before the direct write below.
    if (self->buf_size != 0 && self->buf_size + n > kWriteBufferSize) {
        if (flush_buffer(self) < 0) return -1;
    }
    if (n <= kWriteBufferSize) {
        memcpy(self->write_buf + self->buf_size, s, (size_t)n);
        self->buf_size += n;
        return n;
    }
    if (write_out(self, string_from_size(s, n)) < 0) return -1;
    return n;
}

inline int pwrite(Pickler *self, const char *s, int n) {
    // Reduces the byte counts of the writers to 0 or -1, the convention of the save functions.
    return self->write_func(self, s, n) < 0 ? -1 : 0;
}

// Least significant byte first, whatever the order of the host: 300 is 0x12C and gives 2C 01 00
// 00. Shifting the unsigned copy makes negative values come out in two's complement; le_signed4 is
// the inverse.
void put_le4(char *b, int32_t v) {
    uint32_t u = (uint32_t)v;
    b[0] = (char)(u & 0xff);
    b[1] = (char)((u >> 8) & 0xff);
    b[2] = (char)((u >> 16) & 0xff);
    b[3] = (char)((u >> 24) & 0xff);
}

/* Memoises o unconditionally (unless fast). */
int put_unconditional(Pickler *self, KvObject *o) {
    if (self->fast) return 0;
    // Indexes start at 1 and follow the size of the memo. The index is worked out before the entry
    // is added, so the first object gets 1, the second 2.
    int32_t index = dict_size(self->memo) + 1;
    Ref<> key(identity_key(o));
    if (!key) return -1;
    Ref<> index_object(int_from_long(index));
    if (!index_object) return -1;
    // The entry owns a reference to o. Besides keeping the address unique, it means that an object
    // in the memo has a count of at least two, which save_body relies on to skip needless lookups.
    Ref<> entry(Kv_BuildValue("(OO)", index_object.get(), o));
    if (!entry) return -1;
    if (dict_set_item(self->memo, key.get(), entry.get()) < 0) return -1;
    if (!self->bin) {
        char b[30];
        int n = snprintf(b, sizeof b, "%c%d\n", MEMO_PUT_TEXT, (int)index);
        return pwrite(self, b, n);
    }
    if (Pdata_Check(self->file)) {
        // For a binary list-based pickle the put is not written as bytes but stored as a bare int
        // on the Pdata. Waiting bytes must be flushed first, or they would end up behind it.
        // pickler_getvalue_impl later decides whether the put is needed at all.
        if (write_other(self, nullptr, 0) < 0) return -1;
        return pdata_push((Pdata *)self->file, index_object.release());
    }
    char b[5];
    // Up to index 255 the put takes two bytes; from 256 on it takes five. pickler_getvalue_impl
    // counts with the same limit and both must agree.
    if (index < 256) {
        b[0] = MEMO_PUT1;
        b[1] = (char)index;
        return pwrite(self, b, 2);
    }
    b[0] = MEMO_PUT4;
    put_le4(b + 1, index);
    return pwrite(self, b, 5);
}

int put(Pickler *self, KvObject *o) {
    // With a single reference nothing else can lead back to the object, so a memo entry would not
    // be used and its opcode is saved.
    if (o->refcount < 2 || self->fast) return 0;
    return put_unconditional(self, o);
}

// Writes a get for an object already in the memo. The caller passes the identity key and has
// normally just found it there; a key that is absent raises KeyError.
int memo_get(Pickler *self, KvObject *key) {
    KvObject *entry = dict_get_item(self->memo, key);
    if (entry == nullptr) {
        if (!KvErr_Pending()) KvErr_Raise(KvExc_KeyError, key);
        return -1;
    }
    KvObject *index_object =
        KvTuple_Check(entry) && tuple_size(entry) > 0 ? tuple_get_item(entry, 0) : nullptr;
    // The memo can be read and replaced from outside through the memo attribute, so the shape of
    // an entry is checked before its index is used.
    if (index_object == nullptr || !KvInt_Check(index_object)) {
        KvErr_Discard();
        KvErr_RaiseText(PicklingError, "no int where int expected in memo");
        return -1;
    }
    int32_t index = int_as_long(index_object);
    if (!self->bin) {
        char b[30];
        int n = snprintf(b, sizeof b, "%c%ld\n", MEMO_GET_TEXT, (long)index);
        return pwrite(self, b, n);
    }
    if (Pdata_Check(self->file)) {
        if (write_other(self, nullptr, 0) < 0) return -1;
        // The whole (index, object) pair goes onto the Pdata, where being a tuple marks it as a
        // get, just as a bare int marks a put.
        KV_INCREF(entry);
        return pdata_push((Pdata *)self->file, entry);
    }
    char b[5];
    if (index >= 0 && index < 256) {
        b[0] = MEMO_GET1;
        b[1] = (char)index;
        return pwrite(self, b, 2);
    }
    b[0] = MEMO_GET4;
    put_le4(b + 1, index);
    return pwrite(self, b, 5);
}

// Declared early because the container functions below and save call each other for nested
// objects.
int save(Pickler *self, KvObject *o, int pers_save);

int save_int(Pickler *self, KvObject *o) {
    int32_t v = int_as_long(o);
    if (!self->bin) {
        char b[30];
        int n = snprintf(b, sizeof b, "%c%ld\n", INT_TEXT, (long)v);
        return pwrite(self, b, n);
    }
    char b[5];
    put_le4(b + 1, v);
    // Both high bytes zero means that the value lies between 0 and 65535. 200 takes two bytes with
    // its opcode, 300 takes three (2C 01), and a negative number has its high bytes set and takes
    // the five-byte form.
    if (b[3] == 0 && b[4] == 0) {
        if (b[2] == 0) {
            b[0] = INT_BIN1;
            return pwrite(self, b, 2);
        }
        b[0] = INT_BIN2;
        return pwrite(self, b, 3);
    }
    b[0] = INT_BIN4;
    return pwrite(self, b, 5);
}

int save_long(Pickler *self, KvObject *o) {
    Ref<> repr(object_repr(o));
    if (!repr) return -1;
    // Longs have one form for both modes: the text of their repr, ended by a newline.
    char c = LONG_TEXT;
    if (pwrite(self, &c, 1) < 0) return -1;
    if (pwrite(self, string_as_text(repr.get()), string_size(repr.get())) < 0) return -1;
    return pwrite(self, "\n", 1);
}

int save_float(Pickler *self, KvObject *o) {
    double x = float_as_double(o);
    if (!self->bin) {
        char b[64];
        // Seventeen significant digits are enough for any IEEE double to be read back as the same
        // value.
        int n = snprintf(b, sizeof b, "%c%.17g\n", FLOAT_TEXT, x);
        return pwrite(self, b, n);
    }
    // Builds the eight bytes of an IEEE double by arithmetic, most significant byte first, without
    // depending on the host's layout. For 2.5, frexp gives 0.625 and 2, which becomes 1.25 and 1;
    // the stored exponent is 1024 and the fraction 0.25, so fhi is 0x4000000 and the bytes start
    // 40 04.
    int s = 0;
    if (x < 0) {
        s = 1;
        x = -x;
    }
    int e = 0;
    double f = frexp(x, &e);
    if (x == 0) {
        f = 0;
        e = 0;
    } else if (!(f >= 0.5 && f < 1.0)) {
        /* also infinities and NaNs, which have no finite fraction */
        KvErr_RaiseText(KvExc_SystemError, "frexp() result out of range");
        return -1;
    } else {
        f *= 2.0;
        e--;
        if (e >= 1024) {
            KvErr_RaiseText(KvExc_OverflowError, "float too large to pack with d format");
            return -1;
        }
        // Numbers too small for a normal exponent are stored with exponent 0 and no implied
        // leading 1, so the fraction is shifted down instead. The smallest one, 2 to the power
        // -1074, arrives as f = 1 and e = -1074 and leaves as 2 to the power -52.
        if (e < -1022) {
            f = ldexp(f, 1022 + e);
            e = 0;
        } else {
            e += 1023;
            // The leading 1 of a normal number is implied by the format and not stored;
            // load_float_bin adds it again.
            f -= 1.0;
        }
    }
    // The 52 fraction bits are taken in two steps, 28 into fhi and 24 into flo, because they do
    // not fit one 32-bit integer.
    f *= 268435456.0; /* 2**28 */
    int32_t fhi = (int32_t)floor(f);
    f -= (double)fhi;
    f *= 16777216.0; /* 2**24 */
    int32_t flo = (int32_t)floor(f + 0.5);
    // Rounding can bring flo to 2 to the power 24. The carry then moves into fhi and from there
    // into the exponent, which may in turn pass the largest finite value.
    if (flo >> 24) {
        flo = 0;
        if (++fhi >> 28) {
            fhi = 0;
            if (++e >= 2047) {
                KvErr_RaiseText(KvExc_OverflowError, "float too large to pack with d format");
                return -1;
            }
        }
    }
    char b[9];
    b[0] = FLOAT_BIN8;
    b[1] = (char)((s << 7) | (e >> 4));
    b[2] = (char)(((e & 0xF) << 4) | (fhi >> 24));
    b[3] = (char)((fhi >> 16) & 0xFF);
    b[4] = (char)((fhi >> 8) & 0xFF);
    b[5] = (char)(fhi & 0xFF);
    b[6] = (char)((flo >> 16) & 0xFF);
    b[7] = (char)((flo >> 8) & 0xFF);
    b[8] = (char)(flo & 0xFF);
    return pwrite(self, b, 9);
}

// Text mode writes the repr of the string as a line, which load_string_quoted evaluates again.
// Binary mode writes the length and then the raw bytes. Strings shorter than two bytes arrive with
// memoise 0, as they are not worth a memo entry.
int save_string(Pickler *self, KvObject *o, int memoise) {
    int n = string_size(o);
    if (!self->bin) {
        Ref<> repr(object_repr(o));
        if (!repr) return -1;
        char c = STRING_QUOTED;
        if (pwrite(self, &c, 1) < 0) return -1;
        if (pwrite(self, string_as_text(repr.get()), string_size(repr.get())) < 0) return -1;
        if (pwrite(self, "\n", 1) < 0) return -1;
    } else {
        char b[5];
        int head;
        if (n < 256) {
            b[0] = STRING_LEN1;
            b[1] = (char)n;
            head = 2;
        } else {
            b[0] = STRING_LEN4;
            put_le4(b + 1, n);
            head = 5;
        }
        if (pwrite(self, b, head) < 0) return -1;
        // A longer string is put on the Pdata as the object itself, which saves passing its bytes
        // through the buffer. The flush comes first because the header with the length may still
        // be waiting there.
        if (n > 128 && Pdata_Check(self->file)) {
            if (write_other(self, nullptr, 0) < 0) return -1;
            KV_INCREF(o);
            if (pdata_push((Pdata *)self->file, o) < 0) return -1;
        } else if (pwrite(self, string_as_text(o), n) < 0) {
            return -1;
        }
    }
    if (memoise) return put(self, o);
    return 0;
}

// A tuple can only be built after its items, so unlike a list it cannot be memoised beforehand.
// When it contains itself through some list, the inner visit finishes first and memoises it, and
// the outer visit must then give up its own copy.
int save_tuple(Pickler *self, KvObject *o) {
    int n = tuple_size(o);
    char c = MARK;
    if (pwrite(self, &c, 1) < 0) return -1;
    for (int i = 0; i < n; i++) {
        if (save(self, tuple_get_item(o, i), 0) < 0) return -1;
    }
    Ref<> key(identity_key(o));
    if (!key) return -1;
    // Found only now, after the items: one of them led back here. The items and the mark already
    // written are dropped again and the finished tuple is fetched from the memo. Building a second
    // tuple would lose the identity between the two.
    if (dict_get_item(self->memo, key.get()) != nullptr) {
        if (self->bin) {
            c = DROP_TO_MARK;
            if (pwrite(self, &c, 1) < 0) return -1;
        } else {
            // Text mode unwinds with one DROP for each item and one more for the mark, hence n + 1
            // rounds. A tuple of one item writes two of them.
            for (int i = 0; i <= n; i++) {
                c = DROP;
                if (pwrite(self, &c, 1) < 0) return -1;
            }
        }
        return memo_get(self, key.get());
    }
    if (KvErr_Pending()) return -1;
    c = TUPLE_FROM_MARK;
    if (pwrite(self, &c, 1) < 0) return -1;
    return put(self, o);
}

int save_list(Pickler *self, KvObject *o) {
    int n = list_size(o);
    if (self->bin) {
        char c = LIST0;
        if (pwrite(self, &c, 1) < 0) return -1;
    } else if (pwrite(self, "(l", 2) < 0) {
        return -1;
    }
    // Memoised before the items are saved, so an item that leads back to the list is written as a
    // get. A non-empty list is entered whatever its reference count; an empty one only when it is
    // shared.
    if ((n > 0 ? put_unconditional(self, o) : put(self, o)) < 0) return -1;
    // From two items on, binary mode frames them with one mark and one closing opcode. A list of
    // five costs two extra bytes this way, against five with an opcode after each item.
    if (self->bin && n > 1) {
        char c = MARK;
        if (pwrite(self, &c, 1) < 0) return -1;
        /* the list may change while its items are saved */
        for (int i = 0; i < list_size(o); i++) {
            if (save(self, list_get_item(o, i), 0) < 0) return -1;
        }
        c = LIST_ADD_MARK;
        return pwrite(self, &c, 1);
    }
    for (int i = 0; i < list_size(o); i++) {
        if (save(self, list_get_item(o, i), 0) < 0) return -1;
        char c = LIST_ADD;
        if (pwrite(self, &c, 1) < 0) return -1;
    }
    return 0;
}

int save_dict(Pickler *self, KvObject *o) {
    int n = dict_size(o);
    if (self->bin) {
        char c = DICT0;
        if (pwrite(self, &c, 1) < 0) return -1;
    } else if (pwrite(self, "(d", 2) < 0) {
        return -1;
    }
    // As with lists, the empty dictionary is created and memoised first, so that keys or values
    // may refer back to it.
    if ((n > 0 ? put_unconditional(self, o) : put(self, o)) < 0) return -1;
    // Decided from the size before the items are saved and kept for the whole dictionary, so the
    // mark and its closing opcode are written either both or not at all.
    bool grouped = self->bin && n > 1;
    if (grouped) {
        char c = MARK;
        if (pwrite(self, &c, 1) < 0) return -1;
    }
    /* Walk a snapshot of the items: saving may run code that changes the
     * dictionary, and a changing dictionary must not be iterated. */
    Ref<> items(dict_items(o));
    if (!items) return -1;
    int count = list_size(items.get());
    for (int i = 0; i < count; i++) {
        KvObject *pair = list_get_item(items.get(), i);
        if (save(self, tuple_get_item(pair, 0), 0) < 0) return -1;
        if (save(self, tuple_get_item(pair, 1), 0) < 0) return -1;
        if (!grouped) {
            char c = DICT_SET;
            if (pwrite(self, &c, 1) < 0) return -1;
        }
    }
    if (grouped) {
        char c = DICT_SET_MARK;
        return pwrite(self, &c, 1);
    }
    return 0;
}

/* The module name for object o named name. */
KvObject *whichmodule(KvObject *o, KvObject *name) {
    // Returns a new reference. The object's own __module__ is believed first; without it, the
    // loaded modules are searched for one whose attribute of that name is this very object.
    KvObject *module = object_getattr_object(o, s_module);
    if (module != nullptr) return module;
    KvErr_Discard();
    KvObject *modules = KvImport_GetModuleDict();
    int pos = 0;
    KvObject *key, *value;
    while (modules != nullptr && dict_next(modules, &pos, &key, &value)) {
        // __main__ is the answer given when no other module matches, so it is passed over during
        // the search and a match elsewhere wins.
        if (KvString_Check(key) && strcmp(string_as_text(key), "__main__") == 0) continue;
        KvObject *attr = object_getattr_object(value, name);
        if (attr == nullptr) {
            KvErr_Discard();
            continue;
        }
        KV_DECREF(attr);
        if (attr == o) {
            KV_INCREF(key);
            return key;
        }
    }
    KV_INCREF(s_main);
    return s_main;
}

/* Writes module and name as the two lines of GLOBAL_REF-like opcodes. */
int write_two_lines(Pickler *self, char op, KvObject *module, KvObject *name) {
    // Both texts are made before the first byte goes out, so a failing conversion does not leave
    // half an opcode in the output.
    Ref<> m(object_str(module));
    Ref<> n(object_str(name));
    if (!m || !n) return -1;
    if (pwrite(self, &op, 1) < 0) return -1;
    if (pwrite(self, string_as_text(m.get()), string_size(m.get())) < 0) return -1;
    if (pwrite(self, "\n", 1) < 0) return -1;
    if (pwrite(self, string_as_text(n.get()), string_size(n.get())) < 0) return -1;
    return pwrite(self, "\n", 1);
}

// Classes and functions are written by name only, as module and attribute, and looked up again by
// find_class on loading. given_name is set when a reducer returned a string; otherwise the
// object's __name__ is used.
int save_global(Pickler *self, KvObject *o, KvObject *given_name) {
    Ref<> name;
    if (given_name != nullptr) {
        name.reset(given_name);
        KV_INCREF(given_name);
    } else {
        name.reset(object_getattr_object(o, s_name));
        if (!name) return -1;
    }
    Ref<> module(whichmodule(o, name.get()));
    if (!module) return -1;
    if (write_two_lines(self, GLOBAL_REF, module.get(), name.get()) < 0) return -1;
    return put(self, o);
}

// The order written is mark, class (binary only), constructor arguments, creating opcode, memo
// put, state, SET_STATE. The text form names the class in the opcode's own two lines instead. The
// put must lie between creation and state, since the state often refers back to the instance.
int save_instance(Pickler *self, KvObject *o) {
    char c = MARK;
    if (pwrite(self, &c, 1) < 0) return -1;
    Ref<> cls(object_getattr_object(o, s_class));
    if (!cls) return -1;
    if (self->bin && save(self, cls.get(), 0) < 0) return -1;
    Ref<> getinitargs(object_getattr_object(o, s_getinitargs));
    if (getinitargs) {
        Ref<> initargs(call_object(getinitargs.get(), empty_tuple));
        if (!initargs) return -1;
        int n = object_length(initargs.get());
        if (n < 0) return -1;
        for (int i = 0; i < n; i++) {
            Ref<> item(sequence_get_item(initargs.get(), i));
            if (!item) return -1;
            if (save(self, item.get(), 0) < 0) return -1;
        }
    } else {
        // A missing __getinitargs__ is normal and means no arguments, so the failed lookup's error
        // must not stay pending.
        KvErr_Discard();
    }
    if (!self->bin) {
        KvObject *class_name = KvClass_Check(cls.get()) ? ((KvClassObject *)cls.get())->name
                                                         : nullptr;
        if (class_name == nullptr) {
            KvErr_RaiseText(PicklingError, "class has no name");
            return -1;
        }
        Ref<> module(whichmodule(cls.get(), class_name));
        if (!module) return -1;
        if (write_two_lines(self, INSTANCE_TEXT, module.get(), class_name) < 0) return -1;
    } else {
        c = INSTANCE_FROM_MARK;
        if (pwrite(self, &c, 1) < 0) return -1;
    }
    Ref<> state;
    Ref<> getstate(object_getattr_object(o, s_getstate));
    if (getstate) {
        state.reset(call_object(getstate.get(), empty_tuple));
        if (!state) return -1;
    } else {
        // Without __getstate__ the instance's __dict__ is the state. With neither, the instance is
        // complete after its creating opcode and no state is written.
        KvErr_Discard();
        state.reset(object_getattr_object(o, s_dict));
        if (!state) {
            KvErr_Discard();
            return 0;
        }
    }
    // State from __getstate__ that is not a dictionary forces a memo entry even for an instance
    // with one reference.
    if (!KvDict_Check(state.get())) {
        if (put_unconditional(self, o) < 0) return -1;
    } else if (put(self, o) < 0) {
        return -1;
    }
    if (save(self, state.get(), 0) < 0) return -1;
    c = SET_STATE;
    return pwrite(self, &c, 1);
}

/* 1: handled (or the object is persistent), 0: not persistent, -1: error */
int save_pers(Pickler *self, KvObject *o, KvObject *func) {
    Ref<> pid(call_with_reused_tuple(&self->arg, func, o));
    if (!pid) return -1;
    // None from the callback means that the object is not persistent, and the caller goes on to
    // save it in the usual way.
    if (pid.get() == Kv_None) return 0;
    if (self->bin) {
        // The id may be any object in binary mode and is pickled like one. Passing pers_save as 1
        // keeps the callback from being asked about its own id, which could go on without end.
        if (save(self, pid.get(), 1) < 0) return -1;
        char c = PERSID_STACK;
        if (pwrite(self, &c, 1) < 0) return -1;
        return 1;
    }
    // In text mode the id is written raw as the rest of the line, so nothing but a string can be
    // represented.
    if (!KvString_Check(pid.get())) {
        KvErr_RaiseText(PicklingError, "persistent id must be string");
        return -1;
    }
    char c = PERSID_TEXT;
    if (pwrite(self, &c, 1) < 0) return -1;
    if (pwrite(self, string_as_text(pid.get()), string_size(pid.get())) < 0) return -1;
    if (pwrite(self, "\n", 1) < 0) return -1;
    return 1;
}

// Writes callable and arguments, then the opcode that calls one with the other. The result is
// memoised before its state is saved, for the same reason as in save_instance; o serves only as
// the identity to memoise.
int save_reduce(Pickler *self, KvObject *callable, KvObject *args, KvObject *state,
                KvObject *o) {
    if (save(self, callable, 0) < 0) return -1;
    if (save(self, args, 0) < 0) return -1;
    char c = CALL_REDUCE;
    if (pwrite(self, &c, 1) < 0) return -1;
    if (state == nullptr || KvDict_Check(state)) {
        if (put(self, o) < 0) return -1;
    } else if (put_unconditional(self, o) < 0) {
        return -1;
    }
    if (state != nullptr) {
        if (save(self, state, 0) < 0) return -1;
        c = SET_STATE;
        if (pwrite(self, &c, 1) < 0) return -1;
    }
    return 0;
}

int save_by_reduction(Pickler *self, KvObject *o) {
    KvTypeObject *type = KV_TYPE(o);
    Ref<> reducer;
    Ref<> result;
    // A function registered for the exact type goes first and is called with the object. Failing
    // that, the object's own __reduce__ is called without arguments. Both kinds of result are read
    // the same way from here on.
    KvObject *entry = dict_get_item(dispatch_table, (KvObject *)type);
    if (entry != nullptr) {
        reducer.reset(entry);
        // The table lends its entry. A reference is taken because the call may change the table,
        // and the error messages below still need the reducer.
        KV_INCREF(entry);
        result.reset(call_with_reused_tuple(&self->arg, entry, o));
    } else {
        if (KvErr_Pending()) return -1;
        reducer.reset(object_getattr_object(o, s_reduce));
        if (!reducer) {
            KvErr_Discard();
            raise_with_object(PicklingError, "Cannot pickle %s objects.", (KvObject *)type);
            return -1;
        }
        result.reset(call_object(reducer.get(), empty_tuple));
    }
    if (!result) return -1;
    // A string result says that the object is a global with that name, so only a reference to it
    // is written.
    if (KvString_Check(result.get())) return save_global(self, o, result.get());
    if (!KvTuple_Check(result.get())) {
        raise_with_object(PicklingError, "Value returned by %s must be a tuple", reducer.get());
        return -1;
    }
    int n = tuple_size(result.get());
    if (n != 2 && n != 3) {
        raise_with_object(PicklingError,
                          "tuple returned by %s must contain only two or three elements",
                          reducer.get());
        return -1;
    }
    KvObject *callable = tuple_get_item(result.get(), 0);
    KvObject *args = tuple_get_item(result.get(), 1);
    KvObject *state = n == 3 ? tuple_get_item(result.get(), 2) : nullptr;
    // None is accepted in place of an argument tuple; when loading, construct then tries the
    // callable's __basicnew__ method.
    if (!KvTuple_Check(args) && args != Kv_None) {
        raise_with_object(PicklingError, "Second element of tuple returned by %s must be a tuple",
                          reducer.get());
        return -1;
    }
    return save_reduce(self, callable, args, state, o);
}

int save_body(Pickler *self, KvObject *o, int pers_save) {
    if (!pers_save && self->pers_func != nullptr) {
        int r = save_pers(self, o, self->pers_func);
        // Any answer but 0 settles the object: 1 means that its id has been written, -1 that an
        // error is pending.
        if (r != 0) return r < 0 ? -1 : 0;
    }
    if (o == Kv_None) {
        char c = NONE_VALUE;
        return pwrite(self, &c, 1);
    }
    KvTypeObject *type = KV_TYPE(o);
    // Numbers, None and very short strings are written straight away and do not enter the memo, as
    // a get would save little or nothing.
    if (type == &KvFloat_Type) return save_float(self, o);
    if (type == &KvInt_Type) return save_int(self, o);
    if (type == &KvLong_Type) return save_long(self, o);
    if (type == &KvString_Type && string_size(o) < 2) return save_string(self, o, 0);
    if (type == &KvTuple_Type && tuple_size(o) == 0) {
        // In binary mode the empty tuple is a single byte, shorter than any get, so it is not
        // looked up or memoised.
        if (self->bin) {
            char c = TUPLE0;
            return pwrite(self, &c, 1);
        }
        if (pwrite(self, "(t", 2) < 0) return -1;
        return put(self, o);
    }
    // A memoised object is held by the memo and by whoever passed it here, so one with a single
    // reference cannot be in the memo and the lookup is skipped.
    if (o->refcount > 1) {
        Ref<> key(identity_key(o));
        if (!key) return -1;
        if (dict_get_item(self->memo, key.get()) != nullptr) return memo_get(self, key.get());
        if (KvErr_Pending()) return -1;
    }
    if (type == &KvClass_Type || type == &KvFunction_Type || type == &KvBuiltin_Type)
        return save_global(self, o, nullptr);
    if (type == &KvDict_Type) return save_dict(self, o);
    if (type == &KvInstance_Type) return save_instance(self, o);
    if (type == &KvList_Type) return save_list(self, o);
    if (type == &KvString_Type) return save_string(self, o, 1);
    if (type == &KvTuple_Type) return save_tuple(self, o);
    if (!pers_save && self->inst_pers_func != nullptr) {
        int r = save_pers(self, o, self->inst_pers_func);
        if (r != 0) return r < 0 ? -1 : 0;
    }
    return save_by_reduction(self, o);
}

int save(Pickler *self, KvObject *o, int pers_save) {
    /* a structure that contains itself recurses without end when fast is
     * set; the shared depth limit turns that into an error */
    if (kv_enter_recursion() < 0) return -1;
    // The depth is given back whatever save_body returned, so a failed dump does not use up the
    // limit for later ones.
    int r = save_body(self, o, pers_save);
    kv_leave_recursion();
    return r;
}

int dump(Pickler *self, KvObject *o) {
    if (save(self, o, 0) < 0) return -1;
    char c = END;
    if (pwrite(self, &c, 1) < 0) return -1;
    // The null text flushes write_other's buffer; without it the last bytes, END among them, would
    // stay in write_buf. The memo is kept, so a later dump by the same pickler can refer to
    // objects from this one.
    return self->write_func(self, nullptr, 0) < 0 ? -1 : 0;
}

// Joins the pieces on the Pdata into one string. Strings are copied as they are, a bare int stands
// for a memo put and an (index, object) tuple for a get. A put whose index is not fetched later is
// left out, which shortens the pickle by two or five bytes each time.
KvObject *pickler_getvalue_impl(Pickler *self, int clear) {
    if (!Pdata_Check(self->file)) {
        KvErr_RaiseText(PicklingError, "Attempt to getvalue a non-list-based pickler");
        return nullptr;
    }
    if (write_other(self, nullptr, 0) < 0) return nullptr;
    Pdata *data = (Pdata *)self->file;
    // One flag per memo index. Indexes start at 1, so slot 0 is unused and valid ones run up to m
    // - 1.
    int m = dict_size(self->memo) + 1;
    char *have_get = (char *)kv_malloc((size_t)m);
    if (have_get == nullptr) return KvErr_OutOfMemory();
    memset(have_get, 0, (size_t)m);
    long total = 0;
    // Going backwards meets each get before the put it depends on, so at the put it is already
    // known whether the index is needed.
    for (int i = data->length - 1; i >= 0; i--) {
        KvObject *k = data->data[i];
        if (KvString_Check(k)) {
            total += string_size(k);
        } else if (KvInt_Check(k)) {
            int32_t index = int_as_long(k);
            // An index outside the current memo occurs when the memo was cleared or replaced after
            // the pieces were stored; it would point outside have_get.
            if (index <= 0 || index >= m) goto bad_get;
            if (have_get[index]) total += index < 256 ? 2 : 5;
        } else if (KvTuple_Check(k) && tuple_size(k) == 2 &&
                   KvInt_Check(tuple_get_item(k, 0))) {
            int32_t index = int_as_long(tuple_get_item(k, 0));
            if (index <= 0 || index >= m) goto bad_get;
            have_get[index] = 1;
            total += index < 256 ? 2 : 5;
        } else {
            kv_free(have_get);
            KvErr_RaiseText(PicklingError, "Unexpected data in internal list");
            return nullptr;
        }
    }
    if (total > KV_INDEX_MAX) {
        kv_free(have_get);
        return KvErr_OutOfMemory();
    }
    {
        // A string of the exact final size is created and then filled in place. The loop below
        // must skip and size items by the same rules as the count above, or it would write past
        // the end or leave a gap.
        Ref<> r(string_from_size(nullptr, (int)total));
        if (!r) {
            kv_free(have_get);
            return nullptr;
        }
        char *s = string_as_text(r.get());
        for (int i = 0; i < data->length; i++) {
            KvObject *k = data->data[i];
            if (KvString_Check(k)) {
                int n = string_size(k);
                memcpy(s, string_as_text(k), (size_t)n);
                s += n;
                continue;
            }
            bool is_get = KvTuple_Check(k);
            int32_t index = int_as_long(is_get ? tuple_get_item(k, 0) : k);
            if (!is_get && !have_get[index]) continue;
            if (index < 256) {
                *s++ = is_get ? MEMO_GET1 : MEMO_PUT1;
                *s++ = (char)index;
            } else {
                *s++ = is_get ? MEMO_GET4 : MEMO_PUT4;
                put_le4(s, index);
                s += 4;
            }
        }
        kv_free(have_get);
        // Both are emptied together: the indexes left on the list would mean nothing without the
        // memo that gave them out.
        if (clear) {
            dict_clear(self->memo);
            pdata_clear(data, 0);
        }
        return r.release();
    }
bad_get:
    kv_free(have_get);
    KvErr_RaiseText(PicklingError, "Invalid get data");
    return nullptr;
}

KvObject *pickler_getvalue(KvObject *self, KvObject *args) {
    // Clearing is the default; passing 0 keeps the pieces and the memo, and the same value can be
    // asked for again.
    int clear = 1;
    if (!parse_tuple(args, "|i", &clear)) return nullptr;
    return pickler_getvalue_impl((Pickler *)self, clear);
}

KvObject *pickler_dump(KvObject *self, KvObject *args) {
    KvObject *o;
    int get = 0;
    if (!parse_tuple(args, "O|i", &o, &get)) return nullptr;
    if (dump((Pickler *)self, o) < 0) return nullptr;
    // With a true second argument the finished string is returned and the pickler emptied.
    // Otherwise the pickler itself is returned, so calls can be chained.
    if (get) return pickler_getvalue_impl((Pickler *)self, 1);
    KV_INCREF(self);
    return self;
}

KvObject *pickler_clear_memo(KvObject *self, KvObject *args) {
    if (!parse_tuple(args, "")) return nullptr;
    dict_clear(((Pickler *)self)->memo);
    KV_INCREF(Kv_None);
    return Kv_None;
}

KvMethodDef pickler_methods[] = {
    {"dump", pickler_dump, 1,
     "dump(object) --Write an object in pickle format to the object's pickle stream\n"},
    {"clear_memo", pickler_clear_memo, 1, "clear_memo() -- Clear the picklers memo"},
    {"getvalue", pickler_getvalue, 1, "getvalue() -- Finish picking a list-based pickle"},
    {nullptr, nullptr, 0, nullptr}};

// Must cope with a pickler that new_pickler gave up halfway, so every member may still be null.
void pickler_dealloc(KvObject *o) {
    Pickler *self = (Pickler *)o;
    KV_XDECREF(self->write);
    KV_XDECREF(self->memo);
    KV_XDECREF(self->arg);
    KV_XDECREF(self->file);
    KV_XDECREF(self->pers_func);
    KV_XDECREF(self->inst_pers_func);
    KV_XDECREF(self->dispatch_table);
    kv_free(self->write_buf);
    kv_free(o);
}

KvObject *pickler_getattr(KvObject *o, const char *name) {
    Pickler *self = (Pickler *)o;
    if (strcmp(name, "persistent_id") == 0) {
        if (self->pers_func == nullptr) {
            KvErr_RaiseText(KvExc_AttributeError, name);
            return nullptr;
        }
        KV_INCREF(self->pers_func);
        return self->pers_func;
    }
    if (strcmp(name, "memo") == 0) {
        if (self->memo == nullptr) {
            KvErr_RaiseText(KvExc_AttributeError, name);
            return nullptr;
        }
        // The live dictionary is handed out, not a copy; changes made to it affect what the
        // pickler writes next.
        KV_INCREF(self->memo);
        return self->memo;
    }
    if (strcmp(name, "PicklingError") == 0) {
        KV_INCREF(PicklingError);
        return PicklingError;
    }
    if (strcmp(name, "binary") == 0) return int_from_long(self->bin);
    if (strcmp(name, "fast") == 0) return int_from_long(self->fast);
    // getvalue is hidden on picklers that write to a target, so testing for the attribute tells
    // whether a pickler is list-based.
    if (strcmp(name, "getvalue") == 0 && !Pdata_Check(self->file)) {
        KvErr_RaiseText(KvExc_AttributeError, name);
        return nullptr;
    }
    return find_method(pickler_methods, o, name);
}

// Returns 0 or -1. The attributes that hold objects take a reference to the new value before
// dropping the old one, so assigning the object that is already there does not free it.
int pickler_setattr(KvObject *o, const char *name, KvObject *value) {
    Pickler *self = (Pickler *)o;
    if (value == nullptr) {
        KvErr_RaiseText(KvExc_TypeError, "attribute deletion is not supported");
        return -1;
    }
    if (strcmp(name, "persistent_id") == 0 || strcmp(name, "inst_persistent_id") == 0) {
        KvObject **slot =
            name[0] == 'p' ? &self->pers_func : &self->inst_pers_func;
        KV_INCREF(value);
        KV_XDECREF(*slot);
        *slot = value;
        return 0;
    }
    if (strcmp(name, "memo") == 0) {
        if (!KvDict_Check(value)) {
            KvErr_RaiseText(KvExc_TypeError, "memo must be a dictionary");
            return -1;
        }
        KV_INCREF(value);
        KV_XDECREF(self->memo);
        self->memo = value;
        return 0;
    }
    if (strcmp(name, "binary") == 0 || strcmp(name, "fast") == 0) {
        // Any object may be assigned; its truth value is stored, and an error raised by the truth
        // test is passed on.
        int t = object_is_true(value);
        if (t < 0) return -1;
        if (name[0] == 'b')
            self->bin = t;
        else
            self->fast = t;
        return 0;
    }
    KvErr_RaiseText(KvExc_AttributeError, name);
    return -1;
}

KvTypeObject Pickler_Type = {KV_TYPE_HEAD.name = "Pickler",
                             .basic_size = sizeof(Pickler),
                             .dealloc = pickler_dealloc,
                             .getattr = pickler_getattr,
                             .setattr = pickler_setattr,
                             .doc = "Objects that know how to pickle objects\n"};

// A null file makes a list-based pickler with a Pdata of its own. Otherwise the type of the file
// selects the writer once, and the save functions need not care where the bytes go.
Pickler *new_pickler(KvObject *file, int bin) {
    Pickler *self = KV_NEW(Pickler, &Pickler_Type);
    if (self == nullptr) return nullptr;
    // Every member gets a value before the first step that can fail, because hold releases the
    // object on an early return and pickler_dealloc then looks at all of them.
    self->fp = nullptr;
    self->write = nullptr;
    self->file = nullptr;
    self->memo = nullptr;
    self->arg = nullptr;
    self->pers_func = nullptr;
    self->inst_pers_func = nullptr;
    self->bin = bin;
    self->fast = 0;
    self->write_func = nullptr;
    self->write_buf = nullptr;
    self->buf_size = 0;
    self->dispatch_table = nullptr;
    Ref<Pickler> hold(self);
    if (file != nullptr) {
        KV_INCREF(file);
        self->file = file;
    } else {
        self->file = pdata_new();
        if (self->file == nullptr) return nullptr;
    }
    self->memo = dict_new();
    if (self->memo == nullptr) return nullptr;
    if (KvFile_Check(self->file)) {
        self->fp = file_as_stream(self->file);
        if (self->fp == nullptr) {
            KvErr_Discard();
            KvErr_RaiseText(KvExc_IOError, "output file closed");
            return nullptr;
        }
        self->write_func = write_file;
    } else if (KV_TYPE(self->file) == string_io->output_type) {
        // None is tested before the general case, which would ask it for a write method and fail.
        self->write_func = write_cstringio;
    } else if (self->file == Kv_None) {
        self->write_func = write_none;
    } else {
        self->write_func = write_other;
        if (!Pdata_Check(self->file)) {
            self->write = object_getattr_object(self->file, s_write);
            if (self->write == nullptr) {
                KvErr_Discard();
                KvErr_RaiseText(KvExc_TypeError, "argument must have 'write' attribute");
                return nullptr;
            }
        }
        // Only write_other buffers, so only its picklers pay for the area.
        self->write_buf = (char *)kv_malloc(kWriteBufferSize);
        if (self->write_buf == nullptr) {
            KvErr_OutOfMemory();
            return nullptr;
        }
    }
    if (KvEval_InRestrictedMode()) {
        Ref<> m(import_by_name(s_copy_reg));
        if (!m) return nullptr;
        self->dispatch_table = object_getattr_object(m.get(), s_dispatch_table);
        if (self->dispatch_table == nullptr) return nullptr;
    } else {
        KV_INCREF(dispatch_table);
        self->dispatch_table = dispatch_table;
    }
    // Ownership passes to the caller here; on the returns above, hold frees what had been built.
    return hold.release();
}

/* ---- Unpickler ---------------------------------------------------------- */

struct Unpickler;
// The readers set *s to bytes owned by the unpickler or its source, good until the next read at
// the latest. Callers copy what they need before reading on. A negative result means that an error
// is pending.
typedef int (*read_function)(Unpickler *, char **, int);
typedef int (*readline_function)(Unpickler *, char **);

struct Unpickler {
    KvObject_HEAD
    FILE *fp;
    KvObject *file;
    KvObject *readline;
    KvObject *read;
    // Filled by put opcodes and read by get opcodes. It lives as long as the unpickler, so a later
    // load can fetch objects stored by an earlier one.
    KvObject *memo;
    KvObject *arg;
    Pdata *stack;
    // What persistent_load was set to: a callable that turns ids into objects, or a list that
    // merely collects the ids.
    KvObject *pers_func;
    // Holds the string last returned by the source's read or readline, because the pointer given
    // to the caller leads into it.
    KvObject *last_string;
    // Stack heights at the open marks, the innermost last; num_marks of them are valid. They are
    // kept apart from the stack, so a mark takes up no item there.
    int *marks;
    int num_marks;
    int marks_size;
    read_function read_func;
    readline_function readline_func;
    int buf_size;
    // Reading area for real files, grown by ensure_buffer and reused by the next read.
    char *buf;
    KvObject *safe_constructors;
};

extern KvTypeObject Unpickler_Type;

// Makes room for at least n bytes. The area may move, so pointers from an earlier read must not be
// used afterwards.
int ensure_buffer(Unpickler *self, int n) {
    if (self->buf_size >= n) return 0;
    char *b = (char *)kv_realloc(self->buf, (size_t)n);
    if (b == nullptr) {
        KvErr_OutOfMemory();
        return -1;
    }
    self->buf = b;
    self->buf_size = n;
    return 0;
}

/* The file may have been closed since the unpickler was made. */
bool file_still_open(Unpickler *self) {
    self->fp = file_as_stream(self->file);
    if (self->fp != nullptr) return true;
    KvErr_RaiseText(KvExc_IOError, "input file closed");
    return false;
}

int read_file(Unpickler *self, char **s, int n) {
    if (!file_still_open(self)) return -1;
    // At least 32 bytes are allocated, so the many one-byte opcode reads and short arguments do
    // not each enlarge the area.
    if (ensure_buffer(self, n < 32 ? 32 : n) < 0) return -1;
    if ((int)fread(self->buf, 1, (size_t)n, self->fp) != n) {
        // A short read at the end of the file is reported as EOFError, while a failing device
        // gives IOError with the system's reason.
        if (feof(self->fp)) {
            KvErr_RaiseNone(KvExc_EOFError);
        } else {
            KvErr_FromOSError(KvExc_IOError);
        }
        return -1;
    }
    *s = self->buf;
    return n;
}

// Returns the length with the newline. The area begins at 40 bytes and doubles when full, to 80
// and then 160. At the end of the file whatever was read is returned, possibly nothing, and it is
// for read_line_arg to judge it. No terminating NUL is added.
int readline_file(Unpickler *self, char **s) {
    if (!file_still_open(self)) return -1;
    if (ensure_buffer(self, 40) < 0) return -1;
    int i = 0;
    for (;;) {
        if (i == self->buf_size) {
            if (self->buf_size > KV_INDEX_MAX / 2) {
                KvErr_OutOfMemory();
                return -1;
            }
            if (ensure_buffer(self, self->buf_size * 2) < 0) return -1;
        }
        int c = getc(self->fp);
        if (c == EOF) break;
        self->buf[i++] = (char)c;
        if (c == '\n') break;
    }
    *s = self->buf;
    return i;
}

// The source gives a pointer to its bytes, so nothing is copied here. Fewer bytes than asked for
// means that the input has ended.
int read_cstringio(Unpickler *self, char **s, int n) {
    char *p;
    int got = string_io->read_bytes(self->file, &p, n);
    if (got < 0) return -1;
    if (got != n) {
        KvErr_RaiseNone(KvExc_EOFError);
        return -1;
    }
    *s = p;
    return n;
}

int readline_cstringio(Unpickler *self, char **s) {
    char *p;
    int n = string_io->read_line(self->file, &p);
    if (n < 0) return -1;
    *s = p;
    return n;
}

int read_other(Unpickler *self, char **s, int n) {
    Ref<> count(int_from_long(n));
    if (!count) return -1;
    KvObject *r = call_with_reused_tuple(&self->arg, self->read, count.get());
    if (r == nullptr) return -1;
    // The previous string is released only after the new one has arrived. The new one is stored
    // before it is checked, so the unpickler owns it on the error paths too.
    KV_XDECREF(self->last_string);
    self->last_string = r;
    if (!KvString_Check(r)) {
        KvErr_RaiseText(KvExc_TypeError, "read() must return a string");
        return -1;
    }
    /* never read past what the method returned: a short result ends the
     * input */
    if (string_size(r) < n) {
        KvErr_RaiseNone(KvExc_EOFError);
        return -1;
    }
    *s = string_as_text(r);
    return n;
}

int readline_other(Unpickler *self, char **s) {
    KvObject *r = call_object(self->readline, empty_tuple);
    if (r == nullptr) return -1;
    KV_XDECREF(self->last_string);
    self->last_string = r;
    if (!KvString_Check(r)) {
        KvErr_RaiseText(KvExc_TypeError, "readline() must return a string");
        return -1;
    }
    *s = string_as_text(r);
    return string_size(r);
}

/* Reads a line; its length without the newline in *len. */
int read_line_arg(Unpickler *self, char **s, int *len) {
    // The line "12" with its newline has n = 3 and gives a length of 2. An empty line or the end
    // of input gives n below 2 and is refused, so callers can count on at least one character.
    int n = self->readline_func(self, s);
    if (n < 0) return -1;
    if (n < 2) {
        KvErr_RaiseText(UnpicklingError, "pickle data was truncated");
        return -1;
    }
    *len = n - 1;
    return 0;
}

int read_bytes(Unpickler *self, char **s, int n) {
    return self->read_func(self, s, n) < 0 ? -1 : 0;
}

int32_t le_signed4(const char *s) {
    // Each byte is made unsigned before it is widened; a plain char of 0xFF could otherwise spread
    // its sign over the higher bits. FF FF FF FF gives -1.
    uint32_t u = (uint32_t)(unsigned char)s[0] | ((uint32_t)(unsigned char)s[1] << 8) |
                 ((uint32_t)(unsigned char)s[2] << 16) | ((uint32_t)(unsigned char)s[3] << 24);
    return (int32_t)u;
}

int push(Unpickler *self, KvObject *o) {
    return pdata_push(self->stack, o);
}

// Removes the innermost mark and returns the height at which it was set, so everything from that
// height up belongs to it. Each handler must call it exactly once per mark it consumes.
int marker(Unpickler *self) {
    if (self->num_marks < 1) {
        KvErr_RaiseText(UnpicklingError, "could not find MARK");
        return -1;
    }
    return self->marks[--self->num_marks];
}

int load_mark(Unpickler *self) {
    if (self->num_marks == self->marks_size) {
        int bigger = self->marks_size + 20;
        int *m = (int *)kv_realloc(self->marks, (size_t)bigger * sizeof(int));
        if (m == nullptr) {
            KvErr_OutOfMemory();
            return -1;
        }
        self->marks = m;
        self->marks_size = bigger;
    }
    self->marks[self->num_marks++] = self->stack->length;
    return 0;
}

int load_int_text(Unpickler *self) {
    char *s;
    int len;
    if (read_line_arg(self, &s, &len) < 0) return -1;
    // The copy gives the number parsers a terminated string, which the reading buffer does not
    // promise.
    Ref<> text(string_from_size(s, len));
    if (!text) return -1;
    const char *t = string_as_text(text.get());
    char *end;
    errno = 0;
    long v = strtol(t, &end, 0);
    // A value outside 32 bits, such as 2147483648, is not an error but goes on to long_from_text
    // and becomes a long. Comparing end with the full length catches characters that are not part
    // of a number. Base 0 allows the 0x and 0 prefixes.
    if (errno == 0 && end == t + len && v >= INT32_MIN && v <= INT32_MAX && len > 0)
        return push(self, int_from_long((int32_t)v));
    KvObject *l = long_from_text(t, &end, 0);
    if (l == nullptr) return -1;
    if (end != t + len) {
        KV_DECREF(l);
        KvErr_RaiseText(KvExc_ValueError, "could not convert string to int");
        return -1;
    }
    return push(self, l);
}

int load_long(Unpickler *self) {
    char *s;
    int len;
    if (read_line_arg(self, &s, &len) < 0) return -1;
    Ref<> text(string_from_size(s, len));
    if (!text) return -1;
    char *end;
    // A failed conversion yields null, which push turns into a failure of the opcode.
    return push(self, long_from_text(string_as_text(text.get()), &end, 0));
}

int load_float_text(Unpickler *self) {
    char *s;
    int len;
    if (read_line_arg(self, &s, &len) < 0) return -1;
    Ref<> text(string_from_size(s, len));
    if (!text) return -1;
    const char *t = string_as_text(text.get());
    char *end;
    errno = 0;
    double d = strtod(t, &end);
    // ERANGE stands for a magnitude the double cannot hold, and a mismatch of end for trailing
    // characters; both refuse the line.
    if (errno == ERANGE || end != t + len || len == 0) {
        KvErr_RaiseText(KvExc_ValueError, "could not convert string to float");
        return -1;
    }
    return push(self, float_from_double(d));
}

int load_float_bin(Unpickler *self) {
    char *s;
    if (read_bytes(self, &s, 8) < 0) return -1;
    const unsigned char *p = (const unsigned char *)s;
    // Undoes save_float. The bytes 40 04 followed by zeros give sign 0, exponent 1024 and fhi
    // 0x4000000; the fraction is 0.25, with the implied 1 it is 1.25, and scaling by 2 to the
    // power 1 gives 2.5.
    int sign = p[0] >> 7;
    int e = ((p[0] & 0x7F) << 4) | (p[1] >> 4);
    int32_t fhi = ((p[1] & 0xF) << 24) | (p[2] << 16) | (p[3] << 8) | p[4];
    int32_t flo = (p[5] << 16) | (p[6] << 8) | p[7];
    double x = (double)fhi + (double)flo / 16777216.0;
    x /= 268435456.0;
    // Exponent 0 marks zero and the very small numbers, which have no implied leading 1 and share
    // the exponent of the smallest normal number.
    if (e == 0) {
        e = -1022;
    } else {
        x += 1.0;
        e -= 1023;
    }
    x = ldexp(x, e);
    if (sign) x = -x;
    return push(self, float_from_double(x));
}

// The line is going to be evaluated, so it is first checked to be one quoted literal: a quote,
// text up to the matching quote, and then nothing from 0x21 to 0x7F. That excludes any operator,
// name or call after the literal.
int load_string_quoted(Unpickler *self) {
    char *s;
    int len;
    if (read_line_arg(self, &s, &len) < 0) return -1;
    int n = len + 1; /* with the newline */
    char q = s[0];
    bool ok = q == '"' || q == '\'';
    int i = 1;
    if (ok) {
        int backslashes = 0;
        for (; i < n; i++) {
            // A quote ends the literal only after an even number of backslashes. One backslash
            // escapes the quote; two are an escaped backslash and leave the quote in force.
            if (s[i] == q && backslashes % 2 == 0) break;
            backslashes = s[i] == '\\' ? backslashes + 1 : 0;
        }
        if (i >= n) ok = false;
        for (int j = i + 1; ok && j < n; j++) {
            unsigned char c = (unsigned char)s[j];
            if (c > 0x20 && c < 0x80) ok = false;
        }
    }
    if (!ok) {
        KvErr_RaiseText(KvExc_ValueError, "insecure string pickle");
        return -1;
    }
    /* the line is evaluated as one expression; a NUL byte would cut it short */
    Ref<> text(string_from_size(s, n));
    if (!text) return -1;
    // strlen stops at the first NUL, so a difference from n means that there is one inside the
    // line.
    if ((int)strlen(string_as_text(text.get())) != n) {
        KvErr_RaiseText(KvExc_ValueError, "insecure string pickle");
        return -1;
    }
    return push(self, KvRun_String(string_as_text(text.get()), eval_input, eval_namespace,
                                   eval_namespace));
}

int load_string_bin(Unpickler *self, int width) {
    char *s;
    if (read_bytes(self, &s, width) < 0) return -1;
    // The length is decoded before the second read, since that read may reuse the bytes s points
    // to. Four bytes can give a negative number, which is refused together with lengths beyond the
    // longest string.
    int32_t n = width == 1 ? (unsigned char)s[0] : le_signed4(s);
    if (n < 0 || n > KV_INDEX_MAX) {
        KvErr_RaiseText(UnpicklingError, "string length out of range");
        return -1;
    }
    if (read_bytes(self, &s, n) < 0) return -1;
    return push(self, string_from_size(s, n));
}

/* The module, then the attribute; a module not yet loaded is imported. */
KvObject *find_class(KvObject *module_name, KvObject *name) {
    Ref<> module;
    KvObject *modules = KvImport_GetModuleDict();
    // Looks among the loaded modules first. The entry is borrowed, so a reference is taken to hold
    // it across the attribute lookup, which may run code.
    KvObject *m = modules != nullptr ? dict_get_item(modules, module_name) : nullptr;
    if (m != nullptr) {
        module.reset(m);
        KV_INCREF(m);
    } else {
        if (KvErr_Pending()) return nullptr;
        module.reset(import_by_name(module_name));
        if (!module) return nullptr;
    }
    KvObject *r = object_getattr_object(module.get(), name);
    if (r == nullptr) {
        // The lookup's own error is replaced by one that names both parts, each cut to 128
        // characters.
        KvErr_Discard();
        KvErr_RaiseFormatted(KvExc_SystemError, "Failed to import class %.128s from module %.128s",
                             string_as_text(name), string_as_text(module_name));
    }
    return r;
}

// Reads the arguments of GLOBAL_REF and INSTANCE_TEXT. The module name is copied before the name
// line is read, because that read may overwrite or free the first line.
int read_two_lines(Unpickler *self, Ref<> *module, Ref<> *name) {
    char *s;
    int len;
    if (read_line_arg(self, &s, &len) < 0) return -1;
    module->reset(string_from_size(s, len));
    if (!*module) return -1;
    if (read_line_arg(self, &s, &len) < 0) return -1;
    name->reset(string_from_size(s, len));
    if (!*name) return -1;
    return 0;
}

// Creates an object from a class or callable for load_inst, load_obj and load_reduce. Classes go
// straight to creation. Other callables are checked against the table and the flag attribute first
// and refused with UnpicklingError if neither admits them. Failures of the creation itself leave
// through wrap.
KvObject *construct(KvObject *cls, KvObject *args) {
    Ref<> r;
    if (KvClass_Check(cls)) {
        int n = object_length(args);
        if (n < 0) goto wrap;
        if (n == 0) {
            // With no arguments and no __getinitargs__ on the class, the instance is put together
            // by hand with an empty dictionary and the class is not called, so __init__ does not
            // run. Its contents come from a later SET_STATE.
            Ref<> gia(object_getattr_object(cls, s_getinitargs));
            if (!gia) {
                KvErr_Discard();
                KvInstanceObject *inst = KV_NEW(KvInstanceObject, &KvInstance_Type);
                if (inst == nullptr) return nullptr;
                KV_INCREF(cls);
                inst->instance_class = cls;
                inst->instance_dict = dict_new();
                if (inst->instance_dict == nullptr) {
                    KV_DECREF((KvObject *)inst);
                    return nullptr;
                }
                return (KvObject *)inst;
            }
        }
        r.reset(call_object(cls, args));
        if (r) return r.release();
        goto wrap;
    }
    {
        KvObject *safe = nullptr;
        if (KvDict_Check(safe_constructors)) {
            safe = dict_get_item(safe_constructors, cls);
            if (safe == nullptr && KvErr_Pending()) goto wrap;
        } else {
            /* not expected: the table is a dictionary */
            KvErr_RaiseText(KvExc_SystemError, "safe_constructors is not a dictionary");
            goto wrap;
        }
        if (safe == nullptr) {
            Ref<> flag(object_getattr_object(cls, s_safe_for_unpickling));
            int t = 0;
            if (flag) {
                t = object_is_true(flag.get());
                // A truth test that fails counts as false, so its error is dropped and the
                // callable is refused below.
                if (t < 0) KvErr_Discard();
            } else {
                KvErr_Discard();
            }
            if (t <= 0) {
                raise_with_object(UnpicklingError, "%s is not safe for unpickling", cls);
                return nullptr;
            }
        }
    }
    if (args == Kv_None) {
        Ref<> basicnew(object_getattr_object(cls, s_basicnew));
        if (!basicnew) return nullptr;
        r.reset(call_object(basicnew.get(), empty_tuple));
        if (r) return r.release();
        KvErr_Discard();
    }
    r.reset(call_object(cls, args));
    if (r) return r.release();
wrap : {
    KvObject *type, *value, *tb;
    // The pending error keeps its type and traceback, but its value becomes the tuple (old value,
    // callable, arguments), which shows what was being built. The tuple has its own references, so
    // the old value is released afterwards.
    KvErr_Take(&type, &value, &tb);
    KvObject *v = Kv_BuildValue("(OOO)", value != nullptr ? value : Kv_None, cls, args);
    KV_XDECREF(value);
    if (v == nullptr) {
        KV_XDECREF(type);
        KV_XDECREF(tb);
        return nullptr;
    }
    KvErr_Put(type, v, tb);
    return nullptr;
}
}

int load_global(Unpickler *self) {
    Ref<> module, name;
    if (read_two_lines(self, &module, &name) < 0) return -1;
    return push(self, find_class(module.get(), name.get()));
}

// The mark gives the start of the constructor arguments; the class comes from the two lines of the
// opcode. The class is looked up before the arguments are taken off the stack.
int load_inst(Unpickler *self) {
    int k = marker(self);
    if (k < 0) return -1;
    Ref<> module, name;
    if (read_two_lines(self, &module, &name) < 0) return -1;
    Ref<> cls(find_class(module.get(), name.get()));
    if (!cls) return -1;
    Ref<> args(pdata_pop_tuple(self->stack, k));
    if (!args) return -1;
    return push(self, construct(cls.get(), args.get()));
}

int load_obj(Unpickler *self) {
    int k = marker(self);
    if (k < 0) return -1;
    /* the class is the first item above the mark; nothing there is bad data */
    if (self->stack->length <= k) {
        KvErr_RaiseText(UnpicklingError, "bad pickle data");
        return -1;
    }
    // The class lies at height k and its arguments above it. Popping from k + 1 leaves the class
    // on top for the next step.
    Ref<> args(pdata_pop_tuple(self->stack, k + 1));
    if (!args) return -1;
    Ref<> cls(self->stack->data[--self->stack->length]);
    return push(self, construct(cls.get(), args.get()));
}

int load_reduce(Unpickler *self) {
    Pdata *st = self->stack;
    if (st->length == 0) {
        KvErr_RaiseText(UnpicklingError, "bad pickle data");
        return -1;
    }
    // The arguments were pushed last and so come off first, then the callable. The Refs take over
    // the stack's references and release them after the call.
    Ref<> args(st->data[--st->length]);
    if (st->length == 0) {
        KvErr_RaiseText(UnpicklingError, "bad pickle data");
        return -1;
    }
    Ref<> callable(st->data[--st->length]);
    return push(self, construct(callable.get(), args.get()));
}

int persistent_load(Unpickler *self, KvObject *pid) {
    // With a list, nothing is resolved: the id is added to the list and also takes the object's
    // place on the stack, so the rest of the pickle can proceed.
    if (KvList_Check(self->pers_func)) {
        if (list_append(self->pers_func, pid) < 0) return -1;
        KV_INCREF(pid);
        return push(self, pid);
    }
    return push(self, call_with_reused_tuple(&self->arg, self->pers_func, pid));
}

void no_persistent_load() {
    KvErr_RaiseText(UnpicklingError, "A load persistent id instruction was encountered,\n"
                                     "but no persistent_load function was specified.");
}

int load_persid_text(Unpickler *self) {
    if (self->pers_func == nullptr) {
        no_persistent_load();
        return -1;
    }
    char *s;
    int len;
    if (read_line_arg(self, &s, &len) < 0) return -1;
    Ref<> pid(string_from_size(s, len));
    if (!pid) return -1;
    return persistent_load(self, pid.get());
}

int load_persid_stack(Unpickler *self) {
    if (self->pers_func == nullptr) {
        no_persistent_load();
        return -1;
    }
    if (self->stack->length == 0) {
        KvErr_RaiseText(UnpicklingError, "bad pickle data");
        return -1;
    }
    Ref<> pid(self->stack->data[--self->stack->length]);
    return persistent_load(self, pid.get());
}

// Appends the items from height x upwards to the object just below them at x - 1. LIST_ADD passes
// length - 1 for a single item, LIST_ADD_MARK passes the height of its mark. An x below 1 leaves
// no room for a target.
int do_append(Unpickler *self, int x) {
    Pdata *st = self->stack;
    int h = st->length;
    if (x > h || x < 1) {
        stack_underflow();
        return -1;
    }
    // An empty group is valid and leaves the target as it is.
    if (x == h) return 0;
    KvObject *target = st->data[x - 1];
    if (KvList_Check(target)) {
        Ref<> items(pdata_pop_list(st, x));
        if (!items) return -1;
        int end = list_size(target);
        // Assigning to the empty slice at the end adds all items in one step; popping them first
        // has left the target on top of the stack.
        return list_set_slice(target, end, end, items.get());
    }
    Ref<> append(object_getattr_object(target, s_append));
    if (!append) return -1;
    for (int i = x; i < h; i++) {
        KvObject *item = st->data[i];
        // The item's reference moves into the argument tuple, so its slot is emptied to keep it
        // from being released twice.
        st->data[i] = nullptr;
        Ref<> arg(tuple_new(1));
        if (!arg) {
            KV_DECREF(item);
        } else {
            tuple_set_item(arg.get(), 0, item);
        }
        Ref<> r(arg ? call_object(append.get(), arg.get()) : nullptr);
        if (!r) {
            /* the items not yet passed are released below */
            for (int j = i + 1; j < h; j++) {
                KV_DECREF(st->data[j]);
                st->data[j] = nullptr;
            }
            st->length = x;
            return -1;
        }
    }
    st->length = x;
    return 0;
}

// The target is at x - 1, followed by keys and values in turn. With x = 3 and seven items on the
// stack the pairs are (3, 4) and (5, 6). i points at the value, so a last key without a value is
// not stored, merely cleared away.
int do_setitems(Unpickler *self, int x) {
    Pdata *st = self->stack;
    int h = st->length;
    if (x > h || x < 1) {
        stack_underflow();
        return -1;
    }
    KvObject *target = st->data[x - 1];
    for (int i = x + 1; i < h; i += 2) {
        if (object_set_item(target, st->data[i - 1], st->data[i]) < 0) {
            pdata_clear(st, x);
            return -1;
        }
    }
    // The stack still owns its references to the keys and values, so they are released here; the
    // target stays on top.
    return pdata_clear(st, x);
}

int load_dict(Unpickler *self) {
    int k = marker(self);
    if (k < 0) return -1;
    Pdata *st = self->stack;
    Ref<> d(dict_new());
    if (!d) return -1;
    for (int i = k + 1; i < st->length; i += 2) {
        // On failure the items stay on the stack; the next load or the end of the unpickler
        // releases them.
        if (dict_set_item(d.get(), st->data[i - 1], st->data[i]) < 0) return -1;
    }
    if (pdata_clear(st, k) < 0) return -1;
    return push(self, d.release());
}

int load_build(Unpickler *self) {
    Pdata *st = self->stack;
    if (st->length < 2) {
        stack_underflow();
        return -1;
    }
    // The state is taken off but the instance stays on the stack as the result, so inst is
    // borrowed from there.
    Ref<> state(st->data[--st->length]);
    KvObject *inst = st->data[st->length - 1];
    // An object with __setstate__ gets the state whole, in whatever form it has. Otherwise the
    // entries of a dictionary state are copied one by one into the instance's __dict__, adding to
    // what is already there.
    Ref<> setstate(object_getattr_object(inst, s_setstate));
    if (setstate) {
        Ref<> r(call_with_reused_tuple(&self->arg, setstate.get(), state.get()));
        return r ? 0 : -1;
    }
    KvErr_Discard();
    Ref<> dict(object_getattr_object(inst, s_dict));
    if (!dict) return -1;
    if (!KvDict_Check(state.get())) return 0;
    int pos = 0;
    KvObject *key, *value;
    while (dict_next(state.get(), &pos, &key, &value)) {
        if (object_set_item(dict.get(), key, value) < 0) return -1;
    }
    return 0;
}

int load_get(Unpickler *self, KvObject *key) {
    KvObject *v = dict_get_item(self->memo, key);
    if (v == nullptr) {
        // An unknown key raises BadPickleGet with the key as its value, unless the lookup itself
        // has already failed with another error.
        if (!KvErr_Pending()) KvErr_Raise(BadPickleGet, key);
        return -1;
    }
    KV_INCREF(v);
    return push(self, v);
}

int load_put(Unpickler *self, KvObject *key) {
    if (self->stack->length == 0) {
        stack_underflow();
        return -1;
    }
    // The top item stays on the stack and becomes reachable through the memo as well, so a put
    // does not change the height.
    return dict_set_item(self->memo, key, self->stack->data[self->stack->length - 1]);
}

int memo_text_key(Unpickler *self, Ref<> *key) {
    char *s;
    int len;
    if (read_line_arg(self, &s, &len) < 0) return -1;
    key->reset(string_from_size(s, len));
    return *key ? 0 : -1;
}

int memo_bin_key(Unpickler *self, int width, Ref<> *key) {
    char *s;
    if (read_bytes(self, &s, width) < 0) return -1;
    // One byte is read as 0 to 255, four bytes as a signed number, matching MEMO_PUT1 and
    // MEMO_PUT4 as the pickler writes them.
    int32_t v = width == 1 ? (unsigned char)s[0] : le_signed4(s);
    key->reset(int_from_long(v));
    return *key ? 0 : -1;
}

/* Runs one opcode; noload picks the dry-run handlers. */
int run_opcode(Unpickler *self, char op, bool noload) {
    // Returns 0 or -1. Handlers leave the stack as the next opcode expects it, and in a dry run
    // each one must read the same input bytes and leave the same height as its real counterpart,
    // or the rest of the pickle would be misread.
    Pdata *st = self->stack;
    char *s;
    Ref<> key;
    switch (op) {
    case MARK:
        return load_mark(self);
    case TUPLE0:
        return push(self, tuple_new(0));
    case LIST0:
        return push(self, list_new(0));
    case DICT0:
        return push(self, dict_new());
    case NONE_VALUE:
        KV_INCREF(Kv_None);
        return push(self, Kv_None);
    case DROP:
        /* The mark is looked at first: the text form of a tuple that holds
         * itself ends its unwinding with the DROP that removes the mark, and
         * at the start of a pickle the stack is empty by then. */
        if (self->num_marks > 0 && self->marks[self->num_marks - 1] == st->length) {
            self->num_marks--;
            return 0;
        }
        if (st->length == 0) {
            stack_underflow();
            return -1;
        }
        return pdata_clear(st, st->length - 1);
    case DROP_TO_MARK: {
        int k = marker(self);
        if (k < 0) return -1;
        return pdata_clear(st, k);
    }
    case TOP_AGAIN:
        if (st->length == 0) {
            stack_underflow();
            return -1;
        }
        KV_INCREF(st->data[st->length - 1]);
        return push(self, st->data[st->length - 1]);
    case FLOAT_TEXT:
        return load_float_text(self);
    case FLOAT_BIN8:
        return load_float_bin(self);
    case INT_TEXT:
        return load_int_text(self);
    case INT_BIN1:
        if (read_bytes(self, &s, 1) < 0) return -1;
        return push(self, int_from_long((unsigned char)s[0]));
    case INT_BIN2:
        if (read_bytes(self, &s, 2) < 0) return -1;
        // The two bytes are unsigned, so 2C 01 gives 300 and the result lies between 0 and 65535.
        // That is why save_int uses this form only when both high bytes are zero.
        return push(self, int_from_long((unsigned char)s[0] | ((unsigned char)s[1] << 8)));
    case INT_BIN4:
        if (read_bytes(self, &s, 4) < 0) return -1;
        return push(self, int_from_long(le_signed4(s)));
    case LONG_TEXT:
        return load_long(self);
    case STRING_QUOTED:
        return load_string_quoted(self);
    case STRING_LEN1:
        return load_string_bin(self, 1);
    case STRING_LEN4:
        return load_string_bin(self, 4);
    case PERSID_TEXT:
        return load_persid_text(self);
    case PERSID_STACK:
        return load_persid_stack(self);
    case CALL_REDUCE:
        if (noload) {
            if (st->length < 2) {
                stack_underflow();
                return -1;
            }
            // Callable and arguments are replaced by one None, the same change in height as a real
            // call.
            if (pdata_clear(st, st->length - 2) < 0) return -1;
            KV_INCREF(Kv_None);
            return push(self, Kv_None);
        }
        return load_reduce(self);
    case GLOBAL_REF:
        if (noload) {
            Ref<> module, name;
            // The two lines are read although they are not used, since the next opcode begins
            // after them.
            if (read_two_lines(self, &module, &name) < 0) return -1;
            KV_INCREF(Kv_None);
            return push(self, Kv_None);
        }
        return load_global(self);
    case INSTANCE_TEXT:
        if (noload) {
            int k = marker(self);
            if (k < 0) return -1;
            if (pdata_clear(st, k) < 0) return -1;
            Ref<> module, name;
            if (read_two_lines(self, &module, &name) < 0) return -1;
            KV_INCREF(Kv_None);
            return push(self, Kv_None);
        }
        return load_inst(self);
    case INSTANCE_FROM_MARK:
        if (noload) {
            int k = marker(self);
            if (k < 0) return -1;
            if (st->length < k + 1) {
                KvErr_RaiseText(UnpicklingError, "bad pickle data");
                return -1;
            }
            // Drops the arguments but leaves the item at height k, which stands in for the
            // instance.
            return pdata_clear(st, k + 1);
        }
        return load_obj(self);
    case TUPLE_FROM_MARK:
    case LIST_FROM_MARK: {
        int k = marker(self);
        if (k < 0) return -1;
        return push(self, op == TUPLE_FROM_MARK ? pdata_pop_tuple(st, k) : pdata_pop_list(st, k));
    }
    case DICT_FROM_MARK:
        return load_dict(self);
    case LIST_ADD:
        return do_append(self, st->length - 1);
    case LIST_ADD_MARK: {
        int k = marker(self);
        if (k < 0) return -1;
        return do_append(self, k);
    }
    case DICT_SET:
        return do_setitems(self, st->length - 2);
    case DICT_SET_MARK: {
        int k = marker(self);
        if (k < 0) return -1;
        return do_setitems(self, k);
    }
    case SET_STATE:
        if (noload) {
            if (st->length == 0) {
                stack_underflow();
                return -1;
            }
            // Only the state is dropped; the placeholder of the instance below it stays.
            return pdata_clear(st, st->length - 1);
        }
        return load_build(self);
    case MEMO_GET_TEXT:
        if (memo_text_key(self, &key) < 0) return -1;
        return load_get(self, key.get());
    case MEMO_GET1:
    case MEMO_GET4:
        if (memo_bin_key(self, op == MEMO_GET1 ? 1 : 4, &key) < 0) return -1;
        return load_get(self, key.get());
    case MEMO_PUT_TEXT:
        if (memo_text_key(self, &key) < 0) return -1;
        return load_put(self, key.get());
    case MEMO_PUT1:
    case MEMO_PUT4:
        if (memo_bin_key(self, op == MEMO_PUT1 ? 1 : 4, &key) < 0) return -1;
        return load_put(self, key.get());
    default:
        break;
    }
    Ref<> byte(string_from_size(&op, 1));
    // When the message cannot be built, its own error stays pending, so the caller gets an
    // exception in either case.
    if (byte) raise_with_object(UnpicklingError, "invalid load key, '%s'.", byte.get());
    return -1;
}

KvObject *load(Unpickler *self, bool noload) {
    // An earlier load may have stopped in the middle, leaving marks and items behind. Both are
    // cleared, while the memo is kept on purpose for pickles written one after another by the same
    // pickler.
    self->num_marks = 0;
    pdata_clear(self->stack, 0);
    for (;;) {
        char *s;
        // The end of the pickle and every failure leave the loop the same way; the pending error
        // tells them apart below. A handler that succeeds must therefore not leave an exception
        // pending.
        if (self->read_func(self, &s, 1) < 0) break;
        if (s[0] == END) break;
        if (run_opcode(self, s[0], noload) < 0) {
            if (!KvErr_Pending()) KvErr_RaiseText(UnpicklingError, "bad pickle data");
            break;
        }
    }
    if (KvErr_Pending()) {
        // The error is raised afresh without a value, so all ways of running out of input look
        // alike to the caller.
        if (KvErr_PendingMatches(KvExc_EOFError)) {
            KvErr_Discard();
            KvErr_RaiseNone(KvExc_EOFError);
        }
        return nullptr;
    }
    Pdata *st = self->stack;
    if (st->length == 0) {
        KvErr_RaiseText(UnpicklingError, "bad pickle data");
        return nullptr;
    }
    // The stack's reference goes to the caller. Items left below it are not an error and stay
    // until the next load or until the unpickler is freed.
    return st->data[--st->length];
}

KvObject *unpickler_load(KvObject *self, KvObject *args) {
    if (!parse_tuple(args, "")) return nullptr;
    return load((Unpickler *)self, false);
}

KvObject *unpickler_noload(KvObject *self, KvObject *args) {
    if (!parse_tuple(args, "")) return nullptr;
    return load((Unpickler *)self, true);
}

KvMethodDef unpickler_methods[] = {
    {"load", unpickler_load, 1, "load() -- Load a pickle"},
    {"noload", unpickler_noload, 1,
     "noload() -- not load a pickle, but go through most of the motions\n"
     "\n"
     "This function can be used to read past a pickle without instantiating\n"
     "any objects or importing any modules.  It can also be used to find all\n"
     "persistent references without instantiating any objects or importing\n"
     "any modules.\n"},
    {nullptr, nullptr, 0, nullptr}};

// Also handles an unpickler abandoned by new_unpickler, where members not yet reached are null.
void unpickler_dealloc(KvObject *o) {
    Unpickler *self = (Unpickler *)o;
    KV_XDECREF(self->readline);
    KV_XDECREF(self->read);
    KV_XDECREF(self->file);
    KV_XDECREF(self->memo);
    KV_XDECREF((KvObject *)self->stack);
    KV_XDECREF(self->pers_func);
    KV_XDECREF(self->arg);
    KV_XDECREF(self->last_string);
    KV_XDECREF(self->safe_constructors);
    kv_free(self->marks);
    kv_free(self->buf);
    kv_free(o);
}

KvObject *unpickler_getattr(KvObject *o, const char *name) {
    Unpickler *self = (Unpickler *)o;
    if (strcmp(name, "persistent_load") == 0 || strcmp(name, "memo") == 0) {
        KvObject *v = name[0] == 'p' ? self->pers_func : self->memo;
        // persistent_load reads as a missing attribute until it has been set.
        if (v == nullptr) {
            KvErr_RaiseText(KvExc_AttributeError, name);
            return nullptr;
        }
        KV_INCREF(v);
        return v;
    }
    if (strcmp(name, "UnpicklingError") == 0) {
        KV_INCREF(UnpicklingError);
        return UnpicklingError;
    }
    return find_method(unpickler_methods, o, name);
}

int unpickler_setattr(KvObject *o, const char *name, KvObject *value) {
    Unpickler *self = (Unpickler *)o;
    if (value == nullptr) {
        KvErr_RaiseText(KvExc_TypeError, "attribute deletion is not supported");
        return -1;
    }
    if (strcmp(name, "persistent_load") == 0) {
        KV_INCREF(value);
        KV_XDECREF(self->pers_func);
        // The value is not checked here; persistent_load finds out at each use whether it is a
        // list or must be called.
        self->pers_func = value;
        return 0;
    }
    if (strcmp(name, "memo") == 0) {
        if (!KvDict_Check(value)) {
            KvErr_RaiseText(KvExc_TypeError, "memo must be a dictionary");
            return -1;
        }
        KV_INCREF(value);
        KV_XDECREF(self->memo);
        self->memo = value;
        return 0;
    }
    KvErr_RaiseText(KvExc_AttributeError, name);
    return -1;
}

KvTypeObject Unpickler_Type = {KV_TYPE_HEAD.name = "Unpickler",
                               .basic_size = sizeof(Unpickler),
                               .dealloc = unpickler_dealloc,
                               .getattr = unpickler_getattr,
                               .setattr = unpickler_setattr,
                               .doc = "Objects that know how to unpickle"};

Unpickler *new_unpickler(KvObject *f) {
    Unpickler *self = KV_NEW(Unpickler, &Unpickler_Type);
    if (self == nullptr) return nullptr;
    // Zeroes everything after the object header in one go, so hold can release the object at any
    // later step and the mark array starts out empty.
    memset((char *)self + sizeof(KvObject), 0, sizeof(Unpickler) - sizeof(KvObject));
    Ref<Unpickler> hold(self);
    KV_INCREF(f);
    self->file = f;
    self->stack = (Pdata *)pdata_new();
    if (self->stack == nullptr) return nullptr;
    self->memo = dict_new();
    if (self->memo == nullptr) return nullptr;
    if (KvFile_Check(f)) {
        self->fp = file_as_stream(f);
        if (self->fp == nullptr) {
            KvErr_Discard();
            KvErr_RaiseText(KvExc_IOError, "input file closed");
            return nullptr;
        }
        self->read_func = read_file;
        self->readline_func = readline_file;
    } else if (KV_TYPE(f) == string_io->input_type) {
        self->read_func = read_cstringio;
        self->readline_func = readline_cstringio;
    } else {
        self->readline = object_getattr_object(f, s_readline);
        // read is looked up only when readline was found, so the single test below covers either
        // one missing and produces the same message.
        self->read = self->readline ? object_getattr_object(f, s_read) : nullptr;
        if (self->read == nullptr) {
            KvErr_Discard();
            KvErr_RaiseText(KvExc_TypeError,
                            "argument must have 'read' and 'readline' attributes");
            return nullptr;
        }
        self->read_func = read_other;
        self->readline_func = readline_other;
    }
    if (KvEval_InRestrictedMode()) {
        Ref<> m(import_by_name(s_copy_reg));
        if (!m) return nullptr;
        self->safe_constructors = object_getattr_object(m.get(), s_safe_constructors);
        if (self->safe_constructors == nullptr) return nullptr;
    } else {
        KV_INCREF(safe_constructors);
        self->safe_constructors = safe_constructors;
    }
    return hold.release();
}

/* ---- module functions --------------------------------------------------- */

KvObject *cpickle_dump(KvObject *, KvObject *args) {
    KvObject *o, *file;
    int bin = 0;
    if (!parse_tuple(args, "OO|i", &o, &file, &bin)) return nullptr;
    // A fresh pickler for each call means a fresh memo: pickles written by separate dump calls do
    // not refer to one another.
    Ref<Pickler> p(new_pickler(file, bin));
    if (!p) return nullptr;
    if (dump(p.get(), o) < 0) return nullptr;
    KV_INCREF(Kv_None);
    return Kv_None;
}

KvObject *cpickle_dumps(KvObject *, KvObject *args) {
    KvObject *o;
    int bin = 0;
    if (!parse_tuple(args, "O|i", &o, &bin)) return nullptr;
    // The output object selects write_cstringio in new_pickler, so the pickle grows in memory and
    // is taken out as one string at the end.
    Ref<> file(string_io->new_output(128));
    if (!file) return nullptr;
    Ref<Pickler> p(new_pickler(file.get(), bin));
    if (!p) return nullptr;
    if (dump(p.get(), o) < 0) return nullptr;
    return string_io->get_value(file.get());
}

KvObject *cpickle_load(KvObject *, KvObject *args) {
    KvObject *file;
    if (!parse_tuple(args, "O", &file)) return nullptr;
    Ref<Unpickler> u(new_unpickler(file));
    if (!u) return nullptr;
    return load(u.get(), false);
}

KvObject *cpickle_loads(KvObject *, KvObject *args) {
    KvObject *s;
    if (!parse_tuple(args, "S", &s)) return nullptr;
    // The string is wrapped as a cStringIO input, which gives the unpickler its direct readers in
    // place of method calls.
    Ref<> file(string_io->new_input(s));
    if (!file) return nullptr;
    Ref<Unpickler> u(new_unpickler(file.get()));
    if (!u) return nullptr;
    return load(u.get(), false);
}

KvObject *cpickle_Pickler(KvObject *, KvObject *args) {
    KvObject *file = nullptr;
    int bin = 0;
    // Tries the form without a file first. No argument or a lone number gives a list-based
    // pickler, so Pickler(1) is a binary one. Pickler(f, 1) fails here on f and is parsed again
    // with a file.
    if (!parse_tuple(args, "|i", &bin)) {
        KvErr_Discard();
        // Reset because the failed attempt may already have stored something in it.
        bin = 0;
        if (!parse_tuple(args, "O|i", &file, &bin)) return nullptr;
    }
    return (KvObject *)new_pickler(file, bin);
}

KvObject *cpickle_Unpickler(KvObject *, KvObject *args) {
    KvObject *file;
    if (!parse_tuple(args, "O", &file)) return nullptr;
    return (KvObject *)new_unpickler(file);
}

KvMethodDef cpickle_methods[] = {
    {"dump", cpickle_dump, 1,
     "dump(object, file, [binary]) --Write an object in pickle format to the given file\n"
     "\n"
     "If the optional argument, binary, is provided and is true, then the\n"
     "pickle will be written in binary format, which is more space and\n"
     "computationally efficient. \n"},
    {"dumps", cpickle_dumps, 1,
     "dumps(object, [binary]) --Return a string containing an object in pickle format\n"
     "\n"
     "If the optional argument, binary, is provided and is true, then the\n"
     "pickle will be written in binary format, which is more space and\n"
     "computationally efficient. \n"},
    {"load", cpickle_load, 1, "load(file) -- Load a pickle from the given file"},
    {"loads", cpickle_loads, 1, "loads(string) -- Load a pickle from the given string"},
    {"Pickler", cpickle_Pickler, 1,
     "Pickler(file, [binary]) -- Create a pickler\n"
     "\n"
     "If the optional argument, binary, is provided and is true, then\n"
     "pickles will be written in binary format, which is more space and\n"
     "computationally efficient. \n"},
    {"Unpickler", cpickle_Unpickler, 1, "Unpickler(file) -- Create an unpickler"},
    {nullptr, nullptr, 0, nullptr}};

const char cpickle_doc[] = "C implementation and optimization of the Kavra pickle module\n"
                           "\n"
                           "$Id: cpickle.cpp,v 1.63 kavra $\n";

bool make_names() {
    struct {
        KvObject **slot;
        const char *text;
    } names[] = {{&s_class, "__class__"},
                 {&s_getinitargs, "__getinitargs__"},
                 {&s_dict, "__dict__"},
                 {&s_getstate, "__getstate__"},
                 {&s_setstate, "__setstate__"},
                 {&s_name, "__name__"},
                 {&s_main, "__main__"},
                 {&s_reduce, "__reduce__"},
                 {&s_write, "write"},
                 {&s_safe_for_unpickling, "__safe_for_unpickling__"},
                 {&s_append, "append"},
                 {&s_read, "read"},
                 {&s_readline, "readline"},
                 {&s_copy_reg, "copy_reg"},
                 {&s_dispatch_table, "dispatch_table"},
                 {&s_safe_constructors, "safe_constructors"},
                 {&s_basicnew, "__basicnew__"},
                 {&s_module, "__module__"}};
    for (auto &n : names) {
        // A name made by an earlier initialisation is kept, so running it again neither leaks nor
        // changes the objects.
        if (*n.slot != nullptr) continue;
        *n.slot = string_intern_from_text(n.text);
        if (*n.slot == nullptr) return false;
    }
    return true;
}

bool set_string(KvObject *dict, const char *name, const char *value) {
    Ref<> v(string_from_text(value));
    return v && dict_set_item_string(dict, name, v.get()) == 0;
}

// Fails by returning early with an error pending; initcPickle looks for that. The type pointers
// are set first, as no object of the three types may exist without them.
void init_body() {
    Pickler_Type.type = &KvType_Type;
    Unpickler_Type.type = &KvType_Type;
    Pdata_Type.type = &KvType_Type;
    KvObject *m = init_module("cPickle", cpickle_methods, cpickle_doc, nullptr, KV_API_VERSION);
    if (m == nullptr) return;
    KvObject *d = module_get_dict(m);
    if (!set_string(d, "__version__", "1.63")) return;
    if (!set_string(d, "format_version", "1.3")) return;
    {
        Ref<> formats(Kv_BuildValue("[sss]", "1.0", "1.1", "1.2"));
        if (!formats || dict_set_item_string(d, "compatible_formats", formats.get()) < 0) return;
    }
    if (!make_names()) return;
    {
        Ref<> copy_reg(KvImport_ImportByName("copy_reg"));
        if (!copy_reg) return;
        KvObject *table = object_getattr_object(copy_reg.get(), s_dispatch_table);
        if (table == nullptr) return;
        // The reference from an earlier initialisation is dropped only once the new table has been
        // obtained.
        KV_XDECREF(dispatch_table);
        dispatch_table = table;
        table = object_getattr_object(copy_reg.get(), s_safe_constructors);
        if (table == nullptr) return;
        KV_XDECREF(safe_constructors);
        safe_constructors = table;
        // The code later looks these tables up with dictionary calls, so another kind of object is
        // refused at import and not in the middle of a pickle.
        if (!KvDict_Check(dispatch_table) || !KvDict_Check(safe_constructors)) {
            KvErr_RaiseText(KvExc_TypeError,
                            "copy_reg's dispatch_table and safe_constructors must be dictionaries");
            return;
        }
    }
    if (empty_tuple == nullptr && (empty_tuple = tuple_new(0)) == nullptr) return;
    if (eval_namespace == nullptr) {
        Ref<> ns(dict_new());
        Ref<> no_builtins(dict_new());
        if (!ns || !no_builtins) return;
        // The empty __builtins__ is set explicitly, so a line evaluated by load_string_quoted has
        // no built-in names at its disposal.
        if (dict_set_item_string(ns.get(), "__builtins__", no_builtins.get()) < 0) return;
        eval_namespace = ns.release();
    }
    struct {
        KvObject **slot;
        const char *name;
        const char *text;
    } errors[] = {{&PicklingError, "PicklingError", "cPickle.PicklingError"},
                  {&UnpicklingError, "UnpicklingError", "cPickle.UnpicklingError"},
                  {&BadPickleGet, "BadPickleGet", "cPickle.BadPickleGet"}};
    for (auto &e : errors) {
        if (*e.slot == nullptr && (*e.slot = string_from_text(e.text)) == nullptr) return;
        if (dict_set_item_string(d, e.name, *e.slot) < 0) return;
    }
    Ref<> cstringio(KvImport_ImportByName("cStringIO"));
    if (!cstringio) return;
    Ref<> capi(object_getattr(cstringio.get(), "cStringIO_CAPI"));
    if (!capi) return;
    // Set as the very last step, so a null string_io also shows that initialisation did not
    // complete.
    string_io = (KvStringIO_CAPI *)KvCObject_AsVoidPtr(capi.get());
}

} // namespace

extern "C" void initcPickle(void) {
    init_body();
    // A module whose initialisation failed is not left half usable: the pending error is printed
    // to stderr and the process is stopped.
    if (KvErr_Pending() || string_io == nullptr) {
        KvObject *type = nullptr, *value = nullptr, *tb = nullptr;
        KvErr_Take(&type, &value, &tb);
        fputs("\"can't initialize module cPickle\":\n\t", stderr);
        if (type != nullptr) object_print(type, stderr, 0);
        fputs(", ", stderr);
        if (value != nullptr) object_print(value, stderr, 0);
        fputs("\n", stderr);
        fflush(stderr);
        Kv_Fatal("\"can't initialize module cPickle\"");
    }
}
