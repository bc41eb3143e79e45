#include "base/wayland/session_bus.h"

#include "base/logging.h"
#include "base/strings/escapes.h"

#include <sys/stat.h>
#include <unistd.h>

#include <systemd/sd-bus.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>

namespace base::wayland {

namespace {

constexpr std::string_view kUnixTransport = "unix:";

// How long the session bus may take to take a connection (the handshake and its answer to the
// connection's hello), and the time each call waits for its answer unless its caller sets
// another. A bus daemon answers within milliseconds; the bus library's own limits (90 s for the
// handshake, 25 s a call) would hold an agent's thread that long on a bus whose daemon hangs,
// or on a socket that something accepts connections on and never answers.
constexpr std::chrono::seconds kSessionBusTimeout{5};

uint64_t microseconds(std::chrono::steady_clock::duration duration)
{
    return static_cast<uint64_t>(
        std::chrono::duration_cast<std::chrono::microseconds>(duration).count());
}

// Runs |bus|'s handshake and hello until the bus may be called, up to kSessionBusTimeout.
int waitUntilReady(sd_bus* bus)
{
    const auto deadline = std::chrono::steady_clock::now() + kSessionBusTimeout;
    for (;;)
    {
        const int ready = sd_bus_is_ready(bus);
        if (ready != 0)
            return ready < 0 ? ready : 0;
        const int processed = sd_bus_process(bus, nullptr);
        if (processed < 0)
            return processed;
        if (processed > 0)
            continue;
        const auto now = std::chrono::steady_clock::now();
        if (now >= deadline)
            return -ETIMEDOUT;
        const int waited = sd_bus_wait(bus, microseconds(deadline - now));
        if (waited < 0)
            return waited;
    }
}

// A value of an address with its "%XX" escapes undone; nothing for a malformed escape or a NUL.
std::optional<std::string> unescape(std::string_view value)
{
    std::string out;
    for (size_t i = 0; i < value.size(); ++i)
    {
        char c = value[i];
        if (c == '%')
        {
            if (i + 2 >= value.size())
                return std::nullopt;
            const int high = base::hexDigitValue(value[i + 1]);
            const int low = base::hexDigitValue(value[i + 2]);
            if (high < 0 || low < 0)
                return std::nullopt;
            c = static_cast<char>(high * 16 + low);
            i += 2;
        }
        if (c == '\0')
            return std::nullopt;
        out.push_back(c);
    }
    return out;
}

// |path| with every byte outside the ones an address may hold as they are escaped, so that the
// bus library reads back exactly the path that was checked.
std::string escapedAddress(const std::string& path)
{
    static constexpr char kHex[] = "0123456789abcdef";
    std::string address(kUnixTransport);
    address += "path=";
    for (char c : path)
    {
        const auto byte = static_cast<unsigned char>(c);
        if ((byte >= '0' && byte <= '9') || (byte >= 'a' && byte <= 'z') ||
            (byte >= 'A' && byte <= 'Z') || c == '/' || c == '.' || c == '-' || c == '_')
        {
            address.push_back(c);
        }
        else
        {
            address.push_back('%');
            address.push_back(kHex[byte >> 4]);
            address.push_back(kHex[byte & 0x0f]);
        }
    }
    return address;
}

// An absolute path without empty, "." or ".." names in it.
bool isPlainAbsolutePath(std::string_view path)
{
    if (path.size() < 2 || path.front() != '/' || path.back() == '/')
        return false;
    size_t start = 1;
    while (start <= path.size())
    {
        size_t end = path.find('/', start);
        if (end == std::string_view::npos)
            end = path.size();
        const std::string_view name = path.substr(start, end - start);
        if (name.empty() || name == "." || name == "..")
            return false;
        start = end + 1;
    }
    return true;
}

std::optional<std::string> refuse(std::string* reason, const char* text)
{
    if (reason)
        *reason = text;
    return std::nullopt;
}

} // namespace

std::optional<std::string> sessionBusSocket(std::string_view address, std::string* reason)
{
    if (!address.starts_with(kUnixTransport))
    {
        return refuse(reason,
                      "only a \"unix:path=\" address of a user's own runtime folder is taken");
    }
    if (address.find(';') != std::string_view::npos)
        return refuse(reason, "it names more than one address");

    std::optional<std::string> path;
    std::string_view rest = address.substr(kUnixTransport.size());
    while (!rest.empty())
    {
        const size_t comma = rest.find(',');
        const std::string_view pair = rest.substr(0, comma);
        rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
        const size_t equals = pair.find('=');
        if (equals == std::string_view::npos)
            return refuse(reason, "it is malformed");
        const std::string_view key = pair.substr(0, equals);
        const std::string_view value = pair.substr(equals + 1);
        if (key == "path")
        {
            if (path)
                return refuse(reason, "it names more than one path");
            path = unescape(value);
            if (!path)
                return refuse(reason, "its path is malformed");
        }
        else if (key != "guid")
        {
            return refuse(reason,
                          "only a \"unix:path=\" address of a user's own runtime folder is taken");
        }
    }
    if (!path)
        return refuse(reason,
                      "only a \"unix:path=\" address of a user's own runtime folder is taken");
    if (!isPlainAbsolutePath(*path))
        return refuse(reason, "its path is not a plain absolute one");
    return path;
}

std::string sessionBusRefusal(std::string_view address, std::string_view runtime_dir)
{
    std::string reason;
    const std::optional<std::string> socket = sessionBusSocket(address, &reason);
    if (!socket)
        return reason;
    if (!isPlainAbsolutePath(runtime_dir))
        return "the session has no runtime folder";
    const std::string_view name =
        std::string_view(*socket).substr(std::min(socket->size(), runtime_dir.size() + 1));
    if (!socket->starts_with(runtime_dir) || socket->size() <= runtime_dir.size() + 1 ||
        (*socket)[runtime_dir.size()] != '/' || name.find('/') != std::string_view::npos)
    {
        return "its socket is not in the session's runtime folder " + std::string(runtime_dir);
    }
    return std::string();
}

std::string runtimeFolderRefusal(const std::string& runtime_dir)
{
    struct stat info;
    if (::lstat(runtime_dir.c_str(), &info) != 0)
        return "the runtime folder " + runtime_dir + " cannot be read";
    if (!S_ISDIR(info.st_mode))
        return "the runtime folder " + runtime_dir + " is not a folder";
    if (info.st_uid != ::getuid())
    {
        return "the runtime folder " + runtime_dir + " belongs to uid " +
               std::to_string(info.st_uid) + ", not to uid " + std::to_string(::getuid());
    }
    if ((info.st_mode & (S_IRWXG | S_IRWXO)) != 0)
        return "the runtime folder " + runtime_dir + " is open to other users";
    return std::string();
}

int openSessionBus(const std::string& address, sd_bus** bus)
{
    *bus = nullptr;
    std::string wanted = address;
    if (wanted.empty())
    {
        if (const char* variable = std::getenv("DBUS_SESSION_BUS_ADDRESS"); variable && *variable)
            wanted = variable;
        else if (const char* runtime = std::getenv("XDG_RUNTIME_DIR"); runtime && *runtime)
            wanted = std::string("unix:path=") + runtime + "/bus";
        else
            return -ENOENT;
    }

    // The bus library forks, connects and authenticates with the real ids, whatever the
    // effective ones say: a process that has only half become a user is not asked for.
    uid_t real_uid, effective_uid, saved_uid;
    gid_t real_gid, effective_gid, saved_gid;
    if (::getresuid(&real_uid, &effective_uid, &saved_uid) != 0 ||
        ::getresgid(&real_gid, &effective_gid, &saved_gid) != 0 || real_uid != effective_uid ||
        real_uid != saved_uid || real_gid != effective_gid || real_gid != saved_gid)
    {
        LOG(WARNING) << "Refused to reach the session bus " << wanted
                     << ": the process is not wholly one user (uid " << real_uid << "/"
                     << effective_uid << "/" << saved_uid << ")";
        return -EPERM;
    }

    std::string reason;
    const std::optional<std::string> socket = sessionBusSocket(wanted, &reason);
    if (!socket)
    {
        LOG(WARNING) << "Refused the session bus address " << wanted << ": " << reason;
        return -EINVAL;
    }

    int result = sd_bus_new(bus);
    if (result >= 0 && (result = sd_bus_set_address(*bus, escapedAddress(*socket).c_str())) >= 0 &&
        (result = sd_bus_set_bus_client(*bus, 1)) >= 0 &&
        (result = sd_bus_set_method_call_timeout(*bus, microseconds(kSessionBusTimeout))) >= 0 &&
        (result = sd_bus_start(*bus)) >= 0)
    {
        result = waitUntilReady(*bus);
        if (result == -ETIMEDOUT)
        {
            LOG(WARNING) << "The session bus " << wanted << " did not take the connection within "
                         << kSessionBusTimeout.count() << " s";
        }
    }
    // Not flushed: a flush waits for the handshake that did not come.
    if (result < 0)
        *bus = sd_bus_close_unref(*bus);
    return result < 0 ? result : 0;
}

bool readProperties(sd_bus_message* message, const std::function<bool(const char* key)>& on_entry)
{
    if (sd_bus_message_enter_container(message, 'a', "{sv}") < 0)
        return false;
    for (;;)
    {
        const int entered = sd_bus_message_enter_container(message, 'e', "sv");
        if (entered < 0)
            return false;
        if (entered == 0)
            break;
        const char* key = nullptr;
        if (sd_bus_message_read(message, "s", &key) < 0)
            return false;
        if (!on_entry(key) && sd_bus_message_skip(message, "v") < 0)
            return false;
        if (sd_bus_message_exit_container(message) < 0)
            return false;
    }
    return sd_bus_message_exit_container(message) >= 0;
}

} // namespace base::wayland
