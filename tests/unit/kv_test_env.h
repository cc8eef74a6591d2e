/* Shared helpers for the unit tests: the runtime is brought up once for the
 * whole test program (see kv_test_env.cpp). */
#ifndef KAVRA_TESTS_KV_TEST_ENV_H
#define KAVRA_TESTS_KV_TEST_ENV_H

#include <functional>
#include <string>

#include <gtest/gtest.h>

#include "kavra/kavra.h"

namespace kvtest {

/* The repr of an object as text ("<error>" when repr fails). */
std::string repr(KvObject *o);
/* The text of a string object. */
std::string text(KvObject *s);
/* The pending error as "Name: message" (or "Name" without a value), then
 * cleared; "" when no error is pending. */
std::string take_error();
/* A new string object (owned by the caller). */
KvObject *str(const char *s);

/* Calls call with its first, second, ... allocation failing until a run
 * fails none (at most limit runs): each run must give a result whose repr
 * is expected, or fail with MemoryError.  The caller traces which call it
 * is.  Only in builds with the allocation hook. */
void expect_result_or_memory_error(const std::function<KvObject *()> &call,
                                   const std::string &expected, long limit);

/* expect_result_or_memory_error for a call of the named function of a
 * module with the arguments that make_args builds, against the result of
 * a call without failures. */
void expect_module_call_survives(KvObject *module, const char *function,
                                 const std::function<KvObject *()> &make_args, long limit);

/* A fixture whose tests each run in an interpreter of their own, with
 * __builtin__ and sys created as start-up creates them (no import system,
 * no "site"); the shared runtime is current again after each test. */
class OwnRuntime : public ::testing::Test {
  protected:
    KvInterpreterState *interp = nullptr;
    KvThreadState *saved = nullptr;

    void SetUp() override;
    void TearDown() override;
};

} // namespace kvtest

#endif
