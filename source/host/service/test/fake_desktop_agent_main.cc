// A desktop agent for tests: speaks the agent's side of the desktop pipe like the real one, and
// paints the known picture of fake_desktop_frames.h into shared-memory frames instead of
// capturing a screen. Started by the service as the real agent is (the switch "channel_id",
// and "process" when the service has it); a test or benchmark that starts it itself may also
// give:
//   --width=<pixels> --height=<pixels>  the picture's size (640 × 480)
//   --dirty_rows=<rows>                 the rows each frame after the first changes (24)
//   --capture_interval=<ms>             the pause between captures instead of the service's
//   --no_frames                         a desktop that never delivers a picture: screens and
//                                       sound as usual, no frame ever
//
// Like the real agent it starts capturing on the first ENABLE and then captures each time the
// service asks for the next capture; a request while the next capture is already due joins it,
// and frames take turns between two blocks (as a capturer's ring of frames does), so a request
// that comes while a frame is on its way never paints over that frame. It announces two screens:
// kPatternScreenId and kBrokenFramesScreenId, which makes the next frames broken in the ways a
// service must survive. It sends a cursor shape with the first frame, reports the cursor's position
// for each mouse event once a configuration asked for it, answers every drag and input-state event
// with the same event, and sends one audio packet when it starts. A press of kStopSharingUsbKey is
// answered as the desktop's stop of the sharing. It ends when the pipe closes.

#include "base/command_line.h"
#include "base/desktop/shared_memory_frame.h"
#include "base/ipc/ipc_channel.h"
#include "base/ipc/shared_memory_base.h"
#include "base/ipc/shared_memory_factory.h"
#include "base/message_loop/message_loop.h"
#include "base/steady_time.h"
#include "base/strings/string_number_conversions.h"
#include "base/strings/unicode.h"
#include "base/task_runner.h"
#include "base/threading/waitable_timer.h"
#include "host/shared/capture_pacing.h"
#include "host/shared/message_serialization.h"
#include "host/shared/screen_capturer.h"
#include "host/shared/test/fake_desktop_frames.h"
#include "proto/host_agent.pb.h"

#include <algorithm>
#include <chrono>
#include <climits>
#include <cstring>
#include <memory>
#include <optional>

