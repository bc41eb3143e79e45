// Walks the folders of a transfer and puts every item in the order it can be copied in.

#ifndef CLIENT_FILE_TRANSFER_QUEUE_BUILDER_H
#define CLIENT_FILE_TRANSFER_QUEUE_BUILDER_H

#include "client/file_transfer.h"
#include "client/folder_queue_walk.h"

#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <string>

namespace client {

// Walks the folders of the source side and builds the result queue in breadth-first visiting
// order (every folder before everything inside it) with the total size of all items found.
//
// Lives on the file-manager session's thread. Safe to destroy from inside the completion, which
// is called once; replies that come after the builder is gone are dropped.
class FileTransferQueueBuilder final : public FolderQueueWalk
{
public:
    FileTransferQueueBuilder(std::shared_ptr<common::FileTaskConsumerProxy> consumer_proxy,
                             proto::internal::FileTaskTarget source);
    ~FileTransferQueueBuilder() final;

    void addItem(const std::string& source_folder, const std::string& target_folder,
                 const std::string& name, bool is_directory, uint64_t size);
    void start(Completion completion);

    // Empty until the completion has been told SUCCESS.
    std::deque<FileTransfer::Task> takeQueue() { return std::move(result_); }
    uint64_t totalSize() const { return total_size_; }

private:
    // FolderQueueWalk.
    bool hasWaitingItem() const final { return !pending_.empty(); }
    std::optional<std::string> takeWaitingItem() final;
    void addListedItem(const std::string& folder, const proto::FileList::Item& item) final;
    void clearItems() final;

    std::deque<FileTransfer::Task> pending_;
    std::deque<FileTransfer::Task> result_;
    uint64_t total_size_ = 0;
};

} // namespace client

#endif // CLIENT_FILE_TRANSFER_QUEUE_BUILDER_H
