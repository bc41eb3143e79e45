// Runs file requests (drive list, listing, create folder, rename, remove, download and upload by
// packets) against this computer's file system, on one thread.

#ifndef COMMON_FILE_WORKER_H
#define COMMON_FILE_WORKER_H

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "common/file_task_consumer.h"
#include "proto/file_transfer.pb.h"

namespace base {
class TaskRunner;
} // namespace base

namespace common {

class FileDepacketizer;
class FilePacketizer;

// Every request runs on the thread of the task runner given at construction, one after another
// in the order doTask was called, so replies leave in request order. The work is done with the
// file-system identity of that thread: a thread that acts as a user sees that user's files.
// Each task's producer hears onTaskDone on that thread.
//
// doTask may be called from any thread. Destroy the worker on its thread, or after that thread
// has ended; an unfinished upload's file is deleted then.
class FileWorker final : public FileTaskConsumer
{
public:
    explicit FileWorker(std::shared_ptr<base::TaskRunner> task_runner);
    ~FileWorker() final;

    // FileTaskConsumer.
    void doTask(std::shared_ptr<FileTask> task) final;

    class Impl;

private:
    std::shared_ptr<Impl> impl_;

    FileWorker(const FileWorker&) = delete;
    FileWorker& operator=(const FileWorker&) = delete;
};

// The worker's state, shared with the closures it posts. Its members are touched only on the
// worker thread. No thread check: doTask only posts, and doRequest serves whichever thread calls
// it (the worker thread through the posted task, a test directly).
class FileWorker::Impl : public std::enable_shared_from_this<Impl>
{
public:
    explicit Impl(std::shared_ptr<base::TaskRunner> task_runner);
    ~Impl();

    // Posts the task to the worker thread. Throws std::bad_weak_ptr when no one holds the impl.
    void doTask(std::shared_ptr<FileTask> task);

    // Serves |request| on the calling thread; every reply has its error code set.
    std::unique_ptr<proto::FileReply> doRequest(const proto::FileRequest& request);

    // The file an upload under way has made, as the upload request named it and as the file
    // system knows it.
    struct UnfinishedUpload
    {
        std::string path;
        uint64_t device = 0;
        uint64_t inode = 0;
    };

    // The upload under way; none between uploads.
    std::optional<UnfinishedUpload> unfinishedUpload() const;

    // Deletes the file of an upload whose worker ended without deleting it (its process was
    // killed), with the calling thread's identity: only while |upload|'s path (a link at its
    // last name followed, each step checked as for any request) still names that very file, so
    // a file put in its place is left alone. True when deleted; false, logged, otherwise.
    static bool removeUnfinishedUpload(const UnfinishedUpload& upload);

private:
    void doDriveListRequest(proto::FileReply* reply);
    void doFileListRequest(const proto::FileListRequest& request, proto::FileReply* reply);
    void doCreateDirectoryRequest(const proto::CreateDirectoryRequest& request,
                                  proto::FileReply* reply);
    void doRenameRequest(const proto::RenameRequest& request, proto::FileReply* reply);
    void doRemoveRequest(const proto::RemoveRequest& request, proto::FileReply* reply);
    void doDownloadRequest(const proto::DownloadRequest& request, proto::FileReply* reply);
    void doUploadRequest(const proto::UploadRequest& request, proto::FileReply* reply);
    void doPacketRequest(const proto::FilePacketRequest& request, proto::FileReply* reply);
    void doPacket(const proto::FilePacket& packet, proto::FileReply* reply);

    std::shared_ptr<base::TaskRunner> task_runner_;
    std::unique_ptr<FileDepacketizer> depacketizer_;
    // The path the upload under way was asked for.
    std::string upload_path_;
    std::unique_ptr<FilePacketizer> packetizer_;

    Impl(const Impl&) = delete;
    Impl& operator=(const Impl&) = delete;
};

} // namespace common

#endif // COMMON_FILE_WORKER_H
