// The desktop session end to end: a real Pallik ordered by the fake application, connected through
// the TLS test relay to a host end that sends pictures, cursors, sound and extensions.

#include "client/client_desktop_manager.h"

#include "base/audio/test/audio_test_util.h"
#include "base/audio/test/pulse_test_server.h"
#include "base/codec/cursor_encoder.h"
#include "base/desktop/frame_simple.h"
#include "base/desktop/mouse_cursor.h"
#include "base/desktop/test/screen_corpus.h"
#include "base/message_loop/message_loop.h"
#include "base/net/test/test_relay.h"
#include "base/steady_time.h"
#include "base/test/test_certificates.h"
#include "base/test/test_loop.h"
#include "base/test/test_process.h"
#include "base/test/xclip_clipboard.h"
#include "base/test/xvfb.h"
#include "base/uuid.h"
#include "client/test/fake_application.h"
#include "common/text_clipboard.h"
#include "base/task_runner.h"
#include "client/test/test_host_peer.h"
#include "client/video_received_reports.h"
#include "proto/desktop_extension_names.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <limits>
#include <map>

namespace client {
namespace {

using base::test::TestRelay;
using proto::internal::ClientSessionControl;
using test::FakeApplication;
using test::MappedBlock;
using test::TestHostPeer;

const base::Size kFrameSize(1280, 720);

std::string idFrom(uint8_t first)
{
    std::string id;
    for (int i = 0; i < 16; ++i)
        id += static_cast<char>(first + i);
    return id;
}

// Whether |message| is the viewer's word that it will report the video it takes: a report of no
// packet.
bool isReportsAnnouncement(const std::optional<proto::ClientToHost>& message)
{
    proto::VideoReceived received;
    return message && message->has_extension() &&
           message->extension().name() == proto::kVideoReceivedExtension &&
           received.ParseFromString(message->extension().data()) && received.captured() == 0;
}

// Peak signal-to-noise ratio of the colour bytes of two pictures of |size| in dB.
double psnr(const uint8_t* a, int a_stride, const uint8_t* b, int b_stride, const base::Size& size)
{
    double squared_error = 0;
    for (int y = 0; y < size.height(); ++y)
    {
        for (int x = 0; x < size.width(); ++x)
        {
            for (int c = 0; c < 3; ++c)
            {
                const double d = static_cast<double>(a[y * a_stride + x * 4 + c]) -
                                 static_cast<double>(b[y * b_stride + x * 4 + c]);
                squared_error += d * d;
            }
        }
    }
    const double mse = squared_error / (3.0 * size.width() * size.height());
    return mse == 0 ? 100.0 : 10.0 * std::log10(255.0 * 255.0 / mse);
}

// The colour bytes of every pixel match.
bool samePixels(const uint8_t* a, int a_stride, const uint8_t* b, int b_stride,
                const base::Size& size)
{
    for (int y = 0; y < size.height(); ++y)
    {
        for (int x = 0; x < size.width(); ++x)
        {
            if (std::memcmp(a + y * a_stride + x * 4, b + y * b_stride + x * 4, 3) != 0)
                return false;
        }
    }
    return true;
}

class DesktopSessionTest : public testing::Test
{
protected:
    void SetUp() override
    {
        relay_ = base::test::startTlsRelay();
        ASSERT_TRUE(relay_);
        ASSERT_TRUE(app_.start());
        ASSERT_TRUE(app_.waitForConnection());
    }

    void TearDown() override
    {
        app_.closePipe();
        EXPECT_EQ(app_.waitForExit(FakeApplication::kDefaultTimeout), 0);
    }

    proto::ConnectionOffer desktopOffer(const std::string& connection_id) const
    {
        proto::ConnectionOffer offer = relay_->offerFor(connection_id);
        offer.set_session_type(proto::SESSION_TYPE_DESKTOP_MANAGE);
        offer.mutable_request()->set_peer_role(proto::Request::VIEWER);
        return offer;
    }

    // The host takes its end first; then the application orders the session and offers the
    // connection, and the relay accepts it.
    void startSession(uint8_t id_seed = 0x40)
    {
        const proto::ConnectionOffer offer = desktopOffer(idFrom(id_seed));
        ASSERT_TRUE(host_->connect(offer));
        app_.sendSessionControl(ClientSessionControl::CREATE, proto::SESSION_TYPE_DESKTOP_MANAGE);
        app_.sendOffer(offer);
        ASSERT_EQ(nextMessages(3).back(), "state 1 CONNECTION_STATE_RESPONSE_OK NET_ERROR_SUCCESS");
    }

    void sendWindowMessage(const proto::internal::WindowToDesktopManager& order)
    {
        proto::internal::AppToClientSession message;
        message.mutable_window_to_desktop_manager()->CopyFrom(order);
        app_.send(message);
    }

    void sendConfig(uint32_t flags, uint32_t capabilities = 0)
    {
        proto::internal::WindowToDesktopManager order;
        order.mutable_config()->set_flags(flags);
        order.mutable_config()->set_video_encoding(proto::VIDEO_ENCODING_VP8);
        order.mutable_config()->set_capabilities(capabilities);
        sendWindowMessage(order);
    }

    // Starts the session, has the host ask for the configuration with |capabilities| and the
    // application answer with |flags|; the host has read the answer when this returns.
    void startConfigured(uint32_t flags, uint32_t capabilities = 0, uint8_t id_seed = 0x40)
    {
        ASSERT_NO_FATAL_FAILURE(startSession(id_seed));
        host_->requestConfig(capabilities);
        sendConfig(flags);
        ASSERT_EQ(nextMessages(1), std::vector<std::string>{"config request"});
        std::optional<proto::ClientToHost> config = host_->waitForMessage();
        ASSERT_TRUE(config && config->has_config());
        ASSERT_TRUE(isReportsAnnouncement(host_->waitForMessage()));
    }

    // Expects one more line with |text| in the client's log than the last time it was asked
    // for.
    void expectNewLogLine(const std::string& text)
    {
        size_t& seen = log_lines_[text];
        const size_t before = seen;
        EXPECT_TRUE(base::test::runLoopUntil(
            [&]() {
                const std::string log = app_.logText();
                seen = 0;
                for (size_t at = log.find(text); at != std::string::npos;
                     at = log.find(text, at + 1))
                    ++seen;
                return seen > before;
            },
            std::chrono::seconds(20)))
            << text;
    }

    // The next |count| messages of the client as texts; the messages are kept in |last_|.
    std::vector<std::string> nextMessages(size_t count)
    {
        std::vector<std::string> texts;
        last_.clear();
        while (texts.size() < count)
        {
            std::optional<proto::internal::ClientSessionToApp> message = app_.waitForMessage();
            if (!message)
                break;
            texts.push_back(test::describe(*message));
            last_.push_back(std::move(*message));
        }
        return texts;
    }

