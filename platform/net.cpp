/* The socket layer over this host's BSD sockets (see net.h).
 *
 * Translation happens here and only here: layer numbers to host numbers on
 * the way in (families, types, levels, options, flags, option values whose
 * shape differs), host results and errno back to layer terms on the way out.
 * Layer address records are read and written field by field, never by
 * copying host structures, and every length that comes back from the host
 * is clipped to the caller's buffer. */
#include "platform/net.h"

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <stddef.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <time.h>
#include <unistd.h>

#ifdef KV_DEBUG_HOOKS
// One-shot: kv_net_startup clears it as it reports it, so the start-up after the failed one runs
// normally.
int kv_net_debug_startup_error = 0;
#endif

namespace {

// Written by fail_from_errno and fail_with and left alone by calls that succeed, so it means
// something only straight after a failure.
int last_error = 0;
// Start-ups not yet matched by a clean-up; it never drops below zero, because kv_net_cleanup
// refuses to run when it is zero.
int started = 0;

// One row of the translation table: a host errno and the layer code that stands for it. Several
// host numbers may share one code, so the table cannot be run backwards.
struct ErrnoCode {
    int host;
    int code;
};

/* Host errno to layer code; the first match wins (some hosts give two names
 * one number). */
const ErrnoCode kErrnoCodes[] = {
    {EINTR, KV_WSAEINTR},
    {EBADF, KV_WSAENOTSOCK},
    {EACCES, KV_WSAEACCES},
    {EFAULT, KV_WSAEFAULT},
    {EINVAL, KV_WSAEINVAL},
    {EMFILE, KV_WSAEMFILE},
    {ENFILE, KV_WSAEMFILE},
    {EWOULDBLOCK, KV_WSAEWOULDBLOCK},
    {EAGAIN, KV_WSAEWOULDBLOCK},
    /* A connect that cannot finish at once reports would-block. */
    {EINPROGRESS, KV_WSAEWOULDBLOCK},
    {EALREADY, KV_WSAEALREADY},
    {ENOTSOCK, KV_WSAENOTSOCK},
    {EDESTADDRREQ, KV_WSAEDESTADDRREQ},
    {EMSGSIZE, KV_WSAEMSGSIZE},
    {EPROTOTYPE, KV_WSAEPROTOTYPE},
    {ENOPROTOOPT, KV_WSAENOPROTOOPT},
    {EPROTONOSUPPORT, KV_WSAEPROTONOSUPPORT},
    {ESOCKTNOSUPPORT, KV_WSAESOCKTNOSUPPORT},
    {EOPNOTSUPP, KV_WSAEOPNOTSUPP},
    {EPFNOSUPPORT, KV_WSAEPFNOSUPPORT},
    {EAFNOSUPPORT, KV_WSAEAFNOSUPPORT},
    {EADDRINUSE, KV_WSAEADDRINUSE},
    {EADDRNOTAVAIL, KV_WSAEADDRNOTAVAIL},
    {ENETDOWN, KV_WSAENETDOWN},
    {ENETUNREACH, KV_WSAENETUNREACH},
    {ENETRESET, KV_WSAENETRESET},
    {ECONNABORTED, KV_WSAECONNABORTED},
    {ECONNRESET, KV_WSAECONNRESET},
    {ENOBUFS, KV_WSAENOBUFS},
    {ENOMEM, KV_WSAENOBUFS},
    {EISCONN, KV_WSAEISCONN},
    {ENOTCONN, KV_WSAENOTCONN},
    {ESHUTDOWN, KV_WSAESHUTDOWN},
    /* Sending on a side that is shut down. */
    {EPIPE, KV_WSAESHUTDOWN},
    {ETOOMANYREFS, KV_WSAETOOMANYREFS},
    {ETIMEDOUT, KV_WSAETIMEDOUT},
    {ECONNREFUSED, KV_WSAECONNREFUSED},
    {ELOOP, KV_WSAELOOP},
    {ENAMETOOLONG, KV_WSAENAMETOOLONG},
    {EHOSTDOWN, KV_WSAEHOSTDOWN},
    {EHOSTUNREACH, KV_WSAEHOSTUNREACH},
    {ENOTEMPTY, KV_WSAENOTEMPTY},
    {EUSERS, KV_WSAEUSERS},
    {EDQUOT, KV_WSAEDQUOT},
    {ESTALE, KV_WSAESTALE},
    {EREMOTE, KV_WSAEREMOTE},
};

// Serves both errno after a failed call and the pending error that SO_ERROR returns as a value.
int code_of_errno(int e) {
    for (const ErrnoCode &m : kErrnoCodes)
        if (m.host == e) return m.code;
    // Zero is not a layer code, so callers can tell "no counterpart" from a translated error.
    return 0;
}

/* Records the failure of the host call that just returned. */
int fail_from_errno() {
    // errno has to be read before any other host call can overwrite it, so callers come here
    // directly after the failing call.
    last_error = code_of_errno(errno);
    return KV_SOCKET_ERROR;
}

/* Records a failure the layer itself finds; errno gets the host's nearest
 * meaning so that a fallback to it still reads sensibly. */
int fail_with(int code, int host_errno) {
    // Both numbers are set together: kv_net_last_error reads the first, and code that falls back
    // to errno reads the second. The result is -1, which also equals KV_INVALID_SOCKET, so
    // functions that return a handle can pass it on.
    last_error = code;
    errno = host_errno;
    return KV_SOCKET_ERROR;
}

// Gives -1 for a family the layer does not offer; the caller turns that into KV_WSAEAFNOSUPPORT
// before the host is asked.
int host_family(int family) {
    switch (family) {
    case KV_AF_UNSPEC: return AF_UNSPEC;
    case KV_AF_UNIX: return AF_UNIX;
    case KV_AF_INET: return AF_INET;
    default: return -1;
    }
}

// Unlike host_family this has no failure value: a family without a layer number passes through
// unchanged, since an address the host has already returned must still be reported.
int layer_family(int family) {
    switch (family) {
    case AF_UNSPEC: return KV_AF_UNSPEC;
    case AF_UNIX: return KV_AF_UNIX;
    case AF_INET: return KV_AF_INET;
    default: return family;
    }
}

// Gives -1 for an unknown type. The caller must test for it before combining the result with
// SOCK_CLOEXEC.
int host_type(int type) {
    switch (type) {
    case KV_SOCK_STREAM: return SOCK_STREAM;
    case KV_SOCK_DGRAM: return SOCK_DGRAM;
    case KV_SOCK_RAW: return SOCK_RAW;
    case KV_SOCK_RDM: return SOCK_RDM;
    case KV_SOCK_SEQPACKET: return SOCK_SEQPACKET;
    default: return -1;
    }
}

// Inverse of host_type for the value SO_TYPE reads back; an unlisted host type is returned as it
// is.
int layer_type(int type) {
    switch (type) {
    case SOCK_STREAM: return KV_SOCK_STREAM;
    case SOCK_DGRAM: return KV_SOCK_DGRAM;
    case SOCK_RAW: return KV_SOCK_RAW;
    case SOCK_RDM: return KV_SOCK_RDM;
    case SOCK_SEQPACKET: return KV_SOCK_SEQPACKET;
    default: return type;
    }
}

/* Message flags: only the three the layer defines are accepted. */
bool host_flags(int flags, int *out) {
    // One unknown bit rejects the whole call: 0x9 contains KV_MSG_OOB but also 0x8, so the result
    // is false and *out stays unset. No error is recorded here; the callers do that.
    if ((flags & ~(KV_MSG_OOB | KV_MSG_PEEK | KV_MSG_DONTROUTE)) != 0) return false;
    int f = 0;
    if (flags & KV_MSG_OOB) f |= MSG_OOB;
    if (flags & KV_MSG_PEEK) f |= MSG_PEEK;
    if (flags & KV_MSG_DONTROUTE) f |= MSG_DONTROUTE;
    *out = f;
    return true;
}

/* A layer address to the host's; false when the family is not Internet or
 * the record is too short. */
bool host_address(const KvSockAddr *address, int length, sockaddr_in *out) {
    // A longer length is accepted, as only the first 16 bytes are read. The null test comes first
    // because the family is read through this pointer next.
    if (address == nullptr || length < (int)sizeof(KvSockAddrIn)) {
        fail_with(KV_WSAEFAULT, EFAULT);
        return false;
    }
    const auto *in = (const KvSockAddrIn *)address;
    if (in->family != KV_AF_INET) {
        fail_with(KV_WSAEAFNOSUPPORT, EAFNOSUPPORT);
        return false;
    }
    // Clears the padding too, so the host never sees leftover stack bytes.
    memset(out, 0, sizeof *out);
    out->sin_family = AF_INET;
    // Port and address are in network order on both sides, so they are copied without swapping.
    out->sin_port = in->port;
    memcpy(&out->sin_addr.s_addr, in->address, 4);
    return true;
}

/* A host address of host_length bytes to the caller's layer record of
 * *length bytes; *length becomes the length of what was stored (0 when the
 * host returned none). */
bool layer_address(const sockaddr_storage *host, socklen_t host_length, KvSockAddr *address,
                   int *length) {
    // A caller that passes null for either pointer does not want the address; that counts as
    // success and nothing is stored.
    if (address == nullptr || length == nullptr) return true;
    // Tested before anything is written, so a buffer under 16 bytes is left untouched.
    if (*length < (int)sizeof(KvSockAddr)) {
        fail_with(KV_WSAEFAULT, EFAULT);
        return false;
    }
    memset(address, 0, sizeof(KvSockAddr));
    // The host may give no address at all, for instance when receiving on a connected stream; the
    // record is then all zero and its length 0.
    if (host_length == 0) {
        *length = 0;
        return true;
    }
    // The length is tested as well as the family, so the Internet fields are read only when the
    // host filled them.
    if (host->ss_family == AF_INET && host_length >= sizeof(sockaddr_in)) {
        const auto *in = (const sockaddr_in *)host;
        auto *out = (KvSockAddrIn *)address;
        out->family = KV_AF_INET;
        out->port = in->sin_port;
        memcpy(out->address, &in->sin_addr.s_addr, 4);
        *length = (int)sizeof(KvSockAddrIn);
        return true;
    }
    // Other families keep their raw bytes after the family field, cut to the 14 the record holds.
    // With sa_data at offset 2, a host length of 110 leaves 108 bytes available and 14 are copied;
    // a host length of 2 copies none. The reported length is 16 either way.
    address->family = (uint16_t)layer_family(host->ss_family);
    const size_t data_offset = offsetof(sockaddr, sa_data);
    size_t available = host_length > data_offset ? host_length - data_offset : 0;
    if (available > sizeof address->data) available = sizeof address->data;
    memcpy(address->data, (const char *)host + data_offset, available);
    *length = (int)sizeof(KvSockAddr);
    return true;
}

/* ---- socket options ------------------------------------------------------ */

/* How an option's value is shaped in the layer and on the host. */
enum class OptionShape {
    Int,       /* an int both sides; a 2-byte value widens */
    Linger,    /* two 16-bit fields in the layer, two ints on the host */
    Millis,    /* int milliseconds in the layer, a timeval on the host */
    ErrorCode, /* an int that holds an errno on the host, a layer code here */
    // An int holding a host socket type, which layer_type translates when it is read.
    SocketType,
    Raw, /* bytes passed as they are */
};

// Where an option lives on the host and how its value must be converted; host_option fills it, and
// the get and set calls switch on the shape.
struct HostOption {
    int level;
    int option;
    OptionShape shape;
};

// Accepts -1 as well as 0xFFFF: the layer's level number read as a signed 16-bit value is -1.
bool is_socket_level(int level) {
    return level == KV_SOL_SOCKET || level == -1;
}

/* false (with the failure recorded) when the layer option has no host
 * counterpart. */
bool host_option(int level, int option, HostOption *out) {
    if (is_socket_level(level)) {
        out->level = SOL_SOCKET;
        // The default for this level; the cases below that need another conversion overwrite it.
        out->shape = OptionShape::Int;
        switch (option) {
        case KV_SO_DEBUG: out->option = SO_DEBUG; return true;
        case KV_SO_ACCEPTCONN: out->option = SO_ACCEPTCONN; return true;
        case KV_SO_REUSEADDR: out->option = SO_REUSEADDR; return true;
        case KV_SO_KEEPALIVE: out->option = SO_KEEPALIVE; return true;
        case KV_SO_DONTROUTE: out->option = SO_DONTROUTE; return true;
        case KV_SO_BROADCAST: out->option = SO_BROADCAST; return true;
        case KV_SO_OOBINLINE: out->option = SO_OOBINLINE; return true;
        case KV_SO_SNDBUF: out->option = SO_SNDBUF; return true;
        case KV_SO_RCVBUF: out->option = SO_RCVBUF; return true;
        case KV_SO_SNDLOWAT: out->option = SO_SNDLOWAT; return true;
        case KV_SO_RCVLOWAT: out->option = SO_RCVLOWAT; return true;
        case KV_SO_LINGER:
            out->option = SO_LINGER;
            out->shape = OptionShape::Linger;
            return true;
        case KV_SO_SNDTIMEO:
            out->option = SO_SNDTIMEO;
            out->shape = OptionShape::Millis;
            return true;
        case KV_SO_RCVTIMEO:
            out->option = SO_RCVTIMEO;
            out->shape = OptionShape::Millis;
            return true;
        case KV_SO_ERROR:
            out->option = SO_ERROR;
            out->shape = OptionShape::ErrorCode;
            return true;
        case KV_SO_TYPE:
            out->option = SO_TYPE;
            out->shape = OptionShape::SocketType;
            return true;
        // Options outside the list are refused here rather than passed on, because a layer number
        // could mean a different option on the host.
        default: fail_with(KV_WSAENOPROTOOPT, ENOPROTOOPT); return false;
        }
    }
    if (level == KV_IPPROTO_IP) {
        out->level = IPPROTO_IP;
        // Membership, interface and IP options carry structures or addresses, so bytes pass
        // through unchanged unless a case below selects Int.
        out->shape = OptionShape::Raw;
        switch (option) {
        case KV_IP_OPTIONS: out->option = IP_OPTIONS; return true;
        case KV_IP_MULTICAST_IF: out->option = IP_MULTICAST_IF; return true;
        case KV_IP_MULTICAST_TTL:
            out->option = IP_MULTICAST_TTL;
            out->shape = OptionShape::Int;
            return true;
        case KV_IP_MULTICAST_LOOP:
            out->option = IP_MULTICAST_LOOP;
            out->shape = OptionShape::Int;
            return true;
        case KV_IP_ADD_MEMBERSHIP: out->option = IP_ADD_MEMBERSHIP; return true;
        case KV_IP_DROP_MEMBERSHIP: out->option = IP_DROP_MEMBERSHIP; return true;
        default: fail_with(KV_WSAENOPROTOOPT, ENOPROTOOPT); return false;
        }
    }
    // Other levels go to the host with their numbers untranslated, and the host judges whether
    // they exist. TCP_NODELAY alone gets the Int shape, which lets a 2-byte value work for it.
    out->level = level;
    out->option = option;
    out->shape =
        level == KV_IPPROTO_TCP && option == TCP_NODELAY ? OptionShape::Int : OptionShape::Raw;
    return true;
}

/* An int-valued option given as bytes: a host int, or a 2-byte int. */
bool read_int_value(const char *value, int length, int *out) {
    if (value == nullptr) return false;
    // Extra bytes are ignored: a length of 8 uses the first 4. memcpy is used because the caller's
    // bytes need not be aligned for an int.
    if (length >= (int)sizeof(int)) {
        memcpy(out, value, sizeof(int));
        return true;
    }
    // The short value is sign-extended, so the bytes FF FF become -1. Lengths 0, 1 and 3 match
    // neither form and fail.
    if (length == (int)sizeof(int16_t)) {
        int16_t v;
        memcpy(&v, value, sizeof v);
        *out = v;
        return true;
    }
    return false;
}

/* Stores an int result into a caller's buffer of *length bytes: as a host
 * int when there is room, else as a 2-byte int. */
bool write_int_value(int v, char *value, int *length) {
    if (*length >= (int)sizeof(int)) {
        memcpy(value, &v, sizeof(int));
        *length = (int)sizeof(int);
        return true;
    }
    // A buffer of 2 or 3 bytes gets the low 16 bits. Layer error codes such as 10061 fit in that;
    // a shorter buffer is refused and left unwritten.
    if (*length >= (int)sizeof(int16_t)) {
        int16_t s = (int16_t)v;
        memcpy(value, &s, sizeof s);
        *length = (int)sizeof s;
        return true;
    }
    return false;
}

} // namespace

