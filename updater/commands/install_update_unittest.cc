#include "updater/commands/test/updater_test_support.h"

#include "base/test/scoped_environment_variable.h"
#include "base/win/login_session_win.h"
#include "native/context_platform.h"
#include "updater/commands/install_update.h"
#include "updater/commands/prepare_install_update.h"
#include "native/test/small_file_system.h"
#include "updater/util/json_file.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <sstream>

namespace updater::test {
namespace {

using data::enums::UpdateAction;
using data::enums::UpdateState;

constexpr char kTestProgram[] = ORVINTA_NATIVE_TEST_PROGRAM;

pid_t spawnProgram(const std::vector<std::string>& argv_text)
{
    std::vector<char*> argv;
    for (const std::string& argument : argv_text)
        argv.push_back(const_cast<char*>(argument.c_str()));
    argv.push_back(nullptr);
    pid_t pid = 0;
    return posix_spawnp(&pid, argv[0], nullptr, nullptr, argv.data(), environ) == 0 ? pid : -1;
}

std::vector<std::string> procEntries(pid_t pid, const std::string& name)
{
    std::vector<std::string> entries;
    std::istringstream stream(readFile("/proc/" + std::to_string(pid) + "/" + name));
    std::string entry;
    while (std::getline(stream, entry, '\0'))
        entries.push_back(entry);
    return entries;
}

pid_t pidIn(const std::string& pid_file)
{
    pid_t pid = 0;
    waitFor([&] {
        std::istringstream content(readFile(pid_file));
        return static_cast<bool>(content >> pid);
    });
    return pid;
}

bool contains(const std::vector<std::string>& lines, const std::string& line)
{
    return std::find(lines.begin(), lines.end(), line) != lines.end();
}

class InstallUpdateTest : public UpdaterTest
{
protected:
    InstallUpdateTest() { run_dir_ = scratch_.file("run"); }

    // Version 1.0 installed, 1.1 downloaded and planned: app.bin changes, lib/new.so comes,
    // gone.txt goes, updater (the updater itself) changes.
    void prepare(const std::string& app_dir, const std::string& update_dir)
    {
        app_dir_ = app_dir;
        update_dir_ = update_dir;
        std::filesystem::create_directories(app_dir_);
        install("1.0", 10,
                {{"app.bin", "old app"}, {"gone.txt", "gone"}, {"updater", "old updater"}, {"keep.txt", "keep"}});
        installLauncher();
        std::map<std::string, std::string> next = {{"app.bin", "new app, longer"},
                                                   {"lib/new.so", "new library"},
                                                   {"updater", "new updater"},
                                                   {"keep.txt", "keep"}};
        data::Distribution dist;
        dist.mode = kMode;
        dist.version_name = "1.1";
        dist.version_code = 11;
        for (const auto& [path, content] : next)
        {
            writeFile(update_dir_ + "/1.1/" + path, content);
            dist.files.push_back(fileRecord(path, content));
        }
        util::writeJsonFile(update_dir_ + "/update-dist.json", dist);
        data::UpdateDescription description;
        description.state = UpdateState::READY_FOR_INSTALL;
        description.mode = kMode;
        description.update_name = "1.1";
        description.update_from = 10;
        description.update_to = 11;
        const auto action = [&](UpdateAction kind, const std::string& path, const std::string& content) {
            const data::File record = fileRecord(path, content);
            return data::UpdateAction{kind, path, record.size, record.hash};
        };
        description.create = {action(UpdateAction::CREATE, "lib/new.so", next["lib/new.so"])};
        description.update = {action(UpdateAction::UPDATE, "app.bin", next["app.bin"]),
                              action(UpdateAction::UPDATE, "updater", next["updater"])};
        description.remove = {action(UpdateAction::REMOVE, "gone.txt", "gone")};
        writePlan(description);
        before_ = folderContent(app_dir_);
    }

