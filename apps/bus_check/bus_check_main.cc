// orvinta-bus-check: tells the host service which of GNOME's compositor services a session bus
// lacks. The service runs it as the session's user, wholly (ids, groups, no capabilities), so the
// address a user's processes name is reached only as that user; the service never connects to it.
//
//   orvinta-bus-check <runtime folder> <session bus address>
//
// Exit codes: 0, with each missing service's name on a line of standard output (none: all are
// there); 1, the bus could not be asked; 2, a command line it does not take; 3, the address or
// the folder was refused. Each failure says what and why in one line on standard error,
// "orvinta-bus-check: <what>: <why>".

#include "base/program_switches.h"
#include "base/wayland/compositor_interfaces.h"
#include "base/wayland/session_bus.h"

#include <unistd.h>

#include <cstdio>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace {

constexpr char kProgram[] = "orvinta-bus-check";
constexpr int kExitServed = 0;
constexpr int kExitUnreachable = base::kExitFailure;
constexpr int kExitRefused = 3;

constexpr char kUsage[] =
    "usage: orvinta-bus-check <runtime folder> <session bus address>\n"
    "Tells which of GNOME's compositor services the session bus lacks, one name a line (none: all\n"
    "are there). The host service runs it as the session's user. Exit codes: 0 answered, 1 the "
    "bus\n"
    "could not be asked, 2 a command line it does not take, 3 the address or the folder refused.\n"
    "--version prints its version.\n";

// The service kills the check far sooner; this only ends a check whose service went away.
constexpr unsigned kOwnTimeLimitSeconds = 30;

// "orvinta-bus-check: <what>: <why>", the one line of a failure.
int fail(int code, const std::string& what, const std::string& why)
{
    std::fprintf(stderr, "%s: %s: %s\n", kProgram, what.c_str(), why.c_str());
    return code;
}

int refuse(const std::string& address, const std::string& reason)
{
    return fail(kExitRefused, "refused the session bus address " + address, reason);
}

} // namespace

int main(int argc, char* argv[])
{
    // A runtime folder and a bus address never start with '-': such an argument is a switch.
    for (int i = 1; i < argc; ++i)
    {
        const std::string_view argument = argv[i];
        if (!argument.starts_with('-'))
            continue;
        if (std::optional<int> early = base::answerCommonArgument(argument, kProgram, kUsage))
            return *early;
        return base::reportUnknownArgument(kProgram, "switch", argument);
    }
    if (argc != 3)
    {
        std::fprintf(stderr,
                     "%s: takes a runtime folder and a session bus address (--help tells more)\n",
                     kProgram);
        return base::kExitUsage;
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
        return fail(kExitUnreachable, "the session bus " + address + " cannot be asked",
                    "it cannot be reached or did not answer which services it has");
    for (const std::string& service : *missing)
        std::printf("%s\n", service.c_str());
    if (std::fflush(stdout) != 0)
        return fail(kExitUnreachable, "the answer cannot be written", "standard output failed");
    return kExitServed;
}
