#ifndef HOST_WIN_CLIENT_CURSOR_IMPL_WIN_H
#define HOST_WIN_CLIENT_CURSOR_IMPL_WIN_H

#include "base/desktop/point.h"
#include "base/desktop/remote_cursor_overlay.h"
#include "base/desktop/size.h"
#include "base/desktop/win/gdi_cursor_win.h"
#include "host/desktop_agent/win/client_cursor_impl.h"

#include <memory>
#include <string>

namespace base {
class TaskRunner;
} // namespace base

namespace host {

// A remote viewer's pointer on the user's screen: a small borderless, click-through,
// always-on-top window holding an arrow at its top-left corner and the viewer's name below and
// to the right of the arrow, drawn at 200/255 opacity where a compositor shows opacity, with
// black as the transparent colour. It lives on the UI thread.
//
// The window is the remote cursor overlay of the session's desktop backend, of the class
// "Velmora_ClientCursorClass" with the viewer's name as its title; a desktop whose backend has
// no overlay (a Wayland desktop) shows no window, and the cursor's operations change nothing.
//
// The overlay belongs to the UI thread: every operation runs there (posted with a share of the
// object when called elsewhere), and an overlay still open when the object goes on another thread
// is destroyed on the UI thread.
class ClientCursorImplWin final : public std::enable_shared_from_this<ClientCursorImplWin>,
                                  public ClientCursorImpl
{
public:
    explicit ClientCursorImplWin(std::shared_ptr<base::TaskRunner> ui_task_runner);
    ~ClientCursorImplWin() final;

    void destroy() final;
    void createCursor(const proto::internal::ClientInfo& client_info) final;
    void setScreenOrigin(const proto::internal::CurrentScreen& current_screen) final;
    void onMouseEvent(const proto::MouseEvent& event) final;
    void onInputStateEvent(const proto::InputStateEvent& event) final;

    // Whether the window is shown. UI thread; for tests.
    bool isVisible() const { return visible_; }

    // Extent of the arrow's opaque pixels at |dpi|: the largest x and y of an opaque pixel.
    static base::Size visibleCursorSize(int dpi);

private:
    static bool registerWindowClass();
    void createCursorWindow(const proto::internal::ClientInfo& client_info);
    // What the window shows at the display's DPI, as a window procedure works it out at
    // WM_CREATE.
    base::RemoteCursorOverlay::Look lookAtDisplayDpi();
    void onDisplayChange();
    void getCursorPathAndSizeFromRegistry();
    void createScaledCursorImage(int dpi);
    base::Size getVisibleCursorSize(base::win::HCURSOR image, int dpi);
    void releaseResources();
    // Whether the caller runs on the UI thread, the only one that uses the overlay.
    bool onUiThread() const;

    std::unique_ptr<base::RemoteCursorOverlay> overlay_;
    std::unique_ptr<base::win::CursorWin> cursor_image_;
    const void* instance_ = nullptr;
    std::string font_description_;
    std::wstring cursor_path_;
    std::wstring client_name_;
    base::Point screen_origin_;
    base::Size visible_cursor_size_;
    const int cursor_size_ = 32;
    const int font_size_ = 10;
    int64_t screen_id_ = -1;
    bool visible_ = false;
    // The session's desktop has no overlays: the viewer's moves change nothing and log nothing.
    bool overlay_switched_off_ = false;
    std::shared_ptr<base::TaskRunner> ui_task_runner_;

    ClientCursorImplWin(const ClientCursorImplWin&) = delete;
    ClientCursorImplWin& operator=(const ClientCursorImplWin&) = delete;
};

} // namespace host

#endif // HOST_WIN_CLIENT_CURSOR_IMPL_WIN_H
