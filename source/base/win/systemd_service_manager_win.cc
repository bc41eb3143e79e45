/*
 * Carries out service-manager calls by keeping one unit file per service and running systemctl on
 * it. The config embedded in the unit file is the record of a service: queryServiceConfig reads it
 * back, and the calls on an existing service go through it first, so units without that record are
 * answered as nonexistent. State is not cached; it is asked of systemctl each time. Changes to a
 * unit file are followed by a daemon-reload, since systemd otherwise goes on using the definition
 * it has loaded. Failures return false and leave their code in the last error.
 */
#include "base/win/systemd_service_manager_win.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <sstream>

#include "base/logging.h"
#include "base/process.h"
#include "base/system_error.h"
#include "base/win/systemd_unit_win.h"

namespace base::win {

namespace {

constexpr char kSystemUnitFolder[] = "/etc/systemd/system";
constexpr char kSystemctl[] = "/usr/bin/systemctl";
constexpr char kSystemdRunFolder[] = "/run/systemd/system";
constexpr char kUnitSuffix[] = ".service";

// setSystemError() with the service manager's codes (errno values and its own), then false.
bool failWithServiceError(uint32_t error)
{
    setSystemError(error);
    return false;
}

} // namespace

SystemdServiceManager::SystemdServiceManager(std::string unit_folder, std::string systemctl)
    : unit_folder_(std::move(unit_folder)), systemctl_(std::move(systemctl))
{}

// static
bool SystemdServiceManager::systemdRuns()
{
    const char* root = std::getenv("ORVINTA_ROOT");
    if (root && *root)
        return false;
    struct stat info;
    return ::lstat(kSystemdRunFolder, &info) == 0 && S_ISDIR(info.st_mode);
}

// static
SystemdServiceManager SystemdServiceManager::forSystem()
{
    return SystemdServiceManager(kSystemUnitFolder, kSystemctl);
}

std::string SystemdServiceManager::unitPath(const std::string& name) const
{
    return unit_folder_ + "/" + name + kUnitSuffix;
}

// Waits for systemctl without a time limit. When the program cannot be run, the error from Process
// becomes the last error; when it runs and exits non-zero, that is EIO. |output| may be null, and
// is filled before the exit code is looked at.
bool SystemdServiceManager::systemctl(const std::vector<std::string>& arguments,
                                      std::string* output) const
{
    ProcessOptions options;
    options.argv = {systemctl_};
    options.argv.insert(options.argv.end(), arguments.begin(), arguments.end());
    options.output = ProcessStream::CAPTURE;
    ProcessFailure failure;
    const std::optional<ProcessResult> result =
        Process::run(options, Process::kNoTimeLimit, &failure);
    if (!result)
        return failWithServiceError(static_cast<uint32_t>(failure.error));
    if (output)
        *output = result->output;
    if (result->exitCode() != 0)
    {
        LOG(WARNING) << "systemctl " << (arguments.empty() ? "" : arguments[0])
                     << " failed with status " << result->status;
        return failWithServiceError(EIO);
    }
    return true;
}

// Writes the whole text to "<unit>.new", syncs it and then gives it the unit's name, so the unit's
// path does not show a half-written file. An invalid config gives an empty text and is refused
// before the disk is touched.
bool SystemdServiceManager::writeUnit(const ServiceConfig& config, bool exclusive) const
{
    const std::string text = systemdUnitText(config);
    if (text.empty())
        return failWithServiceError(kServiceErrorInvalidParameter);
    const std::string path = unitPath(config.name);
    const std::string temporary = path + ".new";
    // O_EXCL makes the open fail if the temporary name is taken, even by a symbolic link, so no
    // existing file is written through it.
    int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0644);
    if (fd < 0)
        return failWithServiceError(static_cast<uint32_t>(errno));
    const bool written =
        ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size()) &&
        ::fsync(fd) == 0;
    ::close(fd);
    // An exclusive write never replaces a unit: link() refuses an existing name.
    const bool placed = written && (exclusive ? ::link(temporary.c_str(), path.c_str()) == 0
                                              : ::rename(temporary.c_str(), path.c_str()) == 0);
    // errno is from link() or rename() here and must be read before unlink() can change it. After
    // a failed write it is of no use, as a short write sets none and close() has run since, so EIO
    // is reported.
    const uint32_t error = placed ? 0 : (written ? static_cast<uint32_t>(errno) : EIO);
    ::unlink(temporary.c_str());
    if (!placed)
        return failWithServiceError(error == EEXIST ? kErrorServiceExists : error);
    return true;
}

bool SystemdServiceManager::createService(const ServiceConfig& config) const
{
    if (!writeUnit(config, true))
        return false;
    // The reload comes first so that systemd knows the unit by the time it is enabled. Units of
    // other start types are written without an [Install] section and have nothing to enable.
    if (!systemctl({"daemon-reload"}, nullptr) ||
        (config.start_type == kServiceAutoStart && !systemctl({"enable", config.name}, nullptr)))
    {
        // Saved before the rollback, whose own systemctl call may set another last error and hide
        // the reason for the failure.
        const uint32_t error = lastError();
        ::unlink(unitPath(config.name).c_str());
        systemctl({"daemon-reload"}, nullptr);
        return failWithServiceError(error);
    }
    return true;
}

