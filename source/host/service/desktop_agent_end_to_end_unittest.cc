// The whole host on real parts: the real desktop agent Dorsk, started by the service's own
// agent host for a login session of the session table on a private Xvfb, its frames encoded
// by the desktop client session and carried over the TLS test relay to a viewer made of the relay
// transport and the real decoders, whose input comes back to the X server.

#include "base/desktop/frame_simple.h"
#include "base/desktop/test/x11_screen.h"
#include "base/message_loop/message_loop.h"
#include "base/net/connection_id.h"
#include "base/net/test/test_relay.h"
#include "base/test/test_loop.h"
#include "base/uuid.h"
#include "host/shared/test/agent_screen.h"
#include "host/service/test/agent_test_environment.h"
#include "host/service/test/in_process_host_end.h"
#include "host/shared/test/test_viewer.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <cstring>

// Last: the X11 headers define macros (None, Bool, Status) that other headers use as names.
#include "host/shared/test/input_test_window.h"
#include "host/service/test/service_test_util.h"

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/keysym.h>

namespace host {
namespace {

using base::test::TestRelay;
using test::AgentTestEnvironment;
using test::TestViewer;

constexpr std::chrono::seconds kTimeout{30};
constexpr base::Size kScreenSize(640, 480);
// Long enough for several captures of a running loop.
constexpr std::chrono::milliseconds kQuietTime{500};

constexpr uint32_t kRed = 0xff0000;
constexpr uint32_t kGreen = 0x00ff00;
constexpr uint32_t kBlue = 0x0000ff;

using test::processRuns;

// Whether the agent shows a viewer's cursor named |title| on |screen|.
bool hasCursorWindow(const base::test::X11Screen& screen, const std::string& title)
{
    const std::vector<std::string> titles = test::cursorWindowTitles(screen.connection());
    return std::find(titles.begin(), titles.end(), title) != titles.end();
}

using test::newConnectionId;

// The real desktop agent, started by the service as nobody (a second user) on a private X server,
// and a viewer of the session through the TLS relay.
class DesktopAgentEndToEndTest : public testing::Test
{
protected:
    void SetUp() override
    {
        screen_ = test::startAgentScreen(kScreenSize);
        ASSERT_TRUE(screen_);
        // The session's display is the one the agent captures.
        environment_ = std::make_unique<AgentTestEnvironment>(
            /* process_mode= */ false, ORVINTA_DORSK_PATH, screen_->xvfb()->displayName());
        ASSERT_TRUE(environment_->isReady());

        relay_ = base::test::startTlsRelay();
        ASSERT_TRUE(relay_);

        host_ = std::make_unique<test::InProcessHostEnd>(loop_.taskRunner(),
                                                         AgentTestEnvironment::kSessionId);
        ASSERT_TRUE(host_->start());
        agent_ = host_->desktopAgentProcessId();
        ASSERT_GT(agent_, 0);
    }

    void TearDown() override
    {
        viewer_.reset();
        host_.reset();
        // The agent ends with its pipe.
        if (agent_ > 0)
        {
            EXPECT_TRUE(
                base::test::runLoopUntil([this]() { return !processRuns(agent_); }, kTimeout));
        }
    }

    // A viewer of the desktop with |encoding|, connected through the relay.
    void connectViewer(proto::VideoEncoding encoding)
    {
        connection_id_ = newConnectionId();
        proto::ConnectionOffer offer = relay_->offerFor(connection_id_);
        offer.set_session_type(proto::SESSION_TYPE_DESKTOP_MANAGE);
        offer.set_peer_name("Viewer");
        ASSERT_TRUE(host_->offer(offer));

        viewer_ = std::make_unique<TestViewer>(loop_.taskRunner());
        ASSERT_TRUE(viewer_->connect(offer));
        viewer_->configure(encoding);
    }

    // The screen as the X server has it.
    std::unique_ptr<base::Frame> grabScreen()
    {
        Display* display = screen_->connection()->display();
        XImage* image =
            XGetImage(display, screen_->connection()->rootWindow(), 0, 0,
                      static_cast<unsigned int>(kScreenSize.width()),
                      static_cast<unsigned int>(kScreenSize.height()), AllPlanes, ZPixmap);
        if (!image)
            return nullptr;
        std::unique_ptr<base::Frame> frame =
            base::FrameSimple::create(kScreenSize, base::PixelFormat::ARGB());
        for (int32_t y = 0; y < kScreenSize.height(); ++y)
        {
            std::memcpy(frame->frameDataAtPos(base::Point(0, y)),
                        image->data + static_cast<ptrdiff_t>(y) * image->bytes_per_line,
                        static_cast<size_t>(kScreenSize.width()) * 4);
        }
        XDestroyImage(image);
        return frame;
    }

