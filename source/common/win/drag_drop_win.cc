/*
 * Shows windows of a message thread as real X windows and runs file drags from them as an XDND
 * source. Both halves share the per-thread ThreadState, whose X connection is opened on first use
 * and replaced when it dies. Outside a drag, pumpEvents() turns left-button events on those
 * windows into window messages. During one, XdndSource::run() reads the same connection itself,
 * follows the pointer, exchanges messages with the window under it and consults the drop source
 * after each wait. The files are fetched when a target requests the selection. Showing and
 * dragging must happen on the same thread.
 */
#include "common/win/drag_drop_win.h"

#include "base/desktop/win/input_win.h"
#include "base/logging.h"
#include "common/received_files.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/keysym.h>
#include <poll.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace common::win {

using namespace base::win;
using base::x11::XId;

namespace {

// The XDND protocol version spoken; targets of an older version (3 on) get theirs.
constexpr long kXdndVersion = 5;
constexpr long kXdndOldestVersion = 3;
// How often the drop source is asked whether to go on when nothing happens: the owner's moves and
// its cancel arrive as input, but an abort does not.
constexpr int kTickMs = 50;
// How long a target may stay silent before its status (after a position) or its end (after the
// drop) is no longer waited for: a target that hangs must not hold the drag thread.
constexpr auto kTargetSilenceLimit = std::chrono::seconds(30);
// What a URI may hold unescaped besides letters and digits (RFC 3986's unreserved, and "/").
constexpr std::string_view kUriPlain = "-._~/";

// What one thread keeps between calls. The X window ids in the map mean something only together
// with the current connection, so the two are replaced together.
struct ThreadState
{
    std::unique_ptr<base::x11::Connection> connection;
    // True while the connection's descriptor is registered with the thread's message queue.
    bool watching = false;
    // Shown windows: X window to window handle.
    std::map<XId, HWND> windows;
    // Shared, so that a holder on another thread can still set it after this thread and its state
    // are gone.
    std::shared_ptr<std::atomic<bool>> abort = std::make_shared<std::atomic<bool>>(false);
};

ThreadState& threadState()
{
    thread_local ThreadState state;
    return state;
}

void dispatchEvent(const XEvent& event);

// Called by the message queue when the connection has input. The connection is looked at afresh on
// each turn, because dispatchEvent() runs a window procedure, which may start a drag, hide the
// window or get the connection replaced.
void pumpEvents()
{
    ThreadState& state = threadState();
    while (state.connection && !state.connection->isBroken() &&
           XPending(state.connection->display()) > 0)
    {
        XEvent event;
        XNextEvent(state.connection->display(), &event);
        dispatchEvent(event);
    }
}

// Returns the thread's live connection, opening a new one if there is none or the old one has
// died; null if that fails. A replacement drops the shown windows from the map, so they have to be
// shown again.
base::x11::Connection* threadConnection()
{
    ThreadState& state = threadState();
    if (state.connection && state.connection->checkAlive())
        return state.connection.get();

    // The watch goes by descriptor number, so it is removed while the old connection still exists;
    // afterwards the number could already belong to something else.
    if (state.watching && state.connection)
        removeQueueWatch(state.connection->fd());
    state.watching = false;
    state.windows.clear();
    state.connection = base::x11::Connection::open();
    if (!state.connection)
        return nullptr;
    state.watching = addQueueWatch(state.connection->fd(), &pumpEvents);
    return state.connection.get();
}

// Packs client coordinates as mouse messages carry them, x in the low 16 bits and y in the high
// 16. For (10, 20) that is 0x0014000A. The masks keep a negative x from spilling into y: (-1, 5)
// gives 0x0005FFFF.
LPARAM pointLParam(int x, int y)
{
    return static_cast<LPARAM>((static_cast<uint32_t>(y & 0xFFFF) << 16) |
                               static_cast<uint32_t>(x & 0xFFFF));
}

void dispatchEvent(const XEvent& event)
{
    // Other buttons and event types are dropped here.
    if ((event.type != ButtonPress && event.type != ButtonRelease) || event.xbutton.button != 1)
        return;
    ThreadState& state = threadState();
    auto it = state.windows.find(event.xbutton.window);
    if (it == state.windows.end())
        return;
    const UINT message = event.type == ButtonPress ? WM_LBUTTONDOWN : WM_LBUTTONUP;
    const WPARAM keys = event.type == ButtonPress ? MK_LBUTTON : 0;
    // The window procedure may hide the window and so erase this map entry, therefore the iterator
    // must not be used after this call.
    sendMessage(it->second, message, keys, pointLParam(event.xbutton.x, event.xbutton.y));
}

Atom atom(Display* display, const char* name)
{
    return XInternAtom(display, name, False);
}

std::string uriFromPath(const std::string& path)
{
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string uri = "file://";
    for (unsigned char c : path)
    {
        if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
            kUriPlain.find(static_cast<char>(c)) != std::string_view::npos)
        {
            uri.push_back(static_cast<char>(c));
        }
        else
        {
            uri.push_back('%');
            uri.push_back(kHex[c >> 4]);
            uri.push_back(kHex[c & 0xF]);
        }
    }
    return uri;
}

