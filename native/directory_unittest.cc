/*
 * Runs Directory against the real file system. Each test lays out folders, files and links under
 * scratch_, calls creation, walks or removal, and compares the outcome with literal lists of paths
 * or with PathPlatform's view of the disk. The fixture's helpers turn full paths into
 * scratch-relative ones, so the expected lists do not depend on where the scratch folder lies.
 * Order matters in those lists: nothing is sorted before comparing.
 */
#include "native/directory.h"

#include "base/test/scratch_dir.h"
#include "native/file.h"
#include "native/path_platform.h"

#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace native {
namespace {

void writeText(const std::string& path, const std::string& text)
{
    // The stream is a temporary, so the text is flushed and the file closed by the end of this
    // statement. A failed write goes unreported here.
    std::ofstream(path, std::ios::binary) << text;
}

class DirectoryTest : public ::testing::Test
{
protected:
    // Paths relative to the scratch folder, in the order |walk| reports them.
    std::vector<std::string> relative(const std::vector<Path>& paths) const
    {
        std::vector<std::string> result;
        // Cuts the scratch path and the separator after it: with a scratch path of "/tmp/s", 6
        // characters, "/tmp/s/tree/a.txt" loses 7 and becomes "tree/a.txt". Every path must
        // therefore lie below the scratch folder.
        for (const Path& path : paths)
            result.push_back(path.fullPath().substr(scratch_.path().size() + 1));
        return result;
    }

    std::vector<std::string> walkRecursive(const std::string& folder, bool include_directories)
    {
        std::vector<Path> seen;
        // Paths are kept in the order of the calls, so a comparison of the result also checks the
        // order of the walk.
        Directory(folder).walkRecursive(include_directories,
                                        [&](const Path& path) { seen.push_back(path); });
        return relative(seen);
    }

