// The host on GNOME on Wayland: the service finds the user's Wayland session through logind (the
// real sd-login and sd-bus reading a fake logind), sees the compositor's services on the session's
// bus, starts the real desktop agent Dorsk with the session's environment, and a viewer through
// the TLS relay sees the pictures of a Wayland client exactly and drives it.

#include "base/desktop/frame_simple.h"
#include "base/message_loop/message_loop.h"
#include "base/net/test/test_relay.h"
#include "base/test/fake_logind.h"
#include "base/test/mutter_screen_cast.h"
#include "base/test/test_loop.h"
#include "base/test/test_process.h"
#include "base/test/wayland_test_client.h"
#include "base/test/wayland_test_picture.h"
#include "base/uuid.h"
#include "base/win/login_session_win.h"
#include "host/service/test/agent_test_environment.h"
#include "host/service/test/in_process_host_end.h"
#include "host/shared/test/test_viewer.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <sstream>

namespace host {
namespace {

using test::AgentTestEnvironment;

constexpr std::chrono::seconds kTimeout{30};
constexpr int kWidth = 640;
constexpr int kHeight = 480;
constexpr char kLogindSession[] = "7";
constexpr uint32_t kSessionId = 7;
// The client's pictures the viewer is to see.
constexpr uint32_t kFirstPicture = 3;
constexpr uint32_t kSecondPicture = 4;
// USB usages of the keys A and B, and the kernel's codes the client hears for them.
constexpr uint32_t kUsbKeyA = 0x070004;
constexpr uint32_t kUsbKeyB = 0x070005;

std::unique_ptr<base::Frame> clientPicture(uint32_t number)
{
    std::unique_ptr<base::Frame> frame =
        base::FrameSimple::create(base::Size(kWidth, kHeight), base::PixelFormat::ARGB());
    for (int y = 0; y < kHeight; ++y)
    {
        for (int x = 0; x < kWidth; ++x)
        {
            const uint32_t pixel =
                base::test::wayland_picture::pixelAt(number, x, y, kWidth, kHeight);
            std::memcpy(frame->frameDataAtPos(base::Point(x, y)), &pixel, sizeof(pixel));
        }
    }
    return frame;
}

// The compositor of the test runs as root with a bus of root's, which lets in no other user: the
// session is root's, and the agent runs as root in it, with the session's environment.
TEST(DesktopAgentOnWaylandTest, TheViewerSeesAndDrivesAWaylandClientOfGnome)
{
    base::test::MutterScreenCast::Options options;
    options.monitor_width = kWidth;
    options.monitor_height = kHeight;
    std::unique_ptr<base::test::MutterScreenCast> compositor =
        base::test::MutterScreenCast::start(options);
    if (!compositor)
        GTEST_SKIP() << "needs mutter, PipeWire and WirePlumber (scripts/setup.sh)";
    std::unique_ptr<base::test::FakeLogind> logind = base::test::FakeLogind::start();
    if (!logind)
        GTEST_SKIP()
            << "needs a private mount namespace (root, outside a chroot), dbus-daemon and dbusmock";
    auto client = base::test::WaylandTestClient::start(compositor->waylandDisplay(),
                                                       compositor->runtimeDir());
    ASSERT_TRUE(client);
    ASSERT_TRUE(client->command("draw " + std::to_string(kFirstPicture)));
    ASSERT_TRUE(client->waitForDrawn(kFirstPicture, kTimeout)) << client->log();

    // The session's leader has the environment GNOME gives its session, Xwayland's display too.
    std::vector<std::string> argv = {"/usr/bin/env", "-i", "DISPLAY=:77"};
    for (const std::string& variable : compositor->clientEnvironment())
        argv.push_back(variable);
    argv.insert(argv.end(), {"/bin/sleep", "600"});
    std::unique_ptr<base::test::TestProcess> leader = base::test::TestProcess::start(argv);
    ASSERT_TRUE(leader);
    for (int i = 0; i < 1000; ++i)
    {
        std::string name;
        std::ifstream("/proc/" + std::to_string(leader->pid()) + "/comm") >> name;
        if (name == "sleep")
            break;
        ::usleep(10000);
    }
    ASSERT_TRUE(logind->addSession(base::test::FakeLogind::Session{
        kLogindSession, 0, "root", true, "wayland", "", "", leader->pid()}));

    const std::string result = logind->runInside([&] {
        std::ostringstream out;
        base::MessageLoop loop(base::MessageLoop::TYPE_ASIO);
        AgentTestEnvironment environment(/* process_mode= */ false, ORVINTA_DORSK_PATH, "");
        ::unsetenv("ORVINTA_ROOT");
        if (!environment.isReady() || !base::win::loginSessionsFromLogind())
            return std::string("environment not ready");

        std::unique_ptr<base::test::TestRelay> relay = base::test::startTlsRelay();
        if (!relay)
            return std::string("no relay");
        auto host = std::make_unique<test::InProcessHostEnd>(loop.taskRunner(), kSessionId);
        if (!host->start())
            return std::string("the desktop agent was not attached");
        const pid_t agent = host->desktopAgentProcessId();
        std::ifstream environ_stream("/proc/" + std::to_string(agent) + "/environ");
        for (std::string entry; std::getline(environ_stream, entry, '\0');)
        {
            for (const char* name : {"WAYLAND_DISPLAY=", "XDG_SESSION_TYPE=", "XDG_RUNTIME_DIR=",
                                     "DBUS_SESSION_BUS_ADDRESS="})
            {
                if (entry.starts_with(name))
                    out << entry << "\n";
            }
        }

        const std::string connection_id = base::Uuid::fromString(base::Uuid::generate().toString());
        proto::ConnectionOffer offer = relay->offerFor(connection_id);
        offer.set_session_type(proto::SESSION_TYPE_DESKTOP_MANAGE);
        offer.set_peer_name("Viewer");
        auto viewer = std::make_unique<test::TestViewer>(loop.taskRunner());
        if (!host->offer(offer) || !viewer->connect(offer))
            return std::string("viewer not connected");
        viewer->configure(proto::VIDEO_ENCODING_ZSTD);
        auto sees = [&](uint32_t number) {
            const std::unique_ptr<base::Frame> expected = clientPicture(number);
            return base::test::runLoopUntil(
                [&] {
                    const base::Frame* picture = viewer->picture();
                    return picture && picture->size() == expected->size() &&
                           test::samePixels(*picture, *expected);
                },
                kTimeout);
        };
        out << (sees(kFirstPicture) ? "sees the first picture\n" : "no first picture\n");
        // A change drawn later reaches the viewer too (the block differ finds it).
        client->command("draw " + std::to_string(kSecondPicture));
        out << (sees(kSecondPicture) ? "sees the second picture\n" : "no second picture\n");

        // A move, a click, a wheel step down and two keys, in this order.
        viewer->sendMouse(100, 50);
        viewer->sendMouse(120, 60);
        viewer->sendMouse(120, 60, proto::MouseEvent::LEFT_BUTTON);
        viewer->sendMouse(120, 60);
        viewer->sendMouse(120, 60, proto::MouseEvent::WHEEL_DOWN);
        viewer->sendKeyPress(kUsbKeyA);
        viewer->sendKeyPress(kUsbKeyB);
        const std::vector<std::string> expected_input = {
            "motion 120.00 60.00", "button 272 pressed", "button 272 released", "axis-discrete 0 1",
            "key 30 pressed",      "key 30 released",    "key 48 pressed",      "key 48 released"};
        std::vector<std::string> input;
        base::test::runLoopUntil(
            [&] {
                while (std::optional<base::test::WaylandTestClient::Event> event =
                           client->next(std::chrono::milliseconds(0)))
                {
                    const bool wanted = event->kind == "motion" || event->kind == "button" ||
                                        event->kind == "axis-discrete" ||
                                        (event->kind == "key" && event->rest != "240 pressed" &&
                                         event->rest != "240 released");
                    // The first move may land before the pointer enters; only the last counts.
                    if (wanted && !(event->kind == "motion" && event->rest != "120.00 60.00"))
                        input.push_back(event->line);
                }
                return input.size() >= expected_input.size();
            },
            kTimeout);
        if (input != expected_input)
        {
            out << "input:";
            for (const std::string& line : input)
                out << " [" << line << "]";
            out << "\n";
        }
        else
        {
            out << "input arrived in order\n";
        }
        viewer.reset();
        host.reset();
        base::test::runLoopUntil([&] { return ::kill(agent, 0) != 0; }, kTimeout);
        return out.str();
    });

    // The agent's variables in the order the service writes them.
    EXPECT_EQ(result, "XDG_RUNTIME_DIR=" + compositor->runtimeDir() +
                          "\nDBUS_SESSION_BUS_ADDRESS=" + compositor->busAddress() +
                          "\nWAYLAND_DISPLAY=" + compositor->waylandDisplay() +
                          "\nXDG_SESSION_TYPE=wayland\n"
                          "sees the first picture\nsees the second picture\ninput arrived in "
                          "order\n")
        << client->log() << compositor->log();
}

} // namespace
} // namespace host
