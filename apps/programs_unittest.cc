// Every program run for real as a person at a terminal runs it: --help, a switch it does not
// take, and the failures of its job, each with its exit code and its one line on standard error;
// and Ctrl-C on the demo.

#include "base/ipc/test/ipc_test_util.h"
#include "base/test/private_dbus.h"
#include "base/test/run_program.h"
#include "base/test/scoped_environment_variable.h"
#include "base/test/scratch_dir.h"
#include "base/test/test_process.h"
#include "base/test/wait_until.h"
#include "supervisor/test/test_supervisor.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace apps {
namespace {

namespace fs = std::filesystem;

constexpr std::chrono::milliseconds kProgramTimeout{60000};

using base::test::readWholeFile;

std::string besideGrunvel(const std::string& name)
{
    return (fs::path(ORVINTA_GRUNVEL_PATH).parent_path() / name).string();
}

struct Outcome
{
    int exit_code = -1;
    std::string output;
    std::string errors;
    // Standard error as written, log records included.
    std::string all_errors;
};

// Runs |argv| with its standard error kept apart, in |scratch| as its temporary folder.
Outcome runApart(const std::vector<std::string>& argv, const base::test::ScratchDir& scratch)
{
    const std::string errors = scratch.file("stderr.txt");
    std::vector<std::string> shell = {"/bin/sh", "-c", "f=$1; shift; exec \"$@\" 2>\"$f\"", "sh",
                                      errors};
    shell.insert(shell.end(), argv.begin(), argv.end());
    const base::test::ProgramResult result =
        base::test::runProgram(shell, {{"TMPDIR", scratch.path()}}, kProgramTimeout);
    Outcome outcome;
    if (result.status && WIFEXITED(*result.status))
        outcome.exit_code = WEXITSTATUS(*result.status);
    outcome.output = result.output;
    // Error records of the log reach standard error too; what is checked is the line written for
    // the person at the terminal.
    static const std::regex kLogRecord(R"(\d\d:\d\d:\d\d\.\d{3} \d+ [IWEF] [^\n]*\n)");
    outcome.all_errors = readWholeFile(errors);
    outcome.errors = std::regex_replace(outcome.all_errors, kLogRecord, "");
    return outcome;
}

// Each program with --help, a switch it does not take, and the failures of its job: a missing
// or bad channel id, no service layer, a second supervisor on the same folder, an installation
// without its runtime. A failure is one line on standard error that says what and why, and a
// non-zero exit code; --help is the usage on standard output and 0.
TEST(ProgramExitTest, HelpWrongSwitchesAndFailuresSayWhat)
{
    base::test::ScratchDir root;
    base::test::ScopedEnvironmentVariable root_variable("ORVINTA_ROOT", root.path());
    base::test::ScopedIpcDirectory ipc;

    // The launcher in an installation's layout without the runtime beside it.
    const std::string velmora = root.file("opt/Product/bin/velmora");
    fs::create_directories(fs::path(velmora).parent_path());
    // Linked, not copied: the sanitized program is large.
    std::error_code link_error;
    fs::create_hard_link(ORVINTA_VELMORA_PATH, velmora, link_error);
    if (link_error)
        fs::copy_file(ORVINTA_VELMORA_PATH, velmora);

    const std::string grunvel = ORVINTA_GRUNVEL_PATH;
    const std::string dorsk = besideGrunvel("Dorsk");
    const std::string skevi = besideGrunvel("Skevi");
    const std::string pallik = ORVINTA_PALLIK_PATH;
    const std::string updater = ORVINTA_UPDATER_PATH;
    const std::string supervisor = supervisor::test::TestSupervisor::supervisorPath();
    const std::string no_layer =
        ": the service layer is not running "
        "\\(no systemd and no orvinta-supervisor\\)";
    const std::string no_pipe = "\"nothing-here\": No such file or directory \\(0x2\\)";
    const std::string demo = ORVINTA_SOURCE_DIR "/scripts/demo.sh";
    const std::string demo_usage = " \\(--help says what it takes\\)\n";

    struct Case
    {
        std::vector<std::string> argv;
        // Whether a supervisor of the test's own runs (cases without one come first).
        bool with_supervisor;
        int exit_code;
        // Standard output holds it (--help); empty: not looked at.
        std::string output;
        // Standard error matches it whole (one line); empty: nothing on standard error.
        std::string error;
    };
    const Case cases[] = {
        {{grunvel, "--help"}, false, 0, "Grunvel [switch]\n", ""},
        {{grunvel, "--bogus"},
         false,
         2,
         "",
         "Grunvel: unknown switch --bogus \\(--help lists the switches\\)\n"},
        {{grunvel},
         false,
         1,
         "",
         "Grunvel: cannot run as the service \"velmora-host-service\": not started by the "
         "service layer \\(--help lists the switches\\)\n"},
        {{grunvel, "--service"},
         false,
         2,
         "",
         "Grunvel: --service needs one of --install, --remove, --start, --stop\n"},
        {{grunvel, "--service", "--install"},
         false,
         1,
         "Failed to install the service.\n",
         "Grunvel: cannot install the service \"velmora-host-service\"" + no_layer + "\n"},
        {{grunvel, "--process"},
         false,
         1,
         "",
         "Grunvel: cannot run as a process: --channel_id=<id> is missing\n"},
        {{grunvel, "--process", "--channel_id=nothing-here"},
         false,
         1,
         "",
         "Grunvel: cannot connect to the application's pipe of channel id " + no_pipe + "\n"},
        {{dorsk, "--help"}, false, 0, "Dorsk [--process] --channel_id=<id>\n", ""},
        {{dorsk, "--bogus"},
         false,
         2,
         "",
         "Dorsk: unknown switch --bogus \\(--help lists the switches\\)\n"},
        {{dorsk}, false, 1, "", "Dorsk: cannot start: --channel_id=<id> is missing\n"},
        {{dorsk, "--channel_id=nothing-here"},
         false,
         1,
         "",
         "Dorsk: cannot connect to the host's pipe of channel id " + no_pipe + "\n"},
        {{skevi, "--help"}, false, 0, "Skevi [--process] [--files] --channel_id=<id>\n", ""},
        {{skevi, "--bogus"},
         false,
         2,
         "",
         "Skevi: unknown switch --bogus \\(--help lists the switches\\)\n"},
        {{skevi}, false, 1, "", "Skevi: cannot start: --channel_id=<id> is missing\n"},
        {{skevi, "--channel_id=nothing-here"},
         false,
         1,
         "",
         "Skevi: cannot connect to the host's pipe of channel id " + no_pipe + "\n"},
        {{pallik, "--help"}, false, 0, "Pallik --channel_id=<id>\n", ""},
        {{pallik, "--bogus"},
         false,
         2,
         "",
         "Pallik: unknown switch --bogus \\(--help lists the switches\\)\n"},
        {{pallik}, false, 1, "", "Pallik: cannot start: --channel_id=<id> is missing\n"},
        {{pallik, "--channel_id=nothing-here"},
         false,
         1,
         "",
         "Pallik: cannot connect to the application's pipe of channel id " + no_pipe + "\n"},
        {{updater, "--help"}, false, 0, "Orvinta updater", ""},
        // A usage error of the updater ends with 1, which the desktop application reads.
        {{updater, "--bogus"},
         false,
         1,
         "",
         "updater: The following argument was not expected: --bogus \\(--help lists the commands "
         "and options\\)\n"},
        {{updater, "service", "install"},
         false,
         1,
         "",
         "updater: cannot install the service \"VelmoraUpdater\"" + no_layer + "\n"},
        {{updater, "service", "uninstall"},
         false,
         1,
         "",
         "updater: cannot uninstall the service \"VelmoraUpdater\"" + no_layer + "\n"},
        {{supervisor, "--help"}, false, 0, "orvinta-supervisor\n", ""},
        {{supervisor, "--bogus"},
         false,
         2,
         "",
         "orvinta-supervisor: unknown argument --bogus \\(--help lists them\\)\n"},
        {{velmora, "--help"}, false, 0, "velmora [VM options", ""},
        // The demo checks its options before it sets up, builds or starts anything.
        {{"/bin/bash", demo, "--help"}, false, 0, "  bash scripts/demo.sh [--seconds N]", ""},
        {{"/bin/bash", demo, "--bogus"},
         false,
         2,
         "",
         "demo: unknown option: --bogus" + demo_usage},
        {{"/bin/bash", demo, "--seconds", "soon"},
         false,
         2,
         "",
         "demo: --seconds takes a whole number of seconds above 0, not 'soon'" + demo_usage},
        {{"/bin/bash", demo, "--encoding", "h264"},
         false,
         2,
         "",
         "demo: --encoding takes vp8, vp9 or zstd, not 'h264'" + demo_usage},
        {{"/bin/bash", demo, "--out"}, false, 2, "", "demo: --out needs a value" + demo_usage},
        {{"/bin/bash", demo, "--build-dir", root.path(), "--no-setup"},
         false,
         2,
         "",
         "demo: --build-dir: " + root.path() + " holds no built orvinta_live_session" + demo_usage},
        {{velmora},
         false,
         1,
         "",
         "velmora: no Java runtime at " + root.path() +
             "/opt/runtime/lib/server/libjvm.so: the installation is incomplete \\(install "
             "the product again\\)\n"},
        // The supervisor's own error record may come before the line.
        {{supervisor},
         true,
         1,
         "",
         "(.*\n)*orvinta-supervisor: cannot start: another supervisor runs on [^\n]+\n"},
        {{grunvel, "--service", "--start"},
         true,
         1,
         "Failed to access the service. Not enough rights or service not installed.\n",
         "Grunvel: cannot open the service \"velmora-host-service\": the service is not "
         "installed\n"},
    };

    std::unique_ptr<supervisor::test::TestSupervisor> running_supervisor;
    for (const Case& test_case : cases)
    {
        std::string name;
        for (const std::string& argument : test_case.argv)
            name += fs::path(argument).filename().string() + " ";
        SCOPED_TRACE(name);
        if (test_case.with_supervisor && !running_supervisor)
        {
            running_supervisor = std::make_unique<supervisor::test::TestSupervisor>();
            ASSERT_TRUE(running_supervisor->start());
        }

        base::test::ScratchDir scratch;
        const Outcome outcome = runApart(test_case.argv, scratch);
        EXPECT_EQ(outcome.exit_code, test_case.exit_code) << outcome.errors;
        if (!test_case.output.empty())
        {
            EXPECT_NE(outcome.output.find(test_case.output), std::string::npos) << outcome.output;
        }
        if (test_case.error.empty())
        {
            EXPECT_EQ(outcome.errors, "");
        }
        else
        {
            EXPECT_TRUE(std::regex_match(outcome.errors, std::regex(test_case.error)))
                << outcome.errors;
        }
    }
}

// Every program and script answers its command line alike: -h and --help print what it takes on
// standard output and end with 0; every program's --version prints one line, "<name> <version>"
// (Grunvel's the version alone, as its callers read it); a switch it does not take is named on
// one line of standard error, ends with 2 (the updater with the 1 its caller reads), and is
// answered before anything is set up, built or logged.
TEST(ProgramExitTest, EveryProgramAndScriptAnswersHelpVersionAndAWrongSwitchAlike)
{
    base::test::ScratchDir root;
    base::test::ScopedEnvironmentVariable root_variable("ORVINTA_ROOT", root.path());
    struct Program
    {
        std::string name;
        std::vector<std::string> command;
        // Whether a switch it does not take is refused (with |wrong_exit|): the launcher hands
        // every other argument to the application.
        bool names_wrong_switches;
        int wrong_exit;
    };
    std::vector<Program> programs = {
        {"Grunvel", {ORVINTA_GRUNVEL_PATH}, true, 2},
        {"Dorsk", {besideGrunvel("Dorsk")}, true, 2},
        {"Skevi", {besideGrunvel("Skevi")}, true, 2},
        {"Pallik", {ORVINTA_PALLIK_PATH}, true, 2},
        {"updater", {ORVINTA_UPDATER_PATH}, true, 1},
        {"orvinta-supervisor", {supervisor::test::TestSupervisor::supervisorPath()}, true, 2},
        {"bcdedit", {ORVINTA_BCDEDIT_PATH}, true, 2},
        {"orvinta-bus-check", {besideGrunvel("orvinta-bus-check")}, true, 2},
        {"velmora", {ORVINTA_VELMORA_PATH}, false, 0},
        {"orvinta_test_relay", {ORVINTA_TEST_RELAY_PATH}, true, 2},
        {"orvinta_live_session", {ORVINTA_LIVE_SESSION_PATH}, true, 2},
    };
    // Every script run by name, the Python checks too; the sourced and imported ones are parts of
    // the others. run_isolated.sh and test_launcher.sh hand the arguments after the command on to
    // it, but take no switch of their own (bench.sh takes only Google Benchmark's options for the
    // benchmarks).
    const std::set<std::string> sourced = {"test_env.sh", "usage.sh", "usage.py"};
    size_t scripts = 0;
    for (const auto& entry : fs::directory_iterator(ORVINTA_SOURCE_DIR "/scripts"))
    {
        const std::string file = entry.path().filename().string();
        const std::string extension = entry.path().extension().string();
        if ((extension != ".sh" && extension != ".py") || sourced.count(file) > 0)
            continue;
        ++scripts;
        const char* interpreter = extension == ".py" ? "/usr/bin/python3" : "/bin/bash";
        programs.push_back({file, {interpreter, entry.path().string()}, true, 2});
    }
    EXPECT_GE(scripts, 12u);

    // What a run leaves in its scratch folder besides the standard error runApart keeps there.
    const auto leftovers = [](const base::test::ScratchDir& scratch) {
        std::vector<std::string> files;
        for (const auto& entry : fs::recursive_directory_iterator(scratch.path()))
        {
            if (entry.path().filename() != "stderr.txt")
                files.push_back(entry.path().string());
        }
        return files;
    };

    for (const Program& program : programs)
    {
        SCOPED_TRACE(program.name);
        const bool script = program.name.ends_with(".sh") || program.name.ends_with(".py");
        for (const char* help : {"-h", "--help"})
        {
            SCOPED_TRACE(help);
            base::test::ScratchDir scratch;
            std::vector<std::string> argv = program.command;
            argv.push_back(help);
            const Outcome outcome = runApart(argv, scratch);
            EXPECT_EQ(outcome.exit_code, 0) << outcome.errors;
            EXPECT_FALSE(outcome.output.empty());
            EXPECT_EQ(outcome.errors, "");
            // Help sets nothing up: no package check, no build.
            EXPECT_EQ(outcome.output.find("setup: "), std::string::npos) << outcome.output;
        }
        if (!script)
        {
            base::test::ScratchDir scratch;
            std::vector<std::string> argv = program.command;
            argv.push_back("--version");
            const Outcome outcome = runApart(argv, scratch);
            EXPECT_EQ(outcome.exit_code, 0) << outcome.errors;
            EXPECT_TRUE(std::regex_match(
                outcome.output, std::regex("(" + program.name + " )?[0-9]+(\\.[0-9]+)*\n")))
                << outcome.output;
        }
        // A script takes no --version: it is a wrong switch there too.
        const std::vector<std::string> wrong_switches =
            script ? std::vector<std::string>{"--bogus", "--version"}
                   : std::vector<std::string>{"--bogus"};
        for (const std::string& wrong_switch : wrong_switches)
        {
            if (!program.names_wrong_switches)
                break;
            SCOPED_TRACE(wrong_switch);
            base::test::ScratchDir scratch;
            std::vector<std::string> argv = program.command;
            argv.push_back(wrong_switch);
            const Outcome outcome = runApart(argv, scratch);
            EXPECT_EQ(outcome.exit_code, program.wrong_exit);
            EXPECT_EQ(outcome.output, "");
            EXPECT_TRUE(
                std::regex_match(outcome.errors, std::regex("[^\n]*" + wrong_switch + "[^\n]*\n")))
                << outcome.errors;
            // Nothing logged, nothing made: the log folder would be in the scratch folder.
            EXPECT_EQ(leftovers(scratch), std::vector<std::string>());
        }
    }
}

// The test launcher mounts and ends things only in the mount namespace it made for its test: a
// switch, a command that cannot start, or a namespace mark it did not set leave every other process
// and the caller's /dev/shm alone; a block a test leaves in its own /dev/shm, or an X display
// socket in its own /tmp/.X11-unix, is named, fails the test, and never reaches the caller's. Each
// case runs in a mount namespace of this test's own beside a decoy process, so that a launcher that
// ends or hides more than it should harms nothing outside it.
TEST(ProgramExitTest, TheTestLauncherActsOnlyOnWhatItStarted)
{
    const std::vector<std::string> unshare = {"/usr/bin/unshare", "--mount", "--propagation",
                                              "private"};
    std::vector<std::string> probe = unshare;
    probe.push_back("true");
    const base::test::ProgramResult can_unshare = base::test::runProgram(probe);
    if (::geteuid() != 0 || !can_unshare.status || !WIFEXITED(*can_unshare.status) ||
        WEXITSTATUS(*can_unshare.status) != 0)
    {
        GTEST_SKIP() << "a mount namespace of the test's own needs root: " << can_unshare.output;
    }

    const std::string launcher = ORVINTA_SOURCE_DIR "/scripts/test_launcher.sh";
    // Runs "env ARG..." beside the decoy; says on standard output what the launcher harmed.
    const std::string beside_decoy = R"script(
sleep 300 & decoy=$!
shm=$(stat -c %d:%i /dev/shm)
env "$@"
status=$?
kill -0 "$decoy" 2>/dev/null || echo "the decoy was ended"
kill "$decoy" 2>/dev/null
wait "$decoy" 2>/dev/null
[ "$(stat -c %d:%i /dev/shm)" = "$shm" ] || echo "/dev/shm was mounted over"
if [ -e /dev/shm/left-by-the-test ]; then
  echo "the test's block reached the caller's /dev/shm"
  rm -f /dev/shm/left-by-the-test
fi
if [ -e /tmp/.X11-unix/X-left-by-the-test ]; then
  echo "the test's X socket reached the caller's /tmp/.X11-unix"
  rm -f /tmp/.X11-unix/X-left-by-the-test
fi
exit "$status"
)script";
    base::test::ScratchDir run_scratch;
    const struct
    {
        // What env is given: the launcher's environment and command line.
        std::vector<std::string> env;
        int exit_code;
        // Standard error matches it whole.
        std::string error;
    } kCases[] = {
        // Outside a run of the tests (no scratch folder), where the launcher runs its command
        // as it is.
        {{"-u", "ORVINTA_TEST_SCRATCH", "bash", launcher, "--version"},
         2,
         "test_launcher.sh: unknown option --version \\(--help says what it takes\\)\n"},
        {{"-u", "ORVINTA_TEST_SCRATCH", "bash", launcher, "/nonexistent/test"},
         127,
         "[^\n]*/nonexistent/test: No such file or directory\n"},
        {{"-u", "ORVINTA_TEST_SCRATCH", "ORVINTA_TEST_LAUNCHER_NAMESPACE=1", "bash", launcher,
          "true"},
         2,
         "test_launcher.sh: refused: ORVINTA_TEST_LAUNCHER_NAMESPACE is set, but this is not the "
         "private mount namespace the script made for itself\n"},
        // In a run, where the test gets a namespace and a /dev/shm of its own.
        {{"ORVINTA_TEST_SCRATCH=" + run_scratch.path(), "bash", launcher, "--version"},
         2,
         "test_launcher.sh: unknown option --version \\(--help says what it takes\\)\n"},
        {{"ORVINTA_TEST_SCRATCH=" + run_scratch.path(), "bash", launcher, "/bin/sh", "-c",
          "touch /dev/shm/left-by-the-test"},
         1,
         "test_launcher: the test left things behind: /bin/sh -c touch /dev/shm/left-by-the-test\n"
         "  shared-memory block: left-by-the-test\n"},
        // An X server killed at once leaves its display socket so.
        {{"ORVINTA_TEST_SCRATCH=" + run_scratch.path(), "bash", launcher, "python3", "-c",
          "import socket; socket.socket(socket.AF_UNIX).bind('/tmp/.X11-unix/X-left-by-the-test')"},
         1,
         "test_launcher: the test left things behind: python3 -c [^\n]*\n"
         "  X display socket: /tmp/.X11-unix/X-left-by-the-test\n"},
    };
    for (const auto& c : kCases)
    {
        SCOPED_TRACE(c.env.back());
        std::vector<std::string> argv = unshare;
        argv.insert(argv.end(), {"/bin/sh", "-c", beside_decoy, "sh"});
        argv.insert(argv.end(), c.env.begin(), c.env.end());
        base::test::ScratchDir scratch;
        const Outcome outcome = runApart(argv, scratch);
        EXPECT_EQ(outcome.exit_code, c.exit_code) << outcome.all_errors;
        EXPECT_EQ(outcome.output, "");
        EXPECT_TRUE(std::regex_match(outcome.all_errors, std::regex(c.error)))
            << outcome.all_errors;
    }
}

