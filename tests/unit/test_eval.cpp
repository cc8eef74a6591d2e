/* The evaluation loop on hand-assembled code: each instruction family, the
 * unwinding of blocks for exceptions, return, break and continue, the
 * instruction-stream check, unknown opcodes, the recursion limit, tracing,
 * the periodic check and the statement instructions. */
#include <pthread.h>

#include "kv_asm.h"

using kv::ObjRef;
using kvtest::Asm;
using kvtest::EvalTest;
using kvtest::repr;
using kvtest::take_error;

namespace kvtest {

// Checks the evaluation loop by assembling small programs with Asm, running them and comparing the
// text of the result or of the exception. The Eval fixture supplies the usual path: eval lets a
// callback emit instructions, appends a return and passes the built code to run, while define
// stores assembled functions for later programs to call. Programs in one test share the module
// namespace, so names stored by one are visible to the next. The helper below runs a callback on a
// thread with a 1 GiB stack and waits for it, which the recursion tests need.
void run_on_big_stack(const std::function<void()> &fn) {
    pthread_attr_t attr;
    ASSERT_EQ(pthread_attr_init(&attr), 0);
    ASSERT_EQ(pthread_attr_setstacksize(&attr, (size_t)1 << 30), 0);
    pthread_t thread;
    auto body = [](void *p) -> void * {
        (*(const std::function<void()> *)p)();
        return nullptr;
    };
    // The thread gets the address of the caller's function object, not a copy. That is valid
    // because the join below keeps this call, and so the object, alive until the body has
    // finished.
    ASSERT_EQ(pthread_create(&thread, &attr, body, (void *)&fn), 0);
    pthread_join(thread, nullptr);
    pthread_attr_destroy(&attr);
}

} // namespace kvtest

