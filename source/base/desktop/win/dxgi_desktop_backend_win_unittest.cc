/*
 * Runs the duplication calls from end to end on a private X server and compares what they report
 * with what a separate X connection drew, moved or reconfigured. SetUp makes the server's display
 * the process's DXGI backend and paints the root window black; the helpers add monitors, find an
 * output by its name and duplicate it. Each change to the screen is followed by x_->sync(),
 * without which a frame could be asked for before the server has acted. Frames are polled with a
 * timeout of 0, except where the loss of access is waited for.
 */
#include "base/desktop/win/dxgi_desktop_backend_win.h"

#include "base/desktop/frame.h"
#include "base/desktop/win/cursor.h"
#include "base/desktop/win/d3d_device.h"
#include "base/desktop/win/dxgi_texture_staging.h"
#include "base/test/xvfb.h"
#include "base/x11/connection.h"

#include <gtest/gtest.h>

#include <X11/Xlib.h>
#include <X11/extensions/Xrandr.h>

#include <cstring>

namespace base {
namespace {

using namespace win;

// Tests against a private Xvfb: the X11 backend and the helpers on top of it.
class DxgiX11Test : public testing::Test
{
protected:
    // The backend has to be set before a test lists devices, as a device keeps the backend it came
    // from. A failed ASSERT here keeps the test's body from running.
    void SetUp() override
    {
        xvfb_ = test::Xvfb::start();
        ASSERT_TRUE(xvfb_);
        x_ = x11::Connection::open(xvfb_->displayName());
        ASSERT_TRUE(x_);
        setDxgiBackend(std::make_shared<DxgiDesktopBackendWin>(xvfb_->displayName()));
        fill(Rect(0, 0, 1920, 1080), 0x000000);
    }

    // The backend belongs to the whole process, so the default is put back for the tests that
    // follow. This runs before the fixture's members are destroyed, so while the server object
    // still exists.
    void TearDown() override { setDxgiBackend(nullptr); }

    // |rgb| goes to the server as a pixel value, 0xRRGGBB on the screen used here. The ASSERT
    // leaves this helper only: the test goes on, marked as failed.
    void fill(const Rect& rect, unsigned long rgb)
    {
        ::Display* display = x_->display();
        GC gc = XCreateGC(display, x_->rootWindow(), 0, nullptr);
        XSetForeground(display, gc, rgb);
        XFillRectangle(display, x_->rootWindow(), gc, rect.left(), rect.top(),
                       static_cast<unsigned>(rect.width()), static_cast<unsigned>(rect.height()));
        XFreeGC(display, gc);
        ASSERT_TRUE(x_->sync());
    }

    // Defines a RandR monitor with no outputs of its own (the 0), a named rectangle of the root
    // window, which lets one virtual screen pass for several.
    void addMonitor(const char* name, const Rect& rect)
    {
        XRRMonitorInfo* monitor = XRRAllocateMonitor(x_->display(), 0);
        // The allocation leaves the flags unset.
        monitor->name = XInternAtom(x_->display(), name, False);
        monitor->primary = False;
        monitor->automatic = False;
        monitor->x = rect.left();
        monitor->y = rect.top();
        monitor->width = rect.width();
        monitor->height = rect.height();
        // The physical size is in millimetres, taken as 4 pixels each: 960 × 1080 pixels give 240
        // × 270 mm.
        monitor->mwidth = rect.width() / 4;
        monitor->mheight = rect.height() / 4;
        XRRSetMonitor(x_->display(), x_->rootWindow(), monitor);
        XRRFreeMonitors(monitor);
        ASSERT_TRUE(x_->sync());
    }

    // The duplication of the output named |name| of the one device.
    std::shared_ptr<DxgiOutputDuplication> duplicate(const std::wstring& name,
                                                     DXGI_OUTPUT_DESC* desc)
    {
        for (uint32_t i = 0;; ++i)
        {
            std::shared_ptr<DxgiOutput> output;
            // The loop has no bound of its own: the index after the last output fails and ends it,
            // as does a desktop that cannot be asked. |desc| then holds the last output looked at,
            // not the one wanted.
            if (FAILED(device_.dxgiAdapter()->enumOutputs(i, &output)))
                return nullptr;
            output->getDesc(desc);
            if (desc->device_name != name)
                continue;
            std::shared_ptr<DxgiOutput1> output1;
            EXPECT_EQ(output->queryOutput1(&output1), S_OK);
            std::shared_ptr<DxgiOutputDuplication> duplication;
            EXPECT_EQ(output1->duplicateOutput(device_.d3dDevice(), &duplication), S_OK);
            return duplication;
        }
    }

    // The backend lists a single adapter, so none or several devices count as a failure instead of
    // one being picked.
    bool initDevice()
    {
        std::vector<D3dDevice> devices = D3dDevice::enumDevices();
        if (devices.size() != 1)
            return false;
        device_ = devices[0];
        return true;
    }

