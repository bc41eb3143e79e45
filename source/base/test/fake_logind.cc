/*
 * Gives tests a logind of their own: a private system bus with dbusmock's logind template, and a
 * scratch folder holding the session and seat files. start() builds both, addSession() must come
 * before updateSession() for the same name, and a change of session is written to the bus object
 * and to the files. Code under test runs in a child process, through runInside() or startInside(),
 * whose private mount namespace shows the scratch folder as /run/systemd. The calling process
 * itself never enters that namespace. Programs left running are ended by the destructor.
 */
#include "base/test/fake_logind.h"

#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <thread>

#include "base/files/file_util.h"
#include "base/logging.h"
#include "base/test/tied_child.h"

extern char** environ;

namespace base::test {

namespace {

constexpr char kLogindName[] = "org.freedesktop.login1";
constexpr char kLogindPath[] = "/org/freedesktop/login1";
constexpr char kSessionInterface[] = "org.freedesktop.login1.Session";
constexpr char kSessionPathPrefix[] = "/org/freedesktop/login1/session/";
// A body that runs longer than this has hung. The longest bodies restart GNOME Shell and paste
// through it: some 40 s on a loaded two-core machine under the sanitizers, and once 68 s, so a
// minute cut working runs short. Well inside the test's own limit of 300 s.
constexpr std::chrono::seconds kBodyTimeout{150};
// How long the destructor waits for each child after SIGTERM before it turns to SIGKILL.
constexpr std::chrono::seconds kChildGrace{2};

// In the child between fork and exec: system calls only. Answers 0 or the errno of the step
// that failed.
// |state_folder| must lie outside /run, which the child gets empty.
int enterNamespace(const char* state_folder)
{
    // The order matters: the new namespace comes first, then its mounts are made private, so that
    // the mounts below do not spread back to the machine.
    if (::unshare(CLONE_NEWNS) != 0)
        return errno;
    if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
        return errno;
    // An empty /run hides the machine's own sockets and state files. The bind mount below needs an
    // existing folder as its target, hence the mkdir between the two.
    if (::mount("tmpfs", "/run", "tmpfs", MS_NOSUID | MS_NODEV, "mode=0755") != 0)
        return errno;
    if (::mkdir("/run/systemd", 0755) != 0)
        return errno;
    if (::mount(state_folder, "/run/systemd", nullptr, MS_BIND, nullptr) != 0)
        return errno;
    return 0;
}

// Whether a child can make a private mount namespace here: 0 or the errno of the step that
// failed. In a chroot the root is no mount of its own, so it cannot be made private, and a mount
// made inside would show outside too.
int probeNamespace()
{
    // The trial runs in a child because unshare() would move the calling process itself into the
    // new namespace. The child's exit status carries the errno back.
    const pid_t pid = ::fork();
    if (pid == 0)
    {
        int error = 0;
        if (::unshare(CLONE_NEWNS) != 0 ||
            ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
            error = errno;
        ::_exit(error);
    }
    if (pid < 0)
        return errno;
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0)
    {
        if (errno != EINTR)
            return errno;
    }
    // A child ended by a signal has no exit status to read, so ECHILD reports that the probe
    // failed.
    return WIFEXITED(status) ? WEXITSTATUS(status) : ECHILD;
}

std::string sessionPath(const std::string& name)
{
    return kSessionPathPrefix + name;
}

} // namespace

// Answers null when any needed step fails. The two checks for root and for a usable namespace come
// first, before anything is created.
std::unique_ptr<FakeLogind> FakeLogind::start()
{
    if (::geteuid() != 0)
    {
        LOG(WARNING) << "A fake logind needs a private mount namespace, which only root can make";
        return nullptr;
    }
    if (const int error = probeNamespace(); error != 0)
    {
        LOG(WARNING) << "A fake logind needs a private mount namespace, which cannot be made here "
                     << "(a chroot's root is no mount of its own): " << std::strerror(error);
        return nullptr;
    }
    std::unique_ptr<FakeLogind> logind(new FakeLogind());
    if (logind->scratch_.path().empty())
        return nullptr;
    logind->state_folder_ = logind->scratch_.file("systemd");
    std::error_code error;
    for (const char* folder : {"sessions", "seats", "users"})
        std::filesystem::create_directories(logind->state_folder_ + "/" + folder, error);
    // With no sessions yet, this writes a seat0 file that has an empty session list and no ACTIVE
    // line.
    if (error || !logind->writeSeat())
    {
        LOG(ERROR) << "Unable to lay out the fake logind's state folder";
        return nullptr;
    }

    logind->bus_ = PrivateDbus::start(PrivateDbus::Kind::kSystem);
    if (!logind->bus_)
        return nullptr;
    logind->logind_ = logind->bus_->startTemplate("logind", kLogindName, kLogindPath);
    if (!logind->logind_)
        return nullptr;
    return logind;
}

FakeLogind::~FakeLogind()
{
    // A copy, because waitForExit() erases each pid it reaps from children_. All get SIGTERM
    // before the first wait, so they shut down side by side.
    const std::vector<pid_t> children = children_;
    for (pid_t pid : children)
        ::kill(pid, SIGTERM);
    for (pid_t pid : children)
    {
        // The answer -1 can mean a time-out or a child already reaped after a signal. Signal 0
        // only asks whether the process still exists, so SIGKILL goes to those that outlasted the
        // grace time.
        if (waitForExit(pid, kChildGrace) == -1 && ::kill(pid, 0) == 0)
        {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, nullptr, 0);
        }
    }
}