/* ---- descriptor sets ----------------------------------------------------- */

void kv_fd_zero(KvFdSet *set) {
    set->count = 0;
}

// Adding a handle twice has no effect, so one set never yields two poll entries or counts a ready
// handle twice. The bound on count is what keeps the arrays here and in kv_net_select from
// overrunning.
void kv_fd_set(kv_socket_t handle, KvFdSet *set) {
    for (unsigned i = 0; i < set->count; i++)
        if (set->handles[i] == handle) return;
    if (set->count < KV_FD_SETSIZE) set->handles[set->count++] = handle;
}

// After kv_net_select the set holds only ready handles, so membership then means readiness.
int kv_fd_isset(kv_socket_t handle, const KvFdSet *set) {
    for (unsigned i = 0; i < set->count; i++)
        if (set->handles[i] == handle) return 1;
    return 0;
}

/* ---- start-up and errors ------------------------------------------------- */

int kv_net_startup(uint16_t version) {
#ifdef KV_DEBUG_HOOKS
    // The code is returned directly, as real start-up failures are, without touching the
    // last-error code or the start count.
    if (kv_net_debug_startup_error != 0) {
        int code = kv_net_debug_startup_error;
        kv_net_debug_startup_error = 0;
        return code;
    }
#endif
    /* Version 1.1 and later minor versions of 1 are what the layer offers. */
    if ((version & 0xFF) != 1 || (version >> 8) < 1) return KV_WSAVERNOTSUPPORTED;
    // The major version is in the low byte and the minor in the high byte: 0x0101 (1.1) gets this
    // far, while 0x0001 (1.0) and 0x0002 (2.0) are refused. Start-ups nest, so two of them need
    // two clean-ups.
    started++;
    return 0;
}

