/* The _socket module: socket objects for the Internet family and the host,
 * service and protocol lookups, over the socket layer of platform/net.h.
 *
 * A socket object owns its layer handle from creation (socket() or accept())
 * until close() sets it to -1 or the object is freed, which closes it.  The
 * family, type and protocol are those given at creation and never change.
 * Every failed layer call raises _socket.error with (last-error code,
 * "winsock error"), or from errno when the layer has no code for it; a
 * failing call leaves the object as it was.  The lookups raise the same
 * exception with a plain string. */
#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "kavra/kavra.h"
#include "objects/ref.h"
#include "platform/net.h"

namespace {

/* The largest option buffer getsockopt returns as a string. */
constexpr int kOptionBufferMax = 1024;
/* gethostname's buffer; one byte stays for the terminating zero. */
constexpr int kHostNameBuffer = 1024;
/* recvfrom receives the sender's address into a buffer of this size. */
constexpr int kSenderBuffer = 256;

// The class that raise_socket_error and raise_text raise. It is null until init_socket creates it,
// and the reference kept here is not given up afterwards, so a later initialisation finds the same
// class again.
KvObject *socket_error = nullptr;

// One object per script-level socket. socket_object_new fills in every field straight after
// allocation; socket_dealloc reads fd, so an object must not be released before that has happened.
struct SocketObject {
    KvObject_HEAD kv_socket_t fd; /* -1 once closed */
    // Decides whether address arguments are accepted at all, since socket_address_argument refuses
    // any family but KV_AF_INET. accept() copies this, the type and the protocol to the new object
    // without asking the layer.
    int family;
    int sock_type;
    int proto;
    // Holds the last address that bind, connect, connect_ex or sendto converted. It is not a
    // record of the local or remote endpoint; own_address asks the layer for those.
    KvSockAddrIn address; /* scratch for converting address arguments */
};

// Declared ahead of its definition because socket_object_new needs the type, while the definition
// needs the dealloc, getattr and repr functions that come later.
extern KvTypeObject socket_type;

// Takes a new reference because a method's result is handed over to its caller; returning the bare
// Kv_None would give away a count nobody had added.
KvObject *none() {
    KV_INCREF(Kv_None);
    return Kv_None;
}

/* The error convention: (last-error code, "winsock error"), or errno's
 * (number, text) when the layer recorded no code. */
KvObject *raise_socket_error() {
    // The code is read before the tuple is built, so nothing done while building the value can
    // replace it.
    int code = kv_net_last_error();
    if (code == 0) return KvErr_FromOSError(socket_error);
    // If the tuple cannot be built, nothing is raised here and the error from Kv_BuildValue stays
    // pending. The result is null either way, so callers can return this call directly.
    kv::ObjRef value(Kv_BuildValue("(is)", code, "winsock error"));
    if (value) KvErr_Raise(socket_error, value.get());
    return nullptr;
}

// For failures that carry no error number. The null result serves the functions that return
// objects; the bool helpers ignore it and return false themselves.
KvObject *raise_text(const char *text) {
    KvErr_RaiseText(socket_error, text);
    return nullptr;
}

/* Reads one decimal field as the library's "%d" would: optional white
 * space, optional sign, at least one digit.  Values saturate instead of
 * overflowing; the caller only asks whether they lie in 0..255. */
bool scan_decimal(const char **at, long *value) {
    // Scans with a local pointer so that the two outputs are written only on success; a false
    // return leaves *at and *value untouched.
    const char *p = *at;
    while (*p == ' ' || (*p >= '\t' && *p <= '\r'))
        p++;
    bool negative = false;
    // Steps over either sign and remembers only whether it was a minus, so "+7" gives 7 and "-0"
    // gives 0, which still passes the caller's range test.
    if (*p == '+' || *p == '-') negative = *p++ == '-';
    // A sign or white space with no digit behind it is not a number. Without this test an empty
    // field, as in "1..2.3", would read as 0.
    if (*p < '0' || *p > '9') return false;
    long v = 0;
    while (*p >= '0' && *p <= '9') {
        // Digits stop counting once v reaches 100000, but the loop still steps over them.
        // "4294967297" ends with v at 429496, far outside 0..255, where a wrapped 32-bit sum would
        // have come out as 1 and been taken for a valid field.
        if (v < 100000) v = v * 10 + (*p - '0');
        p++;
    }
    *value = negative ? -v : v;
    *at = p;
    return true;
}

/* Text that is exactly four dotted decimal fields, each 0..255, and
 * nothing after them. */
bool parse_dotted(const char *name, unsigned char out[4]) {
    const char *p = name;
    for (int i = 0; i < 4; i++) {
        // A dot is required before the second, third and fourth fields. For "1.2.3" the fourth
        // round finds the terminating zero instead, and returns before anything beyond it is read.
        if (i > 0 && *p++ != '.') return false;
        long v;
        if (!scan_decimal(&p, &v)) return false;
        if (v < 0 || v > 255) return false;
        out[i] = (unsigned char)v;
    }
    return *p == '\0';
}

/* Converts a host string to a 4-byte address in network order: "" is the
 * any-address, "<broadcast>" the broadcast address, dotted text is read
 * without a lookup, anything else is looked up. */
bool host_to_address(const char *name, unsigned char out[4]) {
    if (name[0] == '\0') {
        memset(out, 0, 4);
        return true;
    }
    // The brackets are part of the spelling and the match is exact, so "<Broadcast>" falls through
    // to the lookup.
    if (strcmp(name, "<broadcast>") == 0) {
        memset(out, 0xFF, 4);
        return true;
    }
    if (parse_dotted(name, out)) return true;
    const KvHostEntry *h = kv_net_gethostbyname(name);
    // An entry without a first address counts as a failed lookup, since there would be nothing to
    // copy below. The error is then pending, and callers must return without raising another.
    if (h == nullptr || h->addresses == nullptr || h->addresses[0] == nullptr) {
        raise_text("host not found");
        return false;
    }
    // The first address is the one used, whatever others the entry lists. It is copied out because
    // the entry belongs to the layer and a later lookup may reuse its storage.
    memcpy(out, h->addresses[0], 4);
    return true;
}

KvObject *dotted_text(const unsigned char a[4]) {
    char text[16];
    snprintf(text, sizeof text, "%d.%d.%d.%d", a[0], a[1], a[2], a[3]);
    return string_from_text(text);
}

/* The script's form of an address the layer returned. */
KvObject *make_address(const KvSockAddr *address, int length) {
    // Callers pass the length as the layer left it. Zero means no address was supplied, and the
    // script sees None instead of a pair made from the zeroed buffer.
    if (length == 0) return none();
    if (address->family == KV_AF_INET) {
        const auto *in = (const KvSockAddrIn *)address;
        kv::ObjRef host(dotted_text(in->address));
        if (!host) return nullptr;
        // The port is stored in network order and turned back to host order here, the reverse of
        // what socket_address_argument does, so a pair returned by getsockname() can be passed to
        // connect() as it is.
        return Kv_BuildValue("(Oi)", host.get(), (int)kv_net_ntohs(in->port));
    }
    // For other families the script gets the family number and the raw address bytes. The explicit
    // length keeps zero bytes inside the data from ending the string early.
    return Kv_BuildValue("(is#)", (int)address->family, (const char *)address->data,
                         (int)sizeof address->data);
}

/* Converts an address argument (host, port) into the socket's address
 * buffer; false with the error pending. */
bool socket_address_argument(SocketObject *s, KvObject *args) {
    // Checked before the argument is looked at, because the code below can only build an Internet
    // address.
    if (s->family != KV_AF_INET) {
        raise_text("getsockaddrarg: bad family");
        return false;
    }
    char *host;
    int port;
    // The argument must be a pair of a string and an integer. The error from a mismatch is left
    // pending for the calling method to pass on.
    if (!parse_args_old(args, "(si)", &host, &port)) return false;
    /* A port the 16-bit field cannot hold would otherwise be cut silently
     * to another port. */
    if (port < 0 || port > 0xFFFF) {
        KvErr_RaiseText(KvExc_OverflowError, "getsockaddrarg: port must be 0-65535");
        return false;
    }
    // Built in a local and copied to s->address only after every step has succeeded, so a failed
    // lookup leaves the previous address in place. The memset also clears the bytes that no
    // assignment below sets.
    KvSockAddrIn a;
    memset(&a, 0, sizeof a);
    if (!host_to_address(host, a.address)) return false;
    a.family = KV_AF_INET;
    a.port = kv_net_htons((uint16_t)port);
    s->address = a;
    return true;
}

// Takes over fd only on success. On a null return the handle still belongs to the caller, and both
// callers, sock_accept and socket_socket, close it themselves.
SocketObject *socket_object_new(kv_socket_t fd, int family, int type, int proto) {
    auto *s = KV_NEW(SocketObject, &socket_type);
    if (s == nullptr) return nullptr;
    s->fd = fd;
    s->family = family;
    s->sock_type = type;
    s->proto = proto;
    memset(&s->address, 0, sizeof s->address);
    return s;
}

/* ---- methods ------------------------------------------------------------- */

#define SELF ((SocketObject *)self)

KvObject *sock_accept(KvObject *self, KvObject *args) {
    if (!parse_args_old(args, "")) return nullptr;
    // An array of KvSockAddr rather than of bytes, so that the storage is aligned for the
    // structure that make_address reads from it.
    KvSockAddr peer[kSenderBuffer / sizeof(KvSockAddr)];
    int length = (int)sizeof peer;
    memset(peer, 0, sizeof peer);
    kv_socket_t fd = kv_net_accept(SELF->fd, peer, &length);
    if (fd == KV_INVALID_SOCKET) return raise_socket_error();
    // From here the Ref owns the object and the object owns fd. Before this line succeeds nothing
    // else would close the new handle, hence the explicit close below.
    kv::Ref<SocketObject> client(socket_object_new(fd, SELF->family, SELF->sock_type, SELF->proto));
    if (!client) {
        kv_net_closesocket(fd);
        return nullptr;
    }
    kv::ObjRef address(make_address(peer, length));
    // Returning here drops the Ref, which frees the object and closes the accepted connection
    // through socket_dealloc. Closing fd by hand as well would close it twice.
    if (!address) return nullptr;
    return Kv_BuildValue("(OO)", (KvObject *)client.get(), address.get());
}

KvObject *sock_bind(KvObject *self, KvObject *args) {
    if (!socket_address_argument(SELF, args)) return nullptr;
    if (kv_net_bind(SELF->fd, (const KvSockAddr *)&SELF->address, (int)sizeof SELF->address) < 0)
        return raise_socket_error();
    return none();
}

KvObject *sock_close(KvObject *self, KvObject *args) {
    if (!parse_args_old(args, "")) return nullptr;
    // Skipping the call for an already closed object makes a second close() harmless. The object
    // itself stays alive until its last reference goes.
    if (SELF->fd != KV_INVALID_SOCKET) (void)kv_net_closesocket(SELF->fd);
    // Must follow the close: socket_dealloc tests this value, and a stale handle number could by
    // then belong to another socket.
    SELF->fd = KV_INVALID_SOCKET;
    return none();
}

KvObject *sock_connect(KvObject *self, KvObject *args) {
    // The conversion may perform a host lookup, so connect("name", port) in a script can fail with
    // "host not found" before any connection is tried.
    if (!socket_address_argument(SELF, args)) return nullptr;
    if (kv_net_connect(SELF->fd, (const KvSockAddr *)&SELF->address, (int)sizeof SELF->address) < 0)
        return raise_socket_error();
    return none();
}

KvObject *sock_connect_ex(KvObject *self, KvObject *args) {
    // A bad address argument still raises, as in connect(). Only a failure of the connect call
    // itself is turned into a returned number.
    if (!socket_address_argument(SELF, args)) return nullptr;
    int result = 0;
    if (kv_net_connect(SELF->fd, (const KvSockAddr *)&SELF->address, (int)sizeof SELF->address) < 0)
        result = errno;
    return int_from_long(result);
}

KvObject *sock_fileno(KvObject *self, KvObject *args) {
    if (!parse_args_old(args, "")) return nullptr;
    // Hands out the number without giving up ownership: the object still closes the handle later.
    // After close() the result is -1.
    return int_from_long(SELF->fd);
}

// Shared body of getpeername() and getsockname(), which differ only in the layer call that the
// peer flag selects. The layer overwrites length, and make_address uses the value it leaves.
KvObject *own_address(KvObject *self, KvObject *args, bool peer) {
    if (!parse_args_old(args, "")) return nullptr;
    KvSockAddr address;
    int length = (int)sizeof address;
    memset(&address, 0, sizeof address);
    int rc = peer ? kv_net_getpeername(SELF->fd, &address, &length)
                  : kv_net_getsockname(SELF->fd, &address, &length);
    if (rc < 0) return raise_socket_error();
    return make_address(&address, length);
}

KvObject *sock_getpeername(KvObject *self, KvObject *args) {
    return own_address(self, args, true);
}

KvObject *sock_getsockname(KvObject *self, KvObject *args) {
    return own_address(self, args, false);
}

KvObject *sock_getsockopt(KvObject *self, KvObject *args) {
    int level, option, size = 0;
    if (!parse_tuple(args, "ii|i", &level, &option, &size)) return nullptr;
    // A size of 0 is the default, so passing 0 explicitly is the same as leaving it out: the
    // option is read as an integer.
    if (size == 0) {
        int value = 0;
        int length = (int)sizeof value;
        if (kv_net_getsockopt(SELF->fd, level, option, (char *)&value, &length) < 0)
            return raise_socket_error();
        // When the layer reports fewer than four bytes, the first two are read again as a signed
        // 16-bit value. A two-byte 0xFFFF thus comes back as -1, where the zero-filled int would
        // give 65535 on a little-endian machine.
        if (length < (int)sizeof value) {
            int16_t v;
            memcpy(&v, &value, sizeof v);
            value = v;
        }
        return int_from_long(value);
    }
    // Checked before allocation, so the size passed to string_from_size is between 1 and 1024.
    if (size < 0 || size > kOptionBufferMax) return raise_text("getsockopt buflen out of range");
    // A null source asks for a string of this size with contents still to come; the layer writes
    // straight into its text, which saves a copy. The object must not reach the script until it
    // has been cut to the reported length.
    KvObject *result = string_from_size(nullptr, size);
    if (result == nullptr) return nullptr;
    int length = size;
    if (kv_net_getsockopt(SELF->fd, level, option, KV_STRING_TEXT(result), &length) < 0) {
        KV_DECREF(result);
        return raise_socket_error();
    }
    // Keeps the resize from growing the string past what was allocated, or from seeing a negative
    // length, whatever the layer reported.
    if (length < 0 || length > size) length = size;
    // The string is not released here on failure; the code relies on string_resize having disposed
    // of it, as do recv and recvfrom.
    if (string_resize(&result, length) < 0) return nullptr;
    return result;
}

KvObject *sock_listen(KvObject *self, KvObject *args) {
    int backlog;
    if (!parse_args_old(args, "i", &backlog)) return nullptr;
    // Zero and negative values are raised to 1 rather than refused, so listen(0) and listen(-5)
    // act as listen(1).
    if (backlog < 1) backlog = 1;
    if (kv_net_listen(SELF->fd, backlog) < 0) return raise_socket_error();
    return none();
}

/* The received bytes' buffer; negative sizes would reach the allocator as
 * huge ones. */
KvObject *receive_buffer(int size, const char *method) {
    // Zero is allowed and gives an empty buffer. The method name is used only for the message, so
    // that recv and recvfrom report themselves.
    if (size < 0) {
        KvErr_RaiseFormatted(KvExc_ValueError, "negative buffersize in %s", method);
        return nullptr;
    }
    return string_from_size(nullptr, size);
}

KvObject *sock_recv(KvObject *self, KvObject *args) {
    int size, flags = 0;
    if (!parse_tuple(args, "i|i", &size, &flags)) return nullptr;
    KvObject *buffer = receive_buffer(size, "recv");
    if (buffer == nullptr) return nullptr;
    int n = kv_net_recv(SELF->fd, KV_STRING_TEXT(buffer), size, flags);
    if (n < 0) {
        KV_DECREF(buffer);
        return raise_socket_error();
    }
    // A short read is normal: asking for 1024 bytes when 10 arrive gives n = 10, and the string is
    // cut to 10. A full read skips the resize, and n = 0 produces the empty string.
    if (n != size && string_resize(&buffer, n) < 0) return nullptr;
    return buffer;
}

KvObject *sock_recvfrom(KvObject *self, KvObject *args) {
    int size, flags = 0;
    if (!parse_tuple(args, "i|i", &size, &flags)) return nullptr;
    KvObject *buffer = receive_buffer(size, "recvfrom");
    if (buffer == nullptr) return nullptr;
    KvSockAddr sender[kSenderBuffer / sizeof(KvSockAddr)];
    // Goes in as the room available and comes back as the length of the sender's address; if the
    // layer sets it to 0, the second item of the result is None.
    int length = (int)sizeof sender;
    memset(sender, 0, sizeof sender);
    int n = kv_net_recvfrom(SELF->fd, KV_STRING_TEXT(buffer), size, flags, sender, &length);
    if (n < 0) {
        KV_DECREF(buffer);
        return raise_socket_error();
    }
    if (n != size && string_resize(&buffer, n) < 0) return nullptr;
    // The Ref is taken only now because string_resize works through the address of buffer and may
    // replace the object. From this point early returns release the data without an explicit
    // KV_DECREF.
    kv::ObjRef data(buffer);
    kv::ObjRef address(make_address(sender, length));
    if (!address) return nullptr;
    return Kv_BuildValue("(OO)", data.get(), address.get());
}

KvObject *sock_send(KvObject *self, KvObject *args) {
    char *data;
    int length, flags = 0;
    if (!parse_tuple(args, "s#|i", &data, &length, &flags)) return nullptr;
    int n = kv_net_send(SELF->fd, data, length, flags);
    if (n < 0) return raise_socket_error();
    // The count may be smaller than length. Nothing is retried here, so a script that must send
    // everything has to send the rest itself.
    return int_from_long(n);
}

KvObject *sock_sendto(KvObject *self, KvObject *args) {
    char *data;
    int length, flags = 0;
    KvObject *address;
    // The two call shapes are told apart by trying them in turn: (data, address) first, then
    // (data, flags, address).
    if (!parse_args_old(args, "(s#O)", &data, &length, &address)) {
        // The first mismatch left an error pending. It has to be cleared before the second
        // attempt, or a successful send would return with an exception still set.
        KvErr_Discard();
        flags = 0;
        if (!parse_args_old(args, "(s#iO)", &data, &length, &flags, &address)) return nullptr;
    }
    if (!socket_address_argument(SELF, address)) return nullptr;
    int n = kv_net_sendto(SELF->fd, data, length, flags, (const KvSockAddr *)&SELF->address,
                          (int)sizeof SELF->address);
    if (n < 0) return raise_socket_error();
    return int_from_long(n);
}

KvObject *sock_setblocking(KvObject *self, KvObject *args) {
    int flag;
    if (!parse_args_old(args, "i", &flag)) return nullptr;
    // The layer's switch has the opposite sense to the script's argument: flag 0 gives 1,
    // non-blocking, and any other flag gives 0, blocking.
    uint32_t nonblocking = flag == 0 ? 1 : 0;
    (void)kv_net_ioctlsocket(SELF->fd, KV_FIONBIO, &nonblocking);
    return none();
}

KvObject *sock_setsockopt(KvObject *self, KvObject *args) {
    // value is declared at function level because buffer may point to it until the layer call at
    // the end.
    int level, option, value;
    const char *buffer;
    int length;
    // An integer is tried first and passed as the bytes of an int. A value that does not fit that
    // form is tried as a string, whose own length is then used; this is how structured options are
    // set.
    if (parse_args_old(args, "(iii)", &level, &option, &value)) {
        buffer = (const char *)&value;
        length = (int)sizeof value;
    } else {
        KvErr_Discard();
        char *text;
        if (!parse_args_old(args, "(iis#)", &level, &option, &text, &length)) return nullptr;
        buffer = text;
    }
    if (kv_net_setsockopt(SELF->fd, level, option, buffer, length) < 0) return raise_socket_error();
    return none();
}

KvObject *sock_shutdown(KvObject *self, KvObject *args) {
    int how;
    if (!parse_args_old(args, "i", &how)) return nullptr;
    // Ends traffic in the chosen direction but keeps the handle; close() or freeing the object is
    // still needed to give it back.
    if (kv_net_shutdown(SELF->fd, how) < 0) return raise_socket_error();
    return none();
}

#undef SELF

// The flag in each row must match the parser its function uses: rows with KV_METH_VARARGS call
// parse_tuple, which allows optional arguments, and rows with 0 call parse_args_old. The row of
// nulls ends the table.
KvMethodDef socket_methods[] = {
    {"accept", sock_accept, 0,
     "accept() -> (socket object, address info)\n\nWait for an incoming connection.  Return a "
     "new socket representing the connection, and\nthe address of the client."},
    {"bind", sock_bind, 0,
     "bind(address)\n\nBind the socket to a local address, a pair (host, port)."},
    {"close", sock_close, 0, "close()\n\nClose the socket.  It cannot be used after this call."},
    {"connect", sock_connect, 0,
     "connect(address)\n\nConnect the socket to a remote address, a pair (host, port)."},
    {"connect_ex", sock_connect_ex, 0,
     "connect_ex(address)\n\nThis is like connect(address), but returns an error code (the errno "
     "value)\ninstead of raising an exception when an error occurs."},
    {"fileno", sock_fileno, 0, "fileno() -> integer\n\nReturn the integer file descriptor."},
    {"getpeername", sock_getpeername, 0,
     "getpeername() -> address info\n\nReturn the address of the remote endpoint."},
    {"getsockname", sock_getsockname, 0,
     "getsockname() -> address info\n\nReturn the address of the local endpoint."},
    {"getsockopt", sock_getsockopt, KV_METH_VARARGS,
     "getsockopt(level, option[, buffersize]) -> value\n\nGet a socket option.  Without a "
     "buffersize the value is an integer;\nwith one, a string of at most that many bytes."},
    {"listen", sock_listen, 0,
     "listen(backlog)\n\nEnable a server to accept connections.  The backlog value is the number\n"
     "of unaccepted connections the system allows before refusing new ones; at least 1."},
    {"recv", sock_recv, KV_METH_VARARGS,
     "recv(buffersize[, flags]) -> data\n\nReceive up to buffersize bytes from the socket.  An "
     "empty string means\nthe peer has closed the connection."},
    {"recvfrom", sock_recvfrom, KV_METH_VARARGS,
     "recvfrom(buffersize[, flags]) -> (data, address info)\n\nLike recv(buffersize, flags) but "
     "also return the sender's address info."},
    {"send", sock_send, KV_METH_VARARGS,
     "send(data[, flags])\n\nSend a data string to the socket; return the number of bytes sent."},
    {"sendto", sock_sendto, 0,
     "sendto(data[, flags], address)\n\nLike send(data, flags) but allows specifying the "
     "destination address."},
    {"setblocking", sock_setblocking, 0,
     "setblocking(flag)\n\nSet the socket to blocking (flag is true) or non-blocking (false)."},
    {"setsockopt", sock_setsockopt, 0,
     "setsockopt(level, option, value)\n\nSet a socket option.  The value is an integer or a "
     "string of bytes."},
    {"shutdown", sock_shutdown, 0,
     "shutdown(flag)\n\nShut down the reading side (flag 0), the writing side (1) or both (2)\n"
     "of the socket."},
    {nullptr, nullptr, 0, nullptr},
};

// Also the clean-up path for objects that never reach a script, such as the client in sock_accept
// when its address cannot be built.
void socket_dealloc(KvObject *self) {
    auto *s = (SocketObject *)self;
    /* A closed object has nothing to close; freeing one must not disturb
     * the errno of a failure still being reported. */
    if (s->fd != KV_INVALID_SOCKET) {
        int saved = errno;
        (void)kv_net_closesocket(s->fd);
        errno = saved;
    }
    kv_free(self);
}

// Attributes come from the method table alone, so a script cannot read the family, type or
// protocol as attributes; repr() shows them.
KvObject *socket_getattr(KvObject *self, const char *name) {
    return find_method(socket_methods, self, name);
}

KvObject *socket_repr(KvObject *self) {
    auto *s = (SocketObject *)self;
    char text[128];
    // The fixed text takes 47 characters and each 32-bit number at most 11, so the longest result
    // is 91 characters and fits the buffer. A closed socket shows fd=-1.
    snprintf(text, sizeof text, "<socket object, fd=%d, family=%d, type=%d, protocol=%d>", s->fd,
             s->family, s->sock_type, s->proto);
    return string_from_text(text);
}

const char socket_type_doc[] =
    "A socket represents one endpoint of a network connection.\n"
    "\n"
    "Methods:\n"
    "\n"
    "accept() -- accept a connection, returning new socket and client address\n"
    "bind() -- bind the socket to a local address\n"
    "close() -- close the socket\n"
    "connect() -- connect the socket to a remote address\n"
    "connect_ex() -- connect, return an error code instead of an exception\n"
    "fileno() -- return underlying file descriptor\n"
    "getpeername() -- return remote address\n"
    "getsockname() -- return local address\n"
    "getsockopt() -- get socket options\n"
    "listen() -- start listening for incoming connections\n"
    "recv() -- receive data\n"
    "recvfrom() -- receive data and sender's address\n"
    "send() -- send data\n"
    "sendto() -- send data to a given address\n"
    "setblocking() -- set or clear the blocking I/O flag\n"
    "setsockopt() -- set socket options\n"
    "shutdown() -- shut down traffic in one or both directions\n";

// The type and doc fields are not set here; init_socket fills them in before it publishes the type
// as SocketType.
KvTypeObject socket_type = {
    KV_TYPE_HEAD.name = "socket", .basic_size = sizeof(SocketObject), .item_size = 0,
    .dealloc = socket_dealloc,    .getattr = socket_getattr,          .repr = socket_repr,
};

/* ---- module functions ---------------------------------------------------- */

KvObject *socket_socket(KvObject *, KvObject *args) {
    int family, type, proto = 0;
    if (!parse_tuple(args, "ii|i", &family, &type, &proto)) return nullptr;
    kv_socket_t fd = kv_net_socket(family, type, proto);
    if (fd == KV_INVALID_SOCKET) return raise_socket_error();
    SocketObject *s = socket_object_new(fd, family, type, proto);
    // No object took over the handle, so it is closed here. The allocation error stays pending and
    // the null result reports it.
    if (s == nullptr) kv_net_closesocket(fd);
    return (KvObject *)s;
}

KvObject *socket_gethostbyname(KvObject *, KvObject *args) {
    char *name;
    if (!parse_args_old(args, "s", &name)) return nullptr;
    unsigned char address[4];
    if (!host_to_address(name, address)) return nullptr;
    return dotted_text(address);
}

/* (official name, alias list, address list) of a host entry. */
KvObject *host_entry_value(const KvHostEntry *h) {
    // Accepts the lookup result unchecked, so both callers can pass theirs straight in. The entry
    // is only read and is not freed here.
    if (h == nullptr) return raise_text("host not found");
    kv::ObjRef aliases(list_new(0));
    kv::ObjRef addresses(list_new(0));
    // Either list may have failed; the Refs release the other one, and on every later early return
    // they release both lists with whatever was appended.
    if (!aliases || !addresses) return nullptr;
    // The list ends at a null pointer. A missing list is treated as an empty one.
    for (char **p = h->aliases; p != nullptr && *p != nullptr; p++) {
        kv::ObjRef alias(string_from_text(*p));
        if (!alias || list_append(aliases.get(), alias.get()) < 0) return nullptr;
    }
    for (char **p = h->addresses; p != nullptr && *p != nullptr; p++) {
        // Each entry is read as four raw bytes, not as text, and formatted like the result of
        // gethostbyname().
        kv::ObjRef text(dotted_text((const unsigned char *)*p));
        if (!text || list_append(addresses.get(), text.get()) < 0) return nullptr;
    }
    return Kv_BuildValue("(sOO)", h->name != nullptr ? h->name : "", aliases.get(),
                         addresses.get());
}

KvObject *socket_gethostbyname_ex(KvObject *, KvObject *args) {
    char *name;
    if (!parse_args_old(args, "s", &name)) return nullptr;
    unsigned char address[4];
    // Serves as a check only: a name that cannot be converted fails here. The address is not used,
    // and the entry comes from looking up the name itself.
    if (!host_to_address(name, address)) return nullptr;
    return host_entry_value(kv_net_gethostbyname(name));
}

KvObject *socket_gethostbyaddr(KvObject *, KvObject *args) {
    char *name;
    if (!parse_args_old(args, "s", &name)) return nullptr;
    unsigned char address[4];
    // Because the argument goes through host_to_address, a host name works as well as a number: it
    // is resolved first, and the address found is then looked up in reverse.
    if (!host_to_address(name, address)) return nullptr;
    return host_entry_value(kv_net_gethostbyaddr(address));
}

KvObject *socket_gethostname(KvObject *, KvObject *args) {
    if (!parse_args_old(args, "")) return nullptr;
    char name[kHostNameBuffer];
    if (kv_net_gethostname(name, kHostNameBuffer - 1) < 0) return raise_socket_error();
    name[kHostNameBuffer - 1] = '\0';
    return string_from_text(name);
}

KvObject *socket_getservbyname(KvObject *, KvObject *args) {
    char *service, *protocol;
    if (!parse_args_old(args, "(ss)", &service, &protocol)) return nullptr;
    int port = kv_net_getservbyname(service, protocol);
    // A negative result is the layer's sign for "not found". It must be tested before the cast to
    // 16 bits, which would turn -1 into port 65535.
    if (port < 0) return raise_text("service/proto not found");
    // The layer gives the port in network order. On a little-endian machine port 80 arrives as
    // 0x5000, or 20480, and is swapped back to 80.
    return int_from_long(kv_net_ntohs((uint16_t)port));
}

KvObject *socket_getprotobyname(KvObject *, KvObject *args) {
    char *name;
    if (!parse_args_old(args, "s", &name)) return nullptr;
    int number = kv_net_getprotobyname(name);
    // Only negative numbers mean failure; 0 is a valid protocol number and is returned.
    if (number < 0) return raise_text("protocol not found");
    return int_from_long(number);
}

KvObject *socket_ntohs(KvObject *, KvObject *args) {
    int x;
    if (!parse_args_old(args, "i", &x)) return nullptr;
    // Only the low 16 bits take part: 0x10050 is cut to 0x0050 before the conversion, and no error
    // is raised for the lost bits.
    return int_from_long(kv_net_ntohs((uint16_t)x));
}

KvObject *socket_htons(KvObject *, KvObject *args) {
    int x;
    if (!parse_args_old(args, "i", &x)) return nullptr;
    return int_from_long(kv_net_htons((uint16_t)x));
}

KvObject *socket_ntohl(KvObject *, KvObject *args) {
    int32_t x;
    if (!parse_args_old(args, "l", &x)) return nullptr;
    // The unsigned result is made signed again, so one with the top bit set reads as a negative
    // integer, the same convention as the INADDR_ constants.
    return int_from_long((int32_t)kv_net_ntohl((uint32_t)x));
}

KvObject *socket_htonl(KvObject *, KvObject *args) {
    int32_t x;
    if (!parse_args_old(args, "l", &x)) return nullptr;
    // On a little-endian machine 1 becomes 0x01000000, or 16777216, while 128 becomes 0x80000000
    // and reads as -2147483648.
    return int_from_long((int32_t)kv_net_htonl((uint32_t)x));
}

KvMethodDef socket_functions[] = {
    {"gethostbyname", socket_gethostbyname, 0,
     "gethostbyname(host) -> address\n\nReturn the IP address (a string of the form "
     "'255.255.255.255') for a host."},
    {"gethostbyname_ex", socket_gethostbyname_ex, 0,
     "gethostbyname_ex(host) -> (name, aliaslist, addresslist)\n\nReturn the true host name, a "
     "list of aliases, and a list of IP addresses,\nfor a host.  The host argument is a string "
     "giving a host name or IP number."},
    {"gethostbyaddr", socket_gethostbyaddr, 0,
     "gethostbyaddr(host) -> (name, aliaslist, addresslist)\n\nReturn the true host name, a list "
     "of aliases, and a list of IP addresses,\nfor a host.  The host argument is a string giving "
     "a host name or IP number."},
    {"gethostname", socket_gethostname, 0,
     "gethostname() -> string\n\nReturn the current host name."},
    {"getservbyname", socket_getservbyname, 0,
     "getservbyname(servicename, protocolname) -> integer\n\nReturn a port number from a service "
     "name and protocol name.\nThe protocol name should be 'tcp' or 'udp'."},
    {"getprotobyname", socket_getprotobyname, 0,
     "getprotobyname(name) -> integer\n\nReturn the protocol number for the named protocol.  "
     "(Rarely used.)"},
    {"socket", socket_socket, KV_METH_VARARGS,
     "socket(family, type[, proto]) -> socket object\n\nOpen a socket of the given type.  The "
     "family argument specifies the\naddress family; it is normally AF_INET.  The type argument "
     "specifies\nwhether this is a stream (SOCK_STREAM) or datagram (SOCK_DGRAM) socket.\nThe "
     "protocol argument defaults to 0, specifying the default protocol."},
    {"ntohs", socket_ntohs, 0,
     "ntohs(integer) -> integer\n\nConvert a 16-bit integer from network to host byte order."},
    {"ntohl", socket_ntohl, 0,
     "ntohl(integer) -> integer\n\nConvert a 32-bit integer from network to host byte order."},
    {"htons", socket_htons, 0,
     "htons(integer) -> integer\n\nConvert a 16-bit integer from host to network byte order."},
    {"htonl", socket_htonl, 0,
     "htonl(integer) -> integer\n\nConvert a 32-bit integer from host to network byte order."},
    {nullptr, nullptr, 0, nullptr},
};

const char socket_module_doc[] =
    "This module provides socket operations and some related functions.\n"
    "On Unix, it supports IP (Internet Protocol) and Unix domain sockets.\n"
    "On other systems, it only supports IP.\n"
    "\n"
    "Functions:\n"
    "\n"
    "socket() -- create a new socket object\n"
    "fromfd() -- create a socket object from an open file descriptor (*)\n"
    "gethostname() -- return the current hostname\n"
    "gethostbyname() -- map a hostname to its IP number\n"
    "gethostbyname_ex() -- map a hostname to its names and IP numbers\n"
    "gethostbyaddr() -- map an IP number or hostname to DNS info\n"
    "getservbyname() -- map a service name and a protocol name to a port number\n"
    "getprotobyname() -- map a protocol name (e.g. 'tcp') to a number\n"
    "ntohs(), ntohl() -- convert 16, 32 bit int from network to host byte order\n"
    "htons(), htonl() -- convert 16, 32 bit int from host to network byte order\n"
    "\n"
    "(*) not available on all platforms; likewise the socket methods\n"
    "dup() and makefile(), which this platform lacks.\n"
    "\n"
    "Special objects:\n"
    "\n"
    "SocketType -- type object for socket objects\n"
    "error -- exception raised for I/O errors\n"
    "\n"
    "Integer constants:\n"
    "\n"
    "AF_INET -- the Internet address family\n"
    "SOCK_STREAM, SOCK_DGRAM, SOCK_RAW, SOCK_SEQPACKET, SOCK_RDM -- socket types\n"
    "SO_*, SOL_SOCKET, SOMAXCONN -- socket options and their level\n"
    "MSG_* -- flags of send and receive\n"
    "IPPROTO_*, IPPORT_* -- protocol numbers and port limits\n"
    "INADDR_* -- special Internet addresses\n"
    "IP_* -- Internet protocol options\n";

// One name and value to place in the module's dictionary. The signed 32-bit field is why the
// larger address constants are written with a cast.
struct Constant {
    const char *name;
    int32_t value;
};

/* In the order they are added; the 32-bit values with the top bit set read
 * as negative ints, and SOL_SOCKET is the 16-bit 0xFFFF. */
const Constant kConstants[] = {
    {"AF_INET", 2},
    {"SOCK_STREAM", 1},
    {"SOCK_DGRAM", 2},
    {"SOCK_RAW", 3},
    {"SOCK_SEQPACKET", 5},
    {"SOCK_RDM", 4},
    {"SO_DEBUG", 1},
    {"SO_ACCEPTCONN", 2},
    {"SO_REUSEADDR", 4},
    {"SO_KEEPALIVE", 8},
    {"SO_DONTROUTE", 16},
    {"SO_BROADCAST", 32},
    {"SO_USELOOPBACK", 64},
    {"SO_LINGER", 128},
    {"SO_OOBINLINE", 256},
    {"SO_SNDBUF", 0x1001},
    {"SO_RCVBUF", 0x1002},
    {"SO_SNDLOWAT", 0x1003},
    {"SO_RCVLOWAT", 0x1004},
    {"SO_SNDTIMEO", 0x1005},
    {"SO_RCVTIMEO", 0x1006},
    {"SO_ERROR", 0x1007},
    {"SO_TYPE", 0x1008},
    {"SOMAXCONN", 5},
    {"MSG_OOB", 1},
    {"MSG_PEEK", 2},
    {"MSG_DONTROUTE", 4},
    {"SOL_SOCKET", (int16_t)0xFFFF},
    {"IPPROTO_IP", 0},
    {"IPPROTO_ICMP", 1},
    {"IPPROTO_GGP", 2},
    {"IPPROTO_TCP", 6},
    {"IPPROTO_PUP", 12},
    {"IPPROTO_UDP", 17},
    {"IPPROTO_IDP", 22},
    {"IPPROTO_ND", 77},
    {"IPPROTO_RAW", 255},
    {"IPPROTO_MAX", 256},
    {"IPPORT_RESERVED", 1024},
    {"IPPORT_USERRESERVED", 5000},
    {"INADDR_ANY", 0},
    {"INADDR_BROADCAST", (int32_t)0xFFFFFFFFu},
    {"INADDR_LOOPBACK", 0x7F000001},
    {"INADDR_UNSPEC_GROUP", (int32_t)0xE0000000u},
    {"INADDR_ALLHOSTS_GROUP", (int32_t)0xE0000001u},
    {"INADDR_MAX_LOCAL_GROUP", (int32_t)0xE00000FFu},
    {"INADDR_NONE", (int32_t)0xFFFFFFFFu},
    {"IP_OPTIONS", 1},
    {"IP_MULTICAST_IF", 2},
    {"IP_MULTICAST_TTL", 3},
    {"IP_MULTICAST_LOOP", 4},
    {"IP_ADD_MEMBERSHIP", 5},
    {"IP_DROP_MEMBERSHIP", 6},
};

void cleanup_at_exit() {
    (void)kv_net_cleanup();
}

/* Starts the socket layer once per initialisation; false with ImportError
 * pending when it cannot start. */
bool start_layer() {
    // Survives repeated initialisation: the layer is started on each call, but the exit handler is
    // registered once.
    static bool cleanup_registered = false;
    int code = kv_net_startup(0x0101);
    switch (code) {
    case 0:
        // Reached only after a successful start, so the exit handler is not installed for a layer
        // that never came up.
        if (!cleanup_registered) {
            cleanup_registered = true;
            atexit(cleanup_at_exit);
        }
        return true;
    case KV_WSASYSNOTREADY:
        KvErr_RaiseText(KvExc_ImportError, "WSAStartup failed: network not ready");
        return false;
    case KV_WSAVERNOTSUPPORTED:
    case KV_WSAEINVAL:
        KvErr_RaiseText(KvExc_ImportError, "WSAStartup failed: requested version not supported");
        return false;
    default:
        KvErr_RaiseFormatted(KvExc_ImportError, "WSAStartup failed: error code %d", code);
        return false;
    }
}

} // namespace

