#ifndef BASE_STEADY_TIME_H
#define BASE_STEADY_TIME_H

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <string>

namespace base {

// Microseconds of the steady clock since its epoch, never 0 on a running system. The steady clock
// is the monotonic clock that every process of the machine shares (its epoch is the boot), so
// times that two processes of one machine took compare; times of two machines never do.
inline int64_t steadyMicroseconds(std::chrono::steady_clock::time_point time)
{
    return std::chrono::duration_cast<std::chrono::microseconds>(time.time_since_epoch()).count();
}

inline int64_t steadyMicroseconds()
{
    return steadyMicroseconds(std::chrono::steady_clock::now());
}

// The milliseconds from |from| to |to| (both steadyMicroseconds() values) with two decimals
// ("12.34"), for log lines; "-" when either is 0, not known, or when the difference does not fit
// in 64 bits: times that came from another machine may be anything.
inline std::string durationText(int64_t from, int64_t to)
{
    int64_t difference = 0;
    if (from == 0 || to == 0 || __builtin_sub_overflow(to, from, &difference))
        return "-";
    char text[32];
    std::snprintf(text, sizeof(text), "%.2f", static_cast<double>(difference) / 1000.0);
    return text;
}

} // namespace base

#endif // BASE_STEADY_TIME_H
