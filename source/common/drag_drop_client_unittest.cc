/*
 * Drives the client as a remote viewer would, against a test X server, and checks what a drop
 * target, the pointer and the viewer then see. The fixture joins three parties: the test injects
 * actions, the target records what the drag brings it, and the viewer answers file requests
 * through the message loop. Because the drag runs on another thread, the tests run the loop until
 * a condition holds rather than expect results at once. Further tests check the coordinate
 * conversion and the drag source window without a client.
 */
#include "common/drag_drop_client.h"

#include "base/desktop/test/x11_screen.h"
#include "base/desktop/win/input_win.h"
#include "base/message_loop/message_loop.h"
#include "base/task_runner.h"
#include "base/test/log_capture.h"
#include "base/test/scoped_environment_variable.h"
#include "base/test/test_loop.h"
#include "common/drag_drop_client_win.h"
#include "common/drag_source_window.h"
#include "common/test/file_peer.h"
#include "common/test/xdnd_test_target.h"
#include "common/win/drag_drop_win.h"
#include "base/test/scratch_dir.h"

#include <gtest/gtest.h>

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>

namespace common {
namespace {

using namespace base::win;

// The position is in pixels of the viewer's screen; the client adds its screen offset to reach the
// display.
proto::DragEvent dragAction(uint32_t id, proto::DragActionType type, int x, int y)
{
    proto::DragEvent event;
    event.set_id(id);
    event.mutable_drag_action()->set_action(type);
    event.mutable_drag_action()->set_x(x);
    event.mutable_drag_action()->set_y(y);
    return event;
}

using base::test::readWholeFile;

// The viewer: answers the client's requests from its files, through the owner's loop as the
// network would, and keeps every event it got.
class Viewer : public DragDropClient::Delegate
{
public:
    explicit Viewer(test::FilePeer* peer) : peer_(peer) {}

    void setClient(DragDropClient* client) { client_ = client; }

    void onDragEvent(const proto::DragEvent& event) override
    {
        // Recorded before the check below, so a test that turns answers off still sees the
        // requests.
        events.push_back(event);
        if (!answering)
            return;
        proto::DragEvent answer;
        // The answer carries the request's id, which ties it to the drag that asked.
        answer.set_id(event.id());
        if (event.has_format_data_request())
            *answer.mutable_format_data_response() =
                peer_->answerFormatData(event.format_data_request());
        else if (event.has_file_contents_request())
            *answer.mutable_file_contents_response() =
                peer_->answerFileContents(event.file_contents_request());
        else
            return;
        // Posting keeps the client from being entered again while it is still inside its call to
        // the delegate. The client is looked up when the task runs, since a test may have cleared
        // it in the meantime.
        base::MessageLoop::current()->postTask([this, answer]() {
            if (client_)
                client_->injectDragEvent(answer);
        });
    }

    // When false, requests are recorded but stay unanswered, which holds a target's read open.
    bool answering = true;
    std::vector<proto::DragEvent> events;

private:
    // Not owned; the fixture declares the peer before the viewer, so it lives longer.
    test::FilePeer* peer_;
    // Null until setClient, and again before the client is destroyed, so that answers still queued
    // do nothing.
    DragDropClient* client_ = nullptr;
};

base::Point pointer(base::x11::Connection* connection)
{
    Window root = 0;
    Window child = 0;
    int x = 0;
    int y = 0;
    int window_x = 0;
    int window_y = 0;
    unsigned int mask = 0;
    // The root coordinates are the position on the whole display; the child window and the
    // window-relative values are required outputs that go unused.
    XQueryPointer(connection->display(), connection->rootWindow(), &root, &child, &x, &y, &window_x,
                  &window_y, &mask);
    return base::Point(x, y);
}

// The mapped top-level window of |class_name|, if any, with its rectangle.
std::optional<base::Rect> findWindow(base::x11::Connection* connection, const char* class_name)
{
    Display* display = connection->display();
    Window root = 0;
    Window parent = 0;
    Window* children = nullptr;
    unsigned int count = 0;
    std::optional<base::Rect> found;
    if (!XQueryTree(display, connection->rootWindow(), &root, &parent, &children, &count))
        return found;
    // Only direct children of the root are looked at, so their x and y are already display
    // coordinates. The search stops at the first match.
    for (unsigned int i = 0; i < count && !found; ++i)
    {
        XClassHint hint = {};
        if (!XGetClassHint(display, children[i], &hint))
            continue;
        // Compared before the strings are freed; the result is a plain bool that stays valid
        // afterwards.
        const bool match = hint.res_class && std::string(hint.res_class) == class_name;
        // Xlib allocates both strings for the caller, so they are released for windows that do not
        // match as well.
        XFree(hint.res_name);
        XFree(hint.res_class);
        XWindowAttributes attributes;
        // A window that exists but is not mapped does not count as found.
        if (match && XGetWindowAttributes(display, children[i], &attributes) &&
            attributes.map_state == IsViewable)
        {
            found = base::Rect::makeXYWH(attributes.x, attributes.y, attributes.width,
                                         attributes.height);
        }
    }
    // A root without children yields a null list, which has nothing to free.
    if (children)
        XFree(children);
    return found;
}

// Joins a screen, a drop target and a client that all live for one test. With the offset of 500
// pixels, the viewer's (150, 360) becomes (650, 360), inside the target, which covers x from 600
// to 899 and y from 300 to 499.
class DragDropClientTest : public testing::Test
{
protected:
    void SetUp() override
    {
        screen_ = base::test::X11Screen::start();
        ASSERT_TRUE(screen_);
        target_ = test::XdndTestTarget::start(screen_->xvfb()->displayName(),
                                              base::Rect::makeXYWH(600, 300, 300, 200));
        ASSERT_TRUE(target_);
        client_ = DragDropClient::create(&viewer_, loop_.taskRunner());
        viewer_.setClient(client_.get());
        client_->setScreenOffset(base::Point(500, 0));
    }

