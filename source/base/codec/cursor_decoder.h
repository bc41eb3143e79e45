#ifndef BASE_CODEC_CURSOR_DECODER_H
#define BASE_CODEC_CURSOR_DECODER_H

#include "base/memory/local_shared_ptr.h"
#include "proto/desktop.pb.h"

#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <vector>

typedef struct ZSTD_DCtx_s ZSTD_DStream;

namespace base {

class MouseCursor;

// The viewer's end of the host's cursor cache: decompresses new cursor images, keeps the cache
// in the same order as the host's (new images at the end, the oldest dropped first), and answers
// every shape with the full cursor or with nothing. Used on one thread only.
class CursorDecoder
{
public:
    // The cache sizes a host may ask for with a reset.
    static constexpr uint32_t kMinCacheSize = 2;
    static constexpr uint32_t kMaxCacheSize = 30;
    // The images in the cache together never take more than this; a shape that would pass it
    // is refused before its image is allocated.
    static constexpr uint64_t kMaxCacheBytes = 256ull * 1024 * 1024;

    CursorDecoder();
    ~CursorDecoder();

    // The cursor for |cursor_shape|, shared with its cache entry (the caller may keep it after
    // the entry is evicted), or null after a log line. A refused shape leaves the cache as it
    // was.
    local_shared_ptr<MouseCursor> decode(const proto::CursorShape& cursor_shape);

    CursorDecoder(const CursorDecoder&) = delete;
    CursorDecoder& operator=(const CursorDecoder&) = delete;

private:
    // Width × height pixels of 4 bytes, or empty on failure. Data that decompresses to fewer
    // bytes leaves the rest zero.
    std::vector<uint8_t> decompressCursor(const proto::CursorShape& cursor_shape);

    // Bytes the cache would hold after taking an image of |image_bytes| for |flags|.
    uint64_t cacheBytesAfterAdding(uint32_t flags, uint64_t image_bytes) const;

    struct DStreamDeleter
    {
        void operator()(ZSTD_DStream* stream) const;
    };

    // Oldest first.
    std::deque<local_shared_ptr<MouseCursor>> cache_;
    uint64_t cache_bytes_ = 0;
    size_t cache_size_ = 0;
    bool cache_ready_ = false;
    std::unique_ptr<ZSTD_DStream, DStreamDeleter> stream_;
};

} // namespace base

#endif // BASE_CODEC_CURSOR_DECODER_H
