/* The generic object operations: compare of unlike types, hash, truth,
 * attributes, printing, callability, the type of type records and the repr
 * recursion guard. */
#include <stdio.h>
#include <string>

#include "kv_test_env.h"
#include "objects/ref.h"

using kv::ObjRef;
using kvtest::repr;
using kvtest::take_error;

namespace {

/* A bare type with no slots at all: compares and hashes by address. */
KvTypeObject BareType = {KV_TYPE_HEAD .name = "bare", .basic_size = sizeof(KvObject),
                         .dealloc = [](KvObject *o) { kv_free(o); }};

/* Has compare but no hash: unhashable. */
KvTypeObject ComparableType = {KV_TYPE_HEAD .name = "comparable", .basic_size = sizeof(KvObject),
                               .dealloc = [](KvObject *o) { kv_free(o); },
                               .compare = [](KvObject *, KvObject *) { return 0; }};

/* Only repr and str: printing picks one by the raw flag. */
KvTypeObject ReprStrType = {KV_TYPE_HEAD .name = "reprstr", .basic_size = sizeof(KvObject),
                            .dealloc = [](KvObject *o) { kv_free(o); },
                            .repr = [](KvObject *) { return string_from_text("R"); },
                            .str = [](KvObject *) { return string_from_text("S"); }};

// The repr slot hands back an int instead of a string, so object_print has to fail with
// "TypeError: repr not string" rather than write 3.
KvTypeObject BadReprType = {KV_TYPE_HEAD .name = "badrepr", .basic_size = sizeof(KvObject),
                            .dealloc = [](KvObject *o) { kv_free(o); },
                            .repr = [](KvObject *) { return int_from_long(3); }};

KvObject *getattr_x(KvObject *, const char *name) {
    if (std::string(name) == "x") return int_from_long(1);
    KvErr_RaiseText(KvExc_AttributeError, name);
    return nullptr;
}

// Has getattr but no setattr. That pair picks the message "object has read-only attributes", while
// BareType, with neither slot, gets "attribute-less object".
KvTypeObject ReadOnlyType = {KV_TYPE_HEAD .name = "readonly", .basic_size = sizeof(KvObject),
                             .dealloc = [](KvObject *o) { kv_free(o); }, .getattr = getattr_x};

ObjRef make(KvTypeObject *t) { return ObjRef(object_new(t)); }

// Prints to a temporary file and reads the text back. On a nonzero status the result is "error: "
// plus the pending error, and whatever had been printed is dropped.
std::string printed(KvObject *o, int flags) {
    FILE *fp = tmpfile();
    int status = object_print(o, fp, flags);
    std::string out;
    // Needed between writing and reading one stream: it flushes the output and goes back to the
    // start. Without it the loop would begin at the end of the text.
    rewind(fp);
    for (int c; (c = fgetc(fp)) != EOF;) out += (char)c;
    fclose(fp);
    if (status != 0) return "error: " + take_error();
    return out;
}

} // namespace

TEST(ObjectCompare, UnlikeTypesOrderByNameWithNumbersFirst) {
    ObjRef one(int_from_long(1)), text(string_from_text("a")), list(list_new(0)),
        tuple(tuple_new(0)), dict(dict_new());
    EXPECT_EQ(object_compare(one.get(), text.get()), -1);
    EXPECT_EQ(object_compare(text.get(), one.get()), 1);
    EXPECT_EQ(object_compare(list.get(), tuple.get()), -1);
    EXPECT_EQ(object_compare(dict.get(), list.get()), -1);
    EXPECT_EQ(object_compare(tuple.get(), text.get()), 1);
}

TEST(ObjectCompare, MixedNumbersCoerce) {
    ObjRef one(int_from_long(1)), one_float(float_from_double(1.0)),
        two_float(float_from_double(2.5));
    // Equal across types: the int 1 is coerced and the values are compared, not the type names.
    EXPECT_EQ(object_compare(one.get(), one_float.get()), 0);
    EXPECT_LT(object_compare(one.get(), two_float.get()), 0);
    EXPECT_GT(object_compare(two_float.get(), one.get()), 0);
}

TEST(ObjectCompare, WithoutCompareSlotByAddress) {
    ObjRef a = make(&BareType), b = make(&BareType);
    int ab = object_compare(a.get(), b.get());
    int ba = object_compare(b.get(), a.get());
    EXPECT_NE(ab, 0);
    EXPECT_EQ(ab, -ba);
    EXPECT_EQ(ab, a.get() < b.get() ? -1 : 1);
    EXPECT_EQ(object_compare(a.get(), a.get()), 0);
}

