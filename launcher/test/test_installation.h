#ifndef LAUNCHER_TEST_TEST_INSTALLATION_H
#define LAUNCHER_TEST_TEST_INSTALLATION_H

#include <string>
#include <system_error>
#include <vector>

namespace launcher::test {

// A scratch installation of the launcher below a folder of the caller's:
//
//   <root>/app/bin/velmora      a copy of the built launcher (a link would make the launcher find
//                               its installation in the build tree)
//   <root>/app/lib/launcher-test-app.jar
//                               the test application, under the launcher's main class name
//   <root>/app/lib/binary       an empty folder
//   <root>/app/lib/javafx       links to the system's JavaFX modules
//   <root>/runtime              a link to the JDK
class TestInstallation
{
public:
    enum class Runtime
    {
        kJdk,     // the JDK's own runtime
        kStubJvm, // a libjvm.so without the VM's entry point
        kNone,    // no runtime folder
    };

    struct Options
    {
        Runtime runtime = Runtime::kJdk;
        bool with_application = true;
    };

    // Builds the tree; ok() tells whether that worked (failures are logged).
    TestInstallation(const std::string& root, const Options& options);

    bool ok() const { return ok_; }
    const std::string& root() const { return root_; }
    std::string launcher() const { return root_ + "/app/bin/velmora"; }
    std::string binFolder() const { return root_ + "/app/bin"; }
    std::string libFolder() const { return root_ + "/app/lib"; }
    std::string applicationJar() const { return libFolder() + "/launcher-test-app.jar"; }

private:
    // The step that failed, or null.
    const char* build(const Options& options, std::error_code* error);

    std::string root_;
    bool ok_ = false;
};

// The JDK the launcher was built against.
std::string javaHome();
// The test application's jar as built.
std::string testApplicationJar();
// The launcher's main class in dotted form ("com.example.Main").
std::string mainClassName();

// The environment of a child VM process: the current environment with |overrides| ("NAME=value")
// in place, and, in a sanitizer build, sanitizer options that leave the VM's signals to the VM
// and its never-freed memory unreported.
std::vector<std::string> childEnvironment(const std::vector<std::string>& overrides);

struct RunResult
{
    // The exit code; -1 after a signal or the time-out.
    int exit_code = -1;
    // Standard output and standard error, interleaved as written.
    std::string output;
};

// Runs |argv| with |environment| to its end, its output going through |output_file|.
RunResult runToEnd(const std::vector<std::string>& argv,
                   const std::vector<std::string>& environment, const std::string& output_file);

} // namespace launcher::test

#endif // LAUNCHER_TEST_TEST_INSTALLATION_H
