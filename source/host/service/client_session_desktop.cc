/*
 * Serves one desktop viewer: encodes the shared frames, cursor shapes and audio for it, and passes
 * its input and requests on to the desktop and clipboard proxies. Both proxies must be set before
 * the start, which sends a configuration request. The viewer's answer creates the encoders and the
 * scaler; until then frames, audio and mouse events are dropped. Frames pass through flow control,
 * which collects the changed regions while the viewer lags and calls back when it has caught up.
 * Outgoing messages are built in one reused object, cleared before each is filled.
 */
#include "host/service/client_session_desktop.h"

#include "base/audio/audio_encoder_opus.h"
#include "base/codec/cursor_encoder.h"
#include "base/codec/scale_reducer.h"
#include "base/codec/video_codecs.h"
#include "base/desktop/frame.h"
#include "base/desktop/mouse_cursor.h"
#include "base/logging.h"
#include "base/net/connection_id.h"
#include "base/steady_time.h"
#include "host/service/client_session_data_transfer.h"
#include "host/service/clipboard_session_proxy.h"
#include "host/service/desktop_cursor_ipc.h"
#include "host/service/desktop_session_proxy.h"
#include "host/service/session_process_util.h"
#include "host/shared/capture_pacing.h"
#include "host/shared/message_serialization.h"
#include "host/shared/screen_capturer.h"
#include "host/task_manager/power_orders.h"
#include "proto/task_manager.pb.h"

#include <algorithm>
#include <chrono>
#include <limits>

