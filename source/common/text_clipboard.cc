/*
 * Turns clipboard text into a protobuf event and back, with the mime type as the one sign of how
 * the data field is to be read. Both directions share one size limit: the encoder applies it
 * before any work, the decoder before it allocates room for a compressed text. No state is kept
 * between calls.
 */
#include "common/text_clipboard.h"

#include <zstd.h>

#include "base/logging.h"

namespace common {

bool encodeTextClipboardEvent(std::string_view text, proto::TextOnlyClipboardEvent* event)
{
    if (text.size() > kMaxClipboardTextSize)
    {
        LOG(ERROR) << "Clipboard text too large: " << text.size();
        return false;
    }

    // An empty text takes this branch too; 512 bytes still go out plain, 513 are compressed.
    if (text.size() <= kMaxUncompressedTextSize)
    {
        event->set_mime_type(std::string(kMimeTypeTextUtf8));
        event->set_data(std::string(text));
        return true;
    }

    // The bound is the worst case, so even text that does not shrink fits; the unused tail is cut
    // off afterwards.
    std::string compressed(ZSTD_compressBound(text.size()), '\0');
    const size_t result = ZSTD_compress(compressed.data(), compressed.size(), text.data(),
                                        text.size(), kTextCompressionLevel);
    if (ZSTD_isError(result))
    {
        LOG(ERROR) << "ZSTD_compress failed: " << ZSTD_getErrorName(result);
        return false;
    }
    compressed.resize(result);

    event->set_mime_type(std::string(kMimeTypeTextUtf8Zstd));
    event->set_data(std::move(compressed));
    return true;
}

std::optional<std::string> decodeTextClipboardEvent(const proto::TextOnlyClipboardEvent& event)
{
    if (event.mime_type() == kMimeTypeTextUtf8)
        return event.data();

    if (event.mime_type() != kMimeTypeTextUtf8Zstd)
    {
        LOG(WARNING) << "Unsupported mime type: " << event.mime_type();
        return std::nullopt;
    }

    const std::string& data = event.data();
    // Reads the frame header alone, nothing is decompressed yet. Both sentinels are huge unsigned
    // values that the limit would also stop; testing them first gives each its own log line.
    const unsigned long long declared_size = ZSTD_getFrameContentSize(data.data(), data.size());
    if (declared_size == ZSTD_CONTENTSIZE_ERROR)
    {
        LOG(ERROR) << "Data not compressed by ZSTD";
        return std::nullopt;
    }
    if (declared_size == ZSTD_CONTENTSIZE_UNKNOWN)
    {
        LOG(ERROR) << "Original size unknown";
        return std::nullopt;
    }
    // The size comes from the peer: check it before it sizes the buffer.
    if (declared_size > kMaxClipboardTextSize)
    {
        LOG(ERROR) << "Original size too large: " << declared_size;
        return std::nullopt;
    }

    std::string text(static_cast<size_t>(declared_size), '\0');
    // The buffer has exactly the declared size, so a frame that unpacks to more ends in an error,
    // not an overrun.
    const size_t result = ZSTD_decompress(text.data(), text.size(), data.data(), data.size());
    if (ZSTD_isError(result))
    {
        LOG(ERROR) << "ZSTD_decompress failed: " << ZSTD_getErrorName(result);
        return std::nullopt;
    }
    text.resize(result);
    return text;
}

} // namespace common
