/*
 * Empties a selection in two phases: a walk turns it into a flat queue, then doNext sends a remove
 * request for the front item and onTaskDone decides what follows its reply. An item stays at the
 * front until it is removed or skipped, so an error can be answered while the failed item is still
 * known. Every ending goes through doFinish, which acts only while the finish callback is still
 * held.
 */
#include "client/file_remover.h"

#include "base/logging.h"
#include "client/file_remove_queue_builder.h"
#include "common/file_task.h"
#include "common/file_task_consumer_proxy.h"
#include "common/file_task_factory.h"
#include "common/file_task_producer_proxy.h"

namespace client {

namespace {

using Control = proto::internal::RemoveTaskControl;

// Answers offered with an error: a missing item or one the user may not remove can be skipped;
// anything else can only end the removal.
constexpr uint32_t kSkippableActions =
    Control::ACTION_ABORT | Control::ACTION_SKIP | Control::ACTION_SKIP_ALL;
constexpr uint32_t kAbortOnly = Control::ACTION_ABORT;

constexpr uint64_t kAllRemovedPercent = 100;

} // namespace

FileRemover::FileRemover(Delegate* delegate,
                         const std::shared_ptr<base::TaskRunner>& /* task_runner */,
                         std::shared_ptr<common::FileTaskConsumerProxy> consumer_proxy,
                         proto::internal::FileTaskTarget target)
    : delegate_(delegate),
      consumer_proxy_(std::move(consumer_proxy)),
      producer_proxy_(std::make_shared<common::FileTaskProducerProxy>(this)),
      factory_(std::make_unique<common::FileTaskFactory>(producer_proxy_, target))
{}

FileRemover::~FileRemover()
{
    DCHECK_CALLED_ON_VALID_THREAD(thread_checker_);
    // The proxy holds a bare pointer to this remover and is shared with the factory, so it is cut
    // off before the members go.
    producer_proxy_->detach();
}

void FileRemover::start(std::deque<Task> items, FinishCallback finish_callback)
{
    DCHECK_CALLED_ON_VALID_THREAD(thread_checker_);
    finish_callback_ = std::move(finish_callback);
    delegate_->onRemoveStarted();

    queue_builder_ = std::make_unique<FileRemoveQueueBuilder>(consumer_proxy_, factory_->target());
    queue_builder_->start(std::move(items), [this](proto::FileError error_code,
                                                   const std::optional<std::string>& path) {
        onQueueBuilt(error_code, path.value_or(std::string()));
    });
}

void FileRemover::stop()
{
    DCHECK_CALLED_ON_VALID_THREAD(thread_checker_);
    LOG(INFO) << "Removal stop requested";
    doFinish();
}

void FileRemover::setAction(Control::Action action)
{
    DCHECK_CALLED_ON_VALID_THREAD(thread_checker_);
    if (action == Control::ACTION_ABORT)
    {
        doFinish();
        return;
    }

    // Any other value changes nothing, and an error that waits for its answer goes on waiting.
    if (action != Control::ACTION_SKIP && action != Control::ACTION_SKIP_ALL)
        return;

    if (!waiting_for_answer_)
    {
        LOG(WARNING) << "Removal answer without an error waiting for it";
        return;
    }

    if (action == Control::ACTION_SKIP_ALL)
        answer_ = Control::ACTION_SKIP_ALL;

    waiting_for_answer_ = false;
    // After a failed walk the queue is still empty: a skip then pops nothing and doNext ends the
    // removal.
    if (!queue_.empty())
        queue_.pop_front();
    doNext();
}

void FileRemover::onQueueBuilt(proto::FileError error_code, const std::string& path)
{
    // The builder is destroyed at the end of this call, not inside its own callback.
    std::unique_ptr<FileRemoveQueueBuilder> builder = std::move(queue_builder_);

    if (error_code != proto::FILE_ERROR_SUCCESS)
    {
        reportError(path, error_code, kAbortOnly);
        return;
    }

    queue_ = builder->takeQueue();
    // Kept as the fixed base of the percentage, because the queue shrinks with each item done.
    total_ = queue_.size();
    doNext();
}

void FileRemover::doNext()
{
    if (queue_.empty())
    {
        doFinish();
        return;
    }

    const Task& item = queue_.front();
    const uint64_t remaining = queue_.size();
    // Counts the items already gone, before the front one is removed: with 4 in total and 3 left
    // it is (4 - 3) * 100 / 4 = 25. The queue is not empty here, so total_ is not zero and 100 is
    // not reached.
    const int32_t percent =
        static_cast<int32_t>((total_ - remaining) * kAllRemovedPercent / total_);
    delegate_->onRemoveProgress(factory_->target(), item.name, item.path, percent);

    expected_ = factory_->remove(item.path + '/' + item.name);
    consumer_proxy_->doTask(expected_);
}

void FileRemover::onTaskDone(std::shared_ptr<common::FileTask> task)
{
    DCHECK_CALLED_ON_VALID_THREAD(thread_checker_);
    // Also true for every reply once doFinish has cleared expected_, which is how a request still
    // running at a stop is ignored.
    if (task != expected_)
    {
        LOG(INFO) << "Stale removal reply dropped";
        return;
    }
    expected_.reset();

    const proto::FileRequest& request = task->request();
    if (!request.has_remove_request())
    {
        reportError(std::string(), proto::FILE_ERROR_UNKNOWN, kAbortOnly);
        return;
    }

    const proto::FileError error_code = task->reply().error_code();
    // Refers into the request, which |task| keeps alive although expected_ was reset above.
    const std::string& path = request.remove_request().path();

    if (error_code == proto::FILE_ERROR_SUCCESS)
    {
        if (!queue_.empty())
            queue_.pop_front();
        doNext();
        return;
    }

    if (error_code == proto::FILE_ERROR_PATH_NOT_FOUND ||
        error_code == proto::FILE_ERROR_ACCESS_DENIED)
    {
        // Only the two skippable errors look at the remembered answer; other errors are still
        // reported after a SKIP_ALL.
        if (answer_ == Control::ACTION_SKIP_ALL)
        {
            if (!queue_.empty())
                queue_.pop_front();
            doNext();
            return;
        }
        reportError(path, error_code, kSkippableActions);
        return;
    }

    reportError(path, error_code, kAbortOnly);
}

void FileRemover::reportError(const std::string& path, proto::FileError error_code,
                              uint32_t actions)
{
    waiting_for_answer_ = true;
    delegate_->onRemoveError(factory_->target(), path, error_code, actions);
}

void FileRemover::doFinish()
{
    FinishCallback finish_callback = std::move(finish_callback_);
    // A moved-from std::function has no specified value, so it is cleared by hand; a second call
    // then finds it empty and returns.
    finish_callback_ = nullptr;
    if (!finish_callback)
        return;

    queue_builder_.reset();
    queue_.clear();
    expected_.reset();

    delegate_->onRemoveFinished(factory_->target());
    // May destroy this remover.
    finish_callback();
}

} // namespace client
