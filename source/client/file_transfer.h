// Copies a selection of files and folders from one side to the other, one item at a time.

#ifndef CLIENT_FILE_TRANSFER_H
#define CLIENT_FILE_TRANSFER_H

#include "base/threading/thread_checker.h"
#include "common/file_task_producer.h"
#include "proto/client_ui.pb.h"
#include "proto/file_transfer.pb.h"

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace base {
class TaskRunner;
class WaitableTimer;
} // namespace base

namespace common {
class FileTaskConsumerProxy;
class FileTaskFactory;
class FileTaskProducerProxy;
} // namespace common

namespace client {

class FileTransferQueueBuilder;

// Walks the selected folders (FileTransferQueueBuilder), then works the flat queue front to back:
// a folder is created at the target, a file is opened at the source (download), created at the
// target (upload) and copied packet by packet until the source's last packet. Errors are reported
// to the delegate and wait for the user's answer (setAction) unless an earlier SKIP_ALL or
// REPLACE_ALL answers them.
//
// Each request remembers the reply it waits for: a reply to another request (the answer to a
// CANCEL sent when an item was given up) is dropped. A CANCEL goes to the source only while it
// has a download open.
//
// Lives on the file-manager session's thread, as do its tasks' replies and its stop timer. The
// delegate must outlive the transfer. Safe to destroy the transfer from inside the finish
// callback; replies that come after the transfer is gone are dropped.
class FileTransfer final : public common::FileTaskProducer
{
public:
    struct Item
    {
        std::string name;
        bool is_directory = false;
        uint64_t size = 0;
    };

    struct Task
    {
        std::string source_path; // source_folder + "/" + name
        std::string target_path; // target_folder + "/" + name
        std::string source_folder;
        std::string target_folder;
        std::string name;
        bool is_directory = false;
        bool overwrite = false;
        uint64_t size = 0;
    };

    using ErrorType = proto::internal::TransferTaskError::Type;
    using Action = proto::internal::TransferTaskErrorAction::Action;

    struct Error
    {
        ErrorType type = proto::internal::TransferTaskError::QUEUE;
        proto::FileError code = proto::FILE_ERROR_UNKNOWN;
        std::string path;
    };

    // Called with false when the item at the front of the queue is done (copied or skipped) and
    // about to leave it, with true once when the transfer has finished and reported so.
    using FinishCallback = std::function<void(bool finished)>;

    class Delegate
    {
    public:
        virtual ~Delegate() = default;

        virtual void onTransferStarted(const std::string& name, const std::string& source,
                                       const std::string& target, bool is_directory) = 0;
        virtual void onTransferFinished() = 0;
        virtual void onFolderTask(const std::string& name, const std::string& source,
                                  const std::string& target, uint64_t size) = 0;
        virtual void onFileTask(const std::string& name, const std::string& source,
                                const std::string& target) = 0;
        virtual void onTransferProgress(uint64_t bytes, int32_t percent) = 0;
        virtual void onTransferError(const Error& error) = 0;
    };

    // |upload|: from this computer to the peer; false copies the other way.
    FileTransfer(Delegate* delegate, std::shared_ptr<base::TaskRunner> task_runner,
                 std::shared_ptr<common::FileTaskConsumerProxy> consumer_proxy, bool upload);
    ~FileTransfer() final;

    void start(const std::string& source, const std::string& target, const std::vector<Item>& items,
               FinishCallback finish_callback);

    // During the walk the transfer finishes at once. Otherwise the running file ends with a
    // CANCEL at its next packet and the rest of the queue is dropped; when no reply comes, the
    // transfer finishes after kStopTimeout.
    void stop();

    // The user's answer to the error reported last; ignored (logged) when no error waits.
    void setAction(ErrorType type, Action action);

    // The item at the front of the queue and when its copy began (milliseconds since 1970 UTC):
    // what the finish callback's false call is about.
    const Task* currentTask() const { return queue_.empty() ? nullptr : &queue_.front(); }
    uint64_t taskStartTime() const { return task_start_time_; }
    bool isUpload() const { return upload_; }

    // Offered answers for an error of |type|: a sum of Action values.
    static uint32_t actionsFor(ErrorType type);

    // common::FileTaskProducer.
    void onTaskDone(std::shared_ptr<common::FileTask> task) final;

private:
    void onQueueBuilt(proto::FileError error_code, const std::string& path);
    void doBegin(bool overwrite);
    void doAdvance();
    void doFinish();
    void doAction(ErrorType type, Action action);
    void doError(ErrorType type, proto::FileError code, const std::string& path);
    void onSourceReply(const proto::FileRequest& request, const proto::FileReply& reply);
    void onTargetReply(const proto::FileRequest& request, const proto::FileReply& reply);
    void runExpected(std::shared_ptr<common::FileTask> task);
    // A CANCEL to a source that has a download open; nothing otherwise.
    void cancelSource();

    Delegate* delegate_;
    std::shared_ptr<base::TaskRunner> task_runner_;
    std::shared_ptr<common::FileTaskConsumerProxy> consumer_proxy_;
    std::shared_ptr<common::FileTaskProducerProxy> producer_proxy_;
    std::unique_ptr<common::FileTaskFactory> source_factory_;
    std::unique_ptr<common::FileTaskFactory> target_factory_;
    std::unique_ptr<base::WaitableTimer> stop_timer_;
    std::map<ErrorType, Action> remembered_answers_;
    std::unique_ptr<FileTransferQueueBuilder> queue_builder_;
    std::deque<Task> queue_;
    const bool upload_;
    FinishCallback finish_callback_;
    uint64_t total_size_ = 0;
    uint64_t file_bytes_ = 0;
    int32_t file_percent_ = 0;
    uint64_t task_start_time_ = 0;
    bool stop_requested_ = false;

    // The request whose reply is awaited; other replies are stale.
    std::shared_ptr<common::FileTask> expected_;
    // An error was reported and waits for the user's answer.
    bool waiting_for_answer_ = false;
    // The source has a download open: its reply was SUCCESS and its last packet has not come.
    bool source_open_ = false;

    [[no_unique_address]] base::ThreadChecker thread_checker_;

    FileTransfer(const FileTransfer&) = delete;
    FileTransfer& operator=(const FileTransfer&) = delete;
};

} // namespace client

#endif // CLIENT_FILE_TRANSFER_H
