#include "base/desktop/x11/screen_changes.h"

#include "base/logging.h"
#include "base/x11/shm_image.h"

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/Xdamage.h>
#include <X11/extensions/Xfixes.h>
#include <X11/extensions/Xrandr.h>
#include <poll.h>

#include <cstring>

namespace base::x11 {

namespace {

// Copying many small areas costs a round trip each; past this count their bounding box is read.
constexpr size_t kMaxAreaReads = 16;
// An update covering more than this share of the image is read in one piece.
constexpr int64_t kWholeReadPercent = 50;

} // namespace

// static
std::unique_ptr<ScreenChanges> ScreenChanges::create(const std::string& display_name,
                                                     const Rect& area)
{
    std::unique_ptr<Connection> connection = Connection::open(display_name);
    if (!connection)
        return nullptr;
    if (!connection->damage().present || !connection->fixes().present)
    {
        LOG(WARNING) << "DAMAGE or XFIXES missing on " << display_name;
        return nullptr;
    }
    return std::unique_ptr<ScreenChanges>(new ScreenChanges(std::move(connection), area));
}

ScreenChanges::ScreenChanges(std::unique_ptr<Connection> connection, const Rect& area)
    : connection_(std::move(connection)), area_(area)
{
    ::Display* display = connection_->display();
    const XID root = connection_->rootWindow();
    damage_ = XDamageCreate(display, root, XDamageReportNonEmpty);
    region_ = XFixesCreateRegion(display, nullptr, 0);
    XFixesSelectCursorInput(display, root, XFixesDisplayCursorNotifyMask);
    if (connection_->randr().present)
        XRRSelectInput(display, root, RRScreenChangeNotifyMask);
    // The first take shows the whole area and the shape of now.
    changed_.push_back(Rect::makeSize(area_.size()));
    shape_changed_ = true;
}

ScreenChanges::~ScreenChanges()
{
    ::Display* display = connection_->display();
    XDamageDestroy(display, damage_);
    XFixesDestroyRegion(display, region_);
    connection_->sync();
}

void ScreenChanges::collect()
{
    // XPending flushes first: on a server that went away the write fails inside Xlib, which
    // survives that only badly (it unlocks the display twice). The socket is looked at first.
    if (!connection_->checkAlive())
    {
        lost_ = true;
        return;
    }
    ::Display* display = connection_->display();
    while (XPending(display) > 0)
    {
        XEvent event;
        XNextEvent(display, &event);
        const int type = event.type;
        if (type == connection_->damage().event_base + XDamageNotify)
            damaged_ = true;
        else if (type == connection_->fixes().event_base + XFixesCursorNotify)
            shape_changed_ = true;
        else if (connection_->randr().present &&
                 type == connection_->randr().event_base + RRScreenChangeNotify)
            lost_ = true;
    }

    // The damage object reports when its region turns from empty to not empty: while no report
    // came since the last subtraction nothing was drawn, and a still screen costs no round trip.
    // Damage drawn after this subtraction sends a new report, read by a later collect.
    if (damaged_)
    {
        damaged_ = false;
        XDamageSubtract(display, damage_, None, region_);
        int count = 0;
        XRectangle* rects = XFixesFetchRegion(display, region_, &count);
        for (int i = 0; i < count; ++i)
        {
            Rect rect = Rect::makeXYWH(rects[i].x, rects[i].y, rects[i].width, rects[i].height);
            rect.intersectWith(area_);
            if (!rect.isEmpty())
                changed_.push_back(rect.translated(-area_.left(), -area_.top()));
        }
        if (rects)
            XFree(rects);
    }

    if (shape_changed_)
    {
        shape_changed_ = false;
        readPointerShape();
    }

    XID root_return = 0;
    XID child = 0;
    int root_x = 0;
    int root_y = 0;
    int x = 0;
    int y = 0;
    unsigned int mask = 0;
    if (XQueryPointer(display, connection_->rootWindow(), &root_return, &child, &root_x, &root_y,
                      &x, &y, &mask))
    {
        const Point pointer(root_x, root_y);
        if (pointer != pointer_)
        {
            pointer_ = pointer;
            pointer_moved_ = true;
        }
    }
    connection_->takeError();
    if (connection_->isBroken())
        lost_ = true;
}

void ScreenChanges::wait(std::chrono::milliseconds timeout)
{
    // A report read along with an earlier reply waits in Xlib's queue, not on the socket.
    if (XEventsQueued(connection_->display(), QueuedAlready) > 0)
        return;
    pollfd entry{connection_->fd(), POLLIN, 0};
    poll(&entry, 1, static_cast<int>(timeout.count()));
}

std::vector<Rect> ScreenChanges::takeChangedRects()
{
    std::vector<Rect> changed = std::move(changed_);
    changed_.clear();
    return changed;
}

bool ScreenChanges::takePointerMoved()
{
    const bool moved = pointer_moved_;
    pointer_moved_ = false;
    return moved;
}

bool ScreenChanges::takeShapeChanged()
{
    const bool changed = shape_pending_;
    shape_pending_ = false;
    return changed;
}

void ScreenChanges::readPointerShape()
{
    XFixesCursorImage* image = XFixesGetCursorImage(connection_->display());
    if (!image)
        return;
    const uint32_t width = image->width;
    const uint32_t height = image->height;
    shape_.resize(size_t{width} * height * 4);
    // Xlib hands each 32-bit pixel in an unsigned long.
    for (size_t i = 0; i < size_t{width} * height; ++i)
    {
        const uint32_t pixel = static_cast<uint32_t>(image->pixels[i]);
        std::memcpy(&shape_[i * 4], &pixel, 4);
    }
    shape_size_ = Size(static_cast<int32_t>(width), static_cast<int32_t>(height));
    shape_hotspot_ = Point(image->xhot, image->yhot);
    XFree(image);
    shape_pending_ = true;
}

// static
bool ScreenChanges::hasArgbPixels(Connection* connection)
{
    ::Display* display = connection->display();
    const int screen = connection->screenNumber();
    const Visual* visual = DefaultVisual(display, screen);
    const int depth = DefaultDepth(display, screen);
    if (visual->red_mask != 0xFF0000 || visual->green_mask != 0xFF00 || visual->blue_mask != 0xFF ||
        ImageByteOrder(display) != LSBFirst)
    {
        return false;
    }
    int count = 0;
    XPixmapFormatValues* formats = XListPixmapFormats(display, &count);
    bool argb = false;
    for (int i = 0; i < count; ++i)
    {
        if (formats[i].depth == depth)
            argb = formats[i].bits_per_pixel == 32;
    }
    if (formats)
        XFree(formats);
    return argb;
}

bool readChangedRects(ShmImage* image, const Point& origin, const std::vector<Rect>& rects)
{
    const Rect whole = Rect::makeSize(image->size());
    Rect bounds;
    int64_t area = 0;
    for (const Rect& rect : rects)
    {
        bounds.unionWith(rect);
        area += int64_t{rect.width()} * rect.height();
    }
    bounds.intersectWith(whole);
    const int64_t whole_area = int64_t{whole.width()} * whole.height();
    if (area * 100 > whole_area * kWholeReadPercent)
        return image->get(origin);
    if (rects.size() > kMaxAreaReads)
        return bounds.isEmpty() || image->getArea(origin, bounds);
    for (Rect rect : rects)
    {
        rect.intersectWith(whole);
        if (!rect.isEmpty() && !image->getArea(origin, rect))
            return false;
    }
    return true;
}

} // namespace base::x11
