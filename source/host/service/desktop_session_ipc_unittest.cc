#include "host/service/desktop_session_ipc.h"

#include "base/desktop/frame.h"
#include "base/ipc/shared_memory.h"
#include "base/ipc/test/ipc_test_util.h"
#include "base/ipc/win/file_mapping_win.h"
#include "base/message_loop/message_loop.h"
#include "base/test/log_capture.h"
#include "base/test/test_loop.h"
#include "host/shared/screen_capturer.h"
#include "host/shared/test/agent_peer.h"
#include "host/shared/test/fake_desktop_frames.h"
#include "host/service/test/session_recorders.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <climits>
#include <condition_variable>
#include <fstream>
#include <functional>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace host {
namespace {

using proto::internal::DesktopToService;
using proto::internal::ServiceToDesktop;

constexpr int32_t kWidth = 320;
constexpr int32_t kHeight = 240;
constexpr int32_t kFakeType = static_cast<int32_t>(ScreenCapturer::Type::FAKE);

proto::Rect protoRect(int32_t x, int32_t y, int32_t width, int32_t height)
{
    proto::Rect rect;
    rect.set_x(x);
    rect.set_y(y);
    rect.set_width(width);
    rect.set_height(height);
    return rect;
}

DesktopToService sharedBufferMessage(int id, proto::internal::SharedBuffer::Type type)
{
    DesktopToService message;
    message.mutable_shared_buffer()->set_type(type);
    message.mutable_shared_buffer()->set_shared_buffer_id(id);
    return message;
}

// The service's end under test, on a real pipe whose other end the test plays.
class DesktopSessionIpcTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_TRUE(agent_.connect());
        session_ = std::make_unique<DesktopSessionIpc>(agent_.takeServiceChannel(), &delegate_);
        session_->start();
        ASSERT_EQ(delegate_.started, 1);
    }

    // A block for frames of kWidth × kHeight, announced to the service.
    int announceBlock(size_t size = base::Frame::calcMemorySize(base::Size(kWidth, kHeight), 4))
    {
        const int id = agent_.createBlock(size);
        EXPECT_GE(id, 0);
        agent_.send(sharedBufferMessage(id, proto::internal::SharedBuffer::CREATE));
        return id;
    }

    // Frame |number| of the known picture, painted into block |id| over |rect|.
    DesktopToService paintedFrame(int id, uint64_t number, const base::Rect& rect)
    {
        base::SharedMemory* block = agent_.block(id);
        EXPECT_NE(block, nullptr);
        // A frame object over the agent's own view, only to paint through.
        struct View : base::Frame
        {
            explicit View(void* data)
                : base::Frame(base::Size(kWidth, kHeight), base::PixelFormat::ARGB(),
                              static_cast<uint8_t*>(data), nullptr)
            {}
        } view(block->data());
        test::paintFrame(&view, rect, number, std::chrono::steady_clock::now());

        DesktopToService message;
        proto::internal::DesktopFrame* frame = message.mutable_screen_captured()->mutable_frame();
        frame->set_capturer_type(static_cast<uint32_t>(kFakeType));
        frame->set_shared_buffer_id(id);
        frame->set_width(kWidth);
        frame->set_height(kHeight);
        const base::Rect stamp = test::kStampRect;
        *frame->add_dirty_rect() =
            protoRect(stamp.left(), stamp.top(), stamp.width(), stamp.height());
        *frame->add_dirty_rect() = protoRect(rect.left(), rect.top(), rect.width(), rect.height());
        return message;
    }

    // Sends |message| and waits until the session has answered it with its capture request.
    void sendFrame(const DesktopToService& message)
    {
        const size_t sent = agent_.receivedCount();
        const size_t screens = delegate_.screens.size();
        agent_.send(message);
        ASSERT_TRUE(agent_.waitForMessages(sent + 1));
        ASSERT_EQ(delegate_.screens.size(), screens + 1);
        const ServiceToDesktop reply = agent_.received<ServiceToDesktop>().back();
        ASSERT_TRUE(reply.has_next_screen_capture());
        EXPECT_EQ(reply.next_screen_capture().update_interval(),
                  DesktopSessionIpc::kCaptureInterval);
    }

    // Runs the loop until |done| or a failure.
    void waitFor(const std::function<bool()>& done)
    {
        ASSERT_TRUE(base::test::runLoopUntil(done, test::AgentPeer::kTimeout));
    }

    base::MessageLoop loop_{base::MessageLoop::TYPE_ASIO};
    base::test::ScopedIpcDirectory ipc_directory_;
    test::AgentPeer agent_;
    test::RecordingDesktopDelegate delegate_;
    std::unique_ptr<DesktopSessionIpc> session_;
};

