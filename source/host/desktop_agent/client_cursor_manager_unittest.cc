#include "host/desktop_agent/client_cursor_manager.h"

#include "base/desktop/desktop_backend.h"
#include "base/desktop/test/x11_screen.h"
#include "base/ipc/ipc_channel.h"
#include "base/ipc/test/child_process.h"
#include "base/message_loop/message_loop.h"
#include "base/strings/unicode.h"
#include "base/task_runner.h"
#include "base/test/log_capture.h"
#include "base/test/scoped_environment_variable.h"
#include "base/test/scratch_dir.h"
#include "base/test/wait_until.h"
#include "base/threading/thread.h"
#include "host/desktop_agent/win/client_cursor_impl_win.h"

#include <gtest/gtest.h>

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/shape.h>
#include <pwd.h>
#include <sys/wait.h>

#include <condition_variable>
#include <future>
#include <mutex>
#include <optional>
#include <thread>

// Fontconfig reads its configuration once per process and keeps it to the end.
extern "C" const char* __lsan_default_suppressions()
{
    return "leak:libfontconfig.so\n";
}

namespace host {
namespace {

using namespace std::chrono_literals;

// Runs |task| on |runner|'s thread and waits for it.
void runOn(const std::shared_ptr<base::TaskRunner>& runner, std::function<void()> task)
{
    std::promise<void> done;
    runner->postTask([&]() {
        task();
        done.set_value();
    });
    done.get_future().wait();
}

struct CursorWindow
{
    Window window = 0;
    std::string title;
    int x = 0;
    int y = 0;
    int width = 0;
    int height = 0;
    bool viewable = false;
    bool click_through = false;
};

// The cursor windows on the screen, as another X client sees them.
std::vector<CursorWindow> cursorWindows(Display* display)
{
    std::vector<CursorWindow> result;
    Window root, parent;
    Window* children = nullptr;
    unsigned int count = 0;
    XQueryTree(display, DefaultRootWindow(display), &root, &parent, &children, &count);
    for (unsigned int i = 0; i < count; ++i)
    {
        XClassHint hint = {};
        if (!XGetClassHint(display, children[i], &hint))
            continue;
        const bool ours = std::string(hint.res_class) == "Velmora_ClientCursorClass";
        XFree(hint.res_name);
        XFree(hint.res_class);
        if (!ours)
            continue;

        CursorWindow cursor;
        cursor.window = children[i];
        // The input shape first: the agent sets it last, and the server runs its requests in
        // order, so a window seen click-through is also seen with its final size and title.
        int rect_count = 0, ordering = 0;
        XRectangle* input =
            XShapeGetRectangles(display, children[i], ShapeInput, &rect_count, &ordering);
        cursor.click_through = rect_count == 0;
        if (input)
            XFree(input);

        XWindowAttributes attributes;
        XGetWindowAttributes(display, children[i], &attributes);
        cursor.x = attributes.x;
        cursor.y = attributes.y;
        cursor.width = attributes.width;
        cursor.height = attributes.height;
        cursor.viewable = attributes.map_state == IsViewable;

        Atom type;
        int format;
        unsigned long items, after;
        unsigned char* data = nullptr;
        if (XGetWindowProperty(display, children[i], XInternAtom(display, "_NET_WM_NAME", False),
                               0, 1024, False, AnyPropertyType, &type, &format, &items, &after,
                               &data) == Success &&
            data)
        {
            cursor.title.assign(reinterpret_cast<char*>(data), items);
            XFree(data);
        }
        result.push_back(cursor);
    }
    if (children)
        XFree(children);
    return result;
}

// The service's end of one cursor link.
class ServiceLink
{
public:
    ServiceLink(std::shared_ptr<base::TaskRunner> runner, const std::wstring& channel_id)
        : runner_(std::move(runner))
    {
        runOn(runner_, [&]() {
            channel_ = std::make_unique<base::IpcChannel>();
            connected_ = channel_->connect(channel_id);
        });
    }

    ~ServiceLink() { close(); }

    bool connected() const { return connected_; }

