/*
 * Keeps a request from construction on and a reply once one is set, then passes the task itself to
 * the producer.
 */
#include "common/file_task.h"

#include "common/file_task_producer_proxy.h"

namespace common {

FileTask::FileTask(std::shared_ptr<FileTaskProducerProxy> producer,
                   std::unique_ptr<proto::FileRequest> request,
                   proto::internal::FileTaskTarget target)
    : producer_(std::move(producer)), target_(target), request_(std::move(request))
{}

FileTask::~FileTask() = default;

const proto::FileRequest& FileTask::request() const
{
    return request_ ? *request_ : proto::FileRequest::default_instance();
}

const proto::FileReply& FileTask::reply() const
{
    return reply_ ? *reply_ : proto::FileReply::default_instance();
}

void FileTask::setReply(std::unique_ptr<proto::FileReply> reply)
{
    reply_ = std::move(reply);
    // The reply is stored before the producer is called, because the producer reads it through
    // reply(). The local share keeps the task alive during that call.
    std::shared_ptr<FileTask> self = shared_from_this();
    if (producer_)
        producer_->onTaskDone(std::move(self));
}

} // namespace common
