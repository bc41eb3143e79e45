// The client's decoders on what a host sends: sequences of video packets (raw pixels with zstd,
// VP8, VP9) into the viewer's frame, and cursor shapes into the cursor cache. Nothing may write
// outside the frame or grow without bound, whatever the packets claim.

#include "base/codec/cursor_decoder.h"
#include "base/codec/video_decoder_vpx.h"
#include "base/codec/video_decoder_zstd.h"
#include "base/desktop/frame_simple.h"
#include "base/desktop/mouse_cursor.h"
#include "base/desktop/pixel_format.h"
#include "fuzz_util.h"

#include <fuzzer/FuzzedDataProvider.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

namespace {

// Frames larger than this are not made here: their size alone would slow the run down.
constexpr int kMaxSide = 1024;
constexpr int kMaxPackets = 4;

void decodeVideo(FuzzedDataProvider& input, std::unique_ptr<base::VideoDecoder> decoder)
{
    if (!decoder)
        return;

    std::unique_ptr<base::FrameSimple> frame;
    for (int i = 0; i < kMaxPackets && input.remaining_bytes() > 0; ++i)
    {
        const std::string bytes = input.ConsumeRandomLengthString();
        proto::VideoPacket packet;
        if (!packet.ParseFromString(bytes))
            continue;

        // The client makes its frame from the packet's format, as the viewer's session does.
        if (packet.has_format())
        {
            const proto::Rect& screen = packet.format().screen_rect();
            if (screen.width() > 0 && screen.height() > 0 && screen.width() <= kMaxSide &&
                screen.height() <= kMaxSide)
            {
                frame = base::FrameSimple::create(base::Size(screen.width(), screen.height()),
                                                  base::PixelFormat::ARGB());
            }
        }
        if (frame)
            decoder->decode(packet, frame.get());
    }
}

void decodeCursors(FuzzedDataProvider& input)
{
    base::CursorDecoder decoder;
    for (int i = 0; i < kMaxPackets && input.remaining_bytes() > 0; ++i)
    {
        proto::CursorShape shape;
        if (!shape.ParseFromString(input.ConsumeRandomLengthString()))
            continue;
        base::local_shared_ptr<base::MouseCursor> cursor = decoder.decode(shape);
        if (cursor)
            fuzz::expect(cursor->width() > 0 && cursor->height() > 0);
    }
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    fuzz::quietLogging();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    FuzzedDataProvider input(data, size);
    switch (input.ConsumeIntegralInRange(0, 3))
    {
        case 0:
            decodeVideo(input, std::make_unique<base::VideoDecoderZstd>());
            break;
        case 1:
            decodeVideo(input, base::VideoDecoderVPX::create(proto::VIDEO_ENCODING_VP8, 1));
            break;
        case 2:
            decodeVideo(input, base::VideoDecoderVPX::create(proto::VIDEO_ENCODING_VP9, 1));
            break;
        default:
            decodeCursors(input);
            break;
    }
    return 0;
}