    void installLauncher()
    {
        std::filesystem::create_directories(app_dir_ + "/app/bin");
        std::filesystem::copy_file(kTestProgram, app_dir_ + "/app/bin/velmora",
                                   std::filesystem::copy_options::overwrite_existing);
        std::filesystem::create_directories(run_dir_);
        chmod(run_dir_.c_str(), 0777);
    }

    std::vector<std::string> installArguments(const std::string& pid,
                                              std::vector<std::string> extra = {}) const
    {
        std::vector<std::string> arguments = {"install-update", "-p", pid, "-a", base64(app_dir_),
                                              "-i", base64(update_dir_)};
        arguments.insert(arguments.end(), extra.begin(), extra.end());
        return arguments;
    }

    std::string launcherPidFile() const { return run_dir_ + "/launched.pid"; }

    void killLauncher()
    {
        const pid_t launched = pidIn(launcherPidFile());
        if (launched > 0)
            kill(launched, SIGKILL);
    }

    std::string run_dir_;
    std::map<std::string, std::string> before_;
};

TEST_F(InstallUpdateTest, ProcessModeWaitsStopsInstallsAndRestarts)
{
    prepare(app_dir_, update_dir_);
    // A program of the product still runs from the installation.
    const std::string grunvel = app_dir_ + "/Grunvel";
    std::filesystem::copy_file(kTestProgram, grunvel);
    const pid_t product = spawnProgram({grunvel, run_dir_ + "/grunvel.pid"});
    ASSERT_EQ(pidIn(run_dir_ + "/grunvel.pid"), product);
    const pid_t app = spawnProgram({"sleep", "1000"});

    UpdaterProcess updater(installArguments(std::to_string(app),
                                            {"--isProcess", "--", base64(launcherPidFile()),
                                             base64("-Dkept=1")}),
                           scratch_.path());
    ASSERT_TRUE(updater.waitForOutput("STATE | INFO | Waiting..."));
    int status = 0;
    EXPECT_EQ(waitpid(product, &status, 0), product);
    EXPECT_TRUE(WIFSIGNALED(status));
    kill(app, SIGKILL);
    waitpid(app, nullptr, 0);
    const UpdaterResult result = updater.wait();
    ASSERT_EQ(result.status, 0) << result.err;

    const std::vector<std::string> lines = result.lines();
    for (const std::string& line : {
             std::string("STATE | BACKUP | Success to copy file from ") + app_dir_ + "/app.bin to " +
                 update_dir_ + "/backup/app.bin",
             std::string("STATE | COPY | Success to copy file from ") + update_dir_ +
                 "/1.1/lib/new.so to " + app_dir_ + "/lib/new.so",
             std::string("STATE | REMOVED | Success to remove file ") + app_dir_ + "/gone.txt",
             std::string("STATE | WAITING | Waiting app closes..."),
             std::string("STATE | VERIFY | Verify distribution..."),
             std::string("END | OK | Update installed"),
         })
    {
        EXPECT_TRUE(contains(lines, line)) << line << "\n" << result.out;
    }
    EXPECT_EQ(lines.back(), "STATE | RESTART | Restarting...");

    std::map<std::string, std::string> after = folderContent(app_dir_);
    after.erase("app/bin/velmora");
    after.erase("Grunvel");
    EXPECT_EQ(after, (std::map<std::string, std::string>{{"app.bin", "new app, longer"},
                                                        {"dist.json", before_["dist.json"]},
                                                        {"keep.txt", "keep"},
                                                        {"lib/new.so", "new library"},
                                                        {"updater", "new updater"},
                                                        {"updater.old", "old updater"}}));
    EXPECT_FALSE(std::filesystem::exists(update_dir_));

    const pid_t launched = pidIn(launcherPidFile());
    ASSERT_GT(launched, 0);
    EXPECT_EQ(procEntries(launched, "cmdline"),
              (std::vector<std::string>{app_dir_ + "/app/bin/velmora", launcherPidFile(), "-Dkept=1"}));
    kill(launched, SIGKILL);
}

TEST_F(InstallUpdateTest, ServiceModeRestartsInTheConsoleSessionWithoutMachineOptions)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "only root starts programs as another user";
    base::win::LoginSession session;
    session.id = 5;
    session.connect_state = base::win::WTSActive;
    session.uid = 65534;
    session.session_name = "seat0";
    session.display = ":57";
    ASSERT_TRUE(base::win::writeSessionTable({session}));
    prepare(app_dir_, update_dir_);

