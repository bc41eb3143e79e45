#include "host/desktop_agent/win/client_cursor_impl_win.h"

#include "base/desktop/desktop_backend.h"
#include "base/desktop/win/display_devices_win.h"
#include "base/desktop/win/gdi_win.h"
#include "base/logging.h"
#include "base/strings/unicode.h"
#include "base/task_runner.h"
#include "base/win/message_queue_win.h"
#include "base/win/registry.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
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
constexpr uint32_t kBlack = 0x000000;
constexpr uint32_t kWhite = 0xFFFFFF;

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

int32_t clampToInt32(int64_t value)
{
    return static_cast<int32_t>(std::clamp<int64_t>(value, INT32_MIN, INT32_MAX));
}

} // namespace

ClientCursorImplWin::ClientCursorImplWin(std::shared_ptr<base::TaskRunner> ui_task_runner)
    : ui_task_runner_(std::move(ui_task_runner))
{}

ClientCursorImplWin::~ClientCursorImplWin()
{
    // The owner destroys the window first. An overlay left over belongs to the UI thread, whose
    // queue waits on it and which alone may use its desktop connection: it goes there.
    // The task owns the overlay alone: a copy kept here could be the last one and end it on
    // this thread once the UI thread has let go of its own.
    if (overlay_ && ui_task_runner_ && !ui_task_runner_->belongsToCurrentThread())
    {
        ui_task_runner_->deleteSoon(std::move(overlay_));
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

    if (!overlay_)
    {
        if (overlay_switched_off_)
            return;
        LOG(INFO) << "SetWindowPos failed";
        LOG(INFO) << "ShowWindowAsync SW_SHOWNA failed";
        return;
    }

    // The window's top-left corner goes to the viewer's pointer, above every other window.
    const int64_t x = int64_t{screen_origin_.x()} + event.x();
    const int64_t y = int64_t{screen_origin_.y()} + event.y();
    if (!overlay_->moveTo(base::Point(clampToInt32(x), clampToInt32(y))))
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

    if (!overlay_->hide())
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

    // A desktop without overlays (Wayland) shows no window; the agent said so once.
    std::shared_ptr<base::DesktopBackend> backend = base::DesktopBackend::forProcess();
    overlay_switched_off_ = !backend->supports(base::DesktopFacility::REMOTE_CURSOR_OVERLAY);
    if (overlay_switched_off_)
        return;
    overlay_ = backend->createRemoteCursorOverlay();
    if (!overlay_)
    {
        LOG(INFO) << "CreateWindowExW failed: " << ENXIO;
        return;
    }

    std::weak_ptr<ClientCursorImplWin> weak_self = weak_from_this();
    auto on_display_change = [weak_self]() {
        if (std::shared_ptr<ClientCursorImplWin> self = weak_self.lock())
            self->onDisplayChange();
    };
    int error = 0;
    if (!overlay_->create(lookAtDisplayDpi(), std::move(on_display_change), &error))
    {
        LOG(INFO) << "CreateWindowExW failed: " << error;
        releaseResources();
        return;
    }
    if (!overlay_->hasNameFont())
        LOG(INFO) << "CreateFontIndirect failed";
}

base::RemoteCursorOverlay::Look ClientCursorImplWin::lookAtDisplayDpi()
{
    DCHECK(onUiThread());
    base::win::HDC dc = base::win::getDC(nullptr);
    const int dpi = dc ? base::win::getDeviceCaps(dc, base::win::LOGPIXELSX) : 96;
    if (dc)
        base::win::releaseDC(nullptr, dc);

    getCursorPathAndSizeFromRegistry();

    // The message font of the desktop.
    font_description_ = "sans";

    createScaledCursorImage(dpi);
    visible_cursor_size_ = getVisibleCursorSize(cursor_image_.get(), dpi);

    base::RemoteCursorOverlay::Look look;
    look.name = base::utf8FromWide(client_name_);
    look.window_class = kWindowClassName;
    // The arrow at its natural size, as DrawIconEx draws it on black: AND 0 draws the XOR colour
    // (black or white), AND 1 keeps the black background, and an inverted pixel of it turns
    // white.
    if (cursor_image_)
    {
        const base::win::BitmapWin& mask = *cursor_image_->mask;
        const int size = mask.width;
        look.pointer_size = base::Size(size, size);
        look.pointer_pixels.assign(static_cast<size_t>(size) * size, kBlack);
        for (int y = 0; y < size; ++y)
        {
            for (int x = 0; x < size; ++x)
            {
                if (maskBit(mask, x, y + size))
                    look.pointer_pixels[static_cast<size_t>(y) * size + x] = kWhite;
            }
        }
    }
    look.pointer_extent = visible_cursor_size_;
    look.margin = kMargin;
    look.font_family = font_description_;
    // The font height in pixels for the point size at this DPI.
    look.font_pixel_size = mulDiv(font_size_, dpi, 72);
    look.text_color = kTextColor;
    look.opacity = kAlpha;
    return look;
}

void ClientCursorImplWin::onDisplayChange()
{
    DCHECK(onUiThread());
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

bool ClientCursorImplWin::onUiThread() const
{
    return ui_task_runner_ && ui_task_runner_->belongsToCurrentThread();
}

void ClientCursorImplWin::releaseResources()
{
    if (!overlay_)
        return;
    DCHECK(onUiThread());

    overlay_.reset();
    cursor_image_.reset();
    visible_ = false;
}

} // namespace host
