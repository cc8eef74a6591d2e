/* Dictionaries: slot order after inserts and deletes, growth points, dummy
 * reuse, identity hits, comparisons that change the table, methods and
 * their messages, KeyError values, the repr guard and compare.
 *
 * Most cases use probe keys: objects whose hash is chosen by the test and
 * whose compare counts its calls, so the slot of every key can be worked
 * out from the probe sequence by hand. */
#include <stdio.h>
#include <string>
#include <vector>

#include "kv_test_env.h"
#include "objects/ref.h"

using kv::ObjRef;
using kvtest::repr;
using kvtest::take_error;

namespace {

/* A key with a chosen hash; two probe keys are equal when their ids are.
 * A key may also be told to change a dictionary or to fail while it is
 * being compared. */
enum class Action { None, Clear, Grow, Raise };

struct ProbeKey {
    KvObject_HEAD int id;
    KvHash hash;
    Action action;
    KvObject *target; /* borrowed: the dictionary the action works on */
};

int compare_calls = 0;
int grow_counter = 1000;

KvObject *new_probe(int id, KvHash hash, Action action = Action::None, KvObject *target = nullptr);

int probe_compare(KvObject *a, KvObject *b) {
    compare_calls++;
    auto *pa = (ProbeKey *)a;
    auto *pb = (ProbeKey *)b;
    for (ProbeKey *p : {pa, pb}) {
        switch (p->action) {
        case Action::None: break;
        case Action::Clear: dict_clear(p->target); break;
        case Action::Grow:
            /* Enough new keys to rebuild the table at least once. */
            for (int i = 0; i < 20; i++) {
                ObjRef k(new_probe(grow_counter, grow_counter));
                grow_counter++;
                dict_set_item(p->target, k.get(), Kv_None);
            }
            break;
        case Action::Raise: KvErr_RaiseText(KvExc_ValueError, "compare failed"); return -1;
        }
    }
    return pa->id < pb->id ? -1 : pa->id > pb->id ? 1 : 0;
}

KvHash probe_hash(KvObject *o) {
    return ((ProbeKey *)o)->hash;
}

KvObject *probe_repr(KvObject *o) {
    return string_from_text(("k" + std::to_string(((ProbeKey *)o)->id)).c_str());
}

KvTypeObject ProbeType = {KV_TYPE_HEAD .name = "probe",
                          .basic_size = sizeof(ProbeKey),
                          .dealloc = [](KvObject *o) { kv_free(o); },
                          .compare = probe_compare,
                          .repr = probe_repr,
                          .hash = probe_hash};

KvObject *new_probe(int id, KvHash hash, Action action, KvObject *target) {
    auto *p = KV_NEW(ProbeKey, &ProbeType);
    p->id = id;
    p->hash = hash;
    p->action = action;
    p->target = target;
    return (KvObject *)p;
}

/* A probe key whose hash is its id, like an int. */
ObjRef key(int id) {
    return ObjRef(new_probe(id, id));
}

/* Hashing always fails. */
KvTypeObject BadHashType = {KV_TYPE_HEAD .name = "badhash", .basic_size = sizeof(KvObject),
                            .dealloc = [](KvObject *o) { kv_free(o); },
                            .hash = [](KvObject *) -> KvHash {
                                KvErr_RaiseText(KvExc_TypeError, "no hash today");
                                return -1;
                            }};

/* Has compare and no hash: unhashable. */
KvTypeObject UnhashableType = {KV_TYPE_HEAD .name = "unhashable", .basic_size = sizeof(KvObject),
                               .dealloc = [](KvObject *o) { kv_free(o); },
                               .compare = [](KvObject *, KvObject *) { return 0; }};

KvDictObject *D(const ObjRef &d) {
    return (KvDictObject *)d.get();
}

void set(const ObjRef &d, int id) {
    ObjRef k = key(id);
    ASSERT_EQ(dict_set_item(d.get(), k.get(), Kv_None), 0) << take_error();
}

void del(const ObjRef &d, int id) {
    ObjRef k = key(id);
    ASSERT_EQ(dict_del_item(d.get(), k.get()), 0) << take_error();
}

bool has(const ObjRef &d, int id) {
    ObjRef k = key(id);
    return dict_get_item(d.get(), k.get()) != nullptr;
}

/* The ids of the probe keys in slot order, through dict_next. */
std::vector<int> order(const ObjRef &d) {
    std::vector<int> ids;
    int pos = 0;
    KvObject *k;
    while (dict_next(d.get(), &pos, &k, nullptr))
        ids.push_back(((ProbeKey *)k)->id);
    return ids;
}

/* The ids of a list of probe keys. */
std::vector<int> ids_of_list(KvObject *list) {
    std::vector<int> ids;
    for (int i = 0; i < list_size(list); i++)
        ids.push_back(((ProbeKey *)KV_LIST_ITEM(list, i))->id);
    return ids;
}

std::string printed(KvObject *o) {
    FILE *fp = tmpfile();
    int status = object_print(o, fp, 0);
    std::string out;
    rewind(fp);
    for (int c; (c = fgetc(fp)) != EOF;)
        out += (char)c;
    fclose(fp);
    if (status != 0) return "error: " + take_error();
    return out;
}

/* Calls a dictionary method with the given arguments (a new tuple), the way
 * the call machinery hands them to a built-in method: with flag bit 1 the
 * tuple itself; without it null for no argument, the single argument
 * itself, or the tuple for several. */
ObjRef call(const ObjRef &d, const char *name, KvObject *args) {
    ObjRef method(object_getattr(d.get(), name));
    ObjRef arg_tuple(args);
    if (!method) return ObjRef();
    EXPECT_TRUE(KvBuiltin_Check(method.get()));
    EXPECT_EQ(builtin_get_self(method.get()), d.get());
    KvObject *passed = arg_tuple.get();
    if ((builtin_get_flags(method.get()) & KV_METH_VARARGS) == 0) {
        int n = tuple_size(passed);
        passed = n == 0 ? nullptr : n == 1 ? KV_TUPLE_ITEM(passed, 0) : passed;
    }
    return ObjRef(builtin_get_function(method.get())(d.get(), passed));
}

KvObject *args0() {
    return tuple_new(0);
}
KvObject *args1(KvObject *a) {
    KvObject *t = tuple_new(1);
    KV_INCREF(a);
    KV_TUPLE_SET(t, 0, a);
    return t;
}
KvObject *args2(KvObject *a, KvObject *b) {
    KvObject *t = tuple_new(2);
    KV_INCREF(a);
    KV_INCREF(b);
    KV_TUPLE_SET(t, 0, a);
    KV_TUPLE_SET(t, 1, b);
    return t;
}

} // namespace