TEST_F(DesktopSessionIpcTest, FramesAreReadFromTheAnnouncedBlockAndEachAsksForTheNext)
{
    const int id = announceBlock();

    DesktopToService first = paintedFrame(id, 0, base::Rect::makeWH(kWidth, kHeight));
    proto::internal::MouseCursor* cursor = first.mutable_screen_captured()->mutable_mouse_cursor();
    cursor->set_width(2);
    cursor->set_height(3);
    cursor->set_hotspot_x(1);
    cursor->set_hotspot_y(2);
    cursor->set_data(std::string(2 * 3 * 4, '\x11'));
    ASSERT_NO_FATAL_FAILURE(sendFrame(first));

    const test::CapturedScreen& whole = delegate_.screens.back();
    ASSERT_TRUE(whole.has_frame);
    EXPECT_EQ(whole.size, base::Size(kWidth, kHeight));
    EXPECT_EQ(whole.capturer_type, kFakeType);
    EXPECT_EQ(whole.updated_bounds, base::Rect::makeWH(kWidth, kHeight));
    EXPECT_TRUE(whole.pattern_ok) << whole.pattern_error;
    ASSERT_TRUE(whole.has_cursor);
    EXPECT_EQ(whole.cursor_size, base::Size(2, 3));
    EXPECT_EQ(whole.cursor_hotspot_y, 2);

    // A later frame names only what changed, and the pixels are the ones painted since.
    const base::Rect band = base::Rect::makeLTRB(0, 100, kWidth, 120);
    ASSERT_NO_FATAL_FAILURE(sendFrame(paintedFrame(id, 1, band)));
    const test::CapturedScreen& changed = delegate_.screens.back();
    ASSERT_TRUE(changed.has_frame);
    EXPECT_EQ(changed.frame_number, 1u);
    EXPECT_EQ(changed.updated_rects, (std::vector<base::Rect>{test::kStampRect, band}));
    EXPECT_TRUE(changed.pattern_ok) << changed.pattern_error;
    EXPECT_FALSE(changed.has_cursor);
}

