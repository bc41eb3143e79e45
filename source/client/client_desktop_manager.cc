#include "client/client_desktop_manager.h"

#include "base/audio/audio_decoder.h"
#include "base/audio/audio_player.h"
#include "base/codec/cursor_decoder.h"
#include "base/codec/video_codecs.h"
#include "base/codec/webm_file_writer.h"
#include "base/desktop/mouse_cursor.h"
#include "base/desktop/frame_simple.h"
#include "base/desktop/pixel_format.h"
#include "base/desktop/shared_memory_frame.h"
#include "base/ipc/shared_memory_base.h"
#include "base/logging.h"
#include "base/steady_time.h"
#include "base/threading/waitable_timer.h"
#include "base/uuid.h"
#include "client/client_data_transfer.h"
#include "proto/desktop_extension_names.h"

#include <algorithm>
#include <cstring>
#include <limits>

namespace client {

namespace {

// What the viewer can do, whatever the application says: clipboard, drag-and-drop and the file
// manager.
constexpr uint32_t kViewerCapabilities = proto::DESKTOP_CAPABILITIES_CLIPBOARD |
                                         proto::DESKTOP_CAPABILITIES_DRAGDROP |
                                         proto::DESKTOP_CAPABILITIES_FILE_MANAGER;

// Frame and screen sizes the session accepts from the host, in each direction.
constexpr int32_t kMinFrameSide = 1;
constexpr int32_t kMaxFrameSide = 65534;

// Frame areas the session takes from a host. Each new frame size costs a shared-memory block
// of about four bytes a pixel, and the host picks the size. The largest desktops in use, several
// 8K screens side by side, stay under 100 million pixels; 2^27 pixels (a block of 512 MiB) is
// room for them, and refuses a host that would have the viewer hold gigabytes for one picture.
constexpr int64_t kMaxFramePixels = int64_t{1} << 27;

constexpr std::chrono::milliseconds kRecordingInterval{60};

bool isValidSize(int32_t width, int32_t height)
{
    return width >= kMinFrameSide && width <= kMaxFrameSide && height >= kMinFrameSide &&
           height <= kMaxFrameSide;
}

// A per-second rate cut to 32 bits, saturating instead of wrapping.
int32_t rate(double amount, uint64_t seconds)
{
    if (seconds == 0)
        return 0;
    const double value = amount / static_cast<double>(seconds);
    if (!(value > 0))
        return 0;
    if (value >= static_cast<double>(std::numeric_limits<int32_t>::max()))
        return std::numeric_limits<int32_t>::max();
    return static_cast<int32_t>(value);
}

} // namespace

ClientDesktopManager::ClientDesktopManager(std::shared_ptr<base::TaskRunner> task_runner,
                                           std::shared_ptr<base::IpcChannelProxy> ipc_channel_proxy,
                                           proto::internal::ClientSessionToApp* outgoing_message,
                                           DesktopClipboardFactory clipboard_factory)
    : Client(proto::SESSION_TYPE_DESKTOP_MANAGE, std::move(task_runner),
             std::move(ipc_channel_proxy), outgoing_message),
      clipboard_factory_(std::move(clipboard_factory)),
      incoming_message_(std::make_unique<proto::HostToClient>()),
      outgoing_message_(std::make_unique<proto::ClientToHost>()),
      shared_memory_factory_(std::make_unique<base::SharedMemoryFactory>(this))
{
    video_reports_ = std::make_unique<VideoReceivedReports>(
        taskRunner(), [this](const proto::DesktopExtension& report) {
            outgoing_message_->Clear();
            *outgoing_message_->mutable_extension() = report;
            sendMessage(*outgoing_message_);
        });
    LOG(INFO) << "Ctor";
}

ClientDesktopManager::~ClientDesktopManager()
{
    DCHECK_CALLED_ON_VALID_THREAD(thread_checker_);
    LOG(INFO) << "Dtor";

    // The factory goes first, so the last frame's block is freed without a RELEASE: the
    // application learns of the end from the session's own end.
    shared_memory_factory_.reset();
    frame_.reset();
    recorder_.reset();
    recording_timer_.reset();
    video_reports_.reset();
    clipboard_monitor_.reset();
    audio_player_.reset();
    audio_decoder_.reset();
    cursor_decoder_.reset();
    video_decoder_.reset();
    data_transfer_.reset();
    outgoing_message_.reset();
    incoming_message_.reset();
}

void ClientDesktopManager::sendFileManagerRequest(const std::string& connection_id)
{
    DCHECK_CALLED_ON_VALID_THREAD(thread_checker_);
    LOG(INFO) << "Sending file manager request to host";

    if (host_capabilities_ & proto::DESKTOP_CAPABILITIES_FILE_MANAGER)
    {
        proto::FileManagerRequest request;
        request.set_connection_id(connection_id);
        sendExtension(proto::kFileTransferExtension, request);
        return;
    }

    // Hosts that do not announce the file manager take the older form.
    outgoing_message_->Clear();
    outgoing_message_->mutable_file_manager_request()->set_connection_id(connection_id);
    sendMessage(*outgoing_message_);
}

void ClientDesktopManager::processIpcMsg(const google::protobuf::MessageLite& message)
{
    DCHECK_CALLED_ON_VALID_THREAD(thread_checker_);
    const auto& order = static_cast<const proto::internal::WindowToDesktopManager&>(message);
    using Order = proto::internal::WindowToDesktopManager;

    switch (order.payload_case())
    {
        case Order::kMouseEvent:
            outgoing_message_->Clear();
            outgoing_message_->mutable_mouse_event()->CopyFrom(order.mouse_event());
            sendMessage(*outgoing_message_);
            return;

        case Order::kKeyEvent:
            outgoing_message_->Clear();
            outgoing_message_->mutable_key_event()->CopyFrom(order.key_event());
            sendMessage(*outgoing_message_);
            return;

        case Order::kInputState:
            outgoing_message_->Clear();
            outgoing_message_->mutable_input_state()->CopyFrom(order.input_state());
            sendMessage(*outgoing_message_);
            return;

        case Order::kConfig:
            onDesktopConfig(order.config());
            return;

        case Order::kSelectScreen:
            onCurrentScreen(order.select_screen());
            return;

        case Order::kPowerControl:
            sendExtension(proto::kPowerControlExtension, order.power_control());
            return;

        case Order::kHotkeyEvent:
            outgoing_message_->Clear();
            outgoing_message_->mutable_hotkey_event()->CopyFrom(order.hotkey_event());
            sendMessage(*outgoing_message_);
            return;

        case Order::kVideoRecording:
            onVideoRecording(order.video_recording());
            return;

        case Order::kDragboard:
            if (data_transfer_ && data_transfer_->dragboard())
            {
                std::vector<std::string> files;
                files.reserve(static_cast<size_t>(order.dragboard().file_size()));
                for (const auto& file : order.dragboard().file())
                    files.push_back(file.filename());
                data_transfer_->dragboard()->setFiles(std::move(files));
            }
            return;

        case Order::kDragAction:
            if (data_transfer_)
                data_transfer_->sendDragAction(order.drag_action());
            return;

        default:
            LOG(WARNING) << "Unhandled IPC message from the App";
            return;
    }
}

void ClientDesktopManager::collectStatistics(proto::internal::SessionStatistics* statistics)
{
    DCHECK_CALLED_ON_VALID_THREAD(thread_checker_);
    const bool accepted = startTime() != TimePoint{};
    setDesktopStatistics(accepted, accepted ? stopTime() - startTime() : std::chrono::nanoseconds(),
                         decoded_frames_, bytesReceived(), bytesSent(), statistics);
}

void ClientDesktopManager::onClipboardEvent(const proto::TextOnlyClipboardEvent& event)
{
    DCHECK_CALLED_ON_VALID_THREAD(thread_checker_);
    if (!clipboard_enabled_)
        return;

    outgoing_message_->Clear();
    outgoing_message_->mutable_clipboard_event()->CopyFrom(event);
    sendMessage(*outgoing_message_);
}

void ClientDesktopManager::onSharedMemoryCreate(int id)
{
    DCHECK_CALLED_ON_VALID_THREAD(thread_checker_);
    LOG(INFO) << "Shared memory created: " << id;
    proto::internal::SharedVideoBuffer* buffer = windowMessage()->mutable_shared_video_buffer();
    buffer->set_type(proto::internal::SharedVideoBuffer::CREATE);
    buffer->set_shared_buffer_id(id);
    sendWindowMessage();
}

void ClientDesktopManager::onSharedMemoryDestroy(int id)
{
    DCHECK_CALLED_ON_VALID_THREAD(thread_checker_);
    LOG(INFO) << "Shared memory destroyed: " << id;
    proto::internal::SharedVideoBuffer* buffer = windowMessage()->mutable_shared_video_buffer();
    buffer->set_type(proto::internal::SharedVideoBuffer::RELEASE);
    buffer->set_shared_buffer_id(id);
    sendWindowMessage();
}

void ClientDesktopManager::onSessionStarted()
{
    DCHECK_CALLED_ON_VALID_THREAD(thread_checker_);
    LOG(INFO) << "Desktop session started";
    // The channel stays paused until the application's next display configuration.
    // The sound device opens with the first audio packet, not here: opening it (the sound
    // server's connection, the render thread) takes milliseconds, and this runs in the same turn
    // of the loop as the RESPONSE_OK report, which goes to the application only once the turn
    // ends. A session that gets no sound never opens the device.
    audio_player_.reset();
    audio_player_wanted_ = true;
}

void ClientDesktopManager::onMessageReceived(const base::ByteArray& buffer)
{
    DCHECK_CALLED_ON_VALID_THREAD(thread_checker_);
    // A frame's first stamp on this side: the channel hands each message over as it has read it.
    const int64_t received = base::steadyMicroseconds();
    if (!incoming_message_->ParseFromArray(buffer.data(), static_cast<int>(buffer.size())))
    {
        LOG(ERROR) << "Invalid message from host";
        return;
    }

    const proto::HostToClient& message = *incoming_message_;

    // A video packet may come with a cursor shape, and both are handled; every other member is
    // handled alone, in this order.
    if (message.has_video_packet())
    {
        readVideoPacket(message.video_packet(), received);
    }
    else if (!message.has_cursor_shape())
    {
        if (message.has_audio_packet())
            readAudioPacket(message.audio_packet());
        else if (message.has_cursor_position())
            readCursorPosition(message.cursor_position());
        else if (message.has_clipboard_event())
            readClipboardEvent(message.clipboard_event());
        else if (message.has_input_state())
        {
            windowMessage()->mutable_input_state()->CopyFrom(message.input_state());
            sendWindowMessage();
        }
        else if (message.has_config_request())
            readConfigRequest(message.config_request());
        else if (message.has_extension())
            readExtension(message.extension());
        else
            LOG(WARNING) << "Unhandled message from host";
        return;
    }

    if (message.has_cursor_shape())
        readCursorShape(message.cursor_shape());
}

void ClientDesktopManager::onDesktopConfig(const proto::DesktopConfig& config)
{
    LOG(INFO) << "setDesktopConfig called";

    config_.CopyFrom(config);
    config_.set_capabilities(kViewerCapabilities);

    // The host is read from the first configuration after the relay accepted on.
    if (channel())
        channel()->resume();

    if (!(config_.flags() & proto::DesktopConfig::ENABLE_CURSOR_SHAPE))
    {
        LOG(INFO) << "Cursor shape disabled";
        cursor_decoder_.reset();
    }

    clipboard_enabled_ = (config_.flags() & proto::DesktopConfig::ENABLE_CLIPBOARD) != 0;

    LOG(INFO) << "Send new config to host";
    outgoing_message_->Clear();
    outgoing_message_->mutable_config()->CopyFrom(config_);
    sendMessage(*outgoing_message_);

    // Right behind the first configuration the host reads, which starts its frames: the host
    // reads it before the first frame is captured.
    if (channel() && !video_reports_announced_)
    {
        video_reports_announced_ = true;
        video_reports_->announce();
    }
}

void ClientDesktopManager::onCurrentScreen(const proto::Screen& screen)
{
    LOG(INFO) << "Current screen changed: " << screen.id();
    sendExtension(proto::kSelectScreenExtension, screen);
}

void ClientDesktopManager::onVideoRecording(const proto::VideoRecording& video_recording)
{
    switch (video_recording.action())
    {
        case proto::VideoRecording::ACTION_UNKNOWN:
            LOG(ERROR) << "Video recording action is unknown";
            return;

        case proto::VideoRecording::ACTION_STARTED:
        {
            if (video_recording.path().empty())
            {
                LOG(ERROR) << "Video recording path is not set";
                return;
            }

            // A new start closes the earlier recording first.
            recorder_.reset();
            recorder_ = std::make_unique<base::WebmFileWriter>(video_recording.path());

            recording_timer_ =
                std::make_unique<base::WaitableTimer>(base::WaitableTimer::REPEATED, taskRunner());
            recording_timer_->start(kRecordingInterval, [this]() {
                if (recorder_ && frame_)
                    recorder_->addFrame(*frame_);
            });
            break;
        }

        default:
            recording_timer_.reset();
            recorder_.reset();
            break;
    }

    sendExtension(proto::kVideoRecordingExtension, video_recording);
}

void ClientDesktopManager::readVideoPacket(const proto::VideoPacket& packet, int64_t received)
{
    if (packet.encoding() != video_encoding_)
    {
        // The old decoder goes first, so that two codecs never hold their pictures at once.
        video_decoder_.reset();
        video_decoder_ = base::createVideoDecoder(packet.encoding());
        video_encoding_ = packet.encoding();
        LOG(INFO) << "Video encoding changed to: " << video_encoding_;
    }

    if (!video_decoder_)
    {
        LOG(ERROR) << "Video decoder not initialized";
        return;
    }

    if (packet.has_format())
    {
        const proto::VideoPacketFormat& format = packet.format();
        const base::Size frame_size(format.screen_rect().width(), format.screen_rect().height());
        if (!isValidSize(frame_size.width(), frame_size.height()))
        {
            LOG(ERROR) << "Wrong video frame size";
            return;
        }

        const base::Size screen_size =
            format.has_video_size()
                ? base::Size(format.video_size().width(), format.video_size().height())
                : frame_size;
        if (!isValidSize(screen_size.width(), screen_size.height()))
        {
            LOG(ERROR) << "Wrong screen size";
            return;
        }

        LOG(INFO) << "New video size: " << frame_size.width() << "x" << frame_size.height();
        LOG(INFO) << "New screen size: " << screen_size.width() << "x" << screen_size.height();

        if (int64_t{frame_size.width()} * frame_size.height() > kMaxFramePixels)
        {
            LOG(ERROR) << "Video frame size refused: " << frame_size.width() << "x"
                       << frame_size.height() << " is more than " << kMaxFramePixels << " pixels";
            sendFrameError(proto::internal::VideoFrameError::REASON_SIZE_REFUSED, frame_size);
            return;
        }

        // A new size starts afresh: a picture kept for an earlier size that never got its block
        // is of no use now.
        unshown_picture_.reset();
        if (!showInNewBlock(frame_size, nullptr))
        {
            // The first letter is the Cyrillic capital Es (U+0421), as the application expects.
            LOG(WARNING) << "\xD0\xA1"
                            "annot create a new Frame";
            sendFrameError(proto::internal::VideoFrameError::REASON_NO_MEMORY, frame_size);

            // The decoder paints a picture of the new size in memory of this process meanwhile,
            // so that the block made later shows the screen as it is, without a key frame of the
            // host's.
            unshown_picture_ = base::FrameSimple::create(frame_size, base::PixelFormat::ARGB());
            if (!unshown_picture_)
            {
                // Nothing can take the frames of the new size, and the old block is of another.
                LOG(ERROR) << "No memory for a picture of " << frame_size.width() << "x"
                           << frame_size.height() << "; frames wait for the host's next size";
                frame_.reset();
                return;
            }
        }
    }
    else if (unshown_picture_)
    {
        // Each frame tries again for the block that the new size could not have, so that the
        // pictures come back once the system has room again.
        if (showInNewBlock(unshown_picture_->size(), unshown_picture_.get()))
        {
            LOG(INFO) << "The frame block was made at last";
            unshown_picture_.reset();
        }
    }

    base::Frame* target = unshown_picture_ ? unshown_picture_.get() : frame_.get();
    if (!target)
    {
        LOG(ERROR) << "The desktop frame is not initialized";
        return;
    }

    const bool decoded_ok = video_decoder_->decode(packet, target);
    // Taken off the link either way: what the host measures is what is on its way.
    video_reports_->onPacket(packet);
    if (!decoded_ok)
    {
        LOG(ERROR) << "The video packet could not be decoded";
        return;
    }

    // The application sees only what is in its block.
    if (unshown_picture_)
        return;

    ++decoded_frames_;
    const int64_t decoded = base::steadyMicroseconds();
    proto::internal::VideoBufferUpdated* updated = windowMessage()->mutable_video_buffer_updated();
    if (packet.has_times())
        *updated->mutable_host_times() = packet.times();
    updated->set_received(received);
    updated->set_decoded(decoded);
    sendWindowMessage();

    // The host's stages only as differences of its own times: its clock is not this one.
    const proto::FrameTimes& times = packet.times();
    LOG(INFO) << "Frame: capture->encode " << base::durationText(times.captured(), times.encoded())
              << " ms, encode->queue " << base::durationText(times.encoded(), times.queued())
              << " ms, queue->send " << base::durationText(times.queued(), times.sent())
              << " ms at the host; receive->decode " << base::durationText(received, decoded)
              << " ms, decode->shown " << base::durationText(decoded, base::steadyMicroseconds())
              << " ms";
}

bool ClientDesktopManager::showInNewBlock(const base::Size& size, const base::Frame* picture)
{
    // The factory announces the new block before create() returns. The block's memory is
    // reserved as it is made, so a size the system cannot hold fails here, not at a write.
    std::unique_ptr<base::SharedMemoryFrame> frame = base::SharedMemoryFrame::create(
        size, base::PixelFormat::ARGB(), shared_memory_factory_.get());
    if (!frame)
        return false;

    if (picture)
    {
        const size_t row_bytes = static_cast<size_t>(size.width()) *
                                 static_cast<size_t>(picture->format().bytesPerPixel());
        for (int32_t y = 0; y < size.height(); ++y)
        {
            std::memcpy(frame->frameDataAtPos(base::Point(0, y)),
                        picture->frameDataAtPos(base::Point(0, y)), row_bytes);
        }
    }

    proto::internal::SharedVideoFrame* shared_frame = windowMessage()->mutable_shared_video_frame();
    shared_frame->set_shared_buffer_id(frame->sharedMemory()->id());
    shared_frame->set_width(size.width());
    shared_frame->set_height(size.height());
    shared_frame->set_stride(frame->stride());
    sendWindowMessage();

    // The old block goes now, and the application hears of its release.
    frame_ = std::move(frame);
    return true;
}

void ClientDesktopManager::readAudioPacket(const proto::AudioPacket& packet)
{
    // The recording keeps the sound as the host encoded it.
    if (recorder_)
        recorder_->addAudioPacket(packet);

    // One try per session: a device that cannot be opened leaves the session silent.
    if (audio_player_wanted_)
    {
        audio_player_wanted_ = false;
        audio_player_ = base::AudioPlayer::create();
    }
    if (!audio_player_)
        return;

    if (packet.encoding() != audio_encoding_)
    {
        audio_decoder_ = base::AudioDecoder::create(packet.encoding());
        audio_encoding_ = packet.encoding();
        LOG(INFO) << "Audio encoding changed to: " << audio_encoding_;
    }

    if (!audio_decoder_)
        return;

    std::unique_ptr<proto::AudioPacket> decoded = audio_decoder_->decode(packet);
    if (decoded)
        audio_player_->addPacket(std::move(decoded));
}

void ClientDesktopManager::readCursorShape(const proto::CursorShape& cursor_shape)
{
    if (!(config_.flags() & proto::DesktopConfig::ENABLE_CURSOR_SHAPE))
    {
        LOG(WARNING) << "Cursor shape received not disabled in client";
        return;
    }

    if (!cursor_decoder_)
    {
        LOG(INFO) << "Cursor decoder initialization";
        cursor_decoder_ = std::make_unique<base::CursorDecoder>();
    }

    base::local_shared_ptr<base::MouseCursor> cursor = cursor_decoder_->decode(cursor_shape);
    if (!cursor)
        return;

    proto::CursorShape* shape = windowMessage()->mutable_cursor_shape();
    shape->CopyFrom(cursor_shape);
    shape->set_data(cursor->constImage().data(), cursor->constImage().size());
    sendWindowMessage();
}

void ClientDesktopManager::readCursorPosition(const proto::CursorPosition& cursor_position)
{
    if (!(config_.flags() & proto::DesktopConfig::CURSOR_POSITION))
    {
        LOG(WARNING) << "Cursor position received not disabled in client";
        return;
    }

    windowMessage()->mutable_cursor_position()->CopyFrom(cursor_position);
    sendWindowMessage();
}

void ClientDesktopManager::readClipboardEvent(const proto::TextOnlyClipboardEvent& event)
{
    if (!clipboard_enabled_)
        return;

    if (!clipboard_monitor_)
    {
        LOG(WARNING) << "Clipboard monitor is not initialized";
        return;
    }

    clipboard_monitor_->injectClipboardEvent(event);
}

void ClientDesktopManager::readConfigRequest(const proto::DesktopConfigRequest& config_request)
{
    LOG(INFO) << "Config request received";

    // The application answers with its next configuration.
    windowMessage()->mutable_config_request()->CopyFrom(config_request);
    sendWindowMessage();

    host_capabilities_ = config_request.capabilities();

    if (host_capabilities_ &
        (proto::DESKTOP_CAPABILITIES_CLIPBOARD | proto::DESKTOP_CAPABILITIES_DRAGDROP))
    {
        // The clipboard and drag-and-drop run on a connection of their own, which the host
        // learns of here first.
        const std::string connection_id = base::Uuid::fromString(base::Uuid::generate().toString());

        proto::DataTransferRequest request;
        request.set_connection_id(connection_id);
        sendExtension(proto::kDataTransferExtension, request);

        data_transfer_.reset();
        // The application did not ask for it and hears nothing of it: it knows no session of
        // this type. Its losses are logged.
        data_transfer_ =
            std::make_unique<ClientDataTransfer>(taskRunner(), ipcChannelProxy(), nullptr, []() {});

        proto::ConnectionOffer offer = this->offer();
        offer.set_session_type(proto::SESSION_TYPE_DATA_TRANSFER);
        offer.mutable_request()->set_channel_kind(proto::Request::FILES);
        offer.mutable_request()->set_connection_id(connection_id);
        data_transfer_->start(offer);
        return;
    }

    clipboard_monitor_.reset();
    clipboard_monitor_ = clipboard_factory_ ? clipboard_factory_() : nullptr;
    if (!clipboard_monitor_)
    {
        LOG(WARNING) << "The local clipboard is not available";
        return;
    }
    clipboard_monitor_->start(taskRunner(), this);
}

void ClientDesktopManager::readExtension(const proto::DesktopExtension& extension)
{
    if (extension.name() == proto::kTaskManagerExtension)
        return;

    if (extension.name() == proto::kSelectScreenExtension)
    {
        proto::ScreenList* screen_list = windowMessage()->mutable_screen_list();
        if (!screen_list->ParseFromString(extension.data()))
        {
            LOG(ERROR) << "Unable to parse select screen extension data";
            return;
        }

        LOG(INFO) << "Screen list received";
        LOG(INFO) << "Primary screen: " << screen_list->primary_screen();
        LOG(INFO) << "Current screen: " << screen_list->current_screen();
        for (int i = 0; i < screen_list->screen_size(); ++i)
        {
            const proto::Screen& screen = screen_list->screen(i);
            LOG(INFO) << "Screen #" << i << ": id=" << screen.id() << ", title=" << screen.title();
        }
        sendWindowMessage();
        return;
    }

    LOG(WARNING) << "Unknown extension: " << extension.name();
}

void ClientDesktopManager::sendExtension(const std::string& name,
                                         const google::protobuf::MessageLite& data)
{
    outgoing_message_->Clear();
    proto::DesktopExtension* extension = outgoing_message_->mutable_extension();
    extension->set_name(name);
    data.SerializeToString(extension->mutable_data());
    sendMessage(*outgoing_message_);
}

void ClientDesktopManager::sendFrameError(proto::internal::VideoFrameError::Reason reason,
                                          const base::Size& size)
{
    proto::internal::VideoFrameError* error = windowMessage()->mutable_video_frame_error();
    error->set_reason(reason);
    error->set_width(size.width());
    error->set_height(size.height());
    sendWindowMessage();
}

proto::internal::DesktopManagerToWindow* ClientDesktopManager::windowMessage()
{
    proto::internal::DesktopManagerToWindow* message =
        outgoingMessage()->mutable_desktop_manager_to_window();
    message->Clear();
    return message;
}

void ClientDesktopManager::sendWindowMessage()
{
    sendIpcMessage(*outgoingMessage());
}

void setDesktopStatistics(bool accepted, std::chrono::nanoseconds duration, int64_t decoded_frames,
                          uint64_t bytes_received, uint64_t bytes_sent,
                          proto::internal::SessionStatistics* statistics)
{
    const uint64_t seconds =
        (accepted && duration.count() > 0)
            ? static_cast<uint64_t>(
                  std::chrono::duration_cast<std::chrono::seconds>(duration).count())
            : 0;

    statistics->set_frame_rate(
        rate(static_cast<double>(std::max<int64_t>(decoded_frames, 0)), seconds));
    statistics->set_color_depth(32);
    statistics->set_receive_rate(
        static_cast<uint64_t>(rate(static_cast<double>(bytes_received), seconds)));
    statistics->set_send_rate(
        static_cast<uint64_t>(rate(static_cast<double>(bytes_sent), seconds)));
    statistics->set_bytes_received(bytes_received);
    statistics->set_bytes_sent(bytes_sent);
    statistics->set_duration(seconds);
}

} // namespace client
