// The folder walk that the file queue builders share: lists each folder it meets, one request at a
// time, and hands every item listed to the builder, which keeps its queues in its own order.

#ifndef CLIENT_FOLDER_QUEUE_WALK_H
#define CLIENT_FOLDER_QUEUE_WALK_H

#include "base/threading/thread_checker.h"
#include "common/file_task_producer.h"
#include "proto/file_transfer.pb.h"
#include "proto/client_ui.pb.h"

#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace common {
class FileTaskConsumerProxy;
class FileTaskFactory;
class FileTaskProducerProxy;
} // namespace common

namespace client {

// A listed name that would leave its folder fails the walk with FILE_ERROR_INVALID_PATH_NAME; a
// failed listing fails it with the listing's error. A failed walk has the builder drop what it
// found (clearItems) before the completion hears of it.
//
// Lives on the file-manager session's thread. Safe to destroy from inside the completion, which
// is called once; replies that come after the walk is gone are dropped.
class FolderQueueWalk : public common::FileTaskProducer
{
public:
    using Completion =
        std::function<void(proto::FileError error_code, const std::optional<std::string>& path)>;

    ~FolderQueueWalk() override;

    // common::FileTaskProducer.
    void onTaskDone(std::shared_ptr<common::FileTask> task) final;

protected:
    FolderQueueWalk(std::shared_ptr<common::FileTaskConsumerProxy> consumer_proxy,
                    proto::internal::FileTaskTarget target);

    // Takes the waiting items until none is left, listing each folder among them, then tells
    // |completion|.
    void walk(Completion completion);

    virtual bool hasWaitingItem() const = 0;
    // Moves the next waiting item to the result: the path of the folder to list when it is one.
    virtual std::optional<std::string> takeWaitingItem() = 0;
    // An item of |folder|, the one that the last takeWaitingItem() named; its name is a plain one.
    virtual void addListedItem(const std::string& folder, const proto::FileList::Item& item) = 0;
    virtual void clearItems() = 0;

    [[no_unique_address]] base::ThreadChecker thread_checker_;

private:
    void doWalk();
    void fail(proto::FileError error_code, const std::string& path);

    std::shared_ptr<common::FileTaskConsumerProxy> consumer_proxy_;
    std::shared_ptr<common::FileTaskProducerProxy> producer_proxy_;
    std::unique_ptr<common::FileTaskFactory> factory_;
    Completion completion_;
    // A listing was asked for and has not been answered.
    bool listing_ = false;

    FolderQueueWalk(const FolderQueueWalk&) = delete;
    FolderQueueWalk& operator=(const FolderQueueWalk&) = delete;
};

} // namespace client

#endif // CLIENT_FOLDER_QUEUE_WALK_H