// Every frame the agent names is checked against its block before a pixel is read; a broken
// one is dropped, the agent is still asked for the next, and the next good frame arrives.
TEST_F(DesktopSessionIpcTest, BrokenFramesAreDroppedAndTheNextOneArrives)
{
    const size_t block_size = base::Frame::calcMemorySize(base::Size(kWidth, kHeight), 4);
    const int id = announceBlock(block_size);
    // A block big enough for every pixel of a kWidth × kHeight picture, and not one more row.
    const int tight_id = announceBlock(static_cast<size_t>(kWidth) * 4 * kHeight);

    struct Case
    {
        const char* name;
        std::function<void(proto::internal::DesktopFrame*)> spoil;
        // Null: the frame is dropped. Otherwise what its updated region must be.
        std::optional<base::Rect> bounds;
        const char* log;
    };
    const Case cases[] = {
        {"more pixels than the block", [](auto* frame) { frame->set_height(kHeight * 10); },
         std::nullopt, "too small"},
        {"one row more than a tight block",
         [&](auto* frame) {
             frame->set_shared_buffer_id(tight_id);
             frame->set_height(kHeight + 1);
         },
         std::nullopt, "too small"},
        {"negative width", [](auto* frame) { frame->set_width(-kWidth); }, std::nullopt,
         "Invalid frame size"},
        {"zero height", [](auto* frame) { frame->set_height(0); }, std::nullopt,
         "Invalid frame size"},
        {"wider than any frame", [](auto* frame) { frame->set_width(40000); }, std::nullopt,
         "Frame size refused"},
        {"unknown block", [&](auto* frame) { frame->set_shared_buffer_id(id + 7777); },
         std::nullopt, "Failed to find the shared buffer"},
        {"dirty rectangles whose ends overflow",
         [](auto* frame) {
             frame->clear_dirty_rect();
             *frame->add_dirty_rect() = protoRect(INT_MAX - 10, 0, INT_MAX, INT_MAX);
             *frame->add_dirty_rect() = protoRect(INT_MIN, INT_MIN, INT_MAX, INT_MAX);
             *frame->add_dirty_rect() = protoRect(5, 5, -3, 10);
         },
         base::Rect(), nullptr},
        {"a dirty rectangle reaching past the picture",
         [](auto* frame) {
             frame->clear_dirty_rect();
             *frame->add_dirty_rect() = protoRect(-50, 200, INT_MAX, 1000);
         },
         base::Rect::makeLTRB(0, 200, kWidth, kHeight), nullptr},
    };

    uint64_t number = 0;
    for (const Case& test_case : cases)
    {
        SCOPED_TRACE(test_case.name);
        base::test::LogCapture log;

        DesktopToService broken = paintedFrame(id, number++, base::Rect::makeWH(kWidth, kHeight));
        test_case.spoil(broken.mutable_screen_captured()->mutable_frame());
        ASSERT_NO_FATAL_FAILURE(sendFrame(broken));
        const test::CapturedScreen& dropped = delegate_.screens.back();
        EXPECT_EQ(dropped.has_frame, test_case.bounds.has_value());
        if (test_case.bounds)
        {
            EXPECT_EQ(dropped.updated_bounds, *test_case.bounds);
        }
        if (test_case.log)
        {
            EXPECT_TRUE(log.contains(test_case.log)) << log.text();
        }

        ASSERT_NO_FATAL_FAILURE(
            sendFrame(paintedFrame(id, number, base::Rect::makeLTRB(0, 10, kWidth, 30))));
        const test::CapturedScreen& next = delegate_.screens.back();
        ASSERT_TRUE(next.has_frame);
        EXPECT_EQ(next.frame_number, number++);
        EXPECT_TRUE(next.pattern_ok) << next.pattern_error;
    }
}

TEST_F(DesktopSessionIpcTest, CursorsAreCheckedAgainstTheirPixels)
{
    struct Case
    {
        int32_t width;
        int32_t height;
        size_t bytes;
        bool accepted;
    };
    const Case cases[] = {
        {4, 4, 64, true}, {4, 4, 63, false},   {4, 4, 65, false},
        {0, 4, 0, false}, {-4, -4, 64, false}, {65536, 65536, 16, false},
    };
    for (const Case& test_case : cases)
    {
        SCOPED_TRACE(testing::Message() << test_case.width << "x" << test_case.height << " with "
                                        << test_case.bytes << " bytes");
        DesktopToService message;
        proto::internal::MouseCursor* cursor =
            message.mutable_screen_captured()->mutable_mouse_cursor();
        cursor->set_width(test_case.width);
        cursor->set_height(test_case.height);
        cursor->set_data(std::string(test_case.bytes, '\x22'));
        ASSERT_NO_FATAL_FAILURE(sendFrame(message));
        EXPECT_FALSE(delegate_.screens.back().has_frame);
        EXPECT_EQ(delegate_.screens.back().has_cursor, test_case.accepted);
    }
}

