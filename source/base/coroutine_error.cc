/*
 * Sorts a coroutine's exception into a kind, code and text by rethrowing it.
 */
#include "base/coroutine_error.h"

#include <boost/system/system_error.hpp>

namespace base {

std::optional<CoroutineError> coroutineError(std::exception_ptr exception)
{
    // std::rethrow_exception() must not be given null.
    if (!exception)
        return std::nullopt;

    try
    {
        std::rethrow_exception(exception);
    }
    catch (const boost::system::system_error& error)
    {
        // Caught ahead of std::exception, its base class, which would otherwise take it and lose
        // the code.
        return CoroutineError{CoroutineError::SYSTEM_ERROR, error.code(), error.code().message()};
    }
    catch (const std::exception& error)
    {
        return CoroutineError{CoroutineError::STANDARD_EXCEPTION, {}, error.what()};
    }
    catch (...)
    {
        return CoroutineError{CoroutineError::UNKNOWN_EXCEPTION, {}, "unknown exception"};
    }
}

} // namespace base
