/*
 * Tests both readers against a fake backend, without a real desktop. Each test queues a
 * solid-colour frame, acquires it through the duplication, copies and reads it, then releases the
 * texture before the duplicated frame. Failures are injected by setting result codes in the
 * backend, and its counters show whether a stage was reused or made anew. Captured log text tells
 * which step refused an image.
 */
#include "base/desktop/win/dxgi_texture.h"

#include "base/desktop/frame.h"
#include "base/desktop/test/fake_dxgi_backend.h"
#include "base/desktop/win/d3d_device.h"
#include "base/desktop/win/dxgi_texture_mapping.h"
#include "base/desktop/win/dxgi_texture_staging.h"
#include "base/test/log_capture.h"

#include <gtest/gtest.h>

#include <cstring>

namespace base {
namespace {

using namespace win;
using Backend = test::FakeDxgiBackend;

// Sets up one adapter with one output and a duplication of it. The fake backend is process-wide
// state, so it is installed before any object is made and removed after the test.
class DxgiTextureTest : public testing::Test
{
protected:
    void SetUp() override
    {
        backend_ = std::make_shared<Backend>();
        backend_->adapters().resize(1);
        backend_->adapters()[0].outputs.resize(1);
        setDxgiBackend(backend_);
        // Enumeration goes through the installed backend, so the single adapter configured above
        // gives exactly one device.
        std::vector<D3dDevice> devices = D3dDevice::enumDevices();
        ASSERT_EQ(devices.size(), 1u);
        device_ = devices[0];
        std::shared_ptr<DxgiOutput> output;
        ASSERT_EQ(device_.dxgiAdapter()->enumOutputs(0, &output), S_OK);
        std::shared_ptr<DxgiOutput1> output1;
        ASSERT_EQ(output->queryOutput1(&output1), S_OK);
        ASSERT_EQ(output1->duplicateOutput(device_.d3dDevice(), &duplication_), S_OK);
    }

    void TearDown() override
    {
        // The duplication and device go before the backend is uninstalled; texture readers are
        // locals of the test body and are already gone by now.
        duplication_.reset();
        device_ = D3dDevice();
        setDxgiBackend(nullptr);
    }

    Backend::Output& output() { return backend_->adapters()[0].outputs[0]; }

    // Queues a frame of the output's size (or |size|) filled with |argb| and acquires it.
    std::shared_ptr<DxgiResource> acquire(uint32_t argb, std::optional<Size> size = {},
                                          std::optional<DXGI_FORMAT> format = {})
    {
        // The new size stays on the output, so later calls without a size queue frames of that
        // size too.
        if (size)
            output().desktop_rect = Rect::makeSize(*size);
        Backend::Frame frame;
        frame.image = Backend::solidImage(output().desktop_rect.size(), argb);
        frame.format = format;
        frame.dirty_rects = {Rect::makeSize(output().desktop_rect.size())};
        backend_->pushFrame(0, 0, std::move(frame));
        DXGI_OUTDUPL_FRAME_INFO info;
        std::shared_ptr<DxgiResource> resource;
        // The frame is already queued, so a timeout of 0 is enough. EXPECT is used because gtest's
        // ASSERT macros need a function returning void.
        EXPECT_EQ(duplication_->acquireNextFrame(0, &info, &resource), S_OK);
        return resource;
    }

    static uint32_t pixelAt(const Frame& frame, int x, int y)
    {
        uint32_t pixel = 0;
        // Copying the 4 bytes avoids an unaligned or aliased read. On a little-endian machine
        // 0xFF102030 lies in memory as 30 20 10 FF, which is the B, G, R, A order of the texture.
        std::memcpy(&pixel, frame.frameDataAtPos(Point(x, y)), 4);
        return pixel;
    }