bool FakeLogind::writeFile(const std::string& relative_path, const std::string& text)
{
    // logind replaces its files by renaming a whole new one over them; a dot file is not listed.
    const std::filesystem::path path = state_folder_ + "/" + relative_path;
    // The dot is put before the name piece by piece: GCC 12 warns falsely (-Wrestrict) of
    // "." + std::string in an optimized build.
    std::string temp_name(1, '.');
    temp_name += path.filename().string();
    const std::filesystem::path temp = path.parent_path() / temp_name;
    {
        std::ofstream stream(temp, std::ios::trunc);
        stream << text;
        // The flush brings a write error to light before the rename, so a file that could not be
        // written whole does not replace the old one. The enclosing block closes the stream first.
        if (!stream.flush())
            return false;
    }
    std::error_code error;
    std::filesystem::rename(temp, path, error);
    return !error;
}

bool FakeLogind::writeSeat()
{
    // The seat file is built anew from sessions_ each time. With session "1" active and "2" not,
    // it says ACTIVE=1 and SESSIONS=1 2; if several are marked active, the last one is named.
    std::string active;
    std::string names;
    for (const Session& session : sessions_)
    {
        names += (names.empty() ? "" : " ") + session.name;
        if (session.active)
            active = session.name;
    }
    std::string text = "IS_SEAT0=1\nCAN_MULTI_SESSION=1\nCAN_TTY=1\nCAN_GRAPHICAL=1\n";
    if (!active.empty())
        text += "ACTIVE=" + active + "\n";
    text += "SESSIONS=" + names + "\n";
    return writeFile("seats/seat0", text);
}

bool FakeLogind::addSession(const Session& session)
{
    // This call must come first: it creates the session's object on the bus, to which the test
    // method below is then added. The arguments are passed as text and typed by the signature
    // "ssusb".
    const PrivateDbus::Reply added =
        logind_->callMock("AddSession", "ssusb",
                          {session.name, "seat0", std::to_string(session.uid), session.user_name,
                           session.active ? "true" : "false"});
    if (!added.ok)
    {
        LOG(ERROR) << "dbusmock refused the session: " << added.error_message;
        return false;
    }
    // The template's leader is fixed; a test method sets the real one.
    if (!logind_->addMethod(sessionPath(session.name), kSessionInterface, "SetLeaderOfTest", "u",
                            "", "self.UpdateProperties('', {'Leader': dbus.UInt32(args[0])})"))
    {
        return false;
    }
    // Stored before the update, because updateSession() refuses a name it does not find in
    // sessions_.
    sessions_.push_back(session);
    return updateSession(session);
}

