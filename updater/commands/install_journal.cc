#include "updater/commands/install_journal.h"

#include "updater/commands/update_paths.h"
#include "updater/util/base64.h"
#include "updater/util/logger.h"

#include <fcntl.h>
#include <sys/file.h>
#include <signal.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>

namespace updater::commands {

namespace fs = std::filesystem;

namespace {

constexpr char kJournalFile[] = "journal";
constexpr char kJournalHeader[] = "orvinta-install-journal 1";
constexpr char kUpdateRecord[] = "update";
constexpr char kStepRecord[] = "step";
constexpr char kEndRecord[] = "end";
constexpr char kCommitMark[] = "commit";
constexpr char kRollbackMark[] = "rollback";
constexpr char kStagedFolder[] = "new";
constexpr char kSavedFolder[] = "old";
// The file the recovery looks for before it removes a recorded update folder: only an update
// folder is ever removed.
constexpr char kUpdateInfoFile[] = "update.json";
constexpr char kKillPointVariable[] = "ORVINTA_INSTALL_KILL_AT";

char kindLetter(InstallStep::Kind kind)
{
    switch (kind)
    {
        case InstallStep::Kind::FOLDER:
            return 'F';
        case InstallStep::Kind::REPLACE:
            return 'R';
        case InstallStep::Kind::DROP:
            return 'D';
    }
    return '?';
}

std::optional<InstallStep::Kind> kindOf(std::string_view letter)
{
    if (letter == "F")
        return InstallStep::Kind::FOLDER;
    if (letter == "R")
        return InstallStep::Kind::REPLACE;
    if (letter == "D")
        return InstallStep::Kind::DROP;
    return std::nullopt;
}

// Whether anything (a link included) lies at |path|.
bool present(const std::string& path)
{
    std::error_code error;
    return fs::exists(fs::symlink_status(path, error));
}

bool fsyncPath(const std::string& path, int flags)
{
    const int fd = open(path.c_str(), flags | O_CLOEXEC);
    if (fd < 0)
        return false;
    const bool synced = fsync(fd) == 0;
    close(fd);
    return synced;
}

// Writes back everything of the file system that holds |folder|: the staged files' data, and
// the renames done so far, in one call rather than one per file.
bool syncFileSystem(const std::string& folder)
{
    const int fd = open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0)
        return false;
    const bool synced = syncfs(fd) == 0;
    close(fd);
    return synced;
}

// Moves |from| to |to|, replacing what lies there, with the folders above |to| made.
bool move(const std::string& from, const std::string& to)
{
    std::error_code error;
    fs::create_directories(fs::path(to).parent_path(), error);
    fs::rename(from, to, error);
    return !error;
}

std::string encoded(const std::string& path)
{
    return util::encodeBase64(path);
}

} // namespace

InstallJournal::InstallJournal(std::string app_dir) : app_dir_(std::move(app_dir)) {}

InstallJournal::~InstallJournal()
{
    DCHECK_CALLED_ON_VALID_THREAD(thread_checker_);
    if (lock_fd_ >= 0)
        close(lock_fd_);
}

bool InstallJournal::lock()
{
    DCHECK_CALLED_ON_VALID_THREAD(thread_checker_);
    if (lock_fd_ >= 0)
        return true;
    const int fd = open(app_dir_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0)
        return false;
    if (flock(fd, LOCK_EX | LOCK_NB) != 0)
    {
        close(fd);
        return false;
    }
    lock_fd_ = fd;
    return true;
}

std::string InstallJournal::workFolder() const
{
    return (fs::path(app_dir_) / kWorkFolder).string();
}

std::string InstallJournal::journalPath() const
{
    return (fs::path(workFolder()) / kJournalFile).string();
}

// static
std::string InstallJournal::stagedPath(const std::string& path)
{
    return std::string(kWorkFolder) + "/" + kStagedFolder + "/" + path;
}

// static
std::string InstallJournal::savedPath(const std::string& path)
{
    return std::string(kWorkFolder) + "/" + kSavedFolder + "/" + path;
}

std::string InstallJournal::full(const std::string& path) const
{
    return (fs::path(app_dir_) / path).string();
}

bool InstallJournal::exists() const
{
    return present(journalPath());
}

bool InstallJournal::prepare()
{
    DCHECK_CALLED_ON_VALID_THREAD(thread_checker_);
    if (!lock() || exists())
        return false;
    std::error_code error;
    fs::remove_all(workFolder(), error);
    return fs::create_directory(workFolder(), error) && !error;
}