    const UpdaterResult result = run(installArguments(
        "0", {"--", base64(launcherPidFile()), base64("-Dinjected=1"), base64("-Xmx1g"), base64("plain")}));
    ASSERT_EQ(result.status, 0) << result.err;
    EXPECT_TRUE(contains(result.lines(), "END | OK | Update installed")) << result.out;
    // The updater's own file is replaced in place in the service.
    EXPECT_EQ(readFile(app_dir_ + "/updater"), "new updater");
    EXPECT_FALSE(std::filesystem::exists(app_dir_ + "/updater.old"));

    const pid_t launched = pidIn(launcherPidFile());
    ASSERT_GT(launched, 0) << result.out;
    EXPECT_EQ(procEntries(launched, "cmdline"),
              (std::vector<std::string>{app_dir_ + "/app/bin/velmora", launcherPidFile(), "plain"}));
    const std::string status = readFile("/proc/" + std::to_string(launched) + "/status");
    EXPECT_NE(status.find("\nUid:\t65534\t65534\t65534\t65534\n"), std::string::npos) << status;
    EXPECT_TRUE(contains(procEntries(launched, "environ"), "DISPLAY=:57"));
    kill(launched, SIGKILL);
}

TEST_F(InstallUpdateTest, AFailedVerificationRollsBackToTheOldFiles)
{
    prepare(app_dir_, update_dir_);
    data::Distribution dist = *util::readJsonFile<data::Distribution>(update_dir_ + "/update-dist.json");
    dist.files[0].hash = md5Of("something else");
    util::writeJsonFile(update_dir_ + "/update-dist.json", dist);

    const UpdaterResult result = run(installArguments("0", {"--isProcess", "--withRuntime"}));
    ASSERT_EQ(result.status, 0) << result.err;
    // With the runtime nothing is verified: the install stands.
    EXPECT_EQ(result.lines().back(), "STATE | CLEAN | Cleaning..");
    EXPECT_TRUE(contains(result.lines(), "END | OK | Update installed"));
    EXPECT_FALSE(contains(result.lines(), "STATE | WAITING | Waiting app closes..."));
    EXPECT_FALSE(std::filesystem::exists(launcherPidFile()));

    std::filesystem::remove_all(app_dir_);
    std::filesystem::remove_all(update_dir_);
    prepare(app_dir_, update_dir_);
    util::writeJsonFile(update_dir_ + "/update-dist.json", dist);
    const UpdaterResult checked = run(installArguments("0", {"--isProcess", "--", base64(launcherPidFile())}));
    ASSERT_EQ(checked.status, 0) << checked.err;
    const std::vector<std::string> lines = checked.lines();
    EXPECT_TRUE(contains(lines, "STATE | VERIFY | File " + app_dir_ + "/" + dist.files[0].path +
                                    " failed verification"))
        << checked.out;
    EXPECT_TRUE(contains(lines, "STATE | ROLLBACK | Verify finished with errors, rollback..."));
    EXPECT_TRUE(contains(lines, "ERROR | Install failed, rollback OK, check disk space or permissions"));
    EXPECT_EQ(folderContent(app_dir_), before_);
    EXPECT_FALSE(std::filesystem::exists(app_dir_ + "/lib"));
    killLauncher();
}

// A copy whose source fails to read is a failed copy, not a short one.
TEST_F(InstallUpdateTest, ACopyCutByAReadErrorFails)
{
    const std::string target = scratch_.file("copy-target");
    commands::InstallUpdate::CopiedContent copied;
    EXPECT_FALSE(commands::InstallUpdate::copyFile("/proc/self/mem", target, &copied));
    EXPECT_FALSE(commands::InstallUpdate::copyFile("/proc/self/mem", target));

    const std::string source = scratch_.file("copy-source");
    writeFile(source, "abc");
    ASSERT_TRUE(commands::InstallUpdate::copyFile(source, target, &copied));
    EXPECT_EQ(copied.size, 3);
    EXPECT_EQ(copied.md5, "900150983cd24fb0d6963f7d28e17f72");
}

TEST_F(InstallUpdateTest, APlanInTheWrongStateIsNotInstalled)
{
    prepare(app_dir_, update_dir_);
    data::UpdateDescription description = *plan();
    description.state = UpdateState::DOWNLOADING;
    writePlan(description);
    const std::string log_file = scratch_.file("install.log");

    const UpdaterResult result =
        run(installArguments("0", {"--isProcess", "-l", base64(log_file), "--", base64(launcherPidFile())}));
    ASSERT_EQ(result.status, 0) << result.err;
    EXPECT_TRUE(contains(logMessages(log_file), "UpdateInfo state == DOWNLOADING, backup failed"));
    EXPECT_TRUE(contains(result.lines(), "STATE | BACKUP | Backup files finish failed, rollbacked"));
    EXPECT_TRUE(contains(result.lines(), "ERROR | Install failed, rollback OK, check disk space or permissions"));
    EXPECT_EQ(folderContent(app_dir_), before_);
    killLauncher();
}

TEST_F(InstallUpdateTest, HostilePlansTouchNothing)
{
    const std::string outside = scratch_.file("outside");
    struct Case
    {
        std::string path;
        UpdateAction kind;
    } cases[] = {
        {"../../outside/victim", UpdateAction::UPDATE}, {"../../outside/victim", UpdateAction::REMOVE},
        {"/etc/hostname", UpdateAction::REMOVE},        {"linked/victim", UpdateAction::UPDATE},
        {"..\\..\\outside\\new", UpdateAction::CREATE}, {"a//b", UpdateAction::CREATE},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.path);
        std::filesystem::remove_all(app_dir_);
        std::filesystem::remove_all(update_dir_);
        std::filesystem::remove_all(outside);
        writeFile(outside + "/victim", "victim");
        prepare(app_dir_, update_dir_);
        std::filesystem::create_directory_symlink(outside, app_dir_ + "/linked");
        writeFile(update_dir_ + "/1.1/linked/victim", "evil");
        before_ = folderContent(app_dir_);
        data::UpdateDescription description = *plan();
        const data::File record = fileRecord(c.path, "evil");
        std::vector<data::UpdateAction>& list = c.kind == UpdateAction::CREATE   ? description.create
                                                : c.kind == UpdateAction::UPDATE ? description.update
                                                                                 : description.remove;
        list.push_back({c.kind, c.path, record.size, record.hash});
        writePlan(description);

        const UpdaterResult result = run(installArguments("0", {"--isProcess", "--", base64(launcherPidFile())}));
        ASSERT_EQ(result.status, 0) << result.err;
        EXPECT_TRUE(contains(result.lines(), "ERROR | Invalid path in update info: " + c.path)) << result.out;
        EXPECT_TRUE(contains(result.lines(), "ERROR | Install failed, rollback OK, check disk space or permissions"));
        EXPECT_EQ(folderContent(outside), (std::map<std::string, std::string>{{"victim", "victim"}}));
        EXPECT_EQ(folderContent(app_dir_), before_);
        killLauncher();
        std::filesystem::remove(launcherPidFile());
    }
}

