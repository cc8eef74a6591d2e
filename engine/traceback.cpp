/* Traceback objects and the printed traceback.
 *
 * An entry owns its frame and the next (inner) entry.  Entries are made only
 * by KvTraceback_Record and never change afterwards, except that printing
 * with the optimisation flag recomputes tb_lineno from the line table (the
 * frames then carry no line updates). */
#include <stdio.h>
#include <string.h>

#include <string>

#include "engine/engine.h"
#include "objects/ref.h"

using kv::ObjRef;

namespace {

/* Entries printed when sys.tracebacklimit does not say otherwise. */
constexpr int kDefaultLimit = 1000;
/* A search-path item and a file name that together reach this length are
 * not tried. */
constexpr size_t kMaxPathLength = 255;

void traceback_dealloc(KvObject *o) {
    auto *tb = (KvTracebackObject *)o;
    KV_XDECREF(tb->tb_next);
    KV_XDECREF(tb->tb_frame);
    kv_free(tb);
}

KvMemberDef traceback_members[] = {
    {"tb_next", KV_T_OBJECT, offsetof(KvTracebackObject, tb_next), KV_READONLY},
    {"tb_frame", KV_T_OBJECT, offsetof(KvTracebackObject, tb_frame), KV_READONLY},
    {"tb_lasti", KV_T_INT, offsetof(KvTracebackObject, tb_lasti), KV_READONLY},
    {"tb_lineno", KV_T_INT, offsetof(KvTracebackObject, tb_lineno), KV_READONLY},
    {nullptr, 0, 0, 0},
};

KvObject *traceback_getattr(KvObject *o, const char *name) {
    return member_get((char *)o, traceback_members, name);
}

/* Opens the source file of an entry, trying the directories of sys.path
 * for its last component when the name itself does not open. */
FILE *open_source(std::string &name) {
    FILE *fp = fopen(name.c_str(), "r");
    if (fp != nullptr) return fp;
    size_t slash = name.rfind('/');
    std::string tail = slash == std::string::npos ? name : name.substr(slash + 1);
    KvObject *path = KvSys_GetObject("path");
    if (path == nullptr || !KvList_Check(path)) return nullptr;
    for (int i = 0; i < list_size(path); i++) {
        KvObject *item = KV_LIST_ITEM(path, i);
        if (!KvString_Check(item)) continue;
        std::string dir(KV_STRING_TEXT(item), (size_t)KV_STRING_SIZE(item));
        if (dir.size() + tail.size() >= kMaxPathLength) continue;
        if (dir.find('\0') != std::string::npos) continue;
        std::string candidate = dir;
        if (!candidate.empty() && candidate.back() != '/') candidate += '/';
        candidate += tail;
        fp = fopen(candidate.c_str(), "r");
        if (fp != nullptr) {
            name = candidate;
            return fp;
        }
    }
    return nullptr;
}

/* The line-th line of a stream (1-based) without its leading blanks, tabs
 * and form feeds; false when the stream is shorter. */
bool source_line(FILE *fp, int line, std::string &text) {
    std::string current;
    int number = 1;
    int c;
    while ((c = fgetc(fp)) != EOF) {
        current += (char)c;
        if (c != '\n') continue;
        if (number == line) break;
        number++;
        current.clear();
    }
    if (number != line || current.empty()) return false;
    size_t start = current.find_first_not_of(" \t\f");
    text = start == std::string::npos ? std::string() : current.substr(start);
    return true;
}

int write_text(const std::string &text, KvObject *stream) {
    return KvFile_WriteString(text.c_str(), stream);
}

int print_entry(KvObject *stream, KvObject *filename, int line, KvObject *name) {
    std::string file = KvString_Check(filename) ? KV_STRING_TEXT(filename) : "???";
    FILE *fp = open_source(file);
    char header[1000];
    snprintf(header, sizeof header, "  File \"%.900s\", line %d, in ", file.c_str(), line);
    std::string text = header;
    text += KvString_Check(name) ? KV_STRING_TEXT(name) : "???";
    text += "\n";
    int err = write_text(text, stream);
    if (fp == nullptr) return err;
    std::string source;
    if (err == 0 && source_line(fp, line, source)) {
        err = write_text("    " + source, stream);
        if (err == 0 && source.find('\n') == std::string::npos) err = write_text("\n", stream);
    }
    fclose(fp);
    return err;
}

int traceback_limit() {
    KvObject *limit = KvSys_GetObject("tracebacklimit");
    if (limit != nullptr && KvInt_Check(limit)) return (int)KV_INT_VALUE(limit);
    return kDefaultLimit;
}

} // namespace

KvTypeObject KvTraceback_Type = {
    KV_TYPE_HEAD.name = "traceback",
    .basic_size = sizeof(KvTracebackObject),
    .item_size = 0,
    .dealloc = traceback_dealloc,
    .getattr = traceback_getattr,
};

int KvTraceback_Record(KvFrameObject *frame) {
    KvThreadState *tstate = frame->f_tstate;
    KvObject *old = tstate->error_traceback;
    if (old != nullptr && !KvTraceback_Check(old)) {
        KvErr_InternalMisuse();
        return -1;
    }
    auto *tb = KV_NEW(KvTracebackObject, &KvTraceback_Type);
    if (tb == nullptr) return -1;
    tb->tb_next = (KvTracebackObject *)old; /* takes over the indicator's reference */
    KV_INCREF(frame);
    tb->tb_frame = frame;
    tb->tb_lasti = frame->f_lasti;
    tb->tb_lineno = frame->f_lineno;
    tstate->error_traceback = (KvObject *)tb;
    return 0;
}

int KvTraceback_Print(KvObject *traceback, KvObject *stream) {
    if (traceback == nullptr) return 0;
    if (!KvTraceback_Check(traceback)) {
        KvErr_InternalMisuse();
        return -1;
    }
    ObjRef hold = ObjRef::borrowed(traceback);
    ObjRef out = ObjRef::borrowed(stream);
    int limit = traceback_limit();
    if (limit <= 0) return 0;
    int err = KvFile_WriteString("Traceback (innermost last):\n", stream);
    int depth = 0;
    for (auto *tb = (KvTracebackObject *)traceback; tb != nullptr; tb = tb->tb_next)
        depth++;
    for (auto *tb = (KvTracebackObject *)traceback; tb != nullptr && err == 0; tb = tb->tb_next) {
        if (depth <= limit) {
            KvCodeObject *code = tb->tb_frame->f_code;
            if (flag_optimize) tb->tb_lineno = KvCode_LineForOffset(code, tb->tb_lasti);
            err = print_entry(stream, code->co_filename, tb->tb_lineno, code->co_name);
        }
        depth--;
        if (err == 0) err = signal_check();
    }
    return err;
}
