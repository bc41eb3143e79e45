#ifndef BASE_CODEC_VIDEO_DECODER_H
#define BASE_CODEC_VIDEO_DECODER_H

#include "proto/desktop.pb.h"

namespace base {

class Frame;

// Turns video packets from the host into pixels of the viewer's frame. A decoder writes exactly
// the packet's dirty rectangles and leaves every other pixel as it was.
class VideoDecoder
{
public:
    virtual ~VideoDecoder() = default;

    // True when every dirty rectangle of |packet| was written into |frame| (32 bits per pixel).
    // A false result may come after some rectangles were written; those pixels stay. Only pixel
    // bytes change, never the frame's size, format or region.
    virtual bool decode(const proto::VideoPacket& packet, Frame* frame) = 0;

    VideoDecoder(const VideoDecoder&) = delete;
    VideoDecoder& operator=(const VideoDecoder&) = delete;

protected:
    VideoDecoder() = default;
};

} // namespace base

#endif // BASE_CODEC_VIDEO_DECODER_H
