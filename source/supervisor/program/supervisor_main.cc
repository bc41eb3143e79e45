// orvinta-supervisor: the service layer's supervisor (supervisor.h). Runs until SIGTERM or
// SIGINT, then shuts its services down; a second signal ends it at once.

#include <signal.h>

#include <optional>
#include <string>

#include "base/crash_dump.h"
#include "base/logging.h"
#include "base/memory/allocator_policy.h"
#include "base/message_loop/message_loop.h"
#include "base/message_loop/message_pump_asio.h"
#include "base/program_switches.h"
#include "base/stop_signal.h"
#include "supervisor/supervisor.h"

namespace {

constexpr char kUsage[] =
    "orvinta-supervisor\n"
    "The service layer's supervisor where systemd does not run: keeps the service table in\n"
    "$ORVINTA_ROOT/var/lib/orvinta/services, answers on its control socket there, starts and\n"
    "stops the services, and starts those that start automatically. Runs until SIGINT or\n"
    "SIGTERM, which stop its services first. --version prints its version.\n";

} // namespace

int main(int argc, char* argv[])
{
    // The supervisor takes no arguments; anything given is a mistake to name, not to ignore.
    for (int i = 1; i < argc; ++i)
    {
        if (std::optional<int> early =
                base::answerCommonArgument(argv[i], "orvinta-supervisor", kUsage))
        {
            return *early;
        }
        return base::reportUnknownArgument("orvinta-supervisor", "argument", argv[i]);
    }

    base::installCrashDumpHandler(L"orvinta-supervisor");
    base::initLogging();
    base::setProcessAllocatorPolicy();
    // A service that closes its channel must not end the supervisor.
    ::signal(SIGPIPE, SIG_IGN);

    base::MessageLoop loop(base::MessageLoop::TYPE_ASIO);
    boost::asio::io_context& io_context = loop.pumpAsio()->ioContext();

    supervisor::Supervisor supervisor(io_context);
    if (!supervisor.start())
    {
        base::reportProgramFailure("orvinta-supervisor", "cannot start", supervisor.startError());
        base::shutdownLogging();
        return base::kExitFailure;
    }

    base::StopSignalWatcher stop_watcher(loop.taskRunner(), [&]() {
        LOG(INFO) << "Supervisor ending";
        supervisor.shutdown(loop.quitClosure());
    });

    loop.run();
    base::shutdownLogging();
    return 0;
}
