/*
 * Builds a small tree in a scratch folder and compares what readDistributionContent() lists with
 * hand-written records. One tree serves the calls, so the links and the pipe have to be in place
 * before the first of them.
 */
#include "updater/data/distribution_content.h"

#include "base/test/scratch_dir.h"

#include <unistd.h>

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

namespace updater::data {
namespace {

// The temporary stream closes at the end of the statement, so the text is written out before the
// caller goes on.
void writeText(const std::string& path, const std::string& text)
{
    std::ofstream(path, std::ios::binary) << text;
}

TEST(DistributionContentTest, ListsEveryRegularFileBelowTheFolder)
{
    base::test::ScratchDir scratch;
    const std::string app = scratch.file("app");
    std::filesystem::create_directories(app + "/sub/empty");
    std::filesystem::create_directories(app + "/bin");
    writeText(app + "/b.txt", "abc");
    writeText(app + "/a.txt", "");
    writeText(app + "/sub/c.txt", "hello\n");
    writeText(scratch.file("outside.txt"), "outside");
    // Links are not followed, a pipe is not opened.
    ASSERT_EQ(symlink(scratch.file("outside.txt").c_str(), (app + "/bin/link").c_str()), 0);
    // Leads back to the folder above app, so a walk that followed it would meet app again.
    ASSERT_EQ(symlink(scratch.path().c_str(), (app + "/bin/loop").c_str()), 0);
    ASSERT_EQ(mkfifo((app + "/bin/pipe").c_str(), 0600), 0);

    // In walk order: a.txt comes first although b.txt is created before it.
    const std::vector<File> expected = {
        {"a.txt", 0, "a.txt", "d41d8cd98f00b204e9800998ecf8427e"},
        {"b.txt", 3, "b.txt", "900150983cd24fb0d6963f7d28e17f72"},
        {"sub/c.txt", 6, "c.txt", "b1946ac92492d2347c6235b4d2611184"},
    };
    EXPECT_EQ(readDistributionContent(app), expected);
    EXPECT_EQ(readDistributionContent(app + "/"), expected);
    // Paths are relative to the folder asked for, so the same file is now c.txt and not sub/c.txt.
    EXPECT_EQ(readDistributionContent(app + "/../app/sub"),
              (std::vector<File>{{"c.txt", 6, "c.txt", "b1946ac92492d2347c6235b4d2611184"}}));
    EXPECT_TRUE(readDistributionContent(scratch.file("missing")).empty());
    EXPECT_TRUE(readDistributionContent(app + "/sub/empty").empty());
}

} // namespace
} // namespace updater::data
