#include "base/desktop/win/gdi_win.h"

#include "base/desktop/win/device_context_win.h"
#include "base/desktop/win/dib_section_win.h"
#include "base/desktop/win/thread_display_win.h"
#include "base/system_error.h"
#include "base/x11/resources.h"
#include "base/x11/shm_image.h"

#include <X11/Xlib.h>
#include <X11/extensions/Xfixes.h>
#include <sys/mman.h>

#include <algorithm>
#include <cerrno>
#include <deque>
#include <string_view>
#include <utility>

namespace base::win {

namespace {

// The system arrow: 'X' black, 'o' white, the rest transparent; hot spot at the tip.
constexpr std::string_view kArrow[] = {
    "X",         "XX",        "XoX",        "XooX",        "XoooX",        "XooooX",   "XoooooX",
    "XooooooX",  "XoooooooX", "XooooooooX", "XoooooooooX", "XooooooXXXXX", "XoooXooX", "XooXXooX",
    "XoX  XooX", "XX   XooX", "X     XooX", "      XooX",  "       XX",
};
constexpr int32_t kArrowSize = 32;

// The display's view of a bitmap's pages: an MIT-SHM image over them on one connection.
class ScreenAttachment final : public DibSectionWin::Attachment
{
public:
    ScreenAttachment(std::shared_ptr<x11::Connection> connection,
                     std::unique_ptr<x11::ShmImage> image)
        : connection_(std::move(connection)), image_(std::move(image))
    {}

    ~ScreenAttachment() override
    {
        // Detached while the connection still lives.
        image_.reset();
    }

    const x11::Connection* connection() const { return connection_.get(); }
    x11::ShmImage* image() const { return image_.get(); }

private:
    std::shared_ptr<x11::Connection> connection_;
    std::unique_ptr<x11::ShmImage> image_;
};

bool fail(int error)
{
    setSystemError(static_cast<uint32_t>(error));
    return false;
}

// True when the bitmap holds 32-bit pixels with red, green and blue at bits 16, 8 and 0, rows
// top-down: the layout of the screen's ARGB images.
bool isArgbBitmap(const DibSectionWin& bitmap)
{
    const BitmapInfoWin& info = bitmap.info();
    if (info.header.bit_count != 32 || info.header.height >= 0)
        return false;
    if (info.header.compression == BitmapInfoWin::kRgb)
        return true;
    return info.header.compression == BitmapInfoWin::kBitFields && info.mask(0) == 0xFF0000 &&
           info.mask(1) == 0xFF00 && info.mask(2) == 0xFF;
}

// The image over |bitmap|'s pages on |connection|, made when the bitmap has none on it yet.
x11::ShmImage* screenImage(const std::shared_ptr<x11::Connection>& connection,
                           DibSectionWin* bitmap)
{
    auto* attachment = dynamic_cast<ScreenAttachment*>(bitmap->attachment());
    if (attachment && attachment->connection() == connection.get())
        return attachment->image();
    bitmap->setAttachment(nullptr);
    std::unique_ptr<x11::ShmImage> image =
        x11::ShmImage::attach(connection.get(), Size(bitmap->info().header.width, bitmap->rows()),
                              bitmap->memoryFd(), bitmap->mappingBase(), bitmap->offset());
    if (!image || !image->isArgb() || static_cast<size_t>(image->stride()) != bitmap->rowBytes())
        return nullptr;
    x11::ShmImage* result = image.get();
    bitmap->setAttachment(std::make_unique<ScreenAttachment>(connection, std::move(image)));
    return result;
}

// The cursors a thread has handed out, newest last, by the X cursor's serial.
struct CursorCache
{
    struct Entry
    {
        unsigned long serial = 0;
        std::unique_ptr<CursorWin> cursor;
    };

    // The entries belong to this connection's server.
    std::weak_ptr<x11::Connection> connection;
    std::deque<Entry> entries;

    HCURSOR find(unsigned long serial)
    {
        auto it = std::find_if(entries.begin(), entries.end(),
                               [serial](const Entry& entry) { return entry.serial == serial; });
        if (it == entries.end())
            return nullptr;
        // Most recently used last, so the handle the caller compares with is never dropped.
        Entry entry = std::move(*it);
        entries.erase(it);
        entries.push_back(std::move(entry));
        return entries.back().cursor.get();
    }

