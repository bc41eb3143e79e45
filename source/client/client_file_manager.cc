/*
 * Carries out the application's file orders on two sides, the local machine and the remote host,
 * and reports the results back over IPC. An order picks the task factory for its side, the task
 * goes through the consumer proxy to doTask, and from there to the local worker or into a queue
 * for the host. Listing, folder creation and renaming report from onTaskDone, while removal and
 * copying run in helper objects that report through the onRemove and onTransfer methods. Reports
 * are built in one shared outgoing message, so each is filled and sent before the next begins. The
 * queue and that message have no lock: the work is meant to stay on one thread.
 */
#include "client/client_file_manager.h"

#include "base/logging.h"
#include "common/file_task.h"
#include "common/file_task_consumer_proxy.h"
#include "common/file_task_factory.h"
#include "common/file_task_producer_proxy.h"
#include "common/file_worker.h"

#include <chrono>

namespace client {

namespace {

using proto::internal::FileManagerToWindow;
using proto::internal::FileTaskTarget;
using proto::internal::WindowToFileManager;

// Wall-clock milliseconds since the system clock's epoch. This is a point in time for the
// statistics, so it follows changes to the system time; it is not suited to measuring short
// intervals.
uint64_t nowMilliseconds()
{
    return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                     std::chrono::system_clock::now().time_since_epoch())
                                     .count());
}

} // namespace

// The base class is built first and takes over task_runner by move, so the worker must get its
// runner from taskRunner() and not from the emptied parameter. Both proxies receive this object
// before its construction has ended. The factories stay null until onSessionStarted.
ClientFileManager::ClientFileManager(std::shared_ptr<base::TaskRunner> task_runner,
                                     std::shared_ptr<base::IpcChannelProxy> ipc_channel_proxy,
                                     proto::internal::ClientSessionToApp* outgoing_message)
    : Client(proto::SESSION_TYPE_FILE_TRANSFER, std::move(task_runner),
             std::move(ipc_channel_proxy), outgoing_message),
      consumer_proxy_(std::make_shared<common::FileTaskConsumerProxy>(this)),
      producer_proxy_(std::make_shared<common::FileTaskProducerProxy>(this)),
      file_worker_(std::make_unique<common::FileWorker>(taskRunner()))
{
    LOG(INFO) << "Ctor";
}

ClientFileManager::~ClientFileManager()
{
    // Teardown has to happen on the thread that runs the other methods, since they read the same
    // members without a lock.
    DCHECK_CALLED_ON_VALID_THREAD(thread_checker_);
    LOG(INFO) << "Dtor";

    // Late replies and tasks reach nobody from here on.
    consumer_proxy_->detach();
    producer_proxy_->detach();

    // The remover and the transfer hold a plain pointer to this object and callbacks that capture
    // it, so they must not outlive it. They go before the worker, which carries out the local
    // tasks they issue through the consumer proxy.
    remover_.reset();
    transfer_.reset();
    transferred_files_.clear();
    file_worker_.reset();
    remote_queue_.clear();
    local_factory_.reset();
    remote_factory_.reset();
}

// Entry point for the application's orders. The message must really be a WindowToFileManager: the
// cast below is unchecked, and another type would be undefined behaviour.
void ClientFileManager::processIpcMsg(const google::protobuf::MessageLite& message)
{
    DCHECK_CALLED_ON_VALID_THREAD(thread_checker_);
    const auto& order = static_cast<const WindowToFileManager&>(message);

    // The factories are made when the relay accepts the session; the application sends its
    // orders after the STARTED notice.
    if (!local_factory_ || !remote_factory_)
    {
        LOG(WARNING) << "File order before the session started (dropped)";
        return;
    }

    // There is no default label, so compilers that check enum switches can point out a newly added
    // request kind. An order with no request set breaks out to the warning below.
    switch (order.request_case())
    {
        case WindowToFileManager::kDriveListRequest:
            driveList(order.target());
            return;
        case WindowToFileManager::kFileListRequest:
            fileList(order.target(), order.file_list_request());
            return;
        case WindowToFileManager::kCreateDirectoryRequest:
            createDirectory(order.target(), order.create_directory_request());
            return;
        case WindowToFileManager::kRenameRequest:
            rename(order.target(), order.rename_request());
            return;
        case WindowToFileManager::kRemoveRequest:
            remove(order.target(), order.remove_request());
            return;
        case WindowToFileManager::kTransferRequest:
            transfer(order.target(), order.transfer_request());
            return;
        case WindowToFileManager::kTransferControl:
            onTransferTaskControl(order.transfer_control());
            return;
        case WindowToFileManager::kRemoveControl:
            onRemoveTaskControl(order.remove_control());
            return;
        case WindowToFileManager::REQUEST_NOT_SET:
            break;
    }

    LOG(WARNING) << "Unhandled IPC message from the App";
}

