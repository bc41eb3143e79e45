#include "host/service/desktop_session_ipc.h"

#include "base/desktop/frame.h"
#include "base/desktop/mouse_cursor.h"
#include "base/desktop/shared_memory_frame.h"
#include "base/ipc/shared_memory.h"
#include "base/logging.h"
#include "base/memory/local_shared_ptr.h"
#include "host/shared/message_serialization.h"

#include <algorithm>
#include <cstdint>

namespace host {

namespace {

constexpr int kBytesPerPixel = 4;

// Blocks one agent may have mapped here at a time. A capturer keeps a ring of two or three
// frames per screen and makes the new ones of a resize before the old ones go; sixteen leaves
// room for that. Every mapping takes a slot of the process-wide SIGBUS guard table and a
// descriptor of the service, both shared by the agents of every user, so one agent must not be
// able to take them all.
constexpr size_t kMaxSharedBuffersPerAgent = 16;

// The region of |rect| inside a frame of |width| × |height|, worked out in 64 bits so that no
// sum of the agent's numbers can overflow. Empty when nothing of it lies inside.
base::Rect clippedDirtyRect(const proto::Rect& rect, int32_t width, int32_t height)
{
    const int64_t left = std::max<int64_t>(rect.x(), 0);
    const int64_t top = std::max<int64_t>(rect.y(), 0);
    const int64_t right = std::min<int64_t>(int64_t{rect.x()} + rect.width(), width);
    const int64_t bottom = std::min<int64_t>(int64_t{rect.y()} + rect.height(), height);
    if (left >= right || top >= bottom)
        return base::Rect();
    return base::Rect(static_cast<int32_t>(left), static_cast<int32_t>(top),
                      static_cast<int32_t>(right), static_cast<int32_t>(bottom));
}

// A cursor shape from the agent, or null (logged) when its pixels do not match its size.
std::unique_ptr<base::MouseCursor> cursorFromMessage(const proto::internal::MouseCursor& cursor)
{
    const int64_t expected = int64_t{cursor.width()} * int64_t{cursor.height()} * kBytesPerPixel;
    if (cursor.width() <= 0 || cursor.height() <= 0 ||
        static_cast<int64_t>(cursor.data().size()) != expected)
    {
        LOG(ERROR) << "Invalid mouse cursor from desktop: " << cursor.width() << "x"
                   << cursor.height() << " with " << cursor.data().size() << " bytes";
        return nullptr;
    }

    const uint8_t* data = reinterpret_cast<const uint8_t*>(cursor.data().data());
    return std::make_unique<base::MouseCursor>(
        std::vector<uint8_t>(data, data + cursor.data().size()),
        base::Size(cursor.width(), cursor.height()),
        base::Point(cursor.hotspot_x(), cursor.hotspot_y()),
        base::Point(cursor.dpi_x(), cursor.dpi_y()));
}

} // namespace

// One announced block, mapped read-only. Frames over the block hold shares of the mapping, so a
// frame keeps its pixels mapped after the agent has released the block.
class DesktopSessionIpc::SharedBuffer final : public base::SharedMemoryBase
{
public:
    explicit SharedBuffer(std::unique_ptr<base::SharedMemory> shared_memory)
        : shared_memory_(shared_memory.release())
    {}

    // A second buffer over the same mapping.
    std::unique_ptr<SharedBuffer> share() const
    {
        return std::unique_ptr<SharedBuffer>(new SharedBuffer(shared_memory_));
    }

    // The real size of the block, as the system reports it.
    size_t size() const { return shared_memory_->size(); }

    // False once the agent has shrunk the block under the mapping: from then on it reads as
    // zeros, and no frame over it may be used. Reading the block's last byte brings a shrink to
    // light before anything else reads the pixels.
    bool isWhole() const
    {
        const size_t size = shared_memory_->size();
        if (size > 0)
            static_cast<void>(
                static_cast<const volatile uint8_t*>(shared_memory_->data())[size - 1]);
        return !shared_memory_->hasShrunk();
    }

    // Once the agent has ended: removes the block's name if the agent left it behind.
    bool removeNameOfEndedAgent() { return shared_memory_->removeNameOfEndedCreator(); }

    void* data() final { return shared_memory_->data(); }
    base::win::HANDLE handle() const final { return shared_memory_->handle(); }
    int id() const final { return shared_memory_->id(); }

private:
    explicit SharedBuffer(base::local_shared_ptr<base::SharedMemory> shared_memory)
        : shared_memory_(std::move(shared_memory))
    {}