// An unmatched clean-up fails with KV_WSANOTINITIALISED and leaves the count at zero.
int kv_net_cleanup(void) {
    if (started == 0) return fail_with(KV_WSANOTINITIALISED, EINVAL);
    started--;
    return 0;
}

int kv_net_last_error(void) {
    return last_error;
}

/* ---- socket calls -------------------------------------------------------- */

kv_socket_t kv_net_socket(int family, int type, int protocol) {
    int f = host_family(family);
    if (f < 0) return fail_with(KV_WSAEAFNOSUPPORT, EAFNOSUPPORT);
    int t = host_type(type);
    if (t < 0) return fail_with(KV_WSAESOCKTNOSUPPORT, ESOCKTNOSUPPORT);
    // Close-on-exec is set in the same call that creates the descriptor, so no program started in
    // between can inherit it. The protocol number goes to the host unchanged.
    int s = socket(f, t | SOCK_CLOEXEC, protocol);
    if (s < 0) return fail_from_errno();
    return s;
}

kv_socket_t kv_net_accept(kv_socket_t s, KvSockAddr *address, int *length) {
    sockaddr_storage host;
    socklen_t host_length = sizeof host;
    // Zeroed so that a host that fills in little or nothing leaves defined bytes for layer_address
    // to read.
    memset(&host, 0, sizeof host);
    int r = accept4(s, (sockaddr *)&host, &host_length, SOCK_CLOEXEC);
    if (r < 0) return fail_from_errno();
    // The host reports the full address length even when it had to truncate, so the length is cut
    // to what the buffer really holds before anything is copied from it.
    if (host_length > sizeof host) host_length = sizeof host;
    if (!layer_address(&host, host_length, address, length)) {
        // The caller will never learn this descriptor, so it must be closed here or it would leak.
        // close may change errno, hence the save and restore; the last-error code was already set
        // by layer_address.
        int saved = errno;
        close(r);
        errno = saved;
        return KV_INVALID_SOCKET;
    }
    return r;
}

