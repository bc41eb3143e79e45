// Removes a selection of files and folders on one side, children before their folders.

#ifndef CLIENT_FILE_REMOVER_H
#define CLIENT_FILE_REMOVER_H

#include "base/threading/thread_checker.h"
#include "common/file_task_producer.h"
#include "proto/client_ui.pb.h"
#include "proto/file_transfer.pb.h"

#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <string>

namespace base {
class TaskRunner;
} // namespace base

namespace common {
class FileTaskConsumerProxy;
class FileTaskFactory;
class FileTaskProducerProxy;
} // namespace common

namespace client {

class FileRemoveQueueBuilder;

// Walks the selected folders (FileRemoveQueueBuilder), then sends one remove request at a time
// for the flat queue, reporting progress and errors to its delegate. After an error it waits for
// an answer (setAction) or a stop.
//
// Lives on the file-manager session's thread, as do its tasks' replies. The delegate must outlive
// the remover. Safe to destroy the remover from inside the finish callback, which is called at
// most once; replies that come after the remover is gone are dropped.
class FileRemover final : public common::FileTaskProducer
{
public:
    struct Task
    {
        std::string name;
        // The folder that holds the item; the item is path + "/" + name.
        std::string path;
        bool is_directory = false;
    };

    using FinishCallback = std::function<void()>;

    class Delegate
    {
    public:
        virtual ~Delegate() = default;

        virtual void onRemoveStarted() = 0;
        virtual void onRemoveFinished(proto::internal::FileTaskTarget target) = 0;
        // |actions|: a sum of proto::internal::RemoveTaskControl::Action values offered.
        virtual void onRemoveError(proto::internal::FileTaskTarget target, const std::string& path,
                                   proto::FileError error_code, uint32_t actions) = 0;
        virtual void onRemoveProgress(proto::internal::FileTaskTarget target,
                                      const std::string& name, const std::string& path,
                                      int32_t percent) = 0;
    };

    // The task runner is not kept: every reply comes on the caller's thread.
    FileRemover(Delegate* delegate, const std::shared_ptr<base::TaskRunner>& task_runner,
                std::shared_ptr<common::FileTaskConsumerProxy> consumer_proxy,
                proto::internal::FileTaskTarget target);
    ~FileRemover() final;

    void start(std::deque<Task> items, FinishCallback finish_callback);

    // Ends the removal at once (the request with the worker runs to its end, its reply dropped).
    void stop();

    // The user's answer to the error reported last: ABORT ends the removal, SKIP drops the item
    // that failed and goes on, SKIP_ALL also answers later errors of the kind that offers it.
    // ABORT acts at any time; the others only while an error waits for its answer.
    void setAction(proto::internal::RemoveTaskControl::Action action);

    // common::FileTaskProducer.
    void onTaskDone(std::shared_ptr<common::FileTask> task) final;

private:
    void onQueueBuilt(proto::FileError error_code, const std::string& path);
    void doNext();
    void doFinish();
    void reportError(const std::string& path, proto::FileError error_code, uint32_t actions);

    Delegate* delegate_;
    std::shared_ptr<common::FileTaskConsumerProxy> consumer_proxy_;
    std::shared_ptr<common::FileTaskProducerProxy> producer_proxy_;
    std::unique_ptr<common::FileTaskFactory> factory_;
    std::unique_ptr<FileRemoveQueueBuilder> queue_builder_;
    std::deque<Task> queue_;
    FinishCallback finish_callback_;
    // ASK until the user answered SKIP_ALL.
    uint32_t answer_ = proto::internal::RemoveTaskControl::ACTION_ASK;
    uint64_t total_ = 0;
    // An error was reported and nothing is sent until it is answered.
    bool waiting_for_answer_ = false;
    // The request whose reply is awaited; other replies are stale.
    std::shared_ptr<common::FileTask> expected_;

    [[no_unique_address]] base::ThreadChecker thread_checker_;

    FileRemover(const FileRemover&) = delete;
    FileRemover& operator=(const FileRemover&) = delete;
};

} // namespace client

#endif // CLIENT_FILE_REMOVER_H
