#include "base/test/headless_mutter.h"

#include "base/logging.h"
#include "base/test/test_process.h"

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
#include <sstream>
#include <thread>
#include <vector>

namespace base::test {

namespace {

constexpr char kMutter[] = "/usr/bin/mutter";
constexpr char kXwayland[] = "/usr/bin/Xwayland";
// A virtual monitor of the size a viewer commonly gets; headless mutter shows none without one.
constexpr char kMonitorSize[] = "1280x720";
// mutter with Xwayland starts its client in 1 to 2.5 s on an idle machine; a loaded CI machine
// running many test programs at once takes several times that.
constexpr std::chrono::seconds kStartTimeout{30};
// How long the compositor's processes get to end after SIGTERM before SIGKILL.
constexpr std::chrono::seconds kEndGrace{5};
constexpr std::chrono::milliseconds kPollInterval{20};

std::string commOf(pid_t pid)
{
    std::string comm = readProcFile(pid, "comm");
    if (!comm.empty() && comm.back() == '\n')
        comm.pop_back();
    return comm;
}

// True while |pid| runs |comm| and has not ended (a zombie has ended).
bool runs(pid_t pid, const std::string& comm)
{
    if (pid <= 0 || commOf(pid) != comm)
        return false;
    const std::string stat = readProcFile(pid, "stat");
    const size_t end_of_name = stat.rfind(')');
    return end_of_name != std::string::npos && end_of_name + 2 < stat.size() &&
           stat[end_of_name + 2] != 'Z';
}

std::string environValue(pid_t pid, const std::string& name)
{
    const std::string block = readProcFile(pid, "environ");
    const std::string prefix = name + "=";
    std::istringstream stream(block);
    for (std::string entry; std::getline(stream, entry, '\0');)
    {
        if (entry.starts_with(prefix))
            return entry.substr(prefix.size());
    }
    return std::string();
}

// The child of |parent| that runs |comm|; -1 when there is none.
pid_t childRunning(pid_t parent, const std::string& comm)
{
    std::error_code error;
    const std::string tasks = "/proc/" + std::to_string(parent) + "/task";
    for (const auto& task : std::filesystem::directory_iterator(tasks, error))
    {
        std::ifstream stream(task.path() / "children");
        for (pid_t child = 0; stream >> child;)
        {
            if (runs(child, comm))
                return child;
        }
    }
    return -1;
}

// Ends |pid| if it still runs |comm|: SIGTERM, then SIGKILL after the grace time. The process is
// another's child (mutter's), which reaps it.
void endProcess(pid_t pid, const std::string& comm)
{
    if (!runs(pid, comm))
        return;
    ::kill(pid, SIGTERM);
    const auto deadline = std::chrono::steady_clock::now() + kEndGrace;
    while (runs(pid, comm) && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(kPollInterval);
    if (runs(pid, comm))
    {
        LOG(WARNING) << comm << " " << pid << " outlived SIGTERM";
        ::kill(pid, SIGKILL);
    }
}

} // namespace

// static
std::unique_ptr<HeadlessMutter> HeadlessMutter::start()
{
    if (::access(kMutter, X_OK) != 0 || ::access(kXwayland, X_OK) != 0)
    {
        LOG(WARNING) << "mutter and Xwayland are not installed (scripts/setup.sh installs them)";
        return nullptr;
    }
    std::unique_ptr<HeadlessMutter> compositor(new HeadlessMutter());
    if (!compositor->launch())
        return nullptr;
    return compositor;
}

// Two test compositors running side by side on one machine stall each other's screen casts:
// a screen cast of one then delivers no picture for half a minute and more (seen with mutter 43 and
// PipeWire 0.3.65, whatever the two share). Test processes of one run therefore take turns: each
// holds a lock in the run's temporary folder while its compositor lives.
constexpr std::chrono::minutes kTurnTimeout{4};

int takeCompositorTurn()
{
    const char* tmp = std::getenv("TMPDIR");
    const std::string path =
        std::string(tmp && *tmp ? tmp : "/tmp") + "/orvinta-test-compositor.lock";
    const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
    if (fd < 0)
    {
        PLOG(ERROR) << "Unable to open the test compositors' lock " << path;
        return -1;
    }
    const auto deadline = std::chrono::steady_clock::now() + kTurnTimeout;
    while (::flock(fd, LOCK_EX | LOCK_NB) != 0)
    {
        if (errno != EWOULDBLOCK || std::chrono::steady_clock::now() > deadline)
        {
            PLOG(ERROR) << "No turn for a test compositor within " << kTurnTimeout.count()
                        << " minutes";
            ::close(fd);
            return -1;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return fd;
}

bool HeadlessMutter::launch()
{
    turn_fd_ = takeCompositorTurn();
    if (scratch_.path().empty() || turn_fd_ < 0)
        return false;
    const std::string runtime = scratch_.file("runtime");
    const std::string home = scratch_.file("home");
    if (::mkdir(runtime.c_str(), 0700) != 0 || ::mkdir(home.c_str(), 0700) != 0)
    {
        PLOG(ERROR) << "Unable to make the compositor's folders";
        return false;
    }
    bus_ = PrivateDbus::start(PrivateDbus::Kind::kSession);
    if (!bus_)
        return false;
    const std::string bus_address = bus_->linkInto(runtime);
    if (bus_address.empty())
        return false;

    // The client writes its pid and then becomes the sleeping process the test looks at.
    const std::string pid_file = scratch_.file("client.pid");
    const std::vector<std::string> argv = {
        "/usr/bin/env",
        "-u",
        "DISPLAY",
        "-u",
        "WAYLAND_DISPLAY",
        "-u",
        "XAUTHORITY",
        "HOME=" + home,
        "XDG_RUNTIME_DIR=" + runtime,
        "DBUS_SESSION_BUS_ADDRESS=" + bus_address,
        // Settings live in memory: nothing is written to a settings store outside the scratch.
        "GSETTINGS_BACKEND=memory",
        kMutter,
        "--headless",
        "--wayland",
        "--virtual-monitor",
        kMonitorSize,
        "--",
        "/bin/sh",
        "-c",
        "echo $$ > '" + pid_file + "' && exec /bin/sleep 600",
    };
    mutter_ = TestProcess::start(argv, scratch_.file("mutter.log"));
    if (!mutter_)
        return false;

    const auto deadline = std::chrono::steady_clock::now() + kStartTimeout;
    while (true)
    {
        pid_t client = -1;
        std::ifstream(pid_file) >> client;
        // Until sh has made way for sleep, the client's environment may not be mutter's yet.
        if (client > 0 && runs(client, "sleep"))
        {
            client_pid_ = client;
            break;
        }
        if (mutter_->hasExited() || std::chrono::steady_clock::now() >= deadline)
        {
            LOG(ERROR) << "mutter did not start its client:\n" << log();
            return false;
        }
        std::this_thread::sleep_for(kPollInterval);
    }
    wayland_display_ = environValue(client_pid_, "WAYLAND_DISPLAY");
    x_display_ = environValue(client_pid_, "DISPLAY");
    xwayland_pid_ = childRunning(mutter_->pid(), "Xwayland");
    if (wayland_display_.empty() || x_display_.empty())
    {
        LOG(ERROR) << "mutter's client has no Wayland or X display:\n" << log();
        return false;
    }
    return true;
}

HeadlessMutter::~HeadlessMutter()
{
    // The client first, so that mutter reaps it; then mutter, which ends Xwayland as it goes.
    if (xwayland_pid_ < 0 && mutter_)
        xwayland_pid_ = childRunning(mutter_->pid(), "Xwayland");
    // A start that gave up early may not have learnt the client's pid: mutter does not end its
    // client as it goes.
    if (client_pid_ < 0 && mutter_)
        client_pid_ = childRunning(mutter_->pid(), "sleep");
    endProcess(client_pid_, "sleep");
    mutter_.reset();
    endProcess(xwayland_pid_, "Xwayland");
    if (turn_fd_ >= 0)
        ::close(turn_fd_);
}

std::string HeadlessMutter::log() const
{
    std::ifstream stream(scratch_.file("mutter.log"));
    return std::string(std::istreambuf_iterator<char>(stream), std::istreambuf_iterator<char>());
}

} // namespace base::test
