// The host on GNOME on Wayland: the service finds the user's Wayland session through logind (the
// real sd-login and sd-bus reading a fake logind), sees the compositor's services on the session's
// bus, starts the real agents Dorsk and Skevi with the session's environment, and a viewer through
// the TLS relay sees the pictures of a Wayland client exactly, drives it and shares its clipboard,
// also after the compositor closed the agents' sessions or was restarted.

#include "base/desktop/frame_simple.h"
#include "base/message_loop/message_loop.h"
#include "base/net/test/test_relay.h"
#include "base/test/fake_logind.h"
#include "base/test/mutter_screen_cast.h"
#include "base/test/scratch_dir.h"
#include "base/test/test_loop.h"
#include "base/test/test_process.h"
#include "base/test/wayland_test_client.h"
#include "base/test/wayland_test_picture.h"
#include "base/uuid.h"
#include "base/wayland/wayland_desktop_backend.h"
#include "base/win/login_session_win.h"
#include "common/file_uri.h"
#include "common/test/file_peer.h"
#include "common/text_clipboard.h"
#include "host/service/agent_host.h"
#include "host/service/agent_launcher.h"
#include "host/service/client_session_data_transfer.h"
#include "host/service/clipboard_session_proxy.h"
#include "host/service/desktop_session_proxy.h"
#include "host/service/test/agent_test_environment.h"
#include "host/service/test/in_process_host_end.h"
#include "host/service/test/session_recorders.h"
#include "host/shared/test/relay_end.h"
#include "host/shared/test/test_viewer.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <linux/input-event-codes.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <thread>

namespace host {
namespace {

using test::AgentTestEnvironment;

constexpr std::chrono::seconds kWaylandTimeout{30};
// How long the viewer waits for a wanted picture before it nudges the stream, and where the nudging
// pointer goes (away from the moves the tests check).
constexpr std::chrono::seconds kStillScreen{1};
constexpr int kNudgeX = 10;
constexpr int kNudgeY = 10;
// How long a request of the child waits for a key (which may wait for a new input session), or for
// the clipboard's offer before the child sends it again.
constexpr std::chrono::seconds kKeyWait{10};
constexpr std::chrono::seconds kSelectionWait{5};
// Keys pressed to give the client the keyboard, each waited for kKeyWait.
constexpr int kFocusAttempts = 3;
// How long the host may take to hear of a stop at the desktop.
constexpr std::chrono::seconds kStopWait{10};
// How long the agents may take to end their sessions with the compositor once nobody watches.
constexpr std::chrono::seconds kSessionsGone{10};
// The viewer's text is sent this often at most before the test gives up: the whole test must stay
// within the time the child that runs the host has.
constexpr int kPasteAttempts = 4;
constexpr int kWaylandWidth = 640;
constexpr int kWaylandHeight = 480;
constexpr char kWaylandLogindSession[] = "7";
constexpr uint32_t kWaylandSessionId = 7;
// The client's pictures the viewer is to see.
constexpr uint32_t kFirstPicture = 3;
constexpr uint32_t kSecondPicture = 4;
constexpr uint32_t kThirdPicture = 5;
// USB usages of the keys A and B, and the kernel's codes the client hears for them.
constexpr uint32_t kUsbKeyA = 0x070004;
constexpr uint32_t kUsbKeyB = 0x070005;

std::unique_ptr<base::Frame> clientPicture(uint32_t number)
{
    std::unique_ptr<base::Frame> frame = base::FrameSimple::create(
        base::Size(kWaylandWidth, kWaylandHeight), base::PixelFormat::ARGB());
    for (int y = 0; y < kWaylandHeight; ++y)
    {
        for (int x = 0; x < kWaylandWidth; ++x)
        {
            const uint32_t pixel =
                base::test::wayland_picture::pixelAt(number, x, y, kWaylandWidth, kWaylandHeight);
            std::memcpy(frame->frameDataAtPos(base::Point(x, y)), &pixel, sizeof(pixel));
        }
    }
    return frame;
}

// Asks the test's own process for work on the compositor and its client, which only that process
// can do: they are its children, and the host runs in a child of its own (FakeLogind::runInside).
// The parent's thread answers each line with a line; the child's asks run its loop meanwhile. The
// handler hears "quit" last, on that thread.
class CompositorRequests
{
public:
    using Handler = std::function<std::string(const std::string& request)>;

    // Whether the host's child may start threads: it is forked while the parent's thread
    // serves, and ThreadSanitizer ends a child of a process of several threads when that child
    // starts one ("starting new threads after multi-threaded fork is not supported").
    static bool childMayStartThreads()
    {
#if defined(__SANITIZE_THREAD__)
        return false;
#else
        return true;
#endif
    }