// Adds this session's figures to a message that may already hold others. With 1000 received bytes
// in the message and 250 here, the result is 1250. Nothing is reset on this side, so a second call
// with the same message would count the bytes and list the files twice.
void ClientFileManager::collectStatistics(proto::internal::SessionStatistics* statistics)
{
    DCHECK_CALLED_ON_VALID_THREAD(thread_checker_);
    // Added to the desktop session's totals.
    statistics->set_bytes_received(statistics->bytes_received() + bytesReceived());
    statistics->set_bytes_sent(statistics->bytes_sent() + bytesSent());

    for (const TransferredFile& record : transferred_files_)
    {
        proto::internal::SessionStatistics::File* file = statistics->add_file();
        file->set_name(record.name);
        file->set_path_from(record.source_folder);
        file->set_path_to(record.target_folder);
        file->set_size(record.size);
        file->set_start_time(record.start_time);
        file->set_end_time(record.end_time);
        file->set_direction(record.direction);
    }
}

// Only starts the work; the drives reach the application later, when onTaskDone gets the finished
// task. The same holds for fileList, createDirectory and rename.
void ClientFileManager::driveList(FileTaskTarget target)
{
    DCHECK_CALLED_ON_VALID_THREAD(thread_checker_);
    consumer_proxy_->doTask(factoryFor(target)->driveList());
}

void ClientFileManager::fileList(FileTaskTarget target, const proto::FileListRequest& request)
{
    DCHECK_CALLED_ON_VALID_THREAD(thread_checker_);
    consumer_proxy_->doTask(factoryFor(target)->fileList(request.path()));
}

void ClientFileManager::createDirectory(FileTaskTarget target,
                                        const proto::CreateDirectoryRequest& request)
{
    DCHECK_CALLED_ON_VALID_THREAD(thread_checker_);
    consumer_proxy_->doTask(factoryFor(target)->createDirectory(request.path()));
}

// With path "/docs/", old name "a.txt" and new name "b.txt", the task renames "/docs/a.txt" to
// "/docs/b.txt". Without the closing separator the names would run into the folder name, as in
// "/docsa.txt".
void ClientFileManager::rename(FileTaskTarget target,
                               const proto::internal::RenameTaskRequest& request)
{
    DCHECK_CALLED_ON_VALID_THREAD(thread_checker_);
    // The application's folder path ends with its separator: the names are joined to it as
    // they are.
    consumer_proxy_->doTask(factoryFor(target)->rename(request.path() + request.old_name(),
                                                       request.path() + request.new_name()));
}

// Starts a removal with a single starting item. There is one remover slot, so a new order destroys
// the remover held there before and takes its place.
void ClientFileManager::remove(FileTaskTarget target,
                               const proto::internal::RemoveTaskRequest& request)
{
    DCHECK_CALLED_ON_VALID_THREAD(thread_checker_);
    remover_ = std::make_unique<FileRemover>(this, taskRunner(), consumer_proxy_, target);
    std::deque<FileRemover::Task> items;
    // The braces fill the fields by position: name, then folder path, then the directory flag.
    // Name and path are both strings, so swapping them would still compile.
    items.push_back(FileRemover::Task{request.name(), request.path(), request.is_directory()});
    // The callback empties the slot, after which onRemoveTaskControl treats removal as inactive.
    // Capturing this is tied to the destructor dropping the remover.
    remover_->start(std::move(items), [this]() { remover_.reset(); });
}