// The installation the plan of prepare() makes of the old one.
std::map<std::string, std::string> newVersionOf(std::map<std::string, std::string> old)
{
    old.erase("gone.txt");
    old["app.bin"] = "new app, longer";
    old["lib/new.so"] = "new library";
    old["updater"] = "new updater";
    old["updater.old"] = "old updater";
    return old;
}

// An install ended by SIGKILL after one of its steps, then the updater started again: the
// installation is the old version or the new one, byte for byte, never a mix, and nothing of the
// install's work is left. Until every file has been replaced the old version comes back; after
// that the new one stays.
struct KillPoint
{
    const char* kill_at; // the step, "#n" for its n-th pass
    bool verify_fails;   // a file of the new version's list is not what it says
    bool new_version;
};

class InstallKillTest : public InstallUpdateTest, public ::testing::WithParamInterface<KillPoint>
{};

TEST_P(InstallKillTest, LeavesTheOldOrTheNewVersion)
{
    const KillPoint& c = GetParam();
    prepare(app_dir_, update_dir_);
    if (c.verify_fails)
    {
        data::Distribution dist =
            *util::readJsonFile<data::Distribution>(update_dir_ + "/update-dist.json");
        for (data::File& file : dist.files)
        {
            if (file.path == "keep.txt")
                file.hash = md5Of("not kept");
        }
        util::writeJsonFile(update_dir_ + "/update-dist.json", dist);
    }

    {
        base::test::ScopedEnvironmentVariable kill_at("ORVINTA_INSTALL_KILL_AT", c.kill_at);
        const UpdaterResult killed = run(installArguments("0", {"--isProcess"}));
        ASSERT_EQ(killed.status, -1) << "not killed at " << c.kill_at << "\n" << killed.out;
    }
    // The clean-up the desktop application runs at its next start; it also takes away the
    // ".old" files of the updater.
    run({"clear-update", "-a", base64(app_dir_)});

    std::map<std::string, std::string> expected = c.new_version ? newVersionOf(before_) : before_;
    expected.erase("updater.old");
    EXPECT_EQ(folderContent(app_dir_), expected);
    EXPECT_EQ(std::filesystem::exists(app_dir_ + "/lib"), c.new_version);
    EXPECT_FALSE(std::filesystem::exists(app_dir_ + "/.update-work"));
    // The update is over either way, as an install that ran to its end leaves it.
    if (c.new_version || c.verify_fails)
    {
        EXPECT_FALSE(std::filesystem::exists(update_dir_ + "/backup"));
    }
}

