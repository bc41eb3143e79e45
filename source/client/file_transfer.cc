/*
 * Copies items one at a time from a source side to a target side, driven by replies. A builder
 * first makes the queue; doBegin then starts the front item. A folder takes one create request,
 * while a file is opened on the source, created on the target and then moved by alternating a
 * packet request to the source with a packet to the target until LAST_PACKET. One awaited request
 * at a time is kept in expected_, and onTaskDone passes its reply on by side. Errors stop this
 * chain until an answer, given or remembered, restarts it through doAction; doAdvance moves to the
 * next item and doFinish ends the transfer.
 */
#include "client/file_transfer.h"

#include "base/logging.h"
#include "base/threading/waitable_timer.h"
#include "client/file_transfer_queue_builder.h"
#include "common/file_task.h"
#include "common/file_task_consumer_proxy.h"
#include "common/file_task_factory.h"
#include "common/file_task_producer_proxy.h"

#include <algorithm>
#include <chrono>

namespace client {

namespace {

using proto::internal::TransferTaskError;
using proto::internal::TransferTaskErrorAction;

// How long a stopped transfer waits for the running file's CANCEL to come back, for example while
// an error waits for an answer that will not come.
constexpr std::chrono::milliseconds kStopTimeout{5000};

// Progress counts every packet as the file worker's packet size, whatever its real length, so
// that it never has to look at the data.
constexpr uint64_t kPacketSize = 524288;

constexpr uint64_t kFullPercent = 100;

uint64_t nowMilliseconds()
{
    return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                     std::chrono::system_clock::now().time_since_epoch())
                                     .count());
}

} // namespace

FileTransfer::FileTransfer(Delegate* delegate, std::shared_ptr<base::TaskRunner> task_runner,
                           std::shared_ptr<common::FileTaskConsumerProxy> consumer_proxy,
                           bool upload)
    : delegate_(delegate),
      task_runner_(std::move(task_runner)),
      consumer_proxy_(std::move(consumer_proxy)),
      producer_proxy_(std::make_shared<common::FileTaskProducerProxy>(this)),
      stop_timer_(
          std::make_unique<base::WaitableTimer>(base::WaitableTimer::SINGLE_SHOT, task_runner_)),
      upload_(upload)
{}

FileTransfer::~FileTransfer()
{
    DCHECK_CALLED_ON_VALID_THREAD(thread_checker_);
    // Tasks share the proxy and may outlive this transfer; once detached, it no longer leads a
    // late reply to this object.
    producer_proxy_->detach();
}

// static
uint32_t FileTransfer::actionsFor(ErrorType type)
{
    constexpr uint32_t kAbortOrSkip = TransferTaskErrorAction::ACTION_ABORT |
                                      TransferTaskErrorAction::ACTION_SKIP |
                                      TransferTaskErrorAction::ACTION_SKIP_ALL;
    switch (type)
    {
        // No action is offered here, because the walk failed before there was an item to skip or
        // replace.
        case TransferTaskError::QUEUE:
            return 0;
        // The only error where writing over the target can help, so only it offers the replace
        // actions.
        case TransferTaskError::ALREADY_EXISTS:
            return kAbortOrSkip | TransferTaskErrorAction::ACTION_REPLACE |
                   TransferTaskErrorAction::ACTION_REPLACE_ALL;
        case TransferTaskError::OTHER:
            return TransferTaskErrorAction::ACTION_ABORT;
        default:
            return kAbortOrSkip;
    }
}

void FileTransfer::start(const std::string& source, const std::string& target,
                         const std::vector<Item>& items, FinishCallback finish_callback)
{
    DCHECK_CALLED_ON_VALID_THREAD(thread_checker_);
    finish_callback_ = std::move(finish_callback);

    const proto::internal::FileTaskTarget local = proto::internal::FILE_TASK_TARGET_LOCAL;
    const proto::internal::FileTaskTarget remote = proto::internal::FILE_TASK_TARGET_REMOTE;
    // Both factories share one producer proxy, so the replies of both sides arrive at onTaskDone,
    // which tells them apart by the task's target.
    source_factory_ =
        std::make_unique<common::FileTaskFactory>(producer_proxy_, upload_ ? local : remote);
    target_factory_ =
        std::make_unique<common::FileTaskFactory>(producer_proxy_, upload_ ? remote : local);

    // An empty selection is announced with a blank item; its empty queue later ends the transfer
    // in onQueueBuilt.
    const Item first = items.empty() ? Item() : items.front();
    delegate_->onTransferStarted(first.name, source, target, first.is_directory);

    queue_builder_ =
        std::make_unique<FileTransferQueueBuilder>(consumer_proxy_, source_factory_->target());
    for (const Item& item : items)
        queue_builder_->addItem(source, target, item.name, item.is_directory, item.size);
    queue_builder_->start(
        [this](proto::FileError error_code, const std::optional<std::string>& path) {
            onQueueBuilt(error_code, path.value_or(std::string()));
        });
}

