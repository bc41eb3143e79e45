#ifndef BASE_DESKTOP_WIN_MV2_HELPER_H
#define BASE_DESKTOP_WIN_MV2_HELPER_H

#include "base/desktop/win/mirror_helper.h"

#include <memory>

namespace base {

// The MV2 mirror driver (display device "mv video hook driver2"): its change buffer and screen
// bits lie in a file it writes, "c:\video0.dat" or "c:\video1.dat", which the helper maps.
//
// Inert on Linux, as every mirror helper (see mirror_helper.h): only the simulated driver, which a
// test sets up, answers; it stays for the mirror-driver capturer the capture design keeps.
class Mv2Helper final : public MirrorHelper
{
public:
    // The screen bits follow the change buffer in the driver's file.
    static constexpr uint32_t kRingSize = 2000;
    static constexpr uint32_t kRecordSize = 28;
    static constexpr size_t kScreenBitsOffset = 4 + size_t{kRingSize} * kRecordSize;

    ~Mv2Helper() override;

    // Null (logged) when the driver is missing or cannot be attached, loaded or mapped.
    static std::unique_ptr<Mv2Helper> create(const Rect& screen_rect);

private:
    friend class MirrorHelper;

    explicit Mv2Helper(const Rect& screen_rect);

    bool mapMemory() override;
    bool unmapMemory() override;

    uint8_t* view_ = nullptr;
    size_t view_size_ = 0;
};

} // namespace base

#endif // BASE_DESKTOP_WIN_MV2_HELPER_H
