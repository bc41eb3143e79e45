#include "base/audio/win/audio_output_win.h"

#include "base/audio/audio_player.h"
#include "base/audio/test/audio_test_util.h"
#include "base/audio/test/pulse_test_server.h"
#include "base/test/scoped_environment_variable.h"
#include "base/test/scratch_dir.h"
#include "base/test/wait_until.h"

#include <gtest/gtest.h>
#include <pulse/error.h>
#include <pulse/simple.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <thread>
#include <vector>

namespace base {
namespace {

using namespace std::chrono_literals;

constexpr int kSampleRate = 48000;
constexpr int kChannels = 2;
using test::kToneFrequency;
constexpr int kFramesPerPacket = kSampleRate / 50; // 20 ms

std::unique_ptr<proto::AudioPacket> pcmPacket(const std::vector<int16_t>& samples)
{
    auto packet = std::make_unique<proto::AudioPacket>();
    packet->set_encoding(proto::AUDIO_ENCODING_RAW);
    packet->set_sampling_rate(proto::AudioPacket::SAMPLING_RATE_48000);
    packet->set_bytes_per_sample(proto::AudioPacket::BYTES_PER_SAMPLE_2);
    packet->set_channels(proto::AudioPacket::CHANNELS_STEREO);
    packet->add_data(reinterpret_cast<const char*>(samples.data()), samples.size() * 2);
    return packet;
}

// Feeds a player a steady tone in 20 ms packets at the pace of real time, a little ahead.
class PlayerToneFeeder
{
public:
    explicit PlayerToneFeeder(AudioPlayer* player) : thread_([this, player] { run(player); }) {}
    ~PlayerToneFeeder()
    {
        stop_ = true;
        thread_.join();
    }

private:
    void run(AudioPlayer* player)
    {
        constexpr int kPacketsAhead = 5;
        const auto start = std::chrono::steady_clock::now();
        for (int64_t i = 0; !stop_; ++i)
        {
            std::this_thread::sleep_until(start + (i - kPacketsAhead) * 20ms);
            player->addPacket(pcmPacket(test::makeTone(kSampleRate, kChannels, kToneFrequency, 0.5,
                                                       kFramesPerPacket, i * kFramesPerPacket)));
        }
    }

    std::atomic<bool> stop_{false};
    std::thread thread_;
};

// Records what a sink plays, from its monitor source.
class MonitorRecorder
{
public:
    explicit MonitorRecorder(const std::string& sink)
    {
        const pa_sample_spec spec = {PA_SAMPLE_S16LE, kSampleRate, kChannels};
        pa_buffer_attr attributes;
        attributes.maxlength = static_cast<uint32_t>(-1);
        attributes.fragsize = kSampleRate / 100 * kChannels * 2;
        attributes.tlength = attributes.prebuf = attributes.minreq = static_cast<uint32_t>(-1);
        int error = 0;
        simple_ =
            pa_simple_new(nullptr, "orvinta-test", PA_STREAM_RECORD, (sink + ".monitor").c_str(),
                          "monitor", &spec, nullptr, &attributes, &error);
        EXPECT_TRUE(simple_) << pa_strerror(error);
    }
    ~MonitorRecorder()
    {
        if (simple_)
            pa_simple_free(simple_);
    }

    // The next |frames| frames; empty when the recording failed.
    std::vector<int16_t> read(int frames)
    {
        std::vector<int16_t> samples(static_cast<size_t>(frames) * kChannels);
        int error = 0;
        if (!simple_ || pa_simple_read(simple_, samples.data(), samples.size() * 2, &error) < 0)
            return {};
        return samples;
    }

    // True once 100 ms of the tone arrive within |timeout| of sound.
    bool waitForTone(std::chrono::milliseconds timeout)
    {
        for (auto heard = 0ms; heard < timeout; heard += 100ms)
        {
            const std::vector<int16_t> samples = read(kSampleRate / 10);
            if (samples.empty())
                return false;
            const std::vector<double> left = test::channelOf(samples, kChannels, 0);
            if (test::peak(left) > 0.4 * 32767 &&
                std::abs(test::estimateFrequency(left, kSampleRate) - kToneFrequency) < 10)
                return true;
        }
        return false;
    }

private:
    pa_simple* simple_ = nullptr;
};

class AudioOutputWinTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        server_ = test::PulseTestServer::start();
        ASSERT_TRUE(server_);
    }

    std::unique_ptr<test::PulseTestServer> server_;
};

// The tone reaches the default sink; unplugging the sink moves playback to the then-default one,
// and so does a second unplugging.
TEST_F(AudioOutputWinTest, PlaysOnAndFollowsTheDefaultDevice)
{
    ASSERT_TRUE(server_->loadNullSink("second"));
    ASSERT_TRUE(server_->loadNullSink("third"));

    std::unique_ptr<AudioPlayer> player = AudioPlayer::create();
    ASSERT_TRUE(player);
    PlayerToneFeeder feeder(player.get());

    EXPECT_TRUE(MonitorRecorder("null").waitForTone(3s));

    ASSERT_TRUE(server_->setDefaultSink("second"));
    ASSERT_TRUE(server_->unloadNullSink("null"));
    EXPECT_TRUE(MonitorRecorder("second").waitForTone(5s));

    ASSERT_TRUE(server_->setDefaultSink("third"));
    ASSERT_TRUE(server_->unloadNullSink("second"));
    EXPECT_TRUE(MonitorRecorder("third").waitForTone(5s));
}