    explicit CompositorRequests(Handler handler) : handler_(std::move(handler))
    {
        ok_ = ::pipe2(requests_, O_CLOEXEC) == 0 && ::pipe2(answers_, O_CLOEXEC) == 0;
        if (!ok_)
            return;
        thread_ = std::thread([this] { serve(); });
        // The child is forked only once the thread waits in read(), which holds no lock: a fork
        // while the thread allocates would leave the allocator's lock taken in the child.
        while (!waiting_)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    ~CompositorRequests()
    {
        if (thread_.joinable())
        {
            writeLine(requests_[1], "quit");
            thread_.join();
        }
        for (int fd : {requests_[0], requests_[1], answers_[0], answers_[1]})
        {
            if (fd >= 0)
                ::close(fd);
        }
    }

    bool ok() const
    {
        return ok_;
    }

    // In the child: the parent's answer to |request|; empty when none came within |timeout|.
    std::string ask(const std::string& request,
                    std::chrono::milliseconds timeout = kWaylandTimeout * 2)
    {
        if (!writeLine(requests_[1], request))
            return std::string();
        bool answered = false;
        base::test::runLoopUntil(
            [&] {
                pollfd descriptor{answers_[0], POLLIN, 0};
                answered = ::poll(&descriptor, 1, 0) == 1;
                return answered;
            },
            timeout);
        return answered ? readLine(answers_[0]) : std::string();
    }

private:
    void serve()
    {
        std::string request;
        request.reserve(kLongestRequest);
        waiting_ = true;
        while ((request = readLine(requests_[0])) != "quit" && !request.empty())
            writeLine(answers_[1], handler_(request));
        // What the handler made on this thread goes on it.
        handler_("quit");
    }
    static bool writeLine(int fd, const std::string& line)
    {
        const std::string text = line + "\n";
        return ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    }
    // Allocates nothing until the first byte has come.
    static std::string readLine(int fd)
    {
        std::string line;
        char c = 0;
        while (::read(fd, &c, 1) == 1 && c != '\n')
            line.push_back(c);
        return line;
    }

    static constexpr size_t kLongestRequest = 4096;

    Handler handler_;
    int requests_[2] = {-1, -1};
    int answers_[2] = {-1, -1};
    bool ok_ = false;
    std::atomic<bool> waiting_{false};
    std::thread thread_;
};

using test::ForwardingClipboardDelegate;

// In the child that runs the host: the real clipboard agent attached to the session, and a
// viewer's data-transfer connection to it through the TLS relay. What reaches the viewer goes to
// |on_message|.
struct ClipboardViewer
{
    // Empty once the viewer is connected; else what failed.
    std::string open(const std::shared_ptr<base::TaskRunner>& task_runner,
                     base::test::TestRelay* relay)
    {
        manager = std::make_unique<ClipboardAgentHost>(task_runner, &delegate);
        proxy = manager->sessionProxy();
        manager->attachSession(FROM_HERE, kWaylandSessionId);
        if (!base::test::runLoopUntil(
                [&] { return manager->state() == SessionAgentManager::State::ATTACHED; },
                kWaylandTimeout))
        {
            return "the clipboard agent was not attached";
        }
        agent = static_cast<pid_t>(manager->agentProcessId());
        proxy->control(proto::internal::DesktopControl::ENABLE);

        viewer = std::make_unique<test::RelayEnd>(task_runner);
        viewer->on_message = [this](const base::ByteArray& bytes) {
            proto::data_transfer::HostToClient message;
            if (on_message && message.ParseFromArray(bytes.data(), static_cast<int>(bytes.size())))
            {
                on_message(message);
            }
        };
        const std::string connection_id = base::Uuid::fromString(base::Uuid::generate().toString());
        proto::ConnectionOffer offer = relay->offerFor(connection_id);
        offer.set_session_type(proto::SESSION_TYPE_DATA_TRANSFER);
        if (!viewer->connect(offer))
            return "viewer not connected";
        viewer->listen();
        transfer = std::make_unique<ClientSessionDataTransfer>(
            task_runner, base::make_local_shared<DesktopSessionProxy>(), proxy);
        transfer->start(offer);
        if (!base::test::runLoopUntil(
                [&] { return transfer->state() == ClientSessionDataTransfer::State::CONNECTED; },
                kWaylandTimeout))
        {
            return "no data transfer";
        }
        delegate.transfer = transfer.get();
        return std::string();
    }

    // Ends the agent and waits until it is gone.
    void close()
    {
        delegate.transfer = nullptr;
        manager.reset();
        base::test::runLoopUntil([&] { return ::kill(agent, 0) != 0; }, kWaylandTimeout);
    }

    ForwardingClipboardDelegate delegate;
    std::unique_ptr<ClipboardAgentHost> manager;
    base::local_shared_ptr<ClipboardSessionProxy> proxy;
    pid_t agent = -1;
    std::function<void(const proto::data_transfer::HostToClient&)> on_message;
    std::unique_ptr<test::RelayEnd> viewer;
    std::unique_ptr<ClientSessionDataTransfer> transfer;
};

// The tests share one compositor and the login session it serves: the compositor takes seconds
// to start. The compositor of the test runs as root with a bus of root's, which lets in no other
// user: the session is root's, and the agents run as root in it, with the session's environment.
// Each test has a client of its own, drawing kFirstPicture.
class DesktopAgentOnWaylandTest : public testing::Test
{
protected:
    static void SetUpTestSuite() { setUpSuite(/* gnome_shell= */ false); }
    // The compositor bare mutter or GNOME Shell.
    static void setUpSuite(bool gnome_shell)
    {
        base::test::MutterScreenCast::Options options;
        options.monitor_width = kWaylandWidth;
        options.monitor_height = kWaylandHeight;
        options.gnome_shell = gnome_shell;
        compositor_ = base::test::MutterScreenCast::start(options).release();
        if (!compositor_)
            return;
        logind_ = base::test::FakeLogind::start().release();
        if (!logind_)
            return;
        // The session's leader has the environment GNOME gives its session, Xwayland's display
        // too.
        std::vector<std::string> argv = {"/usr/bin/env", "-i", "DISPLAY=:77"};
        for (const std::string& variable : compositor_->clientEnvironment())
            argv.push_back(variable);
        argv.insert(argv.end(), {"/bin/sleep", "600"});
        leader_ = base::test::TestProcess::start(argv).release();
        if (!leader_)
            return;
        for (int i = 0; i < 1000; ++i)
        {
            std::string name;
            std::ifstream("/proc/" + std::to_string(leader_->pid()) + "/comm") >> name;
            if (name == "sleep")
                break;
            ::usleep(10000);
        }
        session_added_ = logind_->addSession(base::test::FakeLogind::Session{
            kWaylandLogindSession, 0, "root", true, "wayland", "", "", leader_->pid()});
    }
    static void TearDownTestSuite()
    {
        delete leader_;
        leader_ = nullptr;
        delete logind_;
        logind_ = nullptr;
        delete compositor_;
        compositor_ = nullptr;
    }

    void SetUp() override
    {
        if (!compositor_)
            GTEST_SKIP() << "needs mutter (or GNOME Shell), PipeWire and WirePlumber "
                            "(scripts/setup.sh)";
        if (!logind_)
        {
            GTEST_SKIP() << "needs a private mount namespace (root, outside a chroot), "
                            "dbus-daemon and dbusmock";
        }
        ASSERT_TRUE(leader_ && session_added_);
        ASSERT_NO_FATAL_FAILURE(startClient(kFirstPicture));
    }
    void TearDown() override { client_.reset(); }

    void startClient(uint32_t picture)
    {
        client_.reset();
        client_ = base::test::WaylandTestClient::start(compositor_->waylandDisplay(),
                                                       compositor_->runtimeDir());
        ASSERT_TRUE(client_);
        ASSERT_TRUE(client_->command("draw " + std::to_string(picture)));
        ASSERT_TRUE(client_->waitForDrawn(picture, kWaylandTimeout)) << client_->log();
    }

