/*
 * Owns the agent's threads and ends the process by letting go of them. start() makes the threads
 * and the agent that shares their runners; onAgentFinished(), reached from the agent or from
 * stop(), drops both on the capture thread. The main loop quits when the agent too has released
 * its copies.
 */
#include "host/desktop_agent/desktop_process.h"

#include "base/logging.h"
#include "base/message_loop/message_loop.h"
#include "base/task_runner.h"
#include "base/threading/thread.h"
#include "host/desktop_agent/way_out.h"

namespace host {

DesktopProcess::DesktopProcess(std::shared_ptr<base::TaskRunner> main_task_runner)
    : main_task_runner_(std::move(main_task_runner))
{}

DesktopProcess::~DesktopProcess() = default;

void DesktopProcess::start(std::u16string_view channel_id)
{
    DCHECK_CALLED_ON_VALID_THREAD(thread_checker_);
    capture_task_runner_ =
        base::Thread::createWithType(main_task_runner_, base::MessageLoop::TYPE_DEFAULT);
    input_task_runner_ =
        base::Thread::createWithType(main_task_runner_, base::MessageLoop::TYPE_ASIO);
    pipe_task_runner_ =
        base::Thread::createWithType(main_task_runner_, base::MessageLoop::TYPE_ASIO);

    agent_ = std::make_shared<DesktopSessionAgent>(main_task_runner_, capture_task_runner_,
                                                   input_task_runner_, pipe_task_runner_);
    stop_task_runner_ = capture_task_runner_;
    agent_->connectChannel(this, channel_id);
}

void DesktopProcess::stop()
{
    DCHECK_CALLED_ON_VALID_THREAD(thread_checker_);
    startWayOutDeadline(kWayOutDeadline);
    // The object outlives the loop, which cannot quit before this task has let go of the runners.
    if (std::shared_ptr<base::TaskRunner> runner = stop_task_runner_.lock())
        runner->postTask([this]() { onAgentFinished(); });
}

void DesktopProcess::onAgentEnding()
{
    startWayOutDeadline(kWayOutDeadline);
}

void DesktopProcess::onAgentFinished()
{
    // Null on a second call, when a stop signal and the pipe's end both lead here; the rest then
    // finds nothing to do.
    DCHECK(!capture_task_runner_ || capture_task_runner_->belongsToCurrentThread());
    if (agent_)
    {
        // Stored before the main runner goes, since the main thread reads it once the loop has
        // quit.
        connect_error_.store(agent_->connectError());
        // Posts to the main thread a task that holds the agent, and with it the runners, until the
        // session is stopped.
        agent_->stop();
        agent_.reset();
    }

    main_task_runner_.reset();
    capture_task_runner_.reset();
    input_task_runner_.reset();
    pipe_task_runner_.reset();
}

} // namespace host
