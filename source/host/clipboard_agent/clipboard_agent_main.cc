#include "host/clipboard_agent/clipboard_agent_main.h"

#include "base/command_line.h"
#include "base/crash_dump.h"
#include "base/logging.h"
#include "base/message_loop/message_loop.h"
#include "base/program_switches.h"
#include "base/stop_signal.h"
#include "base/strings/unicode.h"
#include "base/system_error.h"
#include "base/task_runner.h"
#include "base/threading/auto_task_runner.h"
#include "host/clipboard_agent/clipboard_session_agent.h"
#include "host/clipboard_agent/file_agent.h"
#include "host/shared/desktop_backends.h"

namespace {

// Shuts logging down when the entry function leaves, by return or by exception.
class ScopedLogging
{
public:
    ScopedLogging() : initialized_(base::initLogging(base::LoggingSettings())) {}
    ~ScopedLogging()
    {
        if (initialized_)
            base::shutdownLogging();
    }

private:
    const bool initialized_;

    ScopedLogging(const ScopedLogging&) = delete;
    ScopedLogging& operator=(const ScopedLogging&) = delete;
};

constexpr char kUsage[] =
    "Skevi [--process] [--files] --channel_id=<id>\n"
    "The host's clipboard agent: the host starts it in a user's session, where it shares the\n"
    "session's clipboard with the host over the pipe orvinta.<id>. It ends with that pipe or on\n"
    "SIGINT or SIGTERM. --process: the host runs as a plain process, not a service.\n"
    "--files: serve the file requests of the session's remote file managers instead, as the\n"
    "session's user.\n";

int reportNoPipe(const std::wstring& channel_id)
{
    const uint32_t error = base::lastError();
    return base::reportProgramFailure(
        "Skevi",
        "cannot connect to the host's pipe of channel id \"" + base::utf8FromWide(channel_id) +
            "\"",
        error != 0 ? base::systemErrorText(error) : "the pipe cannot be opened");
}

// The file mode: one file agent until its pipe ends or a stop signal comes.
int runFileAgent(base::MessageLoop& message_loop, const std::wstring& channel_id)
{
    host::FileAgent agent(message_loop.taskRunner());
    if (!agent.connect(channel_id))
        return reportNoPipe(channel_id);
    base::StopSignalWatcher stop_watcher(message_loop.taskRunner(), message_loop.quitClosure());
    message_loop.run();
    return 0;
}

int runAgent()
{
    // The switches first: a mistyped one is answered before anything is logged.
    base::CommandLine::init();
    const base::CommandLine* command_line = base::CommandLine::forCurrentProcess();
    if (std::optional<int> early = base::checkProgramSwitches(
            *command_line, "Skevi", {L"channel_id", L"files", L"process"}, kUsage))
    {
        return *early;
    }

    ScopedLogging logging;
    // Before the clipboard is made: GNOME on Wayland's clipboard is its compositor's.
    host::registerDesktopBackends();
    if (command_line->switchValue(L"channel_id").empty())
    {
        return base::reportProgramFailure("Skevi", "cannot start", "--channel_id=<id> is missing");
    }

    base::MessageLoop message_loop(base::MessageLoop::TYPE_ASIO);

    const std::wstring channel_id = command_line->switchValue(L"channel_id");
    if (command_line->hasSwitch(L"files"))
        return runFileAgent(message_loop, channel_id);

    auto agent =
        std::make_unique<host::ClipboardSessionAgent>(std::make_shared<base::AutoTaskRunner>(
            message_loop.taskRunner(), message_loop.quitClosure()));

    // Without its pipe the agent has nothing to do, and nothing would end its loop.
    int exit_code = 0;
    if (agent->connect(channel_id))
    {
        // A stop signal ends the agent as the end of its pipe does.
        base::StopSignalWatcher stop_watcher(message_loop.taskRunner(), message_loop.quitClosure());
        message_loop.run();
    }
    else
    {
        exit_code = reportNoPipe(channel_id);
    }

    agent.reset();
    return exit_code;
}

} // namespace

int clipboardAgentMain(int /* argc */, const char* const* /* argv */)
{
    // Before logging, unlike the desktop agent.
    base::installCrashDumpHandler(L"Skevi");

    try
    {
        return runAgent();
    }
    catch (const std::exception& error)
    {
        LOG(ERROR) << "Exception: " << error.what();
        return base::kExitFailure;
    }
}
