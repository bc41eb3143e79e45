#include "host/desktop_agent/win/client_cursor_impl_win.h"

#include "base/desktop/win/display_devices_win.h"
#include "base/desktop/win/gdi_win.h"
#include "base/logging.h"
#include "base/strings/unicode.h"
#include "base/task_runner.h"
#include "base/win/message_queue_win.h"
#include "base/win/registry.h"
#include "base/x11/connection.h"

#include <X11/Xatom.h>
#include <X11/Xft/Xft.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/Xrandr.h>
#include <X11/extensions/shape.h>

#include <atomic>
#include <map>
#include <mutex>
#include <vector>

namespace host {

namespace {

const char kWindowClassName[] = "Velmora_ClientCursorClass";

// Opacity of everything that is not black, out of 255.
constexpr uint32_t kAlpha = 200;
// Margin between the arrow's extent and the name, and around the name.
constexpr int kMargin = 5;
constexpr uint32_t kTextColor = 0x101010;

std::atomic<bool> g_class_registered = false;

// Scaled arrow size in pixels -> visible extent, for the whole process.
struct VisibleSizeCache
{
    std::mutex lock;
    std::map<int, base::Size> sizes;
};

VisibleSizeCache& visibleSizeCache()
{
    static VisibleSizeCache cache;
    return cache;
}

int mulDiv(int number, int numerator, int denominator)
{
    const int64_t product = int64_t{number} * numerator;
    // Rounded half away from zero.
    const int64_t half = denominator / 2;
    return static_cast<int>(product >= 0 ? (product + half) / denominator
                                         : (product - half) / denominator);
}

bool maskBit(const base::win::BitmapWin& bitmap, int x, int y)
{
    const size_t offset = static_cast<size_t>(y) * bitmap.widthBytes() + x / 8;
    return bitmap.bits[offset] & (0x80 >> (x % 8));
}

// A monochrome cursor (AND plane above XOR plane) scaled to |size| x |size| by picking the
// nearest source pixel, as the system scales its arrow for another size.
std::unique_ptr<base::win::CursorWin> scaledCursor(const base::win::CursorWin& source, int size)
{
    const base::win::BitmapWin& mask = *source.mask;
    const int source_width = mask.width;
    const int source_height = source.color ? mask.height : mask.height / 2;
    const int32_t row_bytes = ((size + 15) / 16) * 2;
    std::vector<uint8_t> bits(static_cast<size_t>(row_bytes) * size * 2, 0);

    for (int y = 0; y < size; ++y)
    {
        const int source_y = y * source_height / size;
        for (int x = 0; x < size; ++x)
        {
            const int source_x = x * source_width / size;
            const uint8_t bit = static_cast<uint8_t>(0x80 >> (x % 8));
            if (maskBit(mask, source_x, source_y))
                bits[static_cast<size_t>(y) * row_bytes + x / 8] |= bit;
            if (!source.color && maskBit(mask, source_x, source_y + source_height))
                bits[static_cast<size_t>(y + size) * row_bytes + x / 8] |= bit;
        }
    }
    return base::win::createCursorWin(size, size * 2, source.hot_spot, bits, {});
}

// Stand-in for LoadImageW(OCR_NORMAL, IMAGE_CURSOR, size, size, LR_SHARED): the system arrow at
// the asked size.
std::unique_ptr<base::win::CursorWin> loadArrow(int size)
{
    base::win::HCURSOR arrow = base::win::loadCursorW(nullptr, base::win::IDC_ARROW);
    if (!arrow || size <= 0)
        return nullptr;
    return scaledCursor(*arrow, size);
}

// Xft keeps closed fonts for reuse and frees the kept ones only from its own hook in the
// display's close, which may run after the render extension's hook has forgotten the display.
// Freeing their glyphs there records the closing display with the render extension again, and
// nothing removes that record: the next connection that Xlib places at the same address (the next
// viewer's window) takes it, and its render requests go out with a stale opcode (X errors, a
// window that is never made). Kept no fonts, a font and its glyphs go when the window releases
// them, while the display is whole.
void keepNoClosedFonts(Display* display)
{
    FcPattern* defaults = FcPatternCreate();
    if (defaults && FcPatternAddInteger(defaults, XFT_MAX_UNREF_FONTS, 0) &&
        XftDefaultSet(display, defaults))
    {
        // The display's settings own the pattern now.
        return;
    }
    if (defaults)
        FcPatternDestroy(defaults);
    LOG(WARNING) << "Xft may keep the cursor window's closed fonts";
}

} // namespace

ClientCursorImplWin::ClientCursorImplWin(std::shared_ptr<base::TaskRunner> ui_task_runner)
    : ui_task_runner_(std::move(ui_task_runner))
{}

ClientCursorImplWin::~ClientCursorImplWin()
{
    // The owner destroys the window first. A window left over belongs to the UI thread's
    // connection, which no other thread may touch (Xlib and Xft keep state of the display that
    // another thread would race): it is released there.
    if (connection_ && ui_task_runner_ && !ui_task_runner_->belongsToCurrentThread())
    {
        ui_task_runner_->postTask(
            [connection = std::move(connection_), window = window_, pixmap = pixmap_,
             font = font_]() { releaseWindow(connection.get(), window, pixmap, font); });
        return;
    }
    releaseResources();
}

void ClientCursorImplWin::destroy()
{
    if (!ui_task_runner_->belongsToCurrentThread())
    {
        ui_task_runner_->postTask([self = shared_from_this()]() { self->destroy(); });
        return;
    }
    releaseResources();
    instance_ = nullptr;
}

void ClientCursorImplWin::createCursor(const proto::internal::ClientInfo& client_info)
{
    if (!ui_task_runner_->belongsToCurrentThread())
    {
        ui_task_runner_->postTask(
            [self = shared_from_this(), client_info]() { self->createCursor(client_info); });
        return;
    }
    if (registerWindowClass())
        createCursorWindow(client_info);
}

void ClientCursorImplWin::setScreenOrigin(const proto::internal::CurrentScreen& current_screen)
{
    if (!ui_task_runner_->belongsToCurrentThread())
    {
        ui_task_runner_->postTask([self = shared_from_this(), current_screen]() {
            self->setScreenOrigin(current_screen);
        });
        return;
    }

    screen_id_ = current_screen.screen_id();
    if (screen_id_ == -1)
    {
        screen_origin_.set(base::win::getSystemMetrics(base::win::SM_XVIRTUALSCREEN),
                           base::win::getSystemMetrics(base::win::SM_YVIRTUALSCREEN));
    }
    else
    {
        screen_origin_.set(current_screen.x(), current_screen.y());
    }
}

void ClientCursorImplWin::onMouseEvent(const proto::MouseEvent& event)
{
    if (!ui_task_runner_->belongsToCurrentThread())
    {
        ui_task_runner_->postTask(
            [self = shared_from_this(), event]() { self->onMouseEvent(event); });
        return;
    }

    if (!window_ || !connection_)
    {
        LOG(INFO) << "SetWindowPos failed";
        LOG(INFO) << "ShowWindowAsync SW_SHOWNA failed";
        return;
    }

    Display* display = connection_->display();
    // The window's top-left corner goes to the viewer's pointer, above every other window.
    const int64_t x = int64_t{screen_origin_.x()} + event.x();
    const int64_t y = int64_t{screen_origin_.y()} + event.y();
    XMoveWindow(display, window_, static_cast<int>(std::clamp<int64_t>(x, INT16_MIN, INT16_MAX)),
                static_cast<int>(std::clamp<int64_t>(y, INT16_MIN, INT16_MAX)));
    XRaiseWindow(display, window_);
    if (!visible_)
        XMapRaised(display, window_);
    XFlush(display);

    if (connection_->isBroken())
    {
        LOG(INFO) << "SetWindowPos failed";
        return;
    }
    visible_ = true;
}

void ClientCursorImplWin::onInputStateEvent(const proto::InputStateEvent& event)
{
    if (!ui_task_runner_->belongsToCurrentThread())
    {
        ui_task_runner_->postTask(
            [self = shared_from_this(), event]() { self->onInputStateEvent(event); });
        return;
    }

    if (!visible_ || event.locked())
        return;

    Display* display = connection_->display();
    XUnmapWindow(display, window_);
    XFlush(display);
    if (connection_->isBroken())
    {
        LOG(INFO) << "ShowWindowAsync SW_HIDE failed";
        return;
    }
    visible_ = false;
}

// static
bool ClientCursorImplWin::registerWindowClass()
{
    if (g_class_registered.load())
        return true;

    // X has no window classes to register: the class name becomes each window's WM_CLASS. The
    // module is still looked up, as every window carries it.
    base::win::HMODULE module = nullptr;
    if (!base::win::getModuleHandleFromAddress(reinterpret_cast<const void*>(&registerWindowClass),
                                               &module))
    {
        PLOG(ERROR) << "GetModuleHandle failed";
        return false;
    }
    g_class_registered.store(true);
    return true;
}

void ClientCursorImplWin::createCursorWindow(const proto::internal::ClientInfo& client_info)
{
    DCHECK(onUiThread());
    LOG(INFO) << "Creating a window";
    client_name_ = base::wideFromUtf8(client_info.client_name());

    releaseResources();
    base::win::getModuleHandleFromAddress(reinterpret_cast<const void*>(&registerWindowClass),
                                          &instance_);

    connection_ = base::x11::Connection::open();
    if (!connection_)
    {
        LOG(INFO) << "CreateWindowExW failed: " << ENXIO;
        return;
    }

    Display* display = connection_->display();
    keepNoClosedFonts(display);
    XSetWindowAttributes attributes = {};
    attributes.override_redirect = True;
    attributes.background_pixel = BlackPixel(display, connection_->screenNumber());
    attributes.event_mask = StructureNotifyMask;
    window_ = XCreateWindow(display, connection_->rootWindow(), 0, 0, 1, 1, 0, CopyFromParent,
                            InputOutput, CopyFromParent,
                            CWOverrideRedirect | CWBackPixel | CWEventMask, &attributes);

    // Title and class.
    const std::string title = client_info.client_name();
    XStoreName(display, window_, title.c_str());
    XChangeProperty(display, window_, XInternAtom(display, "_NET_WM_NAME", False),
                    XInternAtom(display, "UTF8_STRING", False), 8, PropModeReplace,
                    reinterpret_cast<const unsigned char*>(title.data()),
                    static_cast<int>(title.size()));
    XClassHint class_hint;
    class_hint.res_name = const_cast<char*>(kWindowClassName);
    class_hint.res_class = const_cast<char*>(kWindowClassName);
    XSetClassHint(display, window_, &class_hint);

    if (!onCreate() || !connection_->sync())
    {
        LOG(INFO) << "CreateWindowExW failed: " << connection_->takeError();
        releaseResources();
        return;
    }

    // Black is the transparent colour (cut away by the shape); the rest is drawn at 200/255
    // where a compositor honours the window's opacity.
    const unsigned long opacity = static_cast<unsigned long>(0xFFFFFFFFull * kAlpha / 255);
    XChangeProperty(display, window_, XInternAtom(display, "_NET_WM_WINDOW_OPACITY", False),
                    XA_CARDINAL, 32, PropModeReplace,
                    reinterpret_cast<const unsigned char*>(&opacity), 1);

    // Hidden until the first mouse event; it follows screen changes meanwhile.
    if (connection_->randr().present)
        XRRSelectInput(display, connection_->rootWindow(), RRScreenChangeNotifyMask);
    XFlush(display);

    std::weak_ptr<ClientCursorImplWin> weak_self = weak_from_this();
    base::win::addQueueWatch(connection_->fd(), [weak_self]() {
        std::shared_ptr<ClientCursorImplWin> self = weak_self.lock();
        if (!self || !self->connection_)
            return;
        DCHECK(self->onUiThread());
        Display* display = self->connection_->display();
        bool display_changed = false;
        while (!self->connection_->isBroken() && XPending(display) > 0)
        {
            XEvent event;
            XNextEvent(display, &event);
            if (self->connection_->randr().present &&
                event.type == self->connection_->randr().event_base + RRScreenChangeNotify)
            {
                XRRUpdateConfiguration(&event);
                display_changed = true;
            }
        }
        if (display_changed)
            self->onDisplayChange();
    });
}

bool ClientCursorImplWin::onCreate()
{
    DCHECK(onUiThread());
    base::win::HDC dc = base::win::getDC(nullptr);
    const int dpi = dc ? base::win::getDeviceCaps(dc, base::win::LOGPIXELSX) : 96;
    if (dc)
        base::win::releaseDC(nullptr, dc);

    getCursorPathAndSizeFromRegistry();

    // The message font of the desktop.
    font_description_ = "sans";

    createScaledFont(dpi);
    createScaledCursorImage(dpi);
    visible_cursor_size_ = getVisibleCursorSize(cursor_image_.get(), dpi);
    const base::Rect text = getTextRect(base::utf8FromWide(client_name_));

    const int width = visible_cursor_size_.width() + kMargin + text.right();
    const int height = visible_cursor_size_.height() + kMargin + text.bottom();
    XResizeWindow(connection_->display(), window_, static_cast<unsigned int>(std::max(width, 1)),
                  static_cast<unsigned int>(std::max(height, 1)));
    paint();
    return true;
}

void ClientCursorImplWin::paint()
{
    DCHECK(onUiThread());
    Display* display = connection_->display();
    const int screen = connection_->screenNumber();

    XWindowAttributes attributes;
    if (!XGetWindowAttributes(display, window_, &attributes))
        return;
    const int width = attributes.width;
    const int height = attributes.height;
    Visual* visual = DefaultVisual(display, screen);
    const int depth = DefaultDepth(display, screen);
    if (visual->c_class != TrueColor || depth < 24)
    {
        LOG(INFO) << "The display has no true-colour visual: the cursor window stays empty";
        return;
    }

    if (pixmap_)
        XFreePixmap(display, pixmap_);
    pixmap_ = XCreatePixmap(display, window_, static_cast<unsigned int>(width),
                            static_cast<unsigned int>(height), static_cast<unsigned int>(depth));
    GC gc = XCreateGC(display, pixmap_, 0, nullptr);
    XSetForeground(display, gc, BlackPixel(display, screen));
    XFillRectangle(display, pixmap_, gc, 0, 0, static_cast<unsigned int>(width),
                   static_cast<unsigned int>(height));

    // The arrow at its natural size at (0, 0): AND 0 draws the XOR colour (black or white), AND 1
    // keeps the black background, and an inverted pixel of it turns white.
    if (cursor_image_)
    {
        const base::win::BitmapWin& mask = *cursor_image_->mask;
        const int size = mask.width;
        for (int y = 0; y < size && y < height; ++y)
        {
            for (int x = 0; x < size && x < width; ++x)
            {
                const bool and_bit = maskBit(mask, x, y);
                const bool xor_bit = maskBit(mask, x, y + size);
                if (xor_bit)
                {
                    XSetForeground(display, gc, WhitePixel(display, screen));
                    XDrawPoint(display, pixmap_, gc, x, y);
                }
                else if (!and_bit)
                {
                    XSetForeground(display, gc, BlackPixel(display, screen));
                    XDrawPoint(display, pixmap_, gc, x, y);
                }
            }
        }
    }

    // The name, dark grey on an opaque white background.
    const std::string name = base::utf8FromWide(client_name_);
    if (font_ && !name.empty())
    {
        XftFont* font = static_cast<XftFont*>(font_);
        const base::Rect text = getTextRect(name);
        const int left = visible_cursor_size_.width() + 1;
        const int top = visible_cursor_size_.height() + 1;
        XSetForeground(display, gc, WhitePixel(display, screen));
        XFillRectangle(display, pixmap_, gc, left, top, static_cast<unsigned int>(text.width()),
                       static_cast<unsigned int>(text.height()));

        XftDraw* draw = XftDrawCreate(display, pixmap_, visual, DefaultColormap(display, screen));
        XRenderColor render_color;
        render_color.red = static_cast<unsigned short>(((kTextColor >> 16) & 0xFF) * 0x101);
        render_color.green = static_cast<unsigned short>(((kTextColor >> 8) & 0xFF) * 0x101);
        render_color.blue = static_cast<unsigned short>((kTextColor & 0xFF) * 0x101);
        render_color.alpha = 0xFFFF;
        XftColor color;
        if (draw && XftColorAllocValue(display, visual, DefaultColormap(display, screen),
                                       &render_color, &color))
        {
            XftDrawStringUtf8(draw, &color, font, left, top + font->ascent,
                              reinterpret_cast<const FcChar8*>(name.data()),
                              static_cast<int>(name.size()));
            XftColorFree(display, visual, DefaultColormap(display, screen), &color);
        }
        if (draw)
            XftDrawDestroy(draw);
    }
    XFreeGC(display, gc);

    // Black is transparent: the window's shape keeps only the other pixels, and it takes no
    // input at all.
    XImage* image = XGetImage(display, pixmap_, 0, 0, static_cast<unsigned int>(width),
                              static_cast<unsigned int>(height), AllPlanes, ZPixmap);
    if (image)
    {
        const int row_bytes = (width + 7) / 8;
        std::vector<char> bits(static_cast<size_t>(row_bytes) * height, 0);
        const unsigned long black = BlackPixel(display, screen);
        for (int y = 0; y < height; ++y)
        {
            for (int x = 0; x < width; ++x)
            {
                if ((XGetPixel(image, x, y) & 0xFFFFFF) != (black & 0xFFFFFF))
                    bits[static_cast<size_t>(y) * row_bytes + x / 8] |=
                        static_cast<char>(1 << (x % 8));
            }
        }
        XDestroyImage(image);
        Pixmap shape =
            XCreateBitmapFromData(display, window_, bits.data(), static_cast<unsigned int>(width),
                                  static_cast<unsigned int>(height));
        XShapeCombineMask(display, window_, ShapeBounding, 0, 0, shape, ShapeSet);
        XFreePixmap(display, shape);
    }
    XShapeCombineRectangles(display, window_, ShapeInput, 0, 0, nullptr, 0, ShapeSet, Unsorted);

    XSetWindowBackgroundPixmap(display, window_, pixmap_);
    XClearWindow(display, window_);
}

void ClientCursorImplWin::onDisplayChange()
{
    if (screen_id_ == -1)
    {
        screen_origin_.set(base::win::getSystemMetrics(base::win::SM_XVIRTUALSCREEN),
                           base::win::getSystemMetrics(base::win::SM_YVIRTUALSCREEN));
        return;
    }

    base::win::DisplayDeviceWin device;
    if (screen_id_ < 0 || screen_id_ > UINT32_MAX ||
        !base::win::enumDisplayDevicesW(static_cast<uint32_t>(screen_id_), &device))
    {
        PLOG(WARNING) << "EnumDisplayDevicesW failed";
        return;
    }
    if (!(device.state_flags & base::win::DISPLAY_DEVICE_ATTACHED_TO_DESKTOP) ||
        (device.state_flags & base::win::DISPLAY_DEVICE_MIRRORING_DRIVER))
    {
        return;
    }

    base::win::DevModeWin mode;
    if (!base::win::enumDisplaySettingsExW(device.device_name, base::win::ENUM_CURRENT_SETTINGS,
                                           &mode, 0))
    {
        PLOG(WARNING) << "EnumDisplaySettingsExW failed";
        return;
    }
    screen_origin_ = mode.position;
}

void ClientCursorImplWin::getCursorPathAndSizeFromRegistry()
{
    base::win::RegistryKey key;
    if (key.open(base::win::HKEY_CURRENT_USER, L"Control Panel\\Cursors", base::win::KEY_READ) != 0)
    {
        LOG(WARNING) << "key.open failed";
        return;
    }
    std::wstring path;
    if (key.readValue(L"Arrow", &path) != 0)
    {
        LOG(WARNING) << "key.readValue failed";
        return;
    }
    cursor_path_ = path;
}

void ClientCursorImplWin::createScaledFont(int dpi)
{
    Display* display = connection_->display();
    if (font_)
        XftFontClose(display, static_cast<XftFont*>(font_));

    // The font height in pixels for the point size at this DPI.
    const int pixel_size = mulDiv(font_size_, dpi, 72);
    font_ = XftFontOpen(display, connection_->screenNumber(), XFT_FAMILY, XftTypeString,
                        font_description_.c_str(), XFT_PIXEL_SIZE, XftTypeDouble,
                        static_cast<double>(pixel_size), nullptr);
    if (!font_)
        LOG(INFO) << "CreateFontIndirect failed";
}

void ClientCursorImplWin::createScaledCursorImage(int dpi)
{
    const int size = mulDiv(cursor_size_, dpi, 96);
    // Cursor files of the user's scheme are Windows cursor files, which are not read here; the
    // system arrow takes their place.
    cursor_image_ = loadArrow(size);
    if (!cursor_image_)
        PLOG(INFO) << "LoadIconWithScaleDown or LoadImage failed";
}

// static
base::Size ClientCursorImplWin::visibleCursorSize(int dpi)
{
    std::unique_ptr<base::win::CursorWin> arrow = loadArrow(mulDiv(32, dpi, 96));
    if (!arrow)
        return base::Size();
    ClientCursorImplWin measure(nullptr);
    return measure.getVisibleCursorSize(arrow.get(), dpi);
}

base::Size ClientCursorImplWin::getVisibleCursorSize(base::win::HCURSOR image, int dpi)
{
    const int key = mulDiv(cursor_size_, dpi, 96);
    VisibleSizeCache& cache = visibleSizeCache();
    {
        std::scoped_lock lock(cache.lock);
        auto cached = cache.sizes.find(key);
        if (cached != cache.sizes.end())
            return cached->second;
    }

    base::win::IconInfoWin info;
    if (!base::win::getIconInfo(image, &info))
    {
        LOG(INFO) << "GetIconInfo failed";
        return base::Size();
    }

    base::win::BitmapObjectWin object;
    if (!base::win::getObjectW(info.mask.get(), &object))
    {
        LOG(INFO) << "GetObject failed";
        return base::Size();
    }

    const int width = object.width;
    const int height = info.color ? object.height : object.height / 2;
    int max_x = 0;
    int max_y = 0;
    for (int y = 0; y < height; ++y)
    {
        for (int x = 0; x < width; ++x)
        {
            // A clear mask bit is a pixel that is not white: opaque.
            if (!maskBit(*info.mask, x, y))
            {
                max_x = std::max(max_x, x);
                max_y = std::max(max_y, y);
            }
        }
    }

    const base::Size result(max_x, max_y);
    std::scoped_lock lock(cache.lock);
    cache.sizes[key] = result;
    return result;
}

base::Rect ClientCursorImplWin::getTextRect(const std::string& text)
{
    if (!font_ || text.empty())
        return base::Rect();

    XftFont* font = static_cast<XftFont*>(font_);
    XGlyphInfo extents;
    XftTextExtentsUtf8(connection_->display(), font, reinterpret_cast<const FcChar8*>(text.data()),
                       static_cast<int>(text.size()), &extents);
    return base::Rect::makeWH(extents.xOff, font->ascent + font->descent);
}

bool ClientCursorImplWin::onUiThread() const
{
    return ui_task_runner_ && ui_task_runner_->belongsToCurrentThread();
}

// static
void ClientCursorImplWin::releaseWindow(base::x11::Connection* connection, unsigned long window,
                                        unsigned long pixmap, void* font)
{
    base::win::removeQueueWatch(connection->fd());
    Display* display = connection->display();
    if (font)
        XftFontClose(display, static_cast<XftFont*>(font));
    if (pixmap)
        XFreePixmap(display, pixmap);
    if (window)
        XDestroyWindow(display, window);
    XFlush(display);
}

void ClientCursorImplWin::releaseResources()
{
    if (!connection_)
        return;
    DCHECK(onUiThread());

    releaseWindow(connection_.get(), window_, pixmap_, font_);
    font_ = nullptr;
    pixmap_ = 0;
    window_ = 0;
    connection_.reset();
    cursor_image_.reset();
    visible_ = false;
}

} // namespace host
