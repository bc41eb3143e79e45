#include "base/test/wayland_test_client.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <iterator>
#include <thread>

#include "base/test/private_dbus.h"
#include "base/test/scratch_dir.h"
#include "base/test/test_process.h"
#include "base/test/wait_until.h"
#include "base/test/wayland_test_picture.h"

namespace base::test {

namespace {

using namespace std::chrono_literals;
namespace picture = wayland_picture;

constexpr std::chrono::seconds kTimeout{30};

// A bare headless mutter without X, its socket in a fresh runtime folder (so it is "wayland-0").
class BareMutter
{
public:
    static std::unique_ptr<BareMutter> start(const std::string& monitor_size)
    {
        if (::access("/usr/bin/mutter", X_OK) != 0)
            return nullptr;
        std::unique_ptr<BareMutter> compositor(new BareMutter());
        const std::string runtime = compositor->runtimeDir();
        const std::string home = compositor->scratch_.file("home");
        if (::mkdir(runtime.c_str(), 0700) != 0 || ::mkdir(home.c_str(), 0700) != 0)
            return nullptr;
        compositor->bus_ = PrivateDbus::start(PrivateDbus::Kind::kSession);
        if (!compositor->bus_)
            return nullptr;
        compositor->mutter_ = TestProcess::start(
            {"/usr/bin/env", "-u", "DISPLAY", "-u", "WAYLAND_DISPLAY", "HOME=" + home,
             "XDG_RUNTIME_DIR=" + runtime, "GSETTINGS_BACKEND=memory", "/usr/bin/mutter",
             "--headless", "--wayland", "--no-x11", "--virtual-monitor", monitor_size},
            compositor->scratch_.file("mutter.log"));
        if (!compositor->mutter_)
            return nullptr;
        if (!waitUntil([&] { return ::access((runtime + "/wayland-0").c_str(), F_OK) == 0; },
                       kTimeout))
        {
            return nullptr;
        }
        return compositor;
    }

    std::string runtimeDir() const { return scratch_.file("runtime"); }
    std::string log() const
    {
        std::ifstream stream(scratch_.file("mutter.log"));
        return std::string(std::istreambuf_iterator<char>(stream),
                           std::istreambuf_iterator<char>());
    }

private:
    BareMutter() = default;

    ScratchDir scratch_;
    std::unique_ptr<PrivateDbus> bus_;
    std::unique_ptr<TestProcess> mutter_;
};

TEST(WaylandTestClientTest, FillsTheMonitorAndDrawsEachNumberedPicture)
{
    std::unique_ptr<BareMutter> compositor = BareMutter::start("1280x720");
    if (!compositor)
        GTEST_SKIP() << "headless mutter is not available";
    std::unique_ptr<WaylandTestClient> client =
        WaylandTestClient::start("wayland-0", compositor->runtimeDir());
    ASSERT_TRUE(client) << compositor->log();

    ASSERT_TRUE(client->waitForDrawn(0, kTimeout)) << client->log();
    EXPECT_EQ(client->width(), 1280);
    EXPECT_EQ(client->height(), 720);

    for (const char* command : {"next", "next", "draw 41"})
        ASSERT_TRUE(client->command(command));
    // Pictures asked for while one is on its way may be passed over; the last one is drawn.
    ASSERT_TRUE(client->waitForDrawn(41, kTimeout)) << client->log();
}

TEST(WaylandTestPictureTest, NextPictureDiffersInTheMarkerAndOneTextCell)
{
    constexpr int kWidth = 64;
    constexpr int kHeight = 64;
    const uint32_t page = picture::pageCells(kWidth, kHeight);
    ASSERT_EQ(page, 8u * 2u);

    struct Case
    {
        uint32_t from;
        // The text cell that picture from + 1 adds; -1 when the page starts again empty.
        int added_cell;
    } cases[] = {{0, 0}, {5, 5}, {page - 2, static_cast<int>(page) - 2}, {page - 1, -1}};

    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.from);
        for (int y = 0; y < kHeight; ++y)
        {
            for (int x = 0; x < kWidth; ++x)
            {
                const uint32_t before = picture::pixelAt(c.from, x, y, kWidth, kHeight);
                const uint32_t after = picture::pixelAt(c.from + 1, x, y, kWidth, kHeight);
                if (y < picture::kMarkerCellSize)
                {
                    const bool bit = ((c.from + 1) >> (x / picture::kMarkerCellSize)) & 1;
                    ASSERT_EQ(after, bit ? picture::kWhite : picture::kBlack) << x << "," << y;
                    continue;
                }
                const int cell = y >= picture::kTextTop
                                     ? (y - picture::kTextTop) / picture::kCellHeight *
                                               picture::textColumns(kWidth) +
                                           x / picture::kCellWidth
                                     : -2;
                if (c.added_cell < 0)
                {
                    // Every typed cell is cleared at once.
                    ASSERT_EQ(after, picture::background(x, y)) << x << "," << y;
                }
                else if (cell == c.added_cell)
                {
                    ASSERT_EQ(after, picture::textColour(c.from - c.from % page + cell));
                    ASSERT_NE(after, before);
                }
                else
                {
                    ASSERT_EQ(after, before) << x << "," << y;
                }
            }
        }
    }
}

} // namespace

} // namespace base::test