    base::local_shared_ptr<base::SharedMemory> shared_memory_;
};

DesktopSessionIpc::DesktopSessionIpc(std::unique_ptr<base::IpcChannel> channel, Delegate* delegate)
    : delegate_(delegate),
      channel_(std::move(channel)),
      outgoing_message_(std::make_unique<proto::internal::ServiceToDesktop>()),
      incoming_message_(std::make_unique<proto::internal::DesktopToService>())
{
    LOG(INFO) << "Ctor";
    CHECK(channel_);
    CHECK(delegate_);
    channel_->setListener(this);
}

DesktopSessionIpc::~DesktopSessionIpc()
{
    DCHECK_CALLED_ON_VALID_THREAD(thread_checker_);
    LOG(INFO) << "Dtor";
    channel_->setListener(nullptr);
}

void DesktopSessionIpc::start()
{
    DCHECK_CALLED_ON_VALID_THREAD(thread_checker_);
    LOG(INFO) << "Start IPC desktop session";
    channel_->resume();
    delegate_->onDesktopSessionStarted();
}

void DesktopSessionIpc::stop()
{
    DCHECK_CALLED_ON_VALID_THREAD(thread_checker_);
    LOG(INFO) << "Stop IPC desktop session";
    channel_->disconnect(FROM_HERE);
}

void DesktopSessionIpc::control(proto::internal::DesktopControl::Action action)
{
    DCHECK_CALLED_ON_VALID_THREAD(thread_checker_);
    LOG(INFO) << "Send CONTROL with action: "
              << proto::internal::DesktopControl::Action_Name(action);
    outgoing_message_->mutable_control()->set_action(action);
    sendOutgoingMessage();

    if (action == proto::internal::DesktopControl::DISABLE)
    {
        capture_enabled_ = false;
    }
    else if (action == proto::internal::DesktopControl::ENABLE)
    {
        capture_enabled_ = true;
        if (capture_owed_)
        {
            capture_owed_ = false;
            sendNextScreenCapture(0);
        }
    }
}

void DesktopSessionIpc::configure(const Config& config)
{
    DCHECK_CALLED_ON_VALID_THREAD(thread_checker_);
    LOG(INFO) << "Send CONFIGURE";
    proto::internal::Configure* configure = outgoing_message_->mutable_configure();
    configure->set_disable_font_smoothing(config.disable_font_smoothing);
    configure->set_disable_wallpaper(config.disable_wallpaper);
    configure->set_disable_effects(config.disable_effects);
    configure->set_block_input(config.block_input);
    configure->set_lock_at_disconnect(config.lock_at_disconnect);
    configure->set_clear_clipboard(config.clear_clipboard);
    configure->set_cursor_position(config.cursor_position);
    sendOutgoingMessage();
}

void DesktopSessionIpc::selectScreen(const proto::Screen& screen)
{
    DCHECK_CALLED_ON_VALID_THREAD(thread_checker_);
    LOG(INFO) << "Send SELECT_SCREEN";
    *outgoing_message_->mutable_select_source()->mutable_screen() = screen;
    sendOutgoingMessage();
}

const base::Frame* DesktopSessionIpc::lastFrame()
{
    DCHECK_CALLED_ON_VALID_THREAD(thread_checker_);
    // The last frame's block may have shrunk since it came: the frame is gone then. Every frame
    // kept here was made over one of the announced buffers.
    if (last_frame_ && !static_cast<const SharedBuffer*>(last_frame_->sharedMemory())->isWhole())
    {
        LOG(ERROR) << "The shared buffer " << last_frame_->sharedMemory()->id()
                   << " shrank under its mapping: last frame dropped";
        last_frame_.reset();
    }
    return last_frame_.get();
}

void DesktopSessionIpc::captureScreen()
{
    if (!lastFrame())
    {
        sendNextScreenCapture(0);
        return;
    }

    const base::Size& size = last_frame_->size();
    if (size.width() > 0 && size.height() > 0)
        last_frame_->updatedRegion()->addRect(base::Rect::makeSize(size));

    if (last_screen_list_)
    {
        LOG(INFO) << "Has last screen list";
        delegate_->onScreenListChanged(*last_screen_list_);
    }
    else
    {
        LOG(INFO) << "No last screen list";
    }

    delegate_->onScreenCaptured(last_frame_.get(), last_mouse_cursor_.get());
}

void DesktopSessionIpc::injectKeyEvent(const proto::KeyEvent& event)
{
    DCHECK_CALLED_ON_VALID_THREAD(thread_checker_);
    *outgoing_message_->mutable_key_event() = event;
    sendOutgoingMessage();
}

void DesktopSessionIpc::injectMouseEvent(const proto::MouseEvent& event)
{
    DCHECK_CALLED_ON_VALID_THREAD(thread_checker_);
    *outgoing_message_->mutable_mouse_event() = event;
    sendOutgoingMessage();
}

void DesktopSessionIpc::injectHotkeyEvent(const proto::HotkeyEvent& event)
{
    DCHECK_CALLED_ON_VALID_THREAD(thread_checker_);
    *outgoing_message_->mutable_hotkey_event() = event;
    sendOutgoingMessage();
}

void DesktopSessionIpc::injectDragEvent(const proto::DragEvent& event)
{
    DCHECK_CALLED_ON_VALID_THREAD(thread_checker_);
    *outgoing_message_->mutable_drag_event() = event;
    sendOutgoingMessage();
}

void DesktopSessionIpc::injectInputStateEvent(const proto::InputStateEvent& event)
{
    DCHECK_CALLED_ON_VALID_THREAD(thread_checker_);
    *outgoing_message_->mutable_input_state() = event;
    sendOutgoingMessage();
}

void DesktopSessionIpc::onIpcDisconnected()
{
    DCHECK_CALLED_ON_VALID_THREAD(thread_checker_);
    LOG(INFO) << "Host<=>Desktop IPC channel disconnected";
    // The pipe ends with the agent. An agent that was killed could not remove its blocks' names,
    // and POSIX shared memory outlives its creator: the blocks would hold their memory until the
    // machine restarts.
    for (const auto& [id, buffer] : shared_buffers_)
    {
        // The agent's loss itself is the warning.
        if (buffer->removeNameOfEndedAgent())
            LOG(INFO) << "Removed the shared buffer " << id << " that the agent left behind";
    }
    // Nothing of the agent stays mapped, whether or not the delegate keeps this session: the
    // last frame holds a share of its block.
    last_frame_.reset();
    shared_buffers_.clear();
    // The handler or the delegate may destroy this session here.
    if (!reportEndToHandler())
        delegate_->onDesktopSessionStopped();
}

void DesktopSessionIpc::onIpcMessageReceived(const base::ByteArray& buffer)
{
    DCHECK_CALLED_ON_VALID_THREAD(thread_checker_);
    if (!incoming_message_->ParseFromArray(buffer.data(), static_cast<int>(buffer.size())))
    {
        LOG(ERROR) << "Invalid message from desktop";
        return;
    }

    using Message = proto::internal::DesktopToService;
    switch (incoming_message_->message_case())
    {
        case Message::kScreenList:
            last_screen_list_.reset(incoming_message_->release_screen_list());
            delegate_->onScreenListChanged(*last_screen_list_);
            break;

        case Message::kSharedBuffer:
        {
            const proto::internal::SharedBuffer& shared_buffer = incoming_message_->shared_buffer();
            switch (shared_buffer.type())
            {
                case proto::internal::SharedBuffer::CREATE:
                    onCreateSharedBuffer(shared_buffer.shared_buffer_id());
                    break;
                case proto::internal::SharedBuffer::RELEASE:
                    onReleaseSharedBuffer(shared_buffer.shared_buffer_id());
                    break;
                default:
                    break;
            }
            break;
        }

        case Message::kScreenCaptured:
            onScreenCaptured(incoming_message_->screen_captured());
            break;

        case Message::kAudioPacket:
            delegate_->onAudioCaptured(incoming_message_->audio_packet());
            break;

        case Message::kCursorPosition:
            delegate_->onCursorPositionChanged(incoming_message_->cursor_position());
            break;

        case Message::kInputState:
            delegate_->onInputStateEvent(incoming_message_->input_state());
            break;

        case Message::kDragEvent:
            delegate_->onDragEvent(incoming_message_->drag_event());
            break;

        case Message::kSharingStopped:
            delegate_->onSharingStopped(incoming_message_->sharing_stopped().reason());
            break;

        default:
            LOG(ERROR) << "Unhandled message from desktop";
            break;
    }
}

void DesktopSessionIpc::onCreateSharedBuffer(int id)
{
    LOG(INFO) << "Shared memory created: " << id;

    if (shared_buffers_.contains(id))
    {
        // A second announcement of a block already mapped keeps the first mapping.
        return;
    }
    if (shared_buffers_.size() >= kMaxSharedBuffersPerAgent)
    {
        LOG(ERROR) << "The shared buffer " << id << " refused: the agent already has "
                   << shared_buffers_.size() << " mapped";
        return;
    }

    // The agent runs as the session's user: the block must be that user's, not anybody's, and
    // no larger than a frame can be. The open never waits, whatever the user left at the name.
    std::unique_ptr<base::SharedMemory> shared_memory = base::SharedMemory::open(
        id, channel_->peerUserId(), static_cast<size_t>(base::Frame::kMaxBufferSize), {});
    if (!shared_memory)
    {
        LOG(ERROR) << "Failed to create the shared buffer " << id;
        return;
    }

    shared_buffers_.emplace(id, std::make_unique<SharedBuffer>(std::move(shared_memory)));
}

void DesktopSessionIpc::onReleaseSharedBuffer(int id)
{
    LOG(INFO) << "Shared memory destroyed: " << id;
    shared_buffers_.erase(id);

    if (shared_buffers_.empty())
    {
        LOG(INFO) << "Reset last frame";
        last_frame_.reset();
    }
}

void DesktopSessionIpc::onScreenCaptured(const proto::internal::ScreenCaptured& screen_captured)
{
    const base::Frame* frame = nullptr;
    const base::MouseCursor* mouse_cursor = nullptr;

    if (screen_captured.has_frame())
    {
        std::unique_ptr<base::Frame> new_frame = frameFromMessage(screen_captured.frame());
        if (new_frame)
        {
            last_frame_ = std::move(new_frame);
            frame = last_frame_.get();
        }
    }

    if (screen_captured.has_mouse_cursor())
    {
        std::unique_ptr<base::MouseCursor> cursor =
            cursorFromMessage(screen_captured.mouse_cursor());
        if (cursor)
        {
            last_mouse_cursor_ = std::move(cursor);
            mouse_cursor = last_mouse_cursor_.get();
        }
    }

    delegate_->onScreenCaptured(frame, mouse_cursor);

    // Whatever came of this frame, the agent waits for the word to capture the next one.
    if (!capture_enabled_)
    {
        capture_owed_ = true;
        return;
    }
    sendNextScreenCapture(kCaptureInterval);
}

std::unique_ptr<base::Frame> DesktopSessionIpc::frameFromMessage(
    const proto::internal::DesktopFrame& frame)
{
    auto found = shared_buffers_.find(frame.shared_buffer_id());
    if (found == shared_buffers_.end())
    {
        LOG(ERROR) << "Failed to find the shared buffer " << frame.shared_buffer_id();
        return nullptr;
    }

    const int32_t width = frame.width();
    const int32_t height = frame.height();
    if (width <= 0 || height <= 0)
    {
        LOG(ERROR) << "Invalid frame size from desktop: " << width << "x" << height;
        return nullptr;
    }

    // Checks the size against the frame limits and the pixels against the block.
    const SharedBuffer& buffer = *found->second;
    if (!buffer.isWhole())
    {
        LOG(ERROR) << "The shared buffer " << frame.shared_buffer_id()
                   << " shrank under its mapping: frame dropped";
        return nullptr;
    }
    std::unique_ptr<base::SharedMemoryFrame> result = base::SharedMemoryFrame::attach(
        base::Size(width, height), base::PixelFormat::ARGB(), buffer.share(), buffer.size());
    if (!result)
        return nullptr;

    result->setCapturerType(static_cast<int32_t>(frame.capturer_type()));
    result->setCaptureTime(frame.capture_time());

    base::Region* region = result->updatedRegion();
    for (const proto::Rect& dirty_rect : frame.dirty_rect())
        region->addRect(clippedDirtyRect(dirty_rect, width, height));

    return result;
}

void DesktopSessionIpc::sendNextScreenCapture(uint32_t update_interval)
{
    outgoing_message_->mutable_next_screen_capture()->set_update_interval(update_interval);
    sendOutgoingMessage();
}

void DesktopSessionIpc::sendOutgoingMessage()
{
    channel_->send(serializeMessage(*outgoing_message_));
}

} // namespace host
