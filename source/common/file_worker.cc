#include "common/file_worker.h"

#include <fcntl.h>
#include <limits.h>
#include <linux/magic.h>
#include <stdio.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <string_view>
#include <vector>

#include "base/desktop/win/display_devices_win.h"
#include "base/files/base_paths.h"
#include "base/logging.h"
#include "base/strings/unicode.h"
#include "base/strings/utf8_validation.h"
#include "base/task_runner.h"
#include "base/win/drive_enumerator.h"
#include "base/win/scoped_handle.h"
#include "base/win/volume_win.h"
#include "common/file_depacketizer.h"
#include "common/file_enumerator_win.h"
#include "common/file_packetizer.h"
#include "common/file_task.h"

namespace common {

namespace {

// Mode of a new folder before the umask, as any program's new folder.
constexpr mode_t kNewDirectoryMode = 0777;
// Sizes of the desktop and home items, which are folders, not volumes.
constexpr int64_t kNoSpace = -1;
// Bytes copied at a time when a rename has to copy a file to another volume.
constexpr size_t kCopyChunkSize = 1 << 20;
// Links followed while one path is resolved, as the kernel's own limit; more is a loop.
constexpr int kMaxLinks = 40;
// The inode number of the top folder of every proc file system.
constexpr ino_t kProcRootInode = 1;

enum class PathStatus
{
    DIRECTORY,
    FILE,
    NOT_FOUND,
    UNDETERMINED
};

// The status of |path| following links.
PathStatus pathStatus(const std::string& path)
{
    struct stat status;
    if (::stat(path.c_str(), &status) == 0)
        return S_ISDIR(status.st_mode) ? PathStatus::DIRECTORY : PathStatus::FILE;
    if (errno == ENOENT || errno == ENOTDIR || errno == ENAMETOOLONG)
        return PathStatus::NOT_FOUND;
    return PathStatus::UNDETERMINED;
}

// A path from the peer is used only when it is text the system can carry unchanged: a byte
// that is not UTF-8 would make the name differ from what the peer sees, and a NUL would cut it.
bool isUsablePath(std::string_view path)
{
    if (path.find('\0') != std::string_view::npos || !base::isValidUtf8(path))
    {
        LOG(WARNING) << "Invalid path name";
        return false;
    }
    return true;
}

// The path's components, empty ones (from runs of separators) dropped.
std::vector<std::string_view> pathComponents(std::string_view path)
{
    std::vector<std::string_view> components;
    size_t start = 0;
    while (start <= path.size())
    {
        size_t end = path.find('/', start);
        if (end == std::string_view::npos)
            end = path.size();
        if (end > start)
            components.push_back(path.substr(start, end - start));
        start = end + 1;
    }
    return components;
}

// Where a folder stands towards a proc file system.
enum class ProcFolder
{
    NONE,      // not on one
    ROOT,      // its top folder, which holds the process entries
    BELOW_ROOT // inside it, under a process entry or a system table
};

ProcFolder procFolder(const std::string& folder)
{
    struct statfs file_system;
    if (::statfs(folder.c_str(), &file_system) != 0 || file_system.f_type != PROC_SUPER_MAGIC)
        return ProcFolder::NONE;
    struct stat status;
    if (::stat(folder.c_str(), &status) == 0 && status.st_ino == kProcRootInode)
        return ProcFolder::ROOT;
    return ProcFolder::BELOW_ROOT;
}

// True when |name| in the top folder |proc_root| of a proc file system is this process or one of
// its threads: "self", "thread-self", the process id, or the id of any of its threads (a
// thread's id opens the same process entry, though the folder does not list it).
bool isOwnProcessEntry(const std::string& proc_root, const std::string& name)
{
    if (name == "self" || name == "thread-self")
        return true;
    if (name.empty() ||
        !std::all_of(name.begin(), name.end(), [](char c) { return c >= '0' && c <= '9'; }))
    {
        return false;
    }
    if (name == std::to_string(::getpid()))
        return true;
    struct stat status;
    return ::lstat((proc_root + "/self/task/" + name).c_str(), &status) == 0;
}

void pushComponentsReversed(std::string_view path, std::vector<std::string>* pending)
{
    const std::vector<std::string_view> components = pathComponents(path);
    for (auto it = components.rbegin(); it != components.rend(); ++it)
        pending->emplace_back(*it);
}

// True when |path|, resolved as the kernel resolves it for the calling thread (links followed,
// "." and ".." applied, relative to the working folder), reaches this process's own entry in a
// proc file system. The kernel lets any thread into its own process's entry whatever its
// file-system identity, so a worker that acts for a user inside a privileged service would hand
// that user the service's descriptors, memory and environment.
//
// A link inside a proc file system below its top folder (a process's root, working folder,
// program, descriptors) leads where that process sees it, which its text need not tell (another
// mount namespace, a deleted file, a memory file): a path through one is refused as well. A name
// that does not exist ends the resolution: the kernel's lookup stops there too.
bool reachesOwnProcess(std::string_view path)
{
    // Real folders only, no trailing separator; "" is the root folder.
    std::string resolved;
    if (!path.starts_with('/'))
    {
        char working_folder[PATH_MAX];
        if (!::getcwd(working_folder, sizeof(working_folder)))
            return true;
        resolved = working_folder;
        if (resolved == "/")
            resolved.clear();
    }

    std::vector<std::string> pending;
    pushComponentsReversed(path, &pending);
    int links = 0;

    while (!pending.empty())
    {
        const std::string name = std::move(pending.back());
        pending.pop_back();
        if (name == ".")
            continue;
        if (name == "..")
        {
            resolved.erase(std::min(resolved.rfind('/'), resolved.size()));
            continue;
        }

        const std::string folder = resolved.empty() ? std::string("/") : resolved;
        const ProcFolder kind = procFolder(folder);
        if (kind == ProcFolder::ROOT && isOwnProcessEntry(resolved, name))
            return true;

        std::string next = resolved;
        next += '/';
        next += name;
        struct stat status;
        if (::lstat(next.c_str(), &status) != 0)
            return false;
        if (!S_ISLNK(status.st_mode))
        {
            resolved = std::move(next);
            continue;
        }
        if (kind == ProcFolder::BELOW_ROOT || ++links > kMaxLinks)
            return true;

        std::string target(PATH_MAX, '\0');
        const ssize_t size = ::readlink(next.c_str(), target.data(), target.size());
        if (size < 0)
            return false;
        if (static_cast<size_t>(size) >= target.size())
            return true;
        target.resize(static_cast<size_t>(size));
        if (target.starts_with('/'))
            resolved.clear();
        pushComponentsReversed(target, &pending);
    }
    return false;
}

// A usable path that reaches this process's own proc entry is refused, with one log line.
bool isOwnProcessPath(std::string_view path)
{
    if (!reachesOwnProcess(path))
        return false;
    LOG(WARNING) << "Path into this process's own proc entry refused: " << path;
    return true;
}

bool isSamePath(std::string_view a, std::string_view b)
{
    if (a.starts_with('/') != b.starts_with('/'))
        return false;
    return pathComponents(a) == pathComponents(b);
}

bool copyAll(int from, int to)
{
    std::vector<char> buffer(kCopyChunkSize);
    for (;;)
    {
        const ssize_t got = ::read(from, buffer.data(), buffer.size());
        if (got < 0 && errno == EINTR)
            continue;
        if (got < 0)
            return false;
        if (got == 0)
            return true;
        size_t written = 0;
        while (written < static_cast<size_t>(got))
        {
            const ssize_t done =
                ::write(to, buffer.data() + written, static_cast<size_t>(got) - written);
            if (done < 0 && errno == EINTR)
                continue;
            if (done <= 0)
                return false;
            written += static_cast<size_t>(done);
        }
    }
}

// Moves a regular file to another volume: a copy under a name that must not exist yet, then the
// original is removed. Links and folders are not moved this way.
bool moveFileAcrossVolumes(const std::string& old_name, const std::string& new_name)
{
    base::win::ScopedHandle from(
        ::open(old_name.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
    struct stat status;
    if (!from.isValid() || ::fstat(from, &status) != 0 || !S_ISREG(status.st_mode))
        return false;

    base::win::ScopedHandle to(
        ::open(new_name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, status.st_mode & 07777));
    if (!to.isValid())
        return false;

    const bool copied = copyAll(from, to) && ::close(to.release()) == 0;
    if (!copied || ::unlink(old_name.c_str()) != 0)
    {
        ::unlink(new_name.c_str());
        return false;
    }
    return true;
}

} // namespace

FileWorker::FileWorker(std::shared_ptr<base::TaskRunner> task_runner)
    : impl_(std::make_shared<Impl>(std::move(task_runner)))
{}

FileWorker::~FileWorker() = default;

void FileWorker::doTask(std::shared_ptr<FileTask> task)
{
    impl_->doTask(std::move(task));
}

FileWorker::Impl::Impl(std::shared_ptr<base::TaskRunner> task_runner)
    : task_runner_(std::move(task_runner))
{}

FileWorker::Impl::~Impl() = default;

void FileWorker::Impl::doTask(std::shared_ptr<FileTask> task)
{
    std::shared_ptr<Impl> self = shared_from_this();
    task_runner_->postTask([self = std::move(self), task = std::move(task)]() {
        task->setReply(self->doRequest(task->request()));
    });
}

std::unique_ptr<proto::FileReply> FileWorker::Impl::doRequest(const proto::FileRequest& request)
{
    auto reply = std::make_unique<proto::FileReply>();

    // Keeps the computer from going idle while a peer works with its files.
    base::win::setThreadExecutionState(base::win::ES_SYSTEM_REQUIRED);

    if (request.has_drive_list_request())
        doDriveListRequest(reply.get());
    else if (request.has_file_list_request())
        doFileListRequest(request.file_list_request(), reply.get());
    else if (request.has_create_directory_request())
        doCreateDirectoryRequest(request.create_directory_request(), reply.get());
    else if (request.has_rename_request())
        doRenameRequest(request.rename_request(), reply.get());
    else if (request.has_remove_request())
        doRemoveRequest(request.remove_request(), reply.get());
    else if (request.has_download_request())
        doDownloadRequest(request.download_request(), reply.get());
    else if (request.has_upload_request())
        doUploadRequest(request.upload_request(), reply.get());
    else if (request.has_packet_request())
        doPacketRequest(request.packet_request(), reply.get());
    else if (request.has_packet())
        doPacket(request.packet(), reply.get());
    else
        reply->set_error_code(proto::FILE_ERROR_INVALID_REQUEST);

    return reply;
}

void FileWorker::Impl::doDriveListRequest(proto::FileReply* reply)
{
    proto::DriveList* drive_list = reply->mutable_drive_list();

    for (base::win::DriveEnumerator enumerator; !enumerator.isAtEnd(); enumerator.advance())
    {
        const std::string root = base::utf8FromWide(enumerator.driveInfo());
        proto::DriveList::Item* item = drive_list->add_item();

        switch (base::win::getDriveType(root))
        {
            case base::win::DRIVE_REMOVABLE:
                item->set_type(proto::DriveList::Item::TYPE_REMOVABLE);
                break;
            case base::win::DRIVE_FIXED:
                item->set_type(proto::DriveList::Item::TYPE_FIXED);
                break;
            case base::win::DRIVE_REMOTE:
                item->set_type(proto::DriveList::Item::TYPE_REMOTE);
                break;
            case base::win::DRIVE_CDROM:
                item->set_type(proto::DriveList::Item::TYPE_CDROM);
                break;
            case base::win::DRIVE_RAMDISK:
                item->set_type(proto::DriveList::Item::TYPE_RAM);
                break;
            default:
                break;
        }

        item->set_path(root);

        std::string label;
        if (base::win::getVolumeLabel(root, &label) && base::isValidUtf8(label))
            item->set_name(label);

        uint64_t total_bytes = 0;
        uint64_t free_bytes = 0;
        if (base::win::getDiskFreeSpace(root, &total_bytes, &free_bytes))
        {
            item->set_total_space(static_cast<int64_t>(total_bytes));
            item->set_free_space(static_cast<int64_t>(free_bytes));
        }
    }

    std::filesystem::path desktop_path;
    if (base::BasePaths::userDesktop(&desktop_path))
    {
        LOG(INFO) << "User desktop path: " << desktop_path.string();
        proto::DriveList::Item* item = drive_list->add_item();
        item->set_type(proto::DriveList::Item::TYPE_DESKTOP_FOLDER);
        item->set_path(desktop_path.string());
        item->set_total_space(kNoSpace);
        item->set_free_space(kNoSpace);
    }

    std::filesystem::path home_path;
    if (base::BasePaths::userHome(&home_path))
    {
        LOG(INFO) << "Home path: " << home_path.string();
        proto::DriveList::Item* item = drive_list->add_item();
        item->set_type(proto::DriveList::Item::TYPE_HOME_FOLDER);
        item->set_path(home_path.string());
        item->set_total_space(kNoSpace);
        item->set_free_space(kNoSpace);
    }

    reply->set_error_code(drive_list->item_size() > 0 ? proto::FILE_ERROR_SUCCESS
                                                      : proto::FILE_ERROR_NO_DRIVES_FOUND);
}

void FileWorker::Impl::doFileListRequest(const proto::FileListRequest& request,
                                         proto::FileReply* reply)
{
    const std::string& path = request.path();
    if (!isUsablePath(path))
    {
        reply->set_error_code(proto::FILE_ERROR_INVALID_PATH_NAME);
        return;
    }
    if (isOwnProcessPath(path))
    {
        reply->set_error_code(proto::FILE_ERROR_ACCESS_DENIED);
        return;
    }

    switch (pathStatus(path))
    {
        case PathStatus::NOT_FOUND:
        case PathStatus::UNDETERMINED:
            reply->set_error_code(proto::FILE_ERROR_PATH_NOT_FOUND);
            return;
        case PathStatus::FILE:
            reply->set_error_code(proto::FILE_ERROR_INVALID_PATH_NAME);
            return;
        case PathStatus::DIRECTORY:
            break;
    }

    proto::FileList* file_list = reply->mutable_file_list();

    FileEnumerator enumerator(path);
    for (; !enumerator.isAtEnd(); enumerator.advance())
    {
        const FileEnumerator::FileData& data = enumerator.fileData();
        // A name that is not UTF-8 cannot travel as text, and no request could name it.
        if (!base::isValidUtf8(data.name))
        {
            LOG(WARNING) << "Name is not UTF-8, left out of the list (" << data.name.size()
                         << " bytes)";
            continue;
        }

        proto::FileList::Item* item = file_list->add_item();
        item->set_name(data.name);
        item->set_size(data.size);
        item->set_modification_time(data.modification_time);
        item->set_is_directory(data.is_directory);
    }

    reply->set_error_code(enumerator.errorCode());
}

void FileWorker::Impl::doCreateDirectoryRequest(const proto::CreateDirectoryRequest& request,
                                                proto::FileReply* reply)
{
    const std::string& path = request.path();
    if (!isUsablePath(path))
    {
        reply->set_error_code(proto::FILE_ERROR_INVALID_PATH_NAME);
        return;
    }
    if (isOwnProcessPath(path))
    {
        reply->set_error_code(proto::FILE_ERROR_ACCESS_DENIED);
        return;
    }

    // mkdir decides "exists" and "create" in one step.
    if (::mkdir(path.c_str(), kNewDirectoryMode) == 0)
        reply->set_error_code(proto::FILE_ERROR_SUCCESS);
    else if (errno == EEXIST)
        reply->set_error_code(proto::FILE_ERROR_PATH_ALREADY_EXISTS);
    else
        reply->set_error_code(proto::FILE_ERROR_ACCESS_DENIED);
}

void FileWorker::Impl::doRenameRequest(const proto::RenameRequest& request, proto::FileReply* reply)
{
    const std::string& old_name = request.old_name();
    const std::string& new_name = request.new_name();
    if (!isUsablePath(old_name) || !isUsablePath(new_name))
    {
        reply->set_error_code(proto::FILE_ERROR_INVALID_PATH_NAME);
        return;
    }
    if (isOwnProcessPath(old_name) || isOwnProcessPath(new_name))
    {
        reply->set_error_code(proto::FILE_ERROR_ACCESS_DENIED);
        return;
    }

    if (isSamePath(old_name, new_name))
    {
        reply->set_error_code(proto::FILE_ERROR_SUCCESS);
        return;
    }

    // The target is refused by the same call that moves, so nothing can appear under the new
    // name between a check and the move.
    if (::renameat2(AT_FDCWD, old_name.c_str(), AT_FDCWD, new_name.c_str(), RENAME_NOREPLACE) == 0)
    {
        reply->set_error_code(proto::FILE_ERROR_SUCCESS);
        return;
    }

    const int error = errno;
    if (error == EEXIST)
    {
        reply->set_error_code(proto::FILE_ERROR_PATH_ALREADY_EXISTS);
        return;
    }
    if (error == EXDEV && moveFileAcrossVolumes(old_name, new_name))
    {
        reply->set_error_code(proto::FILE_ERROR_SUCCESS);
        return;
    }
    if (error == EXDEV && errno == EEXIST)
    {
        reply->set_error_code(proto::FILE_ERROR_PATH_ALREADY_EXISTS);
        return;
    }

    // Which name was missing decides the answer.
    struct stat status;
    if (::lstat(old_name.c_str(), &status) != 0 && (errno == ENOENT || errno == ENOTDIR))
        reply->set_error_code(proto::FILE_ERROR_PATH_NOT_FOUND);
    else
        reply->set_error_code(proto::FILE_ERROR_ACCESS_DENIED);
}

void FileWorker::Impl::doRemoveRequest(const proto::RemoveRequest& request, proto::FileReply* reply)
{
    const std::string& path = request.path();
    if (!isUsablePath(path))
    {
        reply->set_error_code(proto::FILE_ERROR_INVALID_PATH_NAME);
        return;
    }
    if (isOwnProcessPath(path))
    {
        reply->set_error_code(proto::FILE_ERROR_ACCESS_DENIED);
        return;
    }

    // unlink never follows a link: a link is removed itself and its target stays as it was.
    // A folder is removed only when empty.
    int result = ::unlink(path.c_str());
    if (result != 0 && (errno == EISDIR || errno == EPERM))
        result = ::rmdir(path.c_str());

    if (result == 0)
        reply->set_error_code(proto::FILE_ERROR_SUCCESS);
    else if (errno == ENOENT || errno == ENOTDIR)
        reply->set_error_code(proto::FILE_ERROR_PATH_NOT_FOUND);
    else
        reply->set_error_code(proto::FILE_ERROR_ACCESS_DENIED);
}

void FileWorker::Impl::doDownloadRequest(const proto::DownloadRequest& request,
                                         proto::FileReply* reply)
{
    const std::string& path = request.path();
    packetizer_.reset();
    if (!isUsablePath(path))
    {
        reply->set_error_code(proto::FILE_ERROR_INVALID_PATH_NAME);
        return;
    }
    if (isOwnProcessPath(path))
    {
        reply->set_error_code(proto::FILE_ERROR_FILE_OPEN_ERROR);
        return;
    }

    packetizer_ = FilePacketizer::create(path);
    reply->set_error_code(packetizer_ ? proto::FILE_ERROR_SUCCESS
                                      : proto::FILE_ERROR_FILE_OPEN_ERROR);
}

void FileWorker::Impl::doUploadRequest(const proto::UploadRequest& request, proto::FileReply* reply)
{
    const std::string& path = request.path();
    if (!isUsablePath(path))
    {
        reply->set_error_code(proto::FILE_ERROR_INVALID_PATH_NAME);
        return;
    }
    // Refused as a file that cannot be created; the upload in progress stays, as for a bad name.
    if (isOwnProcessPath(path))
    {
        reply->set_error_code(proto::FILE_ERROR_FILE_CREATE_ERROR);
        return;
    }

    // An upload that overwrites may name the file of the upload in progress, whose end deletes
    // its file: that one ends first.
    if (request.overwrite())
        depacketizer_.reset();

    // Without overwrite the file is made with O_EXCL: an existing name is refused by the
    // creation itself, and the upload in progress then stays as it was.
    std::unique_ptr<FileDepacketizer> depacketizer =
        FileDepacketizer::create(path, request.overwrite());
    if (!depacketizer && !request.overwrite() && errno == EEXIST)
    {
        reply->set_error_code(proto::FILE_ERROR_PATH_ALREADY_EXISTS);
        return;
    }

    depacketizer_ = std::move(depacketizer);
    reply->set_error_code(depacketizer_ ? proto::FILE_ERROR_SUCCESS
                                        : proto::FILE_ERROR_FILE_CREATE_ERROR);
}

void FileWorker::Impl::doPacketRequest(const proto::FilePacketRequest& request,
                                       proto::FileReply* reply)
{
    if (!packetizer_)
    {
        reply->set_error_code(proto::FILE_ERROR_UNKNOWN);
        LOG(WARNING) << "Unexpected file packet request";
        return;
    }

    std::unique_ptr<proto::FilePacket> packet = packetizer_->readNextPacket(request);
    if (!packet)
    {
        reply->set_error_code(proto::FILE_ERROR_FILE_READ_ERROR);
        packetizer_.reset();
        return;
    }

    if (packet->flags() & proto::FilePacket::LAST_PACKET)
        packetizer_.reset();

    reply->set_error_code(proto::FILE_ERROR_SUCCESS);
    reply->set_allocated_packet(packet.release());
}

void FileWorker::Impl::doPacket(const proto::FilePacket& packet, proto::FileReply* reply)
{
    if (!depacketizer_)
    {
        reply->set_error_code(proto::FILE_ERROR_UNKNOWN);
        LOG(WARNING) << "Unexpected file packet";
        return;
    }

    if (depacketizer_->writeNextPacket(packet))
    {
        reply->set_error_code(proto::FILE_ERROR_SUCCESS);
    }
    else
    {
        reply->set_error_code(proto::FILE_ERROR_FILE_WRITE_ERROR);
        depacketizer_.reset();
    }

    if (packet.flags() & proto::FilePacket::LAST_PACKET)
        depacketizer_.reset();
}

} // namespace common
