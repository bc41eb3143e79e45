// Writes the packets of an upload into a new file: the receiving side of a file transfer.

#ifndef COMMON_FILE_DEPACKETIZER_H
#define COMMON_FILE_DEPACKETIZER_H

#include <sys/stat.h>

#include <cstdint>
#include <memory>
#include <string>

#include "base/threading/thread_checker.h"
#include "base/win/scoped_handle.h"
#include "proto/file_transfer.pb.h"

namespace common {

// Takes the packets of one file in order: the first announces the size, every packet must fit
// in what is left of it, and the last must complete it. A file that is not complete when the
// depacketizer is destroyed (a cancelled, refused or abandoned transfer) is deleted, so a
// truncated file is never left behind. Used on one thread, the thread of its owner.
class FileDepacketizer
{
public:
    // Deletes the file when the transfer did not complete.
    ~FileDepacketizer();

    // Mode of a new file before the umask, as any program's new file.
    static constexpr mode_t kNewFileMode = 0666;

    // The flags of the file's open: without |overwrite| an existing name (a link included) is
    // refused by the open itself (EEXIST).
    static int openFlags(bool overwrite);

    // Writes |file|, opened with openFlags() as |name| in |folder| (any descriptor of the
    // folder, kept to delete an unfinished file by its name there); it is emptied first. Null
    // when it is not a regular file or cannot be emptied.
    static std::unique_ptr<FileDepacketizer> create(base::win::ScopedHandle folder,
                                                    std::string name, base::win::ScopedHandle file);

    // True when the packet was taken; false (logged) for a packet out of order, one that runs
    // past the announced size, a last packet that leaves the file short, or a write failure.
    bool writeNextPacket(const proto::FilePacket& packet);

    // The device and inode of the file being written.
    const struct stat& identity() const { return identity_; }

private:
    FileDepacketizer(base::win::ScopedHandle folder, std::string name, base::win::ScopedHandle file,
                     const struct stat& identity);

    // Closes the stream; false when the system reports that the written data was lost.
    bool closeStream();

    const base::win::ScopedHandle folder_;
    const std::string name_;
    base::win::ScopedHandle file_stream_;
    // The file's device and inode, so that only the file this object made is ever deleted.
    const struct stat identity_;
    // The size the first packet announced; 0 before it and after the last packet.
    int64_t file_size_ = 0;
    int64_t left_size_ = 0;
    bool first_packet_seen_ = false;

    [[no_unique_address]] base::ThreadChecker thread_checker_;

    FileDepacketizer(const FileDepacketizer&) = delete;
    FileDepacketizer& operator=(const FileDepacketizer&) = delete;
};

} // namespace common

#endif // COMMON_FILE_DEPACKETIZER_H
