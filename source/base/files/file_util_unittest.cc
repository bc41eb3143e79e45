/*
 * Exercises the path-based and descriptor-based readers, and the whole-buffer writer, on real
 * files in a scratch folder. Results are compared with known text, including short reads at the
 * end of the file and size limits. A folder opened for reading serves as the failing source:
 * opening it succeeds but reading from it does not, which reaches the error paths behind the open
 * call.
 */
#include "base/files/file_util.h"

#include "base/test/scratch_dir.h"
#include "base/win/scoped_handle.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <limits>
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
        // The inner scope closes the stream, so the ten bytes are in the file before the cases
        // read it.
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
        // The old text must be gone in every case, failures included, which shows that the output
        // is cleared before the arguments are checked.
        std::string out = "stale";
        EXPECT_EQ(readFile(c.path, &out, c.offset, c.size), c.result) << c.what;
        EXPECT_EQ(out, c.out) << c.what;
    }

    EXPECT_FALSE(readFile(dir.file("ten"), nullptr, 0, 5));
}

TEST(FileUtilTest, ReadFileChunkReadsFromThePositionAndShrinksAtTheEnd)
{
    test::ScratchDir dir;
    std::ofstream(dir.file("data")) << "0123456789";
    win::ScopedHandle file(::open(dir.file("data").c_str(), O_RDONLY | O_CLOEXEC));
    ASSERT_TRUE(file.isValid());
    // Moves away from the start, so that a read from offset 0 would give "0123" and fail the check
    // below.
    ASSERT_EQ(::lseek(file, 4, SEEK_SET), 4);

    std::string chunk = "old";
    bool ok = true;
    readFileChunk(file, 4, &chunk, &ok);
    EXPECT_TRUE(ok);
    EXPECT_EQ(chunk, "4567");

    // Six bytes were left after position 4 and the first call took four, so asking for 100 gives
    // the last two. The third call finds the end, which is an empty success and not a failure.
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

// More than one read's worth, so that the loops are what is tested.
TEST(FileUtilTest, WriteAndReadDescriptorWhole)
{
    test::ScratchDir dir;
    std::string text;
    // Counting numbers make the text differ from place to place, so a lost or repeated piece would
    // show in the comparison. At 20,000 bytes or more it takes readDescriptor at least three fills
    // of its 8192-byte buffer.
    for (int i = 0; text.size() < 20'000; ++i)
        text += std::to_string(i) + ' ';
    {
        win::ScopedHandle file(
            ::open(dir.file("data").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600));
        ASSERT_TRUE(file.isValid());
        ASSERT_TRUE(writeDescriptor(file, text));
    }

    // The limit counts what |out| held before.
    const std::string kept = "kept ";
    // A limit equal to this size still fits, because the reader stops early when the size exceeds
    // the limit, not when it reaches it. One less is the smallest overrun.
    const size_t whole_size = kept.size() + text.size();
    const struct
    {
        size_t max_size;
        bool fits;
    } kCases[] = {
        {std::numeric_limits<size_t>::max(), true},
        {whole_size, true},
        {whole_size - 1, false},
        {10, false},
    };
    for (const auto& test : kCases)
    {
        win::ScopedHandle file(::open(dir.file("data").c_str(), O_RDONLY | O_CLOEXEC));
        ASSERT_TRUE(file.isValid());
        std::string read = kept;
        ASSERT_TRUE(readDescriptor(file, &read, test.max_size)) << test.max_size;
        // What does not fit is told by the size above the limit: the read may stop there.
        EXPECT_EQ(read.size() > test.max_size, !test.fits) << test.max_size;
        // Holds for early stops too: with a limit of 10 the reader may end after its first piece,
        // and what it has must still be the kept text followed by the start of the file.
        EXPECT_TRUE((kept + text).starts_with(read)) << test.max_size;
        if (test.fits)
        {
            EXPECT_EQ(read.size(), whole_size);
        }
    }
}

TEST(FileUtilTest, DescriptorReadAndWriteFailuresSayWhy)
{
    test::ScratchDir dir;
    win::ScopedHandle folder(::open(dir.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    ASSERT_TRUE(folder.isValid());
    std::string read;
    // Cleared first, so that the value checked afterwards comes from the call under test.
    errno = 0;
    EXPECT_FALSE(readDescriptor(folder, &read));
    EXPECT_EQ(errno, EISDIR);

    errno = 0;
    EXPECT_FALSE(writeDescriptor(folder, "text"));
    // The folder was opened for reading only, so the kernel refuses the write because of the
    // descriptor's mode.
    EXPECT_EQ(errno, EBADF);
}

} // namespace
} // namespace base
