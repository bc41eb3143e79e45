/*
 * Adapts the base library's pointer-and-size Base64 calls to whole strings, and turns a failed
 * decode into an empty optional.
 */
#include "updater/util/base64.h"

#include "base/base64.h"

namespace updater::util {

std::string encodeBase64(std::string_view text)
{
    std::string encoded(base::base64EncodedBufferSize(text.size()), '\0');
    const size_t length = base::base64Encode(
        encoded.data(), reinterpret_cast<const uint8_t*>(text.data()), text.size());
    // Only as many characters as the encoder reports are kept.
    encoded.resize(length);
    return encoded;
}

std::optional<std::string> decodeBase64(std::string_view text)
{
    std::string decoded;
    if (!base::base64Decode(text, &decoded))
        return std::nullopt;
    return decoded;
}

} // namespace updater::util