TEST(Dict, NewDictionaryHasNoTableAndGrowsAtTheDefinedPoints) {
    ObjRef d(dict_new());
    ASSERT_TRUE(d);
    EXPECT_EQ(D(d)->size, 0);
    EXPECT_EQ(D(d)->table, nullptr);
    /* Size after the n-th store of a new key: the table is rebuilt before a
     * store when fill * 3 >= size * 2, to the smallest size above used * 2. */
    const struct {
        int n, size;
    } cases[] = {{1, 4},  {2, 4},   {3, 4},   {4, 8},   {5, 8},  {6, 8},
                 {7, 16}, {11, 16}, {12, 32}, {22, 32}, {23, 64}};
    int n = 0;
    for (const auto &c : cases) {
        while (n < c.n)
            set(d, 100 + n++);
        EXPECT_EQ(D(d)->size, c.size) << "after " << c.n << " keys";
        EXPECT_EQ(D(d)->used, c.n);
        EXPECT_EQ(D(d)->fill, c.n);
    }
}

TEST(Dict, SlotOrderFollowsTheProbeSequenceThroughInsertsAndDeletes) {
    ObjRef d(dict_new());
    /* Each step, then the keys in slot order.  Hashes are the ids; a key's
     * first slot is ~h & mask, its increment (h ^ h >> 3) & mask (0 -> mask),
     * doubled and reduced by the polynomial (7 for 4 slots, 11 for 8, 19 for
     * 16). */
    struct Step {
        char op;
        int id;
        std::vector<int> expected;
        int size, fill, used;
    };
    const std::vector<Step> steps = {
        /* 4 slots: 1 -> 2, 2 -> 1, 3 -> 0. */
        {'+', 1, {1}, 4, 1, 1},
        {'+', 2, {2, 1}, 4, 2, 2},
        {'+', 3, {3, 2, 1}, 4, 3, 3},
        /* Rebuilt to 8 in old slot order: 3 -> 4, 2 -> 5, 1 -> 6; then 4 -> 3. */
        {'+', 4, {4, 3, 2, 1}, 8, 4, 4},
        /* 9 starts at 6 (taken), increment 0 -> 7: 5, then 5: 3, then 1: 7. */
        {'+', 9, {4, 3, 2, 1, 9}, 8, 5, 5},
        /* Slot 6 becomes a dummy. */
        {'-', 1, {4, 3, 2, 9}, 8, 5, 4},
        /* 25 starts at the dummy in 6, increment 2: slot 0 is empty, so the
         * dummy is reused. */
        {'+', 25, {4, 3, 2, 25, 9}, 8, 5, 5},
        {'-', 2, {4, 3, 25, 9}, 8, 5, 4},
        {'-', 4, {3, 25, 9}, 8, 5, 3},
        {'-', 9, {3, 25}, 8, 5, 2},
        /* 9 again: 6 (25), dummies at 5, 3 and 7, then 0 is empty: the first
         * dummy of the chain, 5, is taken. */
        {'+', 9, {3, 9, 25}, 8, 5, 3},
        /* 5 -> 2; fill 5 does not yet trigger a rebuild. */
        {'+', 5, {5, 3, 9, 25}, 8, 6, 4},
        /* fill 6: rebuilt for 8 entries to 16 slots, in old slot order:
         * 5 -> 10, 3 -> 12, 9 -> 6, 25 -> 6 (taken), increment 10 -> 0;
         * then 6 -> 9.  The dummies are gone. */
        {'+', 6, {25, 9, 6, 5, 3}, 16, 5, 5},
    };
    for (const Step &s : steps) {
        if (s.op == '+')
            set(d, s.id);
        else
            del(d, s.id);
        SCOPED_TRACE(std::string(1, s.op) + std::to_string(s.id));
        EXPECT_EQ(order(d), s.expected);
        EXPECT_EQ(D(d)->size, s.size);
        EXPECT_EQ(D(d)->fill, s.fill);
        EXPECT_EQ(D(d)->used, s.used);
        for (int id : s.expected)
            EXPECT_TRUE(has(d, id)) << id;
    }
    /* A key whose chain crosses dummies is still found; deleted keys are not. */
    EXPECT_FALSE(has(d, 1));
    EXPECT_FALSE(has(d, 2));
}

