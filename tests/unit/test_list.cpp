/* Lists: the methods and their messages, slicing and slice assignment, repr
 * and print with the recursion guard, compare, the size limit, allocation
 * failures, and the sort: its results, its shortcuts, its error paths and
 * the immutable type it wears while it runs. */
#include <stdio.h>
#include <algorithm>
#include <string>
#include <vector>

#include "kv_test_env.h"
#include "objects/ref.h"

using kv::ObjRef;
using kvtest::repr;
using kvtest::take_error;

namespace {

// The result is a new reference that the caller owns: an ObjRef holds it, or KV_LIST_SET takes it
// over without a further increment.
KvObject *num(int v) {
    return int_from_long(v);
}

/* A new list of ints. */
KvObject *ints(std::initializer_list<int> values) {
    // The list is made at its final size and the slots are then filled one by one, so nothing
    // grows here. An empty initializer list gives an empty list and skips the loop.
    KvObject *l = list_new((int)values.size());
    int i = 0;
    for (int v : values)
        KV_LIST_SET(l, i++, num(v));
    return l;
}

// The increment pays for the reference that the caller gives away. Without it, dropping a list
// made by nones() would take references from None that were never added.
KvObject *new_none() {
    KV_INCREF(Kv_None);
    return Kv_None;
}

/* A list of n references to None. */
KvObject *nones(int n) {
    // The slots share one object, so even a list at the size limit costs just its array.
    KvObject *l = list_new(n);
    for (int i = 0; i < n; ++i)
        KV_LIST_SET(l, i, new_none());
    return l;
}

/* The result of an operation as its repr, or the error it raised. */
std::string outcome(KvObject *result) {
    // A null result means that an error is pending, and its text stands in for the result, such as
    // "IndexError: pop index out of range". Tables can therefore hold successes and failures in
    // one column.
    if (result == nullptr) return take_error();
    // The text is taken before the release, which may free the object. Since outcome() consumes
    // its argument, pass it new references and not borrowed ones.
    std::string r = repr(result);
    KV_DECREF(result);
    return r;
}

// For operations that return a code instead of an object: 0 is success, and another value must
// come with a pending error for take_error() to report.
std::string status(int rc) {
    return rc == 0 ? "ok" : take_error();
}

// Prints into a temporary file and reads the file back, so that object_print can be compared with
// repr. If printing fails, the text written so far is dropped and the error is returned with
// "error: " in front.
std::string printed(KvObject *o) {
    FILE *fp = tmpfile();
    int rc = object_print(o, fp, 0);
    std::string out;
    rewind(fp);
    // The character is kept in an int because EOF lies outside the range of the character values
    // that fgetc returns.
    for (int c; (c = fgetc(fp)) != EOF;)
        out += (char)c;
    fclose(fp);
    // Checked after the file is closed, so the failing path does not leak the handle.
    if (rc != 0) return "error: " + take_error();
    return out;
}

/* Calls a method the way the call machinery calls a built-in: without
 * KV_METH_VARARGS one argument is passed as itself, none as null and
 * several as their tuple.  The arguments are borrowed. */
KvObject *call(KvObject *self, const char *name, const std::vector<KvObject *> &args) {
    // An unknown name ends here with the lookup error still pending, which outcome() then shows,
    // as in "AttributeError: frob".
    ObjRef method(object_getattr(self, name));
    if (!method) return nullptr;
    ObjRef tuple(tuple_new((int)args.size()));
    for (size_t i = 0; i < args.size(); ++i) {
        // The tuple releases its items when it goes, while the caller keeps its own references, so
        // each item needs one more.
        KV_INCREF(args[i]);
        KV_TUPLE_SET(tuple.get(), (int)i, args[i]);
    }
    KvObject *arg = tuple.get();
    // With two or more arguments arg stays the tuple: insert has flags 0 and still gets the index
    // and the item as one pair. A single argument is passed bare, so a list given to remove is the
    // value to look for and not a list of arguments.
    if (!(builtin_get_flags(method.get()) & KV_METH_VARARGS)) {
        if (args.empty())
            arg = nullptr;
        else if (args.size() == 1)
            arg = args[0];
    }
    // The ObjRefs for the method and the tuple live until this call has returned, so both self and
    // arg stay valid while the built-in runs.
    return builtin_get_function(method.get())(builtin_get_self(method.get()), arg);
}

/* ---- tokens: objects that report their release ---- */

std::vector<int> released;
// While this is set, each token that is released also records the repr of this list. Set it back
// to null before the list itself goes, or the tokens it still holds would ask for the repr of a
// list being torn down.
KvObject *watched_list;
// Holds one text per token released while watched_list was set, in the order of the releases.
std::vector<std::string> watched_reprs;

// An object whose id shows in its repr, 3 giving "t3", and is noted in released when the object
// dies. A negative id makes the repr fail instead.
struct Token {
    KvObject_HEAD int id;
};

// Serves as both the good and the failing item for the list's repr and print: a null return with
// ValueError pending must travel out through the list.
KvObject *token_repr(KvObject *o) {
    int id = ((Token *)o)->id;
    if (id < 0) {
        KvErr_RaiseText(KvExc_ValueError, "no repr");
        return nullptr;
    }
    return string_from_text(("t" + std::to_string(id)).c_str());
}

// The release hook is what makes the order of releases visible. It runs in the middle of the list
// operation that dropped the token, so a repr taken there shows the state in which the list
// exposes itself to foreign code.
KvTypeObject TokenType = {KV_TYPE_HEAD.name = "token", .basic_size = sizeof(Token),
                          .dealloc =
                              [](KvObject *o) {
                                  // The id is read before kv_free gives the memory back, which
                                  // therefore has to stay the last step.
                                  released.push_back(((Token *)o)->id);
                                  if (watched_list != nullptr)
                                      watched_reprs.push_back(repr(watched_list));
                                  kv_free(o);
                              },
                          .repr = token_repr};

// Returns a new reference. Whoever drops the last one triggers the entry in released, so clear
// that vector after building the objects and before the step under test.
KvObject *token(int id) {
    auto *t = (Token *)object_new(&TokenType);
    t->id = id;
    return (KvObject *)t;
}

// The list holds the sole reference to each token, so an item that leaves the list is released at
// once and its id appears in released.
KvObject *tokens(int n) {
    KvObject *l = list_new(n);
    for (int i = 0; i < n; ++i)
        KV_LIST_SET(l, i, token(i));
    return l;
}

/* ---- probes: sortable objects that count and can disturb comparisons ---- */

struct Probe {
    // The sort order depends on this value alone.
    KvObject_HEAD int key;
    // The position at which probes() placed the object. It takes no part in comparisons, so it
    // tells equal keys apart after a sort.
    int serial;
};

// Steers and counts the comparisons of probes. It is one shared record, so the counter runs on
// across lists until it is reset.
struct ProbeControl {
    // Includes the comparison that raises and those made from inside the hook.
    long calls = 0;
    long fail_at = 0; /* the comparison that raises; 0: none */
    long hook_at = 0; /* the comparison that runs the hook first */
    void (*hook)() = nullptr;
};
// probes() resets this record, so set fail_at, hook and hook_at after the last list of probes has
// been built.
ProbeControl probe;

// Counts first, then fails, runs the hook or compares. Because the count is at least 1 by the time
// it is tested, a fail_at of 0 never matches.
int probe_compare(KvObject *a, KvObject *b) {
    ++probe.calls;
    if (probe.calls == probe.fail_at) {
        KvErr_RaiseText(KvExc_ValueError, "probe failed");
        // The same -1 is also the answer for a smaller key. The pending error alone tells the two
        // apart, so code that compares probes has to look for it.
        return -1;
    }
    // The test is for equality, so comparisons made by the hook itself count past hook_at and do
    // not start it again.
    if (probe.hook != nullptr && probe.calls == probe.hook_at) probe.hook();
    int x = ((Probe *)a)->key, y = ((Probe *)b)->key;
    // Gives -1, 0 or 1 without a subtraction that could overflow: keys 3 and 5 give 0 - 1 = -1,
    // equal keys give 0 - 0.
    return (x > y) - (x < y);
}

KvTypeObject ProbeType = {KV_TYPE_HEAD.name = "probe", .basic_size = sizeof(Probe),
                          .dealloc = [](KvObject *o) { kv_free(o); }, .compare = probe_compare};

/* A list of probes with these keys; serials number them in order. */
KvObject *probes(const std::vector<int> &keys) {
    // Positions and serials agree at the start, so after a sort the serial at a place tells where
    // that item came from.
    KvObject *l = list_new((int)keys.size());
    for (size_t i = 0; i < keys.size(); ++i) {
        auto *p = (Probe *)object_new(&ProbeType);
        p->key = keys[i];
        p->serial = (int)i;
        KV_LIST_SET(l, (int)i, (KvObject *)p);
    }
    // Starts the count for this list at zero and drops a failure or hook left by an earlier test.
    // It also means that building a second list clears what was set for the first.
    probe = ProbeControl{};
    return l;
}

// Reads the items without a type check, so the list may hold nothing but probes. No comparison is
// made and probe.calls stays as it was.
std::vector<int> keys_of(KvObject *l) {
    std::vector<int> out;
    for (int i = 0; i < KV_SIZE(l); ++i)
        out.push_back(((Probe *)KV_LIST_ITEM(l, i))->key);
    return out;
}

// In list order, like keys_of(). Two equal vectors mean that two sorts moved the same input in the
// same way, equal items included.
std::vector<int> serials_of(KvObject *l) {
    std::vector<int> out;
    for (int i = 0; i < KV_SIZE(l); ++i)
        out.push_back(((Probe *)KV_LIST_ITEM(l, i))->serial);
    return out;
}

/* Every probe of the original list exactly once. */
bool is_permutation(KvObject *l, int n) {
    // Sorting the serials of an intact list gives 0 to n - 1. A lost or doubled item breaks the
    // row: serials 2, 0, 2 sort to 0, 2, 2 and fail at place 1.
    std::vector<int> s = serials_of(l);
    std::sort(s.begin(), s.end());
    // Comes before the loop, which indexes s up to n - 1.
    if ((int)s.size() != n) return false;
    for (int i = 0; i < n; ++i)
        if (s[i] != i) return false;
    return true;
}

/* Keys in non-decreasing order, and equal keys in the order of their
 * serials (the original order). */
bool sorted_stably(KvObject *l) {
    // Checking neighbours is enough because both orders carry over from pair to pair. Lists of no
    // or one item skip the loop and count as sorted.
    for (int i = 1; i < KV_SIZE(l); ++i) {
        auto *a = (Probe *)KV_LIST_ITEM(l, i - 1);
        auto *b = (Probe *)KV_LIST_ITEM(l, i);
        // Equal keys must have rising serials: key 7 with serial 4 followed by key 7 with serial 3
        // is in order by key, yet gives false.
        if (a->key > b->key || (a->key == b->key && a->serial > b->serial)) return false;
    }
    return true;
}

// A small generator of its own keeps the keys the same on each run and with each library, so
// comparison counts and failure points can be relied on. The range must be positive.
std::vector<int> random_keys(int n, int range, unsigned seed) {
    std::vector<int> out;
    for (int i = 0; i < n; ++i) {
        // The arithmetic is unsigned, so overflow wraps around by definition instead of being
        // undefined.
        seed = seed * 1103515245u + 12345u;
        // The shift drops the low bits, which repeat after short periods in such a generator. Seed
        // 1 becomes 1103527590, shifted 4310654, so with range 10 the first key is 4. With a
        // 32-bit seed the shifted value stays below 2^24, and a larger range does not spread the
        // keys further.
        out.push_back((int)((seed >> 8) % (unsigned)range));
    }
    return out;
}

} // namespace

