/*
 * Forwards a finished task to the producer while one is attached; after detach() the task and its
 * reply are simply let go.
 */
#include "common/file_task_producer_proxy.h"

namespace common {

FileTaskProducerProxy::FileTaskProducerProxy(FileTaskProducer* producer) : producer_(producer) {}

FileTaskProducerProxy::~FileTaskProducerProxy() = default;

void FileTaskProducerProxy::detach()
{
    producer_ = nullptr;
}

void FileTaskProducerProxy::onTaskDone(std::shared_ptr<FileTask> task)
{
    if (producer_)
        producer_->onTaskDone(std::move(task));
}

} // namespace common