int kv_net_bind(kv_socket_t s, const KvSockAddr *address, int length) {
    sockaddr_in host;
    // host_address has already recorded the reason, so only the failure value is returned.
    if (!host_address(address, length, &host)) return KV_SOCKET_ERROR;
    if (bind(s, (const sockaddr *)&host, sizeof host) < 0) return fail_from_errno();
    return 0;
}

int kv_net_connect(kv_socket_t s, const KvSockAddr *address, int length) {
    sockaddr_in host;
    if (!host_address(address, length, &host)) return KV_SOCKET_ERROR;
    // On a non-blocking socket a connection still under way fails here with EINPROGRESS, which the
    // table turns into KV_WSAEWOULDBLOCK; the caller then waits for the socket to become writable.
    if (connect(s, (const sockaddr *)&host, sizeof host) < 0) return fail_from_errno();
    return 0;
}

int kv_net_listen(kv_socket_t s, int backlog) {
    if (listen(s, backlog) < 0) return fail_from_errno();
    return 0;
}

int kv_net_recv(kv_socket_t s, char *buffer, int length, int flags) {
    int f;
    // A negative length would become a huge size_t in the host call, so it is stopped first.
    if (length < 0) return fail_with(KV_WSAEINVAL, EINVAL);
    if (!host_flags(flags, &f)) return fail_with(KV_WSAEOPNOTSUPP, EOPNOTSUPP);
    ssize_t n = recv(s, buffer, (size_t)length, f);
    if (n < 0) return fail_from_errno();
    // The count cannot exceed length, so it fits an int. Zero on a stream means the peer has
    // finished sending.
    return (int)n;
}

