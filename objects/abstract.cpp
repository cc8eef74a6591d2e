/* The abstract protocols.
 *
 * Each operation decides, in a fixed order, between the instance
 * special-method route, the sequence route, coercion followed by the number
 * slot, and a TypeError naming the operator.  Only the left operand's type is
 * asked for the number slot; coerced operands are released on every path. */
#include <ctype.h>
#include <errno.h>
#include <math.h>
#include <stdarg.h>
#include <stdlib.h>
#include <string.h>

#include "kavra/kavra.h"
#include "objects/ref.h"

using kv::ObjRef;

namespace {

/* A null operand means an earlier failure produced it; keep that error. */
KvObject *null_error() {
    // An error already pending is left alone, so the caller sees the first failure instead of a
    // generic complaint about the null it produced.
    if (KvErr_Pending() == nullptr)
        KvErr_RaiseText(KvExc_SystemError, "null argument to internal routine");
    return nullptr;
}

// The same check for functions that report failure as -1 instead of a null object.
int null_error_int() {
    null_error();
    return -1;
}

// Raises TypeError and returns null, so a caller can fail in a single return statement.
// type_error_int does the same for functions returning int.
KvObject *type_error(const char *message) {
    KvErr_RaiseText(KvExc_TypeError, message);
    return nullptr;
}

int type_error_int(const char *message) {
    KvErr_RaiseText(KvExc_TypeError, message);
    return -1;
}

// Compares the exact type. The binary operators ask this before they look at any table, because
// instances have their own route through KvInstance_BinaryOp.
bool is_instance(KvObject *o) {
    return KV_TYPE(o) == &KvInstance_Type;
}

// A null table means the type takes no part in that protocol, so binary_op, for one, tests it
// before coercing. A table that exists may still hold null slots, which need a test of their own.
KvNumberMethods *number_table(KvObject *o) {
    return KV_TYPE(o)->number;
}
KvSequenceMethods *sequence_table(KvObject *o) {
    return KV_TYPE(o)->sequence;
}
KvMappingMethods *mapping_table(KvObject *o) {
    return KV_TYPE(o)->mapping;
}

/* Coerce the pair, then call the slot that `pick` selects from the coerced
 * left operand's number table.  Sets *found to false when that slot is null
 * (the caller then reports its own message). */
template <class Pick> KvObject *coerced_binary(KvObject *v, KvObject *w, Pick pick, bool *found) {
    // Coercion works on local copies of the pointers, so v and w stay as the caller passed them
    // and only the coerced pair is released below.
    KvObject *cv = v, *cw = w;
    // After a failed coercion nothing is released here, so the pair counts as owned only on
    // success. Setting *found makes the caller return this null with its error rather than raise
    // the operator's message over it.
    if (number_coerce_or_fail(&cv, &cw) != 0) {
        *found = true; /* the error is set */
        return nullptr;
    }
    // The slot is read from the coerced operand, not from v. If coercion turns an int and a float
    // into two floats, it is the float type's slot that runs.
    binaryfunc slot = pick(KV_TYPE(cv)->number);
    KvObject *result = nullptr;
    *found = slot != nullptr;
    if (slot != nullptr) result = slot(cv, cw);
    // Coercion leaves one reference to each operand with this function. Both are dropped whether
    // or not a slot was found, and only after the slot has returned.
    KV_DECREF(cv);
    KV_DECREF(cw);
    return result;
}

/* The pattern shared by most binary operators: instance route, then the left
 * operand's number table after coercion, then the operator's message. */
template <class Pick>
KvObject *binary_op(KvObject *v, KvObject *w, const char *name, const char *rname,
                    kv_binary_fallback self, Pick pick, const char *message) {
    if (v == nullptr || w == nullptr) return null_error();
    // One instance on either side is enough for this route. It gets the operands in their original
    // order with both method names, plus the operator itself as the fallback.
    if (is_instance(v) || is_instance(w)) return KvInstance_BinaryOp(v, w, name, rname, self);
    // Only the left operand's table decides. A left operand without one goes straight to the
    // TypeError, even if the right operand is a number.
    if (number_table(v) != nullptr) {
        bool found;
        KvObject *result = coerced_binary(v, w, pick, &found);
        if (found) return result;
    }
    return type_error(message);
}

} // namespace

/* ---- numbers ------------------------------------------------------------- */

int number_check(KvObject *o) {
    // Null is accepted and gives 0, so no error is raised by the check itself. A nonzero answer
    // promises a table, not that a particular slot in it is filled.
    return o != nullptr && number_table(o) != nullptr;
}

// Defines a whole operator: the lambda picks one slot of the number table, and func passes its own
// name as the fallback for the instance route. The slot argument must therefore be a field name of
// KvNumberMethods.
#define KV_BINARY_OPERATOR(func, slot, name, rname, message)                                       \
    KvObject *func(KvObject *v, KvObject *w) {                                                     \
        return binary_op(                                                                          \
            v, w, name, rname, func, [](KvNumberMethods *nb) { return nb->slot; }, message);       \
    }