bool FakeLogind::updateSession(const Session& session)
{
    auto known = std::find_if(sessions_.begin(), sessions_.end(),
                              [&](const Session& s) { return s.name == session.name; });
    if (known == sessions_.end())
        return false;
    *known = session;

    const PrivateDbus::Reply leader =
        bus_->call(kLogindName, sessionPath(session.name), kSessionInterface, "SetLeaderOfTest",
                   "u", {std::to_string(session.leader)});
    if (!leader.ok)
    {
        LOG(ERROR) << "Unable to set the leader: " << leader.error_message;
        return false;
    }

    // STATE and REMOTE are derived: an inactive session is "online", and a session with a remote
    // host has REMOTE=1. The display, remote host and leader lines are left out when they have no
    // value.
    std::string text = "UID=" + std::to_string(session.uid) + "\nUSER=" + session.user_name +
                       "\nACTIVE=" + (session.active ? "1" : "0") +
                       "\nSTATE=" + (session.active ? "active" : "online") +
                       "\nREMOTE=" + (session.remote_host.empty() ? "0" : "1") +
                       "\nTYPE=" + session.type + "\nCLASS=user\nSEAT=seat0\n";
    if (!session.display.empty())
        text += "DISPLAY=" + session.display + "\n";
    if (!session.remote_host.empty())
        text += "REMOTE_HOST=" + session.remote_host + "\n";
    if (session.leader > 0)
        text += "LEADER=" + std::to_string(session.leader) + "\n";
    // The seat file follows the session file, since a changed active flag also changes the seat's
    // ACTIVE line.
    return writeFile("sessions/" + session.name, text) && writeSeat();
}

// Sets the hint on the bus object only; the state files and sessions_ stay as they are.
bool FakeLogind::setLocked(const std::string& name, bool locked)
{
    const PrivateDbus::Reply reply = bus_->call(kLogindName, sessionPath(name), kSessionInterface,
                                                "SetLockedHint", "b", {locked ? "true" : "false"});
    if (!reply.ok)
        LOG(ERROR) << "SetLockedHint failed: " << reply.error_message;
    return reply.ok;
}

bool FakeLogind::removeSession(const std::string& name)
{
    // A name that is not there is no failure: nothing is erased, and removing an absent file sets
    // no error.
    std::erase_if(sessions_, [&](const Session& s) { return s.name == name; });
    std::error_code error;
    std::filesystem::remove(state_folder_ + "/sessions/" + name, error);
    // dbusmock's template has no way to take a session away; its object is no longer asked for.
    return !error && writeSeat();
}