namespace {

constexpr int kExitOk = 0;
constexpr int kExitConnectFailed = 2;
constexpr int kExitUsage = 64;

constexpr int32_t kCursorSize = 16;

struct Options
{
    std::wstring channel_id;
    int32_t width = host::test::kDefaultFrameWidth;
    int32_t height = host::test::kDefaultFrameHeight;
    int32_t dirty_rows = host::test::kDefaultDirtyRows;
    std::optional<std::chrono::milliseconds> capture_interval;
    bool no_frames = false;
};

std::optional<int> intSwitch(const base::CommandLine& command_line, std::wstring_view name)
{
    if (!command_line.hasSwitch(name))
        return std::nullopt;
    int value = 0;
    if (!base::stringToInt(base::utf8FromWide(command_line.switchValue(name)), &value))
        return std::nullopt;
    return value;
}

// The program's one thread runs everything; the runner only takes its quit and the capture
// timer (which checks its thread), so no thread check of its own.
class FakeDesktopAgent final : public base::IpcChannel::Listener,
                               public base::SharedMemoryFactory::Delegate
{
public:
    FakeDesktopAgent(const Options& options, std::shared_ptr<base::TaskRunner> task_runner)
        : options_(options),
          task_runner_(task_runner),
          capture_timer_(base::WaitableTimer::SINGLE_SHOT, std::move(task_runner))
    {}

    ~FakeDesktopAgent() final
    {
        channel_.setListener(nullptr);
        // Releases go nowhere once the pipe is gone.
        for (std::unique_ptr<base::SharedMemoryFrame>& frame : frames_)
            frame.reset();
    }

    bool connect()
    {
        if (!channel_.connect(options_.channel_id))
            return false;
        channel_.setListener(this);
        channel_.resume();
        return true;
    }

private:
    // base::IpcChannel::Listener implementation.
    void onIpcDisconnected() final { task_runner_->postQuit(); }

    void onIpcMessageReceived(const base::ByteArray& buffer) final
    {
        proto::internal::ServiceToDesktop message;
        if (!message.ParseFromArray(buffer.data(), static_cast<int>(buffer.size())))
            return;

        switch (message.message_case())
        {
            case proto::internal::ServiceToDesktop::kControl:
                if (message.control().action() == proto::internal::DesktopControl::ENABLE)
                    start();
                break;
            case proto::internal::ServiceToDesktop::kConfigure:
                send_cursor_position_ = message.configure().cursor_position();
                break;
            case proto::internal::ServiceToDesktop::kSelectSource:
                if (message.select_source().screen().id() == host::test::kBrokenFramesScreenId)
                    broken_frames_left_ = host::test::kBrokenFrameCount;
                break;
            case proto::internal::ServiceToDesktop::kNextScreenCapture:
                captureEnd(
                    std::chrono::milliseconds(message.next_screen_capture().update_interval()));
                break;
            case proto::internal::ServiceToDesktop::kMouseEvent:
                if (send_cursor_position_)
                {
                    proto::internal::DesktopToService reply;
                    reply.mutable_cursor_position()->set_x(message.mouse_event().x());
                    reply.mutable_cursor_position()->set_y(message.mouse_event().y());
                    send(reply);
                }
                break;
            case proto::internal::ServiceToDesktop::kKeyEvent:
                if (message.key_event().usb_keycode() == host::test::kStopSharingUsbKey &&
                    (message.key_event().flags() & proto::KeyEvent::PRESSED))
                {
                    proto::internal::DesktopToService reply;
                    reply.mutable_sharing_stopped()->set_reason(host::test::kStopSharingReason);
                    send(reply);
                }
                break;
            case proto::internal::ServiceToDesktop::kDragEvent:
            {
                proto::internal::DesktopToService reply;
                *reply.mutable_drag_event() = message.drag_event();
                send(reply);
                break;
            }
            case proto::internal::ServiceToDesktop::kInputState:
            {
                proto::internal::DesktopToService reply;
                *reply.mutable_input_state() = message.input_state();
                send(reply);
                break;
            }
            default:
                break;
        }
    }

    // base::SharedMemoryFactory::Delegate implementation.
    void onSharedMemoryCreate(int id) final { sendSharedBuffer(id, true); }
    void onSharedMemoryDestroy(int id) final { sendSharedBuffer(id, false); }

    void start()
    {
        if (started_)
            return;
        started_ = true;

        sendScreenList();

        proto::internal::DesktopToService audio;
        proto::AudioPacket* packet = audio.mutable_audio_packet();
        packet->set_sampling_rate(proto::AudioPacket::SAMPLING_RATE_48000);
        packet->set_bytes_per_sample(proto::AudioPacket::BYTES_PER_SAMPLE_2);
        packet->set_channels(proto::AudioPacket::CHANNELS_STEREO);
        packet->add_data(std::string(480 * 2 * 2, '\0'));
        send(audio);

        if (!options_.no_frames)
            captureBegin();
    }

    void captureBegin()
    {
        capture_scheduled_ = false;
        capture_begin_ = std::chrono::steady_clock::now();

        if (!factory_)
            factory_ = std::make_unique<base::SharedMemoryFactory>(this);
        std::unique_ptr<base::SharedMemoryFrame>& current = frames_[frame_number_ % 2];
        const std::unique_ptr<base::SharedMemoryFrame>& previous = frames_[(frame_number_ + 1) % 2];
        if (!current)
        {
            current = base::SharedMemoryFrame::create(base::Size(options_.width, options_.height),
                                                      base::PixelFormat::ARGB(), factory_.get());
            if (!current)
            {
                task_runner_->postQuit();
                return;
            }
        }
        frame_ = current.get();
        // The block holds the screen as it was two frames ago: the rows the last frame painted
        // in the other block bring it up to date before the change.
        if (previous && !last_painted_.isEmpty())
        {
            copyRows(*previous, host::test::kStampRect);
            copyRows(*previous, last_painted_);
        }
        last_painted_ = base::Rect();

        proto::internal::DesktopToService message;
        proto::internal::DesktopFrame* frame = message.mutable_screen_captured()->mutable_frame();
        frame->set_capturer_type(static_cast<uint32_t>(host::ScreenCapturer::Type::FAKE));
        frame->set_shared_buffer_id(frame_->sharedMemory()->id());
        frame->set_width(options_.width);
        frame->set_height(options_.height);
        frame->set_capture_time(base::steadyMicroseconds());

        if (broken_frames_left_ > 0)
        {
            breakFrame(host::test::kBrokenFrameCount - broken_frames_left_, frame);
            --broken_frames_left_;
        }
        else
        {
            base::Rect rect = host::test::changedRect(frame_number_, options_.width,
                                                      options_.height, options_.dirty_rows);
            paint(rect, frame);
        }

        if (frame_number_ == 0)
        {
            proto::internal::MouseCursor* cursor =
                message.mutable_screen_captured()->mutable_mouse_cursor();
            cursor->set_width(kCursorSize);
            cursor->set_height(kCursorSize);
            cursor->set_hotspot_x(1);
            cursor->set_hotspot_y(2);
            cursor->set_dpi_x(96);
            cursor->set_dpi_y(96);
            cursor->set_data(std::string(kCursorSize * kCursorSize * 4, '\x7f'));
        }

        ++frame_number_;
        send(message);
    }

    // The rows of |rect| from |from| into the block being painted.
    void copyRows(const base::SharedMemoryFrame& from, const base::Rect& rect)
    {
        const size_t stride = static_cast<size_t>(frame_->stride());
        const size_t offset = stride * static_cast<size_t>(rect.top());
        std::memcpy(frame_->frameData() + offset, from.frameData() + offset,
                    stride * static_cast<size_t>(rect.height()));
    }

    // Paints the next frame into |rect| and names the rectangles that changed.
    void paint(const base::Rect& rect, proto::internal::DesktopFrame* frame)
    {
        last_painted_ = rect;
        host::test::paintFrame(frame_, rect, frame_number_, std::chrono::steady_clock::now());
        addDirtyRect(host::test::kStampRect, frame);
        addDirtyRect(rect, frame);
    }

    static void addDirtyRect(const base::Rect& rect, proto::internal::DesktopFrame* frame)
    {
        proto::Rect* dirty_rect = frame->add_dirty_rect();
        dirty_rect->set_x(rect.left());
        dirty_rect->set_y(rect.top());
        dirty_rect->set_width(rect.width());
        dirty_rect->set_height(rect.height());
    }

    // Frame |index| of the broken run.
    void breakFrame(int index, proto::internal::DesktopFrame* frame)
    {
        switch (index)
        {
            case 0:
                // More pixels than the block holds.
                frame->set_width(options_.width * 4);
                frame->set_height(options_.height * 4);
                addDirtyRect(base::Rect::makeWH(options_.width * 4, options_.height * 4), frame);
                break;
            case 1:
                frame->set_width(-options_.width);
                addDirtyRect(base::Rect::makeWH(options_.width, options_.height), frame);
                break;
            case host::test::kHugeDirtyRectFrame:
            {
                // Sound pixels, named by rectangles whose ends overflow 32 bits.
                paint(base::Rect::makeWH(options_.width, options_.height), frame);
                proto::Rect* huge = frame->add_dirty_rect();
                huge->set_x(INT_MAX - 10);
                huge->set_y(0);
                huge->set_width(INT_MAX);
                huge->set_height(INT_MAX);
                huge = frame->add_dirty_rect();
                huge->set_x(INT_MIN);
                huge->set_y(INT_MIN);
                huge->set_width(INT_MAX);
                huge->set_height(INT_MAX);
                break;
            }
            case 3:
            {
                // A block the agent never announced.
                int unknown = 0;
                for (const std::unique_ptr<base::SharedMemoryFrame>& block : frames_)
                {
                    if (block)
                        unknown = std::max(unknown, block->sharedMemory()->id());
                }
                frame->set_shared_buffer_id(unknown + 1);
                break;
            }
            default:
                frame->set_height(0);
                break;
        }
    }

    void captureEnd(std::chrono::milliseconds update_interval)
    {
        // A request while the next capture is due already: that capture answers it.
        if (!started_ || capture_scheduled_ || options_.no_frames)
            return;
        capture_scheduled_ = true;

        const std::chrono::milliseconds interval =
            options_.capture_interval ? *options_.capture_interval : update_interval;
        const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(
            std::chrono::steady_clock::now() - capture_begin_);
        capture_timer_.start(host::nextCaptureDelay(interval, elapsed),
                             [this]() { captureBegin(); });
    }

    void sendScreenList()
    {
        proto::internal::DesktopToService message;
        proto::ScreenList* list = message.mutable_screen_list();
        for (int64_t id : {host::test::kPatternScreenId, host::test::kBrokenFramesScreenId})
        {
            proto::Screen* screen = list->add_screen();
            screen->set_id(id);
            screen->set_title(id == host::test::kPatternScreenId ? "Pattern" : "Broken frames");
            screen->mutable_resolution()->set_width(options_.width);
            screen->mutable_resolution()->set_height(options_.height);
            screen->mutable_dpi()->set_x(96);
            screen->mutable_dpi()->set_y(96);
        }
        list->set_primary_screen(host::test::kPatternScreenId);
        list->set_current_screen(host::test::kPatternScreenId);
        proto::Resolution* resolution = list->add_resolution();
        resolution->set_width(options_.width);
        resolution->set_height(options_.height);
        send(message);
    }

    void sendSharedBuffer(int id, bool create)
    {
        proto::internal::DesktopToService message;
        message.mutable_shared_buffer()->set_type(create ? proto::internal::SharedBuffer::CREATE
                                                         : proto::internal::SharedBuffer::RELEASE);
        message.mutable_shared_buffer()->set_shared_buffer_id(id);
        send(message);
    }

    void send(const proto::internal::DesktopToService& message)
    {
        if (channel_.isConnected())
            channel_.send(host::serializeMessage(message));
    }

    const Options options_;
    std::shared_ptr<base::TaskRunner> task_runner_;
    base::WaitableTimer capture_timer_;
    base::IpcChannel channel_;
    std::unique_ptr<base::SharedMemoryFactory> factory_;
    // The two blocks frames take turns in, and the one being painted.
    std::unique_ptr<base::SharedMemoryFrame> frames_[2];
    base::SharedMemoryFrame* frame_ = nullptr;
    // What the last frame painted, besides the stamp.
    base::Rect last_painted_;
    bool capture_scheduled_ = false;
    std::chrono::steady_clock::time_point capture_begin_;
    uint64_t frame_number_ = 0;
    int broken_frames_left_ = 0;
    bool started_ = false;
    bool send_cursor_position_ = false;
};

} // namespace

int main()
{
    base::CommandLine::init();
    const base::CommandLine& command_line = *base::CommandLine::forCurrentProcess();

    Options options;
    options.channel_id = command_line.switchValue(L"channel_id");
    if (options.channel_id.empty())
        return kExitUsage;
    if (std::optional<int> width = intSwitch(command_line, L"width"))
        options.width = *width;
    if (std::optional<int> height = intSwitch(command_line, L"height"))
        options.height = *height;
    if (std::optional<int> rows = intSwitch(command_line, L"dirty_rows"))
        options.dirty_rows = *rows;
    if (std::optional<int> interval = intSwitch(command_line, L"capture_interval"))
        options.capture_interval = std::chrono::milliseconds(*interval);
    options.no_frames = command_line.hasSwitch(L"no_frames");
    if (options.width <= 0 || options.height <= 0 || options.dirty_rows <= 0)
        return kExitUsage;

    base::MessageLoop loop(base::MessageLoop::TYPE_ASIO);
    FakeDesktopAgent agent(options, loop.taskRunner());
    if (!agent.connect())
        return kExitConnectFailed;
    loop.run();
    return kExitOk;
}