// These operators have no sequence meaning. The ones that do (+, * and %) and the power operator
// are written out by hand below.
KV_BINARY_OPERATOR(number_subtract, subtract, "__sub__", "__rsub__", "bad operand type(s) for -")
KV_BINARY_OPERATOR(number_divide, divide, "__div__", "__rdiv__", "bad operand type(s) for /")
KV_BINARY_OPERATOR(number_divmod, divmod, "__divmod__", "__rdivmod__",
                   "bad operand type(s) for divmod()")
KV_BINARY_OPERATOR(number_and, and_, "__and__", "__rand__", "bad operand type(s) for &")
KV_BINARY_OPERATOR(number_xor, xor_, "__xor__", "__rxor__", "bad operand type(s) for ^")
KV_BINARY_OPERATOR(number_or, or_, "__or__", "__ror__", "bad operand type(s) for |")
KV_BINARY_OPERATOR(number_lshift, lshift, "__lshift__", "__rlshift__", "bad operand type(s) for <<")
KV_BINARY_OPERATOR(number_rshift, rshift, "__rshift__", "__rrshift__", "bad operand type(s) for >>")

#undef KV_BINARY_OPERATOR

KvObject *number_add(KvObject *v, KvObject *w) {
    if (v == nullptr || w == nullptr) return null_error();
    // Must come before the sequence test, so that an instance on the right gets its chance at
    // __radd__ even when the left operand has a concat slot.
    if (is_instance(v) || is_instance(w))
        return KvInstance_BinaryOp(v, w, "__add__", "__radd__", number_add);
    // Concatenation wins over addition and takes w as it is, without coercion; judging w's type is
    // left to the slot. A sequence table without concat falls through to the number route.
    KvSequenceMethods *sq = sequence_table(v);
    if (sq != nullptr && sq->concat != nullptr) return sq->concat(v, w);
    if (number_table(v) != nullptr) {
        bool found;
        KvObject *result = coerced_binary(
            v, w, [](KvNumberMethods *nb) { return nb->add; }, &found);
        if (found) return result;
    }
    return type_error("bad operand type(s) for +");
}

// A string on the left means formatting and is decided before anything else, so w's __rmod__ is
// not tried here even when w is an instance.
KvObject *number_remainder(KvObject *v, KvObject *w) {
    if (v == nullptr || w == nullptr) return null_error();
    if (KvString_Check(v)) return string_format(v, w);
    return binary_op(
        v, w, "__mod__", "__rmod__", number_remainder,
        [](KvNumberMethods *nb) { return nb->remainder; }, "bad operand type(s) for %");
}

KvObject *number_multiply(KvObject *v, KvObject *w) {
    if (v == nullptr || w == nullptr) return null_error();
    // Has to precede the swap below, since __mul__ and __rmul__ depend on which side each operand
    // stood.
    if (is_instance(v) || is_instance(w))
        return KvInstance_BinaryOp(v, w, "__mul__", "__rmul__", number_multiply);
    // Puts the sequence on the left, so one repeat path serves both orders: 3 * [7] becomes v =
    // [7], w = 3. If v is a sequence without a number table, the number route is then skipped and
    // repeat(v, 3) runs.
    if (number_table(v) != nullptr && sequence_table(w) != nullptr) {
        KvObject *t = v;
        v = w;
        w = t;
    }
    if (number_table(v) != nullptr) {
        bool found;
        KvObject *result = coerced_binary(
            v, w, [](KvNumberMethods *nb) { return nb->multiply; }, &found);
        // A null multiply slot is not yet an error: the operand may still have a repeat slot to
        // try.
        if (found) return result;
    }
    KvSequenceMethods *sq = sequence_table(v);
    if (sq != nullptr && sq->repeat != nullptr) {
        // The count must be an int object; no conversion is attempted, so a float or long count
        // ends in the TypeError.
        if (KvInt_Check(w)) return sq->repeat(v, KV_INT_VALUE(w));
        return type_error("can't multiply sequence with non-int");
    }
    return type_error("bad operand type(s) for *");
}

// Gives number_power the two-operand shape that the instance route expects of a fallback, with
// Kv_None standing for the missing modulus.
static KvObject *power_two(KvObject *v, KvObject *w) {
    return number_power(v, w, Kv_None);
}

// The three-operand form. Only an instance on the left gets special treatment, and it receives all
// three operands uncoerced; an instance as w or z has to pass the table test and the coercions,
// and no reflected method is tried here.
static KvObject *power_with_modulus(KvObject *v, KvObject *w, KvObject *z) {
    if (is_instance(v)) return KvInstance_Type.number->power(v, w, z);
    if (number_table(v) == nullptr || number_table(w) == nullptr || number_table(z) == nullptr)
        return type_error("pow(x, y, z) requires numeric arguments");
    // Coercion handles two operands at a time, so three rounds bring the three together: (v, w),
    // (v1, z), (w1, z1). Each holder owns the references from its round, which keeps the
    // intermediate values alive until the slot has returned.
    ObjRef v1, w1, v2, z1, w2, z2;
    {
        KvObject *a = v, *b = w;
        if (number_coerce_or_fail(&a, &b) != 0) return nullptr;
        v1.reset(a);
        w1.reset(b);
    }
    {
        KvObject *a = v1.get(), *c = z;
        if (number_coerce_or_fail(&a, &c) != 0) return nullptr;
        v2.reset(a);
        z1.reset(c);
    }
    {
        // The third round matters when z changes the type. If v and w are ints and z a long, round
        // one changes nothing, round two can make v and z long, and only this round brings w
        // along.
        KvObject *b = w1.get(), *c = z1.get();
        if (number_coerce_or_fail(&b, &c) != 0) return nullptr;
        w2.reset(b);
        z2.reset(c);
    }
    /* A coercion may keep operands of different types (an instance without
     * __coerce__ keeps both); each power slot checks what it reads. */
    ternaryfunc slot = KV_TYPE(v2.get())->number->power;
    if (slot == nullptr) return type_error("pow(x, y, z) not defined for these operands");
    return slot(v2.get(), w2.get(), z2.get());
}

