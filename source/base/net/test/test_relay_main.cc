// orvinta_test_relay: the test relay as a program of its own, for the demo and end-to-end tests.
//
//   orvinta_test_relay [--address=127.0.0.1] [--port=N] [--cert=FILE --key=FILE]
//                      [--mode=ok|err|garbage|silent|drop|close|stall|stream-fragments|
//                              stream-messages]
//                      [--error-code=N]
//                      [--response-id-size=N]
//
// Prints "listening on <port>" once it serves, and runs until SIGINT or SIGTERM.

#include "base/net/test/test_relay.h"
#include "base/program_switches.h"
#include "base/strings/string_number_conversions.h"

#include <signal.h>

#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>

namespace {

constexpr char kProgram[] = "orvinta_test_relay";
constexpr char kUsage[] =
    "usage: orvinta_test_relay [--address=IP] [--port=N] [--cert=FILE --key=FILE]\n"
    "                          [--mode=ok|err|garbage|silent|drop|close|stall|\n"
    "                                  stream-fragments|stream-messages]\n"
    "                          [--error-code=N] [--response-id-size=N]\n"
    "The test relay: prints \"listening on <port>\" once it serves, and runs until SIGINT or\n"
    "SIGTERM. --version prints its version.\n";

} // namespace

// Parses the options, then blocks the signals, starts the relay, reports its port and sleeps until
// a signal ends it. Options are applied in the order given, so a repeated --cert keeps the last
// value, and one that is not given leaves the default in |options|.
int main(int argc, char** argv)
{
    base::test::TestRelay::Options options;

    for (int i = 1; i < argc; ++i)
    {
        const std::string arg = argv[i];
        // A value here is an exit code: the argument has been answered in full, and the program
        // ends before a relay is made.
        if (std::optional<int> early = base::answerCommonArgument(arg, kProgram, kUsage))
            return *early;
        // Splits at the first '=': "--port=8080" gives "--port" and "8080", and "--key=a=b" keeps
        // "a=b" as the value. Without '=' the name is the whole argument and the value is empty.
        const size_t equals = arg.find('=');
        const std::string name = arg.substr(0, equals);
        const std::string value =
            equals == std::string::npos ? std::string() : arg.substr(equals + 1);

        // The conditions for --port and --mode store the result themselves, hence the bare
        // continue. When a value is refused, the chain runs on to the branch that lists the known
        // names, so a bad value is reported apart from an unknown option.
        if (name == "--address")
            options.address = value;
        else if (name == "--port" && base::stringToPort(value, &options.port))
            continue;
        else if (name == "--cert")
            options.cert_file = value;
        else if (name == "--key")
            options.key_file = value;
        else if (name == "--mode" && base::test::TestRelay::parseMode(value, &options.mode))
            continue;
        else if (name == "--error-code" && !value.empty())
            options.error_code = std::atoi(value.c_str());
        else if (name == "--response-id-size" && !value.empty())
            options.response_id_size = std::atoi(value.c_str());
        else if (name == "--address" || name == "--port" || name == "--cert" || name == "--key" ||
                 name == "--mode" || name == "--error-code" || name == "--response-id-size")
        {
            std::fprintf(stderr, "%s: %s takes another value than '%s' (--help lists them)\n",
                         kProgram, name.c_str(), value.c_str());
            return base::kExitUsage;
        }
        else
        {
            return base::reportUnknownArgument(kProgram, "option", arg);
        }
    }

    // True when exactly one of the two is given; both or neither pass.
    if (options.cert_file.empty() != options.key_file.empty())
    {
        std::fprintf(stderr, "%s: --cert and --key go together\n", kProgram);
        return base::kExitUsage;
    }

    // The same set serves to block the signals and to wait for them. A blocked signal stays
    // pending, so one that arrives while the relay starts is picked up by sigwait() later.
    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGINT);
    sigaddset(&signals, SIGTERM);
    // Blocked before the relay's thread starts, so only sigwait below sees them.
    pthread_sigmask(SIG_BLOCK, &signals, nullptr);

    base::test::TestRelay relay(options);
    if (!relay.start())
    {
        std::fprintf(stderr, "%s: cannot serve on %s port %u\n", kProgram, options.address.c_str(),
                     static_cast<unsigned>(options.port));
        return base::kExitFailure;
    }

    // Flushed at once, since stdout is fully buffered when it is a pipe, and a test that waits for
    // this line would otherwise not see it.
    std::printf("listening on %u\n", static_cast<unsigned>(relay.port()));
    std::fflush(stdout);

    int received = 0;
    sigwait(&signals, &received);
    relay.stop();
    return 0;
}
