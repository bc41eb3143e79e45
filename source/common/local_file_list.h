// The list of local files that the peer is offered when the user copies files to the clipboard
// or drags them onto the viewer: each item, and everything inside each folder, with the file
// descriptor the peer is told.

#ifndef COMMON_LOCAL_FILE_LIST_H
#define COMMON_LOCAL_FILE_LIST_H

#include "proto/clipboard.pb.h"

#include <filesystem>
#include <vector>

namespace common {

// One listed file or folder: where it is here, and how the peer is told of it. The peer asks
// for contents by the entry's index in the list.
struct LocalFile
{
    std::filesystem::path path;
    proto::FileDescriptor descriptor;
};

// Lists |paths| in order, each folder followed by everything below it. An item is named by its
// own name (the part after the last "/"; a trailing "/" is ignored) and everything inside a
// folder by the folder's name and the path below it, parts joined with "\" as the peer expects.
// Folders are walked depth first, each entry before its contents, in name order; links are
// listed as what they point at, and links to folders are not walked.
//
// Only regular files and folders are listed: the peer's side has nothing else, and a FIFO or a
// device would never end a read (or would act on being opened), so they are left out without
// being opened. An entry that cannot be opened, whose name is not UTF-8, or a folder that cannot
// be read, is left out with everything inside it, and the rest is still listed: the listing
// never fails as a whole. Empty paths are passed over.
//
// Descriptors: the size (0 for folders), the last write time (and its flag when it could be
// had), DIRECTORY for folders, READONLY without the owner's write bit, HIDDEN for names that
// start with ".", and NORMAL when none of these applies.
std::vector<LocalFile> listLocalFiles(const std::vector<std::filesystem::path>& paths);

// The serialized proto::FileDescriptorList of |files|, in their order.
std::string fileDescriptorListOf(const std::vector<LocalFile>& files);

} // namespace common

#endif // COMMON_LOCAL_FILE_LIST_H
