/*
 * Checks the service scripts on three levels: their text against golden files, the batch
 * interpreter by itself, and the host-service commands from start to end. The interpreter tests
 * run inside the test process and collect pauses in a list. The command tests use a private
 * supervisor, and a stub program logs each of its calls for the test to compare. Both fixtures
 * work in folders of their own and set environment variables that redirect the program folders or
 * shorten the pauses.
 */
#include "base/test/scoped_environment_variable.h"
#include "base/win/service_manager_win.h"
#include "supervisor/test/test_supervisor.h"
#include "updater/commands/batch_script.h"
#include "updater/commands/remote_service.h"
#include "updater/commands/test/updater_test_support.h"
#include "updater/commands/update_updater_service.h"
#include "updater/commands/win/batch_interpreter.h"
#include "updater/util/logger.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <sstream>

namespace updater::commands {
namespace {

namespace fs = std::filesystem;
using test::readFile;
using test::writeFile;

// The folder is a macro fixed at build time, so the tests do not depend on the working directory.
std::string golden(const std::string& name)
{
    return readFile(std::string(ORVINTA_SCRIPT_GOLDENS) + "/" + name);
}

TEST(ServiceScriptTextTest, ScriptsAreByteForByteTheFiles)
{
    using Kind = RemoteServiceCommand::Kind;
    const struct
    {
        std::string_view text;
        const char* file;
    } cases[] = {
        {RemoteServiceCommand::scriptText(Kind::INSTALL), "install.bat"},
        {RemoteServiceCommand::scriptText(Kind::UNINSTALL), "uninstall.bat"},
        {RemoteServiceCommand::scriptText(Kind::UPDATE), "update.bat"},
        {RemoteServiceCommand::scriptText(Kind::RESTART), "restart.bat"},
        {UpdateUpdaterService::scriptText(), "updater-service.bat"},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.file);
        const std::string expected = golden(c.file);
        // An empty golden file could only match an empty script, so the test stops here; the cases
        // after it are then not checked.
        ASSERT_FALSE(expected.empty());
        EXPECT_EQ(std::string(c.text), expected);
        // Checked apart from the comparison, which would still pass if the script and its golden
        // file both had carriage returns.
        EXPECT_EQ(std::string(c.text).find('\r'), std::string::npos);
    }
}

// The interpreter on its own: pauses recorded instead of slept.
class BatchInterpreterTest : public ::testing::Test
{
protected:
    // The text goes straight to the interpreter, and the path only tells it what %0 stands for.
    // Nothing is written there, so a test whose script deletes itself has to create the file
    // first.
    int run(const std::string& text, const std::vector<std::string>& arguments = {})
    {
        BatchInterpreter interpreter(
            output_, [this](std::chrono::milliseconds pause) { pauses_.push_back(pause); });
        return interpreter.runText(text, scratch_.file("script.bat"), arguments);
    }

