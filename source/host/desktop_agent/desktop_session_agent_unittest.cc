// The desktop agent as the service meets it: the real program Dorsk, started on a private Xvfb
// with the pipe of a service played by the test, which sends the service's orders and reads what
// the agent answers, mapping the agent's frame blocks as the service does.

#include "host/desktop_agent/desktop_session_agent.h"

#include "base/desktop/frame.h"
#include "base/desktop/test/x11_screen.h"
#include "base/ipc/ipc_server.h"
#include "base/ipc/shared_memory.h"
#include "base/ipc/test/child_process.h"
#include "base/ipc/test/ipc_test_listeners.h"
#include "base/ipc/test/ipc_test_util.h"
#include "base/ipc/win/file_mapping_win.h"
#include "base/message_loop/message_loop.h"
#include "base/strings/unicode.h"
#include "base/test/scoped_command_line.h"
#include "base/test/scoped_environment_variable.h"
#include "base/test/scratch_dir.h"
#include "base/test/silent_listener.h"
#include "base/test/test_loop.h"
#include "base/test/test_process.h"
#include "common/test/file_peer.h"
#include "common/test/xdnd_test_target.h"
#include "host/shared/message_serialization.h"
#include "host/desktop_agent/desktop_process.h"
#include "host/shared/test/agent_screen.h"
#include "proto/host_agent.pb.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <vector>

// Last: the X11 headers define macros (None, Bool, Status) that other headers use as names.
#include "host/shared/test/input_test_window.h"

#include <X11/Xlib.h>
#include <X11/keysym.h>

namespace host {
namespace {

namespace fs = std::filesystem;
using proto::internal::DesktopControl;
using proto::internal::DesktopToService;
using proto::internal::ServiceToDesktop;

constexpr std::chrono::seconds kTimeout{20};
constexpr base::Size kScreenSize(640, 480);
constexpr uint32_t kRed = 0xff0000;
constexpr uint32_t kBlue = 0x0000ff;

// What a settled capture loop is given to show that it stopped: several of its intervals.
constexpr std::chrono::milliseconds kQuietTime{400};

// What the service's end of a cursor link sends the agent.
void sendToCursorLink(base::IpcChannel* link, const proto::internal::ClientToDesktopUi& message)
{
    const std::string bytes = message.SerializeAsString();
    link->send(base::ByteArray(bytes.begin(), bytes.end()));
}

proto::internal::ClientToDesktopUi cursorClientInfo(const std::string& name)
{
    proto::internal::ClientToDesktopUi message;
    message.mutable_client_info()->set_client_name(name);
    return message;
}

proto::internal::ClientToDesktopUi cursorMouse(int x, int y)
{
    proto::internal::ClientToDesktopUi message;
    message.mutable_mouse_event()->set_x(x);
    message.mutable_mouse_event()->set_y(y);
    return message;
}

// Everything a service is sent over the agent's pipe, and the orders it gives.
class ServiceEnd final : public base::IpcServer::Delegate, public base::IpcChannel::Listener
{
public:
    bool start()
    {
        channel_id_ = base::IpcServer::createUniqueId();
        return server_.start(channel_id_, this);
    }

    const std::wstring& channelId() const { return channel_id_; }

    bool waitForAgent()
    {
        return base::test::runLoopUntil([this]() { return channel_ != nullptr; }, kTimeout);
    }

    void send(const ServiceToDesktop& message) { channel_->send(serializeMessage(message)); }
    void sendRaw(base::ByteArray bytes) { channel_->send(std::move(bytes)); }

    void control(DesktopControl::Action action)
    {
        ServiceToDesktop message;
        message.mutable_control()->set_action(action);
        send(message);
    }

    void nextCapture(uint32_t interval)
    {
        ServiceToDesktop message;
        message.mutable_next_screen_capture()->set_update_interval(interval);
        send(message);
    }

    // Waits for the next message of the agent for which |predicate| holds; the messages before
    // it are kept in |skipped|.
    template <class Predicate>
    std::optional<DesktopToService> waitFor(Predicate predicate)
    {
        std::optional<DesktopToService> found;
        base::test::runLoopUntil(
            [&]() {
                // Asked once more after the wait: the message found stays the answer.
                if (found)
                    return true;
                while (next_ < received.size())
                {
                    const DesktopToService& message = received[next_++];
                    if (predicate(message))
                    {
                        found = message;
                        return true;
                    }
                }
                return false;
            },
            kTimeout);
        return found;
    }

    std::optional<DesktopToService> waitForFrame()
    {
        return waitFor([](const DesktopToService& m) { return m.has_screen_captured(); });
    }

    size_t frameCount() const
    {
        return static_cast<size_t>(
            std::count_if(received.begin(), received.end(),
                          [](const DesktopToService& m) { return m.has_screen_captured(); }));
    }

