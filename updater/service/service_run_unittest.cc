/*
 * Drives the built updater program as a service under a private supervisor, from installation to
 * removal. The fixture reaches it through sub-commands run as child processes, through
 * ServiceManagerWin calls and through PipeClient on its pipe. The service starts and stops in a
 * process of its own, so the tests poll with waitFor where a result may lag behind a request. The
 * log files under the supervisor's root then show which states and errors it went through.
 */
#include "base/test/scoped_environment_variable.h"
#include "base/win/service_manager_win.h"
#include "supervisor/test/test_supervisor.h"
#include "updater/commands/test/updater_test_support.h"
#include "updater/service/named_pipe_server.h"
#include "updater/commands/batch_script.h"
#include "updater/commands/update_updater_service.h"
#include "updater/service/test/pipe_client.h"
#include "updater/util/execute_command.h"

#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>

namespace updater::service {
namespace {

namespace fs = std::filesystem;
using updater::test::UpdaterProcess;
using updater::test::UpdaterResult;
using updater::test::waitFor;

// Spelled out here, so the tests fail if the updater installs itself under a changed name.
constexpr char kName[] = "VelmoraUpdater";

// The updater's service as the service layer runs it: `updater service install`, then started
// by a private supervisor, served to clients, and stopped.
class ServiceRunTest : public ::testing::Test
{
protected:
    ServiceRunTest() { EXPECT_TRUE(supervisor_.start()); }

    UpdaterResult run(const std::vector<std::string>& arguments)
    {
        return UpdaterProcess(arguments, supervisor_.file("")).wait();
    }

    // The service's log lines (its newest log file).
    std::vector<std::string> serviceLog() const
    {
        const std::string folder =
            supervisor_.root() + "/var/lib/Kestrava LLC/Services/Velmora Updater/logs";
        // With the error code, a folder that does not exist yet gives an empty range and so no
        // lines, where the throwing form would end the test.
        std::error_code error;
        std::vector<std::string> files;
        for (const fs::directory_entry& entry : fs::directory_iterator(folder, error))
            files.push_back(entry.path().string());
        // Named by their time of creation.
        std::sort(files.begin(), files.end());
        std::vector<std::string> lines;
        for (const std::string& file : files)
        {
            std::vector<std::string> more = updater::test::logMessages(file);
            lines.insert(lines.end(), more.begin(), more.end());
        }
        return lines;
    }

    // The last character of each status line is the state's number, as in "4" from "Setting the
    // service status to 4". That works because the service states are single digits.
    std::vector<std::string> statusLines() const
    {
        std::vector<std::string> statuses;
        for (const std::string& line : serviceLog())
        {
            if (line.rfind("Setting the service status to ", 0) == 0)
                statuses.push_back(line.substr(line.size() - 1));
        }
        return statuses;
    }

    base::win::ServiceStatus status() const
    {
        base::win::ServiceStatus result;
        base::win::ServiceManagerWin::queryServiceStatus(kName, &result);
        return result;
    }

    bool greets() const
    {
        // PipeClient connects in its constructor, so each try builds a new one; the client that
        // got through is kept to read the greeting, a frame of code 12.
        std::unique_ptr<test::PipeClient> client;
        if (!waitFor([&] {
                client = std::make_unique<test::PipeClient>(updaterPipePath());
                return client->connected();
            }))
            return false;
        std::optional<test::PipeClient::Frame> greeting = client->receive();
        return greeting && greeting->code == 12;
    }