bool SystemdServiceManager::deleteService(const std::string& name) const
{
    ServiceConfig config;
    // Confirms that the unit was written by this layer under this name; without it, deleting
    // "sshd" would remove a foreign unit file.
    if (!queryServiceConfig(name, &config))
        return false;
    // Done while the unit file still exists, because systemctl finds the unit to disable by that
    // file.
    systemctl({"disable", name}, nullptr);
    if (::unlink(unitPath(name).c_str()) != 0)
        return failWithServiceError(static_cast<uint32_t>(errno));
    systemctl({"daemon-reload"}, nullptr);
    return true;
}

bool SystemdServiceManager::startService(const std::string& name) const
{
    ServiceStatus status;
    if (!queryServiceStatus(name, &status))
        return false;
    // Start-pending and stop-pending also count as already running here. With --no-block a true
    // result means that the start was queued, not that the service is up.
    if (status.current_state != kServiceStopped)
        return failWithServiceError(kErrorServiceAlreadyRunning);
    return systemctl({"start", "--no-block", name + kUnitSuffix}, nullptr);
}

bool SystemdServiceManager::controlService(const std::string& name, uint32_t control,
                                           ServiceStatus* status) const
{
    // |status| is filled before the control is judged, so it holds the current state even when the
    // control is then refused.
    if (!queryServiceStatus(name, status))
        return false;
    if (status->current_state == kServiceStopped)
        return failWithServiceError(kErrorServiceNotActive);
    if (control == kServiceControlInterrogate)
        return true;
    if (control != kServiceControlStop)
        return failWithServiceError(kErrorInvalidServiceControl);
    if (!systemctl({"stop", "--no-block", name + kUnitSuffix}, nullptr))
        return false;
    // The stop was only queued, so this second query may still report the service as running or
    // stop-pending.
    return queryServiceStatus(name, status);
}

bool SystemdServiceManager::queryServiceStatus(const std::string& name, ServiceStatus* status) const
{
    ServiceConfig config;
    if (!queryServiceConfig(name, &config))
        return false;
    std::string output;
    if (!systemctl({"show", "--property=ActiveState,MainPID,Result", name + kUnitSuffix}, &output))
    {
        return false;
    }

    *status = ServiceStatus();
    status->service_type = config.service_type;
    // The answer for states not matched below, such as inactive and failed.
    status->current_state = kServiceStopped;
    std::istringstream lines(output);
    std::string line;
    while (std::getline(lines, line))
    {
        // The properties are matched by name, so their order in the output does not matter.
        // "ActiveState=active", "MainPID=42" and "Result=success" give running, process 42 and an
        // untouched exit code; "Result=exit-code" would set kErrorProcessAborted.
        if (line == "ActiveState=active" || line == "ActiveState=reloading")
            status->current_state = kServiceRunning;
        else if (line == "ActiveState=activating")
            status->current_state = kServiceStartPending;
        else if (line == "ActiveState=deactivating")
            status->current_state = kServiceStopPending;
        else if (line.starts_with("MainPID="))
            service_protocol::parseUint32(line.substr(8), &status->process_id);
        else if (line.starts_with("Result=") && line != "Result=success")
            status->win32_exit_code = kErrorProcessAborted;
    }
    if (status->current_state == kServiceRunning)
        status->controls_accepted = kServiceAcceptStop;
    return true;
}

bool SystemdServiceManager::queryServiceConfig(const std::string& name, ServiceConfig* config) const
{
    // The name becomes part of a path, and a slash in it could lead out of the unit folder.
    if (name.empty() || name.find('/') != std::string::npos)
        return failWithServiceError(kErrorServiceDoesNotExist);
    std::ifstream in(unitPath(name));
    if (!in)
        return failWithServiceError(kErrorServiceDoesNotExist);
    std::stringstream text;
    text << in.rdbuf();
    std::optional<ServiceConfig> read = configFromSystemdUnit(text.str());
    // A unit that is not ours is not a service of this layer.
    if (!read || read->name != name)
        return failWithServiceError(kErrorServiceDoesNotExist);
    *config = std::move(*read);
    return true;
}

bool SystemdServiceManager::changeConfig(const ServiceConfig& config) const
{
    ServiceConfig existing;
    // A change needs an existing unit of this layer, since the non-exclusive write below would
    // replace whatever file has the name.
    if (!queryServiceConfig(config.name, &existing))
        return false;
    return writeUnit(config, false) && systemctl({"daemon-reload"}, nullptr);
}

bool SystemdServiceManager::enumerateServices(std::vector<ServiceEntry>* services) const
{
    services->clear();
    DIR* dir = ::opendir(unit_folder_.c_str());
    if (!dir)
        return failWithServiceError(static_cast<uint32_t>(errno));
    std::vector<std::string> names;
    while (dirent* entry = ::readdir(dir))
    {
        std::string file = entry->d_name;
        // Cuts the 8 characters of ".service": "sshd.service" gives "sshd". A temporary
        // "x.service.new" does not end in the suffix and is passed over.
        if (file.ends_with(kUnitSuffix))
            names.push_back(file.substr(0, file.size() - (sizeof(kUnitSuffix) - 1)));
    }
    ::closedir(dir);
    // readdir() gives no fixed order; sorting makes the result repeatable.
    std::sort(names.begin(), names.end());
    for (const std::string& name : names)
    {
        ServiceConfig config;
        ServiceEntry entry;
        // Foreign units, and services whose status cannot be read, are left out without failing
        // the whole listing.
        if (!queryServiceConfig(name, &config) || !queryServiceStatus(name, &entry.status))
            continue;
        entry.name = name;
        entry.display_name = config.display_name;
        services->push_back(std::move(entry));
    }
    return true;
}

} // namespace base::win