namespace {

// Tests can build up state over several eval calls because the module namespace outlives a single
// program. The reverse also holds: a name left by an earlier program can hide a failure, so some
// tests delete names between runs.
class Eval : public EvalTest {
  protected:
    /* Stores a function made from code under its name in the module
     * namespace. */
    void define(const char *name, KvCodeObject *code, KvObject *defaults = nullptr) {
        // A failed assertion in a helper returns from the helper and not from the test, so the
        // caller goes on and its own expectations fail as well.
        ASSERT_NE(code, nullptr) << take_error();
        // define consumes the code reference it is handed: hold releases it at the end, after the
        // function object has taken its own. Callers must not release the code again.
        ObjRef hold((KvObject *)code);
        ObjRef fn(KvFunction_Create((KvObject *)code, globals()));
        ASSERT_TRUE(fn) << take_error();
        if (defaults != nullptr) {
            ASSERT_EQ(KvFunction_SetDefaults(fn.get(), defaults), 0);
        }
        dict_set_item_string(globals(), name, fn.get());
    }
    /* A module-level expression: code that pushes one value, then returns. */
    std::string eval(const std::function<void(Asm &)> &emit) {
        Asm a;
        emit(a);
        // The return takes the top of the stack, so the callback must leave at least one value
        // there. Entries below it do no harm.
        a.ret();
        // run also consumes the code reference. It gives the repr of the result, or "Type:
        // message" when the program raised, so one string comparison covers both outcomes.
        return run(a.build("?"));
    }
};

TEST_F(Eval, StackShuffles) {
    /* (1, 2, 3) rotated: TOS moves to third place */
    EXPECT_EQ(eval([](Asm &a) {
                  // From bottom to top the stack goes from 1, 2, 3 to 3, 1, 2. TUPLE_BUILD takes
                  // the deepest of its operands as item 0, so the tuple shows the stack from the
                  // bottom up.
                  a.load_int(1).load_int(2).load_int(3).op(STACK_ROT3).op(TUPLE_BUILD, 3);
              }),
              "(3, 1, 2)");
    EXPECT_EQ(eval([](Asm &a) { a.load_int(1).load_int(2).op(STACK_SWAP).op(TUPLE_BUILD, 2); }),
              "(2, 1)");
    EXPECT_EQ(eval([](Asm &a) { a.load_int(7).op(STACK_DUP).op(TUPLE_BUILD, 2); }), "(7, 7)");
    EXPECT_EQ(eval([](Asm &a) { a.load_int(1).load_int(2).op(STACK_POP); }), "1");
}

TEST_F(Eval, UnaryOperations) {
    // Negating INT32_MIN would need 2147483648, one more than INT32_MAX, so the last row expects
    // an error and not a wrapped value. UNARY_REPR gives a string, and eval takes the repr of that
    // again, hence the quotes in "'42'".
    struct Case {
        int opcode;
        int32_t operand;
        const char *expected;
    } cases[] = {
        {UNARY_MINUS, 5, "-5"},
        {UNARY_PLUS, -5, "-5"},
        {UNARY_INVERT, 5, "-6"},
        {UNARY_NOT, 0, "1"},
        {UNARY_NOT, 3, "0"},
        {UNARY_REPR, 42, "'42'"},
        {UNARY_MINUS, INT32_MIN, "OverflowError: integer negation"},
    };
    for (const Case &c : cases)
        EXPECT_EQ(eval([&](Asm &a) { a.load_int(c.operand).op(c.opcode); }), c.expected)
            << kv_opcode_name(c.opcode) << " " << c.operand;
}

TEST_F(Eval, BinaryOperationsAndIntegerFastPaths) {
    // The addition and subtraction rows sit on both sides of the overflow border. INT32_MAX +
    // INT32_MIN is -1 and -1 - INT32_MAX is exactly INT32_MIN, so both must succeed although an
    // operand is extreme. INT32_MAX + 1 and INT32_MIN - 1 must raise.
    struct Case {
        int opcode;
        // Division rounds down and not towards zero: -7 / 2 is -4. The remainder takes the sign of
        // the divisor, so -7 % 3 is 2, because -7 = -3 * 3 + 2. Shifting -16 right by 2 keeps the
        // sign and gives -4.
        int32_t left, right;
        const char *expected;
    } cases[] = {
        {BIN_ADD, 2, 3, "5"},
        {BIN_ADD, INT32_MAX, 1, "OverflowError: integer addition"},
        {BIN_ADD, INT32_MIN, -1, "OverflowError: integer addition"},
        {BIN_ADD, INT32_MAX, INT32_MIN, "-1"},
        {BIN_SUB, 2, 3, "-1"},
        {BIN_SUB, INT32_MIN, 1, "OverflowError: integer subtraction"},
        {BIN_SUB, INT32_MAX, -1, "OverflowError: integer subtraction"},
        {BIN_SUB, -1, INT32_MAX, "-2147483648"},
        {BIN_MUL, 6, 7, "42"},
        {BIN_DIV, 7, 2, "3"},
        {BIN_DIV, -7, 2, "-4"},
        {BIN_DIV, 1, 0, "ZeroDivisionError: integer division or modulo"},
        {BIN_MOD, -7, 3, "2"},
        {BIN_POWER, 2, 10, "1024"},
        {BIN_LSHIFT, 1, 4, "16"},
        {BIN_RSHIFT, -16, 2, "-4"},
        {BIN_AND, 12, 10, "8"},
        {BIN_OR, 12, 10, "14"},
        {BIN_XOR, 12, 10, "6"},
    };
    for (const Case &c : cases)
        EXPECT_EQ(eval([&](Asm &a) { a.load_int(c.left).load_int(c.right).op(c.opcode); }),
                  c.expected)
            << kv_opcode_name(c.opcode) << " " << c.left << " " << c.right;
    /* the generic route */
    EXPECT_EQ(eval([](Asm &a) { a.load_text("ab").load_text("cd").op(BIN_ADD); }), "'abcd'");
    // The ten characters compared are just the "TypeError:" prefix, so the wording of the message
    // is left open.
    EXPECT_EQ(eval([](Asm &a) { a.load_text("a").load_int(1).op(BIN_SUB); }).substr(0, 10),
              "TypeError:");
}

TEST_F(Eval, SubscriptsAndListFastPath) {
    auto list3 = [](Asm &a) { a.load_int(10).load_int(20).load_int(30).op(LIST_BUILD, 3); };
    struct Case {
        // A negative index has the length added once: -1 + 3 is 2 and finds 30, -3 + 3 is 0 and
        // finds 10. But -4 + 3 is still -1 and fails with the same message as index 3.
        int32_t index;
        const char *expected;
    } cases[] = {{0, "10"},
                 {2, "30"},
                 {-1, "30"},
                 {-3, "10"},
                 {3, "IndexError: list index out of range"},
                 {-4, "IndexError: list index out of range"}};
    for (const Case &c : cases)
        EXPECT_EQ(eval([&](Asm &a) {
                      list3(a);
                      a.load_int(c.index).op(SUBSCR_LOAD);
                  }),
                  c.expected)
            << c.index;
    /* generic item access: tuple, string, dictionary */
    EXPECT_EQ(eval([](Asm &a) {
                  // The tuple has two items, so index -1 becomes 1 and finds the value 2.
                  a.load_int(1).load_int(2).op(TUPLE_BUILD, 2).load_int(-1).op(SUBSCR_LOAD);
              }),
              "2");
    EXPECT_EQ(eval([](Asm &a) { a.load_text("xyz").load_int(1).op(SUBSCR_LOAD); }), "'y'");
    /* store and delete: d = {}; d['k'] = 1; l = [10,20,30]; del l[0]; (d, l) */
    EXPECT_EQ(eval([&](Asm &a) {
                  a.op(DICT_BUILD, 0).store_name("d");
                  // The store expects the value deepest, then the container, with the key on top.
                  // This follows the order of evaluation in d['k'] = 1.
                  a.load_int(1).load_name("d").load_text("k").op(SUBSCR_STORE);
                  list3(a);
                  a.store_name("l");
                  // The delete changes the list that the name l refers to, so loading l afterwards
                  // shows [20, 30].
                  a.load_name("l").load_int(0).op(SUBSCR_DELETE);
                  a.load_name("d").load_name("l").op(TUPLE_BUILD, 2);
              }),
              "({'k': 1}, [20, 30])");
    EXPECT_EQ(eval([](Asm &a) { a.op(DICT_BUILD, 0).load_text("k").op(SUBSCR_LOAD); }),
              "KeyError: k");
}

TEST_F(Eval, SlicesClampTheirBounds) {
    struct Case {
        int opcode;
        // The flags say which bounds the opcode takes from the stack. Where a flag is false, the
        // number in the row is a filler and is not pushed.
        bool lower, upper;
        // With six characters, -2 becomes 4 and selects 'ef', and -1 as upper bound becomes 5 and
        // selects 'abcde'. Bounds still out of range after that are clamped: -100000 to 0 and
        // 100000 to 6, so slicing raises no index error.
        int32_t low, high;
        const char *expected;
    } cases[] = {
        {SLICE_LOAD_0, false, false, 0, 0, "'abcdef'"},
        {SLICE_LOAD_1, true, false, 2, 0, "'cdef'"},
        {SLICE_LOAD_2, false, true, 0, 2, "'ab'"},
        {SLICE_LOAD_3, true, true, 1, 3, "'bc'"},
        {SLICE_LOAD_3, true, true, -100000, 100000, "'abcdef'"},
        {SLICE_LOAD_1, true, false, 100000, 0, "''"},
        {SLICE_LOAD_3, true, true, -2, 100000, "'ef'"},
        {SLICE_LOAD_2, false, true, 0, -1, "'abcde'"},
    };
    for (const Case &c : cases)
        EXPECT_EQ(eval([&](Asm &a) {
                      a.load_text("abcdef");
                      // The lower bound goes on the stack before the upper one. SLICE_LOAD_2 takes
                      // just an upper bound, so its operand must not be mistaken for a lower one.
                      if (c.lower) a.load_int(c.low);
                      if (c.upper) a.load_int(c.high);
                      a.op(c.opcode);
                  }),
                  c.expected)
            << kv_opcode_name(c.opcode) << " " << c.low << " " << c.high;
    EXPECT_EQ(eval([](Asm &a) { a.load_text("abc").load_text("1").op(SLICE_LOAD_1); }),
              "TypeError: slice index must be int");
    /* l = [1,2,3,4]; l[1:3] = ['x']; del l[:1]; l */
    EXPECT_EQ(
        eval([](Asm &a) {
            a.load_int(1).load_int(2).load_int(3).load_int(4).op(LIST_BUILD, 4).store_name("l");
            // The operands are the new items, the list, the lower and the upper bound, from
            // deepest to top. Replacing items 1 and 2 of [1, 2, 3, 4] with one item leaves [1,
            // 'x', 4].
            a.load_text("x")
                .op(LIST_BUILD, 1)
                .load_name("l")
                .load_int(1)
                .load_int(3)
                .op(SLICE_STORE_3);
            // This removes everything before index 1, here the 1, and leaves ['x', 4].
            a.load_name("l").load_int(1).op(SLICE_DELETE_2);
            a.load_name("l");
        }),
        "['x', 4]");
    EXPECT_EQ(eval([](Asm &a) {
                  a.load_int(1).op(LIST_BUILD, 1).store_name("l");
                  a.load_name("l").op(SLICE_DELETE_0);
                  a.load_name("l");
              }),
              "[]");
}

TEST_F(Eval, NamespacesAndFastLocals) {
    // The name b exists just among the built-ins, so both NAME_LOAD and GLOBAL_LOAD have to fall
    // back to them to find 3.
    set_builtin("b", ObjRef(int_from_long(3)).get());
    EXPECT_EQ(eval([](Asm &a) {
                  a.load_int(1).store_name("x");
                  // Name instructions carry an index into the code's name table. a.name enters the
                  // name and returns that index.
                  a.load_int(2).op(GLOBAL_STORE, a.name("g"));
                  a.load_name("x").load_name("g").load_name("b").load_global("b").op(TUPLE_BUILD,
                                                                                     4);
              }),
              "(1, 2, 3, 3)");
    EXPECT_EQ(eval([](Asm &a) { a.load_name("nothing"); }), "NameError: nothing");
    EXPECT_EQ(eval([](Asm &a) { a.load_global("nothing"); }), "NameError: nothing");
    EXPECT_EQ(eval([](Asm &a) {
                  // The x deleted here was stored by the first program of this test. The later
                  // deletions find it gone, and both the name and the global form report the same
                  // NameError.
                  a.op(NAME_DELETE, a.name("x"));
                  a.load_none();
              }),
              "None");
    EXPECT_EQ(global("x"), nullptr);
    EXPECT_EQ(eval([](Asm &a) {
                  a.op(NAME_DELETE, a.name("x"));
                  a.load_none();
              }),
              "NameError: x");
    EXPECT_EQ(eval([](Asm &a) {
                  a.op(GLOBAL_DELETE, a.name("x"));
                  a.load_none();
              }),
              "NameError: x");
    /* fast locals: store, load, delete, and the name of an empty slot */
    Asm f;
    // Slot 1 is b, filled by the store, and slot 0 is a, filled by the call. The finished tuple is
    // simply left on the stack; its purpose is to read both slots before one is emptied.
    f.load_int(5).op(FAST_STORE, 1).op(FAST_LOAD, 1).op(FAST_LOAD, 0).op(TUPLE_BUILD, 2);
    // Reading a slot after its deletion must raise with the name of the variable, "b", looked up
    // from the slot number.
    f.op(FAST_DELETE, 1).op(FAST_LOAD, 1).ret();
    // One parameter but two slots: the call fills a, and b starts empty as an ordinary local.
    define("f", f.function("f", 1, {"a", "b"}));
    EXPECT_EQ(eval([](Asm &a) { a.load_name("f").load_int(1).op(CALL, 1); }), "NameError: b");
    Asm g;
    // Deleting a slot that never held a value is an error too, not a silent success.
    g.op(FAST_DELETE, 0).ret_none();
    define("g", g.function("g", 0, {"v"}));
    EXPECT_EQ(eval([](Asm &a) { a.load_name("g").op(CALL, 0); }), "NameError: v");
    /* a function's names go to its fresh namespace, not the module's */
    Asm h;
    // Code assembled by function() runs here with fast slots and no locals dictionary. LOCALS_LOAD
    // therefore has nothing to push and raises.
    h.op(LOCALS_LOAD).ret();
    define("h", h.function("h", 0, {}));
    EXPECT_EQ(eval([](Asm &a) { a.load_name("h").op(CALL, 0); }), "SystemError: no locals");
    Asm k;
    // Storing by name needs the same dictionary, so the program already fails at the store.
    k.load_int(1).store_name("z").load_name("z").ret();
    define("k", k.function("k", 0, {}));
    EXPECT_EQ(eval([](Asm &a) { a.load_name("k").op(CALL, 0); }), "SystemError: no locals");
}

TEST_F(Eval, Unpacking) {
    struct Case {
        // Emits the right-hand side that is to be unpacked. Tuples, lists and other sequences each
        // have their own row, since each reports a wrong size with its own message.
        std::function<void(Asm &)> value;
        int count;
        // For a general sequence, too many items ("xyz") and too few ("x") give the same message.
        // A value that is no sequence at all, such as 5, gives a TypeError instead.
        const char *expected;
    } cases[] = {
        {[](Asm &a) { a.load_int(1).load_int(2).op(TUPLE_BUILD, 2); }, 2, "(1, 2)"},
        {[](Asm &a) { a.load_int(1).load_int(2).op(LIST_BUILD, 2); }, 2, "(1, 2)"},
        {[](Asm &a) { a.load_text("xy"); }, 2, "('x', 'y')"},
        {[](Asm &a) { a.load_int(1).load_int(2).load_int(3).op(TUPLE_BUILD, 3); }, 2,
         "ValueError: unpack tuple of wrong size"},
        {[](Asm &a) { a.load_int(1).op(LIST_BUILD, 1); }, 2,
         "ValueError: unpack list of wrong size"},
        {[](Asm &a) { a.load_text("xyz"); }, 2, "ValueError: unpack sequence of wrong size"},
        {[](Asm &a) { a.load_text("x"); }, 2, "ValueError: unpack sequence of wrong size"},
        {[](Asm &a) { a.load_int(5); }, 2, "TypeError: unpack non-sequence"},
    };
    for (const Case &c : cases) {
        /* a, b = value; (a, b): item 0 is on top and is stored first */
        EXPECT_EQ(eval([&](Asm &a) {
                      c.value(a);
                      // A failed unpack raises before either store runs. The a and b left by
                      // earlier rows therefore stay untouched and cannot turn up in the result.
                      a.op(UNPACK_TO_TUPLE, c.count).store_name("a").store_name("b");
                      a.load_name("a").load_name("b").op(TUPLE_BUILD, 2);
                  }),
                  c.expected);
    }
}

TEST_F(Eval, Comparisons) {
    struct Case {
        int code;
        std::function<void(Asm &)> operands;
        const char *expected;
    };
    // The returned callback outlives this call, so it captures x and y by value; references would
    // dangle by the time the program is assembled.
    auto ints = [](int32_t x, int32_t y) { return [=](Asm &a) { a.load_int(x).load_int(y); }; };
    auto texts = [](const char *x, const char *y) {
        return [=](Asm &a) { a.load_text(x).load_text(y); };
    };
    // The bare codes 11 and 200 give 0 even for the equal pair 1 and 1, so an unrecognised code
    // counts as false and not as an error. The CMP_IS row expects both loads of 5 to push the same
    // object.
    Case cases[] = {
        {CMP_LT, ints(1, 2), "1"},
        {CMP_LE, ints(2, 2), "1"},
        {CMP_EQ, ints(2, 3), "0"},
        {CMP_NE, ints(2, 3), "1"},
        {CMP_GT, ints(3, 2), "1"},
        {CMP_GE, ints(1, 2), "0"},
        {CMP_LT, texts("a", "b"), "1"},
        {CMP_EQ, texts("a", "a"), "1"},
        {CMP_IN, texts("b", "abc"), "1"},
        {CMP_NOT_IN, texts("d", "abc"), "1"},
        {CMP_IN, texts("bc", "abc"), "TypeError: string member test needs char left operand"},
        {CMP_IS, ints(5, 5), "1"},
        {CMP_IS_NOT, texts("a", "b"), "1"},
        {CMP_EXC_MATCH, texts("a", "b"), "0"},
        {11, ints(1, 1), "0"},
        {200, texts("a", "b"), "0"},
    };
    for (const Case &c : cases)
        EXPECT_EQ(eval([&](Asm &a) {
                      c.operands(a);
                      a.op(COMPARE, c.code);
                  }),
                  c.expected)
            << c.code;
    /* the same string object matches itself; a tuple matches any member */
    EXPECT_EQ(eval([](Asm &a) {
                  // One constant index is loaded twice, which guarantees the same object on both
                  // sides. That matters because exception matching on strings compares identity,
                  // not text.
                  int e = a.text("E");
                  a.op(CONST_LOAD, e).op(CONST_LOAD, e).op(COMPARE, CMP_EXC_MATCH);
              }),
              "1");
    EXPECT_EQ(eval([](Asm &a) {
                  int e = a.text("E");
                  // The raised type is pushed first and the pattern second. The pattern here is
                  // ("F", e), so the match has to look past its first member.
                  a.op(CONST_LOAD, e)
                      .load_text("F")
                      .op(CONST_LOAD, e)
                      .op(TUPLE_BUILD, 2)
                      .op(COMPARE, CMP_EXC_MATCH);
              }),
              "1");
}

TEST_F(Eval, JumpsAndForLoops) {
    /* total = 0; for x in [1, 2, 3, 4]: total = total + x */
    EXPECT_EQ(eval([](Asm &a) {
                  Asm::Label top = a.label(), done = a.label(), after = a.label();
                  a.load_int(0).store_name("total");
                  // Opens a loop block whose target is the place a break would go to. Normal
                  // exhaustion goes to done instead, where the block still has to be popped.
                  a.jump(BLOCK_LOOP, after);
                  // FOR_NEXT works on two entries, the sequence and a counter below the item it
                  // pushes, so the loop starts by pushing the list and 0.
                  a.load_int(1).load_int(2).load_int(3).load_int(4).op(LIST_BUILD, 4).load_int(0);
                  a.bind(top).jump(FOR_NEXT, done);
                  a.store_name("x");
                  a.load_name("total").load_name("x").op(BIN_ADD).store_name("total");
                  // The jump goes back to FOR_NEXT and not to the list, so the counter advances: 0
                  // + 1 + 2 + 3 + 4 gives 10.
                  a.jump(JUMP_ABS, top);
                  a.bind(done).op(BLOCK_POP);
                  a.bind(after).load_name("total");
              }),
              "10");
    /* n = 5; while n: n = n - 1 -- and the test value left on the stack */
    EXPECT_EQ(eval([](Asm &a) {
                  Asm::Label top = a.label(), out = a.label();
                  a.load_int(5).store_name("n");
                  // The conditional jump tests the top entry but leaves it in place. The
                  // fall-through path must pop it, while at out the final 0 is still there and
                  // becomes the result.
                  a.bind(top).load_name("n").jump(JUMP_REL_IF_FALSE, out).op(STACK_POP);
                  a.load_name("n").load_int(1).op(BIN_SUB).store_name("n");
                  a.jump(JUMP_ABS, top);
                  a.bind(out);
              }),
              "0");
    EXPECT_EQ(eval([](Asm &a) {
                  Asm::Label yes = a.label();
                  // If the jump were not taken, the pop and the load of 0 would still bring
                  // exactly one entry to the label. The instruction check demands the same depth
                  // on both paths.
                  a.load_text("x").jump(JUMP_REL_IF_TRUE, yes).op(STACK_POP).load_int(0);
                  a.bind(yes);
              }),
              "'x'");
    EXPECT_EQ(eval([](Asm &a) {
                  Asm::Label top = a.label(), end = a.label();
                  // Stands in for a sequence and its counter. 5 cannot be indexed, so the first
                  // FOR_NEXT raises.
                  a.load_int(5).load_int(0);
                  a.bind(top).jump(FOR_NEXT, end).op(STACK_POP).jump(JUMP_ABS, top);
                  a.bind(end).load_none();
              }),
              "TypeError: loop over non-sequence");
    /* a string iterates over its characters */
    EXPECT_EQ(
        eval([](Asm &a) {
            Asm::Label top = a.label(), done = a.label();
            a.load_text("").store_name("s");
            a.load_text("abc").load_int(0);
            a.bind(top).jump(FOR_NEXT, done);
            // After loading s the stack holds the character and then s. The swap puts s below, so
            // the addition appends to the string and does not prepend.
            a.load_name("s").op(STACK_SWAP).op(BIN_ADD).load_text("-").op(BIN_ADD).store_name("s");
            a.jump(JUMP_ABS, top);
            a.bind(done).load_name("s");
        }),
        "'a-b-c-'");
}

TEST_F(Eval, BuildingContainersAndFunctions) {
    EXPECT_EQ(eval([](Asm &a) { a.op(TUPLE_BUILD, 0); }), "()");
    EXPECT_EQ(eval([](Asm &a) { a.load_int(1).load_text("a").op(LIST_BUILD, 2); }), "[1, 'a']");
    // No entries are on the stack, yet an argument of 99 works: DICT_BUILD does not consume that
    // many operands and starts with an empty dictionary.
    EXPECT_EQ(eval([](Asm &a) { a.op(DICT_BUILD, 99); }), "{}");
    // A slice with two operands gets None as its step; the next case supplies all three.
    // UNARY_REPR turns the slice into a string, which eval quotes.
    EXPECT_EQ(eval([](Asm &a) { a.load_int(1).load_int(2).op(SLICE_BUILD, 2).op(UNARY_REPR); }),
              "'slice(1, 2, None)'");
    EXPECT_EQ(eval([](Asm &a) {
                  a.load_int(1).load_int(2).load_int(3).op(SLICE_BUILD, 3).op(UNARY_REPR);
              }),
              "'slice(1, 2, 3)'");
    /* def f(a, b=2, c=3): return (a, b, c) -- the deepest default is first */
    Asm body;
    body.op(FAST_LOAD, 0).op(FAST_LOAD, 1).op(FAST_LOAD, 2).op(TUPLE_BUILD, 3).ret();
    KvCodeObject *code = body.function("f", 3, {"a", "b", "c"});
    ASSERT_NE(code, nullptr);
    EXPECT_EQ(eval([&](Asm &a) {
                  // The defaults are pushed before the code, and the argument 2 tells how many lie
                  // below it. They apply to the last two parameters, so b is 2 and c is 3.
                  // load_const takes over the code reference.
                  a.load_int(2).load_int(3).load_const((KvObject *)code).op(FUNCTION_BUILD, 2);
                  // The copy lets the program read func_defaults while the function itself stays
                  // on the stack for the call that follows.
                  a.op(STACK_DUP).op(ATTR_LOAD, a.name("func_defaults")).store_name("d");
                  a.load_int(1).op(CALL, 1).load_name("d").op(TUPLE_BUILD, 2);
              }),
              "((1, 2, 3), (2, 3))");
    // FUNCTION_BUILD needs a code object on top; the integer 1 is refused with an error.
    EXPECT_EQ(eval([](Asm &a) { a.load_int(1).op(FUNCTION_BUILD, 0); }),
              "SystemError: bad argument to internal function");
}

TEST_F(Eval, BreakThroughFinallyRunsTheFinallyClause) {
    /* log = []
     * for x in [1, 2, 3]:
     *     try: if x == 2: break
     *     finally: log.append(x)
     * log */
    EXPECT_EQ(
        eval([](Asm &a) {
            Asm::Label top = a.label(), done = a.label(), after = a.label();
            Asm::Label handler = a.label(), no_break = a.label();
            a.op(LIST_BUILD, 0).store_name("log");
            a.jump(BLOCK_LOOP, after);
            a.load_int(1).load_int(2).load_int(3).op(LIST_BUILD, 3).load_int(0);
            a.bind(top).jump(FOR_NEXT, done).store_name("x");
            // The finally block is opened inside the loop block, so a break meets it first and has
            // to run its handler before it can leave the loop.
            a.jump(BLOCK_FINALLY, handler);
            a.load_name("x").load_int(2).op(COMPARE, CMP_EQ).jump(JUMP_REL_IF_FALSE, no_break);
            // The comparison result is still on the stack here. No pop is needed, because
            // unwinding a block cuts the stack back to the depth at which the block was opened.
            a.op(LOOP_BREAK);
            a.bind(no_break).op(STACK_POP);
            // The path without a break closes the block itself and pushes None, which tells
            // FINALLY_END that nothing is pending.
            a.op(BLOCK_POP).load_none();
            a.bind(handler);
            a.load_name("log").op(ATTR_LOAD, a.name("append")).load_name("x").op(CALL, 1);
            // The result of append is dropped so that the reason for entering the clause is on top
            // again. With None, execution goes on to the jump; with a pending break, unwinding
            // continues to the loop block and on to after.
            a.op(STACK_POP).op(FINALLY_END);
            a.jump(JUMP_ABS, top);
            a.bind(done).op(BLOCK_POP);
            // x = 1 is logged and the loop goes on. x = 2 is logged by the finally clause during
            // the break, and 3 is never fetched, so the log is [1, 2].
            a.bind(after).load_name("log");
        }),
        "[1, 2]");
}

TEST_F(Eval, ContinueInsideTheLoopJumpsToItsStart) {
    /* r = []; for x in "abcd": if x == "b": continue; r.append(x) */
    EXPECT_EQ(eval([](Asm &a) {
                  Asm::Label top = a.label(), done = a.label(), after = a.label();
                  Asm::Label keep = a.label();
                  a.op(LIST_BUILD, 0).store_name("r");
                  a.jump(BLOCK_LOOP, after).load_text("abcd").load_int(0);
                  a.bind(top).jump(FOR_NEXT, done).store_name("x");
                  // The tested value stays on the stack on both paths, so the continue path and
                  // the keep path each begin with their own pop.
                  a.load_name("x").load_text("b").op(COMPARE, CMP_EQ).jump(JUMP_REL_IF_FALSE, keep);
                  // No inner block is open at this point, so continue is just a jump back to
                  // FOR_NEXT. The sequence and the counter must be the top entries there, which is
                  // why the comparison result goes first.
                  a.op(STACK_POP).jump(JUMP_ABS, top);
                  a.bind(keep).op(STACK_POP);
                  a.load_name("r").op(ATTR_LOAD, a.name("append")).load_name("x").op(CALL, 1);
                  a.op(STACK_POP).jump(JUMP_ABS, top);
                  a.bind(done).op(BLOCK_POP);
                  a.bind(after).load_name("r");
              }),
              "['a', 'c', 'd']");
}

TEST_F(Eval, ReturnPassesThroughFinally) {
    /* def f(): try: return 1 finally: log.append('f'); f() and the log */
    Asm f;
    Asm::Label handler = f.label();
    // Returning inside the block does not leave the frame at once. The value 1 is set aside, the
    // handler runs, and FINALLY_END then completes the return.
    f.jump(BLOCK_FINALLY, handler).load_int(1).ret();
    // This is the ordinary way into the handler. The return above comes first, so this run never
    // passes here.
    f.op(BLOCK_POP).load_none();
    f.bind(handler).op(GLOBAL_LOAD, f.name("log")).op(ATTR_LOAD, f.name("append"));
    f.load_text("f").op(CALL, 1).op(STACK_POP).op(FINALLY_END).ret_none();
    define("f", f.function("f", 0, {}));
    // f looks up log when it runs, not when it is defined, so the list can be added afterwards as
    // long as it is there before the call.
    dict_set_item_string(globals(), "log", ObjRef(list_new(0)).get());
    // The call comes before the load of log, and the tuple shows both effects: the value 1
    // survived the finally clause, and the clause ran once.
    EXPECT_EQ(
        eval([](Asm &a) { a.load_name("f").op(CALL, 0).load_name("log").op(TUPLE_BUILD, 2); }),
        "(1, ['f'])");
    /* a return in the finally clause replaces the pending one */
    Asm g;
    Asm::Label gh = g.label();
    g.jump(BLOCK_FINALLY, gh).load_int(1).ret();
    g.op(BLOCK_POP).load_none();
    // This second return replaces the saved 1. FINALLY_END is never reached in this run, so the
    // first return is not resumed and the call gives 2.
    g.bind(gh).load_int(2).ret();
    g.op(FINALLY_END).ret_none();
    define("g", g.function("g", 0, {}));
    EXPECT_EQ(eval([](Asm &a) { a.load_name("g").op(CALL, 0); }), "2");
}

TEST_F(Eval, ExceptionsAreCaughtAndUnmatchedOnesGoOn) {
    /* try: raise 'E', 'v'
     * except 'F': r = 'F'
     * (no match: FINALLY_END re-raises) */
    auto try_except = [](Asm &a, const char *raise_type, const char *catch_type) {
        Asm::Label handler = a.label(), no_match = a.label(), end = a.label();
        // The constant is entered once and its index is used for both raising and catching. Two
        // separate strings "E" would not be sure to match, since matching goes by identity.
        int e = a.text("E");
        a.jump(BLOCK_EXCEPT, handler);
        if (strcmp(raise_type, "E") == 0)
            a.op(CONST_LOAD, e);
        else
            a.load_text(raise_type);
        a.load_text("v").op(RAISE_N, 2);
        a.op(BLOCK_POP).jump(JUMP_REL, end);
        // The handler starts with type, value and traceback, the type on top. The comparison
        // consumes its operands, so the type is copied first and the original remains for a
        // re-raise.
        a.bind(handler).op(STACK_DUP);
        if (strcmp(catch_type, "E") == 0)
            a.op(CONST_LOAD, e);
        else
            a.load_text(catch_type);
        // The result of the comparison stays on the stack after the jump, so both the matching and
        // the non-matching path must pop it before they touch the three exception entries.
        a.op(COMPARE, CMP_EXC_MATCH).jump(JUMP_REL_IF_FALSE, no_match).op(STACK_POP);
        // Takes the three entries from the top: the type is dropped, the value is stored, the
        // traceback is dropped.
        a.op(STACK_POP).store_name("value").op(STACK_POP);
        a.load_text("caught").store_name("r").jump(JUMP_REL, end);
        // Once the 0 is popped, the three entries are as the handler received them. FINALLY_END
        // finds a type on top and raises the exception again.
        a.bind(no_match).op(STACK_POP).op(FINALLY_END);
        a.bind(end).load_name("r");
    };
    EXPECT_EQ(eval([&](Asm &a) { try_except(a, "E", "E"); }), "'caught'");
    EXPECT_EQ(repr(global("value")), "'v'");
    // Without this, the r stored by the first program would still exist, and the check that the
    // second one skipped the except body would fail.
    dict_del_item_string(globals(), "r");
    EXPECT_EQ(eval([&](Asm &a) { try_except(a, "E", "F"); }), "E: v");
    EXPECT_EQ(global("r"), nullptr);
    /* a raised string that is not the same object does not match */
    EXPECT_EQ(eval([&](Asm &a) { try_except(a, "X", "E"); }), "X: v");
}

TEST_F(Eval, HandledExceptionStateAndSysExcInfo) {
    KvObject *sysdict = KvThreadState_Get()->interp->sysdict;
    /* def f(): try: raise 'Inner' except: return sys_exc_type-like probe */
    Asm f;
    Asm::Label handler = f.label();
    f.jump(BLOCK_EXCEPT, handler).load_text("Inner").op(RAISE_N, 1);
    f.op(BLOCK_POP).ret_none();
    // The exception entries are no longer needed. Popping them does not end the handling: the
    // thread still has "Inner" as its handled type when probe is called.
    f.bind(handler).op(STACK_POP).op(STACK_POP).op(STACK_POP);
    f.load_global("probe").op(CALL, 0).ret();
    define("f", f.function("f", 0, {}));
    /* probe() returns the thread's handled type through a native function */
    static KvMethodDef probe_def = {"probe",
                                    [](KvObject *, KvObject *) -> KvObject * {
                                        // The pointer is borrowed from the thread state, so it
                                        // gets its own reference before it is returned. A null
                                        // field, meaning no handled exception, is reported as
                                        // None.
                                        KvObject *t = KvThreadState_Get()->exc_type;
                                        if (t == nullptr) t = Kv_None;
                                        KV_INCREF(t);
                                        return t;
                                    },
                                    KV_METH_VARARGS, nullptr};
    ObjRef probe(builtin_new(&probe_def, nullptr));
    set_builtin("probe", probe.get());
    /* outer: try: raise 'Outer' except: (f(), probe()) */
    EXPECT_EQ(eval([](Asm &a) {
                  Asm::Label handler = a.label(), end = a.label();
                  a.jump(BLOCK_EXCEPT, handler).load_text("Outer").op(RAISE_N, 1);
                  a.op(BLOCK_POP).jump(JUMP_REL, end);
                  a.bind(handler).op(STACK_POP).op(STACK_POP).op(STACK_POP);
                  // f handles its own exception and reports "Inner". By the second call f's frame
                  // has ended and the outer exception must be current again, so the probe reports
                  // "Outer".
                  a.load_name("f").op(CALL, 0).load_name("probe").op(CALL, 0);
                  a.op(TUPLE_BUILD, 2).ret();
                  a.bind(end).load_none();
              }),
              "('Inner', 'Outer')");
    /* the module frame ended: what it saw before comes back (None) */
    EXPECT_EQ(repr(KvThreadState_Get()->exc_type), "None");
    EXPECT_EQ(repr(dict_get_item_string(sysdict, "exc_type")), "None");
    EXPECT_EQ(repr(dict_get_item_string(sysdict, "exc_value")), "None");
}

TEST_F(Eval, RaiseForms) {
    ObjRef cls_dict(dict_new());
    ObjRef cls_name(string_from_text("K"));
    ObjRef k(KvClass_New(nullptr, cls_dict.get(), cls_name.get()));
    dict_set_item_string(globals(), "K", k.get());
    // Raising a tuple uses its first item, so ("S", "T") raises S. Raising with no operands ends
    // in the same TypeError as raising 42, and None as third operand counts as no traceback.
    struct Case {
        std::function<void(Asm &)> emit;
        const char *expected;
    } cases[] = {
        {[](Asm &a) { a.load_text("S").op(RAISE_N, 1); }, "S: None"},
        {[](Asm &a) { a.load_text("S").load_int(3).op(RAISE_N, 2); }, "S: 3"},
        {[](Asm &a) { a.load_text("S").load_text("T").op(TUPLE_BUILD, 2).op(RAISE_N, 1); },
         "S: None"},
        {[](Asm &a) { a.load_int(42).op(RAISE_N, 1); },
         "TypeError: exceptions must be strings, classes, or instances"},
        {[](Asm &a) { a.op(RAISE_N, 0); },
         "TypeError: exceptions must be strings, classes, or instances"},
        {[](Asm &a) { a.load_text("S").load_none().load_int(1).op(RAISE_N, 3); },
         "TypeError: raise 3rd arg must be traceback or None"},
        {[](Asm &a) { a.load_text("S").load_int(1).load_none().op(RAISE_N, 3); }, "S: 1"},
        {[](Asm &a) { a.load_name("K").op(CALL, 0).load_int(1).op(RAISE_N, 2); },
         "TypeError: instance exception may not have a separate value"},
        {[](Asm &a) { a.op(RAISE_N, 4); }, "SystemError: bad RAISE_VARARGS oparg"},
    };
    for (const Case &c : cases)
        EXPECT_EQ(eval([&](Asm &a) {
                      c.emit(a);
                      // Gives the return that eval appends a value of its own, so a raise that
                      // failed to raise would show up as "None" and not as a broken program.
                      a.load_none();
                  }),
                  c.expected);
    /* a class with no value raises an instance; an instance raises its class */
    KvObject *type, *value, *tb;
    Asm a;
    a.load_name("K").op(RAISE_N, 1).ret_none();
    // KvEval_Run borrows the code, unlike run, so the reference is held here. The direct call is
    // needed because the test looks at the raised objects themselves and not at their text.
    ObjRef code((KvObject *)a.build("?"));
    EXPECT_EQ(KvEval_Run((KvCodeObject *)code.get(), globals(), globals()), nullptr);
    // All three references now belong to the test. They are released with the null-tolerant macro,
    // since a failed expectation may mean that one of them is null.
    KvErr_Take(&type, &value, &tb);
    EXPECT_EQ(type, k.get());
    EXPECT_TRUE(value != nullptr && KvInstance_Check(value));
    EXPECT_TRUE(tb != nullptr && KvTraceback_Check(tb));
    KV_XDECREF(type);
    KV_XDECREF(value);
    KV_XDECREF(tb);
}

TEST_F(Eval, UnknownOpcodes) {
    for (int opcode : {0, 5, 81, 134, 255}) {
        Asm a;
        // Sets the current line, which the loop repeats in its message on stderr.
        a.op(LINE_NUMBER, 7);
        // The opcode's number decides whether argument bytes follow it. Emitting the matching form
        // keeps the return after it properly aligned.
        if (KV_HAS_ARG(opcode))
            a.op(opcode, 0);
        else
            a.op(opcode);
        a.ret_none();
        testing::internal::CaptureStderr();
        EXPECT_EQ(run(a.build("?")), "SystemError: unknown opcode") << opcode;
        EXPECT_EQ(testing::internal::GetCapturedStderr(),
                  "XXX lineno: 7, opcode: " + std::to_string(opcode) + "\n");
    }
}

TEST_F(Eval, BadCodeObjectsFailVerification) {
    // Offsets count bytes: an instruction with an argument takes three, one without takes one. In
    // the overflow row the second load therefore stands at offset 3, where a declared depth of 1
    // is exceeded.
    struct Case {
        const char *what;
        std::function<void(Asm &)> emit;
        // The depth the code declares for itself. The check compares the depth it computes along
        // each path with this number, so a correct program with too small a value is refused as
        // well.
        int stacksize;
        const char *expected;
    } cases[] = {
        {"overflow", [](Asm &a) { a.load_int(1).load_int(2).op(TUPLE_BUILD, 2).ret(); }, 1,
         "value stack overflow at offset 3"},
        {"underflow", [](Asm &a) { a.op(STACK_POP).ret_none(); }, 4,
         "value stack underflow at offset 0"},
        {"call underflow", [](Asm &a) { a.load_none().op(CALL, 0x0101).ret(); }, 4,
         "value stack underflow at offset 3"},
        {"run off the end", [](Asm &a) { a.load_none(); }, 4,
         "execution runs past the end of the code at offset 0"},
        {"empty code", [](Asm &) {}, 4, "execution runs past the end of the code at offset 0"},
        {"jump outside", [](Asm &a) { a.op(JUMP_ABS, 500); }, 4,
         "jump outside the code at offset 0"},
        {"relative jump outside", [](Asm &a) { a.load_none().op(JUMP_REL_IF_TRUE, 1000).ret(); }, 4,
         "jump outside the code at offset 3"},
        {"truncated argument",
         [](Asm &a) {
             // The return ends the program before the cut-off instruction, and no jump leads to
             // it. The row has no expected error and must run normally.
             a.load_none().ret();
             a.op(CONST_LOAD);
         },
         4, nullptr},
        {"truncated reached",
         [](Asm &a) {
             // A relative jump of 0 goes to the next instruction, so the cut-off one at offset 3
             // is reachable this time and must be reported.
             a.op(JUMP_REL, 0);
             a.op(CONST_LOAD);
         },
         4, "instruction runs past the end of the code at offset 3"},
        {"constant index", [](Asm &a) { a.op(CONST_LOAD, 3).ret(); }, 4,
         "constant index out of range at offset 0"},
        {"name index", [](Asm &a) { a.op(NAME_LOAD, 0).ret(); }, 4,
         "name index out of range at offset 0"},
        {"slot", [](Asm &a) { a.op(FAST_LOAD, 0).ret(); }, 4,
         "local slot out of range at offset 0"},
        {"block pop", [](Asm &a) { a.op(BLOCK_POP).ret_none(); }, 4,
         "block stack underflow at offset 0"},
        {"block overflow",
         [](Asm &a) {
             std::vector<Asm::Label> handlers;
             // Each pass opens one more nested block in three bytes. The first 20 fit and take
             // offsets 0 to 59, so the 21st, at offset 60, is the one refused.
             for (int i = 0; i < 21; i++) {
                 handlers.push_back(a.label());
                 a.jump(BLOCK_LOOP, handlers.back());
             }
             for (Asm::Label l : handlers)
                 a.bind(l).ret_none();
         },
         4, "block stack overflow at offset 60"},
        {"inconsistent join",
         [](Asm &a) {
             Asm::Label l = a.label();
             // The jump reaches the label with one entry, while the fall-through path has pushed a
             // second. The label is at 3 + 3 + 3 = 9, the offset reported.
             a.load_int(1).jump(JUMP_REL_IF_FALSE, l).load_int(2).bind(l).ret();
         },
         4, "inconsistent stack at a jump target at offset 9"},
        {"except handler needs three entries",
         [](Asm &a) {
             Asm::Label h = a.label();
             // Entering the handler pushes type, value and traceback, which a declared depth of 2
             // cannot hold. The error is reported at the instruction that opens the block, before
             // the handler is looked at.
             a.jump(BLOCK_EXCEPT, h).op(BLOCK_POP).ret_none();
             a.bind(h).op(STACK_POP).op(STACK_POP).op(STACK_POP).ret_none();
         },
         2, "value stack overflow at offset 0"},
        {"pop below a block",
         [](Asm &a) {
             Asm::Label h = a.label();
             // The None lies below the level of the loop block. The pop at offset 6 would remove
             // it, and unwinding relies on that level staying intact, so the stack counts as empty
             // here.
             a.load_none().jump(BLOCK_LOOP, h).op(STACK_POP).op(BLOCK_POP);
             a.bind(h).ret_none();
         },
         4, "value stack underflow at offset 6"},
        {"finally end with nothing", [](Asm &a) { a.op(FINALLY_END).ret_none(); }, 4,
         "value stack underflow at offset 0"},
    };
    for (const Case &c : cases) {
        Asm a;
        c.emit(a);
        std::string result = run(a.build("?", 0, {}, 0, c.stacksize));
        // A null expectation marks a program that must pass the check and return None.
        if (c.expected == nullptr)
            EXPECT_EQ(result, "None") << c.what; /* unreachable bytes are never decoded */
        else
            EXPECT_EQ(result, std::string("SystemError: bad code object: ") + c.expected) << c.what;
    }
    /* instruction bytes behind a buffer could change after the check */
    {
        // The length is passed explicitly because the instruction bytes contain zeros, at which a
        // length taken from the text would stop.
        ObjRef bytes(string_from_size("\x64\x00\x00\x53", 4));
        ObjRef buffer(buffer_from_object(bytes.get(), 0, -1));
        ObjRef consts(Kv_BuildValue("(O)", Kv_None)), empty(tuple_new(0));
        ObjRef name(string_from_text("?")), table(string_from_text(""));
        ASSERT_TRUE(buffer && consts && empty && name && table) << take_error();
        KvCodeObject *code = KvCode_Create(0, 0, 1, 0, buffer.get(), consts.get(), empty.get(),
                                           empty.get(), name.get(), name.get(), 1, table.get());
        // Creating the code object from a buffer succeeds; it is the check before the first run
        // that refuses it.
        ASSERT_NE(code, nullptr) << take_error();
        EXPECT_EQ(run(code), "SystemError: bad code object: instruction stream is not a string");
    }
    /* the parameters must fit the slots */
    Asm p;
    p.ret_none();
    // Two parameters are declared but there is one slot. A call would have nowhere to put the
    // second argument.
    EXPECT_EQ(run(p.build("?", 2, {"a"}, FLAG_FAST_LOCALS | FLAG_FRESH_NAMESPACE)),
              "SystemError: bad code object: parameters do not fit the local slots");
    Asm q;
    q.ret_none();
    // One parameter fits the single slot, but FLAG_STAR_ARGS needs another slot for the extra
    // arguments, so two would be required.
    EXPECT_EQ(run(q.build("?", 1, {"a"}, FLAG_STAR_ARGS)),
              "SystemError: bad code object: parameters do not fit the local slots");
    /* the check runs once and is remembered */
    Asm ok;
    ok.load_int(1).ret();
    KvCodeObject *code = ok.build("?");
    ASSERT_NE(code, nullptr);
    EXPECT_EQ(code->verified, 0);
    // run releases the reference it is given. The extra one keeps the code alive so that its
    // verified field can be read afterwards.
    KV_INCREF(code);
    EXPECT_EQ(run(code), "1");
    EXPECT_EQ(code->verified, 1);
    KV_DECREF(code);
}

TEST_F(Eval, FinallyEndOutsideAFinallyClauseNeverFallsThrough) {
    /* A hand-made except clause whose top entry was replaced by None: the
     * finally end cannot continue there. */
    EXPECT_EQ(eval([](Asm &a) {
                  // These programs pass the instruction check, which does not follow what kind of
                  // value lies on the stack. The loop itself has to detect the bad entry while
                  // running.
                  Asm::Label h = a.label(), end = a.label();
                  a.jump(BLOCK_EXCEPT, h).load_text("E").op(RAISE_N, 1);
                  a.op(BLOCK_POP).jump(JUMP_REL, end);
                  // The type is replaced by None while the value and traceback stay below. None
                  // would normally mean that nothing is pending, but going on here would leave
                  // those two entries behind.
                  a.bind(h).op(STACK_POP).load_none().op(FINALLY_END).op(STACK_POP).op(STACK_POP);
                  a.bind(end).load_none();
              }),
              "SystemError: 'finally' pops bad exception");
    /* a finally clause that left a bad value in place of its reason */
    EXPECT_EQ(eval([](Asm &a) {
                  Asm::Label h = a.label();
                  // The normal path should push None before the handler. Here it pushes 9, which
                  // is neither None, a pending reason nor an exception type.
                  a.jump(BLOCK_FINALLY, h).op(BLOCK_POP).load_int(9);
                  a.bind(h).op(FINALLY_END).load_none();
              }),
              "SystemError: 'finally' pops bad exception");
    /* a string where the reason should be, with nothing below: no pops
     * below the block level */
    EXPECT_EQ(eval([](Asm &a) {
                  Asm::Label h = a.label();
                  // A string on top looks like an exception type, which would have a value and a
                  // traceback below it. Neither is there, so taking them would reach below this
                  // frame's entries.
                  a.jump(BLOCK_FINALLY, h).op(BLOCK_POP).load_text("S");
                  a.bind(h).op(FINALLY_END).load_none();
              }),
              "SystemError: 'finally' pops bad exception");
}

TEST_F(Eval, RecursionLimit) {
    /* def f(): return f() */
    Asm f;
    // f is looked up again on each call, so the function calls itself without end and just the
    // limit can stop it.
    f.load_global("f").op(CALL, 0).ret();
    define("f", f.function("f", 0, {}));
    std::string first, second;
    int depth_after = -1;
    // The large stack makes sure that the recursion limit ends the program and not the end of the
    // native stack. The results are copied to variables of the test and checked after the thread
    // has finished.
    kvtest::run_on_big_stack([&] {
        first = eval([](Asm &a) { a.load_name("f").op(CALL, 0); });
        depth_after = KvThreadState_Get()->recursion_depth;
        // The same program runs again to show that the first failure gave back all the depth it
        // had counted; otherwise the second run would start too deep.
        second = eval([](Asm &a) { a.load_name("f").op(CALL, 0); });
    });
    EXPECT_EQ(first, "RuntimeError: Maximum recursion depth exceeded");
    EXPECT_EQ(second, first);
    EXPECT_EQ(depth_after, 0);
    EXPECT_EQ(KvThreadState_Get()->frame, nullptr);
    /* a depth just below the limit works: def g(n): if n: return g(n - 1) */
    Asm g;
    Asm::Label base = g.label();
    // The jump leaves n on the stack, so at the base the return finds the 0 there and hands it
    // back through all the calls.
    g.op(FAST_LOAD, 0).jump(JUMP_REL_IF_FALSE, base).op(STACK_POP);
    g.load_global("g").op(FAST_LOAD, 0).load_int(1).op(BIN_SUB).op(CALL, 1).ret();
    g.bind(base).ret();
    define("g", g.function("g", 1, {"n"}));
    std::string deep, too_deep;
    kvtest::run_on_big_stack([&] {
        // With limit L, the module's code takes one frame and g runs for n = L - 2 down to 0,
        // which is L - 1 more: exactly L in total. Starting from L would need L + 2 and must fail.
        deep = eval([](Asm &a) { a.load_name("g").load_int(KV_RECURSION_LIMIT - 2).op(CALL, 1); });
        too_deep = eval([](Asm &a) { a.load_name("g").load_int(KV_RECURSION_LIMIT).op(CALL, 1); });
    });
    EXPECT_EQ(deep, "0");
    EXPECT_EQ(too_deep, "RuntimeError: Maximum recursion depth exceeded");
}

int pending_runs = 0;
// A pending call reports success with 0. The counter shows later that the call ran once and was
// not left in the queue.
int count_pending(void *) {
    pending_runs++;
    return 0;
}
// A failing pending call must set an error and return a negative value; the loop then treats it as
// an exception raised at that point in the program.
int fail_pending(void *) {
    KvErr_RaiseText(KvExc_KeyboardInterrupt, "pending");
    return -1;
}

TEST_F(Eval, PeriodicCheckRunsPendingCalls) {
    pending_runs = 0;
    // The call is queued before any code runs, so the next program has to pick it up, even one as
    // short as a load and a return.
    ASSERT_EQ(KvEval_AddPendingCall(count_pending, nullptr), 0);
    EXPECT_EQ(eval([](Asm &a) { a.load_int(1); }), "1");
    EXPECT_EQ(pending_runs, 1);
    /* a failing pending call fails the instruction it interrupts */
    ASSERT_EQ(KvEval_AddPendingCall(fail_pending, nullptr), 0);
    EXPECT_EQ(eval([](Asm &a) { a.load_int(1); }), "KeyboardInterrupt: pending");
    /* The interval stays at its default; with no call queued the check has
     * nothing to do, so the loop only tests the pending flag. */
    EXPECT_EQ(KvThreadState_Get()->interp->check_interval, 10);
}

TEST_F(Eval, TraceAndProfileEvents) {
    /* def tracer(frame, event, arg): events.append(event); return tracer */
    Asm t;
    t.load_global("events").op(ATTR_LOAD, t.name("append")).op(FAST_LOAD, 1).op(CALL, 1);
    // The return value decides about further tracing of the frame. Returning the tracer itself
    // asks for the line and return events that follow.
    t.op(STACK_POP).load_global("tracer").ret();
    define("tracer", t.function("tracer", 3, {"frame", "event", "arg"}));
    /* def quiet(frame, event, arg): events.append(event) -- returns None */
    Asm q;
    q.load_global("events").op(ATTR_LOAD, q.name("append")).op(FAST_LOAD, 1).op(CALL, 1);
    q.op(STACK_POP).ret_none();
    define("quiet", q.function("quiet", 3, {"frame", "event", "arg"}));
    /* def g(): line 2; line 3; return 5 */
    Asm g;
    // Line events come from the LINE_NUMBER instructions. The calling code below has none, so both
    // line events in the expected list belong to g.
    g.op(LINE_NUMBER, 2).op(LINE_NUMBER, 3).load_int(5).ret();
    define("g", g.function("g", 0, {}));
    ObjRef events(list_new(0));
    dict_set_item_string(globals(), "events", events.get());
    Asm caller;
    caller.load_name("g").op(CALL, 0).ret();
    // The code is kept in a reference of its own because each call of traced runs it again.
    ObjRef caller_code((KvObject *)caller.build("?"));
    KvThreadState *tstate = KvThreadState_Get();
    auto traced = [&](const char *trace, const char *profile) {
        // Empties the list in place. The tracers find it through the global name, so it must
        // remain the same object.
        list_set_slice(events.get(), 0, list_size(events.get()), nullptr);
        // global gives a borrowed pointer, while the thread state owns its trace function.
        // Wrapping and releasing it produces the additional reference that the field needs.
        tstate->trace_func = trace ? ObjRef::borrowed(global(trace)).release() : nullptr;
        tstate->profile_func = profile ? ObjRef::borrowed(global(profile)).release() : nullptr;
        ObjRef r(KvEval_Run((KvCodeObject *)caller_code.get(), globals(), globals()));
        std::string result = r ? repr(r.get()) : take_error();
        // The fields are read back and not assumed, because a tracer that raises is switched off
        // and its field may already be null. Both are cleared before the references go, so no
        // released function stays installed.
        KvObject *t = tstate->trace_func, *p = tstate->profile_func;
        tstate->trace_func = tstate->profile_func = nullptr;
        KV_XDECREF(t);
        KV_XDECREF(p);
        return result + " " + repr(events.get());
    };
    // The first 'call' is for the module's code and the second for g. Then come the two lines of g
    // and the returns of both frames, innermost first.
    EXPECT_EQ(traced("tracer", nullptr), "5 ['call', 'call', 'line', 'line', 'return', 'return']");
    /* None for "call" leaves the frames without line events */
    EXPECT_EQ(traced("quiet", nullptr), "5 ['call', 'call']");
    // The profile function gets calls and returns but no lines. Its None result does not silence
    // the later events, unlike that of a trace function.
    EXPECT_EQ(traced(nullptr, "quiet"), "5 ['call', 'call', 'return', 'return']");
    /* an exception in the tracer switches it off and propagates */
    Asm bad;
    bad.load_text("TraceFailure").op(RAISE_N, 1).ret_none();
    define("bad", bad.function("bad", 3, {"frame", "event", "arg"}));
    // The tracer raises at the first call event, before anything is appended and before g is
    // called, so the list stays empty.
    EXPECT_EQ(traced("bad", nullptr), "TraceFailure: None []");
    /* "exception" events carry (type, value, traceback) */
    Asm raiser;
    raiser.load_text("Boom").op(RAISE_N, 1).ret_none();
    define("raiser", raiser.function("raiser", 0, {}));
    Asm call_raiser;
    call_raiser.load_name("raiser").op(CALL, 0).ret();
    list_set_slice(events.get(), 0, list_size(events.get()), nullptr);
    tstate->trace_func = ObjRef::borrowed(global("tracer")).release();
    // The exception is reported once in raiser and once more when it passes through the calling
    // code. Neither frame returns normally, and no return event is expected.
    EXPECT_EQ(run(call_raiser.build("?")), "Boom: None");
    KvObject *tf = tstate->trace_func;
    tstate->trace_func = nullptr;
    KV_XDECREF(tf);
    EXPECT_EQ(repr(events.get()), "['call', 'call', 'exception', 'exception']");
}

TEST_F(Eval, PrintWithSoftSpaces) {
    struct Case {
        std::vector<const char *> items; /* "\n" alone is a line end */
        // A space separates two items unless the first ends in a newline or a tab. A trailing
        // blank does not count: "a " and "b" print with two spaces, one from the item and one from
        // the separator.
        const char *expected;
    } cases[] = {
        {{"a", "\n"}, "a\n"},           {{"a", "b", "\n"}, "a b\n"},
        {{"a\n", "b", "\n"}, "a\nb\n"}, {{"a\t", "b", "\n"}, "a\tb\n"},
        {{"a ", "b", "\n"}, "a  b\n"},  {{"\n", "\n"}, "\n\n"},
        {{"x", "", "y"}, "x  y"},
    };
    for (const Case &c : cases) {
        Asm a;
        for (const char *item : c.items) {
            if (strcmp(item, "\n") == 0)
                a.op(PRINT_EOL);
            else
                a.load_text(item).op(PRINT_VALUE);
        }
        a.ret_none();
        EXPECT_EQ(run(a.build("?")), "None");
        // output returns what was written since the last call and clears it, so each row sees just
        // its own text.
        EXPECT_EQ(output(), c.expected);
        KvObject *out = KvSys_GetObject("stdout");
        // The last row ends without a line end, so the file still has a separator pending.
        // Clearing the flag keeps that space out of the text printed next.
        file_soft_space(out, 0);
    }
    /* numbers print by str; the soft space carries across statements */
    EXPECT_EQ(eval([](Asm &a) {
                  a.load_int(1).op(PRINT_VALUE).load_int(2).op(PRINT_VALUE).op(PRINT_EOL);
                  a.load_none();
              }),
              "None");
    EXPECT_EQ(output(), "1 2\n");
    // The line has already been ended, so there is nothing to finish and no second newline
    // appears.
    EXPECT_EQ(KvEval_EndSoftLine(), 0);
    EXPECT_EQ(output(), "");
    EXPECT_EQ(eval([](Asm &a) { a.load_int(3).op(PRINT_VALUE).load_none(); }), "None");
    // After a print without a line end the soft line is still open, and this call writes the
    // missing newline.
    EXPECT_EQ(KvEval_EndSoftLine(), 0);
    EXPECT_EQ(output(), "3\n");
    // Setting null removes the object. Both print instructions must then raise, while ending the
    // soft line is quietly accepted with 0.
    KvSys_SetObject("stdout", nullptr);
    EXPECT_EQ(eval([](Asm &a) { a.load_int(1).op(PRINT_VALUE).load_none(); }),
              "RuntimeError: lost sys.stdout");
    EXPECT_EQ(eval([](Asm &a) { a.op(PRINT_EOL).load_none(); }), "RuntimeError: lost sys.stdout");
    EXPECT_EQ(KvEval_EndSoftLine(), 0);
}

TEST_F(Eval, InteractiveEcho) {
    ObjRef seven(int_from_long(7));
    // The 7 is a marker: echoing None must print nothing and must not overwrite the last value
    // stored under "_".
    set_builtin("_", seven.get());
    EXPECT_EQ(eval([](Asm &a) { a.load_none().op(PRINT_ECHO).load_none(); }), "None");
    EXPECT_EQ(output(), "");
    EXPECT_EQ(repr(dict_get_item_string(builtins(), "_")), "7");
    EXPECT_EQ(eval([](Asm &a) { a.load_int(5).op(PRINT_ECHO).load_none(); }), "None");
    EXPECT_EQ(output(), "5\n");
    EXPECT_EQ(repr(dict_get_item_string(builtins(), "_")), "5");
    /* the echo uses repr and first ends a pending soft line */
    EXPECT_EQ(eval([](Asm &a) {
                  // Printing "x" leaves the line open. The echo ends it first and then writes the
                  // repr 'y' on a line of its own, which is why x appears without quotes.
                  a.load_text("x").op(PRINT_VALUE).load_text("y").op(PRINT_ECHO).load_none();
              }),
              "None");
    EXPECT_EQ(output(), "x\n'y'\n");
}

TEST_F(Eval, ExecStatementForms) {
    /* exec code in d: the code's names land in d, which gets __builtins__ */
    Asm body;
    body.load_int(2).store_name("y").ret_none();
    KvCodeObject *code = body.build("<exec>");
    ASSERT_NE(code, nullptr);
    ObjRef d(dict_new());
    dict_set_item_string(globals(), "d", d.get());
    EXPECT_EQ(eval([&](Asm &a) {
                  // EXEC_RUN takes the code, the globals and the locals. The copy passes d for
                  // both, so the stored y and the added __builtins__ end up in the same
                  // dictionary.
                  a.load_const((KvObject *)code).load_name("d").op(STACK_DUP).op(EXEC_RUN);
                  a.load_none();
              }),
              "None");
    EXPECT_EQ(repr(dict_get_item_string(d.get(), "y")), "2");
    EXPECT_EQ(dict_get_item_string(d.get(), "__builtins__"), builtins());
    /* exec (code, d2): the tuple gives the namespaces */
    Asm body2;
    body2.load_int(3).store_name("z").ret_none();
    KvCodeObject *code2 = body2.build("<exec>");
    ObjRef d2(dict_new());
    dict_set_item_string(globals(), "d2", d2.get());
    EXPECT_EQ(eval([&](Asm &a) {
                  a.load_const((KvObject *)code2).load_name("d2").op(TUPLE_BUILD, 2);
                  // The two None entries are needed even though the tuple already supplies a
                  // namespace, since the instruction takes three operands in each form.
                  a.load_none().load_none().op(EXEC_RUN).load_none();
              }),
              "None");
    EXPECT_EQ(repr(dict_get_item_string(d2.get(), "z")), "3");
    /* defaults: the current globals and locals */
    Asm body3;
    body3.load_int(4).store_name("w").ret_none();
    KvCodeObject *code3 = body3.build("<exec>");
    EXPECT_EQ(eval([&](Asm &a) {
                  a.load_const((KvObject *)code3).load_none().load_none().op(EXEC_RUN);
                  // With None for both namespaces, the code stored w in the caller's own, so the
                  // calling program can read it right after.
                  a.load_name("w");
              }),
              "4");
    struct Case {
        // Emits the three operands. The last row builds its string with an explicit length of 3,
        // so that the zero byte in the middle becomes part of it and can be refused.
        std::function<void(Asm &)> operands;
        const char *expected;
    } cases[] = {
        {[](Asm &a) { a.load_int(1).load_none().load_none(); },
         "TypeError: exec 1st arg must be string, code or file object"},
        {[](Asm &a) { a.load_text("x = 1").load_int(1).load_none(); },
         "TypeError: exec 2nd/3rd args must be dict or None"},
        {[](Asm &a) { a.load_text("x = 1").op(DICT_BUILD, 0).load_int(1); },
         "TypeError: exec 2nd/3rd args must be dict or None"},
        {[](Asm &a) { a.load_const(string_from_size("x\0y", 3)).load_none().load_none(); },
         "ValueError: embedded '\\0' in exec string"},
    };
    for (const Case &c : cases)
        EXPECT_EQ(eval([&](Asm &a) {
                      c.operands(a);
                      a.op(EXEC_RUN).load_none();
                  }),
                  c.expected);
}

/* __import__ stand-in: records its arguments in the module namespace and
 * returns the module "m". */
KvObject *fake_import(KvObject *, KvObject *args) {
    // A native function has no globals of its own here; this returns those of the code that
    // executes the import.
    KvObject *globals = KvEval_CurrentGlobals();
    // The namespace keeps the argument tuple alive after the call, so the test can inspect it
    // later. Each import overwrites the previous one.
    if (dict_set_item_string(globals, "import_args", args) < 0) return nullptr;
    KvObject *m = dict_get_item_string(globals, "m");
    if (m == nullptr) {
        KvErr_RaiseText(KvExc_ImportError, "no m");
        return nullptr;
    }
    // The dictionary lends its entry, but a native function must return a reference of its own.
    KV_INCREF(m);
    return m;
}

TEST_F(Eval, ImportInstructions) {
    EXPECT_EQ(eval([](Asm &a) { a.op(IMPORT_MODULE, a.name("m")); }),
              "ImportError: __import__ not found");
    static KvMethodDef import_def = {"__import__", fake_import, KV_METH_VARARGS, nullptr};
    ObjRef import(builtin_new(&import_def, nullptr));
    set_builtin("__import__", import.get());
    ObjRef m(module_new("m"));
    KvObject *md = module_get_dict(m.get());
    dict_set_item_string(md, "x", ObjRef(int_from_long(1)).get());
    dict_set_item_string(md, "y", ObjRef(int_from_long(2)).get());
    dict_set_item_string(md, "_hidden", ObjRef(int_from_long(3)).get());
    dict_set_item_string(globals(), "m", m.get());
    /* import m: the from-list is None */
    EXPECT_EQ(
        eval([](Asm &a) { a.op(IMPORT_MODULE, a.name("m")).store_name("mm").load_name("mm"); }),
        "<module 'm' (built-in)>");
    KvObject *args = global("import_args");
    // The expectations below index the tuple, so a wrong shape must stop the test here. The items
    // are the name, the globals, the locals and the from-list.
    ASSERT_TRUE(args != nullptr && KvTuple_Check(args) && KV_SIZE(args) == 4);
    EXPECT_EQ(repr(KV_TUPLE_ITEM(args, 0)), "'m'");
    EXPECT_EQ(KV_TUPLE_ITEM(args, 1), globals());
    // At module level the locals are the globals, so the same dictionary is passed twice.
    EXPECT_EQ(KV_TUPLE_ITEM(args, 2), globals());
    EXPECT_EQ(repr(KV_TUPLE_ITEM(args, 3)), "None");
    /* from m import x, y: the names that follow form the from-list */
    EXPECT_EQ(eval([](Asm &a) {
                  a.op(IMPORT_MODULE, a.name("m"));
                  // IMPORT_MEMBER leaves the module on the stack so that several can follow one
                  // another; the pop removes it after the last.
                  a.op(IMPORT_MEMBER, a.name("x")).op(IMPORT_MEMBER, a.name("y")).op(STACK_POP);
                  a.load_name("x").load_name("y").op(TUPLE_BUILD, 2);
              }),
              "(1, 2)");
    EXPECT_EQ(repr(KV_TUPLE_ITEM(global("import_args"), 3)), "['x', 'y']");
    EXPECT_EQ(eval([](Asm &a) {
                  a.op(IMPORT_MODULE, a.name("m")).op(IMPORT_MEMBER, a.name("nope"));
                  a.op(STACK_POP).load_none();
              }),
              "ImportError: cannot import name nope");
    /* from m import *: names beginning with an underscore stay out */
    dict_del_item_string(globals(), "x");
    EXPECT_EQ(eval([](Asm &a) {
                  a.op(IMPORT_MODULE, a.name("m")).op(IMPORT_MEMBER, a.name("*")).op(STACK_POP);
                  a.load_name("x");
              }),
              "1");
    EXPECT_EQ(global("_hidden"), nullptr);
    EXPECT_EQ(eval([](Asm &a) {
                  // The integer lies where the module is expected. The error must come from the
                  // type check, before any attribute is looked up.
                  a.load_int(1).op(IMPORT_MEMBER, a.name("x")).op(STACK_POP).load_none();
              }),
              "TypeError: import-from requires module object");
    /* inside a function the imported names become its fast locals */
    Asm f;
    // The function has a local variable named y, so the imported value must land in slot 0, where
    // the next instruction reads it.
    f.op(IMPORT_MODULE, f.name("m")).op(IMPORT_MEMBER, f.name("y")).op(STACK_POP);
    f.op(FAST_LOAD, 0).ret();
    KvCodeObject *fc = f.function("f", 0, {"y"});
    ASSERT_NE(fc, nullptr);
    define("f", fc);
    EXPECT_EQ(eval([](Asm &a) { a.load_name("f").op(CALL, 0); }), "2");
}

TEST_F(Eval, ClassCreation) {
    /* class C: def m(self): return 'm' */
    Asm m;
    m.load_text("m").ret();
    KvCodeObject *mc = m.function("m", 1, {"self"});
    ASSERT_NE(mc, nullptr);
    Asm body;
    // The class body returns its own namespace, which then holds the method m. That dictionary is
    // the third operand for building the class.
    body.load_const((KvObject *)mc).op(FUNCTION_BUILD, 0).store_name("m").op(LOCALS_LOAD).ret();
    // Here FLAG_FRESH_NAMESPACE is passed alone, so the body gets a dictionary for its names. Both
    // the store by name and LOCALS_LOAD depend on it.
    KvCodeObject *bc = body.build("C", 0, {}, FLAG_FRESH_NAMESPACE);
    ASSERT_NE(bc, nullptr);
    EXPECT_EQ(eval([&](Asm &a) {
                  // CLASS_BUILD expects the name, the tuple of bases and the dictionary, in that
                  // order. The dictionary is made on the spot by calling the body as a function
                  // without arguments.
                  a.load_text("C").op(TUPLE_BUILD, 0).load_const((KvObject *)bc);
                  a.op(FUNCTION_BUILD, 0).op(CALL, 0).op(CLASS_BUILD).store_name("C");
                  // The first call makes an instance, the attribute load binds m to it, and the
                  // second call passes no arguments because self is already bound.
                  a.load_name("C").op(CALL, 0).op(ATTR_LOAD, a.name("m")).op(CALL, 0);
                  a.load_name("C").op(ATTR_LOAD, a.name("__module__"));
                  a.op(TUPLE_BUILD, 2);
              }),
              "('m', '__main__')");
    // Each row spoils one operand of the class instruction and keeps the others well formed, so
    // the message shows which check answered.
    struct Case {
        std::function<void(Asm &)> operands;
        const char *expected;
    } cases[] = {
        {[](Asm &a) { a.load_text("D").load_int(1).op(DICT_BUILD, 0); },
         "SystemError: build_class with non-tuple bases"},
        {[](Asm &a) { a.load_text("D").op(TUPLE_BUILD, 0).load_int(1); },
         "SystemError: build_class with non-dictionary"},
        {[](Asm &a) { a.load_int(1).op(TUPLE_BUILD, 0).op(DICT_BUILD, 0); },
         "SystemError: build_class witn non-string name"},
        {[](Asm &a) { a.load_text("D").load_int(1).op(TUPLE_BUILD, 1).op(DICT_BUILD, 0); },
         "TypeError: base is not a class object"},
    };
    for (const Case &c : cases)
        EXPECT_EQ(eval([&](Asm &a) {
                      c.operands(a);
                      a.op(CLASS_BUILD);
                  }),
                  c.expected);
    /* a base that is an instance of K: K(name, bases, dict) makes the class */
    Asm init;
    // The value is pushed before the object that receives it. Slot 1 holds the tuple of extra
    // arguments and slot 0 the instance, so this stores the arguments as self.made.
    init.op(FAST_LOAD, 1).op(FAST_LOAD, 0).op(ATTR_STORE, init.name("made")).ret_none();
    KvCodeObject *ic = init.function("__init__", 1, {"self", "args"}, FLAG_STAR_ARGS);
    ASSERT_NE(ic, nullptr);
    ObjRef kdict(dict_new());
    ObjRef init_fn(KvFunction_Create((KvObject *)ic, globals()));
    // The function object has taken its own reference to the code, so the one from the assembler
    // is released here.
    KV_DECREF(ic);
    dict_set_item_string(kdict.get(), "__init__", init_fn.get());
    ObjRef kname(string_from_text("K"));
    ObjRef k(KvClass_New(nullptr, kdict.get(), kname.get()));
    dict_set_item_string(globals(), "K", k.get());
    EXPECT_EQ(eval([](Asm &a) {
                  // K is called without arguments to make the base, so that instance records an
                  // empty tuple. The one examined below is a second instance, made by the class
                  // instruction.
                  a.load_text("D").load_name("K").op(CALL, 0).op(TUPLE_BUILD, 1);
                  a.op(DICT_BUILD, 0).op(CLASS_BUILD).op(ATTR_LOAD, a.name("made"));
                  // The recorded arguments are the name, the bases and the dictionary. Item 0 is
                  // therefore 'D', which proves that K was called to make the class.
                  a.load_int(0).op(SUBSCR_LOAD);
              }),
              "'D'");
    // The module namespace holds K, K holds this dictionary, and its __init__ holds the module
    // namespace. Emptying the dictionary breaks that circle of references so the objects can be
    // freed.
    dict_clear(kdict.get()); /* the method refers to the module namespace */
}

} // namespace

