/* Weak stand-ins for units that are not built yet.  Each ends the process
 * with a fatal error naming the missing operation; a real definition anywhere
 * in the core library replaces it at link time.  This file disappears when
 * every unit exists.  Regenerate with tools/gen_unbuilt.sh. */
#include "kavra/kavra.h"

#pragma GCC diagnostic ignored "-Wunused-parameter"
#pragma GCC diagnostic ignored "-Wreturn-type"
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

// Provides fallback definitions for the runtime's functions, type objects and global settings, so
// a program can link and run up to the first operation that has no real body. A function body here
// is one use of the macro below, which joins its literal argument to a fixed prefix and hands the
// text to Kv_Fatal. Value-returning bodies have no return statement, so they depend on Kv_Fatal
// not returning. Type objects and settings are plain data, and reading them raises no error. The
// linker chooses symbol by symbol, so real and fallback definitions can work side by side.
#define KV_UNBUILT(name) Kv_Fatal("not built yet: " name)

// The compiler joins adjacent string literals, so this body passes "not built yet:
// kv_object_dealloc" to Kv_Fatal with no formatting at run time. The macro argument has to be a
// quoted literal, because a char pointer variable would not join and would not compile. The macro
// carries no semicolon; the place of use supplies it.
__attribute__((weak)) void kv_object_dealloc(KvObject *o) { KV_UNBUILT("kv_object_dealloc"); }
// A real definition takes over only if it yields the same symbol. With C++ linkage the parameter
// types are part of that symbol, so a real version with a different parameter list would be a
// separate overload and callers of this signature would still land here. Keep the parameter types
// in step with the declarations in the header.
__attribute__((weak)) KvObject * object_new(KvTypeObject *type) { KV_UNBUILT("object_new"); }
__attribute__((weak)) KvVarObject * object_new_var(KvTypeObject *type, int n) { KV_UNBUILT("object_new_var"); }
// Ends the process instead of returning null, so a caller's out-of-memory branch is not exercised
// through this body. The weak attribute also keeps the compiler from inlining the body into
// callers, which is what lets the linker put another one in its place.
__attribute__((weak)) void * kv_malloc(size_t n) { KV_UNBUILT("kv_malloc"); }
// Neither grows nor frees p. The old block is left as it was when the process ends.
__attribute__((weak)) void * kv_realloc(void *p, size_t n) { KV_UNBUILT("kv_realloc"); }
// Stops the process for a null pointer too, unlike the standard free, which accepts null and does
// nothing. A cleanup path that frees an unset field therefore ends here.
__attribute__((weak)) void kv_free(void *p) { KV_UNBUILT("kv_free"); }
__attribute__((weak)) int object_print(KvObject *o, FILE *fp, int flags) { KV_UNBUILT("object_print"); }
__attribute__((weak)) KvObject * object_repr(KvObject *o) { KV_UNBUILT("object_repr"); }
__attribute__((weak)) KvObject * object_str(KvObject *o) { KV_UNBUILT("object_str"); }
// Gives no provisional answer such as 0. A made-up result would let sorting or equality tests
// carry on with a wrong order, and the failure would show up far from its cause.
__attribute__((weak)) int object_compare(KvObject *v, KvObject *w) { KV_UNBUILT("object_compare"); }
__attribute__((weak)) KvHash object_hash(KvObject *o) { KV_UNBUILT("object_hash"); }
__attribute__((weak)) KvHash kv_hash_pointer(const void *p) { KV_UNBUILT("kv_hash_pointer"); }
__attribute__((weak)) KvObject * object_getattr(KvObject *o, const char *name) { KV_UNBUILT("object_getattr"); }
__attribute__((weak)) int object_hasattr(KvObject *o, const char *name) { KV_UNBUILT("object_hasattr"); }
__attribute__((weak)) int object_setattr(KvObject *o, const char *name, KvObject *value) { KV_UNBUILT("object_setattr"); }
__attribute__((weak)) KvObject * object_getattr_object(KvObject *o, KvObject *name) { KV_UNBUILT("object_getattr_object"); }
__attribute__((weak)) int object_hasattr_object(KvObject *o, KvObject *name) { KV_UNBUILT("object_hasattr_object"); }
__attribute__((weak)) int object_setattr_object(KvObject *o, KvObject *name, KvObject *value) { KV_UNBUILT("object_setattr_object"); }
__attribute__((weak)) int object_is_true(KvObject *o) { KV_UNBUILT("object_is_true"); }
__attribute__((weak)) int object_not(KvObject *o) { KV_UNBUILT("object_not"); }
// The operands come in as pointers to pointers, which allows a real version to swap both of the
// caller's objects for converted ones. This body touches neither, so no conversion and no
// reference change takes place before the process ends.
__attribute__((weak)) int number_coerce(KvObject **v, KvObject **w) { KV_UNBUILT("number_coerce"); }
__attribute__((weak)) int number_coerce_or_fail(KvObject **v, KvObject **w) { KV_UNBUILT("number_coerce_or_fail"); }
__attribute__((weak)) int object_callable(KvObject *o) { KV_UNBUILT("object_callable"); }
// Meant to be used together with repr_leave, but the two are replaced independently. If just this
// one gets a real body, the first repr_leave that follows stops the process, so add both at once.
__attribute__((weak)) int repr_enter(KvObject *o) { KV_UNBUILT("repr_enter"); }
// Keeps no depth count. The same pairing applies as for repr_enter: a real version of this
// function without a real kv_leave_recursion only moves the stop to the matching leave call.
__attribute__((weak)) int kv_enter_recursion(void) { KV_UNBUILT("kv_enter_recursion"); }
__attribute__((weak)) void kv_leave_recursion(void) { KV_UNBUILT("kv_leave_recursion"); }
__attribute__((weak)) void repr_leave(KvObject *o) { KV_UNBUILT("repr_leave"); }
__attribute__((weak)) void KvErr_Put(KvObject *type, KvObject *value, KvObject *traceback) { KV_UNBUILT("KvErr_Put"); }
// The three output pointers are not written, so the caller's variables keep whatever they held.
// Code that takes an error here and gives it back with KvErr_Put needs real versions of both
// functions.
__attribute__((weak)) void KvErr_Take(KvObject **type, KvObject **value, KvObject **traceback) { KV_UNBUILT("KvErr_Take"); }
__attribute__((weak)) void KvErr_Discard(void) { KV_UNBUILT("KvErr_Discard"); }
// Even this plain query stops the process; it does not report that no error is set. Code that
// polls for an error after a successful call thus needs the real error unit just as much as code
// that raises one.
__attribute__((weak)) KvObject * KvErr_Pending(void) { KV_UNBUILT("KvErr_Pending"); }
__attribute__((weak)) void KvErr_Raise(KvObject *type, KvObject *value) { KV_UNBUILT("KvErr_Raise"); }
__attribute__((weak)) void KvErr_RaiseNone(KvObject *type) { KV_UNBUILT("KvErr_RaiseNone"); }
__attribute__((weak)) void KvErr_RaiseText(KvObject *type, const char *text) { KV_UNBUILT("KvErr_RaiseText"); }
// The variable arguments are not read and the format is not interpreted, so no va_start or va_end
// is needed. The fatal message carries this function's name and not the text the caller wanted to
// raise, so find the original error from the call site.
__attribute__((weak)) KvObject * KvErr_RaiseFormatted(KvObject *type, const char *format, ...) { KV_UNBUILT("KvErr_RaiseFormatted"); }
__attribute__((weak)) int KvErr_WrongArgument(void) { KV_UNBUILT("KvErr_WrongArgument"); }
__attribute__((weak)) void KvErr_InternalMisuse(void) { KV_UNBUILT("KvErr_InternalMisuse"); }
// Needs care while memory and error handling are only partly real: an allocation failure reported
// through this function ends with the message for KvErr_OutOfMemory, which says nothing about the
// allocation that failed.
__attribute__((weak)) KvObject * KvErr_OutOfMemory(void) { KV_UNBUILT("KvErr_OutOfMemory"); }
__attribute__((weak)) KvObject * KvErr_FromOSError(KvObject *type) { KV_UNBUILT("KvErr_FromOSError"); }
__attribute__((weak)) KvObject * KvErr_FromOSErrorWithFile(KvObject *type, const char *filename) { KV_UNBUILT("KvErr_FromOSErrorWithFile"); }
__attribute__((weak)) int KvErr_IsMatch(KvObject *given, KvObject *against) { KV_UNBUILT("KvErr_IsMatch"); }
__attribute__((weak)) int KvErr_PendingMatches(KvObject *against) { KV_UNBUILT("KvErr_PendingMatches"); }
__attribute__((weak)) void KvErr_Normalise(KvObject **type, KvObject **value, KvObject **traceback) { KV_UNBUILT("KvErr_Normalise"); }
__attribute__((weak)) KvObject * KvErr_NewException(const char *name, KvObject *base, KvObject *dict) { KV_UNBUILT("KvErr_NewException"); }
__attribute__((weak)) void KvErr_SetHandled(KvObject *type, KvObject *value, KvObject *traceback) { KV_UNBUILT("KvErr_SetHandled"); }
__attribute__((weak)) void KvErr_RestoreHandled(void) { KV_UNBUILT("KvErr_RestoreHandled"); }
// Returns no state, so code that creates an interpreter and then a thread for it does not get as
// far as KvThreadState_New. Kv_Fatal ends the run at the first fallback reached, so one run names
// one operation; the next appears after that one has a real body.
__attribute__((weak)) KvInterpreterState * KvInterpreterState_New(void) { KV_UNBUILT("KvInterpreterState_New"); }
__attribute__((weak)) void KvInterpreterState_Clear(KvInterpreterState *interp) { KV_UNBUILT("KvInterpreterState_Clear"); }
__attribute__((weak)) void KvInterpreterState_Delete(KvInterpreterState *interp) { KV_UNBUILT("KvInterpreterState_Delete"); }
__attribute__((weak)) KvThreadState * KvThreadState_New(KvInterpreterState *interp) { KV_UNBUILT("KvThreadState_New"); }
__attribute__((weak)) void KvThreadState_Clear(KvThreadState *tstate) { KV_UNBUILT("KvThreadState_Clear"); }
__attribute__((weak)) void KvThreadState_Delete(KvThreadState *tstate) { KV_UNBUILT("KvThreadState_Delete"); }
__attribute__((weak)) KvThreadState * KvThreadState_Get(void) { KV_UNBUILT("KvThreadState_Get"); }
// The current thread state is not stored anywhere in these bodies. KvThreadState_Swap,
// KvThreadState_Get and KvThreadState_GetDict would have to share that state, so give them real
// versions that agree on where it lives.
__attribute__((weak)) KvThreadState * KvThreadState_Swap(KvThreadState *tstate) { KV_UNBUILT("KvThreadState_Swap"); }
__attribute__((weak)) KvObject * KvThreadState_GetDict(void) { KV_UNBUILT("KvThreadState_GetDict"); }
// Data, not a function, so taking its address or reading its name works and prints no error.
// Fields not set by KV_TYPE_HEAD or by .name start as zero, which means null for pointer members.
// No comma stands between the macro and .name, so any separator needed has to come from the macro
// itself. A real definition replaces the whole object, and references to it then resolve to that
// one.
__attribute__((weak)) KvTypeObject KvString_Type = {KV_TYPE_HEAD .name = "KvString_Type"};
__attribute__((weak)) KvObject * string_from_size(const char *p, int n) { KV_UNBUILT("string_from_size"); }
__attribute__((weak)) KvObject * string_from_text(const char *t) { KV_UNBUILT("string_from_text"); }
__attribute__((weak)) int string_size(KvObject *o) { KV_UNBUILT("string_size"); }
__attribute__((weak)) char * string_as_text(KvObject *o) { KV_UNBUILT("string_as_text"); }
__attribute__((weak)) void string_concat_in_place(KvObject **s, KvObject *w) { KV_UNBUILT("string_concat_in_place"); }
// Despite its name, this drops no reference to w, and s keeps pointing at the caller's object. The
// same holds for the in-place variant above it.
__attribute__((weak)) void string_concat_and_release(KvObject **s, KvObject *w) { KV_UNBUILT("string_concat_and_release"); }
__attribute__((weak)) int string_resize(KvObject **s, int n) { KV_UNBUILT("string_resize"); }
__attribute__((weak)) void KvString_InternInPlace(KvObject **s) { KV_UNBUILT("KvString_InternInPlace"); }
__attribute__((weak)) KvObject * string_intern_from_text(const char *t) { KV_UNBUILT("string_intern_from_text"); }
__attribute__((weak)) KvHash string_hash(KvObject *o) { KV_UNBUILT("string_hash"); }
__attribute__((weak)) KvObject * string_format(KvObject *format, KvObject *args) { KV_UNBUILT("string_format"); }
// Cleanup routines are not empty bodies here. A shutdown sequence that calls them unconditionally
// stops at the first one lacking a real version, even if the program never used the matching type.
__attribute__((weak)) void string_cleanup(void) { KV_UNBUILT("string_cleanup"); }
__attribute__((weak)) KvTypeObject KvInt_Type = {KV_TYPE_HEAD .name = "KvInt_Type"};
// The name says long, but the parameter is exactly 32 bits wide. Where C's long has 64 bits, a
// real version written with long would not match this signature, and larger values would be
// narrowed before reaching it.
__attribute__((weak)) KvObject * int_from_long(int32_t v) { KV_UNBUILT("int_from_long"); }
__attribute__((weak)) int32_t int_as_long(KvObject *o) { KV_UNBUILT("int_as_long"); }
__attribute__((weak)) int32_t int_get_max(void) { KV_UNBUILT("int_get_max"); }
__attribute__((weak)) void int_cleanup(void) { KV_UNBUILT("int_cleanup"); }
__attribute__((weak)) KvTypeObject KvLong_Type = {KV_TYPE_HEAD .name = "KvLong_Type"};
__attribute__((weak)) KvObject * long_from_long(int32_t v) { KV_UNBUILT("long_from_long"); }
__attribute__((weak)) KvObject * long_from_unsigned_long(uint32_t v) { KV_UNBUILT("long_from_unsigned_long"); }
__attribute__((weak)) KvObject * long_from_double(double v) { KV_UNBUILT("long_from_double"); }
// The end pointer is an output that stays unwritten here. A caller that goes on parsing from *end
// needs the real version before that position means anything.
__attribute__((weak)) KvObject * long_from_text(const char *text, char **end, int base) { KV_UNBUILT("long_from_text"); }
__attribute__((weak)) int32_t long_as_long(KvObject *o) { KV_UNBUILT("long_as_long"); }
__attribute__((weak)) uint32_t long_as_unsigned_long(KvObject *o) { KV_UNBUILT("long_as_unsigned_long"); }
__attribute__((weak)) double long_as_double(KvObject *o) { KV_UNBUILT("long_as_double"); }
__attribute__((weak)) KvObject * long_format(KvObject *o, int base) { KV_UNBUILT("long_format"); }
__attribute__((weak)) KvTypeObject KvFloat_Type = {KV_TYPE_HEAD .name = "KvFloat_Type"};
__attribute__((weak)) KvTypeObject KvComplex_Type = {KV_TYPE_HEAD .name = "KvComplex_Type"};
__attribute__((weak)) KvObject * float_from_double(double v) { KV_UNBUILT("float_from_double"); }
__attribute__((weak)) double float_as_double(KvObject *o) { KV_UNBUILT("float_as_double"); }
// Writes nothing into the buffer, not even a terminating zero. The function has no length
// parameter, so caller and real implementation must agree on the size beforehand.
__attribute__((weak)) void float_repr_text(KvObject *o, char *buffer100) { KV_UNBUILT("float_repr_text"); }
__attribute__((weak)) void float_cleanup(void) { KV_UNBUILT("float_cleanup"); }
// Takes the pair by value, as do the complex arithmetic functions further down. Those also return
// a pair by value, which leaves no null result to signal failure, so a real version has to report
// errors by some other route.
__attribute__((weak)) KvObject * complex_from_pair(KvComplexPair c) { KV_UNBUILT("complex_from_pair"); }
__attribute__((weak)) KvObject * complex_from_doubles(double real, double imag) { KV_UNBUILT("complex_from_doubles"); }
__attribute__((weak)) double complex_real_as_double(KvObject *o) { KV_UNBUILT("complex_real_as_double"); }
__attribute__((weak)) double complex_imag_as_double(KvObject *o) { KV_UNBUILT("complex_imag_as_double"); }
__attribute__((weak)) KvComplexPair complex_as_pair(KvObject *o) { KV_UNBUILT("complex_as_pair"); }
__attribute__((weak)) KvHash float_hash_double(double v) { KV_UNBUILT("float_hash_double"); }
// Returns int32_t, whereas float_hash_double returns KvHash. Keep the two return types distinct in
// real versions, because each must match its own declaration.
__attribute__((weak)) int32_t float_hash_mix(double v) { KV_UNBUILT("float_hash_mix"); }
__attribute__((weak)) KvComplexPair complex_sum(KvComplexPair a, KvComplexPair b) { KV_UNBUILT("complex_sum"); }
__attribute__((weak)) KvComplexPair complex_diff(KvComplexPair a, KvComplexPair b) { KV_UNBUILT("complex_diff"); }
__attribute__((weak)) KvComplexPair complex_neg(KvComplexPair a) { KV_UNBUILT("complex_neg"); }
__attribute__((weak)) KvComplexPair complex_prod(KvComplexPair a, KvComplexPair b) { KV_UNBUILT("complex_prod"); }
__attribute__((weak)) KvComplexPair complex_quot(KvComplexPair a, KvComplexPair b) { KV_UNBUILT("complex_quot"); }
__attribute__((weak)) KvComplexPair complex_pow(KvComplexPair a, KvComplexPair b) { KV_UNBUILT("complex_pow"); }
__attribute__((weak)) KvTypeObject KvTuple_Type = {KV_TYPE_HEAD .name = "KvTuple_Type"};
// For tuple_new(3) the size 3 is ignored and the macro expands to Kv_Fatal("not built yet: "
// "tuple_new"), so the message reads "not built yet: tuple_new". The result is the same for a size
// of zero or below, as no argument check comes first.
__attribute__((weak)) KvObject * tuple_new(int n) { KV_UNBUILT("tuple_new"); }
__attribute__((weak)) int tuple_size(KvObject *o) { KV_UNBUILT("tuple_size"); }
__attribute__((weak)) KvObject * tuple_get_item(KvObject *o, int i) { KV_UNBUILT("tuple_get_item"); }
__attribute__((weak)) int tuple_set_item(KvObject *o, int i, KvObject *item) { KV_UNBUILT("tuple_set_item"); }
__attribute__((weak)) KvObject * tuple_get_slice(KvObject *o, int low, int high) { KV_UNBUILT("tuple_get_slice"); }
// The tuple is passed as a pointer to the caller's pointer, so a real version can move it to
// another address and update the caller. Here that pointer is left unchanged.
__attribute__((weak)) int tuple_resize(KvObject **o, int n, int sticky_last) { KV_UNBUILT("tuple_resize"); }
__attribute__((weak)) void tuple_cleanup(void) { KV_UNBUILT("tuple_cleanup"); }
__attribute__((weak)) KvTypeObject KvList_Type = {KV_TYPE_HEAD .name = "KvList_Type"};
// A separate object from KvList_Type with its own address, so a test that compares type pointers
// against one does not match the other. Code that accepts both kinds of list has to test for both.
__attribute__((weak)) KvTypeObject KvImmutableList_Type = {KV_TYPE_HEAD .name = "KvImmutableList_Type"};
__attribute__((weak)) KvObject * list_new(int n) { KV_UNBUILT("list_new"); }
__attribute__((weak)) int list_size(KvObject *o) { KV_UNBUILT("list_size"); }
__attribute__((weak)) KvObject * list_get_item(KvObject *o, int i) { KV_UNBUILT("list_get_item"); }
__attribute__((weak)) int list_set_item(KvObject *o, int i, KvObject *item) { KV_UNBUILT("list_set_item"); }
__attribute__((weak)) int list_insert(KvObject *o, int i, KvObject *item) { KV_UNBUILT("list_insert"); }
__attribute__((weak)) int list_append(KvObject *o, KvObject *item) { KV_UNBUILT("list_append"); }
__attribute__((weak)) KvObject * list_get_slice(KvObject *o, int low, int high) { KV_UNBUILT("list_get_slice"); }
// No part of the list is changed before the process ends, so there is no half-replaced slice to
// consider. The same is true of the other list operations here, sorting and reversing included.
__attribute__((weak)) int list_set_slice(KvObject *o, int low, int high, KvObject *v) { KV_UNBUILT("list_set_slice"); }
__attribute__((weak)) int list_sort(KvObject *o) { KV_UNBUILT("list_sort"); }
__attribute__((weak)) int list_reverse(KvObject *o) { KV_UNBUILT("list_reverse"); }
__attribute__((weak)) KvObject * list_as_tuple(KvObject *o) { KV_UNBUILT("list_as_tuple"); }
__attribute__((weak)) KvTypeObject KvDict_Type = {KV_TYPE_HEAD .name = "KvDict_Type"};
__attribute__((weak)) KvObject * dict_new(void) { KV_UNBUILT("dict_new"); }
__attribute__((weak)) KvObject * dict_get_item(KvObject *d, KvObject *key) { KV_UNBUILT("dict_get_item"); }
__attribute__((weak)) int dict_set_item(KvObject *d, KvObject *key, KvObject *value) { KV_UNBUILT("dict_set_item"); }
__attribute__((weak)) int dict_del_item(KvObject *d, KvObject *key) { KV_UNBUILT("dict_del_item"); }
__attribute__((weak)) void dict_clear(KvObject *d) { KV_UNBUILT("dict_clear"); }
// Leaves pos, key and value unwritten and does not return zero to mean that nothing is left. A
// loop over a dictionary therefore stops the process on its first step, even for an empty one.
__attribute__((weak)) int dict_next(KvObject *d, int *pos, KvObject **key, KvObject **value) { KV_UNBUILT("dict_next"); }
__attribute__((weak)) int dict_size(KvObject *d) { KV_UNBUILT("dict_size"); }
__attribute__((weak)) KvObject * dict_keys(KvObject *d) { KV_UNBUILT("dict_keys"); }
__attribute__((weak)) KvObject * dict_values(KvObject *d) { KV_UNBUILT("dict_values"); }
__attribute__((weak)) KvObject * dict_items(KvObject *d) { KV_UNBUILT("dict_items"); }
__attribute__((weak)) KvObject * dict_get_item_string(KvObject *d, const char *key) { KV_UNBUILT("dict_get_item_string"); }
__attribute__((weak)) int dict_set_item_string(KvObject *d, const char *key, KvObject *value) { KV_UNBUILT("dict_set_item_string"); }
__attribute__((weak)) int dict_del_item_string(KvObject *d, const char *key) { KV_UNBUILT("dict_del_item_string"); }
// Like the other type objects, this one is replaced independently of the functions that go with
// it. If a real KvClass_New is linked but no real KvClass_Type, the link still succeeds and
// classes would refer to this mostly zero object, so check that a new unit defines its type as
// well.
__attribute__((weak)) KvTypeObject KvClass_Type = {KV_TYPE_HEAD .name = "KvClass_Type"};
__attribute__((weak)) KvTypeObject KvInstance_Type = {KV_TYPE_HEAD .name = "KvInstance_Type"};
__attribute__((weak)) KvTypeObject KvMethod_Type = {KV_TYPE_HEAD .name = "KvMethod_Type"};
__attribute__((weak)) KvObject * KvClass_New(KvObject *bases, KvObject *dict, KvObject *name) { KV_UNBUILT("KvClass_New"); }
__attribute__((weak)) int KvClass_Derives(KvObject *cls, KvObject *base) { KV_UNBUILT("KvClass_Derives"); }
__attribute__((weak)) KvObject * KvInstance_Create(KvObject *cls, KvObject *args, KvObject *kw) { KV_UNBUILT("KvInstance_Create"); }
__attribute__((weak)) KvObject * KvMethod_Bind(KvObject *func, KvObject *self, KvObject *cls) { KV_UNBUILT("KvMethod_Bind"); }
__attribute__((weak)) KvObject * KvMethod_Function(KvObject *m) { KV_UNBUILT("KvMethod_Function"); }
__attribute__((weak)) KvObject * KvMethod_Self(KvObject *m) { KV_UNBUILT("KvMethod_Self"); }
__attribute__((weak)) KvObject * KvMethod_Class(KvObject *m) { KV_UNBUILT("KvMethod_Class"); }
__attribute__((weak)) void KvMethod_Cleanup(void) { KV_UNBUILT("KvMethod_Cleanup"); }
// Ends the process rather than answering no. A false answer would send callers down their "not a
// number" path and hide that the check itself has no real body.
__attribute__((weak)) int number_check(KvObject *o) { KV_UNBUILT("number_check"); }
__attribute__((weak)) KvObject * number_add(KvObject *v, KvObject *w) { KV_UNBUILT("number_add"); }
__attribute__((weak)) KvObject * number_subtract(KvObject *v, KvObject *w) { KV_UNBUILT("number_subtract"); }
__attribute__((weak)) KvObject * number_multiply(KvObject *v, KvObject *w) { KV_UNBUILT("number_multiply"); }
__attribute__((weak)) KvObject * number_divide(KvObject *v, KvObject *w) { KV_UNBUILT("number_divide"); }
__attribute__((weak)) KvObject * number_remainder(KvObject *v, KvObject *w) { KV_UNBUILT("number_remainder"); }
__attribute__((weak)) KvObject * number_divmod(KvObject *v, KvObject *w) { KV_UNBUILT("number_divmod"); }
// Takes a third operand, unlike the other binary arithmetic functions around it. A real version
// with just two parameters would not match callers of this one.
__attribute__((weak)) KvObject * number_power(KvObject *v, KvObject *w, KvObject *z) { KV_UNBUILT("number_power"); }
__attribute__((weak)) KvObject * number_and(KvObject *v, KvObject *w) { KV_UNBUILT("number_and"); }
__attribute__((weak)) KvObject * number_xor(KvObject *v, KvObject *w) { KV_UNBUILT("number_xor"); }
__attribute__((weak)) KvObject * number_or(KvObject *v, KvObject *w) { KV_UNBUILT("number_or"); }
__attribute__((weak)) KvObject * number_lshift(KvObject *v, KvObject *w) { KV_UNBUILT("number_lshift"); }
__attribute__((weak)) KvObject * number_rshift(KvObject *v, KvObject *w) { KV_UNBUILT("number_rshift"); }
__attribute__((weak)) KvObject * number_negative(KvObject *o) { KV_UNBUILT("number_negative"); }
__attribute__((weak)) KvObject * number_positive(KvObject *o) { KV_UNBUILT("number_positive"); }
__attribute__((weak)) KvObject * number_invert(KvObject *o) { KV_UNBUILT("number_invert"); }
__attribute__((weak)) KvObject * number_absolute(KvObject *o) { KV_UNBUILT("number_absolute"); }
__attribute__((weak)) KvObject * number_int(KvObject *o) { KV_UNBUILT("number_int"); }
__attribute__((weak)) KvObject * number_long(KvObject *o) { KV_UNBUILT("number_long"); }
__attribute__((weak)) KvObject * number_float(KvObject *o) { KV_UNBUILT("number_float"); }
__attribute__((weak)) int sequence_check(KvObject *o) { KV_UNBUILT("sequence_check"); }
__attribute__((weak)) int sequence_length(KvObject *o) { KV_UNBUILT("sequence_length"); }
__attribute__((weak)) KvObject * sequence_concat(KvObject *v, KvObject *w) { KV_UNBUILT("sequence_concat"); }
__attribute__((weak)) KvObject * sequence_repeat(KvObject *o, int count) { KV_UNBUILT("sequence_repeat"); }
__attribute__((weak)) KvObject * sequence_get_item(KvObject *o, int i) { KV_UNBUILT("sequence_get_item"); }
__attribute__((weak)) KvObject * sequence_get_slice(KvObject *o, int i1, int i2) { KV_UNBUILT("sequence_get_slice"); }
__attribute__((weak)) int sequence_set_item(KvObject *o, int i, KvObject *v) { KV_UNBUILT("sequence_set_item"); }
__attribute__((weak)) int sequence_del_item(KvObject *o, int i) { KV_UNBUILT("sequence_del_item"); }
__attribute__((weak)) int sequence_set_slice(KvObject *o, int i1, int i2, KvObject *v) { KV_UNBUILT("sequence_set_slice"); }
__attribute__((weak)) int sequence_del_slice(KvObject *o, int i1, int i2) { KV_UNBUILT("sequence_del_slice"); }
__attribute__((weak)) KvObject * sequence_tuple(KvObject *o) { KV_UNBUILT("sequence_tuple"); }
__attribute__((weak)) KvObject * sequence_list(KvObject *o) { KV_UNBUILT("sequence_list"); }
__attribute__((weak)) int sequence_count(KvObject *s, KvObject *o) { KV_UNBUILT("sequence_count"); }
__attribute__((weak)) int sequence_contains(KvObject *w, KvObject *v) { KV_UNBUILT("sequence_contains"); }
__attribute__((weak)) int sequence_index(KvObject *s, KvObject *o) { KV_UNBUILT("sequence_index"); }
__attribute__((weak)) int mapping_check(KvObject *o) { KV_UNBUILT("mapping_check"); }
__attribute__((weak)) int mapping_length(KvObject *o) { KV_UNBUILT("mapping_length"); }
__attribute__((weak)) KvObject * mapping_get_item_string(KvObject *o, const char *key) { KV_UNBUILT("mapping_get_item_string"); }
__attribute__((weak)) int mapping_has_key_string(KvObject *o, const char *key) { KV_UNBUILT("mapping_has_key_string"); }
__attribute__((weak)) int object_length(KvObject *o) { KV_UNBUILT("object_length"); }
__attribute__((weak)) KvObject * object_get_item(KvObject *o, KvObject *key) { KV_UNBUILT("object_get_item"); }
__attribute__((weak)) int object_set_item(KvObject *o, KvObject *key, KvObject *v) { KV_UNBUILT("object_set_item"); }
__attribute__((weak)) int object_del_item(KvObject *o, KvObject *key) { KV_UNBUILT("object_del_item"); }
// Has two results to fill, the int return value and *result. Neither is produced here, and a real
// version must keep them apart, since callers read the comparison through the pointer.
__attribute__((weak)) int object_cmp(KvObject *v, KvObject *w, int *result) { KV_UNBUILT("object_cmp"); }
__attribute__((weak)) KvObject * call_object(KvObject *callable, KvObject *args) { KV_UNBUILT("call_object"); }
// Does not look at the format, so the optional arguments are not turned into objects and callable
// is not invoked. call_method just below behaves the same way with its name argument.
__attribute__((weak)) KvObject * call_function(KvObject *callable, const char *format, ...) { KV_UNBUILT("call_function"); }
__attribute__((weak)) KvObject * call_method(KvObject *o, const char *name, const char *format, ...) { KV_UNBUILT("call_method"); }
// The result is 32 bits unsigned, with the signed counterpart next to it returning int32_t.
// Neither examines the base or the text here, so an invalid base and a valid one end alike.
__attribute__((weak)) uint32_t kv_parse_unsigned(const char *text, char **end, int base) { KV_UNBUILT("kv_parse_unsigned"); }
__attribute__((weak)) int32_t kv_parse_signed(const char *text, char **end, int base) { KV_UNBUILT("kv_parse_signed"); }
// The fallback callback is accepted but not called. Operand pairs that a real version would pass
// on to it also end with the message for KvInstance_BinaryOp.
__attribute__((weak)) KvObject * KvInstance_BinaryOp(KvObject *v, KvObject *w, const char *name, const char *rname, kv_binary_fallback fallback) { KV_UNBUILT("KvInstance_BinaryOp"); }
__attribute__((weak)) int parse_args_old(KvObject *args, const char *format, ...) { KV_UNBUILT("parse_args_old"); }
__attribute__((weak)) int parse_tuple(KvObject *args, const char *format, ...) { KV_UNBUILT("parse_tuple"); }
// Receives an already started va_list and leaves it unread. By the C rules the caller that ran
// va_start also runs va_end, and a real version has to keep to that division.
__attribute__((weak)) int parse_tuple_va(KvObject *args, const char *format, va_list va) { KV_UNBUILT("parse_tuple_va"); }
__attribute__((weak)) int parse_tuple_keywords(KvObject *args, KvObject *kw, const char *format, char **kwlist, ...) { KV_UNBUILT("parse_tuple_keywords"); }
__attribute__((weak)) KvObject * Kv_BuildValue(const char *format, ...) { KV_UNBUILT("Kv_BuildValue"); }
__attribute__((weak)) KvObject * build_value_va(const char *format, va_list va) { KV_UNBUILT("build_value_va"); }
// Registers no module and does not compare api_version with anything. An extension's setup code
// therefore stops at this call, before any of its methods can be looked up.
__attribute__((weak)) KvObject * init_module(const char *name, KvMethodDef *methods, const char *doc, KvObject *self, int api_version) { KV_UNBUILT("init_module"); }
__attribute__((weak)) KvObject * find_method(KvMethodDef *methods, KvObject *self, const char *name) { KV_UNBUILT("find_method"); }
__attribute__((weak)) KvObject * find_method_in_chain(KvMethodChain *chain, KvObject *self, const char *name) { KV_UNBUILT("find_method_in_chain"); }
__attribute__((weak)) KvObject * member_get(char *addr, KvMemberDef *members, const char *name) { KV_UNBUILT("member_get"); }
__attribute__((weak)) int member_set(char *addr, KvMemberDef *members, const char *name, KvObject *value) { KV_UNBUILT("member_set"); }
__attribute__((weak)) KvTypeObject KvModule_Type = {KV_TYPE_HEAD .name = "KvModule_Type"};
__attribute__((weak)) KvTypeObject KvBuiltin_Type = {KV_TYPE_HEAD .name = "KvBuiltin_Type"};
__attribute__((weak)) KvTypeObject KvXRange_Type = {KV_TYPE_HEAD .name = "KvXRange_Type"};
__attribute__((weak)) KvTypeObject KvSlice_Type = {KV_TYPE_HEAD .name = "KvSlice_Type"};
__attribute__((weak)) KvTypeObject KvEllipsis_Type = {KV_TYPE_HEAD .name = "KvEllipsis_Type"};
__attribute__((weak)) KvTypeObject KvBuffer_Type = {KV_TYPE_HEAD .name = "KvBuffer_Type"};
__attribute__((weak)) KvTypeObject KvCObject_Type = {KV_TYPE_HEAD .name = "KvCObject_Type"};
__attribute__((weak)) KvObject * module_new(const char *name) { KV_UNBUILT("module_new"); }
__attribute__((weak)) KvObject * module_get_dict(KvObject *m) { KV_UNBUILT("module_get_dict"); }
__attribute__((weak)) char * module_get_name(KvObject *m) { KV_UNBUILT("module_get_name"); }
__attribute__((weak)) char * module_get_filename(KvObject *m) { KV_UNBUILT("module_get_filename"); }
__attribute__((weak)) void module_clear(KvObject *m) { KV_UNBUILT("module_clear"); }
__attribute__((weak)) KvObject * builtin_new(KvMethodDef *entry, KvObject *self) { KV_UNBUILT("builtin_new"); }
__attribute__((weak)) KvCFunction builtin_get_function(KvObject *f) { KV_UNBUILT("builtin_get_function"); }
__attribute__((weak)) KvObject * builtin_get_self(KvObject *f) { KV_UNBUILT("builtin_get_self"); }
__attribute__((weak)) int builtin_get_flags(KvObject *f) { KV_UNBUILT("builtin_get_flags"); }
__attribute__((weak)) void builtin_cleanup(void) { KV_UNBUILT("builtin_cleanup"); }
__attribute__((weak)) KvObject * xrange_new(int32_t start, int32_t length, int32_t step, int repetitions) { KV_UNBUILT("xrange_new"); }
__attribute__((weak)) KvObject * slice_new(KvObject *start, KvObject *stop, KvObject *step) { KV_UNBUILT("slice_new"); }
__attribute__((weak)) KvObject * buffer_from_object(KvObject *o, int offset, int size) { KV_UNBUILT("buffer_from_object"); }
__attribute__((weak)) KvObject * buffer_new_view(KvObject *base, void *data, int size, int readonly) { KV_UNBUILT("buffer_new_view"); }
// Stores neither the pointer nor the destructor, so the destructor does not run for p. Whatever
// the caller allocated for p stays as it is until the process ends.
__attribute__((weak)) KvObject * cobject_new(void *p, kv_cobject_destructor destructor) { KV_UNBUILT("cobject_new"); }
__attribute__((weak)) void * KvCObject_AsVoidPtr(KvObject *o) { KV_UNBUILT("KvCObject_AsVoidPtr"); }
// Does not queue func and does not set kv_pending_calls_flag, defined at the end of the file. A
// real version and the code that polls that flag must agree on when it is set and cleared.
__attribute__((weak)) int KvEval_AddPendingCall(kv_pending_func func, void *arg) { KV_UNBUILT("KvEval_AddPendingCall"); }
__attribute__((weak)) int KvEval_RunPendingCalls(void) { KV_UNBUILT("KvEval_RunPendingCalls"); }
__attribute__((weak)) int signal_check(void) { KV_UNBUILT("signal_check"); }
__attribute__((weak)) int interrupt_occurred(void) { KV_UNBUILT("interrupt_occurred"); }
__attribute__((weak)) void signals_init(void) { KV_UNBUILT("signals_init"); }
// Stops the process just like signals_init. Giving only the startup half a real body moves the
// stop from program start to shutdown.
__attribute__((weak)) void signals_fini(void) { KV_UNBUILT("signals_fini"); }
__attribute__((weak)) void Kv_RecordProgramName(const char *name) { KV_UNBUILT("Kv_RecordProgramName"); }
__attribute__((weak)) const char * Kv_ProgramName(void) { KV_UNBUILT("Kv_ProgramName"); }
__attribute__((weak)) void Kv_Initialize(void) { KV_UNBUILT("Kv_Initialize"); }
__attribute__((weak)) void Kv_Shutdown(void) { KV_UNBUILT("Kv_Shutdown"); }
// Ignores the status argument. The process ends the way Kv_Fatal ends it, so a caller asking for
// Kv_Exit(0) gets the fatal message and not a normal exit with code 0.
__attribute__((weak)) void Kv_Exit(int status) { KV_UNBUILT("Kv_Exit"); }
__attribute__((weak)) const char * Kv_VersionText(void) { KV_UNBUILT("Kv_VersionText"); }
__attribute__((weak)) const char * Kv_PlatformText(void) { KV_UNBUILT("Kv_PlatformText"); }
__attribute__((weak)) const char * Kv_LegalText(void) { KV_UNBUILT("Kv_LegalText"); }
__attribute__((weak)) const char * Kv_BuildText(void) { KV_UNBUILT("Kv_BuildText"); }
__attribute__((weak)) const char * Kv_CompilerText(void) { KV_UNBUILT("Kv_CompilerText"); }
__attribute__((weak)) int KvRun_IsInteractive(FILE *fp, const char *name) { KV_UNBUILT("KvRun_IsInteractive"); }
__attribute__((weak)) int KvRun_CommandString(const char *command) { KV_UNBUILT("KvRun_CommandString"); }
__attribute__((weak)) int KvRun_WholeFile(FILE *fp, const char *name) { KV_UNBUILT("KvRun_WholeFile"); }
__attribute__((weak)) int KvRun_Stream(FILE *fp, const char *name) { KV_UNBUILT("KvRun_Stream"); }
__attribute__((weak)) KvObject * KvRun_String(const char *text, int start, KvObject *globals, KvObject *locals) { KV_UNBUILT("KvRun_String"); }
__attribute__((weak)) KvObject * KvRun_File(FILE *fp, const char *name, int start, KvObject *globals, KvObject *locals) { KV_UNBUILT("KvRun_File"); }
__attribute__((weak)) void KvSys_InstallArgv(int argc, char **argv) { KV_UNBUILT("KvSys_InstallArgv"); }
// Reads neither argc nor argv. If the program's entry point goes straight here, no option has been
// parsed and the settings below still hold their initial values.
__attribute__((weak)) int KvDriver_Main(int argc, char **argv) { KV_UNBUILT("KvDriver_Main"); }
__attribute__((weak)) int KvDriver_NextOption(int argc, char **argv, const char *letters) { KV_UNBUILT("KvDriver_NextOption"); }
__attribute__((weak)) void KvDriver_ResetOptions(void) { KV_UNBUILT("KvDriver_ResetOptions"); }
__attribute__((weak)) void kv_runtime_core_up(void) { KV_UNBUILT("kv_runtime_core_up"); }
__attribute__((weak)) int kv_exceptions_init_strings(void) { KV_UNBUILT("kv_exceptions_init_strings"); }
__attribute__((weak)) void kv_exceptions_fini(void) { KV_UNBUILT("kv_exceptions_fini"); }
__attribute__((weak)) KvTypeObject KvTraceback_Type = {KV_TYPE_HEAD .name = "KvTraceback_Type"};
// Writing struct before the type name refers to the same type as the plain KvFrameObject used by
// the frame functions further down. It adds no second type, so pointers from those functions can
// be passed here without a cast.
__attribute__((weak)) int KvTraceback_Record(struct KvFrameObject *frame) { KV_UNBUILT("KvTraceback_Record"); }
__attribute__((weak)) int KvTraceback_Print(KvObject *traceback, KvObject *stream) { KV_UNBUILT("KvTraceback_Print"); }
__attribute__((weak)) KvTypeObject KvFunction_Type = {KV_TYPE_HEAD .name = "KvFunction_Type"};
__attribute__((weak)) KvObject * KvFunction_Create(KvObject *code, KvObject *globals) { KV_UNBUILT("KvFunction_Create"); }
__attribute__((weak)) int KvFunction_SetDefaults(KvObject *f, KvObject *defaults) { KV_UNBUILT("KvFunction_SetDefaults"); }
__attribute__((weak)) KvObject * KvFunction_GetCode(KvObject *f) { KV_UNBUILT("KvFunction_GetCode"); }
__attribute__((weak)) KvObject * KvFunction_GetGlobals(KvObject *f) { KV_UNBUILT("KvFunction_GetGlobals"); }
__attribute__((weak)) KvObject * KvFunction_GetDefaults(KvObject *f) { KV_UNBUILT("KvFunction_GetDefaults"); }
__attribute__((weak)) KvObject * KvEval_CallWithKeywords(KvObject *callable, KvObject *args, KvObject *kw) { KV_UNBUILT("KvEval_CallWithKeywords"); }
__attribute__((weak)) KvObject * KvEval_CallObject(KvObject *callable, KvObject *args) { KV_UNBUILT("KvEval_CallObject"); }
// The three arrays args, kws and defs come with separate counts, since a bare pointer does not
// tell its length. No array is read here and no code is run, whatever the counts are.
__attribute__((weak)) KvObject * KvEval_RunFull(struct KvCodeObject *code, KvObject *globals, KvObject *locals, KvObject **args, int argcount, KvObject **kws, int kwcount, KvObject **defs, int defcount, KvObject *owner) { KV_UNBUILT("KvEval_RunFull"); }
__attribute__((weak)) KvObject * KvEval_Run(struct KvCodeObject *code, KvObject *globals, KvObject *locals) { KV_UNBUILT("KvEval_Run"); }
__attribute__((weak)) int KvEval_EndSoftLine(void) { KV_UNBUILT("KvEval_EndSoftLine"); }
__attribute__((weak)) KvTypeObject KvFile_Type = {KV_TYPE_HEAD .name = "KvFile_Type"};
// Takes a close callback along with the stream but calls neither it nor any stream function. The
// stream stays open and unflushed by this body.
__attribute__((weak)) KvObject * file_from_stream(FILE *fp, const char *name, const char *mode, kv_file_close close) { KV_UNBUILT("file_from_stream"); }
__attribute__((weak)) KvObject * file_from_name(const char *name, const char *mode) { KV_UNBUILT("file_from_name"); }
__attribute__((weak)) FILE * file_as_stream(KvObject *f) { KV_UNBUILT("file_as_stream"); }
__attribute__((weak)) KvObject * file_name(KvObject *f) { KV_UNBUILT("file_name"); }
__attribute__((weak)) void file_set_buffer_size(KvObject *f, int size) { KV_UNBUILT("file_set_buffer_size"); }
__attribute__((weak)) KvObject * file_get_line(KvObject *f, int n) { KV_UNBUILT("file_get_line"); }
__attribute__((weak)) int file_soft_space(KvObject *f, int flag) { KV_UNBUILT("file_soft_space"); }
__attribute__((weak)) int file_write_object(KvObject *v, KvObject *f, int flags) { KV_UNBUILT("file_write_object"); }
__attribute__((weak)) int KvFile_WriteString(const char *s, KvObject *f) { KV_UNBUILT("KvFile_WriteString"); }
__attribute__((weak)) KvTypeObject KvCode_Type = {KV_TYPE_HEAD .name = "KvCode_Type"};
__attribute__((weak)) KvCodeObject * KvCode_Create(int argcount, int nlocals, int stacksize, int flags, KvObject *code, KvObject *consts, KvObject *names, KvObject *varnames, KvObject *filename, KvObject *name, int firstlineno, KvObject *lnotab) { KV_UNBUILT("KvCode_Create"); }
__attribute__((weak)) int KvCode_LineForOffset(KvCodeObject *code, int lasti) { KV_UNBUILT("KvCode_LineForOffset"); }
__attribute__((weak)) const char * kv_opcode_name(int op) { KV_UNBUILT("kv_opcode_name"); }
__attribute__((weak)) int kv_opcode_stack_effect(int op, int arg) { KV_UNBUILT("kv_opcode_stack_effect"); }
__attribute__((weak)) int kv_opcode_valid(int op) { KV_UNBUILT("kv_opcode_valid"); }
__attribute__((weak)) KvTypeObject KvFrame_Type = {KV_TYPE_HEAD .name = "KvFrame_Type"};
__attribute__((weak)) KvFrameObject * KvFrame_Create(KvThreadState *tstate, KvCodeObject *code, KvObject *globals, KvObject *locals) { KV_UNBUILT("KvFrame_Create"); }
__attribute__((weak)) void KvFrame_PushBlock(KvFrameObject *f, int type, int handler, int level) { KV_UNBUILT("KvFrame_PushBlock"); }
// Returns a pointer to a block, while KvFrame_PushBlock takes the block's fields one by one. Real
// versions of both must share one storage layout in the frame, so replace them together.
__attribute__((weak)) KvTryBlock * KvFrame_PopBlock(KvFrameObject *f) { KV_UNBUILT("KvFrame_PopBlock"); }
__attribute__((weak)) void KvFrame_LocalsToDict(KvFrameObject *f) { KV_UNBUILT("KvFrame_LocalsToDict"); }
__attribute__((weak)) void KvFrame_DictToLocals(KvFrameObject *f, int clear) { KV_UNBUILT("KvFrame_DictToLocals"); }
__attribute__((weak)) void KvFrame_ClearFreeList(void) { KV_UNBUILT("KvFrame_ClearFreeList"); }
__attribute__((weak)) KvObject * KvEval_CurrentBuiltins(void) { KV_UNBUILT("KvEval_CurrentBuiltins"); }
__attribute__((weak)) KvObject * KvEval_CurrentGlobals(void) { KV_UNBUILT("KvEval_CurrentGlobals"); }
__attribute__((weak)) KvObject * KvEval_CurrentLocals(void) { KV_UNBUILT("KvEval_CurrentLocals"); }
__attribute__((weak)) KvFrameObject * KvEval_CurrentFrame(void) { KV_UNBUILT("KvEval_CurrentFrame"); }
__attribute__((weak)) int KvEval_InRestrictedMode(void) { KV_UNBUILT("KvEval_InRestrictedMode"); }
__attribute__((weak)) KvObject * KvSys_GetObject(const char *name) { KV_UNBUILT("KvSys_GetObject"); }
__attribute__((weak)) int KvSys_SetObject(const char *name, KvObject *value) { KV_UNBUILT("KvSys_SetObject"); }
// Does not hand back the fallback stream, although it has one to return. Code that prints messages
// through this function stops here, so a working error printer needs the real version first.
__attribute__((weak)) FILE * KvSys_GetFile(const char *name, FILE *fallback) { KV_UNBUILT("KvSys_GetFile"); }
__attribute__((weak)) KvCodeObject * KvCompile_Tree(KvNode *tree, const char *file_name) { KV_UNBUILT("KvCompile_Tree"); }
__attribute__((weak)) KvObject * KvCode_Disassemble(KvCodeObject *code, int recursive) { KV_UNBUILT("KvCode_Disassemble"); }
// Holds the address of KvEllipsis_Type, not a copy of it. The linker fills that address in, so if
// only the type gets a real definition, this object points at the real one.
__attribute__((weak)) KvObject KvEllipsis_Object = {KvObject_HEAD_INIT(&KvEllipsis_Type)};
// The settings from here on have usable initial values, so reading or changing them works without
// a real definition. When there is one, its initial value counts and the number written here has
// no effect.
__attribute__((weak)) int flag_debug = 0;
__attribute__((weak)) int flag_interactive = 0;
__attribute__((weak)) int flag_optimize = 0;
__attribute__((weak)) int flag_no_site = 0;
__attribute__((weak)) int flag_tab_check = 0;
__attribute__((weak)) int flag_verbose = 0;
// Starts at 1, unlike the other flags. A real definition must repeat this value: a plain "int
// flag_class_exceptions;" at file scope would start at 0 and silently turn the setting around.
__attribute__((weak)) int flag_class_exceptions = 1;
// Starts at 1 because argv[0] holds the program name by convention, which makes argv[1] the first
// candidate for an option.
__attribute__((weak)) int kv_option_index = 1;
// Null until something stores a pointer here, so readers must test it before treating it as text.
// The pointer itself can be reassigned; const applies to the characters it points to.
__attribute__((weak)) const char *kv_option_argument = nullptr;
// volatile makes the compiler load the value afresh at each read, so a polling loop sees a change
// made outside its normal flow, such as in a signal handler. It gives no atomic update and no
// ordering between threads. A real definition has to keep the qualifier to match the header.
__attribute__((weak)) volatile int kv_pending_calls_flag = 0;
