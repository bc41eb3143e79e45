#include "updater/commands/update_paths.h"

#include "base/test/scratch_dir.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

namespace updater::commands {
namespace {

namespace fs = std::filesystem;

// A folder with links that lead out of it and links that stay inside; every path is checked the
// same way whether the folder is named by itself or through a link to it, and whether the check
// resolves the folder once (PathsBelow) or at each call (staysBelow).
TEST(PathsBelowTest, FollowsEveryLinkOfTheExistingPart)
{
    base::test::ScratchDir scratch;
    ASSERT_FALSE(scratch.path().empty());
    const std::string base = scratch.file("app");
    const std::string outside = scratch.file("outside");
    fs::create_directories(base + "/sub/deeper");
    fs::create_directories(outside);
    std::ofstream(base + "/sub/file") << "in";
    std::ofstream(outside + "/victim") << "out";
    fs::create_directory_symlink(outside, base + "/out");
    fs::create_directory_symlink(base + "/sub", base + "/in");
    fs::create_symlink(outside + "/victim", base + "/sub/victim");
    fs::create_directory_symlink(base, scratch.file("app-link"));

    struct Case
    {
        const char* path;
        bool allow_base;
        bool below;
    } cases[] = {
        {"sub/file", false, true},
        {"sub/deeper", false, true},
        {"missing", false, true},
        {"missing/below/it", false, true},
        {"sub/file/below-a-file", false, true},
        {"in/file", false, true},
        {"in/../../outside/victim", false, false},
        {"out", false, false},
        {"out/victim", false, false},
        {"out/missing/x", false, false},
        {"sub/victim", false, false},
        {"sub/./file", false, true},
        {"sub//file", false, true},
        {"..", false, false},
        {"../outside", false, false},
        {"", false, false},
        {"", true, true},
        {".", true, true},
    };
    for (const std::string& folder : {base, scratch.file("app-link"), base + "/"})
    {
        const PathsBelow below(folder);
        for (const Case& c : cases)
        {
            SCOPED_TRACE(folder + " + " + c.path);
            EXPECT_EQ(below.holds(c.path, c.allow_base), c.below);
            EXPECT_EQ(staysBelow(folder, c.path, c.allow_base), c.below);
        }
    }

    // join() takes only safe relative paths that stay below.
    const PathsBelow below(base);
    EXPECT_EQ(below.join("sub/file"), base + "/sub/file");
    EXPECT_EQ(below.join("out/victim"), std::nullopt);
    EXPECT_EQ(below.join("sub/../sub/file"), std::nullopt);
    EXPECT_EQ(below.join("/etc/hostname"), std::nullopt);

    // A link made after the folder was resolved is still followed.
    fs::create_directory_symlink(outside, base + "/later");
    EXPECT_FALSE(below.holds("later/victim"));
}

} // namespace
} // namespace updater::commands