    // Waits until the viewer's picture is the screen: exactly, or within |min_psnr|.
    bool viewerShowsTheScreen(double min_psnr)
    {
        return base::test::runLoopUntil(
            [&]() {
                const base::Frame* picture = viewer_->picture();
                if (!picture || picture->size() != kScreenSize)
                    return false;
                const std::unique_ptr<base::Frame> expected = grabScreen();
                if (!expected)
                    return false;
                return min_psnr == 0 ? test::samePixels(*picture, *expected)
                                     : test::psnr(*picture, *expected) >= min_psnr;
            },
            kTimeout);
    }

    // Draws |rect| and waits for the first packet after it that changes something; answers
    // whether that packet's rectangles cover |rect|.
    bool nextPacketCovers(const base::Rect& rect, uint32_t rgb)
    {
        const size_t before = viewer_->packets().size();
        if (!screen_->fill(rect, rgb))
            return false;
        size_t index = before;
        const bool found = base::test::runLoopUntil(
            [&]() {
                for (; index < viewer_->packets().size(); ++index)
                {
                    if (viewer_->packets()[index].dirty_rect_size() > 0)
                        return true;
                }
                return false;
            },
            kTimeout);
        return found && test::dirtyRectsCover(viewer_->packets()[index], rect);
    }

    base::MessageLoop loop_{base::MessageLoop::TYPE_ASIO};
    std::unique_ptr<base::test::X11Screen> screen_;
    std::unique_ptr<AgentTestEnvironment> environment_;
    std::unique_ptr<TestRelay> relay_;
    std::unique_ptr<test::InProcessHostEnd> host_;
    std::unique_ptr<TestViewer> viewer_;
    std::string connection_id_;
    pid_t agent_ = -1;
};

// The viewer sees what is drawn on the screen, exactly in zstd and closely in VP8, and each later
// change comes in the next packet, named by its rectangles.
TEST_F(DesktopAgentEndToEndTest, TheViewerSeesTheScreenAndItsChanges)
{
    struct Case
    {
        const char* name;
        proto::VideoEncoding encoding;
        double min_psnr; // 0: exact
        // A colour the changed area does not have yet: drawing the same pixels again is no change.
        uint32_t change;
    };
    const Case kCases[] = {
        {"zstd", proto::VIDEO_ENCODING_ZSTD, 0, kGreen},
        {"VP8", proto::VIDEO_ENCODING_VP8, 30, kBlue},
    };

    ASSERT_TRUE(screen_->fill(base::Rect::makeXYWH(40, 30, 200, 120), kRed));
    for (const Case& c : kCases)
    {
        SCOPED_TRACE(c.name);
        ASSERT_NO_FATAL_FAILURE(connectViewer(c.encoding));
        ASSERT_TRUE(viewer_->waitForPackets(1));
        EXPECT_EQ(viewer_->packets().front().encoding(), c.encoding);
        EXPECT_TRUE(viewerShowsTheScreen(c.min_psnr));

        EXPECT_TRUE(nextPacketCovers(base::Rect::makeXYWH(400, 300, 60, 40), c.change));
        EXPECT_TRUE(viewerShowsTheScreen(c.min_psnr));
        EXPECT_TRUE(viewer_->decodedAll());

        host_->kill(base::connectionIdToString(connection_id_));
        ASSERT_TRUE(viewer_->waitForDisconnect());
        viewer_.reset();
        ASSERT_TRUE(
            base::test::runLoopUntil([this]() { return host_->clientCount() == 0; }, kTimeout));
    }
}

// The viewer's mouse moves the X server's pointer and its keys reach the focused window.
TEST_F(DesktopAgentEndToEndTest, TheViewersInputReachesTheScreen)
{
    std::unique_ptr<test::InputTestWindow> window = test::InputTestWindow::create();
    ASSERT_TRUE(window);
    ASSERT_NO_FATAL_FAILURE(connectViewer(proto::VIDEO_ENCODING_ZSTD));
    ASSERT_TRUE(viewer_->waitForPackets(1));

    viewer_->sendMouse(321, 123);
    EXPECT_TRUE(window->waitForPointerAt(321, 123, kTimeout));

    // USB HID usage of "A".
    viewer_->sendKeyPress(0x070004);
    EXPECT_TRUE(window->waitForKeyPress(XK_a, kTimeout));
}

// The agent runs as the session's user (nobody here) and serves the cursor pipe; the service,
// root, connects to it for each viewer, and the viewer's named cursor appears on the screen.
TEST_F(DesktopAgentEndToEndTest, TheRootServiceReachesTheAgentsCursorPipe)
{
    ASSERT_NO_FATAL_FAILURE(connectViewer(proto::VIDEO_ENCODING_ZSTD));
    ASSERT_TRUE(viewer_->waitForPackets(1));

    viewer_->sendMouse(40, 30);
    EXPECT_TRUE(base::test::runLoopUntil([this]() { return hasCursorWindow(*screen_, "Viewer"); },
                                         kTimeout));
}

// A pause stops the frames, and the captures behind them: the screen changes but the host hears
// nothing from its agent. Resuming brings the change.
TEST_F(DesktopAgentEndToEndTest, PauseStopsTheFramesAndTheCapturesAndResumeRestartsThem)
{
    ASSERT_NO_FATAL_FAILURE(connectViewer(proto::VIDEO_ENCODING_ZSTD));
    ASSERT_TRUE(viewer_->waitForPackets(1));
    ASSERT_TRUE(viewerShowsTheScreen(0));

    host_->pause(true);
    base::test::runLoopFor(kQuietTime);
    const size_t packets = viewer_->packets().size();
    const size_t captures = host_->agentFrameCount();
    for (int i = 0; i < 5; ++i)
    {
        ASSERT_TRUE(screen_->fill(base::Rect::makeXYWH(i * 50, 200, 40, 40), kBlue));
        base::test::runLoopFor(kQuietTime / 5);
    }
    base::test::runLoopFor(kQuietTime);
    EXPECT_EQ(viewer_->packets().size(), packets);
    EXPECT_EQ(host_->agentFrameCount(), captures);

    host_->pause(false);
    ASSERT_TRUE(viewer_->waitForPackets(packets + 1));
    EXPECT_TRUE(viewerShowsTheScreen(0));
}

// An agent killed while a viewer watches is started again at once: the viewer sees the real
// screen again, changes included. One killed while nobody watches stays gone until the next viewer
// comes, who gets a picture. Ending the sessions goes cleanly throughout.
TEST_F(DesktopAgentEndToEndTest, AKilledAgentIsReplacedAndAViewerJoiningLaterGetsAPicture)
{
    auto killAgent = [this]() {
        ASSERT_GT(agent_, 0);
        ASSERT_EQ(::kill(agent_, SIGKILL), 0);
        ASSERT_TRUE(base::test::runLoopUntil([this]() { return !processRuns(agent_); }, kTimeout));
    };
    auto endViewer = [this]() {
        host_->kill(base::connectionIdToString(connection_id_));
        ASSERT_TRUE(viewer_->waitForDisconnect());
        viewer_.reset();
        ASSERT_TRUE(
            base::test::runLoopUntil([this]() { return host_->clientCount() == 0; }, kTimeout));
    };

    ASSERT_NO_FATAL_FAILURE(connectViewer(proto::VIDEO_ENCODING_ZSTD));
    ASSERT_TRUE(viewer_->waitForPackets(1));
    const pid_t first = agent_;
    ASSERT_NO_FATAL_FAILURE(killAgent());
    ASSERT_TRUE(base::test::runLoopUntil(
        [&]() {
            // -1 while the new agent is not started yet.
            const pid_t started = host_->desktopAgentProcessId();
            return started > 0 && started != first && processRuns(started);
        },
        kTimeout));
    agent_ = host_->desktopAgentProcessId();
    ASSERT_TRUE(screen_->fill(base::Rect::makeXYWH(100, 100, 80, 60), kGreen));
    EXPECT_TRUE(viewerShowsTheScreen(0));
    EXPECT_TRUE(viewer_->decodedAll());
    ASSERT_NO_FATAL_FAILURE(endViewer());

    // Nobody watches: nothing is started until a viewer comes.
    const pid_t second = agent_;
    ASSERT_NO_FATAL_FAILURE(killAgent());
    base::test::runLoopFor(kQuietTime * 2);
    EXPECT_EQ(host_->desktopAgentProcessId(), second);
    ASSERT_NO_FATAL_FAILURE(connectViewer(proto::VIDEO_ENCODING_ZSTD));
    ASSERT_TRUE(base::test::runLoopUntil(
        [&]() {
            const pid_t started = host_->desktopAgentProcessId();
            return started > 0 && started != second;
        },
        kTimeout));
    agent_ = host_->desktopAgentProcessId();
    ASSERT_TRUE(screen_->fill(base::Rect::makeXYWH(300, 200, 50, 50), kBlue));
    EXPECT_TRUE(viewerShowsTheScreen(0));
    EXPECT_TRUE(host_->agentFailures().empty());
    ASSERT_NO_FATAL_FAILURE(endViewer());
}

} // namespace
} // namespace host