    // What the child's requests do, on the parent's side:
    //   restart-pipewire N   PipeWire dies (the compositor closes every session) and comes back;
    //                        the client draws N
    //   restart-mutter N     the compositor dies with its client and comes back; a new client
    //                        draws N
    //   key CODE             waits kKeyWait until the client heard CODE pressed
    //   focus                a key of the test's own keyboard gives the client the keyboard's focus
    //   copy TEXT            the client copies TEXT (escaped as its log writes it)
    //   paste                the client pastes its selection's text once it offers one (within
    //                        kSelectionWait)
    //   copy-as MIME TEXT    the client copies TEXT as MIME alone, and has heard of its own
    //                        selection
    //   paste-as MIME        the client pastes MIME once another owner's selection offers it
    //   nudge                the test's own pointer moves by one pixel, so the compositor sends a
    //                        picture of the screen as it is
    //   sessions             the remote-desktop and screen-cast sessions the compositor holds, of
    //                        every client (the test's own too), as a number
    //   close-client         the client's window closes: the desktop itself shows
    // Each answers "ok", the pasted text, the number, or what went wrong.
    std::string onRequest(const std::string& request)
    {
        const size_t space = request.find(' ');
        const std::string word = request.substr(0, space);
        const std::string rest = space == std::string::npos ? "" : request.substr(space + 1);
        auto clientSays = [this](const std::function<bool(const Event&)>& matches,
                                 std::chrono::milliseconds timeout = kWaylandTimeout) {
            return client_ ? client_->next(timeout, matches) : std::nullopt;
        };
        if (word == "restart-pipewire" || word == "restart-mutter")
        {
            const bool restarted = word == "restart-pipewire" ? compositor_->restartPipeWire()
                                                              : compositor_->restartMutter();
            if (!restarted)
                return "no restart";
            if (word == "restart-mutter")
            {
                startClient(static_cast<uint32_t>(std::stoul(rest)));
                return client_ ? "ok" : "no client";
            }
            return client_ && client_->command("draw " + rest) ? "ok" : "no draw";
        }
        if (word == "sessions")
        {
            const std::optional<int> count = compositor_->sessionCount();
            return count ? std::to_string(*count) : "unknown";
        }
        if (word == "close-client")
        {
            client_.reset();
            return "ok";
        }
        if (word == "quit")
        {
            focus_input_.reset();
            nudge_input_.reset();
            return std::string();
        }
        if (word == "nudge")
        {
            // A session of the test's own, made again when a restart closed it.
            for (int attempt = 0; attempt < 2; ++attempt)
            {
                if (!nudge_input_)
                {
                    base::wayland::WaylandDesktopBackend backend(compositor_->busAddress());
                    nudge_input_ = backend.createInputInjection();
                }
                ++nudges_;
                if (nudge_input_ &&
                    nudge_input_->movePointer(base::Point(kNudgeX + nudges_ % 2, kNudgeY)))
                {
                    return "ok";
                }
                nudge_input_.reset();
            }
            return "no input";
        }
        // The requests below act through the client, which a failed start or restart left out.
        if (!client_)
            return "no client";
        if (word == "key")
        {
            const std::string line = "key " + rest + " pressed";
            return clientSays([&](const Event& event) { return event.line == line; }, kKeyWait)
                       ? "ok"
                       : "no key";
        }
        if (word == "focus")
        {
            // The keyboard lives as long as its session: kept until the test ends, or the
            // client would lose the focus (and the clipboard's offers) with it.
            base::wayland::WaylandDesktopBackend backend(compositor_->busAddress());
            focus_input_ = backend.createInputInjection();
            // A shell just restarted may give its new window the keyboard after the first key:
            // the key again until the client hears it.
            for (int attempt = 0; attempt < kFocusAttempts; ++attempt)
            {
                if (!focus_input_ || !focus_input_->pressKey(KEY_LEFTSHIFT, true) ||
                    !focus_input_->pressKey(KEY_LEFTSHIFT, false))
                {
                    return "no input";
                }
                if (clientSays([](const Event& event) { return event.line == "key 42 released"; },
                               kKeyWait))
                {
                    return "ok";
                }
            }
            return "no focus";
        }
        if (word == "copy")
            return client_->command("copy " + rest) ? "ok" : "no copy";
        if (word == "paste")
        {
            if (!clientSays(
                    [](const Event& event) {
                        return event.kind == "selection" && event.rest != "none";
                    },
                    kSelectionWait))
            {
                return "no selection";
            }
            client_->command("paste");
            const std::optional<Event> paste = clientSays([](const Event& event) {
                return event.kind == "paste" || event.kind == "paste-none";
            });
            return paste ? paste->line : "no paste";
        }
        if (word == "copy-as")
        {
            const std::string text = rest.substr(std::min(rest.size(), rest.find(' ') + 1));
            if (!client_->command("copy-as " + rest))
                return "no copy";
            // The client hears of its own selection before it says it copied.
            return clientSays([&](const Event& event) {
                return event.kind == "copied" && event.rest == text;
            })
                       ? "ok"
                       : "not copied";
        }
        if (word == "paste-as")
        {
            // The offer may hold other types beside the one asked for (files are offered to
            // file managers in their own list too).
            const auto offers = [&](const Event& event) {
                if (event.kind != "selection")
                    return false;
                std::istringstream types(event.rest);
                const std::istream_iterator<std::string> end;
                return std::find(std::istream_iterator<std::string>(types), end, rest) != end;
            };
            if (!clientSays(offers, kSelectionWait))
            {
                return "no selection";
            }
            client_->command("paste " + rest);
            const std::optional<Event> paste = clientSays([](const Event& event) {
                return event.kind == "paste" || event.kind == "paste-none";
            });
            return paste ? paste->line : "no paste";
        }
        return "unknown request " + request;
    }

    using Event = base::test::WaylandTestClient::Event;

    // The tests run on each compositor.
    void seesAndDrivesTheClient();
    void clipboardTextCrossesAndOutlivesTheCompositor();
    void clipboardFileListsCross();

