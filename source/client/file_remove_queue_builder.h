// Walks the folders of a removal and puts every item in the order it can be removed in.

#ifndef CLIENT_FILE_REMOVE_QUEUE_BUILDER_H
#define CLIENT_FILE_REMOVE_QUEUE_BUILDER_H

#include "client/file_remover.h"
#include "client/folder_queue_walk.h"

#include <deque>
#include <memory>
#include <optional>
#include <string>

namespace client {

// Builds the result queue as the reverse of the breadth-first visiting order: every folder stands
// after everything found inside it.
//
// Lives on the file-manager session's thread. Safe to destroy from inside the completion, which
// is called once; replies that come after the builder is gone are dropped.
class FileRemoveQueueBuilder final : public FolderQueueWalk
{
public:
    FileRemoveQueueBuilder(std::shared_ptr<common::FileTaskConsumerProxy> consumer_proxy,
                           proto::internal::FileTaskTarget target);
    ~FileRemoveQueueBuilder() final;

    void start(std::deque<FileRemover::Task> items, Completion completion);

    // Empty until the completion has been told SUCCESS.
    std::deque<FileRemover::Task> takeQueue() { return std::move(result_); }

private:
    // FolderQueueWalk.
    bool hasWaitingItem() const final { return !pending_.empty(); }
    std::optional<std::string> takeWaitingItem() final;
    void addListedItem(const std::string& folder, const proto::FileList::Item& item) final;
    void clearItems() final;

    std::deque<FileRemover::Task> pending_;
    std::deque<FileRemover::Task> result_;
};

} // namespace client

#endif // CLIENT_FILE_REMOVE_QUEUE_BUILDER_H
