/*
 * Makes sine tones as 16-bit PCM, wraps samples in raw audio packets, and measures what comes out
 * of an audio path. The measuring helpers chain: decodeOpus() yields interleaved PCM, channelOf()
 * picks one channel out of it as doubles, and estimateFrequency() and peak() read pitch and level
 * from that. The functions keep no state between calls.
 */
#include "base/audio/test/audio_test_util.h"

#include <opus/opus.h>

#include <cmath>
#include <memory>
#include <numbers>

#include "proto/desktop.pb.h"

namespace base::test {

namespace {

constexpr int kOpusSamplingRate = 48000;
// The longest Opus frame, 120 ms at 48000 Hz.
constexpr int kMaxOpusFrameSamples = 5760;

struct DecoderDeleter
{
    void operator()(OpusDecoder* decoder) const { opus_decoder_destroy(decoder); }
};

} // namespace

std::vector<int16_t> makeTone(int sample_rate, int channels, double frequency, double amplitude,
                              int frames, int64_t first_frame)
{
    std::vector<int16_t> samples;
    samples.reserve(static_cast<size_t>(frames) * static_cast<size_t>(channels));
    for (int64_t frame = first_frame; frame < first_frame + frames; ++frame)
    {
        // The phase comes from the absolute frame number, so a block begun at |first_frame|
        // continues the previous one without a jump. At 48000 Hz, a 1000 Hz tone of amplitude 0.5
        // peaks at frame 12: 0.5 * 32767 = 16383.5, rounded to 16384. An amplitude above 1 would
        // leave the int16_t range.
        const double value = amplitude * std::sin(2.0 * std::numbers::pi * frequency *
                                                  static_cast<double>(frame) / sample_rate);
        const int16_t sample = static_cast<int16_t>(std::lround(value * 32767.0));
        for (int channel = 0; channel < channels; ++channel)
            samples.push_back(sample);
    }
    return samples;
}

proto::AudioPacket makeRawPacket(int sample_rate, int channels, const int16_t* samples, int frames)
{
    proto::AudioPacket packet;
    packet.set_encoding(proto::AUDIO_ENCODING_RAW);
    packet.set_sampling_rate(static_cast<proto::AudioPacket::SamplingRate>(sample_rate));
    packet.set_bytes_per_sample(proto::AudioPacket::BYTES_PER_SAMPLE_2);
    packet.set_channels(static_cast<proto::AudioPacket::Channels>(channels));
    packet.add_data(reinterpret_cast<const char*>(samples),
                    static_cast<size_t>(frames) * static_cast<size_t>(channels) * sizeof(int16_t));
    return packet;
}

std::optional<std::vector<int16_t>> decodeOpus(const std::vector<proto::AudioPacket>& packets,
                                               int channels)
{
    int error = OPUS_OK;
    // One decoder serves all the packets because Opus carries state from frame to frame, so they
    // must come in stream order.
    std::unique_ptr<OpusDecoder, DecoderDeleter> decoder(
        opus_decoder_create(kOpusSamplingRate, channels, &error));
    if (!decoder)
        return std::nullopt;

    std::vector<int16_t> pcm;
    std::vector<int16_t> frame(static_cast<size_t>(kMaxOpusFrameSamples) *
                               static_cast<size_t>(channels));
    for (const proto::AudioPacket& packet : packets)
    {
        for (const std::string& data : packet.data())
        {
            const int samples = opus_decode(
                decoder.get(), reinterpret_cast<const unsigned char*>(data.data()),
                static_cast<opus_int32>(data.size()), frame.data(), kMaxOpusFrameSamples, 0);
            if (samples < 0)
                return std::nullopt;
            // opus_decode() counts samples per channel: a 20 ms stereo frame returns 960, and 1920
            // values are appended.
            pcm.insert(pcm.end(), frame.begin(),
                       frame.begin() + static_cast<ptrdiff_t>(samples) * channels);
        }
    }
    return pcm;
}

std::vector<double> channelOf(const std::vector<int16_t>& samples, int channels, int channel)
{
    std::vector<double> result;
    result.reserve(samples.size() / static_cast<size_t>(channels));
    for (size_t i = static_cast<size_t>(channel); i < samples.size();
         i += static_cast<size_t>(channels))
    {
        result.push_back(samples[i]);
    }
    return result;
}

double estimateFrequency(const std::vector<double>& samples, int sample_rate)
{
    double first = -1;
    double last = -1;
    int crossings = 0;
    for (size_t i = 1; i < samples.size(); ++i)
    {
        if (samples[i - 1] < 0 && samples[i] >= 0)
        {
            // The signs differ, so the divisor is never zero. Values -1 and 3 at indexes 10 and 11
            // cross at 10 + -1 / -4 = 10.25.
            const double position =
                static_cast<double>(i - 1) + samples[i - 1] / (samples[i - 1] - samples[i]);
            if (crossings == 0)
                first = position;
            last = position;
            ++crossings;
        }
    }
    if (crossings < 2)
        return 0;
    // N crossings span N - 1 periods: at 48000 Hz, crossings at 10.5, 58.5 and 106.5 give 2 *
    // 48000 / 96 = 1000.
    return (crossings - 1) * static_cast<double>(sample_rate) / (last - first);
}

double peak(const std::vector<double>& samples)
{
    double result = 0;
    for (double sample : samples)
        result = std::max(result, std::abs(sample));
    return result;
}

} // namespace base::test
