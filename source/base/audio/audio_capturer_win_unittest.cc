#include "base/audio/audio_capturer_win.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <regex>
#include <sstream>
#include <vector>

#include "base/audio/test/audio_test_util.h"
#include "base/audio/test/pulse_test_server.h"
#include "base/message_loop/message_loop.h"
#include "base/test/log_capture.h"
#include "base/test/test_loop.h"
#include "proto/desktop.pb.h"

namespace base {
namespace {

using namespace std::chrono_literals;

using test::kToneAmplitude;
using test::kToneRate;
using test::kToneSeconds;

int16_t packetPeak(const proto::AudioPacket& packet)
{
    int peak = 0;
    const std::string& data = packet.data(0);
    for (size_t i = 0; i + 1 < data.size(); i += 2)
    {
        int16_t sample;
        std::memcpy(&sample, data.data() + i, sizeof(sample));
        peak = std::max(peak, std::abs(static_cast<int>(sample)));
    }
    return static_cast<int16_t>(peak);
}

// The WARNING and ERROR records of |log|, the ones written at the default level.
std::vector<std::string> severeLines(const std::string& log)
{
    static const std::regex severe(R"(^\S+ \d+ [WE] .*)");
    std::vector<std::string> lines;
    std::istringstream in(log);
    for (std::string line; std::getline(in, line);)
    {
        if (std::regex_match(line, severe))
            lines.push_back(line);
    }
    return lines;
}

class AudioCapturerWinTest : public testing::Test
{
protected:
    void SetUp() override
    {
        server_ = test::PulseTestServer::start();
        ASSERT_TRUE(server_);
        tone_file_ = server_->folder() + "/tone.raw";
        ASSERT_TRUE(test::writeToneFile(tone_file_, kToneRate, 2, 1000, kToneAmplitude,
                                        int64_t{kToneRate} * kToneSeconds));
    }

    AudioCapturer::PacketCapturedCallback collector()
    {
        return [this](std::unique_ptr<proto::AudioPacket> packet) {
            packets_.push_back(std::move(packet));
        };
    }

    // Plays the tone into |sink| until the test ends.
    void playTone(const std::string& sink)
    {
        players_.push_back(server_->play(tone_file_, sink, kToneRate, 2));
        ASSERT_TRUE(players_.back());
    }

    // Runs the loop until a packet after |from| carries sound at least |min_peak| loud.
    bool waitForSound(size_t from, int min_peak, int max_peak = 32767)
    {
        size_t checked = from;
        return test::runLoopUntil(
            [&]() {
                for (; checked < packets_.size(); ++checked)
                {
                    const int peak = packetPeak(*packets_[checked]);
                    if (peak >= min_peak && peak <= max_peak)
                        return true;
                }
                return false;
            },
            15s);
    }

    // Runs the loop until no packet has come for |quiet|.
    bool waitForQuiet(std::chrono::milliseconds quiet)
    {
        const auto deadline = std::chrono::steady_clock::now() + 15s;
        while (std::chrono::steady_clock::now() < deadline)
        {
            const size_t count = packets_.size();
            test::runLoopFor(quiet);
            if (packets_.size() == count)
                return true;
        }
        return false;
    }

    int64_t capturedFrames(size_t from) const
    {
        int64_t frames = 0;
        for (size_t i = from; i < packets_.size(); ++i)
            frames +=
                static_cast<int64_t>(packets_[i]->data(0).size()) / packets_[i]->channels() / 2;
        return frames;
    }