    // The mask drops the top byte, so the alpha plays no part when a pixel is compared with a
    // 0xRRGGBB value.
    static uint32_t pixelAt(const Frame& frame, int x, int y)
    {
        uint32_t pixel = 0;
        std::memcpy(&pixel, frame.frameDataAtPos(Point(x, y)), 4);
        return pixel & 0xFFFFFF;
    }

    // Declared first and so destroyed last: the device and the X connection go before their
    // server.
    std::unique_ptr<test::Xvfb> xvfb_;
    std::unique_ptr<x11::Connection> x_;
    D3dDevice device_;
};

// With no monitor added, the whole screen is one output. Monitors added later are found through
// the same device, since the adapter asks for the monitors at each enumeration.
TEST_F(DxgiX11Test, OutputsAreTheXRandrMonitors)
{
    ASSERT_TRUE(initDevice());
    std::shared_ptr<DxgiOutput> output;
    ASSERT_EQ(device_.dxgiAdapter()->enumOutputs(0, &output), S_OK);
    DXGI_OUTPUT_DESC desc;
    ASSERT_EQ(output->getDesc(&desc), S_OK);
    EXPECT_EQ(desc.desktop_coordinates, Rect(0, 0, 1920, 1080));
    EXPECT_TRUE(desc.attached_to_desktop);
    EXPECT_EQ(desc.rotation, DXGI_MODE_ROTATION_IDENTITY);

    addMonitor("left", Rect(0, 0, 960, 1080));
    addMonitor("right", Rect(960, 0, 1920, 1080));
    DXGI_OUTPUT_DESC right;
    std::shared_ptr<DxgiOutputDuplication> duplication = duplicate(L"right", &right);
    ASSERT_TRUE(duplication);
    EXPECT_EQ(right.desktop_coordinates, Rect(960, 0, 1920, 1080));
    DXGI_OUTPUT_DESC left;
    EXPECT_TRUE(duplicate(L"left", &left));
    EXPECT_EQ(left.desktop_coordinates, Rect(0, 0, 960, 1080));

    DXGI_OUTDUPL_DESC duplication_desc;
    duplication->getDesc(&duplication_desc);
    // The monitor's own width, 1920 - 960, not the screen's.
    EXPECT_EQ(duplication_desc.mode_desc.width, 960u);
    EXPECT_EQ(duplication_desc.mode_desc.height, 1080u);
    EXPECT_EQ(duplication_desc.mode_desc.format, DXGI_FORMAT_B8G8R8A8_UNORM);
    EXPECT_FALSE(duplication_desc.desktop_image_in_system_memory);
}

// Draws in the screen's coordinates and checks in those of the right-hand output, whose x is
// smaller by 960.
TEST_F(DxgiX11Test, CopiedFrameShowsWhatWasDrawnWhereItWasDrawn)
{
    addMonitor("right", Rect(960, 0, 1920, 1080));
    ASSERT_TRUE(initDevice());
    DXGI_OUTPUT_DESC desc;
    std::shared_ptr<DxgiOutputDuplication> duplication = duplicate(L"right", &desc);
    ASSERT_TRUE(duplication);
    DxgiTextureStaging texture(device_);
    DXGI_OUTDUPL_FRAME_INFO info;
    std::shared_ptr<DxgiResource> resource;

    // The first frame is the whole output.
    fill(Rect(1000, 100, 1020, 110), 0x123456);
    ASSERT_EQ(duplication->acquireNextFrame(0, &info, &resource), S_OK);
    ASSERT_TRUE(resource);
    EXPECT_EQ(info.accumulated_frames, 1u);
    std::vector<Rect> dirty(info.total_metadata_buffer_size / sizeof(Rect));
    uint32_t required = 0;
    ASSERT_EQ(
        duplication->getFrameDirtyRects(info.total_metadata_buffer_size, dirty.data(), &required),
        S_OK);
    ASSERT_FALSE(dirty.empty());
    EXPECT_EQ(dirty.front(), Rect(0, 0, 960, 1080));
    ASSERT_TRUE(texture.copyFrom(resource.get()));
    {
        const Frame& frame = texture.asDesktopFrame();
        EXPECT_EQ(frame.size(), Size(960, 1080));
        // Screen x 1000 is x 40 here, and the square is 20 × 10, so (59, 109) is its last pixel.
        // The three black pixels checked next lie just outside it, to the left, to the right and
        // below; an offset wrong by one would fail here.
        EXPECT_EQ(pixelAt(frame, 40, 100), 0x123456u);
        EXPECT_EQ(pixelAt(frame, 59, 109), 0x123456u);
        EXPECT_EQ(pixelAt(frame, 39, 100), 0u);
        EXPECT_EQ(pixelAt(frame, 60, 100), 0u);
        EXPECT_EQ(pixelAt(frame, 40, 110), 0u);
    }
    ASSERT_TRUE(texture.release());
    // acquireNextFrame refuses while a frame is held, so each frame is released before the next
    // poll.
    ASSERT_EQ(duplication->releaseFrame(), S_OK);

    // Nothing changed: no frame.
    EXPECT_EQ(duplication->acquireNextFrame(0, &info, &resource), DXGI_ERROR_WAIT_TIMEOUT);

    // A change on the other monitor is not this output's; one on this output is reported in
    // its coordinates and copied, the rest of the copy is kept.
    fill(Rect(10, 10, 20, 20), 0xFFFFFF);
    // On the output this is x 540 to 640, with y unchanged.
    fill(Rect(1500, 500, 1600, 550), 0x00FF00);
    ASSERT_EQ(duplication->acquireNextFrame(0, &info, &resource), S_OK);
    ASSERT_TRUE(resource);
    dirty.resize(info.total_metadata_buffer_size / sizeof(Rect));
    ASSERT_EQ(
        duplication->getFrameDirtyRects(info.total_metadata_buffer_size, dirty.data(), &required),
        S_OK);
    // One change may come as several rectangles, so their union is compared and not the list.
    Rect bounds;
    for (const Rect& rect : dirty)
        bounds.unionWith(rect);
    EXPECT_EQ(bounds, Rect(540, 500, 640, 550));
    ASSERT_TRUE(texture.copyFrom(resource.get()));
    {
        const Frame& frame = texture.asDesktopFrame();
        EXPECT_EQ(pixelAt(frame, 540, 500), 0x00FF00u);
        EXPECT_EQ(pixelAt(frame, 639, 549), 0x00FF00u);
        EXPECT_EQ(pixelAt(frame, 40, 100), 0x123456u);
    }
    ASSERT_TRUE(texture.release());
    ASSERT_EQ(duplication->releaseFrame(), S_OK);
}

// Defines a cursor whose halves, hotspot and masked row all differ, so that swapped colours, a
// mirrored row or a wrong offset would be noticed on the way from X through the duplication to
// DxgiCursor.
TEST_F(DxgiX11Test, DefinedCursorComesBackThroughDxgiCursor)
{
    ::Display* display = x_->display();
    // 8 × 8: a red left half and a blue right half; the bottom row is masked out.
    unsigned char source_bits[8];
    unsigned char mask_bits[8];
    for (int y = 0; y < 8; ++y)
    {
        source_bits[y] = 0x0F; // x 0..3 (least significant bit first)
        mask_bits[y] = y == 7 ? 0x00 : 0xFF;
    }
    Pixmap source = XCreateBitmapFromData(display, x_->rootWindow(),
                                          reinterpret_cast<char*>(source_bits), 8, 8);
    Pixmap mask =
        XCreateBitmapFromData(display, x_->rootWindow(), reinterpret_cast<char*>(mask_bits), 8, 8);
    XColor red = {};
    red.red = 0xFFFF;
    XColor blue = {};
    blue.blue = 0xFFFF;
    // Set bits of the source take the first colour, red, and clear ones the second, blue; where
    // the mask is clear the cursor is transparent. The hotspot is (2, 3).
    Cursor x_cursor = XCreatePixmapCursor(display, source, mask, &red, &blue, 2, 3);
    XDefineCursor(display, x_->rootWindow(), x_cursor);
    // Puts the pointer at a known place, with its hotspot at (100, 200).
    XWarpPointer(display, None, x_->rootWindow(), 0, 0, 0, 0, 100, 200);
    ASSERT_TRUE(x_->sync());

    ASSERT_TRUE(initDevice());
    DXGI_OUTPUT_DESC desc;
    std::shared_ptr<DxgiOutputDuplication> duplication = duplicate(L"screen", &desc);
    ASSERT_TRUE(duplication);
    DXGI_OUTDUPL_FRAME_INFO info;
    std::shared_ptr<DxgiResource> resource;
    ASSERT_EQ(duplication->acquireNextFrame(0, &info, &resource), S_OK);
    EXPECT_NE(info.last_mouse_update_time, 0);
    ASSERT_EQ(info.pointer_shape_buffer_size, 8u * 8u * 4u);
    EXPECT_TRUE(info.pointer_position.visible);
    // The top left corner of the shape: (100, 200) less the hotspot.
    EXPECT_EQ(info.pointer_position.position, Point(98, 197));

    DxgiCursor cursor;
    // Made large enough beforehand, since a smaller buffer gets DXGI_ERROR_MORE_DATA and no
    // pixels.
    cursor.pointerShape()->resize(info.pointer_shape_buffer_size);
    uint32_t required = 0;
    ASSERT_EQ(duplication->getFramePointerShape(info.pointer_shape_buffer_size,
                                                cursor.pointerShape()->data(), &required,
                                                cursor.pointerShapeInfo()),
              S_OK);
    ASSERT_EQ(duplication->releaseFrame(), S_OK);
    MouseCursor* mouse_cursor = cursor.mouseCursor();
    ASSERT_TRUE(mouse_cursor);
    EXPECT_EQ(mouse_cursor->size(), Size(8, 8));
    EXPECT_EQ(mouse_cursor->hotSpot(), Point(2, 3));
    auto pixel = [&](int x, int y) {
        uint32_t value = 0;
        // Rows of 8 pixels, 4 bytes each: (7, 0) starts at byte 28 and (0, 7) at byte 224.
        std::memcpy(&value, mouse_cursor->constImage().data() + (y * 8 + x) * 4, 4);
        return value;
    };
    // Read as ARGB values: opaque red, opaque blue, and 0 in colour and alpha alike for the masked
    // row.
    EXPECT_EQ(pixel(0, 0), 0xFFFF0000u);
    EXPECT_EQ(pixel(7, 0), 0xFF0000FFu);
    EXPECT_EQ(pixel(0, 7), 0u);

    // A move alone is a pointer update without a new shape or image.
    XWarpPointer(display, None, x_->rootWindow(), 0, 0, 0, 0, 300, 400);
    ASSERT_TRUE(x_->sync());
    ASSERT_EQ(duplication->acquireNextFrame(0, &info, &resource), S_OK);
    EXPECT_FALSE(resource);
    EXPECT_EQ(info.accumulated_frames, 0u);
    EXPECT_EQ(info.pointer_shape_buffer_size, 0u);
    // (300, 400) less (2, 3): the hotspot of the shape told earlier still counts although this
    // frame brings none.
    EXPECT_EQ(info.pointer_position.position, Point(298, 397));
    ASSERT_EQ(duplication->releaseFrame(), S_OK);

    XFreeCursor(display, x_cursor);
    XFreePixmap(display, source);
    XFreePixmap(display, mask);
}

// Ends a source in two ways, each time after its duplication has given a frame, so that the loss
// and not a failed start is what gets tested.
TEST_F(DxgiX11Test, ScreenSizeChangeAndLostServerLoseAccess)
{
    ASSERT_TRUE(initDevice());
    DXGI_OUTPUT_DESC desc;
    std::shared_ptr<DxgiOutputDuplication> duplication = duplicate(L"screen", &desc);
    ASSERT_TRUE(duplication);
    DXGI_OUTDUPL_FRAME_INFO info;
    std::shared_ptr<DxgiResource> resource;
    ASSERT_EQ(duplication->acquireNextFrame(0, &info, &resource), S_OK);
    ASSERT_EQ(duplication->releaseFrame(), S_OK);

    // A change of the screen's configuration (here its physical size) ends the duplication, as
    // a mode change does; so does a server that goes away.
    XRRSetScreenSize(x_->display(), x_->rootWindow(), 1920, 1080, 960, 540);
    ASSERT_TRUE(x_->sync());
    // A wait of up to a second leaves time for the change to be noticed; the call returns as soon
    // as access is lost.
    EXPECT_EQ(duplication->acquireNextFrame(1000, &info, &resource), DXGI_ERROR_ACCESS_LOST);

    // Losing access ends the duplication alone: the same device duplicates the output again, once
    // it is listed afresh.
    duplication = duplicate(L"screen", &desc);
    ASSERT_TRUE(duplication);
    DxgiTextureStaging texture(device_);
    ASSERT_EQ(duplication->acquireNextFrame(0, &info, &resource), S_OK);
    ASSERT_TRUE(texture.copyFrom(resource.get()));
    ASSERT_TRUE(texture.release());
    ASSERT_EQ(duplication->releaseFrame(), S_OK);

    // A frame whose image can no longer be read is not copied: the copy would keep the old
    // pixels where the frame says things changed.
    fill(Rect(10, 10, 20, 20), 0xFFFFFF);
    // Acquired while the server still runs, so that its end falls between the acquire and the
    // copy.
    ASSERT_EQ(duplication->acquireNextFrame(0, &info, &resource), S_OK);
    xvfb_->kill();
    // copyResource has no result of its own, so the failure can show only when the staging texture
    // is mapped.
    EXPECT_FALSE(texture.copyFrom(resource.get()));
    // Releasing asks nothing of the server and so succeeds; the acquire after it is the one that
    // tells of the loss.
    EXPECT_EQ(duplication->releaseFrame(), S_OK);
    EXPECT_EQ(duplication->acquireNextFrame(0, &info, &resource), DXGI_ERROR_ACCESS_LOST);
}

} // namespace
} // namespace base
