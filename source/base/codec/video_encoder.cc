/*
 * Labels a packet with its encoding and, on a new picture size, a format.
 */
#include "base/codec/video_encoder.h"

#include "base/desktop/frame.h"

namespace base {

void VideoEncoder::fillPacketInfo(const Frame* frame, proto::VideoPacket* packet)
{
    packet->set_encoding(encoding_);

    // Without a format, VideoEncoderVPX::encode() keeps its codec and picture.
    if (frame->size() == last_size_)
        return;

    last_size_ = frame->size();

    proto::Rect* screen_rect = packet->mutable_format()->mutable_screen_rect();
    screen_rect->set_width(last_size_.width());
    screen_rect->set_height(last_size_.height());
}

} // namespace base
