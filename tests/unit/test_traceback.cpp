/* Traceback objects and the printed traceback, normalisation of class-based
 * exceptions, re-raising with a traceback, and exception classes for
 * extension modules. */
#include <stdlib.h>
#include <sys/stat.h>

#include "kv_asm.h"

using kv::ObjRef;
using kvtest::Asm;
using kvtest::EvalTest;
using kvtest::repr;
using kvtest::take_error;

namespace {

class Traceback : public EvalTest {
  protected:
    // The base set-up comes first. A failed ASSERT returns from this method alone, leaving dir_
    // and source_ empty.
    void SetUp() override {
        EvalTest::SetUp();
        // mkdtemp overwrites the XXXXXX in place, so this has to be a writable array and not a
        // pointer to a literal.
        char pattern[] = "/tmp/kvtbXXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        dir_ = pattern;
        source_ = dir_ + "/mod.kv";
        /* line 3 raises inside f, line 5 calls f */
        write_file(source_, "def f():\n    x = 1\n    raise 'E', 'boom'\n\nf()\n");
    }
    // rmdir removes just an empty directory, so the source goes first, and a test that writes
    // another file there must unlink it itself. flag_optimize is global and is put back to 0 here
    // so that a test that sets it cannot affect the next one, even when it fails.
    void TearDown() override {
        unlink(source_.c_str());
        rmdir(dir_.c_str());
        flag_optimize = 0;
        EvalTest::TearDown();
    }
    // Returns void because ASSERT_NE expands to a plain return. When the file cannot be opened,
    // the caller still carries on.
    static void write_file(const std::string &path, const char *text) {
        FILE *fp = fopen(path.c_str(), "w");
        ASSERT_NE(fp, nullptr);
        fputs(text, fp);
        fclose(fp);
    }
    /* Runs the two-frame program (f at line 3 of file, the call at line 5)
     * and returns the printed traceback of the error it ends with. */
    std::string traceback_of(const std::string &file, bool line_numbers = true) {
        // The RAISE_N operand counts the values pushed before it: 2 here, for the type 'E' and the
        // value 'boom'.
        Asm f;
        if (line_numbers) f.op(LINE_NUMBER, 3);
        f.load_text("E").load_text("boom").op(RAISE_N, 2).ret_none();
        // The explicit length 2 is needed because the table begins with a zero byte: a std::string
        // made from the bare literal would stop there and be empty.
        ObjRef fcode((KvObject *)f.build(
            "f", 0, {}, FLAG_FAST_LOCALS | FLAG_FRESH_NAMESPACE, 16, file.c_str(), 1,
            line_numbers ? std::string() : std::string("\x00\x02", 2)));
        ObjRef fn(KvFunction_Create(fcode.get(), globals()));
        // The outer code finds f by name, so it must be in globals before the run.
        dict_set_item_string(globals(), "f", fn.get());
        Asm m;
        if (line_numbers) m.op(LINE_NUMBER, 5);
        m.load_name("f").op(CALL, 0).op(STACK_POP).ret_none();
        /* without line numbers: f's error is at offset 0 (line 1 + 2), the
         * call at offset 3 (line 1 + 4) */
        ObjRef mcode(
            (KvObject *)m.build("?", 0, {}, 0, 16, file.c_str(), 1,
                                line_numbers ? std::string() : std::string("\x03\x04", 2)));
        // globals() serves as both global and local namespace, as it would for module-level code.
        KvObject *result = KvEval_Run((KvCodeObject *)mcode.get(), globals(), globals());
        EXPECT_EQ(result, nullptr);
        KvObject *type, *value, *tb;
        // Taking the error hands over its three references, which are released below, and leaves
        // no error pending while the traceback is printed.
        KvErr_Take(&type, &value, &tb);
        std::string printed = print(tb);
        KV_XDECREF(type);
        KV_XDECREF(value);
        KV_XDECREF(tb);
        return printed;
    }
    std::string print(KvObject *tb) {
        EXPECT_EQ(KvTraceback_Print(tb, KvSys_GetObject("stdout")), 0) << take_error();
        return output();
    }
    // Both stay fixed after SetUp; TearDown uses them to remove what was created.
    std::string dir_, source_;
};

// The outermost frame comes first. Source lines are shown with their own indentation replaced by
// four spaces, which is why f() gains an indent.
TEST_F(Traceback, PrintedLayoutWithSourceLines) {
    EXPECT_EQ(traceback_of(source_), "Traceback (innermost last):\n"
                                     "  File \"" +
                                         source_ +
                                         "\", line 5, in ?\n"
                                         "    f()\n"
                                         "  File \"" +
                                         source_ +
                                         "\", line 3, in f\n"
                                         "    raise 'E', 'boom'\n");
}

TEST_F(Traceback, LimitFromSys) {
    ObjRef one(int_from_long(1)), zero(int_from_long(0)), text(string_from_text("5"));
    KvSys_SetObject("tracebacklimit", one.get());
    EXPECT_EQ(traceback_of(source_), "Traceback (innermost last):\n"
                                     "  File \"" +
                                         source_ +
                                         "\", line 3, in f\n"
                                         "    raise 'E', 'boom'\n");
    // With a limit of 0 even the heading is left out.
    KvSys_SetObject("tracebacklimit", zero.get());
    EXPECT_EQ(traceback_of(source_), "");
    /* a limit that is not an integer is ignored */
    KvSys_SetObject("tracebacklimit", text.get());
    // The heading is 28 characters long, newline included. Had the string "5" been taken as zero,
    // nothing would have been printed.
    EXPECT_EQ(traceback_of(source_).substr(0, 28), "Traceback (innermost last):\n");
}

TEST_F(Traceback, MissingSourceAndTheSearchPath) {
    // The directory nowhere does not exist, so the open fails. Both entries are still printed,
    // each without a source line.
    std::string missing = dir_ + "/nowhere/other.kv";
    EXPECT_EQ(traceback_of(missing), "Traceback (innermost last):\n"
                                     "  File \"" +
                                         missing +
                                         "\", line 5, in ?\n"
                                         "  File \"" +
                                         missing + "\", line 3, in f\n");
    /* a name that does not open is looked for along sys.path by its last
     * component */
    ObjRef path(list_new(0));
    // The list puts two unusable entries, a directory that does not exist and an integer, ahead of
    // the right one, so the search has to pass over both to succeed.
    ObjRef nothing(string_from_text("/no/such/dir")), dir(string_from_text(dir_.c_str()));
    list_append(path.get(), nothing.get());
    list_append(path.get(), ObjRef(int_from_long(3)).get());
    list_append(path.get(), dir.get());
    KvSys_SetObject("path", path.get());
    // elsewhere/mod.kv is reduced to mod.kv and found in dir_. The entries then show the path that
    // was opened, not the name stored in the code object.
    EXPECT_EQ(traceback_of("elsewhere/mod.kv"), "Traceback (innermost last):\n"
                                                "  File \"" +
                                                    source_ +
                                                    "\", line 5, in ?\n"
                                                    "    f()\n"
                                                    "  File \"" +
                                                    source_ +
                                                    "\", line 3, in f\n"
                                                    "    raise 'E', 'boom'\n");
}

TEST_F(Traceback, LastLineWithoutLineEnd) {
    std::string file = dir_ + "/short.kv";
    write_file(file, "\n\n  raise 'E', 'boom'\n\nf()");
    std::string printed = traceback_of(file);
    // Removed before the comparison, so that TearDown finds the directory empty whether or not the
    // check passes.
    unlink(file.c_str());
    EXPECT_EQ(printed, "Traceback (innermost last):\n"
                       "  File \"" +
                           file +
                           "\", line 5, in ?\n"
                           "    f()\n"
                           "  File \"" +
                           file +
                           "\", line 3, in f\n"
                           "    raise 'E', 'boom'\n");
}

TEST_F(Traceback, OptimisedCodeTakesLinesFromTheTable) {
    flag_optimize = 1;
    EXPECT_EQ(traceback_of(source_, false), "Traceback (innermost last):\n"
                                            "  File \"" +
                                                source_ +
                                                "\", line 5, in ?\n"
                                                "    f()\n"
                                                "  File \"" +
                                                source_ +
                                                "\", line 3, in f\n"
                                                "    raise 'E', 'boom'\n");
}

TEST_F(Traceback, EntriesAndTheirAttributes) {
    Asm f;
    // LINE_NUMBER is at offset 0, the text load at 3 and RAISE_N at 6, since an instruction with
    // an operand takes three bytes. That 6 is the inner tb_lasti checked below.
    f.op(LINE_NUMBER, 3).load_text("E").op(RAISE_N, 1).ret_none();
    ObjRef fcode((KvObject *)f.function("f", 0, {}));
    ObjRef fn(KvFunction_Create(fcode.get(), globals()));
    dict_set_item_string(globals(), "f", fn.get());
    Asm m;
    // The load_none result is not used by the call; it moves CALL from offset 6 to 9, so that the
    // two entries have different tb_lasti values.
    m.op(LINE_NUMBER, 5).load_none().load_name("f").op(CALL, 0).ret();
    ObjRef mcode((KvObject *)m.build("?"));
    EXPECT_EQ(KvEval_Run((KvCodeObject *)mcode.get(), globals(), globals()), nullptr);
    KvObject *type, *value, *tb;
    KvErr_Take(&type, &value, &tb);
    // These take over the references from KvErr_Take, so they are released even if an ASSERT below
    // returns early.
    ObjRef hold_type(type), hold_value(value), hold_tb(tb);
    ASSERT_TRUE(tb != nullptr && KvTraceback_Check(tb));
    // Gives the repr of the attribute, or the error text if the lookup fails, so a missing
    // attribute shows up as a readable mismatch.
    auto attr = [](KvObject *o, const char *name) {
        ObjRef v(object_getattr(o, name));
        return v ? repr(v.get()) : take_error();
    };
    /* the head is the outer frame: the CALL at offset 9, line 5 */
    EXPECT_EQ(attr(tb, "tb_lineno"), "5");
    EXPECT_EQ(attr(tb, "tb_lasti"), "9");
    ObjRef frame(object_getattr(tb, "tb_frame"));
    ASSERT_TRUE(frame && KvFrame_Check(frame.get()));
    EXPECT_EQ(((KvFrameObject *)frame.get())->f_code, (KvCodeObject *)mcode.get());
    // tb_next leads from the caller towards the place of the raise, whereas f_back, checked below,
    // leads from the inner frame out to its caller.
    ObjRef inner(object_getattr(tb, "tb_next"));
    ASSERT_TRUE(inner && KvTraceback_Check(inner.get()));
    EXPECT_EQ(attr(inner.get(), "tb_lineno"), "3");
    EXPECT_EQ(attr(inner.get(), "tb_lasti"), "6");
    EXPECT_EQ(attr(inner.get(), "tb_next"), "None");
    ObjRef inner_frame(object_getattr(inner.get(), "tb_frame"));
    EXPECT_EQ(attr(inner_frame.get(), "f_back"), repr(frame.get()));
    // The attribute cannot be assigned. The refused assignment leaves an error pending, which has
    // to be discarded before the printing checks.
    EXPECT_EQ(object_setattr(tb, "tb_lineno", ObjRef(int_from_long(1)).get()), -1);
    KvErr_Discard();
    /* printing: nothing for null, an error for what is not a traceback */
    EXPECT_EQ(KvTraceback_Print(nullptr, KvSys_GetObject("stdout")), 0);
    EXPECT_EQ(KvTraceback_Print(Kv_None, KvSys_GetObject("stdout")), -1);
    EXPECT_EQ(take_error(), "SystemError: bad argument to internal function");
}

TEST_F(Traceback, ReraisingWithATracebackAddsNoEntryForTheFrame) {
    /* try: raise 'E' except: t, v, tb = ...; raise t, v, tb */
    Asm m;
    Asm::Label handler = m.label();
    // The jump operand is filled in when handler is bound. The instructions after RAISE_N are not
    // reached, as the raise goes straight to the handler.
    m.jump(BLOCK_EXCEPT, handler).load_text("E").op(RAISE_N, 1).op(BLOCK_POP).ret_none();
    // The handler starts with the type on top of the stack, then the value, then the traceback, so
    // the names are stored in that order.
    m.bind(handler).store_name("t").store_name("v").store_name("tb");
    // RAISE_N with 3 expects the traceback on top, so the values are pushed in the reverse of the
    // order in which they were popped.
    m.load_name("t").load_name("v").load_name("tb").op(RAISE_N, 3).ret_none();
    ObjRef code((KvObject *)m.build("?"));
    EXPECT_EQ(KvEval_Run((KvCodeObject *)code.get(), globals(), globals()), nullptr);
    KvObject *type, *value, *tb;
    KvErr_Take(&type, &value, &tb);
    // The very same object comes back, and its null tb_next shows that it still has the single
    // entry from the first raise. The attribute tb_next would read as None here.
    EXPECT_EQ(tb, global("tb"));
    EXPECT_EQ(((KvTracebackObject *)tb)->tb_next, nullptr);
    KV_XDECREF(type);
    KV_XDECREF(value);
    KV_XDECREF(tb);
}

/* class E: def __init__(self, *args): self.args = args; class Sub(E) */
class ClassExceptions : public EvalTest {
  protected:
    void SetUp() override {
        EvalTest::SetUp();
        Asm init;
        // Slot 1 is the tuple of extra arguments and slot 0 is self. ATTR_STORE wants the object
        // on top and the value below it, so args is loaded first.
        init.op(FAST_LOAD, 1).op(FAST_LOAD, 0).op(ATTR_STORE, init.name("args")).ret_none();
        ObjRef code((KvObject *)init.function("__init__", 1, {"self", "args"}, FLAG_STAR_ARGS));
        ObjRef fn(KvFunction_Create(code.get(), globals()));
        ObjRef dict(dict_new());
        dict_set_item_string(dict.get(), "__init__", fn.get());
        ObjRef name(string_from_text("E"));
        e_.reset(KvClass_New(nullptr, dict.get(), name.get()));
        ObjRef bases(Kv_BuildValue("(O)", e_.get())), sub_dict(dict_new()),
            sub_name(string_from_text("Sub"));
        // Sub gets an empty dictionary and one base, so its constructor is the __init__ inherited
        // from E.
        sub_.reset(KvClass_New(bases.get(), sub_dict.get(), sub_name.get()));
        ASSERT_TRUE(e_ && sub_) << take_error();
        dict_set_item_string(globals(), "E", e_.get());
        dict_set_item_string(globals(), "Sub", sub_.get());
    }
    void TearDown() override {
        // The dictionary of E holds __init__, that function was made over globals, and globals
        // holds E. Emptying the dictionary breaks this loop, and it must be done while e_ still
        // points to the class. The test on e_ covers a SetUp that failed early.
        if (e_) dict_clear(((KvClassObject *)e_.get())->dict);
        e_.reset();
        sub_.reset();
        EvalTest::TearDown();
    }
    /* The normalised (type name, args attribute) of (type, value). */
    std::string normalised(KvObject *type, KvObject *value) {
        // KvErr_Normalise replaces the references it is given in place, so it gets its own and the
        // caller's stay valid. The X forms are needed because value may be null.
        KV_XINCREF(type);
        KV_XINCREF(value);
        KvObject *tb = nullptr;
        KvErr_Normalise(&type, &value, &tb);
        std::string r =
            KvClass_Check(type) ? kvtest::text(((KvClassObject *)type)->name) : repr(type);
        ObjRef args(object_getattr(value, "args"));
        r += " " + (args ? repr(args.get()) : take_error());
        KV_XDECREF(type);
        KV_XDECREF(value);
        KV_XDECREF(tb);
        return r;
    }
    ObjRef e_, sub_;
};

TEST_F(ClassExceptions, Normalisation) {
    ObjRef pair(Kv_BuildValue("(ii)", 1, 2)), text(string_from_text("x"));
    // Null and None both mean no arguments, a tuple is spread out as the argument list, and any
    // other value becomes the single argument.
    EXPECT_EQ(normalised(e_.get(), nullptr), "E ()");
    EXPECT_EQ(normalised(e_.get(), Kv_None), "E ()");
    EXPECT_EQ(normalised(e_.get(), pair.get()), "E (1, 2)");
    EXPECT_EQ(normalised(e_.get(), text.get()), "E ('x',)");
    /* an instance of a subclass makes its class the type */
    ObjRef sub_inst(KvInstance_Create(sub_.get(), pair.get(), nullptr));
    // The instance is used as it is, not passed to E as an argument: its args are still the (1, 2)
    // it was created with.
    EXPECT_EQ(normalised(e_.get(), sub_inst.get()), "Sub (1, 2)");
    /* string exceptions keep their value */
    KvObject *type = string_from_text("S"), *value = nullptr, *tb = nullptr;
    KvErr_Normalise(&type, &value, &tb);
    EXPECT_EQ(repr(value), "None");
    KV_DECREF(type);
    KV_DECREF(value);
    /* a constructor that fails gives its own error instead */
    ObjRef bad_dict(dict_new()), bad_name(string_from_text("Bad"));
    // An integer as __init__ makes the construction fail when it is called. The resulting type
    // prints in quotes because this built-in exception is a string, not a class.
    dict_set_item_string(bad_dict.get(), "__init__", ObjRef(int_from_long(1)).get());
    ObjRef bad(KvClass_New(nullptr, bad_dict.get(), bad_name.get()));
    // new_ref gives the call a reference of its own to replace, while bad keeps the class alive.
    type = bad.new_ref();
    value = nullptr;
    tb = nullptr;
    KvErr_Normalise(&type, &value, &tb);
    EXPECT_EQ(repr(type), "'TypeError'");
    EXPECT_EQ(repr(value), "'call of non-function (type int)'");
    KV_XDECREF(type);
    KV_XDECREF(value);
    KV_XDECREF(tb);
}

TEST_F(ClassExceptions, RaiseAndCatchClassExceptions) {
    /* try: raise Sub, (1, 2) except E, v: result = (v, v.args) */
    Asm m;
    Asm::Label handler = m.label(), no_match = m.label(), end = m.label();
    m.jump(BLOCK_EXCEPT, handler).load_name("Sub").load_int(1).load_int(2).op(TUPLE_BUILD, 2);
    m.op(RAISE_N, 2).op(BLOCK_POP).jump(JUMP_REL, end);
    // The type is duplicated because the comparison uses up its operands, and the handler still
    // needs the original type, value and traceback.
    m.bind(handler).op(STACK_DUP).load_name("E").op(COMPARE, CMP_EXC_MATCH);
    // The conditional jump leaves the comparison result on the stack, so both paths begin by
    // popping it.
    m.jump(JUMP_REL_IF_FALSE, no_match).op(STACK_POP);
    // Type and value are stored, and the traceback left below them is popped.
    m.store_name("type").store_name("v").op(STACK_POP);
    m.load_name("type").load_name("v").op(ATTR_LOAD, m.name("args")).op(TUPLE_BUILD, 2).ret();
    // With the comparison result gone, the three exception values are on top again, as FINALLY_END
    // needs to raise the exception on.
    m.bind(no_match).op(STACK_POP).op(FINALLY_END);
    m.bind(end).ret_none();
    std::string result = run(m.build("?"));
    // The type is Sub although the handler named E, and args is (1, 2) because the raised tuple
    // became the constructor's arguments.
    EXPECT_EQ(result, "(" + repr(sub_.get()) + ", (1, 2))");
    /* raising an instance: its class becomes the type; matching by tuple */
    ObjRef inst(KvInstance_Create(sub_.get(), nullptr, nullptr));
    dict_set_item_string(globals(), "inst", inst.get());
    Asm r;
    Asm::Label h = r.label(), nm = r.label(), e = r.label();
    r.jump(BLOCK_EXCEPT, h).load_name("inst").op(RAISE_N, 1).op(BLOCK_POP).jump(JUMP_REL, e);
    // The tuple is ('other', Sub). The string does not match, so the handler is entered on account
    // of the second item.
    r.bind(h).op(STACK_DUP).load_text("other").load_name("Sub").op(TUPLE_BUILD, 2);
    r.op(COMPARE, CMP_EXC_MATCH).jump(JUMP_REL_IF_FALSE, nm).op(STACK_POP);
    // Three pops clear the type, value and traceback before the result is returned.
    r.op(STACK_POP).op(STACK_POP).op(STACK_POP).load_text("caught").ret();
    r.bind(nm).op(STACK_POP).op(FINALLY_END);
    r.bind(e).ret_none();
    EXPECT_EQ(run(r.build("?")), "'caught'");
}

TEST_F(ClassExceptions, NewExceptionClasses) {
    /* string-based exceptions: a string of the whole name */
    ObjRef s(KvErr_NewException("mod.Error", nullptr, nullptr));
    EXPECT_EQ(repr(s.get()), "'mod.Error'");
    // Without a dot there is no module part, so the call returns null and sets an error.
    EXPECT_EQ(KvErr_NewException("NoDot", nullptr, nullptr), nullptr);
    EXPECT_EQ(take_error(), "SystemError: KvErr_NewException: name must be module.class");
    /* with a class base: a class named after the last part, in the module
     * named by the rest */
    ObjRef c(KvErr_NewException("pkg.mod.Error", e_.get(), nullptr));
    // The name is split at its last dot: pkg.mod.Error gives the class name Error and the module
    // pkg.mod.
    ASSERT_TRUE(c && KvClass_Check(c.get())) << take_error();
    EXPECT_EQ(kvtest::text(((KvClassObject *)c.get())->name), "Error");
    EXPECT_EQ(repr(dict_get_item_string(((KvClassObject *)c.get())->dict, "__module__")),
              "'pkg.mod'");
    EXPECT_EQ(KvClass_Derives(c.get(), e_.get()), 1);
    /* a given dictionary keeps its own __module__ */
    ObjRef d(dict_new());
    dict_set_item_string(d.get(), "__module__", ObjRef(string_from_text("elsewhere")).get());
    // The name would give the module m, but the entry already in the dictionary wins.
    ObjRef c2(KvErr_NewException("m.Other", e_.get(), d.get()));
    ASSERT_TRUE(c2);
    EXPECT_EQ(repr(dict_get_item_string(((KvClassObject *)c2.get())->dict, "__module__")),
              "'elsewhere'");
}

} // namespace
