#include "base/desktop/win/gdi_win.h"

#include "base/desktop/frame_aligned.h"
#include "base/desktop/mouse_cursor.h"
#include "base/desktop/pixel_format.h"
#include "base/desktop/win/device_context_win.h"
#include "base/desktop/win/dib_section_win.h"
#include "base/desktop/win/display_devices_win.h"
#include "base/system_error.h"

#include <sys/mman.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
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

// How many pictures back a screen context remembers what changed: the capturer copies into two
// bitmaps in turn, each one picture behind; more is for a bitmap skipped once or twice.
constexpr size_t kRecentPictures = 4;

std::atomic<uint64_t> g_next_history_id{1};

// What a screen context leaves on a bitmap it copied into: which of its pictures of which area
// the bitmap holds.
class CopiedPicture final : public DibSectionWin::Attachment
{
public:
    CopiedPicture(uint64_t history_id, uint64_t picture, const Rect& area)
        : history_id(history_id), picture(picture), area(area)
    {}

    uint64_t history_id;
    uint64_t picture;
    Rect area;
};

// Copies |rect| of |picture| (picture coordinates, inside |area|, the part of the picture the
// bitmap shows) into |bitmap|.
void copyToBitmap(const Frame& picture, const Rect& area, const Rect& rect, DibSectionWin* bitmap)
{
    const size_t row_bytes = static_cast<size_t>(rect.width()) * 4;
    const uint8_t* from = picture.frameDataAtPos(rect.topLeft());
    uint8_t* to = bitmap->bits() +
                  bitmap->rowBytes() * static_cast<size_t>(rect.top() - area.top()) +
                  static_cast<size_t>(rect.left() - area.left()) * 4;
    for (int32_t row = 0; row < rect.height(); ++row)
    {
        std::memcpy(to, from, row_bytes);
        from += picture.stride();
        to += bitmap->rowBytes();
    }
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

// The pointer as a thread follows it: a whole-desktop source of the process's backend, and the
// cursors handed out, newest last, by their shape.
struct ThreadCursors
{
    struct Entry
    {
        std::vector<uint8_t> image;
        Size size;
        Point hot_spot;
        std::unique_ptr<CursorWin> cursor;
    };

    // The entries and the source belong to this backend's desktop. Not kept alive by the thread:
    // a desktop the process has left (another display chosen, its server gone) goes with its
    // connections even while this thread makes no more calls.
    std::weak_ptr<DesktopBackend> backend;
    std::unique_ptr<FrameSource> source;
    std::deque<Entry> entries;
    // The shape of now: whether it shows, and its handle (one of |entries|), null while it is
    // hidden or could not be made.
    bool visible = false;
    HCURSOR current = nullptr;

    HCURSOR find(const MouseCursor& shape)
    {
        auto it = std::find_if(entries.begin(), entries.end(), [&shape](const Entry& entry) {
            return entry.size == shape.size() && entry.hot_spot == shape.hotSpot() &&
                   entry.image == shape.constImage();
        });
        if (it == entries.end())
            return nullptr;
        // Most recently used last, so the handle the caller compares with is never dropped.
        Entry entry = std::move(*it);
        entries.erase(it);
        entries.push_back(std::move(entry));
        return entries.back().cursor.get();
    }

    HCURSOR add(const MouseCursor& shape, std::unique_ptr<CursorWin> cursor)
    {
        if (entries.size() == kCursorHandles)
            entries.pop_front();
        entries.push_back({shape.constImage(), shape.size(), shape.hotSpot(), std::move(cursor)});
        return entries.back().cursor.get();
    }

    void reset(const std::shared_ptr<DesktopBackend>& new_backend)
    {
        source.reset();
        entries.clear();
        visible = false;
        current = nullptr;
        backend = new_backend;
    }
};

// False for a wholly transparent shape: how X clients hide the pointer.
bool isVisible(const MouseCursor& shape)
{
    const std::vector<uint8_t>& image = shape.constImage();
    // Little-endian ARGB: the alpha is each pixel's fourth byte.
    for (size_t i = 3; i < image.size(); i += 4)
    {
        if (image[i] != 0)
            return true;
    }
    return false;
}

// The handle of a visible |shape|, made when the thread has none for it; null when it cannot be
// made.
HCURSOR cursorHandle(ThreadCursors* cursors, const MouseCursor& shape)
{
    if (HCURSOR found = cursors->find(shape))
        return found;
    const std::vector<uint8_t>& image = shape.constImage();
    std::vector<uint32_t> pixels(image.size() / 4);
    std::memcpy(pixels.data(), image.data(), pixels.size() * 4);
    std::unique_ptr<CursorWin> cursor =
        cursorFromArgbWin(shape.size().width(), shape.size().height(), shape.hotSpot(), pixels);
    if (!cursor)
        return nullptr;
    return cursors->add(shape, std::move(cursor));
}

// The DPI of the context's desktop: its first monitor's (every monitor of an X screen has the
// screen's), 0 when it cannot be asked.
Point desktopDpi(DeviceContextWin* dc)
{
    if (!dc->layout)
        dc->layout = dc->backend->createMonitorLayout();
    if (!dc->layout)
        return Point();
    std::optional<std::vector<DesktopMonitor>> monitors = dc->layout->monitors();
    if (!monitors || monitors->empty())
        return Point();
    return monitors->front().dpi;
}

// The layout of |backend|'s monitors when its desktop gives pictures and can be reached now (its
// monitors are known); else null with the thread's error set.
std::unique_ptr<MonitorLayout> reachDesktop(DesktopBackend* backend)
{
    if (backend && backend->supports(DesktopFacility::FRAMES))
    {
        std::unique_ptr<MonitorLayout> layout = backend->createMonitorLayout();
        if (layout && layout->monitors())
            return layout;
    }
    setSystemError(ENXIO);
    return nullptr;
}

// Brings the screen context's picture up to the screen of now, for a copy of |area|. A source
// that ended (the screen's size changed, if only for a while) is made again once; false with the
// thread's error set when no picture holds |area|.
bool takePicture(DeviceContextWin* screen_dc, const Rect& area)
{
    const bool had_source = screen_dc->source != nullptr;
    if (!had_source)
    {
        screen_dc->picture.reset();
        screen_dc->history_id = g_next_history_id++;
        screen_dc->pictures_taken = 0;
        screen_dc->recent_changes.clear();
        screen_dc->source = screen_dc->backend->createFrameSource(DesktopBackend::kWholeDesktop);
        if (!screen_dc->source)
            return failWithSystemError(EIO);
    }
    const Rect screen = screen_dc->source->rect();
    if (!screen.containsRect(area))
    {
        screen_dc->source.reset();
        return failWithSystemError(EINVAL);
    }
    FrameSource::Result result = FrameSource::Result::TEMPORARY_ERROR;
    if (screen_dc->picture)
    {
        result = screen_dc->source->updateFrame(screen_dc->picture.get());
    }
    else
    {
        screen_dc->picture = FrameAligned::tryCreate(screen.size(), PixelFormat::ARGB());
        if (!screen_dc->picture)
            return failWithSystemError(ENOMEM);
        result = screen_dc->source->captureFrame(screen_dc->picture.get());
    }
    if (result == FrameSource::Result::CAPTURED)
    {
        ++screen_dc->pictures_taken;
        screen_dc->recent_changes.push_back(screen_dc->picture->constUpdatedRegion());
        if (screen_dc->recent_changes.size() > kRecentPictures)
            screen_dc->recent_changes.pop_front();
        return true;
    }
    screen_dc->source.reset();
    if (had_source && result != FrameSource::Result::TEMPORARY_ERROR)
        return takePicture(screen_dc, area);
    return failWithSystemError(EIO);
}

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
    std::shared_ptr<DesktopBackend> backend = DesktopBackend::forProcess();
    std::unique_ptr<MonitorLayout> layout = reachDesktop(backend.get());
    if (!layout)
        return nullptr;
    auto* dc = new DeviceContextWin(DeviceContextWin::Kind::SCREEN);
    dc->backend = std::move(backend);
    dc->layout = std::move(layout);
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
    std::shared_ptr<DesktopBackend> backend = dc ? dc->backend : DesktopBackend::forProcess();
    std::unique_ptr<MonitorLayout> layout = reachDesktop(backend.get());
    if (!layout)
        return nullptr;
    auto* memory_dc = new DeviceContextWin(DeviceContextWin::Kind::MEMORY);
    memory_dc->backend = std::move(backend);
    memory_dc->layout = std::move(layout);
    return memory_dc;
}

