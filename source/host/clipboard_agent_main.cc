/*
 * Sets the agent's process up, runs its message loop and takes it down again. The loop runs only
 * once connect() has succeeded; after that a signal or the agent itself ends it. The locals of
 * runAgent() go in reverse order, so the agent and the signal set are gone before the loop they
 * use, and logging ends last.
 */
#include "host/clipboard_agent_main.h"

#include "base/command_line.h"
#include "base/crash_dump.h"
#include "base/logging.h"
#include "base/message_loop/message_loop.h"
#include "base/message_loop/message_pump_asio.h"
#include "base/task_runner.h"
#include "base/threading/auto_task_runner.h"
#include "host/clipboard_session_agent.h"

#include <boost/asio/signal_set.hpp>

#include <csignal>

namespace {

// Shuts logging down when the entry function leaves, by return or by exception.
class ScopedLogging
{
public:
    ScopedLogging() : initialized_(base::initLogging(base::LoggingSettings())) {}
    ~ScopedLogging()
    {
        // Only a start that succeeded is undone.
        if (initialized_)
            base::shutdownLogging();
    }

private:
    const bool initialized_;

    ScopedLogging(const ScopedLogging&) = delete;
    ScopedLogging& operator=(const ScopedLogging&) = delete;
};

void runAgent()
{
    ScopedLogging logging;

    base::CommandLine::init();
    const base::CommandLine* command_line = base::CommandLine::forCurrentProcess();
    if (!command_line->hasSwitch(L"channel_id"))
    {
        LOG(ERROR) << "Parameter channel_id is not specified";
        return;
    }

    base::MessageLoop message_loop(base::MessageLoop::TYPE_ASIO);

    boost::asio::signal_set signals(message_loop.pumpAsio()->ioContext());
    signals.add(SIGINT);
    signals.add(SIGTERM);
    // One wait covers both signals and fires once, which is enough because it ends the loop. The
    // handler holds its own reference to the task runner.
    signals.async_wait(
        [task_runner = message_loop.taskRunner()](const boost::system::error_code& /* error */,
                                                  int /* signal */) { task_runner->postQuit(); });

    auto agent =
        std::make_unique<host::ClipboardSessionAgent>(std::make_shared<base::AutoTaskRunner>(
            message_loop.taskRunner(), message_loop.quitClosure()));

    // Without its pipe the agent has nothing to do, and nothing would end its loop.
    if (agent->connect(command_line->switchValue(L"channel_id")))
        message_loop.run();

    agent.reset();
}

} // namespace

void clipboardAgentMain(int /* argc */, const char* const* /* argv */)
{
    // Before logging, unlike the desktop agent.
    base::installCrashDumpHandler(L"Skevi");

    // A std::exception from the run ends here, so the caller sees a normal return; other types
    // pass through.
    try
    {
        runAgent();
    }
    catch (const std::exception& error)
    {
        LOG(ERROR) << "Exception: " << error.what();
    }
}
