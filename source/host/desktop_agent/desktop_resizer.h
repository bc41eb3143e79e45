#ifndef HOST_DESKTOP_RESIZER_H
#define HOST_DESKTOP_RESIZER_H

#include "base/desktop/size.h"

#include <cstdint>
#include <vector>

namespace host {

// Changes the resolution of a screen to one a viewer asks for, and puts screens back.
class DesktopResizer
{
public:
    virtual ~DesktopResizer() = default;

    // Ascending by width, then height; empty for an unknown screen.
    virtual std::vector<base::Size> supportedResolutions(int64_t screen_id) = 0;
    virtual bool setResolution(int64_t screen_id, const base::Size& resolution) = 0;
    virtual void restoreResolution(int64_t screen_id) = 0;
    virtual void restoreAll() = 0;
};

} // namespace host

#endif // HOST_DESKTOP_RESIZER_H
