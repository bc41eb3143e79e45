/*
 * Turns single write, pread and pwrite calls, which may transfer part of the data, into
 * all-or-nothing answers through one shared loop.
 */
#include "base/files/descriptor_io.h"

#include <sys/types.h>
#include <unistd.h>

#include <cerrno>

namespace base {

namespace {

// Calls |step| with the bytes done so far until |size| are done; a step answers what it did.
template <typename Step>
bool whole(size_t size, Step step)
{
    size_t done = 0;
    while (done < size)
    {
        const ssize_t count = step(done);
        if (count < 0 && errno == EINTR)
            continue;
        // Zero must end the loop too, since repeating a call that makes no progress could go on
        // for ever.
        if (count <= 0)
            return false;
        done += static_cast<size_t>(count);
    }
    return true;
}

} // namespace

bool writeDescriptor(int fd, std::string_view data)
{
    return whole(data.size(),
                 [&](size_t done) { return ::write(fd, data.data() + done, data.size() - done); });
}

bool readDescriptorAt(int fd, char* buffer, size_t size, int64_t offset)
{
    // Buffer and file offset advance together by the bytes done, and pread leaves the descriptor's
    // own position alone.
    return whole(size, [&](size_t done) {
        return ::pread(fd, buffer + done, size - done, static_cast<off_t>(offset + done));
    });
}

bool writeDescriptorAt(int fd, const char* buffer, size_t size, int64_t offset)
{
    return whole(size, [&](size_t done) {
        return ::pwrite(fd, buffer + done, size - done, static_cast<off_t>(offset + done));
    });
}

} // namespace base
