/*
 * Echoes each line of a launch to standard output while collecting the same text in buffer_, and
 * on request writes that collected text to a file. The write runs in one pass: settle the folder,
 * build a name from the local time, open a file under that name or a numbered variant, write,
 * close, and report the outcome on standard error. Exceptions raised on the way are caught there
 * and turned into a message.
 */
#include "launcher/crash_logger.h"

#include "base/files/descriptor_io.h"
#include "base/log_folder.h"
#include "native/known_folders.h"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>

namespace launcher {

namespace {

constexpr char kCrashFolderParent[] = "Orvinta";
constexpr char kCrashFolderName[] = "launcher_crash";
constexpr char kFilePrefix[] = "launcher_";
constexpr char kFileExtension[] = ".log";
// Two failed runs within one second would pick the same name; the later one adds a counter.
constexpr int kMaxNameAttempts = 100;

// The crash-log folder below the log folder (docs/platform.md: our own folder, mode 0700, never
// another user's or a link). False when there is no such folder; |folder| is then where it would
// have been.
bool crashLogFolder(std::filesystem::path* folder)
{
    std::filesystem::path parent;
    if (!base::defaultLogFolder(&parent))
    {
        *folder = std::filesystem::path(native::temporaryFolder()) / kCrashFolderParent /
                  kCrashFolderName;
        return false;
    }
    *folder = parent / kCrashFolderName;
    // The path is filled in before the check, so a refused folder still appears in the failure
    // message.
    return base::ensurePrivateFolder(*folder);
}

// Flushing after each line moves it out of stdio's buffer, so it is not lost if the process dies
// right afterwards.
void writeLine(FILE* stream, std::string_view text)
{
    std::fwrite(text.data(), 1, text.size(), stream);
    std::fputc('\n', stream);
    std::fflush(stream);
}

} // namespace

void CrashLogger::log(std::string_view text)
{
    writeLine(stdout, text);
    buffer_.append(text);
    buffer_.push_back('\n');
}

void CrashLogger::log(const char* text)
{
    log(std::string_view(text ? text : "null"));
}

// static
std::string CrashLogger::crashLogFileName(const std::tm* local_time)
{
    if (!local_time)
        return std::string(kFilePrefix) + "unknown" + kFileExtension;
    char stamp[64];
    // tm_year counts from 1900 and tm_mon from 0: a tm_year of 124 prints as 2024 and a tm_mon of
    // 0 as 01.
    std::snprintf(stamp, sizeof(stamp), "%04d-%02d-%02d %02d-%02d-%02d", local_time->tm_year + 1900,
                  local_time->tm_mon + 1, local_time->tm_mday, local_time->tm_hour,
                  local_time->tm_min, local_time->tm_sec);
    return std::string(kFilePrefix) + stamp + kFileExtension;
}

void CrashLogger::writeCrashLog() const
{
    try
    {
        std::filesystem::path folder;
        const bool have_folder = crashLogFolder(&folder);

        const std::time_t now = std::time(nullptr);
        std::tm local;
        const bool have_time = now != static_cast<std::time_t>(-1) && localtime_r(&now, &local);
        const std::string name = crashLogFileName(have_time ? &local : nullptr);
        // The name without its extension, so that a counter can go in between:
        // "launcher_unknown.log" becomes "launcher_unknown_1.log" on the first retry.
        const std::string stem = name.substr(0, name.size() - std::strlen(kFileExtension));

        std::string path = (folder / name).string();
        int fd = have_folder ? base::openPrivateFile(path) : -1;
        // Only a name that is already taken leads to another try; any other error ends the loop.
        // The counter runs from 1 to 99, which makes 100 names with the plain one. errno is read
        // right after the open, so no other call may come between them.
        for (int attempt = 1;
             fd < 0 && have_folder && errno == EEXIST && attempt < kMaxNameAttempts; ++attempt)
        {
            path = (folder / (stem + "_" + std::to_string(attempt) + kFileExtension)).string();
            fd = base::openPrivateFile(path);
        }
        if (fd < 0)
        {
            std::fprintf(stderr, "Failed to open crash log file: %s\n", path.c_str());
            std::fflush(stderr);
            return;
        }

        const bool written = base::writeDescriptor(fd, buffer_);
        // The descriptor is closed even after a failed write, and the result counts because close
        // can report a write error that came late.
        const bool closed = ::close(fd) == 0;
        if (!written || !closed)
        {
            writeLine(stderr, "Failed to write crash log (exception)");
            return;
        }
        std::fprintf(stderr, "Crash log written to: %s\n", path.c_str());
        std::fflush(stderr);
    }
    catch (...)
    {
        writeLine(stderr, "Failed to write crash log (exception)");
    }
}

} // namespace launcher
