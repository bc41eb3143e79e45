/*
 * Checks the clipboard text codec by round trips and by hand-made events. The helpers build a
 * predictable text, compress it with the library directly and wrap bytes in an event, so the
 * decoder can be fed input the encoder would not produce. The tests go from the plain and
 * compressed forms through mime type matching and broken frames to the size limit, which is tried
 * from both sides.
 */
#include "common/text_clipboard.h"

#include <string>

#include <gtest/gtest.h>
#include <zstd.h>

namespace common {
namespace {

// A text that compresses, so that a frame holding it stays small.
std::string text(size_t size)
{
    std::string result;
    result.reserve(size);
    // The seven letters repeat: size 9 gives "abcdefgab".
    for (size_t i = 0; i < size; ++i)
        result += static_cast<char>('a' + i % 7);
    return result;
}

// Compresses without going through the codec under test, so its result can serve as an independent
// expectation. The level is a parameter because a decoder has to read frames of any level.
std::string zstdFrame(const std::string& data, int level)
{
    std::string frame(ZSTD_compressBound(data.size()), '\0');
    const size_t size = ZSTD_compress(frame.data(), frame.size(), data.data(), data.size(), level);
    // EXPECT and not ASSERT: the fatal form needs a function that returns void.
    EXPECT_FALSE(ZSTD_isError(size));
    frame.resize(size);
    return frame;
}

// Puts any mime type beside any data, including pairs that do not belong together.
proto::TextOnlyClipboardEvent event(std::string_view mime_type, std::string data)
{
    proto::TextOnlyClipboardEvent result;
    result.set_mime_type(std::string(mime_type));
    result.set_data(std::move(data));
    return result;
}

TEST(TextClipboardTest, ShortTextsTravelAsTheyAreLongerOnesAsOneZstdFrame)
{
    // 512 and 513 sit on either side of the switch to compression; 0 shows that an empty text
    // survives the trip and is not taken for a failure.
    const struct
    {
        size_t size;
        bool compressed;
    } cases[] = {{0, false}, {1, false}, {512, false}, {513, true}, {100000, true}};

    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.size);
        const std::string original = text(c.size);

        proto::TextOnlyClipboardEvent encoded;
        ASSERT_TRUE(encodeTextClipboardEvent(original, &encoded));

        if (c.compressed)
        {
            EXPECT_EQ(encoded.mime_type(), "text/plain; charset=UTF-8; compression=ZSTD");
            // One frame at level 8 that records the content size.
            EXPECT_EQ(encoded.data(), zstdFrame(original, 8));
            // The decoder refuses a frame without a recorded size, so the encoder has to leave it
            // in the header.
            EXPECT_EQ(ZSTD_getFrameContentSize(encoded.data().data(), encoded.data().size()),
                      c.size);
        }
        else
        {
            EXPECT_EQ(encoded.mime_type(), "text/plain; charset=UTF-8");
            EXPECT_EQ(encoded.data(), original);
        }

        const std::optional<std::string> decoded = decodeTextClipboardEvent(encoded);
        ASSERT_TRUE(decoded.has_value());
        EXPECT_EQ(*decoded, original);
    }
}

TEST(TextClipboardTest, MimeTypesAreComparedByteForByte)
{
    const std::string frame = zstdFrame("hello", 3);
    // The refused rows differ from an accepted type by one space, by letter case or by a trailing
    // space. Their data is sound, so the mime type alone causes the refusal.
    const struct
    {
        const char* mime_type;
        std::string data;
        std::optional<std::string> text;
    } cases[] = {
        {"text/plain; charset=UTF-8", "hello", "hello"},
        {"text/plain; charset=UTF-8; compression=ZSTD", frame, "hello"},
        {"text/plain;charset=UTF-8", "hello", std::nullopt},
        {"text/plain; charset=utf-8", "hello", std::nullopt},
        {"text/plain; charset=UTF-8 ", "hello", std::nullopt},
        {"text/plain; charset=UTF-8;compression=ZSTD", frame, std::nullopt},
        {"", "hello", std::nullopt},
    };

    for (const auto& c : cases)
        EXPECT_EQ(decodeTextClipboardEvent(event(c.mime_type, c.data)), c.text) << c.mime_type;
}

