// orvinta-supervisor: the service layer's supervisor (supervisor.h). Runs until SIGTERM or
// SIGINT, then shuts its services down.

#include <signal.h>

#include <boost/asio/signal_set.hpp>

#include "base/crash_dump.h"
#include "base/logging.h"
#include "base/memory/allocator_policy.h"
#include "base/message_loop/message_loop.h"
#include "base/message_loop/message_pump_asio.h"
#include "supervisor/supervisor.h"

int main()
{
    base::installCrashDumpHandler(L"orvinta-supervisor");
    base::initLogging();
    base::setProcessAllocatorPolicy();
    // A service that closes its channel must not end the supervisor.
    ::signal(SIGPIPE, SIG_IGN);

    base::MessageLoop loop(base::MessageLoop::TYPE_ASIO);
    boost::asio::io_context& io_context = loop.pumpAsio()->ioContext();

    supervisor::Supervisor supervisor(io_context);
    if (!supervisor.start())
        return 1;

    boost::asio::signal_set signals(io_context, SIGTERM, SIGINT);
    signals.async_wait([&](const boost::system::error_code& error, int) {
        if (error)
            return;
        LOG(INFO) << "Supervisor ending";
        supervisor.shutdown(loop.quitClosure());
    });

    loop.run();
    base::shutdownLogging();
    return 0;
}
