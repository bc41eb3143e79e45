/*
 * Packs cursors for the viewer, sending each image in full once and then by its position for as
 * long as it stays cached. Only keys are kept here, while the viewer keeps the images, so both
 * sides must add and evict in the same order. encode() searches the keys first, and on a miss
 * fills in the shape, compresses the pixels and records the key last.
 */
#include "base/codec/cursor_encoder.h"

#include "base/desktop/mouse_cursor.h"
#include "base/desktop/pixel_format.h"
#include "base/logging.h"

#include <libyuv/compare.h>
#include <zstd.h>

namespace base {

namespace {

// The hash is compared only with others made here and is not sent, so the seed matters to this
// side alone.
constexpr uint32_t kHashSeed = 5381;
constexpr int kCompressionLevel = 8;
// Larger cursors are refused; the viewer expects sides up to this.
constexpr int32_t kMaxCursorSide = 16383;

constexpr uint32_t kCacheFlag = proto::CursorShape::CACHE;
constexpr uint32_t kResetCacheFlag = proto::CursorShape::RESET_CACHE;
// The same five bits carry the cache size in a reset, so kCacheSize has to fit in them too.
constexpr uint32_t kCachePositionMask = 0x1F;

} // namespace

void CursorEncoder::CCtxDeleter::operator()(ZSTD_CCtx* cctx) const
{
    ZSTD_freeCCtx(cctx);
}

CursorEncoder::CursorEncoder() : compressor_(ZSTD_createCCtx())
{
    LOG(INFO) << "Ctor";
    // Made on one thread, used on the thread of its first encode().
    thread_checker_.detachFromThread();
    cache_.reserve(kCacheSize);
}

CursorEncoder::~CursorEncoder()
{
    LOG(INFO) << "Dtor";
}

bool CursorEncoder::compressCursor(const MouseCursor& cursor, proto::CursorShape* shape)
{
    if (!shape)
    {
        LOG(ERROR) << "Invalid pointer";
        return false;
    }

    const int32_t width = cursor.width();
    const int32_t height = cursor.height();
    if (width < 1 || height < 1)
    {
        LOG(WARNING) << "Invalid cursor size: " << width << "x" << height;
        return false;
    }

    const std::vector<uint8_t>& image = cursor.constImage();
    // The viewer reads exactly width × height pixels out of the image.
    const size_t expected_size =
        static_cast<size_t>(width) * static_cast<size_t>(height) * kBytesPerPixel;
    if (image.empty() || image.size() != expected_size)
    {
        LOG(WARNING) << "Invalid cursor image buffer";
        return false;
    }

    size_t ret = ZSTD_initCStream(compressor_.get(), kCompressionLevel);
    if (ZSTD_isError(ret))
    {
        LOG(WARNING) << "ZSTD_initCStream failed: " << ZSTD_getErrorName(ret) << " (" << ret << ")";
        return false;
    }

    // Compresses straight into the message's own string, sized for the worst case first and
    // trimmed to output.pos at the end.
    std::string* data = shape->mutable_data();
    data->resize(ZSTD_compressBound(image.size()));

    ZSTD_inBuffer input = {image.data(), image.size(), 0};
    ZSTD_outBuffer output = {data->data(), data->size(), 0};

    while (input.pos < input.size)
    {
        ret = ZSTD_compressStream(compressor_.get(), &output, &input);
        if (ZSTD_isError(ret))
        {
            LOG(ERROR) << "ZSTD_compressStream failed: " << ZSTD_getErrorName(ret);
            shape->clear_data();
            return false;
        }
    }

    // Writes out what zstd still buffers and closes the frame, so output.pos is final only after
    // this call.
    ret = ZSTD_endStream(compressor_.get(), &output);
    if (ZSTD_isError(ret))
    {
        LOG(WARNING) << "ZSTD_endStream failed: " << ZSTD_getErrorName(ret) << " (" << ret << ")";
        shape->clear_data();
        return false;
    }

    data->resize(output.pos);
    return true;
}

// Expects a fresh |shape|: a hit sets nothing but the flags, and a new image sent to a non-empty
// cache sets no flags at all.
bool CursorEncoder::encode(const MouseCursor& cursor, proto::CursorShape* shape)
{
    DCHECK_CALLED_ON_VALID_THREAD(thread_checker_);
    const int32_t width = cursor.width();
    const int32_t height = cursor.height();

    if (width <= 0 || width > kMaxCursorSide || height <= 0 || height > kMaxCursorSide)
    {
        LOG(ERROR) << "Wrong size of cursor: " << width << "x" << height;
        return false;
    }

    const Point& dpi = cursor.constDpi();
    const Point sent_dpi = (dpi.x() > 0 && dpi.y() > 0)
                               ? dpi
                               : Point(MouseCursor::kDefaultDpi, MouseCursor::kDefaultDpi);

    const std::vector<uint8_t>& image = cursor.constImage();
    // Hot spot and dpi belong to the key because a hit sends only a position: the same pixels with
    // another hot spot need their own entry. The corrected dpi is used, so the key matches what
    // the viewer was sent.
    const CacheKey key{libyuv::HashDjb2(image.data(), image.size(), kHashSeed), cursor.size(),
                       cursor.hotSpot(), sent_dpi};

    for (size_t index = 0; index < cache_.size(); ++index)
    {
        // A hit does not move the entry; eviction goes by age of sending, not by last use.
        if (cache_[index] == key)
        {
            shape->set_flags(kCacheFlag | (static_cast<uint32_t>(index) & kCachePositionMask));
            return true;
        }
    }

    shape->set_width(width);
    shape->set_height(height);
    shape->set_hotspot_x(cursor.hotSpotX());
    shape->set_hotspot_y(cursor.hotSpotY());
    shape->set_dpi_x(sent_dpi.x());
    shape->set_dpi_y(sent_dpi.y());

    if (!compressCursor(cursor, shape))
    {
        LOG(WARNING) << "compressCursor failed";
        return false;
    }

    // The first image tells the viewer to start its cache and how many entries to keep.
    if (cache_.empty())
    {
        LOG(INFO) << "Empty cursor cache";
        shape->set_flags(kResetCacheFlag | static_cast<uint32_t>(kCacheSize));
    }

    // Recorded only after compression succeeded. A key for an image that was never sent would
    // shift every later position against the viewer's cache.
    cache_.push_back(key);
    if (cache_.size() > kCacheSize)
        cache_.erase(cache_.begin());

    return true;
}

} // namespace base