/* ---- methods ---- */

TEST(ListMethods, ResultsMessagesAndEffects) {
    // One row is one call on a fresh list: its result or error text, and what the list looks like
    // afterwards. The second text matters most for failing calls, which must leave the list alone.
    struct Case {
        std::vector<int> start;
        const char *name;
        std::vector<KvObject *> args; /* new references, released after the call */
        const char *result;
        const char *after;
    };
    // The answer when remove, index or count get no argument and when reverse gets one it does not
    // take.
    const char *bad_argument = "TypeError: illegal argument type for built-in operation";
    // insert clamps its index: -1 and -5 both put the item in front, and 99 puts it at the end.
    // pop counts negative indexes from the end instead: in a list of three, -3 is place 0 and -4
    // is out of range. An empty list has its own message, with or without an index.
    std::vector<Case> cases = {
        {{1, 2, 3}, "append", {num(4)}, "None", "[1, 2, 3, 4]"},
        {{}, "append", {num(7)}, "None", "[7]"},
        {{1, 2, 3},
         "append",
         {},
         "TypeError: function requires at least one argument",
         "[1, 2, 3]"},
        {{1, 2, 3}, "insert", {num(1), num(9)}, "None", "[1, 9, 2, 3]"},
        {{1, 2, 3}, "insert", {num(-5), num(9)}, "None", "[9, 1, 2, 3]"},
        {{1, 2, 3}, "insert", {num(-1), num(9)}, "None", "[9, 1, 2, 3]"},
        {{1, 2, 3}, "insert", {num(99), num(9)}, "None", "[1, 2, 3, 9]"},
        {{1, 2, 3}, "extend", {ints({4, 5})}, "None", "[1, 2, 3, 4, 5]"},
        {{1, 2, 3}, "extend", {ints({})}, "None", "[1, 2, 3]"},
        {{}, "extend", {ints({4})}, "None", "[4]"},
        {{1, 2, 3},
         "extend",
         {tuple_new(0)},
         "TypeError: list.extend() argument must be a list",
         "[1, 2, 3]"},
        {{1, 2, 3},
         "extend",
         {},
         "TypeError: function requires exactly 1 argument; 0 given",
         "[1, 2, 3]"},
        {{1, 2, 3}, "pop", {}, "3", "[1, 2]"},
        {{1, 2, 3}, "pop", {num(0)}, "1", "[2, 3]"},
        {{1, 2, 3}, "pop", {num(-3)}, "1", "[2, 3]"},
        {{1, 2, 3}, "pop", {num(3)}, "IndexError: pop index out of range", "[1, 2, 3]"},
        {{1, 2, 3}, "pop", {num(-4)}, "IndexError: pop index out of range", "[1, 2, 3]"},
        {{}, "pop", {}, "IndexError: pop from empty list", "[]"},
        {{}, "pop", {num(-1)}, "IndexError: pop from empty list", "[]"},
        {{1, 2, 1}, "remove", {num(1)}, "None", "[2, 1]"},
        {{1, 2, 3}, "remove", {num(7)}, "ValueError: list.remove(x): x not in list", "[1, 2, 3]"},
        {{1, 2, 3}, "remove", {}, bad_argument, "[1, 2, 3]"},
        {{1, 2, 3}, "index", {num(3)}, "2", "[1, 2, 3]"},
        {{1, 2, 1}, "index", {num(1)}, "0", "[1, 2, 1]"},
        {{1, 2, 3}, "index", {num(7)}, "ValueError: list.index(x): x not in list", "[1, 2, 3]"},
        {{1, 2, 3}, "index", {}, bad_argument, "[1, 2, 3]"},
        {{1, 2, 1}, "count", {num(1)}, "2", "[1, 2, 1]"},
        {{1, 2, 1}, "count", {num(7)}, "0", "[1, 2, 1]"},
        {{1, 2, 1}, "count", {}, bad_argument, "[1, 2, 1]"},
        {{1, 2, 3}, "reverse", {}, "None", "[3, 2, 1]"},
        {{1, 2, 3, 4}, "reverse", {}, "None", "[4, 3, 2, 1]"},
        {{}, "reverse", {}, "None", "[]"},
        {{1, 2, 3}, "reverse", {num(1)}, bad_argument, "[1, 2, 3]"},
        {{3, 1, 2}, "sort", {}, "None", "[1, 2, 3]"},
        {{1, 2, 3}, "frob", {}, "AttributeError: frob", "[1, 2, 3]"},
    };
    for (Case &c : cases) {
        ObjRef l(ints({}));
        for (int v : c.start) {
            ObjRef item(num(v));
            // list_append adds a reference of its own, and the ObjRef then drops the one made by
            // num().
            list_append(l.get(), item.get());
        }
        // Taken before the call, which may change the list, so that a failing row can be
        // recognised by its starting state.
        std::string before = repr(l.get());
        EXPECT_EQ(outcome(call(l.get(), c.name, c.args)), c.result) << before << "." << c.name;
        EXPECT_EQ(repr(l.get()), c.after) << before << "." << c.name;
        // call() borrows its arguments, so the references made in the table are dropped here,
        // whether the call succeeded or not.
        for (KvObject *a : c.args)
            KV_DECREF(a);
    }
}

