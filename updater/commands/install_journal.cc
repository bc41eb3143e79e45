#include "updater/commands/install_journal.h"

#include "updater/commands/install_files.h"
#include "updater/commands/update_paths.h"
#include "updater/util/base64.h"
#include "updater/util/logger.h"
#include "native/file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/file.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <sstream>

namespace updater::commands {

namespace fs = std::filesystem;

namespace {

constexpr char kJournalFile[] = "journal";
// Version 2 records the update folder's identity and each replaced file's digest; a journal of
// version 1 proves neither and is not trusted.
constexpr char kJournalHeader[] = "orvinta-install-journal 2";
// The journal of the updater before it: the update folder by its path alone, and each step's
// three paths without a digest. An install that updater left cut short is still undone, by the
// rules that updater undid it by; its update folder, which the journal cannot prove to be the
// one it used, stays.
constexpr char kJournalHeaderVersion1[] = "orvinta-install-journal 1";
// The lock file in the work folder.
constexpr char kLockFile[] = "lock";
// No group or other bits: only the installing user may open the work folder or its lock.
constexpr mode_t kPrivateFolderMode = 0700;
constexpr mode_t kPrivateFileMode = 0600;
constexpr mode_t kOthersBits = 077;
// A lock file that a finishing install removed between its opening and its lock is opened again;
// more than a few turns means the folder is being fought over.
constexpr int kLockAttempts = 4;
constexpr char kUpdateRecord[] = "update";
constexpr char kStepRecord[] = "step";
constexpr char kEndRecord[] = "end";
constexpr char kCommitMark[] = "commit";
constexpr char kRollbackMark[] = "rollback";
constexpr char kStagedFolder[] = "new";
constexpr char kSavedFolder[] = "old";
constexpr char kKillPointVariable[] = "ORVINTA_INSTALL_KILL_AT";
constexpr char kStopPointVariable[] = "ORVINTA_INSTALL_STOP_AT";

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
    return install_files::makeFolders(fs::path(to).parent_path().string()) &&
           install_files::rename(from, to);
}

// True when |path| is a regular file whose content has the MD5 digest |md5|: the file an install
// staged, wherever it has been moved since.
bool holdsContent(const std::string& path, const std::string& md5)
{
    struct stat status;
    if (md5.empty() || lstat(path.c_str(), &status) != 0 || !S_ISREG(status.st_mode))
        return false;
    native::files::File file(path);
    if (!file.open("rb"))
        return false;
    return file.md5() == md5;
}

// Closes a descriptor when the scope ends, however it ends.
struct ClosedAtEnd
{
    explicit ClosedAtEnd(int descriptor) : fd(descriptor) {}
    ~ClosedAtEnd() { close(fd); }
    int fd;
    ClosedAtEnd(const ClosedAtEnd&) = delete;
    ClosedAtEnd& operator=(const ClosedAtEnd&) = delete;
};

bool isPrivateTo(const struct stat& status, uid_t user)
{
    return status.st_uid == user && (status.st_mode & kOthersBits) == 0;
}

// A field of the journal: Base64, or "-" for an empty text so that every field is a word.
constexpr char kEmptyField[] = "-";

std::string encoded(const std::string& text)
{
    return text.empty() ? std::string(kEmptyField) : util::encodeBase64(text);
}

std::optional<std::string> decoded(const std::string& field)
{
    if (field == kEmptyField)
        return std::string();
    if (field.empty())
        return std::nullopt;
    return util::decodeBase64(field);
}

// A step of a version-1 journal: the kind's letter, then the target, the set-aside and the staged
// path in Base64, an empty path written as nothing (so a folder has only its target, a removal no
// staged path). Each path the kind uses must pass |safe|.
template <class Safe>
std::optional<InstallStep> readVersion1Step(std::istringstream& fields, const Safe& safe)
{
    std::string letter;
    fields >> letter;
    const std::optional<InstallStep::Kind> kind = kindOf(letter);
    if (!kind)
        return std::nullopt;
    const size_t used = *kind == InstallStep::Kind::FOLDER ? 1
                        : *kind == InstallStep::Kind::DROP ? 2
                                                           : 3;
    std::string paths[3];
    for (size_t i = 0; i < used; ++i)
    {
        std::string text;
        if (!(fields >> text))
            return std::nullopt;
        std::optional<std::string> path = util::decodeBase64(text);
        if (!path || !safe(*path))
            return std::nullopt;
        paths[i] = *path;
    }
    std::string rest;
    if (fields >> rest)
        return std::nullopt;
    InstallStep step;
    step.kind = *kind;
    step.target = paths[0];
    step.saved = paths[1];
    step.staged = paths[2];
    return step;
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
    const std::string folder = workFolder();
    const std::string lock_path = (fs::path(folder) / kLockFile).string();
    const uid_t user = geteuid();
    for (int attempt = 0; attempt < kLockAttempts; ++attempt)
    {
        if (!install_files::makeFolder(folder, kPrivateFolderMode) && errno != EEXIST)
            return false;
        const int folder_fd = open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (folder_fd < 0)
            return false;
        const ClosedAtEnd folder_closed{folder_fd};
        struct stat status;
        if (fstat(folder_fd, &status) != 0 || status.st_uid != user)
        {
            util::Logger::log("The work folder " + folder +
                              " is not the installing user's; the installation is left alone");
            return false;
        }
        if (!isPrivateTo(status, user))
        {
            // Made by an older install, open to others: whoever opened its lock file then may
            // hold it still, so the lock file is made anew once the folder is closed.
            if (fchmod(folder_fd, kPrivateFolderMode) != 0)
                return false;
            install_files::beforeChange();
            unlinkat(folder_fd, kLockFile, 0);
        }
        install_files::beforeChange();
        const int fd = openat(folder_fd, kLockFile, O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC,
                              kPrivateFileMode);
        if (fd < 0)
            return false;
        struct stat locked;
        if (fstat(fd, &locked) != 0 || !S_ISREG(locked.st_mode) || !isPrivateTo(locked, user))
        {
            close(fd);
            install_files::unlink(lock_path);
            continue;
        }
        if (flock(fd, LOCK_EX | LOCK_NB) != 0)
        {
            close(fd);
            return false;
        }
        // An install that finished meanwhile removes the lock file it held: a lock on that file
        // is nobody's.
        struct stat named;
        if (stat(lock_path.c_str(), &named) == 0 && named.st_dev == locked.st_dev &&
            named.st_ino == locked.st_ino)
        {
            lock_fd_ = fd;
            return true;
        }
        close(fd);
    }
    return false;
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
    return clearWorkFolder();
}

bool InstallJournal::clearWorkFolder()
{
    bool cleared = true;
    std::error_code error;
    for (const fs::directory_entry& entry : fs::directory_iterator(workFolder(), error))
    {
        if (entry.path().filename() != kLockFile)
            cleared = install_files::removeTree(entry.path().string()) && cleared;
    }
    return cleared && !error;
}

bool InstallJournal::holdsWork() const
{
    std::error_code error;
    for (const fs::directory_entry& entry : fs::directory_iterator(workFolder(), error))
    {
        if (entry.path().filename() != kLockFile)
            return true;
    }
    return false;
}

bool InstallJournal::begin(const std::string& update_dir, const std::vector<InstallStep>& steps)
{
    DCHECK_CALLED_ON_VALID_THREAD(thread_checker_);
    steps_ = steps;
    if (!syncFileSystem(workFolder()))
        return false;
    // The folder as it is, links resolved: a recovery removes only this folder.
    std::error_code error;
    const std::string folder = fs::canonical(update_dir, error).string();
    std::optional<install_files::FileId> id;
    if (!error)
        id = install_files::idOf(folder);
    std::ostringstream text;
    text << kJournalHeader << '\n'
         << kUpdateRecord << ' ' << encoded(id ? folder : "") << ' ' << (id ? id->device : 0) << ' '
         << (id ? id->inode : 0) << ' ' << (id ? id->born_ns : 0) << '\n';
    for (const InstallStep& step : steps)
    {
        text << kStepRecord << ' ' << kindLetter(step.kind) << ' ' << encoded(step.target) << ' '
             << encoded(step.saved) << ' ' << encoded(step.staged) << ' '
             << (step.md5.empty() ? std::string(kEmptyField) : step.md5) << ' '
             << (step.had_installed ? 1 : 0) << '\n';
    }
    text << kEndRecord << '\n';

    // Written whole under another name and renamed: a journal is complete or absent.
    const std::string temporary = journalPath() + ".new";
    {
        install_files::beforeChange();
        std::ofstream file(temporary, std::ios::binary | std::ios::trunc);
        file << text.str();
        file.flush();
        if (!file)
            return false;
    }
    if (!fsyncPath(temporary, O_RDONLY))
        return false;
    return install_files::rename(temporary, journalPath()) &&
           fsyncPath(workFolder(), O_RDONLY | O_DIRECTORY);
}

bool InstallJournal::appendMark(std::string_view mark)
{
    install_files::beforeChange();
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
    if (version1_)
        return undoVersion1(removed);
    bool restored = true;
    // Puts |saved| back at |target| unless something else lies there: that is not ours to
    // replace, and the list stays for a look by hand.
    const auto putBack = [&](const std::string& saved, const std::string& target) {
        if (!present(saved))
            return;
        if (present(target))
        {
            util::Logger::log("Cannot put " + saved + " back: " + target +
                              " is not the file the install placed");
            restored = false;
            return;
        }
        if (!move(saved, target))
            restored = false;
    };
    for (auto step = steps_.rbegin(); step != steps_.rend(); ++step)
    {
        const std::string target = full(step->target);
        switch (step->kind)
        {
            case InstallStep::Kind::FOLDER:
                // Only an empty folder goes: anything else in it was not ours.
                if (present(target))
                    install_files::removeFolder(target);
                break;
            case InstallStep::Kind::REPLACE:
            {
                const std::string staged = full(step->staged);
                const std::string saved = full(step->saved);
                // The staged file was put in place when it is gone from the work folder and the
                // target holds its content. It goes back first, so that a second undo after this
                // one is cut short sees the same thing again. Where an installed file was set
                // aside but is no longer there to go back, the target is that file put back
                // already (the same bytes), and stays.
                if (!present(staged) && (present(saved) || !step->had_installed) &&
                    holdsContent(target, step->md5))
                {
                    if (!move(target, staged))
                    {
                        restored = false;
                        break;
                    }
                    if (!step->had_installed && removed)
                        removed->push_back(step->target);
                }
                putBack(saved, target);
                break;
            }
            case InstallStep::Kind::DROP:
                putBack(full(step->saved), target);
                break;
        }
        installKillPoint("undo");
    }
    return syncFileSystem(app_dir_) && restored;
}

bool InstallJournal::undoVersion1(std::vector<std::string>* removed)
{
    // The rules of the updater that wrote the journal: it recorded no digest, so a staged file
    // that is gone from the work folder is taken to be in place. Its finish deleted the work
    // folder's files before the journal, the cut that made this guess wrong; finish() no longer
    // does, so the work folder is whole whenever its journal is there.
    bool restored = true;
    for (auto step = steps_.rbegin(); step != steps_.rend(); ++step)
    {
        const std::string target = full(step->target);
        switch (step->kind)
        {
            case InstallStep::Kind::FOLDER:
                // Only an empty folder goes: anything else in it was not ours.
                if (present(target))
                    install_files::removeFolder(target);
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
    // The list goes first, for good, while everything it names is still there: a cut here leaves
    // either the whole list or a work folder that nothing needs.
    if (!install_files::unlink(journalPath()) || !fsyncPath(workFolder(), O_RDONLY | O_DIRECTORY))
    {
        return;
    }
    install_files::removeTree(workFolder());
    fsyncPath(app_dir_, O_RDONLY | O_DIRECTORY);
}

std::optional<InstallJournal::Recorded> InstallJournal::read()
{
    DCHECK_CALLED_ON_VALID_THREAD(thread_checker_);
    std::ifstream file(journalPath(), std::ios::binary);
    std::string line;
    if (!std::getline(file, line) || (line != kJournalHeader && line != kJournalHeaderVersion1))
        return std::nullopt;
    const bool version1 = line == kJournalHeaderVersion1;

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
        if (!ended && record == kUpdateRecord && version1)
        {
            std::string value;
            fields >> value;
            std::optional<std::string> folder = util::decodeBase64(value);
            if (!folder)
                return std::nullopt;
            recorded.update_dir = *folder;
        }
        else if (!ended && record == kStepRecord && version1)
        {
            std::optional<InstallStep> step = readVersion1Step(fields, safe);
            if (!step)
                return std::nullopt;
            steps.push_back(std::move(*step));
        }
        else if (!ended && record == kUpdateRecord)
        {
            std::string value;
            fields >> value >> recorded.update_device >> recorded.update_inode >>
                recorded.update_born_ns;
            std::optional<std::string> folder = decoded(value);
            if (!folder || !fields)
                return std::nullopt;
            recorded.update_dir = *folder;
        }
        else if (!ended && record == kStepRecord)
        {
            std::string letter;
            std::string texts[3];
            std::string md5;
            int had_installed = 0;
            fields >> letter >> texts[0] >> texts[1] >> texts[2] >> md5 >> had_installed;
            if (!fields || (had_installed != 0 && had_installed != 1))
                return std::nullopt;
            std::optional<InstallStep::Kind> kind = kindOf(letter);
            std::optional<std::string> paths[3];
            for (int i = 0; i < 3; ++i)
                paths[i] = decoded(texts[i]);
            if (!kind || !paths[0] || !paths[1] || !paths[2] || !safe(*paths[0]))
                return std::nullopt;
            if (*kind != InstallStep::Kind::FOLDER && !safe(*paths[1]))
                return std::nullopt;
            if (*kind == InstallStep::Kind::REPLACE && !safe(*paths[2]))
                return std::nullopt;
            steps.push_back({*kind, *paths[0], *paths[1], *paths[2], md5 == kEmptyField ? "" : md5,
                             had_installed == 1});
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
    version1_ = version1;
    return recorded;
}

namespace {

// True when |inner| is |outer| or lies below it (both resolved).
bool isWithin(const fs::path& inner, const fs::path& outer)
{
    const auto [end, rest] = std::mismatch(outer.begin(), outer.end(), inner.begin(), inner.end());
    return end == outer.end();
}

// Removes the update folder that the journal records, as the install would have at its end.
void removeRecordedUpdateFolder(const InstallJournal::Recorded& recorded,
                                const std::string& app_dir)
{
    if (recorded.update_dir.empty())
        return;
    removeUpdateFolderIfSame(recorded.update_dir,
                             install_files::FileId{recorded.update_device, recorded.update_inode,
                                                   recorded.update_born_ns},
                             app_dir);
}

} // namespace

void removeUpdateFolderIfSame(const std::string& folder_path, const install_files::FileId& expected,
                              const std::string& app_dir)
{
    const fs::path folder(folder_path);
    std::error_code error;
    if (!present(folder_path))
        return;
    const fs::path resolved = fs::canonical(folder, error);
    const fs::path installation = fs::canonical(app_dir, error);
    const std::optional<install_files::FileId> found = install_files::idOf(folder_path);
    if (error || !folder.is_absolute() || resolved != folder || !found || *found != expected ||
        isWithin(installation, resolved) || isWithin(resolved, installation))
    {
        util::Logger::log("The update folder " + folder_path +
                          " is not the one the install used; it is left as it is");
        return;
    }
    install_files::removeTree(folder_path, expected);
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
        // Staged files of an install cut short before it touched anything, or what a finish cut
        // short left after its journal had gone: nothing there is needed any more.
        if (journal.holdsWork())
        {
            util::Logger::log("Removed the staged files of an install that was cut short: " +
                              journal.workFolder());
        }
        install_files::removeTree(journal.workFolder());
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
    removeRecordedUpdateFolder(*recorded, app_dir);
    journal.finish();
    util::Logger::log(result == RecoveryResult::FINISHED ? "The cut-short install is finished"
                                                         : "The cut-short install is rolled back");
    return result;
}

namespace {

#if defined(ORVINTA_INSTALL_KILL_POINTS)
// The change at which a cut in this process is due, counted from the arming; 0 when unarmed.
int cut_at = 0;
int changes_seen = 0;
#endif

} // namespace

void installKillPoint(std::string_view point)
{
#if defined(ORVINTA_INSTALL_KILL_POINTS)
    if (cut_at > 0 && point == "op" && ++changes_seen == cut_at)
    {
        cut_at = 0;
        throw InstallCutForTesting();
    }
    // One count of passes per variable: each names its own "<point>#<n>".
    static std::map<std::string, int, std::less<>> passes[2];
    const struct
    {
        const char* variable;
        int signal;
    } hooks[] = {{kKillPointVariable, SIGKILL}, {kStopPointVariable, SIGSTOP}};
    for (size_t i = 0; i < std::size(hooks); ++i)
    {
        const char* wanted = std::getenv(hooks[i].variable);
        if (!wanted)
            continue;
        std::string_view name(wanted);
        int pass = 1;
        if (const size_t hash = name.find('#'); hash != std::string_view::npos)
        {
            pass = std::atoi(std::string(name.substr(hash + 1)).c_str());
            name = name.substr(0, hash);
        }
        if (name == point && ++passes[i][std::string(point)] == pass)
            raise(hooks[i].signal);
    }
#else
    (void)point;
    (void)kKillPointVariable;
    (void)kStopPointVariable;
#endif
}

void cutInstallAtForTesting(int change)
{
#if defined(ORVINTA_INSTALL_KILL_POINTS)
    cut_at = change;
    changes_seen = 0;
#else
    (void)change;
#endif
}

} // namespace updater::commands