    // The agent's block |id| as the service maps it: only a block of the agent's user.
    base::SharedMemory* block(int id)
    {
        auto found = blocks_.find(id);
        if (found != blocks_.end())
            return found->second.get();
        std::unique_ptr<base::SharedMemory> memory = base::SharedMemory::open(
            id, channel_->peerUserId(), static_cast<size_t>(base::Frame::kMaxBufferSize), {});
        if (!memory)
            return nullptr;
        return blocks_.emplace(id, std::move(memory)).first->second.get();
    }

    // The pixel (0xRRGGBB) at |x|, |y| of |frame| in the agent's shared memory.
    uint32_t pixel(const proto::internal::DesktopFrame& frame, int x, int y)
    {
        base::SharedMemory* memory = block(frame.shared_buffer_id());
        if (!memory)
            return 0xdeadbeef;
        const auto* data = static_cast<const uint8_t*>(memory->data());
        uint32_t value = 0;
        std::memcpy(&value, data + (static_cast<size_t>(y) * frame.width() + x) * 4, 4);
        return value & 0xffffff;
    }

    void disconnect() { channel_.reset(); }
    bool isConnected() const { return channel_ && disconnects_ == 0; }

    std::vector<DesktopToService> received;

    // base::IpcServer::Delegate.
    void onNewConnection(std::unique_ptr<base::IpcChannel> channel) final
    {
        channel_ = std::move(channel);
        channel_->setListener(this);
        channel_->resume();
    }
    void onErrorOccurred() final {}

    // base::IpcChannel::Listener.
    void onIpcDisconnected() final { ++disconnects_; }
    void onIpcMessageReceived(const base::ByteArray& buffer) final
    {
        DesktopToService message;
        if (!message.ParseFromArray(buffer.data(), static_cast<int>(buffer.size())))
            return;
        if (message.has_drag_event() && on_drag_event)
            on_drag_event(message.drag_event());
        received.push_back(std::move(message));
    }

    // Set: called with each drag event of the agent, as the viewer receives it.
    std::function<void(const proto::DragEvent&)> on_drag_event;

private:
    base::IpcServer server_;
    std::wstring channel_id_;
    std::unique_ptr<base::IpcChannel> channel_;
    std::map<int, std::unique_ptr<base::SharedMemory>> blocks_;
    size_t next_ = 0;
    int disconnects_ = 0;
};

class DesktopAgentTest : public testing::Test
{
protected:
    void SetUp() override
    {
        screen_ = test::startAgentScreen(kScreenSize);
        ASSERT_TRUE(screen_);
        ASSERT_TRUE(service_.start());

        // A service running as a plain process, as the agent is told.
        command_line_.emplace();
        command_line_->get().appendSwitch(L"process");
    }

    void TearDown() override
    {
        if (agent_)
        {
            // The agent ends by itself when its pipe closes.
            service_.disconnect();
            EXPECT_EQ(agent_->waitForExit(kTimeout), 0) << agentOutput();
        }
        command_line_.reset();
    }

    // Dorsk with the pipe's id, as the service starts it, and optionally without it; |wrapper|
    // runs it.
    void startAgent(bool with_channel = true, std::vector<std::string> wrapper = {})
    {
        // As a service running as a plain process starts it: the agent's frame blocks are then
        // named as this process names them.
        std::vector<std::string> argv = std::move(wrapper);
        argv.insert(argv.end(), {ORVINTA_DORSK_PATH, "--process"});
        if (with_channel)
            argv.push_back("--channel_id=" + base::utf8FromWide(service_.channelId()));
        agent_ = base::test::TestProcess::start(argv, scratch_.file("output"));
        ASSERT_TRUE(agent_);
    }

    void startAndEnable()
    {
        ASSERT_NO_FATAL_FAILURE(startAgent());
        ASSERT_TRUE(service_.waitForAgent());
        service_.control(DesktopControl::ENABLE);
    }

    // The agent's pipe for the links of the cursor windows.
    std::wstring cursorPipe() const { return L"ipc_channel_client_cursor_" + service_.channelId(); }

    // What the agent wrote to its standard streams (a sanitizer's report, an assertion).
    std::string agentOutput() const
    {
        std::ifstream file(scratch_.file("output"));
        std::stringstream content;
        content << file.rdbuf();
        return content.str();
    }

    // Everything the agent wrote to its log files so far.
    std::string agentLog() const
    {
        std::string text;
        std::error_code error;
        for (const auto& entry :
             fs::directory_iterator(fs::path(log_dir_.path()) / "Orvinta", error))
        {
            std::ifstream file(entry.path());
            std::stringstream content;
            content << file.rdbuf();
            text += content.str();
        }
        return text;
    }

