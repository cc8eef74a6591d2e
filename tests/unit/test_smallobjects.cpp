/* Module creation, method lookup, member tables, and the small object types:
 * modules, built-in functions and methods, xrange, slices, Ellipsis,
 * buffers and opaque pointers. */
#include <stddef.h>
#include <stdio.h>
#include <string.h>
#include <string>

#include "kv_test_env.h"
#include "objects/ref.h"

using kv::ObjRef;
using kvtest::repr;
using kvtest::take_error;

namespace {

// Turns a call's result into text, so that one comparison covers success and failure: 42 gives
// "42", and a null gives "error: " and the pending exception. It takes over the reference it is
// passed, so a borrowed object must not be handed in: it would be released once too often.
std::string outcome(KvObject *o) {
    if (o == nullptr) return "error: " + take_error();
    std::string r = repr(o);
    KV_DECREF(o);
    return r;
}

// Captures what object_print writes, which goes to a C stream and not to a string, by way of a
// temporary file. Unlike outcome it leaves the caller's reference alone.
std::string printed(KvObject *o) {
    FILE *fp = tmpfile();
    int status = object_print(o, fp, 0);
    std::string out;
    // Switching a stream from writing to reading needs a repositioning call in between, and the
    // text starts at the beginning of the file.
    rewind(fp);
    // The character is kept in an int, since a char could not tell EOF from a real byte of value
    // 255.
    for (int c; (c = fgetc(fp)) != EOF;)
        out += (char)c;
    fclose(fp);
    // The status is looked at after the stream is closed, so that the failure path does not leak
    // it.
    if (status != 0) return "error: " + take_error();
    return out;
}

// Writes an address in lower-case hexadecimal without a prefix, the form the object reprs below
// use. Expected texts are built with it because addresses differ from run to run.
std::string hex(const void *p) {
    char buffer[32];
    snprintf(buffer, sizeof buffer, "%lx", (unsigned long)(uintptr_t)p);
    return buffer;
}

// The interpreter's registry of modules by name, as a borrowed reference. Entries a test leaves
// there are visible to the tests after it in the same process, which is why the init_module tests
// delete theirs.
KvObject *modules() {
    return KvThreadState_Get()->interp->modules;
}

// Follows the convention for built-in functions: the result is a new reference, so self or None is
// counted up before it is returned. A null self, as a plain function has, becomes None.
KvObject *return_self(KvObject *self, KvObject *) {
    KvObject *r = self != nullptr ? self : Kv_None;
    KV_INCREF(r);
    return r;
}
// This function and the next serve as distinguishable addresses: the tests compare function
// pointers to see which table entry a lookup chose, and do not call them.
KvObject *other_function(KvObject *, KvObject *) {
    return int_from_long(2);
}
KvObject *third_function(KvObject *, KvObject *) {
    return int_from_long(3);
}

// The order matters. "beta" stands before "alpha" so that a sorted name list differs from table
// order, and the Builtin tests pick entries by index: 0 is beta without a doc, 1 is alpha with
// one. The entry with a null name ends the table.
KvMethodDef first_table[] = {
    {"beta", other_function, 0, nullptr},
    {"alpha", return_self, KV_METH_VARARGS, "alpha doc"},
    {nullptr, nullptr, 0, nullptr},
};
// Repeats "alpha" with another function, which shows which table won a lookup. Both entries share
// one function under two names, and the comparison test relies on that too.
KvMethodDef second_table[] = {
    {"gamma", third_function, 0, nullptr},
    {"alpha", third_function, 0, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

// A minimal type whose instances are bare object headers. It exists for its doc text, which a
// lookup of "__doc__" falls back on when the method table has no such entry.
KvTypeObject DocumentedType = {KV_TYPE_HEAD.name = "documented", .basic_size = sizeof(KvObject),
                               .dealloc = [](KvObject *o) { kv_free(o); },
                               .doc = "a documented type"};

} // namespace

/* ---- init_module ----------------------------------------------------------- */

TEST(InitModule, RegistersFunctionsBoundToSelfAndTheDoc) {
    ObjRef self(string_from_text("the self"));
    testing::internal::CaptureStderr();
    // The version passed, 1007, equals the interpreter's own, so the captured error output must
    // stay empty. The returned module is not released here, because the registry holds the
    // reference to it.
    KvObject *m = init_module("kvtest_mod", first_table, "module doc", self.get(), 1007);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    ASSERT_NE(m, nullptr) << take_error();
    EXPECT_EQ(dict_get_item_string(modules(), "kvtest_mod"), m);
    KvObject *d = module_get_dict(m);
    EXPECT_EQ(repr(dict_get_item_string(d, "__doc__")), "'module doc'");
    KvObject *f = dict_get_item_string(d, "alpha");
    ASSERT_NE(f, nullptr);
    ASSERT_TRUE(KvBuiltin_Check(f));
    EXPECT_EQ(builtin_get_self(f), self.get());
    EXPECT_EQ(builtin_get_function(f), return_self);
    EXPECT_EQ(builtin_get_flags(f), KV_METH_VARARGS);
    EXPECT_NE(dict_get_item_string(d, "beta"), nullptr);

    /* Creating it again reuses the registered module. */
    EXPECT_EQ(init_module("kvtest_mod", second_table, nullptr, nullptr, 1007), m);
    // The second table was written into the same namespace, so "alpha" now leads to third_function
    // although d was fetched before the second call.
    EXPECT_EQ(builtin_get_function(dict_get_item_string(d, "alpha")), third_function);
    EXPECT_EQ(dict_del_item_string(modules(), "kvtest_mod"), 0);
}

TEST(InitModule, VersionMismatchWarnsAndStillLoads) {
    testing::internal::CaptureStderr();
    // Version 1006 against 1007 is reported but not fatal: the call still returns a module with
    // its functions registered, and the warning names both numbers.
    KvObject *m = init_module("kvtest_old", first_table, nullptr, nullptr, 1006);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "WARNING: Kavra C API version mismatch for module kvtest_old:\n"
              "  This Kavra has API version 1007, module kvtest_old has version 1006.\n");
    ASSERT_NE(m, nullptr) << take_error();
    EXPECT_NE(dict_get_item_string(module_get_dict(m), "alpha"), nullptr);
    /* No doc given: the module's own None stays. */
    EXPECT_EQ(dict_get_item_string(module_get_dict(m), "__doc__"), Kv_None);
    EXPECT_EQ(dict_del_item_string(modules(), "kvtest_old"), 0);
}

// The global package context holds the dotted name of the module being loaded. It applies when its
// last part equals the name given to init_module: "kvpkg.other" does not fit "kvsub" and is left
// in place, while "kvpkg.kvsub" fits and replaces the short name.
TEST(InitModule, PackageContextGivesTheDottedName) {
    kv_package_context = "kvpkg.other";
    KvObject *m = init_module("kvsub", first_table, nullptr, nullptr, 1007);
    ASSERT_NE(m, nullptr) << take_error();
    EXPECT_STREQ(kv_package_context, "kvpkg.other"); /* not this module's */
    EXPECT_STREQ(module_get_name(m), "kvsub");
    // Needed by the second half as well, which expects no plain "kvsub" in the registry once the
    // dotted name is used.
    EXPECT_EQ(dict_del_item_string(modules(), "kvsub"), 0);

    kv_package_context = "kvpkg.kvsub";
    m = init_module("kvsub", first_table, nullptr, nullptr, 1007);
    ASSERT_NE(m, nullptr) << take_error();
    // A context that fits is used up. Were it left set, a later module with the same last part
    // would be registered under this package too.
    EXPECT_EQ(kv_package_context, nullptr);
    EXPECT_STREQ(module_get_name(m), "kvpkg.kvsub");
    EXPECT_EQ(dict_get_item_string(modules(), "kvpkg.kvsub"), m);
    EXPECT_EQ(dict_get_item_string(modules(), "kvsub"), nullptr);
    EXPECT_EQ(dict_del_item_string(modules(), "kvpkg.kvsub"), 0);
}

/* ---- method lookup --------------------------------------------------------- */

TEST(FindMethod, SearchesTheChainInOrder) {
    // The chain links refer to each other by address, so the second link is built first and both
    // must outlive the lookups.
    KvMethodChain second = {second_table, nullptr};
    KvMethodChain chain = {first_table, &second};
    ObjRef self(object_new(&DocumentedType));

    // "alpha" is in both tables and comes from the first one, return_self. "gamma" is missing from
    // the first table, so finding it proves that the search moves on to the next link.
    ObjRef alpha(find_method_in_chain(&chain, self.get(), "alpha"));
    ASSERT_TRUE(alpha) << take_error();
    EXPECT_EQ(builtin_get_function(alpha.get()), return_self);
    EXPECT_EQ(builtin_get_self(alpha.get()), self.get());
    ObjRef gamma(find_method_in_chain(&chain, self.get(), "gamma"));
    ASSERT_TRUE(gamma) << take_error();
    EXPECT_EQ(builtin_get_function(gamma.get()), third_function);

    // The special name "__methods__" collects the names of the whole chain and sorts them.
    // Duplicates are kept: "alpha" appears once for each table that defines it, even though the
    // second one cannot be reached by lookup.
    EXPECT_EQ(outcome(find_method_in_chain(&chain, self.get(), "__methods__")),
              "['alpha', 'alpha', 'beta', 'gamma']");
    EXPECT_EQ(outcome(find_method_in_chain(&chain, self.get(), "__doc__")), "'a documented type'");
    EXPECT_EQ(outcome(find_method_in_chain(&chain, self.get(), "delta")),
              "error: AttributeError: delta");

    /* A type without a doc goes on searching, and does not find it. */
    ObjRef list(list_new(0));
    EXPECT_EQ(outcome(find_method(first_table, list.get(), "__doc__")),
              "error: AttributeError: __doc__");
    EXPECT_EQ(outcome(find_method(first_table, list.get(), "__methods__")), "['alpha', 'beta']");
    ObjRef beta(find_method(first_table, list.get(), "beta"));
    ASSERT_TRUE(beta) << take_error();
    EXPECT_EQ(builtin_get_function(beta.get()), other_function);
}

TEST(FindMethod, RepeatedLookupsFollowTheNameText) {
    /* One name buffer whose text changes between lookups, as a caller that
     * reuses a buffer does: each lookup finds the entry for the text it has
     * now, the first one in table order, however often it is repeated. */
    char name[8];
    ObjRef self(int_from_long(1));
    // A null function marks a name the table does not have. The expected error text below spells
    // out "gamma", so another absent name would need its own message.
    const struct {
        const char *text;
        KvCFunction function;
    } rows[] = {{"alpha", return_self}, {"beta", other_function}, {"alpha", return_self},
                {"gamma", nullptr},     {"alpha", return_self},   {"beta", other_function}};
    // Repeating the rows makes the same buffer address arrive with changing text many times. A
    // lookup that remembered the address and not the characters would return alpha's entry for
    // "beta".
    for (int round = 0; round < 3; round++) {
        for (const auto &row : rows) {
            // The buffer has eight bytes, so a name in the rows may have at most seven characters;
            // "alpha" uses six bytes with its terminator.
            strcpy(name, row.text);
            KvObject *m = find_method(first_table, self.get(), name);
            if (row.function == nullptr) {
                EXPECT_EQ(outcome(m), "error: AttributeError: gamma");
                continue;
            }
            ObjRef method(m);
            ASSERT_TRUE(method) << take_error();
            EXPECT_EQ(builtin_get_function(method.get()), row.function) << row.text;
            EXPECT_EQ(builtin_get_self(method.get()), self.get());
        }
        /* The second table alone, with the same name buffer: its own entry. */
        strcpy(name, "alpha");
        // Name buffer and text are the same as for the first table's alpha, so a result carried
        // over without regard to the table would show up as return_self.
        ObjRef other(find_method(second_table, self.get(), name));
        ASSERT_TRUE(other) << take_error();
        EXPECT_EQ(builtin_get_function(other.get()), third_function);
    }
}

/* ---- member tables --------------------------------------------------------- */

namespace {

// One field for each kind of storage the member table can describe, read and written through byte
// offsets. The struct has no destructor, so a reference that member_set stores in obj must be
// given up by deleting the member.
struct Record {
    short s;
    int i;
    int32_t l;
    float f;
    double d;
    const char *text;
    KvObject *obj;
    char c;
    signed char b;
    unsigned char ub;
    unsigned short us;
    unsigned int ui;
    uint32_t ul;
    char inplace[8];
    int ro;
};

// Maps names to type codes and offsets, ending at the null name. "bad" points at the valid int
// field i, so its errors can come from nothing but the type code. "ro" is an ordinary int except
// for the read-only flag.
KvMemberDef record_members[] = {
    {"s", KV_T_SHORT, offsetof(Record, s), 0},
    {"i", KV_T_INT, offsetof(Record, i), 0},
    {"l", KV_T_LONG, offsetof(Record, l), 0},
    {"f", KV_T_FLOAT, offsetof(Record, f), 0},
    {"d", KV_T_DOUBLE, offsetof(Record, d), 0},
    {"text", KV_T_STRING, offsetof(Record, text), 0},
    {"obj", KV_T_OBJECT, offsetof(Record, obj), 0},
    {"c", KV_T_CHAR, offsetof(Record, c), 0},
    {"b", KV_T_BYTE, offsetof(Record, b), 0},
    {"ub", KV_T_UBYTE, offsetof(Record, ub), 0},
    {"us", KV_T_USHORT, offsetof(Record, us), 0},
    {"ui", KV_T_UINT, offsetof(Record, ui), 0},
    {"ul", KV_T_ULONG, offsetof(Record, ul), 0},
    {"inplace", KV_T_STRING_INPLACE, offsetof(Record, inplace), 0},
    {"ro", KV_T_INT, offsetof(Record, ro), KV_READONLY},
    {"bad", 14, offsetof(Record, i), 0},
    {nullptr, 0, 0, 0},
};

// Reads one member by name and gives its repr or its error. The record is passed as a char pointer
// because the table's offsets count bytes from its start.
std::string get(Record &r, const char *name) {
    return outcome(member_get((char *)&r, record_members, name));
}

} // namespace

TEST(Members, ReadEveryTypeCode) {
    // The braces zero the whole record, so text and obj are null pointers until set. The rows
    // below expect both to read as None, not as an error.
    Record r{};
    r.s = -2;
    r.i = 100000;
    r.l = -7;
    // One half is exact in a float, so it prints the same after widening to double. A value such
    // as 0.1 would show extra digits.
    r.f = 0.5f;
    r.d = 2.25;
    r.c = 'z';
    r.b = -1;
    r.ub = 255;
    r.us = 65535;
    r.ui = 5;
    // Too large for a signed 32-bit int, so it has to come back as a long integer. The suffix L
    // stays for this type code even with small values: 5 reads as "5L" further down.
    r.ul = 4000000000u;
    strcpy(r.inplace, "abc");
    r.ro = 9;
    const struct {
        const char *name, *expected;
    } rows[] = {
        {"s", "-2"},
        {"i", "100000"},
        {"l", "-7"},
        {"f", "0.5"},
        {"d", "2.25"},
        {"text", "None"},
        {"obj", "None"},
        {"c", "'z'"},
        {"b", "-1"},
        {"ub", "255"},
        {"us", "65535"},
        {"ui", "5"},
        {"ul", "4000000000L"},
        {"inplace", "'abc'"},
        {"ro", "9"},
        {"bad", "error: SystemError: bad memberlist type"},
        {"missing", "error: AttributeError: missing"},
    };
    for (const auto &row : rows)
        EXPECT_EQ(get(r, row.name), row.expected) << row.name;

    r.text = "hi";
    EXPECT_EQ(get(r, "text"), "'hi'");
    ObjRef list(list_new(0));
    // The list is stored without counting a reference, since the record is filled by hand here.
    // Reading the member makes a new reference that outcome releases, so the count must be back at
    // 1 afterwards.
    r.obj = list.get();
    EXPECT_EQ(get(r, "obj"), "[]");
    EXPECT_EQ(list->refcount, 1);
    r.ul = 5;
    EXPECT_EQ(get(r, "ul"), "5L");
    /* An unsigned int beyond the int range does not read back negative. */
    r.ui = 3000000000u;
    // The unsigned int code picks the result by size: 5 was read as a plain int above, while
    // 3000000000 exceeds 2147483647 and becomes a long integer.
    EXPECT_EQ(get(r, "ui"), "3000000000L");
    // The name list comes sorted from the table alone, without reading values, which is why "bad"
    // is in it although reading that member fails.
    EXPECT_EQ(get(r, "__members__"), "['b', 'bad', 'c', 'd', 'f', 'i', 'inplace', 'l', 'obj', "
                                     "'ro', 's', 'text', 'ub', 'ui', 'ul', 'us']");
}

TEST(Members, WriteEveryTypeCode) {
    Record r{};
    strcpy(r.inplace, "abc");
    ObjRef big(long_from_unsigned_long(4000000000u));
    // The same value as the plain int -1 in the rows, but of the long type. An unsigned long
    // member takes the plain -1 and wraps it to 4294967295, while the long -1 is refused with an
    // overflow error.
    ObjRef negative_long(long_from_long(-1));
    ObjRef list(list_new(0));
    // One assignment and its outcome. The text does double duty: a leading 'e' marks an expected
    // error and thereby an expected status of -1, so no successful value in the rows may read back
    // with an 'e' in front.
    struct Row {
        const char *name;
        ObjRef value;
        const char *after; /* the member read back, or the error */
    };
    // These helpers wrap freshly made objects, whose reference the ObjRef takes over. Objects that
    // also have a name in this test go through ObjRef::borrowed instead, which adds a reference of
    // its own.
    auto I = [](int v) { return ObjRef(int_from_long(v)); };
    auto F = [](double v) { return ObjRef(float_from_double(v)); };
    auto S = [](const char *t) { return ObjRef(string_from_text(t)); };
    // Integers too wide for their field are cut to its width without an error: 70000 - 65536 =
    // 4464 in a short, 200 - 256 = -56 in a signed byte, 257 - 256 = 1 in an unsigned byte, and -1
    // becomes 65535 in an unsigned short.
    Row rows[] = {
        {"s", I(70000), "4464"},
        {"i", I(-5), "-5"},
        {"l", I(INT32_MIN), "-2147483648"},
        {"f", F(1.5), "1.5"},
        {"f", I(2), "2.0"},
        {"d", I(3), "3.0"},
        {"d", F(0.125), "0.125"},
        {"c", S("q"), "'q'"},
        {"b", I(200), "-56"},
        {"ub", I(257), "1"},
        {"us", I(-1), "65535"},
        {"ui", I(7), "7"},
        {"ul", I(-1), "4294967295L"},
        {"ul", ObjRef::borrowed(big.get()), "4000000000L"},
        {"obj", ObjRef::borrowed(list.get()), "[]"},
        {"i", S("x"), "error: TypeError: illegal argument type for built-in operation"},
        {"i", F(1.5), "error: TypeError: illegal argument type for built-in operation"},
        {"f", S("x"), "error: TypeError: illegal argument type for built-in operation"},
        {"c", S("qq"), "error: TypeError: illegal argument type for built-in operation"},
        {"c", I(1), "error: TypeError: illegal argument type for built-in operation"},
        {"ul", S("x"), "error: TypeError: illegal argument type for built-in operation"},
        {"ul", ObjRef::borrowed(negative_long.get()), "error: OverflowError"},
        {"ro", I(1), "error: TypeError: readonly attribute"},
        {"text", S("x"), "error: TypeError: readonly attribute"},
        {"inplace", S("x"), "error: SystemError: bad memberlist type"},
        {"bad", I(1), "error: SystemError: bad memberlist type"},
        {"missing", I(1), "error: AttributeError: missing"},
    };
    for (Row &row : rows) {
        int status = member_set((char *)&r, record_members, row.name, row.value.get());
        // A successful write is checked by reading the member back through the same table. After a
        // failure the error is taken at once, so that it is not still pending when the next row
        // runs.
        std::string result = status == 0 ? get(r, row.name) : "error: " + take_error();
        if (std::string(row.after) == "error: OverflowError") {
            /* The long integer unit words the message. */
            EXPECT_EQ(result.rfind(row.after, 0), 0u) << result;
        } else {
            EXPECT_EQ(result, row.after) << row.name;
        }
        EXPECT_EQ(status, row.after[0] == 'e' ? -1 : 0) << row.name;
    }
    // The rows hold references of their own. Dropping them leaves the list with two: the local
    // variable's and the one member_set took for the record.
    for (Row &row : rows)
        row.value.reset();
    EXPECT_EQ(list->refcount, 2); /* the record holds one */

    /* Deletion: only object members, which become null and read as None. */
    EXPECT_EQ(member_set((char *)&r, record_members, "obj", nullptr), 0);
    EXPECT_EQ(r.obj, nullptr);
    // Deleting the member gave up the record's reference, from 2 to 1. Nothing else would do so
    // when the record goes out of scope.
    EXPECT_EQ(list->refcount, 1);
    EXPECT_EQ(get(r, "obj"), "None");
    EXPECT_EQ(member_set((char *)&r, record_members, "i", nullptr), -1);
    EXPECT_EQ(take_error(), "TypeError: can't delete numeric/char attribute");
    EXPECT_EQ(member_set((char *)&r, record_members, "c", nullptr), -1);
    EXPECT_EQ(take_error(), "TypeError: can't delete numeric/char attribute");
    // "ro" is an int, which could not be deleted anyway, yet the error is the read-only one: that
    // check comes before the check for deletable types.
    EXPECT_EQ(member_set((char *)&r, record_members, "ro", nullptr), -1);
    EXPECT_EQ(take_error(), "TypeError: readonly attribute");
}

/* ---- modules --------------------------------------------------------------- */

TEST(Module, NewNameDocAndRepr) {
    ObjRef m(module_new("spam"));
    ASSERT_TRUE(m) << take_error();
    KvObject *d = module_get_dict(m.get());
    EXPECT_EQ(repr(dict_get_item_string(d, "__name__")), "'spam'");
    EXPECT_EQ(dict_get_item_string(d, "__doc__"), Kv_None);
    EXPECT_EQ(repr(m.get()), "<module 'spam' (built-in)>");
    // A module without "__file__" has a usable repr, which says built-in, but asking for its file
    // name outright is an error.
    EXPECT_EQ(module_get_filename(m.get()), nullptr);
    EXPECT_EQ(take_error(), "SystemError: module filename missing");

    ObjRef file(string_from_text("/lib/spam.kv"));
    ASSERT_EQ(object_setattr(m.get(), "__file__", file.get()), 0) << take_error();
    EXPECT_EQ(repr(m.get()), "<module 'spam' from '/lib/spam.kv'>");
    EXPECT_STREQ(module_get_filename(m.get()), "/lib/spam.kv");

    ObjRef number(int_from_long(3));
    // Replaces the name by an integer, which the module permits. From here on its name cannot be
    // read as text, and the two users of the name react differently.
    ASSERT_EQ(object_setattr(m.get(), "__name__", number.get()), 0);
    EXPECT_EQ(repr(m.get()), "<module '?' from '/lib/spam.kv'>");
    // The repr put '?' for the unusable name and must not leave an error pending, or it would
    // surface in some unrelated later call. module_get_name reports the same state as an error.
    EXPECT_EQ(take_error(), "");
    EXPECT_EQ(module_get_name(m.get()), nullptr);
    EXPECT_EQ(take_error(), "SystemError: nameless module");

    // An object that is not a module is refused by the three accessors, but not alike: name and
    // file name give a TypeError, the dictionary accessor the internal SystemError.
    EXPECT_EQ(module_get_name(number.get()), nullptr);
    EXPECT_EQ(take_error(), "TypeError: illegal argument type for built-in operation");
    EXPECT_EQ(module_get_filename(number.get()), nullptr);
    EXPECT_EQ(take_error(), "TypeError: illegal argument type for built-in operation");
    EXPECT_EQ(module_get_dict(number.get()), nullptr);
    EXPECT_EQ(take_error(), "SystemError: bad argument to internal function");
}

TEST(Module, Attributes) {
    ObjRef m(module_new("eggs"));
    ObjRef value(int_from_long(42));
    EXPECT_EQ(outcome(object_getattr(m.get(), "x")), "error: AttributeError: x");
    ASSERT_EQ(object_setattr(m.get(), "x", value.get()), 0);
    EXPECT_EQ(outcome(object_getattr(m.get(), "x")), "42");
    // Attribute lookup returns a new reference to the dictionary, module_get_dict a borrowed one.
    // Just the first is released, with the null-tolerant macro because a failed EXPECT does not
    // end the test.
    KvObject *d = object_getattr(m.get(), "__dict__");
    EXPECT_EQ(d, module_get_dict(m.get()));
    KV_XDECREF(d);

    // A null value means deletion. The first call removes "x", so the second has nothing to remove
    // and must report it.
    EXPECT_EQ(object_setattr(m.get(), "x", nullptr), 0);
    EXPECT_EQ(object_setattr(m.get(), "x", nullptr), -1);
    EXPECT_EQ(take_error(), "AttributeError: delete non-existing module attribute");
    EXPECT_EQ(object_setattr(m.get(), "__dict__", value.get()), -1);
    EXPECT_EQ(take_error(), "TypeError: read-only special attribute");
    EXPECT_EQ(object_setattr(m.get(), "__dict__", nullptr), -1);
    EXPECT_EQ(take_error(), "TypeError: read-only special attribute");
}

TEST(Module, ClearRunsTwoPassesAndSparesBuiltins) {
    ObjRef m(module_new("clearme"));
    KvObject *d = module_get_dict(m.get());
    ObjRef v(string_from_text("value"));
    for (const char *key : {"_private", "__dunder__", "plain", "__builtins__"})
        ASSERT_EQ(dict_set_item_string(d, key, v.get()), 0);
    // "_none" already holds None, so the first pass has nothing to clear there and must not log
    // it, although the name has the right form.
    ASSERT_EQ(dict_set_item_string(d, "_none", Kv_None), 0);
    // An integer key tests that clearing looks at string keys alone; its value has to survive both
    // passes.
    ObjRef int_key(int_from_long(5));
    ASSERT_EQ(dict_set_item(d, int_key.get(), v.get()), 0);

    // The verbose flag is global and would affect later tests. It is put back before the first
    // ASSERT on the log, because a failing ASSERT leaves the function at once.
    int saved = flag_verbose;
    flag_verbose = 2;
    testing::internal::CaptureStderr();
    module_clear(m.get());
    std::string log = testing::internal::GetCapturedStderr();
    flag_verbose = saved;

    /* Pass 1 names only the single-underscore key that held a value; pass 2
     * the other string keys that still did, except __builtins__. */
    std::string pass1 = "#   clear[1] _private\n";
    ASSERT_EQ(log.rfind(pass1, 0), 0u) << log;
    // The order of lines within the second pass depends on the dictionary, so they are searched
    // for one by one. The size check then excludes further lines: 3 prefixes of 13 characters and
    // 26 characters of names and line ends make 65.
    std::string rest = log.substr(pass1.size());
    for (const char *key : {"__dunder__", "plain", "__name__"})
        EXPECT_NE(rest.find(std::string("#   clear[2] ") + key + "\n"), std::string::npos) << key;
    EXPECT_EQ(rest.size(), 3 * strlen("#   clear[2] ") + strlen("__dunder__\nplain\n__name__\n"))
        << rest;

    // Clearing overwrites values with None and keeps the keys, so a lookup by code that still uses
    // this namespace finds None and not a missing name.
    for (const char *key : {"_private", "__dunder__", "plain", "__name__", "_none", "__doc__"})
        EXPECT_EQ(dict_get_item_string(d, key), Kv_None) << key;
    EXPECT_EQ(dict_get_item_string(d, "__builtins__"), v.get());
    EXPECT_EQ(dict_get_item(d, int_key.get()), v.get());

    /* Without the verbose level nothing is written. */
    testing::internal::CaptureStderr();
    // The first clearing left None here. Without a fresh value the second one would have nothing
    // to report at any verbosity, and the silence would prove nothing.
    ASSERT_EQ(dict_set_item_string(d, "plain", v.get()), 0);
    module_clear(m.get());
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
}

TEST(Module, DeallocationClearsTheNamespace) {
    KvObject *m = module_new("shortlived");
    ASSERT_NE(m, nullptr);
    KvObject *d = module_get_dict(m);
    // module_get_dict lends its result. With a reference of its own the dictionary outlives the
    // module and can be examined after the release below.
    KV_INCREF(d); /* as a function's globals would */
    ObjRef v(string_from_text("value"));
    ASSERT_EQ(dict_set_item_string(d, "x", v.get()), 0);
    ASSERT_EQ(dict_set_item_string(d, "__builtins__", v.get()), 0);
    // Gives up the module's last reference. Its destruction treats the namespace as module_clear
    // does: "x" becomes None and "__builtins__" keeps its value.
    KV_DECREF(m);
    EXPECT_EQ(dict_get_item_string(d, "x"), Kv_None);
    EXPECT_EQ(dict_get_item_string(d, "__builtins__"), v.get());
    KV_DECREF(d);
}

/* ---- built-in functions and methods ---------------------------------------- */

TEST(Builtin, ReprAndAttributes) {
    // Whether a built-in has a self decides how it describes itself: with null it is a function,
    // with an object it is a method of that object's type, shown with the object's address.
    ObjRef function(builtin_new(&first_table[1], nullptr));
    ObjRef list(list_new(0));
    ObjRef method(builtin_new(&first_table[0], list.get()));
    EXPECT_EQ(repr(function.get()), "<built-in function alpha>");
    EXPECT_EQ(repr(method.get()),
              "<built-in method beta of list object at " + hex(list.get()) + ">");
    EXPECT_EQ(std::string(KV_TYPE(function.get())->name), "builtin_function_or_method");

    EXPECT_EQ(outcome(object_getattr(function.get(), "__doc__")), "'alpha doc'");
    EXPECT_EQ(outcome(object_getattr(method.get(), "__doc__")), "None");
    EXPECT_EQ(outcome(object_getattr(method.get(), "__name__")), "'beta'");
    EXPECT_EQ(outcome(object_getattr(function.get(), "__self__")), "None");
    KvObject *self = object_getattr(method.get(), "__self__");
    EXPECT_EQ(self, list.get());
    KV_XDECREF(self);
    EXPECT_EQ(outcome(object_getattr(method.get(), "__members__")),
              "['__doc__', '__name__', '__self__']");
    EXPECT_EQ(outcome(object_getattr(method.get(), "im_func")), "error: AttributeError: im_func");
    // The two references are the local variable's and the method's. A third would mean that one of
    // the attribute reads above leaked.
    EXPECT_EQ(list->refcount, 2);

    ObjRef number(int_from_long(1));
    EXPECT_EQ(builtin_get_function(number.get()), nullptr);
    EXPECT_EQ(take_error(), "SystemError: bad argument to internal function");
    // A null result is ambiguous by itself, because a function created without a self returns null
    // as well. The pending error is what marks the wrong type.
    EXPECT_EQ(builtin_get_self(number.get()), nullptr);
    EXPECT_EQ(take_error(), "SystemError: bad argument to internal function");
    EXPECT_EQ(builtin_get_flags(number.get()), -1);
    EXPECT_EQ(take_error(), "SystemError: bad argument to internal function");
}

TEST(Builtin, SelfIsHiddenInRestrictedMode) {
    ObjRef list(list_new(0));
    ObjRef method(builtin_new(&first_table[0], list.get()));
    /* Only the current frame's restricted flag is consulted. */
    static KvFrameObject frame;
    // The frame is static and therefore zeroed, so this flag is the one field that differs from
    // zero.
    frame.f_restricted = 1;
    KvThreadState *tstate = KvThreadState_Get();
    tstate->frame = &frame;
    // Both results are turned into strings while the fake frame is installed and compared after it
    // is gone. The thread state keeps a bare pointer, so it has to be set back to null before
    // other code runs on this thread.
    std::string restricted = outcome(object_getattr(method.get(), "__self__"));
    std::string name = outcome(object_getattr(method.get(), "__name__"));
    tstate->frame = nullptr;
    EXPECT_EQ(restricted, "error: RuntimeError: method.__self__ not accessible in restricted mode");
    EXPECT_EQ(name, "'beta'");
}

TEST(Builtin, CompareAndHash) {
    ObjRef a(string_from_text("a")), b(string_from_text("b"));
    ObjRef m1(builtin_new(&first_table[1], a.get())), m2(builtin_new(&first_table[1], a.get()));
    // The two methods are separate objects made from the same entry and self. They must compare
    // equal and have equal hashes, as a dictionary key requires.
    EXPECT_NE(m1.get(), m2.get());
    EXPECT_EQ(object_compare(m1.get(), m2.get()), 0);
    EXPECT_EQ(object_hash(m1.get()), object_hash(m2.get()));
    // The hash is the self's hash combined by exclusive or with the hash of the function's
    // address. A function without a self, checked further down, contributes the address part
    // alone.
    EXPECT_EQ(object_hash(m1.get()),
              (KvHash)((uint32_t)object_hash(a.get()) ^
                       (uint32_t)kv_hash_pointer((const void *)return_self)));

    /* Same self, different functions: by name. */
    ObjRef beta(builtin_new(&first_table[0], a.get()));
    // With the same self and different functions the names decide: "alpha" sorts before "beta",
    // giving -1, and swapping the operands gives 1.
    EXPECT_EQ(object_compare(m1.get(), beta.get()), -1);
    EXPECT_EQ(object_compare(beta.get(), m1.get()), 1);
    /* Same self and function under another name: equal. */
    ObjRef same_function(builtin_new(&second_table[0], a.get()));
    ObjRef alpha2(builtin_new(&second_table[1], a.get()));
    // The names "gamma" and "alpha" differ, but the entries share third_function. The function
    // pointers are thus compared before the names, which do not matter once the pointers are
    // equal.
    EXPECT_EQ(object_compare(same_function.get(), alpha2.get()), 0);

    /* Different selves: by the selves' addresses. */
    ObjRef other(builtin_new(&first_table[1], b.get()));
    // Which string lies lower in memory is not known beforehand, so the expected sign is computed.
    // The casts to integers give the two unrelated addresses a usable order.
    int expected = (uintptr_t)a.get() < (uintptr_t)b.get() ? -1 : 1;
    EXPECT_EQ(object_compare(m1.get(), other.get()), expected);
    EXPECT_EQ(object_compare(other.get(), m1.get()), -expected);
    ObjRef function(builtin_new(&first_table[1], nullptr));
    EXPECT_EQ(object_hash(function.get()), kv_hash_pointer((const void *)return_self));

    ObjRef list(list_new(0));
    ObjRef on_list(builtin_new(&first_table[1], list.get()));
    // Hashing includes the self, so a method of an unhashable object fails as well, with -1 and
    // the self's own error.
    EXPECT_EQ(object_hash(on_list.get()), -1);
    EXPECT_EQ(take_error(), "TypeError: unhashable type");
}

TEST(Builtin, FreeListRecyclesObjects) {
    ObjRef self(string_from_text("self"));
    KvObject *f = builtin_new(&first_table[1], self.get());
    EXPECT_EQ(self->refcount, 2);
    KV_DECREF(f);
    // Freeing the object has to drop its self at once, even though the memory is kept for the next
    // built-in.
    EXPECT_EQ(self->refcount, 1);
    KvObject *g = builtin_new(&first_table[0], nullptr);
    // The next creation takes the memory just freed. The old pointer f is compared as an address
    // and no longer used as an object, and no other built-in may be created between the release
    // and the new one.
    EXPECT_EQ(g, f);
    EXPECT_EQ(g->refcount, 1);
    // A recycled object must not show traces of its earlier life: f had a self and the entry for
    // alpha, g has a null self and the entry for beta.
    EXPECT_EQ(builtin_get_self(g), nullptr);
    EXPECT_EQ(repr(g), "<built-in function beta>");
    KV_DECREF(g);
}

/* ---- xrange ---------------------------------------------------------------- */

namespace {

// Joins the reprs of a sequence's items with spaces. Each item arrives as a new reference, which
// outcome releases; a failed length of -1 skips the loop and yields an empty string.
std::string items(KvObject *seq) {
    std::string out;
    int n = sequence_length(seq);
    for (int i = 0; i < n; i++) {
        if (i > 0) out += " ";
        out += outcome(sequence_get_item(seq, i));
    }
    return out;
}

} // namespace

TEST(XRange, ItemsLengthAndRepetition) {
    // The arguments are start, length, step and repetitions, not a stop value: (1, 3, 2, 1) gives
    // 1, 3, 5.
    ObjRef r(xrange_new(1, 3, 2, 1));
    ASSERT_TRUE(r) << take_error();
    EXPECT_EQ(sequence_length(r.get()), 3);
    EXPECT_EQ(items(r.get()), "1 3 5");
    // The slot is called directly so that the index meets the range's own bounds check exactly as
    // given. The first index past the end and -1 are both refused.
    EXPECT_EQ(outcome(KV_TYPE(r.get())->sequence->item(r.get(), 3)),
              "error: IndexError: xrange object index out of range");
    EXPECT_EQ(outcome(KV_TYPE(r.get())->sequence->item(r.get(), -1)),
              "error: IndexError: xrange object index out of range");

    ObjRef twice(sequence_repeat(r.get(), 2));
    ASSERT_TRUE(twice) << take_error();
    EXPECT_EQ(sequence_length(twice.get()), 6);
    // Item 4 of the six falls into the second repetition: 4 mod 3 is 1, and 1 + 1 * 2 = 3.
    EXPECT_EQ(outcome(sequence_get_item(twice.get(), 4)), "3");
    // The repr computes a stop value as start plus length times step, 1 + 3 * 2 = 7. For the
    // falling range below this gives 5 + 3 * -2 = -1.
    EXPECT_EQ(repr(twice.get()), "(xrange(1, 7, 2) * 2)");
    EXPECT_EQ(outcome(sequence_get_slice(twice.get(), 0, 2)),
              "error: TypeError: cannot slice a replicated xrange");

    ObjRef down(xrange_new(5, 3, -2, 1));
    EXPECT_EQ(items(down.get()), "5 3 1");
    EXPECT_EQ(repr(down.get()), "(xrange(5, -1, -2) * 1)");
}

TEST(XRange, ReprAndPrint) {
    ObjRef r(xrange_new(0, 3, 1, 1));
    EXPECT_EQ(repr(r.get()), "(xrange(0, 3, 1) * 1)");
    EXPECT_EQ(printed(r.get()), "(0, 1, 2)");
    ObjRef single(xrange_new(5, 1, 1, 1));
    // Printing lists the values as a tuple would, with a trailing comma for a single item. The
    // total count decides: one value repeated twice has two items and gets no such comma.
    EXPECT_EQ(printed(single.get()), "(5,)");
    ObjRef single_twice(xrange_new(5, 1, 1, 2));
    EXPECT_EQ(printed(single_twice.get()), "(5, 5)");
    ObjRef pair_twice(xrange_new(1, 2, 1, 2));
    EXPECT_EQ(printed(pair_twice.get()), "(1, 2, 1, 2)");
    ObjRef empty(xrange_new(4, 0, 1, 1));
    EXPECT_EQ(printed(empty.get()), "()");
}

TEST(XRange, ConcatRepeatSlice) {
    ObjRef r(xrange_new(1, 3, 2, 1));
    EXPECT_EQ(outcome(sequence_concat(r.get(), r.get())),
              "error: TypeError: cannot concatenate xrange objects");
    // A negative count gives a fresh empty range starting at 0, while a count of zero below keeps
    // the original description and records zero repetitions.
    EXPECT_EQ(outcome(sequence_repeat(r.get(), -3)), "(xrange(0, 0, 1) * 1)");
    // Repeating once changes nothing, so the same object comes back with an added reference, which
    // has to be released.
    KvObject *same = sequence_repeat(r.get(), 1);
    EXPECT_EQ(same, r.get());
    KV_XDECREF(same);
    ObjRef none(sequence_repeat(r.get(), 0));
    EXPECT_EQ(repr(none.get()), "(xrange(1, 7, 2) * 0)");
    EXPECT_EQ(sequence_length(none.get()), 0);
    /* Slicing an empty (zero-times) range stays empty. */
    EXPECT_EQ(outcome(sequence_get_slice(none.get(), 0, 2)), "(xrange(1, 7, 2) * 0)");

    ObjRef ten(xrange_new(0, 10, 1, 1));
    EXPECT_EQ(outcome(sequence_get_slice(ten.get(), 2, 5)), "(xrange(2, 5, 1) * 1)");
    // An upper bound below the lower one is raised to it, so the slice 7 to 3 becomes an empty
    // range that starts and stops at 7.
    EXPECT_EQ(outcome(KV_TYPE(ten.get())->sequence->slice(ten.get(), 7, 3)),
              "(xrange(7, 7, 1) * 1)");
    // The slot clamps -4 to 0 and 100 to 10. That covers the whole range, so the object itself is
    // returned with a new reference.
    KvObject *whole = KV_TYPE(ten.get())->sequence->slice(ten.get(), -4, 100);
    EXPECT_EQ(whole, ten.get());
    KV_XDECREF(whole);
    ObjRef odd(xrange_new(1, 5, 2, 1));
    // The range holds 1, 3, 5, 7, 9. The slice starts at 1 + 1 * 2 = 3 and has two items, so the
    // stop value shown is 3 + 2 * 2 = 7.
    EXPECT_EQ(outcome(sequence_get_slice(odd.get(), 1, 3)), "(xrange(3, 7, 2) * 1)");

    /* A repetition whose length would not fit is refused. */
    ObjRef big(xrange_new(0, 1 << 30, 1, 1));
    // Three times 1073741824 is 3221225472, more than a 32-bit int holds. The next case, 3 * 40000
    // = 120000, would fit in one and is refused as well, so a lower limit applies there.
    EXPECT_EQ(outcome(sequence_repeat(big.get(), 3)), "error: MemoryError");
    EXPECT_EQ(outcome(sequence_repeat(r.get(), 40000)), "error: MemoryError");
}

TEST(XRange, CompareAndToList) {
    // Each array holds start, length, step and repetitions. The last row shows that the step is
    // compared before the length: 1 against 2 gives -1 although 9 is greater than 3.
    struct {
        int32_t a[4], b[4];
        int expected;
    } rows[] = {
        {{0, 3, 1, 1}, {0, 3, 1, 1}, 0},  {{1, 3, 1, 1}, {0, 3, 1, 1}, 1},
        {{0, 3, 1, 1}, {0, 3, 2, 1}, -1}, {{0, 3, 1, 1}, {0, 2, 1, 1}, 1},
        {{0, 3, 1, 1}, {0, 3, 1, 2}, -1}, {{0, 9, 1, 1}, {0, 3, 2, 1}, -1},
    };
    for (const auto &row : rows) {
        ObjRef a(xrange_new(row.a[0], row.a[1], row.a[2], row.a[3]));
        ObjRef b(xrange_new(row.b[0], row.b[1], row.b[2], row.b[3]));
        EXPECT_EQ(object_compare(a.get(), b.get()), row.expected);
    }

    ObjRef r(xrange_new(1, 3, 2, 2));
    ObjRef tolist(object_getattr(r.get(), "tolist"));
    ASSERT_TRUE(tolist) << take_error();
    ObjRef no_args(tuple_new(0));
    // The C function is fetched and called by hand, without the evaluator's call machinery, so the
    // range and the argument tuple are passed explicitly. It is the function itself that checks
    // for an empty tuple.
    EXPECT_EQ(outcome(builtin_get_function(tolist.get())(r.get(), no_args.get())),
              "[1, 3, 5, 1, 3, 5]");
    ObjRef one_arg(Kv_BuildValue("(i)", 1));
    EXPECT_EQ(outcome(builtin_get_function(tolist.get())(r.get(), one_arg.get())),
              "error: TypeError: tolist requires exactly 0 arguments; 1 given");
    EXPECT_EQ(outcome(object_getattr(r.get(), "other")), "error: AttributeError: other");
}

/* ---- slices and Ellipsis --------------------------------------------------- */

TEST(Slice, ReprAndAttributes) {
    ObjRef one(int_from_long(1000));
    // Parts passed as null are stored as None, so reading them later gives a real object.
    ObjRef s(slice_new(one.get(), nullptr, nullptr));
    EXPECT_EQ(repr(s.get()), "slice(1000, None, None)");
    EXPECT_EQ(outcome(object_getattr(s.get(), "step")), "None");
    EXPECT_EQ(outcome(object_getattr(s.get(), "start")), "1000");
    EXPECT_EQ(outcome(object_getattr(s.get(), "stop")), "None");
    EXPECT_EQ(outcome(object_getattr(s.get(), "__members__")), "['start', 'stop', 'step']");
    EXPECT_EQ(outcome(object_getattr(s.get(), "size")), "error: AttributeError: size");
    EXPECT_EQ(one->refcount, 2);

    ObjRef text(string_from_text("a"));
    ObjRef list(list_new(0));
    ObjRef full(slice_new(text.get(), list.get(), one.get()));
    EXPECT_EQ(repr(full.get()), "slice('a', [], 1000)");
    // The number is held by both slices and the local variable. Once the slices are gone its count
    // must be 1 again, which shows that a slice releases each of its parts.
    full.reset();
    s.reset();
    EXPECT_EQ(one->refcount, 1);
    EXPECT_EQ(list->refcount, 1);

    EXPECT_EQ(repr(Kv_Ellipsis), "Ellipsis");
    EXPECT_EQ(std::string(KV_TYPE(Kv_Ellipsis)->name), "ellipsis");
}

/* ---- buffers --------------------------------------------------------------- */

TEST(Buffer, ReadOnlyViewOfAString) {
    ObjRef s(string_from_text("0123456789"));
    // Five bytes are asked for but two remain after offset 8, so the size is cut to 2 without an
    // error. The view keeps the string alive through a reference of its own, counted below.
    ObjRef b(buffer_from_object(s.get(), 8, 5));
    ASSERT_TRUE(b) << take_error();
    EXPECT_EQ(sequence_length(b.get()), 2);
    EXPECT_EQ(s->refcount, 2);
    EXPECT_EQ(outcome(object_str(b.get())), "'89'");
    EXPECT_EQ(repr(b.get()), "<read-only buffer for " + hex(s.get()) + ", ptr " +
                                 hex(KV_STRING_TEXT(s.get()) + 8) + ", size 2 at " + hex(b.get()) +
                                 ">");

    KvObject *whole = sequence_get_slice(b.get(), 0, 2);
    EXPECT_EQ(whole, b.get());
    KV_XDECREF(whole);
    // Called through the slot, the bounds -5 and 99 are clamped to 0 and 2. They then cover the
    // whole view, which is returned itself, as for the exact bounds above.
    whole = KV_TYPE(b.get())->sequence->slice(b.get(), -5, 99);
    EXPECT_EQ(whole, b.get());
    KV_XDECREF(whole);
    // A partial slice is a new string with copied bytes, not another view.
    EXPECT_EQ(outcome(sequence_get_slice(b.get(), 1, 2)), "'9'");
    EXPECT_EQ(outcome(KV_TYPE(b.get())->sequence->slice(b.get(), 2, 1)), "''");
    EXPECT_EQ(outcome(sequence_get_item(b.get(), 0)), "'8'");
    EXPECT_EQ(outcome(KV_TYPE(b.get())->sequence->item(b.get(), 2)),
              "error: IndexError: buffer index out of range");

    ObjRef x(string_from_text("x"));
    EXPECT_EQ(sequence_set_item(b.get(), 0, x.get()), -1);
    EXPECT_EQ(take_error(), "TypeError: buffer is read-only");
    EXPECT_EQ(sequence_set_slice(b.get(), 0, 1, x.get()), -1);
    EXPECT_EQ(take_error(), "TypeError: buffer is read-only");

    ObjRef same_bytes(string_from_text("89"));
    // A read-only view hashes like a string with the same bytes. The check is made twice so that a
    // repeated request must agree with the first.
    EXPECT_EQ(object_hash(b.get()), object_hash(same_bytes.get()));
    EXPECT_EQ(object_hash(b.get()), object_hash(same_bytes.get()));
}

TEST(Buffer, OffsetsAndSizes) {
    ObjRef s(string_from_text("0123456789"));
    // A size of -1 means up to the end of the object, and other negative sizes are errors. An
    // offset past the end is accepted and gives an empty view.
    struct {
        int offset, size;
        const char *expected;
    } rows[] = {
        {0, -1, "'0123456789'"},
        {2, 3, "'234'"},
        {8, 5, "'89'"},
        {20, -1, "''"},
        {10, 0, "''"},
        {-1, 2, "error: ValueError: offset must be zero or positive"},
        {0, -2, "error: ValueError: size must be zero or positive"},
    };
    for (const auto &row : rows) {
        KvObject *b = buffer_from_object(s.get(), row.offset, row.size);
        // The view and its string form are two separate objects: outcome releases the string, and
        // the view is released at the end of the loop, where it may be null for the error rows.
        std::string text = b == nullptr ? "error: " + take_error() : outcome(object_str(b));
        EXPECT_EQ(text, row.expected) << row.offset << "," << row.size;
        KV_XDECREF(b);
    }
    ObjRef number(int_from_long(1));
    EXPECT_EQ(outcome(buffer_from_object(number.get(), 0, -1)),
              "error: TypeError: buffer object expected");

    /* A view of a view refers to the string. */
    ObjRef b(buffer_from_object(s.get(), 2, -1));
    // Offsets add up, 2 + 3 = 5, and the result refers straight to the string. The repr below
    // therefore names the string, not the intermediate view.
    ObjRef bb(buffer_from_object(b.get(), 3, 2));
    ASSERT_TRUE(bb) << take_error();
    EXPECT_EQ(outcome(object_str(bb.get())), "'56'");
    EXPECT_EQ(repr(bb.get()), "<read-only buffer for " + hex(s.get()) + ", ptr " +
                                  hex(KV_STRING_TEXT(s.get()) + 5) + ", size 2 at " +
                                  hex(bb.get()) + ">");
}

TEST(Buffer, CompareConcatRepeat) {
    ObjRef abc(string_from_text("abc")), abd(string_from_text("abd")), ab(string_from_text("ab"));
    ObjRef b_abc(buffer_from_object(abc.get(), 0, -1)), b_abd(buffer_from_object(abd.get(), 0, -1)),
        b_ab(buffer_from_object(ab.get(), 0, -1)), b_abc2(buffer_from_object(abc.get(), 0, -1));
    EXPECT_EQ(object_compare(b_abc.get(), b_abd.get()), -1);
    EXPECT_EQ(object_compare(b_abd.get(), b_abc.get()), 1);
    // When one view is a prefix of the other, the shorter one sorts first. Two separate views of
    // equal bytes compare equal.
    EXPECT_EQ(object_compare(b_ab.get(), b_abc.get()), -1);
    EXPECT_EQ(object_compare(b_abc.get(), b_ab.get()), 1);
    EXPECT_EQ(object_compare(b_abc.get(), b_abc2.get()), 0);

    ObjRef xy(string_from_text("xy")), empty(string_from_text(""));
    EXPECT_EQ(outcome(sequence_concat(b_ab.get(), xy.get())), "'abxy'");
    EXPECT_EQ(outcome(sequence_concat(b_ab.get(), b_abd.get())), "'ababd'");
    ObjRef b_empty(buffer_from_object(abc.get(), 3, -1));
    // An empty left operand makes the result the right operand itself, with a new reference. An
    // empty right operand returns the left one, which stays a buffer and is not turned into a
    // string.
    KvObject *r = sequence_concat(b_empty.get(), xy.get());
    EXPECT_EQ(r, xy.get());
    KV_XDECREF(r);
    r = sequence_concat(b_ab.get(), empty.get());
    EXPECT_EQ(r, b_ab.get());
    KV_XDECREF(r);
    ObjRef number(int_from_long(1));
    EXPECT_EQ(outcome(KV_TYPE(b_ab.get())->sequence->concat(b_ab.get(), number.get())),
              "error: TypeError: illegal argument type for built-in operation");

    EXPECT_EQ(outcome(sequence_repeat(b_ab.get(), 3)), "'ababab'");
    EXPECT_EQ(outcome(sequence_repeat(b_ab.get(), 0)), "''");
    EXPECT_EQ(outcome(sequence_repeat(b_ab.get(), -2)), "''");
    // The result would have 40000 bytes, which an int can count, yet the repetition is refused
    // with a memory error.
    EXPECT_EQ(outcome(sequence_repeat(b_ab.get(), 20000)), "error: MemoryError");
}

TEST(Buffer, ReadWriteViewAssignments) {
    // The fifth byte is the terminator and lies outside the four-byte view, so the text
    // comparisons below keep working after each assignment.
    char memory[5] = "abcd";
    // With a null owner the view refers to plain memory and holds no reference to anything. The
    // array must outlive it; the last argument, 0, makes the view writable.
    ObjRef v(buffer_new_view(nullptr, memory, 4, 0));
    ASSERT_TRUE(v) << take_error();
    EXPECT_EQ(repr(v.get()),
              "<read-write buffer ptr " + hex(memory) + ", size 4 at " + hex(v.get()) + ">");
    ObjRef X(string_from_text("X")), XY(string_from_text("XY")), number(int_from_long(1));

    EXPECT_EQ(sequence_set_item(v.get(), 1, X.get()), 0) << take_error();
    EXPECT_STREQ(memory, "aXcd");
    EXPECT_EQ(sequence_set_item(v.get(), 1, XY.get()), -1);
    EXPECT_EQ(take_error(), "TypeError: right operand must be a single byte");
    EXPECT_EQ(KV_TYPE(v.get())->sequence->ass_item(v.get(), 4, X.get()), -1);
    EXPECT_EQ(take_error(), "IndexError: buffer assignment index out of range");
    EXPECT_EQ(sequence_set_item(v.get(), 0, number.get()), -1);
    EXPECT_EQ(take_error(), "TypeError: single-segment buffer object expected");

    // The memory cannot grow or shrink, so a slice takes exactly as many bytes as it covers: two
    // go into positions 2 and 3, while one byte for a two-byte slice is refused below.
    EXPECT_EQ(sequence_set_slice(v.get(), 2, 4, XY.get()), 0) << take_error();
    EXPECT_STREQ(memory, "aXXY");
    EXPECT_EQ(sequence_set_slice(v.get(), 0, 2, X.get()), -1);
    EXPECT_EQ(take_error(), "TypeError: right operand length must match slice length");
    EXPECT_EQ(sequence_set_slice(v.get(), 0, 1, number.get()), -1);
    EXPECT_EQ(take_error(), "TypeError: single-segment buffer object expected");
    /* A view assigned from itself (overlapping memory). */
    ObjRef head(buffer_new_view(nullptr, memory, 3, 1));
    // The first three bytes of "aXXY" move up by one, giving "aaXX". A plain copy from front to
    // back would read bytes it had just overwritten and end with "aaaa".
    EXPECT_EQ(KV_TYPE(v.get())->sequence->ass_slice(v.get(), 1, 4, head.get()), 0) << take_error();
    EXPECT_STREQ(memory, "aaXX");

    // A writable view can change its contents, and with them any hash, so hashing is refused.
    EXPECT_EQ(object_hash(v.get()), -1);
    EXPECT_EQ(take_error(), "TypeError: unhashable type");
    EXPECT_EQ(outcome(buffer_new_view(nullptr, memory, -1, 0)),
              "error: ValueError: size must be zero or positive");
}

TEST(Buffer, BufferSlots) {
    ObjRef s(string_from_text("hello"));
    ObjRef b(buffer_from_object(s.get(), 1, 3));
    KvBufferMethods *pb = KV_TYPE(b.get())->buffer;
    ASSERT_NE(pb, nullptr);
    EXPECT_EQ(KV_TYPE(b.get())->flags & KV_TPFLAGS_HAVE_GETCHARBUFFER, 1u);
    void *p = nullptr;
    const char *cp = nullptr;
    int n = 0;
    // The slots return the length and store a pointer into the string's own text, without copying.
    // There is a single segment, number 0, and asking for segment 1 is an error.
    EXPECT_EQ(pb->get_read_buffer(b.get(), 0, &p), 3);
    EXPECT_EQ(p, (void *)(KV_STRING_TEXT(s.get()) + 1));
    EXPECT_EQ(pb->get_char_buffer(b.get(), 0, &cp), 3);
    EXPECT_EQ(cp, KV_STRING_TEXT(s.get()) + 1);
    EXPECT_EQ(pb->get_segment_count(b.get(), &n), 1);
    EXPECT_EQ(n, 3);
    EXPECT_EQ(pb->get_read_buffer(b.get(), 1, &p), -1);
    EXPECT_EQ(take_error(), "SystemError: accessing non-existent buffer segment");
    EXPECT_EQ(pb->get_char_buffer(b.get(), 1, &cp), -1);
    EXPECT_EQ(take_error(), "SystemError: accessing non-existent buffer segment");
    EXPECT_EQ(pb->get_write_buffer(b.get(), 0, &p), -1);
    EXPECT_EQ(take_error(), "TypeError: buffer is read-only");

    char memory[3] = {1, 2, 3};
    ObjRef w(buffer_new_view(nullptr, memory, 3, 0));
    // The slot table belongs to the type, so the one fetched from b also serves w. Whether writing
    // is allowed depends on the individual view.
    EXPECT_EQ(pb->get_write_buffer(w.get(), 0, &p), 3);
    EXPECT_EQ(p, (void *)memory);
}

/* ---- opaque pointers ------------------------------------------------------- */

namespace {
// Records the last pointer a destructor received, which lets the test see that the call happened
// and with what argument.
void *destroyed = nullptr;
void record_destruction(void *p) {
    destroyed = p;
}
} // namespace

TEST(CObject, PointerAndDestructor) {
    static int payload = 5;
    KvObject *c = cobject_new(&payload, record_destruction);
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(std::string(KV_TYPE(c)->name), "KvCObject");
    EXPECT_EQ(KvCObject_AsVoidPtr(c), &payload);
    // Cleared just before the release, so that a value from an earlier call cannot satisfy the
    // check.
    destroyed = nullptr;
    KV_DECREF(c);
    EXPECT_EQ(destroyed, &payload);

    // Without a destructor the object must simply go away; calling the null pointer would crash
    // the test.
    KvObject *plain = cobject_new(&payload, nullptr);
    KV_DECREF(plain);

    ObjRef number(int_from_long(1));
    EXPECT_EQ(KvCObject_AsVoidPtr(number.get()), nullptr);
    EXPECT_EQ(take_error(), "TypeError: KvCObject_AsVoidPtr with non-C-object");
    EXPECT_EQ(KvCObject_AsVoidPtr(nullptr), nullptr);
    EXPECT_EQ(take_error(), "TypeError: KvCObject_AsVoidPtr called with null pointer");
    // With an error already pending, a null argument does not replace it: the first error
    // survives. A caller can thus pass on the result of a failed call unchecked and still report
    // the real cause.
    KvErr_RaiseText(KvExc_ValueError, "first");
    EXPECT_EQ(KvCObject_AsVoidPtr(nullptr), nullptr);
    EXPECT_EQ(take_error(), "ValueError: first");
}