// Starts copying one item, a file or a directory, between the two sides. As with remove, a new
// order replaces the transfer held in the slot.
void ClientFileManager::transfer(FileTaskTarget target,
                                 const proto::internal::TransferTaskRequest& request)
{
    DCHECK_CALLED_ON_VALID_THREAD(thread_checker_);
    // The order names the panel of the selected items, which is the source of the copy.
    const bool upload = target == proto::internal::FILE_TASK_TARGET_LOCAL;
    // A LOCAL target gives upload = true, since the selected items lie on this machine; any other
    // value makes the copy a download.
    transfer_ = std::make_unique<FileTransfer>(this, taskRunner(), consumer_proxy_, upload);

    const FileTransfer::Item item{request.name(), request.is_directory(),
                                  static_cast<uint64_t>(request.size())};
    // The callback serves two events. With false the transfer goes on, and its current task is
    // recorded for the statistics; with true the transfer is over and the slot is emptied, so
    // nothing may be read from transfer_ after that.
    transfer_->start(request.source(), request.target(), {item}, [this](bool finished) {
        if (finished)
            transfer_.reset();
        else
            onTransferItemDone();
    });
}

// Adds the transfer's current task to the statistics. It relies on being called while that task is
// still the current one; directories are passed over, so only files are listed.
void ClientFileManager::onTransferItemDone()
{
    const FileTransfer::Task* task = transfer_ ? transfer_->currentTask() : nullptr;
    if (!task || task->is_directory)
        return;

    TransferredFile record;
    // The values are copied because the task belongs to the transfer, while the record is kept
    // until this object is destroyed and may be read long after the transfer is gone.
    record.name = task->name;
    record.source_folder = task->source_folder;
    record.target_folder = task->target_folder;
    record.size = task->size;
    record.start_time = transfer_->taskStartTime();
    record.end_time = nowMilliseconds();
    record.direction = transfer_->isUpload() ? proto::internal::SessionStatistics::File::UPLOAD
                                             : proto::internal::SessionStatistics::File::DOWNLOAD;
    transferred_files_.push_back(std::move(record));
}

// Passes the user's stop or error decision to the running transfer. An order can cross with the
// end of the copy and arrive when the slot is already empty; it is then logged and dropped.
void ClientFileManager::onTransferTaskControl(const proto::internal::TransferTaskControl& control)
{
    if (!transfer_)
    {
        LOG(ERROR) << "Transfer control received but file transfer is not active";
        return;
    }

    switch (control.control_case())
    {
        case proto::internal::TransferTaskControl::kStop:
            transfer_->stop();
            return;
        case proto::internal::TransferTaskControl::kErrorAction:
            // The answer to a report from onTransferError. The error type travels with the action,
            // so the transfer knows which kind of error the decision is for.
            transfer_->setAction(control.error_action().type(), control.error_action().action());
            return;
        case proto::internal::TransferTaskControl::CONTROL_NOT_SET:
            return;
    }
}

// Counterpart of onTransferTaskControl for removal. Here the action comes alone, without an error
// type.
void ClientFileManager::onRemoveTaskControl(const proto::internal::RemoveTaskControl& control)
{
    if (!remover_)
    {
        LOG(ERROR) << "Remove control received but file removal is not active";
        return;
    }

    switch (control.control_case())
    {
        case proto::internal::RemoveTaskControl::kStop:
            remover_->stop();
            return;
        case proto::internal::RemoveTaskControl::kAction:
            remover_->setAction(control.action());
            return;
        case proto::internal::RemoveTaskControl::CONTROL_NOT_SET:
            return;
    }
}

