/*
 * Checks how many components are printed, with counts below, at and beyond the size, and that the
 * largest 32-bit component keeps its value.
 */
#include "base/version.h"

#include <gtest/gtest.h>

namespace base {

TEST(VersionTest, ToStringTakesTheFirstComponents)
{
    const Version version{10, 0, 19045, 3803};
    EXPECT_EQ(version.toString(), "10.0.19045.3803");
    EXPECT_EQ(version.toString(2), "10.0");
    EXPECT_EQ(version.toString(9), "10.0.19045.3803");
    EXPECT_EQ(version.toString(0), "");
    EXPECT_EQ(Version().toString(), "");
    EXPECT_EQ(Version{4294967295u}.toString(), "4294967295");
}

} // namespace base
