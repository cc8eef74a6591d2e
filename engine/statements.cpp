/* Statement support: print and the interactive echo, exec, the import
 * instructions and class creation.
 *
 * The helpers borrow their operands (the evaluation loop releases them) and
 * hold a reference to sys.stdout while they write to it, since a write
 * method may replace it. */
#include <ctype.h>
#include <string.h>

#include "engine/engine.h"
#include "kavra/grammar.h"
#include "objects/ref.h"

using kv::ObjRef;

namespace {

// Returns null so that a caller can raise and return in one statement.
KvObject *runtime_error(const char *message) {
    KvErr_RaiseText(KvExc_RuntimeError, message);
    return nullptr;
}

/* sys.stdout with a reference, or null with RuntimeError "lost sys.stdout". */
KvObject *get_stdout() {
    KvObject *out = KvSys_GetObject("stdout");
    if (out == nullptr) return runtime_error("lost sys.stdout");
    KV_INCREF(out);
    return out;
}

// True for "a\n" or "a\t", false for "a " and for an empty string. kv_print_item uses it to drop
// the separating blank after text that already ended in a newline or tab.
bool ends_in_line_space(KvObject *v) {
    if (!KvString_Check(v) || KV_STRING_SIZE(v) == 0) return false;
    // The cast matters: isspace is undefined for negative char values other than EOF.
    unsigned char last = (unsigned char)KV_STRING_TEXT(v)[KV_STRING_SIZE(v) - 1];
    return isspace(last) && last != ' ';
}

// The name is created once and its reference kept in the static. If creation fails the static
// stays null, so the next call tries again.
KvObject *underscore_name() {
    static KvObject *name;
    if (name == nullptr) name = string_intern_from_text("_");
    return name;
}

int store_underscore(KvFrameObject *f, KvObject *value) {
    KvObject *name = underscore_name();
    if (name == nullptr) return -1;
    return dict_set_item(f->f_builtins, name, value);
}

int system_error(const char *message) {
    KvErr_RaiseText(KvExc_SystemError, message);
    return -1;
}

/* The names of the IMPORT_MEMBER instructions that directly follow, as a
 * list, or None when none does. */
KvObject *from_list(KvCodeObject *co, const unsigned char *next, const unsigned char *end) {
    // An instruction with an argument takes three bytes: the opcode, then the argument with its
    // low byte first. Fewer than three remaining bytes cannot hold an IMPORT_MEMBER.
    if (end - next < 3 || next[0] != IMPORT_MEMBER) {
        KV_INCREF(Kv_None);
        return Kv_None;
    }
    ObjRef list(list_new(0));
    if (!list) return nullptr;
    KvObject *names = co->co_names;
    for (; end - next >= 3 && next[0] == IMPORT_MEMBER; next += 3) {
        // Bytes 2 and 1 after the opcode give 2 | (1 << 8) = 258.
        int arg = next[1] | (next[2] << 8);
        if (arg >= KV_SIZE(names)) break;
        if (list_append(list.get(), KV_TUPLE_ITEM(names, arg)) < 0) return nullptr;
    }
    return list.release();
}

} // namespace

int KvEval_EndSoftLine(void) {
    KvObject *out = KvSys_GetObject("stdout");
    if (out == nullptr) return 0;
    ObjRef hold = ObjRef::borrowed(out);
    int soft = file_soft_space(out, 0);
    if (soft <= 0) return soft;
    return KvFile_WriteString("\n", out);
}

int kv_print_echo(KvFrameObject *f, KvObject *v) {
    if (v == Kv_None) return 0;
    // `_` is None while the value is being written and gets the value only after everything
    // succeeded, so a failed echo leaves None there.
    if (store_underscore(f, Kv_None) < 0) return -1;
    if (KvEval_EndSoftLine() < 0) return -1;
    ObjRef out(get_stdout());
    if (!out) return -1;
    if (file_write_object(v, out.get(), 0) < 0) return -1;
    // Setting the flag makes the following KvEval_EndSoftLine write the newline that finishes the
    // echo.
    if (file_soft_space(out.get(), 1) < 0) return -1;
    if (KvEval_EndSoftLine() < 0) return -1;
    return store_underscore(f, v);
}

