/*
 * Draws numbered pictures on an X display and reads the numbers back out of frames. open connects
 * and checks the depth; drawBackground then paints the start state, and each drawNext repaints the
 * old box's place, draws the box further on and finishes with the marker. The two number readers
 * are static and need no display: they sample the middle of each marker cell and leave the black
 * or white decision to markerCellIsWhite. The X11 writer and numberIn must agree on the cell size,
 * the number of cells and the bit order.
 */
#include "apps/test/test_picture.h"

#include "base/logging.h"
#include "base/test/wayland_test_picture.h"

#include <algorithm>
#include <cstring>
#include <vector>

// Last: the X11 headers define macros (None, Bool, Status) that other headers use as names.
#include <X11/Xlib.h>
#include <X11/Xutil.h>

namespace apps::test {

namespace {

// Sixteen cells of 16 x 16 pixels, one bit each: a cell of the encoders' own block size stays
// clean black or white through VP8 and VP9.
constexpr int kCell = 16;
constexpr int kBits = 16;
// Below and above these luminances a cell reads as black or white; between, as unreadable.
constexpr int kBlackBelow = 64;
constexpr int kWhiteAbove = 192;

constexpr int kBandHeight = 40;
constexpr int kBoxSize = 120;
// Pixels the box moves per picture.
constexpr int kBoxStep = 8;
constexpr unsigned long kBoxColour = 0xf0c020;

// The eight colours repeat every 320 pixels: band 9 has the colour of band 1.
unsigned long bandColour(int band)
{
    static constexpr unsigned long kColours[] = {0x20406a, 0x2f6e9e, 0x4a9e6e, 0x9e8a4a,
                                                 0x9e4a5a, 0x6a4a9e, 0x3a3a3a, 0x7a7a7a};
    return kColours[static_cast<size_t>(band) % (sizeof(kColours) / sizeof(kColours[0]))];
}

} // namespace

// Owns the connection and the graphics context. The context is freed first because XFreeGC needs
// the open connection; the null checks let open drop a Server whose connection failed.
struct TestPicture::Server
{
    ::Display* display = nullptr;
    ::Window root = 0;
    GC gc = nullptr;
    int depth = 0;
    Visual* visual = nullptr;