// One drag from this thread: the XDND source side.
class XdndSource
{
public:
    // Borrows the connection, data object and drop source, which must outlive the drag. The atoms
    // are interned once here, since each lookup can cost a round trip to the server.
    XdndSource(base::x11::Connection* connection, IDataObject* data_object,
               IDropSource* drop_source, std::shared_ptr<std::atomic<bool>> abort)
        : connection_(connection),
          display_(connection->display()),
          data_object_(data_object),
          drop_source_(drop_source),
          abort_(std::move(abort))
    {
        xdnd_aware_ = atom(display_, "XdndAware");
        xdnd_enter_ = atom(display_, "XdndEnter");
        xdnd_position_ = atom(display_, "XdndPosition");
        xdnd_status_ = atom(display_, "XdndStatus");
        xdnd_leave_ = atom(display_, "XdndLeave");
        xdnd_drop_ = atom(display_, "XdndDrop");
        xdnd_finished_ = atom(display_, "XdndFinished");
        xdnd_selection_ = atom(display_, "XdndSelection");
        xdnd_action_copy_ = atom(display_, "XdndActionCopy");
        uri_list_ = atom(display_, "text/uri-list");
        targets_ = atom(display_, "TARGETS");
    }

    // Meant for one call per object: finished_, escape_pressed_ and the cached file list are not
    // reset.
    HRESULT run(uint32_t* effect);

private:
    // How the pointer phase ended. DROP says only that the drop source wants to drop; whether the
    // target gets it is decided afterwards in run().
    enum class Outcome
    {
        GOING_ON,
        DROP,
        CANCEL,
    };

    // The XdndAware window under the root position, and its version; 0 for none.
    std::pair<XId, long> findTarget(int x, int y);
    long awareVersion(XId window);
    void sendClientMessage(XId window, Atom type, long l1, long l2, long l3, long l4);
    void moveTo(int x, int y, Time time);
    void leaveTarget();
    void handleEvent(const XEvent& event);
    void answerSelectionRequest(const XSelectionRequestEvent& request);
    // Waits up to one tick for events and handles them; false when the connection broke.
    bool waitAndHandle();
    uint32_t keyState() const;

    base::x11::Connection* connection_;
    Display* display_;
    IDataObject* data_object_;
    IDropSource* drop_source_;
    std::shared_ptr<std::atomic<bool>> abort_;

    Atom xdnd_aware_, xdnd_enter_, xdnd_position_, xdnd_status_, xdnd_leave_, xdnd_drop_,
        xdnd_finished_, xdnd_selection_, xdnd_action_copy_, uri_list_, targets_;

    XId source_window_ = 0;
    XId target_ = 0;
    long target_version_ = 0;
    // Set from sending a position until the target's status arrives; moveTo() sends no further
    // position meanwhile.
    bool status_pending_ = false;
    // The pointer moved while a status was awaited, so x_ and y_ hold a point the target has not
    // been told yet.
    bool position_pending_ = false;
    bool target_accepts_ = false;
    bool finished_ = false;
    bool escape_pressed_ = false;
    unsigned int modifiers_ = 0;
    int x_ = 0;
    int y_ = 0;
    // Server time of the latest motion or button event, passed on in the position and drop
    // messages.
    Time time_ = CurrentTime;
    // Start of the silence limit: the last position or drop sent, or the last status or selection
    // request received.
    std::chrono::steady_clock::time_point last_target_sign_;
    // Unset until the files have been read once; a set but empty list is still a valid answer.
    std::optional<std::string> uri_list_data_;
};

