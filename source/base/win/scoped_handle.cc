#include "base/win/scoped_handle.h"

#include <unistd.h>

#include <utility>

namespace base::win {

namespace {

void closeHandle(HANDLE handle)
{
    // The descriptor is gone after close() even when it reports EINTR, so the result is ignored.
    if (handle >= 0)
        ::close(handle);
}

} // namespace

ScopedHandle::~ScopedHandle()
{
    closeHandle(handle_);
}

ScopedHandle::ScopedHandle(ScopedHandle&& other) noexcept
    : handle_(std::exchange(other.handle_, kInvalidHandle))
{}

ScopedHandle& ScopedHandle::operator=(ScopedHandle&& other) noexcept
{
    if (this != &other)
        reset(std::exchange(other.handle_, kInvalidHandle));
    return *this;
}

void ScopedHandle::reset(HANDLE handle)
{
    if (handle == handle_)
        return;
    closeHandle(std::exchange(handle_, handle));
}

HANDLE ScopedHandle::release()
{
    return std::exchange(handle_, kInvalidHandle);
}

HANDLE* ScopedHandle::receive()
{
    reset();
    return &handle_;
}

} // namespace base::win
