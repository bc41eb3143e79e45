#include "base/desktop/win/gdi_win.h"

#include "base/desktop/desktop_backend.h"
#include "base/desktop/frame_dib.h"
#include "base/desktop/test/x11_screen.h"
#include "base/desktop/win/display_devices_win.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>

namespace base::win {
namespace {

class GdiWinTest : public testing::Test
{
protected:
    void SetUp() override
    {
        screen_ = test::X11Screen::start();
        ASSERT_TRUE(screen_);
        ASSERT_TRUE(screen_->fill(Rect(0, 0, 1920, 1080), 0x336699));
        screen_dc_ = getDC(nullptr);
        ASSERT_TRUE(screen_dc_);
        memory_dc_ = createCompatibleDC(screen_dc_);
        ASSERT_TRUE(memory_dc_);
    }

    void TearDown() override
    {
        deleteDC(memory_dc_);
        releaseDC(nullptr, screen_dc_);
    }

    // A bitmap whose pixels all read |sentinel|.
    static std::unique_ptr<FrameDib> frame(const Size& size, const PixelFormat& format,
                                           uint8_t sentinel)
    {
        std::unique_ptr<FrameDib> frame = FrameDib::create(size, format, nullptr);
        if (frame)
            std::memset(frame->frameData(), sentinel, size_t(frame->stride()) * size.height());
        return frame;
    }

    static bool untouched(const FrameDib& frame, uint8_t sentinel)
    {
        const uint8_t* data = frame.frameData();
        const size_t bytes = size_t(frame.stride()) * frame.size().height();
        return std::all_of(data, data + bytes, [sentinel](uint8_t b) { return b == sentinel; });
    }