// z must be a real object: a call without a modulus passes Kv_None, and a null z counts as an
// earlier failure like any other null operand.
KvObject *number_power(KvObject *v, KvObject *w, KvObject *z) {
    if (v == nullptr || w == nullptr || z == nullptr) return null_error();
    if (z != Kv_None) return power_with_modulus(v, w, z);
    if (is_instance(v) || is_instance(w))
        return KvInstance_BinaryOp(v, w, "__pow__", "__rpow__", power_two);
    // Unlike binary_op, this checks both tables before coercion, so a non-number on either side
    // gets the pow message rather than a coercion error.
    if (number_table(v) == nullptr || number_table(w) == nullptr)
        return type_error("pow(x, y) requires numeric arguments");
    KvObject *cv = v, *cw = w;
    if (number_coerce_or_fail(&cv, &cw) != 0) return nullptr;
    // Taking ownership right after the coercion covers the missing-slot return as well as the
    // normal one. The slot's result is computed before the holders release the operands.
    ObjRef hold_v(cv), hold_w(cw);
    ternaryfunc slot = KV_TYPE(cv)->number->power;
    if (slot == nullptr) return type_error("pow(x, y) not defined for these operands");
    return slot(cv, cw, Kv_None);
}

// There is no second operand, so no coercion and no separate instance route: an instance is
// served, like the rest, through its type's number table.
#define KV_UNARY_OPERATOR(func, slot, message)                                                     \
    KvObject *func(KvObject *o) {                                                                  \
        if (o == nullptr) return null_error();                                                     \
        KvNumberMethods *nb = number_table(o);                                                     \
        if (nb != nullptr && nb->slot != nullptr) return nb->slot(o);                              \
        return type_error(message);                                                                \
    }

KV_UNARY_OPERATOR(number_negative, negative, "bad operand type for unary -")
KV_UNARY_OPERATOR(number_positive, positive, "bad operand type for unary +")
KV_UNARY_OPERATOR(number_invert, invert, "bad operand type for unary ~")
KV_UNARY_OPERATOR(number_absolute, absolute, "bad operand type for abs()")

#undef KV_UNARY_OPERATOR

/* ---- text to numbers ----------------------------------------------------- */

static bool is_blank(char c) {
    // The blanks are spelled out instead of asking isspace, so the result does not depend on the
    // locale or on the sign of char.
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

static const char *skip_blanks(const char *s) {
    // The terminating null is not a blank, so the walk stops there at the latest. The text must be
    // null-terminated.
    while (is_blank(*s))
        s++;
    return s;
}

// Letters count from 10 in either case, so 'f' and 'F' are both 15. The 99 lies above every base
// up to 36, which makes any other character, the terminating null included, end a number.
static int digit_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'z') return c - 'a' + 10;
    if (c >= 'A' && c <= 'Z') return c - 'A' + 10;
    return 99;
}

// Reads a 32-bit value in the manner of strtoul. errno is written only on overflow, so a caller
// that wants to detect one must clear it first. If no digit is found the result is 0 and *end
// points just past the leading blanks.
uint32_t kv_parse_unsigned(const char *text, char **end, int base) {
    const char *s = text;
    // An unusable base consumes nothing: *end is the start of the text, before any blanks, and
    // errno stays as it was.
    if (base != 0 && (base < 2 || base > 36)) {
        if (end != nullptr) *end = (char *)text;
        return 0;
    }
    s = skip_blanks(s);
    /* As with strtoul, "0x" not followed by a hex digit is the number 0 and the
     * reading stops at the x. */
    bool has_hex_prefix = s[0] == '0' && (s[1] == 'x' || s[1] == 'X') && digit_value(s[2]) < 16;
    // Base 0 lets the prefix choose: "0x1F" is read in base 16, "017" in base 8, giving 15, and
    // "42" in base 10. A lone "0" falls under base 8 and is still 0.
    if (base == 0) base = has_hex_prefix ? 16 : s[0] == '0' ? 8 : 10;
    if (base == 16 && has_hex_prefix) s += 2;
    uint64_t result = 0;
    bool overflow = false;
    // The loop goes on after an overflow without adding digits, so *end still lands behind the
    // whole number. Before each step result is at most 0xFFFFFFFF, so multiplying by at most 36
    // and adding a digit cannot wrap the 64-bit value.
    for (int d; (d = digit_value(*s)) < base; s++) {
        if (!overflow) {
            result = result * (uint64_t)base + (uint64_t)d;
            /* Catches bits lost to the multiplication and to the digit. */
            if (result > 0xFFFFFFFFu) overflow = true;
        }
    }
    if (end != nullptr) *end = (char *)s;
    if (overflow) {
        errno = ERANGE;
        return 0xFFFFFFFFu;
    }
    return (uint32_t)result;
}

