/*
 * Hands out an open file in packets, one for each readNextPacket() call. The size is taken once in
 * create(), so bytes appended later are not sent. The read offset is file_size_ - left_size_, and
 * after the last packet the file is closed, so a further request for data returns null.
 */
#include "common/file_packetizer.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "base/files/descriptor_io.h"
#include "base/logging.h"

namespace common {

FilePacketizer::FilePacketizer(base::win::ScopedHandle file, int64_t file_size)
    : file_stream_(std::move(file)), file_size_(file_size), left_size_(file_size)
{}

FilePacketizer::~FilePacketizer() = default;

// static
std::unique_ptr<FilePacketizer> FilePacketizer::create(base::win::ScopedHandle file)
{
    struct stat status;
    if (::fstat(file, &status) != 0 || !S_ISREG(status.st_mode))
        return nullptr;

    const int flags = ::fcntl(file, F_GETFL);
    if (flags < 0 || ::fcntl(file, F_SETFL, flags & ~O_NONBLOCK) != 0)
        return nullptr;

    return std::unique_ptr<FilePacketizer>(
        new FilePacketizer(std::move(file), static_cast<int64_t>(status.st_size)));
}

std::unique_ptr<proto::FilePacket> FilePacketizer::readNextPacket(
    const proto::FilePacketRequest& request)
{
    DCHECK_CALLED_ON_VALID_THREAD(thread_checker_);
    auto packet = std::make_unique<proto::FilePacket>();

    if (request.flags() & proto::FilePacketRequest::CANCEL)
    {
        // The file stays open until the owner drops the packetizer on seeing the last packet.
        packet->set_flags(proto::FilePacket::LAST_PACKET);
        return packet;
    }

    // A file of 524289 bytes gives packets of 524288 and 1; an empty file gives one packet of 0
    // bytes.
    const int64_t size = std::min(left_size_, kFilePacketSize);
    std::string* data = packet->mutable_data();
    data->resize(static_cast<size_t>(size));

    if (!file_stream_.isValid() ||
        !base::readDescriptorAt(file_stream_, data->data(), data->size(), file_size_ - left_size_))
    {
        LOG(WARNING) << "Unable to read file";
        return nullptr;
    }

    uint32_t flags = proto::FilePacket::NO_FLAGS;
    // Nothing has been taken yet, so this is the first packet, the only one to carry the file
    // size.
    if (file_size_ == left_size_)
    {
        flags |= proto::FilePacket::FIRST_PACKET;
        packet->set_file_size(static_cast<uint64_t>(file_size_));
    }

    const int64_t left_before = left_size_;
    left_size_ -= size;

    // The packet took all that was left. For an empty file 0 equals 0, so its single packet is
    // both first and last.
    if (size == left_before)
    {
        file_size_ = 0;
        file_stream_.reset();
        flags |= proto::FilePacket::LAST_PACKET;
    }

    packet->set_flags(flags);
    return packet;
}

} // namespace common
