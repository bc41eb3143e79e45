#ifndef BASE_CODEC_VIDEO_DECODER_UTIL_H
#define BASE_CODEC_VIDEO_DECODER_UTIL_H

#include "base/desktop/size.h"
#include "proto/desktop.pb.h"

namespace base {

// True when |rect| from the host lies inside a picture of |size|: no negative position or
// extent, and its far edges at most at the picture's edges, computed without overflow.
inline bool isRectInside(const proto::Rect& rect, const Size& size)
{
    if (rect.x() < 0 || rect.y() < 0 || rect.width() < 0 || rect.height() < 0)
        return false;
    return static_cast<int64_t>(rect.x()) + rect.width() <= size.width() &&
           static_cast<int64_t>(rect.y()) + rect.height() <= size.height();
}

} // namespace base

#endif // BASE_CODEC_VIDEO_DECODER_UTIL_H