    void TearDown() override
    {
        // Cleared first, so that no queued answer reaches a client that has gone. The client then
        // ends its drag and joins its thread while the target still exists.
        viewer_.setClient(nullptr);
        client_.reset();
        target_.reset();
    }

    // The cast holds because create makes a DragDropClientWin whether or not its thread started.
    bool dragging() { return static_cast<DragDropClientWin*>(client_.get())->isDragging(); }

    // Starts a drag at (10, 20) of the viewer's screen, (510, 20) of the display, and waits until
    // it runs.
    void startDrag(uint32_t id)
    {
        client_->injectDragEvent(dragAction(id, proto::DRAG_ACTION_START, 10, 20));
        ASSERT_TRUE(base::test::runLoopUntil([this] { return dragging(); }));
    }

    // Moves onto the target and waits until this drag has reached it.
    void moveOntoTarget(uint32_t id)
    {
        // Taken before the move, so that an enter left over from an earlier drag in the same test
        // does not satisfy the wait.
        const int enters = target_->state().enters;
        // With the offset these are (640, 350) and (650, 360), both on the target.
        client_->injectDragEvent(dragAction(id, proto::DRAG_ACTION_OVER, 140, 350));
        client_->injectDragEvent(dragAction(id, proto::DRAG_ACTION_OVER, 150, 360));
        ASSERT_TRUE(base::test::runLoopUntil([this, enters] {
            const test::XdndTestTarget::State state = target_->state();
            return state.enters > enters && state.positions > 0;
        }));
    }

