/* The run operations, the uncaught-error report, the program name and the
 * version texts.
 *
 * Every run takes the same road: parse the text with a start symbol, compile
 * the tree under a file name, evaluate the code with two namespaces.  The
 * operations that run in __main__ print an uncaught error themselves (a
 * SystemExit ends the process there, after shut-down), so their callers only
 * see 0 or -1.  When the report runs, the run operation holds no reference
 * of its own any more: the process may end inside it.
 *
 * The interactive-stream test works before the runtime is initialised; the
 * driver takes it once for standard input.  The texts are built once, into
 * static buffers, and live for the process. */
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include <string>

#include "kavra/kavra.h"
#include "kavra/parse.h"
#include "objects/ref.h"

using kv::ObjRef;

/* The module table's take-or-create operation (module creation). */
extern "C" KvObject *KvImport_EnsureModule(const char *name);

namespace {

const char *program_name = "kavra";

/* The first bytes of a compiled module file: the number 0x0A0D4E99 written
 * least significant byte first. */
constexpr uint32_t kCompiledMagic = 0x0A0D4E99u;

/* The dictionary of __main__ (borrowed), or null with the error set. */
KvObject *main_dict() {
    KvObject *m = KvImport_EnsureModule("__main__");
    return m != nullptr ? module_get_dict(m) : nullptr;
}

/* Ends a pending soft-space line of sys.stdout; a failure is forgotten. */
void end_soft_line() {
    if (KvEval_EndSoftLine() < 0) KvErr_Discard();
}

/* The end of a run in __main__: a failure is reported; 0 or -1. */
int finish_run(KvObject *result) {
    if (result == nullptr) {
        KvErr_Print();
        return -1;
    }
    KV_DECREF(result);
    end_soft_line();
    return 0;
}

bool ends_with(const char *name, const char *suffix) {
    size_t n = strlen(name), m = strlen(suffix);
    return n >= m && strcmp(name + n - m, suffix) == 0;
}

bool read_u32(FILE *fp, uint32_t *value) {
    unsigned char b[4];
    if (fread(b, 1, 4, fp) != 4) return false;
    *value = (uint32_t)b[0] | (uint32_t)b[1] << 8 | (uint32_t)b[2] << 16 | (uint32_t)b[3] << 24;
    return true;
}

/* Runs a compiled module file (opened in binary mode, closed here): the
 * magic number, the source time stamp, one marshalled code object. */
KvObject *run_compiled_file(FILE *fp, KvObject *, KvObject *) {
    uint32_t magic = 0, stamp = 0;
    if (!read_u32(fp, &magic) || magic != kCompiledMagic) {
        fclose(fp);
        KvErr_RaiseText(KvExc_RuntimeError, "Bad magic number in .kvc file");
        return nullptr;
    }
    (void)read_u32(fp, &stamp);
    fclose(fp);
    /* Reading the code object needs the marshal reader of the import
     * system. */
    KvErr_RaiseText(KvExc_SystemError, "compiled module files cannot be loaded by this build");
    return nullptr;
}

/* str() of sys.<name> when that exists and gives a string; else null. */
KvObject *prompt_of(const char *name) {
    KvObject *v = KvSys_GetObject(name);
    if (v == nullptr) return nullptr;
    KvObject *s = object_str(v);
    if (s == nullptr) {
        KvErr_Discard();
        return nullptr;
    }
    if (!KvString_Check(s)) {
        KV_DECREF(s);
        return nullptr;
    }
    return s;
}

const char *text_or_empty(const ObjRef &s) {
    return s ? KV_STRING_TEXT(s.get()) : "";
}

void set_if_absent(const char *name, const char *text) {
    if (KvSys_GetObject(name) != nullptr) return;
    ObjRef s(string_from_text(text));
    if (!s || KvSys_SetObject(name, s.get()) < 0) KvErr_Discard();
}

/* ---- the uncaught-error report ------------------------------------------- */

/* Writes to a file-like object; each returns 0 or -1. */
int write_text(KvObject *f, const char *text) {
    return KvFile_WriteString(text, f);
}

int write_raw(KvObject *f, KvObject *o) {
    return file_write_object(o, f, KV_PRINT_RAW);
}

/* What a SyntaxError tells about where it happened.  The texts point into
 * objects that the value (or the owned references here) keeps alive. */
struct SyntaxDetail {
    ObjRef message;
    ObjRef file_object, text_object;
    const char *file_name = nullptr;
    int line = 0;
    int offset = 0;
    const char *text = nullptr;
};

/* An attribute that must be a string or None (null text); false on error. */
bool optional_text(KvObject *value, const char *name, ObjRef *owner, const char **text) {
    owner->reset(object_getattr(value, name));
    if (!*owner) return false;
    if (owner->get() == Kv_None) {
        *text = nullptr;
        return true;
    }
    if (!KvString_Check(owner->get())) {
        KvErr_RaiseText(KvExc_TypeError, "expected string or None");
        return false;
    }
    *text = KV_STRING_TEXT(owner->get());
    return true;
}

bool int_attribute(KvObject *value, const char *name, int *out) {
    ObjRef v(object_getattr(value, name));
    if (!v) return false;
    if (!KvInt_Check(v.get())) {
        KvErr_RaiseText(KvExc_TypeError, "expected integer");
        return false;
    }
    *out = (int)KV_INT_VALUE(v.get());
    return true;
}

/* Reads (message, (file name, line, offset, text)) from a tuple value, or
 * the attributes msg, filename, lineno, offset and text of an instance. */
bool read_syntax_detail(KvObject *value, SyntaxDetail *d) {
    if (value == nullptr) return false;
    if (KvTuple_Check(value)) {
        KvObject *message;
        if (!parse_tuple(value, "O(ziiz)", &message, &d->file_name, &d->line, &d->offset, &d->text))
            return false;
        d->message = ObjRef::borrowed(message);
        return true;
    }
    if (!KvInstance_Check(value)) return false;
    d->message.reset(object_getattr(value, "msg"));
    if (!d->message) return false;
    return optional_text(value, "filename", &d->file_object, &d->file_name) &&
           int_attribute(value, "lineno", &d->line) && int_attribute(value, "offset", &d->offset) &&
           optional_text(value, "text", &d->text_object, &d->text);
}

/* The source line of a syntax error with a caret under the offset; only the
 * line of a multi-line text that holds the offset is shown. */
int print_error_text(KvObject *f, int offset, const char *text) {
    if (offset > 0 && offset == (int)strlen(text)) offset--;
    for (;;) {
        const char *nl = strchr(text, '\n');
        if (nl == nullptr || nl - text >= offset) break;
        offset -= (int)(nl + 1 - text);
        text = nl + 1;
    }
    while (*text == ' ' || *text == '\t') {
        text++;
        offset--;
    }
    size_t n = strlen(text);
    int err = write_text(f, "    ");
    if (err == 0) err = write_text(f, text);
    if (err == 0 && (n == 0 || text[n - 1] != '\n')) err = write_text(f, "\n");
    if (err != 0) return err;
    std::string caret = "    ";
    if (offset > 1) caret.append((size_t)(offset - 1), ' ');
    caret += "^\n";
    return write_text(f, caret.c_str());
}

int print_syntax_lines(KvObject *f, const SyntaxDetail &d) {
    char line[32];
    snprintf(line, sizeof line, "%d", d.line);
    int err = write_text(f, "  File \"");
    if (err == 0) err = write_text(f, d.file_name != nullptr ? d.file_name : "<string>");
    if (err == 0) err = write_text(f, "\", line ");
    if (err == 0) err = write_text(f, line);
    if (err == 0) err = write_text(f, "\n");
    if (err == 0 && d.text != nullptr) err = print_error_text(f, d.offset, d.text);
    if (err == 0 && KvErr_Pending() != nullptr) err = -1;
    return err;
}

/* The exception's name: module.Class for a class (the module "exceptions"
 * is not shown), the object itself for a string exception. */
int print_exception_name(KvObject *f, KvObject *type) {
    if (!KvClass_Check(type)) return write_raw(f, type);
    auto *cls = (KvClassObject *)type;
    KvObject *module =
        cls->dict != nullptr ? dict_get_item_string(cls->dict, "__module__") : nullptr;
    int err = 0;
    if (module == nullptr) {
        err = write_text(f, "<unknown>");
    } else if (!KvString_Check(module) || strcmp(KV_STRING_TEXT(module), "exceptions") != 0) {
        err = write_raw(f, module);
        if (err == 0) err = write_text(f, ".");
    }
    if (err != 0) return err;
    return cls->name != nullptr ? write_raw(f, cls->name) : write_text(f, "<unknown>");
}

void print_exception(KvObject *f, KvObject *type, KvObject *value, KvObject *traceback) {
    end_soft_line();
    fflush(stdout);
    int err = KvTraceback_Print(traceback, f);
    ObjRef shown = ObjRef::borrowed(value);
    if (err == 0 && KvErr_IsMatch(type, KvExc_SyntaxError)) {
        SyntaxDetail detail;
        if (read_syntax_detail(value, &detail)) {
            err = print_syntax_lines(f, detail);
            shown = std::move(detail.message);
        } else {
            KvErr_Discard();
        }
    }
    if (err == 0) err = print_exception_name(f, type);
    if (err == 0 && shown && shown.get() != Kv_None) {
        ObjRef s(object_str(shown.get()));
        if (!s) {
            err = -1;
        } else {
            if (!KvString_Check(s.get()) || KV_STRING_SIZE(s.get()) != 0) err = write_text(f, ": ");
            if (err == 0) err = write_raw(f, s.get());
        }
    }
    if (err == 0) err = write_text(f, "\n");
    if (err != 0) KvErr_Discard();
}

/* A SystemExit ends the process: its value (or the "code" attribute of an
 * instance) is the status when it is an int, None means 0, anything else is
 * written to standard error and means 1. */
[[noreturn]] void exit_for(KvObject *type, KvObject *value, KvObject *traceback) {
    end_soft_line();
    fflush(stdout);
    ObjRef code = ObjRef::borrowed(value);
    if (code && KvInstance_Check(code.get())) {
        ObjRef attribute(object_getattr(code.get(), "code"));
        if (attribute)
            code = std::move(attribute);
        else
            KvErr_Discard();
    }
    int status;
    if (!code || code.get() == Kv_None) {
        status = 0;
    } else if (KvInt_Check(code.get())) {
        status = (int)KV_INT_VALUE(code.get());
    } else {
        if (object_print(code.get(), stderr, KV_PRINT_RAW) != 0) KvErr_Discard();
        fputc('\n', stderr);
        status = 1;
    }
    code.reset();
    KV_XDECREF(type);
    KV_XDECREF(value);
    KV_XDECREF(traceback);
    Kv_Exit(status);
}

void set_last(const char *name, KvObject *o) {
    if (KvSys_SetObject(name, o) < 0) KvErr_Discard();
}

} // namespace

