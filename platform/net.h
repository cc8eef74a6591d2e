/* The socket layer: the Windows Sockets 1.1 interface that the _socket and
 * select modules are written against, carried out over this host's BSD
 * sockets.
 *
 * Everything that crosses this interface is in the socket layer's own terms:
 * its family, type, level, option and flag numbers (AF_INET 2, SOL_SOCKET
 * 0xFFFF, SO_REUSEADDR 4 ...), its 16-byte address records with the family
 * first and port and address in network order, and its error codes (10000
 * and up, the WSA numbers).  The layer translates each to the host's and
 * back; nothing of the host's socket headers leaks to the modules.
 *
 * A failing call returns KV_SOCKET_ERROR (or KV_INVALID_SOCKET, or null) and
 * records the layer's last-error code, which kv_net_last_error() reads; the
 * host's errno is left as the failing host call set it.  A host error with
 * no socket-layer code records 0, so that the caller falls back to errno.
 * The last-error code is process-wide: the interpreter runs one thread. */
#ifndef KAVRA_PLATFORM_NET_H
#define KAVRA_PLATFORM_NET_H

#include <stdint.h>

typedef int kv_socket_t;

#define KV_INVALID_SOCKET (-1)
#define KV_SOCKET_ERROR (-1)

/* The layer's numbers (the Windows Sockets 1.1 values). */
enum {
    KV_AF_UNSPEC = 0,
    KV_AF_UNIX = 1,
    KV_AF_INET = 2,

    KV_SOCK_STREAM = 1,
    KV_SOCK_DGRAM = 2,
    KV_SOCK_RAW = 3,
    KV_SOCK_RDM = 4,
    KV_SOCK_SEQPACKET = 5,

    KV_SOL_SOCKET = 0xFFFF,
    KV_SO_DEBUG = 0x0001,
    KV_SO_ACCEPTCONN = 0x0002,
    KV_SO_REUSEADDR = 0x0004,
    KV_SO_KEEPALIVE = 0x0008,
    KV_SO_DONTROUTE = 0x0010,
    KV_SO_BROADCAST = 0x0020,
    KV_SO_USELOOPBACK = 0x0040,
    KV_SO_LINGER = 0x0080,
    KV_SO_OOBINLINE = 0x0100,
    KV_SO_SNDBUF = 0x1001,
    KV_SO_RCVBUF = 0x1002,
    KV_SO_SNDLOWAT = 0x1003,
    KV_SO_RCVLOWAT = 0x1004,
    KV_SO_SNDTIMEO = 0x1005,
    KV_SO_RCVTIMEO = 0x1006,
    KV_SO_ERROR = 0x1007,
    KV_SO_TYPE = 0x1008,
    KV_SOMAXCONN = 5,

    KV_MSG_OOB = 0x1,
    KV_MSG_PEEK = 0x2,
    KV_MSG_DONTROUTE = 0x4,

    KV_IPPROTO_IP = 0,
    KV_IPPROTO_TCP = 6,
    KV_IPPROTO_UDP = 17,
    KV_IP_OPTIONS = 1,
    KV_IP_MULTICAST_IF = 2,
    KV_IP_MULTICAST_TTL = 3,
    KV_IP_MULTICAST_LOOP = 4,
    KV_IP_ADD_MEMBERSHIP = 5,
    KV_IP_DROP_MEMBERSHIP = 6,
};

/* The non-blocking command of kv_net_ioctlsocket. */
#define KV_FIONBIO ((long)0x8004667EL)

/* Error codes of the layer. */
enum {
    KV_WSABASEERR = 10000,
    KV_WSAEINTR = 10004,
    KV_WSAEBADF = 10009,
    KV_WSAEACCES = 10013,
    KV_WSAEFAULT = 10014,
    KV_WSAEINVAL = 10022,
    KV_WSAEMFILE = 10024,
    KV_WSAEWOULDBLOCK = 10035,
    KV_WSAEINPROGRESS = 10036,
    KV_WSAEALREADY = 10037,
    KV_WSAENOTSOCK = 10038,
    KV_WSAEDESTADDRREQ = 10039,
    KV_WSAEMSGSIZE = 10040,
    KV_WSAEPROTOTYPE = 10041,
    KV_WSAENOPROTOOPT = 10042,
    KV_WSAEPROTONOSUPPORT = 10043,
    KV_WSAESOCKTNOSUPPORT = 10044,
    KV_WSAEOPNOTSUPP = 10045,
    KV_WSAEPFNOSUPPORT = 10046,
    KV_WSAEAFNOSUPPORT = 10047,
    KV_WSAEADDRINUSE = 10048,
    KV_WSAEADDRNOTAVAIL = 10049,
    KV_WSAENETDOWN = 10050,
    KV_WSAENETUNREACH = 10051,
    KV_WSAENETRESET = 10052,
    KV_WSAECONNABORTED = 10053,
    KV_WSAECONNRESET = 10054,
    KV_WSAENOBUFS = 10055,
    KV_WSAEISCONN = 10056,
    KV_WSAENOTCONN = 10057,
    KV_WSAESHUTDOWN = 10058,
    KV_WSAETOOMANYREFS = 10059,
    KV_WSAETIMEDOUT = 10060,
    KV_WSAECONNREFUSED = 10061,
    KV_WSAELOOP = 10062,
    KV_WSAENAMETOOLONG = 10063,
    KV_WSAEHOSTDOWN = 10064,
    KV_WSAEHOSTUNREACH = 10065,
    KV_WSAENOTEMPTY = 10066,
    KV_WSAEPROCLIM = 10067,
    KV_WSAEUSERS = 10068,
    KV_WSAEDQUOT = 10069,
    KV_WSAESTALE = 10070,
    KV_WSAEREMOTE = 10071,
    KV_WSASYSNOTREADY = 10091,
    KV_WSAVERNOTSUPPORTED = 10092,
    KV_WSANOTINITIALISED = 10093,
};

