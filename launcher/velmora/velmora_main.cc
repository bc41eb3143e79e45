// Velmora: the product's executable, which runs the desktop application in a Java VM of its own.

#include "launcher/windows_application.h"

#include <cstdio>
#include <string>
#include <vector>

namespace {

constexpr char kUsage[] =
    "velmora [VM options -D... -X...] [application arguments]\n"
    "Runs the desktop application in a Java VM of its own, from the runtime and the libraries of\n"
    "the installation the program sits in (../../runtime, ../lib). Options that begin with -D or\n"
    "-X go to the VM, everything else to the application.\n";

} // namespace

int main(int argc, char* argv[])
{
    std::vector<std::string> arguments(argv + 1, argv + argc);
    // Only alone: with other arguments "--help" is the application's.
    if (arguments == std::vector<std::string>{"--help"})
    {
        std::fputs(kUsage, stdout);
        return 0;
    }
    launcher::WindowsApplication application(std::move(arguments),
                                             launcher::PlatformEnvironment::forCurrentProcess());
    return application.run();
}
