#include "base/codec/scale_reducer.h"

#include "base/desktop/frame_simple.h"
#include "base/logging.h"

#include <libyuv/scale_argb.h>

#include <algorithm>

namespace base {

namespace {

// libyuv's box filter is the best for shrinking text, but libyuv's box paths assert (and abort)
// for some targets of a pixel's height or width, and the frame size may come from another
// process: small targets take the bilinear filter, which has no such path.
constexpr int32_t kMinBoxFilterSide = 16;

libyuv::FilterMode filterModeFor(const Size& target_size)
{
    if (target_size.width() < kMinBoxFilterSide || target_size.height() < kMinBoxFilterSide)
        return libyuv::kFilterBilinear;
    return libyuv::kFilterBox;
}

} // namespace

ScaleReducer::ScaleReducer()
{
    LOG(INFO) << "Ctor";
    // Made on one thread, used on the thread of its first scaleFrame().
    thread_checker_.detachFromThread();
}

ScaleReducer::~ScaleReducer()
{
    LOG(INFO) << "Dtor";
}

const Frame* ScaleReducer::scaleFrame(Frame* source_frame, int32_t scale_factor)
{
    DCHECK_CALLED_ON_VALID_THREAD(thread_checker_);
    if (!isValidScaleFactor(scale_factor))
    {
        LOG(ERROR) << "Invalid scale factor: " << scale_factor;
        return nullptr;
    }

    if (source_frame->format().bytesPerPixel() != kBytesPerPixel)
    {
        LOG(ERROR) << "Unsupported frame format: " << source_frame->format();
        return nullptr;
    }

    const Size& source_size = source_frame->size();

    if (source_size != source_size_ || scale_factor != scale_factor_)
    {
        if (!source_size.isEmpty())
            source_frame->updatedRegion()->addRect(Rect::makeSize(source_size));

        const double factor = scale_factor / 100.0;

        scale_factor_ = scale_factor;
        source_size_ = source_size;
        target_size_ = Size(static_cast<int32_t>(source_size.width() * factor),
                            static_cast<int32_t>(source_size.height() * factor));
        scaled_frame_.reset();

        LOG(INFO) << "Scale mode changed (source:" << source_size_ << " target:" << target_size_
                  << " scale_factor:" << factor << ")";
    }

    if (target_size_ == source_size_)
        return source_frame;

    if (!scaled_frame_)
    {
        scaled_frame_ = FrameSimple::create(target_size_, PixelFormat::ARGB());
        if (!scaled_frame_)
            return nullptr;

        if (!target_size_.isEmpty())
            scaled_frame_->updatedRegion()->addRect(Rect::makeSize(target_size_));

        libyuv::ARGBScale(source_frame->frameData(), source_frame->stride(), source_size_.width(),
                          source_size_.height(), scaled_frame_->frameData(),
                          scaled_frame_->stride(), target_size_.width(), target_size_.height(),
                          filterModeFor(target_size_));
        return scaled_frame_.get();
    }

    Region* target_region = scaled_frame_->updatedRegion();
    target_region->clear();

    const Region& source_region = source_frame->constUpdatedRegion();
    if (source_region.isEmpty())
        return scaled_frame_.get();

    const Rect source_rect = Rect::makeSize(source_size_);

    for (Region::Iterator it(source_region); !it.isAtEnd(); it.advance())
    {
        // The region may come from another process: only rectangles inside the picture count.
        Rect rect = it.rect();
        rect.intersectWith(source_rect);
        if (rect.isEmpty())
            continue;

        // One pixel more to the left and top and two more to the right and bottom than the
        // rounded-down image of the rectangle: the box filter reads that far.
        const int32_t left = std::max(0, scale_factor_ * rect.left() / 100 - 1);
        const int32_t top = std::max(0, scale_factor_ * rect.top() / 100 - 1);
        const int32_t right =
            std::min(target_size_.width(), scale_factor_ * rect.right() / 100 + 2);
        const int32_t bottom =
            std::min(target_size_.height(), scale_factor_ * rect.bottom() / 100 + 2);

        const Rect scaled_rect(left, top, right, bottom);
        if (scaled_rect.isEmpty())
            continue;

        libyuv::ARGBScaleClip(
            source_frame->frameData(), source_frame->stride(), source_size_.width(),
            source_size_.height(), scaled_frame_->frameData(), scaled_frame_->stride(),
            target_size_.width(), target_size_.height(), scaled_rect.left(), scaled_rect.top(),
            scaled_rect.width(), scaled_rect.height(), filterModeFor(target_size_));

        target_region->addRect(scaled_rect);
    }

    return scaled_frame_.get();
}

} // namespace base
