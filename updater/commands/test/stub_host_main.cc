// A stand-in for the host program (and the other product's uninstaller) in the script tests.
// It appends "<its own path> <arguments>" to the file named by $ORVINTA_STUB_HOST_LOG, and
// with "--service --install" or "--service --remove" registers or removes the host service
// ("velmora-host-service") with the service layer: the registered program is the service
// layer's test service, recording its events beside the log.

#include "base/win/service_manager_win.h"

#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

int main(int argc, char** argv)
{
    const char* log = std::getenv("ORVINTA_STUB_HOST_LOG");
    if (!log)
        return 2;
    std::string line = argv[0];
    for (int i = 1; i < argc; ++i)
        line += std::string(" ") + argv[i];
    std::ofstream(log, std::ios::app) << line << "\n";

    const std::vector<std::string> arguments(argv + 1, argv + argc);
    const std::string name = "velmora-host-service";
    if (arguments == std::vector<std::string>{"--service", "--install"})
    {
        base::win::ServiceConfig config;
        config.name = name;
        config.display_name = name;
        config.command = {ORVINTA_TEST_SERVICE_PATH, "--name=" + name,
                          "--events=" + std::string(log) + ".events"};
        return base::win::ServiceManagerWin::createService(config) ? 0 : 1;
    }
    if (arguments == std::vector<std::string>{"--service", "--remove"})
        return base::win::ServiceManagerWin::deleteService(name) ? 0 : 1;
    return 0;
}