// A failure of a program's job shows once on standard error, as its plain line: the log records
// that led to it are in the log file, with the failure itself as an ERROR record.
TEST(ProgramExitTest, AFailureIsOneLineOnStandardError)
{
    base::test::ScratchDir root;
    base::test::ScopedEnvironmentVariable root_variable("ORVINTA_ROOT", root.path());
    base::test::ScopedIpcDirectory ipc;
    base::test::ScopedEnvironmentVariable level("VELMORA_PYX_LOGS", "1");

    const std::string grunvel = ORVINTA_GRUNVEL_PATH;
    const std::string pallik = ORVINTA_PALLIK_PATH;
    const std::string skevi = besideGrunvel("Skevi");
    const std::string dorsk = besideGrunvel("Dorsk");
    const std::string no_pipe = "\"nothing-here\": No such file or directory (0x2)";
    const struct
    {
        std::vector<std::string> argv;
        std::string line;
    } kCases[] = {
        {{grunvel, "--process"}, "Grunvel: cannot run as a process: --channel_id=<id> is missing"},
        {{grunvel, "--process", "--channel_id=nothing-here"},
         "Grunvel: cannot connect to the application's pipe of channel id " + no_pipe},
        {{dorsk}, "Dorsk: cannot start: --channel_id=<id> is missing"},
        {{dorsk, "--channel_id=nothing-here"},
         "Dorsk: cannot connect to the host's pipe of channel id " + no_pipe},
        {{skevi}, "Skevi: cannot start: --channel_id=<id> is missing"},
        {{skevi, "--channel_id=nothing-here"},
         "Skevi: cannot connect to the host's pipe of channel id " + no_pipe},
        {{pallik}, "Pallik: cannot start: --channel_id=<id> is missing"},
        {{pallik, "--channel_id=nothing-here"},
         "Pallik: cannot connect to the application's pipe of channel id " + no_pipe},
    };
    for (const auto& c : kCases)
    {
        SCOPED_TRACE(c.line);
        base::test::ScratchDir scratch;
        const Outcome outcome = runApart(c.argv, scratch);
        EXPECT_EQ(outcome.exit_code, 1);
        EXPECT_EQ(outcome.all_errors, c.line + "\n");

        std::string log;
        std::error_code error;
        for (const auto& entry : fs::recursive_directory_iterator(scratch.path(), error))
        {
            if (entry.path().extension() == ".log")
                log += readWholeFile(entry.path().string());
        }
        const std::string failure = c.line.substr(c.line.find(": ") + 2);
        EXPECT_NE(log.find(" E program_switches.cc:"), std::string::npos) << log;
        EXPECT_NE(log.find("] " + failure + "\n"), std::string::npos) << log;
    }
}

