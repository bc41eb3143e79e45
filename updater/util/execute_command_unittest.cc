/*
 * Runs real programs through executeCommand and compares the text it answers, then reads the log
 * file to see that failed starts were recorded. The second test redirects the process-wide Logger
 * to a scratch file, so it has to put the path back afterwards.
 */
#include "updater/util/execute_command.h"

#include "base/test/scratch_dir.h"
#include "updater/util/logger.h"

#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

namespace updater::util {
namespace {

TEST(ExecuteCommandTest, WaitsAndReportsTheExitCode)
{
    // The shell that kills itself with signal 9 is reported as 128 + 9 = 137.
    const struct
    {
        std::string command;
        bool read_exit_code;
        std::vector<std::string> args;
        std::string expected;
    } kCases[] = {
        {"sh", true, {"-c", "exit 3"}, "Command executed with exit code: 3"},
        {"sh", false, {"-c", "exit 3"}, "Command executed with exit code: "},
        {"/bin/true", true, {}, "Command executed with exit code: 0"},
        {"sh", true, {"-c", "kill -9 $$"}, "Command executed with exit code: 137"},
        // Each argument arrives whole; nothing is split or expanded by a shell.
        {"sh",
         true,
         {"-c", R"(test $# = 2 && test "$1" = "b c" && test "$2" = '$HOME;*')", "sh", "b c",
          "$HOME;*"},
         "Command executed with exit code: 0"},
    };
    for (const auto& test : kCases)
    {
        SCOPED_TRACE(test.args.empty() ? test.command : test.args.back());
        EXPECT_EQ(executeCommand(test.command, test.read_exit_code, test.args), test.expected);
    }
}

TEST(ExecuteCommandTest, AProgramThatCannotStartIsLogged)
{
    base::test::ScratchDir scratch;
    const std::string log = scratch.file("log_command.log");
    Logger::setLogPath(log);
    // A whole command line is one program name, not a line for a shell.
    EXPECT_EQ(executeCommand("sc delete X", true), "");
    EXPECT_EQ(executeCommand(scratch.file("missing"), false, {"a"}), "");
    // An empty path turns logging off, so nothing later in this process writes into the scratch
    // folder.
    Logger::setLogPath("");

    std::ifstream file(log, std::ios::binary);
    std::stringstream bytes;
    bytes << file.rdbuf();
    // "Failed to execute command: 2" in UTF-16LE, twice.
    std::string expected;
    // Each ASCII character becomes its own byte and a zero byte. The newline is part of the text,
    // so a longer number such as 20 would not match.
    for (char c : std::string("Failed to execute command: 2\n"))
        expected += std::string{c, '\0'};
    const std::string content = bytes.str();
    const size_t first = content.find(expected);
    ASSERT_NE(first, std::string::npos);
    // Searching from one byte past the first match demands a second one, a line for each failed
    // call.
    EXPECT_NE(content.find(expected, first + 1), std::string::npos);
}

} // namespace
} // namespace updater::util
