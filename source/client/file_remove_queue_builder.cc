/*
 * Flattens the selected items and what their folders hold into one removal order, taking items
 * from the front of pending_ and putting each at the front of result_.
 */
#include "client/file_remove_queue_builder.h"

namespace client {

FileRemoveQueueBuilder::FileRemoveQueueBuilder(
    std::shared_ptr<common::FileTaskConsumerProxy> consumer_proxy,
    proto::internal::FileTaskTarget target)
    : FolderQueueWalk(std::move(consumer_proxy), target)
{}

FileRemoveQueueBuilder::~FileRemoveQueueBuilder() = default;

void FileRemoveQueueBuilder::start(std::deque<FileRemover::Task> items, Completion completion)
{
    DCHECK_CALLED_ON_VALID_THREAD(thread_checker_);
    pending_ = std::move(items);
    walk(std::move(completion));
}

std::optional<std::string> FileRemoveQueueBuilder::takeWaitingItem()
{
    FileRemover::Task item = std::move(pending_.front());
    pending_.pop_front();
    const bool is_directory = item.is_directory;
    // Joined first, since the move below may empty both strings.
    std::string full_path = item.path + '/' + item.name;
    // A folder is taken before its children join pending_, so they end up ahead of it: folder A,
    // then its file x, gives x, A.
    result_.push_front(std::move(item));
    if (!is_directory)
        return std::nullopt;
    return full_path;
}

void FileRemoveQueueBuilder::addListedItem(const std::string& folder,
                                           const proto::FileList::Item& item)
{
    pending_.push_back(FileRemover::Task{item.name(), folder, item.is_directory()});
}

void FileRemoveQueueBuilder::clearItems()
{
    pending_.clear();
    result_.clear();
}

} // namespace client
