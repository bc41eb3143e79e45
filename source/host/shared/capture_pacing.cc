#include "host/shared/capture_pacing.h"

#include <algorithm>

namespace host {

std::chrono::milliseconds nextCaptureDelay(std::chrono::milliseconds interval,
                                           std::chrono::milliseconds elapsed)
{
    using std::chrono::milliseconds;

    if (interval <= milliseconds::zero())
        return milliseconds::zero();
    const milliseconds passed = std::clamp(elapsed, milliseconds::zero(), interval);
    return interval - passed;
}

} // namespace host
