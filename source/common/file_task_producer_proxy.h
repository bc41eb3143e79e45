// A shared stand-in for a file-task producer that may go away while its tasks still run.

#ifndef COMMON_FILE_TASK_PRODUCER_PROXY_H
#define COMMON_FILE_TASK_PRODUCER_PROXY_H

#include "common/file_task_producer.h"

namespace common {

// Made (as a shared object) by the producer it stands for, handed to every task, and detached
// by that producer before it dies, on the thread that calls through the proxy: calls after
// detach() reach nobody. Calls are passed on directly, on the calling thread, without a lock.
class FileTaskProducerProxy final : public FileTaskProducer
{
public:
    explicit FileTaskProducerProxy(FileTaskProducer* producer);
    ~FileTaskProducerProxy() final;

    void detach();

    // FileTaskProducer.
    void onTaskDone(std::shared_ptr<FileTask> task) final;

private:
    FileTaskProducer* producer_;

    FileTaskProducerProxy(const FileTaskProducerProxy&) = delete;
    FileTaskProducerProxy& operator=(const FileTaskProducerProxy&) = delete;
};

} // namespace common

#endif // COMMON_FILE_TASK_PRODUCER_PROXY_H