// Takes the sign off and lets kv_parse_unsigned read the magnitude, so the base rules and *end are
// the same. A sign without digits leaves *end behind the sign, which int_from_text has to allow
// for.
int32_t kv_parse_signed(const char *text, char **end, int base) {
    const char *s = skip_blanks(text);
    bool negative = *s == '-';
    if (*s == '+' || *s == '-') s++;
    uint32_t magnitude = kv_parse_unsigned(s, end, base);
    // The top bit marks a magnitude beyond INT32_MAX, and the 0xFFFFFFFF returned on overflow has
    // it too. The one legal case is -2147483648; 2147483648 without the sign gives ERANGE. Too
    // large a negative number also returns INT32_MAX, so errno, not the value, tells the failure.
    if (magnitude & 0x80000000u) {
        if (negative && magnitude == 0x80000000u) return INT32_MIN;
        errno = ERANGE;
        return INT32_MAX;
    }
    int32_t value = (int32_t)magnitude;
    return negative ? -value : value;
}

static KvObject *int_from_text(KvObject *s) {
    const char *start = KV_STRING_TEXT(s);
    int length = KV_STRING_SIZE(s);
    if (*start != '\0') start = skip_blanks(start);
    char *end;
    // kv_parse_signed does not clear errno, so a stale ERANGE from earlier would make a good
    // literal look too large.
    errno = 0;
    int32_t value = kv_parse_signed(start, &end, 10);
    // The second test catches a lone sign: for "-" the end is one past the start, but the
    // character before it is no digit. The first test must come first, because with nothing
    // consumed end[-1] would be outside the literal.
    if (end == start || !isdigit((unsigned char)end[-1]))
        return KvErr_RaiseFormatted(KvExc_ValueError, "invalid literal for int(): %.200s", start);
    const char *rest = skip_blanks(end);
    if (*rest != '\0')
        return KvErr_RaiseFormatted(KvExc_ValueError, "invalid literal for int(): %.200s", start);
    // The scan stopped at a null character. If that is not the string's real end, the string has a
    // null inside it, as in "12\0" followed by "3", and must not pass as 12.
    if (rest != KV_STRING_TEXT(s) + length) {
        KvErr_RaiseText(KvExc_ValueError, "null byte in argument for int()");
        return nullptr;
    }
    // Range is judged last, so "99999999999x" is reported as an invalid literal rather than as too
    // large.
    if (errno == ERANGE)
        return KvErr_RaiseFormatted(KvExc_ValueError, "int() literal too large: %.200s", start);
    return int_from_long(value);
}

static KvObject *long_from_string_object(KvObject *s) {
    const char *start = skip_blanks(KV_STRING_TEXT(s));
    int length = KV_STRING_SIZE(s);
    char *end;
    ObjRef result(long_from_text(start, &end, 10));
    if (!result) {
        // Only a ValueError is reworded to quote the text; another error, such as lack of memory,
        // stays as it was raised.
        if (KvErr_PendingMatches(KvExc_ValueError))
            KvErr_RaiseFormatted(KvExc_ValueError, "invalid literal for long(): %.200s", start);
        return nullptr;
    }
    const char *rest = skip_blanks(end);
    if (*rest != '\0')
        return KvErr_RaiseFormatted(KvExc_ValueError, "invalid literal for long(): %.200s", start);
    // As in int_from_text, stopping short of the recorded size means the string has a null
    // character inside.
    if (rest != KV_STRING_TEXT(s) + length) {
        KvErr_RaiseText(KvExc_ValueError, "null byte in argument for long()");
        return nullptr;
    }
    // The holder frees the parsed long on the error returns above; here its reference passes to
    // the caller.
    return result.release();
}

static KvObject *float_from_text(KvObject *s) {
    const char *start = skip_blanks(KV_STRING_TEXT(s));
    const char *limit = KV_STRING_TEXT(s) + KV_STRING_SIZE(s);
    // Catches empty and all-blank strings here, since strtod would consume nothing and both checks
    // below would let the result pass as 0.
    if (*start == '\0') {
        KvErr_RaiseText(KvExc_ValueError, "empty string for float()");
        return nullptr;
    }
    char *end;
    errno = 0;
    double value = strtod(start, &end);
    // Keeps the end inside the string object, so the comparison with limit below stays meaningful.
    if (end > limit) end = (char *)limit;
    const char *rest = skip_blanks(end);
    if (*rest != '\0')
        return KvErr_RaiseFormatted(KvExc_ValueError, "invalid literal for float(): %.200s", start);
    // Reached only when the scan stands on a null character; one that lies before limit is part of
    // the string's contents.
    if (rest != limit) {
        KvErr_RaiseText(KvExc_ValueError, "null byte in argument for float()");
        return nullptr;
    }
    /* The host also reports ERANGE for results that underflow to a tiny
     * value; only a result too large to represent is an error. */
    if (errno == ERANGE && fabs(value) == HUGE_VAL)
        return KvErr_RaiseFormatted(KvExc_ValueError, "float() literal too large: %.200s", start);
    return float_from_double(value);
}