int kv_net_recvfrom(kv_socket_t s, char *buffer, int length, int flags, KvSockAddr *from,
                    int *from_length) {
    int f;
    if (length < 0) return fail_with(KV_WSAEINVAL, EINVAL);
    if (!host_flags(flags, &f)) return fail_with(KV_WSAEOPNOTSUPP, EOPNOTSUPP);
    sockaddr_storage host;
    socklen_t host_length = sizeof host;
    memset(&host, 0, sizeof host);
    ssize_t n = recvfrom(s, buffer, (size_t)length, f, (sockaddr *)&host, &host_length);
    if (n < 0) return fail_from_errno();
    if (host_length > sizeof host) host_length = sizeof host;
    // from and from_length may be null when the sender is of no interest; layer_address then
    // succeeds without storing anything.
    if (!layer_address(&host, host_length, from, from_length)) return KV_SOCKET_ERROR;
    return (int)n;
}

/* Sending never raises the host's broken-pipe signal: a peer that went
 * away is an error code, as the layer defines it. */
int kv_net_send(kv_socket_t s, const char *buffer, int length, int flags) {
    int f;
    if (length < 0) return fail_with(KV_WSAEINVAL, EINVAL);
    if (!host_flags(flags, &f)) return fail_with(KV_WSAEOPNOTSUPP, EOPNOTSUPP);
    // MSG_NOSIGNAL makes a broken connection fail with EPIPE, reported as KV_WSAESHUTDOWN, instead
    // of raising SIGPIPE, whose default action ends the process.
    ssize_t n = send(s, buffer, (size_t)length, f | MSG_NOSIGNAL);
    if (n < 0) return fail_from_errno();
    return (int)n;
}