// Every step of the install of prepare(): the backup copies, the plan's state, the staged files,
// the journal, each file set aside, put in place or removed, the commit, the verification and
// the clean-up; and, when the verification fails, the rollback and its undo steps.
INSTANTIATE_TEST_SUITE_P(
    EveryStep, InstallKillTest,
    ::testing::Values(KillPoint{"backup#1", false, false}, KillPoint{"backup#2", false, false},
                      KillPoint{"installing", false, false}, KillPoint{"staged#1", false, false},
                      KillPoint{"staged#3", false, false}, KillPoint{"journal", false, false},
                      KillPoint{"aside#1", false, false}, KillPoint{"placed#1", false, false},
                      KillPoint{"placed#2", false, false}, KillPoint{"aside#2", false, false},
                      KillPoint{"placed#3", false, false}, KillPoint{"removed#1", false, false},
                      KillPoint{"committed", false, true}, KillPoint{"verified", false, true},
                      KillPoint{"cleaned", false, true}, KillPoint{"rollback", true, false},
                      KillPoint{"undo#1", true, false}, KillPoint{"undo#3", true, false},
                      KillPoint{"undo#5", true, false}),
    [](const ::testing::TestParamInfo<KillPoint>& info) {
        std::string name =
            std::string(info.param.kill_at) + (info.param.verify_fails ? "_verify_fails" : "");
        for (char& c : name)
        {
            if (!std::isalnum(static_cast<unsigned char>(c)))
                c = '_';
        }
        return name;
    });

