// The pacing of screen captures between the host service and its desktop
// agent.

#ifndef HOST_CAPTURE_PACING_H
#define HOST_CAPTURE_PACING_H

#include <chrono>

namespace host {

// The interval the service asks for after every captured screen: at most 25
// captures per second.
inline constexpr std::chrono::milliseconds kScreenCaptureInterval{40};

// How long to wait before the next capture when captures are to start
// |interval| apart and the previous one started |elapsed| ago: the rest of the
// interval, or nothing when it has passed. An interval of 0 captures at once;
// a negative |elapsed| (a clock that went back) counts as 0.
std::chrono::milliseconds nextCaptureDelay(std::chrono::milliseconds interval,
                                           std::chrono::milliseconds elapsed);

} // namespace host

#endif // HOST_CAPTURE_PACING_H
