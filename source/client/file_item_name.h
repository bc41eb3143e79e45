// Names of items that a side lists in a folder, before they are joined to paths.

#ifndef CLIENT_FILE_ITEM_NAME_H
#define CLIENT_FILE_ITEM_NAME_H

#include <string_view>

namespace client {

// True for a name that stays inside its folder when joined to it: not empty, not "." or "..",
// and holding no separator of either side ("/" or "\") and no NUL. A listing is the peer's word,
// and a name such as "../x" would otherwise make a copy or a removal reach outside the folder
// that was chosen.
inline bool isPlainItemName(std::string_view name)
{
    return !name.empty() && name != "." && name != ".." &&
           name.find_first_of(std::string_view("/\\\0", 3)) == std::string_view::npos;
}

} // namespace client

#endif // CLIENT_FILE_ITEM_NAME_H
