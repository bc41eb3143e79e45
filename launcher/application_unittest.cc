/*
 * Runs the real launcher as a child process against an installation built in a scratch folder, and
 * judges it by its exit code, its output and the files it leaves. The start cases have the test
 * application write a report of the arguments, options and properties it received, which
 * readReport() turns into a Report for comparison. The failure cases break one step of the launch
 * and check how far the log got, which error ended it and what the crash log holds. The child's
 * TMPDIR points into the scratch folder, so crash logs of different cases cannot mix.
 */
#include "base/test/scratch_dir.h"
#include "launcher/test/test_installation.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <regex>
#include <sstream>

namespace launcher {
namespace {

namespace fs = std::filesystem;
using test::TestInstallation;

// Checks the shape alone: digits in the right places, not whether they make a real date or time.
const std::regex kCrashLogName(R"(launcher_\d{4}-\d\d-\d\d \d\d-\d\d-\d\d\.log)");

// A newline at the end adds no empty line: "a\nb\n" gives two lines and an empty text none. Blank
// lines in between are kept.
std::vector<std::string> splitLines(const std::string& text)
{
    std::vector<std::string> lines;
    std::istringstream stream(text);
    std::string line;
    while (std::getline(stream, line))
        lines.push_back(line);
    return lines;
}

// A file that is missing or cannot be read gives an empty text, not an error; the caller's
// comparison then fails.
std::string readFile(const std::string& path)
{
    std::ifstream file(path, std::ios::binary);
    std::ostringstream text;
    text << file.rdbuf();
    return text.str();
}

// True when |expected| appear among |lines| in this order (other lines may come between).
::testing::AssertionResult containsInOrder(const std::vector<std::string>& lines,
                                           const std::vector<std::string>& expected)
{
    auto position = lines.begin();
    for (const std::string& line : expected)
    {
        // The search goes on from behind the last match, so a line expected twice must be there
        // twice: "a", "a" is found in "a", "b", "a", but "b", "b" is not.
        position = std::find(position, lines.end(), line);
        if (position == lines.end())
        {
            std::string all;
            for (const std::string& text : lines)
                all += "\n  " + text;
            return ::testing::AssertionFailure()
                   << "\"" << line << "\" missing or out of order in:" << all;
        }
        ++position;
    }
    return ::testing::AssertionSuccess();
}

// One scratch folder per case: the installation below "P", the launcher's temporary folder "tmp".
class LauncherTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_FALSE(scratch_.path().empty());
        // Expected paths are compared as text with those the launcher prints, so links are
        // resolved once here. canonical() throws for a path that does not exist, hence the check
        // before it.
        root_ = fs::canonical(scratch_.path()).string();
        // Made before the launch because the child gets this folder as its TMPDIR.
        fs::create_directory(tmp());
    }

    std::string tmp() const { return root_ + "/tmp"; }
    std::string crashFolder() const { return tmp() + "/Orvinta/launcher_crash"; }
    std::string runtimeLibrary() const { return root_ + "/P/runtime/lib/server/libjvm.so"; }

    test::RunResult run(const TestInstallation& installation, std::vector<std::string> arguments)
    {
        // The launcher's path goes first, as the program to run; |arguments| is a copy, so the
        // caller's list stays as it was.
        arguments.insert(arguments.begin(), installation.launcher());
        return test::runToEnd(arguments, test::childEnvironment({"TMPDIR=" + tmp()}),
                              root_ + "/output.txt");
    }

    base::test::ScratchDir scratch_;
    std::string root_;
};

// What the test application reports of itself.
struct Report
{
    std::vector<std::string> arguments;
    std::vector<std::string> options;
    // A property reported twice keeps its last value, whereas arguments and options are lists, so
    // that order and repeats can be checked.
    std::map<std::string, std::string> properties;
};

Report readReport(const std::string& path)
{
    Report report;
    for (const std::string& line : splitLines(readFile(path)))
    {
        // Cut at the first "=", because values hold more of them: "option=-Dfoo=1" gives the key
        // "option" and the value "-Dfoo=1". A line without one is a key with an empty value.
        const size_t equals = line.find('=');
        const std::string key = line.substr(0, equals);
        const std::string value = equals == std::string::npos ? "" : line.substr(equals + 1);
        // The match is on the whole key: the line "arguments=2", which holds the count, is not an
        // argument and lands among the properties.
        if (key == "argument")
            report.arguments.push_back(value);
        else if (key == "option")
            report.options.push_back(value);
        else
            report.properties[key] = value;
    }
    return report;
}

struct StartCase
{
    // Becomes part of the test's name, so it must be unique in the suite and made of letters and
    // digits.
    const char* name;
    std::vector<std::string> arguments;
    std::vector<std::string> expected_user_options;
    std::vector<std::string> expected_arguments;
};

