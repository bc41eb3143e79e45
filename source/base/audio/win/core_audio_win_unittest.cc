#include "base/audio/win/core_audio_win.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

#include "base/audio/test/pulse_test_server.h"
#include "base/test/scoped_environment_variable.h"
#include "base/test/scratch_dir.h"
#include "base/test/wait_until.h"

namespace base::win {
namespace {

using namespace std::chrono_literals;

// Keeps the changes in the order they arrived. The callback appends on PulseAudio's event thread
// while the test thread reads, so both go through the lock.
class RecordingNotificationClient : public MMNotificationClient
{
public:
    HRESULT onDefaultDeviceChanged(DataFlow flow, Role role, const std::string& device_id) override
    {
        std::lock_guard lock(lock_);
        // An empty id is stored like any other, since the tests look for it as the sign that no
        // default device is left.
        changes_.push_back({flow, role, device_id});
        return kAudioOk;
    }

    struct Change
    {
        DataFlow flow;
        Role role;
        std::string device_id;
    };

    // Returns a copy made under the lock, so that a test can walk it while further changes are
    // appended.
    std::vector<Change> changes()
    {
        std::lock_guard lock(lock_);
        return changes_;
    }

    // Whether the render default was told to change to device_id at change index first or later.
    bool sawRenderChangeTo(const std::string& device_id, size_t first = 0)
    {
        // Works on one snapshot and takes no lock itself: changes() locks the same mutex, which is
        // not recursive.
        const std::vector<Change> all = changes();
        // With first at 3 and three changes recorded the loop does not run, so the answer stays
        // false until a later change matches.
        for (size_t i = first; i < all.size(); ++i)
        {
            if (all[i].flow == DataFlow::RENDER && all[i].device_id == device_id)
                return true;
        }
        return false;
    }

private:
    std::mutex lock_;
    std::vector<Change> changes_;
};

// The loopback stream of the default device, initialised for 16-bit samples.
struct Loopback
{
    std::shared_ptr<MMDeviceEnumerator> enumerator;
    std::shared_ptr<MMDevice> device;
    std::shared_ptr<AudioClient> client;
    // The device's own mix format; a test that wants other samples alters a copy before it calls
    // initialize.
    std::unique_ptr<WaveFormat> format;
};

// Stops short of initialize, so each test starts with a client that has no stream. ASSERT_EQ
// leaves by a plain return, which is why this is a void function that fills its argument.
void openLoopback(Loopback* loopback)
{
    ASSERT_EQ(MMDeviceEnumerator::create(&loopback->enumerator), kAudioOk);
    ASSERT_EQ(loopback->enumerator->getDefaultAudioEndpoint(DataFlow::RENDER, Role::CONSOLE,
                                                            &loopback->device),
              kAudioOk);
    ASSERT_EQ(loopback->device->activateAudioClient(&loopback->client), kAudioOk);
    ASSERT_EQ(loopback->client->getMixFormat(&loopback->format), kAudioOk);
}

TEST(CoreAudioWinTest, WithoutAServerThereIsNoEnumerator)
{
    test::ScratchDir scratch;
    // The socket path lies in a new scratch directory where nothing listens, so the connection
    // fails whether or not the user runs a server.
    test::ScopedEnvironmentVariable server("PULSE_SERVER", "unix:" + scratch.file("missing"));
    // Keeps the client library away from the user's own cookie file.
    test::ScopedEnvironmentVariable cookie("PULSE_COOKIE", scratch.file("cookie"));
    std::shared_ptr<MMDeviceEnumerator> enumerator;
    EXPECT_EQ(MMDeviceEnumerator::create(&enumerator), kAudioServiceNotRunning);
    EXPECT_FALSE(enumerator);
}

TEST(CoreAudioWinTest, MixFormatFollowsTheDefaultSink)
{
    std::unique_ptr<test::PulseTestServer> server = test::PulseTestServer::start();
    ASSERT_TRUE(server);

    // One row gives the sink's sample specification and the wave format expected from it; bits is
    // the size of one sample of one channel.
    struct Case
    {
        const char* options;
        uint16_t format_tag;
        WaveSubFormat sub_format;
        uint16_t channels;
        uint32_t rate;
        uint16_t bits;
    };
    // PCM and float sinks are expected in the extensible form with a sub format. The A-law row
    // instead expects the plain tag 6.
    const Case cases[] = {
        {"format=float32le rate=48000 channels=2", kWaveFormatExtensible, WaveSubFormat::IEEE_FLOAT,
         2, 48000, 32},
        {"format=s16le rate=44100 channels=1", kWaveFormatExtensible, WaveSubFormat::PCM, 1, 44100,
         16},
        {"format=s24le rate=96000 channels=2", kWaveFormatExtensible, WaveSubFormat::PCM, 2, 96000,
         24},
        {"format=alaw rate=8000 channels=1", 6, WaveSubFormat::OTHER, 1, 8000, 8},
    };
    int index = 0;
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.options);
        // Earlier sinks stay loaded, so each row needs a new name: sink0, sink1 and so on. The id
        // check below then shows that the default really moved.
        const std::string name = "sink" + std::to_string(index++);
        ASSERT_TRUE(server->loadNullSink(name, c.options));
        ASSERT_TRUE(server->setDefaultSink(name));

