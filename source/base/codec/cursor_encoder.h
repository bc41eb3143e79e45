#ifndef BASE_CODEC_CURSOR_ENCODER_H
#define BASE_CODEC_CURSOR_ENCODER_H

#include "base/desktop/point.h"
#include "base/desktop/size.h"
#include "base/threading/thread_checker.h"
#include "proto/desktop.pb.h"

#include <cstdint>
#include <memory>
#include <vector>

typedef struct ZSTD_CCtx_s ZSTD_CCtx;

namespace base {

class MouseCursor;

// Turns cursor images into cursor shapes: a full image the first time an image is seen, and
// afterwards its position in a cache of 30 entries that the viewer keeps in step (the oldest
// entry is dropped first; a new encoder starts by telling the viewer to reset its cache).
class CursorEncoder
{
public:
    static constexpr size_t kCacheSize = 30;

    CursorEncoder();
    ~CursorEncoder();

    // True when |shape| is to be sent.
    bool encode(const MouseCursor& cursor, proto::CursorShape* shape);

    CursorEncoder(const CursorEncoder&) = delete;
    CursorEncoder& operator=(const CursorEncoder&) = delete;

private:
    bool compressCursor(const MouseCursor& cursor, proto::CursorShape* shape);

    // Two cursors with equal pixels but different geometry are different images to the viewer.
    struct CacheKey
    {
        uint32_t hash;
        Size size;
        Point hotspot;
        Point dpi;

        bool operator==(const CacheKey& other) const = default;
    };

    struct CCtxDeleter
    {
        void operator()(ZSTD_CCtx* cctx) const;
    };

    std::unique_ptr<ZSTD_CCtx, CCtxDeleter> compressor_;
    // Oldest first.
    std::vector<CacheKey> cache_;

    [[no_unique_address]] ThreadChecker thread_checker_;
};

} // namespace base

#endif // BASE_CODEC_CURSOR_ENCODER_H
