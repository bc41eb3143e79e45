// The data-transfer session end to end: a real Pallik ordered by the fake application, its desktop
// session's host asking for clipboard and drag-and-drop, and the host's end of the data-transfer
// connection at the TLS test relay. The viewer's clipboard is that of a private X server, with
// xclip as the other application there.

#include "client/client_data_transfer.h"

#include "base/message_loop/message_loop.h"
#include "base/net/test/test_relay.h"
#include "base/test/scratch_dir.h"
#include "base/test/test_loop.h"
#include "base/test/xclip_clipboard.h"
#include "base/test/xvfb.h"
#include "client/test/data_transfer_peer.h"
#include "client/test/fake_application.h"
#include "client/test/test_host_peer.h"
#include "common/clipboard_file.h"
#include "common/text_clipboard.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <fstream>
#include <thread>

namespace client {
namespace {

using proto::internal::ClientSessionControl;
using test::DataTransferPeer;
using test::FakeApplication;
using Message = DataTransferPeer::Message;

// The standard clipboard format of UTF-16 text.
constexpr uint32_t kUnicodeTextFormat = 13;

std::string connectionId(uint8_t first)
{
    std::string id;
    for (int i = 0; i < 16; ++i)
        id += static_cast<char>(first + i);
    return id;
}

// |text| as UTF-16LE with its terminating NUL, as the host's clipboard holds it.
std::string unicodeData(const std::string& ascii)
{
    std::string data;
    for (char c : ascii)
        data += std::string{c, '\0'};
    return data + std::string(2, '\0');
}

class DataTransferTest : public testing::Test
{
protected:
    void SetUp() override
    {
        xvfb_ = base::test::Xvfb::start();
        ASSERT_TRUE(xvfb_);
        // Pallik's clipboard runs on $DISPLAY.
        ::setenv("DISPLAY", xvfb_->displayName().c_str(), 1);
        xclip_ = std::make_unique<base::test::XclipClipboard>(xvfb_->displayName());
        relay_ = base::test::startTlsRelay();
        ASSERT_TRUE(relay_);
        ASSERT_TRUE(app_.start());
        ASSERT_TRUE(app_.waitForConnection());
        ASSERT_NO_FATAL_FAILURE(startSessions());
    }

    void TearDown() override
    {
        app_.closePipe();
        EXPECT_EQ(app_.waitForExit(FakeApplication::kDefaultTimeout), 0);
        xclip_.reset();
    }

    // The desktop session, configured; its host offers clipboard and drag-and-drop, and takes
    // the data-transfer connection the viewer announces.
    void startSessions()
    {
        proto::ConnectionOffer offer = relay_->offerFor(connectionId(0x50));
        offer.set_session_type(proto::SESSION_TYPE_DESKTOP_MANAGE);
        offer.mutable_request()->set_peer_role(proto::Request::VIEWER);
        ASSERT_TRUE(host_.connect(offer));
        app_.sendSessionControl(ClientSessionControl::CREATE, proto::SESSION_TYPE_DESKTOP_MANAGE);
        app_.sendOffer(offer);
        ASSERT_EQ(describeNext(3).back(), "state 1 CONNECTION_STATE_RESPONSE_OK NET_ERROR_SUCCESS");

        proto::internal::WindowToDesktopManager config;
        config.mutable_config()->set_flags(proto::DesktopConfig::ENABLE_CLIPBOARD);
        config.mutable_config()->set_video_encoding(proto::VIDEO_ENCODING_VP8);
        sendWindowMessage(config);
        host_.requestConfig(proto::DESKTOP_CAPABILITIES_CLIPBOARD |
                            proto::DESKTOP_CAPABILITIES_DRAGDROP);
        ASSERT_EQ(describeNext(1), std::vector<std::string>{"config request"});

        // The configuration, and the word that the viewer will report its video, go first.
        std::optional<proto::ClientToHost> announcement;
        do
        {
            announcement = host_.waitForMessage();
            ASSERT_TRUE(announcement);
        } while (!announcement->has_extension() ||
                 announcement->extension().name() == "video_received");
        ASSERT_EQ(announcement->extension().name(), "data_transfer");
        proto::DataTransferRequest request;
        ASSERT_TRUE(request.ParseFromString(announcement->extension().data()));
        ASSERT_TRUE(peer_.connect(relay_->offerFor(request.connection_id())));
    }

    void sendWindowMessage(const proto::internal::WindowToDesktopManager& order)
    {
        proto::internal::AppToClientSession message;
        message.mutable_window_to_desktop_manager()->CopyFrom(order);
        app_.send(message);
    }

