#ifndef BASE_DESKTOP_LOCAL_INPUT_WATCH_H
#define BASE_DESKTOP_LOCAL_INPUT_WATCH_H

#include "base/desktop/point.h"

namespace base {

// Tells when the person at the computer uses the mouse: pointer input of the local devices,
// never what InputInjection puts in. Made by DesktopBackend::createLocalInputWatch, which gives
// it the task runner its listener is called on; used and destroyed on that runner's thread.
class LocalInputWatch
{
public:
    class Listener
    {
    public:
        // A local pointer moved to |position| (virtual-desktop coordinates) or pressed a button
        // or turned a wheel there.
        virtual void onLocalPointerInput(const Point& position) = 0;

    protected:
        virtual ~Listener() = default;
    };

    virtual ~LocalInputWatch() = default;
};

} // namespace base

#endif // BASE_DESKTOP_LOCAL_INPUT_WATCH_H