        Loopback loopback;
        openLoopback(&loopback);
        EXPECT_EQ(loopback.device->id(), name);
        const WaveFormat& format = *loopback.format;
        EXPECT_EQ(format.format_tag, c.format_tag);
        // Skipped for the A-law row, because the sub format has no meaning without the extensible
        // tag.
        if (c.format_tag == kWaveFormatExtensible)
        {
            EXPECT_EQ(format.sub_format, c.sub_format);
        }
        EXPECT_EQ(format.channels, c.channels);
        EXPECT_EQ(format.samples_per_sec, c.rate);
        EXPECT_EQ(format.bits_per_sample, c.bits);
        // Samples are packed without padding: two channels of 24 bits make 6 bytes a frame, and
        // 96000 such frames make 576000 bytes a second.
        EXPECT_EQ(format.block_align, c.channels * c.bits / 8);
        EXPECT_EQ(format.avg_bytes_per_sec, format.block_align * c.rate);
    }
}

// Takes one client through its states in order: not initialised, refused, initialised, started,
// holding a packet, and cut off from its sink. Each step relies on the state left by the one
// before, so the order matters.
TEST(CoreAudioWinTest, LoopbackStreamKeepsTheCaptureProtocol)
{
    std::unique_ptr<test::PulseTestServer> server = test::PulseTestServer::start();
    ASSERT_TRUE(server);
    Loopback loopback;
    openLoopback(&loopback);
    AudioClient& client = *loopback.client;

    int64_t period = 0;
    int64_t minimum = 0;
    EXPECT_EQ(client.getDevicePeriod(&period, &minimum), kAudioOk);
    // In units of 100 ns, 100000 is 10 ms and 30000 is 3 ms.
    EXPECT_EQ(period, 100000);
    EXPECT_EQ(minimum, 30000);

    std::shared_ptr<AudioCaptureClient> capture;
    // Neither the capture service nor start is available before initialize has succeeded.
    EXPECT_EQ(client.getCaptureClient(&capture), kAudioNotInitialized);
    EXPECT_EQ(client.start(), kAudioNotInitialized);

    // Keeps the device's rate and channels and changes only the sample type. The sizes must
    // follow: two channels of 16 bits at 48000 give a block of 4 bytes and 192000 bytes a second.
    WaveFormat format = *loopback.format;
    format.bits_per_sample = 16;
    format.block_align = static_cast<uint16_t>(format.channels * 2);
    format.avg_bytes_per_sec = format.block_align * format.samples_per_sec;
    format.sub_format = WaveSubFormat::PCM;
    format.valid_bits_per_sample = 16;

    // Refusals that leave the client ready for a good call.
    EXPECT_EQ(client.initialize(ShareMode::SHARED, 0, 600000, 0, format), kAudioWrongEndpointType);
    WaveFormat odd = format;
    odd.bits_per_sample = 24;
    EXPECT_EQ(client.initialize(ShareMode::SHARED, kStreamFlagsLoopback, 600000, 0, odd),
              kAudioUnsupportedFormat);
    // Starts again from the good format, so that the block size is the only thing wrong. No number
    // of 2-byte channels makes a frame of 3 bytes.
    odd = format;
    odd.block_align = 3;
    EXPECT_EQ(client.initialize(ShareMode::SHARED, kStreamFlagsLoopback, 600000, 0, odd),
              kAudioUnsupportedFormat);

    // 600000 units of 100 ns ask for a buffer of 60 ms.
    ASSERT_EQ(client.initialize(ShareMode::SHARED, kStreamFlagsLoopback, 600000, 0, format),
              kAudioOk);
    // A client is initialised once; even the same arguments are refused the second time.
    EXPECT_EQ(client.initialize(ShareMode::SHARED, kStreamFlagsLoopback, 600000, 0, format),
              kAudioAlreadyInitialized);
    ASSERT_EQ(client.getCaptureClient(&capture), kAudioOk);

    uint8_t* data = nullptr;
    uint32_t frames = 0;
    uint32_t flags = 0;
    // With no packet held there is nothing to release, not even with a count of 0.
    EXPECT_EQ(capture->releaseBuffer(0), kAudioOutOfOrder);
    ASSERT_EQ(client.start(), kAudioOk);

    // The null sink plays silence, and its monitor delivers it in packets of about a period.
    uint32_t next = 0;
    ASSERT_TRUE(test::waitUntil([&]() {
        // The stream may be empty at first, which is a success with 0 frames; an error code would
        // be recorded as a failure on each poll.
        EXPECT_EQ(capture->getNextPacketSize(&next), kAudioOk);
        return next > 0;
    }));
    // Asking for the size did not consume the packet, so the same number of frames comes back
    // here.
    ASSERT_EQ(capture->getBuffer(&data, &frames, &flags), kAudioOk);
    EXPECT_EQ(frames, next);
    ASSERT_NE(data, nullptr);
    // Only one packet can be held at a time. The refused call must leave frames as it was, since
    // the checks below still compare with it.
    EXPECT_EQ(capture->getBuffer(&data, &frames, &flags), kAudioOutOfOrder);
    // A wrong count is refused and the packet stays held, which the next release depends on.
    EXPECT_EQ(capture->releaseBuffer(frames + 1), kAudioInvalidSize);

    // Releasing nothing keeps the packet for the next read.
    EXPECT_EQ(capture->releaseBuffer(0), kAudioOk);
    uint32_t again = 0;
    ASSERT_EQ(capture->getBuffer(&data, &again, &flags), kAudioOk);
    EXPECT_EQ(again, frames);
    EXPECT_EQ(capture->releaseBuffer(again), kAudioOk);

    // The stream dies with its sink.
    ASSERT_TRUE(server->unloadNullSinks());
    // The loss is noticed some time after the unload, so calls may still succeed for a while. Any
    // failure ends the wait, and the exact code is checked afterwards.
    ASSERT_TRUE(test::waitUntil([&]() { return audioFailed(capture->getNextPacketSize(&next)); }));
    EXPECT_EQ(capture->getBuffer(&data, &frames, &flags), kAudioDeviceInvalidated);
}