    base::test::ScratchDir scratch_;
    // Must be declared after scratch_, whose path it reads. The interpreter places the program
    // folders in "opt" below this root.
    base::test::ScopedEnvironmentVariable root_{"ORVINTA_ROOT", scratch_.path()};
    // With 1000 ms to the second, "timeout /T 5" is recorded as 5000 ms, and no time is spent
    // because the callback only stores it.
    base::test::ScopedEnvironmentVariable second_{"ORVINTA_BATCH_SECOND_MS", "1000"};
    std::ostringstream output_;
    std::vector<std::chrono::milliseconds> pauses_;
};

TEST_F(BatchInterpreterTest, StatementsAndBlocks)
{
    // In the "arguments" case, "x y" and "z" give "x y z" for %*, "x y" for %~1 and "z" for %2. In
    // "numeric compare", 10 GTR 9 holds for numbers but not for text, where "10" sorts before "9".
    // In "find in a pipe", the unknown service yields no STATE line, so FIND leaves level 1.
    const struct
    {
        const char* name;
        std::string script;
        std::vector<std::string> arguments;
        std::string output;
    } cases[] = {
        // A block is expanded when it is read: the echo inside sees the old value.
        {"block read once",
         "set n=1\nIF 1 EQU 1 (\n    set /a n+=1\n    echo %n%\n)\necho %n%\n",
         {},
         "1\n2\n"},
        {"else branch", "if 3 leq 2 (\n    echo small\n) else (\n    echo big\n)\n", {}, "big\n"},
        {"not exist",
         "if not exist \"%ProgramFiles%\\none\" (\n    echo missing\n)\n",
         {},
         "missing\n"},
        {"numeric compare", "IF 10 GTR 9 (\n    echo ten\n)\n", {}, "ten\n"},
        {"arguments", "set \"a=%*\"\necho %a%,%~1,%2,\n", {"x y", "z"}, "x y z,x y,z,\n"},
        // A value is never parsed again: quotes, '&', '%', '|' and '>' in it stay text.
        {"value kept whole",
         "set \"v=%~1\"\necho [%v%]\n",
         {"a \"b\" & c %PATH% | d > e"},
         "[a \"b\" & c %PATH% | d > e]\n"},
        {"goto and exit",
         "goto end\necho skipped\n:end\necho here\nexit\necho after\n",
         {},
         "here\n"},
        {"program files", "echo %ProgramFiles(x86)%\\Orvinta\n", {}, ""},
        {"find in a pipe", "sc query \"none\" | FIND \"STATE\"\necho %ERRORLEVEL%\n", {}, "1\n"},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        // The fixture's stream is shared by all cases, so the output of the one before has to be
        // cleared.
        output_.str("");
        run(c.script, c.arguments);
        std::string expected = c.output;
        // This result contains the scratch path, which is known only at run time, so the table
        // cannot hold it.
        if (std::string(c.name) == "program files")
            expected = scratch_.path() + "/opt/Orvinta\n";
        EXPECT_EQ(output_.str(), expected);
    }
}

TEST_F(BatchInterpreterTest, FoldersAndCopies)
{
    const std::string source = scratch_.file("src folder");
    writeFile(source + "/a.txt", "a");
    // The file has no extension, while the script asks for "Tool.exe" and "Tool2.exe". The checks
    // below expect the interpreter to read "Tool" and to create "Tool2".
    writeFile(source + "/Tool", "tool");
    writeFile(source + "/sub/b.txt", "b");
    ::chmod((source + "/Tool").c_str(), 0755);
    const std::string target = scratch_.file("target");
    const std::string script =
        "set \"s=%~1\"\nset \"t=%~2\"\n"
        "MD \"%t%\"\n"
        "COPY \"%s%\" \"%t%\\\"\n"
        "echo %ERRORLEVEL%\n"
        "COPY \"%s%\\Tool.exe\" \"%t%\\Tool2.exe\"\n"
        "COPY \"%s%\\libcurl.dll\" \"%t%\"\n"
        "echo %ERRORLEVEL%\n"
        "COPY \"%s%\\missing.txt\" \"%t%\"\n"
        "echo %ERRORLEVEL%\n"
        "MD \"%t%\"\n"
        "echo %ERRORLEVEL%\n"
        "RD /s /q \"%s%\"\n"
        "del %0\n";
    // The script's last line is "del %0", so a real file is needed to see it disappear.
    writeFile(scratch_.file("script.bat"), script);
    run(script, {source, target});

    EXPECT_EQ(readFile(target + "/a.txt"), "a");
    EXPECT_EQ(readFile(target + "/Tool"), "tool");
    // The copy has to keep the execute bits, or a program installed by COPY could not be started.
    EXPECT_TRUE(fs::status(target + "/Tool").permissions() == fs::perms(0755));
    EXPECT_EQ(readFile(target + "/Tool2"), "tool");
    EXPECT_FALSE(fs::exists(target + "/sub")) << "COPY takes no sub-folders";
    // The source has no such library either, yet the level after that COPY is 0, while the missing
    // text file gives 1.
    EXPECT_FALSE(fs::exists(target + "/libcurl.dll"));
    EXPECT_FALSE(fs::exists(source));
    EXPECT_FALSE(fs::exists(scratch_.file("script.bat")));
    // Levels: the folder copy, the skipped library, the missing file, the second MD.
    std::vector<std::string> levels;
    std::istringstream lines(output_.str());
    for (std::string line; std::getline(lines, line);)
    {
        // An echoed level is a single digit, so lines of any other length, such as messages of the
        // commands, are passed over.
        if (line.size() == 1)
            levels.push_back(line);
    }
    EXPECT_EQ(levels, (std::vector<std::string>{"0", "0", "1", "1"})) << output_.str();
}

// A copy that keeps failing is tried four times, with four pauses, because the counter in the
// test is read with the block, before its decrement.
TEST_F(BatchInterpreterTest, SelfUpdateCopyRetries)
{
    const std::string project = scratch_.file("project");
    const std::string app = scratch_.file("app");
    fs::create_directories(project);
    // The project holds this library and no updater program, which is what makes the program's
    // copy fail on each try.
    writeFile(project + "/libcurl.dll", "windows only");
    run(std::string(UpdateUpdaterService::scriptText()), {project, app});

    const std::string out = output_.str();
    size_t expired = 0;
    for (size_t at = out.find("The timeout has expired."); at != std::string::npos;
         at = out.find("The timeout has expired.", at + 1))
        ++expired;
    EXPECT_EQ(expired, 1u) << out;
    // The pause after the stop, then four after the failing updater copy.
    EXPECT_EQ(pauses_.size(), 5u);
    // Each pause is five seconds of 1000 ms, as set in the fixture.
    for (std::chrono::milliseconds pause : pauses_)
        EXPECT_EQ(pause, std::chrono::milliseconds(5000));
    const std::string service =
        scratch_.path() + "/opt/Kestrava LLC/Services/Velmora Updater Service";
    // The script made the folder, but neither the failing program copy nor the library left a file
    // in it.
    EXPECT_TRUE(fs::is_directory(service));
    EXPECT_TRUE(fs::is_empty(service));
}

// The four host-service commands, each run as the service runs them (the script written, then
// run by the updater program in a process of its own) against a private supervisor, with a
// stand-in host program.
class RemoteServiceTest : public ::testing::Test
{
protected:
    // The members are initialised before this body runs, so the supervisor is started with the
    // stub's log variable and the short second already in the environment. EXPECT is used because
    // a constructor cannot contain ASSERT.
    RemoteServiceTest()
    {
        EXPECT_TRUE(supervisor_.start());
        setInterpreterProgram(ORVINTA_UPDATER_PATH);
        util::Logger::setLogPath(supervisor_.file("updater.log"));
        // A folder with spaces, '&', '"' and '%' must reach the script whole.
        project_ = supervisor_.file("my project & \"quoted\" 100%");
        writeFile(project_ + "/remote/data.txt", "data");
        // COPY takes only the files directly in "remote", so this one must not turn up in the host
        // folder.
        writeFile(project_ + "/remote/sub/ignored.txt", "not copied");
        fs::copy_file(ORVINTA_STUB_HOST_PATH, project_ + "/remote/Grunvel");
        local_ = supervisor_.file("local");
        fs::create_directories(local_);
    }