    const proto::internal::DesktopManagerToWindow& window(size_t index) const
    {
        return last_.at(index).desktop_manager_to_window();
    }

    // A picture of the screen corpus as a frame changed as a whole.
    std::unique_ptr<base::Frame> picture(int index) const { return picture(corpus_, index); }

    static std::unique_ptr<base::Frame> picture(const base::test::ScreenCorpus& corpus, int index)
    {
        auto frame = base::FrameSimple::create(corpus.size(), base::PixelFormat::ARGB());
        corpus.render(index, frame->frameData(), frame->stride());
        frame->updatedRegion()->addRect(base::Rect::makeSize(corpus.size()));
        return frame;
    }

    base::MessageLoop loop_{base::MessageLoop::TYPE_ASIO};
    std::unique_ptr<TestRelay> relay_;
    FakeApplication app_;
    std::unique_ptr<TestHostPeer> host_ = std::make_unique<TestHostPeer>(loop_.taskRunner());
    base::test::ScreenCorpus corpus_{kFrameSize};
    std::vector<proto::internal::ClientSessionToApp> last_;
    std::map<std::string, size_t> log_lines_;
};

// One session from the offer to the end: the host is read only after the application configured
// the display; every encoding's pictures land in the block the application maps; cursor shapes
// arrive decoded; the destroy order ends the connection and reports the figures; the last block
// is gone with the process.
TEST_F(DesktopSessionTest, EndToEnd)
{
    // Only what any host end offers, so a real host can play the other end.
    test::HostEnd& host = *host_;

    // A configuration before the relay accepted is not the one that starts reading.
    const proto::ConnectionOffer offer = desktopOffer(idFrom(0x40));
    ASSERT_TRUE(host.connect(offer));
    app_.sendSessionControl(ClientSessionControl::CREATE, proto::SESSION_TYPE_DESKTOP_MANAGE);
    sendConfig(proto::DesktopConfig::ENABLE_CURSOR_SHAPE);
    app_.sendOffer(offer);
    ASSERT_EQ(nextMessages(3).back(), "state 1 CONNECTION_STATE_RESPONSE_OK NET_ERROR_SUCCESS");

    host.requestConfig(proto::DESKTOP_CAPABILITIES_FILE_MANAGER);
    // An order the session drops leaves a log line: everything before it has been handled.
    proto::internal::WindowToDesktopManager preferred_size;
    preferred_size.mutable_preferred_size()->set_width(800);
    sendWindowMessage(preferred_size);
    ASSERT_TRUE(app_.waitForLog("Unhandled IPC message from the App"));
    base::test::runLoopFor(std::chrono::milliseconds(100));
    EXPECT_TRUE(app_.takeMessages().empty());
    EXPECT_FALSE(host.waitForMessage(std::chrono::milliseconds(0)));

    // The first configuration after the start: the host reads it with the viewer's capabilities,
    // and its request comes through.
    sendConfig(proto::DesktopConfig::ENABLE_CURSOR_SHAPE, 3);
    std::optional<proto::ClientToHost> config = host.waitForMessage();
    ASSERT_TRUE(config && config->has_config());
    EXPECT_EQ(config->config().capabilities(), 28u);
    EXPECT_EQ(config->config().flags(), proto::DesktopConfig::ENABLE_CURSOR_SHAPE);
    // Right behind it, once: the viewer will report the video it takes.
    EXPECT_TRUE(isReportsAnnouncement(host.waitForMessage()));
    EXPECT_EQ(nextMessages(1), std::vector<std::string>{"config request"});
    EXPECT_EQ(window(0).config_request().capabilities(), proto::DESKTOP_CAPABILITIES_FILE_MANAGER);

    // Each encoding's first packet carries its format: a new block, the frame, the old block's
    // release, and the update.
    const struct
    {
        proto::VideoEncoding encoding;
        bool exact;
    } kEncodings[] = {
        {proto::VIDEO_ENCODING_VP8, false},
        {proto::VIDEO_ENCODING_VP9, false},
        {proto::VIDEO_ENCODING_ZSTD, true},
    };
    std::vector<int> block_ids;
    int index = 0;
    for (const auto& c : kEncodings)
    {
        SCOPED_TRACE(c.encoding);
        const std::unique_ptr<base::Frame> source = picture(index++);
        host.showPicture(*source, c.encoding);

        std::vector<std::string> expected = {"buffer create", "frame 1280x720 stride 5120",
                                             "updated"};
        if (!block_ids.empty())
            expected.insert(expected.begin() + 2, "buffer release");
        ASSERT_EQ(nextMessages(expected.size()), expected);

        const int id = window(0).shared_video_buffer().shared_buffer_id();
        EXPECT_EQ(window(1).shared_video_frame().shared_buffer_id(), id);
        if (!block_ids.empty())
        {
            EXPECT_EQ(window(2).shared_video_buffer().shared_buffer_id(), block_ids.back());
            EXPECT_FALSE(MappedBlock::open(block_ids.back()));
        }
        block_ids.push_back(id);

        const std::unique_ptr<MappedBlock> block = MappedBlock::open(id);
        ASSERT_TRUE(block);
        ASSERT_GE(block->size(), static_cast<size_t>(5120 * 720));
        if (c.exact)
        {
            EXPECT_TRUE(
                samePixels(source->frameData(), source->stride(), block->data(), 5120, kFrameSize));
        }
        else
        {
            EXPECT_GT(psnr(source->frameData(), source->stride(), block->data(), 5120, kFrameSize),
                      30.0);
        }

        // A packet without a format decodes into the same block.
        host.showPicture(*picture(index++), c.encoding);
        EXPECT_EQ(nextMessages(1), std::vector<std::string>{"updated"});
    }

    // A cursor shape reaches the application as raw pixels.
    std::vector<uint8_t> image(32 * 32 * 4);
    for (size_t i = 0; i < image.size(); ++i)
        image[i] = static_cast<uint8_t>(i * 7);
    const base::MouseCursor cursor(std::vector<uint8_t>(image), base::Size(32, 32),
                                   base::Point(3, 4));
    ASSERT_TRUE(host.showCursor(cursor));
    EXPECT_EQ(nextMessages(1), std::vector<std::string>{"cursor shape"});
    const proto::CursorShape& shape = window(0).cursor_shape();
    EXPECT_EQ(shape.width(), 32);
    EXPECT_EQ(shape.hotspot_y(), 4);
    EXPECT_EQ(shape.data(), std::string(image.begin(), image.end()));

    // The end: the connection's end, then the figures.
    app_.sendSessionControl(ClientSessionControl::DESTROY, proto::SESSION_TYPE_ALL);
    EXPECT_EQ(nextMessages(2),
              (std::vector<std::string>{"state 1 CONNECTION_STATE_DISCONNECTED NET_ERROR_SUCCESS",
                                        "statistics"}));
    const proto::internal::SessionStatistics& statistics = last_[1].common().session_statistics();
    EXPECT_EQ(statistics.color_depth(), 32);
    EXPECT_GT(statistics.bytes_received(), 0u);
    EXPECT_GT(statistics.bytes_sent(), 0u);
    EXPECT_TRUE(base::test::runLoopUntil([&]() { return host.isDisconnected(); }));

    // No RELEASE for the last block at the end, and no block left behind.
    app_.closePipe();
    EXPECT_EQ(app_.waitForExit(FakeApplication::kDefaultTimeout), 0);
    EXPECT_TRUE(app_.takeMessages().empty());
    for (int id : block_ids)
    {
        struct stat info;
        EXPECT_NE(::stat(("/dev/shm" + test::sharedBufferName(id)).c_str(), &info), 0) << id;
    }
}

// Each order of the application, and what of it reaches the host.
TEST_F(DesktopSessionTest, OrdersToTheHost)
{
    ASSERT_NO_FATAL_FAILURE(startConfigured(0));
    using Order = proto::internal::WindowToDesktopManager;

    proto::Screen screen;
    screen.set_id(7);
    screen.set_title("second");
    proto::PowerControl power;
    power.set_action(proto::PowerControl::ACTION_REBOOT);
    proto::VideoRecording stop_recording;
    stop_recording.set_action(proto::VideoRecording::ACTION_STOPPED);

    const struct
    {
        const char* what;
        std::function<void(Order*)> fill;
        // What the host receives: "" for nothing, else the member's name and, for an
        // extension, its name and data.
        std::string received;
        const char* log_line;
    } kCases[] = {
        {"mouse", [](Order* o) { o->mutable_mouse_event()->set_x(5); }, "mouse_event", nullptr},
        {"key", [](Order* o) { o->mutable_key_event()->set_usb_keycode(4); }, "key_event", nullptr},
        {"input state", [](Order* o) { o->mutable_input_state()->set_locked(true); }, "input_state",
         nullptr},
        {"hotkey", [](Order* o) { o->mutable_hotkey_event()->add_keys(9); }, "hotkey_event",
         nullptr},
        {"select screen", [&](Order* o) { *o->mutable_select_screen() = screen; },
         "extension select_screen " + screen.SerializeAsString(), "Current screen changed: 7"},
        {"power control", [&](Order* o) { *o->mutable_power_control() = power; },
         "extension power_control " + power.SerializeAsString(), nullptr},
        {"recording stopped", [&](Order* o) { *o->mutable_video_recording() = stop_recording; },
         "extension video_recording " + stop_recording.SerializeAsString(), nullptr},
        {"recording without action", [](Order* o) { o->mutable_video_recording(); }, "",
         "Video recording action is unknown"},
        {"recording without path",
         [](Order* o) {
             o->mutable_video_recording()->set_action(proto::VideoRecording::ACTION_STARTED);
         },
         "", "Video recording path is not set"},
        {"preferred size", [](Order* o) { o->mutable_preferred_size()->set_width(640); }, "",
         "Unhandled IPC message from the App"},
        {"drag action without data transfer", [](Order* o) { o->mutable_drag_action()->set_x(1); },
         "", nullptr},
        {"dragboard without data transfer",
         [](Order* o) { o->mutable_dragboard()->add_file()->set_filename("/tmp/a"); }, "", nullptr},
        {"nothing set", [](Order* o) { o->Clear(); }, "", "Unhandled IPC message from the App"},
    };

    for (const auto& c : kCases)
    {
        SCOPED_TRACE(c.what);
        Order order;
        c.fill(&order);
        sendWindowMessage(order);
        // A key event after each order shows that everything before it has arrived.
        Order barrier;
        barrier.mutable_key_event()->set_usb_keycode(0x70);
        sendWindowMessage(barrier);

        std::vector<std::string> received;
        for (;;)
        {
            std::optional<proto::ClientToHost> message = host_->waitForMessage();
            ASSERT_TRUE(message);
            if (message->has_key_event() && message->key_event().usb_keycode() == 0x70)
                break;
            switch (message->message_case())
            {
                case proto::ClientToHost::kExtension:
                    received.push_back("extension " + message->extension().name() + " " +
                                       message->extension().data());
                    break;
                case proto::ClientToHost::kMouseEvent:
                    received.push_back("mouse_event");
                    break;
                case proto::ClientToHost::kKeyEvent:
                    received.push_back("key_event");
                    break;
                case proto::ClientToHost::kInputState:
                    received.push_back("input_state");
                    break;
                case proto::ClientToHost::kHotkeyEvent:
                    received.push_back("hotkey_event");
                    break;
                default:
                    received.push_back("member " + std::to_string(message->message_case()));
                    break;
            }
        }
        EXPECT_EQ(received, c.received.empty() ? std::vector<std::string>()
                                               : std::vector<std::string>{c.received});
        if (c.log_line)
            expectNewLogLine(c.log_line);
    }
    EXPECT_TRUE(app_.takeMessages().empty());
}

// Each message of the host, and what of it reaches the application.
TEST_F(DesktopSessionTest, HostMessagesToTheApplication)
{
    ASSERT_NO_FATAL_FAILURE(startConfigured(proto::DesktopConfig::ENABLE_CURSOR_SHAPE));

    proto::ScreenList screens;
    screens.set_primary_screen(1);
    screens.set_current_screen(2);
    screens.add_screen()->set_id(1);
    screens.add_screen()->set_id(2);
    screens.mutable_screen(1)->set_title("right");

    const base::MouseCursor cursor(std::vector<uint8_t>(16 * 16 * 4, 0x5a), base::Size(16, 16),
                                   base::Point(0, 0));

    const struct
    {
        const char* what;
        std::function<void()> send;
        std::vector<std::string> expected;
        const char* log_line;
    } kCases[] = {
        {"video with a cursor: both, video first",
         [&]() {
             proto::HostToClient message;
             *message.mutable_video_packet() =
                 host_->encodePicture(*picture(0), proto::VIDEO_ENCODING_VP8);
             base::CursorEncoder encoder;
             ASSERT_TRUE(encoder.encode(cursor, message.mutable_cursor_shape()));
             host_->send(message);
         },
         {"buffer create", "frame 1280x720 stride 5120", "updated", "cursor shape"},
         nullptr},
        {"audio with a position: only the audio",
         [&]() {
             proto::HostToClient message;
             message.mutable_audio_packet()->set_encoding(proto::AUDIO_ENCODING_RAW);
             message.mutable_cursor_position()->set_x(3);
             host_->send(message);
         },
         {},
         "Audio encoding changed to: 2"},
        {"Opus sound: played, nothing for the application",
         [&]() {
             const std::vector<int16_t> tone = base::test::makeTone(48000, 2, 440.0, 0.25, 960 * 4);
             // The encoder may hold the first frames back; a few make sure one is sent.
             for (int i = 0; i < 4; ++i)
             {
                 host_->sendAudio(
                     std::vector<int16_t>(tone.begin() + i * 1920, tone.begin() + (i + 1) * 1920));
             }
         },
         {},
         "Audio encoding changed to: 3"},
        {"position without the flag",
         [&]() {
             proto::HostToClient message;
             message.mutable_cursor_position()->set_x(3);
             host_->send(message);
         },
         {},
         "Cursor position received not disabled in client"},
        {"input state",
         [&]() {
             proto::HostToClient message;
             message.mutable_input_state()->set_locked(true);
             host_->send(message);
         },
         {"input state"},
         nullptr},
        {"screen list",
         [&]() { host_->sendExtension("select_screen", screens.SerializeAsString()); },
         {"screen list"},
         "Screen #1: id=2, title=right"},
        {"bad screen list",
         [&]() { host_->sendExtension("select_screen", "\xff\xff\xff"); },
         {},
         "Unable to parse select screen extension data"},
        {"unknown extension",
         [&]() { host_->sendExtension("weather", "sunny"); },
         {},
         "Unknown extension: weather"},
        {"task manager", [&]() { host_->sendExtension("task_manager", "x"); }, {}, nullptr},
        {"clipboard text without a clipboard",
         [&]() { host_->sendClipboardText("hello"); },
         {},
         nullptr},
        {"no member",
         [&]() { host_->send(proto::HostToClient()); },
         {},
         "Unhandled message from host"},
        {"bytes that are no message",
         [&]() { host_->sendBytes("\x0a\xff"); },
         {},
         "Invalid message from host"},
    };

    for (const auto& c : kCases)
    {
        SCOPED_TRACE(c.what);
        c.send();
        // The host's configuration request after each case shows that the case is done.
        host_->requestConfig(0);
        std::vector<std::string> expected = c.expected;
        expected.push_back("config request");
        EXPECT_EQ(nextMessages(expected.size()), expected);
        if (c.log_line)
            expectNewLogLine(c.log_line);
    }

    // The select screen list came whole; the task manager left no trace.
    EXPECT_EQ(app_.logText().find("task_manager"), std::string::npos);
    EXPECT_NE(app_.logText().find("Primary screen: 1"), std::string::npos);
}

// The desktop session beside a private sound server, which Pallik reaches through the
// environment it inherits.
class DesktopSoundTest : public DesktopSessionTest
{
protected:
    void SetUp() override
    {
        sound_ = base::test::PulseTestServer::start();
        ASSERT_TRUE(sound_);
        DesktopSessionTest::SetUp();
    }

