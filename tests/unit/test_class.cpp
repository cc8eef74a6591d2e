/* Classes and instances as far as no Kavra function needs to run: creation
 * and its checks, lookup order, special attributes, reprs, hashing rules and
 * the two-operand routine's fallbacks. */
#include <string>

#include "kv_test_env.h"
#include "objects/ref.h"

using kv::ObjRef;
using kvtest::repr;
using kvtest::take_error;

namespace {

// Fills the dictionary before calling KvClass_New, because the class is built on it. A null module
// leaves __module__ out, which ReprAndStr relies on, and null bases give a class without bases. If
// creation is refused, the returned ObjRef is empty and the error stays pending.
ObjRef make_class(const char *name, KvObject *bases = nullptr, const char *module = "m") {
    ObjRef dict(dict_new());
    if (module != nullptr) {
        ObjRef m(string_from_text(module));
        dict_set_item_string(dict.get(), "__module__", m.get());
    }
    ObjRef n(string_from_text(name));
    return ObjRef(KvClass_New(bases, dict.get(), n.get()));
}

// ASSERT_EQ leaves only this helper when it fails, so the calling test runs on after a failed
// store; take_error() is evaluated only then and puts the reason in the message.
void set_attr(KvObject *o, const char *name, KvObject *v) {
    ASSERT_EQ(object_setattr(o, name, v), 0) << take_error();
}

// Gives the repr of a found value or the error text of a failed lookup, so one string comparison
// covers both outcomes. Strings come back quoted ('from A'), which keeps them apart from messages
// such as AttributeError: missing.
std::string attr(KvObject *o, const char *name) {
    KvObject *v = object_getattr(o, name);
    if (v == nullptr) return take_error();
    std::string r = repr(v);
    KV_DECREF(v);
    return r;
}

} // namespace

// Each refused call has one wrong argument beside two that are accepted, so the message shows
// which check fired.
TEST(Class, CreationChecks) {
    ObjRef dict(dict_new()), name(string_from_text("K")), number(int_from_long(1));
    EXPECT_EQ(KvClass_New(nullptr, dict.get(), number.get()), nullptr);
    EXPECT_EQ(take_error(), "SystemError: KvClass_New: name must be a string");
    EXPECT_EQ(KvClass_New(nullptr, number.get(), name.get()), nullptr);
    EXPECT_EQ(take_error(), "SystemError: KvClass_New: dict must be a dictionary");
    EXPECT_EQ(KvClass_New(number.get(), dict.get(), name.get()), nullptr);
    EXPECT_EQ(take_error(), "SystemError: KvClass_New: bases must be a tuple");
    ObjRef bad_bases(Kv_BuildValue("(i)", 1));
    EXPECT_EQ(KvClass_New(bad_bases.get(), dict.get(), name.get()), nullptr);
    EXPECT_EQ(take_error(), "SystemError: KvClass_New: base must be a class");
    ObjRef k(KvClass_New(nullptr, dict.get(), name.get()));
    ASSERT_TRUE(k);
    EXPECT_EQ(attr(k.get(), "__doc__"), "None");
    EXPECT_EQ(attr(k.get(), "__bases__"), "()");
    EXPECT_EQ(attr(k.get(), "__name__"), "'K'");
}

TEST(Class, LookupIsDepthFirstLeftToRight) {
    ObjRef a = make_class("A");
    ObjRef b1_bases(Kv_BuildValue("(O)", a.get()));
    ObjRef b1 = make_class("B1", b1_bases.get());
    ObjRef b2 = make_class("B2");
    ObjRef from_a(string_from_text("from A")), from_b2(string_from_text("from B2"));
    // x is set on A and B2 only, after B1 was built on A, so B1 has to find it through its live
    // base. Searching C, B1, A, B2 meets A first and gives 'from A'; a search level by level would
    // meet B2 first.
    set_attr(a.get(), "x", from_a.get());
    set_attr(b2.get(), "x", from_b2.get());
    ObjRef c_bases(Kv_BuildValue("(OO)", b1.get(), b2.get()));
    ObjRef c = make_class("C", c_bases.get());
    EXPECT_EQ(attr(c.get(), "x"), "'from A'");
    EXPECT_EQ(attr(c.get(), "missing"), "AttributeError: missing");
    EXPECT_TRUE(KvClass_Derives(c.get(), a.get()));
    EXPECT_FALSE(KvClass_Derives(a.get(), c.get()));
}

