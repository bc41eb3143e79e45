#ifndef HOST_TEST_IN_PROCESS_HOST_END_H
#define HOST_TEST_IN_PROCESS_HOST_END_H

#include "base/memory/local_shared_ptr.h"
#include "host/service/agent_host.h"
#include "host/service/client_session.h"
#include "host/service/desktop_session.h"
#include "host/service/test/host_end.h"

#include <map>
#include <memory>
#include <string>
#include <vector>

namespace base {
class TaskRunner;
} // namespace base

namespace host {
template <class Proxy>
class AgentHost;
class ClipboardSessionProxy;
class DesktopSessionProxy;
} // namespace host

namespace host::test {

// The host made of the service's own pieces inside the test: the desktop agent host starts
// the session's desktop agent (the program the service is pointed at), whose reports this end
// relays to the desktop client sessions, which serve the viewers over the relay. It plays the user
// session's part: the agent is enabled while viewers are connected, every new viewer configuration
// is applied and followed by a capture, and the application's pause and kill orders act as the host
// service's do.
//
// Lives on the test's thread, which runs the loop of its task runner. No thread check of its own:
// the agent host and client sessions it drives check that thread on every call.
class InProcessHostEnd final : public HostEnd,
                               public DesktopSession::Delegate,
                               public ClientSession::Delegate,
                               public AgentListener
{
public:
    InProcessHostEnd(std::shared_ptr<base::TaskRunner> task_runner, uint32_t session_id);
    // Ends the viewers' sessions and lets the agent go; its pipe closes and it ends.
    ~InProcessHostEnd() final;

    // Starts the session's desktop agent and waits until it is attached.
    bool start();

    // HostEnd implementation.
    bool offer(const proto::ConnectionOffer& offer) final;
    void pause(bool enable) final;
    void kill(const std::string& connection_id) final;
    pid_t desktopAgentProcessId() const final;

    size_t clientCount() const { return clients_.size(); }
    // Bytes waiting to be written to the viewer of |connection_id| now, and the most that waited
    // right after a frame was handed to its session; 0 for an unknown viewer.
    size_t queuedBytes(const std::string& connection_id) const;
    size_t peakQueuedBytes(const std::string& connection_id) const;
    // The frames held back for the viewer of |connection_id| so far; 0 for an unknown viewer.
    size_t framesHeldBack(const std::string& connection_id) const;
    // The frames the desktop session has reported so far.
    size_t agentFrameCount() const { return agent_frames_; }
    // What the agent host reported as failed, in order.
    const std::vector<std::string>& agentFailures() const { return agent_failures_; }
    // The reasons of the sharing's stops at the desktop, in order.
    const std::vector<std::string>& sharingStops() const { return sharing_stops_; }

    // DesktopSession::Delegate implementation.
    void onDesktopSessionStarted() final;
    void onDesktopSessionStopped() final {}
    void onScreenCaptured(const base::Frame* frame, const base::MouseCursor* mouse_cursor) final;
    void onAudioCaptured(const proto::AudioPacket& audio_packet) final;
    void onCursorPositionChanged(const proto::CursorPosition& cursor_position) final;
    void onScreenListChanged(const proto::ScreenList& list) final;
    void onDragEvent(const proto::DragEvent&) final {}
    void onInputStateEvent(const proto::InputStateEvent& event) final;
    // Ends the desktop viewers, as the user session does.
    void onSharingStopped(const std::string& reason) final;

    // ClientSession::Delegate implementation.
    void onClientSessionConfigured() final;
    void onClientSessionFinished() final;
    void onClientSessionVideoRecording(const std::string&, bool) final {}
    void onClientSessionFileManager(const std::string&, const proto::ConnectionOffer&) final {}

    // AgentListener implementation, as the user session's desktop hub answers.
    bool isAgentNeeded() final;
    void onAgentFailed(const std::string& reason) final;

private:
    template <class Function>
    void forEachDesktopClient(Function function);

    std::shared_ptr<base::TaskRunner> task_runner_;
    const uint32_t session_id_;
    std::unique_ptr<AgentHost<DesktopSessionProxy>> manager_;
    base::local_shared_ptr<DesktopSessionProxy> desktop_proxy_;
    base::local_shared_ptr<ClipboardSessionProxy> clipboard_proxy_;
    std::vector<std::unique_ptr<ClientSession>> clients_;
    size_t agent_frames_ = 0;
    std::vector<std::string> agent_failures_;
    std::vector<std::string> sharing_stops_;
    std::map<std::string, size_t> peak_queued_bytes_;
};

} // namespace host::test

#endif // HOST_TEST_IN_PROCESS_HOST_END_H