    // Whether Pallik is among the sound server's clients.
    bool pallikIsSoundClient()
    {
        const std::optional<std::string> clients = sound_->pactl({"list", "short", "clients"});
        return clients && clients->find("\tPallik") != std::string::npos;
    }

    std::unique_ptr<base::test::PulseTestServer> sound_;
};

// The sound device opens with the first audio packet, not when the relay accepts: a session
// without sound never opens it, and the acceptance does not wait for it.
TEST_F(DesktopSoundTest, SoundDeviceOpensWithTheFirstPacket)
{
    ASSERT_NO_FATAL_FAILURE(startConfigured(0));
    EXPECT_FALSE(pallikIsSoundClient());

    // 20 ms of 48 kHz stereo a packet.
    constexpr ptrdiff_t kPacketSamples = 1920;
    const std::vector<int16_t> tone = base::test::makeTone(48000, 2, 440.0, 0.25, 960 * 4);
    // The encoder may hold the first frames back; a few make sure one is sent.
    for (ptrdiff_t i = 0; i < 4; ++i)
    {
        host_->sendAudio(std::vector<int16_t>(tone.begin() + i * kPacketSamples,
                                              tone.begin() + (i + 1) * kPacketSamples));
    }
    expectNewLogLine("Audio encoding changed to: 3");
    EXPECT_TRUE(base::test::runLoopUntil([this]() { return pallikIsSoundClient(); },
                                         std::chrono::seconds(20)));
}

// Formats the session refuses leave the frame as it was; a change of encoding keeps the frame
// until the new encoder's format arrives.
TEST_F(DesktopSessionTest, RefusedVideo)
{
    ASSERT_NO_FATAL_FAILURE(startConfigured(0));

    auto sendPacket = [&](const proto::VideoPacket& packet) {
        proto::HostToClient message;
        *message.mutable_video_packet() = packet;
        host_->send(message);
        host_->requestConfig(0);
    };

    // Before any frame.
    proto::VideoPacket first = host_->encodePicture(*picture(0), proto::VIDEO_ENCODING_VP8);
    proto::VideoPacket without_format = first;
    without_format.clear_format();
    sendPacket(without_format);
    EXPECT_EQ(nextMessages(1), std::vector<std::string>{"config request"});
    expectNewLogLine("The desktop frame is not initialized");

    sendPacket(first);
    EXPECT_EQ(nextMessages(4),
              (std::vector<std::string>{"buffer create", "frame 1280x720 stride 5120", "updated",
                                        "config request"}));

    // A hostile host's frame of 32767 x 16000 would have the viewer hold a 2 GiB block: refused
    // before any memory is taken, with word to the application. The current frame stays and
    // takes the next packet.
    proto::VideoPacket huge = first;
    huge.mutable_format()->mutable_screen_rect()->set_width(32767);
    huge.mutable_format()->mutable_screen_rect()->set_height(16000);
    huge.mutable_format()->clear_video_size();
    sendPacket(huge);
    EXPECT_EQ(nextMessages(2),
              (std::vector<std::string>{"frame error REASON_SIZE_REFUSED 32767x16000",
                                        "config request"}));
    expectNewLogLine("Video frame size refused");
    sendPacket(without_format);
    EXPECT_EQ(nextMessages(2), (std::vector<std::string>{"updated", "config request"}));

    const struct
    {
        const char* what;
        std::function<void(proto::VideoPacket*)> change;
        const char* log_line;
    } kCases[] = {
        {"65535 wide",
         [](proto::VideoPacket* p) {
             p->mutable_format()->mutable_screen_rect()->set_width(65535);
         },
         "Wrong video frame size"},
        {"no screen rectangle",
         [](proto::VideoPacket* p) { p->mutable_format()->clear_screen_rect(); },
         "Wrong video frame size"},
        {"video size 0 x 0",
         [](proto::VideoPacket* p) { p->mutable_format()->mutable_video_size(); },
         "Wrong screen size"},
        {"negative height",
         [](proto::VideoPacket* p) { p->mutable_format()->mutable_screen_rect()->set_height(-1); },
         "Wrong video frame size"},
        {"data that is no picture",
         [](proto::VideoPacket* p) {
             p->clear_format();
             p->set_data("garbage");
         },
         "The video packet could not be decoded"},
    };
    for (const auto& c : kCases)
    {
        SCOPED_TRACE(c.what);
        proto::VideoPacket packet = first;
        c.change(&packet);
        sendPacket(packet);
        EXPECT_EQ(nextMessages(1), std::vector<std::string>{"config request"});
        expectNewLogLine(c.log_line);
    }

    // An encoding without a decoder, then zstd, whose first packet brings its format.
    proto::VideoPacket unknown = without_format;
    unknown.set_encoding(static_cast<proto::VideoEncoding>(3));
    sendPacket(unknown);
    EXPECT_EQ(nextMessages(1), std::vector<std::string>{"config request"});
    expectNewLogLine("Video encoding changed to: 3");
    expectNewLogLine("Video decoder not initialized");

    sendPacket(host_->encodePicture(*picture(1), proto::VIDEO_ENCODING_ZSTD));
    EXPECT_EQ(nextMessages(5),
              (std::vector<std::string>{"buffer create", "frame 1280x720 stride 5120",
                                        "buffer release", "updated", "config request"}));
}

// A frame's times reach the application with its update: the host's as they came (the client
// never reads them against its own clock, so a host clock far from this one changes nothing),
// then the client's receipt and decoding, in order and within the moments the test saw. The log
// line gives the host's stages as differences of its times. A host that sends no times (an older
// one) still has its pictures decoded and shown; only the host's part is missing.
TEST_F(DesktopSessionTest, FrameTimesReachTheApplication)
{
    ASSERT_NO_FATAL_FAILURE(startConfigured(0));

    // Microseconds of a host clock that has run far longer than this one.
    constexpr int64_t kHostClock = int64_t{1} << 50;
    proto::FrameTimes host_times;
    host_times.set_captured(kHostClock);
    host_times.set_encoded(kHostClock + 2500);
    host_times.set_queued(kHostClock + 2750);
    host_times.set_sent(kHostClock + 12750);

    const struct
    {
        const char* what;
        bool with_times;
        std::vector<std::string> expected;
        const char* log_line;
    } kCases[] = {
        {"a stamped frame",
         true,
         {"buffer create", "frame 1280x720 stride 5120", "updated"},
         "capture->encode 2.50 ms, encode->queue 0.25 ms, queue->send 10.00 ms at the host"},
        {"a frame of a host without times",
         false,
         {"updated"},
         "capture->encode - ms, encode->queue - ms, queue->send - ms at the host"},
    };
    int index = 0;
    int block_id = -1;
    for (const auto& c : kCases)
    {
        SCOPED_TRACE(c.what);
        const std::unique_ptr<base::Frame> source = picture(index++);
        proto::HostToClient message;
        *message.mutable_video_packet() = host_->encodePicture(*source, proto::VIDEO_ENCODING_ZSTD);
        if (c.with_times)
            *message.mutable_video_packet()->mutable_times() = host_times;
        const int64_t before = base::steadyMicroseconds();
        host_->send(message);
        ASSERT_EQ(nextMessages(c.expected.size()), c.expected);
        const int64_t after = base::steadyMicroseconds();

        const proto::internal::VideoBufferUpdated& updated =
            window(c.expected.size() - 1).video_buffer_updated();
        EXPECT_EQ(updated.has_host_times(), c.with_times);
        EXPECT_EQ(updated.host_times().SerializeAsString(),
                  c.with_times ? host_times.SerializeAsString() : std::string());
        EXPECT_LE(before, updated.received());
        EXPECT_LE(updated.received(), updated.decoded());
        EXPECT_LE(updated.decoded(), after);
        expectNewLogLine(c.log_line);

        // The picture is in the block either way.
        if (window(0).has_shared_video_buffer())
            block_id = window(0).shared_video_buffer().shared_buffer_id();
        const std::unique_ptr<MappedBlock> block = MappedBlock::open(block_id);
        ASSERT_TRUE(block);
        EXPECT_TRUE(
            samePixels(source->frameData(), source->stride(), block->data(), 5120, kFrameSize));
    }
}

// The host hears which video the viewer has taken, by the capture time its packets carry; a host
// whose packets carry no times hears nothing.
TEST_F(DesktopSessionTest, TheHostHearsOfTheVideoTakenWhenItsPacketsCarryTheirTimes)
{
    ASSERT_NO_FATAL_FAILURE(startConfigured(0));
    constexpr int64_t kHostClock = int64_t{1} << 50;

    auto sendFrame = [&](int index, bool with_times) {
        const std::unique_ptr<base::Frame> source = picture(index);
        proto::HostToClient message;
        *message.mutable_video_packet() = host_->encodePicture(*source, proto::VIDEO_ENCODING_ZSTD);
        if (with_times)
            message.mutable_video_packet()->mutable_times()->set_captured(kHostClock + index);
        host_->send(message);
    };

    sendFrame(0, false);
    ASSERT_FALSE(nextMessages(3).empty());
    EXPECT_FALSE(host_->waitForMessage(2 * VideoReceivedReports::kInterval));

    sendFrame(1, true);
    ASSERT_FALSE(nextMessages(1).empty());
    const std::optional<proto::ClientToHost> message =
        host_->waitForMessage(4 * VideoReceivedReports::kInterval);
    ASSERT_TRUE(message);
    ASSERT_EQ(message->extension().name(), "video_received");
    proto::VideoReceived received;
    ASSERT_TRUE(received.ParseFromString(message->extension().data()));
    EXPECT_EQ(received.captured(), kHostClock + 1);
}

// The desktop session with a shared-memory folder of its own that holds a few megabytes: the
// test's main thread and the Pallik it starts share a mount namespace in which a small tmpfs
// lies over /dev/shm, so that a filler file can leave too little room for a frame block and give
// the room back, as a full /dev/shm would, without touching the machine's.
class SmallSharedMemoryTest : public DesktopSessionTest
{
protected:
    // Room for one frame block of kFrameSize (with its margins about 5.7 MiB), not two.
    static constexpr size_t kFolderBytes = size_t{8} * 1024 * 1024;
    // Leaves less room than one block.
    static constexpr size_t kFillerBytes = size_t{4} * 1024 * 1024;

