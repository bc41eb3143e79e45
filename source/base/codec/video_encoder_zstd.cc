#include "base/codec/video_encoder_zstd.h"

#include "base/codec/pixel_translator.h"
#include "base/codec/shared_frame_encodings.h"
#include "base/desktop/frame.h"
#include "base/logging.h"

#include <zstd.h>

#include <algorithm>

namespace base {

namespace {

constexpr size_t kTranslateBufferAlignment = 32;

int clampLevel(int level)
{
    return std::clamp(level, 1, ZSTD_maxCLevel());
}

} // namespace

void VideoEncoderZstd::CCtxDeleter::operator()(ZSTD_CCtx* cctx) const
{
    ZSTD_freeCCtx(cctx);
}

VideoEncoderZstd::VideoEncoderZstd(const PixelFormat& target_format, int compression_level)
    : VideoEncoder(proto::VIDEO_ENCODING_ZSTD),
      target_format_(target_format),
      compression_level_(clampLevel(compression_level)),
      compressor_(ZSTD_createCCtx())
{}

VideoEncoderZstd::~VideoEncoderZstd() = default;

void VideoEncoderZstd::setCompressorForTesting(ZSTD_CCtx* compressor)
{
    compressor_.reset(compressor);
}

bool VideoEncoderZstd::compressPacket(proto::VideoPacket* packet, const uint8_t* data, size_t size)
{
    // Compressed into a buffer kept from packet to packet, so that only the compressed bytes are
    // written into the packet, not a whole zero-filled bound.
    const size_t bound = ZSTD_compressBound(size);
    if (compress_buffer_.size() < bound)
        compress_buffer_.resize(bound);

    // One call with the whole input and room for the whole frame: zstd compresses straight from
    // our buffer into ours, and its workspace holds only the match finder's tables, sized by the
    // level and the class of the input's size. A streaming call also sized buffers of its own by
    // the exact input, so each region a little larger than any before made zstd free its
    // workspace and allocate another (some 7.5 MB each time for an editor's region): a held-back
    // viewer's own encodes grew the service's heap by about 16 MiB that way.
    size_t result = ZSTD_CCtx_reset(compressor_.get(), ZSTD_reset_session_only);
    if (!ZSTD_isError(result))
    {
        result =
            ZSTD_CCtx_setParameter(compressor_.get(), ZSTD_c_compressionLevel, compression_level_);
    }
    if (!ZSTD_isError(result))
        result = ZSTD_compress2(compressor_.get(), compress_buffer_.data(), bound, data, size);
    if (ZSTD_isError(result))
    {
        LOG(WARNING) << "ZSTD_compress2 failed: " << ZSTD_getErrorName(result);
        // An unfinished frame would break the viewer's decoder; send no data instead.
        packet->clear_data();
        return false;
    }

    packet->set_data(compress_buffer_.data(), result);
    return true;
}

void VideoEncoderZstd::encode(const Frame* frame, proto::VideoPacket* packet)
{
    encodeShared(frame, nullptr, packet);
}

void VideoEncoderZstd::encodeShared(const Frame* frame, SharedFrameEncodings* shared,
                                    proto::VideoPacket* packet)
{
    DCHECK_CALLED_ON_VALID_THREAD(thread_checker_);
    const PixelFormat& source_format = frame->format();
    if (source_format.bytesPerPixel() != kBytesPerPixel)
    {
        LOG(ERROR) << "Unsupported frame format: " << source_format;
        return;
    }

    fillPacketInfo(frame, packet);

    const Rect frame_rect = Rect::makeSize(frame->size());

    if (packet->has_format())
    {
        LOG(INFO) << "Has packet format";

        proto::PixelFormat* format = packet->mutable_format()->mutable_pixel_format();
        format->set_bits_per_pixel(target_format_.bitsPerPixel());
        format->set_red_max(target_format_.redMax());
        format->set_green_max(target_format_.greenMax());
        format->set_blue_max(target_format_.blueMax());
        format->set_red_shift(target_format_.redShift());
        format->set_green_shift(target_format_.greenShift());
        format->set_blue_shift(target_format_.blueShift());

        region_.clear();
        region_.addRect(frame_rect);
    }
    else
    {
        region_.copyFrom(frame->constUpdatedRegion());
        // The region may come from another process; never read outside the picture.
        region_.intersectWithRect(frame_rect);
    }

    if (!translator_)
    {
        LOG(INFO) << "Pixel translator not created yet";

        translator_ = PixelTranslator::create(PixelFormat::ARGB(), target_format_);
        if (!translator_)
        {
            LOG(WARNING) << "Unsupported pixel format";
            return;
        }
    }

    const size_t target_bytes_per_pixel = target_format_.bytesPerPixel();
    size_t data_size = 0;

    for (Region::Iterator it(region_); !it.isAtEnd(); it.advance())
    {
        const Rect& rect = it.rect();
        data_size += target_bytes_per_pixel * static_cast<size_t>(rect.width()) *
                     static_cast<size_t>(rect.height());

        proto::Rect* dirty_rect = packet->add_dirty_rect();
        dirty_rect->set_x(rect.x());
        dirty_rect->set_y(rect.y());
        dirty_rect->set_width(rect.width());
        dirty_rect->set_height(rect.height());
    }

    // The data is the region's pixels in the target format, compressed at this level: another
    // viewer's encoder that made it from the same pixels already did this viewer's work.
    SharedFrameEncodings::Key key;
    if (shared)
    {
        key.encoding = encoding();
        key.format = target_format_;
        key.level = compression_level_;
        key.pixels = frame->frameData();
        key.stride = frame->stride();
        key.size = frame->size();
        key.region = region_;
        if (const std::string* data = shared->find(key))
        {
            packet->set_data(*data);
            return;
        }
    }

    if (translate_buffer_size_ < data_size)
    {
        LOG(INFO) << "Translate buffer too small. Resize from " << translate_buffer_size_ << " to "
                  << data_size;

        translate_buffer_.reset(
            static_cast<uint8_t*>(alignedAlloc(data_size, kTranslateBufferAlignment)));
        translate_buffer_size_ = data_size;
    }

    uint8_t* translate_pos = translate_buffer_.get();

    for (Region::Iterator it(region_); !it.isAtEnd(); it.advance())
    {
        const Rect& rect = it.rect();
        const int target_stride = static_cast<int>(target_bytes_per_pixel) * rect.width();

        translator_->translate(frame->frameDataAtPos(rect.topLeft()), frame->stride(),
                               translate_pos, target_stride, rect.width(), rect.height());

        translate_pos += static_cast<size_t>(rect.height()) * target_stride;
    }

    if (compressPacket(packet, translate_buffer_.get(), data_size) && shared)
        shared->add(key, packet->data());
}

} // namespace base
