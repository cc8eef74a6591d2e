#include "kv_test_env.h"
TEST(Skeleton, RuntimeUp) { EXPECT_NE(kv_current_tstate, nullptr); }