// Sends a task to the side named by its own target. Local tasks go to the worker at once and do
// not wait for the host's queue.
void ClientFileManager::doTask(std::shared_ptr<common::FileTask> task)
{
    DCHECK_CALLED_ON_VALID_THREAD(thread_checker_);
    if (task->target() == proto::internal::FILE_TASK_TARGET_LOCAL)
    {
        file_worker_->doTask(std::move(task));
        return;
    }

    // One request at a time with the host: its replies are matched by order alone.
    remote_queue_.push_back(std::move(task));
    // A size of 1 means the queue was empty and the host is idle. For tasks A and B added in a
    // row, A is sent at size 1 and B waits at size 2; the reply to A then makes onMessageReceived
    // send B. The head of the queue is thus the request already sent, and it must stay there until
    // its reply comes.
    if (remote_queue_.size() == 1)
        sendMessage(remote_queue_.front()->request());
}

// Turns a finished task into a report for the application. The status stays UNKNOWN whether the
// task succeeded or failed; the error code carries the outcome. The request kind decides the
// report type, and only the two listings add data.
void ClientFileManager::onTaskDone(std::shared_ptr<common::FileTask> task)
{
    DCHECK_CALLED_ON_VALID_THREAD(thread_checker_);
    const proto::FileRequest& request = task->request();
    const proto::FileReply& reply = task->reply();

    FileManagerToWindow* message;
    if (request.has_drive_list_request())
    {
        message = report(proto::internal::FILE_TASK_TYPE_DRIVE_LIST,
                         proto::internal::FILE_TASK_STATUS_UNKNOWN);
        message->set_data(reply.drive_list().SerializeAsString());
    }
    else if (request.has_file_list_request())
    {
        message = report(proto::internal::FILE_TASK_TYPE_FILE_LIST,
                         proto::internal::FILE_TASK_STATUS_UNKNOWN);
        message->set_data(reply.file_list().SerializeAsString());
    }
    else if (request.has_create_directory_request())
    {
        message = report(proto::internal::FILE_TASK_TYPE_CREATE_DIR,
                         proto::internal::FILE_TASK_STATUS_UNKNOWN);
    }
    else if (request.has_rename_request())
    {
        message = report(proto::internal::FILE_TASK_TYPE_RENAME,
                         proto::internal::FILE_TASK_STATUS_UNKNOWN);
    }
    else
    {
        // Other request kinds have no report of their own here. Leaving before sendReport matters,
        // because the shared message would still hold the previous report.
        return;
    }

    message->set_target(task->target());
    message->set_error_code(reply.error_code());
    sendReport();
}

// Makes the session ready for orders. The factories must exist before the STARTED notice goes out,
// since processIpcMsg drops any order that finds them missing.
void ClientFileManager::onSessionStarted()
{
    DCHECK_CALLED_ON_VALID_THREAD(thread_checker_);
    LOG(INFO) << "File transfer session started";

    local_factory_ = std::make_unique<common::FileTaskFactory>(
        producer_proxy_, proto::internal::FILE_TASK_TARGET_LOCAL);
    remote_factory_ = std::make_unique<common::FileTaskFactory>(
        producer_proxy_, proto::internal::FILE_TASK_TARGET_REMOTE);

    // The file manager reads from the host as soon as the relay has accepted.
    channel()->resume();

    // The UNKNOWN type marks this as the start of the session itself; the start of a removal or a
    // copy is reported with its own type.
    report(proto::internal::FILE_TASK_TYPE_UNKNOWN, proto::internal::FILE_TASK_STATUS_STARTED);
    sendReport();
}

