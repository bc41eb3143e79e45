#include "client/client_main.h"

#include "base/build_version.h"
#include "base/command_line.h"
#include "base/crash_dump.h"
#include "base/logging.h"
#include "base/memory/allocator_policy.h"
#include "base/message_loop/message_loop.h"
#include "base/program_switches.h"
#include "base/stop_signal.h"
#include "base/strings/unicode.h"
#include "base/system_error.h"
#include "base/task_runner.h"
#include "base/win/scoped_com_initializer.h"
#include "client/client_session_agent.h"

#include <chrono>
#include <exception>
#include <memory>

namespace {

constexpr char kUsage[] =
    "Pallik --channel_id=<id>\n"
    "The client engine: serves the viewer sessions that the desktop application orders over\n"
    "its pipe orvinta.<id>, until that pipe closes or SIGINT or SIGTERM comes.\n";

// After a stop signal has ended the sessions, the loop runs this long more, so that the ends and
// the statistics reach the application and the closes reach the relay.
constexpr std::chrono::milliseconds kStopGrace{250};

} // namespace

int clientMain(int /* argc */, char* /* argv */[])
{
    // First, so that a fault anywhere after this leaves a dump.
    base::installCrashDumpHandler(L"Pallik");
    base::setProcessAllocatorPolicy();

    std::unique_ptr<base::win::ScopedComInitializer> com_initializer;
    bool logging_started = false;
    int exit_code = 0;

    try
    {
        com_initializer = std::make_unique<base::win::ScopedComInitializer>(
            base::win::ScopedComInitializer::Apartment::SINGLE_THREADED);
        CHECK(com_initializer->isSucceeded());

        // The switches first: a mistyped one is answered before anything is logged.
        base::CommandLine::init();
        const base::CommandLine& command_line = *base::CommandLine::forCurrentProcess();
        if (std::optional<int> early =
                base::checkProgramSwitches(command_line, "Pallik", {L"channel_id"}, kUsage))
        {
            exit_code = *early;
        }
        else
        {
            logging_started = base::initLogging(base::LoggingSettings());
            LOG(INFO) << "Version: " << base::kBuildVersion;
            LOG(INFO) << "Git branch: " << base::kBuildGitBranch;
            LOG(INFO) << "Git commit: " << base::kBuildGitCommit;
            LOG(INFO) << "Command line: " << command_line.commandLineString();

            base::MessageLoop message_loop(base::MessageLoop::TYPE_ASIO);
            std::shared_ptr<base::TaskRunner> task_runner = message_loop.taskRunner();
            auto agent = std::make_shared<client::ClientSessionAgent>(task_runner);

            const std::wstring channel_id = command_line.switchValue(L"channel_id");
            if (!command_line.hasSwitch(L"channel_id"))
            {
                exit_code = base::reportProgramFailure("Pallik", "cannot start",
                                                       "--channel_id=<id> is missing");
            }
            // Without a pipe there is nothing to serve and nothing that would end the loop.
            else if (agent->start(channel_id))
            {
                // A stop signal ends the sessions as the application's destroy order does, which
                // finishes a recording, then the loop.
                base::StopSignalWatcher stop_watcher(task_runner, [&agent, task_runner]() {
                    agent->stop();
                    task_runner->postDelayedTask([task_runner]() { task_runner->postQuit(); },
                                                 kStopGrace);
                });
                message_loop.run();
            }
            else
            {
                const uint32_t error = base::lastError();
                exit_code = base::reportProgramFailure(
                    "Pallik",
                    "cannot connect to the application's pipe of channel id \"" +
                        base::utf8FromWide(channel_id) + "\"",
                    error != 0 ? base::systemErrorText(error) : "the pipe cannot be opened");
            }

            // The agent goes before the loop it posts to.
            agent.reset();
        }
    }
    catch (const std::exception& error)
    {
        // Logged before the log closes, so the text stays in this run's file.
        LOG(ERROR) << "Exception in main: " << error.what();
        exit_code = base::kExitFailure;
    }

    if (logging_started)
        base::shutdownLogging();
    com_initializer.reset();
    return exit_code;
}
