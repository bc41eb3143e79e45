/*
 * Runs a PulseAudio daemon as a child process and steers it through the pactl and pacat command
 * line tools. start() prepares the scratch folders and the environment variables, then launch()
 * spawns the daemon and polls its socket until it accepts a connection. The sink methods are thin
 * calls of pactl(), which finds the daemon through PULSE_SERVER, so start() must have set that
 * first. restart() goes through launch() again and keeps folders, address and variables.
 */
#include "base/audio/test/pulse_test_server.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <thread>

#include "base/audio/test/audio_test_util.h"
#include "base/logging.h"

namespace base::test {

namespace {

// A daemon under a sanitizer on a loaded two-core machine needs a moment.
constexpr std::chrono::seconds kStartTimeout{20};
constexpr std::chrono::seconds kToolTimeout{20};
constexpr std::chrono::milliseconds kPollInterval{10};

// A successful connect proves that the daemon listens; the existence of the socket file would not,
// since a file can outlive its daemon.
bool canConnect(const std::string& socket_path)
{
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // sun_path must hold the path and its terminating null, so a path as long as the array is
    // refused; the copy below takes size() + 1 bytes.
    if (socket_path.size() >= sizeof(address.sun_path))
        return false;
    std::memcpy(address.sun_path, socket_path.c_str(), socket_path.size() + 1);

    const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return false;
    const bool connected =
        connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) == 0;
    close(fd);
    return connected;
}

} // namespace

PulseTestServer::PulseTestServer() = default;

PulseTestServer::~PulseTestServer()
{
    // The daemon ends here, before the members are destroyed and with them the environment
    // variables and the scratch folder it works in.
    stop();
}

// static
std::unique_ptr<PulseTestServer> PulseTestServer::start()
{
    std::unique_ptr<PulseTestServer> server(new PulseTestServer());
    const std::string& folder = server->scratch_.path();
    if (folder.empty())
        return nullptr;

    std::error_code error;
    for (const char* sub : {"home", "run", "state"})
        std::filesystem::create_directories(folder + "/" + sub, error);

    server->server_address_ = "unix:" + folder + "/native";
    server->server_variable_ =
        std::make_unique<ScopedEnvironmentVariable>("PULSE_SERVER", server->server_address_);
    // libpulse writes a cookie file for its clients; keep it out of the real home folder.
    server->cookie_variable_ =
        std::make_unique<ScopedEnvironmentVariable>("PULSE_COOKIE", folder + "/client-cookie");

    // On failure |server| is destroyed on return, which also drops the environment variables set
    // above.
    if (!server->launch())
        return nullptr;
    return server;
}

bool PulseTestServer::launch()
{
    const std::string& folder = scratch_.path();
    const std::string socket_path = folder + "/native";
    // env replaces itself with pulseaudio and --daemonize=no keeps that in the foreground, so
    // |daemon_| holds the daemon's own process. With -n the default startup script is not read,
    // which leaves the modules named with -L.
    daemon_ = TestProcess::start(
        {"env", "HOME=" + folder + "/home", "PULSE_RUNTIME_PATH=" + folder + "/run",
         "PULSE_STATE_PATH=" + folder + "/state", "XDG_CONFIG_HOME=" + folder + "/home",
         "pulseaudio", "-n", "--daemonize=no", "--exit-idle-time=-1", "--use-pid-file=no",
         "--system=no", "--realtime=no", "--high-priority=no", "--log-target=stderr", "-L",
         "module-null-sink sink_name=null",
         // The socket sits in the test's own folder, so every local client of it is the test.
         "-L", "module-native-protocol-unix auth-anonymous=1 socket=" + socket_path},
        folder + "/daemon.log");
    if (!daemon_)
        return false;

    if (!waitUntilReady(kStartTimeout))
    {
        LOG(ERROR) << "PulseAudio did not come up; see " << folder << "/daemon.log";
        daemon_.reset();
        return false;
    }
    return true;
}

bool PulseTestServer::waitUntilReady(std::chrono::milliseconds timeout)
{
    const std::string socket_path = scratch_.path() + "/native";
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline)
    {
        // A daemon that dies while starting ends the wait at once instead of using up the timeout.
        if (daemon_->hasExited())
            return false;
        if (canConnect(socket_path))
            return true;
        std::this_thread::sleep_for(kPollInterval);
    }
    return false;
}

void PulseTestServer::stop()
{
    daemon_.reset();
}

bool PulseTestServer::restart()
{
    // The old daemon must be gone first, because the new one binds the same socket path.
    stop();
    return launch();
}