bool InstallJournal::begin(const std::string& update_dir, const std::vector<InstallStep>& steps)
{
    DCHECK_CALLED_ON_VALID_THREAD(thread_checker_);
    steps_ = steps;
    if (!syncFileSystem(workFolder()))
        return false;
    std::ostringstream text;
    text << kJournalHeader << '\n' << kUpdateRecord << ' ' << encoded(update_dir) << '\n';
    for (const InstallStep& step : steps)
    {
        text << kStepRecord << ' ' << kindLetter(step.kind) << ' ' << encoded(step.target) << ' '
             << encoded(step.saved) << ' ' << encoded(step.staged) << '\n';
    }
    text << kEndRecord << '\n';

    // Written whole under another name and renamed: a journal is complete or absent.
    const std::string temporary = journalPath() + ".new";
    {
        std::ofstream file(temporary, std::ios::binary | std::ios::trunc);
        file << text.str();
        file.flush();
        if (!file)
            return false;
    }
    if (!fsyncPath(temporary, O_RDONLY))
        return false;
    std::error_code error;
    fs::rename(temporary, journalPath(), error);
    return !error && fsyncPath(workFolder(), O_RDONLY | O_DIRECTORY);
}

bool InstallJournal::appendMark(std::string_view mark)
{
    const int fd = open(journalPath().c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
    if (fd < 0)
        return false;
    const std::string line = std::string(mark) + "\n";
    const bool written =
        write(fd, line.data(), line.size()) == static_cast<ssize_t>(line.size()) && fsync(fd) == 0;
    close(fd);
    return written;
}

bool InstallJournal::markCommitted()
{
    DCHECK_CALLED_ON_VALID_THREAD(thread_checker_);
    // Every rename must be on disk before the list says so.
    return syncFileSystem(workFolder()) && appendMark(kCommitMark);
}

bool InstallJournal::markRollback()
{
    DCHECK_CALLED_ON_VALID_THREAD(thread_checker_);
    return appendMark(kRollbackMark);
}

bool InstallJournal::undo(std::vector<std::string>* removed)
{
    DCHECK_CALLED_ON_VALID_THREAD(thread_checker_);
    bool restored = true;
    for (auto step = steps_.rbegin(); step != steps_.rend(); ++step)
    {
        const std::string target = full(step->target);
        switch (step->kind)
        {
            case InstallStep::Kind::FOLDER:
                // Only an empty folder goes: anything else in it was not ours.
                rmdir(target.c_str());
                break;
            case InstallStep::Kind::REPLACE:
            {
                const std::string staged = full(step->staged);
                const std::string saved = full(step->saved);
                // A staged file that is gone was put in place: it goes back first, so that a
                // second undo after this one is cut short sees the same thing again.
                bool placed = false;
                if (!present(staged) && present(target))
                {
                    placed = true;
                    if (!move(target, staged))
                    {
                        restored = false;
                        break;
                    }
                }
                if (present(saved))
                {
                    if (!move(saved, target))
                        restored = false;
                }
                else if (placed && removed)
                {
                    removed->push_back(step->target);
                }
                break;
            }
            case InstallStep::Kind::DROP:
                if (present(full(step->saved)) && !move(full(step->saved), target))
                    restored = false;
                break;
        }
        installKillPoint("undo");
    }
    return syncFileSystem(app_dir_) && restored;
}

void InstallJournal::finish()
{
    DCHECK_CALLED_ON_VALID_THREAD(thread_checker_);
    std::error_code error;
    fs::remove_all(fs::path(workFolder()) / kSavedFolder, error);
    fs::remove_all(fs::path(workFolder()) / kStagedFolder, error);
    fs::remove(journalPath(), error);
    fs::remove_all(workFolder(), error);
    fsyncPath(app_dir_, O_RDONLY | O_DIRECTORY);
}

std::optional<InstallJournal::Recorded> InstallJournal::read()
{
    DCHECK_CALLED_ON_VALID_THREAD(thread_checker_);
    std::ifstream file(journalPath(), std::ios::binary);
    std::string line;
    if (!std::getline(file, line) || line != kJournalHeader)
        return std::nullopt;

    Recorded recorded;
    std::vector<InstallStep> steps;
    bool ended = false;
    // The installation folder is resolved once, not for each recorded path.
    const PathsBelow installed(app_dir_);
    const auto safe = [&](const std::string& path) {
        return isSafeRelativePath(path) && installed.holds(path);
    };
    while (std::getline(file, line))
    {
        std::istringstream fields(line);
        std::string record;
        fields >> record;
        if (!ended && record == kUpdateRecord)
        {
            std::string value;
            fields >> value;
            std::optional<std::string> folder = util::decodeBase64(value);
            if (!folder)
                return std::nullopt;
            recorded.update_dir = *folder;
        }
        else if (!ended && record == kStepRecord)
        {
            std::string letter;
            std::string texts[3];
            fields >> letter >> texts[0] >> texts[1] >> texts[2];
            std::optional<InstallStep::Kind> kind = kindOf(letter);
            std::optional<std::string> paths[3];
            for (int i = 0; i < 3; ++i)
                paths[i] = util::decodeBase64(texts[i]);
            if (!kind || !paths[0] || !paths[1] || !paths[2] || !safe(*paths[0]))
                return std::nullopt;
            if (*kind != InstallStep::Kind::FOLDER && !safe(*paths[1]))
                return std::nullopt;
            if (*kind == InstallStep::Kind::REPLACE && !safe(*paths[2]))
                return std::nullopt;
            steps.push_back({*kind, *paths[0], *paths[1], *paths[2]});
        }
        else if (!ended && record == kEndRecord)
        {
            ended = true;
        }
        else if (ended && record == kCommitMark)
        {
            recorded.committed = true;
        }
        else if (ended && record == kRollbackMark)
        {
            recorded.rollback = true;
        }
        else if (!record.empty())
        {
            return std::nullopt;
        }
    }
    if (!ended)
        return std::nullopt;
    steps_ = std::move(steps);
    return recorded;
}

RecoveryResult recoverInterruptedInstall(const std::string& app_dir)
{
    if (app_dir.empty())
        return RecoveryResult::NOTHING;
    InstallJournal journal(app_dir);
    // An install that still runs is its own business.
    if (!journal.lock())
        return RecoveryResult::NOTHING;
    if (!journal.exists())
    {
        // Staged files of an install cut short before it touched anything.
        if (present(journal.workFolder()))
        {
            std::error_code error;
            fs::remove_all(journal.workFolder(), error);
            util::Logger::log("Removed the staged files of an install that was cut short: " +
                              journal.workFolder());
        }
        return RecoveryResult::NOTHING;
    }

    std::optional<InstallJournal::Recorded> recorded = journal.read();
    if (!recorded)
    {
        util::Logger::log("The install journal " + journal.journalPath() +
                          " cannot be read; the installation is left as it is");
        return RecoveryResult::FAILED;
    }
    RecoveryResult result = RecoveryResult::FINISHED;
    if (recorded->committed && !recorded->rollback)
    {
        util::Logger::log("Finishing the install that was cut short in " + app_dir +
                          ": every file had been replaced");
    }
    else
    {
        util::Logger::log("Rolling back the install that was cut short in " + app_dir);
        if (!journal.undo())
        {
            util::Logger::log(
                "The rollback of the install in " + app_dir +
                " could not put every file back; it is tried again at the next start");
            return RecoveryResult::FAILED;
        }
        result = RecoveryResult::ROLLED_BACK;
    }

    // As the install itself ends: its update folder goes, with the backup of the version that
    // is no longer the one to go back to.
    if (!recorded->update_dir.empty() &&
        present((fs::path(recorded->update_dir) / kUpdateInfoFile).string()))
    {
        std::error_code error;
        fs::remove_all(recorded->update_dir, error);
    }
    journal.finish();
    util::Logger::log(result == RecoveryResult::FINISHED ? "The cut-short install is finished"
                                                         : "The cut-short install is rolled back");
    return result;
}

void installKillPoint(std::string_view point)
{
#if defined(ORVINTA_INSTALL_KILL_POINTS)
    static std::map<std::string, int, std::less<>> passes;
    const char* wanted = std::getenv(kKillPointVariable);
    if (!wanted)
        return;
    std::string_view name(wanted);
    int pass = 1;
    if (const size_t hash = name.find('#'); hash != std::string_view::npos)
    {
        pass = std::atoi(std::string(name.substr(hash + 1)).c_str());
        name = name.substr(0, hash);
    }
    if (name != point)
        return;
    if (++passes[std::string(point)] == pass)
        raise(SIGKILL);
#else
    (void)point;
    (void)kKillPointVariable;
#endif
}

} // namespace updater::commands
