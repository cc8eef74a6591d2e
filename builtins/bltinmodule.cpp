/* The __builtin__ module: the names every frame finds in its built-in
 * namespace.
 *
 * The module is made in two phases.  The first (KvBuiltin_InitModule) makes
 * the module with its functions, None, Ellipsis, __debug__ and the
 * string-based exceptions; the second (KvBuiltin_InitClassExceptions), once
 * modules can be imported, replaces the exceptions by the classes of the
 * library module "exceptions", and falls back to the strings with a warning
 * when that cannot be done.  The 26 global exception references and the
 * module dictionary always name the same objects.
 *
 * Every function takes its arguments as a tuple and returns a new reference
 * or null with the error set.  Functions that run code in a namespace take
 * the current frame's namespaces (borrowed) and store the current built-ins
 * as "__builtins__" in a globals dictionary that has none. */
#include "builtins/bltinmodule.h"

#include <ctype.h>
#include <errno.h>
#include <math.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include "kavra/console.h"
#include "kavra/grammar.h"
#include "kavra/kavra.h"
#include "objects/ref.h"

using kv::ObjRef;

namespace {

// None handed out as a new reference, for functions that succeed without a value; the caller
// releases it like another result.
KvObject *none() {
    KV_INCREF(Kv_None);
    return Kv_None;
}

// Turns a borrowed object into a reference the caller owns. The argument must not be null, since
// its count is raised without a test.
KvObject *new_ref(KvObject *o) {
    KV_INCREF(o);
    return o;
}

// Returns null itself so that a caller can set the error and leave in one statement. The return
// type fits since the functions here report failure as a null object.
KvObject *type_error(const char *message) {
    KvErr_RaiseText(KvExc_TypeError, message);
    return nullptr;
}

KvObject *value_error(const char *message) {
    KvErr_RaiseText(KvExc_ValueError, message);
    return nullptr;
}

// Space and tab alone count: eval and input skip these before parsing, while a leading newline is
// left for the parser.
bool is_blank(char c) {
    return c == ' ' || c == '\t';
}

/* Fetches item i of a sequence through its item slot: a new reference, or
 * null; *ended is set (and the IndexError cleared) when the sequence has no
 * item i. */
KvObject *next_item(KvObject *seq, int i, bool *ended) {
    // The item slot is used without a test, so callers first check the type with has_item_slot or
    // has_length_and_item. The size below is read afresh at each call: a list that a callback
    // shortens or extends during a loop ends at its current size.
    KvTypeObject *t = KV_TYPE(seq);
    /* Lists, tuples and strings have no item at their size and beyond: the
     * IndexError their item slot would raise here is only cleared again. */
    if ((t == &KvList_Type || t == &KvTuple_Type || t == &KvString_Type) && i >= KV_SIZE(seq)) {
        *ended = true;
        // Callers must look at *ended before they test for null: here null comes without an error.
        return nullptr;
    }
    KvObject *item = t->sequence->item(seq, i);
    *ended = false;
    // IndexError alone means the end. With another error *ended stays false and null is returned,
    // which tells the caller to give up with that error still set.
    if (item == nullptr && KvErr_PendingMatches(KvExc_IndexError)) {
        KvErr_Discard();
        *ended = true;
    }
    return item;
}

// Enough for loops that run until next_item reports the end, as min, max and reduce do; they need
// no length.
bool has_item_slot(KvObject *o) {
    KvSequenceMethods *sq = KV_TYPE(o)->sequence;
    return sq != nullptr && sq->item != nullptr;
}

// The length is asked for as well where it sizes a result list or bounds a loop: filter, map and
// append_attribute_items.
bool has_length_and_item(KvObject *o) {
    KvSequenceMethods *sq = KV_TYPE(o)->sequence;
    return sq != nullptr && sq->item != nullptr && sq->length != nullptr;
}

/* function(item) with a new one-item argument tuple, as call_function with
 * "(O)" makes it.  New reference or null. */
KvObject *call_with_one(KvObject *function, KvObject *item) {
    ObjRef args(tuple_new(1));
    if (!args) return nullptr;
    // The tuple takes over the reference put into its slot, so one is added first; the caller's
    // own reference to item is left as it was.
    KV_INCREF(item);
    KV_TUPLE_SET(args.get(), 0, item);
    return call_object(function, args.get());
}

/* The truth of function(item), or of item itself when function is None;
 * -1 on error. */
int passes(KvObject *function, KvObject *item) {
    // With None the item is judged directly and no call is made, so filter(None, [0, 3]) keeps
    // just 3.
    if (function == Kv_None) return object_is_true(item);
    ObjRef result(call_with_one(function, item));
    if (!result) return -1;
    return object_is_true(result.get());
}

/* Makes sure globals holds "__builtins__"; 0 or -1. */
int ensure_builtins(KvObject *globals) {
    // Null globals mean that no frame runs, and there is nothing to fill in. An entry already
    // present is kept, so a caller may supply a "__builtins__" of its own.
    if (globals == nullptr || dict_get_item_string(globals, "__builtins__") != nullptr) return 0;
    KvObject *builtins = KvEval_CurrentBuiltins();
    // Having no current built-ins is not treated as an error; the globals are then left without
    // the entry.
    if (builtins == nullptr) return 0;
    return dict_set_item_string(globals, "__builtins__", builtins);
}

/* The namespace defaults of eval and execfile: globals default to the
 * current globals; with both omitted locals default to the current local
 * namespace, with only locals omitted they equal globals.  -1 (MemoryError) when
 * the local namespace cannot be made. */
int default_namespaces(KvObject **globals, KvObject **locals) {
    // Traced for eval: eval(s) gets both current namespaces, eval(s, g) gets g twice, and eval(s,
    // g, l) keeps both. The pointers written here are borrowed and need no release.
    if (*globals == nullptr) {
        *globals = KvEval_CurrentGlobals();
        if (*locals == nullptr) {
            *locals = KvEval_CurrentLocals();
            // Null alone is ambiguous: it may mean that there is no local namespace or that making
            // it failed. The pending error tells the two apart, and without one the null is passed
            // on.
            if (*locals == nullptr && KvErr_Pending() != nullptr) return -1;
        }
    } else if (*locals == nullptr) {
        *locals = *globals;
    }
    return 0;
}

/* ---- import ------------------------------------------------------------- */

KvObject *builtin___import__(KvObject *, KvObject *args) {
    // Namespaces and the from-list that the caller omits stay null and go on to the import as
    // null.
    const char *name;
    KvObject *globals = nullptr, *locals = nullptr, *fromlist = nullptr;
    if (!parse_tuple(args, "s|OOO:__import__", &name, &globals, &locals, &fromlist)) return nullptr;
    return KvImport_Import(name, globals, locals, fromlist);
}

KvObject *builtin_reload(KvObject *, KvObject *args) {
    KvObject *m;
    if (!parse_tuple(args, "O:reload", &m)) return nullptr;
    return KvImport_Reload(m);
}

/* ---- numbers ------------------------------------------------------------- */

KvObject *builtin_abs(KvObject *, KvObject *args) {
    KvObject *v;
    if (!parse_tuple(args, "O:abs", &v)) return nullptr;
    return number_absolute(v);
}

KvObject *builtin_coerce(KvObject *, KvObject *args) {
    KvObject *v, *w;
    if (!parse_tuple(args, "OO:coerce", &v, &w)) return nullptr;
    // On success v and w are replaced by new references to the coerced values; on failure they are
    // not owned here, so null is returned before anything wraps them.
    if (number_coerce_or_fail(&v, &w) < 0) return nullptr;
    // From here on the two references belong to cv and cw, which drop them after the result tuple
    // has taken its own.
    ObjRef cv(v), cw(w);
    return Kv_BuildValue("(OO)", cv.get(), cw.get());
}

KvObject *builtin_divmod(KvObject *, KvObject *args) {
    KvObject *v, *w;
    if (!parse_tuple(args, "OO:divmod", &v, &w)) return nullptr;
    return number_divmod(v, w);
}

KvObject *builtin_float(KvObject *, KvObject *args) {
    KvObject *v;
    if (!parse_tuple(args, "O:float", &v)) return nullptr;
    return number_float(v);
}

KvObject *builtin_int(KvObject *, KvObject *args) {
    KvObject *v;
    if (!parse_tuple(args, "O:int", &v)) return nullptr;
    return number_int(v);
}

KvObject *builtin_long(KvObject *, KvObject *args) {
    KvObject *v;
    if (!parse_tuple(args, "O:long", &v)) return nullptr;
    return number_long(v);
}

KvObject *builtin_hex(KvObject *, KvObject *args) {
    KvObject *v;
    if (!parse_tuple(args, "O:hex", &v)) return nullptr;
    KvNumberMethods *nb = KV_TYPE(v)->number;
    // A type without number methods has a null table, so the table is tested before the slot in
    // it.
    if (nb == nullptr || nb->hex == nullptr)
        return type_error("hex() argument can't be converted to hex");
    return nb->hex(v);
}

KvObject *builtin_oct(KvObject *, KvObject *args) {
    KvObject *v;
    if (!parse_tuple(args, "O:oct", &v)) return nullptr;
    KvNumberMethods *nb = KV_TYPE(v)->number;
    if (nb == nullptr || nb->oct == nullptr)
        return type_error("oct() argument can't be converted to oct");
    return nb->oct(v);
}

KvObject *builtin_pow(KvObject *, KvObject *args) {
    // A call with two arguments passes None as the third, so number_power sees the same form in
    // both cases.
    KvObject *v, *w, *z = Kv_None;
    if (!parse_tuple(args, "OO|O:pow", &v, &w, &z)) return nullptr;
    return number_power(v, w, z);
}

KvObject *builtin_round(KvObject *, KvObject *args) {
    double x;
    int ndigits = 0;
    if (!parse_tuple(args, "d|i:round", &x, &ndigits)) return nullptr;
    /* Once the power of ten is infinite it stays so: the multiplying stops
     * there (|ndigits| may be near 2**31).  A scale that overflows means the
     * number has no digits at that place: rounding keeps it (ndigits >= 0)
     * or leaves a zero of its sign (ndigits < 0), where scaling back would
     * give a NaN. */
    double f = 1.0;
    // The count is widened before it is negated, because the negative of the smallest int does not
    // fit in an int. A double overflows past about 1.8e308, so the loop makes at most 309 steps
    // however large ndigits is.
    for (long long i = ndigits < 0 ? -(long long)ndigits : ndigits; i > 0 && !isinf(f); i--)
        f = f * 10.0;
    double scaled = ndigits < 0 ? x / f : x * f;
    // round(1e300, 20) overflows when scaled and gives 1e300 back; round(-5.0, -400) has an
    // infinite f and gives -0.0. An x that is itself infinite passes this test when f is finite
    // and stays infinite through the steps below.
    if (isinf(f) || (isinf(scaled) && !isinf(x)))
        return float_from_double(ndigits < 0 ? x * 0.0 : x);
    x = scaled;
    // Halves go away from zero: 2.5 becomes floor(3.0) = 3 and -2.5 becomes ceil(-3.0) = -3. With
    // ndigits -2, 1234.0 is scaled to 12.34, rounded to 12 and multiplied back to 1200.0.
    x = x >= 0.0 ? floor(x + 0.5) : ceil(x - 0.5);
    if (ndigits < 0)
        x *= f;
    else
        x /= f;
    return float_from_double(x);
}

/* complex() of a string.  The text is read as an optional real part and an
 * optional imaginary part (a number followed by 'j', or a bare 'j' for one),
 * each with its sign, with blanks allowed only around the whole. */
KvObject *complex_from_text(KvObject *s) {
    const char *p = KV_STRING_TEXT(s);
    const char *end = p + KV_STRING_SIZE(s);
    // The cast keeps bytes above 127 from reaching isspace as negative values, for which it is not
    // defined.
    while (p < end && isspace((unsigned char)*p))
        p++;
    if (p == end) return value_error("empty string for complex()");
    // z holds a number that has been read but not yet assigned to a part; -1.0 stands for none,
    // which works because numbers are read without their sign and so are not negative. done means
    // that nothing but trailing blanks may follow.
    double x = 0.0, y = 0.0, z = -1.0;
    int sign = 1;
    bool done = false, got_re = false, got_im = false, error = false;
    // Each round handles one piece: a sign, a 'j', a run of blanks or a number. For "3-4j" the
    // number 3 becomes x, '-' sets sign to -1, 4 is kept in z because 'j' follows, and the 'j'
    // then makes y = -4.
    while (!error && p < end) {
        char c = *p;
        // strtod and the looks at *p below stop at a null byte, so one inside the text is refused
        // here instead of being taken for the end.
        if (c == '\0') return value_error("null byte in argument for complex()");
        if (c == '-' || c == '+') {
            if (c == '-') sign = -1;
            if (done) error = true;
            p++;
            // A sign must be followed directly by its number or 'j': "1+", "1+-2j" and "1+ 2j" are
            // malformed.
            if (*p == '\0' || *p == '+' || *p == '-' || isspace((unsigned char)*p)) error = true;
        } else if (c == 'J' || c == 'j') {
            if (got_im || done) {
                error = true;
                break;
            }
            // A negative z means that no number came before the 'j', so "j" gives 1 and "-j" gives
            // -1.
            y = z < 0.0 ? sign : sign * z;
            /* The sign belonged to the imaginary part; a real part that
             * follows carries its own. */
            sign = 1;
            z = -1.0;
            got_im = true;
            p++;
            // A real part may still follow an imaginary one, but it needs a sign: "2j+3" goes on,
            // while in "2j3" done is set and the 3 is an error.
            if (*p != '+' && *p != '-') done = true;
        } else if (isspace((unsigned char)c)) {
            // The run of blanks must reach the end of the text. Blanks between the parts, as in "1
            // +2j", leave p short of the end and make the string malformed.
            while (p < end && isspace((unsigned char)*p))
                p++;
            if (p < end)
                error = true;
            else
                done = true;
        } else {
            // Insisting on a digit or a point keeps strtod from accepting words such as "inf" or
            // "nan", which it would otherwise read as numbers.
            if (done || !(isdigit((unsigned char)c) || c == '.')) {
                error = true;
                break;
            }
            char *stop;
            // strtod sets errno on failure but does not clear it on success, so a stale ERANGE
            // would be mistaken for an overflow.
            errno = 0;
            z = strtod(p, &stop);
            // ERANGE is also reported for numbers too small to represent; the test for HUGE_VAL
            // lets those through and refuses just the overflow.
            if (errno == ERANGE && fabs(z) == HUGE_VAL)
                return KvErr_RaiseFormatted(KvExc_ValueError, "float() out of range: %.150s", p);
            // A lone "." converts nothing and leaves p in place. The first round records a real
            // part of 0, the second finds got_re set at the same spot, and the loop ends with an
            // error.
            p = stop;
            // z and sign are kept as they are, for the next round to build the imaginary part from
            // them.
            if (*p == 'J' || *p == 'j') continue;
            if (got_re) {
                error = true;
                break;
            }
            x = sign * z;
            got_re = true;
            // With both parts read, another sign or number is an error. After a real part that
            // came first, done stays false so that the imaginary part can follow.
            if (got_im) done = true;
            z = -1.0;
            sign = 1;
        }
    }
    if (error) return value_error("malformed string for complex()");
    // A part that did not appear keeps its starting value of 0, so "2j" gives (0, 2).
    return complex_from_doubles(x, y);
}

// Looks just at whether the type has the slot; the conversion itself can still fail later, in
// as_pair.
bool converts_to_float(KvObject *o) {
    KvNumberMethods *nb = KV_TYPE(o)->number;
    return nb != nullptr && nb->float_ != nullptr;
}

/* The pair of a complex argument, or (float(o), 0); false on error. */
bool as_pair(KvObject *o, KvComplexPair *out) {
    // A complex argument keeps its imaginary part, which is why builtin_complex must combine four
    // numbers and not two.
    if (KvComplex_Check(o)) {
        *out = complex_as_pair(o);
        return true;
    }
    ObjRef f(number_float(o));
    if (!f) return false;
    *out = {float_as_double(f.get()), 0.0};
    return true;
}

KvObject *builtin_complex(KvObject *, KvObject *args) {
    KvObject *r, *i = nullptr;
    if (!parse_tuple(args, "O|O:complex", &r, &i)) return nullptr;
    // A string is parsed on its own and the function returns at once, so the second argument has
    // no influence in that case.
    if (KvString_Check(r)) return complex_from_text(r);
    if (!converts_to_float(r) || (i != nullptr && !converts_to_float(i)))
        return type_error("complex() argument can't be converted to complex");
    // real owns a reference of its own, either to r or to what __complex__ returns, so both cases
    // are released alike and r stays with the argument tuple.
    ObjRef real = ObjRef::borrowed(r);
    if (KvInstance_Check(r)) {
        ObjRef method(object_getattr(r, "__complex__"));
        if (!method) {
            // An instance without the method is no error; it is converted through its float value
            // below.
            KvErr_Discard();
        } else {
            real.reset(call_object(method.get(), nullptr));
            // Once the method exists, its failure is the failure of complex(): there is no second
            // try through float.
            if (!real) return nullptr;
        }
    }
    KvComplexPair cr, ci = {0.0, 0.0};
    if (!as_pair(real.get(), &cr)) return nullptr;
    if (i != nullptr && !as_pair(i, &ci)) return nullptr;
    // This is r + i*1j with both taken as complex numbers, and i*1j has real part -ci.imag and
    // imaginary part ci.real. complex(1+2j, 3+4j) gives real 1 - 4 = -3 and imaginary 2 + 3 = 5.
    return complex_from_doubles(cr.real - ci.imag, cr.imag + ci.real);
}

/* ---- objects ------------------------------------------------------------- */

KvObject *builtin_apply(KvObject *, KvObject *args) {
    KvObject *function, *arguments = nullptr, *keywords = nullptr;
    if (!parse_tuple(args, "O|OO:apply", &function, &arguments, &keywords)) return nullptr;
    ObjRef tuple;
    if (arguments != nullptr) {
        // A tuple is used as it is; another sequence is copied into a new tuple, which the holder
        // releases after the call. With no second argument the holder stays empty and null is
        // passed on.
        if (KvTuple_Check(arguments)) {
            tuple = ObjRef::borrowed(arguments);
        } else {
            // Tested beforehand so that a wrong argument gets this message and not the one of the
            // conversion.
            if (!sequence_check(arguments))
                return type_error("apply() 2nd argument must be a sequence");
            tuple.reset(sequence_tuple(arguments));
            if (!tuple) return nullptr;
        }
    }
    if (keywords != nullptr && !KvDict_Check(keywords))
        return type_error("apply() 3rd argument must be dictionary");
    return KvEval_CallWithKeywords(function, tuple.get(), keywords);
}

KvObject *builtin_buffer(KvObject *, KvObject *args) {
    KvObject *o;
    int offset = 0, size = -1;
    if (!parse_tuple(args, "O|ii:buffer", &o, &offset, &size)) return nullptr;
    return buffer_from_object(o, offset, size);
}

KvObject *builtin_callable(KvObject *, KvObject *args) {
    KvObject *v;
    if (!parse_tuple(args, "O:callable", &v)) return nullptr;
    return int_from_long(object_callable(v));
}

KvObject *builtin_chr(KvObject *, KvObject *args) {
    int32_t x;
    if (!parse_tuple(args, "l:chr", &x)) return nullptr;
    // The check comes before the narrowing to char, which would otherwise fold a value such as 256
    // onto another character.
    if (x < 0 || x > 255) return value_error("chr() arg not in range(256)");
    char c = (char)x;
    // The length is given explicitly, so chr(0) is a string of one null byte and not an empty one.
    return string_from_size(&c, 1);
}

KvObject *builtin_cmp(KvObject *, KvObject *args) {
    KvObject *v, *w;
    if (!parse_tuple(args, "OO:cmp", &v, &w)) return nullptr;
    int c = object_compare(v, w);
    // A negative result is also a valid answer, so failure of the comparison shows only in the
    // pending error.
    if (KvErr_Pending() != nullptr) return nullptr;
    // The comparison may return numbers of any size; callers of cmp see just -1, 0 or 1.
    return int_from_long(c < 0 ? -1 : c > 0 ? 1 : 0);
}

KvObject *builtin_delattr(KvObject *, KvObject *args) {
    KvObject *v, *name;
    if (!parse_tuple(args, "OS:delattr", &v, &name)) return nullptr;
    // A null value asks for the attribute to be removed; setattr goes through the same call with a
    // real value.
    if (object_setattr_object(v, name, nullptr) < 0) return nullptr;
    return none();
}

/* Clears the pending error for the functions that answer a failed lookup
 * with a default; a MemoryError stays, since a lookup that ran out of memory
 * has not found the attribute missing.  False when it stays. */
bool forget_lookup_failure() {
    if (KvErr_PendingMatches(KvExc_MemoryError)) return false;
    KvErr_Discard();
    return true;
}

KvObject *builtin_getattr(KvObject *, KvObject *args) {
    KvObject *v, *name, *fallback = nullptr;
    if (!parse_tuple(args, "OS|O:getattr", &v, &name, &fallback)) return nullptr;
    KvObject *result = object_getattr_object(v, name);
    // Without a default the lookup's own error reaches the caller. With one, each error but
    // MemoryError is forgotten, including one that is not about a missing attribute.
    if (result == nullptr && fallback != nullptr) {
        if (!forget_lookup_failure()) return nullptr;
        // The default is borrowed from the argument tuple, so the caller needs a reference of its
        // own.
        return new_ref(fallback);
    }
    return result;
}

KvObject *builtin_hasattr(KvObject *, KvObject *args) {
    KvObject *v, *name;
    if (!parse_tuple(args, "OS:hasattr", &v, &name)) return nullptr;
    KvObject *result = object_getattr_object(v, name);
    if (result == nullptr) {
        // The answer 0 covers each failed lookup except one that ran out of memory, which is
        // passed on as an error.
        if (!forget_lookup_failure()) return nullptr;
        return int_from_long(0);
    }
    KV_DECREF(result);
    return int_from_long(1);
}

KvObject *builtin_setattr(KvObject *, KvObject *args) {
    KvObject *v, *name, *value;
    if (!parse_tuple(args, "OSO:setattr", &v, &name, &value)) return nullptr;
    if (object_setattr_object(v, name, value) < 0) return nullptr;
    return none();
}

KvObject *builtin_hash(KvObject *, KvObject *args) {
    KvObject *v;
    if (!parse_tuple(args, "O:hash", &v)) return nullptr;
    KvHash h = object_hash(v);
    // -1 is reserved for failure, so it can be told from a hash without asking for the pending
    // error.
    if (h == -1) return nullptr;
    return int_from_long(h);
}

/* The object's address as a number: an int when it fits in 31 bits, else a
 * long built exactly from the two 32-bit halves.  Two live objects never
 * share an address, so the numbers of two live objects differ. */
KvObject *builtin_id(KvObject *, KvObject *args) {
    KvObject *v;
    if (!parse_tuple(args, "O:id", &v)) return nullptr;
    uint64_t address = (uint64_t)(uintptr_t)v;
    // An int holds a signed 32-bit value, so addresses up to 0x7fffffff take the short way.
    if (address <= (uint64_t)INT32_MAX) return int_from_long((int32_t)address);
    ObjRef high(long_from_unsigned_long((uint32_t)(address >> 32)));
    ObjRef low(long_from_unsigned_long((uint32_t)(address & 0xffffffffu)));
    ObjRef shift(int_from_long(32));
    // All three are made first and tested together; the holders release those that succeeded when
    // one failed.
    if (!high || !low || !shift) return nullptr;
    // For the address 0x7f0000001000 high is 0x7f00 and low is 0x1000. Shifting high left by 32
    // and or-ing low in restores the address with no bit lost and no sign.
    ObjRef shifted(number_lshift(high.get(), shift.get()));
    if (!shifted) return nullptr;
    return number_or(shifted.get(), low.get());
}

KvObject *builtin_intern(KvObject *, KvObject *args) {
    KvObject *s;
    if (!parse_tuple(args, "S", &s)) return nullptr;
    // Interning works through the address of s and may put another string there, so s must be a
    // reference owned here and not the one borrowed from the arguments.
    KV_INCREF(s);
    KvString_InternInPlace(&s);
    return s;
}

KvObject *builtin_isinstance(KvObject *, KvObject *args) {
    KvObject *inst, *cls;
    if (!parse_tuple(args, "OO", &inst, &cls)) return nullptr;
    // For a type object the test is identity with the object's type; no derivation is followed.
    // Derivation counts just for classes, below.
    if (KV_TYPE(cls) == &KvType_Type) return int_from_long(KV_TYPE(inst) == (KvTypeObject *)cls);
    if (!KvClass_Check(cls)) return type_error("second argument must be a class");
    // An object that is no class instance is a plain "no" and not an error, so the cast in the
    // next step is made on instances alone.
    if (!KvInstance_Check(inst)) return int_from_long(0);
    return int_from_long(KvClass_Derives(((KvInstanceObject *)inst)->instance_class, cls));
}

KvObject *builtin_issubclass(KvObject *, KvObject *args) {
    KvObject *derived, *cls;
    if (!parse_tuple(args, "OO", &derived, &cls)) return nullptr;
    if (!KvClass_Check(derived) || !KvClass_Check(cls))
        return type_error("arguments must be classes");
    return int_from_long(KvClass_Derives(derived, cls));
}

KvObject *builtin_len(KvObject *, KvObject *args) {
    KvObject *v;
    if (!parse_tuple(args, "O:len", &v)) return nullptr;
    int n = object_length(v);
    if (n < 0) return nullptr;
    return int_from_long(n);
}

KvObject *builtin_list(KvObject *, KvObject *args) {
    KvObject *v;
    if (!parse_tuple(args, "O:list", &v)) return nullptr;
    return sequence_list(v);
}

KvObject *builtin_tuple(KvObject *, KvObject *args) {
    KvObject *v;
    if (!parse_tuple(args, "O:tuple", &v)) return nullptr;
    return sequence_tuple(v);
}

KvObject *builtin_open(KvObject *, KvObject *args) {
    const char *name, *mode = "r";
    int buffering = -1;
    if (!parse_tuple(args, "s|si:open", &name, &mode, &buffering)) return nullptr;
    KvObject *f = file_from_name(name, mode);
    // The buffer size can be set only on a file that was opened; after a failure null goes back
    // with the error of the open.
    if (f != nullptr) file_set_buffer_size(f, buffering);
    return f;
}

KvObject *builtin_ord(KvObject *, KvObject *args) {
    char c;
    if (!parse_tuple(args, "c:ord", &c)) return nullptr;
    // Taking the byte as unsigned keeps the answer in 0 to 255, so ord(chr(200)) is 200 even where
    // char is signed.
    return int_from_long((unsigned char)c);
}

KvObject *builtin_repr(KvObject *, KvObject *args) {
    KvObject *v;
    if (!parse_tuple(args, "O:repr", &v)) return nullptr;
    return object_repr(v);
}

KvObject *builtin_str(KvObject *, KvObject *args) {
    KvObject *v;
    if (!parse_tuple(args, "O:str", &v)) return nullptr;
    return object_str(v);
}

KvObject *builtin_slice(KvObject *, KvObject *args) {
    KvObject *a, *b = nullptr, *c = nullptr;
    if (!parse_tuple(args, "O|OO:slice", &a, &b, &c)) return nullptr;
    // A single argument is the stop, not the start: slice(5) leaves start and step unset.
    if (b == nullptr) return slice_new(nullptr, a, nullptr);
    return slice_new(a, b, c);
}

KvObject *builtin_type(KvObject *, KvObject *args) {
    KvObject *v;
    if (!parse_tuple(args, "O:type", &v)) return nullptr;
    return new_ref((KvObject *)KV_TYPE(v));
}

/* ---- namespaces ---------------------------------------------------------- */

/* A borrowed namespace as a new reference; None when no frame runs. */
KvObject *namespace_or_none(KvObject *ns) {
    return new_ref(ns != nullptr ? ns : Kv_None);
}

KvObject *builtin_globals(KvObject *, KvObject *) {
    return namespace_or_none(KvEval_CurrentGlobals());
}

KvObject *builtin_locals(KvObject *, KvObject *) {
    KvObject *locals = KvEval_CurrentLocals();
    // The test must come before namespace_or_none, which would turn the failure into None while an
    // error is pending.
    if (locals == nullptr && KvErr_Pending() != nullptr) return nullptr;
    return namespace_or_none(locals);
}

KvObject *builtin_vars(KvObject *, KvObject *args) {
    KvObject *v = nullptr;
    if (!parse_tuple(args, "|O:vars", &v)) return nullptr;
    if (v == nullptr) {
        KvObject *locals = KvEval_CurrentLocals();
        if (locals == nullptr) {
            // Where locals() answers None without a frame, vars() fails. An error that is already
            // pending is kept and not replaced by this one.
            if (KvErr_Pending() == nullptr) KvErr_RaiseText(KvExc_SystemError, "no locals!?");
            return nullptr;
        }
        return new_ref(locals);
    }
    KvObject *d = object_getattr(v, "__dict__");
    if (d == nullptr) return type_error("vars() argument must have __dict__ attribute");
    return d;
}

/* The keys of a mapping through its keys method, as a list; null on error. */
KvObject *keys_of(KvObject *mapping) {
    ObjRef keys(call_method(mapping, "keys", nullptr));
    if (!keys) return nullptr;
    // A list is handed on as it is, without a copy; other sequences are converted. Either way
    // builtin_dir gets a real list, which it extends and sorts.
    if (KvList_Check(keys.get())) return keys.release();
    return sequence_list(keys.get());
}

/* Appends the items of o.<name> when that exists and is a sequence;
 * failures are forgotten but for a MemoryError, which gives -1. */
int append_attribute_items(KvObject *list, KvObject *o, const char *name) {
    ObjRef items(object_getattr(o, name));
    if (!items || !has_length_and_item(items.get())) return forget_lookup_failure() ? 0 : -1;
    // A failed length gives a negative n: the loop is then skipped and its error is dealt with at
    // the end.
    int n = sequence_length(items.get());
    for (int i = 0; i < n; i++) {
        ObjRef item(sequence_get_item(items.get(), i));
        // The loop stops at the first failure, and the names appended before it stay in the list.
        if (!item || list_append(list, item.get()) < 0) break;
    }
    if (KvErr_Pending() == nullptr) return 0;
    return forget_lookup_failure() ? 0 : -1;
}

KvObject *builtin_dir(KvObject *, KvObject *args) {
    KvObject *v = nullptr;
    if (!parse_tuple(args, "|O:dir", &v)) return nullptr;
    ObjRef names;
    if (v == nullptr) {
        KvObject *locals = KvEval_CurrentLocals();
        if (locals == nullptr && KvErr_Pending() != nullptr) return nullptr;
        // With no frame running dir() gives an empty list, in contrast to vars().
        names.reset(locals != nullptr ? keys_of(locals) : list_new(0));
        if (!names) return nullptr;
    } else {
        ObjRef d(object_getattr(v, "__dict__"));
        if (d) names.reset(keys_of(d.get()));
        // names is still null both when there is no __dict__ and when its keys could not be
        // listed. In both cases the search goes on from an empty list, unless memory ran out.
        if (!names) {
            if (!forget_lookup_failure()) return nullptr;
            names.reset(list_new(0));
            if (!names) return nullptr;
        }
        // Names are appended without a look for duplicates, so one found both in __dict__ and in
        // these attributes appears twice.
        if (append_attribute_items(names.get(), v, "__members__") < 0 ||
            append_attribute_items(names.get(), v, "__methods__") < 0)
            return nullptr;
    }
    // Sorting comes last, once the names of all the sources are in the one list.
    if (list_sort(names.get()) < 0) return nullptr;
    return names.release();
}

/* ---- running code -------------------------------------------------------- */

KvObject *builtin_compile(KvObject *, KvObject *args) {
    const char *text, *file_name, *mode;
    if (!parse_tuple(args, "sss:compile", &text, &file_name, &mode)) return nullptr;
    int start;
    // The mode picks the grammar symbol at which parsing starts; a mode outside these three is
    // refused before the text is looked at.
    if (strcmp(mode, "exec") == 0)
        start = file_input;
    else if (strcmp(mode, "eval") == 0)
        start = eval_input;
    else if (strcmp(mode, "single") == 0)
        start = single_input;
    else
        return value_error("compile() mode must be 'exec' or 'eval' or 'single'");
    return KvCompile_String(text, file_name, start);
}

KvObject *builtin_eval(KvObject *, KvObject *args) {
    KvObject *source, *globals = nullptr, *locals = nullptr;
    if (!parse_tuple(args, "O|O!O!:eval", &source, &KvDict_Type, &globals, &KvDict_Type, &locals))
        return nullptr;
    // The defaults are settled first, so that ensure_builtins works on the dictionary the code
    // will really run in, be it passed in or current.
    if (default_namespaces(&globals, &locals) < 0) return nullptr;
    if (ensure_builtins(globals) < 0) return nullptr;
    // A code object is already compiled and runs at once; the checks below concern text.
    if (KvCode_Check(source)) return KvEval_Run((KvCodeObject *)source, globals, locals);
    if (!KvString_Check(source))
        return type_error("eval() argument 1 must be string or code object");
    const char *text = KV_STRING_TEXT(source);
    // The text is passed on as a null-terminated string, so whatever follows an embedded null
    // would be silently dropped. For "1", a null byte and "2" strlen gives 1 against a size of 3,
    // and the call fails.
    if ((int)strlen(text) != KV_STRING_SIZE(source))
        return value_error("embedded '\\0' in string arg");
    // Leading blanks would be read as indentation, so " 1+1" is passed on as "1+1". text points
    // into source, which the arguments keep alive during the run.
    while (is_blank(*text))
        text++;
    return KvRun_String(text, eval_input, globals, locals);
}

KvObject *builtin_execfile(KvObject *, KvObject *args) {
    const char *file_name;
    KvObject *globals = nullptr, *locals = nullptr;
    if (!parse_tuple(args, "s|O!O!:execfile", &file_name, &KvDict_Type, &globals, &KvDict_Type,
                     &locals))
        return nullptr;
    if (default_namespaces(&globals, &locals) < 0) return nullptr;
    if (ensure_builtins(globals) < 0) return nullptr;
    // Cleared so that the IOError built from errno reflects this fopen and not an earlier call.
    errno = 0;
    FILE *fp = fopen(file_name, "r");
    if (fp == nullptr) return KvErr_FromOSError(KvExc_IOError);
    KvObject *result = KvRun_File(fp, file_name, file_input, globals, locals);
    // The stream is closed here whether the code succeeded or failed; result is null in the second
    // case and passes on with its error.
    fclose(fp);
    return result;
}

/* The line typed at the console after the prompt, without its line end. */
KvObject *console_line(KvObject *prompt) {
    ObjRef prompt_text;
    if (prompt != nullptr) {
        prompt_text.reset(object_str(prompt));
        if (!prompt_text) return nullptr;
    }
    // The prompt may also turn into something that is not a string; the line is then read with an
    // empty prompt.
    bool text = prompt_text && KvString_Check(prompt_text.get());
    char *line = KvConsole_ReadLine(text ? KV_STRING_TEXT(prompt_text.get()) : "");
    // No line at all means that the reading was interrupted; an empty line, below, means the end
    // of input.
    if (line == nullptr) {
        KvErr_RaiseNone(KvExc_KeyboardInterrupt);
        return nullptr;
    }
    size_t n = strlen(line);
    // A line that was typed carries its newline, so just pressing return gives "\n" and an empty
    // string as the result. Zero characters can therefore only mean the end of input.
    if (n == 0) {
        kv_free(line);
        KvErr_RaiseNone(KvExc_EOFError);
        return nullptr;
    }
    // "abc\n" has n = 4 and is copied with length 3. A last line that ended without a newline
    // keeps all its characters.
    if (line[n - 1] == '\n') n--;
    // String sizes are ints, so a longer line is refused before the narrowing cast. The copy must
    // be made before the buffer is freed.
    KvObject *result =
        n > (size_t)KV_INDEX_MAX ? KvErr_OutOfMemory() : string_from_size(line, (int)n);
    kv_free(line);
    return result;
}

KvObject *builtin_raw_input(KvObject *, KvObject *args) {
    KvObject *prompt = nullptr;
    if (!parse_tuple(args, "|O:[raw_]input", &prompt)) return nullptr;
    KvObject *in = KvSys_GetObject("stdin");
    KvObject *out = KvSys_GetObject("stdout");
    // The console is used only if sys.stdin and sys.stdout are still the C streams and both are
    // terminals. If a program has replaced one of them, or one is redirected, the prompt and the
    // line go through the file objects below.
    if (file_as_stream(in) == stdin && file_as_stream(out) == stdout && isatty(fileno(stdin)) &&
        isatty(fileno(stdout)))
        return console_line(prompt);
    if (prompt != nullptr) {
        if (out == nullptr) {
            KvErr_RaiseText(KvExc_RuntimeError, "lost sys.stdout");
            return nullptr;
        }
        if (KvEval_EndSoftLine() < 0) return nullptr;
        if (file_write_object(prompt, out, KV_PRINT_RAW) < 0) return nullptr;
    }
    in = KvSys_GetObject("stdin");
    // sys.stdin is fetched again because writing the prompt can run code of a replaced sys.stdout,
    // which may have changed or removed it; the earlier pointer was merely borrowed.
    if (in == nullptr) {
        KvErr_RaiseText(KvExc_RuntimeError, "lost sys.stdin");
        return nullptr;
    }
    return file_get_line(in, -1);
}

KvObject *builtin_input(KvObject *self, KvObject *args) {
    // Reading, prompting and the errors for the end of input or an interrupt are those of
    // raw_input; a null result passes on with its error.
    ObjRef line(builtin_raw_input(self, args));
    if (!line) return nullptr;
    const char *text;
    // text points into line, so line must stay held until the expression has run.
    if (!parse_args_old(line.get(), "s;embedded '\\0' in input line", &text)) return nullptr;
    while (is_blank(*text))
        text++;
    KvObject *globals = KvEval_CurrentGlobals();
    KvObject *locals = KvEval_CurrentLocals();
    if (locals == nullptr && KvErr_Pending() != nullptr) return nullptr;
    if (ensure_builtins(globals) < 0) return nullptr;
    return KvRun_String(text, eval_input, globals, locals);
}

/* ---- sequences ----------------------------------------------------------- */

KvObject *filter_string(KvObject *function, KvObject *s) {
    // A string of one character is true, so nothing would be dropped and the string itself can be
    // returned.
    if (function == Kv_None) return new_ref(s);
    int n = KV_STRING_SIZE(s);
    // Made at full size with its bytes not yet set, and filled in place below. That is allowed
    // because nobody else has a reference to it yet.
    ObjRef result(string_from_size(nullptr, n));
    if (!result) return nullptr;
    int kept = 0;
    for (int i = 0; i < n; i++) {
        ObjRef c(string_from_size(KV_STRING_TEXT(s) + i, 1));
        if (!c) return nullptr;
        int ok = passes(function, c.get());
        if (ok < 0) return nullptr;
        // Kept bytes are packed to the front: with digits rejected, "a1b2" puts 'a' at 0 and 'b'
        // at 1, and the string is then cut from 4 to 2.
        if (ok) KV_STRING_TEXT(result.get())[kept++] = KV_STRING_TEXT(s)[i];
    }
    // The address of the holder is passed because resizing may move the object; the holder must
    // then refer to the new one.
    if (kept < n && string_resize(result.addr(), kept) < 0) return nullptr;
    return result.release();
}

KvObject *filter_tuple(KvObject *function, KvObject *t) {
    int n = KV_SIZE(t);
    // Tuples cannot change, so the empty one can be shared instead of copied.
    if (n == 0) return new_ref(t);
    ObjRef result(tuple_new(n));
    if (!result) return nullptr;
    int kept = 0;
    for (int i = 0; i < n; i++) {
        KvObject *item = KV_TUPLE_ITEM(t, i);
        int ok = passes(function, item);
        if (ok < 0) return nullptr;
        if (ok) {
            KV_INCREF(item);
            // kept does not run ahead of i, so the slot exists and is still empty. The slots left
            // over at the end are removed by the resize.
            KV_TUPLE_SET(result.get(), kept++, item);
        }
    }
    if (kept < n && tuple_resize(result.addr(), kept, 0) < 0) return nullptr;
    return result.release();
}

KvObject *builtin_filter(KvObject *, KvObject *args) {
    KvObject *function, *seq;
    if (!parse_tuple(args, "OO:filter", &function, &seq)) return nullptr;
    // Strings and tuples give back their own kind; other sequences give a list.
    if (KvString_Check(seq)) return filter_string(function, seq);
    if (KvTuple_Check(seq)) return filter_tuple(function, seq);
    if (!has_length_and_item(seq))
        return type_error("argument 2 to filter() must be a sequence type");
    // The length is used to size the result and is not trusted as the end, which next_item
    // reports.
    int n = sequence_length(seq);
    if (n < 0) return nullptr;
    /* A list that only the argument tuple holds can be filtered in place:
     * nobody else can see it change. */
    ObjRef result;
    if (KvList_Check(seq) && seq->refcount == 1)
        result = ObjRef::borrowed(seq);
    else
        result.reset(list_new(n));
    if (!result) return nullptr;
    int kept = 0;
    for (int i = 0;; i++) {
        bool ended;
        ObjRef item(next_item(seq, i, &ended));
        if (ended) break;
        if (!item) return nullptr;
        int ok = passes(function, item.get());
        if (ok < 0) return nullptr;
        if (!ok) continue;
        // In-place filtering works because kept is at most i: a slot is overwritten after its item
        // was read, and item holds a reference of its own. The append serves sequences that supply
        // more items than their length promised.
        if (kept < n) {
            if (list_set_item(result.get(), kept, item.release()) < 0) return nullptr;
        } else if (list_append(result.get(), item.get()) < 0) {
            return nullptr;
        }
        kept++;
    }
    // Cuts off what was not overwritten: unfilled slots of a new list, or old items of a list
    // filtered in place. With n = 5 and two items kept, slots 2 to 4 go.
    if (kept < list_size(result.get()) &&
        list_set_slice(result.get(), kept, list_size(result.get()), nullptr) < 0)
        return nullptr;
    return result.release();
}

/* A kv_malloc block released on every exit path. */
struct Block {
    // Owned by the block, which must not be copied: both copies would free the same memory.
    void *p;
    ~Block() { kv_free(p); }
};

KvObject *builtin_map(KvObject *, KvObject *args) {
    int n = KV_SIZE(args);
    if (n < 2) return type_error("map() requires at least two args");
    KvObject *function = KV_TUPLE_ITEM(args, 0);
    int count = n - 1;
    // With None and one sequence there is nothing to combine, so the result is that sequence as a
    // list. Below, None therefore comes with at least two sequences.
    if (function == Kv_None && count == 1) return sequence_list(KV_TUPLE_ITEM(args, 1));
    int longest = 0;
    for (int j = 0; j < count; j++) {
        KvObject *seq = KV_TUPLE_ITEM(args, j + 1);
        if (!has_length_and_item(seq))
            return KvErr_RaiseFormatted(KvExc_TypeError,
                                        "argument %d to map() must be a sequence object", j + 2);
        // The lengths only size the result list; where each sequence really ends is found while
        // its items are fetched.
        int len = sequence_length(seq);
        if (len < 0) return nullptr;
        if (len > longest) longest = len;
    }
    ObjRef result(list_new(longest));
    if (!result) return nullptr;
    /* A sequence that has run out supplies None from then on. */
    bool *ended = (bool *)kv_malloc((size_t)count);
    if (ended == nullptr) return KvErr_OutOfMemory();
    Block ended_block{ended};
    memset(ended, 0, (size_t)count);
    for (int i = 0;; i++) {
        // A new tuple is made for each round, because the callee may keep it and with None it
        // becomes an item of the result. For one sequence no tuple is made here, and call_with_one
        // builds its own.
        ObjRef values(count > 1 ? tuple_new(count) : nullptr);
        if (count > 1 && !values) return nullptr;
        ObjRef single;
        int supplied = 0;
        for (int j = 0; j < count; j++) {
            KvObject *item = nullptr;
            // A sequence that has ended is not asked again, even if it would supply items at a
            // later index.
            if (!ended[j]) {
                bool stop;
                item = next_item(KV_TUPLE_ITEM(args, j + 1), i, &stop);
                if (stop)
                    ended[j] = true;
                else if (item == nullptr)
                    return nullptr;
                else
                    supplied++;
            }
            if (item == nullptr) item = new_ref(Kv_None);
            // Either way the reference to item is handed over, so a return in the middle of a
            // round releases what was collected so far.
            if (count == 1)
                single.reset(item);
            else
                KV_TUPLE_SET(values.get(), j, item);
        }
        // The end is the first round in which no sequence supplied an item. map(None, [1, 2, 3],
        // [4]) gives (1, 4), (2, None), (3, None); round 3 supplies nothing and its tuple of None
        // is thrown away.
        if (supplied == 0) {
            // If the sequences ended before the longest length they had announced, the unfilled
            // slots are removed.
            if (i < longest && list_set_slice(result.get(), i, longest, nullptr) < 0)
                return nullptr;
            return result.release();
        }
        ObjRef value;
        if (function == Kv_None)
            value = std::move(values);
        else if (count == 1)
            value.reset(call_with_one(function, single.get()));
        else
            value.reset(call_object(function, values.get()));
        if (!value) return nullptr;
        // Setting an item takes over the reference, hence release; appending takes one of its own,
        // hence get. Appending happens when a sequence goes on past its announced length.
        if (i < longest) {
            if (list_set_item(result.get(), i, value.release()) < 0) return nullptr;
        } else if (list_append(result.get(), value.get()) < 0) {
            return nullptr;
        }
    }
}

KvObject *min_max(KvObject *args, bool want_min) {
    KvObject *seq = args;
    // With two or more arguments the argument tuple itself is the sequence searched: max(3, 1, 2)
    // walks args. With one, that argument is the sequence, and with none the parsing fails and
    // sets the error.
    if (KV_SIZE(args) <= 1 && !parse_tuple(args, "O:min/max", &seq)) return nullptr;
    if (!has_item_slot(seq)) return type_error("min() or max() of non-sequence");
    ObjRef best;
    for (int i = 0;; i++) {
        bool ended;
        ObjRef item(next_item(seq, i, &ended));
        if (ended) break;
        if (!item) return nullptr;
        if (!best) {
            best = std::move(item);
            continue;
        }
        int c = object_compare(item.get(), best.get());
        // The comparison has no result value reserved for failure, so the error is looked up after
        // each one.
        if (KvErr_Pending() != nullptr) return nullptr;
        // The comparison is strict, so among equal items the first one found is returned.
        if (want_min ? c < 0 : c > 0) best = std::move(item);
    }
    if (!best) return value_error("min() or max() of empty sequence");
    return best.release();
}

KvObject *builtin_min(KvObject *, KvObject *args) {
    return min_max(args, true);
}

KvObject *builtin_max(KvObject *, KvObject *args) {
    return min_max(args, false);
}

KvObject *builtin_reduce(KvObject *, KvObject *args) {
    KvObject *function, *seq, *initial = nullptr;
    if (!parse_tuple(args, "OO|O:reduce", &function, &seq, &initial)) return nullptr;
    if (!has_item_slot(seq))
        return type_error("2nd argument to reduce() must be a sequence object");
    // Without an initial value result stays empty, and that emptiness marks below that the first
    // item has still to be taken.
    ObjRef result = ObjRef::borrowed(initial);
    /* One argument pair is reused for every call unless the callee kept it. */
    ObjRef pair(tuple_new(2));
    if (!pair) return nullptr;
    for (int i = 0;; i++) {
        // A count above one means that the callee stored the pair; changing its slots would alter
        // what it stored, so a new pair is made.
        if (pair->refcount > 1) {
            pair.reset(tuple_new(2));
            if (!pair) return nullptr;
        }
        bool ended;
        ObjRef item(next_item(seq, i, &ended));
        if (ended) break;
        if (!item) return nullptr;
        // The first item becomes the running value without a call. reduce(f, [1, 2, 3]) calls f(1,
        // 2) and then f with that result and 3, while a sequence of one item gives the item back
        // uncalled.
        if (!result) {
            result = std::move(item);
            continue;
        }
        // Both references move into the pair, replacing the arguments of the round before. result
        // is empty until the call fills it again.
        tuple_set_item(pair.get(), 0, result.release());
        tuple_set_item(pair.get(), 1, item.release());
        result.reset(call_object(function, pair.get()));
        if (!result) return nullptr;
    }
    // Empty here means that there was neither an item nor an initial value; reduce(f, [], 5) gives
    // 5.
    if (!result) return type_error("reduce of empty sequence with no initial value");
    return result.release();
}

/* The number of items from lo up to hi (exclusive) in steps of step, in
 * unsigned 32-bit arithmetic; a negative step counts from hi down to lo. */
uint32_t range_count(int32_t lo, int32_t hi, int32_t step) {
    // The step must not be zero, as it is the divisor below; both callers refuse zero first.
    uint32_t ustep = (uint32_t)step;
    if (step < 0) {
        int32_t t = lo;
        lo = hi;
        hi = t;
        // Negating in unsigned arithmetic is defined for the smallest int32_t too, whose positive
        // counterpart does not fit in the signed type.
        ustep = 0u - (uint32_t)step;
    }
    if (lo >= hi) return 0;
    // The distance can exceed the signed range, but not the unsigned one. From 10 down to 0 by -3
    // gives lo = 0, hi = 10 and 9 / 3 + 1 = 4, for 10, 7, 4 and 1. Taking one off before dividing
    // leaves hi out when the step hits it exactly.
    return ((uint32_t)hi - (uint32_t)lo - 1u) / ustep + 1u;
}

/* The arguments of range and xrange: (stop) or (start, stop[, step]). */
bool range_arguments(KvObject *args, const char *one, const char *more, int32_t *start,
                     int32_t *stop, int32_t *step) {
    *start = 0;
    *step = 1;
    // An empty argument tuple goes this way as well, where parsing fails with the message that
    // follows the semicolon in the format.
    if (KV_SIZE(args) <= 1) return parse_tuple(args, one, stop) != 0;
    return parse_tuple(args, more, start, stop, step) != 0;
}

KvObject *builtin_range(KvObject *, KvObject *args) {
    int32_t start, stop, step;
    if (!range_arguments(args, "l;range() requires 1-3 int arguments",
                         "ll|l;range() requires 1-3 int arguments", &start, &stop, &step))
        return nullptr;
    if (step == 0) return value_error("zero step for range()");
    uint32_t n = range_count(start, stop, step);
    // List sizes are ints, so the count is checked before it is narrowed.
    if (n > (uint32_t)KV_INDEX_MAX) {
        KvErr_RaiseText(KvExc_OverflowError, "range() has too many items");
        return nullptr;
    }
    ObjRef list(list_new((int)n));
    if (!list) return nullptr;
    for (int i = 0; i < (int)n; i++) {
        // The product can leave 32 bits although the item fits: range(-2147483648, 2147483647,
        // 2000000000) has for i = 2 the product 4000000000 and the item 1852516352.
        KvObject *item = int_from_long((int32_t)((int64_t)start + (int64_t)i * step));
        if (item == nullptr) return nullptr;
        KV_LIST_SET(list.get(), i, item);
    }
    return list.release();
}

KvObject *builtin_xrange(KvObject *, KvObject *args) {
    int32_t start, stop, step;
    if (!range_arguments(args, "l;xrange() requires 1-3 int arguments",
                         "ll|l;xrange() requires 1-3 int arguments", &start, &stop, &step))
        return nullptr;
    if (step == 0) return value_error("zero step for xrange()");
    uint32_t n = range_count(start, stop, step);
    // The count, not the stop, is handed to the xrange object as an int32_t, so a larger one must
    // be refused here.
    if (n > (uint32_t)INT32_MAX) {
        KvErr_RaiseText(KvExc_OverflowError, "xrange() has more than sys.maxint items");
        return nullptr;
    }
    return xrange_new(start, (int32_t)n, step, 1);
}

/* ---- the module ---------------------------------------------------------- */

KvMethodDef builtin_methods[] = {
    {"__import__", builtin___import__, 1, "__import__(name, globals, locals, fromlist) -> module"},
    {"abs", builtin_abs, 1, "abs(number) -> number"},
    {"apply", builtin_apply, 1, "apply(function, args[, kwargs]) -> value"},
    {"buffer", builtin_buffer, 1, "buffer(object [, offset[, size]) -> object"},
    {"callable", builtin_callable, 1, "callable(object) -> Boolean"},
    {"chr", builtin_chr, 1, "chr(i) -> character"},
    {"cmp", builtin_cmp, 1, "cmp(x, y) -> integer"},
    {"coerce", builtin_coerce, 1, "coerce(x, y) -> None or (x1, y1)"},
    {"compile", builtin_compile, 1, "compile(source, filename, mode) -> code object"},
    {"complex", builtin_complex, 1, "complex(real[, imag]) -> complex number"},
    {"delattr", builtin_delattr, 1, "delattr(object, name)"},
    {"dir", builtin_dir, 1, "dir([object]) -> list of strings"},
    {"divmod", builtin_divmod, 1, "divmod(x, y) -> (div, mod)"},
    {"eval", builtin_eval, 1, "eval(source[, globals[, locals]]) -> value"},
    {"execfile", builtin_execfile, 1, "execfile(filename[, globals[, locals]])"},
    {"filter", builtin_filter, 1, "filter(function, sequence) -> list"},
    {"float", builtin_float, 1, "float(x) -> floating point number"},
    {"getattr", builtin_getattr, 1, "getattr(object, name[, default]) -> value"},
    {"globals", builtin_globals, 1, "globals() -> dictionary"},
    {"hasattr", builtin_hasattr, 1, "hasattr(object, name) -> Boolean"},
    {"hash", builtin_hash, 1, "hash(object) -> integer"},
    {"hex", builtin_hex, 1, "hex(number) -> string"},
    {"id", builtin_id, 1, "id(object) -> integer"},
    {"input", builtin_input, 1, "input([prompt]) -> value"},
    {"intern", builtin_intern, 1, "intern(string) -> string"},
    {"int", builtin_int, 1, "int(x) -> integer"},
    {"isinstance", builtin_isinstance, 1, "isinstance(object, class-or-type) -> Boolean"},
    {"issubclass", builtin_issubclass, 1, "issubclass(C, B) -> Boolean"},
    {"len", builtin_len, 1, "len(object) -> integer"},
    {"list", builtin_list, 1, "list(sequence) -> list"},
    {"locals", builtin_locals, 1, "locals() -> dictionary"},
    {"long", builtin_long, 1, "long(x) -> long integer"},
    {"map", builtin_map, 1, "map(function, sequence[, sequence, ...]) -> list"},
    {"max", builtin_max, 1, "max(sequence) -> value"},
    {"min", builtin_min, 1, "min(sequence) -> value"},
    {"oct", builtin_oct, 1, "oct(number) -> string"},
    {"open", builtin_open, 1, "open(filename[, mode[, buffering]]) -> file object"},
    {"ord", builtin_ord, 1, "ord(c) -> integer"},
    {"pow", builtin_pow, 1, "pow(x, y[, z]) -> number"},
    {"range", builtin_range, 1, "range([start,] stop[, step]) -> list of integers"},
    {"raw_input", builtin_raw_input, 1, "raw_input([prompt]) -> string"},
    {"reduce", builtin_reduce, 1, "reduce(function, sequence[, initial]) -> value"},
    {"reload", builtin_reload, 1, "reload(module) -> module"},
    {"repr", builtin_repr, 1, "repr(object) -> string"},
    {"round", builtin_round, 1, "round(number[, ndigits]) -> floating point number"},
    {"setattr", builtin_setattr, 1, "setattr(object, name, value)"},
    {"slice", builtin_slice, 1, "slice([start,] step[, stop]) -> slice object"},
    {"str", builtin_str, 1, "str(object) -> string"},
    {"tuple", builtin_tuple, 1, "tuple(sequence) -> list"},
    {"type", builtin_type, 1, "type(object) -> type object"},
    {"vars", builtin_vars, 1, "vars([object]) -> dictionary"},
    {"xrange", builtin_xrange, 1, "xrange([start,] stop[, step]) -> xrange object"},
    {nullptr, nullptr, 0, nullptr},
};

const char builtin_doc[] = "Built-in functions, exceptions, and other objects.\n\nNoteworthy: "
                           "None is the `nil' object; Ellipsis represents `...' in slices.";

// Ties the name bound in the module dictionary to the address of the global reference. Both
// installers walk the same rows, which keeps dictionary and globals in step when the string form
// is replaced by classes or restored.
struct ExceptionRow {
    const char *name;
    KvObject **slot;
};

// Makes the name string and the global's address from one list entry, so the two cannot drift
// apart; leaf is not needed for this.
#define KV_EXCEPTION_ROW(name, leaf) {#name, &KvExc_##name},
const ExceptionRow exception_rows[] = {KV_EXCEPTION_LIST(KV_EXCEPTION_ROW)};
#undef KV_EXCEPTION_ROW

/* Creates the string-based exceptions and binds every row in the module
 * dictionary; failures are fatal, start-up cannot go on without them. */
void install_string_exceptions(KvObject *dict) {
    // The globals must be filled before the loop reads them through the slots.
    if (kv_exceptions_init_strings() < 0) Kv_Fatal("Cannot create string-based exceptions");
    for (const ExceptionRow &row : exception_rows)
        if (dict_set_item_string(dict, row.name, *row.slot) < 0) break;
    // The loop stops at the first failure and leaves its error pending, which is what this test
    // catches.
    if (KvErr_Pending() != nullptr) Kv_Fatal("Could not initialize built-in string exceptions");
}

/* The closing words of a failed class-based start-up, then the error is
 * forgotten; always -1. */
int class_exceptions_failed() {
    // The caller has already written the start of the message, without a line end; the text here
    // completes that line.
    if (flag_verbose) {
        KvSys_WriteStderr("traceback:\n");
        KvErr_Print();
    } else {
        KvSys_WriteStderr("use -v for traceback\n");
    }
    KvErr_Discard();
    return -1;
}

/* Installs the classes of the library module "exceptions"; 0, or -1 after
 * the reason was written (the error is cleared). */
int install_class_exceptions(KvObject *dict) {
    // classes is borrowed from the module, so the module is held until the loop and the
    // MemoryError instance are finished.
    ObjRef module(KvImport_ImportByName("exceptions"));
    KvObject *classes = module ? module_get_dict(module.get()) : nullptr;
    if (classes == nullptr) {
        KvSys_WriteStderr("'import exceptions' failed; ");
        return class_exceptions_failed();
    }
    for (const ExceptionRow &row : exception_rows) {
        KvObject *cls = dict_get_item_string(classes, row.name);
        // Returning in the middle leaves some rows as classes and others as strings. That is
        // acceptable because KvBuiltin_InitClassExceptions then binds all the rows to strings
        // again.
        if (cls == nullptr) {
            KvSys_WriteStderr("Built-in exception class not found: %s.  Library mismatch?\n",
                              row.name);
            KvErr_Discard();
            return -1;
        }
        // The dictionary lends its reference; the global needs one of its own to outlive the
        // module.
        KV_INCREF(cls);
        KvObject *old = *row.slot;
        *row.slot = cls;
        // The old object is released after the global points to the new one, so code run by its
        // destruction does not find a dead reference there.
        KV_XDECREF(old);
        if (dict_set_item_string(dict, row.name, cls) < 0) {
            KvSys_WriteStderr("Cannot insert exception into __builtin__: %s\n", row.name);
            KvErr_Discard();
            return -1;
        }
    }
    // Made in advance because building an instance may be impossible once memory has run out. It
    // has to follow the loop, where KvExc_MemoryError becomes the class.
    KvObject *instance = call_object(KvExc_MemoryError, nullptr);
    if (instance == nullptr) {
        KvSys_WriteStderr("Cannot pre-allocate MemoryError instance\n");
        KvErr_Discard();
        return -1;
    }
    KvBuiltin_ReleasePreparedError();
    KvExc_MemoryErrorInstance = instance;
    // Dropped before the last test, so that an error raised while the module is released is
    // noticed too.
    module.reset();
    if (KvErr_Pending() != nullptr) {
        KvSys_WriteStderr("Cannot initialize standard class exceptions; ");
        return class_exceptions_failed();
    }
    return 0;
}

} // namespace