int kv_net_sendto(kv_socket_t s, const char *buffer, int length, int flags, const KvSockAddr *to,
                  int to_length) {
    int f;
    if (length < 0) return fail_with(KV_WSAEINVAL, EINVAL);
    if (!host_flags(flags, &f)) return fail_with(KV_WSAEOPNOTSUPP, EOPNOTSUPP);
    sockaddr_in host;
    // Unlike the host call, a destination is required here: a null one fails with KV_WSAEFAULT
    // even on a connected socket.
    if (!host_address(to, to_length, &host)) return KV_SOCKET_ERROR;
    ssize_t n =
        sendto(s, buffer, (size_t)length, f | MSG_NOSIGNAL, (const sockaddr *)&host, sizeof host);
    if (n < 0) return fail_from_errno();
    return (int)n;
}

int kv_net_shutdown(kv_socket_t s, int how) {
    int h;
    // The layer's three values are mapped by name, so nothing depends on the host using the same
    // numbers.
    switch (how) {
    case 0: h = SHUT_RD; break;
    case 1: h = SHUT_WR; break;
    case 2: h = SHUT_RDWR; break;
    default: return fail_with(KV_WSAEINVAL, EINVAL);
    }
    if (shutdown(s, h) < 0) return fail_from_errno();
    return 0;
}

int kv_net_closesocket(kv_socket_t s) {
    // Reports the same code the table gives for EBADF, so an invalid handle and a closed one look
    // alike to the caller.
    if (s < 0) return fail_with(KV_WSAENOTSOCK, EBADF);
    if (close(s) < 0) return fail_from_errno();
    return 0;
}

int kv_net_getsockopt(kv_socket_t s, int level, int option, char *value, int *length) {
    // *length is checked for a negative value here because the cases below convert it to an
    // unsigned type.
    if (value == nullptr || length == nullptr || *length < 0)
        return fail_with(KV_WSAEFAULT, EFAULT);
    HostOption h;
    if (!host_option(level, option, &h)) return KV_SOCKET_ERROR;
    switch (h.shape) {
    case OptionShape::Raw: {
        socklen_t n = (socklen_t)*length;
        if (getsockopt(s, h.level, h.option, value, &n) < 0) return fail_from_errno();
        // The reported length never exceeds the caller's buffer, whatever the host says.
        if (n > (socklen_t)*length) n = (socklen_t)*length;
        *length = (int)n;
        return 0;
    }
    case OptionShape::Linger: {
        if (*length < 4) return fail_with(KV_WSAEFAULT, EFAULT);
        linger l;
        socklen_t n = sizeof l;
        memset(&l, 0, sizeof l);
        if (getsockopt(s, h.level, h.option, &l, &n) < 0) return fail_from_errno();
        // The on flag is reduced to 0 or 1 and the time kept in seconds: a host value of on with
        // 30 seconds is stored as the pair 1, 30, four bytes in all.
        uint16_t fields[2] = {(uint16_t)(l.l_onoff != 0), (uint16_t)l.l_linger};
        memcpy(value, fields, sizeof fields);
        *length = (int)sizeof fields;
        return 0;
    }
    case OptionShape::Millis: {
        timeval tv;
        socklen_t n = sizeof tv;
        memset(&tv, 0, sizeof tv);
        if (getsockopt(s, h.level, h.option, &tv, &n) < 0) return fail_from_errno();
        // 2 seconds and 500000 microseconds give 2500. The sum is done in long long so that a
        // large timeout is capped by the next line instead of overflowing an int.
        long long ms = (long long)tv.tv_sec * 1000 + tv.tv_usec / 1000;
        if (ms > 0x7FFFFFFF) ms = 0x7FFFFFFF;
        if (!write_int_value((int)ms, value, length)) return fail_with(KV_WSAEFAULT, EFAULT);
        return 0;
    }
    // Int, ErrorCode and SocketType are all read as a host int; the last two are translated before
    // being stored.
    default: {
        int v = 0;
        socklen_t n = sizeof v;
        if (getsockopt(s, h.level, h.option, &v, &n) < 0) return fail_from_errno();
        if (h.shape == OptionShape::ErrorCode && v != 0) {
            int code = code_of_errno(v);
            // An errno with no layer code is handed over as the host's number, so a pending error
            // is never shown as 0, which would mean no error.
            if (code != 0) v = code;
        } else if (h.shape == OptionShape::SocketType) {
            v = layer_type(v);
        }
        if (!write_int_value(v, value, length)) return fail_with(KV_WSAEFAULT, EFAULT);
        return 0;
    }
    }
}