// Strings are parsed before the number table is consulted, so a string type with number slots
// would still take the text form. No instance test is made: an instance goes through its type's
// slots.
#define KV_CONVERSION(func, text_form, slot, message)                                              \
    KvObject *func(KvObject *o) {                                                                  \
        if (o == nullptr) return null_error();                                                     \
        if (KvString_Check(o)) return text_form(o);                                                \
        KvNumberMethods *nb = number_table(o);                                                     \
        if (nb != nullptr && nb->slot != nullptr) return nb->slot(o);                              \
        return type_error(message);                                                                \
    }

KV_CONVERSION(number_int, int_from_text, int_, "object can't be converted to int")
KV_CONVERSION(number_long, long_from_string_object, long_, "object can't be converted to long")
KV_CONVERSION(number_float, float_from_text, float_, "object can't be converted to float")

#undef KV_CONVERSION

/* ---- sequences ----------------------------------------------------------- */

int sequence_check(KvObject *o) {
    return o != nullptr && sequence_table(o) != nullptr;
}

int sequence_length(KvObject *o) {
    if (o == nullptr) return null_error_int();
    KvSequenceMethods *sq = sequence_table(o);
    // The slot's result is returned unchecked; the callers here take a negative length as a
    // failure with its error pending.
    if (sq != nullptr && sq->length != nullptr) return sq->length(o);
    return type_error_int("len() of unsized object");
}

KvObject *sequence_concat(KvObject *v, KvObject *w) {
    if (v == nullptr || w == nullptr) return null_error();
    KvSequenceMethods *sq = sequence_table(v);
    // Unlike number_add, this looks at neither instances nor number tables, so it is concatenation
    // or an error.
    if (sq != nullptr && sq->concat != nullptr) return sq->concat(v, w);
    return type_error("object can't be concatenated");
}

KvObject *sequence_repeat(KvObject *o, int count) {
    if (o == nullptr) return null_error();
    KvSequenceMethods *sq = sequence_table(o);
    if (sq != nullptr && sq->repeat != nullptr) return sq->repeat(o, count);
    return type_error("object can't be repeated");
}

/* Adds the length to a negative index when the table can tell it; returns
 * false after a failing length. */
static bool adjust_index(KvObject *o, KvSequenceMethods *sq, int *i) {
    // A type without a length slot receives the negative index unchanged.
    if (*i >= 0 || sq->length == nullptr) return true;
    // With five items, -2 becomes 3 while -7 becomes -2. The result is not checked here, so
    // rejecting an index that is still negative or too large is left to the slot that receives it.
    int n = sq->length(o);
    if (n < 0) return false;
    *i += n;
    return true;
}

static bool adjust_bounds(KvObject *o, KvSequenceMethods *sq, int *i1, int *i2) {
    // The length is asked for once, and only if a bound is negative, so a slice with two
    // non-negative bounds never calls the slot. Bounds past the end are not clipped here.
    if ((*i1 >= 0 && *i2 >= 0) || sq->length == nullptr) return true;
    int n = sq->length(o);
    if (n < 0) return false;
    if (*i1 < 0) *i1 += n;
    if (*i2 < 0) *i2 += n;
    return true;
}

KvObject *sequence_get_item(KvObject *o, int i) {
    if (o == nullptr) return null_error();
    KvSequenceMethods *sq = sequence_table(o);
    if (sq == nullptr || sq->item == nullptr) return type_error("unindexable object");
    if (!adjust_index(o, sq, &i)) return nullptr;
    return sq->item(o, i);
}

KvObject *sequence_get_slice(KvObject *o, int i1, int i2) {
    if (o == nullptr) return null_error();
    KvSequenceMethods *sq = sequence_table(o);
    if (sq == nullptr || sq->slice == nullptr) return type_error("unsliceable object");
    if (!adjust_bounds(o, sq, &i1, &i2)) return nullptr;
    return sq->slice(o, i1, i2);
}

// Assignment and deletion share one slot: a null v tells ass_item to delete. The message is the
// only other difference between the two callers.
static int store_item(KvObject *o, int i, KvObject *v, const char *message) {
    if (o == nullptr) return null_error_int();
    KvSequenceMethods *sq = sequence_table(o);
    if (sq == nullptr || sq->ass_item == nullptr) return type_error_int(message);
    if (!adjust_index(o, sq, &i)) return -1;
    return sq->ass_item(o, i, v);
}

int sequence_set_item(KvObject *o, int i, KvObject *v) {
    // Refused here because store_item would pass the null on, and a value that failed to be made
    // would turn into a deletion.
    if (v == nullptr) return null_error_int();
    return store_item(o, i, v, "object doesn't support item assignment");
}

int sequence_del_item(KvObject *o, int i) {
    return store_item(o, i, nullptr, "object doesn't support item deletion");
}

