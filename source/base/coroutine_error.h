#ifndef BASE_COROUTINE_ERROR_H
#define BASE_COROUTINE_ERROR_H

#include <boost/system/error_code.hpp>

#include <exception>
#include <optional>
#include <string>

namespace base {

// How an I/O coroutine ended, as its completion handler receives it: the one reading of the
// exception that every channel's handler uses for its log line and its error report.
struct CoroutineError
{
    enum Kind
    {
        SYSTEM_ERROR,       // a boost::system::system_error: |code| holds its error code
        STANDARD_EXCEPTION, // another std::exception
        UNKNOWN_EXCEPTION   // anything else
    };

    Kind kind;
    boost::system::error_code code;
    // The error code's message, the exception's what(), or "unknown exception".
    std::string text;
};

// Nothing when the coroutine ended without an exception.
std::optional<CoroutineError> coroutineError(std::exception_ptr exception);

} // namespace base

#endif // BASE_COROUTINE_ERROR_H
