#ifndef HOST_SCREEN_CAPTURER_BACKEND_H
#define HOST_SCREEN_CAPTURER_BACKEND_H

#include "base/desktop/changed_frame_pair.h"
#include "host/shared/screen_capturer.h"

#include <memory>

namespace base {
class DesktopBackend;
class FrameSource;
class MonitorLayout;
} // namespace base

namespace host {

// Captures through the frames of the session's desktop backend (base/desktop/desktop_backend.h)
// and reports the desktop's kind as its type (LINUX_X11 or LINUX_WAYLAND), whether the desktop
// shares its pictures at its own pace or has them read when asked. Frames go into a changed-frame
// pair (in shared memory when a factory is set), which narrows the damage the source tells (the
// whole picture where it tells none) to the blocks that differ from the frame handed out before. A
// source that ends (the screen's size changed, the compositor's session closed) is made again at
// the next capture. A source stopped by the desktop's own control (the person at the computer ended
// the sharing) is not: the capture says STOPPED once and nothing comes until reset(), the start of
// a new sharing. A backend without frames gives a permanent error, logged once.
// Made, used and destroyed on the capture thread.
class ScreenCapturerBackend final : public ScreenCapturer
{
public:
    explicit ScreenCapturerBackend(std::shared_ptr<base::DesktopBackend> backend);
    ~ScreenCapturerBackend() final;

    int screenCount() final;
    bool screenList(ScreenList* list) final;
    bool selectScreen(ScreenId screen_id) final;
    ScreenId currentScreen() const final { return current_screen_id_; }
    // The frame stays valid until its slot is reused two captures later or the capturer goes.
    const base::Frame* captureFrame(Error* error) final;
    const base::MouseCursor* captureCursor() final;
    base::Point cursorPosition() final;
    void reset() final;
    // Handed to every source, which calls it where it tells of its pictures (a compositor's).
    void watchPictures(std::function<void()> on_picture) final;

private:
    // Null when the desktop cannot be asked now.
    base::MonitorLayout* layout();
    // Ends the source (and with it the desktop's session for the pictures) and the layout's
    // connection; the next capture makes new ones.
    void dropSource();

    std::shared_ptr<base::DesktopBackend> backend_;
    std::unique_ptr<base::MonitorLayout> layout_;
    ScreenId current_screen_id_ = kFullDesktopScreenId;
    std::unique_ptr<base::FrameSource> source_;
    base::ChangedFramePair<base::Frame> frames_;
    base::Point desktop_origin_;
    base::Point cursor_position_;
    bool unsupported_logged_ = false;
    bool source_failure_logged_ = false;
    // Set by a source's STOPPED until reset().
    bool sharing_stopped_ = false;
    std::function<void()> on_picture_;
};

} // namespace host

#endif // HOST_SCREEN_CAPTURER_BACKEND_H
