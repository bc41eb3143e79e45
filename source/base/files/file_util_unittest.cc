#include "base/files/file_util.h"

#include "base/test/scratch_dir.h"

#include <fstream>
#include <string>

#include <gtest/gtest.h>

namespace base {
namespace {

TEST(FileUtilTest, ReadFile)
{
    test::ScratchDir dir;
    ASSERT_FALSE(dir.path().empty());
    const std::string content = "0123456789";
    {
        std::ofstream file(dir.file("ten"), std::ios::binary);
        file << content;
    }

    const struct
    {
        const char* what;
        std::string path;
        uint64_t offset;
        uint32_t size;
        bool result;
        std::string out;
    } kCases[] = {
        {"whole file", dir.file("ten"), 0, 10, true, content},
        {"middle", dir.file("ten"), 3, 4, true, "3456"},
        {"cut at the end", dir.file("ten"), 7, 100, true, "789"},
        {"at the end", dir.file("ten"), 10, 5, true, ""},
        {"past the end", dir.file("ten"), 11, 5, true, ""},
        // The size comes from the remote side: no 4 GiB buffer for a 10-byte file.
        {"largest size", dir.file("ten"), 0, 0xFFFFFFFF, true, content},
        {"offset beyond any file position", dir.file("ten"), ~0ULL, 5, false, ""},
        {"zero size", dir.file("ten"), 0, 0, false, ""},
        {"empty path", "", 0, 5, false, ""},
        {"missing file", dir.file("missing"), 0, 5, false, ""},
        {"folder", dir.path(), 0, 5, false, ""},
    };
    for (const auto& c : kCases)
    {
        std::string out = "stale";
        EXPECT_EQ(readFile(c.path, &out, c.offset, c.size), c.result) << c.what;
        EXPECT_EQ(out, c.out) << c.what;
    }

    EXPECT_FALSE(readFile(dir.file("ten"), nullptr, 0, 5));
}

} // namespace
} // namespace base
