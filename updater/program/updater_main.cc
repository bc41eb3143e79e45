// updater: the updater's command-line program.

#include "updater/commands/application.h"

#include <iostream>
#include <string>
#include <vector>

int main(int argc, char** argv)
{
    std::vector<std::string> arguments(argv + 1, argv + argc);
    updater::commands::Application application;
    return application.execute(arguments, std::cout, std::cerr);
}
