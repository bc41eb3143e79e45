/*
 * Paints a pointer picture and a name into a small shaped window and moves that window about an X
 * display. create() does the costly part once: it opens a connection, measures the name, sizes the
 * hidden window, paints it and puts the socket into the thread's queue. moveTo() and hide() then
 * only send requests and wait for no reply. Screen changes come back through processEvents() as a
 * callback. release() undoes it all, for the destructor, a repeated create() and a refused one,
 * while the connection is still open.
 */
#include "base/desktop/x11/x11_remote_cursor_overlay.h"

#include "base/logging.h"
#include "base/win/message_queue_win.h"
#include "base/x11/connection.h"

#include <X11/Xatom.h>
#include <X11/Xft/Xft.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/Xrandr.h>
#include <X11/extensions/shape.h>

#include <algorithm>
#include <cerrno>
#include <vector>

namespace base::x11 {

namespace {

constexpr uint32_t kBlack = 0x000000;
constexpr uint32_t kRgbMask = 0xFFFFFF;

unsigned short renderChannel(uint32_t rgb, int shift)
{
    // 8 bits spread over XRender's 16.
    return static_cast<unsigned short>(((rgb >> shift) & 0xFF) * 0x101);
}

// Xft keeps closed fonts for reuse and frees the kept ones only from its own hook in the
// display's close, which may run after the render extension's hook has forgotten the display.
// Freeing their glyphs there records the closing display with the render extension again, and
// nothing removes that record: the next connection that Xlib places at the same address (the next
// viewer's window) takes it, and its render requests go out with a stale opcode (X errors, a
// window that is never made). Kept no fonts, a font and its glyphs go when the window releases
// them, while the display is whole.
void keepNoClosedFonts(::Display* display)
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

// The pixel of a true-colour |visual| for 0xRRGGBB.
unsigned long pixelOf(const Visual* visual, uint32_t rgb)
{
    // Scales an 8-bit value to the width of the channel's mask, rounded to nearest. For the mask
    // 0xFF0000, shift is 16 and top 255, so 0x80 lands as 0x800000; with a five-bit mask top is 31
    // and 128 becomes (128 * 31 + 127) / 255 = 16.
    auto channel = [](uint32_t value, unsigned long mask) -> unsigned long {
        // An empty mask has no lowest set bit, so the search below would find no place to stop.
        if (!mask)
            return 0;
        int shift = 0;
        while (!((mask >> shift) & 1))
            ++shift;
        const unsigned long top = mask >> shift;
        return ((value * top + 127) / 255) << shift;
    };
    return channel((rgb >> 16) & 0xFF, visual->red_mask) |
           channel((rgb >> 8) & 0xFF, visual->green_mask) | channel(rgb & 0xFF, visual->blue_mask);
}

} // namespace

X11RemoteCursorOverlay::X11RemoteCursorOverlay(std::string display_name)
    : display_name_(std::move(display_name))
{}

X11RemoteCursorOverlay::~X11RemoteCursorOverlay()
{
    DCHECK_CALLED_ON_VALID_THREAD(thread_checker_);
    release();
}

bool X11RemoteCursorOverlay::create(const Look& look, std::function<void()> on_desktop_change,
                                    int* error)
{
    DCHECK_CALLED_ON_VALID_THREAD(thread_checker_);
    release();

    connection_ = Connection::open(display_name_);
    if (!connection_)
    {
        *error = ENXIO;
        return false;
    }

    ::Display* display = connection_->display();
    keepNoClosedFonts(display);
    XSetWindowAttributes attributes = {};
    attributes.override_redirect = True;
    attributes.background_pixel = BlackPixel(display, connection_->screenNumber());
    attributes.event_mask = StructureNotifyMask;
    // Made at 1x1 and left unmapped, since the final size depends on the name and its font is
    // opened further down. Depth and visual come from the root window, to match the default-depth
    // pixmap of paint().
    window_ = XCreateWindow(display, connection_->rootWindow(), 0, 0, 1, 1, 0, CopyFromParent,
                            InputOutput, CopyFromParent,
                            CWOverrideRedirect | CWBackPixel | CWEventMask, &attributes);

    XStoreName(display, window_, look.name.c_str());
    XChangeProperty(display, window_, XInternAtom(display, "_NET_WM_NAME", False),
                    XInternAtom(display, "UTF8_STRING", False), 8, PropModeReplace,
                    reinterpret_cast<const unsigned char*>(look.name.data()),
                    static_cast<int>(look.name.size()));
    XClassHint class_hint;
    class_hint.res_name = const_cast<char*>(look.window_class.c_str());
    class_hint.res_class = const_cast<char*>(look.window_class.c_str());
    XSetClassHint(display, window_, &class_hint);

    // No font is not a failure: font_ stays null, textRect() then answers an empty rectangle and
    // paint() leaves the name out.
    font_ = XftFontOpen(display, connection_->screenNumber(), XFT_FAMILY, XftTypeString,
                        look.font_family.c_str(), XFT_PIXEL_SIZE, XftTypeDouble,
                        static_cast<double>(look.font_pixel_size), nullptr);

    // The name goes below and to the right of the pointer's extent. With an extent 32 wide, a
    // margin of 4 and a name 60 wide, the window is 96 wide; paint() fills its box from 33 up to
    // 93, so the box needs a margin of at least 1 to fit. X refuses a zero size, hence the floor
    // of 1.
    const Rect text = textRect(look.name);
    const int width = look.pointer_extent.width() + look.margin + text.right();
    const int height = look.pointer_extent.height() + look.margin + text.bottom();
    XResizeWindow(display, window_, static_cast<unsigned int>(std::max(width, 1)),
                  static_cast<unsigned int>(std::max(height, 1)));
    // Comes after the resize, because paint() asks the server for the window's size and draws to
    // fit it.
    paint(look);

    // Xlib buffers requests and their errors arrive later, so one round trip here collects what
    // went wrong above. The error is taken before release(), which closes the connection that
    // holds it.
    if (!connection_->sync())
    {
        *error = connection_->takeError();
        release();
        return false;
    }

    // Black is the transparent colour (cut away by the shape); the rest is drawn at the look's
    // opacity where a compositor honours the window's.
    const unsigned long opacity =
        static_cast<unsigned long>(0xFFFFFFFFull * std::min<uint32_t>(look.opacity, 255) / 255);
    // Format 32 data is handed to Xlib as longs, even where a long has 64 bits. An opacity of 128
    // gives 0x80808080; 255 or more gives 0xFFFFFFFF.
    XChangeProperty(display, window_, XInternAtom(display, "_NET_WM_WINDOW_OPACITY", False),
                    XA_CARDINAL, 32, PropModeReplace,
                    reinterpret_cast<const unsigned char*>(&opacity), 1);

    // Hidden until the first move; it follows screen changes meanwhile.
    if (connection_->randr().present)
        XRRSelectInput(display, connection_->rootWindow(), RRScreenChangeNotifyMask);
    XFlush(display);

    // Kept only once nothing can be refused any more, and before the watch, so that
    // processEvents() finds it from the first event on. Without a watch the window still moves and
    // hides.
    on_desktop_change_ = std::move(on_desktop_change);
    watched_ = win::addQueueWatch(connection_->fd(), [this]() { processEvents(); });
    if (!watched_)
        PLOG(WARNING) << "The cursor window's display cannot be watched: screen changes unseen";
    return true;
}

bool X11RemoteCursorOverlay::hasNameFont() const
{
    DCHECK_CALLED_ON_VALID_THREAD(thread_checker_);
    return font_ != nullptr;
}

// False without a window or once the connection is lost. The clamp keeps far positions on their
// side: 40000 becomes 32767, while its low 16 bits alone would read as -25536.
bool X11RemoteCursorOverlay::moveTo(const Point& position)
{
    DCHECK_CALLED_ON_VALID_THREAD(thread_checker_);
    if (!window_ || !connection_)
        return false;

    ::Display* display = connection_->display();
    // X positions are 16-bit.
    XMoveWindow(display, window_, std::clamp<int>(position.x(), INT16_MIN, INT16_MAX),
                std::clamp<int>(position.y(), INT16_MIN, INT16_MAX));
    XRaiseWindow(display, window_);
    if (!visible_)
        XMapRaised(display, window_);
    // Nothing here waits for a reply, so without a flush the requests would sit in Xlib's buffer.
    // Writing them can also bring out a lost connection, so the check follows.
    XFlush(display);

    if (connection_->isBroken())
        return false;
    visible_ = true;
    return true;
}

bool X11RemoteCursorOverlay::hide()
{
    DCHECK_CALLED_ON_VALID_THREAD(thread_checker_);
    if (!window_ || !connection_)
        return false;

    ::Display* display = connection_->display();
    XUnmapWindow(display, window_);
    XFlush(display);
    if (connection_->isBroken())
        return false;
    visible_ = false;
    return true;
}

// Draws everything into a pixmap, derives the window's shape from the finished pixels and makes
// the pixmap the background. The font must have been tried and the window resized by then. Nothing
// is returned: failed requests surface at the sync() in create().
void X11RemoteCursorOverlay::paint(const Look& look)
{
    ::Display* display = connection_->display();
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

    // The pointer at its natural size at (0, 0), on the black background.
    const int pointer_width = look.pointer_size.width();
    const int pointer_height = look.pointer_size.height();
    // A picture with fewer pixels than its size promises is skipped: 32x32 needs 1024 entries.
    if (pointer_width > 0 && pointer_height > 0 &&
        look.pointer_pixels.size() >= static_cast<size_t>(pointer_width) * pointer_height)
    {
        for (int y = 0; y < pointer_height && y < height; ++y)
        {
            for (int x = 0; x < pointer_width && x < width; ++x)
            {
                const uint32_t rgb =
                    look.pointer_pixels[static_cast<size_t>(y) * pointer_width + x] & kRgbMask;
                // Pure black is the background already and ends up transparent; a near black such
                // as 0x010101 is drawn and kept.
                if (rgb == kBlack)
                    continue;
                XSetForeground(display, gc, pixelOf(visual, rgb));
                XDrawPoint(display, pixmap_, gc, x, y);
            }
        }
    }

    // The name on an opaque white box.
    if (font_ && !look.name.empty())
    {
        XftFont* font = static_cast<XftFont*>(font_);
        const Rect text = textRect(look.name);
        const int left = look.pointer_extent.width() + 1;
        const int top = look.pointer_extent.height() + 1;
        XSetForeground(display, gc, WhitePixel(display, screen));
        XFillRectangle(display, pixmap_, gc, left, top, static_cast<unsigned int>(text.width()),
                       static_cast<unsigned int>(text.height()));

        XftDraw* draw = XftDrawCreate(display, pixmap_, visual, DefaultColormap(display, screen));
        XRenderColor render_color = {renderChannel(look.text_color, 16),
                                     renderChannel(look.text_color, 8),
                                     renderChannel(look.text_color, 0), 0xFFFF};
        XftColor color;
        if (draw && XftColorAllocValue(display, visual, DefaultColormap(display, screen),
                                       &render_color, &color))
        {
            // Xft places text by its baseline, not its top. With top at 33 and an ascent of 12 the
            // baseline is 45, and the box, ascent plus descent high, encloses the line.
            XftDrawStringUtf8(draw, &color, font, left, top + font->ascent,
                              reinterpret_cast<const FcChar8*>(look.name.data()),
                              static_cast<int>(look.name.size()));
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
    // The server renders the text, so its pixels are known only by reading the pixmap back.
    // Without an image the window keeps its full rectangle.
    if (image)
    {
        // One bit per pixel, rows padded to whole bytes, lowest bit leftmost, as
        // XCreateBitmapFromData expects: a width of 33 takes 5 bytes, and x = 10 is bit 2 of byte
        // 1.
        const int row_bytes = (width + 7) / 8;
        std::vector<unsigned char> bits(static_cast<size_t>(row_bytes) * height, 0);
        const unsigned long black = BlackPixel(display, screen);
        for (int y = 0; y < height; ++y)
        {
            for (int x = 0; x < width; ++x)
            {
                if ((XGetPixel(image, x, y) & kRgbMask) != (black & kRgbMask))
                    bits[static_cast<size_t>(y) * row_bytes + x / 8] |=
                        static_cast<unsigned char>(1U << (x % 8));
            }
        }
        XDestroyImage(image);
        Pixmap shape = XCreateBitmapFromData(
            display, window_, reinterpret_cast<const char*>(bits.data()),
            static_cast<unsigned int>(width), static_cast<unsigned int>(height));
        XShapeCombineMask(display, window_, ShapeBounding, 0, 0, shape, ShapeSet);
        XFreePixmap(display, shape);
    }
    XShapeCombineRectangles(display, window_, ShapeInput, 0, 0, nullptr, 0, ShapeSet, Unsorted);

    XSetWindowBackgroundPixmap(display, window_, pixmap_);
    // Setting a background does not repaint the window; clearing it does.
    XClearWindow(display, window_);
}

Rect X11RemoteCursorOverlay::textRect(const std::string& text) const
{
    if (!font_ || text.empty())
        return Rect();

    XftFont* font = static_cast<XftFont*>(font_);
    XGlyphInfo extents;
    XftTextExtentsUtf8(connection_->display(), font, reinterpret_cast<const FcChar8*>(text.data()),
                       static_cast<int>(text.size()), &extents);
    // xOff is the advance to the next character's position, so trailing spaces count. The height
    // is the font's, the same for every name.
    return Rect::makeWH(extents.xOff, font->ascent + font->descent);
}

void X11RemoteCursorOverlay::processEvents()
{
    DCHECK_CALLED_ON_VALID_THREAD(thread_checker_);
    ::Display* display = connection_->display();
    bool desktop_changed = false;
    // Everything pending is read, since events already in Xlib's queue do not make the socket
    // readable again. The window's own events are dropped, and three screen changes at one wake-up
    // make one callback.
    while (!connection_->isBroken() && XPending(display) > 0)
    {
        XEvent event;
        XNextEvent(display, &event);
        if (connection_->randr().present &&
            event.type == connection_->randr().event_base + RRScreenChangeNotify)
        {
            XRRUpdateConfiguration(&event);
            desktop_changed = true;
        }
    }
    if (desktop_changed && on_desktop_change_)
        on_desktop_change_();
}

void X11RemoteCursorOverlay::release()
{
    if (!connection_)
        return;

    // The watch goes first, while the connection can still name its descriptor; one left behind
    // would call processEvents() without a connection.
    if (watched_)
        win::removeQueueWatch(connection_->fd());
    watched_ = false;
    ::Display* display = connection_->display();
    if (font_)
        XftFontClose(display, static_cast<XftFont*>(font_));
    if (pixmap_)
        XFreePixmap(display, pixmap_);
    if (window_)
        XDestroyWindow(display, window_);
    XFlush(display);
    font_ = nullptr;
    pixmap_ = 0;
    window_ = 0;
    visible_ = false;
    on_desktop_change_ = nullptr;
    connection_.reset();
}

} // namespace base::x11