    ~Server()
    {
        if (gc)
            XFreeGC(display, gc);
        if (display)
            XCloseDisplay(display);
    }
};

// Needs a Server with an open display. The screen's size is read once here, so a later change of
// resolution is not followed.
TestPicture::TestPicture(std::unique_ptr<Server> server) : server_(std::move(server))
{
    const int screen = DefaultScreen(server_->display);
    width_ = DisplayWidth(server_->display, screen);
    height_ = DisplayHeight(server_->display, screen);
}

TestPicture::~TestPicture() = default;

// static
std::unique_ptr<TestPicture> TestPicture::open(const std::string& display, std::string* why)
{
    const auto failed = [&](const std::string& reason) {
        LOG(WARNING) << "Cannot draw on display " << display << ": " << reason;
        if (why)
            *why = reason;
        return nullptr;
    };
    auto server = std::make_unique<Server>();
    server->display = XOpenDisplay(display.c_str());
    if (!server->display)
        return failed("no X server answers there");
    const int screen = DefaultScreen(server->display);
    server->root = RootWindow(server->display, screen);
    server->gc = XCreateGC(server->display, server->root, 0, nullptr);
    server->depth = DefaultDepth(server->display, screen);
    server->visual = DefaultVisual(server->display, screen);
    // Colours are passed as raw 0xRRGGBB pixel values and the marker is built from 32-bit pixels,
    // so other depths are refused before anything is drawn.
    if (server->depth != 24 && server->depth != 32)
        return failed("its depth is " + std::to_string(server->depth) + ", not 24");
    return std::unique_ptr<TestPicture>(new TestPicture(std::move(server)));
}

bool TestPicture::sync()
{
    // Sends the queued requests and returns after the server has processed them; False keeps
    // received events in the queue.
    XSync(server_->display, False);
    return true;
}

void TestPicture::drawBackgroundIn(int x, int y, int width, int height)
{
    // Starts at the band that holds y and clips the first and last band to the area. For y 340 and
    // height 120 it paints bands 8 to 11, the first from 340 to 360 and the last from 440 to 460.
    for (int band = y / kBandHeight; band * kBandHeight < y + height; ++band)
    {
        const int top = std::max(y, band * kBandHeight);
        const int bottom = std::min(y + height, (band + 1) * kBandHeight);
        XSetForeground(server_->display, server_->gc, bandColour(band));
        XFillRectangle(server_->display, server_->root, server_->gc, x, top,
                       static_cast<unsigned int>(width), static_cast<unsigned int>(bottom - top));
    }
}

bool TestPicture::drawBackground()
{
    // Covers the whole screen, old box and marker included, and resets the counters, so the next
    // drawNext answers 1.
    drawBackgroundIn(0, 0, width_, height_);
    number_ = 0;
    box_x_ = 0;
    XSetForeground(server_->display, server_->gc, kBoxColour);
    XFillRectangle(server_->display, server_->root, server_->gc, box_x_, (height_ - kBoxSize) / 2,
                   kBoxSize, kBoxSize);
    drawMarker(number_);
    return sync();
}

std::optional<uint32_t> TestPicture::drawNext()
{
    const int top = (height_ - kBoxSize) / 2;
    // Erases the box by repainting the bands under it, which has to happen while box_x_ still
    // holds the old place.
    drawBackgroundIn(box_x_, top, kBoxSize, kBoxSize);
    box_x_ += kBoxStep;
    // The box jumps back before it would cross the right edge: on a screen 1280 wide it reaches
    // 1160, and the step to 1168 becomes 0.
    if (box_x_ + kBoxSize > width_)
        box_x_ = 0;
    XSetForeground(server_->display, server_->gc, kBoxColour);
    XFillRectangle(server_->display, server_->root, server_->gc, box_x_, top, kBoxSize, kBoxSize);
    // 65535 is followed by 0, so the number always fits the sixteen cells.
    number_ = (number_ + 1) % kNumbers;
    // Last, so that a frame that shows the number also shows the box.
    drawMarker(number_);
    if (!sync())
        return std::nullopt;
    return number_;
}

bool TestPicture::writeNumber(uint32_t number)
{
    drawMarker(number);
    return sync();
}

void TestPicture::drawMarker(uint32_t number)
{
    // One image in one request: the server never shows half a number.
    const int width = kCell * kBits;
    std::vector<uint32_t> pixels(static_cast<size_t>(width) * kCell);
    for (int bit = 0; bit < kBits; ++bit)
    {
        // The leftmost cell holds the highest bit: 5 makes cells 13 and 15 white. Bits above the
        // sixteenth are dropped, so 65541 is drawn as 5 too.
        const uint32_t colour = (number >> (kBits - 1 - bit)) & 1 ? 0xffffff : 0x000000;
        for (int y = 0; y < kCell; ++y)
        {
            for (int x = 0; x < kCell; ++x)
                pixels[static_cast<size_t>(y) * static_cast<size_t>(width) +
                       static_cast<size_t>(bit * kCell + x)] = colour;
        }
    }
    XImage* image =
        XCreateImage(server_->display, server_->visual, static_cast<unsigned int>(server_->depth),
                     ZPixmap, 0, reinterpret_cast<char*>(pixels.data()),
                     static_cast<unsigned int>(width), kCell, 32, width * 4);
    if (!image)
    {
        LOG(ERROR) << "Cannot make the marker's image";
        return;
    }
    XPutImage(server_->display, server_->root, server_->gc, image, 0, 0, 0, 0,
              static_cast<unsigned int>(width), kCell);
    // The pixels are ours, not the image's.
    image->data = nullptr;
    // This would also free the data the image points at, which here belongs to the vector.
    XDestroyImage(image);
}

// static
std::optional<uint32_t> TestPicture::numberIn(const LiveSession::Frame& frame)
{
    // The marker takes 256 x 16 pixels. Cells are looked up at the size they were drawn, so a
    // scaled frame would be sampled in the wrong places.
    if (!frame.data || frame.size.width() < kCell * kBits || frame.size.height() < kCell)
        return std::nullopt;
    uint32_t number = 0;
    for (int bit = 0; bit < kBits; ++bit)
    {
        // The cell's middle, away from its edges where lossy encoders blur.
        const std::optional<bool> white =
            markerCellIsWhite(frame.rgb(bit * kCell + kCell / 2, kCell / 2));
        if (!white)
            return std::nullopt;
        // Cells are read from left to right at x 8, 24 and so on to 248, each pushing the earlier
        // bits up, which mirrors drawMarker. One unreadable cell gives up the whole number.
        number = number << 1 | (*white ? 1 : 0);
    }
    return number;
}

// static
std::optional<uint32_t> TestPicture::waylandNumberIn(const LiveSession::Frame& frame)
{
    namespace picture = base::test::wayland_picture;
    if (!frame.data || frame.size.width() < picture::kMarkerCells * picture::kMarkerCellSize ||
        frame.size.height() < picture::kMarkerCellSize)
    {
        return std::nullopt;
    }
    uint32_t number = 0;
    for (int cell = 0; cell < picture::kMarkerCells; ++cell)
    {
        const std::optional<bool> white = markerCellIsWhite(
            frame.rgb(cell * picture::kMarkerCellSize + picture::kMarkerCellSize / 2,
                      picture::kMarkerCellSize / 2));
        if (!white)
            return std::nullopt;
        // Here cell 0 is the lowest bit: white cells 0 and 2 give 5.
        if (*white)
            number |= 1u << cell;
    }
    return number;
}

// static
std::optional<bool> TestPicture::markerCellIsWhite(uint32_t rgb)
{
    // The weights 3, 6 and 1 add up to ten, so the result stays within 0 to 255. The box's colour
    // 0xf0c020 gives 190, which is neither black nor white; 64 and 192 themselves are unreadable
    // as well.
    const int luminance =
        static_cast<int>(((rgb >> 16) & 0xff) * 3 + ((rgb >> 8) & 0xff) * 6 + (rgb & 0xff)) / 10;
    if (luminance > kWhiteAbove)
        return true;
    if (luminance < kBlackBelow)
        return false;
    return std::nullopt;
}

} // namespace apps::test
