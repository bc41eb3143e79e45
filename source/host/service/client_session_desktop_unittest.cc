// Desktop client sessions against a viewer played by the test: both ends register on the TLS
// test relay with the project's own peer manager, the session's desktop and clipboard proxies
// lead to the service's ends of real agent pipes whose agent ends the test plays.

#include "host/service/client_session_desktop.h"

#include "base/codec/scale_reducer.h"
#include "base/codec/video_decoder_vpx.h"
#include "base/codec/video_decoder_zstd.h"
#include "base/desktop/frame_simple.h"
#include "base/desktop/mouse_cursor.h"
#include "base/desktop/test/screen_corpus.h"
#include "base/ipc/ipc_server.h"
#include "base/message_loop/message_loop.h"
#include "base/net/connection_id.h"
#include "base/net/test/test_relay.h"
#include "base/test/log_capture.h"
#include "base/test/scoped_environment_variable.h"
#include "base/test/scratch_dir.h"
#include "base/test/test_loop.h"
#include "base/uuid.h"
#include "base/win/power_backend_win.h"
#include "host/service/client_session_data_transfer.h"
#include "host/service/clipboard_session_ipc.h"
#include "host/service/clipboard_session_proxy.h"
#include "host/service/desktop_cursor_ipc.h"
#include "host/service/desktop_session_ipc.h"
#include "host/service/desktop_session_proxy.h"
#include "host/shared/test/agent_peer.h"
#include "host/service/test/agent_test_environment.h"
#include "host/shared/test/relay_end.h"
#include "host/service/test/session_recorders.h"
#include "host/shared/test/test_viewer.h"
#include "host/service/test/service_test_util.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <cmath>
#include <cstring>
#include <limits>

namespace host {
namespace {

using base::test::TestRelay;
using proto::internal::ServiceToClipboard;
using proto::internal::ServiceToDesktop;
using test::configMessage;
using test::psnr;
using test::samePixels;

// The expected numbers in the tests follow from this size: at 50 % a frame becomes 160 x 120, and
// pointer coordinates are clamped to at most 319 and 239. Both sides halve evenly, so a scaled
// size involves no rounding. Changing it means checking the literal pointer positions in the tests
// again.
constexpr base::Size kScreenSize(320, 240);

// What the owner hears from its sessions.
class RecordingSessionDelegate : public ClientSession::Delegate
{
public:
    // Plain counters, not flags, so that a test can tell one report from a repeated one. A
    // configuration the session refuses must leave the count as it was.
    void onClientSessionConfigured() override { ++configured; }
    void onClientSessionFinished() override { ++finished; }
    void onClientSessionVideoRecording(const std::string&, bool started) override
    {
        recordings.push_back(started);
    }
    void onClientSessionFileManager(const std::string&,
                                    const proto::ConnectionOffer& offer) override
    {
        file_offers.push_back(offer);
    }

    int configured = 0;
    int finished = 0;
    std::vector<bool> recordings;
    std::vector<proto::ConnectionOffer> file_offers;
};

// A fresh 16-byte connection id.
using test::newConnectionId;

// A picture of screen content: windows, text and a page, no noise.
std::unique_ptr<base::Frame> screenFrame(const base::Size& size, int index = 0)
{
    // Renders picture number index of the corpus straight into a new ARGB frame. The same size and
    // index are expected to give the same pixels, which lets a test render a second copy as its
    // reference; another index gives a picture that differs from the last one sent.
    std::unique_ptr<base::Frame> frame = base::FrameSimple::create(size, base::PixelFormat::ARGB());
    base::test::ScreenCorpus(size).render(index, frame->frameData(), frame->stride());
    // A new frame has no changed region of its own here, and that region is what tells the session
    // which part to encode, so the full rectangle is added.
    frame->updatedRegion()->addRect(base::Rect::makeSize(size));
    return frame;
}

base::MouseCursor testCursor(uint8_t shade)
{
    // Four bytes for each of the 16 x 16 pixels, 1024 in total, all of the same value.
    std::vector<uint8_t> image(16 * 16 * 4, shade);
    return base::MouseCursor(std::move(image), base::Size(16, 16), base::Point(1, 2));
}

// The cursor windows' end of the cursor pipe, played by the test.
class CursorWindowServer final : public base::IpcServer::Delegate,
                                 public base::IpcChannel::Listener
{
public:
    // The listener is taken off before the members go, so that closing the channel cannot call
    // back into an object that is being destroyed.
    ~CursorWindowServer()
    {
        if (channel_)
            channel_->setListener(nullptr);
    }

    // The session builds the pipe's name from the same prefix and the channel id set on the
    // desktop proxy. A test must therefore give one id both to this call and to setChannelId(), or
    // the session's link never reaches this server.
    bool start(const std::wstring& agent_channel_id)
    {
        return server_.start(DesktopCursorIpc::kChannelIdPrefix + agent_channel_id, this);
    }

    void onNewConnection(std::unique_ptr<base::IpcChannel> channel) final
    {
        // A later connection replaces the channel of the earlier one, while the count goes on. The
        // listener is set before resume() lets messages flow, so the first message, the viewer's
        // name, is not lost.
        ++connections;
        channel_ = std::move(channel);
        channel_->setListener(this);
        channel_->resume();
    }
    void onErrorOccurred() final {}
    void onIpcDisconnected() final { disconnected = true; }
    void onIpcMessageReceived(const base::ByteArray& buffer) final
    {
        // Each buffer adds one entry in order of arrival, which lets the tests check the order of
        // the session's messages by index.
        proto::internal::ClientToDesktopUi message;
        message.ParseFromArray(buffer.data(), static_cast<int>(buffer.size()));
        messages.push_back(message);
    }

    int connections = 0;
    bool disconnected = false;
    std::vector<proto::internal::ClientToDesktopUi> messages;

private:
    // Declared before the channel, so the channel is destroyed first and the server that accepted
    // it after that.
    base::IpcServer server_;
    std::unique_ptr<base::IpcChannel> channel_;
};

// The source picks which of the session's separate locks (CLIENT, DESKTOP or HOST) the event sets
// or clears, so clearing a lock takes an event with the same source that set it.
proto::InputStateEvent inputState(proto::InputStateEvent::Source source, bool locked)
{
    proto::InputStateEvent event;
    event.set_source(source);
    event.set_locked(locked);
    return event;
}

// Joins both sides of a session on one message loop. Viewer messages travel from viewer_ through
// the relay to session_, and from there through a proxy and a real pipe to desktop_agent_ or
// clipboard_agent_; frames and events given to desktop() travel back to viewer_. SetUp() makes the
// relay and agents once per test, connect() makes a new viewer and session, and may be called
// again. Nothing moves unless the loop runs, so results are read after a wait.
class ClientSessionDesktopTest : public testing::Test
{
protected:
    void SetUp() override
    {
        relay_ = base::test::startTlsRelay();
        ASSERT_TRUE(relay_);

        // Each agent pipe is connected before its service end is taken and wrapped in an IPC
        // session. The proxy is attached last, so it has a live session behind it by the time a
        // client session uses it.
        ASSERT_TRUE(desktop_agent_.connect());
        desktop_session_ =
            std::make_unique<DesktopSessionIpc>(desktop_agent_.takeServiceChannel(), &desktop_);
        desktop_proxy_->attachAndStart(desktop_session_.get());

        ASSERT_TRUE(clipboard_agent_.connect());
        clipboard_session_ =
            std::make_unique<ClipboardSessionIpc>(&clipboard_, clipboard_agent_.takeServiceChannel());
        clipboard_proxy_->attachAndStart(clipboard_session_.get());
    }

    void TearDown() override
    {
        // The client session goes first because it still uses the proxies. The proxies are then
        // detached while the IPC sessions they point to are alive; those are fixture members and
        // are destroyed only after TearDown() returns.
        session_.reset();
        viewer_.reset();
        desktop_proxy_->detach();
        clipboard_proxy_->detach();
    }

