#ifndef HOST_DESKTOP_SESSION_AGENT_H
#define HOST_DESKTOP_SESSION_AGENT_H

#include "base/desktop/point.h"
#include "base/ipc/ipc_channel.h"
#include "base/ipc/shared_memory_factory.h"
#include "base/win/message_queue_win.h"
#include "common/drag_drop_client.h"
#include "host/desktop_agent/desktop_agent_audio.h"
#include "host/desktop_agent/desktop_agent_capture.h"
#include "host/desktop_agent/desktop_agent_cursor.h"
#include "host/desktop_agent/desktop_agent_input.h"
#include "host/desktop_agent/desktop_agent_sender.h"
#include "host/desktop_agent/local_input_monitor.h"
#include "host/shared/screen_capturer.h"

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <string_view>

namespace base {
class TaskRunner;
namespace win {
class MessageWindow;
} // namespace win
} // namespace base

namespace proto {
namespace internal {
class ServiceToDesktop;
} // namespace internal
} // namespace proto

namespace host {

// The desktop agent's end of the pipe to the host service. It connects to the pipe the service
// listens on, turns the service's orders into capture, input and desktop changes in the user's
// session and reports screens, frames (in shared memory), cursor positions and local input back.
//
// The agent dispatches the service's messages and wires its facilities together, each a class of
// its own: the capture loop (DesktopAgentCapture), the input path with the viewers' drags
// (DesktopAgentInput), the cursors (DesktopAgentCursor) and the sound (DesktopAgentAudio); all of
// them send through the agent's DesktopAgentSender. The session's orders (log-off, lock, the lock
// at disconnect) and the session-end messages are the agent's own.
//
// Threads: the pipe thread reads the pipe and hands every message to the main thread, which
// owns every facility and the components they make, so those are made, used and destroyed on
// one thread. Sends come from several threads (the shared-memory reports from the capture
// thread). Always owned through a shared pointer: posted tasks hold it.
class DesktopSessionAgent final : public std::enable_shared_from_this<DesktopSessionAgent>,
                                  public LocalInputMonitor::Listener,
                                  public ScreenCapturer::Delegate,
                                  public base::IpcChannel::Listener,
                                  public base::SharedMemoryFactory::Delegate,
                                  public common::DragDropClient::Delegate
{
public:
    class Delegate
    {
    public:
        virtual ~Delegate() = default;
        // The pipe has gone (or never came); called once, on the capture thread.
        virtual void onAgentFinished() = 0;
        // The pipe has gone: the way out begins. Called on the pipe thread before
        // onAgentFinished, which waits for the capture thread, whatever that thread is doing.
        virtual void onAgentEnding() {}
    };

    // The four runners of the agent process: main (window messages), capture, input and pipe
    // (asynchronous I/O). Construct on the main thread.
    DesktopSessionAgent(std::shared_ptr<base::TaskRunner> main_task_runner,
                        std::shared_ptr<base::TaskRunner> capture_task_runner,
                        std::shared_ptr<base::TaskRunner> input_task_runner,
                        std::shared_ptr<base::TaskRunner> pipe_task_runner);
    ~DesktopSessionAgent() final;

    // Connects to the service's pipe |channel_id| on the pipe thread; any thread. |delegate|
    // must outlive the agent or the agent's stop().
    void connectChannel(Delegate* delegate, std::u16string_view channel_id);

    // Builds the components and begins capturing. Main thread; ENABLE posts it there.
    void start();
    // Ends the session's work for good: components go, the delegate is never called again.
    // Any thread; the work is done on the main thread.
    void stop();
    // Whether the service's pipe could not be opened, and the system error then (0 when it was
    // opened or not tried yet). Any thread.
    uint32_t connectError() const { return connect_error_.load(); }

    // common::DragDropClient::Delegate implementation: a request of the viewer's drag into this
    // desktop, for the service. Any thread.
    void onDragEvent(const proto::DragEvent& event) final;

    // For tests: the capture loop's interval, as the service last set it. Main thread.
    std::chrono::milliseconds captureIntervalForTesting() const;

    // The handler of the agent's message window (session-end messages). Main thread.
    bool onWindowsMessage(base::win::UINT message, base::win::WPARAM wparam,
                          base::win::LPARAM lparam, base::win::LRESULT& result);

protected:
    // LocalInputMonitor::Listener implementation.
    void onLocalInputChanged(bool active) final;

    // ScreenCapturer::Delegate implementation (main thread).
    void onScreenListChanged(const ScreenCapturer::ScreenList& list,
                             ScreenCapturer::ScreenId screen_id) final;
    void onScreenCaptured(const base::Frame* frame, const base::MouseCursor* cursor) final;
    void onCursorPositionChanged(const base::Point& position) final;
    void onSharingStopped() final;
    void onPictureArrived() final;

    // base::IpcChannel::Listener implementation (pipe thread).
    void onIpcDisconnected() final;
    void onIpcMessageReceived(const base::ByteArray& buffer) final;

    // base::SharedMemoryFactory::Delegate implementation (capture thread).
    void onSharedMemoryCreate(int id) final;
    void onSharedMemoryDestroy(int id) final;

private:
    void connectOnPipeThread(Delegate* delegate, std::u16string channel_id);
    void onServiceMessage(const proto::internal::ServiceToDesktop& message);
    void onDesktopControl(int action);
    void configure(const proto::internal::ServiceToDesktop& message);
    void pause();
    void resume();
    void stopOnMainThread();

    const std::shared_ptr<base::TaskRunner> main_task_runner_;
    const std::shared_ptr<base::TaskRunner> capture_task_runner_;
    const std::shared_ptr<base::TaskRunner> input_task_runner_;
    const std::shared_ptr<base::TaskRunner> pipe_task_runner_;

    // Pipe thread.
    std::unique_ptr<base::IpcChannel> channel_;
    std::unique_ptr<proto::internal::ServiceToDesktop> incoming_message_;
    // Set on the pipe thread, read on the capture thread; cleared by stop.
    std::atomic<Delegate*> delegate_ = nullptr;
    std::atomic<uint32_t> connect_error_ = 0;
    std::u16string channel_id_;

    // Given the pipe's proxy on the pipe thread once connected; sends from any thread.
    DesktopAgentSender sender_;

    // Main thread.
    bool outside_console_session_ = false;
    bool started_ = false;
    bool stopped_ = false;
    // The person at the computer stopped the sharing; cleared when a new one begins (resume).
    bool sharing_stopped_ = false;
    bool lock_at_disconnect_ = false;
    DesktopAgentInput input_;
    DesktopAgentCursor cursor_;
    DesktopAgentCapture capture_;
    DesktopAgentAudio audio_;
    std::unique_ptr<base::win::MessageWindow> message_window_;

    DesktopSessionAgent(const DesktopSessionAgent&) = delete;
    DesktopSessionAgent& operator=(const DesktopSessionAgent&) = delete;
};

} // namespace host

#endif // HOST_DESKTOP_SESSION_AGENT_H
