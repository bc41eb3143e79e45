#include "base/desktop/win/thread_display_win.h"

#include <X11/Xlib.h>
#include <X11/extensions/Xrandr.h>

#include "base/environment.h"

namespace base::win {

namespace {

// How long a display that could not be opened is left alone.
constexpr std::chrono::seconds kRetryDelay{1};

} // namespace

// static
ThreadDisplayWin* ThreadDisplayWin::current()
{
    thread_local ThreadDisplayWin instance;
    return &instance;
}

// static
std::mutex& ThreadDisplayWin::displayChangeLock()
{
    // Never destroyed: another thread may still take it while the process exits.
    static std::mutex* const lock = new std::mutex();
    return *lock;
}

std::shared_ptr<x11::Connection> ThreadDisplayWin::connection()
{
    const char* variable = displayVariable();
    const std::string name = variable ? variable : "";
    // Checked before every request made on it: see x11::Connection::checkAlive.
    if (connection_ && connection_->checkAlive() && name == display_name_)
        return connection_;

    connection_.reset();
    root_rect_valid_ = false;
    swapped_buttons_valid_ = false;
    const auto now = std::chrono::steady_clock::now();
    if (name.empty() || (failed_ && name == display_name_ && now - last_failure_ < kRetryDelay))
    {
        return nullptr;
    }

    display_name_ = name;
    {
        std::lock_guard guard(displayChangeLock());
        connection_ = x11::Connection::open(name);
    }
    failed_ = !connection_;
    if (failed_)
    {
        last_failure_ = now;
        return nullptr;
    }
    if (connection_->randr().present)
    {
        XRRSelectInput(connection_->display(), connection_->rootWindow(), RRScreenChangeNotifyMask);
    }
    return connection_;
}

void ThreadDisplayWin::close()
{
    connection_.reset();
    display_name_.clear();
    failed_ = false;
    root_rect_valid_ = false;
    swapped_buttons_valid_ = false;
}

std::shared_ptr<x11::Connection> ThreadDisplayWin::connectionForFlushedRequests()
{
    if (connection_ && !connection_->isBroken() && holdsProcessDisplay())
        return connection_;
    return connection();
}

bool ThreadDisplayWin::holdsProcessDisplay() const
{
    const char* variable = displayVariable();
    return variable && display_name_ == variable;
}

Rect ThreadDisplayWin::rootRect()
{
    // The kept rectangle needs no request, so no look at the socket either.
    if (root_rect_valid_ && connection_ && !connection_->isBroken())
    {
        handleEvents();
        if (root_rect_valid_ && holdsProcessDisplay())
            return root_rect_;
    }
    std::shared_ptr<x11::Connection> connection = this->connection();
    if (!connection)
        return Rect();
    handleEvents();
    if (!root_rect_valid_)
    {
        root_rect_ = Rect::makeSize(connection->rootSize());
        root_rect_valid_ = !connection->isBroken();
    }
    return root_rect_;
}

void ThreadDisplayWin::handleEvents()
{
    ::Display* display = connection_->display();
    const int screen_change = connection_->randr().event_base + RRScreenChangeNotify;
    // Only what replies brought along: looking at the socket would cost a system call per read.
    // The queue's length is read as it stands (what XEventsQueued(QueuedAlready) answers, without
    // taking the display's lock): the connection is this thread's alone, and the input path reads
    // it several times per injected event.
    while (!connection_->isBroken() && QLength(display) > 0)
    {
        XEvent event;
        XNextEvent(display, &event);
        if (connection_->randr().present && event.type == screen_change)
        {
            XRRUpdateConfiguration(&event);
            root_rect_valid_ = false;
        }
        else if (event.type == MappingNotify && event.xmapping.request == MappingPointer)
        {
            swapped_buttons_valid_ = false;
        }
    }
}

bool ThreadDisplayWin::swappedButtons()
{
    // As rootRect(): the kept map needs no request, so no look at the socket either (injected
    // input asks at every mouse event).
    if (swapped_buttons_valid_ && connection_ && !connection_->isBroken())
    {
        handleEvents();
        if (swapped_buttons_valid_ && holdsProcessDisplay())
            return swapped_buttons_;
    }
    std::shared_ptr<x11::Connection> connection = this->connection();
    if (!connection)
        return false;
    handleEvents();
    if (!swapped_buttons_valid_)
    {
        unsigned char map[3] = {};
        swapped_buttons_ =
            XGetPointerMapping(connection->display(), map, 3) >= 3 && map[0] == 3;
        swapped_buttons_valid_ = !connection->isBroken();
    }
    return swapped_buttons_;
}

} // namespace base::win