TEST(ListMethods, TableEntriesFlagsAndDocs) {
    struct Entry {
        const char *name;
        int flags;
        const char *doc;
    };
    const Entry entries[] = {
        {"append", 0, "L.append(object) -- append object to end"},
        {"insert", 0, "L.insert(index, object) -- insert object before index"},
        {"extend", 1, "L.extend(list) -- extend list by appending list elements"},
        {"pop", 1, "L.pop([index]) -> item -- remove and return item at index (default last)"},
        {"remove", 0, "L.remove(value) -- remove first occurrence of value"},
        {"index", 0, "L.index(value) -> integer -- return index of first occurrence of value"},
        {"count", 0, "L.count(value) -> integer -- return number of occurrences of value"},
        {"reverse", 0, "L.reverse() -- reverse *IN PLACE*"},
        {"sort", 0, "L.sort([cmpfunc]) -- sort *IN PLACE*; if given, cmpfunc(x, y) -> -1, 0, 1"},
    };
    ObjRef l(ints({}));
    for (const Entry &e : entries) {
        ObjRef m(object_getattr(l.get(), e.name));
        // Stops the test on a failed lookup, because the next lines read through the pointer.
        ASSERT_TRUE(m) << e.name;
        // The bound method keeps a pointer to its table entry, which gives access to the name,
        // flags and doc string as declared.
        KvMethodDef *def = ((KvBuiltinObject *)m.get())->entry;
        EXPECT_STREQ(def->name, e.name);
        EXPECT_EQ(def->flags, e.flags) << e.name;
        EXPECT_STREQ(def->doc, e.doc);
        // Looking a method up binds it to the list it was looked up on.
        EXPECT_EQ(builtin_get_self(m.get()), l.get());
    }
    // The names come out in alphabetical order, which is not the order of the entries above.
    EXPECT_EQ(outcome(object_getattr(l.get(), "__methods__")),
              "['append', 'count', 'extend', 'index', 'insert', 'pop', 'remove', 'reverse', "
              "'sort']");
}

TEST(ListMethods, ExtendAndSliceByItself) {
    // Here the source of the items is the list that grows. The call has to work from the three
    // items present at the start, or it would read slots it has just filled or moved.
    ObjRef l(ints({1, 2, 3}));
    EXPECT_EQ(outcome(call(l.get(), "extend", {l.get()})), "None");
    EXPECT_EQ(repr(l.get()), "[1, 2, 3, 1, 2, 3]");

    struct Case {
        int lo, hi;
        const char *after;
    };
    // The value is the content before the change. For 1:2, the 1 in the middle of [0, 1, 2] gives
    // way to 0, 1, 2, which makes [0, 0, 1, 2, 2]. Replacing 0:3 by itself changes nothing.
    const Case cases[] = {
        {1, 2, "[0, 0, 1, 2, 2]"},    {0, 0, "[0, 1, 2, 0, 1, 2]"}, {0, 3, "[0, 1, 2]"},
        {3, 3, "[0, 1, 2, 0, 1, 2]"}, {0, 2, "[0, 1, 2, 2]"},
    };
    for (const Case &c : cases) {
        ObjRef m(ints({0, 1, 2}));
        EXPECT_EQ(status(list_set_slice(m.get(), c.lo, c.hi, m.get())), "ok");
        EXPECT_EQ(repr(m.get()), c.after) << c.lo << ":" << c.hi;
    }
}

TEST(ListMethods, RemoveAndIndexPassComparisonErrorsOn) {
    // A probe that fails its first comparison.
    ObjRef l(probes({1, 2, 3}));
    // Built after the list, so this call's reset comes before the loop arms the failure.
    ObjRef needle(probes({2}));
    // Borrowed from needle, which has to stay alive for as long as target is used.
    KvObject *target = KV_LIST_ITEM(needle.get(), 0);
    for (const char *name : {"remove", "index", "count"}) {
        // Goes back to zero for each method, so that fail_at 1 again hits the first comparison.
        probe.calls = 0;
        probe.fail_at = 1;
        // The error of the comparison must come through as it is. Treating the failed comparison
        // as "not equal" would end in "x not in list", or in a wrong count.
        EXPECT_EQ(outcome(call(l.get(), name, {target})), "ValueError: probe failed") << name;
        EXPECT_EQ(KV_SIZE(l.get()), 3);
    }
    probe = ProbeControl{};
    // The needle is another object than the list's own probe with key 2, so it can be found by
    // comparison alone, at place 1.
    EXPECT_EQ(outcome(call(l.get(), "index", {target})), "1");
    EXPECT_EQ(outcome(call(l.get(), "remove", {target})), "None");
    EXPECT_EQ(keys_of(l.get()), (std::vector<int>{1, 3}));
}

/* ---- items and slices ---- */

TEST(ListItems, GetSetAndMessages) {
    ObjRef l(ints({10, 11, 12}));
    // list_get_item lends its result, so the item is not released here. sequence_get_item below
    // returns a new reference, which outcome() releases.
    EXPECT_EQ(repr(list_get_item(l.get(), 2)), "12");
    EXPECT_EQ(list_get_item(l.get(), 3), nullptr);
    EXPECT_EQ(take_error(), "IndexError: list index out of range");
    // The sequence layer adds the length to a negative index: -1 + 3 = 2. Called directly,
    // list_get_item does no such thing and refuses -1, as seen further down.
    EXPECT_EQ(outcome(sequence_get_item(l.get(), -1)), "12");
    EXPECT_EQ(outcome(sequence_get_item(l.get(), 5)), "IndexError: list index out of range");

    // Every index error carries the same message object.
    KvObject *type, *first, *second, *tb;
    EXPECT_EQ(sequence_get_item(l.get(), 7), nullptr);
    // KvErr_Take hands the three parts over and clears the error. They may be null, hence the X
    // form of the release.
    KvErr_Take(&type, &first, &tb);
    KV_XDECREF(type);
    KV_XDECREF(tb);
    EXPECT_EQ(list_get_item(l.get(), -1), nullptr);
    KvErr_Take(&type, &second, &tb);
    KV_XDECREF(type);
    KV_XDECREF(tb);
    // Compares addresses, not texts. Both messages are still held at this point, so a match cannot
    // come from a freed object's memory being used again.
    EXPECT_EQ(first, second);
    KV_XDECREF(first);
    KV_XDECREF(second);

    ObjRef x(num(99));
    EXPECT_EQ(status(sequence_set_item(l.get(), 1, x.get())), "ok");
    EXPECT_EQ(status(sequence_set_item(l.get(), 3, x.get())),
              "IndexError: list assignment index out of range");
    // The list is [10, 99, 12] here, and dropping place 0 leaves two items, so index 2 is out of
    // range in the deletion that follows.
    EXPECT_EQ(status(sequence_del_item(l.get(), 0)), "ok");
    EXPECT_EQ(repr(l.get()), "[99, 12]");
    EXPECT_EQ(status(sequence_del_item(l.get(), 2)),
              "IndexError: list assignment index out of range");

    // list_set_item takes the reference over, also when it fails.
    released.clear();
    EXPECT_EQ(status(list_set_item(l.get(), 5, token(1))),
              "IndexError: list assignment index out of range");
    // The token was made in the call's argument and nobody else holds it, so its entry here shows
    // that the failing call dropped the reference.
    EXPECT_EQ(released, (std::vector<int>{1}));
    EXPECT_EQ(status(list_set_item(l.get(), 0, token(2))), "ok");
    EXPECT_EQ(repr(l.get()), "[t2, 12]");

    ObjRef t(tuple_new(0));
    // A size cannot be negative, so -1 marks the error. The functions that work on lists directly
    // check what they are given and report a wrong type, a null item or a negative size as an
    // internal error.
    EXPECT_EQ(list_size(t.get()), -1);
    EXPECT_EQ(take_error(), "SystemError: bad argument to internal function");
    EXPECT_EQ(status(list_append(t.get(), x.get())),
              "SystemError: bad argument to internal function");
    EXPECT_EQ(status(list_insert(l.get(), 0, nullptr)),
              "SystemError: bad argument to internal function");
    EXPECT_EQ(list_new(-1), nullptr);
    EXPECT_EQ(take_error(), "SystemError: bad argument to internal function");
}