bool deleteDC(HDC dc)
{
    if (!dc)
        return failWithSystemError(EINVAL);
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
        return failWithSystemError(EINVAL);
    }
    DibSectionWin* bitmap = dest->bitmap;
    // The whole bitmap from inside the screen, nothing else: no copy may land outside the
    // bitmap's rows, whatever size the screen has now.
    const Rect area = Rect::makeXYWH(source_x, source_y, width, height);
    if (x != 0 || y != 0 || width != bitmap->info().header.width || height != bitmap->rows() ||
        !isArgbBitmap(*bitmap))
    {
        return failWithSystemError(EINVAL);
    }

    if (!takePicture(source, area))
    {
        // The screen changed size, or went: the display stand-ins read it again too.
        forgetVirtualScreen();
        return false;
    }

    // A bitmap that holds an earlier picture of the same area gets only what changed since.
    const Frame& picture = *source->picture;
    const Rect screen = source->source->rect();
    const Rect in_picture = area.translated(-screen.left(), -screen.top());
    auto* copied = dynamic_cast<CopiedPicture*>(bitmap->attachment());
    const uint64_t behind =
        copied && copied->history_id == source->history_id && copied->area == area
            ? source->pictures_taken - copied->picture
            : UINT64_MAX;
    if (behind <= source->recent_changes.size())
    {
        Region missing;
        for (auto it = source->recent_changes.end() - static_cast<ptrdiff_t>(behind);
             it != source->recent_changes.end(); ++it)
        {
            missing.addRegion(*it);
        }
        missing.intersectWithRect(in_picture);
        for (Region::Iterator it(missing); !it.isAtEnd(); it.advance())
            copyToBitmap(picture, in_picture, it.rect(), bitmap);
    }
    else
    {
        copyToBitmap(picture, in_picture, in_picture, bitmap);
    }
    if (copied)
    {
        copied->history_id = source->history_id;
        copied->picture = source->pictures_taken;
        copied->area = area;
    }
    else
    {
        bitmap->setAttachment(
            std::make_unique<CopiedPicture>(source->history_id, source->pictures_taken, area));
    }
    return true;
}