    void SetUp() override
    {
        const std::string options = "size=" + std::to_string(kFolderBytes) + ",mode=1777";
        if (::unshare(CLONE_NEWNS) != 0 ||
            ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
            ::mount("orvinta-test-shm", "/dev/shm", "tmpfs", MS_NOSUID | MS_NODEV,
                    options.c_str()) != 0)
        {
            GTEST_SKIP() << "no mount namespace for a small shared-memory folder";
        }
        mounted_ = true;
        DesktopSessionTest::SetUp();
    }

    void TearDown() override
    {
        if (!mounted_)
            return;
        DesktopSessionTest::TearDown();
        ::unlink(kFiller);
        // The machine's /dev/shm shows again under the private copy of the mounts.
        ::umount2("/dev/shm", MNT_DETACH);
    }

    static bool fill()
    {
        const int fd = ::open(kFiller, O_WRONLY | O_CREAT | O_EXCL, 0600);
        if (fd < 0)
            return false;
        const bool filled = ::posix_fallocate(fd, 0, static_cast<off_t>(kFillerBytes)) == 0;
        ::close(fd);
        return filled;
    }

    static constexpr char kFiller[] = "/dev/shm/orvinta_test_filler";
    bool mounted_ = false;
};

// A frame block the system has no room for reaches the application as a frame error, and the
// session shows pictures again once there is room: each later frame tries again, and the block
// made then holds the current picture, though the host sent its key frame while there was none.
TEST_F(SmallSharedMemoryTest, AFrameBlockWithoutRoomComesOnceThereIsRoom)
{
    ASSERT_NO_FATAL_FAILURE(startConfigured(0));
    ASSERT_TRUE(fill());

    const auto sendPicture = [&](int index) {
        proto::HostToClient message;
        *message.mutable_video_packet() =
            host_->encodePicture(*picture(index), proto::VIDEO_ENCODING_VP8);
        host_->send(message);
    };

    sendPicture(0);
    EXPECT_EQ(nextMessages(1), std::vector<std::string>{"frame error REASON_NO_MEMORY 1280x720"});
    // Still no room: the application hears nothing more of the frames, and no line each.
    for (int index : {1, 2})
        sendPicture(index);
    host_->requestConfig(0);
    EXPECT_EQ(nextMessages(1), std::vector<std::string>{"config request"});

    ASSERT_EQ(::unlink(kFiller), 0);
    sendPicture(3);
    ASSERT_EQ(nextMessages(3),
              (std::vector<std::string>{"buffer create", "frame 1280x720 stride 5120", "updated"}));
    const std::unique_ptr<MappedBlock> block =
        MappedBlock::open(window(1).shared_video_frame().shared_buffer_id());
    ASSERT_TRUE(block);
    const std::unique_ptr<base::Frame> expected = picture(3);
    EXPECT_GT(psnr(block->data(), 5120, expected->frameData(), expected->stride(), kFrameSize),
              30.0);
}

// A recording started with a folder leaves a WebM file there with a VP8 track of the frame's
// size; the host hears of the start and of the stop.
TEST_F(DesktopSessionTest, RecordingLeavesAWebmFile)
{
    ASSERT_NO_FATAL_FAILURE(startConfigured(0));
    // Small pictures keep the recording's encoder quick.
    const base::test::ScreenCorpus small(base::Size(320, 180));
    host_->showPicture(*picture(small, 0), proto::VIDEO_ENCODING_VP8);
    ASSERT_EQ(nextMessages(3).back(), "updated");

    const std::string folder = app_.tempFolder() + "/recordings";
    proto::internal::WindowToDesktopManager order;
    order.mutable_video_recording()->set_action(proto::VideoRecording::ACTION_STARTED);
    order.mutable_video_recording()->set_path(folder);
    sendWindowMessage(order);

    std::optional<proto::ClientToHost> started = host_->waitForMessage();
    ASSERT_TRUE(started && started->has_extension());
    EXPECT_EQ(started->extension().name(), "video_recording");

    // A few frames of the 60 ms timer, with the picture changing between them.
    for (int i = 1; i < 4; ++i)
    {
        host_->showPicture(*picture(small, i), proto::VIDEO_ENCODING_VP8);
        ASSERT_EQ(nextMessages(1), std::vector<std::string>{"updated"});
        base::test::runLoopFor(std::chrono::milliseconds(70));
    }
    // The file starts with the timer's first frame, which a loaded machine may delay.
    const auto recordedFiles = [&]() {
        std::vector<std::string> files;
        std::error_code error;
        for (const auto& entry : std::filesystem::directory_iterator(folder, error))
            files.push_back(entry.path().string());
        return files;
    };
    ASSERT_TRUE(base::test::runLoopUntil([&]() { return !recordedFiles().empty(); },
                                         std::chrono::seconds(60)));

    order.mutable_video_recording()->set_action(proto::VideoRecording::ACTION_STOPPED);
    sendWindowMessage(order);
    std::optional<proto::ClientToHost> stopped = host_->waitForMessage();
    ASSERT_TRUE(stopped && stopped->has_extension());

    const std::vector<std::string> files = recordedFiles();
    ASSERT_EQ(files.size(), 1u);
    EXPECT_EQ(files[0].substr(files[0].size() - 5), ".webm");

    const std::string probe_output = app_.tempFolder() + "/probe.txt";
    auto probe = base::test::TestProcess::start(
        {"ffprobe", "-v", "error", "-select_streams", "v:0", "-show_entries",
         "stream=codec_name,width,height", "-of", "csv=p=0", files[0]},
        probe_output);
    ASSERT_TRUE(probe);
    EXPECT_EQ(probe->waitForExit(std::chrono::seconds(30)), 0);
    std::ifstream probe_file(probe_output);
    std::string line;
    std::getline(probe_file, line);
    EXPECT_EQ(line, "vp8,320,180");
}

// The file manager's connection is announced through the desktop session: in the older form
// until the host announced the file manager, then as the "file_transfer" extension.
TEST_F(DesktopSessionTest, FileManagerRequest)
{
    uint8_t id_seed = 0x50;
    for (uint32_t capabilities :
         {0u, static_cast<uint32_t>(proto::DESKTOP_CAPABILITIES_FILE_MANAGER)})
    {
        SCOPED_TRACE(capabilities);
        host_ = std::make_unique<TestHostPeer>(loop_.taskRunner());
        ASSERT_NO_FATAL_FAILURE(startConfigured(0, 0, id_seed));
        id_seed += 0x10;
        host_->requestConfig(capabilities);
        ASSERT_EQ(nextMessages(1), std::vector<std::string>{"config request"});

        app_.sendSessionControl(ClientSessionControl::CREATE, proto::SESSION_TYPE_FILE_TRANSFER);
        std::optional<proto::ClientToHost> request = host_->waitForMessage();
        ASSERT_TRUE(request);
        ASSERT_EQ(nextMessages(3).back(), "state 4 CONNECTION_STATE_RESPONSE_OK NET_ERROR_SUCCESS");
        const std::string id_text =
            last_.back().common().client_session_state().server_connection_state().id();

        if (capabilities == 0)
        {
            ASSERT_TRUE(request->has_file_manager_request());
            EXPECT_EQ(request->file_manager_request().connection_id(),
                      base::Uuid::fromString(id_text));
            EXPECT_EQ(request->file_manager_request().ByteSizeLong(), 18u);
        }
        else
        {
            ASSERT_TRUE(request->has_extension());
            EXPECT_EQ(request->extension().name(), "file_transfer");
            proto::FileManagerRequest file_manager_request;
            ASSERT_TRUE(file_manager_request.ParseFromString(request->extension().data()));
            EXPECT_EQ(file_manager_request.connection_id(), base::Uuid::fromString(id_text));
        }

        // The file manager's notice that it has started; both sessions go; the next round makes
        // them again.
        ASSERT_EQ(nextMessages(1), std::vector<std::string>{"file manager 0 1"});
        app_.sendSessionControl(ClientSessionControl::DESTROY, proto::SESSION_TYPE_ALL);
        ASSERT_EQ(nextMessages(3).back(), "statistics");
    }
}

// A clipboard of the viewer that the test drives: it records the host's texts and makes local
// changes on demand.
class TestClipboard final : public DesktopClipboard
{
public:
    struct Record
    {
        int made = 0;
        std::vector<std::string> injected;
        std::shared_ptr<base::TaskRunner> task_runner;
        Delegate* delegate = nullptr;
    };

