#ifndef HOST_SERVICE_TEST_SERVICE_TEST_UTIL_H
#define HOST_SERVICE_TEST_SERVICE_TEST_UTIL_H

#include "base/uuid.h"

#include <signal.h>
#include <sys/types.h>

#include <string>

namespace host::test {

// A fresh random connection id in its byte form, as the relay's offers carry it.
inline std::string newConnectionId()
{
    return base::Uuid::fromString(base::Uuid::generate().toString());
}

// Whether the process |pid| still exists (a zombie counts until it is reaped).
inline bool processRuns(pid_t pid)
{
    return ::kill(pid, 0) == 0;
}

} // namespace host::test

#endif // HOST_SERVICE_TEST_SERVICE_TEST_UTIL_H
