#include "client/file_remove_queue_builder.h"

#include "base/logging.h"
#include "client/file_item_name.h"
#include "common/file_task.h"
#include "common/file_task_consumer_proxy.h"
#include "common/file_task_factory.h"
#include "common/file_task_producer_proxy.h"

namespace client {

FileRemoveQueueBuilder::FileRemoveQueueBuilder(
    std::shared_ptr<common::FileTaskConsumerProxy> consumer_proxy,
    proto::internal::FileTaskTarget target)
    : consumer_proxy_(std::move(consumer_proxy)),
      producer_proxy_(std::make_shared<common::FileTaskProducerProxy>(this)),
      factory_(std::make_unique<common::FileTaskFactory>(producer_proxy_, target))
{}

FileRemoveQueueBuilder::~FileRemoveQueueBuilder()
{
    DCHECK_CALLED_ON_VALID_THREAD(thread_checker_);
    producer_proxy_->detach();
}

void FileRemoveQueueBuilder::start(std::deque<FileRemover::Task> items, Completion completion)
{
    DCHECK_CALLED_ON_VALID_THREAD(thread_checker_);
    completion_ = std::move(completion);
    pending_ = std::move(items);
    doWalk();
}

void FileRemoveQueueBuilder::doWalk()
{
    while (!pending_.empty())
    {
        FileRemover::Task item = std::move(pending_.front());
        pending_.pop_front();
        const bool is_directory = item.is_directory;
        const std::string full_path = item.path + '/' + item.name;
        result_.push_front(std::move(item));

        if (is_directory)
        {
            consumer_proxy_->doTask(factory_->fileList(full_path));
            return;
        }
    }

    // May destroy this builder.
    Completion completion = std::move(completion_);
    if (completion)
        completion(proto::FILE_ERROR_SUCCESS, std::nullopt);
}

void FileRemoveQueueBuilder::onTaskDone(std::shared_ptr<common::FileTask> task)
{
    DCHECK_CALLED_ON_VALID_THREAD(thread_checker_);
    const proto::FileRequest& request = task->request();
    if (!request.has_file_list_request())
    {
        fail(proto::FILE_ERROR_UNKNOWN, request.file_list_request().path());
        return;
    }

    const std::string& path = request.file_list_request().path();
    const proto::FileReply& reply = task->reply();
    if (reply.error_code() != proto::FILE_ERROR_SUCCESS)
    {
        fail(reply.error_code(), path);
        return;
    }

    for (const proto::FileList::Item& item : reply.file_list().item())
    {
        if (!isPlainItemName(item.name()))
        {
            LOG(ERROR) << "Listed name is not a plain name (folder " << path << ")";
            fail(proto::FILE_ERROR_INVALID_PATH_NAME, path);
            return;
        }
        pending_.push_back(FileRemover::Task{item.name(), path, item.is_directory()});
    }

    doWalk();
}

void FileRemoveQueueBuilder::fail(proto::FileError error_code, const std::string& path)
{
    pending_.clear();
    result_.clear();

    // May destroy this builder.
    Completion completion = std::move(completion_);
    if (completion)
        completion(error_code, path);
}

} // namespace client