    std::shared_ptr<Backend> backend_;
    D3dDevice device_;
    std::shared_ptr<DxgiOutputDuplication> duplication_;
};

TEST_F(DxgiTextureTest, StagingExposesTheCopyAndKeepsItsStageWhileTheImageStaysAlike)
{
    DxgiTextureStaging texture(device_);

    std::shared_ptr<DxgiResource> resource = acquire(0xFF102030);
    ASSERT_TRUE(texture.copyFrom(resource.get()));
    const Frame& frame = texture.asDesktopFrame();
    EXPECT_EQ(frame.size(), Size(640, 480));
    EXPECT_EQ(frame.stride(), 640 * 4);
    EXPECT_EQ(frame.format(), PixelFormat::ARGB());
    EXPECT_EQ(frame.sharedMemory(), nullptr);
    EXPECT_EQ(frame.frameData(), texture.bits());
    // The last pixel starts at byte 479 * 2560 + 639 * 4 = 1228796 and ends the 1228800-byte
    // image, so this checks the stride and the full extent of the copy.
    EXPECT_EQ(pixelAt(frame, 639, 479), 0xFF102030u);
    // The same address shows that the second call returned the kept frame instead of building
    // another.
    EXPECT_EQ(&texture.asDesktopFrame(), &frame);
    EXPECT_TRUE(texture.release());
    ASSERT_EQ(duplication_->releaseFrame(), S_OK);

    resource = acquire(0xFF405060);
    ASSERT_TRUE(texture.copyFrom(resource.get()));
    // The new colour proves that the reused stage was filled again and that the frame was rebuilt
    // after release().
    EXPECT_EQ(pixelAt(texture.asDesktopFrame(), 0, 0), 0xFF405060u);
    EXPECT_TRUE(texture.release());
    ASSERT_EQ(duplication_->releaseFrame(), S_OK);
    // Two frames of one size and format have matching descriptions, so only the first created a
    // texture.
    EXPECT_EQ(backend_->counters().textures_created, 1);

    // Another size needs another stage.
    resource = acquire(0xFF000001, Size(320, 200));
    ASSERT_TRUE(texture.copyFrom(resource.get()));
    EXPECT_EQ(texture.asDesktopFrame().size(), Size(320, 200));
    EXPECT_EQ(backend_->counters().textures_created, 2);

    // A failed unmap still releases, and the next copy starts over with a new stage.
    backend_->failures().unmap_surface = E_FAIL;
    EXPECT_TRUE(texture.release());
    backend_->failures().unmap_surface = S_OK;
    ASSERT_EQ(duplication_->releaseFrame(), S_OK);
    // The output is still 320x200, so the size gives no reason for a new stage; the third texture
    // comes from the failed unmap alone.
    resource = acquire(0xFF000002);
    ASSERT_TRUE(texture.copyFrom(resource.get()));
    EXPECT_EQ(backend_->counters().textures_created, 3);
    EXPECT_EQ(pixelAt(texture.asDesktopFrame(), 5, 5), 0xFF000002u);
    EXPECT_TRUE(texture.release());
}

TEST_F(DxgiTextureTest, RefusesWhatItCannotRead)
{
    // One reader serves every case, so the order of the table matters. The first four cases fail
    // before a complete stage exists, so each starts without one. The map case leaves its stage in
    // place; put earlier, it would let later cases reuse that stage and never reach the creation
    // or surface failure they test.
    DxgiTextureStaging texture(device_);
    const struct
    {
        const char* name;
        std::optional<DXGI_FORMAT> format;
        Backend::Failures failures;
        const char* logged;
    } cases[] = {
        {"HDR format", DXGI_FORMAT_R16G16B16A16_FLOAT, {}, "Unsupported texture format: 10"},
        {"no texture",
         {},
         {.query_texture = E_NOINTERFACE},
         "Failed to convert IDXGIResource to ID3D11Texture2D, error No such interface supported, "
         "code -2147467262"},
        {"no stage",
         {},
         {.create_texture = E_OUTOFMEMORY},
         "Failed to create a new ID3D11Texture2D as stage, error"},
        {"no surface",
         {},
         {.query_surface = E_NOINTERFACE},
         "Failed to convert ID3D11Texture2D to IDXGISurface, error"},
        {"no map",
         {},
         {.map_surface = DXGI_ERROR_DEVICE_REMOVED},
         "Failed to map the IDXGISurface to a bitmap, error"},
    };
    for (const auto& c : cases)
    {
        test::LogCapture log;
        std::shared_ptr<DxgiResource> resource = acquire(0xFF000000, {}, c.format);
        // Failures are set after the frame is acquired and cleared before it is released, so they
        // hit only copyFrom. The code in the log is the signed form of the result: E_NOINTERFACE,
        // 0x80004002, prints as -2147467262.
        backend_->failures() = c.failures;
        EXPECT_FALSE(texture.copyFrom(resource.get())) << c.name;
        EXPECT_EQ(texture.bits(), nullptr) << c.name;
        EXPECT_TRUE(log.contains(c.logged)) << c.name << "\n" << log.text();
        backend_->failures() = {};
        ASSERT_EQ(duplication_->releaseFrame(), S_OK);
    }
}

TEST_F(DxgiTextureTest, MappingReadsTheImageInPlace)
{
    output().image_in_system_memory = true;
    DxgiTextureMapping texture(duplication_.get());

    std::shared_ptr<DxgiResource> resource = acquire(0xFF0A0B0C);
    ASSERT_TRUE(texture.copyFrom(resource.get()));
    EXPECT_EQ(pixelAt(texture.asDesktopFrame(), 100, 100), 0xFF0A0B0Cu);
    EXPECT_EQ(texture.pitch(), 640 * 4);
    EXPECT_TRUE(texture.release());
    EXPECT_EQ(backend_->counters().desktop_unmaps, 1);
    // No texture was created, which shows that the pixels were read in place and not through a
    // stage.
    EXPECT_EQ(backend_->counters().textures_created, 0);
    ASSERT_EQ(duplication_->releaseFrame(), S_OK);

    test::LogCapture log;
    resource = acquire(0xFF000000);
    ASSERT_TRUE(texture.copyFrom(resource.get()));
    backend_->failures().unmap_desktop_surface = DXGI_ERROR_ACCESS_LOST;
    // Unlike the staging reader, a failed unmap is reported here, since the mapping is on the
    // duplication itself.
    EXPECT_FALSE(texture.release());
    EXPECT_TRUE(
        log.contains("Failed to unmap the IDXGIOutputDuplication, error The desktop "
                     "duplication interface is invalid"));
    backend_->failures() = {};
    ASSERT_EQ(duplication_->releaseFrame(), S_OK);

    backend_->failures().map_desktop_surface = DXGI_ERROR_ACCESS_LOST;
    resource = acquire(0xFF000000);
    EXPECT_FALSE(texture.copyFrom(resource.get()));
    // The earlier copies left a mapped address in the rectangle, so null here shows that the
    // failed map cleared it.
    EXPECT_EQ(texture.bits(), nullptr);
    EXPECT_TRUE(log.contains("Failed to map the IDXGIOutputDuplication to a bitmap, error"));
}

} // namespace
} // namespace base