    bool waitForLog(const std::string& text)
    {
        return base::test::runLoopUntil(
            [&]() { return agentLog().find(text) != std::string::npos; }, kTimeout);
    }

    base::MessageLoop loop_{base::MessageLoop::TYPE_ASIO};
    base::test::ScratchDir scratch_;
    base::test::ScratchDir log_dir_;
    base::test::ScopedEnvironmentVariable tmpdir_{"TMPDIR", log_dir_.path()};
    base::test::ScopedEnvironmentVariable log_level_{"VELMORA_PYX_LOGS", "0"};
    base::test::ScopedIpcDirectory ipc_;
    std::unique_ptr<base::test::X11Screen> screen_;
    ServiceEnd service_;
    std::unique_ptr<base::test::TestProcess> agent_;
    std::optional<base::test::ScopedCommandLine> command_line_;
};

// The screen reaches the service through shared memory: the block is announced before the first
// frame names it, belongs to the agent's user alone, and holds the screen's pixels; a change made
// later is named by the next frame's rectangles.
TEST_F(DesktopAgentTest, ScreenReachesTheServiceThroughItsOwnBlocks)
{
    const base::Rect first(base::Rect::makeXYWH(10, 20, 100, 50));
    ASSERT_TRUE(screen_->fill(first, kRed));
    ASSERT_NO_FATAL_FAILURE(startAndEnable());

    std::optional<DesktopToService> created =
        service_.waitFor([](const DesktopToService& m) { return m.has_shared_buffer(); });
    ASSERT_TRUE(created);
    EXPECT_EQ(created->shared_buffer().type(), proto::internal::SharedBuffer::CREATE);

    std::optional<DesktopToService> frame_message = service_.waitForFrame();
    ASSERT_TRUE(frame_message);
    const proto::internal::DesktopFrame& frame = frame_message->screen_captured().frame();
    EXPECT_EQ(frame.shared_buffer_id(), created->shared_buffer().shared_buffer_id());
    EXPECT_EQ(frame.width(), kScreenSize.width());
    EXPECT_EQ(frame.height(), kScreenSize.height());
    EXPECT_TRUE(test::dirtyRectsCover(frame, base::Rect::makeSize(kScreenSize)));
    EXPECT_EQ(service_.pixel(frame, 10, 20), kRed);
    EXPECT_EQ(service_.pixel(frame, 109, 69), kRed);
    EXPECT_EQ(service_.pixel(frame, 110, 70), 0u);

    // Made afresh by the agent, for the agent's user only.
    const std::optional<std::string> object_name = base::win::fileMappingObjectName(
        base::SharedMemory::createFilePath(frame.shared_buffer_id()));
    ASSERT_TRUE(object_name);
    struct stat info = {};
    ASSERT_EQ(::stat(("/dev/shm" + *object_name).c_str(), &info), 0) << *object_name;
    EXPECT_EQ(info.st_mode & 0777, 0600u);
    EXPECT_EQ(info.st_uid, ::geteuid());

    const base::Rect second(base::Rect::makeXYWH(300, 200, 40, 30));
    ASSERT_TRUE(screen_->fill(second, kBlue));
    service_.nextCapture(40);
    std::optional<DesktopToService> next = service_.waitFor([&](const DesktopToService& m) {
        return m.has_screen_captured() && m.screen_captured().has_frame() &&
               test::dirtyRectsCover(m.screen_captured().frame(), second);
    });
    ASSERT_TRUE(next);
    EXPECT_EQ(service_.pixel(next->screen_captured().frame(), 300, 200), kBlue);
    EXPECT_EQ(service_.pixel(next->screen_captured().frame(), 339, 229), kBlue);

    EXPECT_TRUE(std::any_of(service_.received.begin(), service_.received.end(),
                            [](const DesktopToService& m) { return m.has_screen_list(); }));
}

// On a Wayland desktop (one that names Xwayland's display too) the agent never reads the X
// display for the screen, watches no X devices and puts no viewer's cursor window on it: what the
// desktop's backend does not serve is switched off, one line each, and a viewer's cursor link is
// still served.
TEST_F(DesktopAgentTest, OnAWaylandDesktopWhatTheBackendLacksIsOffWithOneLine)
{
    base::test::ScopedEnvironmentVariable wayland("WAYLAND_DISPLAY", "wayland-0");
    ASSERT_NO_FATAL_FAILURE(startAndEnable());
    EXPECT_TRUE(waitForLog("screen capture is off on this Wayland desktop"));
    EXPECT_TRUE(waitForLog("watching of local input is off on this Wayland desktop"));
    EXPECT_TRUE(waitForLog("remote cursor windows is off on this Wayland desktop"));

    auto link = std::make_unique<base::IpcChannel>();
    ASSERT_TRUE(link->connect(cursorPipe()));
    sendToCursorLink(link.get(), cursorClientInfo("viewer"));
    for (int i = 0; i < 3; ++i)
        sendToCursorLink(link.get(), cursorMouse(10 + 20 * i, 10));
    EXPECT_TRUE(waitForLog("Creating a window"));

    service_.nextCapture(40);
    service_.nextCapture(40);
    EXPECT_TRUE(waitForLog("Permanent error for the capturer (type=LINUX_WAYLAND)"));
    EXPECT_TRUE(test::cursorWindowTitles(screen_->connection()).empty());
    const std::string log = agentLog();
    EXPECT_EQ(log.find("Using DXGI capturer"), std::string::npos);
    EXPECT_EQ(log.find("Using GDI capturer"), std::string::npos);
    EXPECT_EQ(log.find("SetWindowPos failed"), std::string::npos) << log;
    for (const char* line : {"screen capture is off", "remote cursor windows is off"})
    {
        const size_t first = log.find(line);
        EXPECT_EQ(log.find(line, first + 1), std::string::npos) << log;
    }
    EXPECT_FALSE(agent_->hasExited()) << agentOutput();
}

// On a Wayland desktop whose X display (Xwayland's, where the desktop's settings are kept)
// accepts connections and never answers, the agent gives the display up instead of waiting on
// it, and ends once its host has gone, within its way out's deadline, saying what it could not
// put back.
TEST_F(DesktopAgentTest, AnAgentWhoseXDisplayNeverAnswersEndsAfterItsHost)
{
    uint16_t port = 0;
    std::unique_ptr<base::test::SilentListener> x_server = base::test::SilentListener::tcp(&port);
    ASSERT_TRUE(x_server);
    ASSERT_GT(port, 6000);
    base::test::ScopedEnvironmentVariable wayland("WAYLAND_DISPLAY", "wayland-0");
    base::test::ScopedEnvironmentVariable display("DISPLAY",
                                                  "127.0.0.1:" + std::to_string(port - 6000));
    ASSERT_NO_FATAL_FAILURE(startAndEnable());
    ServiceToDesktop configure;
    configure.mutable_configure()->set_disable_wallpaper(true);
    configure.mutable_configure()->set_disable_effects(true);
    service_.send(configure);
    ASSERT_TRUE(waitForLog("does not answer")) << agentLog();

    service_.disconnect();
    const auto deadline = std::chrono::duration_cast<std::chrono::milliseconds>(
        DesktopProcess::kWayOutDeadline + std::chrono::seconds(5));
    // The way out gives the display up as it goes, and ends by itself well within its deadline.
    EXPECT_EQ(agent_->waitForExit(deadline), 0) << "the agent did not end\n" << agentLog();
    agent_.reset();
    const std::string log = agentLog();
    EXPECT_NE(log.find("Session successfully stopped"), std::string::npos) << log;
    // What was left undone is said: the settings could not be put back.
    EXPECT_NE(log.find("UpdatePerUserSystemParameters failed"), std::string::npos) << log;
}

// An X server that stops answering in the middle of a session (here: stopped by a signal) holds
// the agent's capture in a request that never returns; once the host has gone the agent still
// ends, at its way out's deadline, with a failure and a line saying what it left undone.
TEST_F(DesktopAgentTest, AnAgentWhoseXServerStopsAnsweringEndsAtItsDeadline)
{
    ASSERT_NO_FATAL_FAILURE(startAndEnable());
    ASSERT_TRUE(service_.waitForFrame());
    const pid_t server = screen_->xvfb()->pid();
    ASSERT_EQ(::kill(server, SIGSTOP), 0);
    service_.nextCapture(0);
    base::test::runLoopFor(kQuietTime);

    service_.disconnect();
    const auto deadline = std::chrono::duration_cast<std::chrono::milliseconds>(
        DesktopProcess::kWayOutDeadline + std::chrono::seconds(10));
    const int exit_code = agent_->waitForExit(deadline);
    ::kill(server, SIGCONT);
    EXPECT_EQ(exit_code, 1) << "the agent did not end\n" << agentLog();
    agent_.reset();
    const std::string log = agentLog();
    EXPECT_NE(log.find("The way out did not end within"), std::string::npos) << log;
    EXPECT_NE(log.find("ending without"), std::string::npos) << log;
    // Its frame blocks went with it.
    for (const DesktopToService& message : service_.received)
    {
        if (!message.has_shared_buffer())
            continue;
        const std::optional<std::string> object_name = base::win::fileMappingObjectName(
            base::SharedMemory::createFilePath(message.shared_buffer().shared_buffer_id()));
        ASSERT_TRUE(object_name);
        struct stat info = {};
        EXPECT_NE(::stat(("/dev/shm" + *object_name).c_str(), &info), 0) << *object_name;
    }
}

// Without an answer the agent waits; DISABLE stops the loop (no capture goes on while nobody
// watches) and ENABLE starts it again.
TEST_F(DesktopAgentTest, DisableStopsTheCaptureLoopAndEnableRestartsIt)
{
    ASSERT_NO_FATAL_FAILURE(startAndEnable());
    ASSERT_TRUE(service_.waitForFrame());

    service_.control(DesktopControl::DISABLE);
    // The service answers every frame, also while it pauses.
    service_.nextCapture(40);
    ASSERT_TRUE(waitForLog("Session paused"));
    for (int i = 0; i < 3; ++i)
    {
        ASSERT_TRUE(screen_->fill(base::Rect::makeXYWH(i * 20, 0, 10, 10), kRed));
        service_.nextCapture(0);
    }
    base::test::runLoopFor(kQuietTime);
    const size_t paused_frames = service_.frameCount();
    base::test::runLoopFor(kQuietTime);
    EXPECT_EQ(service_.frameCount(), paused_frames);

    ASSERT_TRUE(screen_->fill(base::Rect::makeXYWH(200, 200, 10, 10), kBlue));
    service_.control(DesktopControl::ENABLE);
    ASSERT_TRUE(base::test::runLoopUntil([&]() { return service_.frameCount() > paused_frames; },
                                         kTimeout));
    const std::string log = agentLog();
    EXPECT_NE(log.find("Session resumed"), std::string::npos);
    EXPECT_EQ(log.find("Session already started"), std::string::npos);
}

// A screen the agent cannot place in shared memory for a while does not end the capture loop:
// once blocks can be made again, frames come without any request of the service, which answers
// each message of the agent as the real one does and asks for nothing else. The agent runs in a
// mount namespace of its own whose small shared-memory folder is first nearly full.
TEST_F(DesktopAgentTest, CaptureGoesOnOnceSharedMemoryCanBeMadeAgain)
{
    // Room for the agent's small blocks but not for one frame of the screen.
    constexpr size_t kFolderSize = size_t{4} * 1024 * 1024;
    constexpr size_t kTaken = kFolderSize - size_t{256} * 1024;
    ASSERT_NO_FATAL_FAILURE(
        startAgent(true, {base::test::helperPath(), "shm-limit-exec", std::to_string(kFolderSize),
                          std::to_string(kTaken)}));
    if (!service_.waitForAgent())
    {
        std::ifstream output(scratch_.file("output"));
        std::stringstream text;
        text << output.rdbuf();
        if (text.str().find("unsupported") != std::string::npos)
        {
            agent_.reset();
            GTEST_SKIP() << "no mount namespace for a small shared-memory folder";
        }
        FAIL() << "the agent did not connect: " << text.str();
    }
    service_.control(DesktopControl::ENABLE);

    // Every capture message is answered once, as the service answers it.
    size_t answered = 0;
    const auto answer = [&]() {
        for (; answered < service_.received.size(); ++answered)
        {
            if (service_.received[answered].has_screen_captured())
                service_.nextCapture(40);
        }
    };
    const auto framesWithPixels = [&]() {
        return std::count_if(service_.received.begin(), service_.received.end(),
                             [](const DesktopToService& m) {
                                 return m.has_screen_captured() && m.screen_captured().has_frame();
                             });
    };

    // The agent is refused a block for the screen.
    ASSERT_TRUE(base::test::runLoopUntil(
        [&]() {
            answer();
            return agentLog().find("SharedMemoryFactory::create failed") != std::string::npos;
        },
        kTimeout));
    ASSERT_EQ(framesWithPixels(), 0) << "the folder had room for a frame";

    const std::string taken = "/proc/" + std::to_string(agent_->pid()) + "/root/dev/shm/taken";
    ASSERT_EQ(::unlink(taken.c_str()), 0) << taken;
    ASSERT_TRUE(screen_->fill(base::Rect::makeXYWH(50, 50, 20, 20), kRed));

    EXPECT_TRUE(base::test::runLoopUntil(
        [&]() {
            answer();
            return framesWithPixels() > 0;
        },
        kTimeout))
        << "capture stopped for good";
}

// Viewers that join while a capture is on its way make the service ask for a capture at once
// when it has no picture to replay: each such request joins the capture in flight. Capture goes
// on, one chain of captures at the service's pace, however many requests came in between.
TEST_F(DesktopAgentTest, CaptureRequestsWhileACaptureIsOnItsWayKeepOneLoop)
{
    constexpr std::chrono::seconds kWindow{2};
    constexpr auto kInterval = std::chrono::milliseconds(40);

    ASSERT_NO_FATAL_FAILURE(startAndEnable());
    // Two viewers join while the first capture is on its way.
    service_.nextCapture(0);
    service_.nextCapture(0);
    ASSERT_TRUE(service_.waitForFrame());

    // The service answers every frame once, at its pace, and every third answer is followed by
    // a viewer's request; the screen changes all the time.
    size_t answered = 0;
    size_t frames = 0;
    uint32_t shade = 0;
    const auto begin = std::chrono::steady_clock::now();
    base::test::runLoopUntil(
        [&]() {
            for (; answered < service_.received.size(); ++answered)
            {
                if (!service_.received[answered].has_screen_captured())
                    continue;
                ++frames;
                service_.nextCapture(40);
                if (frames % 3 == 0)
                    service_.nextCapture(0);
            }
            shade = (shade + 1) & 0xff;
            screen_->fill(base::Rect::makeXYWH(static_cast<int32_t>(shade), 100, 20, 20),
                          shade << 8);
            return std::chrono::steady_clock::now() - begin >= kWindow;
        },
        kTimeout);

    EXPECT_GE(frames, 5u) << "capture stopped";
    // One chain of captures: at most one capture per interval, and the one already on its way.
    EXPECT_LE(frames, static_cast<size_t>(kWindow / kInterval) + 2);
}

// The viewer's input reaches the screen: the pointer moves and a key arrives in the window that
// has the focus.
TEST_F(DesktopAgentTest, InputReachesTheScreen)
{
    std::unique_ptr<test::InputTestWindow> window = test::InputTestWindow::create();
    ASSERT_TRUE(window);
    ASSERT_NO_FATAL_FAILURE(startAndEnable());
    ASSERT_TRUE(service_.waitForFrame());

    ServiceToDesktop mouse;
    mouse.mutable_mouse_event()->set_x(123);
    mouse.mutable_mouse_event()->set_y(77);
    service_.send(mouse);
    ASSERT_TRUE(window->waitForPointerAt(123, 77, kTimeout));

    // "A": USB usage 0x04.
    constexpr uint32_t kUsageA = 0x070004;
    for (bool pressed : {true, false})
    {
        ServiceToDesktop key;
        key.mutable_key_event()->set_usb_keycode(kUsageA);
        key.mutable_key_event()->set_flags(pressed ? proto::KeyEvent::PRESSED : 0);
        service_.send(key);
    }
    EXPECT_TRUE(window->waitForKeyPress(XK_a, kTimeout));
}

// Viewers whose pointers the agent draws join and leave in quick succession, several at once,
// while the capture loop and injected input run on their own threads: every cursor window is
// made, drawn and destroyed on the thread that owns its X connection, so the agent outlives the
// churn and still draws the next viewer's cursor.
TEST_F(DesktopAgentTest, CursorWindowsOutliveViewersJoiningAndLeavingFast)
{
    // Long enough for a few hundred windows even under the sanitizers.
    constexpr std::chrono::seconds kChurnTime{20};
    // Links open at once, as a few viewers of one desktop.
    constexpr size_t kMaxLinks = 4;

    ASSERT_NO_FATAL_FAILURE(startAndEnable());
    ASSERT_TRUE(service_.waitForFrame());
    const std::wstring cursor_pipe = cursorPipe();
    const auto sendTo = sendToCursorLink;
    const auto clientInfo = cursorClientInfo;
    const auto mouse = cursorMouse;

    std::mt19937 random(55);
    std::vector<std::unique_ptr<base::IpcChannel>> links;
    int joined = 0;
    const auto end = std::chrono::steady_clock::now() + kChurnTime;
    while (std::chrono::steady_clock::now() < end && !agent_->hasExited())
    {
        if (links.size() < kMaxLinks)
        {
            auto link = std::make_unique<base::IpcChannel>();
            if (link->connect(cursor_pipe))
            {
                sendTo(link.get(), clientInfo("viewer " + std::to_string(++joined)));
                proto::internal::ClientToDesktopUi screen;
                screen.mutable_current_screen()->set_screen_id(-1);
                sendTo(link.get(), screen);
                links.push_back(std::move(link));
            }
        }
        for (const std::unique_ptr<base::IpcChannel>& link : links)
            sendTo(link.get(),
                   mouse(static_cast<int>(random() % 600), static_cast<int>(random() % 440)));
        // One leaves about every other turn, some before their window was even made.
        if (!links.empty() && random() % 2 == 0)
            links.erase(links.begin() + static_cast<ptrdiff_t>(random() % links.size()));

        // The capture loop goes on, and the input thread moves the real pointer meanwhile.
        service_.nextCapture(10);
        ServiceToDesktop input;
        input.mutable_mouse_event()->set_x(static_cast<int32_t>(random() % 640));
        input.mutable_mouse_event()->set_y(static_cast<int32_t>(random() % 480));
        service_.send(input);
        base::test::runLoopFor(std::chrono::milliseconds(random() % 40));
    }
    links.clear();
    ASSERT_FALSE(agent_->hasExited()) << "after " << joined << " viewers";
    EXPECT_GT(joined, 50);

    auto last = std::make_unique<base::IpcChannel>();
    ASSERT_TRUE(last->connect(cursor_pipe));
    sendTo(last.get(), clientInfo("last"));
    sendTo(last.get(), mouse(10, 10));
    // The links that left last may still be read after the new one: their windows come and go
    // on their own; once only the last viewer's is left, it is the one drawn.
    std::vector<std::string> titles;
    EXPECT_TRUE(base::test::runLoopUntil(
        [&]() {
            if (titles != std::vector<std::string>{"last"})
                titles = test::cursorWindowTitles(screen_->connection());
            return titles == std::vector<std::string>{"last"};
        },
        kTimeout))
        << titles.size() << " windows";
    EXPECT_TRUE(service_.isConnected());
}

// Viewers whose pointers the agent draws, one after another: each one's cursor window is made on
// an X connection of its own that goes with the window. Every viewer's window shows, and goes with
// its link. Without the sanitizers the next connection usually lies at the address in the heap
// where the last one was, and a record that a library kept of the closed one was taken for it
// (the second viewer's window was never made); the sanitizers' allocators place it elsewhere.
TEST_F(DesktopAgentTest, EachViewerInTurnGetsItsCursorWindow)
{
    constexpr int kViewers = 6;
    ASSERT_NO_FATAL_FAILURE(startAndEnable());
    ASSERT_TRUE(service_.waitForFrame());

    for (int i = 0; i < kViewers; ++i)
    {
        const std::string name = "viewer " + std::to_string(i);
        auto link = std::make_unique<base::IpcChannel>();
        ASSERT_TRUE(link->connect(cursorPipe()));
        sendToCursorLink(link.get(), cursorClientInfo(name));
        sendToCursorLink(link.get(), cursorMouse(10 + 20 * i, 10));
        std::vector<std::string> titles;
        EXPECT_TRUE(base::test::runLoopUntil(
            [&]() {
                titles = test::cursorWindowTitles(screen_->connection());
                return titles == std::vector<std::string>{name};
            },
            kTimeout))
            << name << ": " << titles.size() << " windows";
        link.reset();
        EXPECT_TRUE(base::test::runLoopUntil(
            [&]() { return test::cursorWindowTitles(screen_->connection()).empty(); }, kTimeout))
            << name << "'s window stayed after its link ended";
    }
    EXPECT_FALSE(agent_->hasExited()) << agentOutput();
}

// A viewer's drag of its files, carried by the service, ends as real files in an X application
// that takes drops; the files' list and contents are asked of the viewer through the pipe.
TEST_F(DesktopAgentTest, AViewersDragDropsItsFilesOnAnApplication)
{
    std::unique_ptr<common::test::XdndTestTarget> target = common::test::XdndTestTarget::start(
        screen_->xvfb()->displayName(), base::Rect::makeXYWH(300, 200, 200, 150));
    ASSERT_TRUE(target);
    common::test::FilePeer viewer(common::test::FilePeer::sampleEntries());
    std::vector<uint32_t> request_ids;
    service_.on_drag_event = [&](const proto::DragEvent& event) {
        request_ids.push_back(event.id());
        ServiceToDesktop answer;
        answer.mutable_drag_event()->set_id(event.id());
        if (event.has_format_data_request())
        {
            *answer.mutable_drag_event()->mutable_format_data_response() =
                viewer.answerFormatData(event.format_data_request());
        }
        else if (event.has_file_contents_request())
        {
            *answer.mutable_drag_event()->mutable_file_contents_response() =
                viewer.answerFileContents(event.file_contents_request());
        }
        service_.send(answer);
    };
    auto drag = [&](proto::DragActionType action, int x, int y) {
        ServiceToDesktop message;
        message.mutable_drag_event()->set_id(17);
        message.mutable_drag_event()->mutable_drag_action()->set_action(action);
        message.mutable_drag_event()->mutable_drag_action()->set_x(x);
        message.mutable_drag_event()->mutable_drag_action()->set_y(y);
        service_.send(message);
    };

    // Drags before the first ENABLE go nowhere.
    ASSERT_NO_FATAL_FAILURE(startAgent());
    ASSERT_TRUE(service_.waitForAgent());
    drag(proto::DRAG_ACTION_START, 10, 20);
    service_.control(DesktopControl::ENABLE);
    ASSERT_TRUE(service_.waitForFrame());

    // The drag begins once the button press has reached its source window; the viewer's moves
    // follow until the target sees the drag.
    drag(proto::DRAG_ACTION_START, 10, 20);
    const auto deadline = std::chrono::steady_clock::now() + kTimeout;
    bool over_target = false;
    for (int step = 0; !over_target && std::chrono::steady_clock::now() < deadline; ++step)
    {
        drag(proto::DRAG_ACTION_OVER, 390 + step % 2, 270);
        over_target = base::test::runLoopUntil(
            [&]() { return target->state().enters > 0 && target->state().positions > 0; },
            std::chrono::milliseconds(50));
    }
    ASSERT_TRUE(over_target) << agentLog();
    drag(proto::DRAG_ACTION_DROP, 390, 270);
    ASSERT_TRUE(base::test::runLoopUntil([&]() { return target->state().finished; }, kTimeout));

    const common::test::XdndTestTarget::State state = target->state();
    EXPECT_FALSE(state.data_refused);
    ASSERT_EQ(state.paths.size(), 3u); // a.txt, b.bin and the folder d
    const fs::path folder = fs::path(state.paths[0]).parent_path();
    for (const common::test::FilePeer::Entry& entry : viewer.entries())
    {
        if (entry.folder)
            continue;
        std::string name = entry.name;
        std::replace(name.begin(), name.end(), '\\', '/');
        std::ifstream file(folder / name, std::ios::binary);
        std::stringstream contents;
        contents << file.rdbuf();
        EXPECT_EQ(contents.str(), entry.contents) << entry.name;
    }
    EXPECT_EQ(viewer.formatDataRequests(), 1);
    for (uint32_t id : request_ids)
        EXPECT_EQ(id, 17u);
}

// Orders that come too early, twice or garbled are logged and change nothing else; the pipe
// stays, and its end ends the agent after the session's stop.
TEST_F(DesktopAgentTest, EarlyRepeatedAndBadOrdersAreLoggedAndThePipeEndEndsTheAgent)
{
    ASSERT_NO_FATAL_FAILURE(startAgent());
    ASSERT_TRUE(service_.waitForAgent());

    ServiceToDesktop configure;
    configure.mutable_configure()->set_cursor_position(true);
    service_.send(configure);
    ServiceToDesktop select;
    select.mutable_select_source()->mutable_screen()->set_id(0);
    service_.send(select);
    service_.nextCapture(40);
    // A field this agent does not know, and bytes that are no message at all.
    service_.sendRaw({0x40, 0x01});
    service_.sendRaw({0xff, 0xff, 0xff, 0xff});

    service_.control(DesktopControl::ENABLE);
    service_.control(DesktopControl::ENABLE);
    ASSERT_TRUE(service_.waitForFrame());

    for (const char* text :
         {"Input injector NOT initialized", "Screen capturer NOT initialized", "No capture pacer",
          "Unhandled message from service", "Invalid message from service",
          "Session already started", "Host process connected"})
    {
        EXPECT_TRUE(waitForLog(text)) << text;
    }
    EXPECT_TRUE(service_.isConnected());

    service_.disconnect();
    EXPECT_EQ(agent_->waitForExit(kTimeout), 0);
    agent_.reset();
    const std::string log = agentLog();
    EXPECT_NE(log.find("Desktop<=>Host IPC channel disconnected"), std::string::npos);
    EXPECT_NE(log.find("Session successfully stopped"), std::string::npos);
    // The process's COM security was set once, with values COM takes.
    EXPECT_EQ(log.find("CoInitializeSecurity failed"), std::string::npos);
}

// Without a pipe to go to the agent says so and ends with 1; with one nobody serves too.
TEST_F(DesktopAgentTest, WithoutAPipeTheAgentEnds)
{
    ASSERT_NO_FATAL_FAILURE(startAgent(/* with_channel= */ false));
    EXPECT_EQ(agent_->waitForExit(kTimeout), 1);
    EXPECT_TRUE(waitForLog("cannot start: --channel_id=<id> is missing"));
    EXPECT_TRUE(waitForLog("Video adapters"));

    // The report's command line hides the pipe's id, as the service's does, and the environment
    // gives its names only.
    const std::string channel_id = base::utf8FromWide(base::IpcServer::createUniqueId());
    const base::test::ScopedEnvironmentVariable secret("ORVINTA_TEST_SECRET", "s3cret-value");
    agent_ = base::test::TestProcess::start({ORVINTA_DORSK_PATH, "--channel_id=" + channel_id});
    ASSERT_TRUE(agent_);
    EXPECT_EQ(agent_->waitForExit(kTimeout), 1);
    agent_.reset();
    EXPECT_TRUE(waitForLog("Connection failed"));
    const std::string log = agentLog();
    EXPECT_NE(log.find("--channel_id=<hidden>"), std::string::npos);
    EXPECT_NE(log.find("ORVINTA_TEST_SECRET"), std::string::npos);
    EXPECT_EQ(log.find("--channel_id=" + channel_id), std::string::npos);
    EXPECT_EQ(log.find("s3cret-value"), std::string::npos);
}

} // namespace
} // namespace host