// Returns the XDND version a window announces, or 0 when the property is absent or has an
// unexpected type or shape.
long XdndSource::awareVersion(XId window)
{
    Atom type = None;
    int format = 0;
    unsigned long count = 0;
    unsigned long remaining = 0;
    unsigned char* data = nullptr;
    long version = 0;
    if (XGetWindowProperty(display_, window, xdnd_aware_, 0, 1, False, AnyPropertyType, &type,
                           &format, &count, &remaining, &data) == Success &&
        data && type == XA_ATOM && format == 32 && count == 1)
    {
        // Xlib hands out format 32 items as longs, even where a long has 64 bits, hence the cast
        // to unsigned long.
        version = static_cast<long>(*reinterpret_cast<unsigned long*>(data));
    }
    if (data)
        XFree(data);
    return version;
}

std::pair<XId, long> XdndSource::findTarget(int x, int y)
{
    const XId root = connection_->rootWindow();
    const std::map<XId, HWND>& own = threadState().windows;

    // The top-level window under the point, from the top of the stack down, passing over this
    // thread's own windows (the drag source window sits right under the pointer).
    Window root_return = 0;
    Window parent_return = 0;
    Window* children = nullptr;
    unsigned int count = 0;
    if (!XQueryTree(display_, root, &root_return, &parent_return, &children, &count))
        return {0, 0};
    XId top = 0;
    // XQueryTree lists children from bottom to top, so counting down meets the topmost first: with
    // three children the order is 2, 1, 0. Only viewable InputOutput windows count, which passes
    // over invisible input-only helpers.
    for (unsigned int i = count; i-- > 0 && !top;)
    {
        const XId child = children[i];
        if (child == source_window_ || own.count(child))
            continue;
        XWindowAttributes attributes;
        if (!XGetWindowAttributes(display_, child, &attributes) ||
            attributes.map_state != IsViewable || attributes.c_class != InputOutput)
        {
            continue;
        }
        // The attributes' x and y are the outer corner of the border, while width and height
        // exclude it, so both borders are added. A window at x 100, 50 wide with a border of 1,
        // covers 100 to 151.
        if (x >= attributes.x && y >= attributes.y &&
            x < attributes.x + attributes.width + 2 * attributes.border_width &&
            y < attributes.y + attributes.height + 2 * attributes.border_width)
        {
            top = child;
        }
    }
    if (children)
        XFree(children);

    // Down from there to the first window that takes drops (a window manager's frame does not,
    // the client window inside it does).
    for (XId window = top; window;)
    {
        const long version = awareVersion(window);
        // The lower of both versions is used: a window announcing 4 is addressed with 4, one
        // announcing 6 with 5. One announcing 2 is treated like a window without the property, and
        // the search goes on inside it.
        if (version >= kXdndOldestVersion)
            return {window, std::min(version, kXdndVersion)};
        int child_x = 0;
        int child_y = 0;
        Window child = 0;
        // With the root point translated into the window, the server also names the child
        // containing it. The loop ends when there is no such child; windows further down the stack
        // are not tried, since the top one covers them.
        if (!XTranslateCoordinates(display_, root, window, x, y, &child_x, &child_y, &child))
            break;
        window = child;
    }
    return {0, 0};
}

// XDND messages from the source carry its window in the first slot, so callers supply only the
// other four. The flush matters because the caller may go on to wait for the reply.
void XdndSource::sendClientMessage(XId window, Atom type, long l1, long l2, long l3, long l4)
{
    XEvent event = {};
    event.xclient.type = ClientMessage;
    event.xclient.display = display_;
    event.xclient.window = window;
    event.xclient.message_type = type;
    event.xclient.format = 32;
    event.xclient.data.l[0] = static_cast<long>(source_window_);
    event.xclient.data.l[1] = l1;
    event.xclient.data.l[2] = l2;
    event.xclient.data.l[3] = l3;
    event.xclient.data.l[4] = l4;
    XSendEvent(display_, window, False, NoEventMask, &event);
    XFlush(display_);
}

// Also forgets the exchange with the old target, so an unanswered position there cannot hold back
// the first one to the next target. Without a target it sends nothing.
void XdndSource::leaveTarget()
{
    if (target_)
        sendClientMessage(target_, xdnd_leave_, 0, 0, 0, 0);
    target_ = 0;
    target_version_ = 0;
    status_pending_ = false;
    position_pending_ = false;
    target_accepts_ = false;
}

