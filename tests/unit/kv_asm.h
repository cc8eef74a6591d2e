/* A small assembler for hand-made code objects, and a fixture that gives
 * the evaluation-loop tests a sys dictionary, a built-in namespace, a
 * module namespace and captured standard output. */
#ifndef KAVRA_TESTS_KV_ASM_H
#define KAVRA_TESTS_KV_ASM_H

#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <vector>

#include "kv_test_env.h"
#include "objects/ref.h"

namespace kvtest {

/* Instructions are added in order; labels are bound to the current offset
 * and may be used before they are bound (relative jumps and block setups
 * count from the end of the instruction, JUMP_ABS from the start of the
 * code). */
class Asm {
  public:
    using Label = int;

    ~Asm() {
        for (KvObject *o : consts_)
            KV_DECREF(o);
    }

    Asm &op(int opcode) {
        bytes_.push_back((unsigned char)opcode);
        return *this;
    }
    Asm &op(int opcode, int arg) {
        bytes_.push_back((unsigned char)opcode);
        bytes_.push_back((unsigned char)(arg & 0xFF));
        bytes_.push_back((unsigned char)((arg >> 8) & 0xFF));
        return *this;
    }
    /* An instruction whose argument is a label. */
    Asm &jump(int opcode, Label target) {
        fixups_.push_back({(int)bytes_.size(), target, opcode == JUMP_ABS});
        return op(opcode, 0);
    }
    Label label() {
        labels_.push_back(-1);
        return (Label)labels_.size() - 1;
    }
    Asm &bind(Label l) {
        labels_[(size_t)l] = (int)bytes_.size();
        return *this;
    }
    /* The index of a constant (takes over the reference). */
    int constant(KvObject *o) {
        consts_.push_back(o);
        return (int)consts_.size() - 1;
    }
    int integer(int32_t v) { return constant(int_from_long(v)); }
    int text(const char *s) { return constant(string_from_text(s)); }
    int none() {
        KV_INCREF(Kv_None);
        return constant(Kv_None);
    }
    /* The index of a name in co_names, added once. */
    int name(const char *s) {
        for (size_t i = 0; i < names_.size(); i++)
            if (names_[i] == s) return (int)i;
        names_.push_back(s);
        return (int)names_.size() - 1;
    }
    /* Shorthands. */
    Asm &load_const(KvObject *o) { return op(CONST_LOAD, constant(o)); }
    Asm &load_int(int32_t v) { return op(CONST_LOAD, integer(v)); }
    Asm &load_text(const char *s) { return op(CONST_LOAD, text(s)); }
    Asm &load_none() { return op(CONST_LOAD, none()); }
    Asm &load_name(const char *s) { return op(NAME_LOAD, name(s)); }
    Asm &store_name(const char *s) { return op(NAME_STORE, name(s)); }
    Asm &load_global(const char *s) { return op(GLOBAL_LOAD, name(s)); }
    Asm &ret() { return op(FRAME_RETURN); }
    Asm &ret_none() { return load_none().ret(); }

    std::vector<unsigned char> bytes() {
        std::vector<unsigned char> out = bytes_;
        for (const Fixup &fx : fixups_) {
            int target = labels_[(size_t)fx.label];
            int arg = fx.absolute ? target : target - (fx.offset + 3);
            out[(size_t)fx.offset + 1] = (unsigned char)(arg & 0xFF);
            out[(size_t)fx.offset + 2] = (unsigned char)((arg >> 8) & 0xFF);
        }
        return out;
    }

    /* The code object (new reference, null on failure). */
    KvCodeObject *build(const char *code_name = "f", int argcount = 0,
                        std::vector<std::string> varnames = {}, int flags = 0, int stacksize = 16,
                        const char *filename = "<test>", int firstlineno = 1,
                        const std::string &lnotab = "") {
        std::vector<unsigned char> code = bytes();
        kv::ObjRef code_string(string_from_size((const char *)code.data(), (int)code.size()));
        kv::ObjRef consts(tuple_new((int)consts_.size()));
        for (size_t i = 0; i < consts_.size(); i++) {
            KV_INCREF(consts_[i]);
            KV_TUPLE_SET(consts.get(), (int)i, consts_[i]);
        }
        kv::ObjRef names(string_tuple(names_));
        kv::ObjRef vars(string_tuple(varnames));
        kv::ObjRef file(string_from_text(filename)), cname(string_from_text(code_name));
        kv::ObjRef table(string_from_size(lnotab.data(), (int)lnotab.size()));
        if (!code_string || !consts || !names || !vars || !file || !cname || !table) return nullptr;
        return KvCode_Create(argcount, (int)varnames.size(), stacksize, flags, code_string.get(),
                             consts.get(), names.get(), vars.get(), file.get(), cname.get(),
                             firstlineno, table.get());
    }
    /* The code of a function: fresh namespace and fast locals. */
    KvCodeObject *function(const char *code_name, int argcount, std::vector<std::string> varnames,
                           int extra_flags = 0) {
        return build(code_name, argcount, std::move(varnames),
                     FLAG_FAST_LOCALS | FLAG_FRESH_NAMESPACE | extra_flags);
    }

