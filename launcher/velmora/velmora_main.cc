// Velmora: the product's executable, which runs the desktop application in a Java VM of its own.

#include "launcher/windows_application.h"

#include <string>
#include <vector>

int main(int argc, char* argv[])
{
    std::vector<std::string> arguments(argv + 1, argv + argc);
    launcher::WindowsApplication application(std::move(arguments),
                                             launcher::PlatformEnvironment::forCurrentProcess());
    return application.run();
}
