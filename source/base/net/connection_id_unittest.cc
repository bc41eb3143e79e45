/*
 * Checks the id's text form and its hashes against tables of fixed inputs and results. Lengths
 * around 16 bytes test padding and cutting, and the hash table also drives the check of the
 * shortened session identifier.
 */
#include "base/net/connection_id.h"

#include <string>

#include <gtest/gtest.h>

namespace base {
namespace {

// Consecutive byte values from first on: sequence(0xa0, 5) gives a0 to a4, so a swapped or skipped
// byte shows in the text.
std::string sequence(uint8_t first, size_t count)
{
    std::string data;
    for (size_t i = 0; i < count; ++i)
        data += static_cast<char>(first + i);
    return data;
}

TEST(ConnectionIdTest, TextForm)
{
    const struct
    {
        std::string id;
        std::string text;
    } cases[] = {
        {std::string(16, '\0'), "00000000-0000-0000-0000-000000000000"},
        {sequence(0x00, 16), "00010203-0405-0607-0809-0a0b0c0d0e0f"},
        {sequence(0xf0, 16), "f0f1f2f3-f4f5-f6f7-f8f9-fafbfcfdfeff"},
        {std::string(16, '\xab'), "abababab-abab-abab-abab-abababababab"},
        // Short ids are padded with zeros, long ones cut.
        {"", "00000000-0000-0000-0000-000000000000"},
        {sequence(0xa0, 5), "a0a1a2a3-a400-0000-0000-000000000000"},
        {sequence(0x00, 15), "00010203-0405-0607-0809-0a0b0c0d0e00"},
        {sequence(0x00, 17), "00010203-0405-0607-0809-0a0b0c0d0e0f"},
    };

    // The length is printed on failure because the ids hold unprintable bytes.
    for (const auto& c : cases)
        EXPECT_EQ(connectionIdToString(c.id), c.text) << c.id.size() << " bytes";
}

TEST(ConnectionIdTest, HashVectors)
{
    // Published FNV-1a 64-bit test vectors.
    const struct
    {
        std::string data;
        uint64_t hash;
    } cases[] = {
        {"", 0xcbf29ce484222325ULL},
        {"a", 0xaf63dc4c8601ec8cULL},
        {"foobar", 0x85944171f73967e8ULL},
        {std::string(1, '\0'), 0xaf63bd4c8601b7dfULL},
        {std::string(1, '\xff'), 0xaf64724c8602eb6eULL},
    };

    for (const auto& c : cases)
    {
        EXPECT_EQ(fnv1a64(c.data), c.hash) << c.data;
        // The same vectors prove the truncation: "a" hashes to 0xaf63dc4c8601ec8c, so its
        // identifier must be 0x8601ec8c.
        EXPECT_EQ(dataTransferId(c.data), static_cast<uint32_t>(c.hash)) << c.data;
    }
}

} // namespace
} // namespace base
