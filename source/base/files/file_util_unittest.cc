#include "base/files/file_util.h"

#include <fcntl.h>
#include <unistd.h>

#include <fstream>

#include <gtest/gtest.h>

#include "base/test/scratch_dir.h"
#include "base/win/scoped_handle.h"

namespace base {
namespace {

TEST(FileUtilTest, ReadFileChunkReadsFromThePositionAndShrinksAtTheEnd)
{
    test::ScratchDir dir;
    std::ofstream(dir.file("data")) << "0123456789";
    win::ScopedHandle file(::open(dir.file("data").c_str(), O_RDONLY | O_CLOEXEC));
    ASSERT_TRUE(file.isValid());
    ASSERT_EQ(::lseek(file, 4, SEEK_SET), 4);

    std::string chunk = "old";
    bool ok = true;
    readFileChunk(file, 4, &chunk, &ok);
    EXPECT_TRUE(ok);
    EXPECT_EQ(chunk, "4567");

    readFileChunk(file, 100, &chunk, &ok);
    EXPECT_TRUE(ok);
    EXPECT_EQ(chunk, "89");

    readFileChunk(file, 100, &chunk, &ok);
    EXPECT_TRUE(ok);
    EXPECT_EQ(chunk, "");
}

TEST(FileUtilTest, FailedReadClearsTheFlagAndTheText)
{
    test::ScratchDir dir;
    win::ScopedHandle folder(::open(dir.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    ASSERT_TRUE(folder.isValid());

    std::string chunk = "old";
    bool ok = true;
    readFileChunk(folder, 16, &chunk, &ok);
    EXPECT_FALSE(ok);
    EXPECT_TRUE(chunk.empty());
}

} // namespace
} // namespace base