TEST_F(DesktopSessionIpcTest, CaptureReplaysTheLastFrameUntilItsBlockIsReleased)
{
    DesktopToService list;
    list.mutable_screen_list()->add_screen()->set_title("Screen");
    agent_.send(list);

    const int id = announceBlock();
    ASSERT_NO_FATAL_FAILURE(sendFrame(paintedFrame(id, 0, base::Rect::makeWH(kWidth, kHeight))));
    ASSERT_NO_FATAL_FAILURE(sendFrame(paintedFrame(id, 1, base::Rect::makeLTRB(0, 0, kWidth, 8))));
    ASSERT_EQ(delegate_.screen_lists.size(), 1u);

    // A viewer who comes later gets the whole picture and the screens, without a new capture.
    agent_.clearReceived();
    session_->captureScreen();
    ASSERT_EQ(delegate_.screen_lists.size(), 2u);
    EXPECT_EQ(delegate_.screen_lists.back().screen(0).title(), "Screen");
    ASSERT_TRUE(delegate_.screens.back().has_frame);
    EXPECT_EQ(delegate_.screens.back().updated_bounds, base::Rect::makeWH(kWidth, kHeight));
    EXPECT_EQ(delegate_.screens.back().frame_number, 1u);

    // Once the last block is gone there is nothing to replay: the agent is asked at once.
    const size_t screens = delegate_.screens.size();
    agent_.send(sharedBufferMessage(id, proto::internal::SharedBuffer::RELEASE));
    agent_.destroyBlock(id);
    // A report sent after the release arrives after it.
    DesktopToService marker;
    marker.mutable_cursor_position()->set_x(1);
    agent_.send(marker);
    waitFor([this]() { return !delegate_.cursor_positions.empty(); });
    session_->captureScreen();
    ASSERT_TRUE(agent_.waitForMessages(1));
    const ServiceToDesktop request = agent_.received<ServiceToDesktop>().back();
    ASSERT_TRUE(request.has_next_screen_capture());
    EXPECT_EQ(request.next_screen_capture().update_interval(), 0u);
    EXPECT_EQ(delegate_.screens.size(), screens);
}

// An agent that shrinks a block under the service's mapping loses the frames over it, which would
// read as zeros: the kept frame that a new viewer's capture would replay, and each frame that
// names the block later. The agent is asked for the next capture all the same.
TEST_F(DesktopSessionIpcTest, FramesOfABlockThatShrankAreDropped)
{
    const int id = announceBlock();
    ASSERT_NO_FATAL_FAILURE(sendFrame(paintedFrame(id, 0, base::Rect::makeWH(kWidth, kHeight))));
    ASSERT_TRUE(delegate_.screens.back().has_frame);
    const DesktopToService later = paintedFrame(id, 1, base::Rect::makeLTRB(0, 0, kWidth, 8));

    const std::optional<std::string> name =
        base::win::fileMappingObjectName(base::SharedMemory::createFilePath(id));
    ASSERT_TRUE(name);
    const int fd = ::shm_open(name->c_str(), O_RDWR, 0);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::ftruncate(fd, 0), 0);
    ::close(fd);

    base::test::LogCapture log;
    const size_t screens = delegate_.screens.size();
    agent_.clearReceived();
    session_->captureScreen();
    ASSERT_TRUE(agent_.waitForMessages(1));
    EXPECT_EQ(agent_.received<ServiceToDesktop>().back().next_screen_capture().update_interval(),
              0u);
    EXPECT_EQ(delegate_.screens.size(), screens);

    ASSERT_NO_FATAL_FAILURE(sendFrame(later));
    EXPECT_FALSE(delegate_.screens.back().has_frame);
    EXPECT_TRUE(log.contains("shrank under its mapping: last frame dropped"));
    EXPECT_TRUE(log.contains("shrank under its mapping: frame dropped"));
}

// Opens the FIFO |path| for writing once |deadline| has passed, which releases whoever waits to
// open it for reading, and remembers that it had to: a test whose thread waited there fails
// instead of hanging.
class FifoWatchdog
{
public:
    FifoWatchdog(std::string path, std::chrono::milliseconds deadline)
        : path_(std::move(path)), thread_([this, deadline]() { watch(deadline); })
    {}

    ~FifoWatchdog()
    {
        {
            std::lock_guard lock(mutex_);
            stopped_ = true;
        }
        wake_.notify_all();
        thread_.join();
    }

