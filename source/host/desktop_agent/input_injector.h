#ifndef HOST_INPUT_INJECTOR_H
#define HOST_INPUT_INJECTOR_H

#include "base/desktop/point.h"
#include "proto/desktop.pb.h"

namespace host {

// Turns a remote viewer's keyboard, mouse and hotkey events into local input.
class InputInjector
{
public:
    virtual ~InputInjector() = default;

    virtual void setBlockInput(bool enable) = 0;
    virtual void setScreenOffset(const base::Point& offset) = 0;
    virtual void injectKeyEvent(const proto::KeyEvent& event) = 0;
    virtual void injectMouseEvent(const proto::MouseEvent& event) = 0;
    virtual void injectHotkeyEvent(const proto::HotkeyEvent& event) = 0;
    // Lets go of every key and button that the injector holds down.
    virtual void releaseAll() = 0;
};

} // namespace host

#endif // HOST_INPUT_INJECTOR_H
