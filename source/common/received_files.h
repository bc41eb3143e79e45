// Files that the peer offers through a data object, made real on this computer: the target of a
// drop or a paste on Linux takes real files, not virtual ones, so their contents are read from the
// data object and written into a folder of their own.
//
// File names from the peer never become paths as they stand. A name is split on both separators
// ("\" and "/") and refused whole when it is absolute (a leading separator or a drive such as
// "C:"), when a component is empty, "." or "..", longer than a file name may be, or holds a zero
// or another control character. Files are written only inside a fresh folder of mode 0700 made for
// the one drop, each created with O_EXCL|O_NOFOLLOW (and folders opened with O_NOFOLLOW), so
// nothing outside that folder is ever written, and nothing already there is replaced.

#ifndef COMMON_RECEIVED_FILES_H
#define COMMON_RECEIVED_FILES_H

#include "base/win/ole_win.h"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace common {

// At most this many entries (files and folders) are taken from one offer; a longer list is
// refused whole, before anything is written.
inline constexpr size_t kMaxReceivedEntries = 20000;
// At most this many bytes (the sum of the sizes the list announces) are taken from one offer; a
// larger one is refused whole, before anything is written.
inline constexpr uint64_t kMaxReceivedBytes = uint64_t{16} << 30;

// The components of a name from the peer, as UTF-8, in order; nothing when the name is refused.
std::optional<std::vector<std::string>> checkedRelativePath(std::u16string_view name);

struct ReceivedFiles
{
    // The private folder that holds them.
    std::filesystem::path folder;
    // The top-level entries written (files and folders directly inside |folder|), in the order
    // of the list.
    std::vector<std::filesystem::path> items;
};

// Reads the file list ("FileGroupDescriptorW") and every file's contents ("FileContents") from
// |data_object| and writes them into a new private folder under |parent| (the temporary folder
// when empty). Entries with refused names, and files whose contents cannot be read whole, are
// left out with a log line each (a partly written file is removed). Nothing when the list cannot
// be had, breaks a cap, or the folder cannot be made. Blocks while the data object waits for
// the peer; runs on the data object's thread.
std::optional<ReceivedFiles> receiveFiles(base::win::IDataObject* data_object,
                                          const std::filesystem::path& parent = {});

} // namespace common

#endif // COMMON_RECEIVED_FILES_H