/* A socket address: the family, then 14 bytes whose meaning the family
 * gives (16 bytes in all). */
struct KvSockAddr {
    uint16_t family;
    unsigned char data[14];
};

/* An Internet socket address; port and address in network order. */
struct KvSockAddrIn {
    uint16_t family;
    uint16_t port;
    unsigned char address[4];
    unsigned char zero[8];
};

/* A host entry: the official name, the null-ended alias list and the
 * null-ended list of 4-byte Internet addresses.  Owned by the layer, valid
 * until its next lookup. */
struct KvHostEntry {
    const char *name;
    char **aliases;
    char **addresses;
};

/* The descriptor set of kv_net_select: at most KV_FD_SETSIZE handles, in
 * the order they were added; further ones are ignored.  After the call it
 * holds only the handles found ready. */
#define KV_FD_SETSIZE 64
struct KvFdSet {
    unsigned count;
    kv_socket_t handles[KV_FD_SETSIZE];
};

void kv_fd_zero(KvFdSet *set);
void kv_fd_set(kv_socket_t handle, KvFdSet *set);
int kv_fd_isset(kv_socket_t handle, const KvFdSet *set);

/* Start-up: 0, or the layer's error code (version not supported ...). */
int kv_net_startup(uint16_t version);
/* Clean-up: the inverse of one start-up. */
int kv_net_cleanup(void);
/* The last-error code recorded by the most recent failing call. */
int kv_net_last_error(void);

kv_socket_t kv_net_socket(int family, int type, int protocol);
kv_socket_t kv_net_accept(kv_socket_t s, KvSockAddr *address, int *length);
int kv_net_bind(kv_socket_t s, const KvSockAddr *address, int length);
int kv_net_connect(kv_socket_t s, const KvSockAddr *address, int length);
int kv_net_listen(kv_socket_t s, int backlog);
int kv_net_recv(kv_socket_t s, char *buffer, int length, int flags);
int kv_net_recvfrom(kv_socket_t s, char *buffer, int length, int flags, KvSockAddr *from,
                    int *from_length);
int kv_net_send(kv_socket_t s, const char *buffer, int length, int flags);
int kv_net_sendto(kv_socket_t s, const char *buffer, int length, int flags, const KvSockAddr *to,
                  int to_length);
int kv_net_shutdown(kv_socket_t s, int how);
int kv_net_closesocket(kv_socket_t s);
int kv_net_getsockopt(kv_socket_t s, int level, int option, char *value, int *length);
int kv_net_setsockopt(kv_socket_t s, int level, int option, const char *value, int length);
int kv_net_getsockname(kv_socket_t s, KvSockAddr *address, int *length);
int kv_net_getpeername(kv_socket_t s, KvSockAddr *address, int *length);
int kv_net_ioctlsocket(kv_socket_t s, long command, uint32_t *argument);
/* Waits for readiness; a null timeout waits without limit.  The result is
 * the number of ready handles, 0 on timeout, or KV_SOCKET_ERROR with errno
 * set (EBADF for a handle that is not open, EINVAL for a negative
 * timeout). */
int kv_net_select(KvFdSet *readable, KvFdSet *writable, KvFdSet *exceptional, const long *seconds,
                  const long *microseconds);

/* Lookups; a failed one returns null (or -1) without recording an error. */
const KvHostEntry *kv_net_gethostbyname(const char *name);
const KvHostEntry *kv_net_gethostbyaddr(const unsigned char address[4]);
int kv_net_gethostname(char *name, int length);
/* The port in network order, or -1. */
int kv_net_getservbyname(const char *service, const char *protocol);
int kv_net_getprotobyname(const char *name);

uint16_t kv_net_htons(uint16_t v);
uint16_t kv_net_ntohs(uint16_t v);
uint32_t kv_net_htonl(uint32_t v);
uint32_t kv_net_ntohl(uint32_t v);

#ifdef KV_DEBUG_HOOKS
/* Test hook: when non-zero, the next start-up fails with this code. */
extern int kv_net_debug_startup_error;
#endif

#endif
