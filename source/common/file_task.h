// A file request and, once it has been run, its reply: what travels between the party that
// asks and the worker that does the work.

#ifndef COMMON_FILE_TASK_H
#define COMMON_FILE_TASK_H

#include <memory>

#include "proto/client_ui.pb.h"
#include "proto/file_transfer.pb.h"

namespace common {

class FileTaskProducerProxy;

// Always held by std::shared_ptr: setReply hands a share of the task to its producer. The
// request is read and the reply set on the thread that runs the task; the producer reads the
// reply in onTaskDone, on that same thread.
class FileTask : public std::enable_shared_from_this<FileTask>
{
public:
    FileTask(std::shared_ptr<FileTaskProducerProxy> producer,
             std::unique_ptr<proto::FileRequest> request, proto::internal::FileTaskTarget target);
    virtual ~FileTask();

    proto::internal::FileTaskTarget target() const { return target_; }
    const proto::FileRequest& request() const;
    // The default instance until a reply has been set.
    const proto::FileReply& reply() const;

    // Takes |reply| (replacing an earlier one) and tells the producer. Throws std::bad_weak_ptr
    // when no one holds the task.
    void setReply(std::unique_ptr<proto::FileReply> reply);

private:
    std::shared_ptr<FileTaskProducerProxy> producer_;
    const proto::internal::FileTaskTarget target_;
    std::unique_ptr<proto::FileRequest> request_;
    std::unique_ptr<proto::FileReply> reply_;

    FileTask(const FileTask&) = delete;
    FileTask& operator=(const FileTask&) = delete;
};

} // namespace common

#endif // COMMON_FILE_TASK_H