// Follows one enumerator through a new default, the loss of all sinks and the loss of the server.
// The client named removed is unregistered at once and must stay empty throughout.
TEST(CoreAudioWinTest, DefaultDeviceChangesAndServerLossAreReported)
{
    std::unique_ptr<test::PulseTestServer> server = test::PulseTestServer::start();
    ASSERT_TRUE(server);
    // Loaded before the enumerator exists, so that its arrival cannot add to the recorded changes.
    ASSERT_TRUE(server->loadNullSink("second"));

    std::shared_ptr<MMDeviceEnumerator> enumerator;
    ASSERT_EQ(MMDeviceEnumerator::create(&enumerator), kAudioOk);
    RecordingNotificationClient client;
    RecordingNotificationClient removed;
    ASSERT_EQ(enumerator->registerEndpointNotificationCallback(&client), kAudioOk);
    ASSERT_EQ(enumerator->registerEndpointNotificationCallback(&removed), kAudioOk);
    ASSERT_EQ(enumerator->unregisterEndpointNotificationCallback(&removed), kAudioOk);
    EXPECT_EQ(enumerator->unregisterEndpointNotificationCallback(&removed), kAudioNotFound);

    // A change that keeps the defaults is no change; a new default sink also brings its monitor
    // as the new default source.
    ASSERT_TRUE(server->setSinkVolume("null", 40));
    ASSERT_TRUE(server->setDefaultSink("second"));
    ASSERT_TRUE(
        test::waitUntil([&]() { return client.changes().size() >= 2; }, test::kDefaultWaitTimeout,
                        [&]() { return std::to_string(client.changes().size()) + " changes"; }));
    const std::vector<RecordingNotificationClient::Change> changes = client.changes();
    // Exactly two: one for each flow, with a single role. A change wrongly reported for the volume
    // would have been recorded ahead of them.
    ASSERT_EQ(changes.size(), 2u);
    EXPECT_EQ(changes[0].flow, DataFlow::RENDER);
    EXPECT_EQ(changes[0].device_id, "second");
    EXPECT_EQ(changes[1].flow, DataFlow::CAPTURE);
    EXPECT_EQ(changes[1].device_id, "second.monitor");
    for (const RecordingNotificationClient::Change& change : changes)
        EXPECT_EQ(change.role, Role::CONSOLE);

    std::shared_ptr<MMDevice> device;
    ASSERT_EQ(enumerator->getDefaultAudioEndpoint(DataFlow::RENDER, Role::CONSOLE, &device),
              kAudioOk);
    EXPECT_EQ(device->id(), "second");
    // Changes of the default source are reported, but a capture device cannot be opened, even
    // though a default source exists.
    EXPECT_EQ(enumerator->getDefaultAudioEndpoint(DataFlow::CAPTURE, Role::CONSOLE, &device),
              kAudioInvalidArgument);

    // Without any sink there is no default device, which is told as a change to none. It may come
    // late on a loaded machine: it is awaited here, so that it is not taken for the change the
    // server's loss brings below.
    ASSERT_TRUE(server->unloadNullSinks());
    EXPECT_EQ(enumerator->getDefaultAudioEndpoint(DataFlow::RENDER, Role::CONSOLE, &device),
              kAudioNotFound);
    ASSERT_TRUE(
        test::waitUntil([&]() { return client.sawRenderChangeTo(""); }, test::kDefaultWaitTimeout,
                        [&]() { return std::to_string(client.changes().size()) + " changes"; }));
    // An empty id is already in the list, so the next search has to start behind the changes
    // recorded so far.
    const size_t changes_before_loss = client.changes().size();

    // A server that goes away takes the default device with it.
    server->stop();
    ASSERT_TRUE(
        test::waitUntil([&]() { return client.sawRenderChangeTo("", changes_before_loss); },
                        test::kDefaultWaitTimeout,
                        [&]() { return std::to_string(client.changes().size()) + " changes"; }));
    EXPECT_TRUE(removed.changes().empty());
    // A lost server gives a different code from a running server without sinks, which gave
    // kAudioNotFound above.
    EXPECT_EQ(enumerator->getDefaultAudioEndpoint(DataFlow::RENDER, Role::CONSOLE, &device),
              kAudioServiceNotRunning);
    // The client is destroyed before the enumerator, being declared later, so it has to be
    // unregistered first. This works with the server gone.
    ASSERT_EQ(enumerator->unregisterEndpointNotificationCallback(&client), kAudioOk);
}

