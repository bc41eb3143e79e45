// One forward walk over the entries of a directory, for file lists.

#ifndef COMMON_FILE_ENUMERATOR_WIN_H
#define COMMON_FILE_ENUMERATOR_WIN_H

#include <dirent.h>

#include <cstdint>
#include <string>

#include "base/win/scoped_handle.h"
#include "proto/file_transfer.pb.h"

namespace common {

// Lists a directory's entries in the order the file system gives them, without "." and "..".
// Each entry is described as it appears when followed (a link to a folder is a folder), a link
// followed as the file worker follows one; a dangling link, or one the worker refuses, is
// described as the link itself. Used on one thread.
class FileEnumerator
{
public:
    // What the walk says of the current entry.
    struct FileData
    {
        // The entry's own name, as the file system stores it.
        std::string name;
        uint64_t size = 0;
        // Seconds since 1970-01-01 UTC.
        int64_t modification_time = 0;
        bool is_directory = false;
    };

    // Lists the folder open at |folder| (for reading, taken over).
    explicit FileEnumerator(base::win::ScopedHandle folder);
    ~FileEnumerator();

    bool isAtEnd() const { return find_handle_ == nullptr; }
    // The current entry; only while not at the end.
    const FileData& fileData() const { return find_data_; }
    void advance();
    // FILE_ERROR_SUCCESS unless the directory could not be read.
    proto::FileError errorCode() const { return error_code_; }

    // The answer to a folder that could not be opened for listing with |error|.
    static proto::FileError openError(int error);

private:
    // Reads entries until one that is not "." or ".." and can be described; closes the walk at
    // the end or on an error.
    void readEntry();

    proto::FileError error_code_ = proto::FILE_ERROR_SUCCESS;
    FileData find_data_;
    DIR* find_handle_ = nullptr;

    FileEnumerator(const FileEnumerator&) = delete;
    FileEnumerator& operator=(const FileEnumerator&) = delete;
};

} // namespace common

#endif // COMMON_FILE_ENUMERATOR_WIN_H
