/*
 * Converts by moving whole seconds between the two epochs; the way back checks ranges before it
 * adds or multiplies.
 */
#include "common/file_time.h"

#include <limits>

namespace common {

namespace {

constexpr uint64_t kFileTimeUnitsPerSecond = 10'000'000;
constexpr uint32_t kNanosecondsPerFileTimeUnit = 100;
constexpr uint32_t kNanosecondsPerSecond = 1'000'000'000;
// Seconds from 1601-01-01 to 1970-01-01.
constexpr int64_t kUnixEpochInFileTimeSeconds = 11'644'473'600;

} // namespace

int64_t fileTimeToUnixTime(uint64_t file_time)
{
    // The cast cannot overflow: the largest file time is 1844674407370 whole seconds.
    return static_cast<int64_t>(file_time / kFileTimeUnitsPerSecond) - kUnixEpochInFileTimeSeconds;
}

std::optional<uint64_t> unixTimeToFileTime(int64_t seconds, uint32_t nanoseconds)
{
    if (nanoseconds >= kNanosecondsPerSecond)
        return std::nullopt;
    if (seconds < -kUnixEpochInFileTimeSeconds ||
        seconds > std::numeric_limits<int64_t>::max() - kUnixEpochInFileTimeSeconds)
    {
        return std::nullopt;
    }

    const auto since_1601 = static_cast<uint64_t>(seconds + kUnixEpochInFileTimeSeconds);
    const uint64_t fraction = nanoseconds / kNanosecondsPerFileTimeUnit;
    // Dividing the limit avoids a product that could wrap. At 1844674407370 seconds a fraction of
    // 9551615 units still fits, and 9551616 is refused.
    if (since_1601 > (std::numeric_limits<uint64_t>::max() - fraction) / kFileTimeUnitsPerSecond)
        return std::nullopt;
    return since_1601 * kFileTimeUnitsPerSecond + fraction;
}

} // namespace common