KvObject *KvBuiltin_InitModule(void) {
    KvObject *m = init_module("__builtin__", builtin_methods, builtin_doc, nullptr, KV_API_VERSION);
    if (m == nullptr) return nullptr;
    KvObject *dict = module_get_dict(m);
    if (dict_set_item_string(dict, "None", Kv_None) < 0) return nullptr;
    if (dict_set_item_string(dict, "Ellipsis", Kv_Ellipsis) < 0) return nullptr;
    // __debug__ is 1 when no optimisation was asked for and 0 otherwise; the dictionary keeps its
    // own reference after debug is released.
    ObjRef debug(int_from_long(flag_optimize == 0 ? 1 : 0));
    if (!debug || dict_set_item_string(dict, "__debug__", debug.get()) < 0) return nullptr;
    install_string_exceptions(dict);
    return m;
}

void KvBuiltin_InitClassExceptions(KvObject *builtin_dict) {
    // With class exceptions switched off the string forms from the first phase stay in place.
    if (!flag_class_exceptions) return;
    if (install_class_exceptions(builtin_dict) == 0) return;
    KvSys_WriteStderr("Warning!  Falling back to string-based exceptions\n");
    /* The prepared instance belongs to the class form. */
    KvBuiltin_ReleasePreparedError();
    // Binds the rows anew, including those that a partly finished installation had already
    // switched to classes.
    install_string_exceptions(builtin_dict);
}

void KvBuiltin_ReleasePreparedError(void) {
    KvObject *old = KvExc_MemoryErrorInstance;
    // The global is cleared before the release, so that nothing run by the instance's destruction
    // can reach it. With nothing prepared both steps do no harm, so repeated calls are allowed.
    KvExc_MemoryErrorInstance = nullptr;
    KV_XDECREF(old);
}

void KvBuiltin_ReleaseExceptions(void) {
    kv_exceptions_fini();
}