// |args| must hold at least the command, since the failure log reads its front().
std::optional<std::string> PulseTestServer::pactl(const std::vector<std::string>& args)
{
    // A fresh number per run keeps the outputs apart: pactl-1.out, then pactl-2.out.
    const std::string output_file =
        scratch_.path() + "/pactl-" + std::to_string(++tool_runs_) + ".out";
    std::vector<std::string> argv = {"pactl"};
    argv.insert(argv.end(), args.begin(), args.end());

    std::unique_ptr<TestProcess> process = TestProcess::start(argv, output_file);
    if (!process)
        return std::nullopt;
    const int exit_code = process->waitForExit(kToolTimeout);

    std::ifstream stream(output_file, std::ios::binary);
    std::string output((std::istreambuf_iterator<char>(stream)), std::istreambuf_iterator<char>());
    if (exit_code != 0)
    {
        LOG(ERROR) << "pactl " << args.front() << " failed (" << exit_code << "): " << output;
        return std::nullopt;
    }
    return output;
}

bool PulseTestServer::loadNullSink(const std::string& name, const std::string& options)
{
    std::string arguments = "sink_name=" + name;
    if (!options.empty())
        arguments += " " + options;
    return pactl({"load-module", "module-null-sink", arguments}).has_value();
}

bool PulseTestServer::unloadNullSinks()
{
    // Given a name instead of an index, pactl unloads every module of that name, so the sink
    // "null" from launch() goes too.
    return pactl({"unload-module", "module-null-sink"}).has_value();
}

bool PulseTestServer::unloadNullSink(const std::string& name)
{
    // "<index>\tmodule-null-sink\t<arguments>" per module; the sink's module is the one whose
    // arguments name it.
    std::optional<std::string> modules = pactl({"list", "short", "modules"});
    if (!modules)
        return false;
    std::istringstream lines(*modules);
    for (std::string line; std::getline(lines, line);)
    {
        std::istringstream fields(line);
        std::string index;
        std::string module;
        std::string arguments;
        std::getline(fields, index, '\t');
        std::getline(fields, module, '\t');
        std::getline(fields, arguments);
        if (module != "module-null-sink")
            continue;
        std::istringstream words(arguments);
        for (std::string word; words >> word;)
        {
            // The whole word must match: looking for "extra" skips a module with sink_name=extra2.
            if (word == "sink_name=" + name)
                return pactl({"unload-module", index}).has_value();
        }
    }
    LOG(ERROR) << "No null sink named " << name;
    return false;
}

bool PulseTestServer::setDefaultSink(const std::string& name)
{
    return pactl({"set-default-sink", name}).has_value();
}

bool PulseTestServer::setSinkVolume(const std::string& name, int percent)
{
    return pactl({"set-sink-volume", name, std::to_string(percent) + "%"}).has_value();
}

bool PulseTestServer::setSinkMute(const std::string& name, bool mute)
{
    return pactl({"set-sink-mute", name, mute ? "1" : "0"}).has_value();
}

std::unique_ptr<TestProcess> PulseTestServer::play(const std::string& file, const std::string& sink,
                                                   int sample_rate, int channels)
{
    // Raw samples carry no header, so format, rate and channels are told here and must match the
    // file; a wrong rate would shift the pitch.
    return TestProcess::start(
        {"pacat", "--playback", "--raw", "--format=s16le", "--rate=" + std::to_string(sample_rate),
         "--channels=" + std::to_string(channels), "--device=" + sink, file},
        scratch_.path() + "/pacat.log");
}

bool writeToneFile(const std::string& path, int sample_rate, int channels, double frequency,
                   double amplitude, int64_t frames)
{
    constexpr int kBlockFrames = 4096;
    std::ofstream stream(path, std::ios::binary | std::ios::trunc);
    // 10000 frames go out as blocks of 4096, 4096 and 1808 from frames 0, 4096 and 8192; passing
    // |done| as the first frame keeps the sine continuous across them. A stream that fails to open
    // or write ends the loop.
    for (int64_t done = 0; stream && done < frames; done += kBlockFrames)
    {
        const int block = static_cast<int>(std::min<int64_t>(kBlockFrames, frames - done));
        const std::vector<int16_t> samples =
            makeTone(sample_rate, channels, frequency, amplitude, block, done);
        stream.write(reinterpret_cast<const char*>(samples.data()),
                     static_cast<std::streamsize>(samples.size() * sizeof(int16_t)));
    }
    return static_cast<bool>(stream);
}

} // namespace base::test