TEST(Dict, KeysValuesItemsAndNextAgreeOnSlotOrder) {
    ObjRef d(dict_new());
    for (int id : {1, 2, 3, 4, 9}) {
        ObjRef k = key(id);
        ObjRef v(new_probe(id * 10, id * 10));
        ASSERT_EQ(dict_set_item(d.get(), k.get(), v.get()), 0);
    }
    const std::vector<int> expected = {4, 3, 2, 1, 9};
    EXPECT_EQ(order(d), expected);
    ObjRef keys(dict_keys(d.get())), values(dict_values(d.get())), items(dict_items(d.get()));
    ASSERT_TRUE(keys && values && items);
    EXPECT_EQ(ids_of_list(keys.get()), expected);
    std::vector<int> tens;
    for (int id : expected)
        tens.push_back(id * 10);
    EXPECT_EQ(ids_of_list(values.get()), tens);
    ASSERT_EQ(list_size(items.get()), 5);
    for (int i = 0; i < 5; i++) {
        KvObject *pair = KV_LIST_ITEM(items.get(), i);
        ASSERT_TRUE(KvTuple_Check(pair));
        ASSERT_EQ(KV_SIZE(pair), 2);
        EXPECT_EQ(KV_TUPLE_ITEM(pair, 0), KV_LIST_ITEM(keys.get(), i));
        EXPECT_EQ(KV_TUPLE_ITEM(pair, 1), KV_LIST_ITEM(values.get(), i));
    }
}

TEST(Dict, LookupsCompareOnlyEqualHashesAndNeverTheKeyItself) {
    ObjRef d(dict_new());
    /* In 4 slots: x (hash 1) takes slot 2; a (hash 5) starts at 2 too, steps
     * by 1 to slot 3; b (hash 5) passes 2 and 3, steps by 2 to slot 0. */
    ObjRef x(new_probe(9, 1)), a(new_probe(1, 5)), b(new_probe(2, 5));
    for (KvObject *k : {x.get(), a.get(), b.get()})
        ASSERT_EQ(dict_set_item(d.get(), k, k), 0);
    EXPECT_EQ(order(d), (std::vector<int>{2, 9, 1}));
    ObjRef a_twin(new_probe(1, 5)), b_twin(new_probe(2, 5)), absent(new_probe(4, 5));
    const struct {
        KvObject *probe;
        KvObject *found;
        int compares;
    } cases[] = {
        {x.get(), x.get(), 0},      /* first slot, by identity */
        {a.get(), a.get(), 0},      /* x has another hash; a by identity */
        {b.get(), b.get(), 1},      /* a compared, b by identity */
        {a_twin.get(), a.get(), 1}, /* equal but not identical */
        {b_twin.get(), b.get(), 2}, {absent.get(), nullptr, 2}, /* a, b, then slot 1 is empty */
    };
    for (const auto &t : cases) {
        compare_calls = 0;
        EXPECT_EQ(dict_get_item(d.get(), t.probe), t.found);
        EXPECT_EQ(compare_calls, t.compares) << ((ProbeKey *)t.probe)->id;
    }
}

