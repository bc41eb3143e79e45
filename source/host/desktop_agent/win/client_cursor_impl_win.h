#ifndef HOST_WIN_CLIENT_CURSOR_IMPL_WIN_H
#define HOST_WIN_CLIENT_CURSOR_IMPL_WIN_H

#include "base/desktop/point.h"
#include "base/desktop/rect.h"
#include "base/desktop/size.h"
#include "base/desktop/win/gdi_cursor_win.h"
#include "host/desktop_agent/client_cursor_impl.h"

#include <memory>
#include <string>

namespace base {
class TaskRunner;
namespace x11 {
class Connection;
} // namespace x11
} // namespace base

namespace host {

// A remote viewer's pointer on the user's screen: a small borderless, click-through,
// always-on-top window holding an arrow at its top-left corner and the viewer's name below and
// to the right of the arrow, drawn at 200/255 opacity where a compositor shows opacity, with
// black as the transparent colour. It lives on the UI thread.
//
// On X the window is an override-redirect window (no window manager places or decorates it) of
// the class "Velmora_ClientCursorClass" with the viewer's name as its title; its picture is its
// background pixmap, so the server repaints it by itself; the black pixels are cut away with
// the SHAPE extension and its input shape is empty, so clicks pass through.
//
// The window's X connection is its own and is used only on the UI thread: every operation runs
// there (posted with a share of the object when called elsewhere), and a window still open when
// the object goes on another thread is released on the UI thread.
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

    // The X window (0 before creation and after destroy). UI thread; for tests.
    unsigned long window() const { return window_; }
    bool isVisible() const { return visible_; }

    // Extent of the arrow's opaque pixels at |dpi|: the largest x and y of an opaque pixel.
    static base::Size visibleCursorSize(int dpi);

private:
    static bool registerWindowClass();
    void createCursorWindow(const proto::internal::ClientInfo& client_info);
    // The window's creation, as a window procedure handles WM_CREATE.
    bool onCreate();
    void paint();
    void onDisplayChange();
    void getCursorPathAndSizeFromRegistry();
    void createScaledFont(int dpi);
    void createScaledCursorImage(int dpi);
    base::Size getVisibleCursorSize(base::win::HCURSOR image, int dpi);
    base::Rect getTextRect(const std::string& text);
    void releaseResources();
    // Whether the caller runs on the UI thread, the only one that uses the X connection.
    bool onUiThread() const;
    // Destroys the window and what it drew with on |connection|, and stops watching it.
    static void releaseWindow(base::x11::Connection* connection, unsigned long window,
                              unsigned long pixmap, void* font);

    std::shared_ptr<base::x11::Connection> connection_;
    unsigned long window_ = 0;
    unsigned long pixmap_ = 0;
    // XftFont*.
    void* font_ = nullptr;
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
    std::shared_ptr<base::TaskRunner> ui_task_runner_;

    ClientCursorImplWin(const ClientCursorImplWin&) = delete;
    ClientCursorImplWin& operator=(const ClientCursorImplWin&) = delete;
};

} // namespace host

#endif // HOST_WIN_CLIENT_CURSOR_IMPL_WIN_H
