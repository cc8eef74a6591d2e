/* The nt module: the operating-system interface, a thin layer over the
 * host's POSIX calls.
 *
 * Every function makes one system call and turns its failure into
 * nt.error (OSError) from errno, with the path as the file name where the
 * call names one path.  The module's own constants (the O_* flags, the
 * access bits) keep their fixed values; `open` translates its flag bits to
 * the host's before the call.  Stat results are ten numbers, each an int
 * when the host's value fits one and a long integer otherwise, so that no
 * field is ever cut.  `environ` is a copy of the process environment made
 * once at initialisation; changing it does not change the process's own. */
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utime.h>

#include "kavra/kavra.h"
#include "objects/ref.h"

// Exposes file, directory, descriptor and process calls to scripts. A typical function parses its
// arguments, makes the host call and returns either a converted result or the exception that
// os_error or os_error_with builds from errno. Stat results pass through stat_tuple and
// stat_number, and calls that take one path and return only success or failure can share
// path_call. initnt registers the method table, then fills the module dictionary with the
// environment copy, the constants and the error class.
extern char **environ;

namespace {

using kv::ObjRef;

/* The module's flag values for `open`. */
constexpr int kRead = 0, kWrite = 1, kReadWrite = 2;
// These bits are the values scripts see through the O_* names, set up in initnt. They need not
// match the host's own, so a flag word must pass through host_open_flags before it reaches open.
constexpr int kAppend = 8, kCreate = 256, kTruncate = 512, kExclusive = 1024;
constexpr int kBinary = 0x8000, kText = 0x4000;

/* Directory paths of this many bytes or more are refused by listdir: the
 * search buffer of the directory service holds no more. */
constexpr int kListPathMax = 250;

/* The buffer that getcwd fills, its NUL included. */
constexpr int kCwdBufferSize = 1026;

// Gives the caller a reference of its own to Kv_None, as a method result must be.
KvObject *none() {
    KV_INCREF(Kv_None);
    return Kv_None;
}

// Reads errno, so it has to be called straight after the failed call, before anything else can
// change the value.
KvObject *os_error() {
    return KvErr_FromOSError(KvExc_OSError);
}

KvObject *os_error_with(const char *path) {
    return KvErr_FromOSErrorWithFile(KvExc_OSError, path);
}

/* A number of a stat result: an int when it fits 32 bits. */
KvObject *stat_number(long long v) {
    // Both limits are included: 2147483647 becomes an int, while 2147483648 goes through its
    // decimal text to a long integer.
    if (v >= INT32_MIN && v <= INT32_MAX) return int_from_long((int32_t)v);
    // The longest value, the minimum of a 64-bit number, takes 20 characters with its sign, so 32
    // bytes leave room for the NUL.
    char text[32];
    snprintf(text, sizeof text, "%lld", v);
    return long_from_text(text, nullptr, 10);
}

// The order of the fields is the order scripts index by and the one the stat doc strings list;
// changing it would break callers without any error.
KvObject *stat_tuple(const struct stat &st) {
    const long long fields[10] = {
        (long long)st.st_mode,  (long long)st.st_ino,   (long long)st.st_dev,
        (long long)st.st_nlink, (long long)st.st_uid,   (long long)st.st_gid,
        (long long)st.st_size,  (long long)st.st_atime, (long long)st.st_mtime,
        (long long)st.st_ctime,
    };
    ObjRef t(tuple_new(10));
    if (!t) return nullptr;
    for (int i = 0; i < 10; i++) {
        KvObject *v = stat_number(fields[i]);
        // t still owns the partly filled tuple here and releases it together with the numbers
        // already stored.
        if (v == nullptr) return nullptr;
        // The tuple takes over the reference to v, so v is not released here.
        KV_TUPLE_SET(t.get(), i, v);
    }
    return t.release();
}

/* A call on one path that returns 0 or -1 with errno. */
KvObject *path_call(KvObject *args, int (*call)(const char *)) {
    // path is borrowed from args, which the caller keeps alive during the call, so it is still
    // valid when the error is built.
    char *path;
    if (!parse_args_old(args, "s", &path)) return nullptr;
    if (call(path) != 0) return os_error_with(path);
    return none();
}

/* ---- files and directories ----------------------------------------------- */

KvObject *nt_access(KvObject *, KvObject *args) {
    char *path;
    int mode;
    if (!parse_args_old(args, "(si)", &path, &mode)) return nullptr;
    // The mode is cut to the three permission bits. A mode of 0 tests only that the file exists,
    // and a failure of any kind, a missing file included, gives 0 instead of an exception.
    return int_from_long(access(path, mode & (R_OK | W_OK | X_OK)) == 0);
}

int change_dir(const char *path) {
    return chdir(path);
}

KvObject *nt_chdir(KvObject *, KvObject *args) {
    return path_call(args, change_dir);
}

KvObject *nt_chmod(KvObject *, KvObject *args) {
    char *path;
    int mode;
    if (!parse_args_old(args, "(si)", &path, &mode)) return nullptr;
    if (chmod(path, (mode_t)mode) != 0) return os_error_with(path);
    return none();
}

KvObject *nt_getcwd(KvObject *, KvObject *args) {
    if (!parse_args_old(args, "")) return nullptr;
    char buffer[kCwdBufferSize];
    // A directory name that does not fit the buffer with its NUL makes getcwd fail with ERANGE,
    // which is raised like other errors.
    if (getcwd(buffer, sizeof buffer) == nullptr) return os_error();
    return string_from_text(buffer);
}

KvObject *nt_listdir(KvObject *, KvObject *args) {
    char *name;
    int length;
    if (!parse_args_old(args, "t#", &name, &length)) return nullptr;
    // The longest accepted path has 249 bytes; with the added separator and the NUL it takes 251
    // of the 252 bytes in the buffer below.
    if (length >= kListPathMax) {
        KvErr_RaiseText(KvExc_ValueError, "path too long");
        return nullptr;
    }
    /* The directory itself: the path with a separator after it, so that an
     * empty path names the root as the search pattern did.  The copy ends at
     * the path's first NUL, if any. */
    char path[kListPathMax + 2];
    memcpy(path, name, (size_t)length);
    path[length] = '\0';
    // The length is measured again because a NUL inside the path shortens it: 5 bytes that read
    // "ab", NUL, "cd" give n = 2 and the path "ab/".
    size_t n = strlen(path);
    if (n == 0 || path[n - 1] != '/') {
        path[n++] = '/';
        path[n] = '\0';
    }
    errno = 0;
    DIR *dir = opendir(path);
    if (dir == nullptr) return os_error();
    ObjRef list(list_new(0));
    if (!list) {
        // dir has no owner that closes it on return, so each exit after opendir succeeds has to
        // call closedir itself.
        closedir(dir);
        return nullptr;
    }
    for (struct dirent *e; (e = readdir(dir)) != nullptr;) {
        // Only these two exact names are skipped; other names that start with a dot are listed.
        if (strcmp(e->d_name, ".") == 0 || strcmp(e->d_name, "..") == 0) continue;
        ObjRef item(string_from_text(e->d_name));
        // item gives up its own reference at the end of each pass, so the list has to hold one of
        // its own.
        if (!item || list_append(list.get(), item.get()) != 0) {
            closedir(dir);
            return nullptr;
        }
    }
    closedir(dir);
    return list.release();
}

KvObject *nt_lstat(KvObject *, KvObject *args) {
    char *path;
    if (!parse_args_old(args, "s", &path)) return nullptr;
    struct stat st;
    // Unlike stat, lstat describes a symbolic link itself and not the file it points to.
    if (lstat(path, &st) != 0) return os_error_with(path);
    return stat_tuple(st);
}

KvObject *nt_mkdir(KvObject *, KvObject *args) {
    char *path;
    // The host clears the bits of the process umask from this mode: with a umask of 022 the
    // default 0777 creates a directory with mode 0755.
    int mode = 0777;
    if (!parse_tuple(args, "s|i", &path, &mode)) return nullptr;
    if (mkdir(path, (mode_t)mode) != 0) return os_error_with(path);
    return none();
}

KvObject *nt_rename(KvObject *, KvObject *args) {
    char *old_path, *new_path;
    if (!parse_args_old(args, "(ss)", &old_path, &new_path)) return nullptr;
    // Two paths are involved and errno does not say which one failed, so the exception carries no
    // file name.
    if (rename(old_path, new_path) != 0) return os_error();
    return none();
}

int remove_dir(const char *path) {
    return rmdir(path);
}

KvObject *nt_rmdir(KvObject *, KvObject *args) {
    return path_call(args, remove_dir);
}

KvObject *nt_stat(KvObject *, KvObject *args) {
    char *path;
    if (!parse_args_old(args, "s", &path)) return nullptr;
    struct stat st;
    if (stat(path, &st) != 0) return os_error_with(path);
    return stat_tuple(st);
}

KvObject *nt_umask(KvObject *, KvObject *args) {
    int mask;
    if (!parse_args_old(args, "i", &mask)) return nullptr;
    // umask swaps the mask and returns the old one in a single step, so reading the mask means
    // setting it. Only the nine permission bits are passed on.
    int previous = (int)umask((mode_t)mask & 0777);
    if (previous < 0) return os_error();
    return int_from_long(previous);
}

int remove_file(const char *path) {
    return unlink(path);
}

KvObject *nt_unlink(KvObject *, KvObject *args) {
    return path_call(args, remove_file);
}

KvObject *nt_utime(KvObject *, KvObject *args) {
    char *path;
    int32_t atime, mtime;
    if (!parse_args_old(args, "(s(ll))", &path, &atime, &mtime)) return nullptr;
    struct utimbuf times;
    // The times are whole seconds and arrive as 32-bit numbers, which are widened to the host's
    // time_t.
    times.actime = (time_t)atime;
    times.modtime = (time_t)mtime;
    if (utime(path, &times) != 0) return os_error_with(path);
    return none();
}

/* ---- the process --------------------------------------------------------- */

KvObject *nt__exit(KvObject *, KvObject *args) {
    int status;
    if (!parse_args_old(args, "i", &status)) return nullptr;
    // Ends the process at once: exit handlers do not run and buffered stdio output is not flushed.
    // Control does not come back, so no value is returned.
    _exit(status);
}

KvObject *nt_getpid(KvObject *, KvObject *args) {
    if (!parse_args_old(args, "")) return nullptr;
    return int_from_long((int32_t)getpid());
}

/* ---- file descriptors ---------------------------------------------------- */

/* The host's flags for the module's flag bits; bits it does not define are
 * dropped, and the text and binary bits mean nothing on this host. */
int host_open_flags(int flag) {
    int host;
    // The low two bits are one field with a value, not separate flags, because reading is 0. The
    // undefined value 3 falls to the default and opens for reading only.
    switch (flag & 3) {
    case kWrite: host = O_WRONLY; break;
    case kReadWrite: host = O_RDWR; break;
    case kRead:
    default: host = O_RDONLY; break;
    }
    // The remaining bits are independent and add up. A flag of 769 is 1 + 256 + 512 and gives
    // O_WRONLY, O_CREAT and O_TRUNC.
    if (flag & kAppend) host |= O_APPEND;
    if (flag & kCreate) host |= O_CREAT;
    if (flag & kTruncate) host |= O_TRUNC;
    if (flag & kExclusive) host |= O_EXCL;
    (void)kBinary;
    (void)kText;
    return host;
}

KvObject *nt_open(KvObject *, KvObject *args) {
    char *path;
    int flag;
    int mode = 0777;
    if (!parse_tuple(args, "si|i", &path, &flag, &mode)) return nullptr;
    // The mode takes effect only when the call creates a file, and the process umask is applied to
    // it as well.
    int fd = open(path, host_open_flags(flag), (mode_t)mode);
    if (fd < 0) return os_error_with(path);
    return int_from_long(fd);
}

KvObject *nt_close(KvObject *, KvObject *args) {
    int fd;
    if (!parse_args_old(args, "i", &fd)) return nullptr;
    if (close(fd) != 0) return os_error();
    return none();
}

KvObject *nt_dup(KvObject *, KvObject *args) {
    int fd;
    if (!parse_args_old(args, "i", &fd)) return nullptr;
    // dup picks the lowest free descriptor. The copy shares its file position with fd, so a seek
    // on one moves the other.
    int copy = dup(fd);
    if (copy < 0) return os_error();
    return int_from_long(copy);
}

KvObject *nt_dup2(KvObject *, KvObject *args) {
    int fd, fd2;
    if (!parse_args_old(args, "(ii)", &fd, &fd2)) return nullptr;
    // If fd2 is already open, dup2 closes it first. The descriptor it returns equals fd2, which
    // the caller already knows, so None is returned.
    if (dup2(fd, fd2) < 0) return os_error();
    return none();
}

KvObject *nt_lseek(KvObject *, KvObject *args) {
    int fd, how;
    KvObject *pos_object;
    if (!parse_args_old(args, "(iOi)", &fd, &pos_object, &how)) return nullptr;
    int32_t pos = int_as_long(pos_object);
    // -1 is both a possible offset and the error mark of int_as_long, so only a pending exception
    // tells a failure from a real -1, such as a seek to one byte before the end.
    if (pos == -1 && KvErr_Pending() != nullptr) return nullptr;
    off_t result = lseek(fd, (off_t)pos, how);
    if (result < 0) return os_error();
    // The offset passed in is limited to 32 bits, but the resulting position may be larger, and
    // stat_number then returns a long integer.
    return stat_number((long long)result);
}

KvObject *nt_read(KvObject *, KvObject *args) {
    int fd, n;
    if (!parse_args_old(args, "(ii)", &fd, &n)) return nullptr;
    // The string is created at its full size with no contents, and read fills it in place, which
    // saves a second copy. It is not handed out until its length is right.
    ObjRef buffer(string_from_size(nullptr, n));
    if (!buffer) return nullptr;
    ssize_t got = read(fd, KV_STRING_TEXT(buffer.get()), (size_t)n);
    if (got < 0) return os_error();
    // A short read is normal at the end of a file or on a pipe, so the string is cut to what
    // arrived: asking for 100 bytes and getting 30 returns 30, and at the end of the file the
    // result is empty. The resize gets the address of the reference because it may replace the
    // object.
    if (got != n && string_resize(buffer.obj_addr(), (int)got) != 0) return nullptr;
    return buffer.release();
}

KvObject *nt_write(KvObject *, KvObject *args) {
    int fd, n;
    char *data;
    if (!parse_args_old(args, "(is#)", &fd, &data, &n)) return nullptr;
    // The host may accept fewer bytes than it was given. The count is returned as it is, with no
    // retry, so the caller has to write the rest.
    ssize_t written = write(fd, data, (size_t)n);
    if (written < 0) return os_error();
    return int_from_long((int32_t)written);
}

KvObject *nt_fstat(KvObject *, KvObject *args) {
    int fd;
    if (!parse_args_old(args, "i", &fd)) return nullptr;
    struct stat st;
    if (fstat(fd, &st) != 0) return os_error();
    return stat_tuple(st);
}

KvObject *nt_fdopen(KvObject *, KvObject *args) {
    int fd;
    char *mode = (char *)"r";
    int bufsize = -1;
    if (!parse_tuple(args, "i|si", &fd, &mode, &bufsize)) return nullptr;
    /* The file object exists before the stream, so that no failure can
     * leave a stream open that nothing owns. */
    ObjRef f(file_from_stream(nullptr, "(fdopen)", mode, fclose));
    if (!f) return nullptr;
    errno = 0;
    FILE *fp = fdopen(fd, mode);
    // On failure f is released with its stream still null, and fd stays open in the caller's
    // hands.
    if (fp == nullptr) return os_error();
    ((KvFileObject *)f.get())->stream = fp;
    // The buffer size is set after the stream is attached and before the script can do any reading
    // or writing; -1 stands for an argument that was left out.
    file_set_buffer_size(f.get(), bufsize);
    return f.release();
}

// clang-format off
KvMethodDef nt_methods[] = {
    {"access", nt_access, 0,
     "access(path, mode) -> 1 if granted, 0 otherwise\nTest for access to a file."},
    {"chdir", nt_chdir, 0,
     "chdir(path) -> None\nChange the current working directory to the specified path."},
    {"chmod", nt_chmod, 0,
     "chmod(path, mode) -> None\nChange the access permissions of a file."},
    {"getcwd", nt_getcwd, 0,
     "getcwd() -> path\nReturn a string representing the current working directory."},
    {"listdir", nt_listdir, 0,
     "listdir(path) -> list_of_strings\nReturn the names of the entries of the directory path.\n"
     "\nThe list is in arbitrary order and leaves out the entries '.' and '..'."},
    {"lstat", nt_lstat, 0,
     "lstat(path) -> (mode,ino,dev,nlink,uid,gid,size,atime,mtime,ctime)\n"
     "Like stat(path), but do not follow symbolic links."},
    {"mkdir", nt_mkdir, KV_METH_VARARGS, "mkdir(path [, mode=0777]) -> None\nCreate a directory."},
    {"rename", nt_rename, 0, "rename(old, new) -> None\nRename a file or directory."},
    {"rmdir", nt_rmdir, 0, "rmdir(path) -> None\nRemove a directory."},
    {"stat", nt_stat, 0,
     "stat(path) -> (mode,ino,dev,nlink,uid,gid,size,atime,mtime,ctime)\n"
     "Perform a stat system call on the given path."},
    {"umask", nt_umask, 0,
     "umask(new_mask) -> old_mask\nSet the current numeric umask and return the previous umask."},
    {"unlink", nt_unlink, 0, "unlink(path) -> None\nRemove a file (same as remove(path))."},
    {"remove", nt_unlink, 0, "remove(path) -> None\nRemove a file (same as unlink(path))."},
    {"utime", nt_utime, 0,
     "utime(path, (atime, utime)) -> None\n"
     "Set the access and modified time of the file to the given values."},
    {"_exit", nt__exit, 0,
     "_exit(status)\nExit to the system with specified status, without normal exit processing."},
    {"getpid", nt_getpid, 0, "getpid() -> pid\nReturn the current process id"},
    {"open", nt_open, KV_METH_VARARGS,
     "open(filename, flag [, mode=0777]) -> fd\nOpen a file (for low level IO)."},
    {"close", nt_close, 0, "close(fd) -> None\nClose a file descriptor (for low level IO)."},
    {"dup", nt_dup, 0, "dup(fd) -> fd2\nReturn a duplicate of a file descriptor."},
    {"dup2", nt_dup2, 0, "dup2(fd, fd2) -> None\nDuplicate file descriptor."},
    {"lseek", nt_lseek, 0,
     "lseek(fd, pos, how) -> newpos\nSet the current position of a file descriptor."},
    {"read", nt_read, 0, "read(fd, buffersize) -> string\nRead a file descriptor."},
    {"write", nt_write, 0, "write(fd, string) -> byteswritten\nWrite a string to a file descriptor."},
    {"fstat", nt_fstat, 0,
     "fstat(fd) -> (mode, ino, dev, nlink, uid, gid, size, atime, mtime, ctime)\n"
     "Like stat(), but for an open file descriptor."},
    {"fdopen", nt_fdopen, KV_METH_VARARGS,
     "fdopen(fd, [, mode='r' [, bufsize]]) -> file_object\n"
     "Return an open file object connected to a file descriptor."},
    {nullptr, nullptr, 0, nullptr},
};
// clang-format on

const char nt_doc[] = "The operating-system interface: files and directories, low-level file\n"
                      "descriptors, the process environment and a few process functions.\n"
                      "Each function is a thin layer over the system call of the same name and\n"
                      "raises nt.error with the system's error number when the call fails; see\n"
                      "the library manual for what each call does.";

/* The environment as a dictionary of strings: an entry splits at its first
 * "="; entries without one are left out. */
KvObject *environment_dictionary() {
    ObjRef d(dict_new());
    if (!d) return nullptr;
    for (char **e = environ; e != nullptr && *e != nullptr; e++) {
        // Splitting at the first separator keeps later ones in the value: "A=b=c" gives the key
        // "A" and the value "b=c".
        const char *eq = strchr(*e, '=');
        if (eq == nullptr) continue;
        // The key length is passed on as an int, so a name longer than KV_INDEX_MAX is left out
        // and not cut short.
        if (eq - *e > KV_INDEX_MAX) continue;
        ObjRef key(string_from_size(*e, (int)(eq - *e)));
        if (!key) return nullptr;
        ObjRef value(string_from_text(eq + 1));
        if (!value || dict_set_item(d.get(), key.get(), value.get()) != 0) return nullptr;
    }
    return d.release();
}

// v drops its reference on return, so the dictionary has to keep one of its own. False means that
// the int could not be made or stored.
bool store_int(KvObject *dict, const char *name, int value) {
    ObjRef v(int_from_long(value));
    return v && dict_set_item_string(dict, name, v.get()) == 0;
}

} // namespace

