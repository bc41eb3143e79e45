#ifndef BASE_TEST_LOG_CAPTURE_H
#define BASE_TEST_LOG_CAPTURE_H

#include "base/logging.h"

#include <gtest/gtest.h>

#include <string>

namespace base::test {

// Sends every record of every severity to standard error, repeats included, and captures
// standard error, for as long as the object lives: a test reads back the texts that a failure
// logged. One capture at a time per process.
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
        testing::internal::CaptureStderr();
    }

    ~LogCapture()
    {
        testing::internal::GetCapturedStderr();
        shutdownLogging();
    }

    // Everything logged since the capture began.
    const std::string& text()
    {
        text_ += testing::internal::GetCapturedStderr();
        testing::internal::CaptureStderr();
        return text_;
    }

    bool contains(const std::string& part) { return text().find(part) != std::string::npos; }

private:
    std::string text_;

    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;
};

} // namespace base::test

#endif // BASE_TEST_LOG_CAPTURE_H
