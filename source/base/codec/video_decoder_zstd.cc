#include "base/codec/video_decoder_zstd.h"

#include "base/codec/desktop_util.h"
#include "base/codec/pixel_translator.h"
#include "base/codec/video_decoder_util.h"
#include "base/desktop/frame_aligned.h"
#include "base/logging.h"

#include <zstd.h>
#include <zstd_errors.h>

namespace base {

namespace {

// The viewer's frames: 32 bits per pixel, blue, green and red bytes in memory order.
constexpr PixelFormat kTargetFormat = PixelFormat::ARGB();

} // namespace

void VideoDecoderZstd::DStreamDeleter::operator()(ZSTD_DStream* stream) const
{
    ZSTD_freeDStream(stream);
}

VideoDecoderZstd::VideoDecoderZstd() : stream_(ZSTD_createDStream()) {}

VideoDecoderZstd::~VideoDecoderZstd() = default;

void VideoDecoderZstd::applyFormat(const proto::VideoPacketFormat& format)
{
    const Size size(format.screen_rect().width(), format.screen_rect().height());

    // The old picture goes first, so that two large pictures never live at once.
    source_frame_.reset();
    translator_.reset();

    // The size comes from the host: a refused size or one that finds no memory drops the
    // packets until the next format, it never ends the process.
    source_frame_ = FrameAligned::tryCreate(size, pixelFormatFrom(format.pixel_format()));
    if (source_frame_)
        translator_ = PixelTranslator::create(source_frame_->format(), kTargetFormat);
}

bool VideoDecoderZstd::decode(const proto::VideoPacket& packet, Frame* target_frame)
{
    if (packet.has_format())
        applyFormat(packet.format());

    if (!source_frame_ || !translator_)
    {
        LOG(WARNING) << "A packet with image information was not received";
        return false;
    }

    if (target_frame->format().bytesPerPixel() != kTargetFormat.bytesPerPixel())
    {
        LOG(ERROR) << "Unsupported target frame format: " << target_frame->format();
        return false;
    }

    const size_t init_result = ZSTD_initDStream(stream_.get());
    if (ZSTD_isError(init_result))
    {
        LOG(WARNING) << "ZSTD_initDStream failed: " << ZSTD_getErrorName(init_result);
        return false;
    }

    if (packet.dirty_rect_size() == 0)
        return true;

    const Size& source_size = source_frame_->size();
    const size_t source_bytes_per_pixel = source_frame_->format().bytesPerPixel();

    // Every rectangle is checked before any pixel is written, and the bytes that they take
    // together are counted: they must fit the source picture's memory, which holds them packed.
    // The target is checked as well: it is the caller's frame of the same size, but a rectangle
    // must never reach outside either picture.
    size_t total_bytes = 0;
    for (const proto::Rect& rect : packet.dirty_rect())
    {
        if (!isRectInside(rect, source_size) || !isRectInside(rect, target_frame->size()))
        {
            LOG(WARNING) << "The rectangle is outside the screen area";
            return false;
        }
        total_bytes += static_cast<size_t>(rect.width()) * static_cast<size_t>(rect.height()) *
                       source_bytes_per_pixel;
    }
    // Rectangles of one packet do not overlap, so together they never exceed the picture.
    const size_t capacity =
        static_cast<size_t>(source_frame_->stride()) * static_cast<size_t>(source_size.height());
    if (total_bytes > capacity)
    {
        LOG(WARNING) << "The rectangles cover more than the screen area";
        return false;
    }

    // The rows of every rectangle follow each other in the stream: one window takes them all,
    // packed, and the library decodes the stream straight into it when the stream's size is
    // that of the window (as the host sends it), not through its own buffer row by row.
    uint8_t* const packed = source_frame_->frameData();
    ZSTD_inBuffer input = {packet.data().data(), packet.data().size(), 0};
    ZSTD_outBuffer output = {packed, total_bytes, 0};
    while (output.pos < output.size)
    {
        const size_t input_before = input.pos;
        const size_t output_before = output.pos;
        const size_t result = ZSTD_decompressStream(stream_.get(), &output, &input);
        if (ZSTD_isError(result))
        {
            LOG(WARNING) << "ZSTD_decompressStream failed: " << ZSTD_getErrorName(result);
            return false;
        }
        // With room in the window, a call that moves nothing means the data ended early. The
        // library does not always say so itself (not while it waits for the rest of a frame
        // header).
        if (input.pos == input_before && output.pos == output_before)
        {
            LOG(WARNING) << "ZSTD_decompressStream failed: "
                         << ZSTD_getErrorString(ZSTD_error_noForwardProgress_inputEmpty);
            return false;
        }
    }

    const uint8_t* source = packed;
    for (const proto::Rect& rect : packet.dirty_rect())
    {
        const int row_bytes = rect.width() * static_cast<int>(source_bytes_per_pixel);
        translator_->translate(source, row_bytes,
                               target_frame->frameDataAtPos(Point(rect.x(), rect.y())),
                               target_frame->stride(), rect.width(), rect.height());
        source += static_cast<size_t>(row_bytes) * static_cast<size_t>(rect.height());
    }

    return true;
}

} // namespace base