// The live session's failures before its session (a display that is not there, a Wayland desktop
// without a session bus or without GNOME's services) are each one line on standard error, with
// what to do, and nothing else is there: no log record says them again.
TEST(ProgramExitTest, TheLiveSessionSaysEachFailureOnce)
{
    // A display number with no server, as a display that went away leaves it.
    std::string no_display;
    for (int number = 990; number < 1000 && no_display.empty(); ++number)
    {
        const std::string name = std::to_string(number);
        if (!fs::exists("/tmp/.X11-unix/X" + name) && !fs::exists("/tmp/.X" + name + "-lock"))
            no_display = ":" + name;
    }
    ASSERT_FALSE(no_display.empty());
    // A runtime folder without a bus, and a session bus that offers none of GNOME's services.
    base::test::ScratchDir runtime;
    std::unique_ptr<base::test::PrivateDbus> bus =
        base::test::PrivateDbus::start(base::test::PrivateDbus::Kind::kSession);
    ASSERT_TRUE(bus);

    const std::vector<std::string> session = {
        ORVINTA_LIVE_SESSION_PATH, std::string("--grunvel=") + ORVINTA_GRUNVEL_PATH,
        std::string("--client=") + ORVINTA_PALLIK_PATH, "--port=1", "--seconds=1"};
    const struct
    {
        std::vector<std::string> environment;
        std::string where;
        std::string line;
    } kCases[] = {
        {{},
         "--display=" + no_display,
         "cannot draw on display " + no_display + ": no X server answers there"},
        {{"-u", "DBUS_SESSION_BUS_ADDRESS", "XDG_RUNTIME_DIR=" + runtime.path()},
         "--wayland=wayland-test",
         "no session bus: the Wayland desktop wayland-test is shown and driven through its "
         "compositor's services on the session bus (set DBUS_SESSION_BUS_ADDRESS to the "
         "compositor's bus, or start the compositor in dbus-run-session)"},
        {{"XDG_RUNTIME_DIR=" + runtime.path()},
         "--wayland=wayland-test",
         "the Wayland desktop wayland-test is not GNOME's: its session bus offers no "
         "org.gnome.Mutter.RemoteDesktop, org.gnome.Mutter.ScreenCast, "
         "org.gnome.Mutter.DisplayConfig (only GNOME's compositor, mutter, is served on Wayland, "
         "not wlroots-based or KDE compositors)"},
    };
    for (const auto& c : kCases)
    {
        SCOPED_TRACE(c.line);
        std::vector<std::string> argv = {"/usr/bin/env"};
        argv.insert(argv.end(), c.environment.begin(), c.environment.end());
        argv.insert(argv.end(), session.begin(), session.end());
        argv.push_back(c.where);
        base::test::ScratchDir scratch;
        const Outcome outcome = runApart(argv, scratch);
        EXPECT_EQ(outcome.exit_code, 1);
        EXPECT_EQ(outcome.all_errors, "orvinta_live_session: " + c.line + "\n");
    }
}