namespace host {

namespace {

// Gives the words for the refusal line in the log. The switch has no default label, so a compiler
// that warns of unhandled enumerators points to a newly added order; the final return serves
// values outside the enum.
const char* orderName(ClientSessionDesktop::Order order)
{
    using Order = ClientSessionDesktop::Order;
    switch (order)
    {
        case Order::KEYBOARD:
            return "keyboard input";
        case Order::MOUSE:
            return "mouse input";
        case Order::HOTKEY:
            return "hotkeys";
        case Order::CLIPBOARD:
            return "clipboard";
        case Order::DRAG_AND_DROP:
            return "drag and drop";
        case Order::POWER:
            return "power control";
        case Order::TASK_MANAGER:
            return "task manager";
        case Order::FILE_TRANSFER:
            return "file transfer";
        case Order::DATA_TRANSFER:
            return "data transfer";
        case Order::RESOLUTION:
            return "resolution change";
    }
    return "?";
}

// A frame's pixels, size, position and capturer under a changed region of this viewer's own:
// the frame itself is shared by every viewer. The pixels stay the frame's, which outlives it.
class FrameView final : public base::Frame
{
public:
    explicit FrameView(const base::Frame& frame)
        : base::Frame(frame.size(), frame.format(), frame.frameData(), frame.sharedMemory(),
                      frame.stride())
    {
        copyFrameInfoFrom(frame);
    }
};

// Where the send time of the frame times lies in |bytes|, a serialized HostToClient whose video
// packet carries them, or NetworkChannel::kNoSendTime when it cannot be found there; the send time
// then stays |placeholder|, the value written for it. Fields are written in the order of their
// numbers: the packet comes first, the times are its last field and the send time theirs, so the
// eight bytes of its value end the packet. The tag before them and the placeholder in them are
// checked, so another layout is never written into.
size_t sendTimeOffset(const base::ByteArray& bytes, int64_t placeholder)
{
    // HostToClient.video_packet (field 1, length-delimited) and FrameTimes.sent (field 4, 64-bit).
    constexpr uint8_t kPacketTag = (1 << 3) | 2;
    // A tag is the field number shifted left by three bits with the wire type in the low three:
    // this one is 0x21, and the packet's tag above is 0x0A.
    constexpr uint8_t kSendTimeTag = (4 << 3) | 1;
    constexpr size_t kTimeBytes = sizeof(int64_t);
    // A length of up to 32 bits takes five bytes of seven bits.
    constexpr size_t kMaxLengthBytes = 5;

    if (bytes.empty() || bytes[0] != kPacketTag)
        return base::NetworkChannel::kNoSendTime;
    // The length is a varint, seven bits a byte with the lowest group first, the high bit meaning
    // that more follow. The bytes AC 02 give 0x2C + (2 << 7) = 300 and leave |at| at 3, the
    // packet's first byte. The value then starts at 3 + 300 - 8 = 295 and its tag must stand at
    // 294.
    uint64_t length = 0;
    size_t at = 1;
    for (size_t i = 0;; ++i)
    {
        // Checked before the read, so a length that is cut off or runs past five bytes ends the
        // search instead of reading beyond the buffer.
        if (i == kMaxLengthBytes || at >= bytes.size())
            return base::NetworkChannel::kNoSendTime;
        const uint8_t byte = bytes[at++];
        length |= static_cast<uint64_t>(byte & 0x7F) << (7 * i);
        if (!(byte & 0x80))
            break;
    }
    // The packet must hold at least the tag and the eight bytes, or the subtraction below would
    // reach before it. It may end before the message does, since a cursor shape can follow it. The
    // loop leaves |at| no greater than the size, so the difference here cannot wrap.
    if (length < kTimeBytes + 1 || length > bytes.size() - at)
        return base::NetworkChannel::kNoSendTime;

    const size_t value_at = at + static_cast<size_t>(length) - kTimeBytes;
    if (bytes[value_at - 1] != kSendTimeTag)
        return base::NetworkChannel::kNoSendTime;
    // Protobuf writes 64-bit fixed fields with the lowest byte first; putting the value together
    // byte by byte depends on neither the machine's byte order nor alignment.
    uint64_t value = 0;
    for (size_t i = 0; i < kTimeBytes; ++i)
        value |= static_cast<uint64_t>(bytes[value_at + i]) << (8 * i);
    return value == static_cast<uint64_t>(placeholder) ? value_at
                                                       : base::NetworkChannel::kNoSendTime;
}

// A viewer's column or row under |scale_factor| percent as a screen one: the product in 64
// bits, the result clamped to the picture's |extent| (or to what 32 bits hold, before the
// first picture).
int32_t viewerToScreen(int32_t value, int32_t scale_factor, int32_t extent)
{
    // At 50 percent, column 400 becomes 800. On a picture 1920 wide, column 1000 would become 2000
    // and is clamped to 1919, and a negative column becomes 0. The factor must not be 0.
    const int64_t screen = static_cast<int64_t>(value) * 100 / scale_factor;
    const int64_t last =
        extent > 0 ? extent - 1 : static_cast<int64_t>(std::numeric_limits<int32_t>::max());
    return static_cast<int32_t>(std::clamp<int64_t>(screen, 0, last));
}

// A screen column or row as the viewer's, under |scale_factor| percent.
int32_t screenToViewer(int32_t value, int32_t scale_factor)
{
    // Multiplied in 64 bits as well, and the fraction is dropped: at 50 percent column 801 gives
    // 400, which viewerToScreen turns back into 800. The result is not clamped.
    return static_cast<int32_t>(static_cast<int64_t>(value) * scale_factor / 100);
}

} // namespace

// The flow control takes the channel from the base class, because the |channel| parameter has
// already been moved from by then. Its callback holds a bare |this|, which works because the flow
// control is a member of the session.
ClientSessionDesktop::ClientSessionDesktop(proto::SessionType session_type, const std::string& id,
                                           const std::string& request_data,
                                           const std::string& peer_name,
                                           std::shared_ptr<base::NetworkChannel> channel,
                                           std::shared_ptr<base::TaskRunner> task_runner)
    : ClientSession(session_type, id, request_data, peer_name, std::move(channel)),
      task_runner_(std::move(task_runner)),
      flow_control_(ClientSession::channel(),
                    std::chrono::duration_cast<std::chrono::microseconds>(kScreenCaptureInterval),
                    [this]() { onViewerCaughtUp(); })
{
    // These values hold until the viewer's first accepted configuration, which overwrites each of
    // them from its flags.
    desktop_session_config_.disable_font_smoothing = true;
    desktop_session_config_.disable_wallpaper = true;
    desktop_session_config_.disable_effects = true;
    desktop_session_config_.clear_clipboard = true;
    LOG(INFO) << "Ctor";
}

ClientSessionDesktop::~ClientSessionDesktop()
{
    DCHECK_CALLED_ON_VALID_THREAD(thread_checker_);
    LOG(INFO) << "Dtor";
    // The explicit resets fix the order of destruction whatever order the fields are declared in.
    // They run in the destructor's body, while the session's own pointers to the proxies are still
    // held.
    audio_encoder_.reset();
    cursor_encoder_.reset();
    video_encoder_.reset();
    scale_reducer_.reset();
    cursor_ipc_.reset();
    data_transfer_session_.reset();
}

// Must be called before start(), as onStarted() checks for the proxy. The session shares ownership
// of it and passes a share on to the data transfer session.
void ClientSessionDesktop::setDesktopSessionProxy(base::local_shared_ptr<DesktopSessionProxy> proxy)
{
    DCHECK_CALLED_ON_VALID_THREAD(thread_checker_);
    desktop_session_proxy_ = std::move(proxy);
}

void ClientSessionDesktop::setClipboardSessionProxy(
    base::local_shared_ptr<ClipboardSessionProxy> proxy)
{
    DCHECK_CALLED_ON_VALID_THREAD(thread_checker_);
    clipboard_session_proxy_ = std::move(proxy);
}

void ClientSessionDesktop::onStarted()
{
    DCHECK_CALLED_ON_VALID_THREAD(thread_checker_);
    // The message handlers use both proxies without testing them, so a session started without one
    // is stopped here rather than at the viewer's first input.
    CHECK(desktop_session_proxy_);
    CHECK(clipboard_session_proxy_);

    outgoing_message_.Clear();
    proto::DesktopConfigRequest* request = outgoing_message_.mutable_config_request();
    // Both modes offer the clipboard, drag and drop and the file manager; the elevated capability
    // is announced only when the host does not run in process mode.
    if (isProcessMode())
    {
        request->set_extensions("process");
        request->set_capabilities(proto::DESKTOP_CAPABILITIES_CLIPBOARD |
                                  proto::DESKTOP_CAPABILITIES_DRAGDROP |
                                  proto::DESKTOP_CAPABILITIES_FILE_MANAGER);
    }
    else
    {
        request->set_extensions("service");
        request->set_capabilities(
            proto::DESKTOP_CAPABILITIES_ELEVATED | proto::DESKTOP_CAPABILITIES_CLIPBOARD |
            proto::DESKTOP_CAPABILITIES_DRAGDROP | proto::DESKTOP_CAPABILITIES_FILE_MANAGER);
    }

    LOG(INFO) << "Sending config request.";
    sendMessage(outgoing_message_);

    // Receives a plain reference, which holds no share in the proxy's lifetime; the destructor
    // resets this object before the session lets go of its pointer.
    cursor_ipc_ = std::make_unique<DesktopCursorIpc>(*desktop_session_proxy_, peerName());
}

// Runs after the channel has been disconnected. The helpers are stopped here but not deleted: the
// owner deletes the session later, and the destructor frees them then.
void ClientSessionDesktop::onStopped()
{
    DCHECK_CALLED_ON_VALID_THREAD(thread_checker_);
    flow_control_.stop();
    if (cursor_ipc_)
        cursor_ipc_->stop();
}

// Returns true when the caller must drop the order, which is so for view-only sessions. The
// refusal is logged once for each kind of order, since mouse and key events come in streams and
// would fill the log.
bool ClientSessionDesktop::refuseInViewSession(Order order)
{
    if (sessionType() != proto::SESSION_TYPE_DESKTOP_VIEW)
        return false;

    // One bit stands for each kind: an order with the value 2 takes bit 4. The values must stay
    // below 32 for the shift to be valid.
    const uint32_t bit = 1u << static_cast<uint32_t>(order);
    if (!(refused_orders_ & bit))
    {
        refused_orders_ |= bit;
        LOG(WARNING) << "View-only session (id: " << id() << "): " << orderName(order)
                     << " refused";
    }
    return true;
}

void ClientSessionDesktop::onMessageReceived(const base::ByteArray& buffer)
{
    DCHECK_CALLED_ON_VALID_THREAD(thread_checker_);
    // Parsing replaces the former contents of the reused message. A message that fails to parse is
    // dropped and the session goes on.
    if (!incoming_message_.ParseFromArray(buffer.data(), static_cast<int>(buffer.size())))
    {
        LOG(ERROR) << "Invalid message from client";
        return;
    }

    using Message = proto::ClientToHost;
    switch (incoming_message_.message_case())
    {
        case Message::kMouseEvent:
            if (!refuseInViewSession(Order::MOUSE))
                readMouseEvent(incoming_message_.mouse_event());
            break;

        case Message::kKeyEvent:
            // While input is blocked, keys are dropped here. Mouse events are still read, because
            // readMouseEvent() shows the pointer in the cursor window instead; hotkeys are not
            // held up by the block.
            if (!refuseInViewSession(Order::KEYBOARD) && !input_blocked_)
                desktop_session_proxy_->injectKeyEvent(incoming_message_.key_event());
            break;

        case Message::kClipboardEvent:
            if (!refuseInViewSession(Order::CLIPBOARD))
            {
                clipboard_session_proxy_->injectTextOnlyClipboardEvent(
                    incoming_message_.clipboard_event());
            }
            break;

        case Message::kExtension:
            readDesktopExtension(*this, incoming_message_.extension());
            break;

        case Message::kConfig:
            readConfig(incoming_message_.config());
            break;

        case Message::kInputState:
            onInputStateEvent(incoming_message_.input_state());
            break;

        case Message::kFileManagerRequest:
        {
            // The request is rebuilt with the connection id alone and serialized again, because
            // readFileTransferExtension() takes its data as bytes.
            proto::FileManagerRequest request;
            request.set_connection_id(incoming_message_.file_manager_request().connection_id());
            readFileTransferExtension(*this, request.SerializeAsString());
            break;
        }

        case Message::kHotkeyEvent:
            if (!refuseInViewSession(Order::HOTKEY))
                desktop_session_proxy_->injectHotkeyEvent(incoming_message_.hotkey_event());
            break;

        default:
            LOG(WARNING) << "Unhandled message from client";
            break;
    }
}

void ClientSessionDesktop::readMouseEvent(const proto::MouseEvent& event)
{
    // Before the first configuration the viewer has no picture to point into.
    if (!scale_reducer_)
        return;

    // A new event is built, since the incoming one is in the viewer's coordinates and both
    // receivers below need screen coordinates.
    proto::MouseEvent screen_event;
    screen_event.set_mask(event.mask());
    // Uses the factor and size of the last picture encoded, not the newest configuration, because
    // that is the picture the viewer points into. If the factor has just gone from 100 to 50 and
    // no frame has followed yet, column 800 still means 800, not 1600.
    screen_event.set_x(viewerToScreen(event.x(), last_scale_factor_, last_frame_size_.width()));
    screen_event.set_y(viewerToScreen(event.y(), last_scale_factor_, last_frame_size_.height()));

    if (input_blocked_)
    {
        // The viewer's pointer is drawn in its cursor window instead of moving the real one.
        cursor_ipc_->sendMouseEvent(screen_event);
    }
    else
    {
        desktop_session_proxy_->injectMouseEvent(screen_event);
    }
}

// Applies the viewer's configuration. The scale factor and the pixel format are checked before a
// member is touched; then the encoders are created or dropped, the flags stored and the owner
// told. It may be called again during the session.
void ClientSessionDesktop::readConfig(const proto::DesktopConfig& config)
{
    // A configuration the session could not follow is refused whole; the last good one stays.
    if (!base::ScaleReducer::isValidScaleFactor(config.scale_factor()))
    {
        LOG(ERROR) << "Invalid scale factor: " << config.scale_factor()
                   << " (configuration refused)";
        return;
    }
    if (!base::isValidVideoConfig(config))
    {
        LOG(ERROR) << "Invalid pixel format (bits: " << config.pixel_format().bits_per_pixel()
                   << " shifts: " << config.pixel_format().red_shift() << ","
                   << config.pixel_format().green_shift() << ","
                   << config.pixel_format().blue_shift() << ") (configuration refused)";
        return;
    }

    // The present encoder is kept while the encoding stays the same; a new one is made for the
    // first configuration or for a different encoding.
    if (!video_encoder_ || video_encoder_->encoding() != config.video_encoding())
    {
        // An unsupported encoding leaves the present encoder in use.
        if (auto encoder = base::createVideoEncoder(config.video_encoding(),
                                                    base::videoEncoderOptions(config)))
            video_encoder_ = std::move(encoder);
        else
            LOG(WARNING) << "Unsupported video encoding: " << config.video_encoding();
    }

    // Reached when the first configuration names an unsupported encoding. Returning here leaves
    // the scaler unset, so the session still counts as unconfigured and the owner is not told.
    if (!video_encoder_)
    {
        LOG(ERROR) << "Video encoder not initialized!";
        return;
    }

    // The encoder's presence is the switch for sound: encodeAudio() drops packets while there is
    // none. An encoding other than Opus turns sound off.
    if (config.audio_encoding() == proto::AUDIO_ENCODING_OPUS)
    {
        if (!audio_encoder_)
            audio_encoder_ = std::make_unique<base::AudioEncoderOpus>();
    }
    else
    {
        audio_encoder_.reset();
    }

    // Works as the audio encoder does: encodeScreen() leaves cursor shapes out while this pointer
    // is null. An existing encoder is kept when the flag stays set.
    if (config.flags() & proto::DesktopConfig::ENABLE_CURSOR_SHAPE)
    {
        if (!cursor_encoder_)
            cursor_encoder_ = std::make_unique<base::CursorEncoder>();
    }
    else
    {
        cursor_encoder_.reset();
    }

    // Created once and kept through later configurations. readMouseEvent() takes its presence as
    // the sign that a configuration has been accepted, so it must come after the checks above.
    if (!scale_reducer_)
        scale_reducer_ = std::make_unique<base::ScaleReducer>();

    const uint32_t flags = config.flags();
    desktop_session_config_.disable_font_smoothing =
        (flags & proto::DesktopConfig::DISABLE_FONT_SMOOTHING) != 0;
    desktop_session_config_.disable_wallpaper =
        (flags & proto::DesktopConfig::DISABLE_DESKTOP_WALLPAPER) != 0;
    desktop_session_config_.disable_effects =
        (flags & proto::DesktopConfig::DISABLE_DESKTOP_EFFECTS) != 0;
    desktop_session_config_.block_input = (flags & proto::DesktopConfig::BLOCK_REMOTE_INPUT) != 0;
    desktop_session_config_.lock_at_disconnect =
        (flags & proto::DesktopConfig::LOCK_AT_DISCONNECT) != 0;
    desktop_session_config_.clear_clipboard = (flags & proto::DesktopConfig::CLEAR_CLIPBOARD) != 0;
    desktop_session_config_.cursor_position = (flags & proto::DesktopConfig::CURSOR_POSITION) != 0;

    // Takes effect with the next encoded frame; until then coordinates are still converted with
    // last_scale_factor_. The check at the top has already limited the value.
    scale_factor_ = static_cast<int32_t>(config.scale_factor());

    LOG(INFO) << "Client configuration changed";
    LOG(INFO) << "Video encoding: " << config.video_encoding();
    LOG(INFO) << "Enable cursor shape: " << (cursor_encoder_ != nullptr);
    LOG(INFO) << "Disable font smoothing: " << desktop_session_config_.disable_font_smoothing;
    LOG(INFO) << "Disable desktop effects: " << desktop_session_config_.disable_effects;
    LOG(INFO) << "Disable desktop wallpaper: " << desktop_session_config_.disable_wallpaper;
    LOG(INFO) << "Block input: " << desktop_session_config_.block_input;
    LOG(INFO) << "Lock at disconnect: " << desktop_session_config_.lock_at_disconnect;
    LOG(INFO) << "Clear clipboard: " << desktop_session_config_.clear_clipboard;
    LOG(INFO) << "Cursor position: " << desktop_session_config_.cursor_position;
    LOG(INFO) << "Scale factor: " << scale_factor_;

    // Told last, so that the owner finds the whole new configuration in place if it reads it from
    // inside the call.
    delegate()->onClientSessionConfigured();
}

DesktopSessionProxy& ClientSessionDesktop::desktopSession()
{
    return *desktop_session_proxy_;
}

uid_t ClientSessionDesktop::sessionUser() const
{
    // The qualifier picks the free function: inside the class, the plain name finds this method,
    // which takes no arguments.
    return host::sessionUser(sessionId(), isProcessMode());
}

// The report names a frame by its capture time, the same value that sendScreenMessage() gives to
// the flow control when it queues the frame.
void ClientSessionDesktop::onVideoReceived(int64_t captured)
{
    flow_control_.onViewerReport(captured);
}

void ClientSessionDesktop::onVideoRecording(bool started)
{
    delegate()->onClientSessionVideoRecording(id(), started);
}

void ClientSessionDesktop::openDataTransfer(const std::string& connection_id)
{
    proto::ConnectionOffer offer;
    if (!makeSecondaryOffer(proto::SESSION_TYPE_DATA_TRANSFER, connection_id, &offer))
        return;

    // Made at the viewer's first request and kept for the rest of the session; a later request
    // starts the same object with the new offer.
    if (!data_transfer_session_)
    {
        data_transfer_session_ = std::make_unique<ClientSessionDataTransfer>(
            task_runner_, desktop_session_proxy_, clipboard_session_proxy_);
    }
    data_transfer_session_->start(offer);
}

void ClientSessionDesktop::openFileManager(const std::string& connection_id)
{
    proto::ConnectionOffer offer;
    if (!makeSecondaryOffer(proto::SESSION_TYPE_FILE_TRANSFER, connection_id, &offer))
        return;

    // Unlike the data transfer connection, which this session owns, the file manager's connection
    // is left to the owner, which receives the finished offer together with this session's id.
    delegate()->onClientSessionFileManager(id(), offer);
}

void ClientSessionDesktop::readTaskManagerMessage(const proto::task_manager::ClientToHost& message)
{
    // Created at the first message, so a viewer that does not use the task manager costs nothing.
    // The user is looked up at that moment and not again for later messages.
    if (!task_manager_)
        task_manager_ = std::make_unique<TaskManager>(this, sessionUser());
    task_manager_->readMessage(message);
}

void ClientSessionDesktop::onTaskManagerMessage(const proto::task_manager::HostToClient& message)
{
    DCHECK_CALLED_ON_VALID_THREAD(thread_checker_);
    outgoing_message_.Clear();
    // The answer travels as a named extension with the serialized message as its data, so the
    // viewer must parse it in two steps.
    proto::DesktopExtension* extension = outgoing_message_.mutable_extension();
    extension->set_name(kTaskManagerExtension);
    extension->set_data(message.SerializeAsString());
    sendMessage(outgoing_message_);
}

// Builds the offer for a further connection of the same viewer from the offer of the main one.
// Returns false, with |offer| untouched, when the connection id has the wrong size.
bool ClientSessionDesktop::makeSecondaryOffer(proto::SessionType session_type,
                                              const std::string& connection_id,
                                              proto::ConnectionOffer* offer) const
{
    // The relay pairs ends by the whole id: any other size could never meet the viewer.
    if (connection_id.size() != base::kConnectionIdSize)
    {
        LOG(WARNING) << "Invalid connection id size: " << connection_id.size();
        return false;
    }

    *offer = channel()->offer();
    offer->set_session_type(session_type);

    proto::Request* request = offer->mutable_request();
    // The copied offer still holds the main connection's request. It is cleared so that no field
    // of it, above all its connection id, is carried over; what the new connection needs is set
    // again below.
    request->Clear();
    request->set_connection_id(connection_id);
    request->set_session_tag(requestData());
    request->set_peer_role(proto::Request::HOST);
    request->set_mode(1);
    request->set_channel_kind(proto::Request::FILES);
    return true;
}

// Either pointer may be null. A frame and a cursor shape that come together leave in one message,
// and nothing is sent when neither produced output.
void ClientSessionDesktop::encodeScreen(const base::Frame* frame,
                                        const base::MouseCursor* mouse_cursor,
                                        base::SharedFrameEncodings* shared)
{
    outgoing_message_.Clear();

    if (frame && video_encoder_)
    {
        // A viewer that lags gets no new frame: the changed region is remembered, and a later
        // frame brings it with the pixels of that time. The cursor shape below is still sent. If
        // encoding fails, the call ends without sending either.
        if (!flow_control_.mayQueueFrame())
            flow_control_.holdBack(frame->constUpdatedRegion());
        else if (!encodeFrame(*frame, shared))
            return;
    }

    if (mouse_cursor && cursor_encoder_)
    {
        // The mutable_ call has already created the field, so it must be removed when the encoder
        // yields nothing; otherwise the test below would find it and send an empty shape.
        if (!cursor_encoder_->encode(*mouse_cursor, outgoing_message_.mutable_cursor_shape()))
            outgoing_message_.clear_cursor_shape();
    }

    if (outgoing_message_.has_video_packet() || outgoing_message_.has_cursor_shape())
        sendScreenMessage();
}

// Sends outgoing_message_ as encodeScreen() or onViewerCaughtUp() has filled it. A message with a
// cursor shape alone goes out plainly; one with a picture gets its times and is reported to the
// flow control.
void ClientSessionDesktop::sendScreenMessage()
{
    if (!outgoing_message_.has_video_packet())
    {
        sendMessage(outgoing_message_);
        return;
    }

    proto::FrameTimes* times = outgoing_message_.mutable_video_packet()->mutable_times();
    const int64_t queued = base::steadyMicroseconds();
    // The same value is also written as the send time and serves as the placeholder that
    // sendTimeOffset() looks for in the serialized bytes.
    times->set_queued(queued);
    // Until the connection writes the time its write begins.
    times->set_sent(queued);
    base::ByteArray bytes = serializeMessage(outgoing_message_);
    // The offset holds for exactly these bytes; a change to the message after this point would
    // need a new serialization and a new search.
    const size_t send_time_at = sendTimeOffset(bytes, queued);
    flow_control_.onFrameQueued(bytes.size(), times->captured());

    LOG(INFO) << "Frame: capture->encode "
              << base::durationText(times->captured(), times->encoded()) << " ms, encode->queue "
              << base::durationText(times->encoded(), queued) << " ms, " << queuedBytes()
              << " bytes queued ahead"
              << (send_time_at == base::NetworkChannel::kNoSendTime ? ", no send time" : "");
    // Moved as the last step, since the size and the offset had to be read from the buffer first.
    // With kNoSendTime the frame still goes out, its send time staying equal to the queue time.
    channel()->send(std::move(bytes), send_time_at);
}

bool ClientSessionDesktop::encodeFrame(const base::Frame& frame, base::SharedFrameEncodings* shared)
{
    // The scaler widens the changed region to the whole picture when the size or the factor
    // changes: it does so in this viewer's view of the frame, never in the shared frame.
    FrameView view(frame);
    // Adds what earlier skipped frames had changed, cut to this frame's size. This comes before
    // the scaling, so that the scaler and the encoder see the joined region.
    flow_control_.addHeldBackRegion(frame.size(), view.updatedRegion());

    const base::Frame* scaled_frame = scale_reducer_->scaleFrame(&view, scale_factor_);
    if (!scaled_frame)
    {
        LOG(ERROR) << "No scaled frame";
        return false;
    }
    // Reported after the scaling has succeeded; on the failure above, the flow control is not told
    // that the region was taken.
    flow_control_.onFrameTaken();
    // Remembers how the picture the viewer is about to get was made, for converting pointer
    // coordinates. The size is the unscaled one, because viewerToScreen() clamps to screen
    // coordinates.
    last_scale_factor_ = scale_factor_;
    last_frame_size_ = frame.size();

    proto::VideoPacket* packet = outgoing_message_.mutable_video_packet();
    // A scaled picture is this viewer's own: only the shared frame's pixels are shared.
    video_encoder_->encodeShared(scaled_frame, scaled_frame == &view ? shared : nullptr, packet);
    proto::FrameTimes* times = packet->mutable_times();
    // The capture time comes from the frame and the encode time is taken after the encoder
    // returns; sendScreenMessage() reads both for its log line and adds the queue time.
    times->set_captured(frame.captureTime());
    times->set_encoded(base::steadyMicroseconds());

    // Present in the packets where the encoder has put a format; the session adds what the encoder
    // is not given here, the capturer and the screen's full size.
    if (packet->has_format())
    {
        proto::VideoPacketFormat* format = packet->mutable_format();
        format->set_capturer_type(static_cast<uint32_t>(frame.capturerType()));
        // Mind the names: video_size carries the unscaled frame size and is logged as the screen
        // size, while the encoder's screen_rect is logged as the video size. For a 1920x1080
        // screen at 50 percent, video_size stays 1920x1080.
        format->mutable_video_size()->set_width(frame.size().width());
        format->mutable_video_size()->set_height(frame.size().height());

        LOG(INFO) << "Video packet has format";
        LOG(INFO) << "Capturer type: "
                  << ScreenCapturer::typeToString(
                         static_cast<ScreenCapturer::Type>(frame.capturerType()));
        LOG(INFO) << "Screen size: " << format->video_size().width() << "x"
                  << format->video_size().height();
        LOG(INFO) << "Video size: " << format->screen_rect().width() << "x"
                  << format->screen_rect().height();
    }
    return true;
}

// Called by the flow control. Without it, a region held back just before the screen came to rest
// would stay out of date at the viewer until something on the screen changed again.
void ClientSessionDesktop::onViewerCaughtUp()
{
    if (!flow_control_.holdingBack() || !video_encoder_ || !desktop_session_proxy_)
        return;

    // Without a picture now (the agent is restarting, or the service paused), the next frame
    // that comes carries the region.
    const base::Frame* frame = desktop_session_proxy_->lastFrame();
    if (!frame)
        return;

    outgoing_message_.Clear();
    // Null for the shared encodings: this picture is made for one viewer, outside the round in
    // which a new frame goes to the viewers together.
    if (encodeFrame(*frame, nullptr))
        sendScreenMessage();
}

void ClientSessionDesktop::encodeAudio(const proto::AudioPacket& audio_packet)
{
    DCHECK_CALLED_ON_VALID_THREAD(thread_checker_);
    if (!audio_encoder_)
        return;

    outgoing_message_.Clear();
    // When the encoder returns false nothing is sent; the packet field it leaves behind is cleared
    // before the next message is built.
    if (audio_encoder_->encode(audio_packet, outgoing_message_.mutable_audio_packet()))
        sendMessage(outgoing_message_);
}

void ClientSessionDesktop::setCursorPosition(const proto::CursorPosition& cursor_position)
{
    DCHECK_CALLED_ON_VALID_THREAD(thread_checker_);
    // The position is sent only to a viewer whose configuration asked for it.
    if (!desktop_session_config_.cursor_position)
        return;

    outgoing_message_.Clear();
    proto::CursorPosition* position = outgoing_message_.mutable_cursor_position();
    // Converted with the factor of the last encoded picture, so the position fits what the viewer
    // shows: column 1000 at 50 percent is sent as 500.
    position->set_x(screenToViewer(cursor_position.x(), last_scale_factor_));
    position->set_y(screenToViewer(cursor_position.y(), last_scale_factor_));
    sendMessage(outgoing_message_);
}

// Passes the list to the viewer as a named extension, keeps the current screen's id, and tells the
// cursor process where that screen begins.
void ClientSessionDesktop::setScreenList(const proto::ScreenList& list)
{
    DCHECK_CALLED_ON_VALID_THREAD(thread_checker_);
    outgoing_message_.Clear();
    proto::DesktopExtension* extension = outgoing_message_.mutable_extension();
    extension->set_name(kSelectScreenExtension);
    extension->set_data(list.SerializeAsString());
    sendMessage(outgoing_message_);
    current_screen_ = list.current_screen();

    // The list can come before onStarted() has created the cursor link; the viewer's message and
    // the stored id do not depend on it.
    if (!cursor_ipc_)
        return;
    // With -1 no single screen is selected, so there is no entry to look up and the origin is
    // given as 0, 0.
    if (list.current_screen() == -1)
    {
        cursor_ipc_->sendCurrentScreen(-1, 0, 0);
        return;
    }

    // The origin comes from the entry whose id matches. If the list lacks the current screen, the
    // cursor process is told nothing and keeps what it had.
    for (const proto::Screen& screen : list.screen())
    {
        if (screen.id() == list.current_screen())
        {
            cursor_ipc_->sendCurrentScreen(screen.id(), screen.position().x(),
                                           screen.position().y());
            return;
        }
    }
}

void ClientSessionDesktop::sendTextClipboardEvent(const proto::TextOnlyClipboardEvent& event)
{
    DCHECK_CALLED_ON_VALID_THREAD(thread_checker_);
    // Once the data transfer session exists, text goes over its connection; before that it goes
    // over the main one as a clipboard event.
    if (data_transfer_session_)
    {
        data_transfer_session_->sendTextClipboardEvent(event);
        return;
    }

    outgoing_message_.Clear();
    *outgoing_message_.mutable_clipboard_event() = event;
    sendMessage(outgoing_message_);
}

// Records a lock or unlock from one of three sources and passes it to the other side: the viewer's
// own goes to the desktop, those of the desktop and the host go to the viewer. A source outside
// these three changes no lock.
void ClientSessionDesktop::onInputStateEvent(const proto::InputStateEvent& event)
{
    DCHECK_CALLED_ON_VALID_THREAD(thread_checker_);
    switch (event.source())
    {
        case proto::InputStateEvent::CLIENT:
            input_locked_by_client_ = event.locked();
            desktop_session_proxy_->injectInputStateEvent(event);
            break;

        case proto::InputStateEvent::DESKTOP:
            input_locked_by_desktop_ = event.locked();
            outgoing_message_.Clear();
            *outgoing_message_.mutable_input_state() = event;
            sendMessage(outgoing_message_);
            break;

        case proto::InputStateEvent::HOST:
            input_locked_by_host_ = event.locked();
            outgoing_message_.Clear();
            *outgoing_message_.mutable_input_state() = event;
            sendMessage(outgoing_message_);
            break;

        default:
            break;
    }

    // Input is blocked while at least one of the three locks stands. If the host and the viewer
    // have both locked it, the host's unlock leaves it blocked until the viewer unlocks too.
    if (!input_locked_by_client_ && !input_locked_by_host_ && !input_locked_by_desktop_)
    {
        input_blocked_ = false;
        if (cursor_ipc_)
            cursor_ipc_->sendInputState(false);
    }
    else
    {
        // From here on keys are dropped and mouse events go to the cursor window, as
        // onMessageReceived() and readMouseEvent() test this flag.
        input_blocked_ = true;
    }
}

} // namespace host