TEST(ListSlices, GetSliceClampsAndCopies) {
    ObjRef l(ints({0, 1, 2, 3, 4}));
    struct Case {
        int lo, hi;
        const char *expect;
    };
    // Called directly, the bounds are clamped and not counted from the end: -5 becomes 0 and 99
    // becomes 5. An upper bound below the lower one gives an empty slice.
    const Case cases[] = {{1, 3, "[1, 2]"},     {-5, 2, "[0, 1]"}, {3, 1, "[]"},
                          {2, 99, "[2, 3, 4]"}, {7, 9, "[]"},      {0, 5, "[0, 1, 2, 3, 4]"}};
    for (const Case &c : cases) {
        ObjRef s(list_get_slice(l.get(), c.lo, c.hi));
        EXPECT_EQ(repr(s.get()), c.expect) << c.lo << ":" << c.hi;
        // Even the slice over the whole list is a new object, so changing the copy does not touch
        // the original.
        EXPECT_NE(s.get(), l.get());
    }
    // The sequence protocol counts negative bounds from the end.
    EXPECT_EQ(outcome(sequence_get_slice(l.get(), -2, 5)), "[3, 4]");
}

TEST(ListSlices, AssignmentAndDeletion) {
    struct Case {
        int lo, hi;
        std::vector<int> value; /* empty with `del` set: deletion */
        bool del;
        const char *after;
    };
    // Bounds are clamped as for reading: -3:2 removes the first two items, and 9:12 becomes the
    // end, where 9 is added. With 3:1 the upper bound is raised to the lower one, so nothing is
    // removed and 9 goes in at place 3.
    const Case cases[] = {
        {1, 3, {9}, false, "[0, 9, 3, 4]"},
        {1, 1, {7, 8}, false, "[0, 7, 8, 1, 2, 3, 4]"},
        {1, 4, {}, true, "[0, 4]"},
        {1, 4, {}, false, "[0, 4]"},
        {-3, 2, {}, false, "[2, 3, 4]"},
        {3, 1, {9}, false, "[0, 1, 2, 9, 3, 4]"},
        {9, 12, {9}, false, "[0, 1, 2, 3, 4, 9]"},
        {0, 5, {}, true, "[]"},
        {0, 5, {5, 6, 7, 8, 9, 10}, false, "[5, 6, 7, 8, 9, 10]"},
        {2, 3, {1, 2, 3}, false, "[0, 1, 1, 2, 3, 3, 4]"},
    };
    for (const Case &c : cases) {
        ObjRef l(ints({0, 1, 2, 3, 4}));
        // Stays null for a deletion. The rows 1:4 with and without del show that an empty list as
        // the value has the same effect.
        ObjRef v;
        if (!c.del) {
            v.reset(ints({}));
            for (int x : c.value) {
                ObjRef item(num(x));
                list_append(v.get(), item.get());
            }
        }
        EXPECT_EQ(status(list_set_slice(l.get(), c.lo, c.hi, v.get())), "ok");
        EXPECT_EQ(repr(l.get()), c.after) << c.lo << ":" << c.hi;
    }

    ObjRef l(ints({0, 1}));
    ObjRef t(tuple_new(0));
    EXPECT_EQ(status(list_set_slice(l.get(), 0, 1, t.get())),
              "TypeError: illegal argument type for built-in operation");
    EXPECT_EQ(status(sequence_set_slice(l.get(), 0, 1, t.get())),
              "TypeError: illegal argument type for built-in operation");
    // Neither refused assignment may have removed the item it was meant to replace.
    EXPECT_EQ(repr(l.get()), "[0, 1]");
}

TEST(ListSlices, GrowingAcrossManyStepsKeepsEveryItem) {
    ObjRef l(ints({}));
    ObjRef chunk(ints({1, 2, 3, 4, 5, 6, 7}));
    // Before a round the list holds round * 7 items, so the chunk goes into the middle: in round 3
    // at place 10 of 21. Each insertion has to move the tail as well as grow the array.
    for (int round = 0; round < 200; ++round)
        ASSERT_EQ(list_set_slice(l.get(), round * 7 / 2, round * 7 / 2, chunk.get()), 0);
    ASSERT_EQ(KV_SIZE(l.get()), 1400);
    // One chunk adds up to 28, so a lost, doubled or overwritten item would most likely show in
    // the total.
    long sum = 0;
    for (int i = 0; i < KV_SIZE(l.get()); ++i)
        sum += KV_INT_VALUE(KV_LIST_ITEM(l.get(), i));
    EXPECT_EQ(sum, 200 * 28);
    // Takes three items out per pass. 1400 leaves 2 when divided by 3, so the sizes run down to 5
    // and then 2, and the slice 1:4 is complete in each pass.
    while (KV_SIZE(l.get()) > 3)
        ASSERT_EQ(list_set_slice(l.get(), 1, 4, nullptr), 0);
    EXPECT_EQ(KV_SIZE(l.get()), 2);
}

TEST(ListSlices, ReplacedItemsAreReleasedLastFirstOnceTheListIsWhole) {
    ObjRef l(tokens(5));
    // Cleared after the tokens are made and before the slice goes, so the vector holds just what
    // this deletion releases.
    released.clear();
    watched_reprs.clear();
    watched_list = l.get();
    EXPECT_EQ(status(list_set_slice(l.get(), 1, 3, nullptr)), "ok");
    // Switched off before the test ends: the tokens still in the list are released when it is
    // destroyed, and must not ask for its repr then.
    watched_list = nullptr;
    // Places 1 and 2 are removed, and the later one is released first.
    EXPECT_EQ(released, (std::vector<int>{2, 1}));
    // Both texts already show the final list. The release of an item can run foreign code, so the
    // list must have closed the gap before the first reference is dropped.
    EXPECT_EQ(watched_reprs, (std::vector<std::string>{"[t0, t3, t4]", "[t0, t3, t4]"}));

    // The same when many items go at once and when the list empties.
    ObjRef big(tokens(40));
    released.clear();
    EXPECT_EQ(status(list_set_slice(big.get(), 0, 40, nullptr)), "ok");
    EXPECT_EQ(released.size(), 40u);
    EXPECT_EQ(released.front(), 39);
    EXPECT_EQ(released.back(), 0);
    EXPECT_EQ(repr(big.get()), "[]");
}

/* ---- text, compare, concatenation ---- */