void FileTransfer::stop()
{
    DCHECK_CALLED_ON_VALID_THREAD(thread_checker_);
    LOG(INFO) << "Transfer stop requested (" << (upload_ ? "upload" : "download") << ")";

    // While the builder exists no item has been started, so there is no open file to cancel and
    // the transfer can end at once.
    if (queue_builder_)
    {
        queue_builder_.reset();
        doFinish();
        return;
    }

    // The running file is not cut off here: the flag turns the next packet request into a CANCEL,
    // or makes doAdvance drop the remaining queue. The timer ends the transfer if neither leads to
    // an end in time.
    stop_requested_ = true;
    stop_timer_->start(kStopTimeout, [this]() { doFinish(); });
}

void FileTransfer::setAction(ErrorType type, Action action)
{
    DCHECK_CALLED_ON_VALID_THREAD(thread_checker_);
    if (!waiting_for_answer_)
    {
        LOG(WARNING) << "Transfer answer without an error waiting for it";
        return;
    }
    // |type| should be that of the reported error, as an answer for all is remembered under it.
    doAction(type, action);
}

void FileTransfer::doAction(ErrorType type, Action action)
{
    switch (action)
    {
        case TransferTaskErrorAction::ACTION_ABORT:
            waiting_for_answer_ = false;
            // Comes before doFinish, whose callback may destroy this transfer.
            cancelSource();
            doFinish();
            return;

        case TransferTaskErrorAction::ACTION_SKIP_ALL:
        case TransferTaskErrorAction::ACTION_SKIP:
            if (action == TransferTaskErrorAction::ACTION_SKIP_ALL)
                remembered_answers_[type] = action;
            waiting_for_answer_ = false;
            cancelSource();
            // A skipped item leaves the queue the same way as a copied one, so the owner's
            // callback runs for it too.
            doAdvance();
            return;

        case TransferTaskErrorAction::ACTION_REPLACE_ALL:
        case TransferTaskErrorAction::ACTION_REPLACE:
            // After a failed walk there is no front item for doBegin to restart; the error keeps
            // waiting for another answer.
            if (queue_.empty())
                return;
            if (action == TransferTaskErrorAction::ACTION_REPLACE_ALL)
                remembered_answers_[type] = action;
            waiting_for_answer_ = false;
            // Runs the same item again from its first request, this time with overwriting allowed.
            doBegin(true);
            return;

        default:
            return;
    }
}

void FileTransfer::onQueueBuilt(proto::FileError error_code, const std::string& path)
{
    // The builder is destroyed at the end of this call, not inside its own callback.
    std::unique_ptr<FileTransferQueueBuilder> builder = std::move(queue_builder_);

    if (error_code != proto::FILE_ERROR_SUCCESS)
    {
        doError(TransferTaskError::QUEUE, error_code, path);
        return;
    }

    queue_ = builder->takeQueue();
    total_size_ = builder->totalSize();

    if (queue_.empty())
    {
        doFinish();
        return;
    }

    const Task& front = queue_.front();
    if (front.is_directory)
        delegate_->onFolderTask(front.name, front.source_folder, front.target_folder, total_size_);
    doBegin(false);
}

void FileTransfer::doBegin(bool overwrite)
{
    Task& item = queue_.front();
    // Stored in the item because it is needed only later, when the source has opened the file and
    // the upload request is made.
    item.overwrite = overwrite;
    file_bytes_ = 0;
    file_percent_ = 0;
    task_start_time_ = nowMilliseconds();

    if (item.is_directory)
    {
        runExpected(target_factory_->createDirectory(item.target_path));
        return;
    }

    delegate_->onFileTask(item.name, item.source_folder, item.target_folder);
    runExpected(source_factory_->download(item.source_path));
}

void FileTransfer::onTaskDone(std::shared_ptr<common::FileTask> task)
{
    DCHECK_CALLED_ON_VALID_THREAD(thread_checker_);
    if (task != expected_)
    {
        // The answer to a CANCEL, or to a request of an item that was given up.
        LOG(INFO) << "Stale transfer reply dropped";
        return;
    }
    expected_.reset();

    // With no front item the handlers below would have nothing to refer to.
    if (queue_.empty())
        return;

    if (task->target() == target_factory_->target())
        onTargetReply(task->request(), task->reply());
    else
        onSourceReply(task->request(), task->reply());
}

void FileTransfer::onSourceReply(const proto::FileRequest& request, const proto::FileReply& reply)
{
    const Task& item = queue_.front();
    const bool success = reply.error_code() == proto::FILE_ERROR_SUCCESS;

    if (request.has_download_request())
    {
        if (!success)
        {
            doError(TransferTaskError::OPEN_FILE, reply.error_code(), item.name);
            return;
        }
        // From here until the last packet or a failed read, giving up the item means sending the
        // source a CANCEL.
        source_open_ = true;
        runExpected(target_factory_->upload(item.target_path, item.overwrite));
        return;
    }

    if (request.has_packet_request())
    {
        if (!success)
        {
            // The source closes its file when a read fails.
            source_open_ = false;
            doError(TransferTaskError::READ_FILE, reply.error_code(), item.name);
            return;
        }
        // The source has nothing more to send after this packet, so a failure to write it needs no
        // CANCEL.
        if (reply.packet().flags() & proto::FilePacket::LAST_PACKET)
            source_open_ = false;
        runExpected(target_factory_->packet(reply.packet()));
        return;
    }

    doError(TransferTaskError::OTHER, proto::FILE_ERROR_UNKNOWN, std::string());
}

