#ifndef BASE_DESKTOP_WIN_DFMIRAGE_HELPER_H
#define BASE_DESKTOP_WIN_DFMIRAGE_HELPER_H

#include "base/desktop/win/mirror_helper.h"

#include <memory>

namespace base {

// The DFMirage mirror driver (display device "Mirage Driver"): its change buffer and screen bits
// are handed out by a driver escape.
//
// Inert on Linux, as every mirror helper (see mirror_helper.h): only the simulated driver, which a
// test sets up, answers; it stays for the mirror-driver capturer the capture design keeps.
class DFMirageHelper final : public MirrorHelper
{
public:
    ~DFMirageHelper() override;

    // Null (logged) when the driver is missing or cannot be attached, loaded or mapped.
    static std::unique_ptr<DFMirageHelper> create(const Rect& screen_rect);

private:
    friend class MirrorHelper;

    explicit DFMirageHelper(const Rect& screen_rect);

    bool mapMemory() override;
    bool unmapMemory() override;
};

} // namespace base

#endif // BASE_DESKTOP_WIN_DFMIRAGE_HELPER_H
