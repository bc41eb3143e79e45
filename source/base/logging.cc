#include "base/logging.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>

// Bootstrap implementation: records go to standard error. The file sink,
// rotation and settings replace this.

namespace base {

namespace logging_internal {
LoggingSeverity g_min_log_level = LOG_WARNING;
int g_log_destination = 1;
} // namespace logging_internal

LogMessage::LogMessage(std::string_view file, int line, std::string_view function,
                       LoggingSeverity severity)
    : severity_(severity),
      saved_errno_(errno)
{
    size_t slash = file.find_last_of("/\\");
    if (slash != std::string_view::npos)
        file.remove_prefix(slash + 1);
    static const char kLetters[] = "IWEF";
    stream_ << (severity >= 0 && severity <= 3 ? kLetters[severity] : '?') << ' ' << file << ':'
            << line << ' ' << function << "] ";
}

LogMessage::~LogMessage()
{
    stream_ << '\n';
    std::string line = stream_.str();
    std::fwrite(line.data(), 1, line.size(), stderr);
    std::fflush(stderr);
    if (severity_ == LOG_FATAL)
        std::abort();
    errno = saved_errno_;
}

SystemErrorLogMessage::SystemErrorLogMessage(std::string_view file, int line,
                                             std::string_view function,
                                             LoggingSeverity severity, uint32_t error_code)
    : error_code_(error_code),
      log_message_(file, line, function, severity)
{
}

SystemErrorLogMessage::~SystemErrorLogMessage()
{
    stream() << ": " << systemErrorText(error_code_);
}

uint32_t lastSystemErrorCode()
{
    return static_cast<uint32_t>(errno);
}

std::string systemErrorText(uint32_t error_code)
{
    char buffer[256];
    const char* text = strerror_r(static_cast<int>(error_code), buffer, sizeof(buffer));
    char code[32];
    std::snprintf(code, sizeof(code), " (0x%X)", error_code);
    return std::string(text) + code;
}

} // namespace base