    MessageLoop loop_{MessageLoop::TYPE_ASIO};
    std::unique_ptr<test::PulseTestServer> server_;
    std::string tone_file_;
    std::vector<std::unique_ptr<test::TestProcess>> players_;
    std::vector<std::unique_ptr<proto::AudioPacket>> packets_;
};

// Devices mixing in a format a packet cannot carry (a 16 kHz headset, 22050 Hz, more than 8
// channels, a-law) are captured through the server's conversion, at a rate and channel count the
// encoder takes, with nothing worse than INFO in the log. The loop keeps running after the first
// packets: a capturer left half-open would fault on its next tick.
TEST_F(AudioCapturerWinTest, MixFormatsOutsideThePacketsOnesAreCapturedConverted)
{
    struct Case
    {
        const char* name;
        const char* options;
        proto::AudioPacket::SamplingRate rate;
        proto::AudioPacket::Channels channels;
        // Whether the tone played into the sink is heard back; a stereo tone on a sink of
        // auxiliary channels has no channel to map to.
        bool audible;
    };
    const Case cases[] = {
        {"headset16000", "rate=16000 channels=1", proto::AudioPacket::SAMPLING_RATE_48000,
         proto::AudioPacket::CHANNELS_MONO, true},
        {"rate22050", "rate=22050", proto::AudioPacket::SAMPLING_RATE_48000,
         proto::AudioPacket::CHANNELS_STEREO, true},
        {"channels10",
         "channels=10 rate=44100 channel_map=aux0,aux1,aux2,aux3,aux4,aux5,aux6,aux7,aux8,aux9",
         proto::AudioPacket::SAMPLING_RATE_44100, proto::AudioPacket::CHANNELS_STEREO, false},
        {"alaw", "format=alaw rate=48000", proto::AudioPacket::SAMPLING_RATE_48000,
         proto::AudioPacket::CHANNELS_STEREO, true},
        {"float48000", "format=float32le rate=48000 channels=2",
         proto::AudioPacket::SAMPLING_RATE_48000, proto::AudioPacket::CHANNELS_STEREO, true},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(server_->loadNullSink(c.name, c.options));
        ASSERT_TRUE(server_->setDefaultSink(c.name));

        packets_.clear();
        players_.clear();
        test::LogCapture log;
        {
            AudioCapturerWin capturer;
            ASSERT_TRUE(capturer.start(collector()));
            playTone(c.name);

            ASSERT_TRUE(test::runLoopUntil([&]() { return !packets_.empty(); }, 15s));
            if (c.audible)
                EXPECT_TRUE(waitForSound(0, 10000));
            else
                test::runLoopFor(300ms);
        }

        for (const auto& packet : packets_)
        {
            EXPECT_EQ(packet->encoding(), proto::AUDIO_ENCODING_RAW);
            EXPECT_EQ(packet->sampling_rate(), c.rate);
            EXPECT_EQ(packet->bytes_per_sample(), proto::AudioPacket::BYTES_PER_SAMPLE_2);
            EXPECT_EQ(packet->channels(), c.channels);
            ASSERT_EQ(packet->data_size(), 1);
            EXPECT_GT(packet->data(0).size(), 0u);
            EXPECT_EQ(packet->data(0).size() % (size_t{2} * static_cast<size_t>(c.channels)), 0u);
        }
        EXPECT_EQ(severeLines(log.text()), std::vector<std::string>{});
    }
}

TEST_F(AudioCapturerWinTest, SilenceIsSentForOneSecondThenDroppedUntilSoundReturns)
{
    AudioCapturerWin capturer;
    ASSERT_TRUE(capturer.start(collector()));

    // The idle null sink plays silence: one second of it is sent, then nothing.
    ASSERT_TRUE(test::runLoopUntil([&]() { return capturedFrames(0) > 0; }, 15s));
    // Far longer than any gap between packets of a running stream.
    ASSERT_TRUE(waitForQuiet(500ms));
    const int64_t silent_frames = capturedFrames(0);
    EXPECT_LE(silent_frames, kToneRate);
    EXPECT_GE(silent_frames, kToneRate - kToneRate / 10);
    for (const auto& packet : packets_)
        EXPECT_LE(packetPeak(*packet), 2);

    const size_t before_tone = packets_.size();
    playTone("null");
    EXPECT_TRUE(waitForSound(before_tone, 10000));
}

TEST_F(AudioCapturerWinTest, MuteAndVolumeOfTheSinkShapeTheOutput)
{
    AudioCapturerWin capturer;
    ASSERT_TRUE(capturer.start(collector()));
    playTone("null");
    const int full = static_cast<int>(kToneAmplitude * 32767);
    ASSERT_TRUE(waitForSound(0, full * 9 / 10));

    // Muted, every block is dropped at once, not only after a second of silence.
    ASSERT_TRUE(server_->setSinkMute("null", true));
    ASSERT_TRUE(waitForQuiet(200ms));

    ASSERT_TRUE(server_->setSinkMute("null", false));
    ASSERT_TRUE(waitForSound(packets_.size(), full * 9 / 10));

    // 50 % on PulseAudio's cubic scale is 1/8 of the amplitude.
    ASSERT_TRUE(server_->setSinkVolume("null", 50));
    EXPECT_TRUE(waitForSound(packets_.size(), full / 10, full / 6));
}

TEST_F(AudioCapturerWinTest, ChangeOfDefaultSinkRestartsCaptureOnTheNewOne)
{
    ASSERT_TRUE(server_->loadNullSink("second"));
    playTone("second");

    AudioCapturerWin capturer;
    ASSERT_TRUE(capturer.start(collector()));
    ASSERT_TRUE(test::runLoopUntil([&]() { return capturedFrames(0) > kToneRate / 10; }, 15s));
    for (const auto& packet : packets_)
        EXPECT_LE(packetPeak(*packet), 2) << "the tone plays elsewhere";

    ASSERT_TRUE(server_->setDefaultSink("second"));
    const size_t before = packets_.size();
    ASSERT_TRUE(waitForSound(before, 10000));
    // And it goes on.
    const size_t later = packets_.size();
    EXPECT_TRUE(waitForSound(later, 10000));
}

// Without an audio server the capturer waits for one, trying less and less often, at last once a
// second (each attempt is a new connection to the server): the first failure is one warning at
// the default level (no error: nothing failed), the recovery another, and nothing in between.
TEST_F(AudioCapturerWinTest, CaptureStartsAndResumesWhenTheServerComes)
{
    server_->stop();
    test::LogCapture log;
    AudioCapturerWin capturer;
    EXPECT_FALSE(capturer.start(collector()));
    // Fifty ticks: the attempt of the start and five more 30, 60, 120, 240 and 480 ms apart, not
    // one a tick.
    test::runLoopFor(1500ms);
    EXPECT_TRUE(packets_.empty());
    size_t attempts = 0;
    for (size_t at = log.text().find("PulseAudio: no connection"); at != std::string::npos;
         at = log.text().find("PulseAudio: no connection", at + 1))
    {
        ++attempts;
    }
    EXPECT_GE(attempts, 1u) << log.text();
    EXPECT_LE(attempts, 8u) << log.text();
    const std::vector<std::string> failing = severeLines(log.text());
    ASSERT_EQ(failing.size(), 1u) << log.text();
    EXPECT_NE(failing[0].find(" W "), std::string::npos) << failing[0];
    EXPECT_NE(failing[0].find("No sound server runs: audio is captured once one starts"),
              std::string::npos)
        << failing[0];

    ASSERT_TRUE(server_->restart());
    playTone("null");
    ASSERT_TRUE(waitForSound(0, 10000));
    std::vector<std::string> lines = severeLines(log.text());
    ASSERT_EQ(lines.size(), 2u) << log.text();
    EXPECT_NE(lines[1].find("Audio capture resumed"), std::string::npos);

    // A server that goes and comes back is found again, with the loss, at most one failure and
    // the recovery in the log.
    players_.clear();
    ASSERT_TRUE(server_->restart());
    playTone("null");
    ASSERT_TRUE(waitForSound(packets_.size(), 10000));
    EXPECT_LE(severeLines(log.text()).size(), lines.size() + 3) << log.text();
}

} // namespace
} // namespace base
