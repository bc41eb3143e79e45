/*
 * Builds a scratch installation on disk for tests and runs programs with a chosen environment,
 * capturing what they print. The constructor hands the work to build(), which stops at the first
 * failing step and names it, and ok() reflects the result. The paths of the launcher, the JDK, the
 * JavaFX modules and the test jar come from macros set at build time. A test would build the tree,
 * prepare an environment with childEnvironment() and pass both to runToEnd().
 */
#include "launcher/test/test_installation.h"

#include "base/logging.h"
#include "base/test/test_process.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>

extern char** environ;

namespace launcher::test {

namespace {

// The JavaFX modules the desktop application needs, with what they need.
const char* const kJavaFxModules[] = {
    "javafx-base.jar", "javafx-graphics.jar", "javafx-controls.jar",
    "javafx-fxml.jar", "javafx-media.jar",    "javafx-web.jar",
};

// The VM catches its own SIGSEGV, SIGBUS and SIGFPE (implicit null and division checks), and
// never frees some of what it allocates.
constexpr char kSanitizerOptions[] =
    "ASAN_OPTIONS=detect_leaks=0:handle_segv=0:handle_sigbus=0:handle_sigfpe=0";

// A VM started under the sanitizers on a busy two-core machine takes seconds, not minutes.
constexpr std::chrono::seconds kRunTimeout{120};

} // namespace

TestInstallation::TestInstallation(const std::string& root, const Options& options) : root_(root)
{
    std::error_code error;
    const char* failed_step = build(options, &error);
    if (failed_step)
    {
        LOG(ERROR) << "Cannot build the test installation in " << root_ << ": " << failed_step
                   << ": " << error.message();
    }
    ok_ = !failed_step;
}

// Steps return a fixed text naming the part that failed, while the cause stays in |error|. Copies
// and links do not replace existing entries, so building a second time in the same root fails.
const char* TestInstallation::build(const Options& options, std::error_code* error)
{
    namespace fs = std::filesystem;

    // create_directories makes missing parents too, so the two calls below also create the lib
    // folder itself.
    fs::create_directories(binFolder(), *error);
    if (!*error)
        fs::create_directories(libFolder() + "/binary", *error);
    if (!*error)
        fs::create_directories(libFolder() + "/javafx", *error);
    if (*error)
        return "folders";

    if (!fs::copy_file(ORVINTA_LAUNCHER_BINARY, launcher(), *error))
        return "launcher";

    if (options.with_application && !fs::copy_file(testApplicationJar(), applicationJar(), *error))
        return "application";

    for (const char* module : kJavaFxModules)
    {
        fs::create_symlink(std::string(ORVINTA_JAVAFX_DIR) + "/" + module,
                           libFolder() + "/javafx/" + module, *error);
        if (*error)
            return "JavaFX";
    }

    switch (options.runtime)
    {
        case Runtime::kJdk:
            fs::create_directory_symlink(javaHome(), root_ + "/runtime", *error);
            break;
        // The folders are real here and only the library is a link, so the stub sits where the
        // launcher looks for libjvm.so.
        case Runtime::kStubJvm:
            fs::create_directories(root_ + "/runtime/lib/server", *error);
            if (!*error)
                fs::create_symlink(ORVINTA_LAUNCHER_STUB_JVM,
                                   root_ + "/runtime/lib/server/libjvm.so", *error);
            break;
        case Runtime::kNone:
            break;
    }
    // For kNone the error is still clear from the steps before, so leaving out the runtime counts
    // as success.
    return *error ? "runtime" : nullptr;
}

std::string javaHome()
{
    return ORVINTA_JAVA_HOME;
}

std::string testApplicationJar()
{
    return ORVINTA_LAUNCHER_TEST_JAR;
}

std::string mainClassName()
{
    std::string name = ORVINTA_LAUNCHER_MAIN_CLASS;
    // The macro may spell the class with slashes, as JNI does: "com/example/Main" becomes
    // "com.example.Main".
    std::replace(name.begin(), name.end(), '/', '.');
    return name;
}

std::vector<std::string> childEnvironment(const std::vector<std::string>& overrides)
{
    std::vector<std::string> all = overrides;
    all.push_back(kSanitizerOptions);

    std::vector<std::string> result;
    // Inherited entries that |all| sets anew are left out, as a duplicate name would make it
    // unclear which value the child sees.
    for (char** entry = environ; *entry; ++entry)
    {
        const std::string_view text(*entry);
        const std::string_view name = text.substr(0, text.find('='));
        // The '=' must follow directly after the name, so that an override of "JAVA_HOME" does not
        // drop an inherited "JAVA": the character after the four matching ones is '_'.
        const bool replaced = std::any_of(all.begin(), all.end(), [&](const std::string& other) {
            return other.size() > name.size() && other.compare(0, name.size(), name) == 0 &&
                   other[name.size()] == '=';
        });
        if (!replaced)
            result.emplace_back(text);
    }
    result.insert(result.end(), all.begin(), all.end());
    return result;
}

RunResult runToEnd(const std::vector<std::string>& argv,
                   const std::vector<std::string>& environment, const std::string& output_file)
{
    RunResult result;

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, output_file.c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC | O_APPEND, 0600);
    // File actions run in the order they were added, so standard output already points to the file
    // when standard error is made a copy of it. Sharing one open file keeps the two streams in the
    // order written.
    posix_spawn_file_actions_adddup2(&actions, STDOUT_FILENO, STDERR_FILENO);

    // These arrays only borrow the strings' memory, so |argv| and |environment| must stay
    // unchanged until the spawn. Both need a closing null pointer. args[0] is used as the
    // program's path without a PATH search, so |argv| must not be empty.
    std::vector<char*> args;
    for (const std::string& arg : argv)
        args.push_back(const_cast<char*>(arg.c_str()));
    args.push_back(nullptr);
    std::vector<char*> env;
    for (const std::string& entry : environment)
        env.push_back(const_cast<char*>(entry.c_str()));
    env.push_back(nullptr);

    pid_t pid = 0;
    const int error = posix_spawn(&pid, args[0], &actions, nullptr, args.data(), env.data());
    posix_spawn_file_actions_destroy(&actions);
    if (error != 0)
    {
        // posix_spawn returns its error instead of setting errno, which is where PLOG takes the
        // reason from.
        errno = error;
        PLOG(ERROR) << "posix_spawn failed for " << argv[0];
        return result;
    }

    const std::optional<int> status = base::test::waitForChildExit(pid, kRunTimeout);
    // After a time-out the child is killed and then reaped, so it neither writes on nor stays
    // behind as a zombie. The exit code keeps its initial -1, as it does when a signal ended the
    // child.
    if (!status)
    {
        LOG(ERROR) << argv[0] << " did not end in time";
        ::kill(pid, SIGKILL);
        ::waitpid(pid, nullptr, 0);
    }
    else if (WIFEXITED(*status))
    {
        result.exit_code = WEXITSTATUS(*status);
    }

    // Read only once the child has ended, and after a time-out as well, so the partial output is
    // there to explain it.
    std::ifstream file(output_file, std::ios::binary);
    std::ostringstream text;
    text << file.rdbuf();
    result.output = text.str();
    return result;
}

} // namespace launcher::test