namespace {

/* Streams of random instructions with small arguments: whatever they do,
 * the check or the loop must answer with a result or an exception, never
 * with a crash (the sanitizers watch every access).  Jumps only go forward
 * here, so every stream ends. */
TEST_F(Eval, RandomInstructionStreamsNeverCrash) {
    static const int opcodes[] = {
        STACK_POP,
        STACK_SWAP,
        STACK_ROT3,
        STACK_DUP,
        UNARY_PLUS,
        UNARY_MINUS,
        UNARY_NOT,
        UNARY_REPR,
        UNARY_INVERT,
        BIN_POWER,
        BIN_MUL,
        BIN_DIV,
        BIN_MOD,
        BIN_ADD,
        BIN_SUB,
        SUBSCR_LOAD,
        SLICE_LOAD_0,
        SLICE_LOAD_3,
        SLICE_STORE_1,
        SLICE_DELETE_2,
        SUBSCR_STORE,
        SUBSCR_DELETE,
        BIN_LSHIFT,
        BIN_OR,
        PRINT_VALUE,
        PRINT_EOL,
        LOOP_BREAK,
        LOCALS_LOAD,
        FRAME_RETURN,
        BLOCK_POP,
        FINALLY_END,
        CLASS_BUILD,
        NAME_STORE,
        NAME_DELETE,
        UNPACK_TO_TUPLE,
        UNPACK_TO_LIST,
        ATTR_STORE,
        ATTR_DELETE,
        GLOBAL_STORE,
        GLOBAL_DELETE,
        CONST_LOAD,
        NAME_LOAD,
        TUPLE_BUILD,
        LIST_BUILD,
        DICT_BUILD,
        ATTR_LOAD,
        COMPARE,
        JUMP_REL,
        JUMP_REL_IF_FALSE,
        JUMP_REL_IF_TRUE,
        FOR_NEXT,
        GLOBAL_LOAD,
        BLOCK_LOOP,
        BLOCK_EXCEPT,
        BLOCK_FINALLY,
        FAST_LOAD,
        FAST_STORE,
        FAST_DELETE,
        LINE_NUMBER,
        RAISE_N,
        CALL,
        FUNCTION_BUILD,
        SLICE_BUILD,
        0,
        200,
    };
    // A fixed seed makes the 3000 programs the same in each run, so a failure can be reproduced.
    uint32_t seed = 12345;
    auto next = [&seed](uint32_t n) {
        seed = seed * 1103515245u + 12345u;
        // The high half is used because the low bits of such a generator repeat after short
        // periods. The result lies between 0 and n - 1, and n must not be zero.
        return (seed >> 16) % n;
    };
    int ran = 0, refused = 0;
    for (int program = 0; program < 3000; program++) {
        Asm a;
        // Fills the tables so that small indexes often hit something: an integer, a string, None
        // and a list as constants, and two names.
        a.integer(1);
        a.text("s");
        a.none();
        a.constant(Kv_BuildValue("[ii]", 1, 2));
        a.name("a");
        a.name("b");
        int length = 1 + (int)next(30);
        for (int i = 0; i < length; i++) {
            int op = opcodes[next(sizeof opcodes / sizeof opcodes[0])];
            if (!KV_HAS_ARG(op)) {
                a.op(op);
                continue;
            }
            // Arguments run from 0 to 4, but there are just two names and two slots, so a part of
            // the programs carries indexes the check must refuse.
            int arg = (int)next(5);
            // Jump distances are 0, 3, 6 or 9 bytes. Instructions without an argument take one
            // byte, so a jump can also land inside another instruction or behind the end.
            if (op == JUMP_REL || op == JUMP_REL_IF_FALSE || op == JUMP_REL_IF_TRUE ||
                op == FOR_NEXT || op == BLOCK_LOOP || op == BLOCK_EXCEPT || op == BLOCK_FINALLY)
                arg = 3 * (int)next(4);
            // The argument of a call packs two counts: 0 to 2 in the low byte and 0 or 1 in the
            // high byte. A plain small number would leave the high byte untested.
            if (op == CALL) arg = (int)next(3) | ((int)next(2) << 8);
            a.op(op, arg);
        }
        // About half of the programs get a proper end. The others may run off the end of the code,
        // which the check has to notice.
        if (next(2)) a.ret_none();
        KvCodeObject *code =
            a.build("?", 0, {"x", "y"}, (int)next(4) == 0 ? 0 : FLAG_FRESH_NAMESPACE, (int)next(9));
        ASSERT_NE(code, nullptr) << take_error();
        testing::internal::CaptureStderr(); /* unknown opcodes report there */
        std::string result = run(code);
        testing::internal::GetCapturedStderr();
        // Searching backwards from position 0 can match at the start only, so this tests for the
        // prefix.
        if (result.rfind("SystemError: bad code object", 0) == 0)
            refused++;
        else
            ran++;
        // Discards the printed text so that it does not pile up over the programs.
        output();
        // The programs store and delete names, so each starts from an empty namespace. Clearing
        // also removes __builtins__, which is therefore put back.
        dict_clear(globals());
        dict_set_item_string(globals(), "__builtins__", builtins());
        KvThreadState *tstate = KvThreadState_Get();
        // Whatever happened, the thread must be as before: no frame left, no depth still counted
        // and no error pending. Otherwise one program could disturb the next.
        EXPECT_EQ(tstate->frame, nullptr);
        EXPECT_EQ(tstate->recursion_depth, 0);
        EXPECT_EQ(KvErr_Pending(), nullptr);
    }
    /* both outcomes are exercised */
    EXPECT_GT(ran, 100);
    EXPECT_GT(refused, 100);
}

} // namespace

