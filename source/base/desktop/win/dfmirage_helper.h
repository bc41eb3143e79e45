#ifndef BASE_DESKTOP_WIN_DFMIRAGE_HELPER_H
#define BASE_DESKTOP_WIN_DFMIRAGE_HELPER_H

#include "base/desktop/win/mirror_helper.h"

#include <memory>

namespace base {

// The DFMirage mirror driver (display device "Mirage Driver"): its change buffer and screen bits
// are handed out by a driver escape.
class DFMirageHelper final : public MirrorHelper
{
public:
    ~DFMirageHelper() override;

    // Null (logged) when the driver is missing or cannot be attached, loaded or mapped.
    static std::unique_ptr<DFMirageHelper> create(const Rect& screen_rect);

    Rect screenRect() const override { return screen_rect_; }
    void addUpdatedRects(Region* region) override;
    void copyRegion(Frame* frame, const Region& region) override;

private:
    explicit DFMirageHelper(const Rect& screen_rect);

    bool mapMemory() override;
    bool unmapMemory() override;

    const uint8_t* changes_buffer_ = nullptr;
    const uint8_t* screen_bits_ = nullptr;
};

} // namespace base

#endif // BASE_DESKTOP_WIN_DFMIRAGE_HELPER_H
