/*
 * Acts as the receiving window of an X11 drag and drop on a thread of its own and records what
 * arrives. A drag brings enter, position and leave messages, and each position is answered with an
 * acceptance. A drop makes the target ask for the URI list, which comes later as a separate
 * selection event; its paths are stored and the source is told that the drop is finished. The test
 * thread reads the progress through state(), a copy taken under the lock.
 */
#include "common/test/xdnd_test_target.h"

#include "base/strings/escapes.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <poll.h>
#include <unistd.h>

namespace common::test {

namespace {

// Xlib takes property data of format 32 as an array of long, also where long has 64 bits, so the
// type must stay long.
constexpr long kVersion = 5;

// False makes the server create the atom if no client has used the name yet.
Atom atom(Display* display, const char* name)
{
    return XInternAtom(display, name, False);
}

// The local path of a file URI; empty for anything else.
std::string pathFromUri(const std::string& uri)
{
    constexpr std::string_view kPrefix = "file://";
    if (uri.compare(0, kPrefix.size(), kPrefix) != 0)
        return {};
    std::string path;
    for (size_t i = kPrefix.size(); i < uri.size(); ++i)
    {
        // An escape that is cut short or has no valid digits is kept literally. In "%C3" the
        // digits give 12 * 16 + 3 = 195, one byte of a UTF-8 sequence.
        if (uri[i] == '%' && i + 2 < uri.size() && base::hexDigitValue(uri[i + 1]) >= 0 &&
            base::hexDigitValue(uri[i + 2]) >= 0)
        {
            path.push_back(static_cast<char>(base::hexDigitValue(uri[i + 1]) * 16 +
                                             base::hexDigitValue(uri[i + 2])));
            i += 2;
        }
        else
        {
            path.push_back(uri[i]);
        }
    }
    return path;
}

} // namespace

// static
std::unique_ptr<XdndTestTarget> XdndTestTarget::start(const std::string& display_name,
                                                      const base::Rect& rect)
{
    std::unique_ptr<XdndTestTarget> target(new XdndTestTarget());
    target->connection_ = base::x11::Connection::open(display_name);
    if (!target->connection_ || pipe(target->wake_) != 0)
        return nullptr;

    Display* display = target->connection_->display();
    XSetWindowAttributes attributes = {};
    // The drag messages need no mask: an event sent with an empty mask goes to the client that
    // created the window.
    attributes.event_mask = PropertyChangeMask;
    target->window_ = XCreateWindow(display, target->connection_->rootWindow(), rect.left(),
                                    rect.top(), static_cast<unsigned int>(rect.width()),
                                    static_cast<unsigned int>(rect.height()), 0, CopyFromParent,
                                    InputOutput, CopyFromParent, CWEventMask, &attributes);
    // Set before the window is mapped, so a source that finds the window on screen also finds its
    // protocol version.
    XChangeProperty(display, target->window_, atom(display, "XdndAware"), XA_ATOM, 32,
                    PropModeReplace, reinterpret_cast<const unsigned char*>(&kVersion), 1);
    XStoreName(display, target->window_, "xdnd test target");
    XMapWindow(display, target->window_);
    // The requests above are settled before the thread starts; from then until the join in the
    // destructor, the thread works with this connection.
    if (!target->connection_->sync())
        return nullptr;

    // The raw pointer stays valid when the unique_ptr is returned, since the object does not move,
    // and the destructor joins the thread before the object goes.
    target->thread_ = std::thread([raw = target.get()]() { raw->run(); });
    return target;
}

// The order matters: the flag is set before the wake-up, the thread is joined before this thread
// uses the display again, and the pipe is closed once nothing polls it.
XdndTestTarget::~XdndTestTarget()
{
    stop_ = true;
    if (wake_[1] >= 0)
    {
        // The byte's value is never looked at; its arrival ends the poll at once instead of after
        // up to 100 ms.
        const char byte = 0;
        [[maybe_unused]] const ssize_t written = write(wake_[1], &byte, 1);
    }
    if (thread_.joinable())
        thread_.join();
    if (connection_ && window_)
    {
        XDestroyWindow(connection_->display(), window_);
        connection_->sync();
    }
    for (int fd : wake_)
    {
        if (fd >= 0)
            close(fd);
    }
}

XdndTestTarget::State XdndTestTarget::state() const
{
    std::scoped_lock lock(lock_);
    return state_;
}

void XdndTestTarget::run()
{
    Display* display = connection_->display();
    while (!stop_ && !connection_->isBroken())
    {
        // Xlib may already have read events from the socket into its own queue, where poll()
        // cannot see them, so the queue is emptied before waiting.
        while (XPending(display) > 0)
        {
            XEvent event;
            XNextEvent(display, &event);
            handle(&event);
        }
        pollfd descriptors[2] = {{connection_->fd(), POLLIN, 0}, {wake_[0], POLLIN, 0}};
        // The result is not needed: after an event, a wake-up or the timeout, the loop checks the
        // stop flag, the connection and the queue again.
        poll(descriptors, 2, 100);
    }
}

// The pointer must be to an XEvent. Called on the target's thread alone, once for each event.
void XdndTestTarget::handle(const void* raw_event)
{
    const XEvent& event = *static_cast<const XEvent*>(raw_event);
    Display* display = connection_->display();

    // Sends to the window that source_ names, with this window in the first field so the source
    // can tell who answers. The last two fields stay zero.
    auto reply = [&](Atom type, long l1, long l2) {
        XEvent message = {};
        message.xclient.type = ClientMessage;
        message.xclient.display = display;
        message.xclient.window = source_;
        message.xclient.message_type = type;
        message.xclient.format = 32;
        message.xclient.data.l[0] = static_cast<long>(window_);
        message.xclient.data.l[1] = l1;
        message.xclient.data.l[2] = l2;
        XSendEvent(display, source_, False, NoEventMask, &message);
        XFlush(display);
    };

    if (event.type == ClientMessage)
    {
        const Atom type = event.xclient.message_type;
        // Held for the whole message, so state() waits until its changes are complete.
        std::scoped_lock lock(lock_);
        if (type == atom(display, "XdndEnter"))
        {
            // Every later answer goes to this window, so an enter message has to come before a
            // position or a drop.
            source_ = static_cast<base::x11::XId>(event.xclient.data.l[0]);
            ++state_.enters;
        }
        else if (type == atom(display, "XdndPosition"))
        {
            ++state_.positions;
            // Accepts, with a copy, and wants every position.
            XEvent message = {};
            message.xclient.type = ClientMessage;
            message.xclient.display = display;
            message.xclient.window = source_;
            message.xclient.message_type = atom(display, "XdndStatus");
            message.xclient.format = 32;
            message.xclient.data.l[0] = static_cast<long>(window_);
            // 3 is bit 0, the drop is accepted, plus bit 1, positions are wanted even inside the
            // rectangle. The rectangle's fields stay zero, and the action belongs in the last
            // field, which reply() does not fill.
            message.xclient.data.l[1] = 3;
            message.xclient.data.l[4] = static_cast<long>(atom(display, "XdndActionCopy"));
            XSendEvent(display, source_, False, NoEventMask, &message);
            XFlush(display);
        }
        else if (type == atom(display, "XdndLeave"))
        {
            ++state_.leaves;
        }
        else if (type == atom(display, "XdndDrop"))
        {
            // The data is not here yet: dropped turns true first, and finished follows with the
            // selection event. The request carries the drop's own timestamp, so the owner can
            // match it to this drag.
            state_.dropped = true;
            XConvertSelection(display, atom(display, "XdndSelection"),
                              atom(display, "text/uri-list"), atom(display, "XDND_TEST_DATA"),
                              window_, static_cast<Time>(event.xclient.data.l[2]));
            XFlush(display);
        }
        return;
    }

    if (event.type == SelectionNotify)
    {
        std::vector<std::string> paths;
        // A notification without a property means the owner would not convert the data.
        bool refused = event.xselection.property == None;
        if (!refused)
        {
            Atom type = None;
            int format = 0;
            unsigned long count = 0;
            unsigned long remaining = 0;
            unsigned char* data = nullptr;
            // The length counts units of 4 bytes, so 1 << 20 allows 4 MiB. True deletes the
            // property once it has been read to its end.
            if (XGetWindowProperty(display, window_, event.xselection.property, 0, 1 << 20, True,
                                   AnyPropertyType, &type, &format, &count, &remaining,
                                   &data) == Success &&
                data)
            {
                const std::string text(reinterpret_cast<const char*>(data), count);
                size_t start = 0;
                while (start < text.size())
                {
                    size_t end = text.find("\r\n", start);
                    if (end == std::string::npos)
                        end = text.size();
                    if (end > start)
                        paths.push_back(pathFromUri(text.substr(start, end - start)));
                    start = end + 2;
                }
            }
            if (data)
                XFree(data);
        }
        // Tells the source that it may let go of the data: 1 and the copy action when data came, 0
        // and no action when it was refused.
        reply(atom(display, "XdndFinished"), refused ? 0 : 1,
              refused ? None : static_cast<long>(atom(display, "XdndActionCopy")));
        // The three fields change under one lock, so whoever sees finished also sees the paths and
        // the refusal that belong to it.
        std::scoped_lock lock(lock_);
        state_.paths = std::move(paths);
        state_.data_refused = refused;
        state_.finished = true;
    }
}

} // namespace common::test