TEST(ListText, ReprPrintAndRecursion) {
    // The table owns its lists, and the loop releases each one after its last use.
    struct Case {
        KvObject *l;
        const char *text;
    };
    KvObject *nested = ints({1});
    KvObject *inner = ints({2});
    ObjRef a(string_from_text("a"));
    list_append(inner, a.get());
    list_append(nested, inner);
    // nested holds its own reference to inner by now, so this drops the one from ints() and leaves
    // nested as the sole owner.
    KV_DECREF(inner);
    std::vector<Case> cases = {
        {ints({}), "[]"}, {ints({1, 2}), "[1, 2]"}, {nested, "[1, [2, 'a']]"}};
    for (const Case &c : cases) {
        EXPECT_EQ(repr(c.l), c.text);
        EXPECT_EQ(printed(c.l), c.text);
        KV_DECREF(c.l);
    }

    ObjRef self(ints({}));
    list_append(self.get(), self.get());
    // The outer brackets belong to the list and the "[...]" is the same list met again inside
    // itself.
    EXPECT_EQ(repr(self.get()), "[[...]]");
    EXPECT_EQ(printed(self.get()), "[[...]]");
    ObjRef pair(ints({1}));
    list_append(pair.get(), self.get());
    // The repr of pair starts with self not yet in progress, so self is opened once before its
    // inner occurrence is cut short.
    EXPECT_EQ(repr(pair.get()), "[1, [[...]]]");
    list_set_slice(self.get(), 0, 1, nullptr); // break the cycle
}

TEST(ListText, FailingItemEndsTheReprAndLeavesTheGuard) {
    ObjRef l(ints({1}));
    // The negative id makes token_repr fail after the 1 in front of it has been dealt with.
    ObjRef bad(token(-1));
    list_append(l.get(), bad.get());
    EXPECT_EQ(outcome(object_repr(l.get())), "ValueError: no repr");
    EXPECT_EQ(printed(l.get()), "error: ValueError: no repr");
    // With the failing item gone, whatever is still wrong with the text must come from state left
    // behind by the two failures.
    list_set_slice(l.get(), 1, 2, nullptr);
    // Not "[...]": the list is no longer registered as being represented.
    EXPECT_EQ(repr(l.get()), "[1]");
    EXPECT_EQ(printed(l.get()), "[1]");
}

TEST(ListCompare, FirstDifferenceElseSizeDifference) {
    struct Case {
        KvObject *a, *b;
        int expect;
    };
    KvObject *sa = ints({});
    KvObject *sc = ints({});
    ObjRef a(string_from_text("a")), c(string_from_text("c"));
    list_append(sa, a.get());
    list_append(sc, c.get());
    // The first unequal pair decides and its own result is passed on: 'a' against 'c' gives -2,
    // not -1. If one list is the start of the other, the sizes are subtracted: 3 - 1 = 2 and 0 - 3
    // = -3.
    std::vector<Case> cases = {
        {ints({1, 2}), ints({1, 3}), -1},
        {ints({1, 2, 3}), ints({1}), 2},
        {ints({}), ints({1, 2, 3}), -3},
        {ints({4, 5}), ints({4, 5}), 0},
        {sa, sc, -2},
    };
    for (const Case &k : cases) {
        EXPECT_EQ(object_compare(k.a, k.b), k.expect) << repr(k.a) << " vs " << repr(k.b);
        KV_DECREF(k.a);
        KV_DECREF(k.b);
    }
    ObjRef l(ints({}));
    // Hashing a list fails, with -1 as the mark and the error pending.
    EXPECT_EQ(object_hash(l.get()), -1);
    EXPECT_EQ(take_error(), "TypeError: unhashable type");
}

TEST(ListConcat, ConcatRepeatAndTuple) {
    ObjRef a(ints({1, 2})), b(ints({3}));
    EXPECT_EQ(outcome(sequence_concat(a.get(), b.get())), "[1, 2, 3]");
    ObjRef t(tuple_new(0));
    EXPECT_EQ(outcome(sequence_concat(a.get(), t.get())),
              "TypeError: illegal argument type for built-in operation");
    EXPECT_EQ(outcome(sequence_repeat(a.get(), 3)), "[1, 2, 1, 2, 1, 2]");
    EXPECT_EQ(outcome(sequence_repeat(a.get(), 0)), "[]");
    EXPECT_EQ(outcome(sequence_repeat(a.get(), -1)), "[]");
    // Repeating once must still copy, or a change to the result would change the original too.
    ObjRef once(sequence_repeat(a.get(), 1));
    EXPECT_NE(once.get(), a.get());
    EXPECT_EQ(repr(once.get()), "[1, 2]");

    EXPECT_EQ(outcome(list_as_tuple(a.get())), "(1, 2)");
    ObjRef empty(ints({}));
    ObjRef et(list_as_tuple(empty.get()));
    ObjRef shared(tuple_new(0));
    // The empty tuple is one shared object, so converting an empty list yields the very object
    // that tuple_new(0) returns.
    EXPECT_EQ(et.get(), shared.get());
}

/* ---- the size limit and allocation failures ---- */

TEST(ListLimit, ResultsBeyondTheLimitFailAndChangeNothing) {
    // The limit is 32767 items. A list of that size makes any growth by one item go beyond it.
    ObjRef full(nones(KV_INDEX_MAX));
    ObjRef one(nones(1));
    ObjRef x(num(5));
    struct Case {
        const char *what;
        std::string got;
    };
    // The operations run while the table is being filled, one after another on the same full list,
    // and the texts are compared afterwards. A call that wrongly succeeded would therefore also
    // disturb the later ones.
    std::vector<Case> cases;
    cases.push_back({"list_append", status(list_append(full.get(), x.get()))});
    cases.push_back({"list_insert", status(list_insert(full.get(), 0, x.get()))});
    cases.push_back({"append", outcome(call(full.get(), "append", {x.get()}))});
    cases.push_back({"insert", outcome(call(full.get(), "insert", {num(0), x.get()}))});
    cases.push_back({"extend", outcome(call(full.get(), "extend", {one.get()}))});
    cases.push_back({"slice", status(list_set_slice(full.get(), 5, 5, one.get()))});
    cases.push_back({"concat", outcome(sequence_concat(full.get(), one.get()))});
    cases.push_back({"concat", outcome(sequence_concat(one.get(), full.get()))});
    cases.push_back({"repeat", outcome(sequence_repeat(full.get(), 2))});
    cases.push_back({"repeat", outcome(sequence_repeat(one.get(), KV_INDEX_MAX + 1))});
    // A count far above the limit, where the product of size and count has to be checked before it
    // is used.
    cases.push_back({"repeat", outcome(sequence_repeat(one.get(), 1 << 30))});
    cases.push_back({"list_new", outcome(list_new(KV_INDEX_MAX + 1))});
    for (const Case &c : cases)
        EXPECT_EQ(c.got, "MemoryError") << c.what;
    EXPECT_EQ(KV_SIZE(full.get()), KV_INDEX_MAX);
    // The two ends are looked at because insert aimed at the front and append at the back. A 5 at
    // either place would mean that a refused call had stored its item.
    EXPECT_EQ(KV_LIST_ITEM(full.get(), 0), Kv_None);
    EXPECT_EQ(KV_LIST_ITEM(full.get(), KV_INDEX_MAX - 1), Kv_None);
    EXPECT_EQ(KV_SIZE(one.get()), 1);

    // Up to the limit everything works; replacing at the limit too.
    ObjRef almost(nones(KV_INDEX_MAX - 1));
    EXPECT_EQ(status(list_append(almost.get(), x.get())), "ok");
    EXPECT_EQ(KV_SIZE(almost.get()), KV_INDEX_MAX);
    // One item replaces one item, so the size stays at the limit and the assignment must be
    // accepted.
    EXPECT_EQ(status(list_set_slice(almost.get(), 0, 1, one.get())), "ok");
    EXPECT_EQ(KV_SIZE(almost.get()), KV_INDEX_MAX);
    ObjRef big(nones(32000));
    ObjRef more(nones(767));
    // 32000 + 767 = 32767, which lands exactly on the limit.
    EXPECT_EQ(outcome(call(big.get(), "extend", {more.get()})), "None");
    EXPECT_EQ(KV_SIZE(big.get()), KV_INDEX_MAX);
    ObjRef most(sequence_repeat(one.get(), KV_INDEX_MAX));
    ASSERT_TRUE(most);
    EXPECT_EQ(KV_SIZE(most.get()), KV_INDEX_MAX);
}