// Runs the body in a forked child and brings its text back through a pipe. What the body changes
// in memory is lost with the child; its returned string is the one result the caller sees.
// Failures come back as text that begins with "child failed".
std::string FakeLogind::runInside(const std::function<std::string()>& body)
{
    int result_pipe[2];
    // Close-on-exec keeps programs started by the body from holding the write end open, which
    // would keep the parent from seeing the end of the text.
    if (::pipe2(result_pipe, O_CLOEXEC) != 0)
        return "child failed: " + std::string(std::strerror(errno));

    const pid_t pid = ::fork();
    if (pid == 0)
    {
        ::close(result_pipe[0]);
        const int error = enterNamespace(state_folder_.c_str());
        if (error != 0)
        {
            writeDescriptor(result_pipe[1], "child failed: private namespace: " +
                                                std::string(std::strerror(error)));
            ::_exit(1);
        }
        ::unsetenv("ORVINTA_ROOT");
        writeDescriptor(result_pipe[1], body());
        ::_exit(0);
    }
    ::close(result_pipe[1]);
    if (pid < 0)
    {
        ::close(result_pipe[0]);
        return "child failed: fork";
    }

    std::string result;
    // One deadline covers the whole body, so text that arrives in pieces does not extend it.
    const auto deadline = std::chrono::steady_clock::now() + kBodyTimeout;
    for (;;)
    {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        pollfd entry{result_pipe[0], POLLIN, 0};
        if (left.count() <= 0 || ::poll(&entry, 1, static_cast<int>(left.count())) == 0)
        {
            ::kill(pid, SIGKILL);
            // The text received so far is kept behind the message, to show how far the body came.
            result.insert(0, "child failed: time-out; so far: ");
            break;
        }
        char buffer[4096];
        ssize_t count = ::read(result_pipe[0], buffer, sizeof(buffer));
        if (count < 0 && errno == EINTR)
            continue;
        // A count of 0 means that the write end is closed and the text complete.
        if (count <= 0)
            break;
        result.append(buffer, static_cast<size_t>(count));
    }
    ::close(result_pipe[0]);
    int status = 0;
    ::waitpid(pid, &status, 0);
    // The raw wait status is shown, so an exit code of 3 appears as 768. A child that failed to
    // enter its namespace exits with 1 but has sent its own message, which is kept as it is. After
    // a time-out the kill adds "status 9" in front of the time-out text.
    if (!WIFEXITED(status) || (WEXITSTATUS(status) != 0 && !result.starts_with("child failed")))
        result = "child failed: status " + std::to_string(status) + "; " + result;
    return result;
}

pid_t FakeLogind::startInside(const std::vector<std::string>& argv,
                              const std::vector<std::string>& environment)
{
    std::vector<std::string> entries;
    // The inherited ORVINTA_ROOT is dropped, as in runInside(); an entry in |environment| can
    // still set it.
    for (char** entry = environ; *entry; ++entry)
    {
        if (!std::string_view(*entry).starts_with("ORVINTA_ROOT="))
            entries.emplace_back(*entry);
    }
    entries.insert(entries.end(), environment.begin(), environment.end());
    // These arrays point into argv and entries, so neither may change before the child calls
    // execve. They are built before the fork, which spares the child any allocation.
    std::vector<char*> args;
    args.reserve(argv.size() + 1);
    for (const std::string& argument : argv)
        args.push_back(const_cast<char*>(argument.c_str()));
    args.push_back(nullptr);
    std::vector<char*> envp;
    envp.reserve(entries.size() + 1);
    for (const std::string& entry : entries)
        envp.push_back(const_cast<char*>(entry.c_str()));
    envp.push_back(nullptr);

    // Without a program name args[0] would be the null that ends the list.
    if (argv.empty())
        return -1;
    // The program dies with the test process: a test that crashes leaves no service running.
    const pid_t pid = forkTiedChild([&]() {
        // The exit code tells the two failures apart: 126 when the namespace could not be set up,
        // 127 when the program could not be started. The program needs a path, since execve does
        // not search PATH.
        if (enterNamespace(state_folder_.c_str()) != 0)
            ::_exit(126);
        ::execve(args[0], args.data(), envp.data());
        ::_exit(127);
    });
    if (pid < 0)
    {
        PLOG(ERROR) << "fork failed";
        return -1;
    }
    children_.push_back(pid);
    return pid;
}

// Asks every 10 ms and answers the exit code, or -1 for a time-out, an end by signal or a failed
// waitpid. The deadline is tested after waitpid, so a zero timeout still checks once. After a
// time-out the child stays in children_ and can be waited for again.
int FakeLogind::waitForExit(pid_t pid, std::chrono::milliseconds timeout)
{
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;)
    {
        int status = 0;
        const pid_t result = ::waitpid(pid, &status, WNOHANG);
        if (result == pid)
        {
            std::erase(children_, pid);
            return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        }
        if (result < 0 || std::chrono::steady_clock::now() >= deadline)
            return -1;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

} // namespace base::test