    // A viewer and a started session of |type| on one relay connection; the viewer has the
    // configuration request.
    void connect(proto::SessionType type)
    {
        // Starts the counts from zero for this connection. A test that connects several times can
        // then expect configured or finished to be 1 after each connect(), not a running total.
        owner_ = RecordingSessionDelegate();
        const std::string connection_id = newConnectionId();
        // Both ends register with the relay under this one connection id, which is how it pairs
        // them. The session tag is set here so that a test can find it again in the offers the
        // session makes for further connections.
        proto::ConnectionOffer offer = relay_->offerFor(connection_id);
        offer.set_session_type(type);
        offer.set_peer_name("Viewer One");
        offer.mutable_request()->set_session_tag("tag bytes");

        // This end exists only to register the host's side. Its channel moves into the session
        // below, so the connection outlives this local object.
        test::RelayEnd host_end(loop_.taskRunner());
        ASSERT_TRUE(host_end.connect(offer));
        viewer_ = std::make_unique<test::RelayEnd>(loop_.taskRunner());
        proto::ConnectionOffer viewer_offer = offer;
        // The viewer's offer is a copy that differs only in the role, so both ends agree on the
        // connection id and the rest.
        viewer_offer.mutable_request()->set_peer_role(proto::Request::VIEWER);
        ASSERT_TRUE(viewer_->connect(viewer_offer));
        viewer_->listen();

        session_ = ClientSession::create(type, base::connectionIdToString(connection_id),
                                         offer.request().session_tag(), offer.peer_name(),
                                         host_end.takeChannel(), loop_.taskRunner());
        ASSERT_TRUE(session_);
        // The proxies must be in place before start(), since the session may pass on viewer
        // messages from then on.
        desktop()->setDesktopSessionProxy(desktop_proxy_);
        desktop()->setClipboardSessionProxy(clipboard_proxy_);
        session_->setSessionId(1);
        session_->start(&owner_);

        // Waiting for the request proves that the session is up and has spoken first. The request
        // is then cleared, so that index 0 in a later viewerReceives() is the first message after
        // the configuration request.
        ASSERT_TRUE(viewer_->waitForMessages(1));
        const proto::HostToClient first = viewer_->received<proto::HostToClient>().front();
        ASSERT_TRUE(first.has_config_request());
        viewer_->clearReceived();
    }

    // The cast is not checked at run time. It holds while session_ was made with one of the two
    // desktop types, so a test of another session type must keep its session elsewhere.
    ClientSessionDesktop* desktop() { return static_cast<ClientSessionDesktop*>(session_.get()); }

    // A total since the agent's messages were last cleared, not a count of new ones; viewerSends()
    // compares it before and after.
    size_t captureRequests()
    {
        return agentGot([](const ServiceToDesktop& m) { return m.has_next_screen_capture(); })
            .size();
    }

    // Sends |messages| as the viewer and waits until the session has read them: a preferred
    // size sent after them makes the session ask the agent for a capture.
    void viewerSends(const std::vector<proto::ClientToHost>& messages)
    {
        // The count is taken before anything is sent, so that earlier requests do not end the
        // wait. The marker goes last on the same ordered connection, so its capture request shows
        // that the earlier messages were read. Input forwarded to the desktop agent uses the same
        // pipe as that request and has arrived too, so agentGot() can be checked right away, even
        // for absence. The clipboard agent has its own pipe and the viewer its own connection:
        // those still need a wait.
        const size_t before = captureRequests();
        for (const proto::ClientToHost& message : messages)
            viewer_->send(message);
        proto::ClientToHost marker;
        marker.mutable_extension()->set_name("preferred_size");
        marker.mutable_extension()->set_data(proto::PreferredSize().SerializeAsString());
        viewer_->send(marker);
        ASSERT_TRUE(base::test::runLoopUntil([&]() { return captureRequests() > before; }));
    }

    // The host's messages to the viewer until |count| have come.
    std::vector<proto::HostToClient> viewerReceives(size_t count)
    {
        // EXPECT is used because ASSERT cannot return from a function with a result. The list
        // holds everything since the last clearReceived(), including messages a test has already
        // looked at, and may be longer than count; callers check the size before they index into
        // it.
        EXPECT_TRUE(viewer_->waitForMessages(count));
        return viewer_->received<proto::HostToClient>();
    }

    // Messages the desktop agent got of one kind.
    template <class Predicate>
    std::vector<ServiceToDesktop> agentGot(Predicate predicate) const
    {
        // Keeps the agent's order, so the n-th mouse event returned belongs to the n-th pointer
        // move that was forwarded.
        std::vector<ServiceToDesktop> result;
        for (ServiceToDesktop& message : desktop_agent_.received<ServiceToDesktop>())
            if (predicate(message))
                result.push_back(std::move(message));
        return result;
    }

