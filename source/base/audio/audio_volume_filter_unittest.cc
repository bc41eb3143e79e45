#include "base/audio/audio_volume_filter.h"

#include <gtest/gtest.h>

#include <vector>

namespace base {
namespace {

class FixedLevelFilter : public AudioVolumeFilter
{
public:
    float audioLevel() override { return level; }

    float level = 1.0f;
};

TEST(AudioVolumeFilterTest, SilencePassesForOneSecondThenWaitsForSound)
{
    // 100 samples per second in 2 channels: the limit is 200 samples.
    FixedLevelFilter filter;
    filter.initialize(2, 100);
    std::vector<int16_t> silent(20, 0);
    silent[3] = 2;
    silent[4] = -2;

    // Ten blocks of 20 samples reach the limit and pass; the next one is over it.
    for (int block = 0; block < 10; ++block)
        EXPECT_TRUE(filter.apply(silent.data(), 10)) << block;
    EXPECT_FALSE(filter.apply(silent.data(), 10));
    EXPECT_FALSE(filter.apply(silent.data(), 10));

    // One sample of 3 is sound: it passes and the count starts again.
    std::vector<int16_t> sound = silent;
    sound[7] = -3;
    EXPECT_TRUE(filter.apply(sound.data(), 10));
    for (int block = 0; block < 10; ++block)
        EXPECT_TRUE(filter.apply(silent.data(), 10)) << block;
    EXPECT_FALSE(filter.apply(silent.data(), 10));

    // A new stream counts from zero.
    filter.initialize(2, 100);
    EXPECT_TRUE(filter.apply(silent.data(), 10));

    EXPECT_FALSE(filter.apply(sound.data(), 0));
}

TEST(AudioVolumeFilterTest, LevelScalesInFixedPoint)
{
    struct Case
    {
        float level;
        bool passes;
        std::vector<int16_t> expected;
    };
    const std::vector<int16_t> input = {1001, -1001, 32767, -32768, 3, -3};
    const Case cases[] = {
        {1.0f, true, input},
        // Factor 32768: an arithmetic shift rounds toward minus infinity.
        {0.5f, true, {500, -501, 16383, -16384, 1, -2}},
        {0.25f, true, {250, -251, 8191, -8192, 0, -1}},
        {0.0f, false, input},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.level);
        FixedLevelFilter filter;
        filter.initialize(2, 48000);
        filter.level = c.level;
        std::vector<int16_t> samples = input;
        EXPECT_EQ(filter.apply(samples.data(), 3), c.passes);
        EXPECT_EQ(samples, c.expected);
    }
}

} // namespace
} // namespace base