    void send(const proto::internal::ClientToDesktopUi& message)
    {
        runOn(runner_, [&]() {
            const std::string bytes = message.SerializeAsString();
            channel_->send(base::ByteArray(bytes.begin(), bytes.end()));
        });
    }

    void sendRaw(const std::string& bytes)
    {
        runOn(runner_, [&]() { channel_->send(base::ByteArray(bytes.begin(), bytes.end())); });
    }

    void close()
    {
        if (runner_)
            runOn(runner_, [&]() { channel_.reset(); });
        runner_.reset();
    }

private:
    std::shared_ptr<base::TaskRunner> runner_;
    std::unique_ptr<base::IpcChannel> channel_;
    bool connected_ = false;
};

class ClientCursorManagerTest : public testing::Test
{
protected:
    void SetUp() override
    {
        screen_ = base::test::X11Screen::start();
        ASSERT_TRUE(screen_);
        display_ = XOpenDisplay(screen_->xvfb()->displayName().c_str());
        ASSERT_TRUE(display_);

        io_thread_.start(base::MessageLoop::TYPE_ASIO);
        ui_thread_.start(base::MessageLoop::TYPE_WIN);
        service_thread_.start(base::MessageLoop::TYPE_ASIO);

        manager_ = std::make_unique<ClientCursorManager>(io_thread_.taskRunner(),
                                                         ui_thread_.taskRunner());
        // From the UI thread, as the agent may do: the server still runs on the I/O thread.
        runOn(ui_thread_.taskRunner(), [this]() { manager_->start(u"agent1"); });
        runOn(io_thread_.taskRunner(), []() {});
    }

    void TearDown() override
    {
        if (manager_)
            runOn(io_thread_.taskRunner(), [this]() { manager_.reset(); });
        service_thread_.stop();
        io_thread_.stop();
        ui_thread_.stop();
        if (display_)
            XCloseDisplay(display_);
        base::DesktopBackend::setForProcess(nullptr);
    }

    size_t cursorCount()
    {
        size_t count = 0;
        runOn(io_thread_.taskRunner(), [&]() { count = manager_->cursorCount(); });
        return count;
    }

    // Waits until the windows on the screen satisfy |done|. The callers check the windows, so a
    // wait in vain shows there as the windows last seen.
    std::vector<CursorWindow> waitForWindows(
        const std::function<bool(const std::vector<CursorWindow>&)>& done)
    {
        std::vector<CursorWindow> windows;
        static_cast<void>(base::test::waitUntil(
            [&]() {
                windows = cursorWindows(display_);
                return done(windows);
            },
            10s));
        return windows;
    }

    static proto::internal::ClientToDesktopUi clientInfo(const std::string& name)
    {
        proto::internal::ClientToDesktopUi message;
        message.mutable_client_info()->set_client_name(name);
        return message;
    }

    static proto::internal::ClientToDesktopUi screen(int64_t id, int x, int y)
    {
        proto::internal::ClientToDesktopUi message;
        message.mutable_current_screen()->set_screen_id(id);
        message.mutable_current_screen()->set_x(x);
        message.mutable_current_screen()->set_y(y);
        return message;
    }

    static proto::internal::ClientToDesktopUi mouse(int x, int y)
    {
        proto::internal::ClientToDesktopUi message;
        message.mutable_mouse_event()->set_x(x);
        message.mutable_mouse_event()->set_y(y);
        return message;
    }

    static proto::internal::ClientToDesktopUi inputState(bool locked)
    {
        proto::internal::ClientToDesktopUi message;
        message.mutable_input_state()->set_locked(locked);
        return message;
    }

