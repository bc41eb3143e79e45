/*
 * Checks that paths come back unchanged from a written URI list, and that single lines and whole
 * file managers' lists are read or refused as expected. The cases cover escapes, hosts, line
 * endings and lists without a valid action line.
 */
#include "common/file_uri.h"

#include <gtest/gtest.h>

namespace common {
namespace {

TEST(FileUriTest, PathsSurviveTheListAndForeignLinesAreSkipped)
{
    // The last path holds a raw CR LF, which would split its line if it were not escaped; the
    // others hold plain bytes and characters special to URIs.
    const std::vector<std::filesystem::path> paths = {
        "/tmp/plain-name_1.~txt",
        "/tmp/with space/100%/x#y?z",
        "/tmp/\xc3\xa9t\xc3\xa9/\r\n.txt",
    };
    const std::string list = uriListFromPaths(paths);
    EXPECT_EQ(list.substr(0, list.find('\r')), "file:///tmp/plain-name_1.~txt");
    EXPECT_NE(list.find("with%20space/100%25/x%23y%3Fz"), std::string::npos);
    EXPECT_EQ(pathsFromUriList(list), paths);

    struct Case
    {
        const char* line;
        std::optional<std::filesystem::path> path;
    };
    // "%2f" shows that lower-case hex digits are read, and "%4" that an incomplete escape is kept
    // as it stands.
    const Case cases[] = {
        {"file:///a/b", "/a/b"},
        {"file://localhost/a/b\r", "/a/b"},
        {"file:///a%2fb%41", "/a/bA"},
        {"file:///a%4", "/a%4"},
        {"file://otherhost/a", std::nullopt},
        {"file:///a%00b", std::nullopt},
        {"# a comment", std::nullopt},
        {"http://localhost/a", std::nullopt},
        {"file://", std::nullopt},
        {"", std::nullopt},
    };
    for (const Case& c : cases)
        EXPECT_EQ(pathFromFileUri(c.line), c.path) << c.line;
}

// The file managers' list: an action line, then LF-separated URIs with nothing after the last
// (a file manager takes a trailing line ending as part of the last name).
TEST(FileUriTest, FileManagersListsBothWays)
{
    const std::vector<std::filesystem::path> paths = {"/tmp/a b", "/tmp/c"};
    EXPECT_EQ(copiedFilesFromPaths(paths), "copy\nfile:///tmp/a%20b\nfile:///tmp/c");
    EXPECT_EQ(copiedFilesFromPaths({}), "copy");

    struct Case
    {
        const char* list;
        std::vector<std::filesystem::path> paths;
    };
    // Reading is looser than writing: a final LF or CR LF endings are accepted. Valid URIs without
    // "copy" or "cut" before them give nothing.
    const Case cases[] = {
        {"copy\nfile:///tmp/a%20b\nfile:///tmp/c", paths},
        {"cut\nfile:///tmp/a%20b\nfile:///tmp/c\n", paths},
        {"copy\r\nfile:///tmp/a%20b\r\nfile:///tmp/c\r\n", paths},
        {"copy", {}},
        {"move\nfile:///tmp/c", {}},
        {"file:///tmp/a%20b\nfile:///tmp/c", {}},
        {"", {}},
    };
    for (const Case& c : cases)
        EXPECT_EQ(pathsFromCopiedFiles(c.list), c.paths) << c.list;
}

} // namespace
} // namespace common