#ifdef KV_DEBUG_HOOKS
namespace {
// The operations in the table are plain function pointers, so their lambdas cannot capture. The
// function and its arguments reach them through these two variables instead.
KvCFunction extend_function;
// Borrowed from the tuple in the test, which outlives the calls.
KvObject *extend_args;
} // namespace

TEST(ListAllocation, FailedGrowthLeavesTheListAsItWas) {
    ObjRef x(num(42));
    ObjRef pair(ints({7, 8}));
    ObjRef some_list(ints({}));
    // The method is looked up on a helper list, but the function behind it takes self as a
    // parameter and can be run on the list under test.
    ObjRef extend(object_getattr(some_list.get(), "extend"));
    ASSERT_TRUE(extend);
    extend_function = builtin_get_function(extend.get());
    ObjRef args(tuple_new(1));
    // The tuple takes one reference over and pair keeps its own.
    KV_INCREF(pair.get());
    KV_TUPLE_SET(args.get(), 0, pair.get());
    extend_args = args.get();
    struct Case {
        const char *what;
        // Returns 0 for success and -1 for failure, so that one loop can check the four ways of
        // growing.
        int (*op)(KvObject *l, KvObject *x, KvObject *pair);
    };
    const Case cases[] = {
        {"append", [](KvObject *l, KvObject *x, KvObject *) { return list_append(l, x); }},
        {"insert", [](KvObject *l, KvObject *x, KvObject *) { return list_insert(l, 3, x); }},
        {"slice", [](KvObject *l, KvObject *, KvObject *p) { return list_set_slice(l, 2, 2, p); }},
        {"extend",
         [](KvObject *l, KvObject *, KvObject *) {
             // Bound before the failure is armed: only extend's own growth
             // may allocate.
             KvObject *r = extend_function(l, extend_args);
             if (r == nullptr) return -1;
             KV_DECREF(r);
             return 0;
         }},
    };
    for (const Case &c : cases) {
        // Ten items fill the array exactly, so growing must allocate.
        ObjRef l(ints({0, 1, 2, 3, 4, 5, 6, 7, 8, 9}));
        // Armed after the list is built and as close to the operation as possible, since the next
        // allocation of whatever kind would be the one to fail.
        kv_debug_fail_allocation = 1;
        int rc = c.op(l.get(), x.get(), pair.get());
        // Disarmed before the checks, which build texts and need to allocate again.
        kv_debug_fail_allocation = 0;
        EXPECT_EQ(rc, -1) << c.what;
        EXPECT_EQ(take_error(), "MemoryError") << c.what;
        EXPECT_EQ(repr(l.get()), "[0, 1, 2, 3, 4, 5, 6, 7, 8, 9]") << c.what;
        // The same operation now succeeds, so the failure left the list both unchanged and fit for
        // use.
        EXPECT_EQ(c.op(l.get(), x.get(), pair.get()), 0) << c.what;
    }
}

TEST(ListAllocation, GrowingWithinTheRoundedArrayAllocatesNothing) {
    // Five items get an array with room for ten, so the five appends below fit exactly.
    ObjRef l(ints({0, 1, 2, 3, 4}));
    ObjRef x(num(42));
    kv_debug_fail_allocation = 1;
    for (int i = 0; i < 5; ++i)
        EXPECT_EQ(list_append(l.get(), x.get()), 0);
    EXPECT_EQ(list_set_slice(l.get(), 0, 3, nullptr), 0);
    // The failure is still armed, which shows that neither the appends nor the shrinking asked for
    // memory. The return values alone would not tell whether a failed request had been ignored.
    EXPECT_EQ(kv_debug_fail_allocation, 1);
    kv_debug_fail_allocation = 0;
    EXPECT_EQ(repr(l.get()), "[3, 4, 42, 42, 42, 42, 42]");
}
#endif

/* ---- sorting ---- */

TEST(ListSort, SortedResultsForEveryShape) {
    struct Case {
        const char *what;
        std::vector<int> keys;
    };
    // A long sorted run with ten stray keys behind it, the shape that the sort handles by
    // inserting the tail.
    std::vector<int> ascending_tail;
    for (int i = 0; i < 990; ++i)
        ascending_tail.push_back(i);
    for (int k : {5, 990, 17, 400, 989, 0, 750, 2, 999, 123})
        ascending_tail.push_back(k);
    std::vector<int> descending;
    for (int i = 1000; i > 0; --i)
        descending.push_back(i);
    std::vector<int> sawtooth;
    for (int i = 0; i < 3000; ++i)
        sawtooth.push_back(i % 37);
    // The sizes lie on both sides of 100 items, the point below which binary insertion does the
    // whole job, and reach up to the size limit. Many equal keys, one single key and the
    // ready-made orders take the remaining paths.
    std::vector<Case> cases = {
        {"empty", {}},
        {"one", {1}},
        {"small random", random_keys(60, 10, 1)},
        {"1000 random", random_keys(1000, 1000000, 2)},
        {"1000 with many equal", random_keys(1000, 10, 3)},
        {"1000 equal", std::vector<int>(1000, 7)},
        {"ascending then 10 random", ascending_tail},
        {"descending", descending},
        {"sawtooth", sawtooth},
        {"32767 random", random_keys(KV_INDEX_MAX, 1 << 30, 4)},
        {"150 random", random_keys(150, 50, 5)},
    };
    for (const Case &c : cases) {
        ObjRef l(probes(c.keys));
        ASSERT_EQ(status(list_sort(l.get())), "ok") << c.what;
        std::vector<int> expect = c.keys;
        std::sort(expect.begin(), expect.end());
        // Compares keys alone, because the sort does not promise the order of equal items. The
        // permutation check adds that the items are the original ones and not just equal to them.
        EXPECT_EQ(keys_of(l.get()), expect) << c.what;
        EXPECT_TRUE(is_permutation(l.get(), (int)c.keys.size())) << c.what;
        // The list carries another type while it is sorted, so getting its own type back is part
        // of a finished sort.
        EXPECT_EQ(KV_TYPE(l.get()), &KvList_Type) << c.what;
    }
}

