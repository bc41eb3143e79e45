/*
 * Lists folders one request at a time for a derived class that owns the queues. doWalk() takes
 * items until it meets a folder, sends the listing request and returns; the reply arrives in
 * onTaskDone(), which hands over the listed items and resumes doWalk(). The walk ends with success
 * when nothing waits, or through fail(). Both ends move the completion out of the member first,
 * since the call may destroy the object.
 */
#include "client/folder_queue_walk.h"

#include "base/logging.h"
#include "client/file_item_name.h"
#include "common/file_task.h"
#include "common/file_task_consumer_proxy.h"
#include "common/file_task_factory.h"
#include "common/file_task_producer_proxy.h"

namespace client {

FolderQueueWalk::FolderQueueWalk(std::shared_ptr<common::FileTaskConsumerProxy> consumer_proxy,
                                 proto::internal::FileTaskTarget target)
    : consumer_proxy_(std::move(consumer_proxy)),
      producer_proxy_(std::make_shared<common::FileTaskProducerProxy>(this)),
      factory_(std::make_unique<common::FileTaskFactory>(producer_proxy_, target))
{}

FolderQueueWalk::~FolderQueueWalk()
{
    DCHECK_CALLED_ON_VALID_THREAD(thread_checker_);
    producer_proxy_->detach();
}

void FolderQueueWalk::walk(Completion completion)
{
    DCHECK_CALLED_ON_VALID_THREAD(thread_checker_);
    completion_ = std::move(completion);
    doWalk();
}

void FolderQueueWalk::doWalk()
{
    while (hasWaitingItem())
    {
        if (std::optional<std::string> folder = takeWaitingItem())
        {
            // Set before the request is handed over, so that a reply is expected from the moment
            // it can arrive.
            listing_ = true;
            consumer_proxy_->doTask(factory_->fileList(*folder));
            return;
        }
    }

    // May destroy this walk.
    Completion completion = std::move(completion_);
    if (completion)
        completion(proto::FILE_ERROR_SUCCESS, std::nullopt);
}

void FolderQueueWalk::onTaskDone(std::shared_ptr<common::FileTask> task)
{
    DCHECK_CALLED_ON_VALID_THREAD(thread_checker_);
    const proto::FileRequest& request = task->request();
    if (!request.has_file_list_request() || !listing_)
    {
        fail(proto::FILE_ERROR_UNKNOWN, request.file_list_request().path());
        return;
    }
    listing_ = false;

    const std::string& path = request.file_list_request().path();
    const proto::FileReply& reply = task->reply();
    if (reply.error_code() != proto::FILE_ERROR_SUCCESS)
    {
        fail(reply.error_code(), path);
        return;
    }

    for (const proto::FileList::Item& item : reply.file_list().item())
    {
        // The builder joins these names to folder paths, so a name that is not plain must stop
        // here. Items already added from the same listing are dropped again by fail().
        if (!isPlainItemName(item.name()))
        {
            LOG(ERROR) << "Listed name is not a plain name (folder " << path << ")";
            fail(proto::FILE_ERROR_INVALID_PATH_NAME, path);
            return;
        }
        addListedItem(path, item);
    }

    doWalk();
}

void FolderQueueWalk::fail(proto::FileError error_code, const std::string& path)
{
    clearItems();

    // May destroy this walk.
    Completion completion = std::move(completion_);
    if (completion)
        completion(error_code, path);
}

} // namespace client
