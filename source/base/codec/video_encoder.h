#ifndef BASE_CODEC_VIDEO_ENCODER_H
#define BASE_CODEC_VIDEO_ENCODER_H

#include "base/desktop/size.h"
#include "base/threading/thread_checker.h"
#include "proto/desktop.pb.h"

namespace base {

class Frame;
class SharedFrameEncodings;

// Turns captured frames into video packets. The caller clears the packet before each call and
// sends it afterwards. A packet that comes back with a format starts a new picture size.
class VideoEncoder
{
public:
    virtual ~VideoEncoder() = default;

    // |frame| is in the host's capture format (32-bit ARGB).
    virtual void encode(const Frame* frame, proto::VideoPacket* packet) = 0;

    // As encode(), for one of the viewers that get the same frame in turn: takes from |shared|
    // what an encoder of the same kind and settings made of the same pixels and region for a
    // viewer before, and leaves there what it makes for those after; the packet is the one
    // encode() makes. An encoder whose packets depend on its own past frames (VPX) only encodes.
    virtual void encodeShared(const Frame* frame, SharedFrameEncodings* /* shared */,
                              proto::VideoPacket* packet)
    {
        encode(frame, packet);
    }

    proto::VideoEncoding encoding() const { return encoding_; }

    VideoEncoder(const VideoEncoder&) = delete;
    VideoEncoder& operator=(const VideoEncoder&) = delete;

protected:
    // An encoder may be made on one thread and used on another; it keeps to the thread of its
    // first encode().
    explicit VideoEncoder(proto::VideoEncoding encoding) : encoding_(encoding)
    {
        thread_checker_.detachFromThread();
    }

    // Sets the packet's encoding and, when the frame size differs from the last one, gives the
    // packet a format with the new picture size.
    void fillPacketInfo(const Frame* frame, proto::VideoPacket* packet);

    [[no_unique_address]] ThreadChecker thread_checker_;

private:
    const proto::VideoEncoding encoding_;
    Size last_size_;
};

} // namespace base

#endif // BASE_CODEC_VIDEO_ENCODER_H
