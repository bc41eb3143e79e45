/*
 * Forwards a task to the consumer while one is attached; after detach() the task is let go without
 * a reply being set here.
 */
#include "common/file_task_consumer_proxy.h"

namespace common {

FileTaskConsumerProxy::FileTaskConsumerProxy(FileTaskConsumer* consumer) : consumer_(consumer) {}

FileTaskConsumerProxy::~FileTaskConsumerProxy() = default;

void FileTaskConsumerProxy::detach()
{
    consumer_ = nullptr;
}

void FileTaskConsumerProxy::doTask(std::shared_ptr<FileTask> task)
{
    if (consumer_)
        consumer_->doTask(std::move(task));
}

} // namespace common