// GoogleTest finds this by the argument's type and uses it in messages; without it the struct
// would be printed as raw bytes.
void PrintTo(const StartCase& param, std::ostream* stream)
{
    *stream << param.name;
}

class LauncherStartTest : public LauncherTest, public ::testing::WithParamInterface<StartCase>
{};

TEST_P(LauncherStartTest, StartsTheApplicationWithItsOptionsAndArguments)
{
    const StartCase& param = GetParam();
    const TestInstallation installation(root_ + "/P", {});
    ASSERT_TRUE(installation.ok());
    const std::string report_file = root_ + "/report.txt";
    // Tells the test application where to write its report. It starts with "-D", so it travels as
    // a VM option itself and must show up among the reported ones.
    const std::string report_option = "-Dorvinta.test.report=" + report_file;

    std::vector<std::string> arguments = param.arguments;
    arguments.push_back(report_option);
    const test::RunResult result = run(installation, arguments);
    ASSERT_EQ(result.exit_code, 0) << result.output;

    // Checked in order but not as the whole output, since the VM may print lines of its own in
    // between.
    EXPECT_TRUE(containsInOrder(
        splitLines(result.output),
        {"Load JVM lib111: " + runtimeLibrary(), "Creating JVM...", "JVM created!",
         "Launching app...", "Main class is OK!", "Main method is OK!", "Call main JVM method...",
         "Test application started", "JVM main method finished, destroying...", "Thread detached!",
         "JVM destroyed!"}));

    Report report = readReport(report_file);
    EXPECT_EQ(report.properties["arguments"], std::to_string(param.expected_arguments.size()));
    EXPECT_EQ(report.arguments, param.expected_arguments);

    const std::string bin = installation.binFolder();
    const std::string lib = installation.libFolder();
    // Spelled out here and not taken from the launcher's tables, so a change to an option there
    // has to be made here too. The comparison below is exact, order included.
    std::vector<std::string> expected_options = {
        "-XX:+UseShenandoahGC",
        "-XX:+UnlockExperimentalVMOptions",
        "-XX:ShenandoahUncommitDelay=5000",
        "-XX:ShenandoahGuaranteedGCInterval=15000",
        "-XX:MaxHeapFreeRatio=12",
        "-XX:MinHeapFreeRatio=4",
        "-Xms128M",
        "-Xmx320M",
        "-Dprism.maxvram=512M",
    };
    for (const std::string& option : param.expected_user_options)
        expected_options.push_back(option);
    // Comes after the case's own options because it was appended last to the command line.
    expected_options.push_back(report_option);
    // The launcher also passes "-Djava.class.path", which this list leaves out; the class path is
    // checked through its property further down. The plain literals are wrapped in std::string
    // because the elements of a braced list in a range-for must have one type.
    for (const std::string& option : {
             "-Duser.dir=" + bin,
             "-Djava.library.path=" + lib + "/binary:" + bin + "/remote",
             "-Djna.library.path=" + lib + "/binary",
             std::string("-Dfile.encoding=UTF-8"),
             "--module-path=" + lib + "/javafx",
             std::string("--add-modules=javafx.fxml,javafx.controls,javafx.web"),
             std::string("--add-opens=javafx.graphics/com.sun.glass.ui=ALL-UNNAMED"),
             std::string("--add-opens=javafx.graphics/com.sun.javafx.tk=ALL-UNNAMED"),
             std::string("--add-opens=javafx.graphics/com.sun.javafx.scene.text=ALL-UNNAMED"),
             std::string("--add-opens=javafx.graphics/com.sun.javafx.geom=ALL-UNNAMED"),
             std::string("--add-opens=javafx.graphics/com.sun.javafx.text=ALL-UNNAMED"),
             std::string("--add-opens=javafx.graphics/com.sun.javafx.util=ALL-UNNAMED"),
             std::string("--add-opens=javafx.graphics/com.sun.javafx.scene=ALL-UNNAMED"),
             std::string(
                 "--add-opens=javafx.controls/com.sun.javafx.scene.control.behavior=ALL-UNNAMED"),
             std::string("--add-opens=javafx.controls/com.sun.javafx.scene.control=ALL-UNNAMED"),
             std::string("--add-opens=javafx.graphics/com.sun.javafx.stage=ALL-UNNAMED"),
             std::string("--add-opens=javafx.graphics/com.sun.javafx.tk.quantum=ALL-UNNAMED"),
         })
    {
        expected_options.push_back(option);
    }
    EXPECT_EQ(report.options, expected_options);

    // The class path lists every entry of "lib", folders too, in name order.
    EXPECT_EQ(report.properties["java.class.path"],
              lib + "/binary:" + lib + "/javafx:" + installation.applicationJar());
    EXPECT_EQ(report.properties["user.dir"], bin);
    EXPECT_EQ(report.properties["java.library.path"], lib + "/binary:" + bin + "/remote");
    EXPECT_EQ(report.properties["jna.library.path"], lib + "/binary");
    EXPECT_EQ(report.properties["file.encoding"], "UTF-8");
    EXPECT_EQ(report.properties["javafx.web"], "true");

    // A successful run must not even create the crash folder.
    EXPECT_FALSE(fs::exists(crashFolder()));
}

