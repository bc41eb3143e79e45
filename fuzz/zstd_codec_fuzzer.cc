// The raw-pixel codec on odd picture sizes, changed regions and the viewer's pixel formats: each
// packet the encoder makes decodes, and for the host's own format the decoded rectangles hold
// exactly the captured pixels.

#include "base/codec/video_decoder_zstd.h"
#include "base/codec/video_encoder_zstd.h"
#include "base/desktop/frame_simple.h"
#include "base/desktop/pixel_format.h"
#include "fuzz_util.h"

#include <fuzzer/FuzzedDataProvider.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

namespace {

// Sides are drawn from 1 to this. The numbers of a changed rectangle go 20 further at both ends,
// -20 to 320, so that regions also reach over the picture's edge.
constexpr int kMaxSide = 300;
// An upper bound: the loop ends sooner once the input is used up.
constexpr int kMaxFrames = 4;

base::PixelFormat targetFormat(FuzzedDataProvider& input)
{
    switch (input.ConsumeIntegralInRange(0, 3))
    {
        case 0:
            return base::PixelFormat::ARGB();
        case 1:
            return base::PixelFormat::RGB565();
        case 2:
            // 8 bits: three bits of red and green, two of blue.
            return base::PixelFormat(8, 7, 7, 3, 5, 2, 0);
        default:
            // The depth is 8, 16 or 32 bits (8 shifted left by 0, 1 or 2), but maxima and shifts
            // are drawn without regard to it. A shift of 31 in an 8-bit pixel is possible, so the
            // result may be invalid; the caller asks isValid() after encoding.
            return base::PixelFormat(static_cast<uint8_t>(8u << input.ConsumeIntegralInRange(0, 2)),
                                     static_cast<uint16_t>(input.ConsumeIntegralInRange(0, 255)),
                                     static_cast<uint16_t>(input.ConsumeIntegralInRange(0, 255)),
                                     static_cast<uint16_t>(input.ConsumeIntegralInRange(0, 255)),
                                     static_cast<uint8_t>(input.ConsumeIntegralInRange(0, 31)),
                                     static_cast<uint8_t>(input.ConsumeIntegralInRange(0, 31)),
                                     static_cast<uint8_t>(input.ConsumeIntegralInRange(0, 31)));
    }
}

// Paints the whole picture from one input byte, which leaves the rest of the input for sizes and
// rectangles.
void fill(FuzzedDataProvider& input, base::Frame* frame)
{
    const int row_bytes = frame->size().width() * base::kBytesPerPixel;
    const uint8_t seed = input.ConsumeIntegral<uint8_t>();
    for (int y = 0; y < frame->size().height(); ++y)
    {
        // Rows are found by the stride, which may be larger than row_bytes; padding behind a row
        // stays untouched. The cast comes before the multiplication, so the offset is computed at
        // pointer width.
        uint8_t* row = frame->frameData() + static_cast<ptrdiff_t>(frame->stride()) * y;
        // The value wraps at 256. With seed 10, byte 4 of row 2 is 10 + 28 + 26 = 64; the steps of
        // 7 and 13 make a shifted row or column show up as a difference.
        for (int i = 0; i < row_bytes; ++i)
            row[i] = static_cast<uint8_t>(seed + i * 7 + y * 13);
    }
}

// The colour bytes of the pixels inside |packet|'s rectangles agree in both frames.
bool sameInDirtyRects(const proto::VideoPacket& packet, const base::Frame& a, const base::Frame& b)
{
    // Nothing here checks bounds: the rectangles must lie within both frames. A packet without
    // rectangles counts as equal.
    for (const proto::Rect& rect : packet.dirty_rect())
    {
        for (int y = rect.y(); y < rect.y() + rect.height(); ++y)
        {
            for (int x = rect.x(); x < rect.x() + rect.width(); ++x)
            {
                const uint8_t* pa = a.frameDataAtPos(base::Point(x, y));
                const uint8_t* pb = b.frameDataAtPos(base::Point(x, y));
                if (std::memcmp(pa, pb, 3) != 0)
                    return false;
            }
        }
    }
    return true;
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
    const base::PixelFormat format = targetFormat(input);
    // Encoder and decoder outlive the loop, so what they keep from one frame is in play for the
    // next.
    base::VideoEncoderZstd encoder(format, input.ConsumeIntegralInRange(1, 3));
    base::VideoDecoderZstd decoder;
    // Only here can the pixels be compared byte for byte. A format such as RGB565 keeps fewer bits
    // per colour, so its round trip loses detail and is checked for successful decoding alone.
    const bool exact = format == base::PixelFormat::ARGB();

    std::unique_ptr<base::FrameSimple> viewer;
    base::Size picture_size;
    for (int i = 0; i < kMaxFrames && input.remaining_bytes() > 0; ++i)
    {
        // The first frame must draw a size, as picture_size has none yet; later ones keep the last
        // size unless the input asks for a new one.
        if (i == 0 || input.ConsumeBool())
        {
            picture_size = base::Size(input.ConsumeIntegralInRange(1, kMaxSide),
                                      input.ConsumeIntegralInRange(1, kMaxSide));
        }
        auto frame = base::FrameSimple::create(picture_size, base::PixelFormat::ARGB());
        fuzz::expect(frame != nullptr);
        fill(input, frame.get());
        // Zero is allowed: a frame with no changed region must still give a packet that decodes.
        const int rects = input.ConsumeIntegralInRange(0, 6);
        for (int r = 0; r < rects; ++r)
        {
            frame->updatedRegion()->addRect(
                base::Rect(input.ConsumeIntegralInRange(-20, kMaxSide + 20),
                           input.ConsumeIntegralInRange(-20, kMaxSide + 20),
                           input.ConsumeIntegralInRange(-20, kMaxSide + 20),
                           input.ConsumeIntegralInRange(-20, kMaxSide + 20)));
        }

        proto::VideoPacket packet;
        // The encoder is called even with an invalid format, since it has to cope with one. The
        // format is fixed for the run, so the check below ends the run, not just this frame.
        encoder.encode(frame.get(), &packet);
        if (!format.isValid())
            return 0; // refused: nothing to decode

        // The viewer's frame is kept between packets and remade when a packet carries a format.
        // After a change of size the packet must therefore have one, or it would be decoded into a
        // frame of the old size.
        if (packet.has_format() || !viewer)
        {
            viewer = base::FrameSimple::create(picture_size, base::PixelFormat::ARGB());
            fuzz::expect(viewer != nullptr);
        }
        fuzz::expect(decoder.decode(packet, viewer.get()));
        if (exact)
            fuzz::expect(sameInDirtyRects(packet, *frame, *viewer));
    }
    return 0;
}
