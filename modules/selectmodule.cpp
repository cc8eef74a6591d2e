/* The select module: waits until sockets (or other objects with a fileno()
 * method) are ready, over the socket layer's select.
 *
 * Each of the three lists becomes a layer descriptor set and a table of
 * (object, descriptor) pairs in list order.  The table holds a reference to
 * each object for the duration of the call, so a fileno() method that
 * changes the list cannot free what the table still names; every exit path
 * releases the tables. */
#include <errno.h>
#include <math.h>

#include "kavra/kavra.h"
#include "objects/ref.h"
#include "platform/net.h"

namespace {

/* One table per list: as many pairs as a descriptor set holds. */
constexpr int kTableMax = KV_FD_SETSIZE;
/* The longest wait a timeout may ask for, in whole seconds: the largest
 * 32-bit count; longer ones wait that long. */
constexpr double kLongestWait = 2147483647.0;

KvObject *select_error = nullptr;

struct Entry {
    KvObject *object; /* a reference */
    kv_socket_t fd;
};

struct Table {
    Entry entries[kTableMax];
    int count = 0;

    Table() = default;
    Table(const Table &) = delete;
    Table &operator=(const Table &) = delete;
    ~Table() {
        for (int i = 0; i < count; i++)
            KV_DECREF(entries[i].object);
    }
};

/* The descriptor of one list element: an int is its own, anything else
 * answers its fileno() method; false with the error pending otherwise;
 * a negative descriptor is the layer's to refuse. */
bool descriptor_of(KvObject *o, kv_socket_t *fd) {
    if (KvInt_Check(o)) {
        *fd = (kv_socket_t)KV_INT_VALUE(o);
        return true;
    }
    kv::ObjRef method(object_getattr(o, "fileno"));
    if (!method) {
        KvErr_Discard();
        KvErr_RaiseText(KvExc_TypeError, "argument must be an int, or have a fileno() method.");
        return false;
    }
    kv::ObjRef result(call_object(method.get(), nullptr));
    if (!result) return false;
    if (!KvInt_Check(result.get())) {
        KvErr_RaiseText(KvExc_TypeError, "fileno method returned a non-integer");
        return false;
    }
    *fd = (kv_socket_t)KV_INT_VALUE(result.get());
    return true;
}

bool list_to_set(KvObject *list, KvFdSet *set, Table *table) {
    kv_fd_zero(set);
    for (int i = 0; i < list_size(list); i++) {
        kv::ObjRef item(KV_LIST_ITEM(list, i));
        KV_INCREF(item.get());
        kv_socket_t fd;
        if (!descriptor_of(item.get(), &fd)) return false;
        kv_fd_set(fd, set);
        if (table->count >= kTableMax) {
            KvErr_RaiseText(KvExc_ValueError, "too many file descriptors in select()");
            return false;
        }
        table->entries[table->count].object = item.release();
        table->entries[table->count].fd = fd;
        table->count++;
    }
    return true;
}

/* The objects of the table whose descriptors the layer left in the set. */
KvObject *set_to_list(const Table &table, const KvFdSet &set) {
    kv::ObjRef list(list_new(0));
    if (!list) return nullptr;
    for (int i = 0; i < table.count; i++) {
        if (kv_fd_isset(table.entries[i].fd, &set) &&
            list_append(list.get(), table.entries[i].object) < 0)
            return nullptr;
    }
    return list.release();
}

/* Splits a timeout into whole seconds (truncated toward zero) and
 * microseconds of the remaining fraction; a value no 32-bit count of
 * seconds holds waits the longest count, and one that is not a number is
 * passed on as an invalid (negative) time. */
void split_timeout(double t, long *seconds, long *microseconds) {
    if (isnan(t)) {
        *seconds = -1;
        *microseconds = 0;
        return;
    }
    if (t >= kLongestWait) {
        *seconds = (long)kLongestWait;
        *microseconds = 0;
        return;
    }
    if (t <= -kLongestWait) {
        *seconds = -(long)kLongestWait;
        *microseconds = 0;
        return;
    }
    double whole = trunc(t);
    *seconds = (long)whole;
    *microseconds = (long)((t - whole) * 1000000.0);
}

KvObject *select_select(KvObject *, KvObject *args) {
    KvObject *lists[3];
    KvObject *timeout = nullptr;
    if (!parse_tuple(args, "OOO|O", &lists[0], &lists[1], &lists[2], &timeout)) return nullptr;
    long seconds = 0, microseconds = 0;
    bool limited = false;
    if (timeout != nullptr && timeout != Kv_None) {
        double t;
        if (!parse_args_old(timeout, "d", &t)) {
            KvErr_Discard();
            KvErr_RaiseText(KvExc_TypeError, "timeout must be a float or None");
            return nullptr;
        }
        split_timeout(t, &seconds, &microseconds);
        limited = true;
    }
    for (KvObject *l : lists) {
        if (!KvList_Check(l)) {
            KvErr_RaiseText(KvExc_TypeError, "arguments 1-3 must be lists");
            return nullptr;
        }
    }
    Table tables[3];
    KvFdSet sets[3];
    for (int k = 0; k < 3; k++)
        if (!list_to_set(lists[k], &sets[k], &tables[k])) return nullptr;
    int n = kv_net_select(&sets[0], &sets[1], &sets[2], limited ? &seconds : nullptr,
                          limited ? &microseconds : nullptr);
    if (n < 0) return KvErr_FromOSError(select_error);
    if (n == 0) {
        kv::ObjRef empty(list_new(0));
        if (!empty) return nullptr;
        return Kv_BuildValue("(OOO)", empty.get(), empty.get(), empty.get());
    }
    kv::ObjRef ready[3];
    for (int k = 0; k < 3; k++) {
        ready[k].reset(set_to_list(tables[k], sets[k]));
        if (!ready[k]) return nullptr;
    }
    return Kv_BuildValue("(OOO)", ready[0].get(), ready[1].get(), ready[2].get());
}

KvMethodDef select_functions[] = {
    {"select", select_select, KV_METH_VARARGS,
     "select(rlist, wlist, xlist[, timeout]) -> (rlist, wlist, xlist)\n"
     "\n"
     "Wait until one or more file descriptors are ready for some kind of I/O.\n"
     "The first three arguments are lists of file descriptors to be waited for:\n"
     "rlist -- wait until ready for reading\n"
     "wlist -- wait until ready for writing\n"
     "xlist -- wait for an ``exceptional condition''\n"
     "If only one kind of condition is required, pass [] for the other lists.\n"
     "A file descriptor is either a socket or file object, or a small integer\n"
     "gotten from a fileno() method call on one of those.\n"
     "\n"
     "The optional 4th argument specifies a timeout in seconds; it may be\n"
     "a floating point number to specify fractions of seconds.  If it is absent\n"
     "or None, the call will never time out.\n"
     "\n"
     "The return value is a tuple of three lists corresponding to the first three\n"
     "arguments; each contains the subset of the corresponding file descriptors\n"
     "that are ready.\n"
     "\n"
     "*** IMPORTANT NOTICE ***\n"
     "On Windows, only sockets are supported; on Unix, all file descriptors."},
    {nullptr, nullptr, 0, nullptr},
};

const char select_module_doc[] =
    "This module supports asynchronous I/O on multiple file descriptors.\n"
    "\n"
    "*** IMPORTANT NOTICE ***\n"
    "On Windows, only sockets are supported; on Unix, all file descriptors.";

} // namespace

extern "C" void initselect(void) {
    KvObject *module =
        init_module("select", select_functions, select_module_doc, nullptr, KV_API_VERSION);
    if (module == nullptr) return;
    if (select_error == nullptr) {
        select_error = KvErr_NewException("select.error", nullptr, nullptr);
        if (select_error == nullptr) return;
    }
    (void)dict_set_item_string(module_get_dict(module), "error", select_error);
}