    base::test::ScratchDir scratch_;
    base::test::ScopedEnvironmentVariable ipc_dir_{"ORVINTA_IPC_DIR", scratch_.path()};
    std::unique_ptr<base::test::X11Screen> screen_;
    Display* display_ = nullptr;
    base::Thread io_thread_;
    base::Thread ui_thread_;
    base::Thread service_thread_;
    std::unique_ptr<ClientCursorManager> manager_;
};

TEST_F(ClientCursorManagerTest, ViewerCursorFollowsThePointerAndGoesWithTheLink)
{
    ServiceLink link(service_thread_.taskRunner(), L"ipc_channel_client_cursor_agent1");
    ASSERT_TRUE(link.connected());

    const std::string name = "Анна Ström";
    link.send(clientInfo(name));
    link.send(screen(-1, 0, 0));
    // Complete once its input shape is set, its last step.
    std::vector<CursorWindow> windows = waitForWindows(
        [](const auto& windows) { return windows.size() == 1 && windows[0].click_through; });
    ASSERT_EQ(windows.size(), 1u);
    // Hidden until the viewer's pointer moves.
    EXPECT_FALSE(windows[0].viewable);
    EXPECT_EQ(windows[0].title, name);

    // The arrow's extent, the margin and a line of text.
    const base::Size arrow = ClientCursorImplWin::visibleCursorSize(96);
    EXPECT_GT(windows[0].width, arrow.width() + 5 + 20);
    EXPECT_GT(windows[0].height, arrow.height() + 5 + 8);

    link.send(mouse(100, 50));
    windows = waitForWindows([](const auto& windows) {
        return windows.size() == 1 && windows[0].viewable && windows[0].x == 100;
    });
    ASSERT_EQ(windows.size(), 1u);
    EXPECT_TRUE(windows[0].viewable);
    EXPECT_EQ(windows[0].x, 100);
    EXPECT_EQ(windows[0].y, 50);

    // Relative to the selected screen's origin.
    link.send(screen(1, 640, 10));
    link.send(mouse(100, 50));
    windows = waitForWindows(
        [](const auto& windows) { return windows.size() == 1 && windows[0].x == 740; });
    ASSERT_EQ(windows.size(), 1u);
    EXPECT_EQ(windows[0].y, 60);

    // Locked stays shown; unlocked hides.
    link.send(inputState(true));
    link.send(inputState(false));
    windows = waitForWindows(
        [](const auto& windows) { return windows.size() == 1 && !windows[0].viewable; });
    ASSERT_EQ(windows.size(), 1u);
    EXPECT_FALSE(windows[0].viewable);

    link.close();
    windows = waitForWindows([](const auto& windows) { return windows.empty(); });
    EXPECT_TRUE(windows.empty());
    EXPECT_EQ(cursorCount(), 0u);
}

TEST_F(ClientCursorManagerTest, TwoViewersAndBadMessages)
{
    base::test::LogCapture log;
    ServiceLink first(service_thread_.taskRunner(), L"ipc_channel_client_cursor_agent1");
    ServiceLink second(service_thread_.taskRunner(), L"ipc_channel_client_cursor_agent1");
    ASSERT_TRUE(first.connected());
    ASSERT_TRUE(second.connected());

    first.send(clientInfo("first"));
    second.send(clientInfo(""));
    // A message without a known case (only a field of a later version), and bytes that are no
    // message at all: the links stay.
    second.sendRaw(std::string("\x28\x01", 2));
    second.sendRaw("\xFF\xFF\xFF");
    std::vector<CursorWindow> windows = waitForWindows([](const auto& windows) {
        return windows.size() == 2 && windows[0].click_through && windows[1].click_through;
    });
    ASSERT_EQ(windows.size(), 2u) << log.text();
    EXPECT_EQ(cursorCount(), 2u);

    // An empty name gives a window of the arrow's extent and the margin.
    const base::Size arrow = ClientCursorImplWin::visibleCursorSize(96);
    const auto unnamed = std::find_if(windows.begin(), windows.end(),
                                      [](const CursorWindow& w) { return w.title.empty(); });
    ASSERT_NE(unnamed, windows.end());
    EXPECT_EQ(unnamed->width, arrow.width() + 5);
    EXPECT_EQ(unnamed->height, arrow.height() + 5);

    first.close();
    windows = waitForWindows([](const auto& windows) { return windows.size() == 1; });
    ASSERT_EQ(windows.size(), 1u);
    EXPECT_TRUE(windows[0].title.empty());
    EXPECT_EQ(cursorCount(), 1u);
    EXPECT_TRUE(log.contains("Unknown message from client session"));
    EXPECT_TRUE(log.contains("Invalid message from client session"));
}

TEST_F(ClientCursorManagerTest, LinkEndingBeforeClientInfoLeavesNoWindow)
{
    {
        ServiceLink link(service_thread_.taskRunner(), L"ipc_channel_client_cursor_agent1");
        ASSERT_TRUE(link.connected());
        link.send(mouse(10, 10));
    }
    EXPECT_TRUE(
        base::test::waitUntil([&]() { return cursorCount() == 0; }, 10s,
                              [&]() { return std::to_string(cursorCount()) + " cursors"; }));
    EXPECT_TRUE(cursorWindows(display_).empty());
}

// Cursors still open when the agent's session ends go with the manager on the I/O thread, but
// their windows and X connections belong to the UI thread and are released there, never from the
// I/O thread while the UI thread may use Xlib.
TEST_F(ClientCursorManagerTest, WindowsLeftAtTheEndAreReleasedOnTheUiThread)
{
    ServiceLink link(service_thread_.taskRunner(), L"ipc_channel_client_cursor_agent1");
    ASSERT_TRUE(link.connected());
    link.send(clientInfo("left over"));
    std::vector<CursorWindow> windows = waitForWindows(
        [](const auto& windows) { return windows.size() == 1 && windows[0].click_through; });
    ASSERT_EQ(windows.size(), 1u);

    std::promise<void> release_ui;
    std::shared_future<void> released = release_ui.get_future().share();
    ui_thread_.taskRunner()->postTask([released]() { released.wait(); });
    runOn(io_thread_.taskRunner(), [this]() { manager_.reset(); });
    // The UI thread is busy: nothing has touched the window yet.
    EXPECT_EQ(cursorWindows(display_).size(), 1u);

    release_ui.set_value();
    windows = waitForWindows([](const auto& windows) { return windows.empty(); });
    EXPECT_TRUE(windows.empty());
}

// Hands every task to |target| and returns only once it has run: the UI thread as it is when it
// runs a posted task before the posting thread has gone on.
class WaitingTaskRunner final : public base::TaskRunner
{
public:
    explicit WaitingTaskRunner(std::shared_ptr<base::TaskRunner> target)
        : target_(std::move(target))
    {}

