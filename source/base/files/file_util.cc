#include "base/files/file_util.h"

#include "base/logging.h"
#include "base/system_error.h"
#include "base/win/scoped_handle.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <limits>

namespace base {

bool readFile(const std::filesystem::path& path, std::string* out, uint64_t offset, uint32_t size)
{
    if (out)
        out->clear();
    if (path.empty() || !out || !size)
    {
        LOG(ERROR) << "ReadFile Invalid Arguments.";
        return false;
    }

    // Readers never stop others from reading or writing the file.
    win::ScopedHandle file(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!file.isValid())
    {
        setLastErrorFromErrno();
        return false;
    }

    // An offset the file position cannot hold is refused as the position move would be.
    if (offset > static_cast<uint64_t>(std::numeric_limits<off_t>::max()))
    {
        setSystemError(EINVAL);
        return false;
    }

    // Size the buffer by what the file holds, not by what was asked for: the size comes from
    // the remote side, and a regular file cannot give more than its remaining bytes.
    size_t wanted = size;
    struct stat info;
    if (::fstat(file.get(), &info) == 0 && S_ISREG(info.st_mode))
    {
        const uint64_t length = static_cast<uint64_t>(info.st_size);
        const uint64_t remaining = offset < length ? length - offset : 0;
        wanted = static_cast<size_t>(std::min<uint64_t>(wanted, remaining));
    }

    out->resize(wanted);
    size_t done = 0;
    while (done < wanted)
    {
        const ssize_t result = ::pread(file.get(), out->data() + done, wanted - done,
                                       static_cast<off_t>(offset + done));
        if (result < 0)
        {
            if (errno == EINTR)
                continue;
            setLastErrorFromErrno();
            out->clear();
            return false;
        }
        if (result == 0)
            break;
        done += static_cast<size_t>(result);
    }
    out->resize(done);
    return true;
}

void readFileChunk(win::HANDLE file, size_t size, std::string* out, bool* ok)
{
    out->resize(size);
    ssize_t got;
    do
    {
        got = ::read(file, out->data(), size);
    } while (got < 0 && errno == EINTR);

    if (got < 0)
    {
        setLastErrorFromErrno();
        out->clear();
        *ok = false;
        return;
    }
    out->resize(static_cast<size_t>(got));
}

bool readDescriptor(int fd, std::string* out, size_t max_size)
{
    char buffer[8192];
    for (;;)
    {
        const ssize_t count = ::read(fd, buffer, sizeof(buffer));
        if (count < 0 && errno == EINTR)
            continue;
        if (count < 0)
            return false;
        if (count == 0)
            return true;
        out->append(buffer, static_cast<size_t>(count));
        if (out->size() > max_size)
            return true;
    }
}

} // namespace base