TEST(ObjectCompare, NullOperandIsInternalError) {
    ObjRef a(int_from_long(1));
    // -1 is also the normal answer for "less than", so the pending error is what marks this as a
    // failure.
    EXPECT_EQ(object_compare(a.get(), nullptr), -1);
    EXPECT_EQ(take_error(), "SystemError: bad argument to internal function");
}

TEST(ObjectHash, SlotsAndFallbacks) {
    ObjRef list(list_new(0));
    EXPECT_EQ(object_hash(list.get()), -1);
    EXPECT_EQ(take_error(), "TypeError: unhashable type");
    // Its compare calls two different objects equal, so a hash by address would give equal objects
    // different hashes. The hash is refused instead.
    ObjRef comparable = make(&ComparableType);
    EXPECT_EQ(object_hash(comparable.get()), -1);
    EXPECT_EQ(take_error(), "TypeError: unhashable type");
    ObjRef a = make(&BareType);
    EXPECT_EQ(object_hash(a.get()), object_hash(a.get()));
    // -1 is the failure value of object_hash, so a hash made from the address has to avoid it.
    EXPECT_NE(object_hash(a.get()), -1);
    EXPECT_EQ(take_error(), "");
}

TEST(ObjectTruth, Table) {
    ObjRef zero(int_from_long(0)), seven(int_from_long(7)), empty(string_from_text("")),
        dict(dict_new()), list(list_new(0)), bare = make(&BareType);
    for (int i = 0; i < 3; i++) list_append(list.get(), seven.get());
    // The entries borrow their objects from the ObjRefs above. None, zero and the empty containers
    // are false; an object whose type has no slots to ask counts as true.
    struct {
        KvObject *o;
        int truth;
    } cases[] = {{Kv_None, 0},    {zero.get(), 0}, {empty.get(), 0},
                 {dict.get(), 0}, {list.get(), 1}, {seven.get(), 1},
                 {bare.get(), 1}};
    for (auto &c : cases) {
        EXPECT_EQ(object_is_true(c.o), c.truth) << repr(c.o);
        EXPECT_EQ(object_not(c.o), !c.truth) << repr(c.o);
    }
}

TEST(ObjectAttributes, MessagesWithoutSlots) {
    ObjRef bare = make(&BareType);
    EXPECT_EQ(object_getattr(bare.get(), "spam"), nullptr);
    EXPECT_EQ(take_error(), "AttributeError: 'bare' object has no attribute 'spam'");
    EXPECT_EQ(object_setattr(bare.get(), "spam", Kv_None), -1);
    EXPECT_EQ(take_error(), "TypeError: attribute-less object (assign or del)");
    ObjRef ro = make(&ReadOnlyType);
    EXPECT_EQ(object_setattr(ro.get(), "x", Kv_None), -1);
    EXPECT_EQ(take_error(), "TypeError: object has read-only attributes");
    EXPECT_EQ(object_hasattr(ro.get(), "x"), 1);
    // getattr_x raises AttributeError for "y". object_hasattr turns that into 0 and clears it, as
    // the empty take_error below shows.
    EXPECT_EQ(object_hasattr(ro.get(), "y"), 0);
    EXPECT_EQ(take_error(), "");
}

TEST(ObjectPrint, FallbacksAndRawMode) {
    ObjRef rs = make(&ReprStrType);
    EXPECT_EQ(printed(rs.get(), 0), "R");
    EXPECT_EQ(printed(rs.get(), KV_PRINT_RAW), "S");
    EXPECT_EQ(printed(nullptr, 0), "<nil>");
    ObjRef bad = make(&BadReprType);
    EXPECT_EQ(printed(bad.get(), 0), "error: TypeError: repr not string");
    ObjRef bare = make(&BareType);
    // 64 bytes are enough: 16 characters of text, up to 16 hex digits of a 64-bit address, the ">"
    // and the terminator make 34.
    char expected[64];
    snprintf(expected, sizeof expected, "<bare object at %lx>", (unsigned long)bare.get());
    EXPECT_EQ(printed(bare.get(), 0), expected);
    EXPECT_EQ(repr(bare.get()), expected);
    EXPECT_EQ(repr(nullptr), "<NULL>");
    EXPECT_EQ(repr(Kv_None), "None");
}

TEST(ObjectStr, StringsAreReturnedThemselves) {
    ObjRef s(string_from_text("abc"));
    // The same object comes back with a reference of its own, which t releases apart from the one
    // s holds.
    ObjRef t(object_str(s.get()));
    EXPECT_EQ(t.get(), s.get());
    ObjRef rs = make(&ReprStrType);
    EXPECT_EQ(kvtest::text(ObjRef(object_str(rs.get())).get()), "S");
}