    // GoogleTest builds a new fixture for each test, which lets several tests use the same names,
    // such as "tree".
    base::test::ScratchDir scratch_;
};

TEST_F(DirectoryTest, EmptyPathFailsEverything)
{
    Directory directory{Path("")};
    EXPECT_FALSE(directory.opened());
    EXPECT_FALSE(directory.create());
    EXPECT_FALSE(directory.createRecursive());
    EXPECT_FALSE(directory.remove());
    // One counter serves both walks; it stays 0 only if neither makes a call.
    int calls = 0;
    directory.walk([&](const Path&) { ++calls; });
    directory.walkRecursive(true, [&](const Path&) { ++calls; });
    EXPECT_EQ(calls, 0);
    directory.removeRecursive(); // must not reach for "/"
}

TEST_F(DirectoryTest, WalksInNameOrder)
{
    // Missing and empty folders make no call.
    EXPECT_TRUE(walkRecursive(scratch_.file("missing"), true).empty());
    ASSERT_TRUE(Directory(scratch_.file("empty")).create());
    EXPECT_TRUE(walkRecursive(scratch_.file("empty"), true).empty());

    ASSERT_TRUE(Directory(scratch_.file("tree/sub/deeper")).createRecursive());
    // create() makes a single level, so it relies on the line before having made "tree".
    ASSERT_TRUE(Directory(scratch_.file("tree/blank")).create());
    // Written in a different order from the expected one, so that order of creation cannot pass
    // for order of names.
    writeText(scratch_.file("tree/b.txt"), "b");
    writeText(scratch_.file("tree/a.txt"), "a");
    writeText(scratch_.file("tree/sub/c.txt"), "c");
    writeText(scratch_.file("tree/sub/deeper/d.txt"), "d");

    std::vector<Path> immediate;
    // The trailing slash is deliberate: walk() strips it before joining, so entries come out as
    // "tree/a.txt" and not "tree//a.txt".
    Directory(scratch_.file("tree/")).walk([&](const Path& path) { immediate.push_back(path); });
    EXPECT_EQ(relative(immediate),
              (std::vector<std::string>{"tree/a.txt", "tree/b.txt", "tree/blank", "tree/sub"}));

    // Without folders, "tree/blank" leaves no trace, while "tree/sub" still shows through the
    // files below it.
    EXPECT_EQ(walkRecursive(scratch_.file("tree"), false),
              (std::vector<std::string>{"tree/a.txt", "tree/b.txt", "tree/sub/c.txt",
                                        "tree/sub/deeper/d.txt"}));
    EXPECT_EQ(
        walkRecursive(scratch_.file("tree"), true),
        (std::vector<std::string>{"tree/a.txt", "tree/b.txt", "tree/blank", "tree/sub",
                                  "tree/sub/c.txt", "tree/sub/deeper", "tree/sub/deeper/d.txt"}));
}

TEST_F(DirectoryTest, CreateRecursive)
{
    EXPECT_TRUE(Directory(scratch_.file("x/y/z/")).createRecursive());
    EXPECT_TRUE(PathPlatform::isDirectory(scratch_.file("x/y/z")));
    // Existing: nothing to do.
    EXPECT_TRUE(Directory(scratch_.file("x/y")).createRecursive());
    // mkdir fails on an existing folder, so create() answers false where createRecursive() counts
    // the same folder as success.
    EXPECT_FALSE(Directory(scratch_.file("x/y")).create());
    // A file in the way.
    writeText(scratch_.file("file"), "");
    // A regular file cannot hold a folder, so the missing level cannot be made.
    EXPECT_FALSE(Directory(scratch_.file("file/sub")).createRecursive());
    // The root exists.
    EXPECT_TRUE(Directory("/").createRecursive());
}

TEST_F(DirectoryTest, LinksAreNeverFollowed)
{
    // Something outside the tree that links inside it point to.
    ASSERT_TRUE(Directory(scratch_.file("outside/keep")).createRecursive());
    // Lies directly in the folder that "tree/dirlink" points to, so a removal that went through
    // the link would delete it.
    writeText(scratch_.file("outside/keep/precious.txt"), "precious");
    writeText(scratch_.file("outside/file.txt"), "file");

    ASSERT_TRUE(Directory(scratch_.file("tree/sub")).createRecursive());
    writeText(scratch_.file("tree/sub/own.txt"), "own");
    ASSERT_EQ(symlink(scratch_.file("outside/keep").c_str(), scratch_.file("tree/dirlink").c_str()),
              0);
    ASSERT_EQ(symlink(scratch_.file("outside/file.txt").c_str(),
                      scratch_.file("tree/sub/filelink").c_str()),
              0);

    // A link is an entry of its own; the walk does not enter a linked folder.
    EXPECT_FALSE(PathPlatform::isDirectory(scratch_.file("tree/dirlink")));
    // Had the link been entered, "tree/dirlink/precious.txt" would appear after "tree/dirlink".
    EXPECT_EQ(walkRecursive(scratch_.file("tree"), true),
              (std::vector<std::string>{"tree/dirlink", "tree/sub", "tree/sub/filelink",
                                        "tree/sub/own.txt"}));

    // The tree can only vanish if both links are unlinked themselves, since rmdir refuses a folder
    // that still has entries.
    Directory(scratch_.file("tree")).removeRecursive();
    EXPECT_FALSE(PathPlatform::exist(scratch_.file("tree")));
    EXPECT_TRUE(PathPlatform::exist(scratch_.file("outside/keep/precious.txt")));
    EXPECT_TRUE(PathPlatform::exist(scratch_.file("outside/file.txt")));

    // A link given as the folder itself: the link goes, the target stays whole.
    ASSERT_EQ(symlink(scratch_.file("outside").c_str(), scratch_.file("alias").c_str()), 0);
    Directory(scratch_.file("alias")).removeRecursive();
    EXPECT_FALSE(PathPlatform::exist(scratch_.file("alias")));
    EXPECT_TRUE(PathPlatform::exist(scratch_.file("outside/keep/precious.txt")));
}

} // namespace
} // namespace native
