// Cuts a file into the packets of a download: the sending side of a file transfer.

#ifndef COMMON_FILE_PACKETIZER_H
#define COMMON_FILE_PACKETIZER_H

#include <cstdint>
#include <memory>

#include "base/threading/thread_checker.h"
#include "base/win/scoped_handle.h"
#include "proto/file_transfer.pb.h"

namespace common {

// Bytes of file data in every packet but the last.
inline constexpr int64_t kFilePacketSize = 524288;

// Reads one open file packet by packet. Used on one thread, the thread of its owner.
class FilePacketizer
{
public:
    ~FilePacketizer();

    // Reads |file|, opened for reading (O_NONBLOCK is cleared); null when it is not a regular
    // file.
    static std::unique_ptr<FilePacketizer> create(base::win::ScopedHandle file);

    // The next packet, or a last packet without data when |request| cancels; null (logged) when
    // the file cannot be read, the packetizer's position then unchanged.
    std::unique_ptr<proto::FilePacket> readNextPacket(const proto::FilePacketRequest& request);

private:
    FilePacketizer(base::win::ScopedHandle file, int64_t file_size);

    base::win::ScopedHandle file_stream_;
    // 0 once the last packet has been read.
    int64_t file_size_ = 0;
    int64_t left_size_ = 0;

    [[no_unique_address]] base::ThreadChecker thread_checker_;

    FilePacketizer(const FilePacketizer&) = delete;
    FilePacketizer& operator=(const FilePacketizer&) = delete;
};

} // namespace common

#endif // COMMON_FILE_PACKETIZER_H