// Follows the pointer to a root position: changes target if needed, then reports the position or
// marks it for later. CurrentTime as the time means "keep the last event's time", as for the
// repeated position in handleEvent().
void XdndSource::moveTo(int x, int y, Time time)
{
    x_ = x;
    y_ = y;
    if (time != CurrentTime)
        time_ = time;

    const auto [target, version] = findTarget(x, y);
    if (target != target_)
    {
        leaveTarget();
        if (target)
        {
            target_ = target;
            target_version_ = version;
            // The version goes into the top byte, 5 giving 0x05000000. The lowest bit stays 0,
            // which tells the target that the types are listed in this message and need not be
            // read from a property.
            sendClientMessage(target_, xdnd_enter_, (target_version_ << 24),
                              static_cast<long>(uri_list_), None, None);
        }
    }
    if (!target_)
        return;
    if (status_pending_)
    {
        // One position at a time: the newest goes out when the target has answered.
        position_pending_ = true;
        return;
    }
    // The point is packed with x in the high half and y in the low half, so (100, 50) becomes
    // 0x00640032.
    sendClientMessage(target_, xdnd_position_, 0, (static_cast<long>(x) << 16) | (y & 0xFFFF),
                      static_cast<long>(time_), static_cast<long>(xdnd_action_copy_));
    status_pending_ = true;
    position_pending_ = false;
    last_target_sign_ = std::chrono::steady_clock::now();
}

// Translates the X button and modifier bits into MK_ flags for the drop source. X numbers the
// middle button 2 and the right one 3.
uint32_t XdndSource::keyState() const
{
    uint32_t state = 0;
    if (modifiers_ & Button1Mask)
        state |= MK_LBUTTON;
    if (modifiers_ & Button3Mask)
        state |= MK_RBUTTON;
    if (modifiers_ & Button2Mask)
        state |= MK_MBUTTON;
    if (modifiers_ & ShiftMask)
        state |= MK_SHIFT;
    if (modifiers_ & ControlMask)
        state |= MK_CONTROL;
    return state;
}

// Hands out the list of targets or the file URIs. The requestor always gets a notification, and a
// property left at None in it means refusal: that covers another selection, another type and files
// that could not be received.
void XdndSource::answerSelectionRequest(const XSelectionRequestEvent& request)
{
    XEvent reply = {};
    reply.xselection.type = SelectionNotify;
    reply.xselection.display = display_;
    reply.xselection.requestor = request.requestor;
    reply.xselection.selection = request.selection;
    reply.xselection.target = request.target;
    reply.xselection.time = request.time;
    reply.xselection.property = None;
    // Old clients may send no property; by the selection conventions the target's name then serves
    // as the property.
    const Atom property = request.property != None ? request.property : request.target;

    if (request.selection == xdnd_selection_ && request.target == targets_)
    {
        const Atom targets[] = {targets_, uri_list_};
        XChangeProperty(display_, request.requestor, property, XA_ATOM, 32, PropModeReplace,
                        reinterpret_cast<const unsigned char*>(targets), 2);
        reply.xselection.property = property;
    }
    else if (request.selection == xdnd_selection_ && request.target == uri_list_)
    {
        if (!uri_list_data_)
        {
            // The data object waits for the peer here, once per drop.
            std::optional<ReceivedFiles> received = receiveFiles(data_object_);
            if (received)
            {
                std::string list;
                for (const std::filesystem::path& item : received->items)
                    list += uriFromPath(item.string()) + "\r\n";
                // Kept, so that a target asking again gets the same paths without the files being
                // fetched a second time.
                uri_list_data_ = std::move(list);
                LOG(INFO) << "Dropped " << received->items.size() << " items from "
                          << received->folder;
            }
        }
        if (uri_list_data_)
        {
            XChangeProperty(display_, request.requestor, property, uri_list_, 8, PropModeReplace,
                            reinterpret_cast<const unsigned char*>(uri_list_data_->data()),
                            static_cast<int>(uri_list_data_->size()));
            reply.xselection.property = property;
        }
    }
    XSendEvent(display_, request.requestor, False, NoEventMask, &reply);
    XFlush(display_);
    // Taken after the data has been read, so the time spent in receiveFiles() does not count as
    // the target's silence.
    last_target_sign_ = std::chrono::steady_clock::now();
}

