// orvinta_test_update_server: the test update server as a program of its own, for the demo and
// for tests that run the updater against a server in another process.
//
//   orvinta_test_update_server --root=DIR [--address=127.0.0.1] [--port=N]
//                              [--cert=FILE --key=FILE] [--log=FILE] [--rule=RULE]...
//
// RULE is "<path>[?try=N] <action> [arguments]" (see TestUpdateServer::parseRule), for example
// --rule="/desktop/linux/stable?try=1 status 500". Prints "listening on <port>" once it serves,
// and runs until SIGINT or SIGTERM.

#include "updater/test/test_update_server.h"

#include "base/strings/string_number_conversions.h"

#include <signal.h>

#include <cstdio>
#include <cstdlib>
#include <string>

namespace {

void printUsage()
{
    std::fprintf(stderr,
                 "usage: orvinta_test_update_server --root=DIR [--address=IP] [--port=N]\n"
                 "                                  [--cert=FILE --key=FILE] [--log=FILE]\n"
                 "                                  [--rule=\"PATH[?try=N] ACTION [ARGS]\"]...\n");
}

} // namespace

int main(int argc, char** argv)
{
    updater::test::TestUpdateServer::Options options;
    std::vector<updater::test::TestUpdateServer::Rule> rules;

    for (int i = 1; i < argc; ++i)
    {
        const std::string arg = argv[i];
        const size_t equals = arg.find('=');
        const std::string name = arg.substr(0, equals);
        const std::string value =
            equals == std::string::npos ? std::string() : arg.substr(equals + 1);

        if (name == "--root")
            options.root = value;
        else if (name == "--address")
            options.address = value;
        else if (name == "--port" && base::stringToPort(value, &options.port))
            continue;
        else if (name == "--cert")
            options.cert_file = value;
        else if (name == "--key")
            options.key_file = value;
        else if (name == "--log")
            options.log_file = value;
        else if (name == "--rule")
        {
            auto rule = updater::test::TestUpdateServer::parseRule(value);
            if (!rule)
            {
                std::fprintf(stderr, "bad rule: %s\n", value.c_str());
                return 1;
            }
            rules.push_back(std::move(*rule));
        }
        else
        {
            printUsage();
            return 1;
        }
    }
    if (options.root.empty())
    {
        printUsage();
        return 1;
    }

    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGINT);
    sigaddset(&signals, SIGTERM);
    // Blocked before the server's thread starts, so that only sigwait below receives them.
    pthread_sigmask(SIG_BLOCK, &signals, nullptr);

    updater::test::TestUpdateServer server(options);
    for (auto& rule : rules)
        server.addRule(std::move(rule));
    if (!server.start())
        return 1;
    std::printf("listening on %u\n", server.port());
    std::fflush(stdout);

    int signal = 0;
    sigwait(&signals, &signal);
    server.stop();
    return 0;
}
