/* The time module's sleep under an interrupt: a script cannot deliver one
 * to itself, so the test sends SIGINT from a second thread while the main
 * thread sleeps. */
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "kv_test_env.h"
#include "modules/signal.h"
#include "objects/ref.h"
#include "platform/signals.h"

using kv::ObjRef;
using kvtest::take_error;

namespace {

KvObject *module_function(const char *module, const char *name) {
    ObjRef m(KvImport_ImportByName(module));
    if (!m) return nullptr;
    return dict_get_item_string(module_get_dict(m.get()), name);
}

/* Calls time.sleep(seconds) and returns how long it took; the result or
 * error is left in *result / the error indicator. */
double timed_sleep(double seconds, ObjRef *result) {
    KvObject *sleep = module_function("time", "sleep");
    EXPECT_NE(sleep, nullptr) << take_error();
    ObjRef args(Kv_BuildValue("(d)", seconds));
    auto start = std::chrono::steady_clock::now();
    result->reset(KvEval_CallObject(sleep, args.get()));
    std::chrono::duration<double> taken = std::chrono::steady_clock::now() - start;
    return taken.count();
}

} // namespace

TEST(TimeModule, InterruptEndsSleepWithKeyboardInterrupt) {
    KvObject *handler = module_function("signal", "default_int_handler");
    ASSERT_NE(handler, nullptr) << take_error();
    ObjRef previous(kv_signal_set_action(KV_SIGNAL_INT, handler));
    ASSERT_TRUE(previous) << take_error();

    std::thread sender([] {
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        kill(getpid(), SIGINT);
    });
    ObjRef result;
    double taken = timed_sleep(60.0, &result);
    sender.join();
    EXPECT_FALSE(result);
    EXPECT_EQ(take_error(), "KeyboardInterrupt");
    EXPECT_LT(taken, 30.0);

    /* An interrupt that arrived before the call ends it at the first poll. */
    ASSERT_EQ(raise(SIGINT), 0);
    taken = timed_sleep(60.0, &result);
    EXPECT_FALSE(result);
    EXPECT_EQ(take_error(), "KeyboardInterrupt");
    EXPECT_LT(taken, 30.0);

    /* Without an interrupt a short sleep runs to its end and gives None. */
    taken = timed_sleep(0.05, &result);
    EXPECT_EQ(result.get(), Kv_None) << take_error();
    EXPECT_GE(taken, 0.04);

    if (previous.get() != Kv_None) {
        ObjRef restored(kv_signal_set_action(KV_SIGNAL_INT, previous.get()));
        EXPECT_TRUE(restored) << take_error();
    }
}