    HCURSOR add(unsigned long serial, std::unique_ptr<CursorWin> cursor)
    {
        if (entries.size() == kCursorHandles)
            entries.pop_front();
        entries.push_back({serial, std::move(cursor)});
        return entries.back().cursor.get();
    }
};

std::unique_ptr<CursorWin> makeArrow()
{
    const int32_t row_bytes = ((kArrowSize + 15) / 16) * 2;
    // The AND plane (1 keeps the screen) above the XOR plane.
    std::vector<uint8_t> mask(static_cast<size_t>(row_bytes) * kArrowSize * 2, 0);
    for (int32_t y = 0; y < kArrowSize; ++y)
    {
        const std::string_view row = y < static_cast<int32_t>(std::size(kArrow)) ? kArrow[y] : "";
        for (int32_t x = 0; x < kArrowSize; ++x)
        {
            const char pixel = x < static_cast<int32_t>(row.size()) ? row[x] : ' ';
            const uint8_t bit = static_cast<uint8_t>(0x80 >> (x % 8));
            if (pixel != 'X' && pixel != 'o')
                mask[static_cast<size_t>(y) * row_bytes + x / 8] |= bit;
            if (pixel == 'o')
                mask[static_cast<size_t>(y + kArrowSize) * row_bytes + x / 8] |= bit;
        }
    }
    return createCursorWin(kArrowSize, kArrowSize * 2, Point(0, 0), mask, {});
}

} // namespace

DeviceContextWin::~DeviceContextWin()
{
    for (const Mapping& mapping : mappings)
        munmap(mapping.address, mapping.size);
}

HDC getDC(HWND window)
{
    if (window)
    {
        setSystemError(EINVAL);
        return nullptr;
    }
    std::shared_ptr<x11::Connection> connection = ThreadDisplayWin::current()->connection();
    if (!connection)
    {
        setSystemError(ENXIO);
        return nullptr;
    }
    auto* dc = new DeviceContextWin(DeviceContextWin::Kind::SCREEN);
    dc->connection = std::move(connection);
    return dc;
}

int releaseDC(HWND /* window */, HDC dc)
{
    if (!dc || dc->kind != DeviceContextWin::Kind::SCREEN)
        return 0;
    delete dc;
    return 1;
}

HDC createCompatibleDC(HDC dc)
{
    std::shared_ptr<x11::Connection> connection =
        dc ? dc->connection : ThreadDisplayWin::current()->connection();
    if (!connection || connection->isBroken())
    {
        setSystemError(ENXIO);
        return nullptr;
    }
    auto* memory_dc = new DeviceContextWin(DeviceContextWin::Kind::MEMORY);
    memory_dc->connection = std::move(connection);
    return memory_dc;
}

bool deleteDC(HDC dc)
{
    if (!dc)
        return fail(EINVAL);
    delete dc;
    return true;
}

DibSectionWin* selectObject(HDC dc, DibSectionWin* bitmap)
{
    if (!dc || dc->kind != DeviceContextWin::Kind::MEMORY)
    {
        setSystemError(EINVAL);
        return nullptr;
    }
    return std::exchange(dc->bitmap, bitmap);
}

bool bitBlt(HDC dest, int x, int y, int width, int height, HDC source, int source_x, int source_y,
            uint32_t rop)
{
    if (!dest || !source || dest->kind != DeviceContextWin::Kind::MEMORY || !dest->bitmap ||
        source->kind != DeviceContextWin::Kind::SCREEN || (rop & ~CAPTUREBLT) != SRCCOPY)
    {
        return fail(EINVAL);
    }
    DibSectionWin* bitmap = dest->bitmap;
    // The whole bitmap from inside the screen, nothing else: no read may land outside the
    // bitmap's rows, whatever size the screen has now.
    const Rect area = Rect::makeXYWH(source_x, source_y, width, height);
    if (x != 0 || y != 0 || width != bitmap->info().header.width || height != bitmap->rows() ||
        !isArgbBitmap(*bitmap))
    {
        return fail(EINVAL);
    }
    ThreadDisplayWin* display = ThreadDisplayWin::current();
    const std::shared_ptr<x11::Connection>& connection = source->connection;
    if (connection->isBroken())
        return fail(EIO);
    if (connection == display->connection() && !display->rootRect().containsRect(area))
        return fail(EINVAL);

    x11::ShmImage* image = screenImage(connection, bitmap);
    if (!image)
        return fail(EIO);
    if (!image->get(area.topLeft()))
    {
        // Most likely the screen changed size before its event arrived.
        display->invalidate();
        return fail(EIO);
    }
    return true;
}

int getDeviceCaps(HDC dc, int index)
{
    if (!dc || !dc->connection || (index != LOGPIXELSX && index != LOGPIXELSY))
        return 0;
    return x11::resourceDpi(dc->connection.get());
}

bool getCursorInfo(CursorInfoWin* info)
{
    if (!info || info->size != CursorInfoWin::kSize)
        return fail(EINVAL);
    std::shared_ptr<x11::Connection> connection = ThreadDisplayWin::current()->connection();
    if (!connection)
        return fail(ENXIO);
    if (!connection->fixes().present)
        return fail(ENOTSUP);
    XFixesCursorImage* image = XFixesGetCursorImage(connection->display());
    if (!image)
    {
        connection->takeError();
        return fail(EIO);
    }

    const size_t count = static_cast<size_t>(image->width) * image->height;
    std::vector<uint32_t> pixels(count);
    bool visible = false;
    for (size_t i = 0; i < count; ++i)
    {
        // Xlib hands the 32-bit pixels out as longs.
        pixels[i] = static_cast<uint32_t>(image->pixels[i]);
        visible = visible || (pixels[i] >> 24) != 0;
    }
    info->screen_position = Point(image->x, image->y);
    info->flags = visible ? CURSOR_SHOWING : 0;
    info->cursor = nullptr;

    thread_local CursorCache cache;
    if (cache.connection.lock() != connection)
    {
        cache.entries.clear();
        cache.connection = connection;
    }
    if (visible)
    {
        info->cursor = cache.find(image->cursor_serial);
        if (!info->cursor)
        {
            std::unique_ptr<CursorWin> cursor = cursorFromArgbWin(
                image->width, image->height, Point(image->xhot, image->yhot), pixels);
            if (cursor)
                info->cursor = cache.add(image->cursor_serial, std::move(cursor));
        }
    }
    XFree(image);
    if (visible && !info->cursor)
        return fail(EINVAL);
    return true;
}

HCURSOR loadCursorW(HMODULE module, uint32_t cursor_id)
{
    if (module || cursor_id != IDC_ARROW)
    {
        setSystemError(ENOENT);
        return nullptr;
    }
    static const std::unique_ptr<CursorWin> arrow = makeArrow();
    return arrow.get();
}

} // namespace base::win