int kv_net_setsockopt(kv_socket_t s, int level, int option, const char *value, int length) {
    // A null value is allowed only with length 0; the shapes that need bytes reject that
    // themselves.
    if (length < 0 || (value == nullptr && length > 0)) return fail_with(KV_WSAEFAULT, EFAULT);
    HostOption h;
    if (!host_option(level, option, &h)) return KV_SOCKET_ERROR;
    int rc;
    switch (h.shape) {
    case OptionShape::Raw: rc = setsockopt(s, h.level, h.option, value, (socklen_t)length); break;
    case OptionShape::Linger: {
        if (length < 4) return fail_with(KV_WSAEFAULT, EFAULT);
        uint16_t fields[2];
        memcpy(fields, value, sizeof fields);
        linger l;
        // The inverse of the read above: any non-zero first field turns lingering on, and the
        // second is the time in seconds.
        l.l_onoff = fields[0] != 0;
        l.l_linger = fields[1];
        rc = setsockopt(s, h.level, h.option, &l, sizeof l);
        break;
    }
    case OptionShape::Millis: {
        int ms;
        if (!read_int_value(value, length, &ms)) return fail_with(KV_WSAEFAULT, EFAULT);
        // Refused here because the split below would give negative timeval fields.
        if (ms < 0) return fail_with(KV_WSAEINVAL, EINVAL);
        timeval tv;
        // 1500 becomes 1 second and 500000 microseconds; the remainder keeps tv_usec below one
        // million. A value of 0 gives a zero timeval, which the host takes as no timeout.
        tv.tv_sec = ms / 1000;
        tv.tv_usec = (ms % 1000) * 1000;
        rc = setsockopt(s, h.level, h.option, &tv, sizeof tv);
        break;
    }
    default: {
        int v;
        if (!read_int_value(value, length, &v)) return fail_with(KV_WSAEFAULT, EFAULT);
        rc = setsockopt(s, h.level, h.option, &v, sizeof v);
        break;
    }
    }
    // Every case leaves its host result in rc and makes no further call, so errno is still that of
    // setsockopt.
    if (rc < 0) return fail_from_errno();
    return 0;
}

int kv_net_getsockname(kv_socket_t s, KvSockAddr *address, int *length) {
    sockaddr_storage host;
    socklen_t host_length = sizeof host;
    memset(&host, 0, sizeof host);
    if (getsockname(s, (sockaddr *)&host, &host_length) < 0) return fail_from_errno();
    if (host_length > sizeof host) host_length = sizeof host;
    // With a null address or length this still succeeds, which then tells the caller only that the
    // host call worked.
    return layer_address(&host, host_length, address, length) ? 0 : KV_SOCKET_ERROR;
}

int kv_net_getpeername(kv_socket_t s, KvSockAddr *address, int *length) {
    sockaddr_storage host;
    socklen_t host_length = sizeof host;
    memset(&host, 0, sizeof host);
    if (getpeername(s, (sockaddr *)&host, &host_length) < 0) return fail_from_errno();
    if (host_length > sizeof host) host_length = sizeof host;
    return layer_address(&host, host_length, address, length) ? 0 : KV_SOCKET_ERROR;
}

int kv_net_ioctlsocket(kv_socket_t s, long command, uint32_t *argument) {
    if (command != KV_FIONBIO || argument == nullptr) return fail_with(KV_WSAEINVAL, EINVAL);
    // The flags are read first and written back with one bit changed, so the descriptor's other
    // status flags survive.
    int flags = fcntl(s, F_GETFL);
    if (flags < 0) return fail_from_errno();
    flags = *argument != 0 ? (flags | O_NONBLOCK) : (flags & ~O_NONBLOCK);
    if (fcntl(s, F_SETFL, flags) < 0) return fail_from_errno();
    return 0;
}

/* Readiness by poll, which has no limit on descriptor numbers: readable
 * includes end of file and a pending error, writable a pending error,
 * exceptional out-of-band data. */
