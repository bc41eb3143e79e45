/*
 * Builds the flat copy queue from two deques while the base class lists the folders. Items found
 * join the back of the pending deque, and the walk moves them from its front to the result. The
 * selection must be added before start(), because a walk with nothing pending completes at once.
 */
#include "client/file_transfer_queue_builder.h"

namespace client {

FileTransferQueueBuilder::FileTransferQueueBuilder(
    std::shared_ptr<common::FileTaskConsumerProxy> consumer_proxy,
    proto::internal::FileTaskTarget source)
    : FolderQueueWalk(std::move(consumer_proxy), source)
{}

FileTransferQueueBuilder::~FileTransferQueueBuilder() = default;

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
    walk(std::move(completion));
}

// Pending items leave in the order they came, which makes the walk breadth-first. With folder a
// and file b selected and c inside a, the result is a, b, c: the listing of a queues c behind b.
std::optional<std::string> FileTransferQueueBuilder::takeWaitingItem()
{
    result_.push_back(std::move(pending_.front()));
    pending_.pop_front();
    const FileTransfer::Task& item = result_.back();
    if (!item.is_directory)
        return std::nullopt;
    return item.source_path;
}

void FileTransferQueueBuilder::addListedItem(const std::string& folder,
                                             const proto::FileList::Item& item)
{
    // The folder listed is the last item taken.
    addItem(folder, result_.back().target_path, item.name(), item.is_directory(), item.size());
}

void FileTransferQueueBuilder::clearItems()
{
    pending_.clear();
    result_.clear();
    total_size_ = 0;
}

} // namespace client
