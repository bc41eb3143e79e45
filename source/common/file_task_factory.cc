/*
 * Builds the request for one file operation and wraps it in a task bound to this factory's
 * producer proxy and target. Each operation fills one member of a fresh FileRequest and hands it
 * to makeTask, which creates the task. FileWorker runs the first member it finds present, in a
 * fixed order, so a second member in the same request would be ignored.
 */
#include "common/file_task_factory.h"

#include "common/file_task.h"
#include "common/file_task_producer_proxy.h"

namespace common {

namespace {

// The drive-list request has no fields of its own to carry; its one field is set so that the
// member is present on the wire.
constexpr uint32_t kDriveListMarker = 1;

} // namespace

FileTaskFactory::FileTaskFactory(std::shared_ptr<FileTaskProducerProxy> producer_proxy,
                                 proto::internal::FileTaskTarget target)
    : producer_proxy_(std::move(producer_proxy)), target_(target)
{}

FileTaskFactory::~FileTaskFactory() = default;

std::shared_ptr<FileTask> FileTaskFactory::driveList()
{
    auto request = std::make_unique<proto::FileRequest>();
    request->mutable_drive_list_request()->set_spare_1(kDriveListMarker);
    return makeTask(std::move(request));
}

std::shared_ptr<FileTask> FileTaskFactory::fileList(const std::string& path)
{
    auto request = std::make_unique<proto::FileRequest>();
    // The mutable_ call alone makes the member present, so an empty |path| still reaches the
    // file-list handler and is judged there.
    request->mutable_file_list_request()->set_path(path);
    return makeTask(std::move(request));
}

std::shared_ptr<FileTask> FileTaskFactory::createDirectory(const std::string& path)
{
    auto request = std::make_unique<proto::FileRequest>();
    request->mutable_create_directory_request()->set_path(path);
    return makeTask(std::move(request));
}

std::shared_ptr<FileTask> FileTaskFactory::rename(const std::string& old_path,
                                                  const std::string& new_path)
{
    auto request = std::make_unique<proto::FileRequest>();
    request->mutable_rename_request()->set_old_name(old_path);
    // The second mutable_ call returns the same submessage, so the old name set above is kept.
    request->mutable_rename_request()->set_new_name(new_path);
    return makeTask(std::move(request));
}

std::shared_ptr<FileTask> FileTaskFactory::remove(const std::string& path)
{
    auto request = std::make_unique<proto::FileRequest>();
    request->mutable_remove_request()->set_path(path);
    return makeTask(std::move(request));
}

std::shared_ptr<FileTask> FileTaskFactory::download(const std::string& path)
{
    auto request = std::make_unique<proto::FileRequest>();
    // FileWorker only opens the file for this request; the data comes in the replies to later
    // packetRequest() tasks.
    request->mutable_download_request()->set_path(path);
    return makeTask(std::move(request));
}

std::shared_ptr<FileTask> FileTaskFactory::upload(const std::string& path, bool overwrite)
{
    auto request = std::make_unique<proto::FileRequest>();
    request->mutable_upload_request()->set_path(path);
    // Without |overwrite|, FileWorker answers an existing file with FILE_ERROR_PATH_ALREADY_EXISTS
    // and keeps the upload in progress.
    request->mutable_upload_request()->set_overwrite(overwrite);
    return makeTask(std::move(request));
}

std::shared_ptr<FileTask> FileTaskFactory::packetRequest(uint32_t flags)
{
    auto request = std::make_unique<proto::FileRequest>();
    request->mutable_packet_request()->set_flags(flags);
    return makeTask(std::move(request));
}

std::shared_ptr<FileTask> FileTaskFactory::packet(const proto::FilePacket& packet)
{
    auto request = std::make_unique<proto::FileRequest>();
    *request->mutable_packet() = packet;
    return makeTask(std::move(request));
}

std::shared_ptr<FileTask> FileTaskFactory::makeTask(std::unique_ptr<proto::FileRequest> request)
{
    // The task must be owned by a shared_ptr for setReply to work. It takes its own share of the
    // proxy, so the proxy outlives the factory while a task remains.
    return std::make_shared<FileTask>(producer_proxy_, std::move(request), target_);
}

} // namespace common