// The install command as the install benchmark runs it: in this process, as the user's process,
// without an application. The product's programs of this installation end with their children;
// the same program of another installation (here one beside it below the same root) runs on,
// and the log says so once.
TEST_F(InstallUpdateTest, TheProductStopEndsOnlyThisInstallationsPrograms)
{
    prepare(app_dir_, update_dir_);
    const std::string inside = app_dir_ + "/Grunvel";
    const std::string outside = root_ + "/opt/Kestrava LLC/Another Desktop/Grunvel";
    std::filesystem::create_directories(std::filesystem::path(outside).parent_path());
    std::filesystem::copy_file(kTestProgram, inside);
    std::filesystem::copy_file("/bin/sleep", outside);
    chmod(outside.c_str(), 0755);
    const pid_t product = spawnProgram({inside, "--with-child", run_dir_ + "/grunvel.pid"});
    ASSERT_EQ(pidIn(run_dir_ + "/grunvel.pid"), product);
    const pid_t other = spawnProgram({outside, "1000"});
    ASSERT_GT(other, 0);
    ASSERT_TRUE(waitFor([&] {
        std::error_code error;
        return std::filesystem::read_symlink("/proc/" + std::to_string(other) + "/exe", error) ==
               std::filesystem::canonical(outside);
    }));
    const std::string log_file = scratch_.file("install.log");

    std::ostringstream output;
    commands::InstallUpdate command;
    command.parseArguments({"-p", "0", "-a", base64(app_dir_), "-i", base64(update_dir_),
                            "--isProcess", "-l", base64(log_file), "--",
                            base64(launcherPidFile())});
    command.setOutput(&output);
    command.setSleepForTesting([](int32_t) {});
    command.run();
    EXPECT_NE(output.str().find("END | OK | Update installed"), std::string::npos) << output.str();

    int status = 0;
    EXPECT_EQ(waitpid(product, &status, 0), product);
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);
    EXPECT_TRUE(native::ContextPlatform::isProcessAlive(other));
    const std::vector<std::string> messages = logMessages(log_file);
    EXPECT_EQ(std::count(messages.begin(), messages.end(),
                         "Left running, not of this installation: " +
                             std::filesystem::canonical(outside).string() + " (process " +
                             std::to_string(other) + ")"),
              1);
    kill(other, SIGKILL);
    waitpid(other, nullptr, 0);
    killLauncher();
}

// The updater's own state survives a file list that drops it: the installed version's record,
// the settings and the log being written. The wait script, which nothing here runs, is gone
// after the install, and a machine with nobody logged on starts no application and asks for no
// user's token.
TEST_F(InstallUpdateTest, TheUpdatersOwnFilesStayAndNothingIsLeftBehind)
{
    prepare(app_dir_, update_dir_);
    writeFile(app_dir_ + "/updater-settings.json", "{}");
    const std::string log_file = app_dir_ + "/logs/update.log";
    writeFile(log_file, "");
    writeFile(app_dir_ + "/run.bat", std::string(commands::PrepareInstallUpdate::scriptText()));
    data::UpdateDescription description = *plan();
    for (const char* path : {"dist.json", "updater-settings.json", "logs/update.log"})
        description.remove.push_back({UpdateAction::REMOVE, path, 0, md5Of("")});
    writePlan(description);
    const std::string dist = readFile(app_dir_ + "/dist.json");
    // No session with a user: the table is there and empty.
    ASSERT_TRUE(base::win::writeSessionTable({}));

    const UpdaterResult result = run(installArguments("0", {"-l", base64(log_file)}));
    ASSERT_EQ(result.status, 0) << result.err;
    EXPECT_TRUE(contains(result.lines(), "END | OK | Update installed")) << result.out;
    EXPECT_EQ(readFile(app_dir_ + "/dist.json"), dist);
    EXPECT_EQ(readFile(app_dir_ + "/updater-settings.json"), "{}");
    EXPECT_TRUE(std::filesystem::exists(log_file));
    EXPECT_FALSE(std::filesystem::exists(app_dir_ + "/run.bat"));
    EXPECT_FALSE(std::filesystem::exists(app_dir_ + "/gone.txt"));

    const std::vector<std::string> messages = logMessages(log_file);
    for (const std::string& message : messages)
        EXPECT_EQ(message.find("WTSQueryUserToken"), std::string::npos) << message;
    EXPECT_TRUE(contains(messages, "Kept the updater's own file " + app_dir_ + "/dist.json"));
    EXPECT_TRUE(contains(messages,
                         "No user is logged on in the session to start the application "
                         "in; it is not started"));
    EXPECT_FALSE(std::filesystem::exists(launcherPidFile()));

    // A file of that name that is not the wait script is not ours to remove.
    std::filesystem::remove_all(update_dir_);
    prepare(app_dir_, update_dir_);
    writeFile(app_dir_ + "/run.bat", "someone else's");
    ASSERT_EQ(run(installArguments("0", {"--isProcess", "--withRuntime"})).status, 0);
    EXPECT_EQ(readFile(app_dir_ + "/run.bat"), "someone else's");
}

