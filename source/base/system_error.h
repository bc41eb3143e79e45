#ifndef BASE_SYSTEM_ERROR_H
#define BASE_SYSTEM_ERROR_H

#include <cstdint>
#include <string>

// The calling thread's last-error value, the stand-in for the system's
// per-thread "last error". The platform layer sets it from errno after a
// failed call; it is independent of errno, so either can be saved and
// restored on its own.

namespace base {

uint32_t lastError();
void setLastError(uint32_t error);

// Sets the last error from the current errno and answers it.
uint32_t setLastErrorFromErrno();

} // namespace base

#endif  // BASE_SYSTEM_ERROR_H