extern "C" {

/* ---- running -------------------------------------------------------------- */

int KvRun_IsInteractive(FILE *fp, const char *name) {
    if (isatty(fileno(fp))) return 1;
    if (!flag_interactive) return 0;
    return name == nullptr || strcmp(name, "<stdin>") == 0 || strcmp(name, "???") == 0;
}

KvNode *KvParse_StringOrError(const char *text, int start) {
    KvParseError err;
    KvNode *tree = KvParse_String(text, start, &err);
    if (tree == nullptr) KvErr_FromParse(&err);
    return tree;
}

KvNode *KvParse_FileOrError(FILE *fp, const char *name, int start) {
    KvParseError err;
    KvNode *tree = KvParse_File(fp, name, start, nullptr, nullptr, &err);
    if (tree == nullptr) KvErr_FromParse(&err);
    return tree;
}

KvObject *KvRun_Tree(KvNode *tree, const char *file_name, KvObject *globals, KvObject *locals) {
    KvCodeObject *code = KvCompile_Tree(tree, file_name);
    KvTree_Free(tree);
    if (code == nullptr) return nullptr;
    KvObject *result = KvEval_Run(code, globals, locals);
    KV_DECREF(code);
    return result;
}

KvObject *KvRun_String(const char *text, int start, KvObject *globals, KvObject *locals) {
    KvNode *tree = KvParse_StringOrError(text, start);
    if (tree == nullptr) return nullptr;
    return KvRun_Tree(tree, "<string>", globals, locals);
}

KvObject *KvRun_File(FILE *fp, const char *name, int start, KvObject *globals, KvObject *locals) {
    KvNode *tree = KvParse_FileOrError(fp, name, start);
    if (tree == nullptr) return nullptr;
    return KvRun_Tree(tree, name, globals, locals);
}

KvObject *KvCompile_String(const char *text, const char *file_name, int start) {
    KvNode *tree = KvParse_StringOrError(text, start);
    if (tree == nullptr) return nullptr;
    KvCodeObject *code = KvCompile_Tree(tree, file_name);
    KvTree_Free(tree);
    return (KvObject *)code;
}

int KvRun_CommandString(const char *command) {
    KvObject *d = main_dict();
    if (d == nullptr) return -1;
    return finish_run(KvRun_String(command, file_input, d, d));
}

int KvRun_WholeFile(FILE *fp, const char *name) {
    KvObject *d = main_dict();
    if (d == nullptr) return -1;
    if (name == nullptr) name = "???";
    if (ends_with(name, ".kvc") || ends_with(name, ".kvo")) {
        FILE *compiled = fopen(name, "rb");
        if (compiled == nullptr) {
            fputs("kavra: Can't reopen .kvc file\n", stderr);
            return -1;
        }
        if (ends_with(name, ".kvo")) flag_optimize = 1;
        return finish_run(run_compiled_file(compiled, d, d));
    }
    return finish_run(KvRun_File(fp, name, file_input, d, d));
}

int KvRun_InteractiveOne(FILE *fp, const char *name) {
    ObjRef ps1(prompt_of("ps1"));
    ObjRef ps2(prompt_of("ps2"));
    KvParseError err;
    KvNode *tree =
        KvParse_File(fp, name, single_input, text_or_empty(ps1), text_or_empty(ps2), &err);
    ps1.reset();
    ps2.reset();
    if (tree == nullptr) {
        if (err.code == PE_EOF) {
            kv_free(err.text);
            return PE_EOF;
        }
        KvErr_FromParse(&err);
        KvErr_Print();
        return err.code;
    }
    KvObject *d = main_dict();
    if (d == nullptr) {
        KvTree_Free(tree);
        KvErr_Print();
        return -1;
    }
    KvObject *result = KvRun_Tree(tree, name, d, d);
    if (result == nullptr) {
        KvErr_Print();
        return -1;
    }
    KV_DECREF(result);
    end_soft_line();
    return 0;
}

int KvRun_Interactive(FILE *fp, const char *name) {
    set_if_absent("ps1", ">>> ");
    set_if_absent("ps2", "... ");
    while (KvRun_InteractiveOne(fp, name) != PE_EOF) {
    }
    return 0;
}

int KvRun_Stream(FILE *fp, const char *name) {
    if (name == nullptr) name = "???";
    if (KvRun_IsInteractive(fp, name)) return KvRun_Interactive(fp, name);
    return KvRun_WholeFile(fp, name);
}

/* ---- errors ----------------------------------------------------------------- */

void KvErr_FromParse(KvParseError *err) {
    ObjRef detail(Kv_BuildValue("(ziiz)", err->file_name, err->line, err->offset, err->text));
    kv_free(err->text);
    err->text = nullptr;
    const char *message;
    switch (err->code) {
    case PE_EOF: message = "unexpected EOF while parsing"; break;
    case PE_INTERRUPT: KvErr_RaiseNone(KvExc_KeyboardInterrupt); return;
    case PE_TOKEN: message = "invalid token"; break;
    case PE_SYNTAX: message = "invalid syntax"; break;
    case PE_NOMEM: KvErr_OutOfMemory(); return;
    case PE_TABSPACE: message = "inconsistent use of tabs and spaces in indentation"; break;
    default:
        fprintf(stderr, "error=%d\n", err->code);
        message = "unknown parsing error";
        break;
    }
    if (!detail) return; /* the out-of-memory error stands */
    ObjRef value(Kv_BuildValue("(sO)", message, detail.get()));
    if (value) KvErr_Raise(KvExc_SyntaxError, value.get());
}

void KvErr_Report(int set_last_error) {
    KvObject *type, *value, *traceback;
    KvErr_Take(&type, &value, &traceback);
    if (type == nullptr) return;
    KvErr_Normalise(&type, &value, &traceback);
    if (KvErr_IsMatch(type, KvExc_SystemExit)) exit_for(type, value, traceback);
    if (set_last_error) {
        set_last("last_type", type);
        set_last("last_value", value);
        set_last("last_traceback", traceback);
    }
    KvObject *f = KvSys_GetObject("stderr");
    if (f == nullptr)
        fputs("lost sys.stderr\n", stderr);
    else
        print_exception(f, type, value, traceback);
    KV_XDECREF(type);
    KV_XDECREF(value);
    KV_XDECREF(traceback);
}

void KvErr_Print(void) {
    KvErr_Report(1);
}

/* ---- names and texts ------------------------------------------------------ */

void Kv_RecordProgramName(const char *name) {
    if (name != nullptr && *name != '\0') program_name = name;
}

const char *Kv_ProgramName(void) {
    return program_name;
}

const char *Kv_HomeDirectory(void) {
    return getenv("KAVRAHOME");
}

/* The compiler that built this program. */
const char *Kv_CompilerText(void) {
#define KV_STR2(x) #x
#define KV_STR(x) KV_STR2(x)
#if defined(__clang__)
    return "[Clang " KV_STR(__clang_major__) "." KV_STR(__clang_minor__) "." KV_STR(
        __clang_patchlevel__) "]";
#elif defined(__GNUC__)
    return "[GCC " KV_STR(__GNUC__) "." KV_STR(__GNUC_MINOR__) "." KV_STR(__GNUC_PATCHLEVEL__) "]";
#else
    return "[C++]";
#endif
#undef KV_STR
#undef KV_STR2
}

const char *Kv_PlatformText(void) {
    return "linux";
}

/* The build number, date and time, taken when this unit was compiled. */
const char *Kv_BuildText(void) {
    static char text[50];
    if (text[0] == '\0') snprintf(text, sizeof text, "#%d, %.20s, %.9s", 0, __DATE__, __TIME__);
    return text;
}

const char *Kv_VersionText(void) {
    static char text[100];
    if (text[0] == '\0')
        snprintf(text, sizeof text, "%.10s (%.40s) %.40s", "1.5.2", Kv_BuildText(),
                 Kv_CompilerText());
    return text;
}

const char *Kv_LegalText(void) {
    return "Copyright (c) the Kavra team. All rights reserved.";
}

} // extern "C"
