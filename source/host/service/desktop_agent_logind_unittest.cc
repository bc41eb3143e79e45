// The host on a machine where logind runs, with no session table: the service finds a user's X
// session through logind (the real sd-login and sd-bus reading a fake logind), starts the real
// desktop agent Dorsk as that user with the session's environment, among it a copy of the X
// server's own cookie, which only root may read, and a viewer sees the screen.

#include "base/desktop/frame_simple.h"
#include "base/message_loop/message_loop.h"
#include "base/net/test/test_relay.h"
#include "base/test/fake_logind.h"
#include "base/test/scratch_dir.h"
#include "base/test/test_loop.h"
#include "base/test/test_process.h"
#include "base/test/xvfb.h"
#include "base/uuid.h"
#include "base/win/login_session_win.h"
#include "host/service/test/agent_test_environment.h"
#include "host/service/test/in_process_host_end.h"
#include "host/shared/test/test_viewer.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <random>
#include <sstream>

#include <X11/Xlib.h>
#include <X11/Xutil.h>

namespace host {
namespace {

using test::AgentTestEnvironment;

constexpr std::chrono::seconds kTimeout{30};
constexpr int kWidth = 640;
constexpr int kHeight = 480;
constexpr unsigned long kRed = 0xff0000;
// The id logind gives the session, and the session layer's id of it.
constexpr char kLogindSession[] = "7";
constexpr uint32_t kSessionId = 7;

// An X authority file with one MIT-MAGIC-COOKIE-1 for any display of this computer, as a display
// manager writes for its server.
bool writeCookieFile(const std::string& path)
{
    auto field = [](std::string* out, const std::string& value) {
        out->push_back(static_cast<char>(value.size() >> 8));
        out->push_back(static_cast<char>(value.size() & 0xff));
        *out += value;
    };
    std::string entry = "\xff\xff"; // any address
    field(&entry, "");
    field(&entry, ""); // any display number
    field(&entry, "MIT-MAGIC-COOKIE-1");
    std::random_device random;
    std::string cookie;
    for (int i = 0; i < 16; ++i)
        cookie.push_back(static_cast<char>(random() & 0xff));
    field(&entry, cookie);
    std::ofstream stream(path, std::ios::binary | std::ios::trunc);
    stream << entry;
    return stream.flush() && ::chmod(path.c_str(), 0600) == 0;
}

std::string environOf(pid_t pid)
{
    std::ifstream stream("/proc/" + std::to_string(pid) + "/environ", std::ios::binary);
    std::stringstream text;
    text << stream.rdbuf();
    return text.str();
}

std::string variable(const std::string& block, const std::string& name)
{
    size_t start = 0;
    while (start < block.size())
    {
        size_t end = block.find('\0', start);
        if (end == std::string::npos)
            end = block.size();
        const std::string entry = block.substr(start, end - start);
        if (entry.starts_with(name + "="))
            return entry.substr(name.size() + 1);
        start = end + 1;
    }
    return "(none)";
}

// Draws on the display and reads it back, as root with the server's cookie.
class Screen
{
public:
    explicit Screen(const std::string& name) : display_(XOpenDisplay(name.c_str())) {}
    ~Screen()
    {
        if (display_)
            XCloseDisplay(display_);
    }

    bool isOpen() const { return display_ != nullptr; }

    void fill(int x, int y, int width, int height, unsigned long rgb)
    {
        GC gc = XCreateGC(display_, DefaultRootWindow(display_), 0, nullptr);
        XSetForeground(display_, gc, rgb);
        XFillRectangle(display_, DefaultRootWindow(display_), gc, x, y,
                       static_cast<unsigned int>(width), static_cast<unsigned int>(height));
        XFreeGC(display_, gc);
        XSync(display_, False);
    }

