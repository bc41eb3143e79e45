#include "native/file.h"

#include "base/test/scratch_dir.h"
#include "native/directory.h"
#include "native/path_platform.h"
#include "native/test/small_file_system.h"

#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

namespace native::files {
namespace {

constexpr char kEmptyMd5[] = "d41d8cd98f00b204e9800998ecf8427e";

std::string readText(const std::string& path)
{
    std::ifstream file(path, std::ios::binary);
    std::stringstream content;
    content << file.rdbuf();
    return content.str();
}

void writeText(const std::string& path, const std::string& text)
{
    std::ofstream(path, std::ios::binary) << text;
}

std::span<const uint8_t> bytes(const std::string& text)
{
    return {reinterpret_cast<const uint8_t*>(text.data()), text.size()};
}

class FileTest : public ::testing::Test
{
protected:
    base::test::ScratchDir scratch_;
};

TEST_F(FileTest, EmptyPathFailsEverything)
{
    File file{Path("")};
    EXPECT_FALSE(file.open("rb"));
    EXPECT_FALSE(file.open("wb+"));
    EXPECT_FALSE(file.opened());
    EXPECT_TRUE(file.create()); // the failure flag
    EXPECT_FALSE(file.createRecursive());
    EXPECT_FALSE(file.remove());
    EXPECT_FALSE(file.rename(Path(scratch_.file("target"))));
    EXPECT_FALSE(file.platform().write(bytes("x")));
    EXPECT_EQ(file.md5(), kEmptyMd5);
    EXPECT_FALSE(PathPlatform::exist(""));
    EXPECT_EQ(PathPlatform::size(""), 0u);
    EXPECT_FALSE(PathPlatform::isDirectory(""));
}

TEST_F(FileTest, OpenModes)
{
    const std::string path = scratch_.file("data");
    const struct
    {
        const char* mode;
        bool exists_before;
        bool opens;
        std::string after_writing_ab; // the file afterwards; "-" when it is missing
    } kCases[] = {
        // Only a mode with "+" creates.
        {"rt", false, false, "-"},
        {"w", false, false, "-"},
        {"wb", false, false, "-"},
        {"wb+", false, true, "ab"},
        // "w" writes from the start and keeps the tail; "+" truncates first.
        {"w", true, true, "ab23456789"},
        {"wb", true, true, "ab23456789"},
        {"wb+", true, true, "ab"},
        {"wt+", true, true, "ab"},
        // A read-only open writes nothing; a mode without "r" or "w" reads and writes.
        {"rb", true, true, "0123456789"},
        {"b", true, true, "ab23456789"},
    };
    for (const auto& test : kCases)
    {
        SCOPED_TRACE(std::string(test.mode) + (test.exists_before ? " existing" : " missing"));
        unlink(path.c_str());
        if (test.exists_before)
            writeText(path, "0123456789");

        File file(path);
        EXPECT_EQ(file.open(test.mode), test.opens);
        EXPECT_EQ(file.opened(), test.opens);
        const bool wrote = file.platform().write(bytes("ab"));
        EXPECT_EQ(wrote, test.after_writing_ab.find("ab") == 0);
        file.close();
        EXPECT_FALSE(file.opened());
        EXPECT_EQ(PathPlatform::exist(path) ? readText(path) : "-", test.after_writing_ab);
    }
}

TEST_F(FileTest, CreateAnswersAFailureFlag)
{
    // A missing folder: could not create.
    EXPECT_TRUE(File(scratch_.file("missing/file")).create());

    // A writable path: created, and an existing file is emptied.
    const std::string path = scratch_.file("file");
    writeText(path, "old content");
    EXPECT_FALSE(File(path).create());
    EXPECT_TRUE(PathPlatform::exist(path));
    EXPECT_EQ(PathPlatform::size(path), 0u);

    // createRecursive makes the folders, then answers create()'s flag.
    const std::string nested = scratch_.file("a/b/c/file");
    EXPECT_FALSE(File(nested).createRecursive());
    EXPECT_TRUE(PathPlatform::exist(nested));

    // A folder is no file: it is neither opened nor created over.
    EXPECT_FALSE(File(scratch_.path()).open("rb"));
    EXPECT_TRUE(File(scratch_.path()).create());
}

TEST_F(FileTest, PathsLongerThanTheOldLimitWork)
{
    const std::string segment(120, 's');
    const std::string path = Path::join(scratch_.path(), segment, segment, segment, "file.txt");
    ASSERT_GT(path.size(), 360u);
    File file(path);
    EXPECT_FALSE(file.createRecursive());
    ASSERT_TRUE(file.open("wb+"));
    EXPECT_TRUE(file.platform().write(bytes("long")));
    file.close();
    EXPECT_EQ(PathPlatform::size(path), 4u);
}

TEST_F(FileTest, Md5ReadsFromTheStartEveryTime)
{
    const std::string path = scratch_.file("abc");
    writeText(path, "abc");
    File file(path);
    // Not open: the digest of no bytes.
    EXPECT_EQ(file.md5(), kEmptyMd5);

    ASSERT_TRUE(file.open("rb"));
    EXPECT_EQ(file.md5(), "900150983cd24fb0d6963f7d28e17f72");
    EXPECT_EQ(file.md5(), "900150983cd24fb0d6963f7d28e17f72");

    // Larger than one read buffer.
    const std::string big_path = scratch_.file("big");
    writeText(big_path, std::string(200000, 'a'));
    File big(big_path);
    ASSERT_TRUE(big.open("rb"));
    EXPECT_EQ(big.md5(), "561b1994f6baacd6e5eaf4baaa12849f");

    // Open for writing only: the read fails, and a failed read gives no digest (the digest of
    // no bytes would pass for an empty file's).
    File write_only(path);
    ASSERT_TRUE(write_only.open("w"));
    EXPECT_EQ(write_only.md5(), "");

    const std::string empty_path = scratch_.file("empty");
    writeText(empty_path, "");
    File empty(empty_path);
    ASSERT_TRUE(empty.open("rb"));
    EXPECT_EQ(empty.md5(), kEmptyMd5);
}

// A read that fails ends a loop of reads as the end of the file does; readFailed() tells them
// apart. Reading this process's memory from address 0 fails with EIO.
TEST_F(FileTest, AFailedReadIsNotTheEnd)
{
    File broken("/proc/self/mem");
    ASSERT_TRUE(broken.open("rb"));
    uint8_t buffer[16];
    EXPECT_EQ(broken.platform().read(buffer), 0u);
    EXPECT_TRUE(broken.platform().readFailed());
    EXPECT_EQ(broken.md5(), "");

    const std::string path = scratch_.file("abc");
    writeText(path, "abc");
    File file(path);
    ASSERT_TRUE(file.open("rb"));
    EXPECT_EQ(file.platform().read(buffer), 3u);
    EXPECT_EQ(file.platform().read(buffer), 0u);
    EXPECT_FALSE(file.platform().readFailed());
}

TEST_F(FileTest, RenameReplacesAndRemoveReports)
{
    const std::string source = scratch_.file("source");
    const std::string target = scratch_.file("target");
    writeText(source, "new");
    writeText(target, "old");
    File file(source);
    EXPECT_TRUE(file.rename(Path(target)));
    EXPECT_EQ(readText(target), "new");
    EXPECT_FALSE(PathPlatform::exist(source));

    EXPECT_TRUE(File(target).remove());
    EXPECT_FALSE(File(target).remove());
}

TEST_F(FileTest, WriteReportsAFullDisk)
{
    test::SmallFileSystem disk(scratch_.file("disk"), 64 * 1024);
    if (disk.path().empty())
        GTEST_SKIP() << "needs root to mount a tmpfs";

    const std::string path = disk.path() + "/file";
    File file(path);
    ASSERT_TRUE(file.open("wb+"));
    EXPECT_TRUE(file.platform().write(bytes(std::string(1000, 'a'))));
    ASSERT_TRUE(disk.fill("filler"));
    EXPECT_FALSE(file.platform().write(bytes(std::string(10000, 'b'))));
    file.close();
    // What was written before the disk filled up stays.
    EXPECT_EQ(readText(path).substr(0, 1000), std::string(1000, 'a'));
}

} // namespace
} // namespace native::files
