#ifndef BASE_WAYLAND_REMOTE_DESKTOP_CLIPBOARD_H
#define BASE_WAYLAND_REMOTE_DESKTOP_CLIPBOARD_H

#include "base/desktop/session_clipboard.h"
#include "base/wayland/remote_desktop_session.h"

#include "base/threading/thread_checker.h"

#include <chrono>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace base {
class TaskRunner;
} // namespace base

struct sd_bus_message;
struct sd_bus_slot;

namespace base::wayland {

// The clipboard of GNOME's compositor through a remote-desktop session's selection calls: an
// offer becomes the desktop's selection, whose data is made only when an application pastes
// (the compositor asks with a transfer, answered through a pipe it hands out); a selection that
// an application set is read through another pipe; the compositor says when the owner changes
// and which types it offers.
//
// Threads: made, used and destroyed on the clipboard thread, which owns the session too. That
// thread's loop waits on fd() and calls processEvents() when it is readable; processEvents()
// posts the delegate's calls to |task_runner| (the same thread's), and a transfer is answered
// when the delegate's onDataRequested has given the data. The delegate must outlive the object;
// no call reaches it after the object is gone.
class RemoteDesktopClipboard final : public SessionClipboard
{
public:
    // How long a read waits for the owner's data (between two chunks).
    static constexpr std::chrono::milliseconds kReadTimeout{2000};
    // How long one transfer of the clipboard's data may take in all, either way: the other end is
    // a program of the desktop that could send or take a byte just inside kReadTimeout, again and
    // again, and hold the clipboard thread for hours. Data of the largest size a caller takes
    // passes through a pipe in well under a second.
    static constexpr std::chrono::milliseconds kTransferTimeout{10000};

    // Enables the session's clipboard. Null after a log line when |session| is null or the
    // compositor refuses.
    static std::unique_ptr<RemoteDesktopClipboard> create(
        std::unique_ptr<RemoteDesktopSession> session, Delegate* delegate,
        std::shared_ptr<TaskRunner> task_runner);
    ~RemoteDesktopClipboard() override;

    int fd() const { return session_->busFd(); }
    // Handles what the bus delivered; false once the compositor closed the session.
    bool processEvents();
    // Whether the compositor itself closed the session and stays (see RemoteDesktopSession).
    bool closedByCompositor() const { return session_->closedByCompositor(); }

    bool offer(std::vector<std::string> mime_types) override;
    bool holdsOwnOffer() const override { return owned_; }
    std::optional<std::vector<std::string>> offeredTypes() override;
    std::optional<std::string> read(std::string_view mime_type, size_t max_size) override;

private:
    RemoteDesktopClipboard(std::unique_ptr<RemoteDesktopSession> session, Delegate* delegate,
                           std::shared_ptr<TaskRunner> task_runner);
    bool enable();
    // Writes |data| (nothing: refused) to the transfer |serial| asked for and says it is done.
    void answerTransfer(uint32_t serial, const std::optional<std::string>& data);

    static int onOwnerChanged(sd_bus_message* message, void* user_data, sd_bus_error* error);
    static int onTransfer(sd_bus_message* message, void* user_data, sd_bus_error* error);

    struct OwnerChange
    {
        bool session_is_owner = false;
        std::vector<std::string> mime_types;
    };
    struct Transfer
    {
        std::string mime_type;
        uint32_t serial = 0;
    };

    std::unique_ptr<RemoteDesktopSession> session_;
    Delegate* delegate_;
    std::shared_ptr<TaskRunner> task_runner_;
    // Cleared when the object goes, so that posted tasks find it gone.
    std::shared_ptr<bool> alive_;
    std::vector<sd_bus_slot*> slots_;
    std::deque<OwnerChange> owner_changes_;
    std::deque<Transfer> transfers_;
    bool owned_ = false;
    // Set while a change is posted to the delegate and not yet told.
    bool change_posted_ = false;
    // What the selection offers now: ours while owned, else the owner's; empty when none.
    std::vector<std::string> mime_types_;
    // Counts the times another owner's offer came with other types than the one before it.
    uint64_t offers_changed_ = 0;
    [[no_unique_address]] ThreadChecker thread_checker_;

    RemoteDesktopClipboard(const RemoteDesktopClipboard&) = delete;
    RemoteDesktopClipboard& operator=(const RemoteDesktopClipboard&) = delete;
};

} // namespace base::wayland

#endif // BASE_WAYLAND_REMOTE_DESKTOP_CLIPBOARD_H
