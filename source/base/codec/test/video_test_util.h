#ifndef BASE_CODEC_TEST_VIDEO_TEST_UTIL_H
#define BASE_CODEC_TEST_VIDEO_TEST_UTIL_H

#include "base/desktop/frame_simple.h"
#include "base/desktop/rect.h"
#include "base/desktop/test/screen_corpus.h"
#include "proto/desktop.pb.h"

#include <memory>
#include <vector>

namespace base::test {

// Picture |index| of |corpus| as an ARGB frame, as a capturer hands it to an encoder.
inline std::unique_ptr<Frame> corpusFrame(const ScreenCorpus& corpus, int index)
{
    auto frame = FrameSimple::create(corpus.size(), PixelFormat::ARGB());
    corpus.render(index, frame->frameData(), frame->stride());
    return frame;
}

// The rectangles that |packet| says changed; only for packets whose rectangles are valid.
inline std::vector<Rect> dirtyRects(const proto::VideoPacket& packet)
{
    std::vector<Rect> rects;
    for (const proto::Rect& r : packet.dirty_rect())
        rects.push_back(Rect::makeXYWH(r.x(), r.y(), r.width(), r.height()));
    return rects;
}

} // namespace base::test

#endif // BASE_CODEC_TEST_VIDEO_TEST_UTIL_H
