#include "base/desktop/gnome_desktop_settings.h"

#include <unistd.h>

#include <chrono>
#include <cstdlib>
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
