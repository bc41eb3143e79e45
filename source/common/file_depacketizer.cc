/*
 * Checks an upload's packets against the announced size and writes their data one after another.
 * create() empties the opened file and records its identity; writeNextPacket() then takes the
 * packets in order, with left_size_ carrying the position between calls. The last packet closes
 * the stream, and an open stream in the destructor means an unfinished file, which is deleted.
 */
#include "common/file_depacketizer.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <limits>

#include "base/files/descriptor_io.h"
#include "base/logging.h"
#include "common/path_walk.h"

namespace common {

FileDepacketizer::FileDepacketizer(base::win::ScopedHandle folder, std::string name,
                                   base::win::ScopedHandle file, const struct stat& identity)
    : folder_(std::move(folder)),
      name_(std::move(name)),
      file_stream_(std::move(file)),
      identity_(identity)
{}

FileDepacketizer::~FileDepacketizer()
{
    DCHECK_CALLED_ON_VALID_THREAD(thread_checker_);
    // closeStream() has run: the file is either complete or already dealt with there.
    if (!file_stream_.isValid())
        return;

    file_stream_.reset();
    // Someone may have put another file under the name meanwhile: only ours is deleted.
    unlinkIfSame(folder_, name_, identity_);
}

// static
int FileDepacketizer::openFlags(bool overwrite)
{
    // O_NONBLOCK keeps a FIFO at the name from holding the thread; it is refused by create.
    return O_WRONLY | O_CREAT | O_CLOEXEC | O_NONBLOCK | (overwrite ? 0 : O_EXCL);
}

// static
std::unique_ptr<FileDepacketizer> FileDepacketizer::create(base::win::ScopedHandle folder,
                                                           std::string name,
                                                           base::win::ScopedHandle file)
{
    struct stat status;
    if (::fstat(file, &status) != 0 || !S_ISREG(status.st_mode))
        return nullptr;
    // openFlags() does not truncate, so an existing file loses its content only here, once it is
    // known to be regular.
    if (::ftruncate(file, 0) != 0)
        return nullptr;

    return std::unique_ptr<FileDepacketizer>(
        new FileDepacketizer(std::move(folder), std::move(name), std::move(file), status));
}

bool FileDepacketizer::writeNextPacket(const proto::FilePacket& packet)
{
    DCHECK_CALLED_ON_VALID_THREAD(thread_checker_);
    const uint32_t flags = packet.flags();
    const bool first = flags & proto::FilePacket::FIRST_PACKET;
    const bool last = flags & proto::FilePacket::LAST_PACKET;
    const std::string& data = packet.data();
    const int64_t size = static_cast<int64_t>(data.size());

    if (!file_stream_.isValid())
    {
        LOG(WARNING) << "Packet after the last packet";
        return false;
    }

    // A last packet alone and empty cancels the transfer; the destructor deletes the file.
    if (last && !first && size == 0)
        return true;

    // Only a last packet may be empty, so an empty file is one packet with both the first and the
    // last flag.
    if (size == 0 && !last)
    {
        LOG(WARNING) << "Wrong packet size";
        return false;
    }

    if (first)
    {
        if (first_packet_seen_)
        {
            LOG(WARNING) << "Second first packet";
            return false;
        }
        // The sizes are kept signed; a larger value would turn negative in the cast.
        if (packet.file_size() > static_cast<uint64_t>(std::numeric_limits<int64_t>::max()))
        {
            LOG(WARNING) << "Wrong file size: " << packet.file_size();
            return false;
        }
        first_packet_seen_ = true;
        file_size_ = static_cast<int64_t>(packet.file_size());
        left_size_ = file_size_;
    }
    else if (!first_packet_seen_)
    {
        LOG(WARNING) << "Packet before the first packet";
        return false;
    }

    // Checked before writing: with 4 bytes announced and 2 taken, a packet of 3 is refused and
    // nothing of it reaches the file.
    if (size > left_size_)
    {
        LOG(WARNING) << "Packet runs past the file size: " << size << " bytes, " << left_size_
                     << " left";
        return false;
    }

    // The offset is what has been taken so far: 4 announced and 2 left give offset 2.
    if (size > 0 &&
        !base::writeDescriptorAt(file_stream_, data.data(), data.size(), file_size_ - left_size_))
    {
        PLOG(WARNING) << "Unable to write file";
        return false;
    }

    left_size_ -= size;

    if (last)
    {
        if (left_size_ != 0)
        {
            LOG(WARNING) << "Last packet leaves the file short: " << left_size_ << " bytes missing";
            return false;
        }
        file_size_ = 0;
        if (!closeStream())
        {
            PLOG(WARNING) << "Unable to write file";
            return false;
        }
    }

    return true;
}

bool FileDepacketizer::closeStream()
{
    // Released first, so the handle does not close the same descriptor number again. The
    // destructor then sees no stream, which is why a failed close deletes the file here.
    const int fd = file_stream_.release();
    if (::close(fd) == 0)
        return true;
    // The data may be lost: the file is deleted as an unfinished one.
    const int error = errno;
    unlinkIfSame(folder_, name_, identity_);
    // The caller logs errno, which the deletion may have overwritten.
    errno = error;
    return false;
}

} // namespace common
