/*
 * Turns cursor shapes received from the host into full cursors, mirroring the host's cache of sent
 * images. A shape with a cache position is looked up in the deque; a shape with an image passes
 * size and memory checks, is decompressed with zstd, becomes a cursor and is appended. The checks
 * that can refuse a shape all run before the first change to the cache. A reset must arrive before
 * anything else is accepted, since it sets the cache size.
 */
#include "base/codec/cursor_decoder.h"

#include "base/desktop/mouse_cursor.h"
#include "base/desktop/pixel_format.h"
#include "base/logging.h"

#include <zstd.h>
#include <zstd_errors.h>

#include <algorithm>

namespace base {

namespace {

constexpr uint32_t kCacheFlag = proto::CursorShape::CACHE;
constexpr uint32_t kResetCacheFlag = proto::CursorShape::RESET_CACHE;
// The low five bits carry a position with the cache flag and a cache size with the reset flag:
// 0xC5 & 0x1F is 5.
constexpr uint32_t kCacheIndexMask = 0x1F;

// Sides the host's cursor encoder sends.
constexpr int32_t kMaxCursorSide = 0x3FFF;
constexpr int32_t kMaxDpi = 0x7FFF;

// Five bits can say 0 to 31, so 0, 1 and 31 are the values this turns down.
bool isValidCacheSize(uint32_t size)
{
    return size >= CursorDecoder::kMinCacheSize && size <= CursorDecoder::kMaxCacheSize;
}

uint64_t imageBytes(const MouseCursor& cursor)
{
    return cursor.constImage().size();
}

} // namespace

void CursorDecoder::DStreamDeleter::operator()(ZSTD_DStream* stream) const
{
    ZSTD_freeDStream(stream);
}

CursorDecoder::CursorDecoder() : stream_(ZSTD_createDStream())
{
    LOG(INFO) << "Ctor";
}

CursorDecoder::~CursorDecoder()
{
    LOG(INFO) << "Dtor";
}

std::vector<uint8_t> CursorDecoder::decompressCursor(const proto::CursorShape& cursor_shape)
{
    const std::string& data = cursor_shape.data();
    if (data.empty())
    {
        LOG(WARNING) << "No cursor data";
        return {};
    }

    const int32_t width = cursor_shape.width();
    const int32_t height = cursor_shape.height();
    if (width <= 0 || height <= 0)
    {
        LOG(WARNING) << "Invalid cursor size: " << width << "x" << height;
        return {};
    }

    // decode() has already held the byte count to kMaxCacheBytes, which bounds this allocation.
    std::vector<uint8_t> image(static_cast<size_t>(width) * static_cast<size_t>(height) *
                               kBytesPerPixel);

    // Starts a new frame on the reused stream, so an earlier image that failed halfway does not
    // affect this one.
    size_t ret = ZSTD_initDStream(stream_.get());
    if (ZSTD_isError(ret))
    {
        LOG(WARNING) << "ZSTD_initDStream failed: " << ZSTD_getErrorName(ret) << " (" << ret << ")";
        return {};
    }

    ZSTD_inBuffer input = {data.data(), data.size(), 0};
    ZSTD_outBuffer output = {image.data(), image.size(), 0};

    while (input.pos < input.size)
    {
        const size_t input_before = input.pos;
        const size_t output_before = output.pos;
        ret = ZSTD_decompressStream(stream_.get(), &output, &input);
        if (ZSTD_isError(ret))
        {
            LOG(ERROR) << "ZSTD_decompressStream failed: " << ZSTD_getErrorName(ret);
            return {};
        }
        // With input left, a call that moves nothing means the image is full and the data
        // holds more; the library may take a few calls to say so itself.
        if (input.pos == input_before && output.pos == output_before)
        {
            LOG(ERROR) << "ZSTD_decompressStream failed: "
                       << ZSTD_getErrorString(ZSTD_error_noForwardProgress_destFull);
            return {};
        }
    }

    // Short data leaves the rest of the image clear. The library may have used the room past
    // its output as scratch space, so that part is cleared here.
    std::fill(image.begin() + static_cast<ptrdiff_t>(output.pos), image.end(), 0);
    return image;
}

// Foresees the eviction decode() will make. With a cache size of 2 and two 32x32 images held (8192
// bytes), a third of 4096 bytes gives 8192 - 4096 + 4096 = 8192. A reset drops the old images, so
// only the new one counts.
uint64_t CursorDecoder::cacheBytesAfterAdding(uint32_t flags, uint64_t image_bytes) const
{
    if ((flags & kResetCacheFlag) || !cache_ready_)
        return image_bytes;

    uint64_t kept = cache_bytes_;
    if (cache_.size() + 1 > cache_size_ && !cache_.empty())
        kept -= imageBytes(*cache_.front());
    return kept + image_bytes;
}

local_shared_ptr<MouseCursor> CursorDecoder::decode(const proto::CursorShape& cursor_shape)
{
    const uint32_t flags = cursor_shape.flags();
    size_t index = 0;

    // Tested first, so a shape with both flags set is a lookup and resets nothing.
    if (flags & kCacheFlag)
    {
        if (!cache_ready_)
        {
            LOG(ERROR) << "Host did not send cache reset command";
            return nullptr;
        }
        index = flags & kCacheIndexMask;
    }
    else
    {
        const int32_t width = cursor_shape.width();
        const int32_t height = cursor_shape.height();
        if (width < 1 || width > kMaxCursorSide || height < 1 || height > kMaxCursorSide)
        {
            LOG(ERROR) << "Cursor dimensions are out of bounds for SetCursor: " << width << "x"
                       << height;
            return nullptr;
        }

        const uint64_t image_bytes =
            static_cast<uint64_t>(width) * static_cast<uint64_t>(height) * kBytesPerPixel;
        // The limit itself is allowed: 8192 x 8192 x 4 is exactly 256 MiB and passes with a reset.
        if (cacheBytesAfterAdding(flags, image_bytes) > kMaxCacheBytes)
        {
            LOG(ERROR) << "Cursor images would exceed the cache limit: " << width << "x" << height;
            return nullptr;
        }

        std::vector<uint8_t> image = decompressCursor(cursor_shape);
        // Both sides are at least 1 here, so an empty image can only mean failure.
        if (image.empty())
        {
            LOG(WARNING) << "decompressCursor failed";
            return nullptr;
        }

        Point dpi(cursor_shape.dpi_x(), cursor_shape.dpi_y());
        // One bad axis replaces both, so 0 x 120 does not end up as a mix of default and sent
        // values.
        if (dpi.x() < 1 || dpi.x() > kMaxDpi || dpi.y() < 1 || dpi.y() > kMaxDpi)
            dpi = Point(MouseCursor::kDefaultDpi, MouseCursor::kDefaultDpi);

        auto cursor = make_local_shared<MouseCursor>(
            std::move(image), Size(width, height),
            Point(cursor_shape.hotspot_x(), cursor_shape.hotspot_y()), dpi);

        // The size is checked before the old entries go. The image that came with the reset then
        // becomes position 0.
        if (flags & kResetCacheFlag)
        {
            const uint32_t cache_size = flags & kCacheIndexMask;
            if (!isValidCacheSize(cache_size))
            {
                LOG(WARNING) << "Invalid cache size: " << cache_size;
                return nullptr;
            }
            cache_size_ = cache_size;
            cache_ready_ = true;
            cache_.clear();
            cache_bytes_ = 0;
        }

        // Without a reset cache_size_ is still 0, and the new entry would be evicted as soon as it
        // was added.
        if (!cache_ready_)
        {
            LOG(ERROR) << "Host did not send cache reset command";
            return nullptr;
        }

        // Counted before the move below, which leaves the pointer empty.
        cache_bytes_ += imageBytes(*cursor);
        cache_.push_back(std::move(cursor));
        if (cache_.size() > cache_size_)
        {
            cache_bytes_ -= imageBytes(*cache_.front());
            cache_.pop_front();
        }

        index = cache_.size() - 1;
    }

    // Only a requested position can fail here, as a new image is at the end. With 29 entries,
    // position 28 is the newest and 29 is refused.
    if (index >= cache_.size())
    {
        LOG(ERROR) << "Invalid cache index: " << index;
        return nullptr;
    }

    return cache_[index];
}

} // namespace base