void XdndSource::handleEvent(const XEvent& event)
{
    switch (event.type)
    {
        case MotionNotify:
            modifiers_ = event.xmotion.state;
            moveTo(event.xmotion.x_root, event.xmotion.y_root, event.xmotion.time);
            break;
        case ButtonPress:
        case ButtonRelease:
        {
            // The state is the one before the event: the button itself flips.
            const unsigned int mask = event.xbutton.button >= 1 && event.xbutton.button <= 5
                                          ? (Button1Mask << (event.xbutton.button - 1))
                                          : 0;
            // When the left button is released, the event's state still contains Button1Mask;
            // clearing it makes keyState() lose MK_LBUTTON, which is how the drop source can
            // notice the release.
            modifiers_ = event.type == ButtonPress ? (event.xbutton.state | mask)
                                                   : (event.xbutton.state & ~mask);
            x_ = event.xbutton.x_root;
            y_ = event.xbutton.y_root;
            time_ = event.xbutton.time;
            break;
        }
        case KeyPress:
            modifiers_ = event.xkey.state;
            if (XLookupKeysym(const_cast<XKeyEvent*>(&event.xkey), 0) == XK_Escape)
                escape_pressed_ = true;
            break;
        case KeyRelease:
            modifiers_ = event.xkey.state;
            break;
        case ClientMessage:
            // The first slot names the answering window. A late status from a window the pointer
            // has left does not match target_ and is ignored.
            if (event.xclient.message_type == xdnd_status_ &&
                static_cast<XId>(event.xclient.data.l[0]) == target_)
            {
                // Must be cleared before the moveTo() below, which would otherwise only mark the
                // position as pending again.
                status_pending_ = false;
                last_target_sign_ = std::chrono::steady_clock::now();
                const bool accepts = (event.xclient.data.l[1] & 1) != 0;
                if (accepts != target_accepts_)
                    drop_source_->GiveFeedback(accepts ? DROPEFFECT_COPY : DROPEFFECT_NONE);
                target_accepts_ = accepts;
                if (position_pending_)
                    moveTo(x_, y_, CurrentTime);
            }
            else if (event.xclient.message_type == xdnd_finished_ &&
                     static_cast<XId>(event.xclient.data.l[0]) == target_)
            {
                finished_ = true;
            }
            break;
        case SelectionRequest:
            answerSelectionRequest(event.xselectionrequest);
            break;
        default:
            break;
    }
}

// Xlib may already have read events into its own queue, where poll() on the descriptor cannot see
// them, so XPending() is asked first. The result of poll() is not needed: after a timeout or an
// interruption the loop simply finds nothing.
bool XdndSource::waitAndHandle()
{
    if (XPending(display_) == 0)
    {
        pollfd descriptor = {connection_->fd(), POLLIN, 0};
        poll(&descriptor, 1, kTickMs);
    }
    while (!connection_->isBroken() && XPending(display_) > 0)
    {
        XEvent event;
        XNextEvent(display_, &event);
        handleEvent(event);
    }
    return !connection_->isBroken();
}

