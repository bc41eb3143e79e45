// The party that runs file tasks.

#ifndef COMMON_FILE_TASK_CONSUMER_H
#define COMMON_FILE_TASK_CONSUMER_H

#include <memory>

namespace common {

class FileTask;

class FileTaskConsumer
{
public:
    virtual ~FileTaskConsumer() = default;

    virtual void doTask(std::shared_ptr<FileTask> task) = 0;
};

} // namespace common

#endif // COMMON_FILE_TASK_CONSUMER_H
