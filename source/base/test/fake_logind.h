#ifndef BASE_TEST_FAKE_LOGIND_H
#define BASE_TEST_FAKE_LOGIND_H

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/test/private_dbus.h"
#include "base/test/scratch_dir.h"

namespace base::test {

// logind for one test, as the real sd-login and sd-bus code reads it: the state folder that
// logind keeps in /run/systemd (sessions, seats, users) is a scratch folder that the code under
// test sees at /run/systemd in a private mount namespace, and logind's bus side (the locked hint,
// the leader) is python3-dbusmock's logind template on a private system bus. Only root can make
// the namespace, and not inside a chroot: start() answers null (logged) then, and the test skips.
//
// The code under test runs in a child process: runInside() for a function of the test, or
// startInside() for a program. The child also gets a private /run (an empty tmpfs with only
// systemd's folder bound in), no ORVINTA_ROOT, so the real-system paths are taken, and the private
// bus. The test's scratch folders must lie outside /run. Used on one thread; children started
// inside are ended by their pid when the object goes.
class FakeLogind
{
public:
    struct Session
    {
        std::string name; // "7", "c2"
        uid_t uid = 0;
        std::string user_name;
        bool active = true; // "active", else "online"
        std::string type = "x11";
        std::string display;
        std::string remote_host;
        pid_t leader = 0;
    };

    static std::unique_ptr<FakeLogind> start();
    ~FakeLogind();

    // Writes the session's file (replacing it whole, as logind does) and its bus object; an
    // active session becomes seat0's active one.
    bool addSession(const Session& session);
    // Rewrites the file and the leader of a session added before.
    bool updateSession(const Session& session);
    // The session's locked hint, as a screen locker sets it.
    bool setLocked(const std::string& name, bool locked);
    bool removeSession(const std::string& name);

    // Runs |body| in a child inside the namespace; answers what it returned, or a text that
    // starts with "child failed" when the child could not run it.
    std::string runInside(const std::function<std::string()>& body);

    // Starts |argv| (a path, not searched) inside the namespace with the test's environment plus
    // |environment| ("NAME=value"); -1 (logged) on failure. The child is ended at the latest
    // with this object; waitForExit reaps it.
    pid_t startInside(const std::vector<std::string>& argv,
                      const std::vector<std::string>& environment);
    // The exit code of a child of startInside; -1 after a signal or the time-out.
    int waitForExit(pid_t pid, std::chrono::milliseconds timeout);

    PrivateDbus& bus() { return *bus_; }

private:
    FakeLogind() = default;
    bool writeFile(const std::string& relative_path, const std::string& text);
    bool writeSeat();

    ScratchDir scratch_;
    std::string state_folder_;
    std::unique_ptr<PrivateDbus> bus_;
    PrivateDbus::Mock* logind_ = nullptr;
    std::vector<Session> sessions_;
    std::vector<pid_t> children_;

    FakeLogind(const FakeLogind&) = delete;
    FakeLogind& operator=(const FakeLogind&) = delete;
};

} // namespace base::test

#endif // BASE_TEST_FAKE_LOGIND_H