// The bus check's answers, which the service reads by their exit codes: 2 keeps its meaning of a
// command line it does not take, a refused address or folder is 3 and a bus it cannot ask 1, each
// with one line "orvinta-bus-check: <what>: <why>" on standard error and nothing on standard
// output.
TEST(ProgramExitTest, TheBusCheckSaysWhatFailedAndWhyOnOneLine)
{
    base::test::ScratchDir scratch;
    // The caller's own runtime folder, where no bus listens.
    const std::string runtime = scratch.file("runtime");
    ASSERT_EQ(::mkdir(runtime.c_str(), 0700), 0);
    const std::string check = besideGrunvel("orvinta-bus-check");
    const struct
    {
        std::vector<std::string> argv;
        int exit_code;
        std::string line;
    } kCases[] = {
        {{check},
         2,
         "orvinta-bus-check: takes a runtime folder and a session bus address (--help tells more)"},
        {{check, runtime},
         2,
         "orvinta-bus-check: takes a runtime folder and a session bus address (--help tells more)"},
        {{check, runtime, "tcp:host=127.0.0.1,port=1"},
         3,
         "orvinta-bus-check: refused the session bus address tcp:host=127.0.0.1,port=1: "},
        {{check, runtime + "/missing", "unix:path=" + runtime + "/missing/bus"},
         3,
         "orvinta-bus-check: refused the session bus address unix:path=" + runtime +
             "/missing/bus: "},
        {{check, runtime, "unix:path=" + runtime + "/bus"},
         1,
         "orvinta-bus-check: the session bus unix:path=" + runtime + "/bus cannot be asked: "},
    };
    for (const auto& c : kCases)
    {
        SCOPED_TRACE(c.line);
        const Outcome outcome = runApart(c.argv, scratch);
        EXPECT_EQ(outcome.exit_code, c.exit_code);
        EXPECT_EQ(outcome.output, "");
        EXPECT_TRUE(outcome.all_errors.starts_with(c.line)) << outcome.all_errors;
        EXPECT_EQ(std::count(outcome.all_errors.begin(), outcome.all_errors.end(), '\n'), 1)
            << outcome.all_errors;
    }
}

