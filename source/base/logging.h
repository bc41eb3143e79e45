#ifndef BASE_LOGGING_H
#define BASE_LOGGING_H

#include <cstdint>
#include <memory>
#include <ostream>
#include <sstream>
#include <string>
#include <string_view>

namespace base {

using LoggingSeverity = int;
constexpr LoggingSeverity LOG_INFO = 0;
constexpr LoggingSeverity LOG_WARNING = 1;
constexpr LoggingSeverity LOG_ERROR = 2;
constexpr LoggingSeverity LOG_FATAL = 3;

namespace logging_internal {
// Written only by initLogging(), before other threads run.
extern LoggingSeverity g_min_log_level;
extern int g_log_destination;
} // namespace logging_internal

// True when a record of |severity| would be written anywhere. Inlined at every
// log site so that a suppressed record costs one comparison.
inline bool shouldLog(LoggingSeverity severity)
{
    return severity >= logging_internal::g_min_log_level &&
           (logging_internal::g_log_destination != 0 || severity >= LOG_ERROR);
}

// One record being built; the destructor writes it.
class LogMessage
{
public:
    LogMessage(std::string_view file, int line, std::string_view function,
               LoggingSeverity severity);
    ~LogMessage();

    std::ostream& stream() { return stream_; }

private:
    LoggingSeverity severity_;
    std::ostringstream stream_;
    int saved_errno_;

    LogMessage(const LogMessage&) = delete;
    LogMessage& operator=(const LogMessage&) = delete;
};

// A record that ends with ": " and the text of a system error code.
class SystemErrorLogMessage
{
public:
    SystemErrorLogMessage(std::string_view file, int line, std::string_view function,
                          LoggingSeverity severity, uint32_t error_code);
    ~SystemErrorLogMessage();

    std::ostream& stream() { return log_message_.stream(); }

private:
    uint32_t error_code_;
    LogMessage log_message_;
};

// The last system error of the calling thread (errno on this platform).
uint32_t lastSystemErrorCode();

// "<text> (0x<CODE>)" for a system error code.
std::string systemErrorText(uint32_t error_code);

// "<expression> (<a> vs. <b>)".
template <typename T1, typename T2>
std::string* formatCheckOpFailure(const T1& a, const T2& b, const char* expression)
{
    std::ostringstream ss;
    ss << expression << " (" << a << " vs. " << b << ")";
    return new std::string(ss.str());
}

// Lets the log macros evaluate to void on both branches of the ternary.
class LogMessageVoidify
{
public:
    void operator&(std::ostream&) {}
};

} // namespace base

#define BASE_LAZY_STREAM(stream, condition) \
    !(condition) ? (void)0 : ::base::LogMessageVoidify() & (stream)

#define LOG_IS_ON(severity) (::base::shouldLog(::base::LOG_##severity))

#define LOG(severity)                                                                \
    BASE_LAZY_STREAM(::base::LogMessage(__FILE__, __LINE__, __PRETTY_FUNCTION__,   \
                                        ::base::LOG_##severity).stream(),          \
                     LOG_IS_ON(severity))

#define PLOG(severity)                                                                       \
    BASE_LAZY_STREAM(::base::SystemErrorLogMessage(__FILE__, __LINE__, __PRETTY_FUNCTION__, \
                                                   ::base::LOG_##severity,                  \
                                                   ::base::lastSystemErrorCode()).stream(), \
                     LOG_IS_ON(severity))

#define CHECK(condition)                                                                   \
    BASE_LAZY_STREAM(::base::LogMessage(__FILE__, __LINE__, __PRETTY_FUNCTION__,          \
                                        ::base::LOG_FATAL).stream()                       \
                         << "Check failed: " #condition ". ",                             \
                     !(condition))

#define BASE_CHECK_OP(op, val1, val2)                                                      \
    if (!((val1) op (val2)))                                                               \
        ::base::LogMessage(__FILE__, __LINE__, __PRETTY_FUNCTION__, ::base::LOG_FATAL)     \
                .stream()                                                                  \
            << "Check failed: "                                                            \
            << *std::unique_ptr<std::string>(                                              \
                   ::base::formatCheckOpFailure((val1), (val2), #val1 " " #op " " #val2))  \
            << ". ";                                                                       \
    else (void)0

#define CHECK_EQ(val1, val2) BASE_CHECK_OP(==, val1, val2)
#define CHECK_NE(val1, val2) BASE_CHECK_OP(!=, val1, val2)
#define CHECK_LE(val1, val2) BASE_CHECK_OP(<=, val1, val2)
#define CHECK_LT(val1, val2) BASE_CHECK_OP(<, val1, val2)
#define CHECK_GE(val1, val2) BASE_CHECK_OP(>=, val1, val2)
#define CHECK_GT(val1, val2) BASE_CHECK_OP(>, val1, val2)

#if defined(NDEBUG)
#define DCHECK(condition) while (false && (condition)) CHECK(condition)
#define DCHECK_EQ(val1, val2) while (false) CHECK_EQ(val1, val2)
#define DCHECK_NE(val1, val2) while (false) CHECK_NE(val1, val2)
#define DCHECK_LE(val1, val2) while (false) CHECK_LE(val1, val2)
#define DCHECK_LT(val1, val2) while (false) CHECK_LT(val1, val2)
#define DCHECK_GE(val1, val2) while (false) CHECK_GE(val1, val2)
#define DCHECK_GT(val1, val2) while (false) CHECK_GT(val1, val2)
#else
#define DCHECK(condition) CHECK(condition)
#define DCHECK_EQ(val1, val2) CHECK_EQ(val1, val2)
#define DCHECK_NE(val1, val2) CHECK_NE(val1, val2)
#define DCHECK_LE(val1, val2) CHECK_LE(val1, val2)
#define DCHECK_LT(val1, val2) CHECK_LT(val1, val2)
#define DCHECK_GE(val1, val2) CHECK_GE(val1, val2)
#define DCHECK_GT(val1, val2) CHECK_GT(val1, val2)
#endif

#define NOTREACHED() CHECK(false)

#endif // BASE_LOGGING_H