TEST(ListSort, ShortcutsAndTheOrderOfEqualItems) {
    // All equal: one pass finds no descent, nothing moves.
    ObjRef equal(probes(std::vector<int>(1000, 7)));
    ASSERT_EQ(list_sort(equal.get()), 0);
    // A list of 1000 items has 999 pairs of neighbours, and one look at each is enough.
    EXPECT_EQ(probe.calls, 999);
    EXPECT_TRUE(sorted_stably(equal.get()));

    // Descending: one comparison finds the descent, one pass the whole
    // descending run, which is reversed.
    std::vector<int> keys;
    for (int i = 1000; i > 0; --i)
        keys.push_back(i);
    ObjRef down(probes(keys));
    ASSERT_EQ(list_sort(down.get()), 0);
    // One comparison for the descent plus 999 along the run.
    EXPECT_EQ(probe.calls, 1000);

    // A non-increasing run with equal neighbours is reversed as a whole, so
    // equal items come out in reverse order.
    keys.clear();
    // Gives 59, 59, 58, 58 and so on down to 0, 0: 120 items without a rise.
    for (int k = 59; k >= 0; --k)
        keys.insert(keys.end(), {k, k});
    ObjRef pairs(probes(keys));
    ASSERT_EQ(list_sort(pairs.get()), 0);
    std::vector<int> serials = serials_of(pairs.get());
    for (int i = 0; i < 120; i += 2) {
        EXPECT_EQ(((Probe *)KV_LIST_ITEM(pairs.get(), i))->key, i / 2);
        // Reversal sends the item from place 119 - i to place i. The two zeros started at 118 and
        // 119 and end up as serials 119 and 118.
        EXPECT_EQ(serials[i], 119 - i);
        EXPECT_EQ(serials[i + 1], 118 - i);
    }

    // An ascending run followed by a short tail: binary insertion of the
    // tail, at most 10 comparisons per item, which keeps equal items in order.
    keys.clear();
    // Each key appears three times, so the tail keys meet equal items in the run and their order
    // can be checked.
    for (int i = 0; i < 990; ++i)
        keys.push_back(i / 3);
    for (int k : {5, 300, 17, 200, 329, 0, 250, 2, 329, 123})
        keys.push_back(k);
    ObjRef tail(probes(keys));
    ASSERT_EQ(list_sort(tail.get()), 0);
    // 989 comparisons inside the run and one where it ends make 990. A place among at most 1000 is
    // found in ten halvings, since 2^10 = 1024.
    EXPECT_LE(probe.calls, 990 + 10 * 10);
    EXPECT_TRUE(sorted_stably(tail.get()));

    // Fewer than 100 items: binary insertion, stable.
    ObjRef small(probes(random_keys(99, 5, 9)));
    ASSERT_EQ(list_sort(small.get()), 0);
    EXPECT_TRUE(sorted_stably(small.get()));

    // The sample is drawn from a fixed seed: the same input sorts the same
    // way, equal items included.
    std::vector<int> input = random_keys(2000, 20, 11);
    ObjRef once(probes(input));
    ASSERT_EQ(list_sort(once.get()), 0);
    // Saved now, because building the second list sets the counter back to zero.
    long first_calls = probe.calls;
    ObjRef twice(probes(input));
    ASSERT_EQ(list_sort(twice.get()), 0);
    EXPECT_EQ(serials_of(once.get()), serials_of(twice.get()));
    EXPECT_EQ(probe.calls, first_calls);
}

TEST(ListSort, FailingComparisonKeepsEveryItemAndRestoresTheType) {
    struct Case {
        std::vector<int> keys;
        long fail_at;
    };
    // The same 1000 keys fail at different points, from the first comparison to the 8000th, so
    // that the error arises in different stages of the sort.
    const Case cases[] = {
        {random_keys(50, 100, 21), 1},      {random_keys(50, 100, 21), 150},
        {random_keys(1000, 100, 22), 1},    {random_keys(1000, 100, 22), 999},
        {random_keys(1000, 100, 22), 1500}, {random_keys(1000, 100, 22), 4000},
        {random_keys(1000, 100, 22), 8000}, {random_keys(5000, 5000, 23), 30000},
    };
    for (const Case &c : cases) {
        ObjRef l(probes(c.keys));
        // Has to follow probes(), which clears it.
        probe.fail_at = c.fail_at;
        EXPECT_EQ(status(list_sort(l.get())), "ValueError: probe failed") << c.fail_at;
        // No comparison may follow the one that raised.
        EXPECT_EQ(probe.calls, c.fail_at);
        EXPECT_EQ(KV_TYPE(l.get()), &KvList_Type);
        EXPECT_EQ(KV_SIZE(l.get()), (int)c.keys.size());
        // The order after a failure is left open, but each item must be there once: one held aside
        // at that moment has to be put back.
        EXPECT_TRUE(is_permutation(l.get(), (int)c.keys.size())) << c.fail_at;
        // The list is a list again: it sorts and changes normally.
        probe = ProbeControl{};
        EXPECT_EQ(status(list_sort(l.get())), "ok");
        ObjRef extra(probes({0}));
        EXPECT_EQ(status(list_append(l.get(), KV_LIST_ITEM(extra.get(), 0))), "ok");
    }
}

namespace {

// Borrowed by the hook, which takes no parameters, from the test that is sorting the list.
KvObject *sorting_list;
std::vector<std::string> during_sort;

// Runs inside a comparison, while the list is half sorted, and notes what each attempt gives. The
// order of the entries is compared with a fixed list in the test, so a new attempt needs its entry
// there at the same position.
void try_everything_while_sorting() {
    KvObject *l = sorting_list;
    during_sort.push_back(KV_TYPE(l)->name);
    KvObject *item = KV_LIST_ITEM(l, 3);
    ObjRef x(num(1));
    during_sort.push_back(status(sequence_set_item(l, 0, x.get())));
    during_sort.push_back(status(sequence_del_item(l, 0)));
    during_sort.push_back(status(sequence_set_slice(l, 0, 1, nullptr)));
    during_sort.push_back(outcome(call(l, "append", {x.get()})));
    during_sort.push_back(outcome(call(l, "insert", {x.get(), x.get()})));
    // The item is really in the list, so the refusal cannot be mistaken for a failed search.
    during_sort.push_back(outcome(call(l, "remove", {item})));
    during_sort.push_back(outcome(call(l, "reverse", {})));
    during_sort.push_back(outcome(call(l, "sort", {})));
    // The type worn during the sort has no extend or pop, so these two fail at the lookup instead
    // of being refused.
    during_sort.push_back(outcome(call(l, "extend", {l})));
    during_sort.push_back(outcome(call(l, "pop", {})));
    // The direct functions do not take the temporary type for a list and report an internal error,
    // unlike the refusals through the sequence calls above.
    during_sort.push_back(status(list_append(l, x.get())));
    during_sort.push_back(status(list_sort(l)));
    // Reading works: length, items, index and count (which compare, so the
    // probe counter moves on; the hook runs only once).
    during_sort.push_back(std::to_string(sequence_length(l)));
    ObjRef got(sequence_get_item(l, 3));
    // Reading must give the object itself. item was taken at the start of the hook, and no sorting
    // step can run before the hook returns.
    during_sort.push_back(got.get() == item ? "same item" : "other item");
    ObjRef index(call(l, "index", {item}));
    during_sort.push_back(index && KvInt_Check(index.get()) ? "index ok" : take_error());
    ObjRef count(call(l, "count", {item}));
    during_sort.push_back(count && KvInt_Check(count.get()) ? "count ok" : take_error());
}

} // namespace

TEST(ListSort, ChangesDuringTheSortFail) {
    ObjRef l(probes(random_keys(200, 1000, 31)));
    sorting_list = l.get();
    during_sort.clear();
    probe.hook = try_everything_while_sorting;
    probe.hook_at = 10;
    // The sort succeeds although a dozen attempts failed within it. status() and outcome() took
    // each error away, so none is pending when the comparison returns.
    EXPECT_EQ(status(list_sort(l.get())), "ok");
    const std::string refused = "TypeError: a list cannot be modified while it is being sorted";
    const std::string internal = "SystemError: bad argument to internal function";
    EXPECT_EQ(during_sort,
              (std::vector<std::string>{"list (immutable, during sort)", refused, refused, refused,
                                        refused, refused, refused, refused, refused,
                                        "AttributeError: extend", "AttributeError: pop", internal,
                                        internal, "200", "same item", "index ok", "count ok"}));
    std::vector<int> keys = keys_of(l.get());
    EXPECT_TRUE(std::is_sorted(keys.begin(), keys.end()));
    EXPECT_TRUE(is_permutation(l.get(), 200));
    EXPECT_EQ(KV_TYPE(l.get()), &KvList_Type);
    // The full set of methods is back, including the two that were absent during the sort.
    EXPECT_EQ(outcome(object_getattr(l.get(), "__methods__")),
              "['append', 'count', 'extend', 'index', 'insert', 'pop', 'remove', 'reverse', "
              "'sort']");
}

/* ---- sorting with a comparison function ---- */

