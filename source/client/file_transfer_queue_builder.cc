#include "client/file_transfer_queue_builder.h"

#include "base/logging.h"
#include "client/file_item_name.h"
#include "common/file_task.h"
#include "common/file_task_consumer_proxy.h"
#include "common/file_task_factory.h"
#include "common/file_task_producer_proxy.h"

namespace client {

FileTransferQueueBuilder::FileTransferQueueBuilder(
    std::shared_ptr<common::FileTaskConsumerProxy> consumer_proxy,
    proto::internal::FileTaskTarget source)
    : consumer_proxy_(std::move(consumer_proxy)),
      producer_proxy_(std::make_shared<common::FileTaskProducerProxy>(this)),
      factory_(std::make_unique<common::FileTaskFactory>(producer_proxy_, source))
{}

FileTransferQueueBuilder::~FileTransferQueueBuilder()
{
    DCHECK_CALLED_ON_VALID_THREAD(thread_checker_);
    producer_proxy_->detach();
}

void FileTransferQueueBuilder::addItem(const std::string& source_folder,
                                       const std::string& target_folder, const std::string& name,
                                       bool is_directory, uint64_t size)
{
    DCHECK_CALLED_ON_VALID_THREAD(thread_checker_);
    total_size_ += size;
    pending_.push_back(FileTransfer::Task{source_folder + '/' + name, target_folder + '/' + name,
                                          source_folder, target_folder, name, is_directory, false,
                                          size});
}

void FileTransferQueueBuilder::start(Completion completion)
{
    DCHECK_CALLED_ON_VALID_THREAD(thread_checker_);
    completion_ = std::move(completion);
    doWalk();
}

void FileTransferQueueBuilder::doWalk()
{
    while (!pending_.empty())
    {
        result_.push_back(std::move(pending_.front()));
        pending_.pop_front();

        const FileTransfer::Task& item = result_.back();
        if (item.is_directory)
        {
            consumer_proxy_->doTask(factory_->fileList(item.source_path));
            return;
        }
    }

    // May destroy this builder.
    Completion completion = std::move(completion_);
    if (completion)
        completion(proto::FILE_ERROR_SUCCESS, std::nullopt);
}

void FileTransferQueueBuilder::onTaskDone(std::shared_ptr<common::FileTask> task)
{
    DCHECK_CALLED_ON_VALID_THREAD(thread_checker_);
    const proto::FileRequest& request = task->request();
    if (!request.has_file_list_request() || result_.empty())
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

    // Copies: addItem appends to the pending queue, not to the result.
    const std::string source_folder = result_.back().source_path;
    const std::string target_folder = result_.back().target_path;
    for (const proto::FileList::Item& item : reply.file_list().item())
    {
        if (!isPlainItemName(item.name()))
        {
            LOG(ERROR) << "Listed name is not a plain name (folder " << path << ")";
            fail(proto::FILE_ERROR_INVALID_PATH_NAME, path);
            return;
        }
        addItem(source_folder, target_folder, item.name(), item.is_directory(), item.size());
    }

    doWalk();
}

void FileTransferQueueBuilder::fail(proto::FileError error_code, const std::string& path)
{
    pending_.clear();
    result_.clear();
    total_size_ = 0;

    // May destroy this builder.
    Completion completion = std::move(completion_);
    if (completion)
        completion(error_code, path);
}

} // namespace client