    explicit TestClipboard(Record* record) : record_(record) { ++record_->made; }

    void start(std::shared_ptr<base::TaskRunner> task_runner, Delegate* delegate) final
    {
        record_->task_runner = std::move(task_runner);
        record_->delegate = delegate;
    }

    void injectClipboardEvent(const proto::TextOnlyClipboardEvent& event) final
    {
        record_->injected.push_back(common::decodeTextClipboardEvent(event).value_or("?"));
    }

private:
    Record* record_;
};

// The desktop session inside the test process, with a clipboard of the test's, so the choice
// between the viewer's own clipboard and a data-transfer connection, and the clipboard switch of
// the configuration, can be seen from both ends.
class DesktopClipboardTest : public testing::Test
{
protected:
    virtual DesktopClipboardFactory clipboardFactory()
    {
        return [this]() { return std::make_unique<TestClipboard>(&clipboard_); };
    }

    void SetUp() override
    {
        relay_ = base::test::startTlsRelay();
        ASSERT_TRUE(relay_);

        proto::ConnectionOffer offer = relay_->offerFor(idFrom(0x60));
        offer.set_session_type(proto::SESSION_TYPE_DESKTOP_MANAGE);
        offer.mutable_request()->set_peer_role(proto::Request::VIEWER);
        ASSERT_TRUE(host_.connect(offer));

        manager_ = std::make_unique<ClientDesktopManager>(loop_.taskRunner(), nullptr, &outgoing_,
                                                          clipboardFactory());
        manager_->start(offer);
        ASSERT_TRUE(base::test::runLoopUntil(
            [&]() { return manager_->state() == Client::State::STARTED; }));
    }

