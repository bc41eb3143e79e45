/*
 * Runs ContextPlatform and localProgramName() against real processes instead of mocks. A test
 * starts a test program, directly or through runProcess(), learns its pid from a file the program
 * writes, and then reads /proc to see which arguments, folder, environment, user and descriptors
 * it really got. Starting and killing do not wait for their effect, so the checks on them poll
 * with a time limit. The fixture's scratch folder holds the pid files and program copies, and
 * ORVINTA_ROOT points at it in the tests that write a login session table.
 */
#include "native/context_platform.h"

#include "base/test/scoped_environment_variable.h"
#include "base/test/scratch_dir.h"
#include "base/test/wait_until.h"
#include "base/win/login_session_win.h"
#include "native/path.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <iterator>
#include <random>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

extern char** environ;

namespace native {
namespace {

// The macro must expand to a string literal. The parent folder of this path is compared, as text,
// with the kernel's cwd link, which is absolute and has its links resolved.
constexpr char kTestProgram[] = ORVINTA_NATIVE_TEST_PROGRAM;
constexpr std::chrono::seconds kWaitTimeout{20};

::testing::AssertionResult waitFor(const std::function<bool()>& condition)
{
    return base::test::waitUntil(condition, kWaitTimeout);
}

// A file that is missing or unreadable gives an empty string, so a caller polling for some text
// simply does not find it yet. Reading to the end matters for /proc, whose files report a size of
// 0.
std::string readFile(const std::string& path)
{
    std::ifstream file(path, std::ios::binary);
    std::stringstream content;
    content << file.rdbuf();
    return content.str();
}

// The pid the test program wrote to |pid_file|, once it has.
pid_t waitForPidFile(const std::string& pid_file)
{
    pid_t pid = 0;
    // The result of the wait is dropped because |pid| carries it: it is still 0 after a timeout,
    // and callers assert on that. The file is opened anew on each try, since a stream that has
    // failed once stays failed.
    waitFor([&] {
        std::ifstream file(pid_file);
        return static_cast<bool>(file >> pid);
    });
    return pid;
}

// The zero-separated entries of a /proc file (cmdline, environ).
std::vector<std::string> procEntries(pid_t pid, const std::string& name)
{
    const std::string content = readFile("/proc/" + std::to_string(pid) + "/" + name);
    std::vector<std::string> entries;
    std::string entry;
    std::istringstream stream(content);
    // Each entry ends with a zero, so "a\0b c\0" gives "a" and "b c": spaces stay inside an entry
    // and the last zero adds no empty one.
    while (std::getline(stream, entry, '\0'))
        entries.push_back(entry);
    return entries;
}

// The process must still exist, as the iterator throws when its /proc folder is gone. The result
// is sorted because the folder has no promised order and callers compare whole lists.
std::vector<int> openDescriptors(pid_t pid)
{
    std::vector<int> fds;
    for (const auto& entry :
         std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd"))
        fds.push_back(std::stoi(entry.path().filename()));
    std::sort(fds.begin(), fds.end());
    return fds;
}

// Starts argv[0], which must be a path because posix_spawn() does not search PATH, and returns its
// pid or -1. Unlike a program started by runProcess(), the child stays the test's own to reap.
// |args| only borrows the strings of |argv|, which outlive the call.
pid_t spawn(const std::vector<std::string>& argv)
{
    std::vector<char*> args;
    for (const std::string& arg : argv)
        args.push_back(const_cast<char*>(arg.c_str()));
    args.push_back(nullptr);
    pid_t pid = 0;
    return posix_spawn(&pid, args[0], nullptr, nullptr, args.data(), environ) == 0 ? pid : -1;
}

// Only for a child of the test with a positive pid: kill() takes -1 as every process it may
// signal, and waitpid() works on children only. SIGKILL cannot be caught, so the wait ends.
void killAndReap(pid_t pid)
{
    kill(pid, SIGKILL);
    int status = 0;
    waitpid(pid, &status, 0);
}

class ContextPlatformTest : public ::testing::Test
{
protected:
    base::test::ScratchDir scratch_;
};

TEST_F(ContextPlatformTest, StartsWithArgumentsAsGivenInTheProgramsFolder)
{
    // A descriptor without close-on-exec must still not reach the program.
    const int stray = open("/dev/null", O_RDONLY);
    ASSERT_GE(stray, 0);
    base::test::ScopedEnvironmentVariable mark("ORVINTA_RUN_PROCESS_MARK", "inherited");

    const std::string pid_file = scratch_.file("pid");
    ContextPlatform::runProcess(std::nullopt, kTestProgram, true, {pid_file, "/a", "b c"});
    // Closed only now because the descriptor has to be open at the moment the program starts for
    // the check of its descriptors to mean anything.
    close(stray);

    const pid_t pid = waitForPidFile(pid_file);
    ASSERT_GT(pid, 0);
    EXPECT_TRUE(ContextPlatform::isProcessAlive(pid));
    EXPECT_EQ(procEntries(pid, "cmdline"),
              (std::vector<std::string>{kTestProgram, pid_file, "/a", "b c"}));
    EXPECT_EQ(std::filesystem::read_symlink("/proc/" + std::to_string(pid) + "/cwd").string(),
              Path(kTestProgram).parent());
    // The exact list is compared, so an inherited |stray| would show up as an additional number.
    EXPECT_EQ(openDescriptors(pid), (std::vector<int>{0, 1, 2}));
    const std::vector<std::string> environment = procEntries(pid, "environ");
    EXPECT_NE(
        std::find(environment.begin(), environment.end(), "ORVINTA_RUN_PROCESS_MARK=inherited"),
        environment.end());

    // The caller never waits for it, yet the ended program does not linger as a zombie.
    kill(pid, SIGKILL);
    EXPECT_TRUE(waitFor([&] { return !ContextPlatform::isProcessAlive(pid); }));
    // isProcessAlive() is already false for a zombie, so the check above cannot prove the reaping.
    // The /proc entry goes away only once the process has been reaped.
    EXPECT_TRUE(waitFor([&] { return !std::filesystem::exists("/proc/" + std::to_string(pid)); }));
}

TEST_F(ContextPlatformTest, UserSessionWithoutAUserStartsNothing)
{
    // An empty session table: nobody is logged on.
    base::test::ScopedEnvironmentVariable root("ORVINTA_ROOT", scratch_.path());
    ASSERT_TRUE(base::win::writeSessionTable({}));
    std::vector<std::string> lines;
    const std::string pid_file = scratch_.file("pid");
    ContextPlatform::runProcess(std::nullopt, kTestProgram, false, {pid_file},
                                [&](const std::string& line) { lines.push_back(line); });
    // 4294967295 is 0xFFFFFFFF, the value Windows uses for no session at the console. The whole
    // list is compared, so a step reported after the failed query would fail the test as well.
    EXPECT_EQ(lines, (std::vector<std::string>{
                         "Creating process as user...",
                         "Active console session ID: 4294967295",
                         "Loaded WtsApi32.dll",
                         "Found WTSQueryUserToken function",
                         "Failed! Error code: 2",
                         "WTSQueryUserToken failed! Last error: 2",
                     }));
    EXPECT_FALSE(std::filesystem::exists(pid_file));
}

TEST_F(ContextPlatformTest, StartsAsTheUserOfALoginSession)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "only root starts programs as another user";

    // The user nobody is logged on at the console, on display :42.
    base::test::ScopedEnvironmentVariable root("ORVINTA_ROOT", scratch_.path());
    base::win::LoginSession session;
    session.id = 3;
    session.connect_state = base::win::WTSActive;
    // The uid of nobody. The ids in /proc and the USER and LOGNAME entries expected below all
    // follow from it.
    session.uid = 65534;
    session.session_name = "seat0";
    session.display = ":42";
    session.xauthority = "/run/orvinta-test/xauthority";
    ASSERT_TRUE(base::win::writeSessionTable({session}));

    // nobody must reach the program and write its pid file.
    ASSERT_EQ(chmod(scratch_.path().c_str(), 0755), 0);
    const std::string bin = scratch_.file("bin");
    const std::string run = scratch_.file("run");
    std::filesystem::create_directories(bin);
    std::filesystem::create_directories(run);
    // The mode has to be set separately because the umask cuts down what create_directories() asks
    // for.
    ASSERT_EQ(chmod(run.c_str(), 0777), 0);
    const std::string program = bin + "/native_test_program";
    // copy_file() takes over the permissions too, so the copy can be executed. The copy lies in a
    // folder that nobody can enter, which need not hold for the original.
    std::filesystem::copy_file(kTestProgram, program);

    base::test::ScopedEnvironmentVariable mark("ORVINTA_RUN_PROCESS_MARK", "not for the user");
    const int stray = open("/dev/null", O_RDONLY);
    std::vector<std::string> lines;
    const std::string pid_file = run + "/pid";
    ContextPlatform::runProcess(std::nullopt, program, false, {pid_file, "b c"},
                                [&](const std::string& line) { lines.push_back(line); });
    close(stray);

    const pid_t pid = waitForPidFile(pid_file);
    ASSERT_GT(pid, 0) << ::testing::PrintToString(lines);
    // These are regular expressions, since the handle values differ from run to run. The list is
    // built after the start because the reported PID must equal the one the program itself wrote.
    const std::vector<std::string> expected = {
        "Creating process as user...",
        "Active console session ID: 3",
        "Loaded WtsApi32.dll",
        "Found WTSQueryUserToken function",
        "Success! Token handle: 0x[0-9a-f]+",
        "Token duplicated successfully: 0x[0-9a-f]+",
        "Loaded userenv.dll",
        "Found CreateEnvironmentBlock function",
        "CreateEnvironmentBlock success! Environment block: 0x[0-9a-f]+",
        "Process created successfully with PID: " + std::to_string(pid),
        "Environment block destroyed successfully",
    };
    // Must come before the loop, which indexes |expected| by the lines received; a missing last
    // line would otherwise go unnoticed.
    ASSERT_EQ(lines.size(), expected.size()) << ::testing::PrintToString(lines);
    for (size_t i = 0; i < lines.size(); ++i)
        EXPECT_TRUE(std::regex_match(lines[i], std::regex(expected[i]))) << lines[i];

    const std::string status = readFile("/proc/" + std::to_string(pid) + "/status");
    // The four numbers are the real, effective, saved and file system ids. All of them must have
    // changed, or the program could switch back to root.
    EXPECT_NE(status.find("\nUid:\t65534\t65534\t65534\t65534\n"), std::string::npos) << status;
    EXPECT_NE(status.find("\nGid:\t65534\t65534\t65534\t65534\n"), std::string::npos) << status;
    EXPECT_EQ(procEntries(pid, "cmdline"), (std::vector<std::string>{program, pid_file, "b c"}));
    // High priority, in a process session of its own.
    const std::string stat = readFile("/proc/" + std::to_string(pid) + "/stat");
    // The program name stands in parentheses and may itself contain spaces or parentheses, so
    // counting starts after the last one. The first value is then field 3 of the file, and
    // values[i] is field i + 3: the session is field 6, values[3], and the nice value field 19,
    // values[16].
    std::istringstream fields(stat.substr(stat.rfind(')') + 2));
    std::vector<std::string> values{std::istream_iterator<std::string>(fields), {}};
    ASSERT_GT(values.size(), 16u);
    // A session id equal to the pid means that the program leads a session of its own.
    EXPECT_EQ(values[3], std::to_string(pid)); // session
    EXPECT_EQ(values[16], "-10");              // nice
    EXPECT_EQ(std::filesystem::read_symlink("/proc/" + std::to_string(pid) + "/cwd").string(), bin);
    // A fresh environment of the user's own, with the session's display.
    std::vector<std::string> environment = procEntries(pid, "environ");
    std::sort(environment.begin(), environment.end());
    // Comparing the full list also proves that nothing of the caller's environment came along,
    // neither the mark nor ORVINTA_ROOT. HOME and SHELL expect a nobody account with exactly these
    // values on the machine.
    EXPECT_EQ(environment, (std::vector<std::string>{
                               "DISPLAY=:42",
                               "HOME=/nonexistent",
                               "LOGNAME=nobody",
                               "PATH=/usr/local/bin:/usr/bin:/bin",
                               "SHELL=/usr/sbin/nologin",
                               "USER=nobody",
                               "XAUTHORITY=/run/orvinta-test/xauthority",
                           }));
    EXPECT_EQ(openDescriptors(pid), (std::vector<int>{0, 1, 2}));
    EXPECT_EQ(std::filesystem::read_symlink("/proc/" + std::to_string(pid) + "/fd/1").string(),
              "/dev/null");

    kill(pid, SIGKILL);
    EXPECT_TRUE(waitFor([&] { return !ContextPlatform::isProcessAlive(pid); }));
}

TEST_F(ContextPlatformTest, IsProcessAlive)
{
    EXPECT_TRUE(ContextPlatform::isProcessAlive(getpid()));
    // 0 and -1 are no process ids, but kill() accepts them as process groups, so a bare probe with
    // signal 0 could succeed for them.
    EXPECT_FALSE(ContextPlatform::isProcessAlive(0));
    EXPECT_FALSE(ContextPlatform::isProcessAlive(-1));
    EXPECT_FALSE(ContextPlatform::isProcessAlive(0x7FFFFFFF));

    // A thread id is no process id; the thread is alive while it is looked at.
    std::promise<pid_t> live_id;
    std::promise<void> looked_at;
    std::thread waiting([&] {
        live_id.set_value(static_cast<pid_t>(syscall(SYS_gettid)));
        looked_at.get_future().wait();
    });
    // The kernel answers for a thread id much as for a process: /proc/<tid> can be opened and
    // kill() finds it. Mere existence is therefore not enough for a true answer.
    EXPECT_FALSE(ContextPlatform::isProcessAlive(live_id.get_future().get()));
    // Has to precede join(), which would otherwise wait forever for a thread that waits for this
    // promise.
    looked_at.set_value();
    waiting.join();

    // An ended process that nobody has reaped yet is not alive.
    const pid_t child = spawn({"/bin/true"});
    ASSERT_GT(child, 0);
    // The state follows the name in parentheses, so ") Z" marks a zombie. The child stays one
    // until the waitpid() below, which keeps the next check free of a race.
    EXPECT_TRUE(waitFor([&] {
        return readFile("/proc/" + std::to_string(child) + "/stat").find(") Z") !=
               std::string::npos;
    }));
    EXPECT_FALSE(ContextPlatform::isProcessAlive(child));
    int status = 0;
    waitpid(child, &status, 0);
    EXPECT_FALSE(ContextPlatform::isProcessAlive(child));
}

TEST_F(ContextPlatformTest, KillsOnlyTheInstallationsProgramsWithTheirDescendants)
{
    // Names of our own, so that nothing else on the machine can match. Only programs whose file
    // lies below the installation folder count: the same name elsewhere (another installation,
    // another user's copy, a folder whose name merely begins like the installation's) stays.
    const std::string name = "orvkill" + std::to_string(std::random_device()() % 1000000);
    const std::string installation = scratch_.file("install");
    std::filesystem::create_directories(installation + "/bin");
    std::filesystem::create_directories(scratch_.file("elsewhere"));
    std::filesystem::create_directories(scratch_.file("install-other"));
    const std::string target = installation + "/bin/" + name;
    // This name and the next one contain the target's name and lie in the right folder. They must
    // neither be ended nor be reported, because only the exact name counts.
    const std::string longer = installation + "/bin/" + name + "x";
    const std::string prefixed = installation + "/bin/x" + name;
    const std::string outside = scratch_.file("elsewhere/" + name);
    const std::string sibling = scratch_.file("install-other/" + name);
    for (const std::string& copy : {target, longer, prefixed, outside, sibling})
        std::filesystem::copy_file(kTestProgram, copy);

    const pid_t head = spawn({target, "--with-child", scratch_.file("head.pid")});
    // Filled in the order longer, prefixed, outside, sibling; the checks below rely on kept[2]
    // being the copy in "elsewhere" and kept[3] the one in "install-other".
    std::vector<pid_t> kept;
    int index = 0;
    for (const std::string& copy : {longer, prefixed, outside, sibling})
    {
        const std::string pid_file = scratch_.file("kept" + std::to_string(index++) + ".pid");
        kept.push_back(spawn({copy, pid_file}));
        ASSERT_EQ(waitForPidFile(pid_file), kept.back());
    }
    ASSERT_EQ(waitForPidFile(scratch_.file("head.pid")), head);

    const std::string children =
        readFile("/proc/" + std::to_string(head) + "/task/" + std::to_string(head) + "/children");
    // The file lists pids separated by spaces and atoi() takes the first. An empty list gives 0,
    // which the next line catches. It is read once, so the child must exist by the time head.pid
    // is written.
    const pid_t child = static_cast<pid_t>(std::atoi(children.c_str()));
    ASSERT_GT(child, 0);
    ASSERT_TRUE(ContextPlatform::isProcessAlive(child));

    // The folder as given, not as the kernel names it: a trailing separator and a link.
    const std::string link = scratch_.file("link");
    std::filesystem::create_directory_symlink(installation, link);
    std::vector<ContextPlatform::ProcessElsewhere> elsewhere;
    // The count of 2 is |head| plus its child.
    EXPECT_EQ(ContextPlatform::killInstalledProcesses(name + ".exe", link + "/", &elsewhere), 2);
    // |head| is a child of the test and not reaped until further down, so this becomes true while
    // it is still a zombie.
    EXPECT_TRUE(waitFor([&] { return !ContextPlatform::isProcessAlive(head); }));
    EXPECT_TRUE(waitFor([&] { return !ContextPlatform::isProcessAlive(child); }));
    for (pid_t pid : kept)
        EXPECT_TRUE(ContextPlatform::isProcessAlive(pid)) << pid;
    // Each process of the name outside the folder is reported once.
    ASSERT_EQ(elsewhere.size(), 2u);
    // The order of the reports is not part of the contract. Sorted by path, "elsewhere/" comes
    // before "install-other/".
    std::sort(elsewhere.begin(), elsewhere.end(),
              [](const auto& a, const auto& b) { return a.program < b.program; });
    EXPECT_EQ(elsewhere[0].pid, kept[2]);
    // The reported path comes from the kernel with links resolved, so the expected one is resolved
    // too in case the scratch folder is reached through a link.
    EXPECT_EQ(elsewhere[0].program, std::filesystem::canonical(outside).string());
    EXPECT_EQ(elsewhere[1].pid, kept[3]);
    EXPECT_EQ(elsewhere[1].program, std::filesystem::canonical(sibling).string());

    int status = 0;
    waitpid(head, &status, 0);
    // Shows that the process was ended by the signal and did not exit by itself.
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);

    // No folder matches nothing at all.
    EXPECT_EQ(ContextPlatform::killInstalledProcesses(name, ""), 0);
    for (pid_t pid : kept)
    {
        EXPECT_TRUE(ContextPlatform::isProcessAlive(pid)) << pid;
        killAndReap(pid);
    }
    EXPECT_EQ(ContextPlatform::killInstalledProcesses(name, installation), 0);
}

TEST(LocalProgramNameTest, DropsTheWindowsSuffix)
{
    EXPECT_EQ(localProgramName("Skevi.exe"), "Skevi");
    EXPECT_EQ(localProgramName("velmora.EXE"), "velmora");
    EXPECT_EQ(localProgramName("velmora"), "velmora");
    // A name that is nothing but the suffix is kept, as dropping it would leave an empty name.
    EXPECT_EQ(localProgramName(".exe"), ".exe");
    EXPECT_EQ(localProgramName("run.bat"), "run.bat");
}

} // namespace
} // namespace native
