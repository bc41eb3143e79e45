#ifndef LAUNCHER_CRASH_LOGGER_H
#define LAUNCHER_CRASH_LOGGER_H

#include <ctime>
#include <string>
#include <string_view>

namespace launcher {

// The launcher's log of one run: every line goes to standard output at once and is kept in
// memory, so that a failed launch can leave the whole story in a crash-log file.
class CrashLogger
{
public:
    CrashLogger() = default;

    // Writes |text| and a line break to standard output and keeps it; a null text is "null".
    void log(std::string_view text);
    void log(const char* text);

    // Everything logged so far, each line ended by a line feed.
    const std::string& text() const { return buffer_; }

    // Set once the error of a run has been reported, so that it is reported once.
    bool crashLogWritten() const { return crash_log_written_; }
    void setCrashLogWritten() { crash_log_written_ = true; }

    // Writes the log into a new file of the crash-log folder, "Orvinta/launcher_crash" under the
    // temporary folder, and says on standard error where it went or that it could not be written.
    // Never throws.
    void writeCrashLog() const;

    // "launcher_YYYY-MM-DD HH-MM-SS.log" for |local_time|, "launcher_unknown.log" without one.
    static std::string crashLogFileName(const std::tm* local_time);

private:
    std::string buffer_;
    bool crash_log_written_ = false;

    CrashLogger(const CrashLogger&) = delete;
    CrashLogger& operator=(const CrashLogger&) = delete;
};

} // namespace launcher

#endif // LAUNCHER_CRASH_LOGGER_H
