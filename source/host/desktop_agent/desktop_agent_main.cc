/*
 * Runs the agent process from its switches to its exit code. The switches are checked first, then
 * logging, the desktop backends and COM are set up, the machine is described in the log, and a
 * DesktopProcess is started on a window-message loop. The loop quits when the last holder of the
 * wrapped main runner lets go, after the pipe has ended or a stop signal has come. Locals are
 * destroyed in reverse order, so each is declared after what it needs.
 */
#include "host/desktop_agent/desktop_agent_main.h"

#include "base/build_version.h"
#include "base/command_line.h"
#include "base/crash_dump.h"
#include "base/desktop/win/dxgi_win.h"
#include "base/logging.h"
#include "base/message_loop/message_loop.h"
#include "base/program_switches.h"
#include "base/stop_signal.h"
#include "base/strings/unicode.h"
#include "base/system_error.h"
#include "base/threading/auto_task_runner.h"
#include "base/threading/thread.h"
#include "base/win/com_security.h"
#include "base/win/scoped_com_initializer.h"
#include "host/desktop_agent/desktop_process.h"
#include "host/desktop_agent/way_out.h"
#include "host/shared/desktop_backends.h"
#include "host/shared/system_report.h"

#include <exception>
#include <string>

namespace host {

namespace {

constexpr char kUsage[] =
    "Dorsk [--process] --channel_id=<id>\n"
    "The host's desktop agent: the host starts it in a user's session, where it captures the\n"
    "screen and injects input for the host over the pipe orvinta.<id>. It ends with that pipe\n"
    "or on SIGINT or SIGTERM. --process: the host runs as a plain process, not a service.\n";

// Answers the factory, which lives until the entry function returns.
std::shared_ptr<base::win::DxgiFactory1> logVideoAdapters()
{
    LOG(INFO) << "Video adapters";
    LOG(INFO) << kReportRule;

    std::shared_ptr<base::win::DxgiFactory1> factory;
    // An HRESULT below zero is a failure. It is logged and the report goes on, so the returned
    // factory may be null.
    const base::win::HRESULT result = base::win::createDxgiFactory1(&factory);
    if (result < 0 || !factory)
    {
        LOG(INFO) << "CreateDXGIFactory failed: "
                  << base::systemErrorText(static_cast<uint32_t>(result));
    }
    else
    {
        std::shared_ptr<base::win::DxgiAdapter> adapter;
        // Indexes run from 0 until enumAdapters() fails: with two adapters, 0 and 1 are logged and
        // the call for 2 ends the loop. An adapter without a description is skipped, not taken for
        // the end.
        for (uint32_t index = 0; factory->enumAdapters(index, &adapter) >= 0; ++index)
        {
            base::win::DXGI_ADAPTER_DESC desc;
            if (!adapter || adapter->getDesc(&desc) < 0)
                continue;
            // The X server names no memory figures for its screens.
            LOG(INFO) << base::utf8FromWide(desc.description) << " (video memory: 0MB"
                      << ", system memory: 0MB, shared memory: 0MB)";
        }
    }

    LOG(INFO) << kReportRule;
    return factory;
}

std::shared_ptr<base::win::DxgiFactory1> writeSystemReport()
{
    const base::CommandLine& command_line = *base::CommandLine::forCurrentProcess();

    logBuild(base::kBuildGitBranch);
    LOG(INFO) << "Command line: " << loggableCommandLine(command_line);
    logMachine();
    logMemoryStatus();
    std::shared_ptr<base::win::DxgiFactory1> factory = logVideoAdapters();
    logSessionReport();
    logEnvironmentNames();

    return factory;
}

// Shuts logging down when it was started, whichever way the entry function leaves.
class ScopedLogging
{
public:
    ScopedLogging() : started_(base::initLogging(base::LoggingSettings())) {}
    ~ScopedLogging()
    {
        if (started_)
            base::shutdownLogging();
    }

private:
    const bool started_;
};

} // namespace

} // namespace host

int desktopAgentMain(int /* argc */, const char* /* argv */[])
{
    int exit_code = 0;
    try
    {
        // The switches first: a mistyped one is answered before anything is logged.
        base::CommandLine::init();
        const base::CommandLine& command_line = *base::CommandLine::forCurrentProcess();
        if (std::optional<int> early = base::checkProgramSwitches(
                command_line, "Dorsk", {L"channel_id", L"process"}, host::kUsage))
        {
            return *early;
        }

        // Declared ahead of COM, the loop and the process, so it is destroyed after them and their
        // destructors can still log.
        host::ScopedLogging logging;
        base::installCrashDumpHandler(L"Dorsk");
        // Before anything asks for the session's desktop.
        host::registerDesktopBackends();

        base::win::ScopedComInitializer com_initializer(
            base::win::ScopedComInitializer::Apartment::SINGLE_THREADED);
        CHECK(com_initializer.isSucceeded());

        // The agent serves no COM objects to others: no authentication, and callers may only
        // identify it.
        const base::win::HRESULT security =
            base::win::coInitializeSecurity(nullptr, -1, base::win::kRpcAuthnLevelNone,
                                            base::win::kRpcImpLevelIdentify, base::win::kEoacNone);
        // Unlike the COM initialization above, a failure here is not fatal: the agent goes on with
        // a warning.
        if (security < 0)
            LOG(WARNING) << "CoInitializeSecurity failed: " << base::win::comErrorText(security);

        const std::shared_ptr<base::win::DxgiFactory1> dxgi_factory = host::writeSystemReport();

        // Checked after the report, so that the log describes the machine and the command line
        // even for a start that fails here.
        if (command_line.switchValue(L"channel_id").empty())
        {
            return base::reportProgramFailure("Dorsk", "cannot start",
                                              "--channel_id=<id> is missing");
        }

        base::MessageLoop message_loop(base::MessageLoop::TYPE_WIN);
        // Posts to the loop like its own runner, and runs the quit closure when its last reference
        // goes.
        std::shared_ptr<base::TaskRunner> main_task_runner = std::make_shared<base::AutoTaskRunner>(
            message_loop.taskRunner(), message_loop.quitClosure());

        auto process = std::make_unique<host::DesktopProcess>(main_task_runner);
        process->start(base::utf16FromWide(command_line.switchValue(L"channel_id")));

        // A stop signal ends the agent as the end of its pipe does: its shared memory goes and
        // the loop quits.
        host::DesktopProcess* process_pointer = process.get();
        // Takes the loop's own runner, since a reference to the wrapped one would keep the loop
        // from quitting. The bare pointer holds because the process is destroyed after run()
        // returns.
        base::StopSignalWatcher stop_watcher(message_loop.taskRunner(),
                                             [process_pointer]() { process_pointer->stop(); });
        // From here the process, its threads and its agent hold the remaining references; with
        // this one kept, run() would not return.
        main_task_runner.reset();
        message_loop.run();
        // Final by now: the capture thread stores the error before it lets go of the main runner,
        // and the loop quits after that. An error of 0 leaves the exit code at 0.
        if (const uint32_t error = process->connectError(); error != 0)
        {
            exit_code = base::reportProgramFailure(
                "Dorsk",
                "cannot connect to the host's pipe of channel id \"" +
                    base::utf8FromWide(command_line.switchValue(L"channel_id")) + "\"",
                base::systemErrorText(error));
        }
        process.reset();
        // The desktop's settings are put back once more as the process ends.
        host::setWayOutStep(host::kRevertStep);
    }
    catch (const std::exception& error)
    {
        LOG(ERROR) << "Exception in main: " << error.what();
        exit_code = base::kExitFailure;
    }
    return exit_code;
}
