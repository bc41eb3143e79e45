#include "client/client_main.h"

#include "base/build_version.h"
#include "base/command_line.h"
#include "base/crash_dump.h"
#include "base/logging.h"
#include "base/memory/allocator_policy.h"
#include "base/message_loop/message_loop.h"
#include "base/win/scoped_com_initializer.h"
#include "client/client_session_agent.h"

#include <exception>
#include <memory>

void clientMain(int /* argc */, char* /* argv */[])
{
    // First, so that a fault anywhere after this leaves a dump.
    base::installCrashDumpHandler(L"Pallik");
    base::setProcessAllocatorPolicy();

    std::unique_ptr<base::win::ScopedComInitializer> com_initializer;
    bool logging_started = false;

    try
    {
        com_initializer = std::make_unique<base::win::ScopedComInitializer>(
            base::win::ScopedComInitializer::Apartment::SINGLE_THREADED);
        CHECK(com_initializer->isSucceeded());

        logging_started = base::initLogging(base::LoggingSettings());
        base::CommandLine::init();
        const base::CommandLine& command_line = *base::CommandLine::forCurrentProcess();

        LOG(INFO) << "Version: " << base::kBuildVersion;
        LOG(INFO) << "Git branch: " << base::kBuildGitBranch;
        LOG(INFO) << "Git commit: " << base::kBuildGitCommit;
        LOG(INFO) << "Command line: " << command_line.commandLineString();

        base::MessageLoop message_loop(base::MessageLoop::TYPE_ASIO);
        auto agent = std::make_shared<client::ClientSessionAgent>(message_loop.taskRunner());

        if (command_line.hasSwitch(L"channel_id"))
        {
            // Without a pipe there is nothing to serve and nothing that would end the loop.
            if (agent->start(command_line.switchValue(L"channel_id")))
                message_loop.run();
        }
        else
        {
            LOG(ERROR) << "Parameter channel_id is not specified";
        }

        // The agent goes before the loop it posts to.
        agent.reset();
    }
    catch (const std::exception& error)
    {
        // Logged before the log closes, so the text stays in this run's file.
        LOG(ERROR) << "Exception in main: " << error.what();
    }

    if (logging_started)
        base::shutdownLogging();
    com_initializer.reset();
}
