#ifndef HOST_WIN_DXGI_OUTPUT_DUPLICATOR_H
#define HOST_WIN_DXGI_OUTPUT_DUPLICATOR_H

#include "base/desktop/point.h"
#include "base/desktop/rect.h"
#include "base/desktop/region.h"
#include "base/desktop/size.h"
#include "base/desktop/win/d3d_device.h"
#include "base/desktop/win/dxgi_win.h"
#include "base/win/desktop.h"

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace base {
class DxgiCursor;
class DxgiTexture;
class Frame;
class SharedFrame;
} // namespace base

namespace host {

// The picture a capture follows (the one its consumer handed out before) and the areas of the
// capture that hold that picture's pixels, in the target's coordinates. A consumer catches up on
// the changes another consumer took before it:
// - with no new frame, it copies them from the other's picture;
// - with a new frame, it copies them from the new image, which differs from the image the other
//   copied only where the new frame's changes lie (the duplication reports every change).
// Where the other is the picture before, those areas need no comparing with it: only the new
// frame's changes are what changed since.
struct CatchUp
{
    // The underlying frame of the picture before; null when there is none to follow.
    const base::Frame* previous = nullptr;
    base::Region unchanged;
};

// The desktop duplication of one monitor (a DXGI output): acquires its frames, turns their move
// and dirty rectangles into the changed region (in the monitor's orientation), copies the changed
// pixels into a target frame, records the pointer, and keeps for every consumer the changes it
// has not copied yet. Owned by its adapter duplicator; capture thread only.
class DxgiOutputDuplicator
{
public:
    DxgiOutputDuplicator(const base::D3dDevice& device,
                         std::shared_ptr<base::win::DxgiOutput1> output,
                         const base::win::DXGI_OUTPUT_DESC& desc);
    DxgiOutputDuplicator(DxgiOutputDuplicator&& other) noexcept;
    DxgiOutputDuplicator& operator=(DxgiOutputDuplicator&& other) noexcept;
    ~DxgiOutputDuplicator();

    // Duplicates the output and makes the texture that reads its frames.
    bool initialize();

    // Copies what changed on this output into |target| with the output's top-left at |offset|:
    // the consumer's pending changes in |region| and those of a new frame, if one came. |region|
    // keeps what could not be copied yet. Fills |cursor| with a new pointer shape and position.
    // With |catch_up|, adds to its unchanged areas what holds the pixels of its previous picture.
    bool duplicate(base::Region* region, const base::Point& offset, base::SharedFrame* target,
                   base::DxgiCursor* cursor, CatchUp* catch_up = nullptr);

    // Registers |region| as a consumer's pending changes: a change copied for one consumer is
    // added to the regions of all the others.
    void registerContext(base::Region* region) { contexts_.push_back(region); }
    void unregister(const base::Region* region);

    // Moves desktopRect() by -|offset|.
    void translateRect(const base::Point& offset);

    const std::wstring& deviceName() const { return device_name_; }
    // Where the output lies in a frame of the whole desktop.
    const base::Rect& desktopRect() const { return desktop_rect_; }
    int64_t numFramesCaptured() const { return num_frames_captured_; }

private:
    // Whether |catch_up| follows the picture that the last image was copied into, at |offset|.
    bool follows(const CatchUp* catch_up, const base::Point& offset) const;
    bool duplicateOutput();
    bool releaseFrame();
    bool doDetectUpdatedRegion(const base::win::DXGI_OUTDUPL_FRAME_INFO& frame_info,
                               base::Region* updated_region);
    void copyUpdated(const base::Region& updated, const base::Point& offset,
                     base::SharedFrame* target);

    base::D3dDevice device_;
    std::shared_ptr<base::win::DxgiOutput1> output_;
    std::wstring device_name_;
    // In Windows desktop coordinates; never changed.
    base::Rect desktop_coordinates_;
    base::Rect desktop_rect_;
    std::shared_ptr<base::win::DxgiOutputDuplication> duplication_;
    base::win::DXGI_OUTDUPL_DESC description_;
    // Move and dirty rectangles of the frame; only grows.
    std::vector<uint8_t> metadata_;
    std::unique_ptr<base::DxgiTexture> texture_;
    int32_t rotation_ = 0;
    base::Size unrotated_size_;
    // The pending-change regions of every registered consumer, not owned.
    std::vector<base::Region*> contexts_;
    std::unique_ptr<base::SharedFrame> last_frame_;
    base::Point last_frame_offset_;
    int64_t num_frames_captured_ = 0;
    base::Desktop desktop_;

    DxgiOutputDuplicator(const DxgiOutputDuplicator&) = delete;
    DxgiOutputDuplicator& operator=(const DxgiOutputDuplicator&) = delete;
};

} // namespace host

#endif // HOST_WIN_DXGI_OUTPUT_DUPLICATOR_H
