#ifndef BASE_AUDIO_TEST_AUDIO_TEST_UTIL_H
#define BASE_AUDIO_TEST_AUDIO_TEST_UTIL_H

#include <cstdint>
#include <optional>
#include <vector>

namespace proto {
class AudioPacket;
} // namespace proto

namespace base::test {

// The tests' tone: a 1 kHz sine at half of full scale; as a file that another program plays, at
// 44100 Hz and long enough for any test (the player is ended with the test).
inline constexpr double kToneFrequency = 1000.0;
inline constexpr double kToneAmplitude = 0.5;
inline constexpr int kToneRate = 44100;
inline constexpr int kToneSeconds = 20;

// Interleaved signed 16-bit samples of a sine tone, the same in every channel.
std::vector<int16_t> makeTone(int sample_rate, int channels, double frequency, double amplitude,
                              int frames, int64_t first_frame = 0);

// A raw capture packet of |samples| (interleaved, |channels| channels).
proto::AudioPacket makeRawPacket(int sample_rate, int channels, const int16_t* samples, int frames);

// Decodes every data entry of Opus packets at 48000 Hz with libopus; nullopt when a frame does
// not decode.
std::optional<std::vector<int16_t>> decodeOpus(const std::vector<proto::AudioPacket>& packets,
                                               int channels);

// One channel of interleaved samples.
std::vector<double> channelOf(const std::vector<int16_t>& samples, int channels, int channel);

// The frequency of a steady tone from its rising zero crossings (interpolated between samples);
// 0 when there are fewer than two.
double estimateFrequency(const std::vector<double>& samples, int sample_rate);

// The largest absolute sample value.
double peak(const std::vector<double>& samples);

} // namespace base::test

#endif // BASE_AUDIO_TEST_AUDIO_TEST_UTIL_H