    void configure(uint32_t flags)
    {
        proto::internal::WindowToDesktopManager order;
        order.mutable_config()->set_flags(flags);
        manager_->processIpcMsg(order);
        std::optional<proto::ClientToHost> config = host_.waitForMessage();
        ASSERT_TRUE(config && config->has_config());
        // The first is followed by the word that reports will come.
        if (!configured_)
        {
            ASSERT_TRUE(isReportsAnnouncement(host_.waitForMessage()));
        }
        configured_ = true;
    }

    // Has the host ask for the configuration; true once the session has read the request.
    bool requestConfig(uint32_t capabilities, int clipboards_made)
    {
        host_.requestConfig(capabilities);
        return base::test::runLoopUntil([&]() { return clipboard_.made == clipboards_made; });
    }

    // A local change of the clipboard, delivered as the clipboard's thread delivers it.
    void copyLocally(const std::string& text)
    {
        proto::TextOnlyClipboardEvent event;
        ASSERT_TRUE(common::encodeTextClipboardEvent(text, &event));
        DesktopClipboard::Delegate* delegate = clipboard_.delegate;
        clipboard_.task_runner->postTask(
            [delegate, event]() { delegate->onClipboardEvent(event); });
    }

    // The clipboard texts the host received before a key event that the application sends last.
    std::vector<std::string> textsAtTheHost()
    {
        // Posted, so it comes after the clipboard's deliveries already posted.
        loop_.taskRunner()->postTask([this]() {
            proto::internal::WindowToDesktopManager barrier;
            barrier.mutable_key_event()->set_usb_keycode(0x70);
            manager_->processIpcMsg(barrier);
        });

        std::vector<std::string> texts;
        for (;;)
        {
            std::optional<proto::ClientToHost> message = host_.waitForMessage();
            if (!message || message->has_key_event())
                return texts;
            if (message->has_clipboard_event())
                texts.push_back(
                    common::decodeTextClipboardEvent(message->clipboard_event()).value_or("?"));
        }
    }