void FileTransfer::onTargetReply(const proto::FileRequest& request, const proto::FileReply& reply)
{
    const Task& item = queue_.front();
    const proto::FileError code = reply.error_code();

    if (request.has_create_directory_request())
    {
        // A folder that is already there counts as created, so its contents are merged into it
        // without a question.
        if (code == proto::FILE_ERROR_SUCCESS || code == proto::FILE_ERROR_PATH_ALREADY_EXISTS)
            doAdvance();
        else
            doError(TransferTaskError::CREATE_DIRECTORY, code, item.name);
        return;
    }

    if (request.has_upload_request())
    {
        if (code == proto::FILE_ERROR_SUCCESS)
            runExpected(source_factory_->packetRequest(proto::FilePacketRequest::NO_FLAGS));
        else if (code == proto::FILE_ERROR_PATH_ALREADY_EXISTS)
            doError(TransferTaskError::ALREADY_EXISTS, code, item.name);
        else
            doError(TransferTaskError::CREATE_FILE, code, item.name);
        return;
    }

    if (request.has_packet())
    {
        if (code != proto::FILE_ERROR_SUCCESS)
        {
            doError(TransferTaskError::WRITE_FILE, code, item.name);
            return;
        }

        // Also keeps the division below from a zero size; an empty file reports no progress.
        if (item.size > 0 && total_size_ > 0)
        {
            // The cap makes up for a short last packet. For a size of 1000000 the first packet
            // gives 524288 and 52 percent; the second would give 1048576 but is cut to 1000000,
            // which is 100 percent.
            file_bytes_ = std::min(file_bytes_ + kPacketSize, item.size);
            file_percent_ = static_cast<int32_t>(file_bytes_ * kFullPercent / item.size);
            delegate_->onTransferProgress(file_bytes_, file_percent_);
        }

        // The flag is read from the packet that was sent, since the reply only tells whether it
        // was written.
        if (request.packet().flags() & proto::FilePacket::LAST_PACKET)
        {
            doAdvance();
            return;
        }

        runExpected(source_factory_->packetRequest(stop_requested_
                                                       ? proto::FilePacketRequest::CANCEL
                                                       : proto::FilePacketRequest::NO_FLAGS));
        return;
    }

    doError(TransferTaskError::OTHER, proto::FILE_ERROR_UNKNOWN, std::string());
}

void FileTransfer::doAdvance()
{
    // A requested stop ends here between items, without telling the owner that the front item is
    // done.
    if (stop_requested_ && !queue_.empty())
    {
        queue_.clear();
    }
    else if (!queue_.empty())
    {
        // The done item is still the front, so the owner can record it.
        if (finish_callback_)
            finish_callback_(false);
        queue_.pop_front();
        if (!queue_.empty())
        {
            doBegin(false);
            return;
        }
    }

    // Without this a pending stop timeout would still be running when the transfer ends normally.
    stop_timer_->stop();
    doFinish();
}

void FileTransfer::doFinish()
{
    FinishCallback finish_callback = std::move(finish_callback_);
    // Cleared by hand because a moved-from std::function has no specified value; the empty
    // callback makes later calls, such as one from the stop timer, do nothing.
    finish_callback_ = nullptr;
    if (!finish_callback)
        return;

    queue_.clear();
    // A reply still under way no longer matches and is dropped.
    expected_.reset();

    delegate_->onTransferFinished();
    // May destroy this transfer.
    finish_callback(true);
}

void FileTransfer::doError(ErrorType type, proto::FileError code, const std::string& path)
{
    // Set before the lookup; a remembered skip or replace clears it again in doAction, and
    // otherwise it lets setAction through.
    waiting_for_answer_ = true;

    auto remembered = remembered_answers_.find(type);
    if (remembered != remembered_answers_.end())
    {
        // |path| may refer to the front item's name, and a skip pops that item, so it is not used
        // after this call.
        doAction(type, remembered->second);
        return;
    }

    delegate_->onTransferError(Error{type, code, path});
}

void FileTransfer::runExpected(std::shared_ptr<common::FileTask> task)
{
    // Recorded before the task is handed over, so that its reply finds a match however soon it
    // comes.
    expected_ = task;
    consumer_proxy_->doTask(std::move(task));
}

void FileTransfer::cancelSource()
{
    if (!source_open_)
        return;
    source_open_ = false;
    // Sent without runExpected: nobody waits for this reply, and onTaskDone drops it as stale.
    consumer_proxy_->doTask(source_factory_->packetRequest(proto::FilePacketRequest::CANCEL));
}

} // namespace client
