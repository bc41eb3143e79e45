#include "supervisor/test/test_supervisor.h"

#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include <gtest/gtest.h>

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

    const auto deadline = std::chrono::steady_clock::now() + kStartTimeout;
    while (std::chrono::steady_clock::now() < deadline)
    {
        if (base::win::ServiceManagerWin::ping())
            return true;
        int status;
        if (::waitpid(pid_, &status, WNOHANG) == pid_)
        {
            ADD_FAILURE() << "the supervisor ended at its start, status " << status;
            pid_ = -1;
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ADD_FAILURE() << "the supervisor did not answer";
    return false;
}

int TestSupervisor::stop()
{
    if (pid_ <= 0)
        return -1;
    ::kill(pid_, SIGTERM);
    const auto deadline = std::chrono::steady_clock::now() + kStopTimeout;
    int status = -1;
    while (std::chrono::steady_clock::now() < deadline)
    {
        if (::waitpid(pid_, &status, WNOHANG) == pid_)
        {
            pid_ = -1;
            return status;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ADD_FAILURE() << "the supervisor did not end";
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, &status, 0);
    pid_ = -1;
    return -1;
}

} // namespace supervisor::test
