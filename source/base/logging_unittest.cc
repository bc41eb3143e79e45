#include "base/logging.h"

#include <fcntl.h>
#include <sys/file.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <fstream>
#include <memory>
#include <regex>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/system_error.h"

namespace base {

namespace test_names {

// Log statements inside a named class, so the records carry a known
// function name.
struct Writer
{
    static void write(std::string_view text) { LOG(WARNING) << text; }
    static void writeElsewhere(std::string_view text) { LOG(WARNING) << text; }
    static void writeInfo(std::string_view text) { LOG(INFO) << text; }
    static void writeFor(const std::string& peer, std::string_view text)
    {
        LOG_FOR_PEER(WARNING, peer) << text;
    }
    static void writeMixed()
    {
        const wchar_t* no_text = nullptr;
        LOG(WARNING) << "wide " << L"w\x00E9" << ' ' << u"u\x00E9" << ' ' << std::wstring(L"s")
                     << ' ' << std::hex << 255 << ' ' << no_text;
    }
    // |serial| starts the text, so that successive lines differ.
    static void writePadded(size_t text_length, uint64_t serial = 0)
    {
        std::string text = std::to_string(serial);
        text.resize(text_length, 'x');
        LOG(WARNING) << text;
    }
    static void failCheck(int value) { CHECK(value + 1 == 3) << "extra " << value; }
    static void failCheckEq(int value) { CHECK_EQ(value, 3) << "compared"; }
};

} // namespace test_names

namespace {

namespace fs = std::filesystem;

constexpr char kScratchVariable[] = "ORVINTA_LOGGING_TEST_DIR";
constexpr uint64_t kTwoMiB = 2 * 1024 * 1024;

// The repeat limit's clock in the tests that set it.
std::chrono::steady_clock::time_point g_test_now;
std::chrono::steady_clock::time_point testNow()
{
    return g_test_now;
}

std::string readFile(const fs::path& path)
{
    std::ifstream file(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
}

std::vector<std::string> splitLines(const std::string& text)
{
    std::vector<std::string> lines;
    size_t begin = 0;
    while (begin < text.size())
    {
        size_t end = text.find('\n', begin);
        if (end == std::string::npos)
            end = text.size();
        lines.push_back(text.substr(begin, end - begin));
        begin = end + 1;
    }
    return lines;
}

// Log files of |folder|, oldest counter first.
std::vector<fs::path> logFiles(const fs::path& folder)
{
    std::vector<std::pair<long, fs::path>> found;
    std::error_code error;
    for (const auto& entry : fs::directory_iterator(folder, error))
    {
        const std::string name = entry.path().filename().string();
        static const std::regex kOwnName(R"(.*\.\d+\.log)");
        if (!std::regex_match(name, kOwnName))
            continue;
        const std::string stem = name.substr(0, name.size() - 4);
        found.emplace_back(std::stol(stem.substr(stem.rfind('.') + 1)), entry.path());
    }
    std::sort(found.begin(), found.end());
    std::vector<fs::path> result;
    for (auto& [counter, path] : found)
        result.push_back(path);
    return result;
}

long counterOf(const fs::path& path)
{
    const std::string stem = path.stem().string();
    return std::stol(stem.substr(stem.rfind('.') + 1));
}

void setModificationTime(const fs::path& path, time_t seconds)
{
    timespec times[2] = {{seconds, 0}, {seconds, 0}};
    ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << path;
}

// Captures what is written to standard error while it lives.
class StderrCapture
{
public:
    explicit StderrCapture(const fs::path& file) : file_(file), saved_(dup(STDERR_FILENO))
    {
        int fd = open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        dup2(fd, STDERR_FILENO);
        close(fd);
    }

    ~StderrCapture() { restore(); }

    std::string text()
    {
        restore();
        return readFile(file_);
    }

private:
    void restore()
    {
        if (saved_ < 0)
            return;
        dup2(saved_, STDERR_FILENO);
        close(saved_);
        saved_ = -1;
    }

    fs::path file_;
    int saved_;
};

// Every test works in a scratch folder, with TMPDIR pointed into it. A death
// test's child runs the test again and must find the parent's folder, so the
// folder is passed on in the environment.
class LoggingTest : public testing::Test
{
protected:
    void SetUp() override
    {
        if (const char* inherited = getenv(kScratchVariable))
        {
            scratch_ = inherited;
        }
        else
        {
            std::string pattern = (fs::temp_directory_path() / "orvinta-logging-XXXXXX").string();
            ASSERT_NE(mkdtemp(pattern.data()), nullptr);
            scratch_ = pattern;
            setenv(kScratchVariable, scratch_.c_str(), 1);
            owns_scratch_ = true;
        }
        if (const char* tmpdir = getenv("TMPDIR"))
            saved_tmpdir_ = tmpdir;
        setenv("TMPDIR", (scratch_ / "tmp").c_str(), 1);
        unsetenv("VELMORA_PYX_LOGS");
        unsetenv("ORVINTA_LOG_EVERY_LINE");

        settings_.log_dir = logDir();
        settings_.min_log_level = LOG_WARNING;
    }

    void TearDown() override
    {
        shutdownLogging();
        setLoggingClockForTesting(nullptr);
        // Later tests in this process write nowhere but standard error.
        LoggingSettings quiet;
        quiet.destination = LOG_DEST_NONE;
        quiet.min_log_level = LOG_WARNING;
        initLogging(quiet);

        if (saved_tmpdir_)
            setenv("TMPDIR", saved_tmpdir_->c_str(), 1);
        else
            unsetenv("TMPDIR");
        if (owns_scratch_)
        {
            unsetenv(kScratchVariable);
            std::error_code error;
            fs::remove_all(scratch_, error);
        }
    }

    fs::path logDir() const { return scratch_ / "logs"; }

    fs::path scratch_;
    bool owns_scratch_ = false;
    std::optional<std::string> saved_tmpdir_;
    LoggingSettings settings_;
};

TEST_F(LoggingTest, WritesLinesInTheRecordFormat)
{
    settings_.min_log_level = LOG_INFO;
    ASSERT_TRUE(initLogging(settings_));
    test_names::Writer::write("hello");
    test_names::Writer::writeMixed();
    shutdownLogging();

    const std::vector<fs::path> files = logFiles(logDir());
    ASSERT_EQ(files.size(), 1u);
    EXPECT_TRUE(std::regex_match(files[0].filename().string(),
                                 std::regex(R"(base_unittests-\d{8}-\d{6}\.\d{3}\.\d+\.log)")))
        << files[0];
    struct stat info;
    ASSERT_EQ(stat(files[0].c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600u);

    const std::vector<std::string> lines = splitLines(readFile(files[0]));
    const std::regex line_format(
        R"((\d{2}):(\d{2}):(\d{2})\.\d{3} (\d+) ([IWEF]) ([a-z_]+\.cc):(\d+) ([\w:]+)\] (.*))");
    const std::string tid = std::to_string(gettid());

    std::vector<std::string> texts;
    for (const std::string& line : lines)
    {
        std::smatch match;
        ASSERT_TRUE(std::regex_match(line, match, line_format)) << line;
        EXPECT_LT(std::stoi(match[1]), 24);
        EXPECT_LT(std::stoi(match[2]), 60);
        EXPECT_LT(std::stoi(match[3]), 61);
        EXPECT_EQ(match[4], tid);
        texts.push_back(match[9]);
        if (match[9] == "hello")
        {
            EXPECT_EQ(match[5], "W");
            EXPECT_EQ(match[6], "logging_unittest.cc");
            EXPECT_EQ(match[8], "base::test_names::Writer::write");
        }
        else
        {
            EXPECT_EQ(match[6], match[9] == "wide w\xC3\xA9 u\xC3\xA9 s ff nullptr"
                                    ? "logging_unittest.cc"
                                    : "logging.cc");
        }
    }

    ASSERT_EQ(texts.size(), 10u);
    EXPECT_EQ(texts[0], "Executable file: " + fs::read_symlink("/proc/self/exe").string());
    EXPECT_EQ(texts[1], "Logging file: \"" + files[0].string() + "\"");
    EXPECT_EQ(texts[2], "Logging level: 0");
    EXPECT_TRUE(texts[3] == "Debugger present: No" || texts[3] == "Debugger present: Yes");
    EXPECT_EQ(texts[4], "Debug build: No");
    EXPECT_EQ(texts[5], "Little endian: Yes");
    EXPECT_EQ(texts[6], "Logging started");
    EXPECT_EQ(texts[7], "hello");
    EXPECT_EQ(texts[8], "wide w\xC3\xA9 u\xC3\xA9 s ff nullptr");
    EXPECT_EQ(texts[9], "Logging finished");
}

// A process that writes nothing leaves no file; the first line written makes it.
TEST_F(LoggingTest, NoFileUntilTheFirstLineIsWritten)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // A whole process that logs below its level, as a program asked for its version does.
    EXPECT_EXIT(
        {
            initLogging(settings_);
            LOG(INFO) << "below the level";
            shutdownLogging();
            std::_Exit(0);
        },
        testing::ExitedWithCode(0), "");
    EXPECT_TRUE(fs::is_directory(logDir()));
    EXPECT_EQ(logFiles(logDir()), std::vector<fs::path>{});

    ASSERT_TRUE(initLogging(settings_));
    LOG(INFO) << "below the level";
    EXPECT_EQ(logFiles(logDir()), std::vector<fs::path>{});
    test_names::Writer::write("first line");
    shutdownLogging();
    // Its counter depends on the files this process opened before (a fresh process's first
    // file carries 0: FirstFileOfAProcessCarriesCounterZero).
    const std::vector<fs::path> files = logFiles(logDir());
    ASSERT_EQ(files.size(), 1u);
    const std::vector<std::string> lines = splitLines(readFile(files[0]));
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_TRUE(lines[0].ends_with("] first line")) << lines[0];
}

// A line repeating the last one from the same place is written once per ten seconds; the next
// line written from there says how many were left out. Other places and other texts pass.
TEST_F(LoggingTest, RepeatedLinesAreWrittenOncePerIntervalWithTheCountLeftOut)
{
    using std::chrono::milliseconds;
    struct Step
    {
        int64_t at_ms;
        bool elsewhere;
        const char* text;
        const char* written; // Null: left out.
    };
    const Step kSteps[] = {
        {0, false, "retry failed", "retry failed"},
        {1000, false, "retry failed", nullptr},
        {2000, false, "retry failed", nullptr},
        // The same text from another place is another line.
        {3000, true, "retry failed", "retry failed"},
        {9999, false, "retry failed", nullptr},
        // Ten seconds after the last one written.
        {10000, false, "retry failed", "retry failed (3 similar lines left out)"},
        {10500, false, "other text", "other text"},
        {10600, false, "retry failed", "retry failed"},
        {10700, false, "retry failed", nullptr},
        {10800, false, "another text", "another text (1 similar line left out)"},
        // The other place keeps its own count and time.
        {10900, true, "retry failed", nullptr},
        {13000, true, "retry failed", "retry failed (1 similar line left out)"},
    };

    g_test_now = std::chrono::steady_clock::time_point(std::chrono::hours(1));
    const auto start = g_test_now;
    setLoggingClockForTesting(&testNow);
    ASSERT_TRUE(initLogging(settings_));
    std::vector<std::string> expected;
    std::string to_stderr;
    {
        StderrCapture capture(scratch_ / "stderr-repeats");
        for (const Step& step : kSteps)
        {
            g_test_now = start + milliseconds(step.at_ms);
            if (step.elsewhere)
                test_names::Writer::writeElsewhere(step.text);
            else
                test_names::Writer::write(step.text);
            if (step.written)
                expected.push_back(step.written);
        }
        // Errors reach standard error under the same limit.
        for (int i = 0; i < 3; ++i)
            LOG(ERROR) << "loud and repeated";
        to_stderr = capture.text();
    }
    shutdownLogging();
    EXPECT_EQ(std::count(to_stderr.begin(), to_stderr.end(), '\n'), 1) << to_stderr;

    const std::vector<fs::path> files = logFiles(logDir());
    ASSERT_EQ(files.size(), 1u);
    std::vector<std::string> texts;
    for (const std::string& line : splitLines(readFile(files[0])))
    {
        if (line.find(" W logging_unittest.cc:") != std::string::npos)
            texts.push_back(line.substr(line.find("] ") + 2));
    }
    EXPECT_EQ(texts, expected);
}

// What the repeat limit folds at each level: repeats everywhere, and a flood of warnings with
// new text in each; verbose lines with new text (one per frame) all pass. A reader may ask for
// every line.
TEST_F(LoggingTest, RepeatLimitAtEachLevel)
{
    const struct
    {
        const char* what;
        LoggingSeverity level;
        bool fold;
        LoggingSeverity severity;
        bool same_text;
        size_t written;
    } kCases[] = {
        {"a repeated warning", LOG_WARNING, true, LOG_WARNING, true, 1},
        {"warnings that differ", LOG_WARNING, true, LOG_WARNING, false, 10},
        {"a repeated verbose line", LOG_INFO, true, LOG_INFO, true, 1},
        {"verbose lines that differ", LOG_INFO, true, LOG_INFO, false, 100},
        {"warnings that differ at the verbose level", LOG_INFO, true, LOG_WARNING, false, 10},
        {"a repeated verbose line, every line asked for", LOG_INFO, false, LOG_INFO, true, 100},
        {"warnings that differ, every line asked for", LOG_WARNING, false, LOG_WARNING, false, 100},
    };
    int index = 0;
    for (const auto& c : kCases)
    {
        SCOPED_TRACE(c.what);
        settings_.log_dir = scratch_ / ("case-" + std::to_string(index++));
        settings_.min_log_level = c.level;
        settings_.fold_repeats = c.fold;
        ASSERT_TRUE(initLogging(settings_));
        for (int i = 0; i < 100; ++i)
        {
            const std::string text = c.same_text ? "no connection" : "frame " + std::to_string(i);
            if (c.severity == LOG_INFO)
                test_names::Writer::writeInfo(text);
            else
                test_names::Writer::write(text);
        }
        shutdownLogging();

        size_t written = 0;
        for (const fs::path& file : logFiles(settings_.log_dir))
        {
            for (const std::string& line : splitLines(readFile(file)))
                written += line.find(" logging_unittest.cc:") != std::string::npos;
        }
        EXPECT_EQ(written, c.written);
    }
}

// One peer repeating a refused request, each refusal naming its own id: a bounded number of lines
// and bytes, and the lines written say how many were left out.
TEST_F(LoggingTest, AFloodOfRefusalsIsBoundedInLinesAndBytes)
{
    using std::chrono::milliseconds;
    constexpr int kRefusals = 100000;
    // One refusal per millisecond: 100 s, ten intervals of the repeat limit.
    constexpr int64_t kFloodMs = kRefusals;

    g_test_now = std::chrono::steady_clock::time_point(std::chrono::hours(1));
    const auto start = g_test_now;
    setLoggingClockForTesting(&testNow);
    ASSERT_TRUE(initLogging(settings_));
    const auto refuse = [](int serial) {
        test_names::Writer::write(
            "Connection offer {" + std::to_string(1000000 + serial) +
            "} of viewer 7 refused: 4 of its offers still wait for the relay");
    };
    for (int i = 0; i < kRefusals; ++i)
    {
        g_test_now = start + milliseconds(i);
        refuse(i);
    }
    // One more, an interval later, carries the count of the last interval.
    g_test_now = start + milliseconds(kFloodMs + 10000);
    refuse(kRefusals);
    shutdownLogging();

    uint64_t bytes = 0;
    uint64_t lines = 0;
    uint64_t left_out = 0;
    const std::regex count(R"(\((\d+) similar lines? left out\)$)");
    for (const fs::path& file : logFiles(logDir()))
    {
        bytes += fs::file_size(file);
        for (const std::string& line : splitLines(readFile(file)))
        {
            ++lines;
            std::smatch match;
            if (std::regex_search(line, match, count))
                left_out += std::stoull(match[1]);
        }
    }
    // Ten lines in each of the eleven intervals the flood touched, and the last one.
    EXPECT_LE(lines, 111u);
    EXPECT_LT(bytes, 32u * 1024);
    EXPECT_EQ(lines + left_out, static_cast<uint64_t>(kRefusals) + 1);
}

// The log folder keeps to its size bound when a file opens: the oldest log files of any program
// go first; the file being written, dumps, folders and files not ours stay.
TEST_F(LoggingTest, FolderKeepsToItsSizeBound)
{
    constexpr uint64_t kFileSize = 1000;
    constexpr uint64_t kFolderSize = 6000;
    fs::create_directories(logDir());
    const time_t now = time(nullptr);
    const struct
    {
        const char* name;
        size_t size;
        time_t modified;
        bool kept;
        // Still written by a running program, which holds its shared lock.
        bool held = false;
    } kFiles[] = {
        {"Dorsk-20200101-101010.123.0.log", 3000, now - 3600, false},
        {"Skevi-20200101-101010.123.4.log", 1000, now - 60, false},
        {"Grunvel-20200101-101010.123.dmp", 20000, now - 7200, true},
        {"notes.log", 20000, now - 7200, true},
        {"Grunvel-20200101-101010.123.1.log", 2000, now - 9000, true, true},
    };
    // Closed when the test ends, however it ends.
    std::vector<std::unique_ptr<int, void (*)(int*)>> holders;
    for (const auto& file : kFiles)
    {
        std::ofstream(logDir() / file.name) << std::string(file.size, 'o');
        setModificationTime(logDir() / file.name, file.modified);
        if (file.held)
        {
            holders.emplace_back(
                new int(::open((logDir() / file.name).c_str(), O_RDONLY | O_CLOEXEC)), [](int* fd) {
                    ::close(*fd);
                    delete fd;
                });
            ASSERT_EQ(flock(*holders.back(), LOCK_SH), 0);
        }
    }
    fs::create_directory(logDir() / "Pallik-20200101-101010.123.0.log");

    settings_.min_log_level = LOG_INFO;
    settings_.max_log_file_size = kFileSize;
    settings_.max_log_folder_size = kFolderSize;
    ASSERT_TRUE(initLogging(settings_));
    constexpr int kLines = 100;
    for (int i = 0; i < kLines; ++i)
        test_names::Writer::writeInfo("line " + std::to_string(i) + " " + std::string(150, 'x'));

    for (const auto& file : kFiles)
        EXPECT_EQ(fs::exists(logDir() / file.name), file.kept) << file.name;
    EXPECT_TRUE(fs::is_directory(logDir() / "Pallik-20200101-101010.123.0.log"));

    const std::vector<fs::path> files = logFiles(logDir());
    uint64_t total = 0;
    for (const fs::path& file : files)
    {
        if (fs::is_regular_file(file))
            total += fs::file_size(file);
    }
    // The bound, and the file written since it was checked (which may pass its limit by a line).
    EXPECT_LE(total, kFolderSize + kFileSize + 256);
    ASSERT_FALSE(files.empty());
    EXPECT_NE(readFile(files.back()).find("line " + std::to_string(kLines - 1) + " "),
              std::string::npos);
}

// Text from outside cannot forge a record: the control characters of a record's text are escaped,
// in the file and on standard error.
TEST_F(LoggingTest, ControlCharactersOfTheTextAreEscaped)
{
    const struct
    {
        std::string_view text;
        const char* written;
    } kCases[] = {
        {"/home/u/x\n12:00:00.000 1 W task_manager.cc:1 host::TaskManager::readUserRequest] "
         "FORGED: session 2 of root logged off",
         "/home/u/x\\n12:00:00.000 1 W task_manager.cc:1 host::TaskManager::readUserRequest] "
         "FORGED: session 2 of root logged off"},
        {"a\r\nb\tc", "a\\r\\nb\\tc"},
        {"\x1B[2Jcleared\x7F", "\\x1B[2Jcleared\\x7F"},
        {std::string_view("nul\0in", 6), "nul\\x00in"},
        {"next\xC2\x85line\xE2\x80\xA8sep\xE2\x80\xA9", "next\\u0085line\\u2028sep\\u2029"},
        {"caf\xC3\xA9 \xE2\x80\x94 \\share\\", "caf\xC3\xA9 \xE2\x80\x94 \\share\\"},
    };
    ASSERT_TRUE(initLogging(settings_));
    std::string to_stderr;
    {
        StderrCapture capture(scratch_ / "stderr-escaped");
        for (const auto& c : kCases)
            LOG(ERROR) << c.text;
        to_stderr = capture.text();
    }
    shutdownLogging();

    std::vector<std::string> expected;
    for (const auto& c : kCases)
        expected.push_back(c.written);
    const auto texts = [](const std::string& log) {
        std::vector<std::string> result;
        for (const std::string& line : splitLines(log))
        {
            EXPECT_NE(line.find(" E logging_unittest.cc:"), std::string::npos) << line;
            result.push_back(line.substr(line.find("] ") + 2));
        }
        return result;
    };
    EXPECT_EQ(texts(to_stderr), expected);
    const std::vector<fs::path> files = logFiles(logDir());
    ASSERT_EQ(files.size(), 1u);
    EXPECT_EQ(texts(readFile(files[0])), expected);
}

TEST_F(LoggingTest, MinimumLevelFromEnvironment)
{
    const struct
    {
        const char* value;
        LoggingSeverity expected;
    } kCases[] = {
        {nullptr, LOG_WARNING}, {"0", LOG_INFO},      {"1", LOG_WARNING},
        {"2", LOG_ERROR},       {"3", LOG_FATAL},     {"7", LOG_FATAL},
        {"-2", LOG_INFO},       {"abc", LOG_WARNING}, {"", LOG_WARNING},
        {" 0", LOG_WARNING},    {"2x", LOG_WARNING},  {"99999999999", LOG_WARNING},
    };
    for (const auto& test : kCases)
    {
        if (test.value)
            setenv("VELMORA_PYX_LOGS", test.value, 1);
        else
            unsetenv("VELMORA_PYX_LOGS");
        EXPECT_EQ(LoggingSettings().min_log_level, test.expected)
            << (test.value ? test.value : "(unset)");
    }
    unsetenv("VELMORA_PYX_LOGS");

    // Every line is asked for only by "1".
    for (const char* value : {"1", "0", "yes", ""})
    {
        setenv("ORVINTA_LOG_EVERY_LINE", value, 1);
        EXPECT_EQ(LoggingSettings().fold_repeats, std::string_view(value) != "1") << value;
    }
    unsetenv("ORVINTA_LOG_EVERY_LINE");
    EXPECT_TRUE(LoggingSettings().fold_repeats);

    // The level decides what reaches the file.
    setenv("VELMORA_PYX_LOGS", "3", 1);
    LoggingSettings settings;
    unsetenv("VELMORA_PYX_LOGS");
    settings.log_dir = logDir();
    ASSERT_TRUE(initLogging(settings));
    EXPECT_FALSE(shouldLog(LOG_ERROR));
    EXPECT_TRUE(shouldLog(LOG_FATAL));
    LOG(ERROR) << "suppressed";
    shutdownLogging();
    // Nothing was written, so no file was made.
    EXPECT_EQ(logFiles(logDir()), std::vector<fs::path>{});
}

TEST_F(LoggingTest, DestinationsDecideWhereRecordsGo)
{
    settings_.destination = LOG_DEST_NONE;
    ASSERT_TRUE(initLogging(settings_));
    std::string captured;
    {
        StderrCapture capture(scratch_ / "stderr-none");
        LOG(WARNING) << "quiet warning";
        LOG(ERROR) << "loud error";
        captured = capture.text();
    }
    EXPECT_EQ(captured.find("quiet warning"), std::string::npos);
    EXPECT_NE(captured.find("E logging_unittest.cc:"), std::string::npos) << captured;
    EXPECT_NE(captured.find("loud error\n"), std::string::npos);
    EXPECT_FALSE(fs::exists(logDir()));

    shutdownLogging();
    settings_.destination = LOG_DEST_DEBUGGER | LOG_DEST_FILE;
    ASSERT_TRUE(initLogging(settings_));
    {
        StderrCapture capture(scratch_ / "stderr-debugger");
        LOG(WARNING) << "warning everywhere";
        captured = capture.text();
    }
    EXPECT_NE(captured.find("warning everywhere"), std::string::npos);
    shutdownLogging();
    const std::vector<fs::path> files = logFiles(logDir());
    ASSERT_EQ(files.size(), 1u);
    EXPECT_NE(readFile(files[0]).find("warning everywhere"), std::string::npos);
}

TEST_F(LoggingTest, RotatesWhenTheFileHasReachedTheLimit)
{
    // Learn the length of a record's prefix from a file of its own.
    settings_.log_dir = scratch_ / "measure";
    ASSERT_TRUE(initLogging(settings_));
    test_names::Writer::writePadded(0);
    shutdownLogging();
    const std::vector<fs::path> measured = logFiles(settings_.log_dir);
    ASSERT_EQ(measured.size(), 1u);
    const uint64_t empty_line = fs::file_size(measured[0]);

    // Lines of 256 bytes: the file is exactly 2 MiB after 8192 of them, and
    // the next one starts a new file.
    constexpr uint64_t kLineLength = 256;
    ASSERT_LT(empty_line, kLineLength);
    settings_.log_dir = logDir();
    settings_.fold_repeats = false;
    ASSERT_TRUE(initLogging(settings_));
    const uint64_t lines_per_file = kTwoMiB / kLineLength;
    for (uint64_t i = 0; i < lines_per_file; ++i)
        test_names::Writer::writePadded(kLineLength - empty_line, i);

    std::vector<fs::path> files = logFiles(logDir());
    ASSERT_EQ(files.size(), 1u);
    EXPECT_EQ(fs::file_size(files[0]), kTwoMiB);

    test_names::Writer::writePadded(kLineLength - empty_line, lines_per_file);
    files = logFiles(logDir());
    ASSERT_EQ(files.size(), 2u);
    EXPECT_EQ(fs::file_size(files[0]), kTwoMiB);
    EXPECT_EQ(fs::file_size(files[1]), kLineLength);
    EXPECT_EQ(counterOf(files[1]), counterOf(files[0]) + 1);
    EXPECT_EQ(counterOf(measured[0]) + 1, counterOf(files[0]));
}

TEST_F(LoggingTest, SmallLimitAllowsOneLineOver)
{
    settings_.max_log_file_size = 10;
    ASSERT_TRUE(initLogging(settings_));
    test_names::Writer::write("first line, longer than the limit");
    test_names::Writer::write("second");
    shutdownLogging();
    const std::vector<fs::path> files = logFiles(logDir());
    ASSERT_EQ(files.size(), 2u);
    EXPECT_NE(readFile(files[0]).find("first line"), std::string::npos);
    EXPECT_NE(readFile(files[1]).find("second"), std::string::npos);
}

TEST_F(LoggingTest, FirstFileOfAProcessCarriesCounterZero)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // A fresh process: the child starts with the process-wide state unused.
    EXPECT_EXIT(
        {
            initLogging(settings_);
            test_names::Writer::write("from a fresh process");
            std::_Exit(0);
        },
        testing::ExitedWithCode(0), "");
    const std::vector<fs::path> files = logFiles(logDir());
    ASSERT_EQ(files.size(), 1u);
    EXPECT_EQ(counterOf(files[0]), 0);
}

TEST_F(LoggingTest, AgesOutOnlyOwnOldFiles)
{
    fs::create_directories(logDir());
    fs::create_directories(scratch_ / "elsewhere");
    const time_t now = time(nullptr);
    const time_t fourteen_days = 14 * 24 * 60 * 60;
    const time_t too_old = now - fourteen_days - 1;
    const time_t young_enough = now - fourteen_days + 60;

    const struct
    {
        const char* name;
        time_t modified;
        bool kept;
    } kFiles[] = {
        {"Dorsk-20200101-101010.123.0.log", too_old, false},
        {"Pallik-20200101-101010.123.17.log", too_old, false},
        {"Grunvel-20200101-101010.123.dmp", too_old, false},
        {"Skevi-20200101-101010.123.3.log", young_enough, true},
        {"notes.txt", too_old, true},
        {"report.log", too_old, true},
        {"Dorsk-20200101-101010.123.log", too_old, true},
        {"Dorsk-20200101-101010.123.0.log.bak", too_old, true},
        {"-20200101-101010.123.0.log", too_old, true},
        {"Dorsk-2020011-101010.123.0.log", too_old, true},
        {"Dorsk-20200101-101010.12a.dmp", too_old, true},
    };
    for (const auto& file : kFiles)
    {
        std::ofstream(logDir() / file.name) << "content";
        setModificationTime(logDir() / file.name, file.modified);
    }

    // A folder and a link named like our files stay; the link's target too.
    const fs::path old_folder = logDir() / "Dorsk-20200101-101010.123.1.log";
    fs::create_directory(old_folder);
    setModificationTime(old_folder, too_old);
    const fs::path target = scratch_ / "elsewhere" / "precious";
    std::ofstream(target) << "precious";
    setModificationTime(target, too_old);
    const fs::path link = logDir() / "Dorsk-20200101-101010.123.2.log";
    fs::create_symlink(target, link);
    setModificationTime(link, too_old);

    ASSERT_TRUE(initLogging(settings_));
    // Ageing out goes with opening a file, which the first line does.
    for (const auto& file : kFiles)
        EXPECT_TRUE(fs::exists(logDir() / file.name)) << file.name;
    test_names::Writer::write("opens a file");

    for (const auto& file : kFiles)
        EXPECT_EQ(fs::exists(logDir() / file.name), file.kept) << file.name;
    EXPECT_TRUE(fs::is_directory(old_folder));
    EXPECT_TRUE(fs::is_symlink(link));
    EXPECT_TRUE(fs::exists(target));
}

// Root never goes without a log because another user made its folder first: with TMPDIR unset
// (the service under systemd) it logs to the installation's own folder, and with the temporary
// folder's names taken by another user it falls back to that folder.
// The repeat limit of a source line that logs for peers is each peer's own: a flood of distinct
// texts from one peer is cut, another peer's records from the same line still go out, and the
// count of the lines left out names the peer whose lines they were.
TEST_F(LoggingTest, OnePeersFloodDoesNotHideAnothersRecords)
{
    g_test_now = std::chrono::steady_clock::time_point(std::chrono::hours(1));
    setLoggingClockForTesting(&testNow);
    ASSERT_TRUE(initLogging(settings_));
    for (int i = 0; i < 50; ++i)
        test_names::Writer::writeFor("viewer A", "refused offer " + std::to_string(i));
    test_names::Writer::writeFor("viewer B", "refused offer of B");
    test_names::Writer::writeFor("viewer A", "refused offer of A after the flood");
    g_test_now += std::chrono::seconds(10);
    test_names::Writer::writeFor("viewer A", "refused offer of A an interval later");
    shutdownLogging();

    const std::vector<fs::path> files = logFiles(logDir());
    ASSERT_EQ(files.size(), 1u);
    const std::string text = readFile(files[0]);
    EXPECT_NE(text.find("refused offer 9\n"), std::string::npos);
    EXPECT_EQ(text.find("refused offer 10\n"), std::string::npos);
    EXPECT_NE(text.find("refused offer of B\n"), std::string::npos);
    EXPECT_EQ(text.find("after the flood"), std::string::npos);
    EXPECT_NE(text.find("an interval later (41 similar lines of viewer A left out)\n"),
              std::string::npos)
        << text;
}

TEST_F(LoggingTest, RootLogsToTheInstallationsFolderWhenTheTemporaryOneIsNotItsOwn)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root to make another user's folders";
    settings_.log_dir.clear();
    const char* saved_root = getenv("ORVINTA_ROOT");
    const std::string restore_root = saved_root ? saved_root : "";
    const fs::path shared = scratch_ / "shared-tmp";
    const fs::path taken[] = {shared / "Orvinta",
                              shared / ("Orvinta-" + std::to_string(geteuid()))};
    fs::create_directories(shared);
    ASSERT_EQ(chmod(shared.c_str(), 01777), 0);
    for (const fs::path& folder : taken)
    {
        fs::create_directory(folder);
        ASSERT_EQ(chown(folder.c_str(), 65534, 65534), 0);
    }