    base::MessageLoop loop_{base::MessageLoop::TYPE_ASIO};
    std::unique_ptr<TestRelay> relay_;
    TestHostPeer host_{loop_.taskRunner()};
    bool configured_ = false;
    proto::internal::ClientSessionToApp outgoing_;
    TestClipboard::Record clipboard_;
    std::unique_ptr<ClientDesktopManager> manager_;
};

// Without clipboard or drag-and-drop from the host the viewer's own clipboard carries text both
// ways, and only while the configuration enables the clipboard.
TEST_F(DesktopClipboardTest, OwnClipboardFollowsTheConfiguration)
{
    ASSERT_NO_FATAL_FAILURE(configure(proto::DesktopConfig::ENABLE_CLIPBOARD));
    ASSERT_TRUE(requestConfig(proto::DESKTOP_CAPABILITIES_FILE_MANAGER, 1));
    ASSERT_TRUE(clipboard_.delegate);

    copyLocally("from the viewer");
    EXPECT_EQ(textsAtTheHost(), std::vector<std::string>{"from the viewer"});
    const std::string long_text(5000, 'x');
    copyLocally(long_text);
    EXPECT_EQ(textsAtTheHost(), std::vector<std::string>{long_text});

    host_.sendClipboardText("from the host");
    // A later request replaces the clipboard; the text before it has been handled then.
    ASSERT_TRUE(requestConfig(0, 2));
    EXPECT_EQ(clipboard_.injected, std::vector<std::string>{"from the host"});

    // Disabled: nothing in either direction, and no log.
    ASSERT_NO_FATAL_FAILURE(configure(proto::DesktopConfig::ENABLE_CURSOR_SHAPE));
    copyLocally("kept local");
    EXPECT_TRUE(textsAtTheHost().empty());
    host_.sendClipboardText("kept remote");
    ASSERT_TRUE(requestConfig(0, 3));
    EXPECT_EQ(clipboard_.injected.size(), 1u);
}

// A host that offers clipboard or drag-and-drop gets a data-transfer connection of the
// viewer's: announced with a fresh id, registered at the relay as a FILES channel under that id;
// no own clipboard is made.
TEST_F(DesktopClipboardTest, DataTransferConnection)
{
    ASSERT_NO_FATAL_FAILURE(configure(0));

    std::vector<std::string> ids;
    for (uint32_t capabilities : {28u, 4u, 8u})
    {
        SCOPED_TRACE(capabilities);
        host_.requestConfig(capabilities);
        std::optional<proto::ClientToHost> announcement = host_.waitForMessage();
        ASSERT_TRUE(announcement && announcement->has_extension());
        EXPECT_EQ(announcement->extension().name(), "data_transfer");
        proto::DataTransferRequest request;
        ASSERT_TRUE(request.ParseFromString(announcement->extension().data()));
        ASSERT_EQ(request.connection_id().size(), 16u);
        ids.push_back(request.connection_id());

        ASSERT_TRUE(base::test::runLoopUntil([&]() {
            for (const TestRelay::Registration& registration : relay_->registrations())
            {
                proto::Request registered;
                registered.ParseFromString(registration.request);
                if (registered.connection_id() == request.connection_id())
                {
                    EXPECT_TRUE(registered.has_channel_kind());
                    EXPECT_EQ(registered.channel_kind(), proto::Request::FILES);
                    EXPECT_EQ(registered.peer_role(), proto::Request::VIEWER);
                    return true;
                }
            }
            return false;
        }));
    }
    EXPECT_NE(ids[0], ids[1]);
    EXPECT_NE(ids[1], ids[2]);
    EXPECT_EQ(clipboard_.made, 0);

    // The host's text has no clipboard to go to.
    host_.sendClipboardText("nowhere");
    host_.requestConfig(0);
    ASSERT_TRUE(base::test::runLoopUntil([&]() { return clipboard_.made == 1; }));
    EXPECT_TRUE(clipboard_.injected.empty());
}

// The figures of the desktop session for the durations and counts that matter.
TEST(DesktopStatisticsTest, RatesPerWholeSecond)
{
    using std::chrono::milliseconds;
    using std::chrono::seconds;
    constexpr uint64_t kHuge = std::numeric_limits<uint64_t>::max();

    const struct
    {
        const char* what;
        bool accepted;
        std::chrono::nanoseconds duration;
        int64_t frames;
        uint64_t received;
        uint64_t sent;
        int32_t frame_rate;
        uint64_t receive_rate;
        uint64_t send_rate;
        uint64_t duration_seconds;
    } kCases[] = {
        {"90 s, 1800 frames", true, seconds(90), 1800, 9000, 900, 20, 100, 10, 90},
        {"2.9 s count as 2", true, milliseconds(2900), 5, 7, 3, 2, 3, 1, 2},
        {"half a second", true, milliseconds(500), 30, 1000, 1000, 0, 0, 0, 0},
        {"never accepted", false, seconds(0), 0, 0, 0, 0, 0, 0, 0},
        {"never accepted, bytes counted", false, seconds(5), 0, 18, 40, 0, 0, 0, 0},
        {"rates beyond 32 bits saturate", true, seconds(1), 0, kHuge, kHuge / 2, 0, 2147483647,
         2147483647, 1},
    };

    for (const auto& c : kCases)
    {
        SCOPED_TRACE(c.what);
        proto::internal::SessionStatistics statistics;
        statistics.set_bytes_received(12345);
        setDesktopStatistics(c.accepted, c.duration, c.frames, c.received, c.sent, &statistics);
        EXPECT_EQ(statistics.frame_rate(), c.frame_rate);
        EXPECT_EQ(statistics.color_depth(), 32);
        EXPECT_EQ(statistics.receive_rate(), c.receive_rate);
        EXPECT_EQ(statistics.send_rate(), c.send_rate);
        EXPECT_EQ(statistics.bytes_received(), c.received);
        EXPECT_EQ(statistics.bytes_sent(), c.sent);
        EXPECT_EQ(statistics.duration(), c.duration_seconds);
    }
}

// The viewer's own clipboard for real: the system clipboard of a private X server, with xclip as
// the other application there.
class SystemDesktopClipboardTest : public DesktopClipboardTest
{
protected:
    void SetUp() override
    {
        xvfb_ = base::test::Xvfb::start();
        ASSERT_TRUE(xvfb_);
        xclip_ = std::make_unique<base::test::XclipClipboard>(xvfb_->displayName());
        DesktopClipboardTest::SetUp();
    }