TEST(TypeRecords, AttributesAndRepr) {
    EXPECT_EQ(repr((KvObject *)&KvInt_Type), "<type 'int'>");
    EXPECT_EQ(repr((KvObject *)&KvType_Type), "<type 'type'>");
    EXPECT_EQ(KV_TYPE(&KvType_Type), &KvType_Type);
    ObjRef members(object_getattr((KvObject *)&KvString_Type, "__members__"));
    EXPECT_EQ(repr(members.get()), "['__doc__', '__name__']");
    ObjRef name(object_getattr((KvObject *)&KvList_Type, "__name__"));
    EXPECT_EQ(kvtest::text(name.get()), "list");
    ObjRef doc(object_getattr((KvObject *)&KvType_Type, "__doc__"));
    EXPECT_EQ(kvtest::text(doc.get()), "Define the behavior of a particular type of object.");
    // Type records answer attribute lookups themselves, so the message is the bare name and not
    // the longer "object has no attribute" text that BareType gets.
    EXPECT_EQ(object_getattr((KvObject *)&KvInt_Type, "spam"), nullptr);
    EXPECT_EQ(take_error(), "AttributeError: spam");
    /* Type records have neither compare nor hash: identity. */
    EXPECT_NE(object_compare((KvObject *)&KvInt_Type, (KvObject *)&KvList_Type), 0);
    EXPECT_EQ(object_hash((KvObject *)&KvInt_Type), object_hash((KvObject *)&KvInt_Type));
}

TEST(ObjectCallable, BuiltInKinds) {
    ObjRef one(int_from_long(1));
    EXPECT_EQ(object_callable(one.get()), 0);
    EXPECT_EQ(object_callable(nullptr), 0);
}

TEST(ReprGuard, EnterTwiceLeaveOnce) {
    ObjRef list(list_new(0));
    EXPECT_EQ(repr_enter(list.get()), 0);
    // The second enter finds the list already noted and returns 1 without adding it again. One
    // leave is therefore enough to make the next enter return 0.
    EXPECT_EQ(repr_enter(list.get()), 1);
    repr_leave(list.get());
    EXPECT_EQ(repr_enter(list.get()), 0);
    repr_leave(list.get());
    // Leaving an object that is no longer noted is harmless and sets no error.
    repr_leave(list.get());
    EXPECT_EQ(take_error(), "");
}

TEST(Coercion, SameTypeAndNoCoercion) {
    ObjRef a(int_from_long(1)), b(int_from_long(2)), s(string_from_text("x"));
    KvObject *v = a.get(), *w = b.get();
    ASSERT_EQ(number_coerce(&v, &w), 0);
    EXPECT_EQ(v, a.get());
    // A return of 0 leaves both pointers with new references, even when the objects are unchanged,
    // so the caller has to release them.
    KV_DECREF(v);
    KV_DECREF(w);
    v = a.get();
    w = s.get();
    // 1 means that no coercion exists. The pointers gain no references, so nothing is released
    // before number_coerce_or_fail turns the same case into -1 with a TypeError.
    EXPECT_EQ(number_coerce(&v, &w), 1);
    EXPECT_EQ(number_coerce_or_fail(&v, &w), -1);
    EXPECT_EQ(take_error(), "TypeError: number coercion failed");
    /* The float's coerce runs whichever side it is on. */
    ObjRef f(float_from_double(0.5));
    v = a.get();
    w = f.get();
    ASSERT_EQ(number_coerce(&v, &w), 0);
    EXPECT_TRUE(KvFloat_Check(v));
    EXPECT_TRUE(KvFloat_Check(w));
    KV_DECREF(v);
    KV_DECREF(w);
}

TEST(Dealloc, DeeplyNestedDictionariesAndListsAreFreed) {
    /* 200000 levels would exhaust the native stack if each release recursed
     * into the next. */
    KvObject *outer = dict_new();
    for (int i = 0; i < 200000; i++) {
        // Even steps make a list and odd ones a dictionary, so the release has to pass from one
        // kind of dealloc to the other and back. The last i is 199999, which makes the outermost
        // object a dictionary.
        KvObject *holder = (i % 2) ? dict_new() : list_new(0);
        if (KvDict_Check(holder))
            dict_set_item_string(holder, "x", outer);
        else
            list_append(holder, outer);
        // The holder has its own reference to outer by now. Dropping ours leaves the chain owned
        // by its outermost object alone, so the one release after the loop frees the whole of it.
        KV_DECREF(outer);
        outer = holder;
    }
    KV_DECREF(outer);
    EXPECT_EQ(take_error(), "");
}
