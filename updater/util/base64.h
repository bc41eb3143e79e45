#ifndef UPDATER_UTIL_BASE64_H
#define UPDATER_UTIL_BASE64_H

#include <optional>
#include <string>
#include <string_view>

namespace updater::util {

// Standard Base64 (RFC 4648 alphabet, "=" fill, no line breaks) of the bytes of |text|, which
// the updater keeps in UTF-8. Folder paths travel between its commands in this form.
std::string encodeBase64(std::string_view text);

// The bytes that |text| encodes, read strictly (see base::base64Decode); nothing when |text| is
// not canonical Base64.
std::optional<std::string> decodeBase64(std::string_view text);

} // namespace updater::util

#endif // UPDATER_UTIL_BASE64_H