    static base::test::MutterScreenCast* compositor_;
    static base::test::FakeLogind* logind_;
    static base::test::TestProcess* leader_;
    static bool session_added_;
    std::unique_ptr<base::test::WaylandTestClient> client_;
    // Made, used and destroyed on the thread of the requests.
    std::unique_ptr<base::InputInjection> focus_input_;
    std::unique_ptr<base::InputInjection> nudge_input_;
    int nudges_ = 0;
};

base::test::MutterScreenCast* DesktopAgentOnWaylandTest::compositor_ = nullptr;
base::test::FakeLogind* DesktopAgentOnWaylandTest::logind_ = nullptr;
base::test::TestProcess* DesktopAgentOnWaylandTest::leader_ = nullptr;
bool DesktopAgentOnWaylandTest::session_added_ = false;

// What the service of the test's session has around its agents, made inside the fake logind's
// namespace: a loop, a staged desktop agent (and clipboard agent, with |clipboard_agent|) and a TLS
// relay for the viewers.
struct ServiceScope
{
    explicit ServiceScope(bool clipboard_agent)
    {
        ::unsetenv("ORVINTA_ROOT");
        if (clipboard_agent)
            setAgentProgramForTesting(AgentKind::CLIPBOARD, environment.stage(ORVINTA_SKEVI_PATH));
        if (!environment.isReady() || !base::win::loginSessionsFromLogind())
        {
            failure = "environment not ready";
            return;
        }
        relay = base::test::startTlsRelay();
        if (!relay)
            failure = "no relay";
    }
    ~ServiceScope() { setAgentProgramForTesting(AgentKind::CLIPBOARD, {}); }

    base::MessageLoop loop{base::MessageLoop::TYPE_ASIO};
    AgentTestEnvironment environment{/* process_mode= */ false, ORVINTA_DORSK_PATH, ""};
    std::unique_ptr<base::test::TestRelay> relay;
    // Empty when all is ready; else what is not.
    std::string failure;

    ServiceScope(const ServiceScope&) = delete;
    ServiceScope& operator=(const ServiceScope&) = delete;
};

// The host end of the test's session with its desktop agent attached, in the child that runs the
// host; end() waits for the agent to leave.
struct AttachedHost
{
    // Empty when the agent is attached; else what failed.
    std::string start(const std::shared_ptr<base::TaskRunner>& task_runner)
    {
        host = std::make_unique<test::InProcessHostEnd>(task_runner, kWaylandSessionId);
        if (!host->start())
            return "the desktop agent was not attached";
        agent = host->desktopAgentProcessId();
        return {};
    }
    void end()
    {
        host.reset();
        base::test::runLoopUntil([&] { return ::kill(agent, 0) != 0; }, kWaylandTimeout);
    }

    std::unique_ptr<test::InProcessHostEnd> host;
    pid_t agent = 0;
};

// A viewer of the desktop through the relay, in the child that runs the host.
struct DesktopViewer
{
    bool connect(base::test::TestRelay* relay, test::InProcessHostEnd* host,
                 const std::shared_ptr<base::TaskRunner>& task_runner)
    {
        const std::string connection_id = base::Uuid::fromString(base::Uuid::generate().toString());
        proto::ConnectionOffer offer = relay->offerFor(connection_id);
        offer.set_session_type(proto::SESSION_TYPE_DESKTOP_MANAGE);
        offer.set_peer_name("Viewer");
        viewer = std::make_unique<test::TestViewer>(task_runner);
        if (!host->offer(offer) || !viewer->connect(offer))
            return false;
        viewer->configure(proto::VIDEO_ENCODING_ZSTD);
        return true;
    }
    // Whether the viewer's picture becomes the client's picture |number| within the time-out. The
    // compositor's stream does not carry every picture it paints: the last picture of a window's
    // opening animation is often left out, and nothing follows while the screen stays still (a
    // loaded machine, and a window that opens just as a new stream starts, make it likely).
    // |nudge| moves the pointer (metadata, not in the picture) after each kStillScreen without
    // the wanted picture, which brings a new picture of the screen as it is.
    bool sees(uint32_t number, const std::function<void()>& nudge)
    {
        const std::unique_ptr<base::Frame> expected = clientPicture(number);
        auto shown = [&] {
            const base::Frame* picture = viewer->picture();
            return picture && picture->size() == expected->size() &&
                   test::samePixels(*picture, *expected);
        };
        const auto deadline = std::chrono::steady_clock::now() + kWaylandTimeout;
        while (!base::test::runLoopUntil(shown, kStillScreen))
        {
            if (std::chrono::steady_clock::now() >= deadline)
                return false;
            nudge();
        }
        return true;
    }

    std::unique_ptr<test::TestViewer> viewer;
};

void DesktopAgentOnWaylandTest::seesAndDrivesTheClient()
{
    base::test::WaylandTestClient* client = client_.get();
    const std::string result = logind_->runInside([&] {
        std::ostringstream out;
        ServiceScope service(/* clipboard_agent= */ false);
        AttachedHost attached;
        if (service.failure.empty())
            service.failure = attached.start(service.loop.taskRunner());
        if (!service.failure.empty())
            return service.failure;
        base::test::TestRelay* relay = service.relay.get();
        test::InProcessHostEnd* host = attached.host.get();
        const pid_t agent = attached.agent;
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

        DesktopViewer desktop_viewer;
        if (!desktop_viewer.connect(relay, host, service.loop.taskRunner()))
            return std::string("viewer not connected");
        test::TestViewer* viewer = desktop_viewer.viewer.get();
        // The viewer's own moves nudge the stream: they land away from the moves checked below.
        int nudges = 0;
        auto nudge = [&] { viewer->sendMouse(kNudgeX + ++nudges % 2, kNudgeY); };
        out << (desktop_viewer.sees(kFirstPicture, nudge) ? "sees the first picture\n"
                                                          : "no first picture\n");
        // A change drawn later reaches the viewer too (the block differ finds it).
        client->command("draw " + std::to_string(kSecondPicture));
        out << (desktop_viewer.sees(kSecondPicture, nudge) ? "sees the second picture\n"
                                                           : "no second picture\n");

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
                    // A loaded compositor may take both moves at once: the pointer then enters
                    // where the last one put it, with no motion of its own.
                    if (event->kind == "pointer-enter" && event->rest == "120.00 60.00")
                        input.emplace_back("motion 120.00 60.00");
                    else if (wanted && !(event->kind == "motion" && event->rest != "120.00 60.00"))
                        input.push_back(event->line);
                }
                return input.size() >= expected_input.size();
            },
            kWaylandTimeout);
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
        desktop_viewer.viewer.reset();
        attached.end();
        return out.str();
    });

