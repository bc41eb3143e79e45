/*
 * Offers clipboard data to other X clients and reads theirs, with one unmapped window as both the
 * selection's owner and its requestor. A read goes from targets() or read() through convert(),
 * which asks the owner, to waitForEvent() and readProperty(), and blocks until data, refusal or
 * timeout. Requests that arrive meanwhile are answered inside the wait; other events go to
 * deferred_, and scheduleDeferred() posts a task in which processEvents() handles them. owned_ and
 * offered_ change together, so a lost selection offers nothing. One thread does it all, and
 * processEvents() has to run when fd() turns readable.
 */
#include "base/desktop/x11/x11_selection.h"

#include "base/logging.h"
#include "base/task_runner.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/extensions/Xfixes.h>
#include <poll.h>

#include <algorithm>
#include <cstring>

namespace base::x11 {

namespace {

// Targets of the selection protocol itself, never data of the clipboard.
constexpr std::string_view kProtocolTargets[] = {"TARGETS", "MULTIPLE", "TIMESTAMP", "SAVE_TARGETS",
                                                 "DELETE"};

// A list of targets is a few hundred bytes.
constexpr size_t kMaxTargetsSize = size_t{64} * 1024;

// Where the owner puts what this window asked for.
constexpr char kPropertyName[] = "ORVINTA_CLIPBOARD";

// Such names are filtered both ways: own() drops them from an offer, as answerRequest() adds its
// own, and targets() hides them from the caller.
bool isProtocolTarget(std::string_view name)
{
    return std::find(std::begin(kProtocolTargets), std::end(kProtocolTargets), name) !=
           std::end(kProtocolTargets);
}

} // namespace

X11Selection::X11Selection(std::unique_ptr<Connection> connection, Delegate* delegate,
                           std::shared_ptr<TaskRunner> task_runner)
    : connection_(std::move(connection)), delegate_(delegate), task_runner_(std::move(task_runner))
{}

// Destroying the window also gives up the selection if it is held. window_ is 0 when open()
// failed, and nothing is sent then or on a broken connection.
X11Selection::~X11Selection()
{
    DCHECK_CALLED_ON_VALID_THREAD(thread_checker_);
    if (window_ && !connection_->isBroken())
    {
        XDestroyWindow(connection_->display(), window_);
        XFlush(connection_->display());
    }
}

// static
std::unique_ptr<X11Selection> X11Selection::open(Delegate* delegate,
                                                 std::shared_ptr<TaskRunner> task_runner,
                                                 std::string_view display_name)
{
    std::unique_ptr<Connection> connection = Connection::open(display_name);
    if (!connection)
        return nullptr;
    // Core X tells only the former owner that a selection changed hands; XFixes tells every client
    // that asks.
    if (!connection->fixes().present)
    {
        LOG(ERROR) << "The X server has no XFixes: clipboard changes cannot be watched";
        return nullptr;
    }

    std::unique_ptr<X11Selection> selection(
        new X11Selection(std::move(connection), delegate, std::move(task_runner)));
    Display* display = selection->connection_->display();

    // Property changes have to be selected for transfers in pieces: readProperty() learns of each
    // piece from a PropertyNotify and would time out without it.
    XSetWindowAttributes attributes{};
    attributes.event_mask = PropertyChangeMask;
    attributes.override_redirect = True;
    selection->window_ = XCreateWindow(display, selection->connection_->rootWindow(), -10, -10, 1,
                                       1, 0, CopyFromParent, InputOnly, CopyFromParent,
                                       CWEventMask | CWOverrideRedirect, &attributes);
    selection->clipboard_atom_ = selection->atom("CLIPBOARD");
    selection->property_atom_ = selection->atom(kPropertyName);
    XFixesSelectSelectionInput(display, selection->window_, selection->clipboard_atom_,
                               XFixesSetSelectionOwnerNotifyMask);
    // Creation errors arrive only with this round trip. window_ is cleared so that the destructor
    // does not destroy a window the server never made.
    if (!selection->connection_->sync())
    {
        const int error = selection->connection_->takeError();
        LOG(ERROR) << "Couldn't create the clipboard's X window: "
                   << selection->connection_->errorText(error);
        selection->window_ = 0;
        return nullptr;
    }
    return selection;
}

int X11Selection::fd() const
{
    return connection_->fd();
}

XId X11Selection::atom(std::string_view name)
{
    const std::string key(name);
    auto it = atoms_.find(key);
    if (it != atoms_.end())
        return it->second;
    const Atom value = XInternAtom(connection_->display(), key.c_str(), False);
    atoms_.emplace(key, value);
    return value;
}

std::string X11Selection::atomName(XId value)
{
    for (const auto& [name, known] : atoms_)
    {
        if (known == value)
            return name;
    }
    // The value may come from another client and name no atom. The server's error is then taken
    // here, so that it is not blamed on a later request, and targets() skips the empty name.
    char* name = XGetAtomName(connection_->display(), value);
    connection_->takeError();
    if (!name)
        return {};
    std::string result(name);
    XFree(name);
    atoms_.emplace(result, value);
    return result;
}

void X11Selection::processEvents()
{
    DCHECK_CALLED_ON_VALID_THREAD(thread_checker_);
    if (connection_->isBroken())
        return;

    // These were read before anything still in Xlib's queue, so they go first. Each is taken off
    // the list before it is handled, as the handler may call the delegate, and a read() from there
    // can add to the list.
    while (!deferred_.empty())
    {
        std::vector<char> event = std::move(deferred_.front());
        deferred_.pop_front();
        handleEvent(event.data());
    }

    Display* display = connection_->display();
    if (!connection_->checkAlive())
        return;
    while (XPending(display) > 0)
    {
        XEvent event;
        XNextEvent(display, &event);
        handleEvent(&event);
    }
}

// Events already in memory do not make the socket readable, so a thread waiting on fd() would
// sleep over them. They are handled in a posted task and not here, so that the delegate is not
// told of a new owner from within own() or read().
void X11Selection::scheduleDeferred()
{
    if (deferred_.empty() && XQLength(connection_->display()) == 0)
        return;
    // The task may run after this object is gone; the weak pointer then fails to lock and the
    // object is not touched.
    std::weak_ptr<bool> alive = alive_;
    task_runner_->postTask([this, alive]() {
        if (alive.lock())
            processEvents();
    });
}

void X11Selection::handleEvent(void* raw)
{
    XEvent* event = static_cast<XEvent*>(raw);
    if (event->type == connection_->fixes().event_base + XFixesSelectionNotify)
    {
        const XFixesSelectionNotifyEvent* notify =
            reinterpret_cast<const XFixesSelectionNotifyEvent*>(event);
        if (notify->selection != clipboard_atom_)
            return;
        // The notice of this window's own own() call; passing it on would report our data as
        // somebody else's.
        if (notify->owner == window_)
            return;
        owned_ = false;
        offered_.clear();
        // A selection whose owner went away has no contents to report.
        if (notify->owner != None)
            delegate_->onSelectionOwnerChanged();
        return;
    }

    switch (event->type)
    {
        // Tells the same loss as the XFixes notice, in either order. The delegate is called for
        // that one alone, so it hears of a change once.
        case SelectionClear:
            if (event->xselectionclear.selection == clipboard_atom_)
            {
                owned_ = false;
                offered_.clear();
            }
            break;
        case SelectionRequest:
            answerRequest(&event->xselectionrequest);
            break;
        default:
            break;
    }
}

// Every request gets an answer, since the requestor waits for one. The reply's property stays
// None, which means refusal, unless something was stored: so for a selection no longer held, for
// MULTIPLE and other targets not offered, and for data the delegate lacks or that is too large.
void X11Selection::answerRequest(const void* raw)
{
    const XSelectionRequestEvent* request = static_cast<const XSelectionRequestEvent*>(raw);
    Display* display = connection_->display();

    XEvent reply{};
    reply.xselection.type = SelectionNotify;
    reply.xselection.display = display;
    reply.xselection.requestor = request->requestor;
    reply.xselection.selection = request->selection;
    reply.xselection.target = request->target;
    reply.xselection.time = request->time;
    reply.xselection.property = None;

    // Clients of the old convention name no property: the target is the property then.
    const Atom property = request->property != None ? request->property : request->target;

    if (owned_ && request->selection == clipboard_atom_ && request->owner == window_)
    {
        const std::string target = atomName(request->target);
        if (target == "TARGETS")
        {
            std::vector<Atom> list = {static_cast<Atom>(atom("TARGETS")),
                                      static_cast<Atom>(atom("TIMESTAMP"))};
            for (const std::string& name : offered_)
                list.push_back(atom(name));
            XChangeProperty(display, request->requestor, property, XA_ATOM, 32, PropModeReplace,
                            reinterpret_cast<const unsigned char*>(list.data()),
                            static_cast<int>(list.size()));
            reply.xselection.property = property;
        }
        else if (target == "TIMESTAMP")
        {
            const long time = CurrentTime;
            XChangeProperty(display, request->requestor, property, XA_INTEGER, 32, PropModeReplace,
                            reinterpret_cast<const unsigned char*>(&time), 1);
            reply.xselection.property = property;
        }
        else if (std::find(offered_.begin(), offered_.end(), target) != offered_.end())
        {
            std::optional<std::string> data = delegate_->onSelectionRequest(target);
            // One property takes at most what one request can carry (the server's big-request
            // limit, 16 MiB on the servers we know).
            const size_t limit = static_cast<size_t>(XExtendedMaxRequestSize(display) > 0
                                                         ? XExtendedMaxRequestSize(display)
                                                         : XMaxRequestSize(display)) *
                                     4 -
                                 1024;
            // The limit is counted in units of four bytes, less 1024 for the request around the
            // data: 65535 units give 262140 - 1024 = 261116 bytes. Larger data turns into a
            // refusal.
            if (data && data->size() > limit)
            {
                LOG(WARNING) << "Clipboard data too large for one X property: " << data->size();
                data.reset();
            }
            // The owner may have lost the selection while the data was rendered.
            if (data && owned_)
            {
                XChangeProperty(display, request->requestor, property, request->target, 8,
                                PropModeReplace,
                                reinterpret_cast<const unsigned char*>(data->data()),
                                static_cast<int>(data->size()));
                reply.xselection.property = property;
            }
        }
    }

    // Goes out after the property is written, so the requestor finds the data when it is told.
    // With an empty event mask it reaches the client that made the requestor's window.
    XSendEvent(display, request->requestor, False, NoEventMask, &reply);
    XFlush(display);
    // A requestor that went away meanwhile leaves an error that concerns nobody.
    connection_->sync();
    connection_->takeError();
}

// Offers the given targets in their order, each once: TARGETS, text/plain, text/plain leaves one
// text/plain. The previous offer is already gone if the server then names another owner.
bool X11Selection::own(std::vector<std::string> targets)
{
    DCHECK_CALLED_ON_VALID_THREAD(thread_checker_);
    if (connection_->isBroken() || !connection_->checkAlive())
        return false;
    Display* display = connection_->display();
    offered_.clear();
    for (std::string& target : targets)
    {
        if (!isProtocolTarget(target) &&
            std::find(offered_.begin(), offered_.end(), target) == offered_.end())
        {
            atom(target);
            offered_.push_back(std::move(target));
        }
    }
    XSetSelectionOwner(display, clipboard_atom_, window_, CurrentTime);
    // XSetSelectionOwner has no reply, so asking back is the way to learn whether it took effect.
    // The wait for that answer can bring events into Xlib's queue, hence scheduleDeferred() below.
    owned_ = XGetSelectionOwner(display, clipboard_atom_) == window_;
    connection_->takeError();
    if (!owned_)
        offered_.clear();
    scheduleDeferred();
    return owned_;
}

bool X11Selection::hasOwner()
{
    DCHECK_CALLED_ON_VALID_THREAD(thread_checker_);
    if (connection_->isBroken() || !connection_->checkAlive())
        return false;
    const bool result = XGetSelectionOwner(connection_->display(), clipboard_atom_) != None;
    scheduleDeferred();
    return result;
}

std::optional<std::vector<std::string>> X11Selection::targets()
{
    DCHECK_CALLED_ON_VALID_THREAD(thread_checker_);
    // The own offer is known without asking. Otherwise nullopt means no usable answer, while an
    // empty list means an owner that names nothing but protocol targets.
    if (owned_)
        return offered_;

    Atom type = None;
    std::string data;
    int format = 0;
    if (!convert(atom("TARGETS"), kMaxTargetsSize, &type, &data, &format) || format != 32)
        return std::nullopt;

    // Xlib hands 32-bit items over as longs.
    std::vector<std::string> result;
    const size_t count = data.size() / sizeof(long);
    for (size_t i = 0; i < count; ++i)
    {
        long value = 0;
        // Copied out because the string's bytes need not be aligned for a long. With 8-byte longs,
        // 24 bytes are three atoms.
        std::memcpy(&value, data.data() + i * sizeof(long), sizeof(long));
        std::string name = atomName(static_cast<Atom>(value));
        if (!name.empty() && !isProtocolTarget(name) &&
            std::find(result.begin(), result.end(), name) == result.end())
        {
            result.push_back(std::move(name));
        }
    }
    return result;
}

// An empty string is a successful read of empty data; nullopt covers no owner, a refusal, a
// timeout and data above max_size. If this window is the owner, its request comes back to it and
// is answered inside the wait.
std::optional<std::string> X11Selection::read(std::string_view target, size_t max_size)
{
    DCHECK_CALLED_ON_VALID_THREAD(thread_checker_);
    Atom type = None;
    std::string data;
    int format = 0;
    if (!convert(atom(target), max_size, &type, &data, &format))
        return std::nullopt;
    return data;
}

bool X11Selection::convert(XId target, size_t max_size, XId* type, std::string* data, int* format)
{
    if (connection_->isBroken() || !connection_->checkAlive())
        return false;
    Display* display = connection_->display();

    // Anything left from an earlier transfer goes first, so that it cannot be taken for this
    // answer.
    XDeleteProperty(display, window_, property_atom_);
    XConvertSelection(display, clipboard_atom_, target, property_atom_, window_, CurrentTime);
    XFlush(display);

    XEvent notify;
    const bool answered = waitForEvent(
        [this](const void* raw) {
            const XEvent* event = static_cast<const XEvent*>(raw);
            return event->type == SelectionNotify && event->xselection.requestor == window_ &&
                   event->xselection.selection == clipboard_atom_;
        },
        &notify);

    bool result = false;
    // A property of None means that the owner refused or that there is no owner.
    if (answered && notify.xselection.property != None)
        result = readProperty(max_size, false, type, data, format);
    connection_->takeError();
    scheduleDeferred();
    return result;
}

// event_out must have room for a whole XEvent. The deadline is fixed once per call, so unrelated
// events do not extend it, while in a transfer in pieces each piece gets a fresh one.
bool X11Selection::waitForEvent(const std::function<bool(const void* event)>& matches,
                                void* event_out)
{
    Display* display = connection_->display();
    const auto deadline = std::chrono::steady_clock::now() + kReadTimeout;
    for (;;)
    {
        // Xlib's queue is emptied before the socket is polled, as events already read would not
        // wake poll().
        while (XPending(display) > 0)
        {
            XEvent event;
            XNextEvent(display, &event);
            if (matches(&event))
            {
                std::memcpy(event_out, &event, sizeof(event));
                return true;
            }
            // Requests for what this window offers are answered at once: the owner being read
            // may be waiting for one of them.
            if (event.type == SelectionRequest)
            {
                answerRequest(&event.xselectionrequest);
                continue;
            }
            std::vector<char> kept(sizeof(XEvent));
            std::memcpy(kept.data(), &event, sizeof(XEvent));
            deferred_.push_back(std::move(kept));
        }
        if (connection_->isBroken())
            return false;

        const auto remaining = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        // Less than a millisecond left counts as none. An interrupted or expired poll comes back
        // here with the time worked out anew.
        if (remaining.count() <= 0)
            return false;
        pollfd poll_fd{connection_->fd(), POLLIN, 0};
        const int ready = ::poll(&poll_fd, 1, static_cast<int>(remaining.count()));
        if (ready < 0 && errno != EINTR)
            return false;
        // A closed socket stays readable, so without this check the loop could spin until the
        // deadline.
        if (ready > 0 && !connection_->checkAlive())
            return false;
    }
}

bool X11Selection::readProperty(size_t max_size, bool incremental, XId* type, std::string* data,
                                int* format)
{
    Display* display = connection_->display();
    Atom actual_type = None;
    int actual_format = 0;
    unsigned long count = 0;
    unsigned long remaining = 0;
    unsigned char* bytes = nullptr;
    // Xlib counts the length in 32-bit units; one more than the limit tells a larger value.
    const long units = static_cast<long>(std::min<size_t>(max_size / 4 + 2, 0x7FFFFFF));
    // The True asks for deletion, which happens only if the read reached the value's end. For a
    // max_size of 65536 the read covers 16386 units, or 65544 bytes.
    if (XGetWindowProperty(display, window_, property_atom_, 0, units, True, AnyPropertyType,
                           &actual_type, &actual_format, &count, &remaining, &bytes) != Success)
    {
        return false;
    }
    std::string value;
    if (bytes)
    {
        // Xlib returns format 32 items as longs, so three of them take 24 bytes where a long has
        // 8. max_size is compared with that size, not with the 12 bytes sent.
        const size_t unit = actual_format == 32   ? sizeof(long)
                            : actual_format == 16 ? sizeof(short)
                                                  : 1;
        value.assign(reinterpret_cast<const char*>(bytes), count * unit);
        XFree(bytes);
    }
    if (remaining > 0)
    {
        LOG(WARNING) << "Clipboard data too large for one X property";
        return false;
    }

    // Pieces are read with incremental set, so none is taken for the start of another transfer and
    // the recursion stays one deep.
    if (!incremental && actual_type == atom("INCR"))
    {
        // The owner sends the data in pieces, each after this window deleted the previous one
        // (done by the read above); an empty piece ends it.
        std::string whole;
        for (;;)
        {
            XEvent event;
            const bool arrived = waitForEvent(
                [this](const void* raw) {
                    const XEvent* candidate = static_cast<const XEvent*>(raw);
                    // This window's deletion of each piece is reported for the same property; only
                    // a new value means data.
                    return candidate->type == PropertyNotify &&
                           candidate->xproperty.window == window_ &&
                           candidate->xproperty.atom == property_atom_ &&
                           candidate->xproperty.state == PropertyNewValue;
                },
                &event);
            if (!arrived)
                return false;
            std::string piece;
            if (!readProperty(max_size, true, type, &piece, format))
                return false;
            if (piece.empty())
                break;
            // Checked before appending, so the whole never exceeds max_size: 80 bytes and a piece
            // of 30 fail a limit of 100.
            if (whole.size() + piece.size() > max_size)
            {
                LOG(WARNING) << "Clipboard data above the limit of " << max_size << " bytes";
                // Let the owner finish its transfer into the void.
                XDeleteProperty(display, window_, property_atom_);
                return false;
            }
            whole += piece;
        }
        *data = std::move(whole);
        return true;
    }

    // The read may fetch a few bytes more than allowed, and such a value is refused here, before
    // the outputs are set.
    if (value.size() > max_size)
    {
        LOG(WARNING) << "Clipboard data above the limit of " << max_size << " bytes";
        return false;
    }
    *type = actual_type;
    *format = actual_format;
    *data = std::move(value);
    return true;
}

} // namespace base::x11
