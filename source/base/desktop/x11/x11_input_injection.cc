#include "base/desktop/x11/x11_input_injection.h"

#include "base/desktop/x11/xtest_input.h"
#include "base/logging.h"
#include "base/x11/connection.h"

#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>

#include <cstdlib>
#include <string_view>

namespace base::x11 {

namespace {

// Requests that Xlib's output buffer (16 KB) holds until a flush, with room to spare: an XTest
// request takes 36 bytes.
constexpr int kRequestsInOneFlush = 64;

// Keys are sent by their evdev codes: a server with other key codes gets other keys.
void warnOfOtherKeycodes(::Display* display)
{
    XkbDescPtr xkb = XkbGetMap(display, 0, XkbUseCoreKbd);
    if (!xkb)
        return;
    if (XkbGetNames(display, XkbKeycodesNameMask, xkb) == Success && xkb->names &&
        xkb->names->keycodes)
    {
        char* name = XGetAtomName(display, xkb->names->keycodes);
        if (name && std::string_view(name).find("evdev") == std::string_view::npos)
        {
            LOG(WARNING) << "The X server's key codes are \"" << name
                         << "\", not evdev: injected keys may be wrong";
        }
        if (name)
            XFree(name);
    }
    XkbFreeKeyboard(xkb, 0, True);
}

} // namespace

// static
std::unique_ptr<X11InputInjection> X11InputInjection::create(const std::string& display_name)
{
    std::unique_ptr<Connection> connection = Connection::open(display_name);
    if (!connection)
        return nullptr;
    int event_base, error_base, major, minor;
    if (!XTestQueryExtension(connection->display(), &event_base, &error_base, &major, &minor))
    {
        LOG(WARNING) << "XTEST missing on " << connection->displayName();
        return nullptr;
    }
    warnOfOtherKeycodes(connection->display());
    return std::unique_ptr<X11InputInjection>(new X11InputInjection(std::move(connection)));
}

X11InputInjection::X11InputInjection(std::unique_ptr<Connection> connection)
    : connection_(std::move(connection))
{}

X11InputInjection::~X11InputInjection()
{
    flush();
}

bool X11InputInjection::prepare(int requests)
{
    if (connection_->isBroken())
        return false;
    if (pending_ + requests > kRequestsInOneFlush)
    {
        // Xlib would flush midway through a request, where it does not survive finding a lost
        // server: the socket is looked at first (see Connection::checkAlive).
        if (!connection_->checkAlive())
            return false;
        XFlush(connection_->display());
        pending_ = 0;
    }
    pending_ += requests;
    return true;
}

bool X11InputInjection::movePointer(const Point& position)
{
    if (!prepare(1))
        return false;
    sendMotion(connection_->display(), connection_->screenNumber(), position);
    return true;
}

bool X11InputInjection::movePointerBy(int32_t dx, int32_t dy)
{
    if (!prepare(1))
        return false;
    XTestFakeRelativeMotionEvent(connection_->display(), dx, dy, CurrentTime);
    return true;
}

bool X11InputInjection::pressButton(Button button, bool down)
{
    if (!prepare(1))
        return false;
    sendButton(connection_->display(), xButton(button), down);
    return true;
}

bool X11InputInjection::scroll(int32_t vertical_steps, int32_t horizontal_steps)
{
    // One click (a press and a release) at a time, so that any number fits the buffer.
    for (int32_t i = 0; i < std::abs(vertical_steps); ++i)
    {
        if (!prepare(2))
            return false;
        sendWheel(connection_->display(), vertical_steps > 0 ? 1 : -1, 0);
    }
    for (int32_t i = 0; i < std::abs(horizontal_steps); ++i)
    {
        if (!prepare(2))
            return false;
        sendWheel(connection_->display(), 0, horizontal_steps > 0 ? 1 : -1);
    }
    return true;
}

bool X11InputInjection::pressKey(uint32_t evdev_code, bool down)
{
    if (!prepare(1))
        return false;
    sendKey(connection_->display(), evdev_code, down);
    return true;
}

std::optional<InputInjection::LockKeys> X11InputInjection::lockKeys()
{
    // A reply is awaited: what the server sent meanwhile is read first.
    if (!connection_->checkAlive())
        return std::nullopt;
    return x11::lockKeys(connection_->display());
}

bool X11InputInjection::keepDisplayAwake()
{
    if (!connection_->checkAlive() || !prepare(1))
        return false;
    XResetScreenSaver(connection_->display());
    // Answered, so that a server that went away is found here. The request has no error of its
    // own: one that came meanwhile was an earlier request's.
    connection_->sync();
    connection_->takeError();
    pending_ = 0;
    return !connection_->isBroken();
}

bool X11InputInjection::flush()
{
    if (connection_->isBroken())
        return false;
    XFlush(connection_->display());
    pending_ = 0;
    return !connection_->isBroken();
}

} // namespace base::x11
