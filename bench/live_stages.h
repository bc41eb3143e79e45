// Where the time of a picture shown in the live session went, stage by stage, from the times its
// frame carries.

#ifndef BENCH_LIVE_STAGES_H
#define BENCH_LIVE_STAGES_H

#include "apps/test/live_session.h"

#include <chrono>
#include <cstdint>
#include <iterator>
#include <vector>

namespace bench::live {

// The stages of a shown picture's way, in the order it takes them.
constexpr const char* kStageNames[] = {"draw->capture", "capture->encode", "encode->queue",
                                       "queue->send",   "send->receive",   "receive->decode",
                                       "decode->shown"};
constexpr size_t kStageCount = std::size(kStageNames);

// The stages of the picture that |frame| shows, drawn at |drawn|, in milliseconds; empty when
// the frame's times are not all known. The host's times and the client's compare here only
// because both programs run on this machine, whose steady clock every process shares.
inline std::vector<double> stagesOf(const apps::test::LiveSession::Frame& frame,
                                    std::chrono::steady_clock::time_point drawn)
{
    const proto::FrameTimes& host = frame.times.host_times();
    const int64_t times[] = {
        std::chrono::duration_cast<std::chrono::microseconds>(drawn.time_since_epoch()).count(),
        host.captured(),
        host.encoded(),
        host.queued(),
        host.sent(),
        frame.times.received(),
        frame.times.decoded(),
        frame.shown};
    static_assert(std::size(times) == kStageCount + 1);
    std::vector<double> stages;
    for (size_t i = 0; i < kStageCount; ++i)
    {
        if (times[i] == 0 || times[i + 1] == 0)
            return {};
        stages.push_back(static_cast<double>(times[i + 1] - times[i]) / 1000.0);
    }
    return stages;
}

} // namespace bench::live

#endif // BENCH_LIVE_STAGES_H
