/* File objects.
 *
 * A file object owns its stream until it is closed (or freed) and then
 * forgets it, and with it the stream buffer it may own (given a buffer size
 * when opened); every method first checks that the stream is open.  After a
 * failed stream operation the method raises IOError from errno and clears the
 * stream's error state.  Strings are limited to KV_INDEX_MAX bytes: a read
 * that cannot fit fails with MemoryError and, where the stream can seek, puts
 * the stream back where the read started, so nothing is silently lost. */
#include <errno.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include "kavra/kavra.h"
#include "objects/ref.h"

using kv::ObjRef;

namespace {

KvFileObject *as_file(KvObject *o) {
    return (KvFileObject *)o;
}

// Returns null so that a method can raise and return in one statement; functions that report
// failure as -1 call it for the error alone and ignore the result.
KvObject *closed_error() {
    KvErr_RaiseText(KvExc_ValueError, "I/O operation on closed file");
    return nullptr;
}

// The error is built first because it reads errno, which later calls may change. Clearing the
// stream matters as much: the read loops test ferror after a read of zero bytes, so a flag left
// set would make a later plain end of file look like a failure. When the failure was EINTR and a
// signal handler raised, that handler's exception is the one left pending.
KvObject *io_failure(FILE *fp) {
    KvErr_FromOSError(KvExc_IOError);
    clearerr(fp);
    return nullptr;
}

// Takes a new reference, since the caller of a method owns and later releases the result.
KvObject *none() {
    KV_INCREF(Kv_None);
    return Kv_None;
}

/* A read that would make a string longer than the limit: put the stream back
 * where the read began when it can seek, then fail. */
KvObject *too_long(FILE *fp, size_t consumed) {
    // The result is ignored on purpose: on a pipe or terminal the seek fails, the bytes stay
    // consumed, and the MemoryError is raised all the same. The count must equal the distance from
    // the start of the read to the present position, so any pushed-back byte must not be included.
    fseek(fp, -(long)consumed, SEEK_CUR);
    KvErr_RaiseText(KvExc_MemoryError, "string too long to read from file");
    return nullptr;
}

// A macro and not a function because it has to return from the enclosing method. It fits only
// functions that return an object pointer.
#define KV_FILE_OPEN_OR_FAIL(f)                                                                    \
    if ((f)->stream == nullptr) return closed_error()

/* ---- reading ------------------------------------------------------------- */

/* The next buffer size when reading a whole file: what remains of a regular
 * file, else the growth rule. */
size_t next_buffer_size(FILE *fp, size_t current) {
    struct stat st;
    if (fstat(fileno(fp), &st) == 0) {
        long pos = ftell(fp);
        // The extra byte lets the end of file show up without growing the buffer. With 1000 bytes
        // in the file, position 200 and current 0, the result is 801: the read delivers 800, the
        // next one delivers none, and the string is cut to 800. With exactly 800 the buffer would
        // be full and would have to grow first.
        if (pos >= 0 && st.st_size > pos) return current + (size_t)(st.st_size - pos) + 1;
    }
    // Used when the size is unknown or the position is already at or past the known end, as with a
    // pipe or a file that is still growing. Starting from 0 the sizes run 8192, 16384, 32768,
    // 49152 and then rise by 16384 each time.
    if (current <= 8192) return current + 8192;
    if (current > 16384) return current + 16384;
    return current * 2;
}

// Reads up to n bytes, or to the end of the stream when n is negative. It reads straight into the
// text of a string allocated at the expected size and trims it at the end, which avoids a second
// copy of the data. Reaching the end early is not an error: the result is shorter, or empty if
// nothing was left.
KvObject *read_bytes(FILE *fp, long n) {
    if (n > KV_INDEX_MAX) n = KV_INDEX_MAX; /* a short read; the rest stays in the stream */
    size_t size = n >= 0 ? (size_t)n : next_buffer_size(fp, 0);
    if (size > KV_INDEX_MAX) size = KV_INDEX_MAX;
    KvObject *s = string_from_size(nullptr, (int)size);
    if (s == nullptr) return nullptr;
    size_t done = 0;
    for (;;) {
        size_t chunk = fread(KV_STRING_TEXT(s) + done, 1, size - done, fp);
        done += chunk;
        if (chunk == 0) {
            if (ferror(fp)) {
                KV_DECREF(s);
                return io_failure(fp);
            }
            break;
        }
        // A short but non-empty read does not prove the end of the stream, so the loop asks again
        // until the buffer is full or a read gives nothing.
        if (done < size) continue;
        if (n >= 0) break;
        if (size == KV_INDEX_MAX) {
            // The string is full at the limit, which is fine if the stream ends exactly here. One
            // byte is read to find out. It is pushed back before the seek so that the position is
            // again start plus done; otherwise the seek would land one byte past the start.
            int c = getc(fp);
            if (c == EOF) break;
            ungetc(c, fp);
            KV_DECREF(s);
            return too_long(fp, done);
        }
        size = next_buffer_size(fp, size);
        if (size > KV_INDEX_MAX) size = KV_INDEX_MAX;
        // string_resize may move the string, hence the address of s. On failure nothing is
        // released here: the code relies on string_resize having disposed of the string.
        if (string_resize(&s, (int)size) < 0) return nullptr;
    }
    if (done != size && string_resize(&s, (int)done) < 0) return nullptr;
    return s;
}

// The sign of n selects the mode. A positive n returns at most n bytes, newline included; 0
// returns a whole line with its newline and an empty string at the end of the stream; a negative n
// returns the line without its newline and raises EOFError if the stream ends before any byte.
KvObject *stream_get_line(FILE *fp, int n) {
    if (n > KV_INDEX_MAX) n = KV_INDEX_MAX; /* a short line; the rest stays in the stream */
    int size = n > 0 ? n : 100;
    KvObject *s = string_from_size(nullptr, size);
    if (s == nullptr) return nullptr;
    int used = 0;
    bool at_end = false;
    // The lock is taken once for the whole line so that the cheaper getc_unlocked can be used.
    // Each way out of the loop must release it, including the two early returns.
    flockfile(fp);
    for (;;) {
        int c = getc_unlocked(fp);
        if (c == EOF) {
            at_end = true;
            break;
        }
        // This test comes before the byte is stored, so in the negative mode the newline is taken
        // from the stream but never reaches the string. An empty line thus gives an empty string,
        // distinct from the end of the stream, which raises.
        if (c == '\n' && n < 0) break;
        KV_STRING_TEXT(s)[used++] = (char)c;
        if (c == '\n') break;
        if (used == size) {
            // With a positive n the buffer was allocated at exactly n bytes, so a full buffer
            // means the requested length is reached. In the other modes it means the line is
            // longer than the buffer: 100 bytes, then 1100, 2100 and so on.
            if (n > 0) break;
            if (size == KV_INDEX_MAX) {
                funlockfile(fp);
                KV_DECREF(s);
                return too_long(fp, (size_t)used);
            }
            // The comparison subtracts from the limit instead of adding to size, so the sum cannot
            // overflow an int or pass the limit.
            size = size > KV_INDEX_MAX - 1000 ? KV_INDEX_MAX : size + 1000;
            if (string_resize(&s, size) < 0) {
                funlockfile(fp);
                return nullptr;
            }
        }
    }
    funlockfile(fp);
    if (at_end) {
        // Clearing the end-of-file mark lets a later call read again, for instance from a terminal
        // where the user typed an end-of-file character or from a file that has since grown.
        clearerr(fp);
        // A signal can end the read early. If its handler raised, that exception is passed on and
        // the partial line is dropped.
        if (signal_check() != 0) {
            KV_DECREF(s);
            return nullptr;
        }
        if (n < 0 && used == 0) {
            KV_DECREF(s);
            KvErr_RaiseText(KvExc_EOFError, "EOF when reading a line");
            return nullptr;
        }
    }
    if (used != size && string_resize(&s, used) < 0) return nullptr;
    return s;
}

/* readline of a file-like object: through its "readline" attribute. */
KvObject *object_get_line(KvObject *f, int n) {
    ObjRef reader(object_getattr(f, "readline"));
    if (!reader) return nullptr;
    // Zero and negative n both call readline without an argument; the difference between them, the
    // stripped newline and the EOFError, is made below on the returned string.
    ObjRef result(n > 0 ? call_function(reader.get(), "(i)", n)
                        : call_function(reader.get(), "()"));
    if (!result) return nullptr;
    if (!KvString_Check(result.get())) {
        KvErr_RaiseText(KvExc_TypeError, "object.readline() returned non-string");
        return nullptr;
    }
    // Here an empty string is passed through as it is; it is the caller's sign that the input has
    // ended.
    if (n >= 0) return result.release();
    int length = KV_STRING_SIZE(result.get());
    if (length == 0) {
        KvErr_RaiseText(KvExc_EOFError, "EOF when reading a line");
        return nullptr;
    }
    if (KV_STRING_TEXT(result.get())[length - 1] != '\n') return result.release();
    // The newline may be cut off in place only when this is the sole reference. A string also held
    // elsewhere, for example in the object's own list of lines, would change under its other
    // holders, so a shorter copy is made instead.
    if (result.get()->refcount == 1) {
        KvObject *s = result.release();
        if (string_resize(&s, length - 1) < 0) return nullptr;
        return s;
    }
    return string_from_size(KV_STRING_TEXT(result.get()), length - 1);
}

/* ---- methods ------------------------------------------------------------- */

KvObject *file_readline(KvObject *self, KvObject *args) {
    KvFileObject *f = as_file(self);
    KV_FILE_OPEN_OR_FAIL(f);
    int n = -1;
    if (!parse_tuple(args, "|i", &n)) return nullptr;
    // Has to be settled here, because file_get_line takes 0 to mean a line of unlimited length.
    // For the same reason a negative size is turned into 0 below: passed on as it is, it would
    // strip the newline and raise EOFError at the end.
    if (n == 0) return string_from_size(nullptr, 0);
    return file_get_line(self, n < 0 ? 0 : n);
}

KvObject *file_read(KvObject *self, KvObject *args) {
    KvFileObject *f = as_file(self);
    KV_FILE_OPEN_OR_FAIL(f);
    int32_t n = -1;
    if (!parse_tuple(args, "|l", &n)) return nullptr;
    return read_bytes(f->stream, n);
}

KvObject *file_write(KvObject *self, KvObject *args) {
    KvFileObject *f = as_file(self);
    KV_FILE_OPEN_OR_FAIL(f);
    char *data;
    int n;
    if (!parse_args_old(args, "s#", &data, &n)) return nullptr;
    // Explicit output cancels a space that print still owed before its next item.
    f->softspace = 0;
    // Ensures that an error reported below comes from this operation. If the call fails without
    // setting errno, the value 0 yields the plain message "Error" and not the text of some older
    // failure.
    errno = 0;
    if (fwrite(data, 1, (size_t)n, f->stream) != (size_t)n) return io_failure(f->stream);
    return none();
}

KvObject *file_fileno(KvObject *self, KvObject *args) {
    KvFileObject *f = as_file(self);
    KV_FILE_OPEN_OR_FAIL(f);
    if (!parse_args_old(args, "")) return nullptr;
    return int_from_long(fileno(f->stream));
}

KvObject *file_seek(KvObject *self, KvObject *args) {
    KvFileObject *f = as_file(self);
    KV_FILE_OPEN_OR_FAIL(f);
    KvObject *offset_object;
    int whence = 0;
    if (!parse_tuple(args, "O|i", &offset_object, &whence)) return nullptr;
    int32_t offset = int_as_long(offset_object);
    // -1 is also a valid offset, as in a seek from the end, so only a pending error tells a failed
    // conversion from a real -1.
    if (offset == -1 && KvErr_Pending() != nullptr) return nullptr;
    errno = 0;
    if (fseek(f->stream, offset, whence) != 0) return io_failure(f->stream);
    return none();
}

KvObject *file_tell(KvObject *self, KvObject *args) {
    KvFileObject *f = as_file(self);
    KV_FILE_OPEN_OR_FAIL(f);
    if (!parse_args_old(args, "")) return nullptr;
    errno = 0;
    long pos = ftell(f->stream);
    if (pos == -1) return io_failure(f->stream);
    // A plain integer is made from 32 bits, so a larger position becomes a long integer. The way
    // through a double is exact up to 2 to the power 53.
    if (pos > INT32_MAX) return long_from_double((double)pos);
    return int_from_long((int32_t)pos);
}

KvObject *file_readinto(KvObject *self, KvObject *args) {
    KvFileObject *f = as_file(self);
    KV_FILE_OPEN_OR_FAIL(f);
    char *buffer;
    int size;
    if (!parse_args_old(args, "w#", &buffer, &size)) return nullptr;
    size_t done = 0;
    // Repeats until the caller's buffer is full or the stream ends. The returned count tells how
    // much of the buffer is valid; bytes beyond it are left untouched.
    while (done < (size_t)size) {
        size_t chunk = fread(buffer + done, 1, (size_t)size - done, f->stream);
        if (chunk == 0) {
            if (ferror(f->stream)) return io_failure(f->stream);
            break;
        }
        done += chunk;
    }
    return int_from_long((int32_t)done);
}

/* Appends buffer[0..n) as a string to the list. */
bool append_line(KvObject *list, const char *p, size_t n) {
    // Must precede the cast to int below, which could otherwise cut a large length down to a wrong
    // one.
    if (n > (size_t)KV_INDEX_MAX) {
        KvErr_RaiseText(KvExc_MemoryError, "string too long to read from file");
        return false;
    }
    ObjRef line(string_from_size(p, (int)n));
    return line && list_append(list, line.get()) == 0;
}

/* The lines of the stream from its position on; null with the error set.
 * *consumed counts the bytes taken from the stream so far. */
KvObject *read_lines(KvObject *self, FILE *fp, int32_t hint, size_t *consumed) {
    ObjRef list(list_new(0));
    if (!list) return nullptr;
    size_t capacity = 8192, filled = 0;
    char *buffer = (char *)kv_malloc(capacity);
    if (buffer == nullptr) return KvErr_OutOfMemory();
    // Frees the buffer on every return. It holds the address of the variable and not its value,
    // because a realloc further down may move the buffer.
    struct BufferFree {
        char **p;
        ~BufferFree() { kv_free(*p); }
    } free_buffer{&buffer};
    for (;;) {
        size_t chunk = fread(buffer + filled, 1, capacity - filled, fp);
        if (chunk == 0) {
            if (ferror(fp)) return io_failure(fp);
            break;
        }
        filled += chunk;
        *consumed += chunk;
        char *line_start = buffer;
        char *end = buffer + filled;
        // Each line keeps its newline, hence the +1 in both the length and the next start. For
        // "ab\ncd" the loop appends "ab\n" and leaves "cd" as the rest.
        for (char *nl; (nl = (char *)memchr(line_start, '\n', (size_t)(end - line_start)));) {
            if (!append_line(list.get(), line_start, (size_t)(nl + 1 - line_start))) return nullptr;
            line_start = nl + 1;
        }
        size_t rest = (size_t)(end - line_start);
        // A full buffer without a newline holds part of one long line, so it is doubled and filled
        // stays as it is; the next read continues behind the old bytes. In the other case the rest
        // moves to the front. The regions may overlap, hence memmove.
        if (line_start == buffer && filled == capacity) {
            if (capacity > KV_INDEX_MAX) {
                KvErr_RaiseText(KvExc_MemoryError, "string too long to read from file");
                return nullptr;
            }
            char *bigger = (char *)kv_realloc(buffer, capacity * 2);
            // A failed realloc leaves the old block valid, and buffer still points to it, so the
            // cleanup object frees it.
            if (bigger == nullptr) return KvErr_OutOfMemory();
            buffer = bigger;
            capacity *= 2;
        } else {
            memmove(buffer, line_start, rest);
            filled = rest;
        }
        // The hint is checked only after a whole block has been split, so it is a rough minimum: a
        // hint of 1 still returns every line in the first 8192 bytes. The carried rest is then
        // completed by reading on to the end of its line.
        if (hint > 0 && *consumed >= (size_t)hint) {
            ObjRef head(string_from_size(buffer, (int)filled));
            if (!head) return nullptr;
            filled = 0;
            KvObject *line = head.release();
            ObjRef tail(file_get_line(self, 0));
            if (!tail) {
                KV_DECREF(line);
                return nullptr;
            }
            *consumed += (size_t)KV_STRING_SIZE(tail.get());
            // Replaces line with the joined string, or sets it to null on failure, so line must be
            // tested before it is wrapped again.
            string_concat_in_place(&line, tail.get());
            if (line == nullptr) return nullptr;
            ObjRef whole(line);
            // Both parts are empty when the block ended on a newline and the stream has ended as
            // well; no empty string is then added. If the stream goes on, the tail is simply one
            // more complete line.
            if (KV_STRING_SIZE(line) > 0 && list_append(list.get(), line) < 0) return nullptr;
            return list.release();
        }
    }
    // What remains at the end of the stream is a last line without a newline.
    if (filled > 0 && !append_line(list.get(), buffer, filled)) return nullptr;
    return list.release();
}

/* A list that cannot hold the lines (too many, or one too long) fails with
 * MemoryError; the stream is then put back where it was, when it can seek, so
 * that no line is lost.  An I/O failure leaves the stream where it stopped. */
KvObject *file_readlines(KvObject *self, KvObject *args) {
    KvFileObject *f = as_file(self);
    KV_FILE_OPEN_OR_FAIL(f);
    int32_t hint = 0;
    if (!parse_tuple(args, "|l", &hint)) return nullptr;
    size_t consumed = 0;
    KvObject *list = read_lines(self, f->stream, hint, &consumed);
    if (list == nullptr && KvErr_PendingMatches(KvExc_MemoryError) && consumed > 0)
        fseek(f->stream, -(long)consumed, SEEK_CUR);
    return list;
}

KvObject *file_writelines(KvObject *self, KvObject *args) {
    KvFileObject *f = as_file(self);
    KV_FILE_OPEN_OR_FAIL(f);
    bool strings = args != nullptr && KvList_Check(args);
    // All items are checked before the first write, so a wrong item raises TypeError without
    // leaving half of the list in the file.
    for (int i = 0; strings && i < KV_SIZE(args); i++)
        strings = KvString_Check(KV_LIST_ITEM(args, i));
    if (!strings) {
        KvErr_RaiseText(KvExc_TypeError, "writelines() requires list of strings");
        return nullptr;
    }
    f->softspace = 0;
    errno = 0;
    for (int i = 0; i < KV_SIZE(args); i++) {
        KvObject *s = KV_LIST_ITEM(args, i);
        size_t n = (size_t)KV_STRING_SIZE(s);
        if (fwrite(KV_STRING_TEXT(s), 1, n, f->stream) != n) return io_failure(f->stream);
    }
    return none();
}

KvObject *file_flush(KvObject *self, KvObject *args) {
    KvFileObject *f = as_file(self);
    KV_FILE_OPEN_OR_FAIL(f);
    if (!parse_args_old(args, "")) return nullptr;
    errno = 0;
    if (fflush(f->stream) != 0) return io_failure(f->stream);
    return none();
}

// Closing an already closed file succeeds and does nothing, so the open check of the other methods
// is not used here.
KvObject *file_close(KvObject *self, KvObject *args) {
    KvFileObject *f = as_file(self);
    if (!parse_args_old(args, "")) return nullptr;
    if (f->stream == nullptr) return none();
    FILE *fp = f->stream;
    // Forgotten before the close function runs: whatever the outcome, the stream must not be used
    // or closed again, neither by a method nor by file_dealloc.
    f->stream = nullptr;
    // Without a close function the file does not own the stream, which stays open for its owner.
    // There is no buffer to free either, since file_set_buffer_size gives one only to files that
    // have a close function.
    if (f->close == nullptr) return none();
    errno = 0;
    int status = f->close(fp);
    // Only after the close, which may still flush pending output from this buffer.
    kv_free(f->buffer);
    f->buffer = nullptr;
    if (status == -1) {
        KvErr_FromOSError(KvExc_IOError);
        return nullptr;
    }
    // Any other nonzero status is a result and not an error, such as the exit status that a
    // pclose-like function returns.
    if (status != 0) return int_from_long(status);
    return none();
}

KvObject *file_isatty(KvObject *self, KvObject *args) {
    KvFileObject *f = as_file(self);
    KV_FILE_OPEN_OR_FAIL(f);
    if (!parse_args_old(args, "")) return nullptr;
    return int_from_long(isatty(fileno(f->stream)) ? 1 : 0);
}

// The flag must match how the method parses its arguments: KV_METH_VARARGS goes with parse_tuple,
// 0 with parse_args_old or, in writelines, with the bare argument. The null entry ends the table.
KvMethodDef file_methods[] = {
    {"readline", file_readline, KV_METH_VARARGS, nullptr},
    {"read", file_read, KV_METH_VARARGS, nullptr},
    {"write", file_write, 0, nullptr},
    {"fileno", file_fileno, 0, nullptr},
    {"seek", file_seek, KV_METH_VARARGS, nullptr},
    {"tell", file_tell, 0, nullptr},
    {"readinto", file_readinto, 0, nullptr},
    {"readlines", file_readlines, KV_METH_VARARGS, nullptr},
    {"writelines", file_writelines, 0, nullptr},
    {"flush", file_flush, 0, nullptr},
    {"close", file_close, 0, nullptr},
    {"isatty", file_isatty, 0, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

KvMemberDef file_members[] = {
    {"softspace", KV_T_INT, offsetof(KvFileObject, softspace), 0},
    {"mode", KV_T_OBJECT, offsetof(KvFileObject, mode), KV_READONLY},
    {"name", KV_T_OBJECT, offsetof(KvFileObject, name), KV_READONLY},
    {"closed", KV_T_INT, 0, KV_READONLY}, /* computed; listed for __members__ */
    {nullptr, 0, 0, 0},
};

/* ---- type slots ---------------------------------------------------------- */

void file_dealloc(KvObject *self) {
    KvFileObject *f = as_file(self);
    if (f->stream != nullptr && f->close != nullptr) f->close(f->stream);
    kv_free(f->buffer);
    KV_XDECREF(f->name);
    KV_XDECREF(f->mode);
    kv_free(f);
}

KvObject *file_getattr(KvObject *self, const char *name) {
    KvObject *method = find_method(file_methods, self, name);
    if (method != nullptr) return method;
    // The failed method lookup is not the final answer, so its error must go before the name is
    // tried as a member; otherwise a value would be returned with an error pending.
    KvErr_Discard();
    // Has to come before member_get, since the table entry for this name has only a placeholder
    // offset of 0.
    if (strcmp(name, "closed") == 0) return int_from_long(as_file(self)->stream == nullptr);
    return member_get((char *)self, file_members, name);
}

int file_setattr(KvObject *self, const char *name, KvObject *value) {
    if (value == nullptr) {
        KvErr_RaiseText(KvExc_AttributeError, "can't delete file attributes");
        return -1;
    }
    // Of the entries in the table only softspace lacks KV_READONLY.
    return member_set((char *)self, file_members, name, value);
}

KvObject *file_repr(KvObject *self) {
    KvFileObject *f = as_file(self);
    char buffer[400];
    // The precisions bound the result: with 256 bytes of name, 10 of mode and 16 hexadecimal
    // digits, the longest text is 311 bytes plus the terminator.
    snprintf(buffer, sizeof buffer, "<%s file '%.256s', mode '%.10s' at %lx>",
             f->stream == nullptr ? "closed" : "open", KV_STRING_TEXT(f->name),
             KV_STRING_TEXT(f->mode), (unsigned long)f);
    return string_from_text(buffer);
}

} // namespace

KvTypeObject KvFile_Type = {
    KV_TYPE_HEAD.name = "file",
    .basic_size = sizeof(KvFileObject),
    .item_size = 0,
    .dealloc = file_dealloc,
    .getattr = file_getattr,
    .setattr = file_setattr,
    .repr = file_repr,
};

/* ---- the native interface ------------------------------------------------ */

KvObject *file_from_stream(FILE *fp, const char *name, const char *mode, kv_file_close close) {
    auto *f = KV_NEW(KvFileObject, &KvFile_Type);
    if (f == nullptr) return nullptr;
    // The stream is stored only after name and mode exist. If either fails, the release below runs
    // file_dealloc, which finds no stream and closes nothing, so on failure the caller still owns
    // fp.
    f->stream = nullptr;
    f->close = close;
    f->softspace = 0;
    f->buffer = nullptr;
    f->name = string_from_text(name);
    f->mode = string_from_text(mode);
    if (f->name == nullptr || f->mode == nullptr) {
        KV_DECREF(f);
        return nullptr;
    }
    f->stream = fp;
    return (KvObject *)f;
}

KvObject *file_from_name(const char *name, const char *mode) {
    // The object is built first, with no stream, so that nothing can fail once the file is open.
    // If fopen fails, releasing the object closes nothing.
    ObjRef f(file_from_stream(nullptr, name, mode, fclose));
    if (!f) return nullptr;
    errno = 0;
    FILE *fp = fopen(name, mode);
    if (fp == nullptr) return KvErr_FromOSErrorWithFile(KvExc_IOError, name);
    as_file(f.get())->stream = fp;
    return f.release();
}

// Gives null both for something that is not a file and for a closed file, and sets no error in
// either case. The file keeps ownership of the stream.
FILE *file_as_stream(KvObject *f) {
    return f != nullptr && KvFile_Check(f) ? as_file(f)->stream : nullptr;
}

// The reference is borrowed from the file object; a caller that needs the name for longer must
// take its own.
KvObject *file_name(KvObject *f) {
    return f != nullptr && KvFile_Check(f) ? as_file(f)->name : nullptr;
}

void file_set_buffer_size(KvObject *f, int size) {
    if (size < 0 || f == nullptr || !KvFile_Check(f) || as_file(f)->stream == nullptr) return;
    KvFileObject *file = as_file(f);
    FILE *fp = file->stream;
    if (size == 0) {
        setvbuf(fp, nullptr, _IONBF, 0);
        return;
    }
    // Follows the convention of open(): 1 asks for line buffering, here with 512 bytes, and a
    // larger number for full buffering of that size.
    int mode = size == 1 ? _IOLBF : _IOFBF;
    size_t bytes = size == 1 ? 512 : (size_t)size;
    /* The library ignores the size unless it is given the buffer, so the file
     * owns one; only a file that closes its stream can free it safely.  Without
     * one the library's own buffer serves, in the same mode. */
    char *buffer = file->close != nullptr ? (char *)kv_malloc(bytes) : nullptr;
    if (buffer == nullptr || setvbuf(fp, buffer, mode, bytes) != 0) {
        kv_free(buffer);
        setvbuf(fp, nullptr, mode, bytes);
        return;
    }
    // The previous buffer may be freed only now that setvbuf has moved the stream to the new one.
    kv_free(file->buffer);
    file->buffer = buffer;
}

// Reads one line from a real file directly and from anything else through its readline method.
// Both ways give n the same meaning, so callers need not know which kind they hold.
KvObject *file_get_line(KvObject *f, int n) {
    if (f == nullptr) {
        KvErr_InternalMisuse();
        return nullptr;
    }
    if (!KvFile_Check(f)) return object_get_line(f, n);
    if (as_file(f)->stream == nullptr) return closed_error();
    return stream_get_line(as_file(f)->stream, n);
}

/* Sets the soft-space flag and returns its old value.  For an object that is
 * not a file the flag is its softspace attribute: a failure to read or store
 * it is forgotten (the old flag counting as 0), but for a MemoryError, which
 * gives -1, since a print that went on would then put in a space that does
 * not belong or leave one out. */
int file_soft_space(KvObject *f, int flag) {
    if (f == nullptr) return 0;
    if (KvFile_Check(f)) {
        // The old value is reduced to 0 or 1, which keeps it apart from the -1 that reports a
        // failure.
        int old = as_file(f)->softspace != 0;
        as_file(f)->softspace = flag;
        return old;
    }
    int old = 0;
    KvObject *v = object_getattr(f, "softspace");
    if (v == nullptr) {
        if (KvErr_PendingMatches(KvExc_MemoryError)) return -1;
        KvErr_Discard();
    } else {
        if (KvInt_Check(v)) old = KV_INT_VALUE(v) != 0;
        KV_DECREF(v);
    }
    ObjRef flag_object(int_from_long(flag));
    if (!flag_object || object_setattr(f, "softspace", flag_object.get()) < 0) {
        if (KvErr_PendingMatches(KvExc_MemoryError)) return -1;
        KvErr_Discard();
    }
    return old;
}

int file_write_object(KvObject *v, KvObject *f, int flags) {
    if (f == nullptr) {
        KvErr_RaiseText(KvExc_TypeError, "writeobject with NULL file");
        return -1;
    }
    if (KvFile_Check(f)) {
        FILE *fp = as_file(f)->stream;
        if (fp == nullptr) {
            closed_error();
            return -1;
        }
        // A real file is printed to directly, without going through a write attribute. Other
        // objects need the whole text as a string first: str for raw output, repr otherwise.
        return object_print(v, fp, flags);
    }
    ObjRef writer(object_getattr(f, "write"));
    if (!writer) return -1;
    ObjRef text((flags & KV_PRINT_RAW) ? object_str(v) : object_repr(v));
    if (!text) return -1;
    ObjRef result(call_function(writer.get(), "(O)", text.get()));
    // Whatever write returned is dropped; only a null result counts as failure.
    return result ? 0 : -1;
}

int KvFile_WriteString(const char *s, KvObject *f) {
    if (f == nullptr) {
        // An error already pending, perhaps from the failed lookup that produced the null, is kept
        // because it says more than this one.
        if (KvErr_Pending() == nullptr)
            KvErr_RaiseText(KvExc_SystemError, "null file for KvFile_WriteString");
        return -1;
    }
    if (KvFile_Check(f)) {
        FILE *fp = as_file(f)->stream;
        if (fp == nullptr) {
            closed_error();
            return -1;
        }
        fputs(s, fp);
        return 0;
    }
    // Writing to a file-like object calls its write method, which must not start with an error
    // pending: the call could replace that error, or its success be mistaken for a failure.
    if (KvErr_Pending() != nullptr) return -1;
    ObjRef text(string_from_text(s));
    if (!text) return -1;
    return file_write_object(text.get(), f, KV_PRINT_RAW);
}