    // The agent's variables in the order the service writes them.
    EXPECT_EQ(result, "XDG_RUNTIME_DIR=" + compositor_->runtimeDir() +
                          "\nDBUS_SESSION_BUS_ADDRESS=" + compositor_->busAddress() +
                          "\nWAYLAND_DISPLAY=" + compositor_->waylandDisplay() +
                          "\nXDG_SESSION_TYPE=wayland\n"
                          "sees the first picture\nsees the second picture\ninput arrived in "
                          "order\n")
        << client_->log() << compositor_->log();
}

// The compositor ends every remote-desktop session when PipeWire goes away, and all of them when
// it dies itself: the agent's capture, input and clipboard each start a new session when the
// compositor is back, without the host or the viewer doing anything, as they do on X when the
// agent's X connection is lost and the display comes back.
TEST_F(DesktopAgentOnWaylandTest, ClosedSessionsAndARestartedCompositorAreRecovered)
{
    if (!CompositorRequests::childMayStartThreads())
        GTEST_SKIP() << "the thread sanitizer ends a child forked beside another thread";
    CompositorRequests requests([this](const std::string& request) { return onRequest(request); });
    ASSERT_TRUE(requests.ok());
    const std::string result = logind_->runInside([&] {
        std::ostringstream out;
        ServiceScope service(/* clipboard_agent= */ false);
        AttachedHost attached;
        if (service.failure.empty())
            service.failure = attached.start(service.loop.taskRunner());
        if (!service.failure.empty())
            return service.failure;
        base::test::TestRelay* relay = service.relay.get();
        test::InProcessHostEnd* host = attached.host.get();
        const pid_t agent = attached.agent;
        DesktopViewer viewer;
        if (!viewer.connect(relay, host, service.loop.taskRunner()))
            return std::string("viewer not connected");
        // The test's own pointer nudges the stream: the agent's input is what the keys below test
        // after each loss, so nothing else of the agent's may find the loss first.
        auto nudge = [&] { requests.ask("nudge"); };
        out << (viewer.sees(kFirstPicture, nudge) ? "sees the first picture\n"
                                                  : "no first picture\n");

        // One key after each loss: the agent's input takes it to a new session.
        auto keyArrives = [&](uint32_t usb_keycode, const std::string& evdev_code) {
            viewer.viewer->sendKeyPress(usb_keycode);
            return requests.ask("key " + evdev_code) == "ok";
        };

        out << "pipewire: " << requests.ask("restart-pipewire " + std::to_string(kSecondPicture))
            << "\n";
        out << (viewer.sees(kSecondPicture, nudge) ? "sees the second picture\n"
                                                   : "no second picture\n");
        out << (keyArrives(kUsbKeyA, "30") ? "key A arrived\n" : "no key A\n");

        out << "mutter: " << requests.ask("restart-mutter " + std::to_string(kThirdPicture))
            << "\n";
        out << (viewer.sees(kThirdPicture, nudge) ? "sees the third picture\n"
                                                  : "no third picture\n");
        out << (keyArrives(kUsbKeyB, "48") ? "key B arrived\n" : "no key B\n");
        out << (::kill(agent, 0) == 0 ? "the same agent\n" : "another agent\n");

        viewer.viewer.reset();
        attached.end();
        return out.str();
    });
    EXPECT_EQ(result,
              "sees the first picture\n"
              "pipewire: ok\nsees the second picture\nkey A arrived\n"
              "mutter: ok\nsees the third picture\nkey B arrived\nthe same agent\n")
        << (client_ ? client_->log() : std::string()) << compositor_->log();
}

// The viewer's clipboard meets the Wayland client's through the viewer's data-transfer connection
// at the TLS relay, the service's clipboard session and the real clipboard agent serving the
// compositor's clipboard; after the compositor's restart the agent serves the new one.
void DesktopAgentOnWaylandTest::clipboardTextCrossesAndOutlivesTheCompositor()
{
    if (!CompositorRequests::childMayStartThreads())
        GTEST_SKIP() << "the thread sanitizer ends a child forked beside another thread";
    CompositorRequests requests([this](const std::string& request) { return onRequest(request); });
    ASSERT_TRUE(requests.ok());
    const std::string result = logind_->runInside([&] {
        std::ostringstream out;
        ServiceScope service(/* clipboard_agent= */ true);
        if (!service.failure.empty())
            return service.failure;
        base::test::TestRelay* relay = service.relay.get();

        ClipboardViewer clipboard;
        std::vector<std::string> to_viewer;
        clipboard.on_message = [&](const proto::data_transfer::HostToClient& message) {
            if (message.has_text_clipboard_event())
            {
                to_viewer.push_back(common::decodeTextClipboardEvent(message.text_clipboard_event())
                                        .value_or("undecodable"));
            }
        };
        if (std::string failed = clipboard.open(service.loop.taskRunner(), relay); !failed.empty())
            return failed;

        // The viewer's text, sent again until the client pastes it: the agent takes it only once
        // its clipboard runs.
        auto pasted = [&](const std::string& text) {
            proto::data_transfer::ClientToHost message;
            common::encodeTextClipboardEvent(text, message.mutable_text_clipboard_event());
            for (int attempt = 0; attempt < kPasteAttempts; ++attempt)
            {
                clipboard.viewer->send(message);
                if (requests.ask("paste") == "paste " + base::test::escapeLine(text))
                {
                    return true;
                }
            }
            return false;
        };
        auto reachesViewer = [&](const std::string& text) {
            if (requests.ask("copy " + base::test::escapeLine(text)) != "ok")
                return false;
            return base::test::runLoopUntil(
                [&] {
                    return std::find(to_viewer.begin(), to_viewer.end(), text) != to_viewer.end();
                },
                kSelectionWait * 2);
        };

        out << "focus: " << requests.ask("focus") << "\n";
        out << (pasted("from the viewer ✓\nsecond line") ? "the client pasted the viewer's text\n"
                                                         : "no paste\n");
        const std::string from_client = "Grüße from Wayland " + std::string(2000, 'w');
        out << (reachesViewer(from_client) ? "the viewer got the client's text\n"
                                           : "no text at the viewer\n");

        out << "mutter: " << requests.ask("restart-mutter " + std::to_string(kFirstPicture))
            << "\n";
        out << "focus: " << requests.ask("focus") << "\n";
        out << (pasted("after the restart") ? "the new client pasted the viewer's text\n"
                                            : "no paste after the restart\n");
        out << (reachesViewer("the new client's text")
                    ? "the viewer got the new client's text\n"
                    : "no text at the viewer after the restart\n");
        out << (::kill(clipboard.agent, 0) == 0 ? "the same agent\n" : "another agent\n");

        clipboard.close();
        return out.str();
    });
    EXPECT_EQ(result,
              "focus: ok\nthe client pasted the viewer's text\nthe viewer got the client's text\n"
              "mutter: ok\nfocus: ok\nthe new client pasted the viewer's text\n"
              "the viewer got the new client's text\nthe same agent\n")
        << (client_ ? client_->log() : std::string()) << compositor_->log();
}

