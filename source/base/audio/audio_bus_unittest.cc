/*
 * Checks the bus from its memory layout to its fatal checks. The conversion tests fill two
 * channels with different data, so a wrong stride or offset shows up as a sample from the
 * neighbour. The death tests match the text of the failed condition, so renaming a variable inside
 * one of those checks in the bus breaks them.
 */
#include "base/audio/audio_bus.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

namespace base {
namespace {

TEST(AudioBusTest, CreateLaysChannelsOutAlignedOnPaddedFrames)
{
    std::unique_ptr<AudioBus> bus = AudioBus::Create(3, 10);
    ASSERT_EQ(bus->channels(), 3);
    EXPECT_EQ(bus->frames(), 10);
    // 10 frames pad to 12 per channel.
    EXPECT_EQ(bus->channel(1) - bus->channel(0), 12);
    // Channels follow each other without a gap: 2 * 12 floats. As 12 floats take 48 bytes, each
    // start stays a multiple of 16.
    EXPECT_EQ(bus->channel(2) - bus->channel(0), 24);
    for (int channel = 0; channel < 3; ++channel)
        EXPECT_EQ(reinterpret_cast<uintptr_t>(bus->channel(channel)) % 16, 0u);
}

TEST(AudioBusTest, InterleavingConvertsEachSampleAndKeepsChannelsApart)
{
    struct Case
    {
        int16_t sample;
        float value;
    };
    // Both scales are covered: -16384 / 32768 is exactly -0.5, while 16384 / 32767 lies slightly
    // above 0.5.
    const Case reads[] = {
        {0, 0.0f},
        {32767, 1.0f},
        {-32768, -1.0f},
        {-16384, -0.5f},
        {16384, 16384 / 32767.0f},
        {-1, -1 / 32768.0f},
    };
    const int frames = static_cast<int>(std::size(reads));

    // Channel 1 carries the negated samples of channel 0 (with -32768 kept as 32767).
    std::vector<int16_t> interleaved;
    for (const Case& c : reads)
    {
        interleaved.push_back(c.sample);
        // -32768 is handled apart because its negation, 32768, does not fit int16_t.
        interleaved.push_back(c.sample == INT16_MIN ? INT16_MAX : static_cast<int16_t>(-c.sample));
    }

    std::unique_ptr<AudioBus> bus = AudioBus::Create(2, frames);
    bus->ReadInterleavedS16(interleaved.data(), frames);
    for (int i = 0; i < frames; ++i)
    {
        EXPECT_FLOAT_EQ(bus->channel(0)[i], reads[i].value) << reads[i].sample;
        const int16_t other = interleaved[static_cast<size_t>(i) * 2 + 1];
        EXPECT_FLOAT_EQ(bus->channel(1)[i], other < 0 ? other / 32768.0f : other / 32767.0f);
    }

    struct WriteCase
    {
        float value;
        int16_t sample;
    };
    // Covers truncation and clipping: 0.5 * 32767 = 16383.5 gives 16383, -1e-6 * 32768 is about
    // -0.03 and gives 0, and 1.5 ends at 32767.
    const WriteCase writes[] = {
        {0.5f, 16383}, {-0.5f, -16384}, {1.5f, 32767}, {-1.0f, -32768},
        {1.0f, 32767}, {-1.5f, -32768}, {0.0f, 0},     {-1e-6f, 0},
    };
    const int write_frames = static_cast<int>(std::size(writes));
    std::unique_ptr<AudioBus> out = AudioBus::Create(2, write_frames);
    for (int i = 0; i < write_frames; ++i)
    {
        out->channel(0)[i] = writes[i].value;
        // A constant that must come back as 8191 in every frame (0.25 * 32767 = 8191.75,
        // truncated), whatever channel 0 holds.
        out->channel(1)[i] = 0.25f;
    }
    std::vector<int16_t> written(static_cast<size_t>(write_frames) * 2);
    out->WriteInterleavedS16(write_frames, written.data());
    for (int i = 0; i < write_frames; ++i)
    {
        EXPECT_EQ(written[static_cast<size_t>(i) * 2], writes[i].sample) << writes[i].value;
        EXPECT_EQ(written[static_cast<size_t>(i) * 2 + 1], 8191);
    }
}

TEST(AudioBusTest, ZeroRangeClearsOnlyItsFrames)
{
    std::unique_ptr<AudioBus> bus = AudioBus::Create(2, 10);
    for (int channel = 0; channel < 2; ++channel)
    {
        for (int i = 0; i < 10; ++i)
            bus->channel(channel)[i] = 1.0f;
    }

    // An empty range at the very end is valid and must clear nothing; the loop below would show
    // it.
    bus->ZeroRange(10, 0);
    // Clears frames 2, 3 and 4.
    bus->ZeroRange(2, 3);
    for (int channel = 0; channel < 2; ++channel)
    {
        for (int i = 0; i < 10; ++i)
            EXPECT_EQ(bus->channel(channel)[i], i >= 2 && i < 5 ? 0.0f : 1.0f) << i;
    }
}

TEST(AudioBusTest, WrapperTakesChannelPointersFromOutside)
{
    // The bus only points at these arrays, so they have to outlive its use.
    std::vector<float> left(8, 0.5f);
    std::vector<float> right(8, -0.5f);
    AudioBus bus(2);
    EXPECT_EQ(bus.frames(), 0);
    EXPECT_EQ(bus.channel(0), nullptr);
    // Needed before the write below: with 0 frames the range check would end the process.
    bus.set_frames(8);
    bus.SetChannelData(0, left.data());
    bus.SetChannelData(1, right.data());

    std::vector<int16_t> written(16);
    bus.WriteInterleavedS16(8, written.data());
    EXPECT_EQ(written[0], 16383);
    EXPECT_EQ(written[1], -16384);
}

TEST(AudioBusDeathTest, BrokenInvariantsEndTheProcess)
{
    // This style runs the test binary again for each death test instead of carrying on in a plain
    // fork, which matters when other threads exist.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    float sample = 0;

    // A bus from Create owns its storage, so its channel pointers cannot be replaced.
    EXPECT_DEATH(AudioBus::Create(2, 4)->SetChannelData(0, &sample),
                 "Check failed: can_set_channel_data_\\. ");
    EXPECT_DEATH(AudioBus::Create(33, 1),
                 "Check failed: channels <= kMaxChannels \\(33 vs\\. 32\\)");
    // Index 2 is the first one past the end of a two-channel wrapper.
    EXPECT_DEATH(AudioBus(2).SetChannelData(2, &sample),
                 "Check failed: static_cast<size_t>\\(channel\\) < channel_data_\\.size\\(\\) "
                 "\\(2 vs\\. 2\\)");
    // Starts inside the bus but ends outside it: 8 + 3 = 11 of 10 frames.
    EXPECT_DEATH(AudioBus::Create(1, 10)->ZeroRange(8, 3),
                 "Check failed: sum <= total_frames \\(11 vs\\. 10\\)");
}

} // namespace
} // namespace base
