#include "base/x11/connection.h"

#include "base/test/xvfb.h"
#include "base/x11/shm_image.h"

#include <gtest/gtest.h>

#include <X11/Xutil.h>

namespace base::x11 {
namespace {

class X11ConnectionTest : public testing::Test
{
protected:
    void SetUp() override
    {
        xvfb_ = test::Xvfb::start();
        ASSERT_TRUE(xvfb_);
        connection_ = Connection::open(xvfb_->displayName());
        ASSERT_TRUE(connection_);
    }

    // Fills |rect| of the root window with |rgb| and waits until the server has drawn it.
    void fill(int x, int y, int width, int height, unsigned long rgb)
    {
        ::Display* display = connection_->display();
        GC gc = XCreateGC(display, connection_->rootWindow(), 0, nullptr);
        XSetForeground(display, gc, rgb);
        XFillRectangle(display, connection_->rootWindow(), gc, x, y, static_cast<unsigned>(width),
                       static_cast<unsigned>(height));
        XFreeGC(display, gc);
        ASSERT_TRUE(connection_->sync());
    }

    std::unique_ptr<test::Xvfb> xvfb_;
    std::unique_ptr<Connection> connection_;
};

TEST_F(X11ConnectionTest, OpensWithTheExtensionsCaptureNeeds)
{
    EXPECT_EQ(connection_->rootSize(), Size(1920, 1080));
    EXPECT_TRUE(connection_->shm().present);
    EXPECT_TRUE(connection_->damage().present);
    EXPECT_TRUE(connection_->fixes().present);
    EXPECT_GE(connection_->fixes().major_version, 2);
    EXPECT_TRUE(connection_->randr().present);
    EXPECT_GE(connection_->fd(), 0);

    // A second private server has a display of its own.
    std::unique_ptr<test::Xvfb> other = test::Xvfb::start();
    ASSERT_TRUE(other);
    EXPECT_NE(other->displayName(), xvfb_->displayName());
}

TEST_F(X11ConnectionTest, XErrorsAreRecordedNotFatal)
{
    // A window id that does not exist.
    XMapWindow(connection_->display(), connection_->rootWindow() + 0x7FFF);
    EXPECT_FALSE(connection_->sync());
    const int error = connection_->takeError();
    EXPECT_EQ(error, BadWindow);
    EXPECT_FALSE(connection_->errorText(error).empty());

    EXPECT_TRUE(connection_->sync());
    EXPECT_EQ(connection_->takeError(), 0);
}

TEST_F(X11ConnectionTest, LostServerBreaksTheConnectionNotTheProcess)
{
    std::unique_ptr<ShmImage> image = ShmImage::create(connection_.get(), Size(64, 64));
    ASSERT_TRUE(image);
    xvfb_->kill();

    EXPECT_FALSE(connection_->sync());
    EXPECT_TRUE(connection_->isBroken());
    EXPECT_EQ(connection_->rootSize(), Size());
    EXPECT_FALSE(image->get(Point(0, 0)));
    EXPECT_FALSE(ShmImage::create(connection_.get(), Size(64, 64)));
    // Destroying the image and the connection after the loss is safe.
    image.reset();
    connection_.reset();
}

TEST(X11ConnectionOpenTest, UnreachableDisplayGivesNoConnection)
{
    EXPECT_FALSE(Connection::open(":99999"));
}

TEST_F(X11ConnectionTest, ShmImageReadsWhatWasDrawn)
{
    fill(0, 0, 1920, 1080, 0x000000);
    fill(100, 50, 20, 10, 0x123456);

    std::unique_ptr<ShmImage> image = ShmImage::create(connection_.get(), Size(200, 100));
    ASSERT_TRUE(image);
    ASSERT_TRUE(image->isArgb());
    EXPECT_EQ(image->stride(), 200 * 4);
    ASSERT_TRUE(image->get(Point(90, 40)));

    auto pixel = [&](int x, int y) {
        const uint8_t* p = image->data() + y * image->stride() + x * 4;
        return (uint32_t(p[2]) << 16) | (uint32_t(p[1]) << 8) | p[0];
    };
    EXPECT_EQ(pixel(10, 10), 0x123456u);
    EXPECT_EQ(pixel(29, 19), 0x123456u);
    EXPECT_EQ(pixel(9, 10), 0u);
    EXPECT_EQ(pixel(30, 10), 0u);
    EXPECT_EQ(pixel(10, 20), 0u);

    // An area reaching outside the screen is refused and leaves no error behind.
    EXPECT_FALSE(image->get(Point(1800, 0)));
    EXPECT_TRUE(image->get(Point(1720, 980)));
    EXPECT_TRUE(connection_->sync());
}

} // namespace
} // namespace base::x11
