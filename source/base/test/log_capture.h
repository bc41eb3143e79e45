#ifndef BASE_TEST_LOG_CAPTURE_H
#define BASE_TEST_LOG_CAPTURE_H

#include "base/logging.h"

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

namespace base::test {

// Sends every record of every severity to standard error, repeats included, and captures
// standard error, for as long as the object lives: a test reads back the texts that a failure
// logged. Standard error stays on one unnamed file until the end, and text() reads what was
// added, so that nothing another thread writes meanwhile is lost. One capture at a time per
// process.
class LogCapture
{
public:
    LogCapture()
    {
        LoggingSettings settings;
        settings.destination = LOG_DEST_DEBUGGER;
        settings.min_log_level = LOG_INFO;
        settings.fold_repeats = false;
        initLogging(settings);

        std::fflush(stderr);
        file_ = std::tmpfile();
        saved_stderr_ = ::fcntl(STDERR_FILENO, F_DUPFD_CLOEXEC, 0);
        if (!file_ || saved_stderr_ < 0 || ::dup2(::fileno(file_), STDERR_FILENO) < 0)
            ADD_FAILURE() << "standard error cannot be captured: " << std::strerror(errno);
    }

    ~LogCapture()
    {
        std::fflush(stderr);
        if (saved_stderr_ >= 0)
        {
            ::dup2(saved_stderr_, STDERR_FILENO);
            ::close(saved_stderr_);
        }
        if (file_)
            std::fclose(file_);
        shutdownLogging();
    }

    // Everything logged since the capture began.
    const std::string& text()
    {
        if (!file_)
            return text_;
        std::fflush(stderr);
        char buffer[4096];
        ssize_t read = 0;
        // The writers move the file's shared offset; reading at our own offset leaves it alone.
        while ((read = ::pread(::fileno(file_), buffer, sizeof(buffer), read_offset_)) > 0)
        {
            text_.append(buffer, static_cast<size_t>(read));
            read_offset_ += read;
        }
        return text_;
    }

    bool contains(const std::string& part) { return text().find(part) != std::string::npos; }

private:
    std::FILE* file_ = nullptr;
    int saved_stderr_ = -1;
    off_t read_offset_ = 0;
    std::string text_;

    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;
};

} // namespace base::test

#endif // BASE_TEST_LOG_CAPTURE_H
