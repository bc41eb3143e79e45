// Walks the folders of a removal and puts every item in the order it can be removed in.

#ifndef CLIENT_FILE_REMOVE_QUEUE_BUILDER_H
#define CLIENT_FILE_REMOVE_QUEUE_BUILDER_H

#include "base/threading/thread_checker.h"
#include "client/file_remover.h"
#include "common/file_task_producer.h"

#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace client {

// Lists each folder it meets, one request at a time, and builds the result queue as the reverse
// of the breadth-first visiting order: every folder stands after everything found inside it.
// A listed name that would leave its folder fails the walk with FILE_ERROR_INVALID_PATH_NAME.
//
// Lives on the file-manager session's thread. Safe to destroy from inside the completion, which
// is called once; replies that come after the builder is gone are dropped.
class FileRemoveQueueBuilder final : public common::FileTaskProducer
{
public:
    using Completion =
        std::function<void(proto::FileError error_code, const std::optional<std::string>& path)>;

    FileRemoveQueueBuilder(std::shared_ptr<common::FileTaskConsumerProxy> consumer_proxy,
                           proto::internal::FileTaskTarget target);
    ~FileRemoveQueueBuilder() final;

    void start(std::deque<FileRemover::Task> items, Completion completion);

    // Empty until the completion has been told SUCCESS.
    std::deque<FileRemover::Task> takeQueue() { return std::move(result_); }

    // common::FileTaskProducer.
    void onTaskDone(std::shared_ptr<common::FileTask> task) final;

private:
    void doWalk();
    void fail(proto::FileError error_code, const std::string& path);

    std::shared_ptr<common::FileTaskConsumerProxy> consumer_proxy_;
    std::shared_ptr<common::FileTaskProducerProxy> producer_proxy_;
    std::unique_ptr<common::FileTaskFactory> factory_;
    Completion completion_;
    std::deque<FileRemover::Task> pending_;
    std::deque<FileRemover::Task> result_;

    [[no_unique_address]] base::ThreadChecker thread_checker_;

    FileRemoveQueueBuilder(const FileRemoveQueueBuilder&) = delete;
    FileRemoveQueueBuilder& operator=(const FileRemoveQueueBuilder&) = delete;
};

} // namespace client

#endif // CLIENT_FILE_REMOVE_QUEUE_BUILDER_H