// Files copied by the Wayland client reach the viewer as a file list whose entries and contents
// the viewer then asks for; the viewer's files are pasted by the client as the list of the files
// the agent fetched from the viewer only then and wrote.
void DesktopAgentOnWaylandTest::clipboardFileListsCross()
{
    if (!CompositorRequests::childMayStartThreads())
        GTEST_SKIP() << "the thread sanitizer ends a child forked beside another thread";
    CompositorRequests requests([this](const std::string& request) { return onRequest(request); });
    ASSERT_TRUE(requests.ok());
    const std::string result = logind_->runInside([&] {
        std::ostringstream out;
        ServiceScope service(/* clipboard_agent= */ true);
        if (!service.failure.empty())
            return service.failure;
        base::test::TestRelay* relay = service.relay.get();

        // The viewer keeps what reaches it and answers the agent's requests for its own files.
        common::test::FilePeer files(common::test::FilePeer::sampleEntries());
        std::vector<proto::ClipboardEvent> to_viewer;
        ClipboardViewer clipboard;
        clipboard.on_message = [&](const proto::data_transfer::HostToClient& message) {
            if (!message.has_clipboard_event())
                return;
            const proto::ClipboardEvent& event = message.clipboard_event();
            to_viewer.push_back(event);
            proto::data_transfer::ClientToHost answer;
            answer.mutable_clipboard_event()->set_id(event.id());
            if (event.has_format_data_request())
            {
                *answer.mutable_clipboard_event()->mutable_format_data_response() =
                    files.answerFormatData(event.format_data_request());
            }
            else if (event.has_file_contents_request())
            {
                *answer.mutable_clipboard_event()->mutable_file_contents_response() =
                    files.answerFileContents(event.file_contents_request());
            }
            else
            {
                return;
            }
            clipboard.viewer->send(answer);
        };
        if (std::string failed = clipboard.open(service.loop.taskRunner(), relay); !failed.empty())
            return failed;
        // The viewer's next event that |has|; nothing within the time-out.
        auto nextAtViewer = [&](bool (proto::ClipboardEvent::*has)() const, size_t from) {
            std::optional<proto::ClipboardEvent> found;
            base::test::runLoopUntil(
                [&] {
                    for (size_t i = from; !found && i < to_viewer.size(); ++i)
                    {
                        if ((to_viewer[i].*has)())
                            found = to_viewer[i];
                    }
                    return found.has_value();
                },
                kWaylandTimeout);
            return found;
        };
        // The viewer asks with |event| and gets the answer that |has|.
        auto ask = [&](const proto::ClipboardEvent& event,
                       bool (proto::ClipboardEvent::*has)() const) {
            const size_t from = to_viewer.size();
            proto::data_transfer::ClientToHost message;
            *message.mutable_clipboard_event() = event;
            clipboard.viewer->send(message);
            return nextAtViewer(has, from);
        };

        out << "focus: " << requests.ask("focus") << "\n";

        // The client's files: a file and a folder with a file in it.
        base::test::ScratchDir scratch;
        const std::filesystem::path folder(scratch.path());
        std::ofstream(folder / "notes 1.txt", std::ios::binary) << "copied on Wayland";
        std::filesystem::create_directory(folder / "d");
        std::ofstream(folder / "d" / "e.bin", std::ios::binary) << std::string(70000, 'e');
        const std::string uri_list =
            common::uriListFromPaths({folder / "notes 1.txt", folder / "d"});
        out << "copy: " << requests.ask("copy-as text/uri-list " + base::test::escapeLine(uri_list))
            << "\n";
        const std::optional<proto::ClipboardEvent> list =
            nextAtViewer(&proto::ClipboardEvent::has_format_list, 0);
        if (!list || list->format_list().format_size() != 2)
            return out.str() + "no file list at the viewer";
        out << "the viewer got " << list->format_list().format(0).name() << " and "
            << list->format_list().format(1).name() << "\n";
        proto::ClipboardEvent descriptors_request;
        descriptors_request.mutable_format_data_request()->set_format_id(
            list->format_list().format(0).id());
        const std::optional<proto::ClipboardEvent> descriptors =
            ask(descriptors_request, &proto::ClipboardEvent::has_format_data_response);
        proto::FileDescriptorList listed;
        if (!descriptors || !listed.ParseFromString(descriptors->format_data_response().data()))
            return out.str() + "no file descriptors";
        for (const proto::FileDescriptor& descriptor : listed.descriptor())
            out << "listed " << descriptor.file_name() << "\n";
        proto::ClipboardEvent range_request;
        proto::FileContentsRequest* range = range_request.mutable_file_contents_request();
        range->set_stream_id(1);
        range->set_list_index(2);
        range->set_flags(proto::FILECONTENTS_RANGE);
        range->set_position(69990);
        range->set_size(100);
        const std::optional<proto::ClipboardEvent> contents =
            ask(range_request, &proto::ClipboardEvent::has_file_contents_response);
        out << (contents && contents->file_contents_response().data() == std::string(10, 'e')
                    ? "the viewer read the end of d\\e.bin\n"
                    : "no contents at the viewer\n");

        // The viewer's files, pasted by the client.
        proto::ClipboardEvent viewer_list;
        proto::FormatList* formats = viewer_list.mutable_format_list();
        formats->add_format()->set_id(0xC0A0);
        formats->mutable_format(0)->set_name("FileGroupDescriptorW");
        formats->add_format()->set_id(0xC0A1);
        formats->mutable_format(1)->set_name("FileContents");
        out << (ask(viewer_list, &proto::ClipboardEvent::has_format_list_response)
                    ? "the agent took the viewer's list\n"
                    : "no answer to the viewer's list\n");
        out << "asked before the paste: " << files.formatDataRequests() << "\n";
        const std::string paste = requests.ask("paste-as text/uri-list");
        const std::string pasted_prefix = "paste ";
        if (paste.rfind(pasted_prefix, 0) != 0)
            return out.str() + paste;
        const std::vector<std::filesystem::path> paths =
            common::pathsFromUriList(base::test::unescapeLine(paste.substr(pasted_prefix.size())));
        if (paths.empty())
            return out.str() + "an empty paste";
        const std::filesystem::path received = paths[0].parent_path();
        out << "the client pasted " << paths.size() << " items\n";
        for (const common::test::FilePeer::Entry& entry : files.entries())
        {
            if (entry.folder)
                continue;
            std::string name = entry.name;
            std::replace(name.begin(), name.end(), '\\', '/');
            std::ifstream file(received / name, std::ios::binary);
            if (std::string(std::istreambuf_iterator<char>(file), {}) != entry.contents)
                out << "wrong contents of " << name << "\n";
        }
        std::filesystem::remove_all(received);

        clipboard.close();
        return out.str();
    });
    EXPECT_EQ(result,
              "focus: ok\ncopy: ok\nthe viewer got FileGroupDescriptorW and FileContents\n"
              "listed notes 1.txt\nlisted d\nlisted d\\e.bin\n"
              "the viewer read the end of d\\e.bin\n"
              "the agent took the viewer's list\nasked before the paste: 0\n"
              "the client pasted 3 items\n")
        << (client_ ? client_->log() : std::string()) << compositor_->log();
}

