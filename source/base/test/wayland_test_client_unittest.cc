#include "base/test/wayland_test_client.h"

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <string>

#include "base/test/mutter_screen_cast.h"
#include "base/test/scratch_dir.h"
#include "base/test/wayland_test_picture.h"

namespace base::test {

namespace {

namespace picture = wayland_picture;

constexpr std::chrono::seconds kTimeout{30};

TEST(WaylandTestClientTest, FillsTheMonitorAndDrawsEachNumberedPicture)
{
    std::unique_ptr<MutterScreenCast> compositor = MutterScreenCast::start();
    if (!compositor)
        GTEST_SKIP() << "no test compositor (see the log)";
    std::unique_ptr<WaylandTestClient> client =
        WaylandTestClient::start(compositor->waylandDisplay(), compositor->runtimeDir());
    ASSERT_TRUE(client) << compositor->log();

    ASSERT_TRUE(client->waitForDrawn(0, kTimeout)) << client->log();
    EXPECT_EQ(client->width(), 1280);
    EXPECT_EQ(client->height(), 720);

    for (const char* command : {"next", "next", "draw 41"})
        ASSERT_TRUE(client->command(command));
    // Pictures asked for while one is on its way may be passed over; the last one is drawn.
    ASSERT_TRUE(client->waitForDrawn(41, kTimeout)) << client->log();
    client.reset();

    // The editor-like workload: the picture moves on by itself.
    std::unique_ptr<WaylandTestClient> ticking = WaylandTestClient::start(
        compositor->waylandDisplay(), compositor->runtimeDir(), std::chrono::milliseconds(10));
    ASSERT_TRUE(ticking) << compositor->log();
    EXPECT_TRUE(ticking->next(kTimeout, [](const WaylandTestClient::Event& event) {
        return event.kind == "drawn" && std::stoul(event.words.at(0)) >= 5;
    })) << ticking->log();
}

// A picture to show that the client cannot take is said in an error line and leaves the screen
// as it was: nothing is drawn under its number, and the next command draws as ever.
TEST(WaylandTestClientTest, AGivenPictureThatCannotBeTakenIsSaidAndDrawsNothing)
{
    std::unique_ptr<MutterScreenCast> compositor = MutterScreenCast::start();
    if (!compositor)
        GTEST_SKIP() << "no test compositor (see the log)";
    std::unique_ptr<WaylandTestClient> client =
        WaylandTestClient::start(compositor->waylandDisplay(), compositor->runtimeDir());
    ASSERT_TRUE(client) << compositor->log();
    ASSERT_TRUE(client->waitForDrawn(0, kTimeout)) << client->log();

    ScratchDir folder;
    const std::string short_file = folder.file("short");
    // One row of the window's pixels, not all of them.
    std::ofstream(short_file, std::ios::binary)
        << std::string(static_cast<size_t>(client->width()) * 4, '\x7f');
    const struct
    {
        std::string command;
        std::string error;
    } cases[] = {
        {"show 5", "show needs a number and a path"},
        {"show 5 " + folder.file("missing"), "No such file or directory"},
        {"show 5 " + short_file,
         "not " + std::to_string(client->width() * client->height() * 4) + " bytes of pixels"},
        {"show 5 " + folder.path(), "not "},
    };
    uint32_t next = 10;
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.command);
        ASSERT_TRUE(client->command(c.command));
        ASSERT_TRUE(client->command("draw " + std::to_string(++next)));
        const std::optional<WaylandTestClient::Event> error = client->nextOf("error", kTimeout);
        ASSERT_TRUE(error) << client->log();
        EXPECT_NE(error->rest.find(c.error), std::string::npos) << error->line;
        // The command after it draws; nothing was drawn under the number 5 before.
        for (;;)
        {
            const std::optional<WaylandTestClient::Event> drawn = client->nextOf("drawn", kTimeout);
            ASSERT_TRUE(drawn) << client->log();
            ASSERT_NE(drawn->rest, "5") << client->log();
            if (drawn->rest == std::to_string(next))
                break;
        }
    }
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
