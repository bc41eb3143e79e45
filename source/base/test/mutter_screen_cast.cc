#include "base/test/mutter_screen_cast.h"

#include "base/test/headless_mutter.h"

#include "base/logging.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <systemd/sd-bus.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <thread>

namespace base::test {

namespace {

constexpr char kPipeWire[] = "/usr/bin/pipewire";
constexpr char kWirePlumber[] = "/usr/bin/wireplumber";
constexpr char kMutter[] = "/usr/bin/mutter";
constexpr char kGnomeShell[] = "/usr/bin/gnome-shell";
// Starts the compositor as the leader of a process group of its own (same pid, as it execs).
constexpr char kSetsid[] = "/usr/bin/setsid";
constexpr char kShellName[] = "org.gnome.Shell";
constexpr char kShellPath[] = "/org/gnome/Shell";
// GNOME Shell opens its overview a moment after it took its names, once its start animation ran.
constexpr std::chrono::seconds kOverviewTimeout{15};
// Sorts after the packaged settings that switch the Bluetooth monitor on, and before the one
// that starts it.
constexpr char kWirePlumberNoBluetooth[] = "60-no-bluetooth.lua";
constexpr char kXwayland[] = "/usr/bin/Xwayland";
constexpr char kScreenCastName[] = "org.gnome.Mutter.ScreenCast";
constexpr char kRemoteDesktopName[] = "org.gnome.Mutter.RemoteDesktop";
// The three services come up in 1 to 2.5 s on an idle machine; a loaded CI machine running many
// test programs at once takes several times that.
constexpr std::chrono::seconds kStartTimeout{30};
constexpr std::chrono::milliseconds kPollInterval{20};

void killAndReap(TestProcess* process)
{
    if (!process || process->hasExited())
        return;
    ::kill(process->pid(), SIGKILL);
    process->waitForExit(kStartTimeout);
}

std::string readFile(const std::string& path)
{
    std::ifstream stream(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(stream), std::istreambuf_iterator<char>());
}

// The name of the first Wayland socket in |folder|; empty while there is none.
std::string waylandSocketIn(const std::string& folder)
{
    std::error_code error;
    for (const auto& entry : std::filesystem::directory_iterator(folder, error))
    {
        std::string name = entry.path().filename().string();
        if (name.starts_with("wayland-") && entry.is_socket(error))
            return name;
    }
    return std::string();
}

} // namespace

// static
std::vector<std::string> MutterScreenCast::missingPrograms(bool xwayland, bool gnome_shell)
{
    std::vector<std::string> missing;
    for (const char* program : {kPipeWire, kWirePlumber, kMutter, kXwayland, kGnomeShell})
    {
        if ((program == kXwayland && !xwayland) || (program == kGnomeShell && !gnome_shell))
            continue;
        if (::access(program, X_OK) != 0)
            missing.emplace_back(program);
    }
    return missing;
}

// static
std::unique_ptr<MutterScreenCast> MutterScreenCast::start(const Options& options)
{
    const std::vector<std::string> missing = missingPrograms(options.xwayland, options.gnome_shell);
    if (!missing.empty())
    {
        LOG(WARNING) << missing.front()
                     << " is not installed (scripts/setup.sh installs it); no test compositor";
        return nullptr;
    }
    std::unique_ptr<MutterScreenCast> compositor(new MutterScreenCast());
    if (!compositor->launch(options))
        return nullptr;
    return compositor;
}

bool MutterScreenCast::takeTurn()
{
    turn_fd_ = takeCompositorTurn();
    return turn_fd_ >= 0;
}

bool MutterScreenCast::launch(const Options& options)
{
    if (scratch_.path().empty() || !takeTurn())
        return false;
    runtime_dir_ = scratch_.file("runtime");
    home_dir_ = scratch_.file("home");
    if (::mkdir(runtime_dir_.c_str(), 0700) != 0 || ::mkdir(home_dir_.c_str(), 0700) != 0)
    {
        PLOG(ERROR) << "Unable to make the compositor's folders";
        return false;
    }
    monitor_width_ = options.monitor_width;
    monitor_height_ = options.monitor_height;
    bus_ = PrivateDbus::start(PrivateDbus::Kind::kSession);
    if (!bus_)
        return false;
    bus_address_ = bus_->linkInto(runtime_dir_);
    if (bus_address_.empty())
        return false;
    pipewire_runtime_ =
        std::make_unique<ScopedEnvironmentVariable>("PIPEWIRE_RUNTIME_DIR", runtime_dir_);

    gnome_shell_ = options.gnome_shell;
    mutter_arguments_ = {
        gnome_shell_ ? kGnomeShell : kMutter, "--headless", "--wayland", "--virtual-monitor",
        std::to_string(options.monitor_width) + "x" + std::to_string(options.monitor_height)};
    for (const std::string& more : options.more_monitors)
    {
        mutter_arguments_.emplace_back("--virtual-monitor");
        mutter_arguments_.push_back(more);
    }
    if (!options.xwayland)
        mutter_arguments_.emplace_back("--no-x11");
    return startPipeWire() && startMutter();
}

std::vector<std::string> MutterScreenCast::command(const std::vector<std::string>& argv) const
{
    std::vector<std::string> words = {"/usr/bin/env", "-u", "DISPLAY", "-u", "XAUTHORITY"};
    const std::vector<std::string> environment = clientEnvironment();
    words.insert(words.end(), environment.begin(), environment.end());
    words.insert(words.end(), argv.begin(), argv.end());
    return words;
}

bool MutterScreenCast::startPipeWire()
{
    // A killed daemon leaves its socket behind, which would pass for the new one's.
    const std::string pipewire_socket = runtime_dir_ + "/pipewire-0";
    std::error_code ignored;
    std::filesystem::remove(pipewire_socket, ignored);
    std::filesystem::remove(pipewire_socket + "-manager", ignored);
    pipewire_ = TestProcess::start(command({kPipeWire}), scratch_.file("pipewire.log"));
    if (!pipewire_)
        return false;
    // WirePlumber connects to PipeWire's socket, which must exist first.
    const auto deadline = std::chrono::steady_clock::now() + kStartTimeout;
    while (!std::filesystem::exists(pipewire_socket))
    {
        if (pipewire_->hasExited() || std::chrono::steady_clock::now() >= deadline)
        {
            LOG(ERROR) << "PipeWire did not start:\n" << log();
            return false;
        }
        std::this_thread::sleep_for(kPollInterval);
    }
    if (!writeWirePlumberSettings())
        return false;
    wireplumber_ = TestProcess::start(command({kWirePlumber}), scratch_.file("wireplumber.log"));
    return wireplumber_ != nullptr;
}

bool MutterScreenCast::writeWirePlumberSettings() const
{
    // WirePlumber's Bluetooth monitor watches logind's sessions; on a machine without logind's
    // run folder (a container, a fresh chroot) that watch fails and WirePlumber ends, and no
    // stream links. The screen cast needs no Bluetooth: the monitor is switched off in the
    // scratch home's settings, read after the packaged ones that switch it on.
    const std::filesystem::path folder =
        std::filesystem::path(home_dir_) / ".config/wireplumber/bluetooth.lua.d";
    std::error_code error;
    std::filesystem::create_directories(folder, error);
    std::ofstream settings(folder / kWirePlumberNoBluetooth);
    settings << "bluez_monitor.enabled = false\n";
    settings.close();
    if (error || !settings)
    {
        LOG(ERROR) << "Unable to write WirePlumber's settings in " << folder;
        return false;
    }
    return true;
}

bool MutterScreenCast::startMutter()
{
    if (startMutterOnce())
        return true;
    if (!gnome_shell_ || !shellForkHung())
        return false;
    LOG(WARNING) << "GNOME Shell hung at its start in a child it forked for a helper; starting it "
                    "once more";
    killAndReap(mutter_.get());
    killMutterGroup();
    mutter_.reset();
    return startMutterOnce();
}

bool MutterScreenCast::shellForkHung() const
{
    if (!mutter_ || mutter_->hasExited())
        return false;
    const std::string shell = "/proc/" + std::to_string(mutter_->pid());
    std::error_code error;
    const std::filesystem::path program = std::filesystem::read_symlink(shell + "/exe", error);
    if (error)
        return false;
    for (std::filesystem::directory_iterator task(shell + "/task", error), end;
         !error && task != end; task.increment(error))
    {
        std::ifstream children(task->path() / "children");
        for (pid_t child = 0; children >> child;)
        {
            std::error_code gone;
            const std::filesystem::path child_program =
                std::filesystem::read_symlink("/proc/" + std::to_string(child) + "/exe", gone);
            if (!gone && child_program == program)
                return true;
        }
    }
    return false;
}

bool MutterScreenCast::startMutterOnce()
{
    const auto deadline = std::chrono::steady_clock::now() + kStartTimeout;
    // A killed compositor leaves its socket behind, which would pass for the new one's.
    wayland_display_.clear();
    for (std::string stale; !(stale = waylandSocketIn(runtime_dir_)).empty();)
    {
        std::error_code error;
        if (!std::filesystem::remove(runtime_dir_ + "/" + stale, error))
            break;
    }
    std::vector<std::string> argv = mutter_arguments_;
    // The Shell's login manager and other system services are looked for on the private bus,
    // never on the machine's.
    if (gnome_shell_)
        argv.insert(argv.begin(), "DBUS_SYSTEM_BUS_ADDRESS=" + bus_->address());
    std::vector<std::string> arguments = command(argv);
    // GNOME Shell forks to start a helper (ibus-daemon, at its start) and runs a JavaScript
    // callback in the child before the exec. On a loaded machine the fork may come while another
    // thread holds a GLib type lock: the child then waits for it forever, and the Shell's main
    // thread waits for the child's exec, answering no client. Only the Shell itself is tied to
    // the test, so killing it left that child running under init. Everything the compositor
    // starts stays in its group, which is ended with it; a Shell that hung so is started once
    // more (startMutter).
    arguments.insert(arguments.begin(), kSetsid);
    mutter_ = TestProcess::start(arguments, scratch_.file("mutter.log"));
    if (!mutter_)
        return false;
    mutter_group_ = mutter_->pid();

    for (const char* name : {kScreenCastName, kRemoteDesktopName})
    {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (!bus_->waitForName(name, std::max(left, std::chrono::milliseconds(1))))
        {
            LOG(ERROR) << "mutter did not take " << name << ":\n" << log();
            return false;
        }
    }
    while ((wayland_display_ = waylandSocketIn(runtime_dir_)).empty())
    {
        if (mutter_->hasExited() || std::chrono::steady_clock::now() >= deadline)
        {
            LOG(ERROR) << "mutter made no Wayland socket:\n" << log();
            return false;
        }
        std::this_thread::sleep_for(kPollInterval);
    }
    return !gnome_shell_ || leaveOverview();
}

bool MutterScreenCast::leaveOverview()
{
    sd_bus* bus = nullptr;
    int result = sd_bus_new(&bus);
    if (result >= 0)
        result = sd_bus_set_address(bus, bus_->address().c_str());
    if (result >= 0)
        result = sd_bus_set_bus_client(bus, 1);
    if (result >= 0)
        result = sd_bus_start(bus);
    if (result < 0)
    {
        LOG(ERROR) << "Unable to reach GNOME Shell's bus: " << std::strerror(-result);
        sd_bus_flush_close_unref(bus);
        return false;
    }
    auto overviewShown = [bus](bool* shown) {
        sd_bus_error error = SD_BUS_ERROR_NULL;
        int value = 0;
        const int got = sd_bus_get_property_trivial(bus, kShellName, kShellPath, kShellName,
                                                    "OverviewActive", &error, 'b', &value);
        sd_bus_error_free(&error);
        *shown = value != 0;
        return got >= 0;
    };
    // The overview opens once the Shell's start animation ran; a Shell that shows none by then
    // is left as it is.
    bool shown = false;
    const auto deadline = std::chrono::steady_clock::now() + kOverviewTimeout;
    while ((!overviewShown(&shown) || !shown) && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(kPollInterval);
    bool left = !shown;
    for (int attempt = 0; shown && attempt < 3 && !left; ++attempt)
    {
        sd_bus_error error = SD_BUS_ERROR_NULL;
        sd_bus_set_property(bus, kShellName, kShellPath, kShellName, "OverviewActive", &error, "b",
                            0);
        sd_bus_error_free(&error);
        const auto hidden_by = std::chrono::steady_clock::now() + kOverviewTimeout;
        while (overviewShown(&shown) && shown && std::chrono::steady_clock::now() < hidden_by)
            std::this_thread::sleep_for(kPollInterval);
        left = !shown;
    }
    sd_bus_flush_close_unref(bus);
    if (!left)
        LOG(ERROR) << "GNOME Shell's overview did not close:\n" << log();
    return left;
}

MutterScreenCast::~MutterScreenCast()
{
    // The compositor first so that its streams end while PipeWire still runs; the bus last.
    mutter_.reset();
    killMutterGroup();
    wireplumber_.reset();
    pipewire_.reset();
    pipewire_runtime_.reset();
    bus_.reset();
    if (turn_fd_ >= 0)
        ::close(turn_fd_);
}

std::optional<int> MutterScreenCast::sessionCount() const
{
    const std::pair<const char*, const char*> kSessionFolders[] = {
        {kRemoteDesktopName, "/org/gnome/Mutter/RemoteDesktop/Session"},
        {kScreenCastName, "/org/gnome/Mutter/ScreenCast/Session"},
    };
    int count = 0;
    for (const auto& [name, folder] : kSessionFolders)
    {
        if (!bus_->hasName(name))
        {
            LOG(ERROR) << name << " is not on the bus: the compositor cannot be asked";
            return std::nullopt;
        }
        const PrivateDbus::Reply reply =
            bus_->call(name, folder, "org.freedesktop.DBus.Introspectable", "Introspect", "", {});
        // The folder exists only while it holds a session.
        if (!reply.ok && (reply.error_name == "org.freedesktop.DBus.Error.UnknownObject" ||
                          reply.error_name == "org.freedesktop.DBus.Error.UnknownMethod"))
        {
            continue;
        }
        if (!reply.ok || reply.values.empty())
        {
            LOG(ERROR) << "Unable to list the sessions of " << name << ": " << reply.error_name
                       << " " << reply.error_message;
            return std::nullopt;
        }
        const std::string& xml = reply.values.front();
        for (size_t at = xml.find("<node name="); at != std::string::npos;
             at = xml.find("<node name=", at + 1))
        {
            ++count;
        }
    }
    return count;
}

std::vector<std::string> MutterScreenCast::clientEnvironment() const
{
    std::vector<std::string> environment = {
        "HOME=" + home_dir_,
        "XDG_RUNTIME_DIR=" + runtime_dir_,
        "XDG_CONFIG_HOME=" + home_dir_ + "/.config",
        "XDG_STATE_HOME=" + home_dir_ + "/.local/state",
        "XDG_DATA_HOME=" + home_dir_ + "/.local/share",
        "PIPEWIRE_RUNTIME_DIR=" + runtime_dir_,
        "DBUS_SESSION_BUS_ADDRESS=" + bus_address_,
        // Settings live in memory: nothing is written to a settings store outside the scratch.
        "GSETTINGS_BACKEND=memory",
    };
    if (!wayland_display_.empty())
        environment.push_back("WAYLAND_DISPLAY=" + wayland_display_);
    return environment;
}

void MutterScreenCast::killMutter()
{
    killAndReap(mutter_.get());
    killMutterGroup();
}

void MutterScreenCast::killMutterGroup()
{
    if (mutter_group_ > 0)
        ::kill(-mutter_group_, SIGKILL);
    mutter_group_ = -1;
}

void MutterScreenCast::killPipeWire()
{
    killAndReap(pipewire_.get());
}

bool MutterScreenCast::restartMutter()
{
    killAndReap(mutter_.get());
    killMutterGroup();
    mutter_.reset();
    return startMutter();
}

bool MutterScreenCast::restartPipeWire()
{
    killAndReap(pipewire_.get());
    // WirePlumber ends when its daemon goes, or is ended now.
    wireplumber_.reset();
    pipewire_.reset();
    return startPipeWire();
}

std::string MutterScreenCast::log() const
{
    std::string text;
    const std::pair<const char*, TestProcess*> programs[] = {{"mutter", mutter_.get()},
                                                             {"pipewire", pipewire_.get()},
                                                             {"wireplumber", wireplumber_.get()}};
    for (const auto& [name, process] : programs)
    {
        // A daemon that died says nothing of it in its own log.
        const std::string end = process ? process->howItEnded() : std::string();
        text += std::string("--- ") + name + ".log" + (end.empty() ? "" : " (" + end + ")") + "\n" +
                readFile(scratch_.file(std::string(name) + ".log"));
    }
    return text;
}

} // namespace base::test
