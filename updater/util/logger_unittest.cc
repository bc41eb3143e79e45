/*
 * Tests the logger through its public calls and the files it leaves on disk: line format, default
 * naming, rotation by size, pruning by age and writes from several threads. Each test points the
 * logger at a path in a scratch folder, logs, then reads the result back as raw bytes, decoded
 * lines or folder listings. The current path and the clock belong to the whole process, so the
 * fixture resets them around each test. Where a stamp, a line length or a file name must be exact,
 * a fixed clock is set before the first logged line.
 */
#include "updater/util/logger.h"

#include "base/strings/unicode.h"
#include "base/test/scoped_environment_variable.h"
#include "base/test/scratch_dir.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace updater::util {
namespace {

namespace fs = std::filesystem;

// Matches a stamp such as "2025-03-07 09:05:01,042: ". It has no capturing groups, so patterns
// appended to it number their own groups from 1.
constexpr char kLineStamp[] = R"(\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2},\d{3}: )";

// A file that cannot be opened gives an empty string, which readLines turns into no lines rather
// than an error.
std::string readBytes(const std::string& path)
{
    std::ifstream file(path, std::ios::binary);
    std::stringstream content;
    content << file.rdbuf();
    return content.str();
}

// The lines of a UTF-16LE log file, in UTF-8, without their line feeds.
std::vector<std::string> readLines(const std::string& path)
{
    const std::string bytes = readBytes(path);
    EXPECT_EQ(bytes.size() % 2, 0u);
    std::u16string units;
    for (size_t i = 0; i + 1 < bytes.size(); i += 2)
    {
        // The low byte comes first: 34 D8 becomes 0xD834. The casts to uint8_t stop a byte of 0x80
        // or more from being sign-extended and setting the upper bits.
        units += static_cast<char16_t>(static_cast<uint8_t>(bytes[i]) |
                                       (static_cast<uint8_t>(bytes[i + 1]) << 8));
    }
    std::vector<std::string> lines;
    std::string text = base::utf8FromUtf16(units);
    size_t begin = 0;
    // Leaves begin just past the last line feed, so it equals the text size only when no
    // unterminated text follows.
    for (size_t end; (end = text.find('\n', begin)) != std::string::npos; begin = end + 1)
        lines.push_back(text.substr(begin, end - begin));
    EXPECT_EQ(begin, text.size()) << "the file does not end with a line feed";
    return lines;
}

// Directory iteration has no set order; passing the names through a set sorts them, so two
// listings can be compared directly.
std::vector<std::string> fileNames(const std::string& folder)
{
    std::set<std::string> names;
    for (const auto& entry : fs::directory_iterator(folder))
        names.insert(entry.path().filename());
    return {names.begin(), names.end()};
}

// 2025-03-07 09:05:01.042 local time.
std::chrono::system_clock::time_point fixedTime()
{
    // tm_year counts from 1900 and tm_mon from 0, so 2 is March. With tm_isdst at -1, mktime
    // decides on daylight saving itself, and the local stamp reads the same in any time zone.
    std::tm local{};
    local.tm_year = 2025 - 1900;
    local.tm_mon = 2;
    local.tm_mday = 7;
    local.tm_hour = 9;
    local.tm_min = 5;
    local.tm_sec = 1;
    local.tm_isdst = -1;
    return std::chrono::system_clock::from_time_t(mktime(&local)) + std::chrono::milliseconds(42);
}

class LoggerTest : public ::testing::Test
{
protected:
    void SetUp() override { Logger::setLogPath(""); }
    void TearDown() override
    {
        // Without this reset, the next test would inherit this test's path and clock.
        Logger::setLogPath("");
        Logger::setClockForTesting(nullptr);
    }