    bool belongsToCurrentThread() const final { return target_->belongsToCurrentThread(); }
    bool postTask(std::function<void()> task) final { return runAndWait(std::move(task)); }
    bool postDelayedTask(std::function<void()> task, const std::chrono::milliseconds&) final
    {
        return runAndWait(std::move(task));
    }
    bool postNonNestableTask(std::function<void()> task) final
    {
        return runAndWait(std::move(task));
    }
    bool postNonNestableDelayedTask(std::function<void()> task,
                                    const std::chrono::milliseconds&) final
    {
        return runAndWait(std::move(task));
    }
    bool postQuit() final { return target_->postQuit(); }

private:
    bool runAndWait(std::function<void()> task)
    {
        runOn(target_, std::move(task));
        return true;
    }

    std::shared_ptr<base::TaskRunner> target_;
};

// A cursor that goes on another thread with its window still open hands the window to the UI
// thread whole: nothing of it is left to end on the thread that let the cursor go.
TEST_F(ClientCursorManagerTest, AWindowLeftAtTheEndEndsOnTheUiThreadHoweverFastItRuns)
{
    auto ui_runner = std::make_shared<WaitingTaskRunner>(ui_thread_.taskRunner());
    auto cursor = std::make_shared<ClientCursorImplWin>(ui_runner);
    runOn(ui_thread_.taskRunner(),
          [&]() { cursor->createCursor(clientInfo("quick").client_info()); });
    std::vector<CursorWindow> windows =
        waitForWindows([](const auto& windows) { return windows.size() == 1; });
    ASSERT_EQ(windows.size(), 1u);

    runOn(io_thread_.taskRunner(), [&]() { cursor.reset(); });
    windows = waitForWindows([](const auto& windows) { return windows.empty(); });
    EXPECT_TRUE(windows.empty());
}

TEST_F(ClientCursorManagerTest, ClientOfAnotherUserIsRefused)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "needs root to run a client as another user";
    const passwd* nobody = ::getpwnam("nobody");
    ASSERT_TRUE(nobody);