INSTANTIATE_TEST_SUITE_P(
    Arguments, LauncherStartTest,
    ::testing::Values(
        // VM options leave the application's arguments, which keep their order and repeats.
        StartCase{
            "Mixed", {"-Dfoo=1", "--x", "-Xss2m", "--x"}, {"-Dfoo=1", "-Xss2m"}, {"--x", "--x"}},
        // Only an upper-case "-D" or "-X" makes a VM option.
        StartCase{"LowerCase", {"-dfoo", "-x"}, {}, {"-dfoo", "-x"}}, StartCase{"None", {}, {}, {}},
        // Beyond the basic plane too: the arguments reach Java as UTF-16, not modified UTF-8.
        StartCase{"NonAscii",
                  {"Grüße aus Zürich \xF0\x9F\x98\x80", "\xD0\xBF\xD1\x80\xD0\xB8"},
                  {},
                  {"Grüße aus Zürich \xF0\x9F\x98\x80", "\xD0\xBF\xD1\x80\xD0\xB8"}}),
    [](const ::testing::TestParamInfo<StartCase>& info) { return std::string(info.param.name); });

// An installation without its runtime is a set-up mistake: one line on standard error that
// names the missing runtime, exit code 1, and neither a stack nor a crash log.
TEST_F(LauncherTest, AMissingRuntimeIsOneLineWithoutACrashLog)
{
    const TestInstallation installation(root_ + "/P",
                                        {.runtime = TestInstallation::Runtime::kNone});
    ASSERT_TRUE(installation.ok());

    const test::RunResult result = run(installation, {});
    EXPECT_EQ(result.exit_code, 1);
    // The whole output is compared: no "Load JVM lib111" line may come before the message, since
    // run() returns before the launch thread is started.
    EXPECT_EQ(result.output, "velmora: no Java runtime at " + runtimeLibrary() +
                                 ": the installation is incomplete (install the product again)\n");
    EXPECT_FALSE(fs::exists(crashFolder()));
}

struct FailureCase
{
    const char* name;
    // Which parts the installation is built with; empty braces give the default one, with a
    // working runtime and the test application.
    TestInstallation::Options installation;
    std::vector<std::string> arguments;
    // Called with the case's temporary folder before the launch.
    std::function<void(const std::string& tmp)> prepare;
    // Lines of the log before the error, then the error.
    std::vector<std::string> log_lines;
    // Without the "Error: " in front, which the test adds.
    const char* error;
    // Text the output must hold beside the log (the VM's own report of an exception).
    const char* output_text;
    // False where the crash log cannot be opened; the test then looks for the message about that
    // instead of a file.
    bool crash_log_written;
};

void PrintTo(const FailureCase& param, std::ostream* stream)
{
    *stream << param.name;
}

class LauncherFailureTest : public LauncherTest, public ::testing::WithParamInterface<FailureCase>
{};

