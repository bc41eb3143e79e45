#include "base/audio/audio_encoder_opus.h"

#include <gtest/gtest.h>

#include <vector>

#include "base/audio/test/audio_test_util.h"
#include "proto/desktop.pb.h"

namespace base {
namespace {

using test::makeRawPacket;
using test::makeTone;

using test::kToneAmplitude;
using test::kToneFrequency;
constexpr int kOpusFrameSamples = 960;

// Feeds consecutive stretches of one steady tone; answers the number of Opus frames each call
// produced (0 when encode answered false).
class ToneFeeder
{
public:
    ToneFeeder(AudioEncoderOpus* encoder, int sample_rate, int channels)
        : encoder_(encoder), sample_rate_(sample_rate), channels_(channels)
    {}

    int feed(int frames)
    {
        const std::vector<int16_t> samples =
            makeTone(sample_rate_, channels_, kToneFrequency, kToneAmplitude, frames, position_);
        position_ += frames;
        proto::AudioPacket output;
        const bool result = encoder_->encode(
            makeRawPacket(sample_rate_, channels_, samples.data(), frames), &output);
        EXPECT_EQ(result, output.data_size() > 0);
        if (result)
        {
            EXPECT_EQ(output.encoding(), proto::AUDIO_ENCODING_OPUS);
            EXPECT_EQ(output.sampling_rate(), proto::AudioPacket::SAMPLING_RATE_48000);
            EXPECT_EQ(output.channels(), channels_);
            EXPECT_EQ(output.bytes_per_sample(), proto::AudioPacket::BYTES_PER_SAMPLE_INVALID);
            encoded_.push_back(output);
        }
        return output.data_size();
    }

    const std::vector<proto::AudioPacket>& encoded() const { return encoded_; }

private:
    AudioEncoderOpus* encoder_;
    const int sample_rate_;
    const int channels_;
    int64_t position_ = 0;
    std::vector<proto::AudioPacket> encoded_;
};

TEST(AudioEncoderOpusTest, FramesAreCutAcrossPacketBoundaries)
{
    struct Step
    {
        int frames;
        int opus_frames;
    };
    struct Case
    {
        int sample_rate;
        std::vector<Step> steps;
    };
    const Case cases[] = {
        // 960 frames per Opus frame; what a packet leaves over waits for the next one.
        {48000, {{480, 0}, {480, 1}, {2000, 2}, {880, 1}, {959, 0}, {1, 1}}},
        // 882 frames per 20 ms, and the resampler reads 512 frames ahead: the first frame needs
        // 1394 frames.
        {44100, {{1393, 0}, {1, 1}}},
        // 1920 frames per 20 ms plus the read-ahead.
        {96000, {{2431, 0}, {1, 1}}},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.sample_rate);
        AudioEncoderOpus encoder;
        ToneFeeder feeder(&encoder, c.sample_rate, 2);
        for (const Step& step : c.steps)
            EXPECT_EQ(feeder.feed(step.frames), step.opus_frames) << step.frames << " frames";
    }
}

TEST(AudioEncoderOpusTest, EveryAcceptedRateDecodesBackToTheTone)
{
    struct Case
    {
        int sample_rate;
        int channels;
    };
    const Case cases[] = {{44100, 2}, {48000, 2}, {96000, 1}, {192000, 2}};
    constexpr int kSeconds = 1;
    for (const Case& c : cases)
    {
        SCOPED_TRACE(testing::Message() << c.sample_rate << " Hz, " << c.channels << " channels");
        AudioEncoderOpus encoder;
        EXPECT_EQ(encoder.bitrate(), 65536);
        ToneFeeder feeder(&encoder, c.sample_rate, c.channels);
        // Packets of 10 ms, as the capturer sends them.
        const int packet_frames = c.sample_rate / 100;
        int opus_frames = 0;
        for (int i = 0; i < kSeconds * 100; ++i)
            opus_frames += feeder.feed(packet_frames);

        // 50 frames per second, less the read-ahead still waiting.
        EXPECT_GE(opus_frames, kSeconds * 50 - 2);
        EXPECT_LE(opus_frames, kSeconds * 50);

        const std::optional<std::vector<int16_t>> pcm =
            test::decodeOpus(feeder.encoded(), c.channels);
        ASSERT_TRUE(pcm);
        ASSERT_EQ(pcm->size(), static_cast<size_t>(opus_frames) * kOpusFrameSamples *
                                   static_cast<size_t>(c.channels));
        for (int channel = 0; channel < c.channels; ++channel)
        {
            std::vector<double> decoded = test::channelOf(*pcm, c.channels, channel);
            // Past the codec's and the resampler's start-up.
            decoded.erase(decoded.begin(), decoded.begin() + 4800);
            EXPECT_NEAR(test::estimateFrequency(decoded, 48000), kToneFrequency, 1.0);
            EXPECT_NEAR(test::peak(decoded), kToneAmplitude * 32767, 0.1 * kToneAmplitude * 32767);
        }
    }
}

TEST(AudioEncoderOpusTest, UnsupportedParametersAreRefusedUntilTheyChange)
{
    struct Case
    {
        int sample_rate;
        int channels;
    };
    // A 5.1 device, a rate the capturer never gives, three channels, no rate at all.
    const Case refused[] = {{48000, 6}, {22050, 2}, {44100, 3}, {0, 2}};
    AudioEncoderOpus encoder;
    for (const Case& c : refused)
    {
        SCOPED_TRACE(testing::Message() << c.sample_rate << " Hz, " << c.channels << " channels");
        ToneFeeder feeder(&encoder, c.sample_rate == 0 ? 48000 : c.sample_rate, c.channels);
        const std::vector<int16_t> samples = makeTone(48000, c.channels, 1000, 0.5, 2000);
        proto::AudioPacket output;
        for (int attempt = 0; attempt < 2; ++attempt)
        {
            EXPECT_FALSE(encoder.encode(
                makeRawPacket(c.sample_rate, c.channels, samples.data(), 2000), &output));
            EXPECT_EQ(output.data_size(), 0);
        }

        // Back to a supported stream: a fresh encoder state that encodes again.
        ToneFeeder supported(&encoder, 48000, 2);
        EXPECT_EQ(supported.feed(960), 1);
    }
}

TEST(AudioEncoderOpusTest, PacketWithoutDataIsRefusedAndLeavesTheStreamAlone)
{
    AudioEncoderOpus encoder;
    ToneFeeder feeder(&encoder, 48000, 2);
    EXPECT_EQ(feeder.feed(480), 0);

    // Other parameters too: the packet must not even re-initialise the encoder.
    proto::AudioPacket empty;
    empty.set_encoding(proto::AUDIO_ENCODING_RAW);
    empty.set_sampling_rate(proto::AudioPacket::SAMPLING_RATE_44100);
    empty.set_channels(proto::AudioPacket::CHANNELS_MONO);
    proto::AudioPacket output;
    EXPECT_FALSE(encoder.encode(empty, &output));
    EXPECT_EQ(output.data_size(), 0);

    // The 480 frames waiting from before complete the next frame.
    EXPECT_EQ(feeder.feed(480), 1);
}

} // namespace
} // namespace base
