// The party that makes file tasks and hears when they are done.

#ifndef COMMON_FILE_TASK_PRODUCER_H
#define COMMON_FILE_TASK_PRODUCER_H

#include <memory>

namespace common {

class FileTask;

class FileTaskProducer
{
public:
    virtual ~FileTaskProducer() = default;

    // On the thread that ran the task, which may not be the producer's own.
    virtual void onTaskDone(std::shared_ptr<FileTask> task) = 0;
};

} // namespace common

#endif // COMMON_FILE_TASK_PRODUCER_H