    base::test::ChildProcess helper;
    ASSERT_TRUE(helper.start({base::test::helperPath(), "--as-user", std::to_string(nobody->pw_uid),
                              "connect", "ipc_channel_client_cursor_agent1"}));
    const std::optional<int> status = helper.wait(30s);
    ASSERT_TRUE(status.has_value());
    ASSERT_TRUE(WIFEXITED(*status));
    EXPECT_EQ(WEXITSTATUS(*status), 2);
    EXPECT_EQ(cursorCount(), 0u);
}

// A backend whose overlays record what they are asked, from the UI thread; a look named
// "refused" is refused with error 11.
class OverlayBackend final : public base::DesktopBackend
{
public:
    struct Log
    {
        std::mutex lock;
        std::vector<base::RemoteCursorOverlay::Look> looks;
        std::vector<std::string> calls;
        std::function<void()> on_desktop_change;

        std::vector<std::string> takeCalls()
        {
            std::scoped_lock guard(lock);
            return std::exchange(calls, {});
        }
    };

    class Overlay final : public base::RemoteCursorOverlay
    {
    public:
        explicit Overlay(std::shared_ptr<Log> log) : log_(std::move(log)) {}
        ~Overlay() final { record("destroyed"); }

        bool create(const Look& look, std::function<void()> on_desktop_change, int* error) final
        {
            std::scoped_lock guard(log_->lock);
            log_->looks.push_back(look);
            if (look.name == "refused")
            {
                *error = 11;
                return false;
            }
            log_->on_desktop_change = std::move(on_desktop_change);
            log_->calls.push_back("create " + look.name);
            return true;
        }
        bool hasNameFont() const final { return true; }
        bool moveTo(const base::Point& position) final
        {
            record("move " + std::to_string(position.x()) + "," + std::to_string(position.y()));
            return true;
        }
        bool hide() final
        {
            record("hide");
            return true;
        }

    private:
        void record(const std::string& call)
        {
            std::scoped_lock guard(log_->lock);
            log_->calls.push_back(call);
        }

        const std::shared_ptr<Log> log_;
    };

    // |log| is shared with the overlays, which may outlive a failed test's body. The monitors
    // are those of the X server |display_name|.
    OverlayBackend(std::shared_ptr<Log> log, const std::string& display_name)
        : log_(std::move(log)),
          x11_(base::DesktopBackend::create(base::DesktopKind::X11, {display_name, "", "x11"}))
    {}

