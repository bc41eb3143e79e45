#include "base/x11/connection.h"

#include "base/test/log_capture.h"
#include "base/test/scoped_environment_variable.h"
#include "base/test/silent_listener.h"
#include "base/test/xvfb.h"
#include "base/x11/monitors.h"
#include "base/x11/resources.h"
#include "base/x11/shm_image.h"

#include <gtest/gtest.h>

#include <X11/Xatom.h>
#include <X11/Xutil.h>
#include <sys/mman.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <thread>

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
    const std::string socket = "/tmp/.X11-unix/X" + xvfb_->displayName().substr(1);
    ASSERT_EQ(::access(socket.c_str(), F_OK), 0) << socket;
    xvfb_->kill();
    // The killed server's display socket does not outlive it.
    EXPECT_NE(::access(socket.c_str(), F_OK), 0) << socket;

    EXPECT_FALSE(connection_->sync());
    EXPECT_TRUE(connection_->isBroken());
    EXPECT_EQ(connection_->rootSize(), Size());
    EXPECT_FALSE(image->get(Point(0, 0)));
    EXPECT_FALSE(ShmImage::create(connection_.get(), Size(64, 64)));
    // Destroying the image and the connection after the loss is safe.
    image.reset();
    connection_.reset();
}

// The log names the display that failed, also when it came from $DISPLAY.
TEST(X11ConnectionOpenTest, UnreachableDisplayGivesNoConnection)
{
    struct Case
    {
        const char* name;
        const char* variable; // null: DISPLAY unset
        const char* logged;
    } cases[] = {
        {":99999", ":1", "Unable to open X display ':99999'"},
        {"", ":99998", "Unable to open X display ':99998' (from DISPLAY)"},
        {"", nullptr, "Unable to open an X display: DISPLAY is not set"},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.logged);
        base::test::ScopedEnvironmentVariable display("DISPLAY", c.variable ? c.variable : "");
        if (!c.variable)
            ::unsetenv("DISPLAY");
        base::test::LogCapture log;
        EXPECT_FALSE(Connection::open(c.name));
        EXPECT_TRUE(log.contains(c.logged)) << log.text();
    }
}

// A display that accepts the connection and never answers (an Xwayland whose compositor hung at
// its start) is given up after a few seconds, with a line that says so; while that attempt goes
// unanswered a new one fails at once, and once the server goes the display is tried again.
TEST(X11ConnectionOpenTest, ADisplayThatNeverAnswersIsGivenUp)
{
    uint16_t port = 0;
    std::unique_ptr<test::SilentListener> server = test::SilentListener::tcp(&port);
    ASSERT_TRUE(server);
    // TCP displays are numbered from port 6000; the loopback's free ports lie far above it.
    ASSERT_GT(port, 6000);
    const std::string name = "127.0.0.1:" + std::to_string(port - 6000);

    struct Case
    {
        const char* what;
        std::chrono::seconds at_most;
    } cases[] = {
        {"first", std::chrono::seconds(15)},
        {"while the first goes unanswered", std::chrono::seconds(1)},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.what);
        base::test::LogCapture log;
        const auto start = std::chrono::steady_clock::now();
        EXPECT_FALSE(Connection::open(name));
        EXPECT_LT(std::chrono::steady_clock::now() - start, c.at_most);
        EXPECT_TRUE(log.contains("X display '" + name + "' does not answer")) << log.text();
    }
    EXPECT_TRUE(server->reached());

    // The server goes: the first attempt ends with its connection, and a new one is refused as
    // any display that is not there.
    server.reset();
    bool refused = false;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!refused && std::chrono::steady_clock::now() < deadline)
    {
        base::test::LogCapture log;
        EXPECT_FALSE(Connection::open(name));
        refused = log.contains("Unable to open X display '" + name + "'");
        if (!refused)
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    EXPECT_TRUE(refused);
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

TEST_F(X11ConnectionTest, AttachedImageIsWrittenInTheCallersMemory)
{
    fill(0, 0, 1920, 1080, 0x000000);
    fill(10, 20, 4, 2, 0xABCDEF);

    const Size size(64, 32);
    const size_t offset = 4096;
    const size_t bytes = offset + 64 * 32 * 4;
    const int fd = memfd_create("attach-test", MFD_CLOEXEC);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(ftruncate(fd, static_cast<off_t>(bytes)), 0);
    auto* mapping =
        static_cast<uint8_t*>(mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0));
    ASSERT_NE(mapping, MAP_FAILED);

    {
        std::unique_ptr<ShmImage> image =
            ShmImage::attach(connection_.get(), size, fd, mapping, offset);
        ASSERT_TRUE(image);
        EXPECT_EQ(image->data(), mapping + offset);
        EXPECT_EQ(image->stride(), 64 * 4);
        ASSERT_TRUE(image->get(Point(0, 0)));
        uint32_t pixel = 0;
        std::memcpy(&pixel, mapping + offset + (21 * 64 + 13) * 4, 4);
        EXPECT_EQ(pixel & 0xFFFFFF, 0xABCDEFu);
        std::memcpy(&pixel, mapping + offset + (21 * 64 + 14) * 4, 4);
        EXPECT_EQ(pixel & 0xFFFFFF, 0u);

        // One byte short of the image: refused before the server could write past the end.
        EXPECT_FALSE(ShmImage::attach(connection_.get(), size, fd, mapping, offset + 1));
    }
    EXPECT_TRUE(connection_->sync());
    munmap(mapping, bytes);
    close(fd);
}

TEST_F(X11ConnectionTest, MonitorsAndDpiComeFromTheServer)
{
    std::vector<Monitor> monitors = queryMonitors(connection_.get());
    ASSERT_EQ(monitors.size(), 1u);
    EXPECT_EQ(monitors[0].name, "screen");
    EXPECT_EQ(monitors[0].rect, Rect(0, 0, 1920, 1080));
    EXPECT_EQ(monitors[0].outputs.size(), 1u);
    EXPECT_EQ(resourceDpi(connection_.get()), 96);

    struct
    {
        const char* database;
        int dpi;
    } cases[] = {
        {"Xft.antialias:\t1\nXft.dpi:\t144\n", 144},
        {"Xft.dpi: 119.6\n", 120},
        {"Xft.dpi:\tlarge\n", 96},
        {"Xft.dpi:\t0\n", 96},
        {"Xft.dpix:\t200\n", 96},
    };
    const Atom resources = XInternAtom(connection_->display(), "RESOURCE_MANAGER", False);
    for (const auto& test : cases)
    {
        const std::string text = test.database;
        XChangeProperty(connection_->display(), connection_->rootWindow(), resources, XA_STRING, 8,
                        PropModeReplace, reinterpret_cast<const unsigned char*>(text.data()),
                        static_cast<int>(text.size()));
        ASSERT_TRUE(connection_->sync());
        EXPECT_EQ(resourceDpi(connection_.get()), test.dpi) << text;
    }
}

} // namespace
} // namespace base::x11
