#include "base/test/mutter_screen_cast.h"

#include "base/test/headless_mutter.h"

#include "base/logging.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <thread>

namespace base::test {

namespace {

constexpr char kPipeWire[] = "/usr/bin/pipewire";
constexpr char kWirePlumber[] = "/usr/bin/wireplumber";
constexpr char kMutter[] = "/usr/bin/mutter";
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
std::vector<std::string> MutterScreenCast::missingPrograms(bool xwayland)
{
    std::vector<std::string> missing;
    for (const char* program : {kPipeWire, kWirePlumber, kMutter, kXwayland})
    {
        if (program == kXwayland && !xwayland)
            continue;
        if (::access(program, X_OK) != 0)
            missing.emplace_back(program);
    }
    return missing;
}

// static
std::unique_ptr<MutterScreenCast> MutterScreenCast::start(const Options& options)
{
    const std::vector<std::string> missing = missingPrograms(options.xwayland);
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

    mutter_arguments_ = {
        kMutter, "--headless", "--wayland", "--virtual-monitor",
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
    const auto deadline = std::chrono::steady_clock::now() + kStartTimeout;
    // A killed compositor leaves its socket behind, which would pass for the new one's.
    wayland_display_.clear();
    for (std::string stale; !(stale = waylandSocketIn(runtime_dir_)).empty();)
    {
        std::error_code error;
        if (!std::filesystem::remove(runtime_dir_ + "/" + stale, error))
            break;
    }
    std::vector<std::string> arguments = command(mutter_arguments_);
    mutter_ = TestProcess::start(arguments, scratch_.file("mutter.log"));
    if (!mutter_)
        return false;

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
    return true;
}

MutterScreenCast::~MutterScreenCast()
{
    // The compositor first so that its streams end while PipeWire still runs; the bus last.
    mutter_.reset();
    wireplumber_.reset();
    pipewire_.reset();
    pipewire_runtime_.reset();
    bus_.reset();
    if (turn_fd_ >= 0)
        ::close(turn_fd_);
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

namespace {

void killAndReap(TestProcess* process)
{
    if (!process || process->hasExited())
        return;
    ::kill(process->pid(), SIGKILL);
    process->waitForExit(kStartTimeout);
}

} // namespace

void MutterScreenCast::killMutter()
{
    killAndReap(mutter_.get());
}

void MutterScreenCast::killPipeWire()
{
    killAndReap(pipewire_.get());
}

bool MutterScreenCast::restartMutter()
{
    killAndReap(mutter_.get());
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
