/*
 * Tests the mapping from release numbers to Version as a table, then the scoped override and the
 * kernel version against the machine's own answers. The second test needs no particular configured
 * release, since it compares the version from before the override with the one after it.
 */
#include "base/win/windows_version.h"

#include <sys/utsname.h>

#include <gtest/gtest.h>

namespace base::win {

namespace {

TEST(WindowsVersionTest, MajorMinorBuildToVersion)
{
    // Each Windows 10 threshold is tried from both sides, such as 10585 and 10586, so an
    // off-by-one comparison fails. 5.7 and 6.9 check that unknown minors take the highest named
    // release of their major.
    struct
    {
        uint32_t major, minor, build;
        Version expected;
    } cases[] = {
        {4, 9, 0, VERSION_PRE_XP},          {5, 0, 2195, VERSION_PRE_XP},
        {5, 1, 2600, VERSION_XP},           {5, 2, 3790, VERSION_SERVER_2003},
        {5, 7, 0, VERSION_SERVER_2003},     {6, 0, 6000, VERSION_VISTA},
        {6, 1, 7601, VERSION_WIN7},         {6, 2, 9200, VERSION_WIN8},
        {6, 3, 9600, VERSION_WIN8_1},       {6, 9, 0, VERSION_WIN8_1},
        {10, 0, 10240, VERSION_WIN10},      {10, 0, 10585, VERSION_WIN10},
        {10, 0, 10586, VERSION_WIN10_1511}, {10, 0, 14392, VERSION_WIN10_1511},
        {10, 0, 14393, VERSION_WIN10_1607}, {10, 0, 15062, VERSION_WIN10_1607},
        {10, 0, 15063, VERSION_WIN10_1703}, {10, 0, 16298, VERSION_WIN10_1703},
        {10, 0, 16299, VERSION_WIN10_1709}, {10, 0, 17133, VERSION_WIN10_1709},
        {10, 0, 17134, VERSION_WIN10_1803}, {10, 0, 22631, VERSION_WIN10_1803},
        {7, 0, 0, VERSION_LATER},           {9, 9, 0, VERSION_LATER},
        {11, 0, 0, VERSION_LATER},
    };
    for (const auto& c : cases)
    {
        EXPECT_EQ(majorMinorBuildToVersion(c.major, c.minor, c.build), c.expected)
            << c.major << "." << c.minor << "." << c.build;
    }
    // The host's test for "later than Windows 7" is an ordered comparison.
    EXPECT_GT(VERSION_WIN8, VERSION_WIN7);
    EXPECT_GT(VERSION_LATER, VERSION_WIN10_1803);
}

TEST(WindowsVersionTest, OverrideAndBaseVersion)
{
    // Asked before the override, so the lasting record exists and can be compared afterwards.
    const Version configured = OSInfo::instance()->version();
    {
        ScopedOSInfoOverride win7(6, 1, 7601, OSInfo::X86_ARCHITECTURE);
        EXPECT_EQ(OSInfo::instance()->version(), VERSION_WIN7);
        EXPECT_EQ(OSInfo::instance()->buildNumber(), 7601u);
        EXPECT_EQ(OSInfo::instance()->architecture(), OSInfo::X86_ARCHITECTURE);
    }
    // The inner scope has ended, so the destructor has cleared the override.
    EXPECT_EQ(OSInfo::instance()->version(), configured);

    utsname name;
    ASSERT_EQ(::uname(&name), 0);
    const std::array<uint32_t, 4>& base = OSInfo::kernel32BaseVersion();
    // Zeros match what kernel32BaseVersion() leaves for numbers the release text lacks.
    uint32_t parts[4] = {};
    std::sscanf(name.release, "%u.%u.%u", &parts[0], &parts[1], &parts[2]);
    EXPECT_EQ(base[0], parts[0]) << name.release;
    EXPECT_EQ(base[1], parts[1]) << name.release;
    EXPECT_EQ(base[2], parts[2]) << name.release;
}

} // namespace

} // namespace base::win
