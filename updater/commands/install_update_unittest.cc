#include "updater/commands/test/updater_test_support.h"

#include "base/test/scoped_environment_variable.h"
#include "base/test/wait_until.h"
#include "base/win/login_session_win.h"
#include "native/context_platform.h"
#include "updater/commands/check_update.h"
#include "updater/commands/install_files.h"
#include "updater/commands/install_journal.h"
#include "updater/commands/install_update.h"
#include "updater/commands/prepare_install_update.h"
#include "native/test/small_file_system.h"
#include "updater/util/json_file.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <grp.h>
#include <signal.h>
#include <sys/file.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <functional>
#include <memory>
#include <set>
#include <sstream>

namespace updater::test {
namespace {

using data::enums::UpdateAction;
using data::enums::UpdateState;

constexpr char kInstalledTestProgram[] = ORVINTA_NATIVE_TEST_PROGRAM;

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

// A folder's identity as the install journal records it.
std::string identity(const std::string& folder)
{
    const std::optional<commands::install_files::FileId> id = commands::install_files::idOf(folder);
    return id ? std::to_string(id->device) + " " + std::to_string(id->inode) + " " +
                    std::to_string(id->born_ns)
              : std::string("0 0 0");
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
        std::filesystem::copy_file(kInstalledTestProgram, app_dir_ + "/app/bin/velmora",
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
    std::filesystem::copy_file(kInstalledTestProgram, grunvel);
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

// Each change to the file system that an install makes (its backup, staging, journal, renames,
// clean-up, and its own rollback when the verification fails), and then each change that the
// recovery at the next start makes, cut one at a time. Whatever was cut, once a recovery has run
// to its end the installation is the old version or the new one byte for byte, with its
// dist.json and without the work folder, and check-update works on it. The cuts are made in this
// process (the change throws instead of happening, and nothing of the install catches it), which
// keeps a walk of some thousand cuts within seconds; the install's own cuts are also made by
// SIGKILL in a child, every few changes, to hold the in-process cut to the real one.
class InstallCrashWalkTest : public InstallUpdateTest, public ::testing::WithParamInterface<bool>
{
protected:
    // The installation and the update of prepare() on a tmpfs where the machine allows one (its
    // syncs cost nothing, where a disk's would be most of a walk's time), the update published,
    // and the folders saved in "<base>/start"; answers the base folder.
    std::string setUpWalk(bool verify_fails)
    {
        constexpr size_t kWalkDiskBytes = size_t{16} * 1024 * 1024;
        memory_ = std::make_unique<native::test::SmallFileSystem>(scratch_.file("walk-disk"),
                                                                  kWalkDiskBytes);
        std::string base = memory_->path().empty() ? scratch_.file("walk") : memory_->path();
        if (!memory_->path().empty())
            chmod(base.c_str(), 0755);
        prepare(base + "/Orvinta Desktop", base + "/update");
        // A launcher that only ends: the walk starts the application once per finished install.
        writeFile(app_dir_ + "/app/bin/velmora", "#!/bin/sh\nexit 0\n");
        chmod((app_dir_ + "/app/bin/velmora").c_str(), 0755);
        before_ = folderContent(app_dir_);
        publish("1.1", 11,
                {{"app.bin", "new app, longer"},
                 {"lib/new.so", "new library"},
                 {"updater", "new updater"},
                 {"keep.txt", "keep"}});
        if (verify_fails)
        {
            // Every file is placed, then the check of the list fails: the install rolls back.
            data::Distribution dist =
                *util::readJsonFile<data::Distribution>(update_dir_ + "/update-dist.json");
            for (data::File& file : dist.files)
            {
                if (file.path == "keep.txt")
                    file.hash = md5Of("not kept");
            }
            util::writeJsonFile(update_dir_ + "/update-dist.json", dist);
        }
        save(base + "/start");
        return base;
    }

    // Runs |body| with its |cut_at|-th change cut (none for 0); true when it ran to its end.
    static bool runCut(int cut_at, const std::function<void()>& body)
    {
        commands::cutInstallAtForTesting(cut_at);
        try
        {
            body();
        }
        catch (const commands::InstallCutForTesting&)
        {
            return false;
        }
        commands::cutInstallAtForTesting(0);
        return true;
    }

    // Runs |body| in a child ended by SIGKILL before its |kill_at|-th change; true when it was.
    static bool runKilled(int kill_at, const std::function<void()>& body)
    {
        const pid_t child = fork();
        if (child == 0)
        {
            setenv("ORVINTA_INSTALL_KILL_AT", ("op#" + std::to_string(kill_at)).c_str(), 1);
            try
            {
                body();
            }
            catch (...)
            {
                _exit(3);
            }
            _exit(0);
        }
        int status = 0;
        return child > 0 && waitpid(child, &status, 0) == child && WIFSIGNALED(status) &&
               WTERMSIG(status) == SIGKILL;
    }

    void install() const
    {
        std::ostringstream output;
        commands::InstallUpdate command;
        command.parseArguments(
            {"-p", "0", "-a", base64(app_dir_), "-i", base64(update_dir_), "--isProcess"});
        command.setOutput(&output);
        command.setSleepForTesting([](int32_t) {});
        command.run();
    }

    void recover() const { commands::recoverInterruptedInstall(app_dir_); }

    void save(const std::string& to) const
    {
        std::filesystem::remove_all(to);
        std::filesystem::create_directories(to);
        std::filesystem::copy(app_dir_, to + "/app", std::filesystem::copy_options::recursive);
        if (std::filesystem::exists(update_dir_))
            std::filesystem::copy(update_dir_, to + "/update",
                                  std::filesystem::copy_options::recursive);
    }

    void load(const std::string& from) const
    {
        std::filesystem::remove_all(app_dir_);
        std::filesystem::remove_all(update_dir_);
        std::filesystem::copy(from + "/app", app_dir_, std::filesystem::copy_options::recursive);
        if (!std::filesystem::exists(from + "/update"))
            return;
        std::filesystem::copy(from + "/update", update_dir_,
                              std::filesystem::copy_options::recursive);
        // The copy is a folder of its own; the journal saved with it named the one it was copied
        // from, which is this one as far as the walk is concerned.
        const std::string journal = app_dir_ + "/.update-work/journal";
        if (!std::filesystem::exists(journal))
            return;
        std::istringstream lines(readFile(journal));
        std::string text;
        for (std::string line; std::getline(lines, line);)
        {
            if (line.starts_with("update ") && line.find(' ', 7) != std::string::npos)
            {
                line = line.substr(0, line.find(' ', 7)) + " " + identity(update_dir_);
            }
            text += line + "\n";
        }
        writeFile(journal, text);
    }

    // After a recovery that ran to its end: the old or the new version, nothing else; check-update
    // is run once for each state of the two folders that the walk meets.
    ::testing::AssertionResult recovered(const std::string& where)
    {
        const std::map<std::string, std::string> content = folderContent(app_dir_);
        const bool is_old = content == before_;
        const bool is_new = content == newVersionOf(before_);
        if (!is_old && !is_new)
        {
            std::string listing;
            for (const auto& [path, text] : content)
                listing.append("\n  ").append(path).append(": ").append(text);
            return ::testing::AssertionFailure() << where << ": neither version:" << listing;
        }
        if (std::filesystem::exists(app_dir_ + "/lib") != is_new ||
            std::filesystem::exists(app_dir_ + "/.update-work"))
        {
            return ::testing::AssertionFailure() << where << ": a folder of the install is left";
        }
        // What check-update reads of the update folder: the plan and the offered version's list.
        std::string key = is_new ? "new" : "old";
        for (const char* name : {"/update.json", "/update-dist.json"})
        {
            key += "|";
            if (std::filesystem::exists(update_dir_ + name))
                key += readFile(update_dir_ + name);
        }
        if (checked_.insert(key).second)
        {
            // The command as the program runs it, in this process.
            std::vector<std::string> arguments = checkArguments();
            arguments.erase(arguments.begin());
            std::ostringstream output;
            commands::CheckUpdate command;
            command.setOutput(&output);
            try
            {
                command.parseArguments(arguments);
                command.run();
            }
            catch (const std::exception& error)
            {
                return ::testing::AssertionFailure()
                       << where << ": check-update failed: " << error.what() << "\n"
                       << output.str();
            }
        }
        return ::testing::AssertionSuccess();
    }

    std::set<std::string> checked_;
    std::unique_ptr<native::test::SmallFileSystem> memory_;
};

TEST_P(InstallCrashWalkTest, EveryCutOfTheInstallAndItsRecoveryLeavesAVersion)
{
    const bool verify_fails = GetParam();
    const std::string base = setUpWalk(verify_fails);
    const std::string start = base + "/start";
    const std::string cut = base + "/cut";

    constexpr int kMostChanges = 400;
    // Every so many install cuts, the same cut by SIGKILL in a child must leave the same folders.
    constexpr int kKilledEvery = 16;
    int install_cuts = 0;
    int recovery_cuts = 0;
    for (int n = 1; n < kMostChanges; ++n)
    {
        load(start);
        if (runCut(n, [&] { install(); }))
        {
            // The whole install, uncut.
            ASSERT_TRUE(recovered("the install run to its end"));
            EXPECT_NE(std::filesystem::exists(app_dir_ + "/lib"), verify_fails);
            break;
        }
        ++install_cuts;
        save(cut);
        if (n % kKilledEvery == 1)
        {
            // The journals differ in the update folder's inode alone.
            const auto files = [&] {
                std::map<std::string, std::string> content = folderContent(app_dir_);
                content.erase(".update-work/journal");
                return content;
            };
            const std::map<std::string, std::string> app = files();
            const std::map<std::string, std::string> update = folderContent(update_dir_);
            load(start);
            ASSERT_TRUE(runKilled(n, [&] { install(); })) << "not killed at change " << n;
            EXPECT_EQ(files(), app) << "change " << n;
            EXPECT_EQ(folderContent(update_dir_), update) << "change " << n;
        }
        for (int m = 1; m < kMostChanges; ++m)
        {
            load(cut);
            const bool whole = runCut(m, [&] { recover(); });
            if (!whole)
            {
                ++recovery_cuts;
                recover();
            }
            ASSERT_TRUE(recovered("install cut at change " + std::to_string(n) + ", recovery at " +
                                  (whole ? std::string("none") : std::to_string(m))));
            // A second start finds nothing more to do and changes nothing.
            const std::map<std::string, std::string> settled = folderContent(app_dir_);
            recover();
            ASSERT_EQ(folderContent(app_dir_), settled);
            if (whole)
                break;
        }
    }
    // The walk met the install's renames and removals, and the recovery's undo of them.
    EXPECT_GT(install_cuts, 20);
    EXPECT_GT(recovery_cuts, install_cuts);
    RecordProperty("install_cuts", install_cuts);
    RecordProperty("recovery_cuts", recovery_cuts);
}

// The journal that the updater before this one wrote (version 1): no digest of the staged files
// and the update folder by its path alone, an empty path written as nothing.
std::string asVersion1Journal(const std::string& journal)
{
    const auto path = [](const std::string& field) { return field == "-" ? std::string() : field; };
    std::istringstream lines(journal);
    std::string text;
    for (std::string line; std::getline(lines, line);)
    {
        std::istringstream fields(line);
        std::string record;
        fields >> record;
        if (record == "orvinta-install-journal")
        {
            line = "orvinta-install-journal 1";
        }
        else if (record == "update")
        {
            std::string folder;
            fields >> folder;
            line = "update " + path(folder);
        }
        else if (record == "step")
        {
            std::string kind, target, saved, staged;
            fields >> kind >> target >> saved >> staged;
            line = "step " + kind + " " + path(target) + " " + path(saved) + " " + path(staged);
        }
        text += line + "\n";
    }
    return text;
}

// An install that the updater before this one left cut short, at any of its changes, is still
// recovered: its journal is read by that updater's rules, and a recovery of it that is cut short
// in turn, at any of its changes, is taken up by the next start. The installation ends as the old
// version or the new one with a working check-update, never blocked by a journal nobody reads.
// The update folder stays where it was left: the journal cannot prove it is the one the install
// used.
TEST_P(InstallCrashWalkTest, AnInstallThePreviousUpdaterLeftCutShortIsRecovered)
{
    const bool verify_fails = GetParam();
    const std::string base = setUpWalk(verify_fails);
    const std::string cut = base + "/cut";
    constexpr int kMostChanges = 400;
    int journals = 0;
    for (int n = 1; n < kMostChanges; ++n)
    {
        load(base + "/start");
        if (runCut(n, [&] { install(); }))
            break;
        const std::string journal = app_dir_ + "/.update-work/journal";
        if (!std::filesystem::exists(journal))
            continue;
        ++journals;
        writeFile(journal, asVersion1Journal(readFile(journal)));
        save(cut);
        for (int m = 1; m < kMostChanges; ++m)
        {
            load(cut);
            const bool had_update_folder = std::filesystem::exists(update_dir_);
            const bool whole = runCut(m, [&] { recover(); });
            if (!whole)
                recover();
            ASSERT_TRUE(recovered("install cut at change " + std::to_string(n) + ", recovery at " +
                                  (whole ? std::string("none") : std::to_string(m))));
            ASSERT_EQ(std::filesystem::exists(update_dir_), had_update_folder);
            if (whole)
                break;
        }
    }
    // The walk met journals of the install's renames and removals.
    EXPECT_GT(journals, 10);
}

// A rollback puts a set-aside file back only where nothing lies: a file that has appeared at its
// place since is not the install's and stays, and the recovery reports that it could not put
// everything back (the journal stays for the next start). The previous updater's journal is
// undone by the same rule.
TEST_F(InstallUpdateTest, ARollbackLeavesAFileThatTookTheSetAsideFilesPlace)
{
    for (const bool version1 : {false, true})
    {
        SCOPED_TRACE(version1 ? "the previous updater's journal" : "this updater's journal");
        std::filesystem::remove_all(app_dir_);
        std::filesystem::remove_all(update_dir_);
        prepare(app_dir_, update_dir_);
        {
            base::test::ScopedEnvironmentVariable kill_at("ORVINTA_INSTALL_KILL_AT", "aside#1");
            ASSERT_EQ(run(installArguments("0", {"--isProcess"})).status, -1);
        }
        const std::string journal = app_dir_ + "/.update-work/journal";
        if (version1)
            writeFile(journal, asVersion1Journal(readFile(journal)));
        std::string target;
        for (const char* name : {"app.bin", "updater"})
        {
            if (!std::filesystem::exists(app_dir_ + "/" + name))
                target = app_dir_ + "/" + name;
        }
        ASSERT_FALSE(target.empty()) << "no installed file was set aside";
        writeFile(target, "another file");

        EXPECT_EQ(commands::recoverInterruptedInstall(app_dir_), commands::RecoveryResult::FAILED);
        EXPECT_EQ(readFile(target), "another file");
        EXPECT_TRUE(std::filesystem::exists(journal));
    }
}

INSTANTIATE_TEST_SUITE_P(Install, InstallCrashWalkTest, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& info) {
                             return info.param ? std::string("VerifyFailsAndRollsBack")
                                               : std::string("Installs");
                         });

// Another local user may read the installation and hold an advisory lock on its folder or on any
// file in it: none of them is the install's lock, which lives in the work folder, the installing
// user's alone. A work folder that an older install left open to others is made private, and its
// lock file made anew, so that whoever opened the old one holds nothing of the install's.
TEST_F(InstallUpdateTest, AnotherUserCannotHoldTheInstallLock)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "only root runs a child as another user";
    prepare(app_dir_, update_dir_);
    const std::string work = app_dir_ + "/.update-work";
    std::filesystem::create_directory(work);
    chmod(work.c_str(), 0755);
    writeFile(work + "/lock", "");
    chmod((work + "/lock").c_str(), 0644);

    int held[2];
    int probe[2];
    ASSERT_EQ(pipe(held), 0);
    ASSERT_EQ(pipe(probe), 0);
    const pid_t other = fork();
    if (other == 0)
    {
        if (setgroups(0, nullptr) != 0 || setgid(65534) != 0 || setuid(65534) != 0)
            _exit(1);
        std::string report;
        for (const std::string& path : {app_dir_, app_dir_ + "/app.bin", work + "/lock"})
        {
            const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
            report += fd >= 0 && flock(fd, LOCK_EX | LOCK_NB) == 0 ? "held " : "free ";
        }
        report += "\n";
        (void)!write(held[1], report.data(), report.size());
        char go = 0;
        (void)!read(probe[0], &go, 1);
        // The work folder as a locking install keeps it.
        report.clear();
        for (const std::string& path : {work, work + "/lock"})
            report += open(path.c_str(), O_RDONLY | O_CLOEXEC) < 0 && errno == EACCES ? "denied "
                                                                                      : "open ";
        report += "\n";
        (void)!write(held[1], report.data(), report.size());
        pause();
        _exit(0);
    }
    ASSERT_GT(other, 0);
    const auto readLine = [&] {
        std::string line;
        char c = 0;
        while (read(held[0], &c, 1) == 1 && c != '\n')
            line += c;
        return line;
    };
    EXPECT_EQ(readLine(), "held held held ");
    {
        commands::InstallJournal journal(app_dir_);
        EXPECT_TRUE(journal.lock());
        (void)!write(probe[1], "g", 1);
        EXPECT_EQ(readLine(), "denied denied ");
        struct stat status;
        ASSERT_EQ(stat(work.c_str(), &status), 0);
        EXPECT_EQ(status.st_mode & 07777, 0700u);
    }

    // The other user still holds its three locks while the install runs.
    const UpdaterResult result = run(installArguments("0", {"--isProcess", "--withRuntime"}));
    ASSERT_EQ(result.status, 0) << result.err;
    EXPECT_TRUE(contains(result.lines(), "END | OK | Update installed")) << result.out;
    EXPECT_EQ(folderContent(app_dir_), newVersionOf(before_));
    EXPECT_FALSE(std::filesystem::exists(work));

    kill(other, SIGKILL);
    waitpid(other, nullptr, 0);
    for (const int fd : {held[0], held[1], probe[0], probe[1]})
        close(fd);
}

// The recovery removes the update folder that the cut install recorded only while it is that very
// folder: not another one made at its path since, not a link put there, and never one that holds
// the installation, whatever the journal says.
TEST_F(InstallUpdateTest, TheRecoveryRemovesOnlyTheUpdateFolderTheInstallUsed)
{
    enum class Change
    {
        NONE,         // the folder as the install left it: it goes
        REMADE,       // another folder made at its path
        LINKED,       // a link to another folder at its path
        HOLDS_INSTALL // the journal names a folder above the installation
    };
    const struct
    {
        const char* name;
        Change change;
        bool update_dir_goes;
    } cases[] = {
        {"the same folder", Change::NONE, true},
        {"another folder at its path", Change::REMADE, false},
        {"a link at its path", Change::LINKED, false},
        {"a folder above the installation", Change::HOLDS_INSTALL, false},
    };
    const std::string elsewhere = scratch_.file("elsewhere");
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        std::filesystem::remove_all(app_dir_);
        std::filesystem::remove_all(update_dir_);
        std::filesystem::remove_all(elsewhere);
        prepare(app_dir_, update_dir_);
        {
            base::test::ScopedEnvironmentVariable kill_at("ORVINTA_INSTALL_KILL_AT", "placed#1");
            ASSERT_EQ(run(installArguments("0", {"--isProcess"})).status, -1);
        }
        writeFile(elsewhere + "/update.json", "{}");
        const std::string journal = app_dir_ + "/.update-work/journal";
        switch (c.change)
        {
            case Change::NONE:
                break;
            case Change::REMADE:
                std::filesystem::remove_all(update_dir_);
                writeFile(update_dir_ + "/update.json", "{}");
                break;
            case Change::LINKED:
                std::filesystem::remove_all(update_dir_);
                std::filesystem::create_directory_symlink(elsewhere, update_dir_);
                break;
            case Change::HOLDS_INSTALL:
            {
                // A journal that names the folder above the installation, by its true identity.
                writeFile(root_ + "/update.json", "{}");
                std::istringstream lines(readFile(journal));
                std::string text;
                for (std::string line; std::getline(lines, line);)
                {
                    if (line.starts_with("update "))
                    {
                        line = "update " + base64(std::filesystem::canonical(root_).string()) +
                               " " + identity(root_);
                    }
                    text += line + "\n";
                }
                writeFile(journal, text);
                break;
            }
        }

        EXPECT_EQ(commands::recoverInterruptedInstall(app_dir_),
                  commands::RecoveryResult::ROLLED_BACK);
        EXPECT_EQ(folderContent(app_dir_), before_);
        EXPECT_EQ(std::filesystem::exists(update_dir_), !c.update_dir_goes);
        EXPECT_EQ(readFile(elsewhere + "/update.json"), "{}");
        if (c.change == Change::LINKED)
        {
            EXPECT_TRUE(std::filesystem::is_symlink(update_dir_));
        }
        std::filesystem::remove(root_ + "/update.json");
    }
}

// The install removes its update folder at its end only while it is the very folder it found at
// its start: not another folder made at its path since, and not a folder the path reaches through
// a link put on the way while the install ran.
TEST_F(InstallUpdateTest, TheInstallRemovesOnlyTheUpdateFolderItUsed)
{
    enum class Change
    {
        NONE,         // the folder as the install found it: it goes
        REMADE,       // another folder made at its path
        PARENT_LINKED // its parent folder replaced by a link to another one holding the same name
    };
    const struct
    {
        const char* name;
        Change change;
    } cases[] = {
        {"the same folder", Change::NONE},
        {"another folder at its path", Change::REMADE},
        {"a link on the way to it", Change::PARENT_LINKED},
    };
    const std::string parent = scratch_.file("updates");
    const std::string moved = scratch_.file("moved");
    const std::string other = scratch_.file("other");
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        for (const std::string& path : {app_dir_, parent, moved, other})
            std::filesystem::remove_all(path);
        prepare(app_dir_, parent + "/update");

        std::unique_ptr<UpdaterProcess> updater;
        {
            base::test::ScopedEnvironmentVariable stop_at("ORVINTA_INSTALL_STOP_AT", "verified");
            updater = std::make_unique<UpdaterProcess>(
                installArguments("0", {"--isProcess", "--withRuntime"}), scratch_.path());
        }
        // Held between its verification and its cleaning.
        ASSERT_TRUE(base::test::waitUntil([&] {
            const std::string stat = readFile("/proc/" + std::to_string(updater->pid()) + "/stat");
            const size_t end = stat.rfind(')');
            return end != std::string::npos && stat.size() > end + 2 && stat[end + 2] == 'T';
        }));
        // What the install must leave: a folder that is not the one it used.
        std::string kept;
        switch (c.change)
        {
            case Change::NONE:
                break;
            case Change::REMADE:
                std::filesystem::rename(update_dir_, moved);
                kept = update_dir_ + "/mine.txt";
                break;
            case Change::PARENT_LINKED:
                std::filesystem::rename(parent, moved);
                std::filesystem::create_directory_symlink(other, parent);
                kept = other + "/update/mine.txt";
                break;
        }
        if (!kept.empty())
            writeFile(kept, "mine");
        kill(updater->pid(), SIGCONT);
        const UpdaterResult result = updater->wait();
        ASSERT_EQ(result.status, 0) << result.err;
        EXPECT_TRUE(contains(result.lines(), "END | OK | Update installed")) << result.out;
        if (kept.empty())
            EXPECT_FALSE(std::filesystem::exists(update_dir_));
        else
            EXPECT_EQ(readFile(kept), "mine");
    }
}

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
    std::filesystem::copy_file(kInstalledTestProgram, inside);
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
