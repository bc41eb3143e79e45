// What the fuzz targets share.

#ifndef FUZZ_FUZZ_UTIL_H
#define FUZZ_FUZZ_UTIL_H

#include "base/logging.h"

#include <cstdlib>

namespace fuzz {

// Most inputs are refused, and every refusal logs; a fuzz run writes no log at all. A failed
// CHECK still aborts, which the fuzzer reports as a crash.
inline void quietLogging()
{
    base::LoggingSettings settings;
    settings.destination = base::LOG_DEST_NONE;
    settings.min_log_level = base::LOG_FATAL;
    base::initLogging(settings);
}

// Stops the run on a broken promise of the code under test: the fuzzer keeps the input.
inline void expect(bool condition)
{
    if (!condition)
        std::abort();
}

} // namespace fuzz

#endif // FUZZ_FUZZ_UTIL_H