    std::vector<std::string> describeNext(size_t count)
    {
        std::vector<std::string> texts;
        while (texts.size() < count)
        {
            std::optional<proto::internal::ClientSessionToApp> message = app_.waitForMessage();
            if (!message)
                break;
            texts.push_back(test::describe(*message));
        }
        return texts;
    }

    // What xclip pastes from the viewer's clipboard, run beside this thread's loop, which
    // carries the host's answers meanwhile; nothing when the paste fails.
    std::optional<std::string> paste()
    {
        std::optional<std::string> pasted;
        std::atomic<bool> done = false;
        std::thread paster([&]() {
            pasted = xclip_->paste();
            done = true;
        });
        base::test::runLoopUntil([&]() { return done.load(); }, std::chrono::seconds(60));
        paster.join();
        return pasted;
    }

    // Another application copies |text| and keeps the clipboard until the test ends.
    void copy(const std::string& text) { ASSERT_TRUE(xclip_->copy(text)); }

    static bool isDragEvent(const Message& message, proto::DragEvent::EventCase event_case)
    {
        return message.has_drag_event() && message.drag_event().event_case() == event_case;
    }

    // Nothing of the data-transfer session reached the application: no message at all came
    // after the configuration request.
    void expectNothingForTheApplication()
    {
        base::test::runLoopFor(std::chrono::milliseconds(200));
        for (const proto::internal::ClientSessionToApp& message : app_.takeMessages())
            ADD_FAILURE() << "unexpected message for the application: " << test::describe(message);
    }