// Takes one reply from the host, gives it to the oldest waiting request and sends the next one.
void ClientFileManager::onMessageReceived(const base::ByteArray& buffer)
{
    DCHECK_CALLED_ON_VALID_THREAD(thread_checker_);
    // Held by unique_ptr because ownership passes to the waiting task further down.
    auto reply = std::make_unique<proto::FileReply>();
    if (!reply->ParseFromArray(buffer.data(), static_cast<int>(buffer.size())))
    {
        LOG(ERROR) << "Invalid message from host";
        return;
    }

    if (reply->error_code() == proto::FILE_ERROR_NO_LOGGED_ON_USER)
    {
        // The application is told, and the reply still answers the waiting request: its
        // producer reports the error, and the requests after it are not held up for ever.
        report(proto::internal::FILE_TASK_TYPE_UNKNOWN, proto::internal::FILE_TASK_STATUS_ERROR)
            ->set_error_code(proto::FILE_ERROR_NO_LOGGED_ON_USER);
        sendReport();
    }

    // With no request waiting, the reply cannot be matched to a task, so the application gets a
    // general error and the queue is left alone.
    if (remote_queue_.empty())
    {
        report(proto::internal::FILE_TASK_TYPE_UNKNOWN, proto::internal::FILE_TASK_STATUS_ERROR)
            ->set_error_code(proto::FILE_ERROR_UNKNOWN);
        sendReport();
        return;
    }

    // The producer may append new remote tasks here; they are sent in turn below.
    std::shared_ptr<common::FileTask> head = remote_queue_.front();
    // The task must still be in the queue during this call. If the producer adds a remote task
    // now, doTask sees a size of at least 2 and only queues it. Were the head popped first, doTask
    // would see size 1 and send the new request, and the code below would send it a second time.
    head->setReply(std::move(reply));
    remote_queue_.pop_front();

    // Sends the new head, whether it was waiting before the reply or was added while the reply was
    // handled.
    if (!remote_queue_.empty())
        sendMessage(remote_queue_.front()->request());
}

// The result is owned by this object and is null before onSessionStarted. Any target other than
// REMOTE gets the local factory.
common::FileTaskFactory* ClientFileManager::factoryFor(FileTaskTarget target) const
{
    return target == proto::internal::FILE_TASK_TARGET_REMOTE ? remote_factory_.get()
                                                              : local_factory_.get();
}

// Begins a new report in the shared outgoing message. Clearing removes the target, error code and
// data of the previous report, which would otherwise go out again with this one. The returned
// pointer refers into that message, so finish with it and call sendReport before calling report
// again.
FileManagerToWindow* ClientFileManager::report(proto::internal::FileTaskType type,
                                               proto::internal::FileTaskStatus status)
{
    proto::internal::ClientSessionToApp* outgoing = outgoingMessage();
    outgoing->Clear();
    FileManagerToWindow* message = outgoing->mutable_file_manager_to_window();
    message->set_type(type);
    message->set_status(status);
    return message;
}

void ClientFileManager::sendReport()
{
    sendIpcMessage(*outgoingMessage());
}

void ClientFileManager::onRemoveStarted()
{
    DCHECK_CALLED_ON_VALID_THREAD(thread_checker_);
    report(proto::internal::FILE_TASK_TYPE_REMOVE, proto::internal::FILE_TASK_STATUS_STARTED);
    sendReport();
}

void ClientFileManager::onRemoveFinished(FileTaskTarget target)
{
    DCHECK_CALLED_ON_VALID_THREAD(thread_checker_);
    report(proto::internal::FILE_TASK_TYPE_REMOVE, proto::internal::FILE_TASK_STATUS_FINISHED)
        ->set_target(target);
    sendReport();
}

// Tells the application which path failed and which actions it may choose from; its choice comes
// back through onRemoveTaskControl. The details are serialized into the data field, while the
// target and error code have fields of their own.
void ClientFileManager::onRemoveError(FileTaskTarget target, const std::string& path,
                                      proto::FileError error_code, uint32_t actions)
{
    DCHECK_CALLED_ON_VALID_THREAD(thread_checker_);
    proto::internal::RemoveTaskError error;
    error.set_path(path);
    error.set_actions(static_cast<int32_t>(actions));

    FileManagerToWindow* message =
        report(proto::internal::FILE_TASK_TYPE_REMOVE, proto::internal::FILE_TASK_STATUS_ERROR);
    message->set_target(target);
    message->set_error_code(error_code);
    message->set_data(error.SerializeAsString());
    sendReport();
}

// Name and folder path are sent as separate fields, unlike onRemoveError, which sends a single
// path.
void ClientFileManager::onRemoveProgress(FileTaskTarget target, const std::string& name,
                                         const std::string& path, int32_t percent)
{
    DCHECK_CALLED_ON_VALID_THREAD(thread_checker_);
    proto::internal::RemoveTaskProgress progress;
    progress.set_name(name);
    progress.set_path(path);
    progress.set_percent(percent);

    FileManagerToWindow* message = report(proto::internal::FILE_TASK_TYPE_REMOVE,
                                          proto::internal::FILE_TASK_STATUS_IN_PROGRESS);
    message->set_target(target);
    message->set_data(progress.SerializeAsString());
    sendReport();
}