TEST(Dict, InternedStringKeysHitByIdentityAndEqualStringsStillMatch) {
    ObjRef d(dict_new());
    ASSERT_EQ(dict_set_item_string(d.get(), "spam", Kv_None), 0);
    ObjRef interned(string_intern_from_text("spam"));
    int pos = 0;
    KvObject *stored;
    ASSERT_TRUE(dict_next(d.get(), &pos, &stored, nullptr));
    /* The set form interns its key. */
    EXPECT_EQ(stored, interned.get());
    EXPECT_EQ(dict_get_item(d.get(), interned.get()), Kv_None);
    /* A fresh, uninterned string of the same value is found by comparing. */
    ObjRef fresh(string_from_text("spam"));
    ASSERT_NE(fresh.get(), interned.get());
    EXPECT_EQ(dict_get_item(d.get(), fresh.get()), Kv_None);
    EXPECT_EQ(dict_get_item_string(d.get(), "spam"), Kv_None);
    EXPECT_EQ(dict_get_item_string(d.get(), "spa"), nullptr);
    /* Storing a string that has an interned twin stores the twin. */
    ObjRef eggs(string_intern_from_text("eggs"));
    ObjRef other(string_from_text("eggs"));
    KvObject *canonical = other.new_ref();
    KvString_InternInPlace(&canonical);
    ASSERT_EQ(canonical, eggs.get());
    KV_DECREF(canonical);
    ASSERT_NE(other.get(), eggs.get());
    ObjRef one(int_from_long(1));
    ASSERT_EQ(dict_set_item(d.get(), other.get(), one.get()), 0);
    pos = 0;
    bool stored_twin = false;
    while (dict_next(d.get(), &pos, &stored, nullptr))
        stored_twin |= stored == eggs.get();
    EXPECT_TRUE(stored_twin);
    EXPECT_EQ(dict_get_item(d.get(), eggs.get()), one.get());
    ASSERT_EQ(dict_del_item_string(d.get(), "spam"), 0);
    EXPECT_EQ(dict_get_item(d.get(), interned.get()), nullptr);
    EXPECT_EQ(dict_size(d.get()), 1);
}

TEST(Dict, EqualKeyReplacesTheValueAndKeepsTheFirstKey) {
    ObjRef d(dict_new());
    ObjRef first = key(7), second = key(7);
    ObjRef v1(new_probe(100, 100)), v2(new_probe(200, 200));
    ASSERT_EQ(dict_set_item(d.get(), first.get(), v1.get()), 0);
    KvRefCount second_count = second->refcount, v1_count = v1->refcount;
    ASSERT_EQ(dict_set_item(d.get(), second.get(), v2.get()), 0);
    EXPECT_EQ(dict_size(d.get()), 1);
    int pos = 0;
    KvObject *k, *v;
    ASSERT_TRUE(dict_next(d.get(), &pos, &k, &v));
    EXPECT_EQ(k, first.get());
    EXPECT_EQ(v, v2.get());
    EXPECT_EQ(second->refcount, second_count); /* the second key is not kept */
    EXPECT_EQ(v1->refcount, v1_count - 1);     /* the old value is released */
    EXPECT_FALSE(dict_next(d.get(), &pos, &k, &v));
}

TEST(Dict, ReferencesAreReleasedByDeleteClearAndDealloc) {
    ObjRef k = key(1), v(new_probe(2, 2));
    KvRefCount k0 = k->refcount, v0 = v->refcount;
    {
        ObjRef d(dict_new());
        ASSERT_EQ(dict_set_item(d.get(), k.get(), v.get()), 0);
        EXPECT_EQ(k->refcount, k0 + 1);
        EXPECT_EQ(v->refcount, v0 + 1);
        ASSERT_EQ(dict_del_item(d.get(), k.get()), 0);
        EXPECT_EQ(k->refcount, k0);
        EXPECT_EQ(v->refcount, v0);
        ASSERT_EQ(dict_set_item(d.get(), k.get(), v.get()), 0);
        dict_clear(d.get());
        EXPECT_EQ(k->refcount, k0);
        EXPECT_EQ(D(d)->size, 0);
        EXPECT_EQ(D(d)->table, nullptr);
        EXPECT_EQ(dict_get_item(d.get(), k.get()), nullptr);
        ASSERT_EQ(dict_set_item(d.get(), k.get(), v.get()), 0);
    }
    EXPECT_EQ(k->refcount, k0);
    EXPECT_EQ(v->refcount, v0);
}

