/* Calls: argument binding through the CALL instruction and through the
 * general call, the calling conventions of built-in functions, instance
 * methods, classes and instances, and the function and frame objects. */
#include "kv_asm.h"

using kv::ObjRef;
using kvtest::Asm;
using kvtest::EvalTest;
using kvtest::repr;
using kvtest::take_error;

namespace {

// Runs the same calls through two routes, the CALL instruction in hand-assembled code and
// KvEval_CallWithKeywords, and compares the results as text. The callables are put into the
// fixture's globals by name, and both routes look them up there. A call yields either the repr of
// its result or the text of the pending error, so one table can hold successes and failures alike.
// Methods adds a small class hierarchy on top of this. The later tests use the same assembler to
// examine function objects, restricted mode, and frames with their locals and free list.
class Call : public EvalTest {
  protected:
    // Takes over the caller's reference to code, which hold releases on return. The pointer handed
    // back is not an owned reference: it stays valid while globals keeps the function under this
    // name. A null code, from a failed assembly, gives null.
    KvObject *define(const char *name, KvCodeObject *code) {
        ObjRef hold((KvObject *)code);
        if (code == nullptr) return nullptr;
        ObjRef fn(KvFunction_Create((KvObject *)code, globals()));
        if (!fn) return nullptr;
        dict_set_item_string(globals(), name, fn.get());
        return fn.get();
    }
    /* A function whose body returns the tuple of its slots. */
    KvObject *define_returning_slots(const char *name, int argcount, std::vector<std::string> slots,
                                     int flags = 0, KvObject *defaults = nullptr) {
        Asm a;
        // Loading by slot number shows where the binding put each value. Named parameters come
        // first, then the tuple of extra positional values, then the dictionary of extra keywords.
        for (size_t i = 0; i < slots.size(); i++)
            a.op(FAST_LOAD, (int)i);
        a.op(TUPLE_BUILD, (int)slots.size()).ret();
        KvObject *fn = define(name, a.function(name, argcount, slots, flags));
        // Without defaults the setter is not called at all, so the function stays as it was
        // created.
        if (fn != nullptr && defaults != nullptr) KvFunction_SetDefaults(fn, defaults);
        return fn;
    }
    /* name(*positional, **keywords) through the CALL instruction. */
    std::string call_instruction(const char *name, const std::vector<int> &positional,
                                 const std::vector<std::pair<const char *, int>> &keywords) {
        Asm a;
        a.load_name(name);
        // The order on the value stack matters: the callable, the positional values from left to
        // right, then a name and a value for each keyword.
        for (int v : positional)
            a.load_int(v);
        for (const auto &kw : keywords)
            a.load_text(kw.first).load_int(kw.second);
        // The operand packs two counts: positional values in the low byte and keyword pairs above
        // it. Two keywords and no positional value give 0 | 2 << 8 = 0x0200.
        a.op(CALL, (int)positional.size() | ((int)keywords.size() << 8)).ret();
        return run(a.build("?"));
    }
    /* The same through KvEval_CallWithKeywords. */
    std::string general_call(const char *name, const std::vector<int> &positional,
                             const std::vector<std::pair<const char *, int>> &keywords) {
        ObjRef args(tuple_new((int)positional.size()));
        // The new int goes into the tuple with no release here, so the tuple takes over the
        // reference.
        for (size_t i = 0; i < positional.size(); i++)
            KV_TUPLE_SET(args.get(), (int)i, int_from_long(positional[i]));
        ObjRef kw;
        // Without keywords kw stays null. An empty dictionary is a separate case with a check of
        // its own in BuiltinFunctionFlags.
        if (!keywords.empty()) {
            kw.reset(dict_new());
            // The temporary ObjRef drops its reference at the end of the statement, so the
            // dictionary must hold one of its own.
            for (const auto &k : keywords)
                dict_set_item_string(kw.get(), k.first, ObjRef(int_from_long(k.second)).get());
        }
        ObjRef result(KvEval_CallWithKeywords(global(name), args.get(), kw.get()));
        return result ? repr(result.get()) : take_error();
    }
};

TEST_F(Call, ArgumentBindingShapesAndMessages) {
    // Defaults belong to the last parameters, so these one-item tuples make f(a, b=2) and g(a, b,
    // c=3).
    ObjRef two(Kv_BuildValue("(i)", 2)), three(Kv_BuildValue("(i)", 3));
    define_returning_slots("f", 2, {"a", "b"}, 0, two.get());
    define_returning_slots("g", 3, {"a", "b", "c"}, 0, three.get());
    // With an argument count of 0, both slots are filled by the flags: args gets the extra
    // positional values and kw the extra keywords.
    define_returning_slots("h", 0, {"args", "kw"}, FLAG_STAR_ARGS | FLAG_STAR_KEYWORDS);
    define_returning_slots("k", 0, {});
    define_returning_slots("m", 1, {"a", "rest"}, FLAG_STAR_ARGS);
    define_returning_slots("n", 1, {"a", "kw"}, FLAG_STAR_KEYWORDS);
    // In the messages for missing arguments, the expected number leaves out parameters with
    // defaults: 2 - 1 = 1 for f and 3 - 1 = 2 for g. The number got counts positional values, so
    // f(b=3) reports 0 and g(1, c=5) reports 1.
    struct Case {
        const char *fn;
        std::vector<int> positional;
        std::vector<std::pair<const char *, int>> keywords;
        const char *expected;
    } cases[] = {
        {"f", {1}, {}, "(1, 2)"},
        {"f", {1, 5}, {}, "(1, 5)"},
        {"f", {}, {{"b", 3}, {"a", 1}}, "(1, 3)"},
        {"f", {1}, {{"a", 1}}, "TypeError: keyword parameter redefined"},
        {"f", {}, {}, "TypeError: not enough arguments; expected 1, got 0"},
        {"f", {}, {{"b", 3}}, "TypeError: not enough arguments; expected 1, got 0"},
        {"f", {1, 2, 3}, {}, "TypeError: too many arguments; expected 2, got 3"},
        {"f", {1}, {{"c", 2}}, "TypeError: unexpected keyword argument: c"},
        {"g", {1}, {{"c", 5}}, "TypeError: not enough arguments; expected 2, got 1"},
        {"g", {1, 2}, {}, "(1, 2, 3)"},
        {"g", {}, {{"a", 1}, {"b", 2}}, "(1, 2, 3)"},
        {"h", {1}, {{"x", 2}}, "((1,), {'x': 2})"},
        {"h", {}, {}, "((), {})"},
        {"k", {}, {}, "()"},
        {"k", {1}, {}, "TypeError: no arguments expected"},
        {"k", {}, {{"x", 1}}, "TypeError: no arguments expected"},
        {"m", {1, 2, 3}, {}, "(1, (2, 3))"},
        {"m", {1}, {}, "(1, ())"},
        {"m", {}, {}, "TypeError: not enough arguments; expected 1, got 0"},
        {"n", {1}, {{"b", 2}}, "(1, {'b': 2})"},
        {"n", {}, {{"a", 1}}, "(1, {})"},
    };
    // Both routes must agree on results and on the wording of errors, so every row runs twice.
    for (const Case &c : cases) {
        EXPECT_EQ(call_instruction(c.fn, c.positional, c.keywords), c.expected)
            << c.fn << " through CALL";
        EXPECT_EQ(general_call(c.fn, c.positional, c.keywords), c.expected)
            << c.fn << " through the general call";
    }
    /* CALL 0x0102: two positional values and one keyword pair */
    EXPECT_EQ(call_instruction("g", {1, 2}, {{"c", 9}}), "(1, 2, 9)");
}

// Returns the very object it was handed, with a reference added for the caller, so a test sees how
// the arguments were packed. A null pointer is turned into the string 'NULL', since returning it
// would mean failure.
KvObject *echo(KvObject *, KvObject *args) {
    if (args == nullptr) return string_from_text("NULL");
    KV_INCREF(args);
    return args;
}

// Null pointers become None, because a null object for an O item would make Kv_BuildValue fail.
KvObject *echo_keywords(KvObject *, KvObject *args, KvObject *kw) {
    return Kv_BuildValue("(OO)", args != nullptr ? args : Kv_None, kw != nullptr ? kw : Kv_None);
}

// Breaks the convention that a null result comes with an error set; the call machinery has to
// notice this and raise SystemError itself.
KvObject *null_without_error(KvObject *, KvObject *) {
    return nullptr;
}

TEST_F(Call, BuiltinFunctionFlags) {
    // Static, so that the pointers given to builtin_new stay valid after the test body ends.
    static KvMethodDef plain = {"plain", echo, 0, nullptr};
    static KvMethodDef varargs = {"varargs", echo, KV_METH_VARARGS, nullptr};
    // A function with three parameters does not match KvCFunction, hence the cast through a void
    // pointer. KV_METH_KEYWORDS tells the caller to pass the third argument.
    static KvMethodDef keywords = {"keywords", (KvCFunction)(void *)echo_keywords,
                                   KV_METH_VARARGS | KV_METH_KEYWORDS, nullptr};
    static KvMethodDef broken = {"broken", null_without_error, KV_METH_VARARGS, nullptr};
    for (KvMethodDef *def : {&plain, &varargs, &keywords, &broken})
        dict_set_item_string(globals(), def->name, ObjRef(builtin_new(def, nullptr)).get());
    // With flags of 0 the argument depends on the count: one value arrives bare (5), two arrive as
    // a tuple (5, 6), and none arrives as a null pointer. With KV_METH_VARARGS it is a tuple in
    // each of these cases, so one value gives (5,) and none gives ().
    struct Case {
        const char *fn;
        std::vector<int> positional;
        std::vector<std::pair<const char *, int>> keywords;
        const char *expected;
    } cases[] = {
        {"plain", {5}, {}, "5"},
        {"plain", {5, 6}, {}, "(5, 6)"},
        {"plain", {}, {}, "'NULL'"},
        {"plain", {5}, {{"a", 1}}, "TypeError: this function takes no keyword arguments"},
        {"varargs", {5}, {}, "(5,)"},
        {"varargs", {}, {}, "()"},
        {"keywords", {5}, {{"a", 1}}, "((5,), {'a': 1})"},
        {"keywords", {5}, {}, "((5,), None)"},
        {"broken", {}, {}, "SystemError: NULL result without error in call_object"},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(call_instruction(c.fn, c.positional, c.keywords), c.expected) << c.fn;
        EXPECT_EQ(general_call(c.fn, c.positional, c.keywords), c.expected) << c.fn;
    }
    /* an empty keyword dictionary is no keyword at all */
    ObjRef args(Kv_BuildValue("(i)", 5)), empty(dict_new());
    // The function used here rejects keywords, as its row with a=1 shows, so the result 5 proves
    // that the empty dictionary was not counted as one.
    ObjRef r(KvEval_CallWithKeywords(global("plain"), args.get(), empty.get()));
    EXPECT_EQ(r ? repr(r.get()) : take_error(), "5");
}

TEST_F(Call, GeneralCallChecksItsArguments) {
    define_returning_slots("k", 0, {});
    // An int serves below as the wrong type for the argument list, for the keywords and for the
    // callable.
    ObjRef one(int_from_long(1));
    EXPECT_EQ(KvEval_CallWithKeywords(global("k"), one.get(), nullptr), nullptr);
    EXPECT_EQ(take_error(), "TypeError: argument list must be a tuple");
    ObjRef args(tuple_new(0));
    EXPECT_EQ(KvEval_CallWithKeywords(global("k"), args.get(), one.get()), nullptr);
    EXPECT_EQ(take_error(), "TypeError: keyword list must be a dictionary");
    EXPECT_EQ(KvEval_CallObject(one.get(), nullptr), nullptr);
    EXPECT_EQ(take_error(), "TypeError: call of non-function (type int)");
    // A null argument list is accepted and means a call with no arguments.
    ObjRef r(KvEval_CallObject(global("k"), nullptr));
    EXPECT_EQ(repr(r.get()), "()");
}

/* A type whose records are called through the call slot. */
KvObject *callable_call(KvObject *, KvObject *args, KvObject *kw) {
    // args is passed on without a null check, so this relies on the call slot getting a tuple even
    // for a call without arguments, as the second check below expects.
    return Kv_BuildValue("(sOO)", "called", args, kw != nullptr ? kw : Kv_None);
}
// The call slot is the one behaviour given here. Slots named neither here nor by the head macro
// are zero.
KvTypeObject CallableType = {
    KV_TYPE_HEAD.name = "callable-thing",
    .basic_size = sizeof(KvObject),
    .call = callable_call,
};

TEST_F(Call, TypesWithACallSlot) {
    // Static storage lets the record outlast the globals that refer to it.
    static KvObject thing = {KvObject_HEAD_INIT(&CallableType)};
    dict_set_item_string(globals(), "thing", &thing);
    EXPECT_EQ(call_instruction("thing", {1}, {{"k", 2}}), "('called', (1,), {'k': 2})");
    EXPECT_EQ(general_call("thing", {}, {}), "('called', (), None)");
}

// Fixture with a class K that has one method m, a subclass Sub, an instance of each, and m fetched
// both bound and unbound. All of them are put into globals so that assembled code can load them by
// name.
class Methods : public Call {
  protected:
    void SetUp() override {
        Call::SetUp();
        /* class K: def m(self, x): return (self is the instance?, x) -- the
         * body returns x */
        Asm m;
        // Slot 0 holds self, so slot 1 is the first value that the caller of a bound method
        // writes.
        m.op(FAST_LOAD, 1).ret();
        ObjRef code((KvObject *)m.function("m", 2, {"self", "x"}));
        ObjRef fn(KvFunction_Create(code.get(), globals()));
        ObjRef dict(dict_new());
        dict_set_item_string(dict.get(), "m", fn.get());
        ObjRef name(string_from_text("K"));
        // The null first argument means no base classes. The dictionary already contains m at this
        // point.
        k_.reset(KvClass_New(nullptr, dict.get(), name.get()));
        ASSERT_TRUE(k_) << take_error();
        dict_set_item_string(globals(), "K", k_.get());
        // Sub gets an empty dictionary of its own, so whatever it offers is inherited from K.
        ObjRef bases(Kv_BuildValue("(O)", k_.get())), sub_dict(dict_new()),
            sub_name(string_from_text("Sub"));
        ObjRef sub(KvClass_New(bases.get(), sub_dict.get(), sub_name.get()));
        dict_set_item_string(globals(), "Sub", sub.get());
        inst_.reset(KvInstance_Create(k_.get(), nullptr, nullptr));
        ObjRef sub_inst(KvInstance_Create(sub.get(), nullptr, nullptr));
        ASSERT_TRUE(inst_ && sub_inst) << take_error();
        dict_set_item_string(globals(), "inst", inst_.get());
        dict_set_item_string(globals(), "sub_inst", sub_inst.get());
        // The same attribute read through the instance gives the bound method, and read through
        // the class the unbound one.
        ObjRef bound(object_getattr(inst_.get(), "m")), unbound(object_getattr(k_.get(), "m"));
        dict_set_item_string(globals(), "bound", bound.get());
        dict_set_item_string(globals(), "unbound", unbound.get());
    }
    // K's dictionary holds m, m holds globals, and globals holds K, so reference counts alone
    // would not free them. Clearing the class dictionary breaks that cycle. This has to happen
    // before the base class takes the interpreter down. The test on k_ covers a SetUp that stopped
    // before the class was made.
    void TearDown() override {
        inst_.reset();
        if (k_) dict_clear(((KvClassObject *)k_.get())->dict);
        k_.reset();
        Call::TearDown();
    }
    // Members are destroyed after TearDown has run, which would be too late for these objects, so
    // TearDown resets them by hand.
    ObjRef k_, inst_;
};

TEST_F(Methods, BoundAndUnboundMethods) {
    EXPECT_EQ(call_instruction("bound", {5}, {}), "5");
    EXPECT_EQ(general_call("bound", {5}, {}), "5");
    // Binding supplies self as the first positional value, which leaves x free to be given by
    // keyword.
    EXPECT_EQ(call_instruction("bound", {}, {{"x", 6}}), "6");
    EXPECT_EQ(general_call("bound", {}, {{"x", 6}}), "6");
    // The instance is counted too: self, 5 and 6 make the 3 in the message, against the two
    // parameters self and x.
    EXPECT_EQ(call_instruction("bound", {5, 6}, {}),
              "TypeError: too many arguments; expected 2, got 3");
    const char *unbound_error =
        "TypeError: unbound method must be called with class instance 1st argument";
    // The int 5 is not an instance of K. A call with no argument at all gets the same message.
    EXPECT_EQ(call_instruction("unbound", {5}, {}), unbound_error);
    EXPECT_EQ(general_call("unbound", {5}, {}), unbound_error);
    EXPECT_EQ(call_instruction("unbound", {}, {}), unbound_error);
    EXPECT_EQ(general_call("unbound", {}, {}), unbound_error);
    /* unbound with an instance of the class or of a subclass */
    for (const char *self : {"inst", "sub_inst"}) {
        Asm a;
        // The instance is pushed as an ordinary first argument, so the operand is 2: the instance
        // and the 7.
        a.load_name("unbound").load_name(self).load_int(7).op(CALL, 2).ret();
        EXPECT_EQ(run(a.build("?")), "7") << self;
        ObjRef args(Kv_BuildValue("(Oi)", global(self), 8));
        ObjRef r(KvEval_CallObject(global("unbound"), args.get()));
        EXPECT_EQ(r ? repr(r.get()) : take_error(), "8") << self;
    }
    /* a method around a built-in function: self comes first in the tuple */
    static KvMethodDef def = {"echo", echo, KV_METH_VARARGS, nullptr};
    ObjRef builtin(builtin_new(&def, nullptr));
    ObjRef method(KvMethod_Bind(builtin.get(), inst_.get(), k_.get()));
    dict_set_item_string(globals(), "wrapped", method.get());
    // The repr of an instance contains its address, so the expected text has to be built at run
    // time.
    std::string expected = "(" + repr(inst_.get()) + ", 1)";
    EXPECT_EQ(call_instruction("wrapped", {1}, {}), expected);
    EXPECT_EQ(general_call("wrapped", {1}, {}), expected);
}

TEST_F(Methods, ClassesAndInstancesAsCallables) {
    /* a class without __init__ takes no arguments */
    EXPECT_NE(call_instruction("K", {}, {}).find("K instance at "), std::string::npos);
    EXPECT_EQ(call_instruction("K", {1}, {}), "TypeError: this constructor takes no arguments");
    // This must come before __call__ is stored on the class further down.
    EXPECT_EQ(call_instruction("inst", {}, {}), "AttributeError: no __call__ method defined");
    /* __call__ found through the class is called bound */
    Asm c;
    // Computes x + x, so that 21 gives 42 and 4 gives 8. A result that was merely passed through
    // would not match.
    c.op(FAST_LOAD, 1).op(FAST_LOAD, 1).op(BIN_ADD).ret();
    ObjRef code((KvObject *)c.function("__call__", 2, {"self", "x"}));
    ObjRef fn(KvFunction_Create(code.get(), globals()));
    // The instance already exists at this point, so the method is found by a lookup at the time of
    // the call.
    object_setattr(k_.get(), "__call__", fn.get());
    EXPECT_EQ(call_instruction("inst", {21}, {}), "42");
    EXPECT_EQ(general_call("inst", {}, {{"x", 4}}), "8");
}

TEST_F(Methods, CallsThatLeadBackToThemselvesStopAtTheRecursionLimit) {
    /* inst.__call__ = inst; and a class whose __init__ is the class */
    object_setattr(inst_.get(), "__call__", inst_.get());
    ObjRef loop_dict(dict_new()), loop_name(string_from_text("Loop"));
    ObjRef loop(KvClass_New(nullptr, loop_dict.get(), loop_name.get()));
    // The class has to exist before it can refer to itself, so __init__ is added to its dictionary
    // afterwards. Creating an instance then calls the class again, which creates another instance,
    // and so on.
    dict_set_item_string(loop_dict.get(), "__init__", loop.get());
    dict_set_item_string(globals(), "Loop", loop.get());
    std::string instance_call, class_call;
    // The calls nest deeply on the native stack before the limit stops them, hence the larger
    // stack. The outcomes are stored in outer variables and compared once it has been left.
    kvtest::run_on_big_stack([&] {
        instance_call = general_call("inst", {}, {});
        class_call = call_instruction("Loop", {}, {});
    });
    EXPECT_EQ(instance_call, "RuntimeError: maximum recursion depth exceeded");
    EXPECT_EQ(class_call, "RuntimeError: maximum recursion depth exceeded");
    // Every level must give its count back while the error unwinds, or later calls would reach the
    // limit too early.
    EXPECT_EQ(KvThreadState_Get()->recursion_depth, 0);
    // Storing null deletes the attribute. This and the dict_clear below undo the references from
    // the objects to themselves, which would otherwise keep them alive.
    object_setattr(inst_.get(), "__call__", nullptr);
    dict_clear(loop_dict.get());
}

TEST_F(Call, FunctionObjects) {
    Asm a;
    // The body does no more with the text than load and drop it, yet func_doc is expected to
    // report it.
    a.load_text("the doc").op(STACK_POP).ret_none();
    KvObject *f = define("f", a.function("f", 0, {}));
    ASSERT_NE(f, nullptr);
    // Gives the repr of an attribute or the text of the error, so that both kinds of outcome are
    // checked in the same form.
    auto attr = [&](const char *name) {
        ObjRef v(object_getattr(f, name));
        return v ? repr(v.get()) : take_error();
    };
    EXPECT_EQ(attr("func_name"), "'f'");
    EXPECT_EQ(attr("__name__"), "'f'");
    EXPECT_EQ(attr("func_doc"), "'the doc'");
    EXPECT_EQ(attr("__doc__"), "'the doc'");
    EXPECT_EQ(attr("func_defaults"), "None");
    EXPECT_EQ(attr("nothing"), "AttributeError: nothing");
    EXPECT_EQ(KvFunction_GetGlobals(f), globals());
    ObjRef globals_attr(object_getattr(f, "func_globals"));
    // Compares pointers: the attribute must be the same dictionary, not an equal copy.
    EXPECT_EQ(globals_attr.get(), globals());
    ObjRef defaults(Kv_BuildValue("(i)", 1));
    EXPECT_EQ(object_setattr(f, "func_defaults", defaults.get()), 0);
    EXPECT_EQ(attr("func_defaults"), "(1,)");
    EXPECT_EQ(object_setattr(f, "func_defaults", Kv_None), 0);
    // None stored through the attribute means no defaults, which the C function reports as a null
    // pointer and the attribute as None.
    EXPECT_EQ(KvFunction_GetDefaults(f), nullptr);
    ObjRef one(int_from_long(1));
    // A null value asks for the attribute to be deleted. An empty expected text marks a store that
    // succeeds.
    struct Store {
        const char *name;
        KvObject *value;
        const char *expected;
    } stores[] = {
        {"func_defaults", one.get(), "TypeError: func_defaults must be set to a tuple object"},
        {"func_defaults", nullptr, "TypeError: func_defaults must be set to a tuple object"},
        {"func_code", one.get(), "TypeError: func_code must be set to a code object"},
        {"func_code", nullptr, "TypeError: func_code must be set to a code object"},
        {"func_name", one.get(), "TypeError: readonly attribute"},
        {"__name__", one.get(), "TypeError: readonly attribute"},
        {"func_globals", one.get(), "TypeError: readonly attribute"},
        {"func_doc", one.get(), ""},
    };
    for (const Store &s : stores) {
        EXPECT_EQ(object_setattr(f, s.name, s.value), s.expected[0] ? -1 : 0) << s.name;
        EXPECT_EQ(take_error(), s.expected) << s.name;
    }
    // The store to func_doc is visible under the other name, so the two share one value.
    EXPECT_EQ(attr("__doc__"), "1");
    /* func_code can be replaced by another code object */
    Asm other;
    other.load_int(9).ret();
    ObjRef other_code((KvObject *)other.function("other", 0, {}));
    EXPECT_EQ(object_setattr(f, "func_code", other_code.get()), 0);
    EXPECT_EQ(general_call("f", {}, {}), "9");
    // The name belongs to the function, not to its code: it is still f after the code of "other"
    // was put in.
    EXPECT_EQ(repr(f).rfind("<function f at ", 0), 0u) << repr(f);
    /* the anonymous form, for a name that is None */
    auto *fo = (KvFunctionObject *)f;
    // None is put into the field without counting a reference, and the old name is kept aside. It
    // must be put back before the function is released, or the wrong object would lose a
    // reference.
    KvObject *name = fo->func_name;
    fo->func_name = Kv_None;
    EXPECT_EQ(repr(f).rfind("<anonymous function at ", 0), 0u) << repr(f);
    fo->func_name = name;
    /* the internal operations refuse what is not a function */
    EXPECT_EQ(KvFunction_SetDefaults(f, one.get()), -1);
    EXPECT_EQ(take_error(), "SystemError: non-tuple default args");
    EXPECT_EQ(KvFunction_SetDefaults(one.get(), Kv_None), -1);
    EXPECT_EQ(take_error(), "SystemError: bad argument to internal function");
    EXPECT_EQ(KvFunction_GetCode(one.get()), nullptr);
    EXPECT_EQ(take_error(), "SystemError: bad argument to internal function");
}

TEST_F(Call, FunctionCompareAndHash) {
    Asm a;
    a.ret_none();
    ObjRef code((KvObject *)a.function("f", 0, {}));
    ObjRef other_globals(dict_new());
    // Two separate function objects over the same code and globals compare equal, and equal
    // objects must have equal hashes.
    ObjRef f1(KvFunction_Create(code.get(), globals())),
        f2(KvFunction_Create(code.get(), globals()));
    ObjRef f3(KvFunction_Create(code.get(), other_globals.get()));
    EXPECT_EQ(object_compare(f1.get(), f2.get()), 0);
    EXPECT_EQ(object_hash(f1.get()), object_hash(f2.get()));
    // Which of the two sorts first is left open. The test requires that they differ and that
    // swapping the operands flips the sign.
    int c = object_compare(f1.get(), f3.get());
    EXPECT_NE(c, 0);
    EXPECT_EQ(object_compare(f3.get(), f1.get()), -c);
    /* defaults: a function without sorts before one with */
    ObjRef defaults(Kv_BuildValue("(i)", 1));
    // From here on f2 differs from f1 in its defaults alone.
    KvFunction_SetDefaults(f2.get(), defaults.get());
    EXPECT_EQ(object_compare(f1.get(), f2.get()), -1);
    EXPECT_EQ(object_compare(f2.get(), f1.get()), 1);
}

TEST_F(Call, RestrictedFramesCannotReachFunctionAttributes) {
    Asm a;
    a.ret_none();
    define("f", a.function("f", 0, {}));
    ObjRef restricted_globals(dict_new()), other_builtins(dict_new());
    // A __builtins__ entry other than the interpreter's own dictionary is what makes a frame over
    // these globals restricted.
    dict_set_item_string(restricted_globals.get(), "__builtins__", other_builtins.get());
    dict_set_item_string(restricted_globals.get(), "f", global("f"));
    // The emit callback has to leave one value on the stack, since the return instruction is
    // appended here.
    auto run_restricted = [&](const std::function<void(Asm &)> &emit) {
        Asm code;
        emit(code);
        code.ret();
        ObjRef c((KvObject *)code.build("?"));
        ObjRef r(KvEval_Run((KvCodeObject *)c.get(), restricted_globals.get(),
                            restricted_globals.get()));
        return r ? repr(r.get()) : take_error();
    };
    EXPECT_EQ(run_restricted([](Asm &c) { c.load_name("f").op(ATTR_LOAD, c.name("func_code")); }),
              "RuntimeError: function attributes not accessible in restricted mode");
    EXPECT_EQ(run_restricted([](Asm &c) { c.load_name("f").op(ATTR_LOAD, c.name("__name__")); }),
              "'f'");
    EXPECT_EQ(run_restricted([](Asm &c) {
                  // The value goes on the stack first and the object above it. The store leaves
                  // nothing behind, so the last None is there for the return instruction to take.
                  c.load_none().load_name("f").op(ATTR_STORE, c.name("__doc__")).load_none();
              }),
              "RuntimeError: function attributes not settable in restricted mode");
    /* the frame says so, and a frame under the interpreter's built-ins not */
    static KvMethodDef def = {"restricted",
                              [](KvObject *, KvObject *) -> KvObject * {
                                  // The answer concerns the frame that calls this function, which
                                  // is why the same probe gives 1 under the restricted globals and
                                  // 0 under the normal ones.
                                  return int_from_long(KvEval_InRestrictedMode());
                              },
                              KV_METH_VARARGS, nullptr};
    ObjRef probe(builtin_new(&def, nullptr));
    dict_set_item_string(restricted_globals.get(), "probe", probe.get());
    EXPECT_EQ(run_restricted([](Asm &c) { c.load_name("probe").op(CALL, 0); }), "1");
    dict_set_item_string(globals(), "probe", probe.get());
    Asm normal;
    normal.load_name("probe").op(CALL, 0).ret();
    EXPECT_EQ(run(normal.build("?")), "0");
    dict_clear(restricted_globals.get());
}

/* The items of the calling frame's f_locals, sorted. */
KvObject *current_f_locals(KvObject *, KvObject *) {
    // While a built-in function runs, the current frame is still that of the code that called it.
    ObjRef locals(object_getattr((KvObject *)KvEval_CurrentFrame(), "f_locals"));
    if (!locals) return nullptr;
    KvObject *items = dict_items(locals.get());
    // Sorting makes the expected text independent of the dictionary's order.
    if (items != nullptr) list_sort(items);
    return items;
}

TEST_F(Call, FramesAndTheirLocals) {
    static KvMethodDef def = {"peek", current_f_locals, KV_METH_VARARGS, nullptr};
    set_builtin("peek", ObjRef(builtin_new(&def, nullptr)).get());
    /* def f(a): b = 2; first = peek(); del b; return (first, peek()) */
    Asm a;
    a.load_int(2).op(FAST_STORE, 1);
    a.load_global("peek").op(CALL, 0).op(FAST_STORE, 2);
    // The first peek has already put b into the f_locals dictionary, so the second one must take
    // it out again and not merely add new names. By then the slot for first is filled and shows up
    // as well.
    a.op(FAST_DELETE, 1);
    a.op(FAST_LOAD, 2).load_global("peek").op(CALL, 0);
    a.op(TUPLE_BUILD, 2).ret();
    define("f", a.function("f", 1, {"a", "b", "first"}));
    EXPECT_EQ(general_call("f", {1}, {}),
              "([('a', 1), ('b', 2)], [('a', 1), ('first', [('a', 1), ('b', 2)])])");
    /* frame attributes */
    KvFrameObject *frame = KvFrame_Create(
        KvThreadState_Get(), (KvCodeObject *)KvFunction_GetCode(global("f")), globals(), nullptr);
    ASSERT_NE(frame, nullptr);
    ObjRef hold((KvObject *)frame);
    auto attr = [&](const char *name) {
        ObjRef v(object_getattr((KvObject *)frame, name));
        return v ? repr(v.get()) : take_error();
    };
    EXPECT_EQ(attr("f_back"), "None");
    EXPECT_EQ(attr("f_lineno"), "1");
    EXPECT_EQ(attr("f_lasti"), "0");
    EXPECT_EQ(attr("f_restricted"), "0");
    EXPECT_EQ(attr("f_trace"), "None");
    // The frame has not run, so its slots are unbound and unbound slots do not appear in the
    // dictionary.
    EXPECT_EQ(attr("f_locals"), "{}");
    EXPECT_EQ(object_setattr((KvObject *)frame, "f_lineno", ObjRef(int_from_long(3)).get()), -1);
    EXPECT_EQ(take_error(), "TypeError: readonly attribute");
    EXPECT_EQ(object_setattr((KvObject *)frame, "f_trace", Kv_None), 0);
    EXPECT_EQ(attr("f_trace"), "None");
    /* copying between the fast slots and the dictionary */
    frame->f_localsplus[0] = int_from_long(10);
    // Slot 0 belongs to a and is the one slot filled, so a single entry appears.
    KvFrame_LocalsToDict(frame);
    EXPECT_EQ(repr(frame->f_locals), "{'a': 10}");
    dict_set_item_string(frame->f_locals, "b", ObjRef(int_from_long(20)).get());
    dict_del_item_string(frame->f_locals, "a");
    // With 0 as the last argument, a name missing from the dictionary leaves its slot alone: a
    // keeps 10 although its entry was deleted, while b receives 20.
    KvFrame_DictToLocals(frame, 0);
    EXPECT_EQ(repr(frame->f_localsplus[0]), "10"); /* not cleared */
    EXPECT_EQ(repr(frame->f_localsplus[1]), "20");
    // With 1, a missing name clears its slot, so a becomes unbound and b keeps its value.
    KvFrame_DictToLocals(frame, 1);
    EXPECT_EQ(frame->f_localsplus[0], nullptr);
    EXPECT_EQ(repr(frame->f_localsplus[1]), "20");
}

TEST_F(Call, FrameCreationFindsTheBuiltins) {
    Asm a;
    a.ret_none();
    ObjRef code((KvObject *)a.build("?"));
    KvThreadState *tstate = KvThreadState_Get();
    /* __builtins__ naming a module stands for its dictionary */
    ObjRef module(module_new("__builtin__"));
    ObjRef g(dict_new());
    dict_set_item_string(g.get(), "__builtins__", module.get());
    ObjRef f1((KvObject *)KvFrame_Create(tstate, (KvCodeObject *)code.get(), g.get(), nullptr));
    ASSERT_TRUE(f1);
    EXPECT_EQ(((KvFrameObject *)f1.get())->f_builtins, module_get_dict(module.get()));
    // No locals were passed for this code, so the frame uses the globals dictionary for both. The
    // function's frame in the test above showed an empty f_locals instead.
    EXPECT_EQ(((KvFrameObject *)f1.get())->f_locals, g.get());
    /* none at all: a namespace that only knows None, and the frame is
     * restricted */
    ObjRef bare(dict_new());
    ObjRef f2((KvObject *)KvFrame_Create(tstate, (KvCodeObject *)code.get(), bare.get(), nullptr));
    ASSERT_TRUE(f2);
    EXPECT_EQ(repr(((KvFrameObject *)f2.get())->f_builtins), "{'None': None}");
    // A namespace made up for the frame is not the interpreter's own, so the restricted rule
    // applies.
    EXPECT_EQ(((KvFrameObject *)f2.get())->f_restricted, 1);
    /* bad arguments */
    ObjRef one(int_from_long(1));
    // The int takes the place of the code, the globals and the locals in turn, and each is refused
    // in the same way.
    EXPECT_EQ(KvFrame_Create(tstate, (KvCodeObject *)one.get(), g.get(), nullptr), nullptr);
    EXPECT_EQ(take_error(), "SystemError: bad argument to internal function");
    EXPECT_EQ(KvFrame_Create(tstate, (KvCodeObject *)code.get(), one.get(), nullptr), nullptr);
    EXPECT_EQ(take_error(), "SystemError: bad argument to internal function");
    EXPECT_EQ(KvFrame_Create(tstate, (KvCodeObject *)code.get(), g.get(), one.get()), nullptr);
    EXPECT_EQ(take_error(), "SystemError: bad argument to internal function");
}

TEST_F(Call, FramesComeBackFromTheFreeList) {
    KvThreadState *tstate = KvThreadState_Get();
    Asm big;
    big.ret_none();
    // The last argument is the size of the value stack: 40 here against 2 for the small code.
    ObjRef big_code((KvObject *)big.build("big", 0, {}, 0, 40));
    Asm small;
    small.load_int(1).load_int(2).op(TUPLE_BUILD, 2).ret();
    ObjRef small_code((KvObject *)small.build("small", 0, {}, 0, 2));
    // Starts from an empty list, so that the frame released below is the one to come back.
    KvFrame_ClearFreeList();
    KvFrameObject *f = KvFrame_Create(tstate, (KvCodeObject *)big_code.get(), globals(), nullptr);
    ASSERT_NE(f, nullptr);
    // Kept for its address alone; it must not be read through once the frame is released.
    KvFrameObject *first = f;
    KV_DECREF(f);
    // The small code needs less room than the released frame has, so the block can be used again
    // without growing.
    f = KvFrame_Create(tstate, (KvCodeObject *)small_code.get(), globals(), nullptr);
    EXPECT_EQ(f, first);
    EXPECT_EQ(f->f_stacksize, 40); /* the surplus goes to the value stack */
    KV_DECREF(f);
    /* and a code object runs unchanged in such a frame */
    EXPECT_EQ(run((KvCodeObject *)small_code.new_ref()), "(1, 2)");
    // Leaves no frame from this test on the list for whatever runs next.
    KvFrame_ClearFreeList();
}

} // namespace
