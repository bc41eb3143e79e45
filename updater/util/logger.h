#ifndef UPDATER_UTIL_LOGGER_H
#define UPDATER_UTIL_LOGGER_H

#include "native/path.h"

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace updater::util {

// The updater's log: one process-wide file of time-stamped lines in UTF-16LE, in a folder of its
// own. A file that reaches 10 MiB is followed by a new one, and the folder keeps the newest 15
// log files. Any thread may call any operation; lines of different threads never mix.
class Logger
{
public:
    using Clock = std::function<std::chrono::system_clock::time_point()>;

    // Makes |path|, or a new file in the default folder when none is given, the current log
    // file; when the file does not exist yet it is created with its folders and the first line
    // is "Init logger...".
    static void createLogFile(const std::optional<std::string>& path = std::nullopt);

    // Makes |path| the current log file; nothing is created until the first line.
    static void setLogPath(const std::string& path);

    // Appends "<local time>: <message>" and a line feed to the current log file (nothing when
    // there is none), then starts a new file when this one has grown to 10 MiB, and prunes the
    // folder. A file that cannot be opened costs the line and one notice on standard output.
    static void log(std::string_view message);

    // The current log file (an empty path before any is set).
    static native::Path logFile();

    // "<ProgramData>/Kestrava LLC/Services/Velmora Updater/logs".
    static std::string defaultLogFolder();

    // Tests set the clock that stamps lines and names files; null restores the system's.
    static void setClockForTesting(Clock clock);
};

} // namespace updater::util

#endif // UPDATER_UTIL_LOGGER_H