TEST(CoreAudioWinTest, EndpointVolumeLeavesSoftwareVolumeToTheMonitor)
{
    std::unique_ptr<test::PulseTestServer> server = test::PulseTestServer::start();
    ASSERT_TRUE(server);
    Loopback loopback;
    openLoopback(&loopback);
    std::shared_ptr<AudioEndpointVolume> volume;
    ASSERT_EQ(loopback.device->activateEndpointVolume(&volume), kAudioOk);

    // Both start at the opposite of the expected value, so a getter that wrote nothing would be
    // caught.
    bool mute = true;
    float level = 0;
    EXPECT_EQ(volume->getMute(&mute), kAudioOk);
    EXPECT_FALSE(mute);

    // The null sink's volume is applied before its monitor: nothing is left for the capturer.
    ASSERT_TRUE(server->setSinkVolume("null", 50));
    ASSERT_TRUE(server->setSinkMute("null", true));
    ASSERT_TRUE(test::waitUntil([&]() { return volume->getMute(&mute) == kAudioOk && mute; }));
    // Read only once the mute, set after the volume, has shown up. The level must be 1 and not
    // follow the 50 set on the sink.
    EXPECT_EQ(volume->getMasterVolumeLevelScalar(&level), kAudioOk);
    EXPECT_EQ(level, 1.0f);

    ASSERT_TRUE(server->setSinkMute("null", false));
    ASSERT_TRUE(test::waitUntil([&]() { return volume->getMute(&mute) == kAudioOk && !mute; }));

    ASSERT_TRUE(server->unloadNullSinks());
    ASSERT_TRUE(
        test::waitUntil([&]() { return volume->getMute(&mute) == kAudioDeviceInvalidated; }));
    // Once the sink is gone both getters fail with the same code, instead of repeating the last
    // values.
    EXPECT_EQ(volume->getMasterVolumeLevelScalar(&level), kAudioDeviceInvalidated);
}

} // namespace
} // namespace base::win
