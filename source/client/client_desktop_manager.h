#ifndef CLIENT_CLIENT_DESKTOP_MANAGER_H
#define CLIENT_CLIENT_DESKTOP_MANAGER_H

#include "base/ipc/shared_memory_factory.h"
#include "client/client.h"
#include "client/desktop_clipboard.h"
#include "client/video_received_reports.h"
#include "proto/desktop.pb.h"

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

namespace base {
class AudioDecoder;
class AudioPlayer;
class CursorDecoder;
class Frame;
class SharedMemoryFrame;
class Size;
class VideoDecoder;
class WaitableTimer;
class WebmFileWriter;
} // namespace base

namespace client {

class ClientDataTransfer;

// The desktop-manager session (type 1): the viewer of one remote desktop. Created on the
// application's order and started by the application's next connection offer. It passes the
// application's orders to the host and the host's messages to the application, decodes the video
// into a shared-memory frame that the application maps, decodes cursors, plays and records the
// sound, records the picture, and runs the clipboard: through a data-transfer session when the
// host offers one, else through the viewer's own text clipboard.
//
// Each frame update tells the application the frame's times: the host's, as they came, and when
// it was received and decoded here. At the verbose log level every frame leaves one line with its
// stages: the host's as differences of the host's times, this side's by its own clock.
//
// Lives on the main thread like its base; nothing is read from the host before the application's
// first display configuration after the relay accepted.
class ClientDesktopManager final : public Client,
                                   public DesktopClipboard::Delegate,
                                   public base::SharedMemoryFactory::Delegate
{
public:
    // |outgoing_message| is the agent's and must not be null.
    ClientDesktopManager(
        std::shared_ptr<base::TaskRunner> task_runner,
        std::shared_ptr<base::IpcChannelProxy> ipc_channel_proxy,
        proto::internal::ClientSessionToApp* outgoing_message,
        DesktopClipboardFactory clipboard_factory = defaultDesktopClipboardFactory());
    ~ClientDesktopManager() final;

    // Asks the host to accept a file-manager connection with the 16-byte |connection_id|.
    void sendFileManagerRequest(const std::string& connection_id);

    // Client.
    void processIpcMsg(const google::protobuf::MessageLite& message) final;
    void collectStatistics(proto::internal::SessionStatistics* statistics) final;

    // DesktopClipboard::Delegate.
    void onClipboardEvent(const proto::TextOnlyClipboardEvent& event) final;

    // base::SharedMemoryFactory::Delegate.
    void onSharedMemoryCreate(int id) final;
    void onSharedMemoryDestroy(int id) final;

protected:
    // Client.
    void onSessionStarted() final;
    void onMessageReceived(const base::ByteArray& buffer) final;

private:
    void onDesktopConfig(const proto::DesktopConfig& config);
    void onCurrentScreen(const proto::Screen& screen);
    void onVideoRecording(const proto::VideoRecording& video_recording);

    // |received| is when the message came, in base::steadyMicroseconds().
    void readVideoPacket(const proto::VideoPacket& packet, int64_t received);
    void readAudioPacket(const proto::AudioPacket& packet);
    void readCursorShape(const proto::CursorShape& cursor_shape);
    void readCursorPosition(const proto::CursorPosition& cursor_position);
    void readClipboardEvent(const proto::TextOnlyClipboardEvent& event);
    void readConfigRequest(const proto::DesktopConfigRequest& config_request);
    void readExtension(const proto::DesktopExtension& extension);

    // Makes a frame block of |size|, fills it with |picture| (of that size) when given, announces
    // it to the application and makes it the frame; false, with the frame left as it was, when
    // the system has no room for the block.
    bool showInNewBlock(const base::Size& size, const base::Frame* picture);

    void sendExtension(const std::string& name, const google::protobuf::MessageLite& data);
    // Tells the application that frames of |size| cannot be shown.
    void sendFrameError(proto::internal::VideoFrameError::Reason reason, const base::Size& size);
    // The application's view of this session: the member it fills is the one sent.
    proto::internal::DesktopManagerToWindow* windowMessage();
    void sendWindowMessage();

    DesktopClipboardFactory clipboard_factory_;

    uint32_t host_capabilities_ = 0;
    proto::DesktopConfig config_;
    std::unique_ptr<proto::HostToClient> incoming_message_;
    std::unique_ptr<proto::ClientToHost> outgoing_message_;

    std::unique_ptr<ClientDataTransfer> data_transfer_;
    std::unique_ptr<base::VideoDecoder> video_decoder_;
    std::unique_ptr<base::CursorDecoder> cursor_decoder_;
    std::unique_ptr<base::AudioDecoder> audio_decoder_;
    std::unique_ptr<base::AudioPlayer> audio_player_;
    // Set when the relay accepted; the first audio packet then makes the player.
    bool audio_player_wanted_ = false;
    std::unique_ptr<DesktopClipboard> clipboard_monitor_;
    std::unique_ptr<base::WaitableTimer> recording_timer_;
    std::unique_ptr<VideoReceivedReports> video_reports_;
    // The host has been told that reports will come.
    bool video_reports_announced_ = false;
    std::unique_ptr<base::WebmFileWriter> recorder_;
    std::unique_ptr<base::SharedMemoryFrame> frame_;
    // While the host's current size has no block (the system had no room for it): the picture
    // the decoder paints instead, until a block can be made.
    std::unique_ptr<base::Frame> unshown_picture_;
    std::unique_ptr<base::SharedMemoryFactory> shared_memory_factory_;

    int32_t video_encoding_ = 0;
    int32_t audio_encoding_ = 0;
    int64_t decoded_frames_ = 0;
    bool clipboard_enabled_ = false;
};

// Sets the desktop session's figures in |statistics| for a session that lasted |duration| from
// the relay's acceptance (none when |accepted| is false) and decoded |decoded_frames| packets.
// Rates are per whole second; under one second, and for a session never accepted, they are 0.
// Rates are cut to 32 bits, saturating.
void setDesktopStatistics(bool accepted, std::chrono::nanoseconds duration, int64_t decoded_frames,
                          uint64_t bytes_received, uint64_t bytes_sent,
                          proto::internal::SessionStatistics* statistics);

} // namespace client

#endif // CLIENT_CLIENT_DESKTOP_MANAGER_H
