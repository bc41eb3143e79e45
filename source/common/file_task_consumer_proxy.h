// A shared stand-in for a file-task consumer that may go away while others still hold it.

#ifndef COMMON_FILE_TASK_CONSUMER_PROXY_H
#define COMMON_FILE_TASK_CONSUMER_PROXY_H

#include "common/file_task_consumer.h"

namespace common {

// Made (as a shared object) by the consumer it stands for and detached by that consumer before
// it dies, on the thread that calls through the proxy: calls after detach() reach nobody. Calls
// are passed on directly, on the calling thread, without a lock.
class FileTaskConsumerProxy final : public FileTaskConsumer
{
public:
    explicit FileTaskConsumerProxy(FileTaskConsumer* consumer);
    ~FileTaskConsumerProxy() final;

    void detach();

    // FileTaskConsumer.
    void doTask(std::shared_ptr<FileTask> task) final;

private:
    FileTaskConsumer* consumer_;

    FileTaskConsumerProxy(const FileTaskConsumerProxy&) = delete;
    FileTaskConsumerProxy& operator=(const FileTaskConsumerProxy&) = delete;
};

} // namespace common

#endif // COMMON_FILE_TASK_CONSUMER_PROXY_H
