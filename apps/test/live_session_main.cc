// orvinta_live_session: one live session of the real programs for the demo. Plays the desktop
// application at both ends: Grunvel in process mode (with Dorsk and Skevi beside it) serves the X
// display, Pallik views it through the relay. A moving picture is drawn on the display; each
// picture carries its number in marker cells, so that every frame update of the client says which
// picture it shows and how long after its drawing.
//
//   orvinta_live_session --grunvel=PATH --client=PATH (--display=:N | --wayland=NAME) --port=N
//                        [--address=HOST] [--plain] [--seconds=20] [--encoding=vp8|vp9|zstd]
//                        [--out=FOLDER] [--logs=FOLDER] [--log-level=0..3]
//
// Prints frames per second, the drawing-to-frame latency (p50, p95) and the bytes per second the
// client received. --wayland serves a Wayland session of GNOME's compositor instead, whose socket
// NAME lies in $XDG_RUNTIME_DIR (with its bus in $DBUS_SESSION_BUS_ADDRESS): the tests' Wayland
// client draws the pictures there. With --out, the session's WebM recording and a PNG of the last
// frame are left in FOLDER. With --logs, the programs' logs are kept there (the host's in "host",
// the client's in "client.log"). The programs log at --log-level, else at the level
// VELMORA_PYX_LOGS gives this program. Exits with 0 when frames were shown and both programs
// ended cleanly. A connection that fails or is lost ends it at once with 1, its reason on standard
// error (and, once the session ran, in the summary). SIGINT or SIGTERM ends the session early, in
// order, with the summary of what ran; it exits with 0 then when both programs ended cleanly. A
// second signal ends it at once.

#include "apps/test/live_session.h"
#include "apps/test/png_file.h"
#include "apps/test/test_picture.h"
#include "base/message_loop/message_loop.h"
#include "base/program_switches.h"
#include "base/stop_signal.h"
#include "base/test/test_process.h"
#include "base/test/wayland_test_client.h"
#include "base/wayland/compositor_interfaces.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace {

namespace fs = std::filesystem;

using apps::test::LiveSession;
using apps::test::TestPicture;
using Clock = std::chrono::steady_clock;

// The options that take a value, for a message that names a bad value rather than the option.
constexpr std::string_view kOptions =
    "--grunvel --client --display --wayland --address --port --seconds --encoding --out --logs "
    "--log-level ";

// The pacing of the drawn picture: 25 pictures a second, the host's capture rate.
constexpr std::chrono::milliseconds kDrawInterval{40};

constexpr char kProgram[] = "orvinta_live_session";
constexpr char kUsage[] =
    "usage: orvinta_live_session --grunvel=PATH --client=PATH (--display=:N | --wayland=NAME)\n"
    "                            --port=N\n"
    "                            [--address=HOST] [--plain] [--seconds=N]\n"
    "                            [--encoding=vp8|vp9|zstd] [--out=FOLDER]\n"
    "                            [--logs=FOLDER] [--log-level=0..3]\n"
    "One live session of Grunvel and Pallik through a relay, the desktop application played at\n"
    "both ends; prints what the client showed. --version prints its version.\n";

int fail(const std::string& what)
{
    std::fprintf(stderr, "orvinta_live_session: %s\n", what.c_str());
    return 1;
}

double percentile(std::vector<double> values, double fraction)
{
    if (values.empty())
        return 0;
    std::sort(values.begin(), values.end());
    const size_t index =
        static_cast<size_t>(std::lround(fraction * static_cast<double>(values.size() - 1)));
    return values[std::min(index, values.size() - 1)];
}

// The host serves a Wayland desktop only through GNOME's compositor services on its session bus:
// a desktop without a bus, or whose bus has none of them, is said here with what to do, before
// anything starts. Empty when the desktop is served, and when its bus cannot be asked (the host
// then says why).
std::string waylandDesktopProblem(const std::string& wayland_display,
                                  const std::string& runtime_dir)
{
    std::string address;
    if (const char* value = std::getenv("DBUS_SESSION_BUS_ADDRESS"))
        address = value;
    std::error_code error;
    if (address.empty() && fs::is_socket(runtime_dir + "/bus", error))
        address = "unix:path=" + runtime_dir + "/bus";
    if (address.empty())
    {
        return "no session bus: the Wayland desktop " + wayland_display +
               " is shown and driven through its compositor's services on the session bus (set "
               "DBUS_SESSION_BUS_ADDRESS to the compositor's bus, or start the compositor in "
               "dbus-run-session)";
    }
    const std::optional<std::vector<std::string>> missing =
        base::wayland::missingCompositorServices(address);
    if (!missing || missing->empty())
        return std::string();
    std::string names;
    for (const std::string& service : *missing)
        names += (names.empty() ? "" : ", ") + service;
    return "the Wayland desktop " + wayland_display +
           " is not GNOME's: its session bus offers no " + names +
           " (only GNOME's compositor, mutter, is served on Wayland, not wlroots-based or KDE "
           "compositors)";
}

