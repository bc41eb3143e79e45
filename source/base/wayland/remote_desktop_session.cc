/*
 * Opens a paired remote-desktop and screen-cast session with the Mutter compositor over the
 * session bus, passes input events into it and notices when it ends. start() builds the object
 * through open(), which makes the calls in the order the services depend on: the remote-desktop
 * session and its id, the screen cast tied to that id, one stream per monitor, the signal matches,
 * then Start. Afterwards the owner has to keep calling dispatch(), since the signal callbacks run
 * from there and record what they learn in streams_ and closed_. Once closed_ is set it stays set:
 * notify() refuses further input and the destructor sends no Stop. Errors of single calls gather
 * in last_error_ and last_error_unavailable_, which open() and notify() turn into their own
 * reports.
 */
#include "base/wayland/remote_desktop_session.h"

#include "base/logging.h"
#include "base/wayland/display_config_state.h"
#include "base/wayland/session_bus.h"
#include "base/win/system_bus.h"

#include <systemd/sd-bus.h>

#include <cstdarg>
#include <cstring>

namespace base::wayland {

namespace {

constexpr char kRemoteDesktopName[] = "org.gnome.Mutter.RemoteDesktop";
constexpr char kRemoteDesktopPath[] = "/org/gnome/Mutter/RemoteDesktop";
constexpr char kRemoteDesktopInterface[] = "org.gnome.Mutter.RemoteDesktop";
constexpr char kRemoteDesktopSessionInterface[] = "org.gnome.Mutter.RemoteDesktop.Session";
constexpr char kScreenCastName[] = "org.gnome.Mutter.ScreenCast";
constexpr char kScreenCastPath[] = "/org/gnome/Mutter/ScreenCast";
constexpr char kScreenCastInterface[] = "org.gnome.Mutter.ScreenCast";
constexpr char kScreenCastSessionInterface[] = "org.gnome.Mutter.ScreenCast.Session";
constexpr char kScreenCastStreamInterface[] = "org.gnome.Mutter.ScreenCast.Stream";
// A compositor that does not answer within this is taken as failed; sd-bus would wait 25 s, far
// too long for an input call or for the end of a session.
constexpr std::chrono::seconds kCallTimeout{5};

using MessagePointer = std::unique_ptr<sd_bus_message, decltype(&sd_bus_message_unref)>;

// Takes over the caller's reference to |message|, so that an early return still releases it.
// Strings read from a message point into its memory and must be copied before the returned pointer
// goes out of scope.
MessagePointer adopt(sd_bus_message* message)
{
    return MessagePointer(message, &sd_bus_message_unref);
}

// Errors that say the services are not there at all, as opposed to a call they refused.
bool meansUnavailable(const sd_bus_error& error, int result)
{
    // sd-bus reports failures as negative errno values. These come from having no connection or
    // peer at all, when the bus may have sent no named error to compare below.
    if (result == -ENOENT || result == -ECONNREFUSED || result == -ENOMEDIUM)
        return true;
    return sd_bus_error_has_name(&error, "org.freedesktop.DBus.Error.ServiceUnknown") ||
           sd_bus_error_has_name(&error, "org.freedesktop.DBus.Error.NameHasNoOwner") ||
           sd_bus_error_has_name(&error, "org.freedesktop.DBus.Error.UnknownObject") ||
           sd_bus_error_has_name(&error, "org.freedesktop.DBus.Error.UnknownInterface") ||
           sd_bus_error_has_name(&error, "org.freedesktop.DBus.Error.UnknownMethod");
}

// The connectors of the monitors that show part of the desktop (those in a logical monitor), from
// GetCurrentState's reply: (u, a((ssss)a(siiddada{sv})a{sv}), a(iiduba(ssss)a{sv}), a{sv}).
bool readActiveConnectors(sd_bus_message* reply, std::vector<std::string>* connectors)
{
    // A D-Bus message is read strictly from front to back, so the serial and the whole monitor
    // array have to be consumed before the logical monitors can be reached, though neither is
    // used.
    uint32_t serial = 0;
    std::vector<LogicalMonitor> logical_monitors;
    if (sd_bus_message_read(reply, "u", &serial) < 0 ||
        sd_bus_message_skip(reply, "a((ssss)a(siiddada{sv})a{sv})") < 0 ||
        !readLogicalMonitors(reply, &logical_monitors))
    {
        return false;
    }
    // Reached only after the whole list was read, so a failure leaves |connectors| as it was. A
    // logical monitor that mirrors two outputs contributes both of its connectors.
    for (LogicalMonitor& logical : logical_monitors)
    {
        for (std::string& connector : logical.connectors)
            connectors->push_back(std::move(connector));
    }
    return true;
}

// "position" and "size" of a stream's Parameters (a{sv}, each value (ii)); absent ones stay.
bool readStreamParameters(sd_bus_message* reply, Point* position, Size* size)
{
    // Kept apart from the callback's result, which is true for every key handled here, even when
    // its value could not be read. Without it, a value of the wrong type would pass as success.
    bool failed = false;
    const bool read = readProperties(reply, [&](const char* key) {
        const bool is_position = std::strcmp(key, "position") == 0;
        if (!is_position && std::strcmp(key, "size") != 0)
            return false;
        int32_t first = 0;
        int32_t second = 0;
        // The value is a variant around a pair, so the variant has to be entered with its exact
        // signature and left again before the next key can be read.
        if (sd_bus_message_enter_container(reply, 'v', "(ii)") < 0 ||
            sd_bus_message_read(reply, "(ii)", &first, &second) < 0 ||
            sd_bus_message_exit_container(reply) < 0)
        {
            failed = true;
            return true;
        }
        if (is_position)
            position->set(first, second);
        else
            *size = Size(first, second);
        return true;
    });
    return read && !failed;
}

} // namespace

// static
std::unique_ptr<RemoteDesktopSession> RemoteDesktopSession::start(const Options& options,
                                                                  Error* error,
                                                                  std::string* error_text)
{
    // |error| must not be null, as it is written on success and on failure alike; |error_text| may
    // be null and is written only on failure. When open() fails half way, returning destroys
    // |session|, and the destructor then stops and releases whatever had been set up by that
    // point.
    std::string text;
    std::unique_ptr<RemoteDesktopSession> session(new RemoteDesktopSession());
    const auto begin = std::chrono::steady_clock::now();
    if (!session->open(options, error, &text))
    {
        LOG(WARNING) << "No remote-desktop session: " << text;
        if (error_text)
            *error_text = text;
        return nullptr;
    }
    *error = Error::kNone;
    LOG(INFO) << "Remote-desktop session " << session->session_id_ << " with "
              << session->streams_.size() << " stream(s) started in "
              << std::chrono::duration_cast<std::chrono::milliseconds>(
                     std::chrono::steady_clock::now() - begin)
                     .count()
              << " ms";
    return session;
}

// Leaves |error| at kUnavailable only while it is still unknown whether the services exist, so
// that a caller can tell a desktop without them from one where they failed. Every step returns at
// its first failure and leaves the clean-up to the destructor.
bool RemoteDesktopSession::open(const Options& options, Error* error, std::string* error_text)
{
    *error = Error::kUnavailable;
    int result = openSessionBus(options.bus_address, &bus_);
    if (result < 0)
    {
        *error_text = "no session bus: " + systemErrorText(static_cast<uint32_t>(-result));
        return false;
    }
    // Sets the default for every later blocking call on this connection; sd-bus counts in
    // microseconds, so 5 s becomes 5,000,000.
    sd_bus_set_method_call_timeout(
        bus_, static_cast<uint64_t>(
                  std::chrono::duration_cast<std::chrono::microseconds>(kCallTimeout).count()));

    // A failed call leaves its text, and whether it means that the services are absent.
    auto call_failed = [&] {
        *error_text = last_error_;
        // |error| still holds kUnavailable from the start of open() when this is false. After the
        // services are known to exist it holds kFailed, and this function can no longer bring
        // kUnavailable back.
        if (!last_error_unavailable_)
            *error = Error::kFailed;
        return false;
    };
    auto failed = [&](Error kind, const std::string& text) {
        *error = kind;
        *error_text = text;
        return false;
    };
    // The object path that |reply| (owned from here on) holds, empty when it holds none.
    auto read_path = [](sd_bus_message* reply) {
        // The string is built before |owner| is destroyed at the end of the lambda, which matters
        // because |path| points into the reply.
        MessagePointer owner = adopt(reply);
        const char* path = nullptr;
        return sd_bus_message_read(reply, "o", &path) > 0 ? std::string(path) : std::string();
    };

    // The compositor leaving the bus ends the session without a Closed signal.
    sd_bus_slot* slot = nullptr;
    // The arg0 condition makes the bus deliver only the changes of this one name. The match is in
    // place before the session is created, so a compositor that leaves during the later steps is
    // noticed at the next dispatch().
    const std::string owner_rule =
        std::string(
            "type='signal',sender='org.freedesktop.DBus',interface='org.freedesktop.DBus',"
            "member='NameOwnerChanged',arg0='") +
        kRemoteDesktopName + "'";
    if ((result = sd_bus_add_match(bus_, &slot, owner_rule.c_str(), &onNameOwnerChanged, this)) < 0)
    {
        return failed(Error::kFailed, "unable to watch the compositor: " +
                                          systemErrorText(static_cast<uint32_t>(-result)));
    }
    // The slot keeps the match alive; it is held until the destructor, which has to release it
    // before it closes the bus.
    slots_.push_back(slot);

    // An empty list in the options stands for every monitor that currently shows part of the
    // desktop. After this block the list is never empty, so at least one stream is recorded and
    // the wait for nodes below has something to wait for.
    std::vector<std::string> connectors = options.connectors;
    sd_bus_message* reply = nullptr;
    if (connectors.empty())
    {
        if (!call("GetCurrentState", kDisplayConfigName, kDisplayConfigPath,
                  kDisplayConfigInterface, "GetCurrentState", &reply, ""))
        {
            return call_failed();
        }
        MessagePointer owner = adopt(reply);
        if (!readActiveConnectors(reply, &connectors))
            return failed(Error::kFailed, "the compositor's display state cannot be read");
        if (connectors.empty())
            return failed(Error::kFailed, "the compositor shows no monitor");
    }

    if (!call("CreateSession", kRemoteDesktopName, kRemoteDesktopPath, kRemoteDesktopInterface,
              "CreateSession", &reply, ""))
    {
        return call_failed();
    }
    remote_desktop_path_ = read_path(reply);
    if (remote_desktop_path_.empty())
        return failed(Error::kFailed, "CreateSession answered no path");
    // Signals count only from the connections that own the services, not from any peer that
    // names the same objects.
    auto owner_of = [&](const char* name, std::string* owner) {
        // Asks the bus daemon itself which connection holds |name|. The answer is a unique name
        // such as ":1.42", which the bus gives to one connection and does not use again while it
        // runs.
        if (!call("GetNameOwner", "org.freedesktop.DBus", "/org/freedesktop/DBus",
                  "org.freedesktop.DBus", "GetNameOwner", &reply, "s", name))
        {
            return false;
        }
        MessagePointer reply_owner = adopt(reply);
        const char* unique_name = nullptr;
        if (sd_bus_message_read(reply, "s", &unique_name) <= 0)
            return false;
        *owner = unique_name;
        return true;
    };
    std::string remote_desktop_owner;
    std::string screen_cast_owner;
    if (!owner_of(kRemoteDesktopName, &remote_desktop_owner) ||
        !owner_of(kScreenCastName, &screen_cast_owner))
    {
        return call_failed();
    }
    // From here on the services exist: anything that goes wrong is a failure, not an absence.
    *error = Error::kFailed;

    // Properties.Get wraps its answer in a variant, hence the read with "v" and the inner type
    // "s". The id is what ties the screen cast created next to this remote-desktop session.
    if (!call("SessionId", kRemoteDesktopName, remote_desktop_path_.c_str(),
              "org.freedesktop.DBus.Properties", "Get", &reply, "ss",
              kRemoteDesktopSessionInterface, "SessionId"))
    {
        return failed(Error::kFailed, last_error_);
    }
    {
        MessagePointer owner = adopt(reply);
        const char* session_id = nullptr;
        if (sd_bus_message_read(reply, "v", "s", &session_id) <= 0)
            return failed(Error::kFailed, "the session has no id");
        session_id_ = session_id;
    }

    // The variadic arguments spell out the a{sv}: the number of entries, then for each its key,
    // the type inside the variant and the value. A count that does not match what follows would
    // make sd-bus read arguments that were not passed.
    if (!call("ScreenCast.CreateSession", kScreenCastName, kScreenCastPath, kScreenCastInterface,
              "CreateSession", &reply, "a{sv}", 1, "remote-desktop-session-id", "s",
              session_id_.c_str()))
    {
        return call_failed();
    }
    screen_cast_path_ = read_path(reply);
    if (screen_cast_path_.empty())
        return failed(Error::kFailed, "the screen-cast CreateSession answered no path");

    for (const std::string& connector : connectors)
    {
        // The cast to uint32_t fixes the size of the variadic argument that "u" reads. Each call
        // returns the path of a new stream, and that path is later the only link between a node
        // signal and its monitor.
        if (!call("RecordMonitor", kScreenCastName, screen_cast_path_.c_str(),
                  kScreenCastSessionInterface, "RecordMonitor", &reply, "sa{sv}", connector.c_str(),
                  1, "cursor-mode", "u", static_cast<uint32_t>(options.cursor_mode)))
        {
            return failed(Error::kFailed, last_error_ + " (monitor " + connector + ")");
        }
        Stream stream;
        stream.path = read_path(reply);
        stream.connector = connector;
        if (stream.path.empty())
            return failed(Error::kFailed, "RecordMonitor answered no path");
        // The match has to exist before Start below, because the node is announced once the stream
        // runs, and a signal sent before its match is in place would be lost. A signal that comes
        // early is queued until dispatch().
        if ((result = sd_bus_match_signal(bus_, &slot, screen_cast_owner.c_str(),
                                          stream.path.c_str(), kScreenCastStreamInterface,
                                          "PipeWireStreamAdded", &onStreamAdded, this)) < 0)
        {
            return failed(Error::kFailed, "unable to watch the stream's node");
        }
        slots_.push_back(slot);
        streams_.push_back(std::move(stream));
    }
    // The two halves have separate objects and may have separate owners, so each needs its own
    // match. Whichever closes first ends the session as a whole. The members are references, valid
    // here because the strings outlive the loop.
    const struct
    {
        const std::string& sender;
        const std::string& path;
        const char* interface;
    } kClosedSignals[] = {
        {remote_desktop_owner, remote_desktop_path_, kRemoteDesktopSessionInterface},
        {screen_cast_owner, screen_cast_path_, kScreenCastSessionInterface},
    };
    for (const auto& signal : kClosedSignals)
    {
        if ((result = sd_bus_match_signal(bus_, &slot, signal.sender.c_str(), signal.path.c_str(),
                                          signal.interface, "Closed", &onClosed, this)) < 0)
        {
            return failed(Error::kFailed, "unable to watch the session's end");
        }
        slots_.push_back(slot);
    }

    // Starting the remote-desktop session starts the screen cast tied to it.
    if (!call("Start", kRemoteDesktopName, remote_desktop_path_.c_str(),
              kRemoteDesktopSessionInterface, "Start", &reply, ""))
    {
        return failed(Error::kFailed, last_error_);
    }
    // The answer to Start carries nothing that is needed, but the reference to it belongs to the
    // caller.
    sd_bus_message_unref(reply);

    // Limits only the wait for the nodes; the calls before it are each bounded by kCallTimeout
    // instead.
    const auto deadline = std::chrono::steady_clock::now() + options.start_timeout;
    auto all_added = [this] {
        for (const Stream& stream : streams_)
        {
            // Zero marks a stream whose node has not been announced; onStreamAdded() fills it in
            // from within dispatch().
            if (stream.node_id == 0)
                return false;
        }
        return true;
    };
    while (!all_added())
    {
        // Signals that arrived during the blocking calls above are already queued inside sd-bus,
        // so they are handled before any waiting. The check is then repeated, as sleeping after
        // the last node came in would wait for traffic that need not come.
        if (!dispatch())
            return failed(Error::kClosed, close_reason_);
        if (all_added())
            break;
        const auto now = std::chrono::steady_clock::now();
        if (now >= deadline)
            return failed(Error::kFailed, "the compositor announced no PipeWire node in time");
        const auto left = std::chrono::duration_cast<std::chrono::microseconds>(deadline - now);
        // Returns on traffic or when the time is up, and the loop does not need to know which.
        // After a timeout dispatch() runs once more before the deadline is checked, so a node that
        // arrived at the last moment still counts.
        if ((result = sd_bus_wait(bus_, static_cast<uint64_t>(left.count()))) < 0)
        {
            return failed(Error::kClosed, "the session bus failed: " +
                                              systemErrorText(static_cast<uint32_t>(-result)));
        }
    }

    // One round trip for each stream. Parameters is a variant holding a dictionary, so the variant
    // is entered first and readStreamParameters() reads what is inside; a key that is absent
    // leaves the stream's default in place.
    for (Stream& stream : streams_)
    {
        if (!call("Parameters", kScreenCastName, stream.path.c_str(),
                  "org.freedesktop.DBus.Properties", "Get", &reply, "ss",
                  kScreenCastStreamInterface, "Parameters"))
        {
            return failed(Error::kFailed, last_error_);
        }
        MessagePointer owner = adopt(reply);
        if (sd_bus_message_enter_container(reply, 'v', "a{sv}") < 0 ||
            !readStreamParameters(reply, &stream.position, &stream.size))
        {
            return failed(Error::kFailed, "the stream's parameters cannot be read");
        }
    }
    return true;
}

// Also cleans up after an open() that failed part way: with no remote-desktop path there is no
// session to stop, and with no bus nothing to close.
RemoteDesktopSession::~RemoteDesktopSession()
{
    DCHECK_CALLED_ON_VALID_THREAD(thread_checker_);
    if (bus_ && !remote_desktop_path_.empty() && !closed_)
    {
        // Leaving the bus would end the session too; stopping says so at once.
        sd_bus_error bus_error = SD_BUS_ERROR_NULL;
        // The outcome is ignored, because closing the connection below ends the session in either
        // case.
        sd_bus_call_method(bus_, kRemoteDesktopName, remote_desktop_path_.c_str(),
                           kRemoteDesktopSessionInterface, "Stop", &bus_error, nullptr, "");
        sd_bus_error_free(&bus_error);
    }
    // Each slot holds a reference to the bus and a pointer to this object as its callback data.
    // Releasing them first removes the matches, so that no callback can run on a destroyed object
    // and the bus can really be freed.
    for (sd_bus_slot* slot : slots_)
        sd_bus_slot_unref(slot);
    if (bus_)
        sd_bus_flush_close_unref(bus_);
}

// |what| only labels the error text. On success the caller owns |*reply| and last_error_ keeps its
// old value, so last_error_ has a meaning only right after a false return.
bool RemoteDesktopSession::callv(const char* what, const char* destination, const char* path,
                                 const char* interface, const char* member, sd_bus_message** reply,
                                 const char* types, va_list arguments)
{
    sd_bus_error bus_error = SD_BUS_ERROR_NULL;
    const int result = sd_bus_call_methodv(bus_, destination, path, interface, member, &bus_error,
                                           reply, types, arguments);
    if (result >= 0)
        return true;
    last_error_ = std::string(what) + ": " + base::win::busErrorText(bus_error, result);
    last_error_unavailable_ = meansUnavailable(bus_error, result);
    sd_bus_error_free(&bus_error);
    return false;
}

// The arguments after |types| have to match that signature in number and size, since the compiler
// cannot check them. Blocks for up to kCallTimeout; signals that arrive meanwhile are queued for
// dispatch() and not handled here.
bool RemoteDesktopSession::call(const char* what, const char* destination, const char* path,
                                const char* interface, const char* member, sd_bus_message** reply,
                                const char* types, ...)
{
    va_list arguments;
    va_start(arguments, types);
    const bool done = callv(what, destination, path, interface, member, reply, types, arguments);
    va_end(arguments);
    return done;
}

// Common path of all input events. Passing no reply pointer drops the answer but still waits for
// it, so a refusal is seen and the events keep their order. A refused event is logged and leaves
// the session open; only the signal handlers and a failing bus close it.
bool RemoteDesktopSession::notify(const char* member, const char* types, ...)
{
    DCHECK_CALLED_ON_VALID_THREAD(thread_checker_);
    if (closed_)
        return false;
    va_list arguments;
    va_start(arguments, types);
    const bool done = callv(member, kRemoteDesktopName, remote_desktop_path_.c_str(),
                            kRemoteDesktopSessionInterface, member, nullptr, types, arguments);
    va_end(arguments);
    if (!done)
        LOG(WARNING) << "The compositor refused " << last_error_;
    return done;
}

// |stream_path| names the stream whose area |x| and |y| refer to. It travels as a plain string
// ("s") and not as an object path ("o").
bool RemoteDesktopSession::notifyPointerMotionAbsolute(const std::string& stream_path, double x,
                                                       double y)
{
    return notify("NotifyPointerMotionAbsolute", "sdd", stream_path.c_str(), x, y);
}

bool RemoteDesktopSession::notifyPointerMotionRelative(double dx, double dy)
{
    return notify("NotifyPointerMotionRelative", "dd", dx, dy);
}

// sd-bus reads a "b" argument as an int, which is why |pressed| is cast.
bool RemoteDesktopSession::notifyPointerButton(int32_t button, bool pressed)
{
    return notify("NotifyPointerButton", "ib", button, static_cast<int>(pressed));
}

// |steps| is signed, so its sign gives the direction along |axis|.
bool RemoteDesktopSession::notifyPointerAxisDiscrete(Axis axis, int32_t steps)
{
    return notify("NotifyPointerAxisDiscrete", "ui", static_cast<uint32_t>(axis), steps);
}

bool RemoteDesktopSession::notifyKeyboardKeycode(uint32_t keycode, bool pressed)
{
    return notify("NotifyKeyboardKeycode", "ub", keycode, static_cast<int>(pressed));
}

// Handles everything that is waiting, without blocking, and returns false once the session has
// ended. sd_bus_process() does at most one piece of work per call and returns zero when none is
// left, hence the loop. A handler that closes the session also stops the loop, and later messages
// stay unhandled.
bool RemoteDesktopSession::dispatch()
{
    DCHECK_CALLED_ON_VALID_THREAD(thread_checker_);
    while (!closed_)
    {
        const int result = sd_bus_process(bus_, nullptr);
        if (result < 0)
        {
            markClosed("the session bus connection failed: " +
                       systemErrorText(static_cast<uint32_t>(-result)));
            break;
        }
        if (result == 0)
            break;
    }
    return !closed_;
}

// For a caller that polls. Messages may already sit in sd-bus's own queue after a blocking call,
// in which case the descriptor does not become readable for them; dispatch() picks them up.
int RemoteDesktopSession::busFd() const
{
    DCHECK_CALLED_ON_VALID_THREAD(thread_checker_);
    return sd_bus_get_fd(bus_);
}

// The first reason wins. When the compositor closes both halves, two Closed signals may come, and
// the second must not replace the reason or the |by_compositor| mark that the first one left.
void RemoteDesktopSession::markClosed(const std::string& reason, bool by_compositor)
{
    if (closed_)
        return;
    closed_ = true;
    closed_by_compositor_ = by_compositor;
    close_reason_ = reason;
    LOG(INFO) << "Remote-desktop session " << session_id_ << " ended: " << reason;
}

// static
int RemoteDesktopSession::onStreamAdded(sd_bus_message* message, void* user_data,
                                        sd_bus_error* /* error */)
{
    auto* self = static_cast<RemoteDesktopSession*>(user_data);
    uint32_t node_id = 0;
    // An unreadable signal is skipped; its stream keeps node id 0 and open() runs into its
    // deadline. Returning 0 lets sd-bus go on to other handlers of the same message.
    if (sd_bus_message_read(message, "u", &node_id) < 0)
        return 0;
    const char* path = sd_bus_message_get_path(message);
    // One callback serves every stream, so the object path the signal came from decides which one
    // gets the node.
    for (Stream& stream : self->streams_)
    {
        if (path && stream.path == path)
            stream.node_id = node_id;
    }
    return 0;
}

// static
int RemoteDesktopSession::onClosed(sd_bus_message* message, void* user_data,
                                   sd_bus_error* /* error */)
{
    // Serves both the remote-desktop and the screen-cast match; the path in the reason tells which
    // half closed. This is the one caller that marks the end as the compositor's own decision.
    const char* path = sd_bus_message_get_path(message);
    static_cast<RemoteDesktopSession*>(user_data)->markClosed(
        std::string("the compositor closed ") + (path ? path : "the session"),
        /* by_compositor= */ true);
    return 0;
}

// static
int RemoteDesktopSession::onNameOwnerChanged(sd_bus_message* message, void* user_data,
                                             sd_bus_error* /* error */)
{
    const char* name = nullptr;
    const char* old_owner = nullptr;
    const char* new_owner = nullptr;
    if (sd_bus_message_read(message, "sss", &name, &old_owner, &new_owner) < 0)
        return 0;
    // An empty new owner means that the name was given up: a change from ":1.20" to "" ends the
    // session, while one from "" to ":1.31" is a compositor appearing and is ignored.
    if (std::strcmp(name, kRemoteDesktopName) == 0 && (!new_owner || !*new_owner))
        static_cast<RemoteDesktopSession*>(user_data)->markClosed("the compositor left the bus");
    return 0;
}

} // namespace base::wayland
