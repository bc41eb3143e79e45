// Walks the folders of a transfer and puts every item in the order it can be copied in.

#ifndef CLIENT_FILE_TRANSFER_QUEUE_BUILDER_H
#define CLIENT_FILE_TRANSFER_QUEUE_BUILDER_H

#include "base/threading/thread_checker.h"
#include "client/file_transfer.h"
#include "common/file_task_producer.h"

#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace client {

// Lists each folder of the source side, one request at a time, and builds the result queue in
// breadth-first visiting order (every folder before everything inside it) with the total size of
// all items found. A listed name that would leave its folder fails the walk with
// FILE_ERROR_INVALID_PATH_NAME.
//
// Lives on the file-manager session's thread. Safe to destroy from inside the completion, which
// is called once; replies that come after the builder is gone are dropped.
class FileTransferQueueBuilder final : public common::FileTaskProducer
{
public:
    using Completion =
        std::function<void(proto::FileError error_code, const std::optional<std::string>& path)>;

    FileTransferQueueBuilder(std::shared_ptr<common::FileTaskConsumerProxy> consumer_proxy,
                             proto::internal::FileTaskTarget source);
    ~FileTransferQueueBuilder() final;

    void addItem(const std::string& source_folder, const std::string& target_folder,
                 const std::string& name, bool is_directory, uint64_t size);
    void start(Completion completion);

    // Empty until the completion has been told SUCCESS.
    std::deque<FileTransfer::Task> takeQueue() { return std::move(result_); }
    uint64_t totalSize() const { return total_size_; }

    // common::FileTaskProducer.
    void onTaskDone(std::shared_ptr<common::FileTask> task) final;

private:
    void doWalk();
    void fail(proto::FileError error_code, const std::string& path);

    std::shared_ptr<common::FileTaskConsumerProxy> consumer_proxy_;
    std::shared_ptr<common::FileTaskProducerProxy> producer_proxy_;
    std::unique_ptr<common::FileTaskFactory> factory_;
    Completion completion_;
    std::deque<FileTransfer::Task> pending_;
    std::deque<FileTransfer::Task> result_;
    uint64_t total_size_ = 0;

    [[no_unique_address]] base::ThreadChecker thread_checker_;

    FileTransferQueueBuilder(const FileTransferQueueBuilder&) = delete;
    FileTransferQueueBuilder& operator=(const FileTransferQueueBuilder&) = delete;
};

} // namespace client

#endif // CLIENT_FILE_TRANSFER_QUEUE_BUILDER_H