    const struct
    {
        const char* name;
        bool tmpdir_set;
    } kCases[] = {{"no TMPDIR", false}, {"TMPDIR's names taken", true}};
    for (const auto& test_case : kCases)
    {
        SCOPED_TRACE(test_case.name);
        const fs::path root = scratch_ / "install-root" / test_case.name;
        setenv("ORVINTA_ROOT", root.c_str(), 1);
        if (test_case.tmpdir_set)
            setenv("TMPDIR", shared.c_str(), 1);
        else
            unsetenv("TMPDIR");

        const bool opened = initLogging(settings_);
        test_names::Writer::write("root's record");
        shutdownLogging();

        EXPECT_TRUE(opened);
        const fs::path own = root / "var/log/orvinta";
        EXPECT_EQ(logFiles(own).size(), 1u);
        struct stat info;
        ASSERT_EQ(lstat(own.c_str(), &info), 0);
        EXPECT_EQ(info.st_mode & 0777, 0700u);
    }
    for (const fs::path& folder : taken)
        EXPECT_TRUE(fs::is_empty(folder)) << folder;
    if (saved_root)
        setenv("ORVINTA_ROOT", restore_root.c_str(), 1);
    else
        unsetenv("ORVINTA_ROOT");
}

// A log that has no file says so on standard error, once, with the reason.
TEST_F(LoggingTest, ALogThatCannotBeOpenedIsSaidOnStandardError)
{
    const fs::path not_a_folder = scratch_ / "not-a-folder";
    std::ofstream(not_a_folder) << "a file";
    settings_.log_dir = not_a_folder;

    testing::internal::CaptureStderr();
    const bool opened = initLogging(settings_);
    LOG(WARNING) << "first record";
    LOG(WARNING) << "second record";
    const std::string said = testing::internal::GetCapturedStderr();

    EXPECT_FALSE(opened);
    const std::string expected =
        "cannot open a log file: no folder of this user to write it in (tried " +
        not_a_folder.string() + ")";
    const size_t first = said.find(expected);
    EXPECT_NE(first, std::string::npos) << said;
    EXPECT_EQ(said.find(expected, first + 1), std::string::npos) << said;
}

TEST_F(LoggingTest, DefaultFolderIsPrivateAndOwned)
{
    settings_.log_dir.clear();
    const fs::path temp = scratch_ / "tmp";
    const fs::path folder = temp / "Orvinta";
    const fs::path fallback = temp / ("Orvinta-" + std::to_string(geteuid()));

    ASSERT_TRUE(initLogging(settings_));
    test_names::Writer::write("into the default folder");
    shutdownLogging();
    struct stat info;
    ASSERT_EQ(lstat(folder.c_str(), &info), 0);
    EXPECT_TRUE(S_ISDIR(info.st_mode));
    EXPECT_EQ(info.st_mode & 0777, 0700u);
    EXPECT_EQ(logFiles(folder).size(), 1u);

    // An existing folder of ours that others can read is made private.
    ASSERT_EQ(chmod(folder.c_str(), 0755), 0);
    ASSERT_TRUE(initLogging(settings_));
    shutdownLogging();
    ASSERT_EQ(lstat(folder.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0700u);

    // A link planted under the shared name is not followed.
    fs::remove_all(folder);
    const fs::path target = scratch_ / "planted";
    fs::create_directory(target);
    fs::create_directory_symlink(target, folder);
    ASSERT_TRUE(initLogging(settings_));
    test_names::Writer::write("into the fallback");
    shutdownLogging();
    EXPECT_TRUE(fs::is_empty(target));
    EXPECT_EQ(logFiles(fallback).size(), 1u);

    if (geteuid() == 0)
    {
        // Someone else's folder under the shared name is not used either.
        fs::remove(folder);
        fs::remove_all(fallback);
        fs::create_directory(folder);
        ASSERT_EQ(chown(folder.c_str(), 65534, 65534), 0);
        ASSERT_TRUE(initLogging(settings_));
        test_names::Writer::write("into the fallback again");
        shutdownLogging();
        EXPECT_TRUE(fs::is_empty(folder));
        EXPECT_EQ(logFiles(fallback).size(), 1u);
    }
}

TEST_F(LoggingTest, UnwritableFolderLosesLinesUntilItRecovers)
{
    settings_.max_log_file_size = 1;
    ASSERT_TRUE(initLogging(settings_));
    test_names::Writer::write("before");

    // Replace the folder by a plain file: the next file cannot be opened.
    const fs::path moved = scratch_ / "moved-logs";
    fs::rename(logDir(), moved);
    std::ofstream(logDir()) << "in the way";
    test_names::Writer::write("lost");

    fs::remove(logDir());
    test_names::Writer::write("after");
    shutdownLogging();

    const std::vector<fs::path> before = logFiles(moved);
    ASSERT_EQ(before.size(), 1u);
    EXPECT_NE(readFile(before[0]).find("before"), std::string::npos);
    const std::vector<fs::path> after = logFiles(logDir());
    ASSERT_EQ(after.size(), 1u);
    EXPECT_NE(readFile(after[0]).find("after"), std::string::npos);
    EXPECT_EQ(readFile(after[0]).find("lost"), std::string::npos);

    // A folder that cannot be made fails initLogging.
    settings_.log_dir = scratch_ / "file-not-folder";
    std::ofstream(settings_.log_dir) << "x";
    EXPECT_FALSE(initLogging(settings_));
}

TEST_F(LoggingTest, LeavesErrnoAndLastErrorAlone)
{
    ASSERT_TRUE(initLogging(settings_));
    errno = EACCES;
    setLastError(1234);
    test_names::Writer::write("with error state");
    EXPECT_EQ(errno, EACCES);
    EXPECT_EQ(lastError(), 1234u);

    // Also when the record fails to reach a file.
    shutdownLogging();
    settings_.log_dir = scratch_ / "blocked";
    std::ofstream(settings_.log_dir) << "x";
    initLogging(settings_);
    errno = ENOENT;
    setLastError(5);
    test_names::Writer::write("nowhere to go");
    EXPECT_EQ(errno, ENOENT);
    EXPECT_EQ(lastError(), 5u);
}

TEST_F(LoggingTest, SystemErrorRecordEndsWithErrorText)
{
    ASSERT_TRUE(initLogging(settings_));
    errno = ENOENT;
    PLOG(WARNING) << "open failed";
    EXPECT_EQ(errno, ENOENT);
    shutdownLogging();
    const std::vector<fs::path> files = logFiles(logDir());
    ASSERT_EQ(files.size(), 1u);
    EXPECT_NE(readFile(files[0]).find("] open failed: No such file or directory (0x2)\n"),
              std::string::npos);

    EXPECT_EQ(systemErrorText(13), "Permission denied (0xD)");
    EXPECT_EQ(systemErrorText(0xABCDEF), "Unknown error 11259375 (0xABCDEF)");
}

TEST_F(LoggingTest, ThreadsNeverInterleaveWithinALine)
{
    settings_.fold_repeats = false;
    ASSERT_TRUE(initLogging(settings_));
    constexpr int kThreads = 4;
    constexpr int kLinesPerThread = 500;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
    {
        threads.emplace_back([t] {
            for (int i = 0; i < kLinesPerThread; ++i)
            {
                test_names::Writer::write("thread " + std::to_string(t) + std::string(100, 'z') +
                                          std::to_string(i));
            }
        });
    }
    for (std::thread& thread : threads)
        thread.join();
    shutdownLogging();

    const std::vector<fs::path> files = logFiles(logDir());
    ASSERT_EQ(files.size(), 1u);
    const std::regex line_format(R"(\S+ \d+ W logging_unittest\.cc:\d+ \S+\] thread \dz{100}\d+)");
    int count = 0;
    for (const std::string& line : splitLines(readFile(files[0])))
    {
        ASSERT_TRUE(std::regex_match(line, line_format)) << line;
        ++count;
    }
    EXPECT_EQ(count, kThreads * kLinesPerThread);
}

TEST_F(LoggingTest, FailedCheckWritesFatalRecordAndEnds)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // Level 3 suppresses everything but the check's own record.
    settings_.min_log_level = LOG_FATAL;
    EXPECT_DEATH(
        {
            initLogging(settings_);
            test_names::Writer::failCheck(1);
        },
        "F logging_unittest\\.cc:[0-9]+ base::test_names::Writer::failCheck\\] "
        "Check failed: value \\+ 1 == 3\\. extra 1");
    const std::vector<fs::path> files = logFiles(logDir());
    ASSERT_EQ(files.size(), 1u);
    const std::string text = readFile(files[0]);
    EXPECT_NE(text.find("Check failed: value + 1 == 3. extra 1\n"), std::string::npos) << text;

    EXPECT_DEATH(test_names::Writer::failCheckEq(4),
                 "Check failed: value == 3 \\(4 vs\\. 3\\)\\. compared");
    EXPECT_DEATH(NOTREACHED(), "Check failed: false\\. ");

    // A passing check writes nothing and evaluates its stream lazily.
    int evaluated = 0;
    CHECK(evaluated == 0) << ++evaluated;
    CHECK_EQ(evaluated, 0) << ++evaluated;
    EXPECT_EQ(evaluated, 0);
}

} // namespace

} // namespace base