    base::test::ScratchDir scratch_;
};

TEST_F(LoggerTest, WritesStampedUtf16Lines)
{
    // Without a log file nothing is written anywhere.
    testing::internal::CaptureStdout();
    // An unset path is silent, unlike a file that fails to open, which prints the notice checked
    // at the end of this test.
    Logger::log("nowhere");
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");

    const std::string path = scratch_.file("logs/first/log_test.log");
    Logger::createLogFile(path);
    Logger::log("two\nlines");
    Logger::log("Кестрава ✓ 𝄞");
    const std::vector<std::string> lines = readLines(path);
    ASSERT_EQ(lines.size(), 4u);
    EXPECT_TRUE(std::regex_match(lines[0], std::regex(std::string(kLineStamp) + "Init logger...")))
        << lines[0];
    EXPECT_TRUE(std::regex_match(lines[1], std::regex(std::string(kLineStamp) + "two")));
    // The line feed inside the message is written as is, and the text after it gets no stamp of
    // its own.
    EXPECT_EQ(lines[2], "lines");
    EXPECT_TRUE(std::regex_match(lines[3], std::regex(std::string(kLineStamp) + "Кестрава ✓ 𝄞")));
    // Non-ASCII text is stored as UTF-16 code units: the clef is a surrogate pair.
    EXPECT_NE(readBytes(path).find(std::string("\x34\xD8\x1E\xDD", 4)), std::string::npos);

    // An existing file is appended to, without a new first line.
    Logger::createLogFile(path);
    Logger::log("again");
    // Four lines plus "again"; a repeated first line would make six.
    EXPECT_EQ(readLines(path).size(), 5u);

    // setLogPath creates nothing; a missing folder costs the line and a notice.
    const std::string missing = scratch_.file("missing/log_x.log");
    Logger::setLogPath(missing);
    testing::internal::CaptureStdout();
    Logger::log("lost");
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "Failed to open log file " + missing + ": 2\n");
    EXPECT_FALSE(fs::exists(missing));
}

TEST_F(LoggerTest, DefaultFileIsNamedByTime)
{
    // The variable moves the default folder under the scratch folder, so it must be set before
    // createLogFile runs.
    base::test::ScopedEnvironmentVariable root("ORVINTA_ROOT", scratch_.path());
    Logger::setClockForTesting(fixedTime);
    Logger::createLogFile();
    // The name carries the time with dashes in place of colons and without the milliseconds.
    EXPECT_EQ(Logger::logFile().fullPath(),
              Logger::defaultLogFolder() + "/log_2025-03-07 09-05-01.log");
    EXPECT_EQ(readLines(Logger::logFile().fullPath()),
              std::vector<std::string>{"2025-03-07 09:05:01,042: Init logger..."});
    EXPECT_EQ(Logger::defaultLogFolder(),
              scratch_.path() + "/var/lib/Kestrava LLC/Services/Velmora Updater/logs");
}

TEST_F(LoggerTest, RotatesAt10MiB)
{
    Logger::setClockForTesting(fixedTime);
    const std::string folder = scratch_.file("logs");
    fs::create_directories(folder);
    const std::string first = folder + "/log_first.log";
    // "2025-03-07 09:05:01,042: x\n" is 27 UTF-16 units.
    constexpr off_t kLineBytes = 54;
    constexpr off_t kLimit = 10485760;

    // 10,485,759 bytes after the write: kept.
    std::ofstream(first).close();
    // Extends the empty file to 10,485,705 bytes without writing them, so one 54-byte line brings
    // it to 10,485,759, one below the limit.
    ASSERT_EQ(truncate(first.c_str(), kLimit - 1 - kLineBytes), 0);
    Logger::setLogPath(first);
    Logger::log("x");
    EXPECT_EQ(fs::file_size(first), static_cast<uintmax_t>(kLimit - 1));
    EXPECT_EQ(Logger::logFile().fullPath(), first);

    // 10,485,813 bytes: the line stays, the next one goes to a new file.
    Logger::log("x");
    EXPECT_EQ(fs::file_size(first), static_cast<uintmax_t>(kLimit - 1 + kLineBytes));
    const std::string second = folder + "/log_2025-03-07 09-05-01.log";
    // The size is checked after the write, so the current path has already changed before another
    // line is logged.
    EXPECT_EQ(Logger::logFile().fullPath(), second);
    Logger::log("into the second");
    // A file started by rotation has no "Init logger..." line, only the logged one.
    EXPECT_EQ(readLines(second).size(), 1u);

    // A second rotation within the same second must not empty the file it would be named like.
    ASSERT_EQ(truncate(second.c_str(), kLimit), 0);
    Logger::log("y");
    const std::string third = folder + "/log_2025-03-07 09-05-01_1.log";
    EXPECT_EQ(Logger::logFile().fullPath(), third);
    // 10,485,760 + 54 bytes: the line that triggered rotation stayed in the second file, and
    // nothing was cut from it.
    EXPECT_EQ(fs::file_size(second), static_cast<uintmax_t>(kLimit + kLineBytes));
    // The third file is listed although no line has gone into it yet.
    EXPECT_EQ(fileNames(folder),
              (std::vector<std::string>{"log_2025-03-07 09-05-01.log",
                                        "log_2025-03-07 09-05-01_1.log", "log_first.log"}));
}