    void TearDown() override
    {
        manager_.reset();
        xclip_.reset();
    }

    DesktopClipboardFactory clipboardFactory() override
    {
        return [this]() {
            ++clipboard_.made;
            return systemDesktopClipboardFactory(xvfb_->displayName())();
        };
    }

    std::optional<std::string> paste() { return xclip_->paste(); }
    void copy(const std::string& text) { ASSERT_TRUE(xclip_->copy(text)); }

    std::unique_ptr<base::test::Xvfb> xvfb_;
    std::unique_ptr<base::test::XclipClipboard> xclip_;
};

// A host with the file manager only (capabilities 16) gets the viewer's own clipboard: xclip's
// text reaches the host and the host's text is pasted, only while the clipboard is enabled.
TEST_F(SystemDesktopClipboardTest, TextCrossesOnlyWhileEnabled)
{
    ASSERT_NO_FATAL_FAILURE(configure(proto::DesktopConfig::ENABLE_CLIPBOARD));
    ASSERT_TRUE(requestConfig(proto::DESKTOP_CAPABILITIES_FILE_MANAGER, 1));

    host_.sendClipboardText("from the host\nsecond line");
    EXPECT_TRUE(
        base::test::runLoopUntil([&]() { return paste() == "from the host\nsecond line"; }));

    ASSERT_NO_FATAL_FAILURE(copy("from xclip"));
    // The copy reaches the session on the clipboard's own time; each look at the host waits for
    // what the session has sent so far.
    std::vector<std::string> received;
    for (int attempt = 0; attempt < 200 && received.empty(); ++attempt)
    {
        base::test::runLoopFor(std::chrono::milliseconds(50));
        received = textsAtTheHost();
    }
    EXPECT_EQ(received, std::vector<std::string>{"from xclip"});

    // Disabled: nothing in either direction.
    ASSERT_NO_FATAL_FAILURE(configure(proto::DesktopConfig::ENABLE_CURSOR_SHAPE));
    ASSERT_NO_FATAL_FAILURE(copy("kept local"));
    ASSERT_TRUE(base::test::runLoopUntil([&]() { return paste() == "kept local"; }));
    base::test::runLoopFor(std::chrono::milliseconds(300));
    EXPECT_TRUE(textsAtTheHost().empty());
    host_.sendClipboardText("kept remote");
    base::test::runLoopFor(std::chrono::milliseconds(300));
    EXPECT_EQ(paste(), "kept local");
}

} // namespace
} // namespace client
