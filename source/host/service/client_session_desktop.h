#ifndef HOST_CLIENT_SESSION_DESKTOP_H
#define HOST_CLIENT_SESSION_DESKTOP_H

#include "base/desktop/size.h"
#include "base/memory/local_shared_ptr.h"
#include "host/service/client_session.h"
#include "host/service/desktop_extensions.h"
#include "host/service/desktop_session.h"
#include "host/service/viewer_flow_control.h"
#include "host/task_manager/task_manager.h"
#include "proto/desktop.pb.h"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

namespace base {
class AudioEncoder;
class CursorEncoder;
class Frame;
class MouseCursor;
class ScaleReducer;
class SharedFrameEncodings;
class VideoEncoder;
} // namespace base

namespace host {

class ClientSessionDataTransfer;
class ClipboardSessionProxy;
class DesktopCursorIpc;
class DesktopSessionProxy;

// Serves one remote viewer of the user's desktop. It asks the viewer for its configuration,
// scales and encodes the frames and cursor shapes the owner hands it in the viewer's chosen
// encoding, passes audio, cursor positions and screen lists on, and brings the viewer's input
// and clipboard to the desktop and clipboard sessions through their proxies.
//
// Frames go to the viewer only as fast as it takes them (ViewerFlowControl): a frame held back
// is not encoded for it, and a later frame carries its changed region. A viewer that reports what
// it has received is also held back while its link holds too much on the way. The extensions the
// viewer sends are read by the readers of their table (desktop_extensions.h).
//
// Every video packet carries its frame's times on this computer (taken by the agent, encoded,
// queued, written), so that the viewer can tell which stage a latency went to; at the verbose log
// level every frame leaves one line with its stages here.
//
// A view session (SESSION_TYPE_DESKTOP_VIEW) only watches: its input, clipboard and other
// orders that would change the host are refused, each kind logged once.
//
// Lives on the service's thread.
class ClientSessionDesktop final : public ClientSession,
                                   public TaskManager::Delegate,
                                   public DesktopExtensionContext
{
public:
    ClientSessionDesktop(proto::SessionType session_type, const std::string& id,
                         const std::string& request_data, const std::string& peer_name,
                         std::shared_ptr<base::NetworkChannel> channel,
                         std::shared_ptr<base::TaskRunner> task_runner);
    ~ClientSessionDesktop() final;

    // Set by the owner before start().
    void setDesktopSessionProxy(base::local_shared_ptr<DesktopSessionProxy> proxy);
    void setClipboardSessionProxy(base::local_shared_ptr<ClipboardSessionProxy> proxy);

    // From the desktop session; either may be null. The frame, shared by every viewer, is not
    // changed. The owner that hands one frame to several viewers gives them one |shared| for it,
    // so that viewers with the same settings share the work of encoding it (see
    // base::SharedFrameEncodings); it may be null.
    void encodeScreen(const base::Frame* frame, const base::MouseCursor* mouse_cursor,
                      base::SharedFrameEncodings* shared = nullptr);
    void encodeAudio(const proto::AudioPacket& audio_packet);
    void setCursorPosition(const proto::CursorPosition& cursor_position);
    void setScreenList(const proto::ScreenList& list);
    // The user's clipboard text, over the data-transfer connection when the viewer has one.
    void sendTextClipboardEvent(const proto::TextOnlyClipboardEvent& event);
    // Input locks: the viewer's own (CLIENT), the desktop agent's (DESKTOP) and the desktop
    // application's (HOST).
    void onInputStateEvent(const proto::InputStateEvent& event);

    // The viewer's wishes for the user's desktop; the owner combines those of all viewers.
    const DesktopSession::Config& desktopSessionConfig() const { return desktop_session_config_; }
    ClientSessionDataTransfer* dataTransferSession() const { return data_transfer_session_.get(); }

    // Bytes waiting to be written to the viewer.
    size_t queuedBytes() const { return channel()->queuedBytes(); }
    // Frames not encoded for this viewer because too much waited for it (their changed region
    // went with a later frame).
    size_t framesHeldBack() const { return flow_control_.framesHeldBack(); }

    // base::NetworkChannel::Listener.
    void onMessageReceived(const base::ByteArray& buffer) final;

    // TaskManager::Delegate.
    void onTaskManagerMessage(const proto::task_manager::HostToClient& message) final;

    // DesktopExtensionContext.
    bool refuseInViewSession(Order order) final;
    DesktopSessionProxy& desktopSession() final;
    int64_t currentScreen() const final { return current_screen_; }
    uid_t sessionUser() const final;
    void onVideoRecording(bool started) final;
    void onVideoReceived(int64_t captured) final;
    void openDataTransfer(const std::string& connection_id) final;
    void openFileManager(const std::string& connection_id) final;
    void readTaskManagerMessage(const proto::task_manager::ClientToHost& message) final;

protected:
    // ClientSession.
    void onStarted() final;
    void onStopped() final;

private:
    void readConfig(const proto::DesktopConfig& config);

    void readMouseEvent(const proto::MouseEvent& event);

    // Scales and encodes |frame| with the region held back so far into the outgoing message,
    // sharing with the other viewers through |shared| (may be null) what is the same for them;
    // false (logged) when it cannot be scaled.
    bool encodeFrame(const base::Frame& frame, base::SharedFrameEncodings* shared);
    // Sends the outgoing message of a frame or cursor shape; a video packet's times get the
    // moment it is queued, and the connection writes the moment its write begins into them.
    void sendScreenMessage();
    // What waits for the viewer has drained: the latest picture goes with the region held back.
    void onViewerCaughtUp();

    // The offer for a second connection of this viewer, or false (logged) for a bad id.
    bool makeSecondaryOffer(proto::SessionType session_type, const std::string& connection_id,
                            proto::ConnectionOffer* offer) const;

    base::local_shared_ptr<DesktopSessionProxy> desktop_session_proxy_;
    base::local_shared_ptr<ClipboardSessionProxy> clipboard_session_proxy_;
    std::unique_ptr<ClientSessionDataTransfer> data_transfer_session_;
    std::unique_ptr<TaskManager> task_manager_;
    std::unique_ptr<DesktopCursorIpc> cursor_ipc_;
    std::unique_ptr<base::ScaleReducer> scale_reducer_;
    std::unique_ptr<base::VideoEncoder> video_encoder_;
    std::unique_ptr<base::CursorEncoder> cursor_encoder_;
    std::unique_ptr<base::AudioEncoder> audio_encoder_;
    std::shared_ptr<base::TaskRunner> task_runner_;

    DesktopSession::Config desktop_session_config_;
    int32_t scale_factor_ = 100;
    // The factor of the last frame sent, and that frame's unscaled size: the viewer's
    // coordinates refer to them.
    int32_t last_scale_factor_ = 100;
    base::Size last_frame_size_;
    // Whether the viewer takes another frame now, and the region of the frames held back.
    ViewerFlowControl flow_control_;

    // The screen the desktop shows, from the last screen list; -2 before one came.
    int64_t current_screen_ = -2;

    bool input_locked_by_client_ = false;
    bool input_locked_by_host_ = false;
    bool input_locked_by_desktop_ = false;
    bool input_blocked_ = false;

    // The kinds of Order refused so far, one bit each.
    uint32_t refused_orders_ = 0;

    proto::ClientToHost incoming_message_;
    proto::HostToClient outgoing_message_;
};

} // namespace host

#endif // HOST_CLIENT_SESSION_DESKTOP_H