namespace {

/* The order in which a queued pending call and the code around it ran. */
std::string boundary_log;
int log_pending(void *) {
    /* what the frame that queued the call holds in its third slot */
    KvFrameObject *f = KvEval_CurrentFrame();
    // The slot count is tested before the slot is read, so a frame with fewer than three slots is
    // not read past its end. Such a frame, or none at all, is logged as "t set".
    boundary_log += f != nullptr && f->f_nlocals > 2 && f->f_localsplus[2] == nullptr
                        ? "pending(t unset) "
                        : "pending(t set) ";
    return 0;
}
KvObject *queue_pending(KvObject *, KvObject *) {
    boundary_log += "queued ";
    // The call is just queued here. It runs later, when the loop makes its next check, and the log
    // shows how soon that is.
    EXPECT_EQ(KvEval_AddPendingCall(log_pending, nullptr), 0);
    KV_INCREF(Kv_None);
    return Kv_None;
}
KvObject *probe(KvObject *, KvObject *) {
    boundary_log += "probe ";
    KV_INCREF(Kv_None);
    return Kv_None;
}

TEST_F(Eval, JumpsIntoTheMiddleOfACommonSequenceRunItsInstructionsOneByOne) {
    /* def g(a, b): push b; jump to the second load of "t = a + b"; return t
     * -- so the addition is b + b, never a + b. */
    Asm g;
    Asm::Label middle = g.label();
    // The stack holds b when the jump lands on the second load, which pushes b again. With a = 1
    // and b = 20 the sum is 40; running the whole sequence from its start would give 21.
    g.op(FAST_LOAD, 1).jump(JUMP_ABS, middle);
    g.op(FAST_LOAD, 0).bind(middle).op(FAST_LOAD, 1).op(BIN_ADD).op(FAST_STORE, 2);
    g.op(FAST_LOAD, 2).ret();
    define("g", g.function("g", 2, {"a", "b", "t"}));
    EXPECT_EQ(eval([](Asm &a) { a.load_name("g").load_int(1).load_int(20).op(CALL, 2); }), "40");
    /* def h(a): while a < 3 entered at the comparison with a pushed twice:
     * the first pass compares the pushed copy, later ones the loads. */
    Asm h;
    Asm::Label compare = h.label(), top = h.label(), out = h.label();
    // Pushes a * a and 3, the two operands that COMPARE expects, and enters the loop behind the
    // loads that normally supply them. Both ways in arrive with the same depth.
    h.op(FAST_LOAD, 0).op(FAST_LOAD, 0).op(BIN_MUL).load_int(3).jump(JUMP_ABS, compare);
    h.bind(top).op(FAST_LOAD, 0).load_int(3).bind(compare).op(COMPARE, CMP_LT);
    h.jump(JUMP_REL_IF_FALSE, out).op(STACK_POP);
    h.op(FAST_LOAD, 0).load_int(1).op(BIN_ADD).op(FAST_STORE, 0).jump(JUMP_ABS, top);
    // The comparison result is still on the stack after the jump and is dropped before a is
    // returned.
    h.bind(out).op(STACK_POP).op(FAST_LOAD, 0).ret();
    define("h", h.function("h", 1, {"a"}));
    /* 1 * 1 < 3, then 1, 2 < 3 and 3 stops; 2 * 2 stops at once */
    EXPECT_EQ(eval([](Asm &a) { a.load_name("h").load_int(1).op(CALL, 1); }), "3");
    EXPECT_EQ(eval([](Asm &a) { a.load_name("h").load_int(2).op(CALL, 1); }), "2");
}

TEST_F(Eval, APendingCallQueuedByACallRunsRightAfterIt) {
    static KvMethodDef queue = {"queue", queue_pending, 0, nullptr};
    static KvMethodDef probe_def = {"probe", probe, 0, nullptr};
    dict_set_item_string(globals(), "queue", ObjRef(builtin_new(&queue, nullptr)).get());
    dict_set_item_string(globals(), "probe", ObjRef(builtin_new(&probe_def, nullptr)).get());
    /* def k(a, b): queue(); t = a + b; if t < 10: probe(); return t */
    Asm k;
    Asm::Label skip = k.label(), end = k.label();
    // The queued call must run before the addition stores t, even though the instructions that
    // follow form a common sequence.
    k.load_global("queue").op(CALL, 0).op(STACK_POP);
    k.op(FAST_LOAD, 0).op(FAST_LOAD, 1).op(BIN_ADD).op(FAST_STORE, 2);
    // 2 + 3 is 5 and below 10, so the branch that calls probe is taken and leaves its mark in the
    // log after that of the pending call.
    k.op(FAST_LOAD, 2).load_int(10).op(COMPARE, CMP_LT).jump(JUMP_REL_IF_FALSE, skip);
    k.op(STACK_POP).load_global("probe").op(CALL, 0).op(STACK_POP).jump(JUMP_REL, end);
    // The branch not taken has to pop the comparison result itself, so that both paths meet at end
    // with an empty stack.
    k.bind(skip).op(STACK_POP).bind(end).op(FAST_LOAD, 2).ret();
    define("k", k.function("k", 2, {"a", "b", "t"}));
    // The log is a global shared by the native functions, so it is emptied before the run that is
    // checked.
    boundary_log.clear();
    EXPECT_EQ(eval([](Asm &a) { a.load_name("k").load_int(2).load_int(3).op(CALL, 2); }), "5");
    // "t unset" shows that the pending call ran before t was stored, and its place before "probe"
    // that it was not put off until the next call.
    EXPECT_EQ(boundary_log, "queued pending(t unset) probe ");
}

} // namespace
