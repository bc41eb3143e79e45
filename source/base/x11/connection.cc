#include "base/x11/connection.h"

#include "base/logging.h"

#include <poll.h>

#include <X11/Xlib.h>

#include <X11/extensions/XShm.h>
#include <X11/extensions/Xdamage.h>
#include <X11/extensions/Xfixes.h>
#include <X11/extensions/Xrandr.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <thread>

namespace base::x11 {

// Xlib's process-wide error handlers, which reach the connection of the display in question.
class ConnectionHandlers
{
public:
    static int handleXError(::Display* display, XErrorEvent* event);
    static void handleIoErrorExit(::Display* display, void* user_data);
};

namespace {

// Every open connection by its Xlib display, for the process-wide error handlers.
std::mutex g_connections_lock;
std::map<::Display*, Connection*>& connections()
{
    static std::map<::Display*, Connection*> instance;
    return instance;
}

int handleIoError(::Display* display)
{
    LOG(ERROR) << "Connection to X server " << DisplayString(display) << " lost";
    // Returning hands over to the display's exit handler, which keeps the process alive.
    return 0;
}

void installHandlers()
{
    static std::once_flag once;
    std::call_once(once, [] {
        XSetErrorHandler(&ConnectionHandlers::handleXError);
        XSetIOErrorHandler(&handleIoError);
    });
}

// How long opening a display may take. A server that answers does so in milliseconds; one that
// accepted the connection and never answers (an Xwayland whose compositor hung at its start)
// would hold the opener for ever, and with it the way out of whoever opened it.
constexpr std::chrono::seconds kOpenTimeout{5};

// Displays whose opening outlived its time and is still under way on a thread of its own. Until
// that one returns, another open of the same display fails at once: a caller that tries again
// and again is not given a new blocked thread each time.
std::mutex g_stuck_lock;
std::set<std::string>& stuckDisplays()
{
    static std::set<std::string>* const instance = new std::set<std::string>();
    return *instance;
}

// One XOpenDisplay on a thread of its own, which the caller waits for up to its time. A result
// that comes after the caller gave up is closed by the thread itself.
struct PendingOpen
{
    std::mutex lock;
    std::condition_variable done;
    bool finished = false;
    bool abandoned = false;
    ::Display* display = nullptr;
};

// XOpenDisplay of |name| (empty: $DISPLAY), waited for up to kOpenTimeout. Sets |*timed_out| when
// the server did not answer in time.
::Display* openDisplayWithDeadline(const std::string& name, const std::string& key, bool* timed_out)
{
    {
        std::lock_guard lock(g_stuck_lock);
        if (stuckDisplays().count(key))
        {
            *timed_out = true;
            return nullptr;
        }
    }

    auto pending = std::make_shared<PendingOpen>();
    std::thread([pending, name, key]() {
        ::Display* display = XOpenDisplay(name.empty() ? nullptr : name.c_str());
        std::unique_lock lock(pending->lock);
        pending->finished = true;
        if (!pending->abandoned)
        {
            pending->display = display;
            pending->done.notify_one();
            return;
        }
        lock.unlock();
        {
            std::lock_guard stuck_lock(g_stuck_lock);
            stuckDisplays().erase(key);
        }
        if (display)
            XCloseDisplay(display);
    }).detach();

    std::unique_lock lock(pending->lock);
    if (pending->done.wait_for(lock, kOpenTimeout, [&pending]() { return pending->finished; }))
        return pending->display;

    pending->abandoned = true;
    std::lock_guard stuck_lock(g_stuck_lock);
    stuckDisplays().insert(key);
    *timed_out = true;
    return nullptr;
}

} // namespace

int ConnectionHandlers::handleXError(::Display* display, XErrorEvent* event)
{
    std::lock_guard lock(g_connections_lock);
    auto it = connections().find(display);
    if (it == connections().end())
    {
        LOG(WARNING) << "X error " << static_cast<int>(event->error_code) << " of request "
                     << static_cast<int>(event->request_code) << "."
                     << static_cast<int>(event->minor_code) << " on an unknown display";
        return 0;
    }
    if (it->second->first_error_ == 0)
        it->second->first_error_ = event->error_code;
    return 0;
}

void ConnectionHandlers::handleIoErrorExit(::Display* /* display */, void* user_data)
{
    // Xlib would exit here; the connection is marked broken instead and every later call on it
    // fails at once.
    static_cast<Connection*>(user_data)->broken_ = true;
}

// static
std::unique_ptr<Connection> Connection::open(std::string_view display_name)
{
    installHandlers();
    const std::string name(display_name);
    // XOpenDisplay(nullptr) opens what $DISPLAY names: the log says what that was.
    const char* variable = name.empty() ? std::getenv("DISPLAY") : nullptr;
    const std::string shown = !name.empty() ? "'" + name + "'"
                              : variable && *variable
                                  ? "'" + std::string(variable) + "' (from DISPLAY)"
                                  : std::string();
    bool timed_out = false;
    ::Display* display =
        openDisplayWithDeadline(name, name.empty() && variable ? variable : name, &timed_out);
    if (timed_out)
    {
        LOG(WARNING) << "X display " << shown << " does not answer: no reply within "
                     << kOpenTimeout.count() << " s of its connection";
        return nullptr;
    }
    if (!display)
    {
        if (!shown.empty())
            LOG(WARNING) << "Unable to open X display " << shown;
        else
            LOG(WARNING) << "Unable to open an X display: DISPLAY is not set";
        return nullptr;
    }
    std::unique_ptr<Connection> connection(new Connection(display, DisplayString(display)));
    {
        std::lock_guard lock(g_connections_lock);
        connections()[display] = connection.get();
    }
    XSetIOErrorExitHandler(display, &ConnectionHandlers::handleIoErrorExit, connection.get());

    int ignored = 0;
    Extension& shm = connection->shm_;
    Bool shared_pixmaps = False;
    shm.present =
        XShmQueryVersion(display, &shm.major_version, &shm.minor_version, &shared_pixmaps) &&
        XQueryExtension(display, "MIT-SHM", &ignored, &shm.event_base, &shm.error_base);

    Extension& damage = connection->damage_;
    damage.present = XDamageQueryExtension(display, &damage.event_base, &damage.error_base) &&
                     XDamageQueryVersion(display, &damage.major_version, &damage.minor_version);

    Extension& fixes = connection->fixes_;
    fixes.present = XFixesQueryExtension(display, &fixes.event_base, &fixes.error_base) &&
                    XFixesQueryVersion(display, &fixes.major_version, &fixes.minor_version);

    Extension& randr = connection->randr_;
    randr.present = XRRQueryExtension(display, &randr.event_base, &randr.error_base) &&
                    XRRQueryVersion(display, &randr.major_version, &randr.minor_version);

    return connection;
}

Connection::Connection(::Display* display, std::string display_name)
    : display_(display),
      display_name_(std::move(display_name)),
      screen_(DefaultScreen(display)),
      root_(RootWindow(display, DefaultScreen(display)))
{}

Connection::~Connection()
{
    {
        // Before closing: another thread may get the same address for a display it opens.
        std::lock_guard lock(g_connections_lock);
        connections().erase(display_);
    }
    // Closing sends a request: a server that went away must be noticed first (see checkAlive).
    checkAlive();
    XCloseDisplay(display_);
}

int Connection::fd() const
{
    return ConnectionNumber(display_);
}

Size Connection::rootSize()
{
    ::Window root = 0;
    int x = 0;
    int y = 0;
    unsigned int width = 0;
    unsigned int height = 0;
    unsigned int border = 0;
    unsigned int depth = 0;
    if (broken_ || !XGetGeometry(display_, root_, &root, &x, &y, &width, &height, &border, &depth))
    {
        return Size();
    }
    return Size(static_cast<int32_t>(width), static_cast<int32_t>(height));
}

bool Connection::checkAlive()
{
    if (broken_)
        return false;
    // Xlib's read costs two system calls even when the socket holds nothing; one poll tells
    // whether there is anything to read (data, the server's close, an error) at all.
    pollfd socket = {ConnectionNumber(display_), POLLIN, 0};
    if (::poll(&socket, 1, 0) != 0)
        XEventsQueued(display_, QueuedAfterReading);
    return !broken_;
}

bool Connection::sync()
{
    if (broken_)
        return false;
    XSync(display_, False);
    return !broken_ && first_error_ == 0;
}

int Connection::takeError()
{
    std::lock_guard lock(g_connections_lock);
    const int error = first_error_;
    first_error_ = 0;
    return error;
}

std::string Connection::errorText(int error_code) const
{
    char text[256] = {};
    XGetErrorText(display_, error_code, text, sizeof(text));
    return text;
}

} // namespace base::x11
