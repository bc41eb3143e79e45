#ifndef BASE_WAYLAND_SESSION_INPUT_INJECTION_H
#define BASE_WAYLAND_SESSION_INPUT_INJECTION_H

#include "base/desktop/input_injection.h"
#include "base/wayland/remote_desktop_session.h"

#include "base/threading/thread_checker.h"

#include <chrono>
#include <memory>
#include <optional>
#include <string>

namespace base::wayland {

// Input into GNOME's compositor through a remote-desktop session's calls, as if a local pointer
// and keyboard made it. A position on the desktop goes to the stream of the monitor it falls on,
// in that monitor's pixels (off every monitor: the nearest point of the nearest one); buttons are
// the kernel's BTN_ codes, the wheel whole steps, keys the kernel's key codes.
//
// The compositor makes its virtual keyboard at the session's first key, and its virtual pointer at
// the first pointer event, and an application has neither until it has taken the new device: that
// key reaches no application, nor does a click that follows the first move closely. create() taps
// a key that no layout gives a meaning to, moves the pointer by nothing (the application under it
// sees it enter where it rests), and waits a moment, so that the caller's first key and first
// click arrive.
//
// The compositor says nothing of the lock keys' states; this object keeps them from the lock keys
// it sent itself, from all off at the start (a headless desktop's state; a lock key pressed on a
// local keyboard is not seen).
//
// Threads: made, used and destroyed on the input thread, which owns the session too.
class SessionInputInjection final : public InputInjection
{
public:
    struct Options
    {
        // How long create() waits after the warm-up key and move for applications to take the
        // new keyboard and pointer; 0 for no warm-up. They take them within milliseconds on an
        // idle machine and far later on a loaded one; the wait comes once, before the viewer's
        // first input.
        std::chrono::milliseconds warm_up{500};
    };

    // Null after a log line when |session| is null or refuses the warm-up key or move.
    static std::unique_ptr<SessionInputInjection> create(
        std::unique_ptr<RemoteDesktopSession> session, const Options& options);
    static std::unique_ptr<SessionInputInjection> create(
        std::unique_ptr<RemoteDesktopSession> session)
    {
        return create(std::move(session), Options());
    }
    ~SessionInputInjection() override;

    bool movePointer(const Point& position) override;
    bool pressButton(Button button, bool down) override;
    bool scroll(int32_t vertical_steps, int32_t horizontal_steps) override;
    bool pressKey(uint32_t evdev_code, bool down) override;
    std::optional<LockKeys> lockKeys() override;
    // Sends the last position again: the compositor's idle time restarts at any input event.
    bool keepDisplayAwake() override;
    // Handles the session's bus messages; false once the compositor closed the session.
    bool flush() override;

    // Where |position| on the desktop lands: the stream and the pixel in it. Nothing when the
    // session has no stream.
    struct Target
    {
        const RemoteDesktopSession::Stream* stream = nullptr;
        Point pixel;
    };
    std::optional<Target> targetOf(const Point& position) const;

    bool scrollLock() const { return scroll_lock_; }
    RemoteDesktopSession* session() const { return session_.get(); }

private:
    explicit SessionInputInjection(std::unique_ptr<RemoteDesktopSession> session)
        : session_(std::move(session))
    {}

    std::unique_ptr<RemoteDesktopSession> session_;
    std::optional<Point> last_position_;
    bool caps_lock_ = false;
    bool num_lock_ = false;
    bool scroll_lock_ = false;
    [[no_unique_address]] ThreadChecker thread_checker_;

    SessionInputInjection(const SessionInputInjection&) = delete;
    SessionInputInjection& operator=(const SessionInputInjection&) = delete;
};

} // namespace base::wayland

#endif // BASE_WAYLAND_SESSION_INPUT_INJECTION_H