TEST_P(LauncherFailureTest, ReportsTheFailureAndEndsWithOne)
{
    const FailureCase& param = GetParam();
    const TestInstallation installation(root_ + "/P", param.installation);
    ASSERT_TRUE(installation.ok());
    // Empty in cases that need no preparation; calling an empty std::function would throw.
    if (param.prepare)
        param.prepare(tmp());

    const test::RunResult result = run(installation, param.arguments);
    EXPECT_EQ(result.exit_code, 1) << result.output;

    const std::vector<std::string> output = splitLines(result.output);
    // Holds for every case here: even the stub runtime has a library file, so the launch gets past
    // the check in run() and logs this line first.
    std::vector<std::string> expected = {"Load JVM lib111: " + runtimeLibrary()};
    expected.insert(expected.end(), param.log_lines.begin(), param.log_lines.end());
    expected.push_back(std::string("Error: ") + param.error);
    EXPECT_TRUE(containsInOrder(output, expected));
    if (param.output_text)
    {
        EXPECT_NE(result.output.find(param.output_text), std::string::npos) << result.output;
    }
    // Nothing past the failed step ran.
    EXPECT_TRUE(std::find(output.begin(), output.end(), "JVM destroyed!") == output.end());

    if (!param.crash_log_written)
    {
        // Searched for as a pattern because the file name carries the time of the run, which the
        // test cannot know.
        const std::regex refused("Failed to open crash log file: " + crashFolder() +
                                 R"(/launcher_\d{4}-\d\d-\d\d \d\d-\d\d-\d\d\.log)");
        EXPECT_TRUE(std::regex_search(result.output, refused)) << result.output;
        // No log exists to examine, and listing the crash folder below would throw where a plain
        // file has taken its place.
        return;
    }

    std::vector<fs::path> logs;
    for (const fs::directory_entry& entry : fs::directory_iterator(crashFolder()))
        logs.push_back(entry.path());
    // One failure leaves one file. Fatal if not, as logs[0] is read next.
    ASSERT_EQ(logs.size(), 1u);
    const std::string name = logs[0].filename().string();
    EXPECT_TRUE(std::regex_match(name, kCrashLogName)) << name;
    EXPECT_TRUE(containsInOrder(output, {"Crash log written to: " + logs[0].string()}));

    struct stat info;
    ASSERT_EQ(::stat(crashFolder().c_str(), &info), 0);
    // The mask drops the file type bits and keeps the permissions. Folder and log must be open to
    // their owner alone, 0700 and 0600.
    EXPECT_EQ(info.st_mode & 0777, 0700u);
    ASSERT_EQ(::stat(logs[0].c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600u);

    // The crash log holds the run's log: the steps, the error, then the stack where it was
    // raised, every line of it also on standard output.
    const std::vector<std::string> crash_log = splitLines(readFile(logs[0]));
    EXPECT_TRUE(containsInOrder(crash_log, expected));
    const auto error_line = std::find(crash_log.begin(), crash_log.end(), expected.back());
    // Both checks are fatal and in this order: stepping past end() or reading there would be
    // undefined behaviour.
    ASSERT_NE(error_line, crash_log.end());
    ASSERT_NE(error_line + 1, crash_log.end());
    // The stack must follow the error line directly, beginning with frame 0, which Boost prints as
    // " 0# " and the function.
    EXPECT_TRUE(std::regex_search(*(error_line + 1), std::regex(R"(^ *0# )"))) << *(error_line + 1);
    EXPECT_TRUE(containsInOrder(output, crash_log));
}

// The first four cases fail at successive steps: finding the entry point, creating the VM, looking
// up the main class, running main. The last repeats the first with the crash log blocked.
INSTANTIATE_TEST_SUITE_P(
    Failures, LauncherFailureTest,
    ::testing::Values(
        FailureCase{"NoEntryPoint",
                    {.runtime = TestInstallation::Runtime::kStubJvm},
                    {},
                    nullptr,
                    {},
                    "No JNI_CreateJavaVM symbol found!",
                    nullptr,
                    true},
        // The VM refuses an option it does not know; the launcher goes on to report it.
        FailureCase{"UnknownOption",
                    {},
                    {"-XX:+OrvintaNoSuchOption"},
                    nullptr,
                    {"Creating JVM..."},
                    "Hmmm... JVM may created not correct!",
                    "OrvintaNoSuchOption",
                    true},
        FailureCase{"NoMainClass",
                    {.with_application = false},
                    {},
                    nullptr,
                    {"JVM created!", "Launching app..."},
                    "JVM exception occurred!",
                    "java.lang.NoClassDefFoundError",
                    true},
        FailureCase{"MainThrows",
                    {},
                    {"-Dorvinta.test.throw"},
                    nullptr,
                    {"Main method is OK!", "Call main JVM method..."},
                    "JVM exception occurred!",
                    "java.lang.IllegalStateException: thrown by the test application",
                    true},
        // A plain file where the crash-log folder belongs (root may write anywhere else).
        FailureCase{"CrashFolderIsAFile",
                    {.runtime = TestInstallation::Runtime::kStubJvm},
                    {},
                    [](const std::string& tmp) {
                        // Only the last part of the path is blocked; its parent is a proper folder
                        // whose mode is set explicitly, so the umask has no say in it.
                        fs::create_directories(tmp + "/Orvinta");
                        ::chmod((tmp + "/Orvinta").c_str(), 0700);
                        // The temporary stream is closed at the end of the statement, so the file
                        // is complete before the launcher starts.
                        std::ofstream(tmp + "/Orvinta/launcher_crash") << "not a folder";
                    },
                    {},
                    "No JNI_CreateJavaVM symbol found!",
                    nullptr,
                    false}),
    [](const ::testing::TestParamInfo<FailureCase>& info) { return std::string(info.param.name); });

} // namespace
} // namespace launcher
