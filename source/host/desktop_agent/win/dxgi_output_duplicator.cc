/*
 * Captures one output into a rectangle of a shared frame. initialize() opens the duplication and
 * picks how the image is read; duplicate() uses both, so it may run only after that succeeded.
 * Each duplicate() call merges the newest image's changes with the region its consumer still
 * lacks, copies that much, and remembers the target as the source for consumers that come when no
 * new image exists. contexts_ holds the consumers' pending regions, and a change taken by one is
 * added to the others. Regions are kept in upright output coordinates and shifted by the offset
 * when they reach the target.
 */
#include "host/desktop_agent/win/dxgi_output_duplicator.h"

#include "base/desktop/frame.h"
#include "base/desktop/shared_frame.h"
#include "base/desktop/win/cursor.h"
#include "base/desktop/win/dxgi_texture_mapping.h"
#include "base/desktop/win/dxgi_texture_staging.h"
#include "base/desktop/win/rotate_rect.h"
#include "base/logging.h"

#include <libyuv/planar_functions.h>
#include <libyuv/rotate_argb.h>

#include <algorithm>
#include <chrono>
#include <thread>

namespace host {

namespace {

using namespace base::win;

// Access to the duplication is denied while a secure desktop shows; it is asked again on the
// input desktop this often, this far apart.
constexpr int kMaxAccessDeniedRetries = 10;
constexpr std::chrono::milliseconds kAccessDeniedRetryDelay{100};

constexpr size_t kMoveRectSize = sizeof(DXGI_OUTDUPL_MOVE_RECT);
// Dirty rectangles are written straight into the metadata buffer and read back in place as
// base::Rect, so its size has to match one entry.
constexpr size_t kDirtyRectSize = sizeof(base::Rect);

// Identity and unspecified both fall to the default and mean no turn.
int32_t rotationDegrees(DXGI_MODE_ROTATION rotation)
{
    switch (rotation)
    {
        case DXGI_MODE_ROTATION_ROTATE90:
            return 90;
        case DXGI_MODE_ROTATION_ROTATE180:
            return 180;
        case DXGI_MODE_ROTATION_ROTATE270:
            return 270;
        default:
            return 0;
    }
}

// The turn that undoes |rotation|: 90 gives 270, 180 gives 180. 0 is handled apart because 360 is
// not an angle the rotation helpers are given.
int32_t reverseRotation(int32_t rotation)
{
    return rotation == 0 ? 0 : 360 - rotation;
}

// Nothing is clipped here: the caller makes sure that the rectangle fits both frames.
void copyRect(const base::Frame& source, const base::Point& source_point, base::Frame* target,
              const base::Point& target_point, const base::Size& size)
{
    libyuv::ARGBCopy(source.frameDataAtPos(source_point), source.stride(),
                     target->frameDataAtPos(target_point), target->stride(), size.width(),
                     size.height());
}

} // namespace

// Both rectangles start out equal. translateRect() later moves desktop_rect_ alone, so
// desktop_coordinates_ keeps the place the system reported.
DxgiOutputDuplicator::DxgiOutputDuplicator(const base::D3dDevice& device,
                                           std::shared_ptr<DxgiOutput1> output,
                                           const DXGI_OUTPUT_DESC& desc)
    : device_(device),
      output_(std::move(output)),
      device_name_(desc.device_name),
      desktop_coordinates_(desc.desktop_coordinates),
      desktop_rect_(desc.desktop_coordinates)
{
    LOG(INFO) << "Ctor";
}

DxgiOutputDuplicator::DxgiOutputDuplicator(DxgiOutputDuplicator&& other) noexcept = default;

DxgiOutputDuplicator& DxgiOutputDuplicator::operator=(DxgiOutputDuplicator&& other) noexcept =
    default;

DxgiOutputDuplicator::~DxgiOutputDuplicator()
{
    // A moved-from duplicator holds nothing.
    if (!output_)
        return;
    LOG(INFO) << "Dtor";
    // duplicate() returns without handing the frame back when copying the image fails, so one may
    // still be held here. The result does not matter any more.
    if (duplication_)
        duplication_->releaseFrame();
    // Dropped before duplication_, because the mapping variant was built on a bare pointer to it.
    texture_.reset();
    desktop_.close();
    last_frame_.reset();
}

bool DxgiOutputDuplicator::initialize()
{
    // duplicateOutput() can fail after it has obtained a duplication, for instance on an
    // unsupported format, so the pointer is cleared to leave nothing half set up.
    if (!duplicateOutput())
    {
        duplication_.reset();
        return false;
    }
    LOG(INFO) << "Image in system memory: " << description_.desktop_image_in_system_memory;
    // An image already in system memory can be mapped and read directly; one in video memory must
    // first be copied to a staging texture that the CPU can read.
    if (description_.desktop_image_in_system_memory)
        texture_ = std::make_unique<base::DxgiTextureMapping>(duplication_.get());
    else
        texture_ = std::make_unique<base::DxgiTextureStaging>(device_);
    return true;
}

bool DxgiOutputDuplicator::duplicateOutput()
{
    HRESULT result = output_->duplicateOutput(device_.d3dDevice(), &duplication_);
    // Other errors end the loop at once. With 10 retries of 100 ms, the call can block its thread
    // for about a second before it gives up.
    for (int retries = 0; result == E_ACCESSDENIED && retries < kMaxAccessDeniedRetries; ++retries)
    {
        // A secure desktop (the lock screen, a consent prompt) is the input desktop: duplication
        // works from it only.
        desktop_.close();
        desktop_ = base::Desktop::inputDesktop();
        // When the input desktop cannot be opened, the thread stays on its current one and still
        // waits and tries again.
        if (desktop_.isValid())
            desktop_.setThreadDesktop();
        std::this_thread::sleep_for(kAccessDeniedRetryDelay);
        result = output_->duplicateOutput(device_.d3dDevice(), &duplication_);
    }
    if (FAILED(result) || !duplication_)
    {
        LOG(WARNING) << "Failed to duplicate output from IDXGIOutput1, error "
                     << comErrorText(result) << ", with code " << result;
        return false;
    }

    description_ = DXGI_OUTDUPL_DESC();
    duplication_->getDesc(&description_);
    const DXGI_FORMAT format = description_.mode_desc.format;
    if (format == DXGI_FORMAT_R16G16B16A16_FLOAT)
    {
        LOG(INFO) << "HDR display detected";
    }
    else if (format != DXGI_FORMAT_B8G8R8A8_UNORM)
    {
        LOG(ERROR) << "IDXGIDuplicateOutput does not use RGBA (8 bit) format, which is required by "
                      "downstream components, format is "
                   << static_cast<uint32_t>(format);
        return false;
    }

    const int64_t width = description_.mode_desc.width;
    const int64_t height = description_.mode_desc.height;
    // The mode has the upright size, as the desktop rectangle does: a panel of 64 × 32 turned by
    // 90 degrees reports 32 × 64 in both. A mismatch means the copies below would use wrong
    // bounds.
    if (width != desktop_rect_.width() || height != desktop_rect_.height())
    {
        LOG(ERROR) << "IDXGIDuplicateOutput does not return a same size as its IDXGIOutput1, size "
                      "returned by IDXGIDuplicateOutput is "
                   << width << " x " << height << ", size returned by IDXGIOutput1 is "
                   << desktop_rect_.width() << " x " << desktop_rect_.height();
        return false;
    }

    rotation_ = rotationDegrees(description_.rotation);
    // The size of the image as the panel delivers it. Move and dirty rectangles are relative to
    // this size: an upright 32 × 64 output at 90 degrees has an image of 64 × 32.
    unrotated_size_ = rotation_ == 90 || rotation_ == 270
                          ? base::Size(desktop_rect_.height(), desktop_rect_.width())
                          : base::Size(desktop_rect_.width(), desktop_rect_.height());
    return true;
}

bool DxgiOutputDuplicator::releaseFrame()
{
    const HRESULT result = duplication_->releaseFrame();
    if (FAILED(result))
    {
        LOG(ERROR) << "Failed to release frame from IDXGIOutputDuplication, error "
                   << comErrorText(result) << ", code " << result;
        return false;
    }
    return true;
}

// |region| is what this consumer still lacks, relative to the output's top-left, and |offset| is
// where the output begins in |target|. After a successful call |region| is empty, unless there was
// no picture to copy from yet. False means that the capture failed.
bool DxgiOutputDuplicator::duplicate(base::Region* region, const base::Point& offset,
                                     base::SharedFrame* target, base::DxgiCursor* cursor,
                                     CatchUp* catch_up)
{
    // The copies do no clipping, so an output that does not fit is refused before anything is
    // acquired. At offset (1920, 0), an output of 2560 × 1440 just fits a target of 4480 × 1440.
    if (offset.x() < 0 || offset.y() < 0 ||
        offset.x() + desktop_rect_.width() > target->size().width() ||
        offset.y() + desktop_rect_.height() > target->size().height())
    {
        return false;
    }

    DXGI_OUTDUPL_FRAME_INFO frame_info;
    std::shared_ptr<DxgiResource> resource;
    // A timeout of 0 means the call does not wait. Running into it is normal: nothing changed on
    // the screen, but the consumer may still have older changes to fetch.
    const HRESULT result = duplication_->acquireNextFrame(0, &frame_info, &resource);
    if (result != S_OK && result != DXGI_ERROR_WAIT_TIMEOUT)
    {
        LOG(ERROR) << "Failed to capture frame, error " << comErrorText(result) << ", code "
                   << result;
        return false;
    }

    if (frame_info.pointer_shape_buffer_size > 0)
    {
        std::vector<uint8_t>* shape = cursor->pointerShape();
        shape->resize(frame_info.pointer_shape_buffer_size);
        uint32_t required_size = 0;
        const HRESULT shape_result =
            duplication_->getFramePointerShape(static_cast<uint32_t>(shape->size()), shape->data(),
                                               &required_size, cursor->pointerShapeInfo());
        // A missing cursor shape does not spoil the picture: the shape is emptied and the capture
        // goes on.
        if (FAILED(shape_result))
        {
            LOG(WARNING) << "Failed to capture cursor, error " << comErrorText(shape_result)
                         << ", code " << shape_result;
            shape->clear();
        }
    }

    // Zero means the mouse has not changed since the last frame, so the cursor keeps its state.
    if (frame_info.last_mouse_update_time != 0)
    {
        cursor->setVisible(frame_info.pointer_position.visible);
        if (frame_info.pointer_position.visible)
        {
            // DXGI reports the top-left corner of the pointer image; adding the hot spot gives the
            // point that clicks. With the image at (100, 50), a hot spot of (4, 4) and an offset
            // of (1920, 0), the position is (2024, 54).
            const base::Point& hot_spot = cursor->pointerShapeInfo()->hot_spot;
            const base::Point& pointer = frame_info.pointer_position.position;
            const base::Point position(hot_spot.x() + offset.x() + pointer.x(),
                                       hot_spot.y() + offset.y() + pointer.y());
            cursor->setPosition(position);
            cursor->setNativePosition(base::Point(position.x() + desktop_coordinates_.left(),
                                                  position.y() + desktop_coordinates_.top()));
        }
    }

    // From here |updated| holds the older, pending changes, while |region| is emptied to receive
    // those of the new image alone. The two must stay apart until the catch-up step below has
    // compared them.
    base::Region updated = std::move(*region);
    region->clear();
    const base::Rect output_rect =
        base::Rect::makeWH(desktop_rect_.width(), desktop_rect_.height());

    // accumulated_frames is 0 when just the pointer moved. There is no new picture then, and the
    // call goes on with the last frame.
    if (result == S_OK && frame_info.accumulated_frames > 0 && resource)
    {
        if (doDetectUpdatedRegion(frame_info, region))
        {
            region->intersectWithRect(output_rect);
        }
        else
        {
            // Without usable rectangles, the whole output counts as changed: more is copied than
            // needed, but no change is missed.
            region->clear();
            region->addRect(output_rect);
        }

        // Every other consumer learns of this change.
        for (base::Region* other : contexts_)
        {
            if (other != region)
                other->addRegion(*region);
        }

        if (!texture_->copyFrom(resource.get()))
            return false;

        // The pending changes are the other consumer's, taken with the image before this one:
        // where this frame changed nothing, the new image still holds the picture before.
        if (follows(catch_up, offset))
        {
            // If (0, 0) - (8, 8) was pending and the new image changed (4, 0) - (12, 8), then (0,
            // 0) - (4, 8) is unchanged. It is then moved into the target's coordinates.
            base::Region unchanged = updated;
            unchanged.subtract(*region);
            unchanged.translate(offset.x(), offset.y());
            catch_up->unchanged.addRegion(unchanged);
        }

        // This consumer gets the change now: nothing of it stays pending for it, or its next
        // capture would copy it again and report it again.
        updated.addRegion(*region);
        region->clear();

        const base::Frame& source = texture_->asDesktopFrame();
        if (rotation_ == 0)
        {
            for (base::Region::Iterator it(updated); !it.isAtEnd(); it.advance())
            {
                const base::Rect rect = it.rect();
                copyRect(source, rect.topLeft(), target,
                         base::Point(offset.x() + rect.left(), offset.y() + rect.top()),
                         rect.size());
            }
        }
        else
        {
            const base::Size output_size(desktop_rect_.width(), desktop_rect_.height());
            for (base::Region::Iterator it(updated); !it.isAtEnd(); it.advance())
            {
                // |updated| is upright but the image is not, so the rectangle is turned back to
                // find its pixels. At 90 degrees on a 32 × 64 output, (28, 0) - (32, 16) comes
                // from (0, 0) - (16, 4) of the image, and turning that forward gives the target
                // rectangle again.
                const base::Rect source_rect =
                    base::rotateRect(it.rect(), output_size, reverseRotation(rotation_));
                base::Rect target_rect = base::rotateRect(source_rect, source.size(), rotation_);
                target_rect.translate(offset.x(), offset.y());
                if (target_rect.isEmpty())
                    continue;
                // Width and height are those of the source; for quarter turns the target area has
                // them swapped.
                libyuv::ARGBRotate(source.frameDataAtPos(source_rect.topLeft()), source.stride(),
                                   target->frameDataAtPos(target_rect.topLeft()), target->stride(),
                                   source_rect.width(), source_rect.height(),
                                   static_cast<libyuv::RotationMode>(rotation_));
            }
        }

        // With pending and new changes both copied, the target now shows the output's current
        // picture, so later consumers can copy from it. The offset is kept with it because their
        // frames may place the output elsewhere.
        last_frame_ = target->share();
        last_frame_offset_ = offset;

        // Added rather than assigned: several outputs can report into the same target.
        updated.translate(offset.x(), offset.y());
        target->updatedRegion()->addRegion(updated);
        ++num_frames_captured_;

        // The texture lets go of the image before the frame it belongs to is handed back.
        if (!texture_->release())
            return false;
        return releaseFrame();
    }

    if (!last_frame_)
    {
        // Nothing to copy from yet: the changes wait.
        *region = std::move(updated);
    }
    else
    {
        // The two frames may place the output differently: a single-output frame takes from (1920,
        // 0) of the last desktop frame what it puts at (0, 0).
        for (base::Region::Iterator it(updated); !it.isAtEnd(); it.advance())
        {
            const base::Rect rect = it.rect();
            copyRect(*last_frame_,
                     base::Point(last_frame_offset_.x() + rect.left(),
                                 last_frame_offset_.y() + rect.top()),
                     target, base::Point(offset.x() + rect.left(), offset.y() + rect.top()),
                     rect.size());
        }
        updated.translate(offset.x(), offset.y());
        // No new image came, so everything just copied already stands in the last frame, and all
        // of it counts as unchanged.
        if (follows(catch_up, offset))
            catch_up->unchanged.addRegion(updated);
        target->updatedRegion()->addRegion(updated);
    }

    // After a timeout no frame is held, so there is nothing to release.
    if (result == S_OK)
        return releaseFrame();
    return true;
}

// True when the last capture of this output went into the very frame the consumer names as its
// previous one, at the same offset. Just then do pixels and coordinates of the two frames
// correspond, so that a region may be called unchanged.
bool DxgiOutputDuplicator::follows(const CatchUp* catch_up, const base::Point& offset) const
{
    return catch_up && catch_up->previous && last_frame_ &&
           last_frame_->underlyingFrame() == catch_up->previous && last_frame_offset_ == offset;
}

// Collects the move and dirty rectangles of the acquired frame, turned upright. False means the
// changes are unknown, and the caller then takes the whole output.
bool DxgiOutputDuplicator::doDetectUpdatedRegion(const DXGI_OUTDUPL_FRAME_INFO& frame_info,
                                                 base::Region* updated_region)
{
    updated_region->clear();
    if (frame_info.total_metadata_buffer_size == 0)
    {
        LOG(ERROR) << "frame_info.AccumulatedFrames > 0, but TotalMetadataBufferSize == 0";
        return false;
    }
    // The buffer grows but does not shrink, so it can be larger than this frame's metadata. The
    // counts below come from the returned byte counts, not from its size.
    if (metadata_.size() < frame_info.total_metadata_buffer_size)
        metadata_.resize(frame_info.total_metadata_buffer_size);

    uint32_t move_bytes = 0;
    HRESULT result = duplication_->getFrameMoveRects(
        static_cast<uint32_t>(metadata_.size()),
        reinterpret_cast<DXGI_OUTDUPL_MOVE_RECT*>(metadata_.data()), &move_bytes);
    if (FAILED(result))
    {
        LOG(ERROR) << "Failed to get move rectangles, error " << comErrorText(result) << ", code "
                   << result;
        return false;
    }
    // Capped by the buffer size, so the loop below cannot read past its end, and an incomplete
    // last entry is dropped by the division.
    const size_t move_count = std::min<size_t>(move_bytes, metadata_.size()) / kMoveRectSize;

    // Dirty rectangles go right behind the last move, so the moves stay readable in the same
    // buffer.
    const size_t dirty_offset = move_count * kMoveRectSize;
    uint32_t dirty_bytes = 0;
    result = duplication_->getFrameDirtyRects(
        static_cast<uint32_t>(metadata_.size() - dirty_offset),
        reinterpret_cast<base::Rect*>(metadata_.data() + dirty_offset), &dirty_bytes);
    if (FAILED(result))
    {
        LOG(ERROR) << "Failed to get dirty rectangles, error " << comErrorText(result) << ", code "
                   << result;
        return false;
    }
    const size_t dirty_count =
        std::min<size_t>(dirty_bytes, metadata_.size() - dirty_offset) / kDirtyRectSize;

    // Turns a rectangle from the panel's orientation to the upright one: on a 64 × 32 image at 90
    // degrees, (0, 0) - (16, 4) becomes (28, 0) - (32, 16).
    auto addRotated = [&](const base::Rect& rect) {
        const base::Rect rotated = base::rotateRect(rect, unrotated_size_, rotation_);
        if (!rotated.isEmpty())
            updated_region->addRect(rotated);
    };

    const auto* move_rects = reinterpret_cast<const DXGI_OUTDUPL_MOVE_RECT*>(metadata_.data());
    for (size_t i = 0; i < move_count; ++i)
    {
        const DXGI_OUTDUPL_MOVE_RECT& move = move_rects[i];
        const base::Rect& destination = move.destination_rect;
        // Source and destination are the same place, so no pixel changed and neither rectangle is
        // added.
        if (move.source_point == destination.topLeft())
        {
            LOG(INFO) << "Unmoved move_rect detected, [" << destination.left() << ", "
                      << destination.top() << "] - [" << destination.right() << ", "
                      << destination.bottom() << "]";
            continue;
        }
        // The source area takes its size from the destination: from (0, 0) to (40, 0) - (48, 8),
        // it is (0, 0) - (8, 8).
        addRotated(base::Rect::makeXYWH(move.source_point.x(), move.source_point.y(),
                                        destination.width(), destination.height()));
        addRotated(destination);
    }

    const auto* dirty_rects = reinterpret_cast<const base::Rect*>(metadata_.data() + dirty_offset);
    for (size_t i = 0; i < dirty_count; ++i)
        addRotated(dirty_rects[i]);
    return true;
}

// Must be called before the region is destroyed, since contexts_ does not own it. A region that
// was not registered is simply not found.
void DxgiOutputDuplicator::unregister(const base::Region* region)
{
    std::erase(contexts_, region);
}

// |offset| is the point that becomes the origin. With (-1920, 0), an output at (-1920, 0) - (0,
// 1080) moves to (0, 0) - (1920, 1080). Its size stays, so the checks in duplicateOutput() still
// hold.
void DxgiOutputDuplicator::translateRect(const base::Point& offset)
{
    desktop_rect_.translate(-offset.x(), -offset.y());
}

} // namespace host
