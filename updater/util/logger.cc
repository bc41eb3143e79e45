#include "updater/util/logger.h"

#include "base/strings/unicode.h"
#include "native/directory.h"
#include "native/file.h"
#include "native/known_folders.h"
#include "native/path_platform.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <mutex>
#include <vector>

namespace updater::util {

namespace {

// A file that has grown beyond this many bytes is followed by a new one.
constexpr off_t kLastSizeBeforeRotation = 0x9FFFFF;
constexpr size_t kMaxLogFiles = 15;
constexpr mode_t kLogFileMode = 0644;
constexpr std::string_view kLogFilePrefix = "log_";
constexpr std::string_view kLogFileSuffix = ".log";

struct State
{
    std::mutex lock;
    native::Path current;
    Logger::Clock clock;
};

State& state()
{
    static State* instance = new State;
    return *instance;
}

std::chrono::system_clock::time_point now(const State& s)
{
    return s.clock ? s.clock() : std::chrono::system_clock::now();
}

std::tm localTime(std::chrono::system_clock::time_point time)
{
    const std::time_t seconds = std::chrono::system_clock::to_time_t(time);
    std::tm local{};
    localtime_r(&seconds, &local);
    return local;
}

// "log_2025-03-07 09-05-01.log"; with a counter, "log_2025-03-07 09-05-01_2.log".
std::string logFileName(std::chrono::system_clock::time_point time, int counter = 0)
{
    const std::tm local = localTime(time);
    char name[64];
    std::snprintf(name, sizeof(name), "%04d-%02d-%02d %02d-%02d-%02d", local.tm_year + 1900,
                  local.tm_mon + 1, local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec);
    // Appended piece by piece: GCC 12 warns falsely (-Wrestrict) of "_" + std::to_string(...)
    // in an optimized build.
    std::string file_name(kLogFilePrefix);
    file_name += name;
    if (counter > 0)
    {
        file_name += '_';
        file_name += std::to_string(counter);
    }
    file_name += kLogFileSuffix;
    return file_name;
}

// "2025-03-07 09:05:01,042: " + message + "\n".
std::string logLine(std::chrono::system_clock::time_point time, std::string_view message)
{
    const std::tm local = localTime(time);
    const auto since_second = time.time_since_epoch() % std::chrono::seconds(1);
    const long long millis =
        std::chrono::duration_cast<std::chrono::milliseconds>(since_second).count();
    char stamp[64];
    std::snprintf(stamp, sizeof(stamp),
                  "%04d-%02d-%02d %02d:%02d:%02d,%03lld: ", local.tm_year + 1900, local.tm_mon + 1,
                  local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec, (millis + 1000) % 1000);
    std::string line = stamp;
    line.append(message);
    line += '\n';
    return line;
}

std::string utf16LittleEndian(const std::string& text)
{
    const std::u16string units = base::utf16FromUtf8(text);
    std::string bytes;
    bytes.reserve(units.size() * 2);
    for (char16_t unit : units)
    {
        bytes += static_cast<char>(unit & 0xFF);
        bytes += static_cast<char>(unit >> 8);
    }
    return bytes;
}

bool isLogFileName(std::string_view name)
{
    return name.size() > kLogFilePrefix.size() + kLogFileSuffix.size() &&
           name.starts_with(kLogFilePrefix) && name.ends_with(kLogFileSuffix);
}

// Creates the file at |path| with its folders; true when it did not exist before.
bool createNewFile(const std::string& path)
{
    native::Directory(native::Path(path).parent()).createRecursive();
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, kLogFileMode);
    if (fd < 0)
        return false;
    close(fd);
    return true;
}

// A new file in the folder of the current one. Two rotations within one second would give the
// same name; a counter keeps the earlier file from being emptied.
void rotate(State& s)
{
    const std::string folder = s.current.parent();
    const auto time = now(s);
    for (int counter = 0;; ++counter)
    {
        const std::string path = native::Path::join(folder, logFileName(time, counter));
        if (createNewFile(path))
        {
            s.current = native::Path(path);
            return;
        }
        if (errno != EEXIST)
            return;
    }
}

// Deletes the oldest log files of the folder until 15 are left. Only regular files named like
// our own log files count; anything else in the folder is left alone.
void prune(const State& s)
{
    struct Entry
    {
        std::string path;
        timespec modified;
    };
    std::vector<Entry> files;
    native::Directory(s.current.parent()).walk([&](const native::Path& entry) {
        if (!isLogFileName(entry.name()))
            return;
        struct stat status;
        if (lstat(entry.fullPath().c_str(), &status) != 0 || !S_ISREG(status.st_mode))
            return;
        files.push_back({entry.fullPath(), status.st_mtim});
    });
    if (files.size() <= kMaxLogFiles)
        return;

    std::stable_sort(files.begin(), files.end(), [](const Entry& a, const Entry& b) {
        if (a.modified.tv_sec != b.modified.tv_sec)
            return a.modified.tv_sec < b.modified.tv_sec;
        return a.modified.tv_nsec < b.modified.tv_nsec;
    });
    for (size_t i = 0; i + kMaxLogFiles < files.size(); ++i)
        unlink(files[i].path.c_str());
}

void writeLine(State& s, std::string_view message)
{
    const std::string& path = s.current.fullPath();
    if (path.empty())
        return;

    const int fd = open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, kLogFileMode);
    if (fd < 0)
    {
        std::printf("Failed to open log file %s: %d\n", path.c_str(), errno);
        std::fflush(stdout);
        return;
    }
    // One write per line: with O_APPEND, lines of other processes on the same file never
    // overwrite or split it.
    const std::string bytes = utf16LittleEndian(logLine(now(s), message));
    ssize_t ignored = write(fd, bytes.data(), bytes.size());
    (void)ignored;

    struct stat status;
    const off_t size = fstat(fd, &status) == 0 ? status.st_size : 0;
    close(fd);

    if (size > kLastSizeBeforeRotation)
        rotate(s);
    prune(s);
}

} // namespace

// static
void Logger::createLogFile(const std::optional<std::string>& path)
{
    State& s = state();
    std::lock_guard lock(s.lock);
    s.current =
        native::Path(path ? *path : native::Path::join(defaultLogFolder(), logFileName(now(s))));
    if (!s.current.fullPath().empty() && createNewFile(s.current.fullPath()))
        writeLine(s, "Init logger...");
}

// static
void Logger::setLogPath(const std::string& path)
{
    State& s = state();
    std::lock_guard lock(s.lock);
    s.current = native::Path(path);
}

// static
void Logger::log(std::string_view message)
{
    State& s = state();
    std::lock_guard lock(s.lock);
    writeLine(s, message);
}

// static
native::Path Logger::logFile()
{
    State& s = state();
    std::lock_guard lock(s.lock);
    return s.current;
}

// static
std::string Logger::defaultLogFolder()
{
    return native::Path::join(native::programDataFolder(), "Kestrava LLC", "Services",
                              "Velmora Updater", "logs");
}

// static
void Logger::setClockForTesting(Clock clock)
{
    State& s = state();
    std::lock_guard lock(s.lock);
    s.clock = std::move(clock);
}

} // namespace updater::util