TEST_F(LoggerTest, KeepsTheNewest15LogFiles)
{
    const std::string folder = scratch_.file("logs");
    fs::create_directories(folder);
    // 16 older log files, given last-write times a minute apart and named against that order,
    // so that only the times can tell which are oldest.
    const time_t base_time = time(nullptr) - 3600;
    for (int i = 0; i < 16; ++i)
    {
        const std::string path = folder + "/log_" + std::to_string(100 - i) + ".log";
        // The temporary stream is closed at the end of this statement, so no later write can
        // disturb the time set below.
        std::ofstream(path) << "old";
        // The first entry is the access time, the second the last-write time.
        const timespec times[2] = {{base_time + i * 60, 0}, {base_time + i * 60, 0}};
        ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
    }
    // Older than all of them, but not ours: they stay.
    std::ofstream(folder + "/notes.txt") << "foreign";
    fs::create_directory(folder + "/log_folder.log");
    const timespec ancient[2] = {{base_time - 86400, 0}, {base_time - 86400, 0}};
    utimensat(AT_FDCWD, (folder + "/notes.txt").c_str(), ancient, 0);

    Logger::setLogPath(folder + "/log_current.log");
    Logger::log("the 17th log file");

    std::vector<std::string> names = fileNames(folder);
    // 17 log files shrink to 15 by losing the two oldest, log_100 and log_99; the text file and
    // the folder make up the other two names.
    EXPECT_EQ(names.size(), 15u + 2u);
    EXPECT_FALSE(fs::exists(folder + "/log_100.log"));
    EXPECT_FALSE(fs::exists(folder + "/log_99.log"));
    EXPECT_TRUE(fs::exists(folder + "/log_98.log"));
    EXPECT_TRUE(fs::exists(folder + "/log_current.log"));
    EXPECT_TRUE(fs::exists(folder + "/notes.txt"));
    EXPECT_TRUE(fs::is_directory(folder + "/log_folder.log"));

    // At 15 nothing more goes.
    Logger::log("again");
    EXPECT_EQ(fileNames(folder), names);
}

TEST_F(LoggerTest, ThreadsNeverMixALine)
{
    const std::string path = scratch_.file("log_threads.log");
    Logger::setLogPath(path);
    constexpr int kThreads = 8;
    constexpr int kLines = 200;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
    {
        // t is captured by value, since the loop changes it while the threads run.
        threads.emplace_back([t] {
            for (int i = 0; i < kLines; ++i)
                Logger::log("thread " + std::to_string(t) + " line " + std::to_string(i) + " " +
                            std::string(100, static_cast<char>('a' + t)));
        });
    }
    // All writers must finish before the file is read, or the line count could fall short.
    for (std::thread& thread : threads)
        thread.join();

    const std::vector<std::string> lines = readLines(path);
    ASSERT_EQ(lines.size(), static_cast<size_t>(kThreads * kLines));
    // One letter and 99 repeats of it make up the 100-character tail, so a foreign character
    // inside it breaks the match. The single digit and the range a to h fit at most 8 threads.
    const std::regex form(std::string(kLineStamp) + R"(thread (\d) line (\d+) ([a-h])\3{99})");
    // Holds the line number expected next from each thread; with the total of 1600 lines, this
    // also rules out lost or doubled lines.
    std::vector<int> next(kThreads, 0);
    for (const std::string& line : lines)
    {
        std::smatch match;
        ASSERT_TRUE(std::regex_match(line, match, form)) << line;
        const int thread = std::stoi(match[1]);
        EXPECT_EQ(match[3].str()[0], 'a' + thread);
        // Each thread's lines keep their order.
        EXPECT_EQ(std::stoi(match[2]), next[thread]++);
    }
}

} // namespace
} // namespace updater::util