    base::DesktopKind kind() const final { return base::DesktopKind::X11; }
    std::unique_ptr<base::MonitorLayout> createMonitorLayout() final
    {
        return x11_->createMonitorLayout();
    }
    std::unique_ptr<base::RemoteCursorOverlay> createRemoteCursorOverlay() final
    {
        return std::make_unique<Overlay>(log_);
    }
    bool supports(base::DesktopFacility facility) const final
    {
        return facility == base::DesktopFacility::REMOTE_CURSOR_OVERLAY ||
               facility == base::DesktopFacility::MONITORS;
    }

private:
    const std::shared_ptr<Log> log_;
    const std::shared_ptr<base::DesktopBackend> x11_;
};

// The cursor window is the overlay of the session's backend: it gets the arrow and name at the
// display's DPI, moves relative to the viewer's screen, whose origin follows the desktop's
// changes, hides when input is unlocked and goes with the link. A refused overlay is logged as
// the window's failed creation.
TEST_F(ClientCursorManagerTest, CursorWindowIsTheSessionBackendsOverlay)
{
    ASSERT_TRUE(screen_->setMonitor("LEFT", base::Rect(0, 0, 960, 1080), true, false));
    ASSERT_TRUE(
        screen_->setMonitor("RIGHT", base::Rect::makeXYWH(960, 0, 960, 1080), false, false));
    const auto log_of_overlays = std::make_shared<OverlayBackend::Log>();
    OverlayBackend::Log& overlays = *log_of_overlays;
    base::DesktopBackend::setForProcess(
        std::make_shared<OverlayBackend>(log_of_overlays, screen_->xvfb()->displayName()));
    base::test::LogCapture log;

    ServiceLink link(service_thread_.taskRunner(), L"ipc_channel_client_cursor_agent1");
    ASSERT_TRUE(link.connected());
    link.send(clientInfo("Anna"));
    link.send(screen(1, -1920, 0));
    link.send(mouse(100, 50));
    link.send(inputState(true));
    link.send(inputState(false));
    // The calls of the overlays once |count| have come.
    auto calls = [&overlays](size_t count) {
        static_cast<void>(base::test::waitUntil([&]() {
            std::scoped_lock guard(overlays.lock);
            return overlays.calls.size() >= count;
        }));
        return overlays.takeCalls();
    };
    EXPECT_EQ(calls(3), (std::vector<std::string>{"create Anna", "move -1820,50", "hide"}));
    {
        std::scoped_lock guard(overlays.lock);
        ASSERT_EQ(overlays.looks.size(), 1u);
        const base::RemoteCursorOverlay::Look& look = overlays.looks[0];
        EXPECT_EQ(look.window_class, "Velmora_ClientCursorClass");
        EXPECT_EQ(look.pointer_size, base::Size(32, 32));
        EXPECT_EQ(look.pointer_pixels.size(), 32u * 32u);
        EXPECT_EQ(look.pointer_extent, ClientCursorImplWin::visibleCursorSize(96));
        EXPECT_EQ(look.margin, 5);
        EXPECT_EQ(look.font_pixel_size, 13);
        EXPECT_EQ(look.text_color, 0x101010u);
        EXPECT_EQ(look.opacity, 200u);
    }

    // Screen 1 is the right monitor: a change of the desktop takes its origin again.
    runOn(ui_thread_.taskRunner(), [&]() {
        std::function<void()> on_desktop_change;
        {
            std::scoped_lock guard(overlays.lock);
            on_desktop_change = overlays.on_desktop_change;
        }
        ASSERT_TRUE(on_desktop_change);
        on_desktop_change();
    });
    link.send(mouse(10, 20));
    EXPECT_EQ(calls(1), (std::vector<std::string>{"move 970,20"}));

    ServiceLink refused(service_thread_.taskRunner(), L"ipc_channel_client_cursor_agent1");
    ASSERT_TRUE(refused.connected());
    refused.send(clientInfo("refused"));
    refused.send(mouse(1, 1));
    EXPECT_TRUE(base::test::waitUntil([&]() { return log.contains("SetWindowPos failed"); }));
    EXPECT_TRUE(log.contains("CreateWindowExW failed: 11"));
    EXPECT_EQ(calls(1), (std::vector<std::string>{"destroyed"}));

    link.close();
    refused.close();
    EXPECT_EQ(calls(1), (std::vector<std::string>{"destroyed"}));
    EXPECT_TRUE(base::test::waitUntil([&]() { return cursorCount() == 0; }, 10s));
}

TEST(ClientCursorImplWinTest, ArrowScalesWithTheDisplayDpi)
{
    // 32 pixels at 96 DPI, 48 at 144: the visible extent grows by half.
    const base::Size at_96 = ClientCursorImplWin::visibleCursorSize(96);
    const base::Size at_144 = ClientCursorImplWin::visibleCursorSize(144);
    ASSERT_GT(at_96.width(), 0);
    ASSERT_LT(at_96.width(), 32);
    ASSERT_LT(at_96.height(), 32);
    EXPECT_NEAR(at_144.width(), at_96.width() * 3 / 2, 1);
    EXPECT_NEAR(at_144.height(), at_96.height() * 3 / 2, 1);
}

} // namespace
} // namespace host