    base::MessageLoop loop_{base::MessageLoop::TYPE_ASIO};
    std::unique_ptr<base::test::Xvfb> xvfb_;
    std::unique_ptr<base::test::XclipClipboard> xclip_;
    std::unique_ptr<base::test::TestRelay> relay_;
    FakeApplication app_;
    test::TestHostPeer host_{loop_.taskRunner()};
    DataTransferPeer peer_{loop_.taskRunner()};
    base::test::ScratchDir scratch_;
};

// Text the host offers is pasted here with its data fetched from the host when xclip asks for
// it; text copied here reaches the host.
TEST_F(DataTransferTest, ClipboardCrossesBothWays)
{
    constexpr uint32_t kListId = 5;
    proto::data_transfer::HostToClient offer;
    offer.mutable_clipboard_event()->set_id(kListId);
    offer.mutable_clipboard_event()->mutable_format_list()->add_format()->set_id(
        kUnicodeTextFormat);
    peer_.send(offer);
    std::optional<Message> taken = peer_.waitFor([](const Message& m) {
        return m.has_clipboard_event() && m.clipboard_event().has_format_list_response();
    });
    ASSERT_TRUE(taken);
    EXPECT_EQ(taken->clipboard_event().id(), kListId);
    EXPECT_EQ(taken->clipboard_event().format_list_response().result(),
              proto::FormatListResponse::RESULT_OK);

    peer_.answerFormatData(kUnicodeTextFormat, unicodeData("from the host\r\nsecond line"));
    EXPECT_EQ(paste(), "from the host\nsecond line");
    taken = peer_.waitFor([](const Message& m) {
        return m.has_clipboard_event() && m.clipboard_event().has_format_data_request();
    });
    ASSERT_TRUE(taken);
    EXPECT_EQ(taken->clipboard_event().id(), kListId);
    EXPECT_EQ(taken->clipboard_event().format_data_request().format_id(), kUnicodeTextFormat);

    ASSERT_NO_FATAL_FAILURE(copy("from the viewer"));
    taken = peer_.waitFor([](const Message& m) { return m.has_text_clipboard_event(); });
    ASSERT_TRUE(taken);
    EXPECT_EQ(common::decodeTextClipboardEvent(taken->text_clipboard_event()), "from the viewer");

    // And back: the host's text placed here.
    proto::data_transfer::HostToClient text;
    ASSERT_TRUE(common::encodeTextClipboardEvent("placed by the host",
                                                 text.mutable_text_clipboard_event()));
    peer_.send(text);
    // Each paste runs the loop itself, so the waiting is done here.
    std::optional<std::string> pasted;
    for (int attempt = 0; attempt < 200 && pasted != "placed by the host"; ++attempt)
    {
        base::test::runLoopFor(std::chrono::milliseconds(50));
        pasted = paste();
    }
    EXPECT_EQ(pasted, "placed by the host");

    expectNothingForTheApplication();
}

// The application's dragged files are listed and read for the host; the host's drag actions and
// bytes that are no message are not answered, and the session goes on after them. The application
// hears nothing of it, not even when the connection ends.
TEST_F(DataTransferTest, DragBoardAnswersTheHost)
{
    const std::string folder = scratch_.path();
    std::ofstream(folder + "/report.txt", std::ios::binary) << "quarterly figures\n";
    ASSERT_EQ(::mkdir((folder + "/pics").c_str(), 0755), 0);
    std::ofstream(folder + "/pics/x.png", std::ios::binary) << std::string(300, 'p');

    proto::internal::WindowToDesktopManager files;
    files.mutable_dragboard()->add_file()->set_filename(folder + "/report.txt");
    files.mutable_dragboard()->add_file()->set_filename(folder + "/pics");
    sendWindowMessage(files);
    // The drag that follows the files reaches the host after them.
    proto::internal::WindowToDesktopManager drag;
    drag.mutable_drag_action()->set_action(proto::DRAG_ACTION_START);
    drag.mutable_drag_action()->set_x(10);
    drag.mutable_drag_action()->set_y(20);
    sendWindowMessage(drag);
    std::optional<Message> taken = peer_.waitFor(
        [](const Message& m) { return isDragEvent(m, proto::DragEvent::kDragAction); });
    ASSERT_TRUE(taken);
    EXPECT_EQ(taken->drag_event().drag_action().action(), proto::DRAG_ACTION_START);
    EXPECT_EQ(taken->drag_event().drag_action().y(), 20);

    proto::data_transfer::HostToClient host_drag;
    host_drag.mutable_drag_event()->mutable_drag_action()->set_action(proto::DRAG_ACTION_DROP);
    peer_.send(host_drag);
    peer_.sendBytes("\xFF\xFF\xFF");
    ASSERT_TRUE(app_.waitForLog("Failed to parse a message."));

    proto::data_transfer::HostToClient request;
    request.mutable_drag_event()->mutable_format_data_request()->set_format_id(0xC0DE);
    peer_.send(request);
    taken = peer_.waitFor(
        [](const Message& m) { return isDragEvent(m, proto::DragEvent::kFormatDataResponse); });
    ASSERT_TRUE(taken);
    EXPECT_EQ(taken->drag_event().format_data_response().result(),
              proto::FormatDataResponse::RESULT_OK);
    proto::FileDescriptorList list;
    ASSERT_TRUE(list.ParseFromString(taken->drag_event().format_data_response().data()));
    ASSERT_EQ(list.descriptor_size(), 3);
    EXPECT_EQ(list.descriptor(0).file_name(), "report.txt");
    EXPECT_EQ(list.descriptor(1).file_name(), "pics");
    EXPECT_EQ(list.descriptor(2).file_name(), "pics\\x.png");

    const struct
    {
        int index;
        uint32_t flags;
        proto::FileContentsResponse::Result result;
        std::string data;
    } kRequests[] = {
        {2, proto::FILECONTENTS_SIZE, proto::FileContentsResponse::RESULT_OK,
         common::fileContentsSizeData(300)},
        {0, proto::FILECONTENTS_RANGE, proto::FileContentsResponse::RESULT_OK, "quarterly"},
        {3, proto::FILECONTENTS_SIZE, proto::FileContentsResponse::RESULT_FAIL, ""},
    };
    for (const auto& r : kRequests)
    {
        SCOPED_TRACE(r.index);
        proto::FileContentsRequest* contents =
            request.mutable_drag_event()->mutable_file_contents_request();
        contents->set_stream_id(9);
        contents->set_list_index(r.index);
        contents->set_flags(r.flags);
        contents->set_size(9);
        peer_.send(request);
        taken = peer_.waitFor([](const Message& m) {
            return isDragEvent(m, proto::DragEvent::kFileContentsResponse);
        });
        ASSERT_TRUE(taken);
        EXPECT_EQ(taken->drag_event().file_contents_response().result(), r.result);
        EXPECT_EQ(taken->drag_event().file_contents_response().data(), r.data);
    }

    // Nothing answered the host's own drag action.
    for (const Message& message : peer_.takeMessages())
        EXPECT_FALSE(message.has_drag_event()) << message.drag_event().event_case();

    // The connection's orderly end is not the application's business either.
    peer_.disconnect();
    ASSERT_TRUE(app_.waitForLog("Connection terminated"));
    expectNothingForTheApplication();
}

// A data-transfer connection that is lost (the relay goes) is logged as a warning; the
// application, which knows no session of its type, hears only of the desktop session's own loss.
TEST_F(DataTransferTest, ALostConnectionIsLoggedNotSentToTheApplication)
{
    relay_->stop();
    EXPECT_EQ(describeNext(1),
              std::vector<std::string>{
                  "state 1 CONNECTION_STATE_DISCONNECTED NET_ERROR_REMOTE_HOST_CLOSED"});
    ASSERT_TRUE(app_.waitForLog("The data-transfer connection was lost"));
    expectNothingForTheApplication();
}

} // namespace
} // namespace client
