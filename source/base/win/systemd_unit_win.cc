/*
 * Turns a ServiceConfig into the text of a systemd unit and back. The text holds the config twice:
 * as settings that systemd acts on, and encoded in one comment line that configFromSystemdUnit
 * reads. The settings are never parsed back, so an edit to them by hand does not show in the
 * config. Validation comes before any text is made, because a line break in a value would end its
 * setting and start another.
 */
#include "base/win/systemd_unit_win.h"

#include <sstream>

namespace base::win {

namespace {

constexpr char kConfigMarker[] = "# orvinta-service-config: ";
// With ".service" and ".new" added, a name of 200 characters makes a file name of 212, within the
// usual Linux limit of 255 bytes.
constexpr size_t kMaxUnitNameSize = 200;

bool hasLineBreak(const std::string& text)
{
    return text.find_first_of("\r\n") != std::string::npos;
}

// One ExecStart= word: quoted, with the specifier and variable signs doubled so that systemd
// passes the text through as written.
std::string execWord(const std::string& argument)
{
    std::string word = "\"";
    for (char c : argument)
    {
        // The argument a"b becomes "a\"b", and $HOME becomes "$$HOME", which systemd hands over as
        // $HOME instead of expanding it.
        if (c == '"' || c == '\\')
            word.push_back('\\');
        if (c == '%')
            word.push_back('%');
        if (c == '$')
            word.push_back('$');
        word.push_back(c);
    }
    word.push_back('"');
    return word;
}

// Free text of a setting: specifiers doubled.
std::string settingText(const std::string& text)
{
    std::string result;
    for (char c : text)
    {
        if (c == '%')
            result.push_back('%');
        result.push_back(c);
    }
    return result;
}

} // namespace

bool isValidSystemdConfig(const ServiceConfig& config)
{
    if (config.name.empty() || config.name.size() > kMaxUnitNameSize)
        return false;
    // The set has no slash, space, quote, percent or dollar sign, so a valid name can stand in a
    // path and in the Environment= line unchanged.
    for (char c : config.name)
    {
        const bool allowed = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') ||
                             (c >= '0' && c <= '9') || c == '-' || c == '_' || c == '.' || c == ':';
        if (!allowed)
            return false;
    }
    if (config.command.empty() || !config.command[0].starts_with("/"))
        return false;
    if (hasLineBreak(config.display_name) || hasLineBreak(config.description))
        return false;
    for (const std::string& argument : config.command)
    {
        if (hasLineBreak(argument))
            return false;
    }
    return true;
}

std::string systemdUnitText(const ServiceConfig& config)
{
    if (!isValidSystemdConfig(config))
        return std::string();

    // The encoded config must stay on one line, as it is read back by line. Its last character is
    // dropped because the marker line below writes its own line break.
    std::vector<std::string> fields;
    service_protocol::appendConfig(config, &fields);
    std::string encoded = service_protocol::encodeLine(fields);
    encoded.pop_back();

    std::ostringstream unit;
    unit << "# Written by the Orvinta service layer; changed through it only.\n";
    unit << kConfigMarker << encoded << "\n";
    unit << "[Unit]\n";
    unit << "Description="
         << settingText(config.display_name.empty() ? config.name : config.display_name) << "\n";
    unit << "\n[Service]\n";
    unit << "Type=notify\n";
    unit << "NotifyAccess=main\n";
    unit << "ExecStart=";
    for (size_t i = 0; i < config.command.size(); ++i)
        unit << (i > 0 ? " " : "") << execWord(config.command[i]);
    unit << "\n";
    unit << "Environment="
         << execWord(std::string(service_protocol::kNameVariable) + "=" + config.name) << "\n";
    unit << "KillSignal=SIGTERM\n";
    // The service manager waits this long for a stop.
    unit << "TimeoutStopSec=30\n";
    // A delay of 0 writes no Restart= line, and systemd's default is not to restart.
    if (config.restart_delay_ms > 0)
    {
        unit << "Restart=on-failure\n";
        unit << "RestartSec=" << config.restart_delay_ms << "ms\n";
    }
    if (config.start_type == kServiceAutoStart)
        unit << "\n[Install]\nWantedBy=multi-user.target\n";
    return unit.str();
}

std::optional<ServiceConfig> configFromSystemdUnit(const std::string& unit_text)
{
    std::istringstream in(unit_text);
    std::string line;
    while (std::getline(in, line))
    {
        if (!line.starts_with(kConfigMarker))
            continue;
        auto fields = service_protocol::decodeLine(line.substr(sizeof(kConfigMarker) - 1));
        ServiceConfig config;
        size_t index = 0;
        // Fields left over after the config also make the unit unreadable, so a line that merely
        // starts like a config is refused. Later marker lines are not tried.
        if (!fields || !service_protocol::readConfig(*fields, &index, &config) ||
            index != fields->size())
        {
            return std::nullopt;
        }
        return config;
    }
    return std::nullopt;
}

} // namespace base::win
