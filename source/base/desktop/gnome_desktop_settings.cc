#include "base/desktop/gnome_desktop_settings.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "base/logging.h"
#include "base/process.h"

namespace base {

namespace {

constexpr char kGsettings[] = "/usr/bin/gsettings";
// gsettings waits for dconf to store a change; a session bus that does not answer must not hold
// the viewer's session up for long.
constexpr std::chrono::seconds kToolTimeout{10};
constexpr char kSavedFile[] = "orvinta/desktop-settings.saved";
// The line of the saved file that names the session bus of the session the values were changed
// for: "bus\t<address>". Value lines have three fields, so a reader that knows no such line skips
// it.
constexpr char kBusField[] = "bus";

struct Setting
{
    GnomeDesktopSettings::Switch what;
    const char* schema;
    const char* key;
    // The value that turns the switch off, in GVariant text as gsettings takes it.
    const char* off;
};

constexpr Setting kSettings[] = {
    {GnomeDesktopSettings::Switch::WALLPAPER, "org.gnome.desktop.background", "picture-options",
     "'none'"},
    {GnomeDesktopSettings::Switch::FONT_SMOOTHING, "org.gnome.desktop.interface",
     "font-antialiasing", "'none'"},
    {GnomeDesktopSettings::Switch::ANIMATIONS, "org.gnome.desktop.interface", "enable-animations",
     "false"},
};

// Runs gsettings with |args|; its standard output (the last line break removed) when it exits
// with 0 within the time limit, else nullopt.
//
// A program rather than GIO's GSettings in this process, for three reasons: GIO waits without a
// limit on a settings store that does not answer (g_settings_sync blocks until dconf has
// written), while a program can be killed at the time limit; GIO keeps one settings backend and
// one session-bus connection for the whole process from its first use, whatever bus the
// environment names later; and asking GIO for a schema that is not installed aborts the process
// rather than failing the call.
std::optional<std::string> gsettings(const std::vector<std::string>& args)
{
    ProcessOptions options;
    options.argv = {kGsettings};
    options.argv.insert(options.argv.end(), args.begin(), args.end());
    options.output = ProcessStream::CAPTURE;
    options.error = ProcessStream::NUL;
    std::optional<ProcessResult> result = Process::run(options, kToolTimeout);
    if (!result)
        return std::nullopt;
    if (result->timed_out)
        LOG(WARNING) << "gsettings " << args.front() << " did not end in time";
    if (result->timed_out || result->exitCode() != 0)
        return std::nullopt;
    std::string& output = result->output;
    if (!output.empty() && output.back() == '\n')
        output.pop_back();
    return std::move(output);
}

const Setting& settingOf(GnomeDesktopSettings::Switch what)
{
    for (const Setting& setting : kSettings)
    {
        if (setting.what == what)
            return setting;
    }
    return kSettings[0];
}

struct Saved
{
    // The session bus of the session the values were last changed for; empty in a file of an
    // earlier version.
    std::string bus;
    // {schema, key, value}, one line "<schema>\t<key>\t<value>" each.
    std::vector<std::vector<std::string>> values;
};

Saved readSaved(const std::filesystem::path& path)
{
    Saved saved;
    std::ifstream file(path);
    for (std::string line; std::getline(file, line);)
    {
        std::vector<std::string> fields;
        std::istringstream stream(line);
        for (std::string field; std::getline(stream, field, '\t');)
            fields.push_back(field);
        if (fields.size() == 3)
            saved.values.push_back(std::move(fields));
        else if (fields.size() == 2 && fields[0] == kBusField)
            saved.bus = fields[1];
    }
    return saved;
}

const char* sessionBus()
{
    const char* bus = std::getenv("DBUS_SESSION_BUS_ADDRESS");
    return bus && *bus ? bus : nullptr;
}

// The value of |key| in a D-Bus address entry ("unix:path=/run/user/1000/bus,guid=..."), its
// %XX escapes undone; nullopt without it.
std::optional<std::string> addressValue(std::string_view entry, std::string_view key)
{
    const size_t colon = entry.find(':');
    if (colon == std::string_view::npos)
        return std::nullopt;
    std::string_view rest = entry.substr(colon + 1);
    while (!rest.empty())
    {
        const size_t comma = rest.find(',');
        const std::string_view pair = rest.substr(0, comma);
        rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
        if (!pair.starts_with(key) || pair.size() <= key.size() || pair[key.size()] != '=')
            continue;
        std::string value;
        const std::string_view escaped = pair.substr(key.size() + 1);
        for (size_t i = 0; i < escaped.size(); ++i)
        {
            unsigned int byte = 0;
            const char* hex = escaped.data() + i + 1;
            if (escaped[i] == '%' && i + 3 <= escaped.size() &&
                std::from_chars(hex, hex + 2, byte, 16).ptr == hex + 2)
            {
                value += static_cast<char>(byte);
                i += 2;
            }
            else
            {
                value += escaped[i];
            }
        }
        return value;
    }
    return std::nullopt;
}

// Whether the session bus at |address| still takes connections: its session still runs. Only a
// local socket is asked (it answers at once); any other address counts as running.
bool busRuns(const std::string& address)
{
    const std::string_view entry = std::string_view(address).substr(0, address.find(';'));
    if (!entry.starts_with("unix:"))
        return true;
    sockaddr_un socket_address = {};
    socket_address.sun_family = AF_UNIX;
    const std::optional<std::string> path = addressValue(entry, "path");
    const std::optional<std::string> abstract = addressValue(entry, "abstract");
    const std::string name = path ? *path : abstract ? *abstract : std::string();
    if (name.empty() || name.size() >= sizeof(socket_address.sun_path) - 1)
        return true;
    // An abstract name starts with a zero byte.
    const size_t offset = path ? 0 : 1;
    std::memcpy(socket_address.sun_path + offset, name.data(), name.size());
    const socklen_t length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + offset +
                                                    name.size() + (path ? 1 : 0));
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return true;
    const bool connected =
        ::connect(fd, reinterpret_cast<const sockaddr*>(&socket_address), length) == 0;
    const bool refused = !connected && (errno == ECONNREFUSED || errno == ENOENT);
    ::close(fd);
    return !refused;
}

} // namespace

