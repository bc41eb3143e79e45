#ifndef BASE_TEST_HEADLESS_MUTTER_H
#define BASE_TEST_HEADLESS_MUTTER_H

#include <sys/types.h>

#include <memory>
#include <string>

#include "base/test/private_dbus.h"
#include "base/test/scratch_dir.h"
#include "base/test/test_process.h"

namespace base::test {

// Waits until no other test process of the run holds a test compositor, and holds the turn until
// the returned descriptor is closed; -1 after a log line when no turn came in time.
int takeCompositorTurn();

// GNOME's compositor for one test, as a GNOME session on Wayland runs it: mutter headless with
// one virtual monitor, on a private session bus, with a runtime folder of its own (0700) and a
// home in a scratch folder, and Xwayland beside it. Its one client is a sleeping process that
// mutter starts with the environment it gives its clients (WAYLAND_DISPLAY, and DISPLAY naming
// Xwayland's display): the leader of a Wayland session as a test's logind shows it.
//
// mutter picks its own free X display and Wayland socket names. When the object goes, the client,
// mutter and Xwayland are ended by their pids and the bus and folders removed. Used on one thread;
// make it before any thread reads the environment (the private bus sets its address variable).
class HeadlessMutter
{
public:
    // Null after a log line when mutter or Xwayland is not installed (the test skips), or when
    // the compositor does not start its client within the time-out.
    static std::unique_ptr<HeadlessMutter> start();
    ~HeadlessMutter();

    // The client mutter started, and what its environment names.
    pid_t clientPid() const { return client_pid_; }
    const std::string& waylandDisplay() const { return wayland_display_; }
    const std::string& xDisplay() const { return x_display_; }
    pid_t mutterPid() const { return mutter_ ? mutter_->pid() : -1; }
    pid_t xwaylandPid() const { return xwayland_pid_; }

    // mutter's own output, for a failing test's messages.
    std::string log() const;

private:
    HeadlessMutter() = default;
    bool launch();

    // The run-wide turn held while this compositor lives.
    int turn_fd_ = -1;
    ScratchDir scratch_;
    std::unique_ptr<PrivateDbus> bus_;
    std::unique_ptr<TestProcess> mutter_;
    pid_t client_pid_ = -1;
    pid_t xwayland_pid_ = -1;
    std::string wayland_display_;
    std::string x_display_;

    HeadlessMutter(const HeadlessMutter&) = delete;
    HeadlessMutter& operator=(const HeadlessMutter&) = delete;
};

} // namespace base::test

#endif // BASE_TEST_HEADLESS_MUTTER_H
