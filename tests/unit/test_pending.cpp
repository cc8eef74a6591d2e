/* The pending-call ring and the interrupt services: capacity and order of the
 * ring, failure and nesting while it runs, real signals delivered to the
 * catching routine, the pending-signal check, the interrupt test and the
 * signal module's table. */
#include <errno.h>
#include <signal.h>
#include <stdint.h>

#include <string>
#include <vector>

#include "kv_test_env.h"
#include "modules/signal.h"
#include "objects/ref.h"
#include "platform/signals.h"

using kv::ObjRef;
using kvtest::take_error;

namespace {

std::vector<int> order;

int record(void *arg) {
    order.push_back((int)(intptr_t)arg);
    return 0;
}

int fail(void *arg) {
    order.push_back((int)(intptr_t)arg);
    return -1;
}

int run_nested(void *arg) {
    order.push_back((int)(intptr_t)arg);
    /* The queue does not run inside one of its own calls. */
    EXPECT_EQ(KvEval_RunPendingCalls(), 0);
    order.push_back(-(int)(intptr_t)arg);
    return 0;
}

int add_another(void *arg) {
    order.push_back((int)(intptr_t)arg);
    EXPECT_EQ(KvEval_AddPendingCall(record, (void *)(intptr_t)((int)(intptr_t)arg + 100)), 0);
    return 0;
}

void *tag(int i) {
    return (void *)(intptr_t)i;
}

/* Empties the queue left by earlier tests in the same process. */
void drain() {
    while (KvEval_RunPendingCalls() != 0)
        KvErr_Discard();
    order.clear();
}

std::vector<int> range(int from, int to) {
    std::vector<int> v;
    for (int i = from; i < to; i++)
        v.push_back(i);
    return v;
}

TEST(PendingCalls, RingHoldsThirtyOneInOrder) {
    drain();
    /* Twice, so that the second round wraps around the end of the ring. */
    for (int round = 0; round < 2; round++) {
        SCOPED_TRACE("round " + std::to_string(round));
        for (int i = 0; i < KV_PENDING_CALLS_MAX - 1; i++)
            ASSERT_EQ(KvEval_AddPendingCall(record, tag(i)), 0) << i;
        EXPECT_EQ(KvEval_AddPendingCall(record, tag(99)), -1);
        EXPECT_NE(kv_pending_calls_flag, 0);
        EXPECT_EQ(KvEval_RunPendingCalls(), 0);
        EXPECT_EQ(order, range(0, KV_PENDING_CALLS_MAX - 1));
        EXPECT_EQ(kv_pending_calls_flag, 0);
        order.clear();
        /* An odd number moves the start of the next round. */
        EXPECT_EQ(KvEval_AddPendingCall(record, tag(7)), 0);
        EXPECT_EQ(KvEval_RunPendingCalls(), 0);
        EXPECT_EQ(order, std::vector<int>{7});
        order.clear();
    }
}

TEST(PendingCalls, EmptyQueueRunsNothing) {
    drain();
    EXPECT_EQ(KvEval_RunPendingCalls(), 0);
    EXPECT_TRUE(order.empty());
    EXPECT_EQ(kv_pending_calls_flag, 0);
}

TEST(PendingCalls, FailureStopsTheRunAndKeepsTheRest) {
    drain();
    ASSERT_EQ(KvEval_AddPendingCall(record, tag(1)), 0);
    ASSERT_EQ(KvEval_AddPendingCall(fail, tag(2)), 0);
    ASSERT_EQ(KvEval_AddPendingCall(record, tag(3)), 0);
    EXPECT_EQ(KvEval_RunPendingCalls(), -1);
    EXPECT_EQ(order, (std::vector<int>{1, 2}));
    /* The flag is set again so that the rest runs at the next check; the
     * failed call itself is not retried. */
    EXPECT_NE(kv_pending_calls_flag, 0);
    EXPECT_EQ(KvEval_RunPendingCalls(), 0);
    EXPECT_EQ(order, (std::vector<int>{1, 2, 3}));
    EXPECT_EQ(kv_pending_calls_flag, 0);
}

TEST(PendingCalls, NoNestingButAddsDuringARunAreRun) {
    drain();
    ASSERT_EQ(KvEval_AddPendingCall(run_nested, tag(1)), 0);
    ASSERT_EQ(KvEval_AddPendingCall(record, tag(2)), 0);
    ASSERT_EQ(KvEval_AddPendingCall(add_another, tag(3)), 0);
    EXPECT_EQ(KvEval_RunPendingCalls(), 0);
    /* The nested run returned at once (-1 follows 1 directly); the call
     * added by 3 ran in the same run. */
    EXPECT_EQ(order, (std::vector<int>{1, -1, 2, 3, 103}));
}

/* A callable object whose calls are recorded: each call stores its argument
 * tuple's first item (the signal number) and, when `fails` is set, returns
 * null as a failing handler does. */
struct Recorder {
    KvObject_HEAD std::vector<int> *numbers;
    std::vector<KvObject *> *frames;
    bool fails;
};

KvObject *recorder_call(KvObject *self, KvObject *args, KvObject *) {
    Recorder *r = (Recorder *)self;
    r->numbers->push_back(int_as_long(KV_TUPLE_ITEM(args, 0)));
    r->frames->push_back(KV_TUPLE_ITEM(args, 1));
    if (r->fails) {
        KvErr_RaiseText(KvExc_RuntimeError, "handler failed");
        return nullptr;
    }
    KV_INCREF(Kv_None);
    return Kv_None;
}

KvTypeObject RecorderType = {KV_TYPE_HEAD .name = "recorder", .basic_size = sizeof(Recorder),
                             .call = recorder_call};

std::vector<int> numbers;
std::vector<KvObject *> frames;
/* Static, because the handler table keeps them; never freed. */
Recorder handler = {1, &RecorderType, &numbers, &frames, false};
Recorder failing = {1, &RecorderType, &numbers, &frames, true};

void forget_calls() {
    numbers.clear();
    frames.clear();
}

TEST(InterruptServices, InterruptIsReportedOnceAndQueuesTheCheck) {
    drain();
    forget_calls();
    ObjRef previous(kv_signal_set_action(KV_SIGNAL_INT, (KvObject *)&handler));
    ASSERT_TRUE(previous) << take_error();

    EXPECT_EQ(interrupt_occurred(), 0);
    ASSERT_EQ(raise(SIGINT), 0);
    EXPECT_NE(kv_pending_calls_flag, 0);
    EXPECT_EQ(interrupt_occurred(), 1);
    EXPECT_EQ(interrupt_occurred(), 0);
    /* The interrupt was taken by the test, so the queued check finds
     * nothing to call. */
    EXPECT_EQ(KvEval_RunPendingCalls(), 0);
    EXPECT_TRUE(numbers.empty());

    ObjRef mine(kv_signal_get_action(KV_SIGNAL_INT));
    EXPECT_EQ(mine.get(), (KvObject *)&handler);
    ASSERT_EQ(kv_signal_set_default(KV_SIGNAL_INT), 0);
}

TEST(InterruptServices, ActionsAreCheckedAndRefused) {
    forget_calls();
    for (int number : {0, KV_SIGNAL_NUMBER_MAX + 1, -1}) {
        EXPECT_EQ(kv_signal_set_action(number, (KvObject *)&handler), nullptr);
        EXPECT_EQ(take_error(), "ValueError: signal number out of range");
        EXPECT_EQ(kv_signal_get_action(number), nullptr);
        EXPECT_EQ(take_error(), "ValueError: signal number out of range");
    }
    ObjRef five(int_from_long(5));
    EXPECT_EQ(kv_signal_set_action(KV_SIGNAL_TERM, five.get()), nullptr);
    EXPECT_EQ(
        take_error(),
        "TypeError: signal handler must be signal.SIG_IGN, signal.SIG_DFL, or a callable object");
    /* A number with no signal of that meaning on this host is refused by the
     * host, as an unknown signal is. */
    EXPECT_EQ(kv_signal_set_action(1, (KvObject *)&handler), nullptr);
    EXPECT_EQ(take_error().rfind("RuntimeError: (22, ", 0), 0u);
}

/* These run actions through the call machinery of the evaluation engine. */
TEST(InterruptServices, CheckCallsTheActionsInNumberOrder) {
    drain();
    forget_calls();
    ObjRef old_term(kv_signal_set_action(KV_SIGNAL_TERM, (KvObject *)&failing));
    ObjRef old_abrt(kv_signal_set_action(KV_SIGNAL_ABRT, (KvObject *)&handler));
    ASSERT_TRUE(old_term && old_abrt) << take_error();

    EXPECT_EQ(signal_check(), 0); /* nothing tripped */
    EXPECT_TRUE(numbers.empty());
    ASSERT_EQ(raise(SIGABRT), 0);
    ASSERT_EQ(raise(SIGTERM), 0);
    /* 15 comes first and fails: the check fails with its error and 22 stays
     * tripped. */
    EXPECT_EQ(signal_check(), -1);
    EXPECT_EQ(take_error(), "RuntimeError: handler failed");
    EXPECT_EQ(numbers, std::vector<int>{15});
    EXPECT_EQ(signal_check(), 0);
    EXPECT_EQ(numbers, (std::vector<int>{15, 22}));
    /* Outside any frame the handler receives None. */
    EXPECT_EQ(frames, (std::vector<KvObject *>{Kv_None, Kv_None}));
    EXPECT_EQ(signal_check(), 0);
    EXPECT_EQ(numbers.size(), 2u);

    /* The queued checks find the flags clear. */
    EXPECT_EQ(KvEval_RunPendingCalls(), 0);
    EXPECT_EQ(numbers.size(), 2u);
    ASSERT_EQ(kv_signal_set_default(KV_SIGNAL_TERM), 0);
    ASSERT_EQ(kv_signal_set_default(KV_SIGNAL_ABRT), 0);
    ObjRef a(kv_signal_set_action(KV_SIGNAL_TERM, old_term.get()));
    ObjRef b(kv_signal_set_action(KV_SIGNAL_ABRT, old_abrt.get()));
}

TEST(SignalModule, StartUpTableAndShutDown) {
    signals_init();
    ASSERT_EQ(take_error(), "");
    KvObject *modules = KvThreadState_Get()->interp->modules;
    KvObject *module = dict_get_item_string(modules, "signal");
    ASSERT_NE(module, nullptr);
    KvObject *dict = module_get_dict(module);
    struct {
        const char *name;
        int value;
    } constants[] = {{"SIG_DFL", 0}, {"SIG_IGN", 1},  {"NSIG", 23},
                     {"SIGINT", 2},  {"SIGILL", 4},   {"SIGABRT", 22},
                     {"SIGFPE", 8},  {"SIGSEGV", 11}, {"SIGTERM", 15}};
    for (const auto &c : constants) {
        SCOPED_TRACE(c.name);
        KvObject *v = dict_get_item_string(dict, c.name);
        ASSERT_NE(v, nullptr);
        ASSERT_TRUE(KvInt_Check(v));
        EXPECT_EQ(int_as_long(v), c.value);
    }
    for (const char *name : {"signal", "getsignal", "default_int_handler", "__doc__"})
        EXPECT_NE(dict_get_item_string(dict, name), nullptr) << name;

    /* After start-up SIGINT is caught by the default interrupt handler. */
    ObjRef action(kv_signal_get_action(KV_SIGNAL_INT));
    EXPECT_EQ(action.get(), dict_get_item_string(dict, "default_int_handler"));
    KvSignalDisposition disposition;
    ASSERT_EQ(kv_signal_disposition(KV_SIGNAL_INT, &disposition), 0);
    EXPECT_EQ(disposition, KV_SIGNAL_HANDLED);
    /* A number that means nothing here reads as an unknown handler. */
    ObjRef unknown(kv_signal_get_action(3));
    EXPECT_EQ(unknown.get(), Kv_None);

    /* SIG_IGN and SIG_DFL are recognised by identity and installed. */
    KvObject *ignore = dict_get_item_string(dict, "SIG_IGN");
    ObjRef old(kv_signal_set_action(KV_SIGNAL_TERM, ignore));
    ASSERT_TRUE(old) << take_error();
    ASSERT_EQ(kv_signal_disposition(KV_SIGNAL_TERM, &disposition), 0);
    EXPECT_EQ(disposition, KV_SIGNAL_IGNORED);
    ObjRef ignored(kv_signal_set_action(KV_SIGNAL_TERM, old.get()));
    EXPECT_EQ(ignored.get(), ignore);

    signals_fini();
    ASSERT_EQ(kv_signal_disposition(KV_SIGNAL_INT, &disposition), 0);
    EXPECT_EQ(disposition, KV_SIGNAL_DEFAULT);
    ObjRef cleared(kv_signal_get_action(KV_SIGNAL_INT));
    EXPECT_EQ(cleared.get(), Kv_None);
}

TEST(SignalLayer, MapsTheModuleNumbersToThisHost) {
    struct {
        int number;
        int host;
    } rows[] = {{2, SIGINT}, {4, SIGILL}, {8, SIGFPE}, {11, SIGSEGV}, {15, SIGTERM}, {22, SIGABRT}};
    for (const auto &r : rows) {
        EXPECT_EQ(kv_host_signal(r.number), r.host) << r.number;
        EXPECT_EQ(kv_module_signal(r.host), r.number) << r.number;
    }
    int mapped = 0;
    for (int n = -1; n <= KV_SIGNAL_NUMBER_MAX + 1; n++)
        mapped += kv_host_signal(n) != 0;
    EXPECT_EQ(mapped, 6);
    /* SIGABRT is 6 here; module number 6 has no meaning. */
    EXPECT_EQ(kv_host_signal(6), 0);
    EXPECT_EQ(kv_module_signal(SIGUSR1), 0);
    KvSignalDisposition d;
    errno = 0;
    EXPECT_EQ(kv_signal_disposition(1, &d), -1);
    EXPECT_EQ(errno, EINVAL);
}

} // namespace