TEST(Dict, MissingKeyRaisesKeyErrorWithTheKeyAsValue) {
    ObjRef d(dict_new());
    ObjRef k = key(3);
    KvMappingMethods *m = KvDict_Type.mapping;
    ASSERT_NE(m, nullptr);
    auto expect_key_error = [&](const char *what) {
        KvObject *type, *value, *tb;
        KvErr_Take(&type, &value, &tb);
        EXPECT_EQ(type, KvExc_KeyError) << what;
        EXPECT_EQ(value, k.get()) << what;
        KV_XDECREF(type);
        KV_XDECREF(value);
        KV_XDECREF(tb);
    };
    EXPECT_EQ(m->subscript(d.get(), k.get()), nullptr); /* no table yet */
    expect_key_error("subscript, no table");
    EXPECT_EQ(dict_del_item(d.get(), k.get()), -1);
    expect_key_error("delete, no table");
    set(d, 4);
    EXPECT_EQ(m->subscript(d.get(), k.get()), nullptr);
    expect_key_error("subscript");
    EXPECT_EQ(m->ass_subscript(d.get(), k.get(), nullptr), -1);
    expect_key_error("delete by subscript");
    ObjRef four = key(4);
    ObjRef v(m->subscript(d.get(), four.get()));
    EXPECT_EQ(v.get(), Kv_None);
    EXPECT_EQ(m->length(d.get()), 1);
    EXPECT_EQ(m->ass_subscript(d.get(), four.get(), nullptr), 0);
    EXPECT_EQ(m->length(d.get()), 0);
    /* The string forms report the key string. */
    EXPECT_EQ(dict_del_item_string(d.get(), "nope"), -1);
    EXPECT_EQ(take_error(), "KeyError: nope");
}

TEST(Dict, HashFailures) {
    ObjRef d(dict_new());
    set(d, 1);
    ObjRef bad(object_new(&BadHashType)), unhashable(object_new(&UnhashableType));
    EXPECT_EQ(dict_set_item(d.get(), bad.get(), Kv_None), -1);
    EXPECT_EQ(take_error(), "TypeError: no hash today");
    EXPECT_EQ(dict_del_item(d.get(), bad.get()), -1);
    EXPECT_EQ(take_error(), "TypeError: no hash today");
    EXPECT_EQ(KvDict_Type.mapping->subscript(d.get(), bad.get()), nullptr);
    EXPECT_EQ(take_error(), "TypeError: no hash today");
    EXPECT_EQ(dict_set_item(d.get(), unhashable.get(), Kv_None), -1);
    EXPECT_EQ(take_error(), "TypeError: unhashable type");
    /* dict_get_item never leaves an error. */
    EXPECT_EQ(dict_get_item(d.get(), bad.get()), nullptr);
    EXPECT_EQ(take_error(), "");
    EXPECT_EQ(dict_size(d.get()), 1);
}

TEST(Dict, ComparisonsThatChangeOrFailDuringLookupKeepTheTableSound) {
    /* Each case: a dictionary of probe keys with one hash, then a store and
     * a lookup of a colliding key whose compare does something to it. */
    for (Action action : {Action::Clear, Action::Grow, Action::Raise}) {
        SCOPED_TRACE((int)action);
        ObjRef d(dict_new());
        for (int id = 1; id <= 3; id++) {
            ObjRef k(new_probe(id, 42));
            ASSERT_EQ(dict_set_item(d.get(), k.get(), k.get()), 0);
        }
        ObjRef odd(new_probe(50, 42, action, d.get()));
        int rc = dict_set_item(d.get(), odd.get(), Kv_None);
        KvErr_Discard(); /* errors inside compare are not examined */
        EXPECT_EQ(rc, 0);
        EXPECT_EQ(dict_get_item(d.get(), odd.get()), Kv_None);
        KvErr_Discard();
        ObjRef other(new_probe(51, 42, action, d.get()));
        dict_get_item(d.get(), other.get());
        KvErr_Discard();
        /* Calm the keys, then check that the table is consistent: every live
         * entry is found and the counts agree. */
        ((ProbeKey *)odd.get())->action = Action::None;
        ((ProbeKey *)other.get())->action = Action::None;
        int pos = 0, live = 0;
        KvObject *k;
        while (dict_next(d.get(), &pos, &k, nullptr)) {
            live++;
            EXPECT_NE(dict_get_item(d.get(), k), nullptr);
            KvErr_Discard();
        }
        EXPECT_EQ(live, dict_size(d.get()));
        EXPECT_TRUE(D(d)->size == 0 || D(d)->fill < D(d)->size);
    }
}