// For two items printed in a row, the first finds the flag 0 and writes no blank; it leaves the
// flag at 1, so the second writes " " before itself. kv_print_line_end resets the flag for the
// next line.
int kv_print_item(KvObject *v) {
    ObjRef out(get_stdout());
    if (!out) return -1;
    int soft = file_soft_space(out.get(), 1);
    if (soft < 0) return -1;
    if (soft && KvFile_WriteString(" ", out.get()) < 0) return -1;
    if (file_write_object(v, out.get(), KV_PRINT_RAW) < 0) return -1;
    if (ends_in_line_space(v) && file_soft_space(out.get(), 0) < 0) return -1;
    return 0;
}

int kv_print_line_end(void) {
    ObjRef out(get_stdout());
    if (!out) return -1;
    if (KvFile_WriteString("\n", out.get()) < 0) return -1;
    // The old flag may be 1, which must not reach the caller as a status, so anything not negative
    // becomes 0.
    return file_soft_space(out.get(), 0) < 0 ? -1 : 0;
}

int kv_exec_statement(KvFrameObject *f, KvObject *program, KvObject *globals, KvObject *locals) {
    // The tuple form (program, globals[, locals]) is unpacked only when no separate namespaces
    // were given. A tuple of another length stays as it is and fails the type check below.
    if (KvTuple_Check(program) && globals == Kv_None && locals == Kv_None) {
        int n = KV_SIZE(program);
        if (n == 2 || n == 3) {
            globals = KV_TUPLE_ITEM(program, 1);
            if (n == 3) locals = KV_TUPLE_ITEM(program, 2);
            program = KV_TUPLE_ITEM(program, 0);
        }
    }
    bool refresh_locals = false;
    // With neither namespace given, the program runs in the frame's own. Globals alone serve as
    // locals too, while locals alone are paired with the frame's globals.
    if (globals == Kv_None) {
        globals = f->f_globals;
        if (locals == Kv_None) {
            // Brings f_locals up to date with the frame's local slots before the program reads it.
            if (KvFrame_LocalsToDict(f) < 0) return -1;
            locals = f->f_locals;
            refresh_locals = true;
        }
    } else if (locals == Kv_None) {
        locals = globals;
    }
    if (!KvString_Check(program) && !KvCode_Check(program) && !KvFile_Check(program)) {
        KvErr_RaiseText(KvExc_TypeError, "exec 1st arg must be string, code or file object");
        return -1;
    }
    if (globals == nullptr || !KvDict_Check(globals) || locals == nullptr ||
        !KvDict_Check(locals)) {
        KvErr_RaiseText(KvExc_TypeError, "exec 2nd/3rd args must be dict or None");
        return -1;
    }
    /* The namespaces may be the tuple's items or the frame's: hold them. */
    ObjRef hold_program = ObjRef::borrowed(program);
    ObjRef hold_globals = ObjRef::borrowed(globals);
    ObjRef hold_locals = ObjRef::borrowed(locals);
    // An existing __builtins__ entry is kept; otherwise the program inherits the frame's builtins.
    if (dict_get_item_string(globals, "__builtins__") == nullptr &&
        dict_set_item_string(globals, "__builtins__", f->f_builtins) < 0)
        return -1;
    ObjRef result;
    if (KvCode_Check(program)) {
        result.reset(KvEval_Run((KvCodeObject *)program, globals, locals));
    } else if (KvFile_Check(program)) {
        FILE *fp = file_as_stream(program);
        KvObject *name = file_name(program);
        if (fp == nullptr) {
            KvErr_RaiseText(KvExc_ValueError, "I/O operation on closed file");
            return -1;
        }
        result.reset(
            KvRun_File(fp, name != nullptr && KvString_Check(name) ? KV_STRING_TEXT(name) : "???",
                       file_input, globals, locals));
    } else {
        const char *text = KV_STRING_TEXT(program);
        // KvRun_String gets only a char pointer, so a null byte would cut the program short: for
        // "a\0b" strlen gives 1 but the size is 3.
        if (strlen(text) != (size_t)KV_STRING_SIZE(program)) {
            KvErr_RaiseText(KvExc_ValueError, "embedded '\\0' in exec string");
            return -1;
        }
        result.reset(KvRun_String(text, file_input, globals, locals));
        if (result && refresh_locals) KvFrame_DictToLocals(f, 0);
    }
    return result ? 0 : -1;
}