TEST_F(DesktopAgentOnWaylandTest, TheViewerSeesAndDrivesAWaylandClientOfGnome)
{
    seesAndDrivesTheClient();
}

TEST_F(DesktopAgentOnWaylandTest, ClipboardTextCrossesBothWaysAndOutlivesTheCompositor)
{
    clipboardTextCrossesAndOutlivesTheCompositor();
}

TEST_F(DesktopAgentOnWaylandTest, ClipboardFileListsCrossBothWays)
{
    clipboardFileListsCross();
}

// With no viewer left neither the desktop agent nor the clipboard agent holds a session of the
// compositor (which would go on painting its screen cast for nobody, and show the desktop as
// shared); the next viewer starts new ones and sees the client again.
TEST_F(DesktopAgentOnWaylandTest, TheAgentLetsTheCompositorGoWhileNobodyWatches)
{
    if (!CompositorRequests::childMayStartThreads())
        GTEST_SKIP() << "the thread sanitizer ends a child forked beside another thread";
    CompositorRequests requests([this](const std::string& request) { return onRequest(request); });
    ASSERT_TRUE(requests.ok());
    const std::string result = logind_->runInside([&] {
        std::ostringstream out;
        ServiceScope service(/* clipboard_agent= */ false);
        AttachedHost attached;
        if (service.failure.empty())
            service.failure = attached.start(service.loop.taskRunner());
        if (!service.failure.empty())
            return service.failure;
        base::test::TestRelay* relay = service.relay.get();
        test::InProcessHostEnd* host = attached.host.get();
        const pid_t agent = attached.agent;
        // Sessions of the agent's only: the viewer's own moves nudge the stream.
        auto watch = [&](const char* what) {
            DesktopViewer viewer;
            if (!viewer.connect(relay, host, service.loop.taskRunner()))
            {
                out << what << ": not connected\n";
                return;
            }
            int nudges = 0;
            auto nudge = [&] { viewer.viewer->sendMouse(kNudgeX + ++nudges % 2, kNudgeY); };
            out << what
                << (viewer.sees(kFirstPicture, nudge) ? ": sees the client\n" : ": no picture\n");
            out << "sessions while watched: " << (requests.ask("sessions") != "0" ? "some" : "none")
                << "\n";
        };
        // The compositor's count once it is |wanted| (or "some": not 0), or when kSessionsGone
        // has passed.
        auto sessionsBecome = [&](const std::string& wanted) {
            const auto deadline = std::chrono::steady_clock::now() + kSessionsGone;
            std::string count = requests.ask("sessions");
            auto done = [&] { return wanted == "some" ? count != "0" : count == wanted; };
            while (!done() && std::chrono::steady_clock::now() < deadline)
            {
                base::test::runLoopFor(std::chrono::milliseconds(200));
                count = requests.ask("sessions");
            }
            return done() ? wanted : count;
        };
        auto sessionsAfterLeaving = [&] { return sessionsBecome("0"); };

        watch("first viewer");
        out << "sessions after it left: " << sessionsAfterLeaving() << "\n";
        watch("next viewer");
        out << "sessions after it left: " << sessionsAfterLeaving() << "\n";
        out << (::kill(agent, 0) == 0 ? "the same agent\n" : "another agent\n");
        attached.end();

        // The clipboard agent, enabled and disabled as the user session does with the viewers.
        setAgentProgramForTesting(AgentKind::CLIPBOARD,
                                  service.environment.stage(ORVINTA_SKEVI_PATH));
        ClipboardViewer clipboard;
        if (std::string failed = clipboard.open(service.loop.taskRunner(), relay); !failed.empty())
            return out.str() + failed;
        out << "clipboard: " << sessionsBecome("some") << "\n";
        clipboard.proxy->control(proto::internal::DesktopControl::DISABLE);
        out << "clipboard disabled: " << sessionsAfterLeaving() << "\n";
        clipboard.close();
        return out.str();
    });
    EXPECT_EQ(result,
              "first viewer: sees the client\nsessions while watched: some\n"
              "sessions after it left: 0\n"
              "next viewer: sees the client\nsessions while watched: some\n"
              "sessions after it left: 0\nthe same agent\n"
              "clipboard: some\nclipboard disabled: 0\n")
        << (client_ ? client_->log() : std::string()) << compositor_->log();
}

// The same on GNOME Shell, whose overview is left at its start, and whose own screen-sharing
// indicator shows while the agent holds sessions.
class DesktopAgentOnGnomeShellTest : public DesktopAgentOnWaylandTest
{
protected:
    static void SetUpTestSuite() { setUpSuite(/* gnome_shell= */ true); }
};

TEST_F(DesktopAgentOnGnomeShellTest, TheViewerSeesAndDrivesAWaylandClient)
{
    seesAndDrivesTheClient();
}

TEST_F(DesktopAgentOnGnomeShellTest, ClipboardTextCrossesBothWaysAndOutlivesTheShell)
{
    clipboardTextCrossesAndOutlivesTheCompositor();
}

TEST_F(DesktopAgentOnGnomeShellTest, ClipboardFileListsCrossBothWays)
{
    clipboardFileListsCross();
}

