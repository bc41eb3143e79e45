#include "common/file_worker.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <string_view>
#include <vector>

#include "base/desktop/win/input_win.h"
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
#include "common/path_walk.h"

namespace common {

namespace {

// Mode of a new folder before the umask, as any program's new folder.
constexpr mode_t kNewDirectoryMode = 0777;
// Sizes of the desktop and home items, which are folders, not volumes.
constexpr int64_t kNoSpace = -1;
// Bytes copied at a time when a rename has to copy a file to another volume.
constexpr size_t kCopyChunkSize = 1 << 20;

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

// A walk refused is logged once, with the path the peer sent.
bool isRefused(PathWalk::Result result, std::string_view path)
{
    if (result != PathWalk::Result::REFUSED)
        return false;
    LOG(WARNING) << "Path into this process's own proc entry refused: " << path;
    return true;
}

// The first step of every request on a path from the peer: a path that is not usable is answered
// here.
bool acceptPath(std::string_view path, proto::FileReply* reply)
{
    if (isUsablePath(path))
        return true;
    reply->set_error_code(proto::FILE_ERROR_INVALID_PATH_NAME);
    return false;
}

// Walks |walk| to the last name of |path|, from the peer, and with |opened| opens what the name
// names with |flags| into it. A refused walk is logged once.
PathWalk::Result walkPath(std::string_view path, PathWalk* walk, int flags = 0,
                          base::win::ScopedHandle* opened = nullptr)
{
    PathWalk::Result result = walk->toLastName(path);
    if (result == PathWalk::Result::OK && opened)
        result = walk->open(flags, 0, opened);
    isRefused(result, path);
    return result;
}

bool isMissing(int error)
{
    return error == ENOENT || error == ENOTDIR || error == ENAMETOOLONG;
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
bool moveFileAcrossVolumes(const PathWalk& from_name, const PathWalk& to_name)
{
    base::win::ScopedHandle from(::openat(from_name.folder(), from_name.name().c_str(),
                                          O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
    struct stat status;
    if (!from.isValid() || ::fstat(from, &status) != 0 || !S_ISREG(status.st_mode))
        return false;

    base::win::ScopedHandle to(::openat(to_name.folder(), to_name.name().c_str(),
                                        O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC,
                                        status.st_mode & 07777));
    struct stat copy_status;
    if (!to.isValid() || ::fstat(to, &copy_status) != 0)
        return false;

    const bool copied = copyAll(from, to) && ::close(to.release()) == 0;
    if (!copied || !unlinkIfSame(from_name.folder(), from_name.name(), status))
    {
        unlinkIfSame(to_name.folder(), to_name.name(), copy_status);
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

        // A mount point a user made (a user's FUSE mount) is a path that user may replace, so
        // the space is asked of the folder the walk opened.
        PathWalk walk;
        base::win::ScopedHandle folder;
        struct statvfs space;
        if (walk.toLastName(root) == PathWalk::Result::OK &&
            walk.open(O_PATH | O_DIRECTORY, 0, &folder) == PathWalk::Result::OK &&
            ::fstatvfs(folder, &space) == 0)
        {
            item->set_total_space(static_cast<int64_t>(space.f_blocks * space.f_frsize));
            item->set_free_space(static_cast<int64_t>(space.f_bfree * space.f_frsize));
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
    if (!acceptPath(path, reply))
        return;

    PathWalk walk;
    base::win::ScopedHandle found;
    const PathWalk::Result result = walkPath(path, &walk, O_PATH, &found);
    if (result == PathWalk::Result::REFUSED)
    {
        reply->set_error_code(proto::FILE_ERROR_ACCESS_DENIED);
        return;
    }
    struct stat status;
    if (result != PathWalk::Result::OK || ::fstat(found, &status) != 0)
    {
        reply->set_error_code(proto::FILE_ERROR_PATH_NOT_FOUND);
        return;
    }
    if (!S_ISDIR(status.st_mode))
    {
        reply->set_error_code(proto::FILE_ERROR_INVALID_PATH_NAME);
        return;
    }

    // The folder found is opened for reading through itself, never by its path again.
    base::win::ScopedHandle folder(::openat(found, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!folder.isValid())
    {
        reply->set_error_code(FileEnumerator::openError(errno));
        return;
    }

    proto::FileList* file_list = reply->mutable_file_list();

    FileEnumerator enumerator(std::move(folder));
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
    if (!acceptPath(path, reply))
        return;

    PathWalk walk;
    if (walkPath(path, &walk) != PathWalk::Result::OK)
    {
        reply->set_error_code(proto::FILE_ERROR_ACCESS_DENIED);
        return;
    }

    // mkdirat decides "exists" and "create" in one step, and never follows a link at the name.
    if (::mkdirat(walk.folder(), walk.name().c_str(), kNewDirectoryMode) == 0)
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
    if (!acceptPath(old_name, reply) || !acceptPath(new_name, reply))
        return;

    PathWalk from;
    PathWalk to;
    const PathWalk::Result from_result = walkPath(old_name, &from);
    const int from_error = errno;
    // Past a refused source the target is not walked: one refusal is logged.
    const PathWalk::Result to_result =
        from_result == PathWalk::Result::REFUSED ? from_result : walkPath(new_name, &to);
    if (to_result == PathWalk::Result::REFUSED)
    {
        reply->set_error_code(proto::FILE_ERROR_ACCESS_DENIED);
        return;
    }
    if (from_result != PathWalk::Result::OK)
    {
        reply->set_error_code(isMissing(from_error) ? proto::FILE_ERROR_PATH_NOT_FOUND
                                                    : proto::FILE_ERROR_ACCESS_DENIED);
        return;
    }

    // Which name was missing decides the answer.
    const auto failure = [&from] {
        struct stat status;
        return ::fstatat(from.folder(), from.name().c_str(), &status, AT_SYMLINK_NOFOLLOW) != 0 &&
                       isMissing(errno)
                   ? proto::FILE_ERROR_PATH_NOT_FOUND
                   : proto::FILE_ERROR_ACCESS_DENIED;
    };
    if (to_result != PathWalk::Result::OK)
    {
        reply->set_error_code(failure());
        return;
    }

    if (isSamePath(old_name, new_name))
    {
        reply->set_error_code(proto::FILE_ERROR_SUCCESS);
        return;
    }

    // The target is refused by the same call that moves, so nothing can appear under the new
    // name between a check and the move.
    if (::renameat2(from.folder(), from.name().c_str(), to.folder(), to.name().c_str(),
                    RENAME_NOREPLACE) == 0)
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
    if (error == EXDEV && moveFileAcrossVolumes(from, to))
    {
        reply->set_error_code(proto::FILE_ERROR_SUCCESS);
        return;
    }
    if (error == EXDEV && errno == EEXIST)
    {
        reply->set_error_code(proto::FILE_ERROR_PATH_ALREADY_EXISTS);
        return;
    }
    reply->set_error_code(failure());
}

void FileWorker::Impl::doRemoveRequest(const proto::RemoveRequest& request, proto::FileReply* reply)
{
    const std::string& path = request.path();
    if (!acceptPath(path, reply))
        return;

    PathWalk walk;
    const PathWalk::Result result = walkPath(path, &walk);
    if (result == PathWalk::Result::REFUSED)
    {
        reply->set_error_code(proto::FILE_ERROR_ACCESS_DENIED);
        return;
    }

    // unlinkat never follows a link: a link is removed itself and its target stays as it was.
    // A folder is removed only when empty.
    int status = -1;
    if (result == PathWalk::Result::OK)
    {
        status = ::unlinkat(walk.folder(), walk.name().c_str(), 0);
        if (status != 0 && (errno == EISDIR || errno == EPERM))
            status = ::unlinkat(walk.folder(), walk.name().c_str(), AT_REMOVEDIR);
    }

    if (status == 0)
        reply->set_error_code(proto::FILE_ERROR_SUCCESS);
    else if (isMissing(errno))
        reply->set_error_code(proto::FILE_ERROR_PATH_NOT_FOUND);
    else
        reply->set_error_code(proto::FILE_ERROR_ACCESS_DENIED);
}

void FileWorker::Impl::doDownloadRequest(const proto::DownloadRequest& request,
                                         proto::FileReply* reply)
{
    const std::string& path = request.path();
    packetizer_.reset();
    if (!acceptPath(path, reply))
        return;

    // Without O_NONBLOCK a FIFO at the path would hold the thread until a writer came; the
    // packetizer takes regular files only.
    PathWalk walk;
    base::win::ScopedHandle file;
    if (walkPath(path, &walk, O_RDONLY | O_NONBLOCK, &file) == PathWalk::Result::OK)
        packetizer_ = FilePacketizer::create(std::move(file));
    reply->set_error_code(packetizer_ ? proto::FILE_ERROR_SUCCESS
                                      : proto::FILE_ERROR_FILE_OPEN_ERROR);
}

void FileWorker::Impl::doUploadRequest(const proto::UploadRequest& request, proto::FileReply* reply)
{
    const std::string& path = request.path();
    if (!acceptPath(path, reply))
        return;

    // Refused as a file that cannot be created; the upload in progress stays, as for a bad name.
    // A path that ends with a separator names a folder, which an upload cannot make.
    PathWalk walk;
    if (walkPath(path, &walk) != PathWalk::Result::OK || path.ends_with('/') || walk.name() == ".")
    {
        reply->set_error_code(proto::FILE_ERROR_FILE_CREATE_ERROR);
        return;
    }

    // An upload that overwrites may name the file of the upload in progress, whose end deletes
    // its file: that one ends first.
    if (request.overwrite())
        depacketizer_.reset();

    // Without overwrite the file is made with O_EXCL: an existing name is refused by the
    // creation itself, and the upload in progress then stays as it was. With overwrite a link
    // at the name is followed, each step checked as the path's were.
    base::win::ScopedHandle file;
    const PathWalk::Result opened = walk.open(FileDepacketizer::openFlags(request.overwrite()),
                                              FileDepacketizer::kNewFileMode, &file);
    if (opened == PathWalk::Result::FAILED && !request.overwrite() && errno == EEXIST)
    {
        reply->set_error_code(proto::FILE_ERROR_PATH_ALREADY_EXISTS);
        return;
    }
    isRefused(opened, path);

    std::unique_ptr<FileDepacketizer> depacketizer;
    if (opened == PathWalk::Result::OK)
    {
        const std::string name = walk.name();
        depacketizer = FileDepacketizer::create(walk.takeFolder(), name, std::move(file));
    }
    depacketizer_ = std::move(depacketizer);
    if (depacketizer_)
        upload_path_ = path;
    reply->set_error_code(depacketizer_ ? proto::FILE_ERROR_SUCCESS
                                        : proto::FILE_ERROR_FILE_CREATE_ERROR);
}

std::optional<FileWorker::Impl::UnfinishedUpload> FileWorker::Impl::unfinishedUpload() const
{
    if (!depacketizer_)
        return std::nullopt;
    const struct stat& identity = depacketizer_->identity();
    return UnfinishedUpload{upload_path_, static_cast<uint64_t>(identity.st_dev),
                            static_cast<uint64_t>(identity.st_ino)};
}

// static
bool FileWorker::Impl::removeUnfinishedUpload(const UnfinishedUpload& upload)
{
    if (!isUsablePath(upload.path))
        return false;

    // The name is looked up as an upload's is, so that an upload that went through a link at
    // its last name is found where its file was made.
    PathWalk walk;
    base::win::ScopedHandle found;
    const PathWalk::Result result = walkPath(upload.path, &walk, O_PATH, &found);
    struct stat identity = {};
    identity.st_dev = static_cast<dev_t>(upload.device);
    identity.st_ino = static_cast<ino_t>(upload.inode);
    if (result != PathWalk::Result::OK || !unlinkIfSame(walk.folder(), walk.name(), identity))
    {
        LOG(WARNING) << "The unfinished upload " << upload.path
                     << " is no longer there as it was made; nothing is deleted";
        return false;
    }
    LOG(INFO) << "Deleted the unfinished upload " << upload.path;
    return true;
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