TEST(TextClipboardTest, UndecodableFramesAreRefused)
{
    const std::string good = zstdFrame(text(2000), 8);

    // A frame whose header does not record the content size.
    std::string unknown_size(ZSTD_compressBound(2000) + 64, '\0');
    {
        const std::string input = text(2000);
        ZSTD_CCtx* context = ZSTD_createCCtx();
        // Given the whole input in one call, the library would record its size by default;
        // clearing this flag leaves it out.
        ZSTD_CCtx_setParameter(context, ZSTD_c_contentSizeFlag, 0);
        ZSTD_inBuffer in{input.data(), input.size(), 0};
        ZSTD_outBuffer out{unknown_size.data(), unknown_size.size(), 0};
        // With ZSTD_e_end a return of 0 means the frame is complete and fully written out;
        // anything else would leave a truncated frame and test the wrong refusal.
        const size_t rest = ZSTD_compressStream2(context, &out, &in, ZSTD_e_end);
        ZSTD_freeCCtx(context);
        ASSERT_EQ(rest, 0u);
        unknown_size.resize(out.pos);
        ASSERT_EQ(ZSTD_getFrameContentSize(unknown_size.data(), unknown_size.size()),
                  ZSTD_CONTENTSIZE_UNKNOWN);
    }

    std::string corrupt = good;
    // Only the tail goes, so the header still declares 2000 bytes and the refusal has to come from
    // the decompression itself.
    corrupt.resize(corrupt.size() - 3);

    const struct
    {
        const char* what;
        std::string data;
    } cases[] = {
        {"empty", ""},
        {"not zstd", "plain text, not a frame"},
        {"size unknown", unknown_size},
        {"truncated", corrupt},
    };

    // The rows reach different exits: the first two fail as no frame, the third for its missing
    // size, the last while decompressing.
    for (const auto& c : cases)
    {
        EXPECT_FALSE(decodeTextClipboardEvent(event(kMimeTypeTextUtf8Zstd, c.data)).has_value())
            << c.what;
    }
}

TEST(TextClipboardTest, DeclaredSizeIsCappedBeforeAllocating)
{
    // A 13-byte frame header that claims a terabyte: refused from the header.
    const std::string claims_terabyte = {
        '\x28', '\xb5', '\x2f', '\xfd', // magic number
        '\xe0',                         // single segment, 8-byte content size
        '\x00', '\x00', '\x00', '\x00', '\x00', '\x01', '\x00', '\x00', // 2^40
        '\x01', '\x00', '\x00',                                         // an empty last raw block
    };
    // Proves that the library accepts the header and reads 2^40 from it; otherwise the refusal
    // below could merely mean a malformed frame.
    ASSERT_EQ(ZSTD_getFrameContentSize(claims_terabyte.data(), claims_terabyte.size()), 1ULL << 40);
    EXPECT_FALSE(
        decodeTextClipboardEvent(event(kMimeTypeTextUtf8Zstd, claims_terabyte)).has_value());

    // A real bomb: one byte above the limit compresses to a few hundred bytes.
    const std::string zeros(kMaxClipboardTextSize + 1, '\0');
    const std::string bomb = zstdFrame(zeros, 1);
    // Shows that the size of the incoming data gives no hint of the size it unpacks to.
    ASSERT_LT(bomb.size(), 4096u);
    EXPECT_FALSE(decodeTextClipboardEvent(event(kMimeTypeTextUtf8Zstd, bomb)).has_value());

    // The sender refuses what the receiver would.
    proto::TextOnlyClipboardEvent encoded;
    EXPECT_FALSE(encodeTextClipboardEvent(zeros, &encoded));

    // Exactly at the limit both sides agree.
    const std::string at_limit(kMaxClipboardTextSize, 'x');
    // The limit itself is allowed, as both checks use "greater than". The event can be reused
    // because a successful encode sets both of its fields.
    ASSERT_TRUE(encodeTextClipboardEvent(at_limit, &encoded));
    const std::optional<std::string> decoded = decodeTextClipboardEvent(encoded);
    ASSERT_TRUE(decoded.has_value());
    EXPECT_EQ(decoded->size(), kMaxClipboardTextSize);
}

} // namespace
} // namespace common