// Where |picture| shows GNOME Shell's screen-sharing indicator in its top bar: the middle of its
// amber button; nothing while it is not there.
std::optional<base::Point> sharingIndicator(const base::Frame& picture)
{
    // The button's colour over the black bar, hovered or not, give or take the antialiasing.
    constexpr int kRed = 200, kGreen = 143, kBlue = 9, kSlack = 28;
    constexpr int kBarHeight = 48;
    constexpr int kLeast = 30;
    int left = picture.size().width(), right = -1, top = kBarHeight, bottom = -1, count = 0;
    for (int y = 0; y < std::min(kBarHeight, picture.size().height()); ++y)
    {
        for (int x = 0; x < picture.size().width(); ++x)
        {
            const uint8_t* pixel = picture.frameDataAtPos(base::Point(x, y));
            if (std::abs(pixel[2] - kRed) > kSlack || std::abs(pixel[1] - kGreen) > kSlack ||
                std::abs(pixel[0] - kBlue) > kSlack)
            {
                continue;
            }
            ++count;
            left = std::min(left, x);
            right = std::max(right, x);
            top = std::min(top, y);
            bottom = std::max(bottom, y);
        }
    }
    if (count < kLeast)
        return std::nullopt;
    return base::Point((left + right) / 2, (top + bottom) / 2);
}

// A click on GNOME Shell's screen-sharing indicator (its stop) closes the agent's sessions while
// the Shell and PipeWire stay: the host ends the viewer and says why, the agent makes no new
// session (neither for the capture nor for the viewer's input still in flight), and a viewer
// that connects afterwards starts a new sharing.
TEST_F(DesktopAgentOnGnomeShellTest, TheIndicatorsStopEndsTheSharing)
{
    if (!CompositorRequests::childMayStartThreads())
        GTEST_SKIP() << "the thread sanitizer ends a child forked beside another thread";
    CompositorRequests requests([this](const std::string& request) { return onRequest(request); });
    ASSERT_TRUE(requests.ok());
    const std::string result = logind_->runInside([&] {
        std::ostringstream out;
        ServiceScope service(/* clipboard_agent= */ false);
        AttachedHost attached;
        if (service.failure.empty())
            service.failure = attached.start(service.loop.taskRunner());
        if (!service.failure.empty())
            return service.failure;
        base::test::TestRelay* relay = service.relay.get();
        test::InProcessHostEnd* host = attached.host.get();
        const pid_t agent = attached.agent;

        DesktopViewer viewer;
        if (!viewer.connect(relay, host, service.loop.taskRunner()))
            return std::string("viewer not connected");
        int nudges = 0;
        auto nudge = [&] { viewer.viewer->sendMouse(kNudgeX + ++nudges % 2, kNudgeY); };
        out << (viewer.sees(kFirstPicture, nudge) ? "sees the client\n" : "no picture\n");

        // The client's fullscreen window goes, and the Shell's top bar shows the indicator.
        out << "close: " << requests.ask("close-client") << "\n";
        std::optional<base::Point> indicator;
        const auto deadline = std::chrono::steady_clock::now() + kWaylandTimeout;
        while (!indicator && std::chrono::steady_clock::now() < deadline)
        {
            base::test::runLoopUntil(
                [&] {
                    const base::Frame* picture = viewer.viewer->picture();
                    indicator = picture ? sharingIndicator(*picture) : std::nullopt;
                    return indicator.has_value();
                },
                kStillScreen);
            if (!indicator)
                nudge();
        }
        if (!indicator)
            return out.str() + "no indicator in the top bar";
        out << "the indicator shows\n";

        // The person's click: a press and a release on the indicator. The viewer's input goes on
        // right behind it (its pointer and another click in flight), which the agent's input
        // meets the closed session with, often before the capture has found the stop.
        viewer.viewer->sendMouse(indicator->x(), indicator->y());
        viewer.viewer->sendMouse(indicator->x(), indicator->y(), proto::MouseEvent::LEFT_BUTTON);
        viewer.viewer->sendMouse(indicator->x(), indicator->y());
        // On the bare desktop below the top bar, where a click starts nothing of the Shell's.
        const base::Point below(indicator->x() - 100, indicator->y() + 150);
        for (int i = 0; i < 4; ++i)
            viewer.viewer->sendMouse(below.x() + i, below.y());
        viewer.viewer->sendMouse(below.x(), below.y(), proto::MouseEvent::LEFT_BUTTON);
        viewer.viewer->sendMouse(below.x(), below.y());
        if (!base::test::runLoopUntil([&] { return !host->sharingStops().empty(); }, kStopWait))
            return out.str() + "no stop";
        for (const std::string& reason : host->sharingStops())
            out << "stopped: " << reason << "\n";
        out << (viewer.viewer->waitForDisconnect() ? "the viewer was ended\n"
                                                   : "the viewer goes on\n");
        // Nothing of the agent's comes back: not within the 31 ms a new session took, nor the
        // 120-320 ms an input session in flight took, nor later. Asked again and again, as such a
        // session went again by itself within seconds.
        std::string sessions_after = "0";
        const auto watched_until = std::chrono::steady_clock::now() + std::chrono::seconds(3);
        while (sessions_after == "0" && std::chrono::steady_clock::now() < watched_until)
        {
            base::test::runLoopFor(std::chrono::milliseconds(100));
            sessions_after = requests.ask("sessions");
        }
        out << "sessions after the stop: " << sessions_after << "\n";

        DesktopViewer later;
        if (!later.connect(relay, host, service.loop.taskRunner()))
            return out.str() + "the later viewer was not connected";
        out << (later.viewer->waitForPackets(1) ? "a later viewer gets pictures\n"
                                                : "no picture for a later viewer\n");
        out << "sessions for it: " << (requests.ask("sessions") != "0" ? "some" : "none") << "\n";
        out << (::kill(agent, 0) == 0 ? "the same agent\n" : "another agent\n");

        later.viewer.reset();
        attached.end();
        return out.str();
    });
    EXPECT_EQ(result,
              "sees the client\nclose: ok\nthe indicator shows\n"
              "stopped: the local user stopped the sharing\nthe viewer was ended\n"
              "sessions after the stop: 0\na later viewer gets pictures\n"
              "sessions for it: some\nthe same agent\n")
        << compositor_->log();
}

} // namespace
} // namespace host
