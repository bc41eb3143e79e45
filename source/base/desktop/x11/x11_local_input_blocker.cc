/*
 * Switches off the slave pointers and keyboards of an X server and later switches the same ones on
 * again. Blocking walks the device list once and records the id of each device it disabled;
 * unblocking and destruction both go through enableDisabledDevices(), which works off that record
 * and empties it. A device that appears after the walk is not blocked.
 */
#include "base/desktop/x11/x11_local_input_blocker.h"

#include "base/x11/connection.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/extensions/XInput2.h>

namespace base::x11 {

namespace {

bool isXTestDevice(::Display* display, int device_id)
{
    const Atom property = XInternAtom(display, "XTEST Device", True);
    if (property == None)
        return false;

    Atom type;
    int format;
    unsigned long items, after;
    unsigned char* data = nullptr;
    // A missing property is a Success too, with type None, so both are checked. Its presence is
    // the answer; the value is ignored.
    const bool found = XIGetProperty(display, device_id, property, 0, 1, False, AnyPropertyType,
                                     &type, &format, &items, &after, &data) == Success &&
                       type != None;
    if (data)
        XFree(data);
    return found;
}

bool setDeviceEnabled(Connection* connection, int device_id, bool enabled)
{
    ::Display* display = connection->display();
    const Atom property = XInternAtom(display, "Device Enabled", False);
    unsigned char value = enabled ? 1 : 0;
    XIChangeProperty(display, device_id, property, XA_INTEGER, 8, PropModeReplace, &value, 1);
    // Waits for the server, so that a refusal is tied to this device and not to a later one.
    return connection->sync();
}

} // namespace

// static
std::unique_ptr<X11LocalInputBlocker> X11LocalInputBlocker::create(const std::string& display_name)
{
    std::unique_ptr<Connection> connection = Connection::open(display_name);
    if (!connection)
        return nullptr;
    return std::unique_ptr<X11LocalInputBlocker>(new X11LocalInputBlocker(std::move(connection)));
}

X11LocalInputBlocker::X11LocalInputBlocker(std::unique_ptr<Connection> connection)
    : connection_(std::move(connection))
{}

X11LocalInputBlocker::~X11LocalInputBlocker()
{
    // The device state lives in the server and outlasts this connection: without this the devices
    // would stay disabled.
    enableDisabledDevices();
}

bool X11LocalInputBlocker::setBlocked(bool blocked)
{
    if (blocked == blocked_)
        return true;
    if (!blocked)
    {
        enableDisabledDevices();
        blocked_ = false;
        return true;
    }

    ::Display* display = connection_->display();
    int opcode, event_base, error_base;
    if (connection_->checkAlive() &&
        XQueryExtension(display, "XInputExtension", &opcode, &event_base, &error_base))
    {
        int count = 0;
        XIDeviceInfo* devices = XIQueryDevice(display, XIAllDevices, &count);
        for (int i = 0; i < count; ++i)
        {
            const XIDeviceInfo& device = devices[i];
            // A device that was already disabled stays out of the record, so unblocking does not
            // turn it on.
            if ((device.use != XISlavePointer && device.use != XISlaveKeyboard) ||
                !device.enabled || isXTestDevice(display, device.deviceid))
            {
                continue;
            }
            // A server that refuses keeps the device; the block is then only recorded.
            if (setDeviceEnabled(connection_.get(), device.deviceid, false))
                disabled_devices_.push_back(device.deviceid);
            else
                connection_->takeError();
        }
        if (devices)
            XIFreeDeviceInfo(devices);
    }
    blocked_ = true;
    return true;
}

void X11LocalInputBlocker::enableDisabledDevices()
{
    if (!disabled_devices_.empty() && connection_->checkAlive())
    {
        for (int device_id : disabled_devices_)
            setDeviceEnabled(connection_.get(), device_id, true);
        // A recorded device may have been unplugged meanwhile; its error is dropped so that a
        // later block does not meet it.
        connection_->takeError();
    }
    disabled_devices_.clear();
}

} // namespace base::x11