    // The interpreter program was set through a free function and not in a member, so it would
    // otherwise carry over into later tests of the same process.
    ~RemoteServiceTest() override { setInterpreterProgram(std::string()); }

    // Goes through parseArguments() with Base64 values, as the service does, so the decoding of
    // both folders is tested along with the script.
    void runCommand(RemoteServiceCommand::Kind kind)
    {
        RemoteServiceCommand command(kind);
        command.parseArguments({"-p", test::base64(project_), "-l", test::base64(local_)});
        command.run();
    }

    // The stub appends one line for each call, its own path followed by its arguments, so the list
    // is in call order and covers the whole test so far.
    std::vector<std::string> stubCalls() const
    {
        std::vector<std::string> calls;
        std::istringstream lines(readFile(stub_log_));
        for (std::string line; std::getline(lines, line);)
            calls.push_back(line);
        return calls;
    }

    std::string events() const { return readFile(stub_log_ + ".events"); }

    // Gives 0 when the query fails, which the tests read as "not registered".
    uint32_t hostState() const
    {
        base::win::ServiceStatus status;
        if (!base::win::ServiceManagerWin::queryServiceStatus("velmora-host-service", &status))
            return 0;
        return status.current_state;
    }

    // Declaration order matters: the log path, the variable holding it and the folders below are
    // all derived from the supervisor. Destruction runs the other way, so the environment is
    // restored before the supervisor goes.
    supervisor::test::TestSupervisor supervisor_;
    std::string stub_log_ = supervisor_.file("stub.log");
    base::test::ScopedEnvironmentVariable stub_variable_{"ORVINTA_STUB_HOST_LOG", stub_log_};
    // One millisecond to the second turns the scripts' five-second pauses into 5 ms.
    base::test::ScopedEnvironmentVariable second_{"ORVINTA_BATCH_SECOND_MS", "1"};
    std::string project_;
    std::string local_;
    std::string opt_ = supervisor_.root() + "/opt";
    std::string host_folder_ = opt_ + "/Kestrava LLC/Services/Velmora Remote Service";
    std::string other_folder_ = opt_ + "/Kestrava LLC/Services/Remote";
};

TEST_F(RemoteServiceTest, InstallRestartUpdateUninstall)
{
    using Kind = RemoteServiceCommand::Kind;
    const std::string grunvel = host_folder_ + "/Grunvel";
    const std::string quorvex = other_folder_ + "/quorvex";

    // Before: an old host folder, the old product folder, and the other product, installed
    // and stopped.
    writeFile(host_folder_ + "/stale.txt", "old");
    writeFile(opt_ + "/Orvinta/old.txt", "old");
    // Written empty first so that its folder exists, since copy_file creates none; the copy must
    // then be allowed to overwrite it.
    writeFile(quorvex, "");
    fs::copy_file(ORVINTA_STUB_HOST_PATH, quorvex, fs::copy_options::overwrite_existing);
    base::win::ServiceConfig other;
    other.name = "VektService";
    other.command = {supervisor::test::TestSupervisor::testServicePath(), "--name=VektService"};
    // The service is created but not started, so the script finds it STOPPED and calls its
    // uninstaller.
    ASSERT_TRUE(base::win::ServiceManagerWin::createService(other));

    runCommand(Kind::INSTALL);
    EXPECT_EQ(stubCalls(), (std::vector<std::string>{quorvex + " /silentuninstall",
                                                     grunvel + " --service --install"}));
    // Comparing the whole content also shows that stale.txt is gone and that the sub-folder was
    // not copied.
    EXPECT_EQ(test::folderContent(host_folder_),
              (std::map<std::string, std::string>{{"Grunvel", readFile(ORVINTA_STUB_HOST_PATH)},
                                                  {"data.txt", "data"}}));
    EXPECT_FALSE(fs::exists(opt_ + "/Orvinta"));
    EXPECT_FALSE(fs::exists(other_folder_));
    // The service may still be starting when the script ends, so its state is polled and not read
    // once.
    EXPECT_TRUE(test::waitFor([&] { return hostState() == base::win::kServiceRunning; }));
    // The script removed itself with "del %0", and none was placed in the client's local folder.
    EXPECT_FALSE(fs::exists(scriptsFolder() + "/" + kRemoteServiceScriptName));
    EXPECT_FALSE(fs::exists(local_ + "/" + kRemoteServiceScriptName));

    // Restart with the folder in place copies nothing and starts the service again.
    writeFile(project_ + "/remote/new.txt", "new");
    runCommand(Kind::RESTART);
    EXPECT_FALSE(fs::exists(host_folder_ + "/new.txt"));
    EXPECT_TRUE(test::waitFor([&] { return hostState() == base::win::kServiceRunning; }));
    EXPECT_EQ(events(), "start\nstop\nexec 0\nstart\n");

    // Update: the other product's uninstaller unchecked (gone now: the line fails and the
    // script goes on), the folder refilled, the service registered again and started.
    runCommand(Kind::UPDATE);
    // Two calls from the install, none from the restart and two from the update: the uninstaller
    // was deleted with its folder and can log nothing more.
    EXPECT_EQ(stubCalls().size(), 4u);
    EXPECT_EQ(stubCalls()[2], grunvel + " --service --remove");
    EXPECT_EQ(stubCalls()[3], grunvel + " --service --install");
    EXPECT_EQ(readFile(host_folder_ + "/new.txt"), "new");
    EXPECT_TRUE(test::waitFor([&] { return hostState() == base::win::kServiceRunning; }));

    runCommand(Kind::UNINSTALL);
    EXPECT_EQ(stubCalls().back(), grunvel + " --service --remove");
    EXPECT_FALSE(fs::exists(host_folder_));
    // Zero here means that the service can no longer be queried.
    EXPECT_TRUE(test::waitFor([&] { return hostState() == 0; }));

    const std::vector<std::string> log = test::logMessages(supervisor_.file("updater.log"));
    const std::vector<std::string> expected = {
        "Start install remote service " + project_ + ", " + local_,
        "Finish install remote service",
        "Start restart remote service " + local_,
        "Finish restart remote service",
        "Start update remote service " + project_ + ", " + local_,
        "Finish update remote service",
        "Start uninstall remote service " + project_ + ", " + local_,
        "Finish uninstall remote service",
    };
    // Compared as a whole, so an extra message, such as a failed file creation, would fail the
    // test too.
    EXPECT_EQ(log, expected);
}

// A script folder that is a link, or someone else's, is not used.
TEST_F(RemoteServiceTest, RefusesAScriptsFolderThatIsALink)
{
    const std::string folder = scriptsFolder();
    // Only the parent is created, because the folder's own name must be free for the link.
    fs::create_directories(fs::path(folder).parent_path());
    fs::create_directories(local_ + "/elsewhere");
    fs::create_directory_symlink(local_ + "/elsewhere", folder);
    runCommand(RemoteServiceCommand::Kind::RESTART);
    // Still empty, so nothing was written through the link.
    EXPECT_TRUE(fs::is_empty(local_ + "/elsewhere"));
    EXPECT_TRUE(stubCalls().empty());
    const std::vector<std::string> log = test::logMessages(supervisor_.file("updater.log"));
    EXPECT_NE(std::find(log.begin(), log.end(), "The scripts folder is not safe to use: " + folder),
              log.end());
}

} // namespace
} // namespace updater::commands