TEST(Dict, ReprAndPrintWithTheRecursionGuard) {
    ObjRef d(dict_new());
    EXPECT_EQ(repr(d.get()), "{}");
    EXPECT_EQ(printed(d.get()), "{}");
    for (int id : {1, 2, 3}) {
        ObjRef k = key(id), v(new_probe(id * 10, id));
        ASSERT_EQ(dict_set_item(d.get(), k.get(), v.get()), 0);
    }
    EXPECT_EQ(repr(d.get()), "{k3: k30, k2: k20, k1: k10}");
    EXPECT_EQ(printed(d.get()), "{k3: k30, k2: k20, k1: k10}");
    ObjRef self_dict(dict_new());
    ObjRef one = key(1);
    ASSERT_EQ(dict_set_item(self_dict.get(), one.get(), self_dict.get()), 0);
    EXPECT_EQ(repr(self_dict.get()), "{k1: {...}}");
    EXPECT_EQ(printed(self_dict.get()), "{k1: {...}}");
    /* The guard is left again: a second repr gives the same text. */
    EXPECT_EQ(repr(self_dict.get()), "{k1: {...}}");
    ObjRef strings(dict_new());
    ObjRef value(string_from_text("it's"));
    ASSERT_EQ(dict_set_item_string(strings.get(), "a", value.get()), 0);
    EXPECT_EQ(repr(strings.get()), "{'a': \"it's\"}");
    dict_clear(self_dict.get()); /* break the cycle */
}

TEST(Dict, CompareByCountThenSmallestDifferingKey) {
    auto make = [](std::vector<std::pair<int, int>> entries) {
        ObjRef d(dict_new());
        for (auto [k, v] : entries) {
            ObjRef kk = key(k), vv = key(v);
            dict_set_item(d.get(), kk.get(), vv.get());
        }
        return d;
    };
    const struct {
        std::vector<std::pair<int, int>> a, b;
        int expected;
    } cases[] = {
        {{{1, 2}}, {{1, 3}}, -1}, /* same key, smaller value */
        {{{1, 3}}, {{1, 2}}, 1},
        {{{1, 2}}, {{1, 2}, {3, 4}}, -1}, /* fewer entries */
        {{{1, 2}, {3, 4}}, {{1, 2}}, 1},
        {{{1, 2}, {3, 4}}, {{3, 4}, {1, 2}}, 0}, /* equal contents */
        {{}, {}, 0},
        {{{1, 9}, {2, 9}}, {{1, 9}, {3, 0}}, -1}, /* smallest differing keys 2 < 3 */
        {{{5, 1}, {2, 8}}, {{5, 0}, {2, 9}}, -1}, /* differing keys 2 and 2: values 8 < 9 */
    };
    for (const auto &c : cases) {
        ObjRef a = make(c.a), b = make(c.b);
        EXPECT_EQ(object_compare(a.get(), b.get()), c.expected)
            << repr(a.get()) << " vs " << repr(b.get());
    }
}

TEST(Dict, MethodsAndTheirMessages) {
    ObjRef d(dict_new());
    ObjRef one(int_from_long(1)), two(int_from_long(2)), three(int_from_long(3));
    ASSERT_EQ(dict_set_item(d.get(), one.get(), two.get()), 0);
    ObjRef list(list_new(0));
    const struct {
        const char *method;
        KvObject *args;
        std::string result; /* repr of the result, or the error */
    } cases[] = {
        {"has_key", args1(one.get()), "1"},
        {"has_key", args1(two.get()), "0"},
        {"has_key", args0(), "TypeError: function requires at least one argument"},
        {"has_key", args1(list.get()), "TypeError: unhashable type"},
        {"keys", args0(), "[1]"},
        {"keys", args1(one.get()), "TypeError: function requires no arguments"},
        {"values", args0(), "[2]"},
        {"items", args0(), "[(1, 2)]"},
        {"items", args2(one.get(), two.get()), "TypeError: function requires no arguments"},
        {"get", args1(one.get()), "2"},
        {"get", args1(three.get()), "None"},
        {"get", args2(three.get(), one.get()), "1"},
        {"get", args0(), "TypeError: function requires at least 1 argument; 0 given"},
        {"get", args1(list.get()), "TypeError: unhashable type"},
        {"update", args1(one.get()), "TypeError: dictionary, int"},
        {"update", args0(), "TypeError: function requires at least one argument"},
        {"copy", args1(one.get()), "TypeError: function requires no arguments"},
        {"clear", args1(one.get()), "TypeError: function requires no arguments"},
        {"nosuch", args0(), "AttributeError: nosuch"},
    };
    for (const auto &c : cases) {
        ObjRef r = call(d, c.method, c.args);
        std::string got = r ? repr(r.get()) : take_error();
        EXPECT_EQ(got, c.result) << c.method;
    }
    {
        ObjRef t(tuple_new(3));
        for (int i = 0; i < 3; i++) {
            KV_INCREF(one.get());
            KV_TUPLE_SET(t.get(), i, one.get());
        }
        ObjRef r = call(d, "get", t.release());
        EXPECT_FALSE(r);
        EXPECT_EQ(take_error(), "TypeError: function requires at most 2 arguments; 3 given");
    }
    EXPECT_EQ(dict_size(d.get()), 1);
}