class InstallUpdateDiskTest : public InstallUpdateTest
{
protected:
    void SetUp() override
    {
        if (geteuid() != 0)
            GTEST_SKIP() << "mounting a small file system needs root";
        small_ = std::make_unique<native::test::SmallFileSystem>(scratch_.file("small"), 256 * 1024);
        if (small_->path().empty())
            GTEST_SKIP() << "no tmpfs here";
    }

    // Makes the next version's app.bin bigger than the small disk.
    void growNextVersion()
    {
        const std::string big(512 * 1024, 'b');
        writeFile(update_dir_ + "/1.1/app.bin", big);
        data::UpdateDescription description = *plan();
        description.update[0].size = static_cast<int64_t>(big.size());
        description.update[0].hash = md5Of(big);
        writePlan(description);
    }

    std::unique_ptr<native::test::SmallFileSystem> small_;
};

TEST_F(InstallUpdateDiskTest, ACopyOntoAFullDiskIsRolledBack)
{
    prepare(small_->path() + "/app", update_dir_);
    growNextVersion();

    const UpdaterResult result = run(installArguments("0", {"--isProcess", "--", base64(launcherPidFile())}));
    ASSERT_EQ(result.status, 0) << result.err;
    const std::vector<std::string> lines = result.lines();
    EXPECT_TRUE(contains(lines, "STATE | COPY | Failed to copy file from " + update_dir_ +
                                    "/1.1/app.bin to " + app_dir_ + "/app.bin"))
        << result.out;
    EXPECT_TRUE(contains(lines, "ERROR | Install failed, rollback OK, check disk space or permissions"));
    EXPECT_EQ(folderContent(app_dir_), before_);
    EXPECT_FALSE(std::filesystem::exists(app_dir_ + "/lib"));
    killLauncher();
}

TEST_F(InstallUpdateDiskTest, ABackupOntoAFullDiskLeavesTheApplicationAlone)
{
    prepare(app_dir_, small_->path() + "/update");
    // The backup of app.bin does not fit.
    writeFile(app_dir_ + "/app.bin", std::string(512 * 1024, 'a'));
    before_ = folderContent(app_dir_);

    const UpdaterResult result = run(installArguments("0", {"--isProcess", "--", base64(launcherPidFile())}));
    ASSERT_EQ(result.status, 0) << result.err;
    const std::vector<std::string> lines = result.lines();
    EXPECT_TRUE(contains(lines, "STATE | BACKUP | Failed to copy file from " + app_dir_ +
                                    "/app.bin to " + update_dir_ + "/backup/app.bin"))
        << result.out;
    EXPECT_TRUE(contains(lines, "STATE | BACKUP | Backup files finish failed, rollbacked"));
    EXPECT_EQ(folderContent(app_dir_), before_);
    killLauncher();
}

} // namespace
} // namespace updater::test