    // The order matters: members are destroyed from the last to the first, so the client goes
    // before the viewer it calls, the viewer before its peer, and the loop after everything that
    // posts to it.
    base::MessageLoop loop_;
    std::unique_ptr<base::test::X11Screen> screen_;
    std::unique_ptr<test::XdndTestTarget> target_;
    test::FilePeer peer_{test::FilePeer::sampleEntries()};
    Viewer viewer_{&peer_};
    std::unique_ptr<DragDropClient> client_;
};

// Follows one drag from the press to the finished drop, then compares the files the target
// received with those the viewer offered.
TEST_F(DragDropClientTest, DroppedFilesReachAnXdndTarget)
{
    startDrag(41);

    // The source window sits with its centre under the pointer, where the press went.
    const std::optional<base::Rect> window =
        findWindow(screen_->connection(), "QLTM_DragSourceWindowClass");
    ASSERT_TRUE(window);
    // A 3 by 3 window centred on (510, 20) begins one pixel to the left and above, at (509, 19).
    EXPECT_EQ(*window, base::Rect::makeXYWH(509, 19, 3, 3));

    moveOntoTarget(41);
    EXPECT_EQ(pointer(screen_->connection()), base::Point(650, 360));
    EXPECT_EQ(target_->state().enters, 1);

    client_->injectDragEvent(dragAction(41, proto::DRAG_ACTION_DROP, 150, 360));
    ASSERT_TRUE(base::test::runLoopUntil([this] { return target_->state().finished; }));
    EXPECT_FALSE(dragging());

    const test::XdndTestTarget::State state = target_->state();
    EXPECT_FALSE(state.data_refused);
    ASSERT_EQ(state.paths.size(), 3u); // a.txt, b.bin and the folder d
    // The dropped entries share one parent folder, so the first path is enough to find the others
    // and to remove them at the end.
    const std::filesystem::path folder = std::filesystem::path(state.paths[0]).parent_path();
    EXPECT_EQ(state.paths[2], (folder / "d").string());
    for (const test::FilePeer::Entry& entry : peer_.entries())
    {
        if (entry.folder)
            continue;
        std::string name = entry.name;
        // Entry names separate folders with backslashes, while the received copies lie under a
        // path with forward slashes.
        std::replace(name.begin(), name.end(), '\\', '/');
        EXPECT_EQ(readWholeFile(folder / name), entry.contents) << entry.name;
    }
    std::filesystem::remove_all(folder);

    // Every request went to the viewer with the start's id.
    ASSERT_FALSE(viewer_.events.empty());
    // The file list has to come first, as the contents requests refer to the files in it.
    EXPECT_TRUE(viewer_.events.front().has_format_data_request());
    for (const proto::DragEvent& event : viewer_.events)
        EXPECT_EQ(event.id(), 41u);
}

TEST_F(DragDropClientTest, EndCancelsTheDragAndANewStartWorks)
{
    startDrag(7);
    moveOntoTarget(7);
    client_->injectDragEvent(dragAction(7, proto::DRAG_ACTION_END, 150, 360));
    ASSERT_TRUE(base::test::runLoopUntil([this] { return target_->state().leaves == 1; }));
    EXPECT_FALSE(target_->state().dropped);
    // The files are asked for when a target reads a drop, so a drag that was cancelled sends the
    // viewer nothing.
    EXPECT_TRUE(viewer_.events.empty());

    // A second end, a drop and moves without a drag do nothing.
    client_->injectDragEvent(dragAction(7, proto::DRAG_ACTION_END, 0, 0));
    client_->injectDragEvent(dragAction(7, proto::DRAG_ACTION_DROP, 0, 0));
    client_->injectDragEvent(dragAction(7, proto::DRAG_ACTION_OVER, 0, 0));
    // There is no event to wait for when nothing should happen, so the loop runs for a fixed time
    // to let a wrong move show itself.
    base::test::runLoopFor(std::chrono::milliseconds(100));
    // Had the move to (0, 0) been taken, the pointer would now be at (500, 0).
    EXPECT_EQ(pointer(screen_->connection()), base::Point(650, 360));

    // The drag has ended on both sides, so the next start is taken.
    startDrag(8);
    moveOntoTarget(8);
    client_->injectDragEvent(dragAction(8, proto::DRAG_ACTION_DROP, 150, 360));
    ASSERT_TRUE(base::test::runLoopUntil([this] { return target_->state().finished; }));
    EXPECT_EQ(target_->state().paths.size(), 3u);
    std::filesystem::remove_all(std::filesystem::path(target_->state().paths[0]).parent_path());
}

TEST_F(DragDropClientTest, DestroyingTheClientEndsItsDrag)
{
    // The target reads, the viewer never answers: the drag thread waits inside the drop.
    viewer_.answering = false;
    startDrag(9);
    moveOntoTarget(9);
    client_->injectDragEvent(dragAction(9, proto::DRAG_ACTION_DROP, 150, 360));
    // The first recorded request shows that the target has begun to read and that its answer is
    // outstanding.
    ASSERT_TRUE(base::test::runLoopUntil([this] { return !viewer_.events.empty(); }));

    // The wait ends at once, the thread is joined, and nothing reaches the viewer afterwards.
    viewer_.setClient(nullptr);
    client_.reset();
    // Counted after the destructor has returned, so any growth from here on would be an event
    // delivered for a client that no longer exists.
    const size_t events = viewer_.events.size();
    ASSERT_TRUE(base::test::runLoopUntil([this] { return target_->state().finished; }));
    EXPECT_TRUE(target_->state().data_refused);
    base::test::runLoopFor(std::chrono::milliseconds(100));
    EXPECT_EQ(viewer_.events.size(), events);

    // A client destroyed in the middle of a drag, before any drop, lets the button go.
    client_ = DragDropClient::create(&viewer_, loop_.taskRunner());
    // A new client starts with the offset (0, 0), so it must be set again for startDrag's point to
    // land at (510, 20).
    client_->setScreenOffset(base::Point(500, 0));
    startDrag(10);
    client_.reset();
    Window root = 0;
    Window child = 0;
    int x = 0;
    int y = 0;
    unsigned int mask = 0;
    // Only the button mask matters here, so x and y serve for the window-relative outputs too.
    XQueryPointer(screen_->connection()->display(), screen_->connection()->rootWindow(), &root,
                  &child, &x, &y, &x, &y, &mask);
    EXPECT_EQ(mask & Button1Mask, 0u);
}

// The capture sets the logging level, which the drag thread reads as it logs: it begins before
// the thread starts and ends after it stops.
class DragDropClientLogTest : public DragDropClientTest
{
protected:
    void SetUp() override
    {
        // The base SetUp creates the client and with it the drag thread, so the capture must exist
        // before that call.
        log_.emplace();
        DragDropClientTest::SetUp();
    }

