#include "base/desktop/gnome_desktop_settings.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "base/logging.h"

extern char** environ;

namespace base {

namespace {

constexpr char kGsettings[] = "/usr/bin/gsettings";
// gsettings waits for dconf to store a change; a session bus that does not answer must not hold
// the viewer's session up for long.
constexpr std::chrono::seconds kToolTimeout{10};
constexpr char kSavedFile[] = "orvinta/desktop-settings.saved";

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
std::optional<std::string> gsettings(const std::vector<std::string>& args)
{
    std::vector<std::string> words = {kGsettings};
    words.insert(words.end(), args.begin(), args.end());
    std::vector<char*> argv;
    argv.reserve(words.size() + 1);
    for (std::string& word : words)
        argv.push_back(word.data());
    argv.push_back(nullptr);

    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0)
        return std::nullopt;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    pid_t pid = -1;
    const int spawned = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(fds[1]);
    if (spawned != 0)
    {
        ::close(fds[0]);
        return std::nullopt;
    }

    std::string output;
    const auto deadline = std::chrono::steady_clock::now() + kToolTimeout;
    bool timed_out = false;
    for (;;)
    {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        pollfd entry{fds[0], POLLIN, 0};
        const int ready = left.count() > 0 ? ::poll(&entry, 1, static_cast<int>(left.count())) : 0;
        if (ready < 0 && errno == EINTR)
            continue;
        if (ready <= 0)
        {
            timed_out = ready == 0;
            break;
        }
        char buffer[1024];
        const ssize_t got = ::read(fds[0], buffer, sizeof(buffer));
        if (got < 0 && errno == EINTR)
            continue;
        if (got <= 0)
            break;
        output.append(buffer, static_cast<size_t>(got));
    }
    ::close(fds[0]);
    if (timed_out)
    {
        LOG(WARNING) << "gsettings " << args.front() << " did not end in time";
        ::kill(pid, SIGKILL);
    }
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR)
    {}
    if (timed_out || !WIFEXITED(status) || WEXITSTATUS(status) != 0)
        return std::nullopt;
    if (!output.empty() && output.back() == '\n')
        output.pop_back();
    return output;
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

// "<schema> <key>" -> saved value, one line "<schema>\t<key>\t<value>" each.
std::vector<std::vector<std::string>> readSaved(const std::filesystem::path& path)
{
    std::vector<std::vector<std::string>> lines;
    std::ifstream file(path);
    for (std::string line; std::getline(file, line);)
    {
        std::vector<std::string> fields;
        std::istringstream stream(line);
        for (std::string field; std::getline(stream, field, '\t');)
            fields.push_back(field);
        if (fields.size() == 3)
            lines.push_back(std::move(fields));
    }
    return lines;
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
    const char* bus = std::getenv("DBUS_SESSION_BUS_ADDRESS");
    const char* why_not = nullptr;
    if (!bus || !*bus)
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
    bool saved = false;
    for (const std::vector<std::string>& line : readSaved(path))
        saved = saved || (line[0] == setting.schema && line[1] == setting.key);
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
    bool restored = true;
    for (const std::vector<std::string>& line : readSaved(path))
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
