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
    const size_t source_stride = static_cast<size_t>(source_frame_->stride());

    ZSTD_inBuffer input = {packet.data().data(), packet.data().size(), 0};

    for (const proto::Rect& rect : packet.dirty_rect())
    {
        // The target is checked as well: it is the caller's frame of the same size, but a
        // rectangle must never reach outside either picture.
        if (!isRectInside(rect, source_size) || !isRectInside(rect, target_frame->size()))
        {
            LOG(WARNING) << "The rectangle is outside the screen area";
            return false;
        }

        const size_t row_size = static_cast<size_t>(rect.width()) * source_bytes_per_pixel;
        uint8_t* row = source_frame_->frameData() + static_cast<size_t>(rect.y()) * source_stride +
                       static_cast<size_t>(rect.x()) * source_bytes_per_pixel;

        // Rows that span the whole picture lie back to back and take one window; a whole
        // picture in one window lets the library decode it straight into place.
        size_t window_size = row_size;
        int32_t windows = rect.height();
        if (row_size == source_stride)
        {
            window_size = row_size * static_cast<size_t>(rect.height());
            windows = window_size ? 1 : 0;
        }

        for (int32_t i = 0; i < windows; ++i, row += source_stride)
        {
            ZSTD_outBuffer output = {row, window_size, 0};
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
                // With room in the window, a call that moves nothing means the data ended
                // early. The library does not always say so itself (not while it waits for the
                // rest of a frame header).
                if (input.pos == input_before && output.pos == output_before)
                {
                    LOG(WARNING) << "ZSTD_decompressStream failed: "
                                 << ZSTD_getErrorString(ZSTD_error_noForwardProgress_inputEmpty);
                    return false;
                }
            }
        }

        const Point top_left(rect.x(), rect.y());
        translator_->translate(source_frame_->frameDataAtPos(top_left), source_frame_->stride(),
                               target_frame->frameDataAtPos(top_left), target_frame->stride(),
                               rect.width(), rect.height());
    }

    return true;
}

} // namespace base