// When the sound runs out in the middle of a 10 ms portion, the rest of the portion is silence,
// not what the buffer held before.
TEST_F(AudioOutputWinTest, UnfilledFramesAreSilence)
{
    // No resampling between the stream and the sink: samples arrive as they were written.
    ASSERT_TRUE(server_->loadNullSink("exact", "rate=48000 channels=2"));
    ASSERT_TRUE(server_->setDefaultSink("exact"));
    MonitorRecorder recorder("exact");

    std::unique_ptr<AudioPlayer> player = AudioPlayer::create();
    ASSERT_TRUE(player);
    // On a loaded machine the output may take a while to reach the server; the sound goes in
    // only once its stream plays on the sink, so none of it is lost before the recording.
    ASSERT_TRUE(test::waitUntil([&] {
        const std::optional<std::string> inputs = server_->pactl({"list", "short", "sink-inputs"});
        return inputs && !inputs->empty();
    })) << "the output never reached the server";
    // 200 ms of the tone, then 250 frames of a marker value: the last portion is a quarter
    // filled.
    constexpr int16_t kMarker = 4369;
    player->addPacket(
        pcmPacket(test::makeTone(kSampleRate, kChannels, kToneFrequency, 0.5, 10 * 960)));
    player->addPacket(pcmPacket(std::vector<int16_t>(250 * kChannels, kMarker)));

    std::vector<int16_t> recording;
    size_t marker_end = 0;
    // Up to 10 s of sound: a starved server may hand out the first samples late.
    for (int chunk = 0; chunk < 100 && !marker_end; ++chunk)
    {
        const std::vector<int16_t> samples = recorder.read(kSampleRate / 10);
        ASSERT_FALSE(samples.empty());
        recording.insert(recording.end(), samples.begin(), samples.end());
        for (size_t i = recording.size(); i-- > 0;)
        {
            if (recording[i] == kMarker)
            {
                marker_end = i + 1;
                break;
            }
        }
    }
    ASSERT_GT(marker_end, 0u) << "the marker never played";

    // 100 ms more after the marker.
    const std::vector<int16_t> more = recorder.read(kSampleRate / 10);
    recording.insert(recording.end(), more.begin(), more.end());
    size_t loud = 0;
    for (size_t i = marker_end; i < recording.size(); ++i)
    {
        if (recording[i] != 0)
            ++loud;
    }
    EXPECT_EQ(loud, 0u);
}

// The last sink goes and no device is left: the render thread ends, and the player keeps
// nothing for it.
TEST_F(AudioOutputWinTest, EndsWhenNoDeviceIsLeft)
{
    std::atomic<int> requests{0};
    AudioOutputWin output([&](uint8_t* data, size_t size) {
        ++requests;
        std::memset(data, 0, size);
        return size;
    });
    ASSERT_TRUE(output.start());
    ASSERT_TRUE(test::waitUntil([&] { return requests > 0; }));
    ASSERT_TRUE(server_->unloadNullSink("null"));
    EXPECT_TRUE(test::waitUntil([&] { return output.hasEnded(); }));
    // Destroying the output joins the ended thread.
}

// Without an audio server the null device takes the samples at the pace of a real device.
TEST(AudioOutputWinNullDeviceTest, PlaysInRealTime)
{
    test::ScratchDir scratch;
    test::ScopedEnvironmentVariable server("PULSE_SERVER", "unix:" + scratch.file("none"));

    std::atomic<size_t> bytes{0};
    std::atomic<size_t> odd_requests{0};
    AudioOutputWin output([&](uint8_t* data, size_t size) {
        if (size != 1920)
            ++odd_requests;
        std::memset(data, 0, size);
        bytes += size;
        return size;
    });
    ASSERT_TRUE(output.start());

    // The pace over a fixed span is what is measured, not a wait for an event.
    const auto start = std::chrono::steady_clock::now();
    std::this_thread::sleep_for(500ms);
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    EXPECT_TRUE(output.stop());
    const size_t played = bytes;

    // 192000 bytes a second, plus the 40 ms buffer taken at once; a loaded machine may fall
    // behind, never ahead.
    EXPECT_LE(played, static_cast<size_t>(seconds * 192000) + 7680 + 1920);
    EXPECT_GE(played, static_cast<size_t>(0.25 * 192000));
    EXPECT_EQ(odd_requests, 0u);

    // Stopped: no more requests within a while; nothing is awaited, so the pause stays.
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(bytes, played);
}

} // namespace
} // namespace base