TEST(Dict, UpdateCopyAndClear) {
    ObjRef a(dict_new()), b(dict_new());
    set(a, 1);
    set(b, 3);
    set(b, 2);
    /* (fill 1 + 2) * 3 >= 4 * 2: a is rebuilt for (1 + 2) * 3 / 2 = 4 entries,
     * so 8 slots: 1 -> 6, then b's entries in its slot order, 3 -> 4, 2 -> 5. */
    ObjRef r = call(a, "update", args1(b.get()));
    ASSERT_TRUE(r) << take_error();
    EXPECT_EQ(r.get(), Kv_None);
    EXPECT_EQ(D(a)->size, 8);
    EXPECT_EQ(order(a), (std::vector<int>{3, 2, 1}));
    EXPECT_EQ(order(b), (std::vector<int>{3, 2}));
    /* Updating with itself changes nothing. */
    r = call(a, "update", args1(a.get()));
    ASSERT_TRUE(r);
    EXPECT_EQ(order(a), (std::vector<int>{3, 2, 1}));
    EXPECT_EQ(D(a)->size, 8);

    /* copy: rebuilt for used * 3 / 2 first.  Source {2, 1, 5} in 4 slots
     * (2 -> 1, 1 -> 2, 5 -> 2 taken, increment 1 -> 3); the copy gets 8
     * slots (above 4): 2 -> 5, 1 -> 6, 5 -> 2. */
    ObjRef src(dict_new());
    for (int id : {1, 5, 2})
        set(src, id);
    EXPECT_EQ(order(src), (std::vector<int>{2, 1, 5}));
    ObjRef cp = call(src, "copy", args0());
    ASSERT_TRUE(cp) << take_error();
    ASSERT_TRUE(KvDict_Check(cp.get()));
    EXPECT_EQ(D(cp)->size, 8);
    EXPECT_EQ(order(cp), (std::vector<int>{5, 2, 1}));
    EXPECT_EQ(object_compare(cp.get(), src.get()), 0);
    del(cp, 5);
    EXPECT_TRUE(has(src, 5)); /* independent */
    ObjRef empty(dict_new());
    ObjRef empty_copy = call(empty, "copy", args0());
    ASSERT_TRUE(empty_copy);
    EXPECT_EQ(D(empty_copy)->size, 0);

    r = call(src, "clear", args0());
    ASSERT_TRUE(r);
    EXPECT_EQ(r.get(), Kv_None);
    EXPECT_EQ(dict_size(src.get()), 0);
    EXPECT_EQ(D(src)->table, nullptr);
}

TEST(Dict, NonDictionaryArguments) {
    ObjRef list(list_new(0)), k = key(1);
    EXPECT_EQ(dict_set_item(list.get(), k.get(), Kv_None), -1);
    EXPECT_EQ(take_error(), "SystemError: bad argument to internal function");
    EXPECT_EQ(dict_del_item(list.get(), k.get()), -1);
    EXPECT_EQ(take_error(), "SystemError: bad argument to internal function");
    EXPECT_EQ(dict_size(list.get()), -1);
    EXPECT_EQ(take_error(), "SystemError: bad argument to internal function");
    EXPECT_EQ(dict_keys(list.get()), nullptr);
    EXPECT_EQ(take_error(), "SystemError: bad argument to internal function");
    /* The quiet ones. */
    EXPECT_EQ(dict_get_item(list.get(), k.get()), nullptr);
    int pos = 0;
    KvObject *kk, *vv;
    EXPECT_EQ(dict_next(list.get(), &pos, &kk, &vv), 0);
    EXPECT_EQ(take_error(), "");
}