    std::unique_ptr<base::Frame> grab()
    {
        XImage* image = XGetImage(display_, DefaultRootWindow(display_), 0, 0, kWidth, kHeight,
                                  AllPlanes, ZPixmap);
        if (!image)
            return nullptr;
        std::unique_ptr<base::Frame> frame =
            base::FrameSimple::create(base::Size(kWidth, kHeight), base::PixelFormat::ARGB());
        for (int y = 0; y < kHeight; ++y)
        {
            std::memcpy(frame->frameDataAtPos(base::Point(0, y)),
                        image->data + static_cast<ptrdiff_t>(y) * image->bytes_per_line,
                        static_cast<size_t>(kWidth) * 4);
        }
        XDestroyImage(image);
        return frame;
    }

private:
    Display* display_;
};

TEST(DesktopAgentThroughLogindTest, TheServiceFindsTheUsersXSessionAndTheViewerSeesIt)
{
    std::unique_ptr<base::test::FakeLogind> logind = base::test::FakeLogind::start();
    if (!logind)
        GTEST_SKIP()
            << "needs a private mount namespace (root, outside a chroot), dbus-daemon and dbusmock";

    // The user's X server, as a display manager starts it: root's cookie file, no one else in.
    base::test::ScratchDir scratch;
    const std::string cookie = scratch.file("server-cookie");
    ASSERT_TRUE(writeCookieFile(cookie));
    base::test::Xvfb::Options options;
    options.width = kWidth;
    options.height = kHeight;
    options.auth_file = cookie;
    std::unique_ptr<base::test::Xvfb> xvfb = base::test::Xvfb::start(options);
    ASSERT_TRUE(xvfb);

    // The session's leader knows nothing of the display, as a display manager's worker does not.
    std::unique_ptr<base::test::TestProcess> leader =
        base::test::TestProcess::start({"/usr/bin/env", "-i", "/bin/sleep", "600"});
    ASSERT_TRUE(leader);
    const uid_t nobody = AgentTestEnvironment::nobodyUid();
    ASSERT_TRUE(logind->addSession(base::test::FakeLogind::Session{
        kLogindSession, nobody, "nobody", true, "x11", xvfb->displayName(), "", leader->pid()}));

    const std::string display = xvfb->displayName();
    const std::string result = logind->runInside([&] {
        std::ostringstream out;
        base::MessageLoop loop(base::MessageLoop::TYPE_ASIO);
        // The agent program staged for nobody, the service's command line and its pipe folder;
        // the sessions are logind's, not the table the environment also writes.
        AgentTestEnvironment environment(/* process_mode= */ false, ORVINTA_DORSK_PATH, display);
        ::unsetenv("ORVINTA_ROOT");
        if (!environment.isReady() || !base::win::loginSessionsFromLogind())
            return std::string("environment not ready");
        // The user's runtime folder, as logind makes it.
        const std::string runtime = "/run/user/" + std::to_string(nobody);
        ::mkdir("/run/user", 0755);
        if (::mkdir(runtime.c_str(), 0700) != 0 || ::chown(runtime.c_str(), nobody, nobody) != 0)
            return std::string("no runtime folder");

        ::setenv("XAUTHORITY", cookie.c_str(), 1);
        Screen screen(display);
        if (!screen.isOpen())
            return std::string("display not opened with the server's cookie");
        screen.fill(40, 30, 200, 120, kRed);

        std::unique_ptr<base::test::TestRelay> relay = base::test::startTlsRelay();
        if (!relay)
            return std::string("no relay");
        auto host = std::make_unique<test::InProcessHostEnd>(loop.taskRunner(), kSessionId);
        if (!host->start())
            return std::string("the desktop agent was not attached");
        const pid_t agent = host->desktopAgentProcessId();
        struct stat agent_info;
        ::stat(("/proc/" + std::to_string(agent)).c_str(), &agent_info);
        const std::string agent_environ = environOf(agent);
        out << "agent of uid " << agent_info.st_uid << "\n";
        for (const char* name : {"DISPLAY", "XAUTHORITY", "XDG_RUNTIME_DIR"})
            out << name << "=" << variable(agent_environ, name) << "\n";

        const std::string connection_id = base::Uuid::fromString(base::Uuid::generate().toString());
        proto::ConnectionOffer offer = relay->offerFor(connection_id);
        offer.set_session_type(proto::SESSION_TYPE_DESKTOP_MANAGE);
        offer.set_peer_name("Viewer");
        auto viewer = std::make_unique<test::TestViewer>(loop.taskRunner());
        if (!host->offer(offer) || !viewer->connect(offer))
            return out.str() + "viewer not connected";
        viewer->configure(proto::VIDEO_ENCODING_ZSTD);
        const bool seen = base::test::runLoopUntil(
            [&] {
                const base::Frame* picture = viewer->picture();
                const std::unique_ptr<base::Frame> expected = screen.grab();
                return picture && expected && picture->size() == expected->size() &&
                       test::samePixels(*picture, *expected);
            },
            kTimeout);
        out << (seen ? "the viewer sees the screen" : "the viewer does not see the screen") << "\n";
        viewer.reset();
        host.reset();
        base::test::runLoopUntil([&] { return ::kill(agent, 0) != 0; }, kTimeout);
        return out.str();
    });

    EXPECT_EQ(result, "agent of uid " + std::to_string(nobody) + "\nDISPLAY=" + display +
                          "\nXAUTHORITY=/run/orvinta-xauth/" + std::to_string(nobody) + "-" +
                          display.substr(1) + "\nXDG_RUNTIME_DIR=/run/user/" +
                          std::to_string(nobody) + "\nthe viewer sees the screen\n");
}

} // namespace
} // namespace host