    std::unique_ptr<test::X11Screen> screen_;
    HDC screen_dc_ = nullptr;
    HDC memory_dc_ = nullptr;
};

TEST_F(GdiWinTest, CopiesOnlyWholeBitmapsFromInsideTheScreen)
{
    const Size size(200, 100);
    std::unique_ptr<FrameDib> argb = frame(size, PixelFormat::ARGB(), 0xEE);
    ASSERT_TRUE(argb);
    selectObject(memory_dc_, argb->bitmap());
    ASSERT_TRUE(bitBlt(memory_dc_, 0, 0, 200, 100, screen_dc_, 1720, 980, SRCCOPY | CAPTUREBLT));
    uint32_t pixel = 0;
    std::memcpy(&pixel, argb->frameDataAtPos(Point(199, 99)), 4);
    EXPECT_EQ(pixel & 0xFFFFFF, 0x336699u);

    struct
    {
        const char* what;
        int x;
        int y;
        int width;
        int height;
        int source_x;
        int source_y;
        uint32_t rop;
    } refused[] = {
        {"into the middle", 10, 0, 190, 100, 0, 0, SRCCOPY},
        {"a narrower area", 0, 0, 100, 100, 0, 0, SRCCOPY},
        {"more rows than the bitmap", 0, 0, 200, 101, 0, 0, SRCCOPY},
        {"from past the right edge", 0, 0, 200, 100, 1721, 0, SRCCOPY},
        {"from above the screen", 0, 0, 200, 100, 0, -1, SRCCOPY},
        {"another operation", 0, 0, 200, 100, 0, 0, 0x00EE0086},
    };
    for (const auto& test : refused)
    {
        std::unique_ptr<FrameDib> target = frame(size, PixelFormat::ARGB(), 0xEE);
        selectObject(memory_dc_, target->bitmap());
        EXPECT_FALSE(bitBlt(memory_dc_, test.x, test.y, test.width, test.height, screen_dc_,
                            test.source_x, test.source_y, test.rop))
            << test.what;
        EXPECT_TRUE(untouched(*target, 0xEE)) << test.what;
        selectObject(memory_dc_, nullptr);
    }

    std::unique_ptr<FrameDib> rgb565 = frame(size, PixelFormat::RGB565(), 0xEE);
    selectObject(memory_dc_, rgb565->bitmap());
    EXPECT_FALSE(bitBlt(memory_dc_, 0, 0, 200, 100, screen_dc_, 0, 0, SRCCOPY));
    EXPECT_TRUE(untouched(*rgb565, 0xEE));
    selectObject(memory_dc_, nullptr);
}

TEST_F(GdiWinTest, ScreenThatShrankUnderACopyGivesNoPartialPicture)
{
    const std::string small = screen_->addMode(Size(1280, 720), 60);
    ASSERT_FALSE(small.empty());
    EXPECT_EQ(getSystemMetrics(SM_CXVIRTUALSCREEN), 1920);

    std::unique_ptr<FrameDib> target = frame(Size(1920, 1080), PixelFormat::ARGB(), 0xEE);
    selectObject(memory_dc_, target->bitmap());
    ASSERT_TRUE(screen_->switchMode(small));
    // Whether the screen's news arrived before the copy or the server refuses the copy, nothing
    // of the picture is written.
    EXPECT_FALSE(bitBlt(memory_dc_, 0, 0, 1920, 1080, screen_dc_, 0, 0, SRCCOPY));
    EXPECT_TRUE(untouched(*target, 0xEE));
    EXPECT_EQ(getSystemMetrics(SM_CXVIRTUALSCREEN), 1280);
    EXPECT_EQ(getSystemMetrics(SM_CYVIRTUALSCREEN), 720);
    selectObject(memory_dc_, nullptr);
}

// The capturer copies into two bitmaps in turn: each copy brings its bitmap from the picture it
// holds to the screen of now, writing only what changed since (a pixel changed by hand elsewhere
// stays), whatever was drawn between the copies; a bitmap left behind too long gets it all.
TEST_F(GdiWinTest, BitmapsCopiedInTurnGetWhatChangedSinceTheirPicture)
{
    const Size size(1920, 1080);
    std::unique_ptr<FrameDib> bitmaps[] = {frame(size, PixelFormat::ARGB(), 0xEE),
                                           frame(size, PixelFormat::ARGB(), 0xEE)};
    auto copy = [this](FrameDib* target) {
        selectObject(memory_dc_, target->bitmap());
        const bool copied = bitBlt(memory_dc_, 0, 0, 1920, 1080, screen_dc_, 0, 0, SRCCOPY);
        selectObject(memory_dc_, nullptr);
        return copied;
    };
    auto pixel = [](const FrameDib& bitmap, int x, int y) {
        uint32_t value = 0;
        std::memcpy(&value, bitmap.frameDataAtPos(Point(x, y)), 4);
        return value & 0xFFFFFF;
    };
    // Every pixel as a bitmap copied afresh has it.
    auto showsTheScreen = [&](const FrameDib& bitmap) {
        std::unique_ptr<FrameDib> fresh = frame(size, PixelFormat::ARGB(), 0xEE);
        if (!copy(fresh.get()))
            return false;
        for (int y = 0; y < size.height(); ++y)
        {
            if (std::memcmp(bitmap.frameDataAtPos(Point(0, y)), fresh->frameDataAtPos(Point(0, y)),
                            static_cast<size_t>(size.width()) * 4) != 0)
            {
                return false;
            }
        }
        return true;
    };

    ASSERT_TRUE(copy(bitmaps[0].get()));
    ASSERT_TRUE(copy(bitmaps[1].get()));
    ASSERT_TRUE(screen_->fill(Rect::makeXYWH(100, 100, 50, 50), 0xFF0000));
    uint8_t* by_hand = bitmaps[0]->frameDataAtPos(Point(1000, 1000));
    uint8_t kept[4];
    std::memcpy(kept, by_hand, 4);
    std::memset(by_hand, 0x11, 4);
    ASSERT_TRUE(copy(bitmaps[0].get()));
    EXPECT_EQ(pixel(*bitmaps[0], 100, 100), 0xFF0000u);
    EXPECT_EQ(pixel(*bitmaps[0], 1000, 1000), 0x111111u);
    std::memcpy(by_hand, kept, 4);

    ASSERT_TRUE(screen_->fill(Rect::makeXYWH(1800, 1000, 20, 20), 0x00FF00));
    ASSERT_TRUE(copy(bitmaps[1].get()));
    EXPECT_TRUE(showsTheScreen(*bitmaps[1]));
    ASSERT_TRUE(copy(bitmaps[0].get()));
    EXPECT_TRUE(showsTheScreen(*bitmaps[0]));

    // The second bitmap sits out many copies (the fresh ones above count too) and gets it all.
    for (int i = 0; i < 8; ++i)
    {
        ASSERT_TRUE(screen_->fill(Rect::makeXYWH(10 * i, 500, 10, 10), 0x0000FF));
        ASSERT_TRUE(copy(bitmaps[0].get()));
    }
    ASSERT_TRUE(copy(bitmaps[1].get()));
    EXPECT_TRUE(showsTheScreen(*bitmaps[1]));
}

// A thread that follows the pointer keeps nothing of an X server that went: the desktop it read
// is let go once the process has chosen the next server's, and the next server is read at the
// first call, whether it serves another display or the same one again.
TEST(GdiWinCursorTest, TheNextServerIsReadAtOnceAndTheFormerIsLetGo)
{
    CursorInfoWin info;
    info.size = CursorInfoWin::kSize;
    std::weak_ptr<DesktopBackend> former;
    std::string former_display;
    {
        std::unique_ptr<test::X11Screen> first = test::X11Screen::start();
        ASSERT_TRUE(first);
        ASSERT_TRUE(getCursorInfo(&info));
        former = DesktopBackend::forProcess();
        former_display = std::getenv("DISPLAY");
    }

    std::unique_ptr<test::X11Screen> second = test::X11Screen::start();
    ASSERT_TRUE(second);
    ASSERT_TRUE(second->defineCursor({"##", "##"}, 0xFF0000, 0x000000, 0, 0));
    const bool same_display = former_display == std::getenv("DISPLAY");
    std::shared_ptr<DesktopBackend> current = DesktopBackend::forProcess();
    // On the same display the process keeps its desktop; another display's is a new one.
    EXPECT_EQ(former.expired(), !same_display);
    current.reset();

    EXPECT_TRUE(getCursorInfo(&info)) << (same_display ? "same display" : "another display");
}

TEST(GdiWinNoDisplayTest, NothingWithoutADisplay)
{
    test::ScopedEnvironmentVariable display("DISPLAY", "");
    EXPECT_EQ(getDC(nullptr), nullptr);
    EXPECT_EQ(createCompatibleDC(nullptr), nullptr);
    CursorInfoWin info;
    info.size = CursorInfoWin::kSize;
    EXPECT_FALSE(getCursorInfo(&info));
    EXPECT_EQ(getSystemMetrics(SM_CMONITORS), 0);
    EXPECT_TRUE(loadCursorW(nullptr, IDC_ARROW));
}

} // namespace
} // namespace base::win
