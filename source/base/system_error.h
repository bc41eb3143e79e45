#ifndef BASE_SYSTEM_ERROR_H
#define BASE_SYSTEM_ERROR_H

#include <cstdint>
#include <string>

// The calling thread's last-error value, the stand-in for the system's
// per-thread "last error". It holds errno values only: after a failed system
// call the platform layer copies errno into it, and a failure the layer
// detects itself (a stale window handle, a full queue) is reported with
// setSystemError(), which sets errno and the last error alike, the way a
// failed system call leaves errno. So PLOG, which reads errno, and a caller
// of lastError() see the same code. The two are separate values otherwise,
// so either can be saved and restored on its own.

namespace base {

uint32_t lastError();
void setLastError(uint32_t error);

// Sets the last error from the current errno and answers it.
uint32_t setLastErrorFromErrno();

// Reports a failure of the platform layer: errno and the last error both
// become |error| (an errno value).
void setSystemError(uint32_t error);

// setSystemError(|error|) (an errno value), then false: `return failWithSystemError(EINVAL);` in
// a function that answers false on failure.
inline bool failWithSystemError(int error)
{
    setSystemError(static_cast<uint32_t>(error));
    return false;
}

} // namespace base

#endif // BASE_SYSTEM_ERROR_H