HRESULT XdndSource::run(uint32_t* effect)
{
    *effect = DROPEFFECT_NONE;
    const XId root = connection_->rootWindow();

    XSetWindowAttributes attributes = {};
    attributes.override_redirect = True;
    // An unseen window, one pixel wide and outside the screen, that stands for the drag: it owns
    // the selection, and targets send their replies to it.
    source_window_ = XCreateWindow(display_, root, -10, -10, 1, 1, 0, CopyFromParent, InputOnly,
                                   CopyFromParent, CWOverrideRedirect, &attributes);
    XChangeProperty(display_, source_window_, xdnd_aware_, XA_ATOM, 32, PropModeReplace,
                    reinterpret_cast<const unsigned char*>(&kXdndVersion), 1);

    // The pointer is grabbed on the root window, which is always viewable (a grab on a window
    // that is not mapped fails). The button press that started the drag gave this client the
    // pointer already, so the grab takes over that one.
    const int grab =
        XGrabPointer(display_, root, False, ButtonPressMask | ButtonReleaseMask | PointerMotionMask,
                     GrabModeAsync, GrabModeAsync, None, None, CurrentTime);
    if (grab != GrabSuccess)
    {
        LOG(ERROR) << "The pointer cannot be grabbed for the drag (" << grab << ")";
        XDestroyWindow(display_, source_window_);
        XFlush(display_);
        return E_UNEXPECTED;
    }
    // A failed keyboard grab does not stop the drag. Escape may then go unnoticed, but modifier
    // keys still arrive with the motion events.
    const bool keyboard = XGrabKeyboard(display_, root, False, GrabModeAsync, GrabModeAsync,
                                        CurrentTime) == GrabSuccess;
    // Ownership comes before the first enter message, because a target may ask for the data as
    // soon as it hears of the drag.
    XSetSelectionOwner(display_, xdnd_selection_, source_window_, CurrentTime);

    Window root_return = 0;
    Window child = 0;
    int root_x = 0;
    int root_y = 0;
    int window_x = 0;
    int window_y = 0;
    unsigned int mask = 0;
    // Supplies the starting point and the held buttons. Without the buttons, keyState() would
    // report none until the first event, and a drop source could take that for a release.
    XQueryPointer(display_, root, &root_return, &child, &root_x, &root_y, &window_x, &window_y,
                  &mask);
    modifiers_ = mask;
    moveTo(root_x, root_y, CurrentTime);

    Outcome outcome = Outcome::GOING_ON;
    while (outcome == Outcome::GOING_ON)
    {
        // An abort or a lost connection is checked first, so the drop source is not asked again
        // once its owner has given up.
        if (!waitAndHandle() || abort_->load())
        {
            outcome = Outcome::CANCEL;
            break;
        }
        const HRESULT answer = drop_source_->QueryContinueDrag(escape_pressed_ ? 1 : 0, keyState());
        if (answer == DRAGDROP_S_DROP)
            outcome = Outcome::DROP;
        else if (answer == DRAGDROP_S_CANCEL)
            outcome = Outcome::CANCEL;
    }

    // Released before the waits below, so that a slow target does not keep the user's pointer and
    // keyboard captured.
    XUngrabPointer(display_, CurrentTime);
    if (keyboard)
        XUngrabKeyboard(display_, CurrentTime);
    XFlush(display_);

    // The target's answer to the last position decides whether it takes the drop.
    while (outcome == Outcome::DROP && target_ && status_pending_ && !abort_->load() &&
           std::chrono::steady_clock::now() - last_target_sign_ < kTargetSilenceLimit)
    {
        if (!waitAndHandle())
            break;
    }

    HRESULT result = DRAGDROP_S_CANCEL;
    // A status still outstanding here means the wait ended without an answer to the last position,
    // so an earlier acceptance no longer counts and the target is told to forget the drag.
    if (outcome == Outcome::DROP && target_ && target_accepts_ && !status_pending_)
    {
        sendClientMessage(target_, xdnd_drop_, 0, static_cast<long>(time_), 0, 0);
        // Restarts the silence limit for the drop phase; each selection request handled while
        // waiting restarts it again.
        last_target_sign_ = std::chrono::steady_clock::now();
        while (!finished_ && !abort_->load() &&
               std::chrono::steady_clock::now() - last_target_sign_ < kTargetSilenceLimit)
        {
            if (!waitAndHandle())
                break;
        }
        if (!finished_)
            LOG(WARNING) << "The drop target did not finish";
        result = DRAGDROP_S_DROP;
        *effect = DROPEFFECT_COPY;
    }
    else
    {
        leaveTarget();
    }

    // Given up only if still held, as another client may have taken the selection for its own drag
    // in the meantime.
    if (XGetSelectionOwner(display_, xdnd_selection_) == source_window_)
        XSetSelectionOwner(display_, xdnd_selection_, None, CurrentTime);
    XDestroyWindow(display_, source_window_);
    XFlush(display_);
    return result;
}

} // namespace