// static
std::filesystem::path GnomeDesktopSettings::savedValuesPath()
{
    const char* config = std::getenv("XDG_CONFIG_HOME");
    if (config && *config == '/')
        return std::filesystem::path(config) / kSavedFile;
    const char* home = std::getenv("HOME");
    if (home && *home == '/')
        return std::filesystem::path(home) / ".config" / kSavedFile;
    return std::filesystem::path();
}

// static
std::unique_ptr<GnomeDesktopSettings> GnomeDesktopSettings::open()
{
    const char* why_not = nullptr;
    if (!sessionBus())
        why_not = "the session has no session bus";
    else if (::access(kGsettings, X_OK) != 0)
        why_not = "no gsettings program";
    else if (savedValuesPath().empty())
        why_not = "no configuration folder to save the user's values in";
    else if (gsettings({"writable", kSettings[0].schema, kSettings[0].key}) != "true")
        why_not = "no writable GNOME desktop settings";
    if (why_not)
    {
        LOG(INFO) << "No settings store of the session's desktop is known (" << why_not
                  << "): only the display's own switches change";
        return nullptr;
    }
    return std::unique_ptr<GnomeDesktopSettings>(new GnomeDesktopSettings());
}

bool GnomeDesktopSettings::turnOff(Switch what)
{
    const Setting& setting = settingOf(what);
    const std::filesystem::path path = savedValuesPath();
    const Saved saved_values = readSaved(path);
    bool saved = false;
    for (const std::vector<std::string>& line : saved_values.values)
        saved = saved || (line[0] == setting.schema && line[1] == setting.key);
    const char* bus = sessionBus();
    if (!bus)
    {
        LOG(WARNING) << "Unable to set " << setting.schema << " " << setting.key
                     << ": the session has no session bus";
        return false;
    }
    // The values now belong to this session: another session of the user leaves them to it.
    if (saved_values.bus != bus)
    {
        std::error_code error;
        std::filesystem::create_directories(path.parent_path(), error);
        std::ofstream file(path, std::ios::app);
        file << kBusField << '\t' << bus << '\n';
        file.flush();
        if (!file)
        {
            LOG(WARNING) << "Unable to save the user's desktop settings in " << path.string();
            return false;
        }
    }
    if (!saved)
    {
        const std::optional<std::string> value = gsettings({"get", setting.schema, setting.key});
        if (!value || value->find_first_of("\t\n") != std::string::npos)
        {
            LOG(WARNING) << "Unable to read " << setting.schema << " " << setting.key;
            return false;
        }
        std::error_code error;
        std::filesystem::create_directories(path.parent_path(), error);
        std::ofstream file(path, std::ios::app);
        file << setting.schema << '\t' << setting.key << '\t' << *value << '\n';
        file.flush();
        if (!file)
        {
            LOG(WARNING) << "Unable to save the user's desktop settings in " << path.string();
            return false;
        }
    }
    if (!gsettings({"set", setting.schema, setting.key, setting.off}))
    {
        LOG(WARNING) << "Unable to set " << setting.schema << " " << setting.key;
        return false;
    }
    return true;
}

// static
bool GnomeDesktopSettings::restoreSaved()
{
    const std::filesystem::path path = savedValuesPath();
    std::error_code error;
    if (path.empty() || !std::filesystem::exists(path, error))
        return true;
    const Saved saved = readSaved(path);
    // gsettings without a session bus would have one started for it (D-Bus's autolaunch), which
    // outlives the agent and writes the settings of whatever user the environment names.
    const char* bus = sessionBus();
    if (!bus)
    {
        LOG(INFO) << "The user's saved desktop settings are kept for a session with a session bus: "
                  << path.string();
        return false;
    }
    // A viewer of the session they were changed for may still be there.
    if (!saved.bus.empty() && saved.bus != bus && busRuns(saved.bus))
    {
        LOG(INFO) << "The user's saved desktop settings are kept for the session they were "
                     "changed for, which still runs";
        return false;
    }
    bool restored = true;
    for (const std::vector<std::string>& line : saved.values)
    {
        if (!gsettings({"set", line[0], line[1], line[2]}))
        {
            LOG(WARNING) << "Unable to restore " << line[0] << " " << line[1];
            restored = false;
        }
    }
    // Kept when a value could not be put back, for the next try.
    if (restored)
        std::filesystem::remove(path, error);
    return restored;
}

} // namespace base