// The slice counterpart of store_item, with a null v asking ass_slice to delete the range.
static int store_slice(KvObject *o, int i1, int i2, KvObject *v, const char *message) {
    if (o == nullptr) return null_error_int();
    KvSequenceMethods *sq = sequence_table(o);
    if (sq == nullptr || sq->ass_slice == nullptr) return type_error_int(message);
    if (!adjust_bounds(o, sq, &i1, &i2)) return -1;
    return sq->ass_slice(o, i1, i2, v);
}

int sequence_set_slice(KvObject *o, int i1, int i2, KvObject *v) {
    return store_slice(o, i1, i2, v, "object doesn't support slice assignment");
}

int sequence_del_slice(KvObject *o, int i1, int i2) {
    return store_slice(o, i1, i2, nullptr, "object doesn't support slice deletion");
}

/* Growth of a tuple being filled from a sequence whose length was only an
 * estimate. */
static int tuple_growth(int allocated) {
    // Small steps while the tuple is small, larger ones later, to limit the number of resizes.
    return allocated < 500 ? 10 : 100;
}

KvObject *sequence_tuple(KvObject *o) {
    if (o == nullptr) return null_error();
    // A tuple is returned itself with one more reference, not copied, so the result may be the
    // very object passed in.
    if (KvTuple_Check(o)) {
        KV_INCREF(o);
        return o;
    }
    if (KvList_Check(o)) return list_as_tuple(o);
    KvSequenceMethods *sq = sequence_table(o);
    if (sq == nullptr || sq->item == nullptr)
        return type_error("tuple() argument must be a sequence");
    // The length only sizes the first allocation. The item slot raising IndexError is what ends
    // the loop, so a sequence may deliver fewer or more items than it announced.
    int n = sequence_length(o);
    if (n < 0) return nullptr;
    KvObject *result = tuple_new(n);
    if (result == nullptr) return nullptr;
    int i = 0;
    for (;; i++) {
        KvObject *item = sq->item(o, i);
        if (item == nullptr) {
            // IndexError is the normal end and is cleared; any other error aborts the conversion
            // and stays pending.
            if (KvErr_PendingMatches(KvExc_IndexError)) {
                KvErr_Discard();
                break;
            }
            KV_DECREF(result);
            return nullptr;
        }
        if (i >= n) {
            /* Growth stops at the limit; a sequence that delivers more than
             * that many items cannot become a tuple. */
            n = n < KV_INDEX_MAX - tuple_growth(n) ? n + tuple_growth(n) : KV_INDEX_MAX;
            // Still true only when n had already reached KV_INDEX_MAX. Comparing with the limit
            // minus the step, as above, keeps the addition from overflowing.
            if (i >= n) {
                KV_DECREF(item);
                KV_DECREF(result);
                return KvErr_OutOfMemory();
            }
            // tuple_resize may replace the tuple, hence the address. On failure only the item is
            // released here; result is no longer touched.
            if (tuple_resize(&result, n, 0) != 0) {
                KV_DECREF(item);
                return nullptr;
            }
        }
        // The tuple takes over the reference returned by the item slot, so there is no release
        // afterwards.
        KV_TUPLE_SET(result, i, item);
    }
    // Cuts off unused slots. A sequence that announced 3 items and delivered 5 grew to 13 at i = 3
    // and is trimmed to 5 here.
    if (i < n && tuple_resize(&result, i, 0) != 0) return nullptr;
    return result;
}

KvObject *sequence_list(KvObject *o) {
    if (o == nullptr) return null_error();
    // A list is copied through a full slice, so the caller gets a new list it may change.
    if (KvList_Check(o)) return list_get_slice(o, 0, list_size(o));
    KvSequenceMethods *sq = sequence_table(o);
    if (sq == nullptr || sq->item == nullptr)
        return type_error("list() argument must be a sequence");
    int n = sequence_length(o);
    if (n < 0) return nullptr;
    ObjRef result(list_new(n));
    if (!result) return nullptr;
    int i = 0;
    for (;; i++) {
        KvObject *item = sq->item(o, i);
        if (item == nullptr) {
            if (KvErr_PendingMatches(KvExc_IndexError)) {
                KvErr_Discard();
                break;
            }
            return nullptr;
        }
        // The first n items fill the preallocated slots, which take over the reference. Later ones
        // are appended; list_append keeps a reference of its own, so ours is dropped whether or
        // not it succeeded.
        if (i < n) {
            KV_LIST_SET(result.get(), i, item);
        } else {
            int status = list_append(result.get(), item);
            KV_DECREF(item);
            if (status < 0) return nullptr;
        }
    }
    // Removes the slots that were never filled: with 5 announced and 3 delivered, the range 3 to 5
    // is deleted.
    if (i < n && list_set_slice(result.get(), i, n, nullptr) < 0) return nullptr;
    return result.release();
}

/* Walks the sequence by index, calling visit(i, equal) for each item;
 * visit returns true to stop. */
template <class Visit> static int walk_equal(KvObject *s, KvObject *o, Visit visit) {
    if (s == nullptr || o == nullptr) return null_error_int();
    // The length is read once, before the loop. An item that fails before that count is reached is
    // an error here, even an IndexError, unlike in sequence_contains.
    int n = sequence_length(s);
    if (n < 0) return -1;
    for (int i = 0; i < n; i++) {
        ObjRef item(sequence_get_item(s, i));
        if (!item) return -1;
        int c;
        if (object_cmp(item.get(), o, &c) < 0) return -1;
        if (visit(i, c == 0)) return 1;
    }
    // Three outcomes: -1 for an error, 1 when visit stopped the walk, 0 when the end was reached.
    return 0;
}

