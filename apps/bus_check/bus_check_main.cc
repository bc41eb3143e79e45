// orvinta-bus-check: tells the host service which of GNOME's compositor services a session bus
// lacks. The service runs it as the session's user, wholly (ids, groups, no capabilities), so the
// address a user's processes name is reached only as that user; the service never connects to it.
//
//   orvinta-bus-check <runtime folder> <session bus address>
//
// Exit codes: 0, with each missing service's name on a line of standard output (none: all are
// there); 1, the bus could not be asked; 2, the address or the folder was refused; 64, usage.
// Each failure says why in one line on standard error.

#include "base/wayland/compositor_interfaces.h"
#include "base/wayland/session_bus.h"

#include <unistd.h>

#include <cstdio>
#include <optional>
#include <string>
#include <vector>

namespace {

constexpr int kExitServed = 0;
constexpr int kExitUnreachable = 1;
constexpr int kExitRefused = 2;
constexpr int kExitUsage = 64;

// The service kills the check far sooner; this only ends a check whose service went away.
constexpr unsigned kOwnTimeLimitSeconds = 30;

int refuse(const std::string& address, const std::string& reason)
{
    std::fprintf(stderr, "refused the session bus address %s: %s\n", address.c_str(),
                 reason.c_str());
    return kExitRefused;
}

} // namespace

int main(int argc, char* argv[])
{
    if (argc != 3)
    {
        std::fprintf(stderr, "usage: orvinta-bus-check <runtime folder> <session bus address>\n");
        return kExitUsage;
    }
    ::alarm(kOwnTimeLimitSeconds);

    const std::string runtime_dir = argv[1];
    const std::string address = argv[2];
    if (std::string reason = base::wayland::sessionBusRefusal(address, runtime_dir);
        !reason.empty())
    {
        return refuse(address, reason);
    }
    if (std::string reason = base::wayland::runtimeFolderRefusal(runtime_dir); !reason.empty())
        return refuse(address, reason);

    const std::optional<std::vector<std::string>> missing =
        base::wayland::missingCompositorServices(address);
    if (!missing)
    {
        std::fprintf(stderr, "the session bus %s cannot be asked\n", address.c_str());
        return kExitUnreachable;
    }
    for (const std::string& service : *missing)
        std::printf("%s\n", service.c_str());
    return std::fflush(stdout) == 0 ? kExitServed : kExitUnreachable;
}
