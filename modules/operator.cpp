/* The operator module: the interpreter's intrinsic operators as functions.
 *
 * Each function parses its argument tuple and makes exactly one call of the
 * abstract protocols; it adds nothing but the conversion of the result: an
 * int result of -1 is the operation's failure (its error is already set), a
 * None result stands for an operation that returned 0, and an object result
 * is the operation's new reference, passed on as it is.  Names listed twice
 * in the table (add and __add__ ...) share one function and one doc string. */
#include "kavra/kavra.h"

namespace {

/* ---- the wrapper shapes ---- */

template <int (*Op)(KvObject *)> KvObject *int_of_one(KvObject *, KvObject *args) {
    KvObject *a;
    // A failed parse leaves a unset, so the function must return before Op can see it.
    if (!parse_tuple(args, "O", &a)) return nullptr;
    int r = Op(a);
    // Only -1 counts as failure; any other value, other negatives included, becomes an integer
    // object. An Op used with this shape must never give -1 as a real answer.
    if (r == -1) return nullptr;
    return int_from_long(r);
}

// Op is a template argument, so each table row gets its own function with the two-parameter
// signature the table expects. The operands reach Op in call order: contains(a, b) becomes
// sequence_contains(a, b), container first.
template <int (*Op)(KvObject *, KvObject *)> KvObject *int_of_two(KvObject *, KvObject *args) {
    KvObject *a, *b;
    if (!parse_tuple(args, "OO", &a, &b)) return nullptr;
    int r = Op(a, b);
    if (r == -1) return nullptr;
    return int_from_long(r);
}

template <KvObject *(*Op)(KvObject *)> KvObject *object_of_one(KvObject *, KvObject *args) {
    KvObject *a;
    if (!parse_tuple(args, "O", &a)) return nullptr;
    // The result needs no check, because a nullptr from Op is also this function's own way to
    // report failure.
    return Op(a);
}

// Same contract as object_of_one, for two operands. Their order must be kept, since it matters for
// rows such as sub, div and the shifts: sub(7, 2) has to subtract 2 from 7.
template <KvObject *(*Op)(KvObject *, KvObject *)>
KvObject *object_of_two(KvObject *, KvObject *args) {
    KvObject *a, *b;
    if (!parse_tuple(args, "OO", &a, &b)) return nullptr;
    return Op(a, b);
}

// Gives the operations that only report a status the result of a statement: None on success,
// nullptr on failure.
KvObject *none_unless_failed(int r) {
    if (r == -1) return nullptr;
    // The caller receives a reference it owns, so the shared None object needs one more count.
    // Without it each call would use up a count held by someone else.
    KV_INCREF(Kv_None);
    return Kv_None;
}

/* The truth tests never fail; they still go through the int shape. */
int callable_test(KvObject *o) {
    // A function passed as a template argument must match the parameter type exactly, return type
    // included. This adapter supplies the int (KvObject *) that int_of_one asks for.
    return object_callable(o);
}

// The repeat count is a C int and not an object, so object_of_two does not fit; the i in the
// format does the conversion.
KvObject *op_repeat(KvObject *, KvObject *args) {
    KvObject *a;
    int b;
    if (!parse_tuple(args, "Oi", &a, &b)) return nullptr;
    return sequence_repeat(a, b);
}

KvObject *op_setitem(KvObject *, KvObject *args) {
    KvObject *a, *b, *c;
    if (!parse_tuple(args, "OOO", &a, &b, &c)) return nullptr;
    return none_unless_failed(object_set_item(a, b, c));
}

// Takes two objects like object_of_two, but object_del_item hands back a status, which has to be
// turned into None or a failure.
KvObject *op_delitem(KvObject *, KvObject *args) {
    KvObject *a, *b;
    if (!parse_tuple(args, "OO", &a, &b)) return nullptr;
    return none_unless_failed(object_del_item(a, b));
}

// The bounds are passed on as given; what a negative or too large bound means is left to
// sequence_get_slice.
KvObject *op_getslice(KvObject *, KvObject *args) {
    KvObject *a;
    int b, c;
    if (!parse_tuple(args, "Oii", &a, &b, &c)) return nullptr;
    return sequence_get_slice(a, b, c);
}

// The format letters follow the call setslice(a, b, c, d): sequence, two int bounds, new value.
// The pointers after the format must keep that order and those types.
KvObject *op_setslice(KvObject *, KvObject *args) {
    KvObject *a, *d;
    int b, c;
    if (!parse_tuple(args, "OiiO", &a, &b, &c, &d)) return nullptr;
    return none_unless_failed(sequence_set_slice(a, b, c, d));
}

KvObject *op_delslice(KvObject *, KvObject *args) {
    KvObject *a;
    int b, c;
    if (!parse_tuple(args, "Oii", &a, &b, &c)) return nullptr;
    return none_unless_failed(sequence_del_slice(a, b, c));
}

// Expands to a whole table row with its closing comma, which is why the rows below stand without
// separators.
#define KV_OP(name, function, doc) {name, function, KV_METH_VARARGS, doc},
// Adjacent string literals are joined, so the name must be a literal: "add" gives one row named
// add and a second named __add__.
#define KV_OP2(name, function, doc) KV_OP(name, function, doc) KV_OP("__" name "__", function, doc)

// Kept as a constant because contains and sequenceIncludes are two names for the same function and
// share the text.
const char kContainsDoc[] = "contains(a, b) -- Same as b in a (note reversed operands).";

// The row of null pointers marks the end of the table, so new rows go above it. A row's wrapper
// shape must fit its operation's result: int_of_* for an int answer, object_of_* for a new object.
KvMethodDef operator_methods[] = {
    // clang-format off
    KV_OP("isCallable", int_of_one<callable_test>, "isCallable(a) -- Same as callable(a).")
    KV_OP("isNumberType", int_of_one<number_check>,
          "isNumberType(a) -- Return 1 if a has a numeric type, and zero otherwise.")
    KV_OP("isSequenceType", int_of_one<sequence_check>,
          "isSequenceType(a) -- Return 1 if a has a sequence type, and zero otherwise.")
    KV_OP("truth", int_of_one<object_is_true>, "truth(a) -- Return 1 if a is true, and 0 otherwise.")
    KV_OP("contains", int_of_two<sequence_contains>, kContainsDoc)
    KV_OP("sequenceIncludes", int_of_two<sequence_contains>, kContainsDoc)
    KV_OP("indexOf", int_of_two<sequence_index>, "indexOf(a, b) -- Return the first index of b in a.")
    KV_OP("countOf", int_of_two<sequence_count>,
          "countOf(a, b) -- Return the number of times b occurs in a.")
    KV_OP("isMappingType", int_of_one<mapping_check>,
          "isMappingType(a) -- Return 1 if a has a mapping type, and zero otherwise.")
    KV_OP2("add", object_of_two<number_add>, "add(a, b) -- Same as a + b.")
    KV_OP2("sub", object_of_two<number_subtract>, "sub(a, b) -- Same as a - b.")
    KV_OP2("mul", object_of_two<number_multiply>, "mul(a, b) -- Same as a * b.")
    KV_OP2("div", object_of_two<number_divide>, "div(a, b) -- Same as a / b.")
    KV_OP2("mod", object_of_two<number_remainder>, "mod(a, b) -- Same as a % b.")
    KV_OP2("neg", object_of_one<number_negative>, "neg(a) -- Same as -a.")
    KV_OP2("pos", object_of_one<number_positive>, "pos(a) -- Same as +a.")
    KV_OP2("abs", object_of_one<number_absolute>, "abs(a) -- Same as abs(a).")
    KV_OP2("inv", object_of_one<number_invert>, "inv(a) -- Same as ~a.")
    KV_OP2("lshift", object_of_two<number_lshift>, "lshift(a, b) -- Same as a << b.")
    KV_OP2("rshift", object_of_two<number_rshift>, "rshift(a, b) -- Same as a >> b.")
    KV_OP2("not_", int_of_one<object_not>, "not_(a) -- Same as not a.")
    KV_OP2("and_", object_of_two<number_and>, "and_(a, b) -- Same as a & b.")
    KV_OP2("xor", object_of_two<number_xor>, "xor(a, b) -- Same as a ^ b.")
    KV_OP2("or_", object_of_two<number_or>, "or_(a, b) -- Same as a | b.")
    KV_OP2("concat", object_of_two<sequence_concat>,
           "concat(a, b) -- Same as a + b, for a and b sequences.")
    KV_OP2("repeat", op_repeat,
           "repeat(a, b) -- Return a * b, where a is a sequence, and b is an integer.")
    KV_OP2("getitem", object_of_two<object_get_item>, "getitem(a, b) -- Same as a[b].")
    KV_OP2("setitem", op_setitem, "setitem(a, b, c) -- Same as a[b] = c.")
    KV_OP2("delitem", op_delitem, "delitem(a, b) -- Same as del a[b].")
    KV_OP2("getslice", op_getslice, "getslice(a, b, c) -- Same as a[b:c].")
    KV_OP2("setslice", op_setslice, "setslice(a, b, c, d) -- Same as a[b:c] = d.")
    KV_OP2("delslice", op_delslice, "delslice(a, b, c) -- Same as del a[b:c].")
    {nullptr, nullptr, 0, nullptr},
    // clang-format on
};

#undef KV_OP2
#undef KV_OP

const char operator_doc[] =
    "Operator interface.\n"
    "\n"
    "This module exports a set of functions that correspond to the\n"
    "intrinsic operators of Kavra: operator.add(x, y) is equivalent to\n"
    "the expression x+y.  The functions are named like the special\n"
    "methods of classes; the variants without the leading and trailing\n"
    "'__' are also given for convenience.";

} // namespace

// C linkage keeps the symbol name unmangled, so the function can be found as plain initoperator.
extern "C" void initoperator(void) {
    (void)init_module("operator", operator_methods, operator_doc, nullptr, KV_API_VERSION);
}
