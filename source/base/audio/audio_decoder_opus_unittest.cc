/*
 * Runs real encoder output back through the Opus decoder and checks the PCM that comes out. One
 * test decodes a continuous tone and measures its frequency and level, at the encoder's native
 * rate and at a resampled one. Another passes hand-assembled good and bad packets through a single
 * decoder, so each step starts from the state the step before left behind. Expected sizes are
 * computed as sample frames times channels times two bytes.
 */
#include "base/audio/audio_decoder_opus.h"

#include "base/audio/audio_encoder_opus.h"
#include "base/audio/test/audio_test_util.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace base {
namespace {

using test::kToneFrequency;
// Counted per channel at the decoder's 48000 Hz: 48000 / 50 = 960. One decoded stereo frame is
// therefore 960 * 2 * 2 = 3840 bytes.
constexpr int kFramesPer20Ms = 960;

// Opus packets of a steady tone from the host's encoder: |packets| packets of 20 ms each at
// |sample_rate| with |channels|.
std::vector<proto::AudioPacket> encodeTone(int sample_rate, int channels, int packets)
{
    // One encoder serves the whole stream, because samples that do not fill an Opus frame wait
    // inside it for the next call.
    AudioEncoderOpus encoder;
    std::vector<proto::AudioPacket> encoded;
    const int frames = sample_rate / 50;
    for (int i = 0; i < packets; ++i)
    {
        // The start position i * frames continues the tone where the previous packet ended.
        // Restarting at 0 could put a phase jump at packet borders and disturb the frequency
        // estimate.
        const std::vector<int16_t> samples = test::makeTone(
            sample_rate, channels, kToneFrequency, 0.5, frames, static_cast<int64_t>(i) * frames);
        proto::AudioPacket output;
        if (encoder.encode(test::makeRawPacket(sample_rate, channels, samples.data(), frames),
                           &output))
            encoded.push_back(output);
    }
    return encoded;
}

std::vector<int16_t> samplesOf(const proto::AudioPacket& packet)
{
    // The size is in bytes and a sample takes two, so 3840 bytes become 1920 interleaved samples.
    std::vector<int16_t> samples(packet.data(0).size() / 2);
    std::memcpy(samples.data(), packet.data(0).data(), samples.size() * 2);
    return samples;
}

// The host's tone comes back at its frequency, in one PCM packet per Opus packet.
TEST(AudioDecoderOpusTest, ToneRoundTrip)
{
    for (int channels : {2, 1})
    {
        for (int sample_rate : {48000, 44100})
        {
            SCOPED_TRACE(std::to_string(channels) + " channels at " + std::to_string(sample_rate));
            const std::vector<proto::AudioPacket> encoded = encodeTone(sample_rate, channels, 40);
            // At 44100 Hz a packet holds 882 frames but the encoder wants 882 + 512 = 1394 before
            // its first output, so fewer than 40 packets come back. The bound still leaves enough
            // sound to measure.
            ASSERT_GT(encoded.size(), 20u) << "the encoder withheld most packets";

            std::unique_ptr<AudioDecoder> decoder =
                AudioDecoder::create(proto::AUDIO_ENCODING_OPUS);
            ASSERT_TRUE(decoder);
            std::vector<int16_t> pcm;
            for (const proto::AudioPacket& packet : encoded)
            {
                std::unique_ptr<proto::AudioPacket> decoded = decoder->decode(packet);
                ASSERT_TRUE(decoded);
                EXPECT_EQ(decoded->encoding(), proto::AUDIO_ENCODING_RAW);
                EXPECT_EQ(decoded->sampling_rate(), 48000);
                EXPECT_EQ(decoded->bytes_per_sample(), 2);
                EXPECT_EQ(decoded->channels(), channels);
                ASSERT_EQ(decoded->data_size(), 1);
                // The encoder may put several Opus frames into one packet, and the decoder joins
                // them in a single data entry, so the size grows with data_size().
                EXPECT_EQ(decoded->data(0).size(),
                          static_cast<size_t>(packet.data_size()) * kFramesPer20Ms * channels * 2);
                const std::vector<int16_t> samples = samplesOf(*decoded);
                pcm.insert(pcm.end(), samples.begin(), samples.end());
            }

            // Past the codec's start-up.
            std::vector<double> tone = test::channelOf(pcm, channels, channels - 1);
            // Drops 4 * 960 = 3840 frames, the first 80 ms of the one channel picked above.
            tone.erase(tone.begin(), tone.begin() + 4 * kFramesPer20Ms);
            EXPECT_NEAR(test::estimateFrequency(tone, 48000), kToneFrequency, 5.0);
            // The tone was made at amplitude 0.5. The lower bound leaves room for lossy coding but
            // still catches silence or a badly reduced level.
            EXPECT_GT(test::peak(tone), 0.3 * 32767);
        }
    }
}

// Repeats one encoded frame as often as asked; 0 gives a packet without data. The casts let the
// steps below request parameters the decoder must refuse, such as three channels.
proto::AudioPacket opusPacket(const std::string& frame, int frames, int channels = 2,
                              int sample_rate = 48000)
{
    proto::AudioPacket packet;
    packet.set_encoding(proto::AUDIO_ENCODING_OPUS);
    packet.set_sampling_rate(static_cast<proto::AudioPacket::SamplingRate>(sample_rate));
    packet.set_channels(static_cast<proto::AudioPacket::Channels>(channels));
    for (int i = 0; i < frames; ++i)
        packet.add_data(frame);
    return packet;
}

// One decoder takes the packets in order; each answers a PCM packet of |pcm_frames| 20 ms frames
// or, for 0, nothing.
TEST(AudioDecoderOpusTest, PacketSequence)
{
    const std::vector<proto::AudioPacket> stereo = encodeTone(48000, 2, 5);
    const std::vector<proto::AudioPacket> mono = encodeTone(48000, 1, 5);
    ASSERT_FALSE(stereo.empty());
    ASSERT_FALSE(mono.empty());
    // At 48000 Hz each 20 ms input packet fills exactly one Opus frame, so data(0) of the last
    // packet is a complete frame.
    const std::string frame = stereo.back().data(0);
    const std::string mono_frame = mono.back().data(0);

    proto::AudioPacket raw = opusPacket(frame, 1);
    raw.set_encoding(proto::AUDIO_ENCODING_RAW);
    proto::AudioPacket corrupt = opusPacket(frame, 3);
    // A frame whose table of contents promises more bytes than it holds.
    corrupt.set_data(1, std::string("\xFF\xFF", 2));

    // The order matters. A refused packet is sent twice because the second one matches the stored
    // channels and rate and takes a different path from the first. The steps after a failure or a
    // refusal show that the decoder recovers.
    const struct
    {
        const char* what;
        proto::AudioPacket packet;
        int pcm_frames;
        int channels = 2;
    } steps[] = {
        {"one frame", opusPacket(frame, 1), 1},
        {"100 frames", opusPacket(frame, 100), 100},
        {"101 frames refused", opusPacket(frame, 101), 0},
        {"no frames", opusPacket(frame, 0), 0},
        {"not Opus", raw, 0},
        {"a frame that does not decode drops the packet", corrupt, 0},
        {"the next packet decodes with a new state", opusPacket(frame, 2), 2},
        {"44100 Hz refused", opusPacket(frame, 1, 2, 44100), 0},
        {"and refused again", opusPacket(frame, 1, 2, 44100), 0},
        {"three channels refused", opusPacket(frame, 1, 3), 0},
        {"and refused again", opusPacket(frame, 1, 3), 0},
        {"mono stays mono", opusPacket(mono_frame, 2, 1), 2, 1},
        {"stereo again", opusPacket(frame, 1), 1},
    };

    // Created outside the loop on purpose: a new decoder per step would hide errors in the switch
    // between states.
    AudioDecoderOpus decoder;
    for (const auto& step : steps)
    {
        SCOPED_TRACE(step.what);
        std::unique_ptr<proto::AudioPacket> decoded = decoder.decode(step.packet);
        if (step.pcm_frames == 0)
        {
            // A refused packet answers null, so the checks below must not run for it.
            EXPECT_FALSE(decoded);
            continue;
        }
        ASSERT_TRUE(decoded);
        EXPECT_EQ(decoded->channels(), step.channels);
        // Two mono frames and one stereo frame both give 3840 bytes, which is why the channel
        // count is checked separately.
        EXPECT_EQ(decoded->data(0).size(),
                  static_cast<size_t>(step.pcm_frames) * kFramesPer20Ms * step.channels * 2);
    }
}

// For other encodings create() answers null, so a caller has to test the result before using it.
TEST(AudioDecoderOpusTest, OnlyOpusHasADecoder)
{
    EXPECT_TRUE(AudioDecoder::create(proto::AUDIO_ENCODING_OPUS));
    EXPECT_FALSE(AudioDecoder::create(proto::AUDIO_ENCODING_RAW));
    EXPECT_FALSE(AudioDecoder::create(proto::AUDIO_ENCODING_DEFAULT));
}

} // namespace
} // namespace base
