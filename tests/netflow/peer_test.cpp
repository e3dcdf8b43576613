// placeholder, filled below
#include <gtest/gtest.h>
TEST(NetflowPeerTest, Placeholder) { GTEST_SKIP() << "pending"; }