// The newest file of |folder| ending in |suffix|, empty when none.
std::string newestFile(const std::string& folder, const std::string& suffix)
{
    std::string newest;
    fs::file_time_type newest_time;
    std::error_code error;
    for (const auto& entry : fs::directory_iterator(folder, error))
    {
        const std::string name = entry.path().string();
        if (!name.ends_with(suffix))
            continue;
        const fs::file_time_type time = entry.last_write_time(error);
        if (newest.empty() || time > newest_time)
        {
            newest = name;
            newest_time = time;
        }
    }
    return newest;
}

} // namespace

int main(int argc, char** argv)
{
    LiveSession::Options options;
    long seconds = 20;
    long port = 0;
    std::string out;
    std::string logs;
    std::string wayland_display;

    for (int i = 1; i < argc; ++i)
    {
        const std::string arg = argv[i];
        if (std::optional<int> early = base::answerCommonArgument(arg, kProgram, kUsage))
            return *early;
        const size_t equals = arg.find('=');
        const std::string name = arg.substr(0, equals);
        const std::string value = equals == std::string::npos ? "" : arg.substr(equals + 1);
        if (name == "--grunvel" && !value.empty())
            options.grunvel = value;
        else if (name == "--client" && !value.empty())
            options.pallik = value;
        else if (name == "--display" && !value.empty())
            options.display = value;
        else if (name == "--wayland" && !value.empty())
            wayland_display = value;
        else if (name == "--address" && !value.empty())
            options.relay_address = value;
        else if (name == "--port" && !value.empty())
            port = std::strtol(value.c_str(), nullptr, 10);
        else if (arg == "--plain")
            options.use_tls = false;
        else if (name == "--seconds" && !value.empty())
            seconds = std::strtol(value.c_str(), nullptr, 10);
        else if (name == "--encoding" && value == "vp8")
            options.encoding = proto::VIDEO_ENCODING_VP8;
        else if (name == "--encoding" && value == "vp9")
            options.encoding = proto::VIDEO_ENCODING_VP9;
        else if (name == "--encoding" && value == "zstd")
            options.encoding = proto::VIDEO_ENCODING_ZSTD;
        else if (name == "--out" && !value.empty())
            out = value;
        else if (name == "--logs" && !value.empty())
            logs = value;
        else if (name == "--log-level" && value.size() == 1 && value[0] >= '0' && value[0] <= '3')
            options.log_level = value;
        else if (name.starts_with("--") && kOptions.find(name + " ") != std::string_view::npos)
        {
            std::fprintf(stderr, "%s: %s takes another value than '%s' (--help lists them)\n",
                         kProgram, name.c_str(), value.c_str());
            return base::kExitUsage;
        }
        else
        {
            return base::reportUnknownArgument(kProgram, "option", arg);
        }
    }
    if (options.grunvel.empty() || options.pallik.empty() ||
        (options.display.empty() == wayland_display.empty()) || port <= 0 || port > 65535 ||
        seconds <= 0)
    {
        std::fprintf(stderr,
                     "%s: --grunvel, --client, --display or --wayland, --port (1 to 65535) and "
                     "--seconds (above 0) are needed (--help lists them)\n",
                     kProgram);
        return base::kExitUsage;
    }
    options.relay_port = static_cast<uint16_t>(port);

    // Taken from here on; the watcher below hands a signal that came meanwhile to the loop.
    base::installStopSignalHandler();

    // The moving picture: drawn on the X display, or by the tests' Wayland client, fullscreen on
    // the compositor of $XDG_RUNTIME_DIR/<--wayland>, whose session leader is a sleeping process
    // with the compositor's variables.
    std::unique_ptr<TestPicture> picture;
    std::unique_ptr<base::test::WaylandTestClient> wayland_client;
    std::unique_ptr<base::test::TestProcess> wayland_leader;
    uint32_t wayland_number = 0;
    std::function<std::optional<uint32_t>()> draw_next;
    std::function<std::optional<uint32_t>(const LiveSession::Frame&)> number_in;
    if (wayland_display.empty())
    {
        std::string why = "it went away";
        picture = TestPicture::open(options.display, &why);
        if (!picture || !picture->drawBackground())
            return fail("cannot draw on display " + options.display + ": " + why);
        draw_next = [&] { return picture->drawNext(); };
        number_in = [](const LiveSession::Frame& frame) { return TestPicture::numberIn(frame); };
    }
    else
    {
        const char* runtime_dir = std::getenv("XDG_RUNTIME_DIR");
        if (!runtime_dir)
            return fail("--wayland needs XDG_RUNTIME_DIR, the compositor's runtime folder");
        if (const std::string problem = waylandDesktopProblem(wayland_display, runtime_dir);
            !problem.empty())
        {
            return fail(problem);
        }
        wayland_client = base::test::WaylandTestClient::start(wayland_display, runtime_dir);
        if (!wayland_client)
            return fail("the Wayland client did not start on " + wayland_display);
        std::vector<std::string> argv = {"/usr/bin/env", "-i", "WAYLAND_DISPLAY=" + wayland_display,
                                         "XDG_SESSION_TYPE=wayland"};
        for (const char* name :
             {"XDG_RUNTIME_DIR", "DBUS_SESSION_BUS_ADDRESS", "PIPEWIRE_RUNTIME_DIR"})
        {
            if (const char* value = std::getenv(name))
                argv.push_back(std::string(name) + "=" + value);
        }
        argv.insert(argv.end(), {"/bin/sleep", "100000"});
        wayland_leader = base::test::TestProcess::start(argv);
        if (!wayland_leader)
            return fail("the Wayland session's leader did not start");
        options.session_type = "wayland";
        options.session_leader = wayland_leader->pid();
        draw_next = [&]() -> std::optional<uint32_t> {
            ++wayland_number;
            if (!wayland_client->command("draw " + std::to_string(wayland_number)))
                return std::nullopt;
            return wayland_number;
        };
        number_in = [](const LiveSession::Frame& frame) {
            return TestPicture::waylandNumberIn(frame);
        };
    }

    std::error_code error;
    std::string recordings;
    if (!out.empty())
    {
        fs::create_directories(out, error);
        recordings = fs::absolute(out).string() + "/recording";
        fs::create_directories(recordings, error);
        if (error)
            return fail("cannot make the folder " + recordings);
    }

    if (!logs.empty())
    {
        options.host_temp_folder = fs::absolute(logs).string() + "/host";
        fs::create_directories(options.host_temp_folder, error);
    }

    base::MessageLoop loop(base::MessageLoop::TYPE_ASIO);
    // Set on the loop, which every wait of the session runs: the session ends early, and cleanly.
    bool stop_requested = false;
    base::StopSignalWatcher stop_watcher(loop.taskRunner(), [&]() { stop_requested = true; });
    LiveSession session(options);
    // The client's log is copied out when the session ends, however it ends.
    struct KeepClientLog
    {
        LiveSession* session;
        std::string file;
        ~KeepClientLog()
        {
            if (file.empty())
                return;
            if (FILE* out = std::fopen(file.c_str(), "w"))
            {
                const std::string text = session->clientApplication().logText();
                std::fwrite(text.data(), 1, text.size(), out);
                std::fclose(out);
            }
        }
    } keep_client_log{&session, logs.empty() ? "" : fs::absolute(logs).string() + "/client.log"};
    std::printf("starting the host (Grunvel, process mode) and the client (Pallik) on %s\n",
                wayland_display.empty() ? options.display.c_str() : wayland_display.c_str());
    std::fflush(stdout);
    if (!session.start())
        return fail(session.error());
    std::printf("session %s: host pid %d (Dorsk %zu, Skevi %zu), client pid %d\n",
                session.connectionIdText().c_str(), static_cast<int>(session.hostPid()),
                session.agentPids("Dorsk").size(), session.agentPids("Skevi").size(),
                static_cast<int>(session.clientPid()));
    std::fflush(stdout);
    if (!recordings.empty())
        session.startRecording(recordings);

    // When each picture was drawn; the latency of a shown picture runs from there to the update
    // that first shows it (pictures never shown were superseded by a later one).
    std::map<uint32_t, Clock::time_point> drawn;
    std::vector<double> latencies_ms;
    std::optional<uint32_t> last_shown;
    uint32_t drawn_count = 0;
    const size_t updates_before = session.updateCount();

    const Clock::time_point begin = Clock::now();
    const Clock::time_point finish = begin + std::chrono::seconds(seconds);
    Clock::time_point next_draw = begin;
    // A lost connection ends the session at once: nothing more would come.
    while (Clock::now() < finish && !stop_requested && session.connectionFailure().empty())
    {
        if (Clock::now() >= next_draw)
        {
            const std::optional<uint32_t> number = draw_next();
            if (!number)
                return fail("the display went away");
            drawn[*number] = Clock::now();
            ++drawn_count;
            next_draw += kDrawInterval;
        }
        const auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(
            std::min(next_draw, finish) - Clock::now());
        session.runFor(
            std::max(wait, std::chrono::milliseconds(1)), [&](const LiveSession::Frame& frame) {
                const std::optional<uint32_t> number = number_in(frame);
                if (!number || number == last_shown)
                    return;
                const auto at = drawn.find(*number);
                if (at == drawn.end())
                    return;
                last_shown = number;
                latencies_ms.push_back(
                    std::chrono::duration<double, std::milli>(Clock::now() - at->second).count());
                drawn.erase(drawn.begin(), std::next(at));
            });
    }
    const double elapsed = std::chrono::duration<double>(Clock::now() - begin).count();
    const size_t updates = session.updateCount() - updates_before;

    std::string png;
    if (!out.empty())
    {
        png = fs::absolute(out).string() + "/frame.png";
        if (!apps::test::writePng(session.frame(), png))
            png.clear();
        session.stopRecording();
        // The recorder closes its file when told; the client's messages keep flowing meanwhile.
        session.runFor(std::chrono::milliseconds(500));
    }

    const std::optional<proto::internal::SessionStatistics> statistics = session.destroySessions();
    const bool ended = session.end();

    std::string recording;
    if (!recordings.empty())
    {
        const std::string file = newestFile(recordings, ".webm");
        if (!file.empty())
        {
            recording = fs::absolute(out).string() + "/session.webm";
            fs::rename(file, recording, error);
            if (error)
                recording = file;
        }
        // The recorder's folder goes once its file is out (removed only when empty).
        fs::remove(recordings, error);
    }

    const char* encoding = options.encoding == proto::VIDEO_ENCODING_ZSTD  ? "zstd"
                           : options.encoding == proto::VIDEO_ENCODING_VP9 ? "VP9"
                                                                           : "VP8";
    std::printf("\n== live session, %s, %.1f s\n", encoding, elapsed);
    std::printf("pictures drawn          %u (%.1f per second)\n", drawn_count,
                drawn_count / elapsed);
    std::printf("frames shown            %zu of them (%.1f per second), %zu frame updates\n",
                latencies_ms.size(), static_cast<double>(latencies_ms.size()) / elapsed, updates);
    std::printf("drawing-to-frame        p50 %.1f ms, p95 %.1f ms\n", percentile(latencies_ms, 0.5),
                percentile(latencies_ms, 0.95));
    if (statistics && statistics->duration() > 0)
    {
        // The whole session, its first full frame included, in the client's whole seconds.
        const double session_seconds = static_cast<double>(statistics->duration());
        std::printf("client received         %llu bytes in %.0f s: %.0f bytes per second\n",
                    static_cast<unsigned long long>(statistics->bytes_received()), session_seconds,
                    static_cast<double>(statistics->bytes_received()) / session_seconds);
    }
    else if (statistics)
    {
        std::printf("client received         %llu bytes\n",
                    static_cast<unsigned long long>(statistics->bytes_received()));
    }
    if (!png.empty())
        std::printf("screenshot              %s\n", png.c_str());
    if (!recording.empty())
        std::printf("recording               %s\n", recording.c_str());
    if (!session.connectionFailure().empty())
        std::printf("connection              %s\n", session.connectionFailure().c_str());
    std::fflush(stdout);

    if (!session.connectionFailure().empty())
        return fail(session.connectionFailure());

    if (stop_requested)
    {
        std::printf("stopped early on request\n");
        std::fflush(stdout);
        if (!ended)
            return fail(session.error().empty() ? "an agent outlived the host" : session.error());
        return 0;
    }
    if (latencies_ms.empty())
        return fail("no drawn picture reached the client's frame");
    if (!statistics)
        return fail("the client sent no statistics");
    if (!out.empty() && (png.empty() || recording.empty()))
        return fail("the screenshot or the recording is missing");
    if (!ended)
        return fail(session.error().empty() ? "an agent outlived the host" : session.error());
    return 0;
}