int kv_net_select(KvFdSet *readable, KvFdSet *writable, KvFdSet *exceptional, const long *seconds,
                  const long *microseconds) {
    // The three arrays share the index k: the set, the events to ask for and the results that
    // count as ready.
    KvFdSet *sets[3] = {readable, writable, exceptional};
    const short events[3] = {POLLIN, POLLOUT, POLLPRI};
    const short ready[3] = {POLLIN | POLLHUP | POLLERR, POLLOUT | POLLERR, POLLPRI};
    // Room for three full sets, 192 entries; this relies on each count staying within
    // KV_FD_SETSIZE, as kv_fd_set ensures.
    pollfd fds[3 * KV_FD_SETSIZE];
    nfds_t count = 0;
    for (int k = 0; k < 3; k++) {
        if (sets[k] == nullptr) continue;
        for (unsigned i = 0; i < sets[k]->count; i++) {
            // poll silently skips negative descriptors, so without this test such a handle would
            // look merely not ready.
            if (sets[k]->handles[i] < 0) {
                errno = EBADF;
                return fail_from_errno();
            }
            // Entries are added set by set in handle order; the collecting loop at the end depends
            // on that order to pair results with handles. A handle in two sets gets two entries.
            fds[count].fd = sets[k]->handles[i];
            fds[count].events = events[k];
            fds[count].revents = 0;
            count++;
        }
    }
    timespec limit;
    timespec *limit_pointer = nullptr;
    if (seconds != nullptr) {
        // Microseconds count only when seconds is given; a null microseconds pointer means 0.
        long usec = microseconds != nullptr ? *microseconds : 0;
        if (*seconds < 0 || usec < 0) {
            errno = EINVAL;
            return fail_from_errno();
        }
        // Whole seconds inside usec are carried over, as tv_nsec must stay below one billion: 1
        // second with 2500000 microseconds becomes 3 seconds and 500000000 nanoseconds.
        limit.tv_sec = (time_t)(*seconds + usec / 1000000);
        limit.tv_nsec = (usec % 1000000) * 1000;
        limit_pointer = &limit;
    }
    // ppoll takes a timespec, so microseconds are not rounded to poll's milliseconds. The null
    // mask leaves the signal mask as it is.
    int n = ppoll(fds, count, limit_pointer, nullptr);
    if (n < 0) return fail_from_errno();
    // This pass is complete before any set is changed, so a call that fails on a closed handle
    // leaves the caller's sets as they were.
    for (nfds_t i = 0; i < count; i++) {
        if (fds[i].revents & POLLNVAL) {
            errno = EBADF;
            return fail_from_errno();
        }
    }
    int total = 0;
    nfds_t at = 0;
    for (int k = 0; k < 3; k++) {
        if (sets[k] == nullptr) continue;
        unsigned kept = 0;
        // at moves on for every handle, ready or not, to stay in step with the order in which fds
        // was filled.
        for (unsigned i = 0; i < sets[k]->count; i++, at++) {
            // Compacts in place: kept never passes i, so no unread handle is overwritten. With
            // handles 5, 7 and 9 of which 7 is not ready, the set becomes 5, 9 with count 2.
            if (fds[at].revents & ready[k]) sets[k]->handles[kept++] = sets[k]->handles[i];
        }
        sets[k]->count = kept;
        // A handle ready in two sets adds two to the total. On timeout every set ends up empty and
        // the total is 0.
        total += (int)kept;
    }
    return total;
}

/* ---- lookups ------------------------------------------------------------- */

namespace {

// One record shared by both lookups, so a second successful lookup overwrites the result of the
// first.
KvHostEntry host_entry;

// Accepts only 4-byte Internet addresses, so callers may read each entry of the list as exactly 4
// bytes. Any other answer counts as not found.
const KvHostEntry *entry_from(const hostent *h) {
    if (h == nullptr || h->h_addrtype != AF_INET || h->h_length != 4) return nullptr;
    // Only pointers are copied; the strings and lists stay in the resolver's own storage, so a
    // caller that needs them after another lookup must copy them.
    host_entry.name = h->h_name;
    host_entry.aliases = h->h_aliases;
    host_entry.addresses = h->h_addr_list;
    return &host_entry;
}

} // namespace

const KvHostEntry *kv_net_gethostbyname(const char *name) {
    return entry_from(gethostbyname(name));
}

// The four bytes are in network order, first octet first, as they appear in KvSockAddrIn.
const KvHostEntry *kv_net_gethostbyaddr(const unsigned char address[4]) {
    return entry_from(gethostbyaddr(address, 4, AF_INET));
}

int kv_net_gethostname(char *name, int length) {
    // length must be positive before the cast to size_t, which would turn a negative value into a
    // huge one.
    if (name == nullptr || length <= 0) return fail_with(KV_WSAEFAULT, EFAULT);
    if (gethostname(name, (size_t)length) < 0) return fail_from_errno();
    return 0;
}

// A null protocol matches the service under any protocol.
int kv_net_getservbyname(const char *service, const char *protocol) {
    const servent *s = getservbyname(service, protocol);
    if (s == nullptr) return -1;
    // The cast through uint16_t keeps the result between 0 and 65535, so no port can be mistaken
    // for -1. The order is still network order: on a little-endian host port 80 comes back as
    // 20480, and the caller converts it with kv_net_ntohs.
    return (int)(uint16_t)s->s_port;
}

int kv_net_getprotobyname(const char *name) {
    const protoent *p = getprotobyname(name);
    if (p == nullptr) return -1;
    return p->p_proto;
}

// Swaps the bytes on a little-endian host, 0x1234 to 0x3412, and changes nothing on a big-endian
// one; the three functions below work the same way.
uint16_t kv_net_htons(uint16_t v) {
    return htons(v);
}

uint16_t kv_net_ntohs(uint16_t v) {
    return ntohs(v);
}

uint32_t kv_net_htonl(uint32_t v) {
    return htonl(v);
}

uint32_t kv_net_ntohl(uint32_t v) {
    return ntohl(v);
}
