#ifndef BASE_TEST_MUTTER_SCREEN_CAST_H
#define BASE_TEST_MUTTER_SCREEN_CAST_H

#include <sys/types.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/test/private_dbus.h"
#include "base/test/scoped_environment_variable.h"
#include "base/test/scratch_dir.h"
#include "base/test/test_process.h"

namespace base::test {

// GNOME's compositor as the remote-desktop and screen-cast services see it, for tests: a runtime
// folder of its own (0700) and a home in a scratch folder, a private session bus, the PipeWire
// daemon and its session manager (WirePlumber, without which no stream links) on that runtime
// folder, and mutter headless on Wayland with one virtual monitor and, unless asked, no Xwayland.
// Asked for, GNOME Shell runs instead of bare mutter (the same compositor with the desktop's own
// panel, overview and screen-sharing indicator): its system bus is the private bus too, where it
// finds no login manager and goes on without one, and the overview it opens at its start is left
// before start() returns, as a person's first key press would.
//
// While the object lives, this process's DBUS_SESSION_BUS_ADDRESS names the private bus and
// PIPEWIRE_RUNTIME_DIR the runtime folder, so the code under test reaches these services and no
// others. Make it before any thread reads the environment; used on one thread. When it goes,
// mutter, WirePlumber, PipeWire and the bus are ended by their pids in that order and the folders
// removed. A test binary whose tests can share one compositor makes it once (its set-up of the
// suite) to spare the 1 to 2.5 s of a start.
class MutterScreenCast
{
public:
    struct Options
    {
        int monitor_width = 1280;
        int monitor_height = 720;
        bool xwayland = false;
        // Monitors beside the first, "WxH" each, placed by mutter to its right in this order.
        std::vector<std::string> more_monitors;
        // GNOME Shell instead of bare mutter.
        bool gnome_shell = false;
    };

    // Null after a log line when a program is missing (the test skips) or a service does not
    // come up within the time-out.
    static std::unique_ptr<MutterScreenCast> start(const Options& options);
    static std::unique_ptr<MutterScreenCast> start() { return start(Options()); }
    ~MutterScreenCast();

    // The names of the programs it needs that are not installed; empty when all are.
    static std::vector<std::string> missingPrograms(bool xwayland = false,
                                                    bool gnome_shell = false);

    const std::string& runtimeDir() const { return runtime_dir_; }
    // The session bus as the compositor's clients name it: a link in the runtime folder.
    const std::string& busAddress() const { return bus_address_; }
    // The Wayland socket's name in the runtime folder ("wayland-0").
    const std::string& waylandDisplay() const { return wayland_display_; }
    const std::string& homeDir() const { return home_dir_; }
    int monitorWidth() const { return monitor_width_; }
    int monitorHeight() const { return monitor_height_; }
    pid_t mutterPid() const { return mutter_ ? mutter_->pid() : -1; }
    pid_t pipewirePid() const { return pipewire_ ? pipewire_->pid() : -1; }
    pid_t wireplumberPid() const { return wireplumber_ ? wireplumber_->pid() : -1; }

    // The remote-desktop and screen-cast sessions the compositor holds now, of all its clients
    // together; nothing after a log line when it cannot be asked.
    std::optional<int> sessionCount() const;

    // "NAME=value" words that put a client program on this compositor, its bus and PipeWire.
    std::vector<std::string> clientEnvironment() const;

    // Ends mutter (or PipeWire) with SIGKILL, as a crash would, and reaps it; the others stay.
    void killMutter();
    void killPipeWire();
    // Starts mutter (or PipeWire and WirePlumber) again, as a desktop whose compositor restarts,
    // killing it first when it still runs; false after a log line when it does not come up. The
    // Wayland socket's name is looked up again.
    bool restartMutter();
    bool restartPipeWire();

    // The output of mutter, PipeWire and WirePlumber, for a failing test's messages.
    std::string log() const;

private:
    MutterScreenCast() = default;
    bool launch(const Options& options);
    // Waits until no other test process of the run holds a test compositor (see the .cc).
    bool takeTurn();
    // |argv| run with clientEnvironment() and no X display.
    std::vector<std::string> command(const std::vector<std::string>& argv) const;
    // WirePlumber's settings in the scratch home, written before it starts.
    bool writeWirePlumberSettings() const;
    bool startPipeWire();
    // Starts the compositor; GNOME Shell once more when its first start hung in a child it forked
    // (see shellForkHung).
    bool startMutter();
    bool startMutterOnce();
    // Whether a child the Shell forked still runs the Shell's own program, having never reached
    // the exec of the helper it was forked for.
    bool shellForkHung() const;
    // Kills what is left of the compositor's process group: what it started and did not end.
    void killMutterGroup();
    // GNOME Shell's overview, shown at its start, hidden; false after a log line when the Shell
    // does not answer.
    bool leaveOverview();

    // The run-wide lock held while this compositor lives; -1 before its turn.
    int turn_fd_ = -1;
    ScratchDir scratch_;
    std::string runtime_dir_;
    std::string home_dir_;
    std::string wayland_display_;
    int monitor_width_ = 0;
    int monitor_height_ = 0;
    std::vector<std::string> mutter_arguments_;
    bool gnome_shell_ = false;
    std::unique_ptr<PrivateDbus> bus_;
    std::string bus_address_;
    std::unique_ptr<ScopedEnvironmentVariable> pipewire_runtime_;
    std::unique_ptr<TestProcess> pipewire_;
    std::unique_ptr<TestProcess> wireplumber_;
    std::unique_ptr<TestProcess> mutter_;
    // The process group the compositor leads, or -1 once it was ended.
    pid_t mutter_group_ = -1;

    MutterScreenCast(const MutterScreenCast&) = delete;
    MutterScreenCast& operator=(const MutterScreenCast&) = delete;
};

} // namespace base::test

#endif // BASE_TEST_MUTTER_SCREEN_CAST_H
