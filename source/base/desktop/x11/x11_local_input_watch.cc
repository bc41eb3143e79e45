/*
 * Tells a listener when the pointer is moved or clicked by something other than the server's XTest
 * pointer. create() selects raw pointer events on the root window, then has the message queue call
 * processEvents() for the connection's socket. Each such call drains the waiting events and makes
 * at most one report, with the position the server gives afterwards. Keyboard input is not
 * watched.
 */
#include "base/desktop/x11/x11_local_input_watch.h"

#include "base/logging.h"
#include "base/win/message_queue_win.h"
#include "base/x11/connection.h"

#include <X11/Xlib.h>
#include <X11/extensions/XInput2.h>

#include <string_view>

namespace base::x11 {

// static
std::unique_ptr<X11LocalInputWatch> X11LocalInputWatch::create(
    const std::string& display_name, Listener* listener, std::shared_ptr<TaskRunner> task_runner)
{
    std::unique_ptr<Connection> connection = Connection::open(display_name);
    if (!connection)
        return nullptr;
    std::unique_ptr<X11LocalInputWatch> watch(
        new X11LocalInputWatch(std::move(connection), listener, std::move(task_runner)));

    ::Display* display = watch->connection_->display();
    int event_base, error_base;
    int major = 2, minor = 2;
    // The version is negotiated before the other XInput2 requests; |major| goes in as the version
    // wanted and comes back as the one the server offers.
    if (!XQueryExtension(display, "XInputExtension", &watch->xi_opcode_, &event_base,
                         &error_base) ||
        XIQueryVersion(display, &major, &minor) != Success || major < 2)
    {
        LOG(WARNING) << "No XInput2 on display \"" << display_name << "\": local input unseen";
        return nullptr;
    }

    int count = 0;
    XIDeviceInfo* devices = XIQueryDevice(display, XIAllDevices, &count);
    for (int i = 0; i < count; ++i)
    {
        if (devices[i].use == XISlavePointer &&
            std::string_view(devices[i].name) == "Virtual core XTEST pointer")
        {
            watch->xtest_pointer_ = devices[i].deviceid;
        }
    }
    if (devices)
        XIFreeDeviceInfo(devices);

    // One bit per event type: XI_RawMotion is 17, so it sets bit 1 of byte 2.
    unsigned char bits[XIMaskLen(XI_LASTEVENT)] = {};
    XISetMask(bits, XI_RawMotion);
    XISetMask(bits, XI_RawButtonPress);
    XISetMask(bits, XI_RawButtonRelease);
    XIEventMask mask;
    mask.deviceid = XIAllMasterDevices;
    mask.mask_len = sizeof(bits);
    mask.mask = bits;
    XISelectEvents(display, watch->connection_->rootWindow(), &mask, 1);
    if (!watch->connection_->sync())
    {
        LOG(WARNING) << "Display \"" << display_name << "\" refused raw pointer events";
        return nullptr;
    }

    // The callback keeps a plain pointer: the object stays at its heap address when the unique_ptr
    // is returned, and the destructor removes the watch.
    X11LocalInputWatch* raw_watch = watch.get();
    if (!win::addQueueWatch(watch->connection_->fd(),
                            [raw_watch]() { raw_watch->processEvents(); }))
    {
        PLOG(WARNING) << "The local input's display cannot be watched";
        return nullptr;
    }
    // Set only now, so that a watch dropped by an earlier return does not remove a registration it
    // never made.
    watch->watched_ = true;
    return watch;
}

X11LocalInputWatch::X11LocalInputWatch(std::unique_ptr<Connection> connection, Listener* listener,
                                       std::shared_ptr<TaskRunner> task_runner)
    : connection_(std::move(connection)), listener_(listener), task_runner_(std::move(task_runner))
{}

X11LocalInputWatch::~X11LocalInputWatch()
{
    // Done while the connection is still open, since its descriptor is the key of the watch.
    if (watched_)
        win::removeQueueWatch(connection_->fd());
}

void X11LocalInputWatch::processEvents()
{
    ::Display* display = connection_->display();
    bool local_input = false;
    // Xlib may read several events from the socket at once, so its queue is emptied here and not
    // just one event taken.
    while (!connection_->isBroken() && XPending(display) > 0)
    {
        XEvent event;
        XNextEvent(display, &event);
        XGenericEventCookie* cookie = &event.xcookie;
        if (cookie->type != GenericEvent || cookie->extension != xi_opcode_ ||
            !XGetEventData(display, cookie))
        {
            continue;
        }
        const XIRawEvent* raw = static_cast<const XIRawEvent*>(cookie->data);
        const bool pointer_event = cookie->evtype == XI_RawMotion ||
                                   cookie->evtype == XI_RawButtonPress ||
                                   cookie->evtype == XI_RawButtonRelease;
        // The source is the slave device behind the master. Ten local motions mixed with injected
        // ones still give one report; injected ones alone give none.
        if (pointer_event && raw->sourceid != xtest_pointer_)
            local_input = true;
        XFreeEventData(display, cookie);
    }
    if (!local_input || connection_->isBroken())
        return;

    ::Window root = 0;
    ::Window child = 0;
    int root_x = 0;
    int root_y = 0;
    int window_x = 0;
    int window_y = 0;
    unsigned int buttons = 0;
    // Raw events carry no position on the screen, so the server is asked, once per drain, for
    // where the pointer is now.
    XQueryPointer(display, connection_->rootWindow(), &root, &child, &root_x, &root_y, &window_x,
                  &window_y, &buttons);
    listener_->onLocalPointerInput(Point(root_x, root_y));
}

} // namespace base::x11