bool showDragWindow(HWND hwnd, const base::Rect& rect, std::string_view class_name,
                    std::string_view title)
{
    base::x11::Connection* connection = threadConnection();
    if (!connection)
    {
        LOG(ERROR) << "No display for the drag window";
        return false;
    }
    // Keeps the map at one X window per handle, which hideDragWindow() and dragWindowXId() rely
    // on. Showing a window again thus replaces it.
    hideDragWindow(hwnd);

    Display* display = connection->display();
    XSetWindowAttributes attributes = {};
    attributes.override_redirect = True;
    attributes.event_mask = ButtonPressMask | ButtonReleaseMask;
    // X rejects a window of zero width or height, so an empty rectangle becomes one pixel in that
    // direction.
    const XId window =
        XCreateWindow(display, connection->rootWindow(), rect.left(), rect.top(),
                      static_cast<unsigned int>(std::max(rect.width(), 1)),
                      static_cast<unsigned int>(std::max(rect.height(), 1)), 0, CopyFromParent,
                      InputOutput, CopyFromParent, CWOverrideRedirect | CWEventMask, &attributes);

    const std::string name(title);
    XStoreName(display, window, name.c_str());
    XChangeProperty(display, window, atom(display, "_NET_WM_NAME"), atom(display, "UTF8_STRING"), 8,
                    PropModeReplace, reinterpret_cast<const unsigned char*>(name.data()),
                    static_cast<int>(name.size()));
    // A copy, because XClassHint takes pointers to non-const, null-terminated text, which a
    // string_view does not provide.
    std::string class_text(class_name);
    XClassHint class_hint;
    class_hint.res_name = class_text.data();
    class_hint.res_class = class_text.data();
    XSetClassHint(display, window, &class_hint);
    // A tool window: no taskbar or pager entry, above the others where a window manager reads it.
    const Atom states[] = {atom(display, "_NET_WM_STATE_ABOVE"),
                           atom(display, "_NET_WM_STATE_SKIP_TASKBAR"),
                           atom(display, "_NET_WM_STATE_SKIP_PAGER")};
    XChangeProperty(display, window, atom(display, "_NET_WM_STATE"), XA_ATOM, 32, PropModeReplace,
                    reinterpret_cast<const unsigned char*>(states), 3);
    XMapRaised(display, window);

    // Mapped before the caller presses the button on it.
    if (!connection->sync())
    {
        LOG(ERROR) << "The drag window was not made: X error " << connection->takeError();
        XDestroyWindow(display, window);
        XFlush(display);
        return false;
    }
    // Entered only once the server has confirmed the window. Clicks that arrived earlier wait in
    // the connection's queue, and dispatchEvent() finds the entry when it gets to them.
    threadState().windows[window] = hwnd;
    return true;
}

void hideDragWindow(HWND hwnd)
{
    ThreadState& state = threadState();
    for (auto it = state.windows.begin(); it != state.windows.end(); ++it)
    {
        if (it->second != hwnd)
            continue;
        // On a broken connection only the entry is dropped, since the server removes a client's
        // windows when its connection closes.
        if (state.connection && !state.connection->isBroken())
        {
            // Gone from the screen when this returns.
            XDestroyWindow(state.connection->display(), it->first);
            state.connection->sync();
            // Discards an error left by the destruction, so that a later showDragWindow() does not
            // report it as its own.
            state.connection->takeError();
        }
        // Erasing invalidates the iterator, so the function returns at once; there is no second
        // entry to look for.
        state.windows.erase(it);
        return;
    }
}

XId dragWindowXId(HWND hwnd)
{
    for (const auto& [window, handle] : threadState().windows)
    {
        if (handle == hwnd)
            return window;
    }
    // No X window has the id 0, so it can stand for "not shown".
    return 0;
}

HRESULT doDragDrop(IDataObject* data_object, IDropSource* drop_source, uint32_t ok_effects,
                   uint32_t* effect)
{
    if (!data_object || !drop_source || !effect)
        return E_INVALIDARG;
    *effect = DROPEFFECT_NONE;
    // Only copies are offered: the peer's files stay where they are.
    if (!(ok_effects & DROPEFFECT_COPY))
        return DRAGDROP_S_CANCEL;

    // The connection that received the button press must also make the grab: to the server another
    // connection is another client, and its grab would fail while the button is held.
    base::x11::Connection* connection = threadConnection();
    if (!connection)
        return E_UNEXPECTED;
    XdndSource source(connection, data_object, drop_source, threadState().abort);
    return source.run(effect);
}

std::shared_ptr<std::atomic<bool>> dragAbortFlag()
{
    // To be called on the drag thread itself, as the state is per thread; the result can then be
    // handed to others. Nothing in the drag code resets the flag, so while it is set a later drag
    // ends after its first wait.
    return threadState().abort;
}

} // namespace common::win
