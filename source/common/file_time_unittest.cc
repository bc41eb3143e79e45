/*
 * Checks both conversions against tables of worked values, including the last value accepted and
 * the first one refused at the ends of the range.
 */
#include "common/file_time.h"

#include <limits>

#include <gtest/gtest.h>

namespace common {
namespace {

TEST(FileTimeTest, FileTimeToUnixTime)
{
    // For example, 133000000000000000 is 13300000000 seconds since 1601; less 11644473600 that
    // leaves 1655526400.
    const struct
    {
        uint64_t file_time;
        int64_t unix_time;
    } cases[] = {
        {116444736000000000ULL, 0},
        {116444736009999999ULL, 0}, // rounded down to the second
        {116444736010000000ULL, 1},
        {133000000000000000ULL, 1655526400},
        {0, -11644473600},
        {std::numeric_limits<uint64_t>::max(), 1844674407370 - 11644473600},
    };

    for (const auto& c : cases)
        EXPECT_EQ(fileTimeToUnixTime(c.file_time), c.unix_time) << c.file_time;
}

TEST(FileTimeTest, UnixTimeToFileTime)
{
    // Adding the epoch offset to this value would overflow int64_t, so it must be refused before
    // the sum.
    constexpr int64_t kMaxSeconds = std::numeric_limits<int64_t>::max();
    // 999999999 ns holds 9999999 whole units, the rest being dropped, hence the ending 19999999
    // for second 1.
    const struct
    {
        int64_t seconds;
        uint32_t nanoseconds;
        std::optional<uint64_t> file_time;
    } cases[] = {
        {0, 0, 116444736000000000ULL},
        {1655526400, 0, 133000000000000000ULL},
        {1, 999999999, 116444736019999999ULL},
        {-11644473600, 0, 0},
        {-11644473601, 0, std::nullopt}, // before 1601
        {0, 1000000000, std::nullopt},   // not a fraction of a second
        {1844674407370 - 11644473600, 0, 18446744073700000000ULL},
        {1844674407371 - 11644473600, 0, std::nullopt}, // beyond 64 bits
        {kMaxSeconds, 0, std::nullopt},
    };

    for (const auto& c : cases)
        EXPECT_EQ(unixTimeToFileTime(c.seconds, c.nanoseconds), c.file_time) << c.seconds;
}

} // namespace
} // namespace common
