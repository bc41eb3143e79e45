// The codec of clipboard text: short texts travel as they are, longer ones as
// one Zstandard frame.

#ifndef COMMON_TEXT_CLIPBOARD_H
#define COMMON_TEXT_CLIPBOARD_H

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "proto/clipboard.pb.h"

namespace common {

// The two accepted mime types; receivers compare them byte for byte.
inline constexpr std::string_view kMimeTypeTextUtf8 = "text/plain; charset=UTF-8";
inline constexpr std::string_view kMimeTypeTextUtf8Zstd =
    "text/plain; charset=UTF-8; compression=ZSTD";

// Texts of up to this many bytes are sent uncompressed.
inline constexpr size_t kMaxUncompressedTextSize = 512;

// Compression level of longer texts.
inline constexpr int kTextCompressionLevel = 8;

// Largest text either side sends or accepts: a text that no single 16 MiB
// message could carry is not clipboard text, and the limit keeps a small
// frame from making the receiver allocate more.
inline constexpr size_t kMaxClipboardTextSize = 16 * 1024 * 1024;

// Fills |event| with |text| (UTF-8, no terminator). Returns false, after a log
// line, when the text is too large or compression fails; then nothing is to
// be sent.
bool encodeTextClipboardEvent(std::string_view text, proto::TextOnlyClipboardEvent* event);

// The text that |event| carries, or nothing, after a log line, when its mime
// type is unknown or its compressed data cannot be decoded within the limit.
std::optional<std::string> decodeTextClipboardEvent(const proto::TextOnlyClipboardEvent& event);

} // namespace common

#endif // COMMON_TEXT_CLIPBOARD_H
