#ifndef SUPERVISOR_TEST_TEST_SUPERVISOR_H
#define SUPERVISOR_TEST_TEST_SUPERVISOR_H

#include <sys/types.h>

#include <memory>
#include <string>

#include "base/test/scoped_environment_variable.h"
#include "base/test/scratch_dir.h"

namespace supervisor::test {

// A supervisor of the test's own: it runs on a scratch ORVINTA_ROOT (so its state folder and
// socket are its own), and the test process's ORVINTA_ROOT points there while the object lives,
// so that the service manager's calls reach it. Services it starts inherit its environment, with
// TMPDIR in the scratch folder. Create it before other threads read the environment.
class TestSupervisor
{
public:
    TestSupervisor();
    // Ends the supervisor (which shuts its services down) and waits for it.
    ~TestSupervisor();

    // Starts the supervisor and waits until it answers; false (with a test failure) otherwise.
    bool start();
    // SIGTERM and wait; answers the wait status, or -1.
    int stop();

    pid_t pid() const { return pid_; }
    const std::string& root() const { return root_; }
    // The folder that holds the services' and the supervisor's log files.
    std::string logFolder() const { return temp_ + "/Orvinta"; }
    std::string file(const std::string& name) const { return scratch_.file(name); }

    static std::string supervisorPath();
    static std::string testServicePath();

private:
    base::test::ScratchDir scratch_;
    std::string root_;
    std::string temp_;
    std::unique_ptr<base::test::ScopedEnvironmentVariable> root_variable_;
    std::unique_ptr<base::test::ScopedEnvironmentVariable> temp_variable_;
    pid_t pid_ = -1;
};

} // namespace supervisor::test

#endif // SUPERVISOR_TEST_TEST_SUPERVISOR_H