// Ctrl-C on the demo (SIGINT to its process group, as a terminal sends it) in the middle of its
// session: the session ends early and in order, and the demo prints its summary and ends within
// 3 s, leaving nothing of its own running.
TEST(ProgramExitTest, CtrlCOnTheDemoEndsItWithItsSummary)
{
    // 3 s, and more in a sanitized build, whose leak check at the end of each program takes a
    // second or more of its own.
#if defined(__SANITIZE_ADDRESS__)
    constexpr std::chrono::milliseconds kStopLimit{12000};
#else
    constexpr std::chrono::milliseconds kStopLimit{3000};
#endif
    base::test::ScratchDir scratch;
    const std::string output = scratch.file("demo.txt");
    // A session of its own, so that the signal to its group reaches the demo and not the test.
    const std::string demo_script = ORVINTA_SOURCE_DIR "/scripts/demo.sh";
    std::unique_ptr<base::test::TestProcess> demo = base::test::TestProcess::start(
        {"/usr/bin/setsid", "/bin/bash", demo_script, "--build-dir", ORVINTA_BUILD_DIR,
         "--no-setup", "--seconds", "120", "--out", scratch.file("out")},
        output);
    ASSERT_TRUE(demo);

    // The session has begun once the programs have joined; a demo that ends before is a failure
    // at once.
    ASSERT_TRUE(base::test::waitUntil(
        [&]() {
            return readWholeFile(output).find("client pid") != std::string::npos ||
                   demo->hasExited();
        },
        kProgramTimeout, [&]() { return readWholeFile(output); }));
    ASSERT_FALSE(demo->hasExited()) << readWholeFile(output);
    // The session runs a while, so the stop meets it under way: the pause is the case tested.
    std::this_thread::sleep_for(std::chrono::seconds(2));

    const auto signalled = std::chrono::steady_clock::now();
    ASSERT_EQ(::kill(-demo->pid(), SIGINT), 0);
    const int exit_code = demo->waitForExit(kStopLimit);
    const auto took = std::chrono::steady_clock::now() - signalled;
    const std::string text = readWholeFile(output);
    EXPECT_EQ(exit_code, 130) << text;
    EXPECT_LE(took, kStopLimit) << text;
    EXPECT_NE(text.find("== live session"), std::string::npos) << text;
    EXPECT_NE(text.find("stopped early on request"), std::string::npos) << text;
    EXPECT_NE(text.find("recording               " + scratch.file("out") + "/session.webm"),
              std::string::npos)
        << text;
    // The recorder's own folder goes once its file is out.
    EXPECT_FALSE(std::filesystem::exists(scratch.file("out") + "/recording"));
}

} // namespace
} // namespace apps