TEST(Class, SpecialAttributeStores) {
    ObjRef a = make_class("A");
    ObjRef b_bases(Kv_BuildValue("(O)", a.get()));
    ObjRef b = make_class("B", b_bases.get());
    // B already derives from A, so B among A's bases would make a lookup run A, B, A without end;
    // A as its own base is the shortest such loop.
    ObjRef cycle(Kv_BuildValue("(O)", b.get()));
    EXPECT_EQ(object_setattr(a.get(), "__bases__", cycle.get()), -1);
    EXPECT_EQ(take_error(), "TypeError: a __bases__ item causes an inheritance cycle");
    ObjRef self_cycle(Kv_BuildValue("(O)", a.get()));
    EXPECT_EQ(object_setattr(a.get(), "__bases__", self_cycle.get()), -1);
    EXPECT_EQ(take_error(), "TypeError: a __bases__ item causes an inheritance cycle");
    ObjRef number(int_from_long(1));
    EXPECT_EQ(object_setattr(a.get(), "__bases__", number.get()), -1);
    EXPECT_EQ(take_error(), "TypeError: __bases__ must be a tuple object");
    EXPECT_EQ(object_setattr(a.get(), "__dict__", number.get()), -1);
    EXPECT_EQ(take_error(), "TypeError: __dict__ must be a dictionary object");
    // The explicit length keeps the zero byte; text read up to its terminator would give just a.
    ObjRef nul_name(string_from_size("a\0b", 3));
    EXPECT_EQ(object_setattr(a.get(), "__name__", nul_name.get()), -1);
    EXPECT_EQ(take_error(), "TypeError: __name__ must not contain null bytes");
    EXPECT_EQ(object_setattr(a.get(), "nothing", nullptr), -1);
    EXPECT_EQ(take_error(), "AttributeError: delete non-existing class attribute");
}

TEST(Class, ReprAndStr) {
    ObjRef k = make_class("K");
    char expected[100];
    snprintf(expected, sizeof expected, "<class m.K at %lx>", (unsigned long)k.get());
    EXPECT_EQ(repr(k.get()), expected);
    ObjRef s(object_str(k.get()));
    EXPECT_EQ(kvtest::text(s.get()), "m.K");
    // Without __module__ the repr puts ? in its place, while str drops the module part and the
    // dot.
    ObjRef loose = make_class("L", nullptr, nullptr);
    snprintf(expected, sizeof expected, "<class ?.L at %lx>", (unsigned long)loose.get());
    EXPECT_EQ(repr(loose.get()), expected);
    ObjRef ls(object_str(loose.get()));
    EXPECT_EQ(kvtest::text(ls.get()), "L");
}

TEST(Instance, CreationAndAttributes) {
    ObjRef k = make_class("K");
    ObjRef one(Kv_BuildValue("(i)", 1));
    EXPECT_EQ(KvInstance_Create(k.get(), one.get(), nullptr), nullptr);
    EXPECT_EQ(take_error(), "TypeError: this constructor takes no arguments");
    ObjRef inst(KvInstance_Create(k.get(), nullptr, nullptr));
    ASSERT_TRUE(inst);
    char expected[100];
    snprintf(expected, sizeof expected, "<m.K instance at %lx>", (unsigned long)inst.get());
    EXPECT_EQ(repr(inst.get()), expected);
    ObjRef seven(int_from_long(7));
    set_attr(inst.get(), "x", seven.get());
    EXPECT_EQ(attr(inst.get(), "x"), "7");
    EXPECT_EQ(attr(inst.get(), "__dict__"), "{'x': 7}");
    EXPECT_EQ(attr(inst.get(), "y"), "AttributeError: y");
    EXPECT_EQ(object_setattr(inst.get(), "y", nullptr), -1);
    EXPECT_EQ(take_error(), "AttributeError: delete non-existing instance attribute");
    EXPECT_EQ(object_setattr(inst.get(), "__class__", seven.get()), -1);
    EXPECT_EQ(take_error(), "TypeError: __class__ must be set to a class");
    /* A value stored in the class is found through the instance. */
    set_attr(k.get(), "z", seven.get());
    EXPECT_EQ(attr(inst.get(), "z"), "7");
}

TEST(Instance, HashAndTruthWithoutMethods) {
    ObjRef k = make_class("K");
    ObjRef inst(KvInstance_Create(k.get(), nullptr, nullptr));
    EXPECT_EQ(object_hash(inst.get()), kv_hash_pointer(inst.get()));
    EXPECT_EQ(object_is_true(inst.get()), 1);
    // The int is not called: its presence as __cmp__ without a __hash__ is enough to stop hashing
    // by address, since instances that compare equal must hash alike. -1 is the error result.
    ObjRef marker(int_from_long(0));
    set_attr(k.get(), "__cmp__", marker.get());
    EXPECT_EQ(object_hash(inst.get()), -1);
    EXPECT_EQ(take_error(), "TypeError: unhashable instance");
}

TEST(Instance, BinaryOperatorsWithoutMethods) {
    ObjRef k = make_class("K");
    ObjRef a(KvInstance_Create(k.get(), nullptr, nullptr));
    ObjRef b(KvInstance_Create(k.get(), nullptr, nullptr));
    EXPECT_EQ(number_add(a.get(), b.get()), nullptr);
    EXPECT_EQ(take_error(), "TypeError: __add__ nor __radd__ defined for these operands");
    // With no __cmp__ to call, two distinct instances are ordered by address, so the result is -1
    // or 1 and the expected sign is worked out from the pointers at run time.
    EXPECT_EQ(object_compare(a.get(), b.get()), a.get() < b.get() ? -1 : 1);
    EXPECT_EQ(object_compare(a.get(), a.get()), 0);
    ObjRef one(int_from_long(1));
    // An instance on the right alone is enough to bring in the fallback, although the left operand
    // is a plain int.
    EXPECT_EQ(number_subtract(one.get(), a.get()), nullptr);
    EXPECT_EQ(take_error(), "TypeError: __sub__ nor __rsub__ defined for these operands");
}
