#include "base/desktop/win/dxgi_desktop_backend_win.h"

#include "base/desktop/frame.h"
#include "base/desktop/test/x11_screen.h"
#include "base/desktop/win/cursor.h"
#include "base/desktop/win/d3d_device.h"
#include "base/desktop/win/dxgi_texture_staging.h"

#include <gtest/gtest.h>

#include <X11/Xlib.h>
#include <X11/extensions/Xrandr.h>

#include <cstring>
#include <string>
#include <vector>

namespace base {
namespace {

using namespace win;

// The DXGI stand-in over the desktop backend of a private X screen: its outputs, frames, cursor
// and lost access, read through the interfaces the capturers use.
class DxgiDesktopBackendWinTest : public testing::Test
{
protected:
    void SetUp() override
    {
        screen_ = test::X11Screen::start();
        ASSERT_TRUE(screen_);
        setDxgiBackend(std::make_shared<DxgiDesktopBackendWin>(screen_->xvfb()->displayName()));
        ASSERT_TRUE(screen_->fill(Rect(0, 0, 1920, 1080), 0x000000));
    }

    void TearDown() override { setDxgiBackend(nullptr); }

    // The duplication of the output named |name| of the one device.
    std::shared_ptr<DxgiOutputDuplication> duplicate(const std::wstring& name,
                                                     DXGI_OUTPUT_DESC* desc)
    {
        for (uint32_t i = 0;; ++i)
        {
            std::shared_ptr<DxgiOutput> output;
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

    // The duplication of the screen's one output on the one device, found first.
    std::shared_ptr<DxgiOutputDuplication> duplicateScreen()
    {
        DXGI_OUTPUT_DESC desc;
        return initDevice() ? duplicate(L"screen", &desc) : nullptr;
    }

    bool initDevice()
    {
        std::vector<D3dDevice> devices = D3dDevice::enumDevices();
        if (devices.size() != 1)
            return false;
        device_ = devices[0];
        return true;
    }

    static uint32_t pixelAt(const Frame& frame, int x, int y)
    {
        uint32_t pixel = 0;
        std::memcpy(&pixel, frame.frameDataAtPos(Point(x, y)), 4);
        return pixel & 0xFFFFFF;
    }

    std::unique_ptr<test::X11Screen> screen_;
    D3dDevice device_;
};

TEST_F(DxgiDesktopBackendWinTest, OutputsAreTheXRandrMonitors)
{
    ASSERT_TRUE(initDevice());
    std::shared_ptr<DxgiOutput> output;
    ASSERT_EQ(device_.dxgiAdapter()->enumOutputs(0, &output), S_OK);
    DXGI_OUTPUT_DESC desc;
    ASSERT_EQ(output->getDesc(&desc), S_OK);
    EXPECT_EQ(desc.desktop_coordinates, Rect(0, 0, 1920, 1080));
    EXPECT_TRUE(desc.attached_to_desktop);
    EXPECT_EQ(desc.rotation, DXGI_MODE_ROTATION_IDENTITY);

    ASSERT_TRUE(screen_->setMonitor("left", Rect(0, 0, 960, 1080), false, false));
    ASSERT_TRUE(screen_->setMonitor("right", Rect(960, 0, 1920, 1080), false, false));
    DXGI_OUTPUT_DESC right;
    std::shared_ptr<DxgiOutputDuplication> duplication = duplicate(L"right", &right);
    ASSERT_TRUE(duplication);
    EXPECT_EQ(right.desktop_coordinates, Rect(960, 0, 1920, 1080));
    DXGI_OUTPUT_DESC left;
    EXPECT_TRUE(duplicate(L"left", &left));
    EXPECT_EQ(left.desktop_coordinates, Rect(0, 0, 960, 1080));

    DXGI_OUTDUPL_DESC duplication_desc;
    duplication->getDesc(&duplication_desc);
    EXPECT_EQ(duplication_desc.mode_desc.width, 960u);
    EXPECT_EQ(duplication_desc.mode_desc.height, 1080u);
    EXPECT_EQ(duplication_desc.mode_desc.format, DXGI_FORMAT_B8G8R8A8_UNORM);
    EXPECT_FALSE(duplication_desc.desktop_image_in_system_memory);
}

TEST_F(DxgiDesktopBackendWinTest, CopiedFrameShowsWhatWasDrawnWhereItWasDrawn)
{
    ASSERT_TRUE(screen_->setMonitor("right", Rect(960, 0, 1920, 1080), false, false));
    ASSERT_TRUE(initDevice());
    DXGI_OUTPUT_DESC desc;
    std::shared_ptr<DxgiOutputDuplication> duplication = duplicate(L"right", &desc);
    ASSERT_TRUE(duplication);
    DxgiTextureStaging texture(device_);
    DXGI_OUTDUPL_FRAME_INFO info;
    std::shared_ptr<DxgiResource> resource;

    // The first frame is the whole output.
    ASSERT_TRUE(screen_->fill(Rect(1000, 100, 1020, 110), 0x123456));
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
        EXPECT_EQ(pixelAt(frame, 40, 100), 0x123456u);
        EXPECT_EQ(pixelAt(frame, 59, 109), 0x123456u);
        EXPECT_EQ(pixelAt(frame, 39, 100), 0u);
        EXPECT_EQ(pixelAt(frame, 60, 100), 0u);
        EXPECT_EQ(pixelAt(frame, 40, 110), 0u);
    }
    ASSERT_TRUE(texture.release());
    ASSERT_EQ(duplication->releaseFrame(), S_OK);

    // Nothing changed: no frame.
    EXPECT_EQ(duplication->acquireNextFrame(0, &info, &resource), DXGI_ERROR_WAIT_TIMEOUT);

    // A change on the other monitor is not this output's; one on this output is reported in
    // its coordinates and copied, the rest of the copy is kept.
    ASSERT_TRUE(screen_->fill(Rect(10, 10, 20, 20), 0xFFFFFF));
    ASSERT_TRUE(screen_->fill(Rect(1500, 500, 1600, 550), 0x00FF00));
    ASSERT_EQ(duplication->acquireNextFrame(0, &info, &resource), S_OK);
    ASSERT_TRUE(resource);
    dirty.resize(info.total_metadata_buffer_size / sizeof(Rect));
    ASSERT_EQ(
        duplication->getFrameDirtyRects(info.total_metadata_buffer_size, dirty.data(), &required),
        S_OK);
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

TEST_F(DxgiDesktopBackendWinTest, DefinedCursorComesBackThroughDxgiCursor)
{
    // 8 × 8: a red left half and a blue right half; the bottom row is masked out.
    std::vector<std::string> rows(7, "####....");
    rows.emplace_back(8, ' ');
    ASSERT_TRUE(screen_->defineCursor(rows, 0xFF0000, 0x0000FF, 2, 3));
    ::Display* display = screen_->connection()->display();
    const Window root = screen_->connection()->rootWindow();
    XWarpPointer(display, None, root, 0, 0, 0, 0, 100, 200);
    ASSERT_TRUE(screen_->connection()->sync());

    std::shared_ptr<DxgiOutputDuplication> duplication = duplicateScreen();
    ASSERT_TRUE(duplication);
    DXGI_OUTDUPL_FRAME_INFO info;
    std::shared_ptr<DxgiResource> resource;
    ASSERT_EQ(duplication->acquireNextFrame(0, &info, &resource), S_OK);
    EXPECT_NE(info.last_mouse_update_time, 0);
    ASSERT_EQ(info.pointer_shape_buffer_size, 8u * 8u * 4u);
    EXPECT_TRUE(info.pointer_position.visible);
    EXPECT_EQ(info.pointer_position.position, Point(98, 197));

    DxgiCursor cursor;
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
        std::memcpy(&value, mouse_cursor->constImage().data() + (y * 8 + x) * 4, 4);
        return value;
    };
    EXPECT_EQ(pixel(0, 0), 0xFFFF0000u);
    EXPECT_EQ(pixel(7, 0), 0xFF0000FFu);
    EXPECT_EQ(pixel(0, 7), 0u);

    // A move alone is a pointer update without a new shape or image.
    XWarpPointer(display, None, root, 0, 0, 0, 0, 300, 400);
    ASSERT_TRUE(screen_->connection()->sync());
    ASSERT_EQ(duplication->acquireNextFrame(0, &info, &resource), S_OK);
    EXPECT_FALSE(resource);
    EXPECT_EQ(info.accumulated_frames, 0u);
    EXPECT_EQ(info.pointer_shape_buffer_size, 0u);
    EXPECT_EQ(info.pointer_position.position, Point(298, 397));
    ASSERT_EQ(duplication->releaseFrame(), S_OK);
}

TEST_F(DxgiDesktopBackendWinTest, ScreenSizeChangeAndLostServerLoseAccess)
{
    std::shared_ptr<DxgiOutputDuplication> duplication = duplicateScreen();
    ASSERT_TRUE(duplication);
    DXGI_OUTDUPL_FRAME_INFO info;
    std::shared_ptr<DxgiResource> resource;
    ASSERT_EQ(duplication->acquireNextFrame(0, &info, &resource), S_OK);
    ASSERT_EQ(duplication->releaseFrame(), S_OK);

    // A change of the screen's configuration (here its physical size) ends the duplication, as
    // a mode change does; so does a server that goes away.
    XRRSetScreenSize(screen_->connection()->display(), screen_->connection()->rootWindow(), 1920,
                     1080, 960, 540);
    ASSERT_TRUE(screen_->connection()->sync());
    EXPECT_EQ(duplication->acquireNextFrame(1000, &info, &resource), DXGI_ERROR_ACCESS_LOST);

    DXGI_OUTPUT_DESC desc;
    duplication = duplicate(L"screen", &desc);
    ASSERT_TRUE(duplication);
    DxgiTextureStaging texture(device_);
    ASSERT_EQ(duplication->acquireNextFrame(0, &info, &resource), S_OK);
    ASSERT_TRUE(texture.copyFrom(resource.get()));
    ASSERT_TRUE(texture.release());
    ASSERT_EQ(duplication->releaseFrame(), S_OK);

    // A frame whose image can no longer be read is not copied: the copy would keep the old
    // pixels where the frame says things changed.
    ASSERT_TRUE(screen_->fill(Rect(10, 10, 20, 20), 0xFFFFFF));
    ASSERT_EQ(duplication->acquireNextFrame(0, &info, &resource), S_OK);
    screen_->xvfb()->kill();
    EXPECT_FALSE(texture.copyFrom(resource.get()));
    EXPECT_EQ(duplication->releaseFrame(), S_OK);
    EXPECT_EQ(duplication->acquireNextFrame(0, &info, &resource), DXGI_ERROR_ACCESS_LOST);
}

} // namespace
} // namespace base
