#ifndef BASE_CODEC_SCALE_REDUCER_H
#define BASE_CODEC_SCALE_REDUCER_H

#include "base/desktop/size.h"
#include "base/threading/thread_checker.h"

#include <cstdint>
#include <memory>

namespace base {

class Frame;

// Shrinks (or enlarges) each captured frame by the scale factor a viewer asked for, in percent,
// and carries the changed rectangles over into the scaled picture. After the first frame of a
// size and factor only the changed rectangles are scaled again.
class ScaleReducer
{
public:
    static constexpr int32_t kMinScaleFactor = 1;
    static constexpr int32_t kMaxScaleFactor = 100;

    ScaleReducer();
    ~ScaleReducer();

    // True for the factors a viewer may ask for: 1 to 100 percent.
    static bool isValidScaleFactor(int64_t scale_factor)
    {
        return scale_factor >= kMinScaleFactor && scale_factor <= kMaxScaleFactor;
    }

    // Returns |source_frame| itself when no scaling is needed, else the scaled frame (owned by
    // the reducer, valid until the next call), or null when the factor is not valid or the
    // scaled frame cannot be made. May add to the updated region of |source_frame|.
    const Frame* scaleFrame(Frame* source_frame, int32_t scale_factor);

    ScaleReducer(const ScaleReducer&) = delete;
    ScaleReducer& operator=(const ScaleReducer&) = delete;

private:
    std::unique_ptr<Frame> scaled_frame_;
    Size source_size_;
    Size target_size_;
    int32_t scale_factor_ = 100;

    [[no_unique_address]] ThreadChecker thread_checker_;
};

} // namespace base

#endif // BASE_CODEC_SCALE_REDUCER_H
