/* Shared helpers for the unit tests: the runtime is brought up once for the
 * whole test program (see kv_test_env.cpp). */
#ifndef KAVRA_TESTS_KV_TEST_ENV_H
#define KAVRA_TESTS_KV_TEST_ENV_H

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

} // namespace kvtest

#endif
