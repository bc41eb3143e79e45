#ifndef UPDATER_COMMANDS_INSTALL_JOURNAL_H
#define UPDATER_COMMANDS_INSTALL_JOURNAL_H

#include "base/threading/thread_checker.h"
#include "updater/commands/install_files.h"

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// The work list of an install, kept on disk in the installation folder so that an install cut
// short (a crash, a kill, a power cut) is finished or undone at the updater's next start.
//
// An install stages every new file in the work folder, verifies it, writes the whole list of
// steps (synced) and only then touches the installation: each installed file is moved aside by
// a rename and the staged file renamed into its place, so every file is at any moment either
// the old one or the new one. Once every step has run, and the file system has been synced, the
// list is marked committed: from then on the install is finished forward (the set-aside files
// are deleted); before that, or once a rollback has been marked, it is undone, step by step in
// reverse order. Undoing looks at what lies on disk, not at how far the list got, so it may run
// again after being cut short itself; it moves a file back out of the installation only when its
// content is the staged one the list records.
//
// The list's end comes before any of the files it names go: the journal is removed, and that is
// synced, and only then is the rest of the work folder deleted. A start that finds no journal
// therefore finds nothing in the work folder that the installation still needs.
//
// The work folder lies inside the installation folder so that every rename stays within one
// file system. It is the installing user's alone (0700), and so is the lock file in it: nobody
// else can hold the lock, or open anything in the folder. One object per install, used on one
// thread.

namespace updater::commands {

// One step of the list. Paths are relative to the installation folder.
struct InstallStep
{
    enum class Kind
    {
        FOLDER,  // |target| is made (it did not exist)
        REPLACE, // |target|, if present, goes to |saved|; |staged| then goes to |target|
        DROP     // |target|, if present, goes to |saved|
    };
    Kind kind = Kind::FOLDER;
    std::string target;
    std::string saved;
    std::string staged;
    // REPLACE: the staged file's MD5 digest (lower-case hexadecimal), and whether an installed
    // file was there to be set aside.
    std::string md5;
    bool had_installed = false;

    bool operator==(const InstallStep&) const = default;
};

class InstallJournal
{
public:
    // The work folder's name in the installation folder.
    static constexpr char kWorkFolder[] = ".update-work";

    explicit InstallJournal(std::string app_dir);
    ~InstallJournal();
    InstallJournal(const InstallJournal&) = delete;
    InstallJournal& operator=(const InstallJournal&) = delete;

    // Takes the installation folder for this object alone (an advisory lock on the lock file in
    // the work folder, made for it, held until the object goes): an install holds it from
    // prepare() on, and a recovery never undoes an install that another thread or process is
    // still running. False when another install holds it, or when the work folder is not the
    // running user's and cannot be made so.
    bool lock();

    // Full paths.
    std::string workFolder() const;
    std::string journalPath() const;
    // Where the new file for |path| is staged, and where the installed one is set aside;
    // relative to the installation folder, like the steps.
    static std::string stagedPath(const std::string& path);
    static std::string savedPath(const std::string& path);

    // True when a journal lies in the installation folder.
    bool exists() const;

    // Takes the lock and empties a work folder that holds no journal (what an earlier install
    // left while staging); false when another install holds the folder or the work folder
    // cannot be made.
    bool prepare();

    // Syncs the staged files and then writes the list, synced, before any step runs.
    // |update_dir| is the update folder, removed once a recovery is done; the list records it with
    // its links resolved and which folder it is, and a recovery removes it only if it is still
    // that folder.
    bool begin(const std::string& update_dir, const std::vector<InstallStep>& steps);
    // Marks every step done (after syncing what the steps did), or a rollback begun.
    bool markCommitted();
    bool markRollback();

    // Undoes the list in reverse. |removed| gets the targets that had no installed file before
    // and were taken away again. False when a file could not be put back, or when a file lies
    // where one was to be put back.
    bool undo(std::vector<std::string>* removed = nullptr);
    // Ends the list: removes the journal (synced), then the set-aside and staged files and the
    // work folder. Nothing is deleted while the journal is there.
    void finish();

    const std::vector<InstallStep>& steps() const { return steps_; }

    // What a journal on disk records besides its steps.
    struct Recorded
    {
        std::string update_dir;
        // Which folder |update_dir| was when the list was written.
        dev_t update_device = 0;
        ino_t update_inode = 0;
        int64_t update_born_ns = 0;
        bool committed = false;
        bool rollback = false;
    };
    // Reads the journal on disk into steps(); nothing when there is none, or when it is not one
    // this program or the updater before it wrote (then nothing of it is trusted). A journal of
    // the updater before it records no digests and no update folder identity: undo() follows
    // that updater's rules, and the update folder stays.
    std::optional<Recorded> read();

    // True when the work folder holds anything besides the lock.
    bool holdsWork() const;

private:
    bool appendMark(std::string_view mark);
    // undo() for a journal of the previous updater, by its rules.
    bool undoVersion1(std::vector<std::string>* removed);
    // Removes everything in the work folder but the lock.
    bool clearWorkFolder();
    std::string full(const std::string& path) const;

    std::string app_dir_;
    std::vector<InstallStep> steps_;
    // The journal read was written by the previous updater (version 1).
    bool version1_ = false;
    int lock_fd_ = -1;

    [[no_unique_address]] base::ThreadChecker thread_checker_;
};

enum class RecoveryResult
{
    NOTHING,     // no install was found cut short
    FINISHED,    // it had replaced every file: the new version stands
    ROLLED_BACK, // the old version is back
    FAILED       // a file could not be put back; the journal stays for the next start
};

// Looks for an install of |app_dir| that was cut short and finishes or undoes it (see above),
// then removes its update folder as the install would have, if that folder is still the one the
// install used and holds neither the installation nor lies in it. Writes what it did to the updater
// log. Run at the start of every command that names the installation folder, and of the
// service.
RecoveryResult recoverInterruptedInstall(const std::string& app_dir);

// Removes the update folder |folder| (a resolved, absolute path) with everything below it, as an
// install does at its end; only while it is still |expected| at that same resolved path (no link
// on the way) and neither holds the installation |app_dir| nor lies in it. Anything else found
// there is left alone, with a line in the log.
void removeUpdateFolderIfSame(const std::string& folder, const install_files::FileId& expected,
                              const std::string& app_dir);

// A place in an install at which a crash test may end the process: in builds with the test
// hooks, when $ORVINTA_INSTALL_KILL_AT names |point| ("<point>" or "<point>#<n>" for its n-th
// pass), the process ends itself with SIGKILL there; when $ORVINTA_INSTALL_STOP_AT names it, the
// process stops itself there (SIGSTOP) for the test to change the files around it and go on with
// SIGCONT. Nothing in other builds. The point "op" is passed before every change to the file system
// (install_files.h).
void installKillPoint(std::string_view point);

// For crash tests that walk every cut in one process: in builds with the test hooks, the
// |change|-th pass of "op" from now on throws InstallCutForTesting (which no code of the install
// catches) instead of making the change, and disarms; 0 disarms. Nothing in other builds.
struct InstallCutForTesting
{};
void cutInstallAtForTesting(int change);

} // namespace updater::commands

#endif // UPDATER_COMMANDS_INSTALL_JOURNAL_H
