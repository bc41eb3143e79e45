#include "host/shared/capture_pacing.h"

#include <gtest/gtest.h>

namespace host {
namespace {

using std::chrono::milliseconds;

TEST(CapturePacingTest, WaitsForTheRestOfTheInterval)
{
    const struct
    {
        int interval, elapsed, delay;
    } cases[] = {
        {40, 15, 25}, {40, 60, 0}, {40, 40, 0},    {40, 0, 40}, {40, -5, 40}, // the clock went back
        {0, 0, 0},    {0, 100, 0}, {1000, 999, 1},
    };

    for (const auto& c : cases)
    {
        EXPECT_EQ(nextCaptureDelay(milliseconds(c.interval), milliseconds(c.elapsed)),
                  milliseconds(c.delay))
            << c.interval << " after " << c.elapsed;
    }
}

} // namespace
} // namespace host
