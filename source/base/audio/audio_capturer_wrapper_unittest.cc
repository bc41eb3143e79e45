/*
 * Plays a tone into a test sound server and follows it through the capture thread, the pipe, an
 * Opus encoder and a decoder, then checks its pitch and loudness. The wrapper sends from its own
 * thread, while the service listener runs on the test's loop, so the encoded packets and counters
 * need no lock. The listener notes how many Opus frames precede the tone, and the final analysis
 * uses that count to cut the leading silence away.
 */
#include "base/audio/audio_capturer_wrapper.h"

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <vector>

#include "base/audio/audio_encoder_opus.h"
#include "base/audio/test/audio_test_util.h"
#include "base/audio/test/pulse_test_server.h"
#include "base/ipc/ipc_channel.h"
#include "base/ipc/ipc_server.h"
#include "base/ipc/test/ipc_test_listeners.h"
#include "base/ipc/test/ipc_test_util.h"
#include "base/message_loop/message_loop.h"
#include "base/test/test_loop.h"
#include "proto/host_agent.pb.h"

namespace base {
namespace {

using namespace std::chrono_literals;

using test::kToneFrequency;
using test::kToneRate;
using test::kToneSeconds;

// Opus frames of decoded tone to analyse: 1 s, after a few frames of the tone's start.
constexpr size_t kFramesToAnalyse = 50;
constexpr size_t kFramesToSkip = 5;

size_t frameCount(const std::vector<proto::AudioPacket>& packets)
{
    size_t frames = 0;
    for (const proto::AudioPacket& packet : packets)
        frames += static_cast<size_t>(packet.data_size());
    return frames;
}

// The agent's pipe to the service, both ends in this process: the wrapper sends through the
// client end's proxy from its own thread; the test reads the service end.
TEST(AudioCapturerWrapperTest, ToneTravelsThroughThePipeAndDecodesBackFromOpus)
{
    test::ScopedIpcDirectory ipc_directory;
    std::unique_ptr<test::PulseTestServer> server = test::PulseTestServer::start();
    ASSERT_TRUE(server);
    const std::string tone_file = server->folder() + "/tone.raw";
    ASSERT_TRUE(test::writeToneFile(tone_file, kToneRate, 2, kToneFrequency, 0.5,
                                    int64_t{kToneRate} * kToneSeconds));

    MessageLoop loop(MessageLoop::TYPE_ASIO);
    IpcServer ipc_server;
    test::CollectingDelegate delegate;
    const std::wstring channel_id = IpcServer::createUniqueId();
    ASSERT_TRUE(ipc_server.start(channel_id, &delegate));
    IpcChannel agent_end;
    ASSERT_TRUE(agent_end.connect(channel_id));
    // The service end is accepted on this loop, so the loop must run before channels.front()
    // exists.
    ASSERT_TRUE(test::runLoopUntil([&]() { return !delegate.channels.empty(); }));

    // What the host service does with the agent's audio: encode it for the viewer.
    AudioEncoderOpus encoder;
    std::vector<proto::AudioPacket> encoded;
    int raw_packets = 0;
    bool well_formed = true;
    // Opus frames encoded before the first packet of the tone; silence comes first.
    std::optional<size_t> tone_start;
    test::RecordingIpcListener service;
    service.on_message = [&](const ByteArray& buffer) {
        proto::internal::DesktopToService message;
        if (!message.ParseFromArray(buffer.data(), static_cast<int>(buffer.size())) ||
            !message.has_audio_packet())
        {
            // Once cleared, the flag stays false: the check below ANDs with the old value, so one
            // bad message fails the test at the end.
            well_formed = false;
            return;
        }
        const proto::AudioPacket& raw = message.audio_packet();
        well_formed = well_formed && raw.encoding() == proto::AUDIO_ENCODING_RAW &&
                      raw.sampling_rate() == kToneRate && raw.channels() == 2;
        ++raw_packets;
        if (!tone_start)
        {
            const std::vector<int16_t> samples(
                reinterpret_cast<const int16_t*>(raw.data(0).data()),
                reinterpret_cast<const int16_t*>(raw.data(0).data() + raw.data(0).size()));
            // The tone is written at half of full scale, a peak near 16383, so a threshold of
            // about 13106 tells it from the silence before it. The count is taken before this
            // packet is encoded, so it is the index of the first frame that can hold the tone.
            if (test::peak(test::channelOf(samples, 2, 0)) > 0.4 * 32767)
                tone_start = frameCount(encoded);
        }
        proto::AudioPacket output;
        if (encoder.encode(raw, &output))
            encoded.push_back(std::move(output));
    };
    delegate.channels.front()->setListener(&service);
    delegate.channels.front()->resume();

    std::unique_ptr<test::TestProcess> player = server->play(tone_file, "null", kToneRate, 2);
    ASSERT_TRUE(player);
    {
        // The scope ends capture and joins its thread before the results are checked and the pipe
        // is disconnected.
        AudioCapturerWrapper wrapper(agent_end.channelProxy());
        ASSERT_TRUE(test::runLoopUntil(
            [&]() {
                // Without a tone yet, the test stops at the first operand and never dereferences
                // the empty optional. With the tone at frame 10, it waits for 10 + 5 + 50 = 65
                // frames.
                return tone_start &&
                       frameCount(encoded) >= *tone_start + kFramesToSkip + kFramesToAnalyse;
            },
            30s));
    }
    EXPECT_TRUE(well_formed);
    EXPECT_GT(raw_packets, 0);

    // Everything is decoded from the first packet, since Opus carries state between frames and
    // tone_start counts from there.
    const std::optional<std::vector<int16_t>> pcm = test::decodeOpus(encoded, 2);
    ASSERT_TRUE(pcm);
    for (int channel = 0; channel < 2; ++channel)
    {
        std::vector<double> decoded = test::channelOf(*pcm, 2, channel);
        // A frame is 960 samples per channel, 20 ms at 48000 Hz. With the tone at frame 10, (10 +
        // 5) * 960 = 14400 samples are dropped.
        decoded.erase(decoded.begin(), decoded.begin() + static_cast<ptrdiff_t>(
                                                             (*tone_start + kFramesToSkip) * 960));
        EXPECT_NEAR(test::estimateFrequency(decoded, 48000), kToneFrequency, 2.0);
        EXPECT_GT(test::peak(decoded), 0.4 * 32767);
    }

    // The listener is declared after the delegate and so destroyed before it; detaching keeps the
    // channel from holding a dangling pointer.
    delegate.channels.front()->setListener(nullptr);
    agent_end.disconnect(FROM_HERE);
}

} // namespace
} // namespace base
