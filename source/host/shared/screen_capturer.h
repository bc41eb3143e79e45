#ifndef HOST_SCREEN_CAPTURER_H
#define HOST_SCREEN_CAPTURER_H

#include "base/desktop/point.h"
#include "base/desktop/size.h"
#include "base/win/thread_desktop_scope.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace base {
class Frame;
class MouseCursor;
class SharedMemoryFactory;
} // namespace base

namespace host {

// Captures the interactive desktop in the desktop agent. Implementations (GDI, DXGI, mirror
// driver, the desktop backend's frames) are made, used and destroyed on the agent's capture
// thread, which they follow onto the session's input desktop; construct one on the thread that
// will capture with it.
class ScreenCapturer
{
public:
    using ScreenId = int64_t;

    // The whole virtual screen, every monitor in one frame.
    static constexpr ScreenId kFullDesktopScreenId = -1;
    // No screen.
    static constexpr ScreenId kInvalidScreenId = -2;

    enum class Type : int32_t
    {
        DEFAULT = 0,
        FAKE = 1,
        WIN_GDI = 2,
        WIN_DXGI = 3,
        WIN_MIRROR = 4,
        LINUX_X11 = 6,
        LINUX_WAYLAND = 7,
        MACOSX = 8
    };

    enum class Error : int32_t
    {
        SUCCEEDED = 0,
        // No frame this time; the next capture may succeed.
        TEMPORARY = 1,
        // This capturer cannot work in this session.
        PERMANENT = 2,
        // The desktop's own control ended the sharing (the person at the computer stopped it):
        // no picture until reset() lets a new sharing begin. Reported by the capture that found
        // the stop; the captures after it answer TEMPORARY.
        STOPPED = 3
    };

    struct Screen
    {
        ScreenId id = kInvalidScreenId;
        // UTF-8: the display device's name; empty for a screen only DXGI reports.
        std::string title;
        // Top-left corner in virtual-screen coordinates.
        base::Point position;
        base::Size resolution;
        // Dots per inch; 96 × 96 when nothing better is known.
        base::Point dpi;
        bool is_primary = false;
    };

    struct ScreenList
    {
        std::vector<Screen> screens;
        // The display modes of the selected screen, filled from the display resizer by the
        // capture-thread proxy, never by a capturer.
        std::vector<base::Size> resolutions;
    };

    // Called on the thread that started the capture-thread proxy, never on the capture thread.
    class Delegate
    {
    public:
        // |screen_id| is the screen the proxy was asked to select.
        virtual void onScreenListChanged(const ScreenList& list, ScreenId screen_id) = 0;
        // |frame| is null when the capture failed, |cursor| when the shape did not change or was
        // not captured this time.
        virtual void onScreenCaptured(const base::Frame* frame,
                                      const base::MouseCursor* cursor) = 0;
        // The pointer moved by more than one pixel on either axis.
        virtual void onCursorPositionChanged(const base::Point& position) = 0;
        // The person at the computer stopped the sharing with the desktop's own control; the
        // capturer shows nothing until it is reset.
        virtual void onSharingStopped() = 0;
        // A capturer that tells of its new pictures (watchPictures) has one to capture.
        virtual void onPictureArrived() = 0;

    protected:
        virtual ~Delegate() = default;
    };

    virtual ~ScreenCapturer();

    // The screens that can be captured now.
    virtual int screenCount() = 0;
    // Appends one entry per screen to |list|->screens; false when the list cannot be built.
    virtual bool screenList(ScreenList* list) = 0;
    // Makes |screen_id| (or kFullDesktopScreenId) the capture source; false, keeping the previous
    // selection, when it names no screen or the screens cannot be enumerated.
    virtual bool selectScreen(ScreenId screen_id) = 0;
    // kFullDesktopScreenId until a screen is selected.
    virtual ScreenId currentScreen() const = 0;
    // The selected screen, in a frame owned by the capturer whose updated region covers at least
    // what changed since the frame it handed out before; null with TEMPORARY or PERMANENT in
    // |error| on failure. Every implementation follows the input desktop first.
    virtual const base::Frame* captureFrame(Error* error) = 0;
    // The pointer shape when it changed since the last call, else null. Owned by the capturer,
    // valid until the next call.
    virtual const base::MouseCursor* captureCursor() = 0;
    // The pointer position in the coordinates of the captured frame, as of the last capture.
    virtual base::Point cursorPosition() = 0;
    // Releases the capture resources so that the next capture makes them again.
    virtual void reset() = 0;
    // Tells of new pictures where the desktop delivers them at its own pace (a compositor's
    // stream): |on_picture| is called, on any thread, each time one can be captured, also from
    // the sources the capturer makes later, until the capturer goes; it must return at once and
    // call nothing of the capturer. A capturer that reads the screen when asked never calls it.
    virtual void watchPictures(std::function<void()> /* on_picture */) {}

    // The capturer for |type| on the session's desktop (base::DesktopBackend::forProcess), never
    // chosen by the release the system reports. On a Wayland desktop, and for LINUX_X11, the
    // capturer over the backend's frames (typed LINUX_WAYLAND or LINUX_X11). On an X desktop
    // otherwise: the mirror driver for WIN_MIRROR where one is installed, GDI for WIN_GDI, DXGI
    // for the rest where it initializes; GDI when the choice fails. Never null. Called on the
    // capture thread.
    static std::unique_ptr<ScreenCapturer> create(Type type);

    static const char* typeToString(Type type);

    Type type() const { return type_; }

    // Not owned; null makes frames on the heap. May be set at any time: a capturer reads it each
    // time it makes a new frame.
    base::SharedMemoryFactory* sharedMemoryFactory() const { return shared_memory_factory_; }
    void setSharedMemoryFactory(base::SharedMemoryFactory* factory)
    {
        shared_memory_factory_ = factory;
    }

protected:
    explicit ScreenCapturer(Type type);

    // Moves the calling thread onto the session's input desktop when it changed since the last
    // call, after reset(), and disables again what the viewers switched off of its appearance.
    void switchToInputDesktop();

private:
    base::SharedMemoryFactory* shared_memory_factory_ = nullptr;
    const Type type_;
    base::win::ThreadDesktopScope desktop_;

    ScreenCapturer(const ScreenCapturer&) = delete;
    ScreenCapturer& operator=(const ScreenCapturer&) = delete;
};

} // namespace host

#endif // HOST_SCREEN_CAPTURER_H