    // Declared first and so destroyed last: the channels and sessions below run on its task
    // runner.
    base::MessageLoop loop_{base::MessageLoop::TYPE_ASIO};
    std::unique_ptr<TestRelay> relay_;
    test::AgentPeer desktop_agent_;
    test::AgentPeer clipboard_agent_;
    // The delegates are declared before the IPC sessions that report to them, so they are still
    // there while those sessions are destroyed.
    test::RecordingDesktopDelegate desktop_;
    test::RecordingClipboardDelegate clipboard_;
    std::unique_ptr<DesktopSessionIpc> desktop_session_;
    std::unique_ptr<ClipboardSessionIpc> clipboard_session_;
    // One proxy serves all client sessions of a test: connect() hands the same object to each new
    // session, so a new viewer finds the agents already attached.
    base::local_shared_ptr<DesktopSessionProxy> desktop_proxy_ =
        base::make_local_shared<DesktopSessionProxy>();
    base::local_shared_ptr<ClipboardSessionProxy> clipboard_proxy_ =
        base::make_local_shared<ClipboardSessionProxy>();
    RecordingSessionDelegate owner_;
    std::unique_ptr<test::RelayEnd> viewer_;
    // The last member, so it would be destroyed before the owner, proxies and loop it refers to
    // even without TearDown().
    std::unique_ptr<ClientSession> session_;
};

// The session asks first; then every encoding the viewer may choose brings the picture back:
// zstd exactly (also scaled, against the scaler's own picture), VP8 and VP9 closely.
TEST_F(ClientSessionDesktopTest, EveryEncodingDecodesBackToThePicture)
{
    // The scale factor is in percent. The compress ratio varies only in the zstd cases; the VP8
    // and VP9 cases leave it at 0.
    struct Case
    {
        const char* name;
        proto::VideoEncoding encoding;
        uint32_t scale_factor;
        uint32_t compress_ratio;
    };
    const Case kCases[] = {
        {"VP8", proto::VIDEO_ENCODING_VP8, 100, 0},
        {"VP9", proto::VIDEO_ENCODING_VP9, 100, 0},
        {"zstd, fastest", proto::VIDEO_ENCODING_ZSTD, 100, 1},
        {"zstd, ratio above the strongest level", proto::VIDEO_ENCODING_ZSTD, 100, 100},
        {"zstd at 50 %", proto::VIDEO_ENCODING_ZSTD, 50, 8},
    };
    const std::unique_ptr<base::Frame> picture = screenFrame(kScreenSize);

    for (const Case& c : kCases)
    {
        SCOPED_TRACE(c.name);
        ASSERT_NO_FATAL_FAILURE(connect(proto::SESSION_TYPE_DESKTOP_MANAGE));
        ASSERT_NO_FATAL_FAILURE(
            viewerSends({configMessage(c.encoding, c.scale_factor, 0, c.compress_ratio)}));
        // The configuration has been read by now, because viewerSends() waits for its marker. The
        // count belongs to this case alone, since connect() resets the owner.
        EXPECT_EQ(owner_.configured, 1);

        // At 50 % this gives 320 * 50 / 100 = 160 by 240 * 50 / 100 = 120. The decoder writes into
        // a frame of exactly this size.
        const base::Size scaled(static_cast<int32_t>(kScreenSize.width() * c.scale_factor / 100),
                                static_cast<int32_t>(kScreenSize.height() * c.scale_factor / 100));
        std::unique_ptr<base::Frame> decoded =
            base::FrameSimple::create(scaled, base::PixelFormat::ARGB());
        // One decoder and one target frame serve the whole sequence: a later VP8 or VP9 frame
        // builds on the ones before it, so the packets must be decoded in order and without gaps.
        std::unique_ptr<base::VideoDecoder> decoder;
        if (c.encoding == proto::VIDEO_ENCODING_ZSTD)
            decoder = std::make_unique<base::VideoDecoderZstd>();
        else
            decoder = base::VideoDecoderVPX::create(c.encoding);

        // A still picture: the lossy encoders sharpen it from frame to frame.
        const int frames = c.encoding == proto::VIDEO_ENCODING_ZSTD ? 1 : 4;
        // The frames are handed over without running the loop in between, and the test expects one
        // message for each. They must therefore stay below the amount at which ViewerFlowControl
        // starts to hold frames back; a larger picture or more rounds could change the count.
        for (int i = 0; i < frames; ++i)
        {
            picture->updatedRegion()->addRect(base::Rect::makeSize(kScreenSize));
            desktop()->encodeScreen(picture.get(), nullptr);
        }
        const std::vector<proto::HostToClient> messages = viewerReceives(frames);
        ASSERT_EQ(messages.size(), static_cast<size_t>(frames));
        for (const proto::HostToClient& message : messages)
        {
            ASSERT_TRUE(message.has_video_packet());
            EXPECT_FALSE(message.has_cursor_shape());
            EXPECT_EQ(message.video_packet().encoding(), c.encoding);
            ASSERT_TRUE(decoder->decode(message.video_packet(), decoded.get()));
        }
        // The packet names two sizes: video_size is the unscaled screen and screen_rect the
        // picture actually encoded. For the 50 % case these are 320 x 240 and 160 x 120.
        const proto::VideoPacketFormat& format = messages.front().video_packet().format();
        EXPECT_EQ(format.video_size().width(), kScreenSize.width());
        EXPECT_EQ(format.video_size().height(), kScreenSize.height());
        EXPECT_EQ(format.screen_rect().width(), scaled.width());
        EXPECT_EQ(format.screen_rect().height(), scaled.height());

        // Zstd loses nothing, so the result must match pixel for pixel what a separate scaler
        // makes of a second rendering of the picture. The expected frame is a plain pointer that
        // is not owned here, so the scaler and the copy stay in scope until the comparison is
        // done.
        if (c.encoding == proto::VIDEO_ENCODING_ZSTD)
        {
            base::ScaleReducer reducer;
            const std::unique_ptr<base::Frame> copy = screenFrame(kScreenSize);
            const base::Frame* expected =
                reducer.scaleFrame(copy.get(), static_cast<int32_t>(c.scale_factor));
            ASSERT_NE(expected, nullptr);
            EXPECT_TRUE(samePixels(*decoded, *expected));
        }
        else
        {
            // For 8-bit samples 30 dB is a mean squared error of about 65 (255 * 255 / 1000), or
            // roughly 8 levels per sample. Comparing with the unscaled picture works because the
            // VP8 and VP9 cases run at 100 %; a scaled lossy case would need a scaled reference.
            EXPECT_GE(psnr(*decoded, *picture), 30.0);
        }
    }
}

// The request names what the host offers: elevation only for a service.
TEST_F(ClientSessionDesktopTest, ConfigurationRequestComesFirst)
{
    // Set up by hand because connect() consumes and clears the configuration request, which is the
    // very message to be looked at here.
    const std::string connection_id = newConnectionId();
    const proto::ConnectionOffer offer = relay_->offerFor(connection_id);
    test::RelayEnd host_end(loop_.taskRunner());
    ASSERT_TRUE(host_end.connect(offer));
    test::RelayEnd viewer(loop_.taskRunner());
    ASSERT_TRUE(viewer.connect(offer));
    viewer.listen();

    session_ = ClientSession::create(proto::SESSION_TYPE_DESKTOP_VIEW, "id", "", "Viewer",
                                     host_end.takeChannel(), loop_.taskRunner());
    ASSERT_TRUE(session_);
    EXPECT_EQ(session_->sessionType(), proto::SESSION_TYPE_DESKTOP_VIEW);
    desktop()->setDesktopSessionProxy(desktop_proxy_);
    desktop()->setClipboardSessionProxy(clipboard_proxy_);
    session_->start(&owner_);
    // Frames before any configuration are not sent.
    desktop()->encodeScreen(screenFrame(kScreenSize).get(), nullptr);

    // The first wait ends with the configuration request. The further 50 ms give a frame sent by
    // mistake time to arrive, so that the size check below can fail.
    ASSERT_TRUE(viewer.waitForMessages(1));
    base::test::runLoopFor(std::chrono::milliseconds(50));
    const std::vector<proto::HostToClient> messages = viewer.received<proto::HostToClient>();
    ASSERT_EQ(messages.size(), 1u);
    const proto::DesktopConfigRequest& request = messages.front().config_request();
    // Which of the two names comes depends on how the host runs during the test, so both are
    // accepted, but the capabilities must fit the name: 30 and 28 differ in exactly one bit, the
    // one with value 2.
    const bool service = request.extensions() == "service";
    EXPECT_TRUE(service || request.extensions() == "process") << request.extensions();
    EXPECT_EQ(request.capabilities(), service ? 30u : 28u);
    // Ends the session while the local viewer end still exists, rather than leaving it to
    // TearDown(), which runs after the viewer is gone.
    session_->stop();
}

// Shapes come whole once and then as cache hits; audio is encoded to Opus; without the shape
// flag no shapes come at all.
TEST_F(ClientSessionDesktopTest, CursorShapesOnceThenFromTheCacheAndAudioInOpus)
{
    ASSERT_NO_FATAL_FAILURE(connect(proto::SESSION_TYPE_DESKTOP_MANAGE));
    // Cursor shapes are asked for by a flag, audio by its own encoding field. The second half of
    // the test sends a configuration with neither.
    proto::ClientToHost config =
        configMessage(proto::VIDEO_ENCODING_VP8, 100, proto::DesktopConfig::ENABLE_CURSOR_SHAPE);
    config.mutable_config()->set_audio_encoding(proto::AUDIO_ENCODING_OPUS);
    ASSERT_NO_FATAL_FAILURE(viewerSends({config}));

    const base::MouseCursor cursor = testCursor(0x80);
    // With no frame, a shape travels in a message of its own. The same shape is given twice so
    // that the second one can be answered from the cache the first one filled.
    desktop()->encodeScreen(nullptr, &cursor);
    desktop()->encodeScreen(nullptr, &cursor);
    desktop()->encodeScreen(screenFrame(kScreenSize).get(), nullptr);

    proto::AudioPacket pcm;
    pcm.set_encoding(proto::AUDIO_ENCODING_RAW);
    pcm.set_sampling_rate(proto::AudioPacket::SAMPLING_RATE_48000);
    pcm.set_bytes_per_sample(proto::AudioPacket::BYTES_PER_SAMPLE_2);
    pcm.set_channels(proto::AudioPacket::CHANNELS_STEREO);
    // 960 samples of 2 bytes in 2 channels are 3840 bytes, or 960 / 48000 = 20 ms of sound. That
    // is a complete Opus frame, so this single call is enough to produce a packet.
    pcm.add_data(std::string(960 * 2 * 2, '\x10'));
    desktop()->encodeAudio(pcm);

    // The messages arrive in the order of the calls above: two shapes, the frame, then the audio.
    std::vector<proto::HostToClient> messages = viewerReceives(4);
    ASSERT_EQ(messages.size(), 4u);
    EXPECT_FALSE(messages[0].has_video_packet());
    EXPECT_FALSE(messages[0].cursor_shape().data().empty());
    EXPECT_EQ(messages[0].cursor_shape().width(), 16);
    // A cache hit carries the flag and no pixels, so a viewer has to keep the shapes it was sent
    // in full.
    EXPECT_TRUE(messages[1].cursor_shape().flags() & proto::CursorShape::CACHE);
    EXPECT_TRUE(messages[1].cursor_shape().data().empty());
    EXPECT_TRUE(messages[2].has_video_packet());
    EXPECT_FALSE(messages[2].has_cursor_shape());
    EXPECT_EQ(messages[3].audio_packet().encoding(), proto::AUDIO_ENCODING_OPUS);
    EXPECT_FALSE(messages[3].audio_packet().data().empty());

    viewer_->clearReceived();
    // A configuration can be replaced in the middle of a session. From here on the shape alone and
    // the audio must give no message, and the last call must give its frame without the shape that
    // came with it.
    ASSERT_NO_FATAL_FAILURE(viewerSends({configMessage(proto::VIDEO_ENCODING_VP8)}));
    desktop()->encodeScreen(nullptr, &cursor);
    desktop()->encodeAudio(pcm);
    desktop()->encodeScreen(screenFrame(kScreenSize, 1).get(), &cursor);
    messages = viewerReceives(1);
    // The list is read again after the extra time, so that a shape or audio packet arriving late
    // would be counted.
    base::test::runLoopFor(std::chrono::milliseconds(50));
    messages = viewer_->received<proto::HostToClient>();
    ASSERT_EQ(messages.size(), 1u);
    EXPECT_TRUE(messages[0].has_video_packet());
    EXPECT_FALSE(messages[0].has_cursor_shape());
}

// The order is packed twice: the PowerControl message is serialized into the data of an extension,
// and the session picks the reader by the extension's name.
proto::ClientToHost powerControl(proto::PowerControl::Action action)
{
    proto::ClientToHost message;
    message.mutable_extension()->set_name("power_control");
    proto::PowerControl power_control;
    power_control.set_action(action);
    message.mutable_extension()->set_data(power_control.SerializeAsString());
    return message;
}

// A manage session's power orders: shutdown and reboot by the service (the recording backend
// keeps them), log-off and lock by the desktop agent; a reboot into safe mode stops before the
// reboot when the boot setting cannot be made. A view session may give none of them.
TEST_F(ClientSessionDesktopTest, PowerOrdersOfManageSessionsOnly)
{
    using Power = proto::PowerControl;
    for (proto::SessionType type :
         {proto::SESSION_TYPE_DESKTOP_VIEW, proto::SESSION_TYPE_DESKTOP_MANAGE})
    {
        SCOPED_TRACE(type);
        const bool manage = type == proto::SESSION_TYPE_DESKTOP_MANAGE;
        // Each pass gets a new directory and a cleared agent, so neither starts with what the
        // other left behind. The variable goes out of scope before the directory does, being
        // declared after it.
        base::test::ScratchDir root;
        base::test::ScopedEnvironmentVariable root_variable("ORVINTA_ROOT", root.path());
        desktop_agent_.clearReceived();

        ASSERT_NO_FATAL_FAILURE(connect(type));
        base::test::LogCapture log;
        proto::ClientToHost garbage;
        garbage.mutable_extension()->set_name("power_control");
        // Each byte has its continuation bit set, so the field tag never ends and protobuf fails
        // to parse it.
        garbage.mutable_extension()->set_data("\xff\xff\xff");
        ASSERT_NO_FATAL_FAILURE(viewerSends(
            {garbage, powerControl(Power::ACTION_SHUTDOWN), powerControl(Power::ACTION_REBOOT),
             powerControl(Power::ACTION_LOGOFF), powerControl(Power::ACTION_LOCK),
             powerControl(Power::ACTION_REBOOT_SAFE_MODE), powerControl(Power::ACTION_UNKNOWN)}));

        const std::vector<std::string> orders = base::win::recordedPowerOrders();
        const auto controls = agentGot([](const ServiceToDesktop& m) { return m.has_control(); });
        // Expected in both passes: a view session must also report unreadable data as unreadable,
        // and not merely refuse the order.
        EXPECT_TRUE(log.contains("Unable to parse power control extension data"));
        if (!manage)
        {
            EXPECT_TRUE(orders.empty());
            EXPECT_TRUE(controls.empty());
            EXPECT_TRUE(log.contains("power control refused"));
            // Destroys the session while this pass's log capture, environment variable and
            // directory are still in place; the end of the other branch does the same.
            session_.reset();
            continue;
        }

        // Shutdown and reboot; the safe-mode reboot never came to its reboot.
        ASSERT_EQ(orders.size(), 2u);
        EXPECT_TRUE(orders[0].starts_with("shutdown")) << orders[0];
        EXPECT_TRUE(orders[1].starts_with("reboot")) << orders[1];
        ASSERT_EQ(controls.size(), 2u);
        EXPECT_EQ(controls[0].control().action(), proto::internal::DesktopControl::LOGOFF);
        EXPECT_EQ(controls[1].control().action(), proto::internal::DesktopControl::LOCK);
        // The two lines show how far the safe-mode order came: the service was registered for safe
        // mode, then the boot setting failed. The reboot must depend on both steps, which is why
        // only two power orders were recorded above.
        EXPECT_TRUE(log.contains("Service added successfully to start in safe mode"));
        EXPECT_TRUE(log.contains("Failed to enable boot in Safe Mode"));
        EXPECT_TRUE(log.contains("Unhandled power control action: 0"));
        session_.reset();
    }
}

// Wraps a log-off or disconnect request for one session id in the task manager's extension. The id
// comes from the viewer, so the host has to check whose session it is.
proto::ClientToHost taskManagerUserRequest(uint32_t session_id,
                                           proto::task_manager::UserRequest::Command command)
{
    proto::task_manager::ClientToHost request;
    request.mutable_user_request()->set_session_id(session_id);
    request.mutable_user_request()->set_command(command);
    proto::ClientToHost message;
    message.mutable_extension()->set_name("task_manager");
    message.mutable_extension()->set_data(request.SerializeAsString());
    return message;
}

// The viewer of nobody's session acts as nobody: the service neither shuts down nor reboots
// for it, and its task manager logs off or disconnects neither another user's session, nor the
// services session, nor one that does not exist, each refusal logged; log-off and lock still go
// to the agent, which runs as nobody, and nobody's own session is still logged off.
TEST_F(ClientSessionDesktopTest, AViewerActsAsTheSessionsUser)
{
    // Skipped rather than failed without root, because the identity checks under test need another
    // user's token, which an ordinary user cannot read.
    if (::geteuid() != 0)
        GTEST_SKIP() << "needs root to read the session user's token";
    using Power = proto::PowerControl;
    using proto::task_manager::UserRequest;
    test::AgentTestEnvironment environment;
    ASSERT_TRUE(environment.isReady());
    desktop_agent_.clearReceived();
    ASSERT_NO_FATAL_FAILURE(connect(proto::SESSION_TYPE_DESKTOP_MANAGE));

    base::test::LogCapture log;
    // Five power orders, then four task manager requests: for another user's session, for session
    // 0, for session 77 that does not exist, and for the viewer's own. Only the last of these four
    // may have an effect.
    ASSERT_NO_FATAL_FAILURE(
        viewerSends({powerControl(Power::ACTION_SHUTDOWN), powerControl(Power::ACTION_REBOOT),
                     powerControl(Power::ACTION_REBOOT_SAFE_MODE),
                     powerControl(Power::ACTION_LOGOFF), powerControl(Power::ACTION_LOCK),
                     taskManagerUserRequest(test::AgentTestEnvironment::kUnknownUserSessionId,
                                            UserRequest::COMMAND_LOGOFF),
                     taskManagerUserRequest(0, UserRequest::COMMAND_DISCONNECT),
                     taskManagerUserRequest(77, UserRequest::COMMAND_LOGOFF),
                     taskManagerUserRequest(test::AgentTestEnvironment::kSessionId,
                                            UserRequest::COMMAND_LOGOFF)}));

    // The one recorded order is the task manager's log-off of the user's own session. The
    // power-control log-off and lock do not show up here, because they go to the desktop agent and
    // are checked at the end.
    EXPECT_EQ(base::win::recordedPowerOrders(),
              std::vector<std::string>{"logoff\tsession=1\twait=0"});
    // Shutdown, reboot and the reboot into safe mode, each refused once.
    const std::string refusal = "Unable to shut down or reboot as a user other than root";
    const std::string& text = log.text();
    size_t refusals = 0;
    // Counts occurrences by searching again one character after each hit. Checking only that the
    // text is there would miss an order that was let through without a refusal.
    for (size_t at = text.find(refusal); at != std::string::npos; at = text.find(refusal, at + 1))
        ++refusals;
    EXPECT_EQ(refusals, 3u);
    // The user must be checked before the safe-mode steps begin. Otherwise the service would stay
    // registered for safe mode although the reboot was refused.
    EXPECT_FALSE(log.contains("Service added successfully to start in safe mode"));
    EXPECT_TRUE(log.contains("Unable to log off or disconnect a session of another user: 2"));
    EXPECT_TRUE(log.contains("Unable to log off or disconnect the services session"));
    EXPECT_TRUE(log.contains("Session not found: 77"));

    const auto controls = agentGot([](const ServiceToDesktop& m) { return m.has_control(); });
    ASSERT_EQ(controls.size(), 2u);
    EXPECT_EQ(controls[0].control().action(), proto::internal::DesktopControl::LOGOFF);
    EXPECT_EQ(controls[1].control().action(), proto::internal::DesktopControl::LOCK);
}

// A manage session's input and clipboard reach the agents; a view session's are refused, each
// kind logged once, and it opens no second connection.
TEST_F(ClientSessionDesktopTest, ViewSessionsOnlyWatch)
{
    // Both passes send the same messages, so the manage pass proves that they work and that their
    // absence in the view pass comes from the refusal, not from a badly built message.
    for (proto::SessionType type :
         {proto::SESSION_TYPE_DESKTOP_MANAGE, proto::SESSION_TYPE_DESKTOP_VIEW})
    {
        SCOPED_TRACE(type);
        const bool manage = type == proto::SESSION_TYPE_DESKTOP_MANAGE;
        desktop_agent_.clearReceived();
        clipboard_agent_.clearReceived();
        owner_.file_offers.clear();
        ASSERT_NO_FATAL_FAILURE(connect(type));
        ASSERT_NO_FATAL_FAILURE(viewerSends({configMessage(proto::VIDEO_ENCODING_VP8)}));
        // Pointer coordinates refer to the last frame sent, so one frame has to go out before the
        // mouse event.
        desktop()->encodeScreen(screenFrame(kScreenSize).get(), nullptr);

        base::test::LogCapture log;
        proto::ClientToHost key;
        key.mutable_key_event()->set_usb_keycode(0x070004);
        key.mutable_key_event()->set_flags(proto::KeyEvent::PRESSED);
        proto::ClientToHost mouse;
        mouse.mutable_mouse_event()->set_x(10);
        mouse.mutable_mouse_event()->set_y(20);
        proto::ClientToHost hotkey;
        hotkey.mutable_hotkey_event()->add_keys(0x0700E0);
        proto::ClientToHost clipboard;
        clipboard.mutable_clipboard_event()->set_mime_type("text/plain; charset=UTF-8");
        clipboard.mutable_clipboard_event()->set_data("from the viewer");
        proto::ClientToHost file_manager;
        file_manager.mutable_file_manager_request()->set_connection_id(newConnectionId());
        proto::ClientToHost data_transfer;
        data_transfer.mutable_extension()->set_name("data_transfer");
        proto::DataTransferRequest request;
        request.set_connection_id(newConnectionId());
        data_transfer.mutable_extension()->set_data(request.SerializeAsString());
        proto::ClientToHost task_manager;
        task_manager.mutable_extension()->set_name("task_manager");
        proto::task_manager::ClientToHost user_list;
        user_list.mutable_user_list_request();
        task_manager.mutable_extension()->set_data(user_list.SerializeAsString());
        // The key goes twice: a manage session must forward both, a view session must log the
        // refusal once.
        ASSERT_NO_FATAL_FAILURE(viewerSends(
            {key, key, mouse, hotkey, clipboard, file_manager, data_transfer, task_manager}));
        // Looks through everything the viewer has received so far and counts only the user lists,
        // skipping the video packet and other messages. It is evaluated anew at each call, so it
        // can serve as the condition of a wait.
        auto task_manager_replies = [&]() {
            size_t count = 0;
            for (const proto::HostToClient& message : viewer_->received<proto::HostToClient>())
            {
                proto::task_manager::HostToClient reply;
                if (message.extension().name() == "task_manager" &&
                    reply.ParseFromString(message.extension().data()) && reply.has_user_list())
                {
                    ++count;
                }
            }
            return count;
        };

        const auto keys = agentGot([](const ServiceToDesktop& m) { return m.has_key_event(); });
        const auto mice = agentGot([](const ServiceToDesktop& m) { return m.has_mouse_event(); });
        const auto hotkeys =
            agentGot([](const ServiceToDesktop& m) { return m.has_hotkey_event(); });
        if (manage)
        {
            // The clipboard event travels over another pipe than the marker's capture request, so
            // it may still be on its way when viewerSends() returns.
            ASSERT_TRUE(clipboard_agent_.waitForMessages(1));
            EXPECT_EQ(keys.size(), 2u);
            ASSERT_EQ(mice.size(), 1u);
            EXPECT_EQ(mice[0].mouse_event().x(), 10);
            EXPECT_EQ(mice[0].mouse_event().y(), 20);
            EXPECT_EQ(hotkeys.size(), 1u);
            EXPECT_EQ(clipboard_agent_.received<ServiceToClipboard>()[0]
                          .text_clipboard_event()
                          .data(),
                      "from the viewer");
            // The owner gets an offer with the viewer's own connection id and the tag of this
            // session. The viewer chose that id, so the host's end must register under it for the
            // two to meet.
            ASSERT_EQ(owner_.file_offers.size(), 1u);
            EXPECT_EQ(owner_.file_offers[0].session_type(), proto::SESSION_TYPE_FILE_TRANSFER);
            EXPECT_EQ(owner_.file_offers[0].request().session_tag(), "tag bytes");
            EXPECT_EQ(owner_.file_offers[0].request().connection_id(),
                      file_manager.file_manager_request().connection_id());
            EXPECT_NE(desktop()->dataTransferSession(), nullptr);
            EXPECT_TRUE(base::test::runLoopUntil([&] { return task_manager_replies() == 1; }));
        }
        else
        {
            // The desktop agent's side is settled already, but the clipboard pipe and the viewer's
            // connection are not; this gives unwanted messages time to appear there.
            base::test::runLoopFor(std::chrono::milliseconds(50));
            EXPECT_TRUE(keys.empty());
            EXPECT_TRUE(mice.empty());
            EXPECT_TRUE(hotkeys.empty());
            EXPECT_EQ(clipboard_agent_.receivedCount(), 0u);
            EXPECT_TRUE(owner_.file_offers.empty());
            EXPECT_EQ(desktop()->dataTransferSession(), nullptr);
            EXPECT_EQ(task_manager_replies(), 0u);
            const std::string text = log.text();
            for (const char* order : {"keyboard input", "mouse input", "hotkeys", "clipboard",
                                      "file transfer", "data transfer", "task manager"})
            {
                // The second search starts one character after the first hit and must find
                // nothing. If the line is missing altogether, npos + 1 wraps to 0 and the second
                // search finds nothing either, so only the first check fails.
                const std::string line = std::string(order) + " refused";
                const size_t first = text.find(line);
                EXPECT_NE(first, std::string::npos) << line;
                EXPECT_EQ(text.find(line, first + 1), std::string::npos) << line;
            }
        }
        session_.reset();
    }
}

// Values a viewer must not send are refused (the last good configuration stays) or clamped.
TEST_F(ClientSessionDesktopTest, BadViewerValuesAreRefusedOrClamped)
{
    ASSERT_NO_FATAL_FAILURE(connect(proto::SESSION_TYPE_DESKTOP_MANAGE));
    // The good configuration that must survive the bad ones: VP8 at 50 %, with cursor positions
    // asked for so that they can be checked at the end.
    ASSERT_NO_FATAL_FAILURE(viewerSends({configMessage(
        proto::VIDEO_ENCODING_VP8, 50, proto::DesktopConfig::CURSOR_POSITION)}));
    ASSERT_EQ(owner_.configured, 1);

    base::test::LogCapture log;
    // Each message has one bad value. The first two also ask for zstd and the third for another
    // scale, so taking over any of them would show in the encoding or the size of the frame sent
    // afterwards.
    proto::ClientToHost zero_scale = configMessage(proto::VIDEO_ENCODING_ZSTD, 0);
    proto::ClientToHost wide_shift = configMessage(proto::VIDEO_ENCODING_ZSTD);
    wide_shift.mutable_config()->mutable_pixel_format()->set_red_shift(40);
    proto::ClientToHost huge_scale = configMessage(proto::VIDEO_ENCODING_VP8, 1000);
    ASSERT_NO_FATAL_FAILURE(viewerSends({zero_scale, wide_shift, huge_scale}));
    // The owner combines the wishes of its viewers when it hears of a configuration, so a refused
    // one must not be reported to it.
    EXPECT_EQ(owner_.configured, 1);
    EXPECT_TRUE(log.contains("Invalid scale factor: 0"));
    EXPECT_TRUE(log.contains("Invalid scale factor: 1000"));
    EXPECT_TRUE(log.contains("Invalid pixel format"));

    // Still VP8 at 50 %.
    desktop()->encodeScreen(screenFrame(kScreenSize).get(), nullptr);
    std::vector<proto::HostToClient> messages = viewerReceives(1);
    ASSERT_EQ(messages.size(), 1u);
    EXPECT_EQ(messages[0].video_packet().encoding(), proto::VIDEO_ENCODING_VP8);
    EXPECT_EQ(messages[0].video_packet().format().screen_rect().width(),
              kScreenSize.width() / 2);

    // x and y are in the viewer's scaled picture; screen_x and screen_y are what the agent must
    // get, in unscaled pixels.
    struct Case
    {
        int32_t x, y;
        int32_t screen_x, screen_y;
    };
    // At 50 % the first point becomes 80 * 100 / 50 = 160 and 60 * 100 / 50 = 120. The largest
    // int32_t times 100 no longer fits 32 bits, yet has to end at 319, and the smallest at 0. In
    // the last case -5 gives 0 and 1 << 30 gives 239.
    const Case kCases[] = {
        {80, 60, 160, 120},
        {std::numeric_limits<int32_t>::max(), std::numeric_limits<int32_t>::min(),
         kScreenSize.width() - 1, 0},
        {-5, 1 << 30, 0, kScreenSize.height() - 1},
    };
    std::vector<proto::ClientToHost> moves;
    for (const Case& c : kCases)
    {
        proto::ClientToHost move;
        move.mutable_mouse_event()->set_x(c.x);
        move.mutable_mouse_event()->set_y(c.y);
        moves.push_back(move);
    }
    ASSERT_NO_FATAL_FAILURE(viewerSends(moves));
    const auto mice = agentGot([](const ServiceToDesktop& m) { return m.has_mouse_event(); });
    // A point off the screen is moved to the edge and still forwarded, so as many events arrive as
    // were sent.
    ASSERT_EQ(mice.size(), std::size(kCases));
    for (size_t i = 0; i < mice.size(); ++i)
    {
        EXPECT_EQ(mice[i].mouse_event().x(), kCases[i].screen_x) << i;
        EXPECT_EQ(mice[i].mouse_event().y(), kCases[i].screen_y) << i;
    }

    // Positions go the other way under the same factor.
    proto::CursorPosition position;
    // Towards the viewer the factor multiplies: 1000 * 50 / 100 = 500, and 601 * 50 / 100 = 300.5,
    // cut to 300. The x value lies beyond the 320-pixel frame and is not clamped in this
    // direction.
    position.set_x(1000);
    position.set_y(601);
    desktop()->setCursorPosition(position);
    // The frame from before is still in the list because nothing was cleared, so the position is
    // the second message.
    messages = viewerReceives(2);
    ASSERT_EQ(messages.size(), 2u);
    EXPECT_EQ(messages[1].cursor_position().x(), 500);
    EXPECT_EQ(messages[1].cursor_position().y(), 300);
}

// A viewer may send extensions this host does not know (a newer viewer's) or cannot read: each is
// logged and the session goes on serving it.
TEST_F(ClientSessionDesktopTest, ExtensionsTheHostDoesNotKnowOrCannotReadAreIgnored)
{
    ASSERT_NO_FATAL_FAILURE(connect(proto::SESSION_TYPE_DESKTOP_MANAGE));
    ASSERT_NO_FATAL_FAILURE(viewerSends({configMessage(proto::VIDEO_ENCODING_ZSTD)}));

    auto extension = [](const std::string& name, const std::string& data) {
        proto::ClientToHost message;
        message.mutable_extension()->set_name(name);
        message.mutable_extension()->set_data(data);
        return message;
    };
    proto::VideoReceived never_sent;
    // No frame has been sent yet, so this time matches none. Such a report must not upset the flow
    // control, which the frame sent afterwards shows.
    never_sent.set_captured(123456789);
    base::test::LogCapture log;
    ASSERT_NO_FATAL_FAILURE(
        viewerSends({extension("weather", "sunny"), extension(kVideoReceivedExtension, "\xff\xff"),
                     extension(kVideoReceivedExtension, never_sent.SerializeAsString())}));
    EXPECT_TRUE(log.contains("Unknown extension: weather"));
    EXPECT_TRUE(log.contains("Unable to parse video received extension data"));

    // The real check that the session still serves the viewer: the frame must be encoded and must
    // not be held back because of the bad reports.
    desktop()->encodeScreen(screenFrame(kScreenSize).get(), nullptr);
    const std::vector<proto::HostToClient> messages = viewerReceives(1);
    ASSERT_EQ(messages.size(), 1u);
    EXPECT_TRUE(messages[0].has_video_packet());
}

// Only the desktop types make a session, and only on a channel.
TEST_F(ClientSessionDesktopTest, CreateMakesDesktopAndFileTransferSessionsOnly)
{
    base::test::LogCapture log;
    const proto::ConnectionOffer offer = relay_->offerFor(newConnectionId());
    // 1, 2 and 4 make a session, the other values must not. With a null channel every type in the
    // list gives null.
    for (int type : {0, 1, 2, 4, 8, 31})
    {
        SCOPED_TRACE(type);
        const auto session_type = static_cast<proto::SessionType>(type);
        EXPECT_EQ(ClientSession::create(session_type, "id", "", "", nullptr, loop_.taskRunner()),
                  nullptr);
        // The channel is new and not connected. create() accepts that, and the session stays in
        // CREATED until start() is called.
        std::unique_ptr<ClientSession> session =
            ClientSession::create(session_type, "id", "", "", base::NetworkChannel::create(offer),
                                  loop_.taskRunner());
        if (type == 1 || type == 2 || type == 4)
        {
            ASSERT_NE(session, nullptr);
            EXPECT_EQ(session->sessionType(), session_type);
            EXPECT_EQ(session->state(), ClientSession::State::CREATED);
        }
        else
        {
            EXPECT_EQ(session, nullptr);
            // One log capture covers the whole loop, so the number in the text is what ties the
            // line to this type.
            EXPECT_TRUE(log.contains("Unknown session type: " + std::to_string(type)));
        }
    }
    EXPECT_TRUE(log.contains("Invalid network channel"));
}

// A viewer that leaves ends its session at once: the owner hears of it once, as of a stop, and
// the link to the cursor window closes. Stop closes the connection of a viewer still there.
TEST_F(ClientSessionDesktopTest, AViewerThatLeavesEndsItsSession)
{
    CursorWindowServer cursor_window;
    const std::wstring agent_channel_id = base::IpcServer::createUniqueId();
    ASSERT_TRUE(cursor_window.start(agent_channel_id));
    desktop_proxy_->setChannelId(agent_channel_id);
    // The test process itself serves the cursor pipe, so its own effective user has to be named as
    // the agent's; with another user the session would refuse the pipe.
    desktop_proxy_->setAgentUserId(static_cast<uint32_t>(::geteuid()));

    base::test::LogCapture log;
    ASSERT_NO_FATAL_FAILURE(connect(proto::SESSION_TYPE_DESKTOP_MANAGE));
    EXPECT_EQ(session_->state(), ClientSession::State::STARTED);
    EXPECT_EQ(session_->peerName(), "Viewer One");
    // A pointer move on a shown screen under an input lock opens the link to the cursor window.
    ASSERT_NO_FATAL_FAILURE(viewerSends({configMessage(proto::VIDEO_ENCODING_VP8)}));
    desktop()->encodeScreen(screenFrame(kScreenSize).get(), nullptr);
    ASSERT_TRUE(viewer_->waitForMessages(1));
    // Without a lock the pointer would go to the desktop agent and no link to the cursor window
    // would be opened, leaving nothing to watch closing.
    desktop()->onInputStateEvent(inputState(proto::InputStateEvent::DESKTOP, true));
    proto::ClientToHost mouse;
    mouse.mutable_mouse_event()->set_x(10);
    mouse.mutable_mouse_event()->set_y(20);
    ASSERT_NO_FATAL_FAILURE(viewerSends({mouse}));
    ASSERT_TRUE(base::test::runLoopUntil([&]() { return cursor_window.connections > 0; }));

    viewer_->disconnect();
    ASSERT_TRUE(base::test::runLoopUntil([&]() { return owner_.finished > 0; }));
    EXPECT_TRUE(log.contains("Client (id: " + session_->id() + ") disconnected"));
    EXPECT_EQ(session_->state(), ClientSession::State::FINISHED);
    EXPECT_TRUE(base::test::runLoopUntil([&]() { return cursor_window.disconnected; }));
    // Finishing must be reported once. The further 100 ms would let a second report come in, for
    // example one from the closing of the channel.
    base::test::runLoopFor(std::chrono::milliseconds(100));
    EXPECT_EQ(owner_.finished, 1);

    // A viewer still there sees the connection close.
    ASSERT_NO_FATAL_FAILURE(connect(proto::SESSION_TYPE_DESKTOP_VIEW));
    session_->stop();
    // connect() has reset the owner, so this 1 belongs to the second session. It is read without
    // running the loop, so stop() has to report to the owner before it returns.
    EXPECT_EQ(owner_.finished, 1);
    EXPECT_TRUE(viewer_->waitForDisconnect());
}

// While the viewer's input is locked its keys are dropped and its pointer goes to its cursor
// window, which hears the viewer's name first; clearing the lock hides the window again.
TEST_F(ClientSessionDesktopTest, LockedInputGoesToTheCursorWindow)
{
    CursorWindowServer cursor_window;
    const std::wstring agent_channel_id = base::IpcServer::createUniqueId();
    ASSERT_TRUE(cursor_window.start(agent_channel_id));
    desktop_proxy_->setChannelId(agent_channel_id);
    desktop_proxy_->setAgentUserId(static_cast<uint32_t>(::geteuid()));

    ASSERT_NO_FATAL_FAILURE(connect(proto::SESSION_TYPE_DESKTOP_MANAGE));
    ASSERT_NO_FATAL_FAILURE(viewerSends({configMessage(proto::VIDEO_ENCODING_VP8)}));
    desktop()->encodeScreen(screenFrame(kScreenSize).get(), nullptr);
    ASSERT_TRUE(viewer_->waitForMessages(1));

    desktop()->onInputStateEvent(inputState(proto::InputStateEvent::DESKTOP, true));
    // The frame is message 0 and the lock notice message 1: the viewer itself is told that its
    // input is locked.
    std::vector<proto::HostToClient> messages = viewerReceives(2);
    ASSERT_EQ(messages.size(), 2u);
    EXPECT_TRUE(messages[1].input_state().locked());

    proto::ClientToHost key;
    key.mutable_key_event()->set_usb_keycode(0x070004);
    proto::ClientToHost mouse;
    mouse.mutable_mouse_event()->set_x(10);
    mouse.mutable_mouse_event()->set_y(20);
    proto::ClientToHost hotkey;
    hotkey.mutable_hotkey_event()->add_keys(0x0700E0);
    ASSERT_NO_FATAL_FAILURE(viewerSends({key, mouse, hotkey}));
    EXPECT_TRUE(agentGot([](const ServiceToDesktop& m) { return m.has_key_event(); }).empty());
    EXPECT_TRUE(agentGot([](const ServiceToDesktop& m) { return m.has_mouse_event(); }).empty());
    // Hotkeys are not held by the lock: the same batch whose key and mouse events were dropped
    // still delivers this one to the agent.
    EXPECT_EQ(agentGot([](const ServiceToDesktop& m) { return m.has_hotkey_event(); }).size(), 1u);

    // The list holds no screens, only the current id -1. The cursor window is still told of it,
    // with position 0, before the lock is cleared.
    proto::ScreenList list;
    list.set_current_screen(-1);
    desktop()->setScreenList(list);
    desktop()->onInputStateEvent(inputState(proto::InputStateEvent::DESKTOP, false));

    // The order matters to the window: the name comes first, then the pointer, the screen and the
    // end of the lock. The key event never appears here, as a locked key is dropped and not
    // redirected.
    ASSERT_TRUE(base::test::runLoopUntil([&]() { return cursor_window.messages.size() >= 4; }));
    const auto& ui = cursor_window.messages;
    EXPECT_EQ(ui[0].client_info().client_name(), "Viewer One");
    EXPECT_EQ(ui[1].mouse_event().x(), 10);
    EXPECT_EQ(ui[1].mouse_event().y(), 20);
    EXPECT_EQ(ui[2].current_screen().screen_id(), -1);
    EXPECT_EQ(ui[2].current_screen().x(), 0);
    ASSERT_TRUE(ui[3].has_input_state());
    EXPECT_FALSE(ui[3].input_state().locked());

    session_->stop();
    EXPECT_TRUE(base::test::runLoopUntil([&]() { return cursor_window.disconnected; }));
}

// The viewer's name and pointer go only to a cursor pipe that the agent's user serves.
TEST_F(ClientSessionDesktopTest, CursorPipeOfAnotherUserIsRefused)
{
    CursorWindowServer cursor_window;
    const std::wstring agent_channel_id = base::IpcServer::createUniqueId();
    ASSERT_TRUE(cursor_window.start(agent_channel_id));
    desktop_proxy_->setChannelId(agent_channel_id);
    // Any user id other than the one that serves the pipe will do; one more than the test's own is
    // certain to differ.
    desktop_proxy_->setAgentUserId(static_cast<uint32_t>(::geteuid()) + 1);

    base::test::LogCapture log;
    ASSERT_NO_FATAL_FAILURE(connect(proto::SESSION_TYPE_DESKTOP_MANAGE));
    ASSERT_NO_FATAL_FAILURE(viewerSends({configMessage(proto::VIDEO_ENCODING_VP8)}));
    // The HOST lock sends the pointer to the cursor window just as the DESKTOP lock does. Two
    // moves are sent so that a move after the refused link is covered as well.
    desktop()->onInputStateEvent(inputState(proto::InputStateEvent::HOST, true));
    proto::ClientToHost mouse;
    mouse.mutable_mouse_event()->set_x(10);
    ASSERT_NO_FATAL_FAILURE(viewerSends({mouse, mouse}));
    EXPECT_TRUE(log.contains("Connection failed"));
    base::test::runLoopFor(std::chrono::milliseconds(50));
    EXPECT_TRUE(cursor_window.messages.empty());
}

// The second connection carries clipboard events both ways, tagged with the viewer's transfer
// id, and drag events to the viewer without it.
TEST_F(ClientSessionDesktopTest, DataTransferCarriesClipboardEventsBothWays)
{
    const std::string connection_id = newConnectionId();
    proto::ConnectionOffer offer = relay_->offerFor(connection_id);
    offer.set_session_type(proto::SESSION_TYPE_DATA_TRANSFER);
    test::RelayEnd viewer(loop_.taskRunner());
    ASSERT_TRUE(viewer.connect(offer));
    viewer.listen();

    // Built directly, without a desktop session around it, with the same proxies a desktop session
    // would pass on. The viewer's end is registered already, so start() can complete the
    // connection.
    ClientSessionDataTransfer session(loop_.taskRunner(), desktop_proxy_, clipboard_proxy_);
    session.start(offer);
    ASSERT_TRUE(base::test::runLoopUntil(
        [&]() { return session.state() == ClientSessionDataTransfer::State::CONNECTED; }));
    // The id is derived from the connection id, so both sides can work it out without sending it.
    // It marks which viewer an event came from or is meant for.
    const uint32_t transfer_id = base::dataTransferId(connection_id);
    EXPECT_EQ(session.transferId(), transfer_id);

    proto::data_transfer::ClientToHost from_viewer;
    from_viewer.mutable_clipboard_event()->mutable_format_list()->add_format()->set_name("text");
    viewer.send(from_viewer);
    from_viewer.mutable_drag_event()->mutable_drag_action()->set_x(7);
    viewer.send(from_viewer);
    ASSERT_TRUE(clipboard_agent_.waitForMessages(1));
    const proto::ClipboardEvent injected =
        clipboard_agent_.received<ServiceToClipboard>()[0].clipboard_event();
    // The viewer left the id unset; the session writes its own into the event, so the agent knows
    // which viewer to answer.
    EXPECT_EQ(injected.id(), transfer_id);
    EXPECT_EQ(injected.format_list().format(0).name(), "text");
    // Drag events use the desktop agent's pipe, so the clipboard event's arrival says nothing
    // about them and they need their own wait.
    ASSERT_TRUE(base::test::runLoopUntil([&]() {
        return !agentGot([](const ServiceToDesktop& m) { return m.has_drag_event(); }).empty();
    }));
    EXPECT_EQ(agentGot([](const ServiceToDesktop& m) { return m.has_drag_event(); })[0]
                  .drag_event()
                  .id(),
              transfer_id);

    // Four events, two of which may pass. A clipboard event without an id is meant for all viewers
    // and is sent; one with another viewer's id is dropped. The drag event with this session's id
    // is sent, the one with another id dropped.
    proto::ClipboardEvent for_everyone;
    for_everyone.mutable_format_list()->add_format()->set_name("everyone");
    session.sendClipboardEvent(for_everyone);
    proto::ClipboardEvent for_another = for_everyone;
    for_another.set_id(transfer_id + 1);
    session.sendClipboardEvent(for_another);
    proto::DragEvent drag;
    drag.set_id(transfer_id);
    drag.mutable_drag_action()->set_x(5);
    session.sendDragEvent(drag);
    drag.set_id(transfer_id + 1);
    session.sendDragEvent(drag);

    ASSERT_TRUE(viewer.waitForMessages(2));
    // Time for the two events of the other id to arrive, should they have been sent after all.
    base::test::runLoopFor(std::chrono::milliseconds(50));
    const auto received = viewer.received<proto::data_transfer::HostToClient>();
    ASSERT_EQ(received.size(), 2u);
    // The event for everyone leaves with this connection's id filled in, whereas the drag event
    // has its id removed, so it reads as 0.
    EXPECT_EQ(received[0].clipboard_event().id(), transfer_id);
    EXPECT_EQ(received[0].clipboard_event().format_list().format(0).name(), "everyone");
    EXPECT_EQ(received[1].drag_event().id(), 0u);
    EXPECT_EQ(received[1].drag_event().drag_action().x(), 5);
}

// A refused connection stops the session for good.
TEST_F(ClientSessionDesktopTest, DataTransferRefusedByTheRelayStops)
{
    // Must be set before start(), as the mode decides how the relay answers the registration that
    // start() causes.
    relay_->setMode(TestRelay::Mode::ANSWER_ERR);
    proto::ConnectionOffer offer = relay_->offerFor(newConnectionId());
    ClientSessionDataTransfer session(loop_.taskRunner(), desktop_proxy_, clipboard_proxy_);
    base::test::LogCapture log;
    session.start(offer);
    ASSERT_TRUE(base::test::runLoopUntil(
        [&]() { return session.state() == ClientSessionDataTransfer::State::STOPPED; }));

    // A session object serves one connection attempt: a second start() is logged and ignored, and
    // sending after the stop is logged too. A new attempt needs a new object.
    session.start(offer);
    EXPECT_TRUE(log.contains("Client already started before"));
    session.sendTextClipboardEvent(proto::TextOnlyClipboardEvent());
    EXPECT_TRUE(log.contains("sendMessage called but channel not initialized"));
}

// A session stopped while its connection is still being made never takes it up: the relay's
// later answer finds no attempt to report to.
TEST_F(ClientSessionDesktopTest, DataTransferStoppedBeforeTheAnswerStaysStopped)
{
    ClientSessionDataTransfer session(loop_.taskRunner(), desktop_proxy_, clipboard_proxy_);
    const size_t registrations = relay_->registrations().size();
    // No loop runs between start() and stop(), so the relay's answer cannot have been handled yet;
    // the stop surely comes first.
    session.start(relay_->offerFor(newConnectionId()));
    session.stop();
    // The abandoned channel still registers and hears the answer, with nobody listening.
    ASSERT_TRUE(
        base::test::runLoopUntil([&]() { return relay_->registrations().size() > registrations; }));
    // Long enough for the relay's answer to come back after the registration was seen. Without
    // this time the checks below would pass before the late answer could do harm.
    base::test::runLoopFor(std::chrono::milliseconds(300));
    EXPECT_EQ(session.state(), ClientSessionDataTransfer::State::STOPPED);
    // The id is taken only with a connection, so 0 shows that the late answer was not taken up.
    EXPECT_EQ(session.transferId(), 0u);
}

} // namespace
} // namespace host