    bool fired() const { return fired_.load(); }

private:
    void watch(std::chrono::milliseconds deadline)
    {
        std::unique_lock lock(mutex_);
        if (wake_.wait_for(lock, deadline, [this]() { return stopped_; }))
            return;
        // Without a reader waiting, a non-blocking open for writing fails: keep trying until
        // one does or the test is over.
        while (!wake_.wait_for(lock, std::chrono::milliseconds(10), [this]() { return stopped_; }))
        {
            const int fd = ::open(path_.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
            if (fd >= 0)
            {
                fired_ = true;
                ::close(fd);
                return;
            }
        }
    }

    const std::string path_;
    std::mutex mutex_;
    std::condition_variable wake_;
    bool stopped_ = false;
    std::atomic<bool> fired_{false};
    std::thread thread_;
};

std::string shmPath(int id)
{
    return "/dev/shm" + *base::win::fileMappingObjectName(base::SharedMemory::createFilePath(id));
}

// The agent's user can put a FIFO under a block's name: announced as a new block, or in place of
// a block already mapped, before the agent ends and the service cleans up after it. Opening a
// FIFO for reading waits for a writer; the service's thread serves every user and must never
// wait there.
TEST_F(DesktopSessionIpcTest, AFifoAtABlockNameNeverStallsTheService)
{
    constexpr std::chrono::seconds kDeadline{3};

    // Announced as a block: refused at once, and the next message is handled.
    {
        const int id = agent_.createBlock(4096);
        ASSERT_GE(id, 0);
        agent_.destroyBlock(id);
        const std::string path = shmPath(id);
        ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
        base::test::LogCapture log;
        FifoWatchdog watchdog(path, kDeadline);
        agent_.send(sharedBufferMessage(id, proto::internal::SharedBuffer::CREATE));
        DesktopToService marker;
        marker.mutable_cursor_position()->set_x(1);
        agent_.send(marker);
        waitFor([this]() { return !delegate_.cursor_positions.empty(); });
        EXPECT_FALSE(watchdog.fired()) << "the service waited to open a FIFO";
        EXPECT_TRUE(log.contains("Failed to create the shared buffer " + std::to_string(id)))
            << log.text();
        ::unlink(path.c_str());
    }

    // Put in place of a mapped block, then the agent ends: the end is handled, the FIFO stays.
    const int id = announceBlock();
    ASSERT_NO_FATAL_FAILURE(sendFrame(paintedFrame(id, 0, base::Rect::makeWH(kWidth, kHeight))));
    const std::string path = shmPath(id);
    ASSERT_EQ(::unlink(path.c_str()), 0);
    ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
    {
        FifoWatchdog watchdog(path, kDeadline);
        agent_.disconnect();
        waitFor([this]() { return delegate_.stopped > 0; });
        EXPECT_FALSE(watchdog.fired()) << "the service waited to open a FIFO";
    }
    struct stat info = {};
    EXPECT_EQ(::lstat(path.c_str(), &info), 0);
    EXPECT_TRUE(S_ISFIFO(info.st_mode));
    ::unlink(path.c_str());
}

// One agent announcing block after block gets a handful mapped and no more: the process-wide
// table of guarded views and the service's descriptors stay free for the agents of other users,
// and whatever an agent had mapped goes with it, whether or not its session object stays.
TEST_F(DesktopSessionIpcTest, OneAgentCannotTakeTheMappingsOfOthers)
{
    // More blocks than the process can guard at once.
    constexpr int kHostileBlocks = 1100;
    struct Names : std::set<std::string>
    {
        ~Names()
        {
            for (const std::string& name : *this)
                base::win::deleteFileMapping(name);
        }
    } names;
    std::vector<int> ids;
    for (int i = 0; i < kHostileBlocks; ++i)
    {
        const int id = agent_.createBlock(4096);
        ASSERT_GE(id, 0);
        agent_.destroyBlock(id);
        ids.push_back(id);
    }
    // Made directly under the ids the agent took and closed at once: the test itself holds no
    // descriptor per block. Made after the ids, as a block made here removes names whose
    // creator holds them no more.
    for (int id : ids)
    {
        const std::string name =
            *base::win::fileMappingObjectName(base::SharedMemory::createFilePath(id));
        int fd = -1;
        ASSERT_EQ(base::win::createFileMapping(name, 4096, &fd),
                  base::win::CreateMappingResult::CREATED);
        ::close(fd);
        names.insert(name);
    }

    // Views of the hostile blocks in this process.
    const auto mapped = [&]() {
        constexpr std::string_view kFolder = "/dev/shm";
        constexpr std::string_view kDeleted = " (deleted)";
        std::ifstream maps("/proc/self/maps");
        std::string line;
        size_t count = 0;
        while (std::getline(maps, line))
        {
            const size_t at = line.find(kFolder);
            if (at == std::string::npos)
                continue;
            std::string name = line.substr(at + kFolder.size());
            if (name.ends_with(kDeleted))
                name.resize(name.size() - kDeleted.size());
            count += names.contains(name) ? 1 : 0;
        }
        return count;
    };

    {
        base::test::LogCapture log;
        for (int id : ids)
            agent_.send(sharedBufferMessage(id, proto::internal::SharedBuffer::CREATE));
        DesktopToService marker;
        marker.mutable_cursor_position()->set_x(1);
        agent_.send(marker);
        waitFor([this]() { return !delegate_.cursor_positions.empty(); });
        EXPECT_TRUE(log.contains("refused: the agent already has")) << log.text();
    }
    const size_t hostile_mapped = mapped();
    EXPECT_GT(hostile_mapped, 0u);
    EXPECT_LE(hostile_mapped, 32u);

    // Another user's agent, on a session of its own, still gets its block and its frames.
    test::AgentPeer other;
    ASSERT_TRUE(other.connect());
    test::RecordingDesktopDelegate other_delegate;
    DesktopSessionIpc other_session(other.takeServiceChannel(), &other_delegate);
    other_session.start();
    const int other_id =
        other.createBlock(base::Frame::calcMemorySize(base::Size(kWidth, kHeight), 4));
    ASSERT_GE(other_id, 0);
    other.send(sharedBufferMessage(other_id, proto::internal::SharedBuffer::CREATE));
    DesktopToService frame;
    proto::internal::DesktopFrame* desktop_frame = frame.mutable_screen_captured()->mutable_frame();
    desktop_frame->set_shared_buffer_id(other_id);
    desktop_frame->set_width(kWidth);
    desktop_frame->set_height(kHeight);
    *desktop_frame->add_dirty_rect() = protoRect(0, 0, kWidth, kHeight);
    other.send(frame);
    waitFor([&]() { return !other_delegate.screens.empty(); });
    EXPECT_TRUE(other_delegate.screens.back().has_frame);

    // The hostile agent ends; the session object stays, its mappings do not.
    agent_.disconnect();
    waitFor([this]() { return delegate_.stopped > 0; });
    EXPECT_EQ(mapped(), 0u);
}

TEST_F(DesktopSessionIpcTest, ServiceOrdersReachTheAgent)
{
    DesktopSession::Config config;
    config.block_input = true;
    config.cursor_position = true;
    proto::Screen screen;
    screen.set_id(42);
    proto::KeyEvent key;
    key.set_usb_keycode(0x070004);
    proto::MouseEvent mouse;
    mouse.set_x(10);
    proto::HotkeyEvent hotkey;
    hotkey.add_keys(7);
    proto::DragEvent drag;
    drag.set_id(99);
    proto::InputStateEvent input_state;
    input_state.set_locked(true);

    session_->control(proto::internal::DesktopControl::LOCK);
    session_->configure(config);
    session_->selectScreen(screen);
    session_->injectKeyEvent(key);
    session_->injectMouseEvent(mouse);
    session_->injectHotkeyEvent(hotkey);
    session_->injectDragEvent(drag);
    session_->injectInputStateEvent(input_state);

    ASSERT_TRUE(agent_.waitForMessages(8));
    const std::vector<ServiceToDesktop> received = agent_.received<ServiceToDesktop>();
    EXPECT_EQ(received[0].control().action(), proto::internal::DesktopControl::LOCK);
    EXPECT_TRUE(received[1].configure().block_input());
    EXPECT_TRUE(received[1].configure().cursor_position());
    EXPECT_FALSE(received[1].configure().disable_wallpaper());
    EXPECT_EQ(received[2].select_source().screen().id(), 42);
    EXPECT_EQ(received[3].key_event().usb_keycode(), 0x070004u);
    EXPECT_EQ(received[4].mouse_event().x(), 10);
    EXPECT_EQ(received[5].hotkey_event().keys(0), 7u);
    EXPECT_EQ(received[6].drag_event().id(), 99u);
    EXPECT_TRUE(received[7].input_state().locked());
}

TEST_F(DesktopSessionIpcTest, AgentReportsReachTheDelegateAndBadMessagesAreSkipped)
{
    base::test::LogCapture log;

    agent_.sendBytes({0xFF, 0xFF, 0xFF});
    // Parses, but names no case: a field this service does not know.
    agent_.sendBytes({0xC8, 0x06, 0x01});

    DesktopToService message;
    message.mutable_audio_packet()->add_data("pcm");
    agent_.send(message);
    message.mutable_cursor_position()->set_x(12);
    agent_.send(message);
    message.mutable_input_state()->set_locked(true);
    agent_.send(message);
    message.mutable_drag_event()->set_id(5);
    agent_.send(message);

    waitFor([this]() { return !delegate_.drag_events.empty(); });
    EXPECT_TRUE(log.contains("Invalid message from desktop"));
    EXPECT_TRUE(log.contains("Unhandled message from desktop"));
    ASSERT_EQ(delegate_.audio_packets.size(), 1u);
    EXPECT_EQ(delegate_.audio_packets[0].data(0), "pcm");
    ASSERT_EQ(delegate_.cursor_positions.size(), 1u);
    EXPECT_EQ(delegate_.cursor_positions[0].x(), 12);
    ASSERT_EQ(delegate_.input_states.size(), 1u);
    EXPECT_TRUE(delegate_.input_states[0].locked());
    EXPECT_EQ(delegate_.drag_events[0].id(), 5u);
}

TEST_F(DesktopSessionIpcTest, AgentEndIsReportedOnceAndMayDestroyTheSession)
{
    delegate_.on_stopped = [this]() { session_.reset(); };
    agent_.disconnect();
    waitFor([this]() { return delegate_.stopped > 0; });
    base::test::runLoopFor(std::chrono::milliseconds(50));
    EXPECT_EQ(delegate_.stopped, 1);
    EXPECT_EQ(session_, nullptr);
}

TEST_F(DesktopSessionIpcTest, StopIsNotReportedBack)
{
    session_->stop();
    ASSERT_TRUE(agent_.waitForDisconnect());
    base::test::runLoopFor(std::chrono::milliseconds(50));
    EXPECT_EQ(delegate_.stopped, 0);
}

// Switched off, the session holds back the next capture request, so the agent, which keeps one
// capture in flight, stops; switched on again, it asks for the capture it held back, once.
TEST_F(DesktopSessionIpcTest, DisableHoldsTheNextCaptureUntilEnable)
{
    const int id = announceBlock();
    sendFrame(paintedFrame(id, 0, base::Rect::makeWH(kWidth, kHeight)));

    session_->control(proto::internal::DesktopControl::DISABLE);
    ASSERT_TRUE(agent_.waitForMessages(agent_.receivedCount() + 1));
    const size_t screens = delegate_.screens.size();
    agent_.send(paintedFrame(id, 1, base::Rect::makeWH(kWidth, 8)));
    waitFor([&]() { return delegate_.screens.size() == screens + 1; });

    // The ENABLE is the next message: nothing was asked for in between.
    const size_t sent = agent_.receivedCount();
    session_->control(proto::internal::DesktopControl::ENABLE);
    ASSERT_TRUE(agent_.waitForMessages(sent + 2));
    std::vector<ServiceToDesktop> received = agent_.received<ServiceToDesktop>();
    ASSERT_TRUE(received[sent - 1].has_control());
    EXPECT_EQ(received[sent - 1].control().action(), proto::internal::DesktopControl::DISABLE);
    ASSERT_TRUE(received[sent].has_control());
    EXPECT_EQ(received[sent].control().action(), proto::internal::DesktopControl::ENABLE);
    ASSERT_TRUE(received[sent + 1].has_next_screen_capture());
    EXPECT_EQ(received[sent + 1].next_screen_capture().update_interval(), 0u);

    // From here each frame asks for the next again; a second ENABLE owes nothing.
    sendFrame(paintedFrame(id, 2, base::Rect::makeWH(kWidth, 8)));
    session_->control(proto::internal::DesktopControl::ENABLE);
    session_->control(proto::internal::DesktopControl::DISABLE);
    const size_t total = agent_.receivedCount() + 2;
    ASSERT_TRUE(agent_.waitForMessages(total));
    received = agent_.received<ServiceToDesktop>();
    EXPECT_TRUE(received[total - 2].has_control());
    EXPECT_TRUE(received[total - 1].has_control());
}

} // namespace
} // namespace host