namespace {

/* A callable that compares two ints; what it returns is chosen per test. */
struct Comparer {
    KvObject_HEAD int mode;
};

// The modes are: reversed order, answers of odd sizes, an answer that is no int, an error at a
// chosen call, and an attempt to change the list being sorted.
enum ComparerMode { kReverse, kScaled, kString, kRaiseAt, kAppend };
long comparer_calls;
// Used by kRaiseAt alone. comparer() does not reset it, so set it before sorting in that mode.
long comparer_raise_at;
KvObject *comparer_list;
std::vector<std::string> comparer_seen;

// Counts the call, checks that it got a pair, and then answers by mode. The items are read as ints
// without a check, so sort nothing else with it.
KvObject *comparer_call(KvObject *self, KvObject *args, KvObject *) {
    ++comparer_calls;
    if (!KvTuple_Check(args) || KV_SIZE(args) != 2) {
        // Noted as well as raised, so that a test can still see it if the error is replaced on its
        // way out.
        comparer_seen.push_back("bad arguments");
        KvErr_RaiseText(KvExc_TypeError, "bad arguments");
        return nullptr;
    }
    int x = KV_INT_VALUE(KV_TUPLE_ITEM(args, 0)), y = KV_INT_VALUE(KV_TUPLE_ITEM(args, 1));
    switch (((Comparer *)self)->mode) {
    // The operands are swapped: for 1 and 2 the answer is 1, so the larger value goes first.
    case kReverse: return int_from_long((y > x) - (y < x));
    // The sort may use the sign alone. Code that tests for exactly -1 or 1 would go wrong on -1000
    // and 77.
    case kScaled: return int_from_long(x < y ? -1000 : x > y ? 77 : 0);
    case kString: return string_from_text("less");
    case kRaiseAt:
        if (comparer_calls == comparer_raise_at) {
            KvErr_RaiseText(KvExc_ValueError, "comparer failed");
            return nullptr;
        }
        return int_from_long((x > y) - (x < y));
    case kAppend:
        // One attempt is enough, and it leaves exactly one entry in comparer_seen. Taking its
        // error away lets the sort go on.
        if (comparer_calls == 1) {
            ObjRef one(num(1));
            comparer_seen.push_back(outcome(call(comparer_list, "append", {one.get()})));
        }
        return int_from_long((x > y) - (x < y));
    }
    return nullptr;
}

// The call slot is what makes the object usable as a comparison function.
KvTypeObject ComparerType = {KV_TYPE_HEAD.name = "comparer", .basic_size = sizeof(Comparer),
                             .dealloc = [](KvObject *o) { kv_free(o); }, .call = comparer_call};

// Starts the counter and the notes afresh, so make a new comparer for each sort that is to be
// checked.
ObjRef comparer(int mode) {
    auto *c = (Comparer *)object_new(&ComparerType);
    c->mode = mode;
    comparer_calls = 0;
    comparer_seen.clear();
    return ObjRef((KvObject *)c);
}

/* A list of ints with these values. */
KvObject *int_list(const std::vector<int> &values) {
    // Like ints(), but for values that are worked out at run time.
    KvObject *l = list_new((int)values.size());
    for (size_t i = 0; i < values.size(); ++i)
        KV_LIST_SET(l, (int)i, num(values[i]));
    return l;
}

// For lists of ints only, since the items are read without a check.
std::vector<int> values_of(KvObject *l) {
    std::vector<int> out;
    for (int i = 0; i < KV_SIZE(l); ++i)
        out.push_back(KV_INT_VALUE(KV_LIST_ITEM(l, i)));
    return out;
}

} // namespace

TEST(ListSortWithFunction, OrderComesFromTheFunctionBySign) {
    // 5 items are sorted by binary insertion alone, while 300 take the path for larger lists.
    for (int n : {5, 300}) {
        std::vector<int> values = random_keys(n, 1000, 41);
        ObjRef l(int_list(values));
        ObjRef reverse = comparer(kReverse);
        EXPECT_EQ(outcome(call(l.get(), "sort", {reverse.get()})), "None");
        std::vector<int> expect = values;
        // Sorting through reverse iterators leaves the vector in descending order.
        std::sort(expect.rbegin(), expect.rend());
        EXPECT_EQ(values_of(l.get()), expect) << n;
        EXPECT_TRUE(comparer_seen.empty());

        // Starts from the descending list that the first sort left, so it has to turn the whole
        // list round.
        ObjRef scaled = comparer(kScaled);
        EXPECT_EQ(outcome(call(l.get(), "sort", {scaled.get()})), "None");
        std::sort(expect.begin(), expect.end());
        EXPECT_EQ(values_of(l.get()), expect) << n;
    }
}

TEST(ListSortWithFunction, BadResultsAndErrorsKeepEveryItem) {
    struct Case {
        int mode;
        int n;
        long raise_at;
        const char *error;
    };
    const Case cases[] = {
        {kString, 10, 0, "TypeError: comparison function should return int"},
        {kString, 500, 0, "TypeError: comparison function should return int"},
        {kRaiseAt, 20, 7, "ValueError: comparer failed"},
        {kRaiseAt, 1000, 2500, "ValueError: comparer failed"},
    };
    for (const Case &c : cases) {
        std::vector<int> values = random_keys(c.n, 100000, 51);
        ObjRef l(int_list(values));
        ObjRef f = comparer(c.mode);
        comparer_raise_at = c.raise_at;
        EXPECT_EQ(outcome(call(l.get(), "sort", {f.get()})), c.error) << c.n;
        EXPECT_EQ(KV_TYPE(l.get()), &KvList_Type);
        std::vector<int> got = values_of(l.get());
        // Where a failed sort stops is not fixed, so both sides are sorted before they are
        // compared: the values must be the same, in whatever order.
        std::sort(got.begin(), got.end());
        std::sort(values.begin(), values.end());
        EXPECT_EQ(got, values) << c.n;
    }
}

TEST(ListSortWithFunction, AppendFromTheFunctionFails) {
    ObjRef l(int_list({3, 1, 2}));
    // Borrowed, and set before the sort because the function reads it in its first call.
    comparer_list = l.get();
    ObjRef f = comparer(kAppend);
    EXPECT_EQ(outcome(call(l.get(), "sort", {f.get()})), "None");
    EXPECT_EQ(comparer_seen, (std::vector<std::string>{
                                 "TypeError: a list cannot be modified while it is being sorted"}));
    // The refused append left no extra 1 behind, and the sort still finished.
    EXPECT_EQ(values_of(l.get()), (std::vector<int>{1, 2, 3}));
}

/* ---- releasing ---- */

TEST(ListRelease, DeeplyNestedContainersAreFreedWithoutExhaustingTheStack) {
    // Lists alone, and lists and tuples taking turns.
    for (bool with_tuples : {false, true}) {
        released.clear();
        KvObject *inner = ints({});
        // The token sits at the very bottom, so its release shows that the whole chain above it
        // has been taken apart.
        KvObject *bottom = token(1);
        list_append(inner, bottom);
        // From here on the innermost list is the token's sole owner, and inner is the sole
        // reference to that list.
        KV_DECREF(bottom);
        // Freeing 200000 levels with a nested call for each would be likely to overflow an
        // ordinary stack, so the release has to work in another way.
        for (int i = 0; i < 200000; ++i) {
            KvObject *outer = ints({});
            KvObject *wrapped = inner;
            if (with_tuples && i % 2 == 1) {
                wrapped = tuple_new(1);
                // The tuple takes over the reference held by inner, which is why wrapped alone is
                // released below.
                KV_TUPLE_SET(wrapped, 0, inner);
            }
            list_append(outer, wrapped);
            // outer has its own reference by now. Dropping this one leaves each container with a
            // single owner, so one release at the top reaches the bottom.
            KV_DECREF(wrapped);
            inner = outer;
        }
        KV_DECREF(inner);
        // Release is complete when the last reference has been dropped: nothing may be left
        // waiting for a later call.
        EXPECT_EQ(released, (std::vector<int>{1})) << with_tuples;
    }
}
