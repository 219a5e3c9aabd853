// The records that cross process boundaries keep the device's exact sizes on every target.
#include <cstddef>

#include <gtest/gtest.h>

#include "pub.h"

TEST(Layout, RecordsHaveTheDeviceSizes)
{
    EXPECT_EQ(4u, sizeof(long));
    EXPECT_EQ(4u, sizeof(void *));
    EXPECT_EQ(8192u, sizeof(PubMsg));
    EXPECT_EQ(8188u, sizeof(PubMsg) - offsetof(PubMsg, msgClass));
    EXPECT_EQ(264u, sizeof(PubDebugMsg) - offsetof(PubDebugMsg, mask));
    EXPECT_EQ(24u, sizeof(pthread_mutex_t));
}