extern "C" void initnt(void) {
    KvObject *module = init_module("nt", nt_methods, nt_doc, nullptr, KV_API_VERSION);
    if (module == nullptr) return;
    KvObject *dict = module_get_dict(module);
    ObjRef env(environment_dictionary());
    // A failed step ends the initialisation early and leaves the entries stored so far in the
    // module.
    if (!env || dict_set_item_string(dict, "environ", env.get()) != 0) return;
    // The access bits are given as plain numbers and reach the host through nt_access
    // untranslated, unlike the O_* values. A new flag for open needs an entry here and a line in
    // host_open_flags, which drops bits it does not know.
    static const struct {
        const char *name;
        int value;
    } constants[] = {
        {"F_OK", 0},
        {"R_OK", 4},
        {"W_OK", 2},
        {"X_OK", 1},
        {"O_RDONLY", kRead},
        {"O_WRONLY", kWrite},
        {"O_RDWR", kReadWrite},
        {"O_APPEND", kAppend},
        {"O_CREAT", kCreate},
        {"O_EXCL", kExclusive},
        {"O_TRUNC", kTruncate},
        {"O_BINARY", kBinary},
        {"O_TEXT", kText},
    };
    for (const auto &c : constants)
        if (!store_int(dict, c.name, c.value)) return;
    (void)dict_set_item_string(dict, "error", KvExc_OSError);
}
