/*
 * Pins down how Path folds a text into its full form, name and parent, and how join treats
 * separators. The cases run from a table through one loop. Relative sources are expected below the
 * current folder, which is read once at the start, so nothing may change it during the test.
 */
#include "native/path.h"

#include <unistd.h>

#include <memory>
#include <string>

#include <gtest/gtest.h>

namespace native {
namespace {

std::string currentFolder()
{
    // With a null buffer getcwd allocates the result with malloc, so free has to release it.
    std::unique_ptr<char, decltype(&free)> cwd(getcwd(nullptr, 0), &free);
    return cwd.get();
}

TEST(PathTest, NormalisesWithoutTouchingTheDisk)
{
    const std::string cwd = currentFolder();
    // Longer than the 255 bytes Linux file systems commonly allow for one name.
    const std::string long_name(300, 'n');
    const struct
    {
        std::string source;
        std::string full_path;
        std::string name;
        std::string parent;
    } kCases[] = {
        {"", "", "", ""},
        {std::string("/a\0b", 4), "", "", ""},
        {"/dir/file.txt", "/dir/file.txt", "file.txt", "/dir"},
        {"/dir/", "/dir/", "", "/dir"},
        {"/dir", "/dir", "dir", "/"},
        {"/", "/", "", "/"},
        {"//a//b///c", "/a/b/c", "c", "/a/b"},
        {"/a/./b/../c", "/a/c", "c", "/a"},
        {"/a/b/..", "/a", "a", "/"},
        {"/a/b/./", "/a/b/", "", "/a/b"},
        {"/../..", "/", "", "/"},
        {"x/y", cwd + "/x/y", "y", cwd + "/x"},
        {".", cwd, Path(cwd).name(), Path(cwd).parent()},
        // No length limit: long paths keep their full form.
        {"/deep/" + long_name + "/" + long_name, "/deep/" + long_name + "/" + long_name, long_name,
         "/deep/" + long_name},
    };
    for (const auto& test : kCases)
    {
        SCOPED_TRACE(test.source);
        const Path path(test.source);
        EXPECT_EQ(path.source(), test.source);
        EXPECT_EQ(path.fullPath(), test.full_path);
        EXPECT_EQ(path.name(), test.name);
        EXPECT_EQ(path.parent(), test.parent);
    }
}

TEST(PathTest, JoinStripsOnlyTrailingSeparators)
{
    EXPECT_EQ(Path::join("/a/", "b"), "/a/b");
    EXPECT_EQ(Path::join("/a///", "b/"), "/a/b");
    // The leading separator of "/b" stays and one more is put between the parts, hence two.
    EXPECT_EQ(Path::join("a", "/b"), "a//b");
    EXPECT_EQ(Path::join("a", "", "b"), "a//b");
    // "/" is stripped to an empty part, and the separator before "b" then restores the root.
    EXPECT_EQ(Path::join("/", "b"), "/b");
    EXPECT_EQ(Path::join("a//"), "a");
    EXPECT_EQ(Path::join(std::string("app"), "bin", std::string_view("velmora")),
              "app/bin/velmora");
}

} // namespace
} // namespace native
