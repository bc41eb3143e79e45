/*
 * Starts the updater as a process and checks what its caller sees: exit status, help and usage
 * texts, decoded paths and the restart of the application. The restart tests put a test program
 * where the launcher belongs; it reports its pid through a file and stays alive until killed, so
 * its arguments can be read from /proc. What a restart test spawns, it has to kill itself.
 */
#include "updater/commands/test/updater_test_support.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <sstream>

namespace updater::test {
namespace {

constexpr char kTestProgram[] = ORVINTA_NATIVE_TEST_PROGRAM;

// Linux keeps the arguments in /proc as texts each ended by a NUL, so splitting at NUL restores
// them exactly, blanks included; the final NUL adds no empty entry.
std::vector<std::string> procArguments(pid_t pid)
{
    std::vector<std::string> entries;
    std::istringstream stream(readFile("/proc/" + std::to_string(pid) + "/cmdline"));
    std::string entry;
    while (std::getline(stream, entry, '\0'))
        entries.push_back(entry);
    return entries;
}

// A stand-in for the running desktop application.
pid_t spawnSleeper()
{
    // argv takes pointers to non-const char, so the texts are copied into arrays.
    char name[] = "sleep";
    char time[] = "1000";
    char* argv[] = {name, time, nullptr};
    pid_t pid = 0;
    return posix_spawnp(&pid, "sleep", nullptr, nullptr, argv, environ) == 0 ? pid : -1;
}

class CommandLineTest : public UpdaterTest
{
protected:
    // The stub launcher writes its pid to |pid_file| (its first argument) and waits.
    void installLauncher()
    {
        const std::string launcher = app_dir_ + "/app/bin/velmora";
        std::filesystem::create_directories(app_dir_ + "/app/bin");
        std::filesystem::copy_file(kTestProgram, launcher);
    }