    supervisor::test::TestSupervisor supervisor_;
};

// The updater as a file of |folder|: a link to the built program where the file system allows.
void placeUpdater(const std::string& folder)
{
    fs::create_directories(folder);
    std::error_code error;
    // A hard link fails across file systems, and then the copy takes over, which throws if it
    // fails too. A linked file shares its contents with the built program, so writing into it in
    // place would change both.
    fs::create_hard_link(ORVINTA_UPDATER_PATH, folder + "/updater", error);
    if (error)
        fs::copy_file(ORVINTA_UPDATER_PATH, folder + "/updater");
}

TEST_F(ServiceRunTest, InstallRunServeStop)
{
    const UpdaterResult installed = run({"service", "install"});
    EXPECT_EQ(installed.status, 0) << installed.err;
    base::win::ServiceConfig config;
    ASSERT_TRUE(base::win::ServiceManagerWin::queryServiceConfig(kName, &config));
    const std::string folder = fs::path(ORVINTA_UPDATER_PATH).parent_path().string();
    EXPECT_EQ(config.command, (std::vector<std::string>{folder + "/updater", "service", "run"}));
    EXPECT_EQ(config.start_type, base::win::kServiceAutoStart);

    // A successful start does not mean that the pipe is open yet, so the connection is tried until
    // it works. The client stays connected for the check after the stop.
    ASSERT_TRUE(base::win::ServiceManagerWin::startService(kName, {}));
    std::unique_ptr<test::PipeClient> client;
    ASSERT_TRUE(waitFor([&] {
        client = std::make_unique<test::PipeClient>(updaterPipePath());
        return client->connected();
    }));
    std::optional<test::PipeClient::Frame> greeting = client->receive();
    ASSERT_TRUE(greeting);
    EXPECT_EQ(greeting->code, 12);
    EXPECT_TRUE(waitFor([&] { return status().current_state == base::win::kServiceRunning; }));

    // Someone outside root and the product's group is turned away by the socket's mode.
    const passwd* nobody = getpwnam("nobody");
    ASSERT_NE(nobody, nullptr);
    // The way to the socket is open to everyone, so only the socket's own mode keeps it out.
    for (fs::path folder = fs::path(updaterPipePath()).parent_path();
         folder.string().size() > 1 &&
         folder != fs::path(supervisor_.root()).parent_path().parent_path();
         folder = folder.parent_path())
    {
        // Search permission alone is added, from the socket's folder upwards. For a root of
        // /tmp/a/b the walk ends at /tmp, which stays as it is.
        fs::permissions(folder, fs::perms::others_exec, fs::perm_options::add);
    }
    // The child's exit code tells the outcome: 0 turned away, 1 connected, 2 the user could not be
    // changed, 3 the socket's folder was out of reach. It leaves by _exit, so the fixture's
    // destructors do not run in the child as well.
    const pid_t child = fork();
    if (child == 0)
    {
        // The group goes first, as a process that has given up root can no longer change it.
        if (setgid(nobody->pw_gid) != 0 || setuid(nobody->pw_uid) != 0)
            _exit(2);
        if (access(fs::path(updaterPipePath()).parent_path().c_str(), X_OK) != 0)
            _exit(3);
        test::PipeClient stranger(updaterPipePath());
        _exit(stranger.connected() ? 1 : 0);
    }
    int wait_status = 0;
    ASSERT_EQ(waitpid(child, &wait_status, 0), child);
    ASSERT_TRUE(WIFEXITED(wait_status));
    EXPECT_EQ(WEXITSTATUS(wait_status), 0);

    base::win::ServiceStatus stopped;
    ASSERT_TRUE(base::win::ServiceManagerWin::controlService(kName, base::win::kServiceControlStop,
                                                             0, 0, &stopped));
    // The service reports STOPPED while its process is still running, so the process id has to
    // become 0 as well.
    EXPECT_TRUE(waitFor([&] {
        const base::win::ServiceStatus now = status();
        return now.current_state == base::win::kServiceStopped && now.process_id == 0;
    }));
    EXPECT_TRUE(client->waitForEnd());

    // START_PENDING, RUNNING (for the pipe and again for the client), then the stop.
    std::vector<std::string> statuses = statusLines();
    // The number of RUNNING reports may vary, so the two ends are checked apart: 2 4 4 3 1 passes.
    // Four entries keep the first two and the last two from overlapping.
    ASSERT_GE(statuses.size(), 4u);
    EXPECT_EQ(statuses.front(), "2");
    EXPECT_EQ(statuses[1], "4");
    EXPECT_EQ(std::vector<std::string>(statuses.end() - 2, statuses.end()),
              (std::vector<std::string>{"3", "1"}));

    const UpdaterResult removed = run({"service", "uninstall"});
    EXPECT_EQ(removed.status, 0);
    EXPECT_FALSE(base::win::ServiceManagerWin::queryServiceConfig(kName, &config));
}

TEST_F(ServiceRunTest, RunFromAConsoleFails)
{
    // Started by hand, the program still prints its first line, then fails to connect to the
    // service layer and exits with 1.
    const UpdaterResult result = run({"service", "run"});
    EXPECT_EQ(result.status, 1);
    // CR LF, as every line of the updater's sub-commands ends.
    EXPECT_EQ(result.out, "Starting service...\r\n");
    EXPECT_NE(result.err.find("StartServiceCtrlDispatcher failed: 1063"), std::string::npos)
        << result.err;
}

// The self-update, run from outside the service as the service runs it: first from a project
// that lacks the new updater (the script's copy fails four times), then from a good one. The
// updater's service runs afterwards either way.
TEST_F(ServiceRunTest, SelfUpdateLeavesAWorkingUpdater)
{
    const std::string service_folder =
        supervisor_.root() + "/opt/Kestrava LLC/Services/Velmora Updater Service";
    placeUpdater(service_folder);
    // Installing with the copy in the service folder registers that copy's path, so the
    // self-update works on it and not on the build's own program.
    ASSERT_EQ(util::executeCommand(service_folder + "/updater", true, {"service", "install"}),
              "Command executed with exit code: 0");
    ASSERT_TRUE(base::win::ServiceManagerWin::startService(kName, {}));
    ASSERT_TRUE(greets());

    commands::setInterpreterProgram(ORVINTA_UPDATER_PATH);
    base::test::ScopedEnvironmentVariable second("ORVINTA_BATCH_SECOND_MS", "1");
    const std::string app = supervisor_.file("app");
    const std::string local = supervisor_.file("local");
    const std::string project = supervisor_.file("project");
    fs::create_directories(app);
    fs::create_directories(local);
    fs::create_directories(project);
    auto selfUpdate = [&] {
        commands::UpdateUpdaterService command;
        command.parseArguments({"-a", updater::test::base64(app), "-p",
                                updater::test::base64(project), "-l",
                                updater::test::base64(local)});
        command.run();
    };

    // The project folder is still empty here. The old updater has to be in place afterwards, with
    // nothing left at the .previous path, and the service has to answer again.
    selfUpdate();
    EXPECT_TRUE(fs::exists(service_folder + "/updater"));
    EXPECT_FALSE(fs::exists(service_folder + ".previous"));
    EXPECT_TRUE(greets());
    const std::vector<std::string> log = serviceLog();
    EXPECT_NE(std::find(log.begin(), log.end(),
                        "ERROR | The new updater does not work; the previous one is put back"),
              log.end());

    // From here on there is a new updater to copy. The registration must still name the program in
    // the service folder.
    placeUpdater(project);
    selfUpdate();
    EXPECT_TRUE(fs::exists(service_folder + "/updater"));
    EXPECT_FALSE(fs::exists(service_folder + ".previous"));
    base::win::ServiceConfig config;
    ASSERT_TRUE(base::win::ServiceManagerWin::queryServiceConfig(kName, &config));
    EXPECT_EQ(config.command.front(), service_folder + "/updater");
    EXPECT_TRUE(greets());
    commands::setInterpreterProgram(std::string());
}

} // namespace
} // namespace updater::service