  private:
    struct Fixup {
        int offset;
        Label label;
        bool absolute;
    };
    static KvObject *string_tuple(const std::vector<std::string> &items) {
        KvObject *t = tuple_new((int)items.size());
        if (t == nullptr) return nullptr;
        for (size_t i = 0; i < items.size(); i++)
            KV_TUPLE_SET(t, (int)i, string_from_text(items[i].c_str()));
        return t;
    }
    std::vector<unsigned char> bytes_;
    std::vector<KvObject *> consts_;
    std::vector<std::string> names_;
    std::vector<int> labels_;
    std::vector<Fixup> fixups_;
};

/* A sys dictionary with sys.stdout on a temporary file, a built-in
 * namespace that is the interpreter's, and a module namespace for the code
 * under test.  The previous sys and built-in dictionaries come back after
 * each test. */
class EvalTest : public ::testing::Test {
  protected:
    void SetUp() override {
        KvInterpreterState *interp = KvThreadState_Get()->interp;
        saved_sysdict_ = interp->sysdict;
        saved_builtins_ = interp->builtins;
        interp->sysdict = dict_new();
        interp->builtins = dict_new();
        ASSERT_NE(interp->sysdict, nullptr);
        ASSERT_NE(interp->builtins, nullptr);
        dict_set_item_string(interp->builtins, "None", Kv_None);
        out_stream_ = tmpfile();
        ASSERT_NE(out_stream_, nullptr);
        kv::ObjRef out(file_from_stream(out_stream_, "<stdout>", "w", nullptr));
        dict_set_item_string(interp->sysdict, "stdout", out.get());
        globals_.reset(dict_new());
        dict_set_item_string(globals_.get(), "__builtins__", interp->builtins);
        kv::ObjRef name(string_from_text("__main__"));
        dict_set_item_string(globals_.get(), "__name__", name.get());
    }
    void TearDown() override {
        KvThreadState *tstate = KvThreadState_Get();
        KvInterpreterState *interp = tstate->interp;
        KvErr_Discard();
        for (KvObject **slot : {&tstate->exc_type, &tstate->exc_value, &tstate->exc_traceback,
                                &tstate->trace_func, &tstate->profile_func}) {
            KvObject *old = *slot;
            *slot = nullptr;
            KV_XDECREF(old);
        }
        if (globals_) dict_clear(globals_.get()); /* functions refer back to it */
        globals_.reset();
        KvObject *sysdict = interp->sysdict, *builtins = interp->builtins;
        interp->sysdict = saved_sysdict_;
        interp->builtins = saved_builtins_;
        KV_XDECREF(sysdict);
        KV_XDECREF(builtins);
        /* the file object wrapped the stream without a close function */
        if (out_stream_ != nullptr) fclose(out_stream_);
    }

    KvObject *builtins() { return KvThreadState_Get()->interp->builtins; }
    KvObject *globals() { return globals_.get(); }
    void set_builtin(const char *name, KvObject *value) {
        dict_set_item_string(builtins(), name, value);
    }
    /* A global of the module namespace (borrowed, null when absent). */
    KvObject *global(const char *name) { return dict_get_item_string(globals(), name); }

    /* Runs module-level code in the module namespace; the result's repr,
     * or the pending error as take_error() gives it. */
    std::string run(KvCodeObject *code) {
        kv::Ref<KvCodeObject> hold(code);
        if (code == nullptr) return "no code: " + take_error();
        KvObject *result = KvEval_Run(code, globals(), globals());
        if (result == nullptr) return take_error();
        std::string r = repr(result);
        KV_DECREF(result);
        return r;
    }
    /* Everything written to sys.stdout so far (and forgets it). */
    std::string output() {
        fflush(out_stream_);
        rewind(out_stream_);
        std::string text;
        int c;
        while ((c = fgetc(out_stream_)) != EOF)
            text += (char)c;
        rewind(out_stream_);
        if (ftruncate(fileno(out_stream_), 0) != 0) text += "<truncate failed>";
        return text;
    }

    kv::ObjRef globals_;
    FILE *out_stream_ = nullptr;

  private:
    KvObject *saved_sysdict_ = nullptr;
    KvObject *saved_builtins_ = nullptr;
};

/* Runs fn on a thread with a stack large enough for the deepest recursion
 * the evaluation loop allows. */
void run_on_big_stack(const std::function<void()> &fn);

} // namespace kvtest

#endif