    pid_t launchedPid(const std::string& pid_file)
    {
        // Stays 0 while the file is missing or still empty, which also makes the read fail and the
        // wait go on; 0 is what the caller gets if no pid turns up.
        pid_t pid = 0;
        waitFor([&] {
            std::istringstream content(readFile(pid_file));
            return static_cast<bool>(content >> pid);
        });
        return pid;
    }
};

TEST_F(CommandLineTest, UsageAndStatuses)
{
    const std::string app = base64(app_dir_);
    const std::string update = base64(update_dir_);
    struct Case
    {
        std::vector<std::string> arguments;
        int status;
        // An empty text is found at position 0 of any output, so it checks nothing.
        std::string out; // found in standard output
        std::string err; // found in standard error
    } cases[] = {
        {{}, 1, "Orvinta updater", ""},
        {{"service"}, 1, "Run the service", ""},
        {{"check-update", "--help"}, 0, "Check update", ""},
        {{"check-update", "-a", app, "-i", update, "-u", url_, "-c", "true", "--bogus"}, 1, "", "--bogus"},
        {{"nonsense"}, 1, "", "nonsense"},
        {{"check-update", "-a", app, "-i", update, "-c", "true"}, 1, "", "--updateUrl"},
        {{"check-update", "-a", app, "-i", update, "-u", url_, "-c", "true", "-t", "x"}, 1, "", "-t"},
        {{"check-update", "-a", "not base64!", "-i", update, "-u", url_, "-c", "true"}, 1, "", "--appDir"},
        {{"check-update", "-a", app, "-i", update, "-u", url_, "-c"}, 1, "", "sslCertCheck"},
        // In install-update "-h" takes a value; only "--help" helps.
        {{"install-update", "--help"}, 0, "Install downloaded update", ""},
        {{"install-update", "-h", update}, 1, "", "--appPid"},
        {{"restart-app", "-a", app, "-p", "0", "-x"}, 1, "", "-x"},
        {{"restart-app", "-a", app, "-p", "0", "--", "-x"}, 1, "", "args"},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(::testing::PrintToString(c.arguments));
        const UpdaterResult result = run(c.arguments);
        EXPECT_EQ(result.status, c.status) << result.out << result.err;
        EXPECT_NE(result.out.find(c.out), std::string::npos) << result.out;
        EXPECT_NE(result.err.find(c.err), std::string::npos) << result.err;
        // A usage error must leave standard output empty; the rows with status 1 that expect help
        // there have no |err| text.
        if (c.status == 1 && !c.err.empty())
        {
            EXPECT_EQ(result.out, "");
        }
    }
}

TEST_F(CommandLineTest, RootHelpListsTheCommandsInOrder)
{
    const UpdaterResult result = run({});
    EXPECT_EQ(result.status, 1);
    size_t position = 0;
    for (const char* name : {"service", "clear-update", "check-update", "download-update",
                             "prepare-install-update", "install-update", "restart-app"})
    {
        // The line break and the two blanks keep "install-update" from matching inside
        // "prepare-install-update"; the closing blank ends the name.
        const size_t found = result.out.find(std::string("\n  ") + name + " ");
        ASSERT_NE(found, std::string::npos) << name << "\n" << result.out;
        EXPECT_GT(found, position) << name;
        position = found;
    }
}

TEST_F(CommandLineTest, Base64PathsKeepTheirLetters)
{
    // Letters outside ASCII must survive the Base64 round trip: run.bat turning up in this very
    // folder shows that the path was decoded exactly.
    const std::string folder = scratch_.file("Пользователь/Приложение");
    std::filesystem::create_directories(folder);
    const UpdaterResult result = run({"prepare-install-update", "-a", base64(folder), "-i",
                                      base64(update_dir_)});
    EXPECT_EQ(result.status, 0) << result.err;
    EXPECT_TRUE(std::filesystem::exists(folder + "/run.bat"));
}

TEST_F(CommandLineTest, RestartAppWaitsForTheApplicationThenStartsTheLauncher)
{
    installLauncher();
    const pid_t app = spawnSleeper();
    // A failed spawn gives -1, and kill(-1, ...) would signal every process the user may reach.
    ASSERT_GT(app, 0);
    const std::string pid_file = scratch_.file("launched.pid");
    // Runs beside the test, since the application has to be ended while the updater is waiting.
    UpdaterProcess updater({"restart-app", "-a", base64(app_dir_), "-p", std::to_string(app), "--",
                            base64(pid_file), base64("-Dkept=1")},
                           scratch_.path());
    // The updater waits while the application runs.
    EXPECT_TRUE(updater.waitForOutput("RESTART | INFO | Waiting..."));
    EXPECT_FALSE(std::filesystem::exists(pid_file));
    kill(app, SIGKILL);
    // Without this the killed child stays a zombie whose pid still exists, so the updater could go
    // on waiting for it.
    waitpid(app, nullptr, 0);

    const UpdaterResult result = updater.wait();
    EXPECT_EQ(result.status, 0) << result.err;
    const std::vector<std::string> lines = result.lines();
    ASSERT_GE(lines.size(), 3u) << result.out;
    EXPECT_EQ(lines.front(), "RESTART | WAITING | Waiting app closes...");
    EXPECT_EQ(lines[1], "RESTART | INFO | Waiting...");
    EXPECT_EQ(lines.back(), "RESTART | RESTART | Starting app...");

    const pid_t launched = launchedPid(pid_file);
    ASSERT_GT(launched, 0);
    // The decoded arguments follow the launcher's path in order, and "-Dkept=1" is passed on
    // although it begins with a dash.
    EXPECT_EQ(procArguments(launched),
              (std::vector<std::string>{app_dir_ + "/app/bin/velmora", pid_file, "-Dkept=1"}));
    kill(launched, SIGKILL);
}

TEST_F(CommandLineTest, RestartAppWithoutPidStartsAtOnceAndSilentPrintsNothing)
{
    installLauncher();
    for (const bool silent : {false, true})
    {
        SCOPED_TRACE(silent);
        // A file of its own for each pass, so the second cannot read the first one's pid.
        const std::string pid_file = scratch_.file(silent ? "silent.pid" : "loud.pid");
        std::vector<std::string> arguments = {"restart-app", "-a", base64(app_dir_), "-p", "0"};
        if (silent)
            arguments.push_back("--silent");
        arguments.insert(arguments.end(), {"--", base64(pid_file)});
        // No waiting lines: the launcher starts at once.
        const UpdaterResult result = run(arguments);
        EXPECT_EQ(result.status, 0) << result.err;
        EXPECT_EQ(result.out, silent ? "" : "RESTART | RESTART | Starting app...\r\n");
        const pid_t launched = launchedPid(pid_file);
        EXPECT_GT(launched, 0);
        // A pid of 0 would make kill() signal the test's own process group.
        if (launched > 0)
            kill(launched, SIGKILL);
    }
}

} // namespace
} // namespace updater::test