int sequence_count(KvObject *s, KvObject *o) {
    int count = 0;
    int status = walk_equal(s, o, [&](int, bool equal) {
        count += equal;
        // Returning false keeps the walk going, since each match must be counted.
        return false;
    });
    return status < 0 ? -1 : count;
}

int sequence_index(KvObject *s, KvObject *o) {
    int found = -1;
    int status = walk_equal(s, o, [&](int i, bool equal) {
        if (equal) found = i;
        return equal;
    });
    if (status < 0) return -1;
    // Not found is an error too, so -1 from this function comes with an error pending in both
    // cases.
    if (found < 0) {
        KvErr_RaiseText(KvExc_ValueError, "sequence.index(x): x not in list");
        return -1;
    }
    return found;
}

int sequence_contains(KvObject *w, KvObject *v) {
    if (w == nullptr || v == nullptr) return null_error_int();
    if (KvString_Check(w)) {
        // For strings membership means one character: a longer or empty left operand is a
        // TypeError, not a substring search. memchr works by size, so null characters inside the
        // string are searched as well.
        if (!KvString_Check(v) || KV_STRING_SIZE(v) != 1)
            return type_error_int("string member test needs char left operand");
        return memchr(KV_STRING_TEXT(w), KV_STRING_TEXT(v)[0], (size_t)KV_STRING_SIZE(w)) !=
               nullptr;
    }
    KvSequenceMethods *sq = sequence_table(w);
    if (sq == nullptr || sq->item == nullptr)
        return type_error_int("'in' or 'not in' needs sequence right argument");
    // No length is needed: the walk runs until the item slot raises IndexError, which is cleared
    // and means not found. A sequence that never raises it and has no match keeps the loop going.
    for (int i = 0;; i++) {
        ObjRef item(sq->item(w, i));
        if (!item) {
            if (!KvErr_PendingMatches(KvExc_IndexError)) return -1;
            KvErr_Discard();
            return 0;
        }
        int c = object_compare(v, item.get());
        // object_compare's result alone cannot show a failure, so the pending error is checked
        // before c is used.
        if (KvErr_Pending() != nullptr) return -1;
        if (c == 0) return 1;
    }
}

/* ---- mappings and generic items ------------------------------------------ */

int mapping_check(KvObject *o) {
    return o != nullptr && mapping_table(o) != nullptr;
}

int mapping_length(KvObject *o) {
    if (o == nullptr) return null_error_int();
    KvMappingMethods *mp = mapping_table(o);
    if (mp != nullptr && mp->length != nullptr) return mp->length(o);
    return type_error_int("len() of unsized object");
}

int object_length(KvObject *o) {
    if (o == nullptr) return null_error_int();
    // The sequence length is preferred. mapping_length handles the rest and also raises the
    // TypeError when neither table has one.
    KvSequenceMethods *sq = sequence_table(o);
    if (sq != nullptr && sq->length != nullptr) return sq->length(o);
    return mapping_length(o);
}

KvObject *object_get_item(KvObject *o, KvObject *key) {
    if (o == nullptr || key == nullptr) return null_error();
    KvMappingMethods *mp = mapping_table(o);
    // The mapping slot comes first and takes any key. Only a type without it falls back to integer
    // indexing, where sequence_get_item also adjusts a negative index.
    if (mp != nullptr && mp->subscript != nullptr) return mp->subscript(o, key);
    if (sequence_table(o) != nullptr) {
        if (KvInt_Check(key)) return sequence_get_item(o, KV_INT_VALUE(key));
        return type_error("sequence index must be integer");
    }
    return type_error("unsubscriptable object");
}

int object_set_item(KvObject *o, KvObject *key, KvObject *v) {
    // A null v must not get through, because ass_subscript reads it as a request to delete;
    // object_del_item passes it on purpose.
    if (o == nullptr || key == nullptr || v == nullptr) return null_error_int();
    KvMappingMethods *mp = mapping_table(o);
    if (mp != nullptr && mp->ass_subscript != nullptr) return mp->ass_subscript(o, key, v);
    if (sequence_table(o) != nullptr) {
        if (KvInt_Check(key)) return sequence_set_item(o, KV_INT_VALUE(key), v);
        return type_error_int("sequence index must be integer");
    }
    return type_error_int("object does not support item assignment");
}

int object_del_item(KvObject *o, KvObject *key) {
    if (o == nullptr || key == nullptr) return null_error_int();
    KvMappingMethods *mp = mapping_table(o);
    if (mp != nullptr && mp->ass_subscript != nullptr) return mp->ass_subscript(o, key, nullptr);
    if (sequence_table(o) != nullptr) {
        if (KvInt_Check(key)) return sequence_del_item(o, KV_INT_VALUE(key));
        return type_error_int("sequence index must be integer");
    }
    return type_error_int("object does not support item deletion");
}

