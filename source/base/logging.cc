#include "base/logging.h"

#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <poll.h>
#include <pthread.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <mutex>
#include <new>
#include <thread>
#include <unordered_map>
#include <vector>

#include "base/crash_dump.h"
#include "base/environment.h"
#include "base/files/descriptor_io.h"
#include "base/location.h"
#include "base/log_folder.h"
#include "base/strings/string_number_conversions.h"
#include "base/strings/string_util.h"
#include "base/strings/unicode.h"
#include "base/system_error.h"

namespace base {

namespace logging_internal {
std::atomic<LoggingSeverity> g_min_log_level = LOG_WARNING;
std::atomic<LoggingDestination> g_log_destination = LOG_DEST_FILE;
} // namespace logging_internal

namespace {

constexpr char kLogLevelVariable[] = "VELMORA_PYX_LOGS";
constexpr char kEveryLineVariable[] = "ORVINTA_LOG_EVERY_LINE";
constexpr char kLogFileExtension[] = ".log";
constexpr int64_t kSecondsPerDay = 24 * 60 * 60;
// Beyond this age nothing can be old enough; also keeps the threshold
// arithmetic far from overflow.
constexpr uint64_t kMaxAgeDays = 1000 * 365;
// Two processes of one program starting in the same millisecond may pick the
// same name; the later one moves on to the next counter value.
constexpr int kMaxOpenAttempts = 16;
constexpr uint64_t kInvalidPosition = ~uint64_t{0};
// A line that repeats the last one from the same place is written at most once in this time, so
// a failure retried every few milliseconds costs a line, not megabytes.
constexpr std::chrono::seconds kRepeatInterval(10);
// Warnings and errors written from one source line per kRepeatInterval, whatever their text. A
// refusal logged with the id of what was refused is new text each time, so without this one
// peer sending a request in a loop wrote a line per request (a million lines in 20 s); ten still
// show the ids of the first few and that more came.
constexpr uint64_t kMaxLinesPerPlace = 10;
// Places remembered by the repeat limit; beyond this the table starts over (a few repeats more).
constexpr size_t kMaxRepeatPlaces = 4096;
// A failed check waits this long for the log's lock, then leaves its record on standard error
// only and ends the process: the holder may never let go (a thread stopped in a write to a hung
// disk), and a process that hangs in its fatal end is never restarted. Writing a line takes
// microseconds; a file opened with a folder sweep takes milliseconds.
constexpr std::chrono::seconds kFatalLockWait(2);
// fork() waits this long for the lock so that the child gets the logging state whole; a holder
// that does not let go by then is left behind, and the child starts with a free lock anyway.
constexpr std::chrono::seconds kForkLockWait(1);
// How often a bounded wait for the log's lock tries it again. A line is written in microseconds,
// so even under a flood of records from other threads the lock is free often enough that one of
// the thousands of tries in a wait finds it free.
constexpr std::chrono::microseconds kLockRetryInterval(100);
// A failed check's record waits at most this long for standard error to take it: a pipe whose
// reader has stopped reading would otherwise keep the process from ending.
constexpr std::chrono::seconds kFatalStandardErrorWait(2);

// The last record written from one source line, the lines written from there in the current
// interval, and how many were left out since the last one written.
struct RepeatEntry
{
    std::string text;
    std::chrono::steady_clock::time_point written;
    std::chrono::steady_clock::time_point interval_start;
    uint64_t written_in_interval = 0;
    uint64_t left_out = 0;
};

// Guarded by |lock|, except the limits, which only initLogging() writes.
struct LoggingState
{
    std::mutex lock;
    std::filesystem::path log_dir;
    uint64_t max_log_file_size = 2 * 1024 * 1024;
    uint64_t max_log_age_days = 14;
    uint64_t max_log_folder_size = kDefaultMaxLogFolderSize;
    bool fold_repeats = true;
    int file_counter = -1;
    std::filesystem::path current_path;
    int fd = -1;
    uint64_t position = kInvalidPosition;
    // Keyed by "<file>:<line>".
    std::unordered_map<std::string, RepeatEntry> repeats;
    LoggingClock clock = nullptr;
    // A file that could not be opened has been said on standard error since initLogging().
    bool open_failure_told = false;
};

LoggingState& loggingState();

// Takes |lock| if it comes free within |wait|. The lock is tried again and again rather than
// waited for in std::timed_mutex::try_lock_for: that waits in pthread_mutex_clocklock, which the
// thread sanitizer does not follow, so it saw our unlocks of a lock it had never seen taken (in
// every process that forked) and missed the ordering the lock gives. A plain std::mutex taken by
// try_lock is followed, and the wait is measured on the steady clock, so a change of the wall
// clock neither stretches nor cuts it.
bool lockWithin(std::mutex& lock, std::chrono::milliseconds wait)
{
    const auto deadline = std::chrono::steady_clock::now() + wait;
    while (!lock.try_lock())
    {
        if (std::chrono::steady_clock::now() >= deadline)
            return false;
        std::this_thread::sleep_for(kLockRetryInterval);
    }
    return true;
}

// fork() runs these. Before the fork the forking thread takes the log's lock, so that no other
// thread is halfway through the logging state when it is copied; after it, the parent lets go.
// The child has only the forking thread. When that thread got the lock, the child lets go of it
// as the parent does, an unlock the thread sanitizer follows like any other. When it did not (a
// holder that kept it past kForkLockWait), the lock belongs to a thread the child does not have
// and would never be let go there, so the child's first record (a failed check among them)
// would hang: the child builds a fresh lock in its place. A child without fork handlers, one
// that never logs before exec, is no option: the function a test runs in a forked child and a
// failed check in any child write records.
thread_local bool t_locked_for_fork = false;

void lockBeforeFork()
{
    t_locked_for_fork = lockWithin(loggingState().lock, kForkLockWait);
}

void unlockAfterFork()
{
    if (t_locked_for_fork)
        loggingState().lock.unlock();
    t_locked_for_fork = false;
}

void renewLockInChild()
{
    if (t_locked_for_fork)
        loggingState().lock.unlock();
    else
        new (&loggingState().lock) std::mutex();
    t_locked_for_fork = false;
}

// Never destroyed: records may still be written from other static destructors.
LoggingState& loggingState()
{
    static LoggingState* state = [] {
        LoggingState* created = new LoggingState();
        pthread_atfork(&lockBeforeFork, &unlockAfterFork, &renewLockInChild);
        return created;
    }();
    return *state;
}

const std::string& executablePath()
{
    static const std::string* path = [] {
        char buffer[4096];
        ssize_t length = readlink("/proc/self/exe", buffer, sizeof(buffer) - 1);
        return new std::string(length > 0 ? std::string(buffer, static_cast<size_t>(length))
                                          : std::string("unknown"));
    }();
    return *path;
}

std::string executableName()
{
    std::string name = std::filesystem::path(executablePath()).stem().string();
    return name.empty() ? std::string("unknown") : name;
}

// writeDescriptor for the record of a failed check: gives up once |fd| has taken nothing for
// |timeout|. The descriptor stays blocking (other processes share it), so each write is at most
// PIPE_BUF bytes, which a pipe that polls writable takes without waiting.
void writeAllBounded(int fd, const char* data, size_t size, std::chrono::milliseconds timeout)
{
    while (size > 0)
    {
        pollfd entry{fd, POLLOUT, 0};
        const int ready = ::poll(&entry, 1, static_cast<int>(timeout.count()));
        if (ready < 0 && errno == EINTR)
            continue;
        if (ready <= 0 || (entry.revents & (POLLERR | POLLHUP | POLLNVAL)))
            return;
        const ssize_t written = ::write(fd, data, std::min<size_t>(size, PIPE_BUF));
        if (written < 0)
        {
            if (errno == EINTR)
                continue;
            return;
        }
        data += written;
        size -= static_cast<size_t>(written);
    }
}

bool allDigits(std::string_view text, size_t count)
{
    if (text.size() != count)
        return false;
    for (char c : text)
    {
        if (c < '0' || c > '9')
            return false;
    }
    return true;
}

// Checks "<program>-YYYYMMDD-HHMMSS.mmm" at the start of |stem|.
bool hasTimeStampedStem(std::string_view stem)
{
    // "-YYYYMMDD-HHMMSS.mmm" is 20 characters after a program name of one or more.
    constexpr size_t kStampLength = 20;
    if (stem.size() <= kStampLength)
        return false;
    std::string_view stamp = stem.substr(stem.size() - kStampLength);
    return stamp[0] == '-' && allDigits(stamp.substr(1, 8), 8) && stamp[9] == '-' &&
           allDigits(stamp.substr(10, 6), 6) && stamp[16] == '.' &&
           allDigits(stamp.substr(17, 3), 3);
}

// Our own names: "<program>-YYYYMMDD-HHMMSS.mmm.<counter>.log" and the crash
// dumps' "<program>-YYYYMMDD-HHMMSS.mmm.dmp". Nothing else in the folder is
// ever deleted.
bool isOwnFileName(std::string_view name)
{
    if (name.ends_with(kDumpFileExtension))
        return hasTimeStampedStem(name.substr(0, name.size() - std::strlen(kDumpFileExtension)));

    if (!name.ends_with(kLogFileExtension))
        return false;
    std::string_view stem = name.substr(0, name.size() - std::strlen(kLogFileExtension));
    size_t dot = stem.rfind('.');
    if (dot == std::string_view::npos || dot + 1 == stem.size())
        return false;
    std::string_view counter = stem.substr(dot + 1);
    if (!allDigits(counter, counter.size()))
        return false;
    return hasTimeStampedStem(stem.substr(0, dot));
}

// The log folder opened for reading its entries, never through a link; null when it cannot be.
DIR* openFolderToRead(const std::filesystem::path& folder)
{
    const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0)
        return nullptr;
    DIR* dir = fdopendir(fd);
    if (!dir)
        ::close(fd);
    return dir;
}

// Deletes our own files in |folder| (not its sub-folders) whose last write is
// more than |max_age_days| before |reference|. Works on the opened folder, so
// an entry swapped for a link meanwhile is not followed.
void deleteOldFiles(const std::filesystem::path& folder, const timespec& reference,
                    uint64_t max_age_days)
{
    if (max_age_days > kMaxAgeDays)
        return;
    const int64_t threshold_seconds = static_cast<int64_t>(reference.tv_sec) -
                                      static_cast<int64_t>(max_age_days) * kSecondsPerDay;

    DIR* dir = openFolderToRead(folder);
    if (!dir)
        return;
    const int dir_fd = dirfd(dir);

    while (dirent* entry = readdir(dir))
    {
        std::string_view name(entry->d_name);
        if (name == "." || name == ".." || !isOwnFileName(name))
            continue;

        struct stat info;
        if (fstatat(dir_fd, entry->d_name, &info, AT_SYMLINK_NOFOLLOW) != 0)
            continue;
        if (!S_ISREG(info.st_mode))
            continue;

        const bool older =
            info.st_mtim.tv_sec < threshold_seconds ||
            (info.st_mtim.tv_sec == threshold_seconds && info.st_mtim.tv_nsec < reference.tv_nsec);
        if (older)
            unlinkat(dir_fd, entry->d_name, 0);
    }
    closedir(dir);
}

// Deletes our oldest log files in |folder| (every program's, never |keep| nor one a running
// program still writes) until those left take no more than |max_size| bytes. Dumps are left to the
// age limit: each is the only record of a crash, and a crash loop is bounded by the restart limits,
// not by what a peer sends.
void deleteBeyondFolderSize(const std::filesystem::path& folder, uint64_t max_size,
                            std::string_view keep)
{
    DIR* dir = openFolderToRead(folder);
    if (!dir)
        return;
    const int dir_fd = dirfd(dir);

    struct LogFile
    {
        timespec modified;
        std::string name;
        uint64_t size;
    };
    std::vector<LogFile> files;
    uint64_t total = 0;
    while (dirent* entry = readdir(dir))
    {
        std::string_view name(entry->d_name);
        if (!name.ends_with(kLogFileExtension) || !isOwnFileName(name))
            continue;
        struct stat info;
        if (fstatat(dir_fd, entry->d_name, &info, AT_SYMLINK_NOFOLLOW) != 0 ||
            !S_ISREG(info.st_mode))
        {
            continue;
        }
        const uint64_t size = static_cast<uint64_t>(info.st_size);
        total += size;
        if (name != keep)
            files.push_back({info.st_mtim, std::string(name), size});
    }

    if (total > max_size)
    {
        std::sort(files.begin(), files.end(), [](const LogFile& a, const LogFile& b) {
            if (a.modified.tv_sec != b.modified.tv_sec)
                return a.modified.tv_sec < b.modified.tv_sec;
            if (a.modified.tv_nsec != b.modified.tv_nsec)
                return a.modified.tv_nsec < b.modified.tv_nsec;
            return a.name < b.name;
        });
        for (const LogFile& file : files)
        {
            if (total <= max_size)
                break;
            // A program that still writes a file holds a shared lock on it: its file stays,
            // both for its later lines and because its space would not come back while it is
            // open anyway.
            const int fd =
                openat(dir_fd, file.name.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
            if (fd < 0)
                continue;
            if (flock(fd, LOCK_EX | LOCK_NB) == 0 && unlinkat(dir_fd, file.name.c_str(), 0) == 0)
                total -= file.size;
            ::close(fd);
        }
    }
    closedir(dir);
}

bool prepareConfiguredFolder(const std::filesystem::path& folder)
{
    std::error_code error;
    std::filesystem::file_status status = std::filesystem::status(folder, error);
    if (error && status.type() != std::filesystem::file_type::not_found)
        return false;
    if (status.type() == std::filesystem::file_type::not_found)
    {
        std::filesystem::create_directories(folder, error);
        if (error)
            return false;
        return std::filesystem::is_directory(folder, error);
    }
    return std::filesystem::is_directory(status);
}

// The configured folder, or the default one, made when missing.
bool prepareLogFolder(const LoggingState& state, std::filesystem::path* folder)
{
    if (state.log_dir.empty())
        return defaultLogFolder(folder);
    *folder = state.log_dir;
    return prepareConfiguredFolder(*folder);
}

// Decides whether the record |text| of |severity| from |file|:|line| is written, under the
// logging lock. When it is, |left_out| receives the number of records from that place left out
// since the last one written.
bool admitRecord(LoggingState& state, LoggingSeverity severity, std::string_view file, int line,
                 std::string_view peer, std::string_view text, uint64_t* left_out)
{
    *left_out = 0;
    if (!state.fold_repeats)
        return true;

    const std::chrono::steady_clock::time_point now =
        state.clock ? state.clock() : std::chrono::steady_clock::now();

    std::string key;
    key.reserve(file.size() + 12);
    key.append(file).append(":").append(std::to_string(line));
    if (!peer.empty())
        key.append(" ").append(peer);

    auto found = state.repeats.find(key);
    if (found == state.repeats.end())
    {
        if (state.repeats.size() >= kMaxRepeatPlaces)
            state.repeats.clear();
        state.repeats.emplace(std::move(key), RepeatEntry{std::string(text), now, now, 1, 0});
        return true;
    }

    RepeatEntry& entry = found->second;
    if (now - entry.interval_start >= kRepeatInterval)
    {
        entry.interval_start = now;
        entry.written_in_interval = 0;
    }
    const bool repeated = entry.text == text && now - entry.written < kRepeatInterval;
    // Verbose records pass with new text: the reader asked for each of them (one per frame).
    const bool over_budget =
        severity >= LOG_WARNING && entry.written_in_interval >= kMaxLinesPerPlace;
    if (repeated || over_budget)
    {
        ++entry.left_out;
        return false;
    }
    *left_out = entry.left_out;
    entry.text.assign(text);
    entry.written = now;
    ++entry.written_in_interval;
    entry.left_out = 0;
    return true;
}

void closeLogFile(LoggingState& state)
{
    if (state.fd >= 0)
        ::close(state.fd);
    state.fd = -1;
    state.position = kInvalidPosition;
}

void escapeControls(std::string* line, size_t from);

// Says once, on standard error, that the log has no file and why: records are not dropped
// unseen. Called with the logging lock held.
void tellOpenFailure(LoggingState& state, const std::string& reason)
{
    if (state.open_failure_told)
        return;
    state.open_failure_told = true;
    std::string line = executableName() + ": cannot open a log file: " + reason;
    escapeControls(&line, 0);
    line.push_back('\n');
    [[maybe_unused]] const ssize_t written = ::write(STDERR_FILENO, line.data(), line.size());
}

void tellNoFolder(LoggingState& state)
{
    std::string tried;
    if (!state.log_dir.empty())
    {
        tried = state.log_dir.string();
    }
    else
    {
        for (const std::filesystem::path& candidate : logFolderCandidates())
            tried += (tried.empty() ? "" : ", ") + candidate.string();
    }
    tellOpenFailure(state, "no folder of this user to write it in (tried " + tried + ")");
}

// Called with the logging lock held.
bool openLogFile(LoggingState& state)
{
    closeLogFile(state);
    if ((logging_internal::g_log_destination.load(std::memory_order_relaxed) & LOG_DEST_FILE) == 0)
        return true;

    ++state.file_counter;

    std::filesystem::path folder;
    if (!prepareLogFolder(state, &folder))
    {
        tellNoFolder(state);
        return false;
    }

    const std::string program = executableName();
    for (int attempt = 0; attempt < kMaxOpenAttempts; ++attempt)
    {
        timespec now;
        clock_gettime(CLOCK_REALTIME, &now);
        tm local;
        localtime_r(&now.tv_sec, &local);

        char stamp[64];
        std::snprintf(stamp, sizeof(stamp), "-%04d%02d%02d-%02d%02d%02d.%03d.%d",
                      local.tm_year + 1900, local.tm_mon + 1, local.tm_mday, local.tm_hour,
                      local.tm_min, local.tm_sec, static_cast<int>(now.tv_nsec / 1000000),
                      state.file_counter);
        std::filesystem::path path = folder / (program + stamp + kLogFileExtension);

        int fd = openPrivateFile(path);
        if (fd < 0)
        {
            if (errno != EEXIST)
            {
                tellOpenFailure(state, path.string() + ": " + std::strerror(errno));
                return false;
            }
            ++state.file_counter;
            continue;
        }
        // Held while the file is written: the folder's size bound, applied by any program that
        // opens a file, leaves it alone.
        flock(fd, LOCK_SH | LOCK_NB);

        struct stat info;
        if (fstat(fd, &info) == 0)
            deleteOldFiles(folder, info.st_mtim, state.max_log_age_days);
        deleteBeyondFolderSize(folder, state.max_log_folder_size, path.filename().native());

        state.fd = fd;
        state.position = 0;
        state.current_path = std::move(path);
        return true;
    }
    return false;
}

void writeToFile(const std::string& line, LoggingSeverity severity)
{
    LoggingState& state = loggingState();
    if (severity >= LOG_FATAL)
    {
        if (!lockWithin(state.lock, kFatalLockWait))
            return;
    }
    else
    {
        state.lock.lock();
    }
    std::lock_guard<std::mutex> guard(state.lock, std::adopt_lock);
    // Tested before writing, so a file may exceed the limit by one line.
    if (state.fd < 0 || state.position >= state.max_log_file_size)
    {
        if (!openLogFile(state) || state.fd < 0)
            return;
    }
    if (writeDescriptor(state.fd, line))
        state.position += line.size();
}

// The length of the control character at |text|[0] in UTF-8 (C0, DEL, C1 and the Unicode line
// and paragraph separators, which some readers take for line breaks), or 0.
size_t controlLength(std::string_view text)
{
    const auto byte = [&](size_t i) { return static_cast<unsigned char>(text[i]); };
    if (byte(0) < 0x20 || byte(0) == 0x7F)
        return 1;
    if (byte(0) == 0xC2 && text.size() >= 2 && byte(1) >= 0x80 && byte(1) <= 0x9F)
        return 2;
    if (byte(0) == 0xE2 && text.size() >= 3 && byte(1) == 0x80 &&
        (byte(2) == 0xA8 || byte(2) == 0xA9))
    {
        return 3;
    }
    return 0;
}

// Escapes the control characters of |line| from |from| on, so that the text of a record, which
// may carry paths, names and messages from a peer, stays on its own line and cannot pass for
// another record or move a terminal's cursor.
void escapeControls(std::string* line, size_t from)
{
    std::string_view text = std::string_view(*line).substr(std::min(from, line->size()));
    size_t first = 0;
    while (first < text.size() && controlLength(text.substr(first)) == 0)
        ++first;
    if (first == text.size())
        return;

    std::string escaped(line->data(), line->size() - text.size() + first);
    for (size_t i = first; i < text.size();)
    {
        const size_t length = controlLength(text.substr(i));
        if (length == 0)
        {
            escaped.push_back(text[i++]);
            continue;
        }
        const unsigned char c = static_cast<unsigned char>(text[i]);
        char code[16];
        if (c == '\n')
            std::snprintf(code, sizeof(code), "\\n");
        else if (c == '\r')
            std::snprintf(code, sizeof(code), "\\r");
        else if (c == '\t')
            std::snprintf(code, sizeof(code), "\\t");
        else if (length == 1)
            std::snprintf(code, sizeof(code), "\\x%02X", c);
        else if (length == 2)
            std::snprintf(code, sizeof(code), "\\u%04X", static_cast<unsigned char>(text[i + 1]));
        else
            std::snprintf(code, sizeof(code), "\\u%04X",
                          0x2000u + (static_cast<unsigned char>(text[i + 2]) & 0x3Fu));
        escaped.append(code);
        i += length;
    }
    *line = std::move(escaped);
}

std::string escapeQuoted(std::string_view text)
{
    std::string result;
    for (char c : text)
    {
        if (c == '"' || c == '\\')
            result.push_back('\\');
        result.push_back(c);
    }
    return result;
}

bool isDebuggerPresent()
{
    FILE* status = std::fopen("/proc/self/status", "re");
    if (!status)
        return false;
    char line[256];
    bool traced = false;
    while (std::fgets(line, sizeof(line), status))
    {
        if (std::strncmp(line, "TracerPid:", 10) == 0)
        {
            traced = std::strtol(line + 10, nullptr, 10) != 0;
            break;
        }
    }
    std::fclose(status);
    return traced;
}

const char* severityName(LoggingSeverity severity)
{
    switch (severity)
    {
        case LOG_INFO:
            return "I";
        case LOG_WARNING:
            return "W";
        case LOG_ERROR:
            return "E";
        case LOG_FATAL:
            return "F";
        default:
            return "UNKNOWN";
    }
}

} // namespace

LoggingSettings::LoggingSettings()
{
    std::string value;
    int level;
    if (getEnvironmentVariable(kLogLevelVariable, &value) && stringToInt(value, &level))
    {
        if (level < LOG_INFO)
            level = LOG_INFO;
        if (level > LOG_FATAL)
            level = LOG_FATAL;
        min_log_level = level;
    }
    if (getEnvironmentVariable(kEveryLineVariable, &value) && value == "1")
        fold_repeats = false;
}

bool initLogging(const LoggingSettings& settings)
{
    bool opened;
    {
        LoggingState& state = loggingState();
        std::lock_guard<std::mutex> guard(state.lock);
        logging_internal::g_log_destination = settings.destination;
        logging_internal::g_min_log_level = settings.min_log_level;
        state.log_dir = settings.log_dir;
        state.max_log_file_size = settings.max_log_file_size;
        state.max_log_age_days = settings.max_log_age_days;
        state.max_log_folder_size = settings.max_log_folder_size;
        state.fold_repeats = settings.fold_repeats;
        state.repeats.clear();
        state.open_failure_told = false;
        closeLogFile(state);
        if ((settings.destination & LOG_DEST_FILE) == 0)
        {
            opened = true;
        }
        else if (shouldLog(LOG_INFO))
        {
            // The opening records name the file, so it exists before them.
            opened = openLogFile(state);
        }
        else
        {
            // The first record written opens the file; until then there is none.
            std::filesystem::path folder;
            opened = prepareLogFolder(state, &folder);
            if (!opened)
                tellNoFolder(state);
        }
    }
    if (!opened)
        return false;

    LOG(INFO) << "Executable file: " << executablePath();
    if (settings.destination & LOG_DEST_FILE)
    {
        std::string path;
        {
            LoggingState& state = loggingState();
            std::lock_guard<std::mutex> guard(state.lock);
            path = state.current_path.string();
        }
        LOG(INFO) << "Logging file: \"" << escapeQuoted(path) << '"';
    }
    LOG(INFO) << "Logging level: " << settings.min_log_level;
    LOG(INFO) << "Debugger present: " << (isDebuggerPresent() ? "Yes" : "No");
    LOG(INFO) << "Debug build: No";
    LOG(INFO) << "Little endian: " << (std::endian::native == std::endian::little ? "Yes" : "No");
    LOG(INFO) << "Logging started";
    return true;
}

void setLoggingClockForTesting(LoggingClock clock)
{
    LoggingState& state = loggingState();
    std::lock_guard<std::mutex> guard(state.lock);
    state.clock = clock;
}

void shutdownLogging()
{
    LOG(INFO) << "Logging finished";

    LoggingState& state = loggingState();
    std::lock_guard<std::mutex> guard(state.lock);
    closeLogFile(state);
    state.current_path.clear();
}

ErrorStateSaver::ErrorStateSaver() : saved_errno_(errno), saved_last_error_(lastError())
{
    errno = 0;
    setLastError(0);
}

ErrorStateSaver::~ErrorStateSaver()
{
    errno = saved_errno_;
    setLastError(saved_last_error_);
}

LogStream& LogStream::operator<<(std::ostream& (*manipulator)(std::ostream&))
{
    manipulator(*this);
    return *this;
}

LogStream& LogStream::operator<<(std::ios_base& (*manipulator)(std::ios_base&))
{
    manipulator(*this);
    return *this;
}

LogStream& LogStream::operator<<(const wchar_t* text)
{
    if (!text)
        return *this << "nullptr";
    return *this << std::wstring_view(text);
}

LogStream& LogStream::operator<<(const char16_t* text)
{
    if (!text)
        return *this << "nullptr";
    return *this << std::u16string_view(text);
}

LogStream& LogStream::operator<<(const std::wstring& text)
{
    return *this << std::wstring_view(text);
}

LogStream& LogStream::operator<<(std::wstring_view text)
{
    static_cast<std::ostream&>(*this) << utf8FromWide(text);
    return *this;
}

LogStream& LogStream::operator<<(const std::u16string& text)
{
    return *this << std::u16string_view(text);
}

LogStream& LogStream::operator<<(std::u16string_view text)
{
    static_cast<std::ostream&>(*this) << utf8FromUtf16(text);
    return *this;
}

LogMessage::LogMessage(std::string_view file, int line, std::string_view function,
                       LoggingSeverity severity)
    : severity_(severity), file_(file), line_(line)
{
    size_t slash = file.find_last_of("/\\");
    if (slash != std::string_view::npos)
        file.remove_prefix(slash + 1);

    try
    {
        writePrefix(file, line, function);
        text_start_ = stream_.str().size();
    }
    catch (...)
    {
        // Out of memory: the record goes on without its prefix rather than
        // throwing out of the log statement.
    }
}

LogMessage::LogMessage(std::string_view file, int line, std::string_view function,
                       LoggingSeverity severity, std::string peer)
    : LogMessage(file, line, function, severity)
{
    peer_ = std::move(peer);
}

void LogMessage::writePrefix(std::string_view file, int line, std::string_view function)
{
    timespec now;
    clock_gettime(CLOCK_REALTIME, &now);
    tm local;
    localtime_r(&now.tv_sec, &local);

    char prefix[64];
    std::snprintf(prefix, sizeof(prefix), "%02d:%02d:%02d.%03d %ld %s ", local.tm_hour,
                  local.tm_min, local.tm_sec, static_cast<int>(now.tv_nsec / 1000000),
                  static_cast<long>(gettid()), severityName(severity_));
    stream_ << prefix << file << ':' << line << ' ' << functionNameFromSignature(function) << "] ";
}

LogMessage::~LogMessage()
{
    try
    {
        std::string line = stream_.str();
        escapeControls(&line, text_start_);

        if (severity_ < LOG_FATAL)
        {
            uint64_t left_out = 0;
            bool admitted;
            {
                LoggingState& state = loggingState();
                std::lock_guard<std::mutex> guard(state.lock);
                admitted = admitRecord(state, severity_, file_, line_, peer_,
                                       std::string_view(line).substr(text_start_), &left_out);
            }
            if (!admitted)
                return;
            if (left_out > 0)
            {
                // A peer's count names the peer: the lines left out were its own.
                line += " (" + std::to_string(left_out) +
                        (left_out == 1 ? " similar line" : " similar lines") +
                        (peer_.empty() ? std::string() : " of " + peer_) + " left out)";
            }
        }
        line.push_back('\n');

        const LoggingDestination destination =
            logging_internal::g_log_destination.load(std::memory_order_relaxed);
        if ((destination & LOG_DEST_DEBUGGER) || (severity_ >= LOG_ERROR && to_stderr_))
        {
            if (severity_ >= LOG_FATAL)
                writeAllBounded(STDERR_FILENO, line.data(), line.size(), kFatalStandardErrorWait);
            else
                writeDescriptor(STDERR_FILENO, line);
        }
        if (destination & LOG_DEST_FILE)
            writeToFile(line, severity_);
    }
    catch (...)
    {
        // A record that cannot be built (out of memory) is lost; the caller
        // never sees an exception from a log statement.
    }

    // abort() raises SIGABRT, which the crash-dump handler (base/crash_dump.h) turns into a dump
    // before the process ends.
    if (severity_ == LOG_FATAL)
        std::abort();
}

SystemErrorLogMessage::SystemErrorLogMessage(std::string_view file, int line,
                                             std::string_view function, LoggingSeverity severity,
                                             uint32_t error_code)
    : error_code_(error_code), log_message_(file, line, function, severity)
{}

SystemErrorLogMessage::~SystemErrorLogMessage()
{
    try
    {
        stream() << ": " << systemErrorText(error_code_);
    }
    catch (...)
    {}
}

uint32_t lastSystemErrorCode()
{
    return static_cast<uint32_t>(errno);
}

std::string systemErrorText(uint32_t error_code)
{
    char buffer[256];
    // The GNU form answers a pointer to the text, which is "Unknown error N"
    // for a code it does not know; it cannot fail.
    const char* text = strerror_r(static_cast<int>(error_code), buffer, sizeof(buffer));
    char code[32];
    std::snprintf(code, sizeof(code), " (0x%lX)", static_cast<unsigned long>(error_code));
    return collapseWhitespace(std::string_view(text ? text : "")) + code;
}

} // namespace base