int getDeviceCaps(HDC dc, int index)
{
    if (!dc || !dc->backend || (index != LOGPIXELSX && index != LOGPIXELSY))
        return 0;
    const Point dpi = desktopDpi(dc);
    return index == LOGPIXELSX ? dpi.x() : dpi.y();
}

bool getCursorInfo(CursorInfoWin* info)
{
    if (!info || info->size != CursorInfoWin::kSize)
        return failWithSystemError(EINVAL);
    std::shared_ptr<DesktopBackend> backend = DesktopBackend::forProcess();
    if (!backend->supports(DesktopFacility::FRAMES))
        return failWithSystemError(ENXIO);

    thread_local ThreadCursors cursors;
    // An expired one is a desktop the process has left: its source goes now.
    if (cursors.backend.lock() != backend)
        cursors.reset(backend);
    bool made_now = false;
    if (!cursors.source)
    {
        cursors.source = backend->createFrameSource(DesktopBackend::kWholeDesktop);
        if (!cursors.source)
            return failWithSystemError(EIO);
        made_now = true;
    }
    if (cursors.source->updateCursor() != FrameSource::Result::CAPTURED)
    {
        // The screen changed, or the display's server went (another may serve the display now):
        // a source made earlier is dropped with its connection, and one made now reads the
        // screen there is.
        cursors.source.reset();
        if (made_now)
            return failWithSystemError(EIO);
        cursors.source = backend->createFrameSource(DesktopBackend::kWholeDesktop);
        if (!cursors.source || cursors.source->updateCursor() != FrameSource::Result::CAPTURED)
        {
            cursors.source.reset();
            return failWithSystemError(EIO);
        }
    }
    if (const MouseCursor* shape = cursors.source->cursorShape())
    {
        cursors.visible = isVisible(*shape);
        cursors.current = cursors.visible ? cursorHandle(&cursors, *shape) : nullptr;
    }
    // A shape that cannot be made fails every call until the pointer takes another.
    if (cursors.visible && !cursors.current)
        return failWithSystemError(EINVAL);
    const std::optional<Point> position = cursors.source->cursorPosition();
    if (position)
    {
        const Point& origin = cursors.source->rect().topLeft();
        info->screen_position = Point(position->x() + origin.x(), position->y() + origin.y());
    }
    info->cursor = position ? cursors.current : nullptr;
    info->flags = info->cursor ? CURSOR_SHOWING : 0;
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
