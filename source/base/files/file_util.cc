#include "base/files/file_util.h"

#include <unistd.h>

#include <cerrno>

#include "base/system_error.h"

namespace base {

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

} // namespace base