#ifdef KV_DEBUG_HOOKS
TEST(Dict, FailedGrowthStoresInTheOldTableWhileAnEmptySlotIsLeft) {
    ObjRef d(dict_new());
    for (int id = 1; id <= 6; id++)
        set(d, id); /* 8 slots, fill 6 */
    ASSERT_EQ(D(d)->size, 8);
    auto store_failing_growth = [&](int id) {
        ObjRef k = key(id);
        kv_debug_fail_allocation = 1; /* the rebuild's table */
        int rc = dict_set_item(d.get(), k.get(), Kv_None);
        kv_debug_fail_allocation = 0;
        return rc;
    };
    /* A new key takes one of the two empty slots left. */
    EXPECT_EQ(store_failing_growth(7), 0);
    EXPECT_EQ(take_error(), "");
    EXPECT_EQ(D(d)->size, 8);
    EXPECT_EQ(D(d)->fill, 7);
    /* Replacing a value needs no slot. */
    EXPECT_EQ(store_failing_growth(3), 0);
    /* The last empty slot is never taken: lookups of absent keys must end. */
    EXPECT_EQ(store_failing_growth(8), -1);
    EXPECT_EQ(take_error(), "MemoryError");
    EXPECT_EQ(dict_size(d.get()), 7);
    EXPECT_FALSE(has(d, 8));
    EXPECT_FALSE(has(d, 9)); /* probes every slot up to the empty one */
    /* With memory back, the store grows the table. */
    set(d, 8);
    EXPECT_EQ(D(d)->size, 16);
    EXPECT_EQ(dict_size(d.get()), 8);
}
#endif

TEST(Dict, AtMostIndexMaxEntries) {
    ObjRef d(dict_new());
    for (int id = 0; id < KV_INDEX_MAX; id++)
        set(d, id);
    ASSERT_EQ(dict_size(d.get()), KV_INDEX_MAX);
    ObjRef extra = key(KV_INDEX_MAX);
    EXPECT_EQ(dict_set_item(d.get(), extra.get(), Kv_None), -1);
    EXPECT_EQ(take_error(), "MemoryError");
    EXPECT_EQ(dict_size(d.get()), KV_INDEX_MAX);
    /* Replacing a value is still fine; after a delete there is room again. */
    set(d, 5);
    del(d, 5);
    EXPECT_EQ(dict_set_item(d.get(), extra.get(), Kv_None), 0);
    /* An update that would pass the limit copies nothing. */
    ObjRef small(dict_new());
    set(small, 5);
    set(small, KV_INDEX_MAX + 1);
    set(small, 7); /* already in d */
    ObjRef r = call(d, "update", args1(small.get()));
    EXPECT_FALSE(r);
    EXPECT_EQ(take_error(), "MemoryError");
    EXPECT_FALSE(has(d, 5));
    EXPECT_FALSE(has(d, KV_INDEX_MAX + 1));
    EXPECT_EQ(dict_size(d.get()), KV_INDEX_MAX);
    ObjRef keys(dict_keys(d.get()));
    ASSERT_TRUE(keys);
    EXPECT_EQ(list_size(keys.get()), KV_INDEX_MAX);
}

TEST(Dict, IntAndFloatKeysAndTheLiteralExamples) {
    ObjRef one(int_from_long(1)), one_f(float_from_double(1.0)), two(int_from_long(2)),
        three(int_from_long(3)), four(int_from_long(4));
    /* 1 and 1.0 are one key: the value is replaced, the first key kept. */
    ObjRef d(dict_new());
    ASSERT_EQ(dict_set_item(d.get(), one.get(), two.get()), 0);
    ASSERT_EQ(dict_set_item(d.get(), one_f.get(), three.get()), 0);
    EXPECT_EQ(repr(d.get()), "{1: 3}");
    EXPECT_EQ(dict_get_item(d.get(), one_f.get()), three.get());
    /* Int keys hash to their value: 1, 2, 3 fill slots 2, 1, 0 of 4. */
    ObjRef e(dict_new());
    for (KvObject *k : {one.get(), two.get(), three.get()})
        ASSERT_EQ(dict_set_item(e.get(), k, k), 0);
    EXPECT_EQ(repr(e.get()), "{3: 3, 2: 2, 1: 1}");
    ASSERT_EQ(dict_set_item(e.get(), four.get(), four.get()), 0);
    EXPECT_EQ(repr(e.get()), "{4: 4, 3: 3, 2: 2, 1: 1}");

    ObjRef a(dict_new()), b(dict_new()), c(dict_new());
    dict_set_item(a.get(), one.get(), two.get());   /* {1: 2} */
    dict_set_item(b.get(), one.get(), three.get()); /* {1: 3} */
    dict_set_item(c.get(), one.get(), two.get());   /* {1: 2, 3: 4} */
    dict_set_item(c.get(), three.get(), four.get());
    EXPECT_EQ(object_compare(a.get(), b.get()), -1);
    EXPECT_EQ(object_compare(a.get(), c.get()), -1);
    ObjRef a2(dict_new());
    dict_set_item(a2.get(), one_f.get(), two.get());
    EXPECT_EQ(object_compare(a.get(), a2.get()), 0);

    ObjRef self_dict(dict_new());
    ASSERT_EQ(dict_set_item(self_dict.get(), one.get(), self_dict.get()), 0);
    EXPECT_EQ(repr(self_dict.get()), "{1: {...}}");
    dict_clear(self_dict.get());
}
