/* The errno module: the error-number names of the runtime library and of the
 * socket layer, each an int attribute, and `errorcode`, the dictionary from
 * number to name.
 *
 * The E names carry this host's numbers, so that they compare equal to the
 * errno of the IOError and OSError values the interpreter raises.  The WSA
 * names keep the socket layer's own numbers (10000 and up), which no host
 * errno reaches.  Names are added in the order of kNames; where two names
 * share a number the later one is the one `errorcode` gives. */
#include <errno.h>

#include "kavra/kavra.h"
#include "objects/ref.h"

namespace {

struct ErrorName {
    const char *name;
    int value;
};

const ErrorName kNames[] = {
    {"ENODEV", ENODEV},
    {"EHOSTUNREACH", EHOSTUNREACH},
    {"EUCLEAN", EUCLEAN},
    {"ENOTBLK", ENOTBLK},
    {"EPIPE", EPIPE},
    {"EINVAL", EINVAL},
    {"EINTR", EINTR},
    {"EUSERS", EUSERS},
    {"ENOTEMPTY", ENOTEMPTY},
    {"ENOBUFS", ENOBUFS},
    {"EREMOTE", EREMOTE},
    {"ECHILD", ECHILD},
    {"ELOOP", ELOOP},
    {"EXDEV", EXDEV},
    {"E2BIG", E2BIG},
    {"ESRCH", ESRCH},
    {"EMSGSIZE", EMSGSIZE},
    {"EAFNOSUPPORT", EAFNOSUPPORT},
    {"EHOSTDOWN", EHOSTDOWN},
    {"EPFNOSUPPORT", EPFNOSUPPORT},
    {"ENOPROTOOPT", ENOPROTOOPT},
    {"EBUSY", EBUSY},
    {"EWOULDBLOCK", EWOULDBLOCK},
    {"EISCONN", EISCONN},
    {"ESHUTDOWN", ESHUTDOWN},
    {"EBADF", EBADF},
    {"EIO", EIO},
    {"EPROTOTYPE", EPROTOTYPE},
    {"ENOSPC", ENOSPC},
    {"ENOEXEC", ENOEXEC},
    {"EALREADY", EALREADY},
    {"ENETDOWN", ENETDOWN},
    {"EACCES", EACCES},
    {"ENOTDIR", ENOTDIR},
    {"EPERM", EPERM},
    {"EDOM", EDOM},
    {"ECONNREFUSED", ECONNREFUSED},
    {"EISDIR", EISDIR},
    {"EPROTONOSUPPORT", EPROTONOSUPPORT},
    {"EROFS", EROFS},
    {"EADDRNOTAVAIL", EADDRNOTAVAIL},
    {"ENFILE", ENFILE},
    {"ESPIPE", ESPIPE},
    {"ENETRESET", ENETRESET},
    {"ETIMEDOUT", ETIMEDOUT},
    {"ENOENT", ENOENT},
    {"EEXIST", EEXIST},
    {"EDQUOT", EDQUOT},
    {"EFAULT", EFAULT},
    {"EFBIG", EFBIG},
    {"ENOTCONN", ENOTCONN},
    {"EDESTADDRREQ", EDESTADDRREQ},
    {"ECONNABORTED", ECONNABORTED},
    {"ENETUNREACH", ENETUNREACH},
    {"ESTALE", ESTALE},
    {"ENOMEM", ENOMEM},
    {"ENOTSOCK", ENOTSOCK},
    {"EMLINK", EMLINK},
    {"ERANGE", ERANGE},
    {"ECONNRESET", ECONNRESET},
    {"EADDRINUSE", EADDRINUSE},
    {"EOPNOTSUPP", EOPNOTSUPP},
    {"EAGAIN", EAGAIN},
    {"ENAMETOOLONG", ENAMETOOLONG},
    {"ENOTTY", ENOTTY},
    {"ESOCKTNOSUPPORT", ESOCKTNOSUPPORT},
    {"EDEADLOCK", EDEADLOCK},
    {"ETOOMANYREFS", ETOOMANYREFS},
    {"EMFILE", EMFILE},
    {"ETXTBSY", ETXTBSY},
    {"EINPROGRESS", EINPROGRESS},
    {"ENXIO", ENXIO},
    {"WSAEHOSTDOWN", 10064},
    {"WSAENETDOWN", 10050},
    {"WSAENOTSOCK", 10038},
    {"WSAEHOSTUNREACH", 10065},
    {"WSAELOOP", 10062},
    {"WSAEMFILE", 10024},
    {"WSAESTALE", 10070},
    {"WSAVERNOTSUPPORTED", 10092},
    {"WSAENETUNREACH", 10051},
    {"WSAEPROCLIM", 10067},
    {"WSAEFAULT", 10014},
    {"WSANOTINITIALISED", 10093},
    {"WSAEUSERS", 10068},
    {"WSAENOPROTOOPT", 10042},
    {"WSAECONNABORTED", 10053},
    {"WSAENAMETOOLONG", 10063},
    {"WSAENOTEMPTY", 10066},
    {"WSAESHUTDOWN", 10058},
    {"WSAEAFNOSUPPORT", 10047},
    {"WSAETOOMANYREFS", 10059},
    {"WSAEACCES", 10013},
    {"WSABASEERR", 10000},
    {"WSAEMSGSIZE", 10040},
    {"WSAEBADF", 10009},
    {"WSAECONNRESET", 10054},
    {"WSAETIMEDOUT", 10060},
    {"WSAENOBUFS", 10055},
    {"WSAEDISCON", 10101},
    {"WSAEINTR", 10004},
    {"WSAEPROTOTYPE", 10041},
    {"WSAEADDRINUSE", 10048},
    {"WSAEADDRNOTAVAIL", 10049},
    {"WSAEALREADY", 10037},
    {"WSAEPROTONOSUPPORT", 10043},
    {"WSASYSNOTREADY", 10091},
    {"WSAEWOULDBLOCK", 10035},
    {"WSAEPFNOSUPPORT", 10046},
    {"WSAEOPNOTSUPP", 10045},
    {"WSAEISCONN", 10056},
    {"WSAEDQUOT", 10069},
    {"WSAENOTCONN", 10057},
    {"WSAEREMOTE", 10071},
    {"WSAEINVAL", 10022},
    {"WSAEINPROGRESS", 10036},
    {"WSAESOCKTNOSUPPORT", 10044},
    {"WSAEDESTADDRREQ", 10039},
    {"WSAECONNREFUSED", 10061},
    {"WSAENETRESET", 10052},
};

KvMethodDef errno_methods[] = {
    {nullptr, nullptr, 0, nullptr},
};

const char errno_doc[] = "This module makes available standard errno system symbols.\n"
                         "\n"
                         "The value of each symbol is the corresponding integer value,\n"
                         "e.g., on most systems, errno.ENOENT equals the integer 2.\n"
                         "\n"
                         "The dictionary errno.errorcode maps numeric codes to symbol names,\n"
                         "e.g., errno.errorcode[2] could be the string 'ENOENT'.\n"
                         "\n"
                         "Symbols that are not relevant to the underlying system are not defined.\n"
                         "\n"
                         "To map error codes to error messages, use the function os.strerror(),\n"
                         "e.g. os.strerror(2) could return 'No such file or directory'.";

/* Stores name = value in the module and value -> name in errorcode; an
 * error stays pending when either store fails. */
void add_name(KvObject *dict, KvObject *errorcode, const ErrorName &entry) {
    kv::ObjRef name(string_from_text(entry.name));
    kv::ObjRef value(int_from_long(entry.value));
    if (!name || !value) return;
    if (dict_set_item(dict, name.get(), value.get()) != 0) return;
    (void)dict_set_item(errorcode, value.get(), name.get());
}

} // namespace

extern "C" void initerrno(void) {
    KvObject *module = init_module("errno", errno_methods, errno_doc, nullptr, KV_API_VERSION);
    if (module == nullptr) return;
    KvObject *dict = module_get_dict(module);
    kv::ObjRef errorcode(dict_new());
    if (!errorcode || dict_set_item_string(dict, "errorcode", errorcode.get()) != 0)
        Kv_Fatal("can't initialize errno module");
    for (const ErrorName &entry : kNames) {
        add_name(dict, errorcode.get(), entry);
        if (KvErr_Pending() != nullptr) return;
    }
}
