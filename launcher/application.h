#ifndef LAUNCHER_APPLICATION_H
#define LAUNCHER_APPLICATION_H

#include "launcher/crash_logger.h"
#include "launcher/jvm.h"
#include "launcher/platform_environment.h"

#include <boost/stacktrace.hpp>

#include <string>
#include <vector>

namespace launcher {

// The launcher's main object: it builds the Java VM's options from the installation's layout and
// the command line, creates the VM in this process, runs the desktop application's main method
// and destroys the VM when that returns. Every step is logged; a failure is reported once, with
// its stack, on standard output and in a crash-log file. One launch per process.
class Application
{
public:
    // Each "-D" or "-X" argument becomes an option of the VM, in command-line order; the others
    // reach the application, in their order, repeats included.
    Application(std::vector<std::string> arguments, PlatformEnvironment environment);
    virtual ~Application();

    // Launches on a thread of its own with a stack large enough for the VM's main thread and
    // waits for it. The process's exit code: 0 when the application's main method returned, 1
    // after a failure that has been reported.
    int run();

    // Runs the launch on the calling thread; false after a reported failure.
    bool launch();

    // The options of the VM in the order they are passed: the fixed ones, those of the command
    // line (known once launch() has split the arguments), the installation's paths, the module
    // openings.
    std::vector<std::string> jvmOptions() const;

    // The arguments the application's main method receives (known once launch() has split the
    // arguments).
    const std::vector<std::string>& applicationArguments() const { return application_arguments_; }

    const CrashLogger& logger() const { return logger_; }
    const PlatformEnvironment& environment() const { return environment_; }

    // The VM library of the runtime that ships with the installation.
    virtual native::Path libPath() const = 0;

private:
    void splitArguments();
    void launchSteps();
    void callMain();
    // Reports the failure of the launch, unless one has been reported already.
    void fail(const char* message, const boost::stacktrace::stacktrace& trace);

    // The entries of the installation's "lib" folder, joined into a class path.
    std::string createClasspath() const;

    std::vector<std::string> arguments_;
    CrashLogger logger_;
    PlatformEnvironment environment_;
    Jvm jvm_;
    std::vector<std::string> fixed_options_;
    std::vector<std::string> user_options_;
    std::vector<std::string> module_options_;
    std::vector<std::string> path_options_;
    std::vector<std::string> application_arguments_;

    Application(const Application&) = delete;
    Application& operator=(const Application&) = delete;
};

} // namespace launcher

#endif // LAUNCHER_APPLICATION_H
