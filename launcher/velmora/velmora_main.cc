// Velmora: the product's executable, which runs the desktop application in a Java VM of its own.

#include "base/program_switches.h"
#include "launcher/windows_application.h"

#include <optional>
#include <string>
#include <vector>

namespace {

constexpr char kUsage[] =
    "velmora [VM options -D... -X...] [application arguments]\n"
    "Runs the desktop application in a Java VM of its own, from the runtime and the libraries of\n"
    "the installation the program sits in (../../runtime, ../lib). Options that begin with -D or\n"
    "-X go to the VM, everything else to the application. Alone, -h or --help prints this and\n"
    "--version the launcher's version.\n";

} // namespace

int main(int argc, char* argv[])
{
    std::vector<std::string> arguments(argv + 1, argv + argc);
    // Only alone: with other arguments they are the application's, as every other argument is
    // (so no argument is ever unknown to the launcher itself).
    if (arguments.size() == 1)
    {
        if (std::optional<int> early =
                base::answerCommonArgument(arguments.front(), "velmora", kUsage))
        {
            return *early;
        }
    }
    launcher::WindowsApplication application(std::move(arguments),
                                             launcher::PlatformEnvironment::forCurrentProcess());
    return application.run();
}