    void TearDown() override
    {
        DragDropClientTest::TearDown();
        log_.reset();
    }

    // Optional, so that SetUp and TearDown decide its lifetime instead of the fixture's
    // constructor and destructor.
    std::optional<base::test::LogCapture> log_;
};

TEST_F(DragDropClientLogTest, EventsOfTheWrongKindAreRefused)
{
    base::test::LogCapture& log = *log_;
    const base::Point before = pointer(screen_->connection());

    // A request is a valid message, but it travels from the client to the viewer, so injecting it
    // counts as the wrong kind.
    proto::DragEvent request;
    request.set_id(3);
    request.mutable_format_data_request()->set_format_id(1);
    client_->injectDragEvent(request);
    // With no kind set at all, the event falls into the same default branch.
    proto::DragEvent empty;
    client_->injectDragEvent(empty);
    // An answer nobody asked for, and moves without a drag.
    proto::DragEvent answer;
    answer.set_id(3);
    answer.mutable_file_contents_response()->set_result(proto::FileContentsResponse::RESULT_OK);
    client_->injectDragEvent(answer);
    client_->injectDragEvent(dragAction(3, proto::DRAG_ACTION_OVER, 200, 200));
    client_->injectDragEvent(dragAction(3, proto::DRAG_ACTION_DROP, 200, 200));
    // This is a drag action, so it passes the check of the kind and is then ignored without the
    // warning.
    client_->injectDragEvent(dragAction(3, proto::DRAG_ACTION_UNSPECIFIED, 200, 200));
    base::test::runLoopFor(std::chrono::milliseconds(100));

    const std::string& text = log.text();
    size_t count = 0;
    // Each search starts one character past the last match, so it moves on and ends when no
    // further match is left.
    for (size_t at = text.find("Wrong message type"); at != std::string::npos;
         at = text.find("Wrong message type", at + 1))
    {
        ++count;
    }
    // One warning for the request and one for the empty event; the answer and the three actions
    // add none.
    EXPECT_EQ(count, 2u);
    EXPECT_TRUE(viewer_.events.empty());
    EXPECT_EQ(pointer(screen_->connection()), before);
}

TEST(DragDropTranslationTest, PositionsBecomeNormalizedOverTheVirtualScreen)
{
    base::test::Xvfb::Options options;
    // The width of two 1920-pixel screens side by side, so the last pixel column is 3839.
    options.width = 3840;
    options.height = 1080;
    std::unique_ptr<base::test::X11Screen> screen = base::test::X11Screen::start(options);
    ASSERT_TRUE(screen);

    struct Case
    {
        base::Point point;
        base::Point offset;
        base::Point expected;
    };
    // The scale runs from 0 at the first pixel to 65535 at the last, hence the division by the
    // size less one. Integer division drops the fraction: 1930 * 65535 / 3839 gives 32946, and 20
    // * 65535 / 1079 gives 1214. In the last case the sum of 4,000,000,000 is already beyond an
    // int32, and the result is held at the largest one.
    const Case cases[] = {
        // A capture of the second 1920-pixel screen: (10, 20) is (1930, 20) of the desktop.
        {{10, 20}, {1920, 0}, {1930 * 65535 / 3839, 20 * 65535 / 1079}},
        {{0, 0}, {0, 0}, {0, 0}},
        {{3839, 1079}, {0, 0}, {65535, 65535}},
        // Far outside: the products need 64 bits, and the answer stays an int32.
        {{2'000'000'000, 0}, {2'000'000'000, 0}, {std::numeric_limits<int32_t>::max(), 0}},
    };
    for (const Case& test_case : cases)
    {
        EXPECT_EQ(DragDropClientWin::translateEventCoordinates(test_case.point, test_case.offset),
                  test_case.expected)
            << test_case.point;
    }
}

TEST(DragDropTranslationTest, NoScreenGivesAWarningAndNoPosition)
{
    base::test::ScopedEnvironmentVariable display("DISPLAY", ":65000");
    base::test::LogCapture log;
    // Without a display the screen size is 0 by 0, so there is nothing to scale by and the result
    // is empty.
    EXPECT_FALSE(DragDropClientWin::translateEventCoordinates({10, 10}, {0, 0}));
    EXPECT_NE(log.text().find("Invalid screen size: Size(0 0)"), std::string::npos);
}

TEST(DragSourceWindowTest, AppearsCentredOnThePointAndHandsOverItsMessages)
{
    std::unique_ptr<base::test::X11Screen> screen = base::test::X11Screen::start();
    ASSERT_TRUE(screen);

    for (int round = 0; round < 2; ++round) // the class is registered once, used twice
    {
        // Declared before the window, so it is destroyed after it: messages that arrive while the
        // window is being destroyed still find the vector.
        std::vector<UINT> messages;
        DragSourceWindow window;
        ASSERT_TRUE(window.createAt(
            [&messages](UINT message, WPARAM, LPARAM, LRESULT& result) {
                // Each message is recorded before the handler says whether it took it, so the
                // release is counted although the handler returns false for it.
                messages.push_back(message);
                result = 0;
                return message == WM_LBUTTONDOWN;
            },
            100, 200));
        EXPECT_EQ(messages.front(), WM_CREATE); // before createAt returned
        EXPECT_EQ(windowClassName(window.hwnd()), L"QLTM_DragSourceWindowClass");
        EXPECT_EQ(windowTitle(window.hwnd()), L"QLTM_DragSourceWindow");

        const std::optional<base::Rect> rect =
            findWindow(screen->connection(), "QLTM_DragSourceWindowClass");
        ASSERT_TRUE(rect);
        EXPECT_EQ(*rect, base::Rect::makeXYWH(99, 199, 3, 3));

        // Kept out of the taskbar.
        Display* display = screen->connection()->display();
        Atom type = None;
        int format = 0;
        unsigned long count = 0;
        unsigned long remaining = 0;
        unsigned char* data = nullptr;
        ASSERT_EQ(XGetWindowProperty(display, win::dragWindowXId(window.hwnd()),
                                     XInternAtom(display, "_NET_WM_STATE", False), 0, 16, False,
                                     XA_ATOM, &type, &format, &count, &remaining, &data),
                  Success);
        bool skips_taskbar = false;
        for (unsigned long i = 0; i < count; ++i)
        {
            // Xlib hands back items of format 32 as an array of C longs, the size of an Atom, so
            // the cast also holds where a long has 64 bits.
            skips_taskbar =
                skips_taskbar || reinterpret_cast<Atom*>(data)[i] ==
                                     XInternAtom(display, "_NET_WM_STATE_SKIP_TASKBAR", False);
        }
        XFree(data);
        EXPECT_TRUE(skips_taskbar);

        // A press on it is a WM_LBUTTONDOWN for the handler.
        XWarpPointer(display, None, screen->connection()->rootWindow(), 0, 0, 0, 0, 100, 200);
        // Makes the server carry out the warp before the press is sent; (100, 200) is the window's
        // centre, so the press lands on it.
        XSync(display, False);
        INPUT input;
        input.type = INPUT_MOUSE;
        input.mi.dwFlags = MOUSEEVENTF_LEFTDOWN;
        ASSERT_EQ(sendInput(1, &input, sizeof(INPUT)), 1u);
        // The release also leaves no button held down for the next round.
        input.mi.dwFlags = MOUSEEVENTF_LEFTUP;
        ASSERT_EQ(sendInput(1, &input, sizeof(INPUT)), 1u);
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        // The release is the last input sent, so once it has arrived the press has been handled
        // too. The deadline keeps a lost message from hanging the test.
        while (std::count(messages.begin(), messages.end(), WM_LBUTTONUP) == 0 &&
               std::chrono::steady_clock::now() < deadline)
        {
            MSG msg;
            while (peekMessage(&msg, nullptr, 0, 0, PM_REMOVE))
                dispatchMessage(&msg);
            // Returns early for input already queued, and after 50 ms at the latest, so the
            // deadline is checked again even when nothing arrives.
            msgWaitForMultipleObjectsEx(0, nullptr, 50, QS_ALLINPUT, MWMO_INPUTAVAILABLE);
        }
        EXPECT_EQ(std::count(messages.begin(), messages.end(), WM_LBUTTONDOWN), 1);
        EXPECT_EQ(std::count(messages.begin(), messages.end(), WM_LBUTTONUP), 1);
    }
    // Each round's window went out of scope with its round, so none of this class may remain on
    // the screen.
    EXPECT_FALSE(findWindow(screen->connection(), "QLTM_DragSourceWindowClass"));
}

} // namespace
} // namespace common