// Calls whatever __import__ the frame's builtins hold, with the name, globals, locals and member
// list. `next` and `end` bound the bytes that from_list scans for the members wanted.
KvObject *kv_import_module(KvFrameObject *f, KvObject *name, const unsigned char *next,
                           const unsigned char *end) {
    KvObject *import = dict_get_item_string(f->f_builtins, "__import__");
    if (import == nullptr) {
        KvErr_RaiseText(KvExc_ImportError, "__import__ not found");
        return nullptr;
    }
    // The dictionary lookup lends its reference, and the call may rebind __import__, so the
    // function is held until it returns.
    ObjRef hold = ObjRef::borrowed(import);
    ObjRef members(from_list(f->f_code, next, end));
    if (!members) return nullptr;
    KvObject *locals = f->f_locals != nullptr ? f->f_locals : Kv_None;
    ObjRef args(Kv_BuildValue("(OOOO)", name, f->f_globals, locals, members.get()));
    if (!args) return nullptr;
    return KvEval_CallObject(import, args.get());
}

// Binds names through the f_locals dictionary: the slots are copied out first, the dictionary is
// changed, and the result is copied back.
int kv_import_member(KvFrameObject *f, KvObject *module, KvObject *name) {
    if (KvFrame_LocalsToDict(f) < 0) return -1;
    KvObject *locals = f->f_locals;
    if (locals == nullptr) return system_error("no locals");
    int status = 0;
    if (!KvModule_Check(module)) {
        KvErr_RaiseText(KvExc_TypeError, "import-from requires module object");
        status = -1;
    } else if (KV_STRING_TEXT(name)[0] == '*') {
        KvObject *dict = module_get_dict(module);
        int pos = 0;
        KvObject *key, *value;
        while (status == 0 && dict_next(dict, &pos, &key, &value)) {
            // A star import skips names with a leading underscore and keys that are not strings.
            if (!KvString_Check(key) || KV_STRING_TEXT(key)[0] == '_') continue;
            status = dict_set_item(locals, key, value);
        }
    } else {
        KvObject *value = dict_get_item(module_get_dict(module), name);
        if (value == nullptr) {
            KvErr_RaiseFormatted(KvExc_ImportError, "cannot import name %.230s",
                                 KV_STRING_TEXT(name));
            status = -1;
        } else {
            status = dict_set_item(locals, name, value);
        }
    }
    // Reached on failure as well, so names a star import bound before an error still get to the
    // slots.
    KvFrame_DictToLocals(f, 0);
    return status;
}

// The first base that is not a plain class decides who builds the new one: its type if that is
// callable, otherwise its __class__. With no such base, including an empty tuple, KvClass_New does
// it.
KvObject *kv_build_class(KvObject *name, KvObject *bases, KvObject *dict) {
    if (!KvTuple_Check(bases)) return system_error("build_class with non-tuple bases"), nullptr;
    if (!KvDict_Check(dict)) return system_error("build_class with non-dictionary"), nullptr;
    if (!KvString_Check(name)) return system_error("build_class witn non-string name"), nullptr;
    KvObject *base = nullptr;
    for (int i = 0; i < KV_SIZE(bases) && base == nullptr; i++)
        if (!KvClass_Check(KV_TUPLE_ITEM(bases, i))) base = KV_TUPLE_ITEM(bases, i);
    if (base == nullptr) return KvClass_New(bases, dict, name);
    ObjRef callable;
    if (object_callable((KvObject *)KV_TYPE(base))) {
        callable.reset((KvObject *)KV_TYPE(base));
        // reset took over a pointer that was only borrowed from the base; this adds the reference
        // that callable will release.
        KV_INCREF(callable.get());
    } else {
        callable.reset(object_getattr(base, "__class__"));
        // The failed lookup's error is dropped in favour of the TypeError raised below.
        if (!callable) KvErr_Discard();
    }
    if (!callable) {
        KvErr_RaiseText(KvExc_TypeError, "base is not a class object");
        return nullptr;
    }
    ObjRef args(Kv_BuildValue("(OOO)", name, bases, dict));
    if (!args) return nullptr;
    return KvEval_CallObject(callable.get(), args.get());
}