KvObject *mapping_get_item_string(KvObject *o, const char *key) {
    if (key == nullptr) return null_error();
    // The temporary key is owned here and released once the lookup is done. A null o is left for
    // object_get_item to report.
    ObjRef k(string_from_text(key));
    if (!k) return nullptr;
    return object_get_item(o, k.get());
}

int mapping_has_key_string(KvObject *o, const char *key) {
    KvObject *value = mapping_get_item_string(o, key);
    if (value == nullptr) {
        // Every failure counts as an absent key, not just a failed lookup, and its error is
        // cleared. The function cannot report an error of its own.
        KvErr_Discard();
        return 0;
    }
    KV_DECREF(value);
    return 1;
}

int object_cmp(KvObject *v, KvObject *w, int *result) {
    if (v == nullptr || w == nullptr) {
        KvErr_InternalMisuse();
        return -1;
    }
    int c = object_compare(v, w);
    // Separates the comparison result from the status, which object_compare mixes. An error that
    // was pending before the call would be taken for a failed comparison, so callers must enter
    // with none; *result is written only on success.
    if (KvErr_Pending() != nullptr) return -1;
    *result = c;
    return 0;
}

/* ---- calls --------------------------------------------------------------- */

KvObject *call_object(KvObject *callable, KvObject *args) {
    // Owns the empty tuple made for a null args and keeps it alive until the call has returned.
    // Arguments passed in stay the caller's.
    ObjRef empty;
    if (args == nullptr) {
        empty.reset(tuple_new(0));
        if (!empty) return nullptr;
        args = empty.get();
    }
    return KvEval_CallWithKeywords(callable, args, nullptr);
}

/* The item count of a format that is a group of one to three `O` items and
 * nothing else, 0 for any other format. */
static int object_group_size(const char *format) {
    if (format[0] != '(') return 0;
    int n = 0;
    while (format[n + 1] == 'O')
        n++;
    // "(OO)" gives 2, while "()", "(OOOO)" and "(O)i" give 0. The order of the tests matters:
    // format[n + 2] is read only once format[n + 1] is known to be the closing bracket, so the
    // read stays inside the string.
    if (n == 0 || n > 3 || format[n + 1] != ')' || format[n + 2] != '\0') return 0;
    return n;
}

/* Builds the argument tuple from a value-building format; a non-tuple result
 * becomes a one-element tuple.  A group of objects, the common shape, makes
 * its tuple directly, as the value builder would (the tuple first, then the
 * new references); a null object among them goes the builder's way, which
 * reports it. */
static KvObject *build_arguments(const char *format, va_list va) {
    if (format == nullptr || *format == '\0') return tuple_new(0);
    if (int n = object_group_size(format)) {
        KvObject *items[3];
        va_list copy;
        // The items are read from a copy, so that va still stands at the first argument if a null
        // among them sends the work to build_value_va.
        va_copy(copy, va);
        bool complete = true;
        for (int i = 0; i < n; i++) {
            items[i] = va_arg(copy, KvObject *);
            if (items[i] == nullptr) complete = false;
        }
        va_end(copy);
        if (complete) {
            KvObject *args = tuple_new(n);
            if (args == nullptr) return nullptr;
            for (int i = 0; i < n; i++) {
                // The caller's objects are borrowed, while the tuple takes over a reference for
                // each slot, so one is added first.
                KV_INCREF(items[i]);
                KV_TUPLE_SET(args, i, items[i]);
            }
            return args;
        }
    }
    ObjRef built(build_value_va(format, va));
    if (!built) return nullptr;
    // A format such as "(ii)" already yields the argument tuple, which is used directly; a single
    // value, as from "i", is wrapped below.
    if (KvTuple_Check(built.get())) return built.release();
    KvObject *args = tuple_new(1);
    if (args == nullptr) return nullptr;
    // The value is released from its holder only once the tuple exists, so a failed tuple_new
    // still frees it.
    KV_TUPLE_SET(args, 0, built.release());
    return args;
}

KvObject *call_function(KvObject *callable, const char *format, ...) {
    if (callable == nullptr) {
        KvErr_InternalMisuse();
        return nullptr;
    }
    va_list va;
    va_start(va, format);
    // The holder keeps the argument tuple alive during the call and frees it afterwards. va_end
    // runs before the failure check, so that it is reached on both paths.
    ObjRef args(build_arguments(format, va));
    va_end(va);
    if (!args) return nullptr;
    return call_object(callable, args.get());
}

KvObject *call_method(KvObject *o, const char *name, const char *format, ...) {
    if (o == nullptr || name == nullptr) {
        KvErr_InternalMisuse();
        return nullptr;
    }
    ObjRef method(object_getattr(o, name));
    if (!method) {
        // Whatever error the lookup raised is replaced by an AttributeError that carries just the
        // name.
        KvErr_RaiseText(KvExc_AttributeError, name);
        return nullptr;
    }
    // Tested before the arguments are built, so a non-callable attribute fails without any work on
    // the format.
    if (!object_callable(method.get())) return type_error("call of non-callable attribute");
    va_list va;
    va_start(va, format);
    ObjRef args(build_arguments(format, va));
    va_end(va);
    if (!args) return nullptr;
    return call_object(method.get(), args.get());
}
