// updater: the updater's command-line program. Started with "--run-batch-script" first, it is
// the interpreter of the scripts the updater writes instead.

#include "updater/commands/application.h"
#include "updater/commands/batch_script.h"
#include "updater/service/service_commands.h"

#include <iostream>
#include <string>
#include <vector>

int main(int argc, char** argv)
{
    std::vector<std::string> arguments(argv + 1, argv + argc);
    if (!arguments.empty() && arguments.front() == updater::commands::kRunScriptSwitch)
        return updater::commands::runScriptMain({arguments.begin() + 1, arguments.end()});
    updater::commands::Application application(updater::service::makeServiceCommand());
    return application.execute(arguments, std::cout, std::cerr);
}
