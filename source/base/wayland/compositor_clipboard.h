#ifndef BASE_WAYLAND_COMPOSITOR_CLIPBOARD_H
#define BASE_WAYLAND_COMPOSITOR_CLIPBOARD_H

#include "base/desktop/session_clipboard.h"
#include "base/threading/thread_checker.h"
#include "base/wayland/remote_desktop_clipboard.h"

#include <chrono>
#include <functional>
#include <memory>

namespace base::wayland {

// The compositor's clipboard for as long as the desktop runs, as the backend hands it out: a
// RemoteDesktopClipboard whose events this object takes from the clipboard thread's loop, and
// which it makes again on a new session when the compositor closes the old one (a PipeWire
// restart) or restarts. Its user sees one SessionClipboard, as on X, where the selection's
// connection joins the thread's wait by itself.
//
// A session the compositor closed while it stays may be the person at the computer stopping the
// sharing with the desktop's own control, which closes every session of the sharing. Only the
// desktop agent's capture can tell that stop from a PipeWire restart, and the service then
// disables this clipboard (destroys it) with the viewers it ends; so no new session is asked for
// until kStopVerdictWait has passed without that word. A new session made sooner would start a
// new sharing against the person's word.
//
// The events are taken every kEventInterval rather than when the session's connection becomes
// readable: the connection also reads the compositor's signals while it waits for the answers of
// the clipboard's own calls, which leaves them queued behind a quiet socket.
//
// Threads: made, used and destroyed on the clipboard thread, whose task runner is given; the
// delegate is called there and must outlive the object. No task reaches the object after it is
// gone. While the compositor is away, every call fails as with a desktop that refuses it.
class CompositorClipboard final : public SessionClipboard
{
public:
    // The pace at which the compositor's clipboard events are taken: a paste waits at most this
    // long for the clipboard to answer, well below what a user notices.
    static constexpr std::chrono::milliseconds kEventInterval{20};
    // How often a new session is asked for after the compositor closed the clipboard's, or while
    // it is away: each ask is a bus round trip or a failure line in the log.
    static constexpr std::chrono::milliseconds kReopenInterval{1000};
    // How long a session the compositor closed while it stays is not made again: the capture's
    // verdict comes within a capture interval and its check of PipeWire (2 s), and the service
    // disables the clipboard at once when the verdict is the person's stop. A PipeWire restart,
    // which closes the sessions the same way, leaves the clipboard unserved this long.
    static constexpr std::chrono::milliseconds kStopVerdictWait{10000};

    // A new remote-desktop session, or null after a log line.
    using SessionFactory = std::function<std::unique_ptr<RemoteDesktopSession>()>;

    // The clipboard on a first session of |new_session|; null after a log line when the
    // compositor gives none or refuses its clipboard.
    static std::unique_ptr<CompositorClipboard> create(SessionFactory new_session,
                                                       Delegate* delegate,
                                                       std::shared_ptr<TaskRunner> task_runner);
    ~CompositorClipboard() final;

    // Whether a session serves the clipboard now.
    bool isServing() const { return clipboard_ != nullptr; }

    bool offer(std::vector<std::string> mime_types) final;
    bool holdsOwnOffer() const final;
    std::optional<std::vector<std::string>> offeredTypes() final;
    std::optional<std::string> read(std::string_view mime_type, size_t max_size) final;

private:
    CompositorClipboard(SessionFactory new_session, Delegate* delegate,
                        std::shared_ptr<TaskRunner> task_runner);
    std::unique_ptr<RemoteDesktopClipboard> open();
    // Takes the compositor's events (or asks for a new session) and comes back after
    // kEventInterval, or kReopenInterval while no session serves.
    void takeEvents();

    SessionFactory new_session_;
    Delegate* delegate_;
    std::shared_ptr<TaskRunner> task_runner_;
    std::unique_ptr<RemoteDesktopClipboard> clipboard_;
    // Cleared when the object goes, so that a posted takeEvents() finds it gone.
    std::shared_ptr<bool> alive_;
    [[no_unique_address]] ThreadChecker thread_checker_;

    CompositorClipboard(const CompositorClipboard&) = delete;
    CompositorClipboard& operator=(const CompositorClipboard&) = delete;
};

} // namespace base::wayland

#endif // BASE_WAYLAND_COMPOSITOR_CLIPBOARD_H