extern "C" void init_socket(void) {
    // Comes first so that a layer that cannot start leaves no module behind; the ImportError is
    // already pending.
    if (!start_layer()) return;
    KvObject *module =
        init_module("_socket", socket_functions, socket_module_doc, nullptr, KV_API_VERSION);
    if (module == nullptr) return;
    KvObject *dict = module_get_dict(module);
    // Created once and reused if the module is initialised again, so handlers that hold the
    // earlier class still catch errors raised later.
    if (socket_error == nullptr) {
        socket_error = KvErr_NewException("socket.error", nullptr, nullptr);
        if (socket_error == nullptr) return;
    }
    if (dict_set_item_string(dict, "error", socket_error) < 0) return;
    // Filled in at run time, and before the type is placed in the dictionary, so that a script
    // cannot reach it half set up.
    socket_type.type = &KvType_Type;
    socket_type.doc = socket_type_doc;
    if (dict_set_item_string(dict, "SocketType", (KvObject *)&socket_type) < 0) return;
    for (const Constant &c : kConstants) {
        kv::ObjRef value(int_from_long(c.value));
        // A constant that cannot be added is left out and its error cleared, so the import goes on
        // without it. The exception and SocketType are treated more strictly: failing to add
        // either stops the initialisation with the error pending.
        if (!value || dict_set_item_string(dict, c.name, value.get()) < 0) KvErr_Discard();
    }
}
