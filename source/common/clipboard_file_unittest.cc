/*
 * Checks both forms of a file size against fixed values, in each direction, and that size data of
 * a wrong length is refused.
 */
#include "common/clipboard_file.h"

#include <gtest/gtest.h>

namespace common {
namespace {

TEST(ClipboardFileTest, FileSizeAsTwoHalvesAndAsEightBytes)
{
    const struct
    {
        uint64_t size;
        uint32_t high, low;
        // Built with an explicit length, since a plain literal would end at its first zero byte. 5
        // GiB is 0x140000000: high half 1, low half 0x40000000, lowest byte first.
        std::string bytes;
    } cases[] = {
        {0, 0, 0, std::string(8, '\0')},
        {1, 0, 1, std::string("\x01\0\0\0\0\0\0\0", 8)},
        {5ULL << 30, 1, 0x40000000, std::string("\0\0\0\x40\x01\0\0\0", 8)}, // 5 GiB
        {0xffffffffULL, 0, 0xffffffff, std::string("\xff\xff\xff\xff\0\0\0\0", 8)},
        {~0ULL, 0xffffffff, 0xffffffff, std::string(8, '\xff')},
    };

    for (const auto& c : cases)
    {
        proto::FileDescriptor descriptor;
        setFileSize(c.size, &descriptor);
        EXPECT_EQ(descriptor.file_size_high(), c.high) << c.size;
        EXPECT_EQ(descriptor.file_size_low(), c.low) << c.size;
        EXPECT_EQ(fileSize(descriptor), c.size);

        EXPECT_EQ(fileContentsSizeData(c.size), c.bytes) << c.size;
        EXPECT_EQ(parseFileContentsSizeData(c.bytes), c.size);
    }
}

TEST(ClipboardFileTest, SizeDataOfAnotherLengthIsRefused)
{
    // 7 and 9 are the lengths right beside the valid 8.
    for (size_t length : {0, 1, 4, 7, 9, 16})
        EXPECT_FALSE(parseFileContentsSizeData(std::string(length, '\x01')).has_value()) << length;
}

} // namespace
} // namespace common
