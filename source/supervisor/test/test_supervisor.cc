/*
 * Runs the real supervisor program as a child process on scratch folders, for tests. The
 * constructor redirects the environment, start() spawns the program with it and polls until it
 * answers a ping or exits, and stop() ends and reaps it. They share pid_, which is positive just
 * while a child is still to be reaped, so calling stop() twice, or before start(), does no harm.
 */
#include "supervisor/test/test_supervisor.h"

#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <optional>

#include <gtest/gtest.h>

#include "base/test/test_process.h"
#include "base/test/wait_until.h"
#include "base/win/service_manager_win.h"

extern char** environ;

namespace supervisor::test {

namespace {

constexpr std::chrono::seconds kStartTimeout(30);
constexpr std::chrono::seconds kStopTimeout(60);

} // namespace

TestSupervisor::TestSupervisor() : root_(scratch_.file("root")), temp_(scratch_.file("tmp"))
{
    ::mkdir(root_.c_str(), 0755);
    ::mkdir(temp_.c_str(), 0700);
    // These must be set before start(), because posix_spawn hands the child the environment as it
    // stands at that moment.
    root_variable_ = std::make_unique<base::test::ScopedEnvironmentVariable>("ORVINTA_ROOT", root_);
    temp_variable_ = std::make_unique<base::test::ScopedEnvironmentVariable>("TMPDIR", temp_);
}

TestSupervisor::~TestSupervisor()
{
    stop();
}

// static
std::string TestSupervisor::supervisorPath()
{
    return ORVINTA_SUPERVISOR_PATH;
}

// static
std::string TestSupervisor::testServicePath()
{
    return ORVINTA_TEST_SERVICE_PATH;
}

bool TestSupervisor::start()
{
    std::string path = supervisorPath();
    char* argv[] = {path.data(), nullptr};
    if (posix_spawn(&pid_, path.c_str(), nullptr, nullptr, argv, environ) != 0)
    {
        ADD_FAILURE() << "cannot start " << path;
        pid_ = -1;
        return false;
    }

    // It answers once it serves, or ends at its start.
    std::optional<int> status;
    const ::testing::AssertionResult answered = base::test::waitUntil(
        [&]() {
            if (base::win::ServiceManagerWin::ping())
                return true;
            // Looking for an exit as well ends the wait early when the program dies at once,
            // instead of using up the whole start timeout.
            status = base::test::waitForChildExit(pid_, std::chrono::milliseconds(0));
            return status.has_value();
        },
        kStartTimeout);
    if (status)
    {
        ADD_FAILURE() << "the supervisor ended at its start, status " << *status;
        pid_ = -1;
        return false;
    }
    if (!answered)
    {
        ADD_FAILURE() << "the supervisor did not answer: " << answered.message();
        // pid_ stays set here since the child still runs; stop(), at the latest from the
        // destructor, then ends it.
        return false;
    }
    return true;
}

int TestSupervisor::stop()
{
    // Without this guard, kill() with -1 would signal every process the test may signal.
    if (pid_ <= 0)
        return -1;
    ::kill(pid_, SIGTERM);
    if (const std::optional<int> status = base::test::waitForChildExit(pid_, kStopTimeout))
    {
        pid_ = -1;
        return *status;
    }
    ADD_FAILURE() << "the supervisor did not end";
    ::kill(pid_, SIGKILL);
    int status = -1;
    ::waitpid(pid_, &status, 0);
    pid_ = -1;
    return -1;
}

} // namespace supervisor::test
