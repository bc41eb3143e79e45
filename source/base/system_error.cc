/*
 * Keeps one error code per thread, initially 0, beside errno; it can be set alone, copied from
 * errno, or set together with it.
 */
#include "base/system_error.h"

#include <cerrno>

namespace base {

namespace {

thread_local uint32_t t_last_error = 0;

} // namespace

uint32_t lastError()
{
    return t_last_error;
}

void setLastError(uint32_t error)
{
    t_last_error = error;
}

uint32_t setLastErrorFromErrno()
{
    t_last_error = static_cast<uint32_t>(errno);
    return t_last_error;
}

void setSystemError(uint32_t error)
{
    errno = static_cast<int>(error);
    t_last_error = error;
}

} // namespace base