// Announces the whole copy, with the item and folders it was started with. Single steps inside it
// are announced by onFolderTask and onFileTask under other report types.
void ClientFileManager::onTransferStarted(const std::string& name, const std::string& source,
                                          const std::string& target, bool is_directory)
{
    DCHECK_CALLED_ON_VALID_THREAD(thread_checker_);
    proto::internal::TransferTaskStarted started;
    started.set_name(name);
    started.set_source(source);
    started.set_target(target);
    started.set_is_directory(is_directory);

    report(proto::internal::FILE_TASK_TYPE_TRANSFER, proto::internal::FILE_TASK_STATUS_STARTED)
        ->set_data(started.SerializeAsString());
    sendReport();
}

void ClientFileManager::onTransferFinished()
{
    DCHECK_CALLED_ON_VALID_THREAD(thread_checker_);
    report(proto::internal::FILE_TASK_TYPE_TRANSFER, proto::internal::FILE_TASK_STATUS_FINISHED);
    sendReport();
}

// Announces one step of a running copy, with its size. The message field is signed, hence the cast
// from the unsigned size.
void ClientFileManager::onFolderTask(const std::string& name, const std::string& source,
                                     const std::string& target, uint64_t size)
{
    DCHECK_CALLED_ON_VALID_THREAD(thread_checker_);
    proto::internal::FolderTransferTask task;
    task.set_name(name);
    task.set_source(source);
    task.set_target(target);
    task.set_size(static_cast<int64_t>(size));

    report(proto::internal::FILE_TASK_TYPE_FOLDER_TRANSFER,
           proto::internal::FILE_TASK_STATUS_UNKNOWN)
        ->set_data(task.SerializeAsString());
    sendReport();
}

void ClientFileManager::onFileTask(const std::string& name, const std::string& source,
                                   const std::string& target)
{
    DCHECK_CALLED_ON_VALID_THREAD(thread_checker_);
    proto::internal::FileTransferTask task;
    task.set_name(name);
    task.set_source(source);
    task.set_target(target);

    report(proto::internal::FILE_TASK_TYPE_FILE_TRANSFER, proto::internal::FILE_TASK_STATUS_UNKNOWN)
        ->set_data(task.SerializeAsString());
    sendReport();
}

// Uses the TRANSFER type, as the start and finish reports do, whereas onTransferError reports
// under FILE_TRANSFER. The receiver has to tell them apart by type and status together.
void ClientFileManager::onTransferProgress(uint64_t bytes, int32_t percent)
{
    DCHECK_CALLED_ON_VALID_THREAD(thread_checker_);
    proto::internal::TransferTaskProgress progress;
    progress.set_bytes(static_cast<int64_t>(bytes));
    progress.set_percent(percent);

    report(proto::internal::FILE_TASK_TYPE_TRANSFER, proto::internal::FILE_TASK_STATUS_IN_PROGRESS)
        ->set_data(progress.SerializeAsString());
    sendReport();
}

// Asks the application to decide about a failed step; the decision returns through
// onTransferTaskControl.
void ClientFileManager::onTransferError(const FileTransfer::Error& error)
{
    DCHECK_CALLED_ON_VALID_THREAD(thread_checker_);
    proto::internal::TransferTaskError data;
    // The name field carries the path of the failed item here.
    data.set_name(error.path);
    data.set_type(error.type);
    // The choices offered depend on the error type alone, not on the error code.
    data.set_actions(FileTransfer::actionsFor(error.type));

    FileManagerToWindow* message = report(proto::internal::FILE_TASK_TYPE_FILE_TRANSFER,
                                          proto::internal::FILE_TASK_STATUS_ERROR);
    message->set_error_code(error.code);
    message->set_data(data.SerializeAsString());
    sendReport();
}

} // namespace client
