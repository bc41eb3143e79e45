#include "base/steady_time.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>

namespace base {
namespace {

constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
constexpr int64_t kMin = std::numeric_limits<int64_t>::min();

// Times of another machine may be anything: a difference that does not fit in 64 bits is shown
// as not known, never as a wrapped figure.
TEST(SteadyTimeTest, DurationText)
{
    const struct
    {
        int64_t from;
        int64_t to;
        const char* expected;
    } kCases[] = {
        {1000, 13340, "12.34"},
        {13340, 1000, "-12.34"},
        {0, 5000, "-"},
        {5000, 0, "-"},
        {kMax - 2500, kMax, "2.50"},
        {kMin + 2500, kMin, "-2.50"},
        {kMin, 1, "-"},
        {-1, kMax, "-"},
        {kMax, -2, "-"},
        {1, kMin, "-"},
    };
    for (const auto& c : kCases)
    {
        SCOPED_TRACE(testing::Message() << c.from << " -> " << c.to);
        EXPECT_EQ(durationText(c.from, c.to), c.expected);
    }
}

} // namespace
} // namespace base
