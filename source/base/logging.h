#ifndef BASE_LOGGING_H
#define BASE_LOGGING_H

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <ostream>
#include <sstream>
#include <string>
#include <string_view>

// The process's text log: one line per record with the local time, thread id,
// severity, source position and the name of the logging function, written to
// a file in the log folder (log_folder.h; a new file at the size limit, old
// files aged out) and, for errors, to standard error. Also the checks: a
// failed CHECK writes a FATAL record and ends the process.
//
// Any thread may log. Logging never throws out of a log statement and leaves
// errno and the thread's last error as it found them.

namespace base {

using LoggingSeverity = int;
constexpr LoggingSeverity LOG_INFO = 0;
constexpr LoggingSeverity LOG_WARNING = 1;
constexpr LoggingSeverity LOG_ERROR = 2;
constexpr LoggingSeverity LOG_FATAL = 3;

// Bits of LoggingSettings::destination.
using LoggingDestination = int;
constexpr LoggingDestination LOG_DEST_NONE = 0;
constexpr LoggingDestination LOG_DEST_FILE = 1 << 0;
// Every record also to standard error (there is no separate debugger channel).
constexpr LoggingDestination LOG_DEST_DEBUGGER = 1 << 1;

// The age limit alone let a flood of lines fill the disk for 14 days; 64 MiB
// holds 32 full files, weeks of every program's lines at the default level.
constexpr uint64_t kDefaultMaxLogFolderSize = 64 * 1024 * 1024;

struct LoggingSettings
{
    // Reads the minimum level from the environment variable
    // "VELMORA_PYX_LOGS": a whole decimal integer, clamped to 0..3; any other
    // text leaves LOG_WARNING. "ORVINTA_LOG_EVERY_LINE=1" turns the repeat
    // limit off (fold_repeats false).
    LoggingSettings();

    LoggingDestination destination = LOG_DEST_FILE;
    LoggingSeverity min_log_level = LOG_WARNING;
    // Empty: the default folder (defaultLogFolder(), log_folder.h).
    std::filesystem::path log_dir;
    // A new file is started once the current one has reached this size.
    uint64_t max_log_file_size = 2 * 1024 * 1024;
    // Our log and dump files older than this are deleted when a file opens.
    uint64_t max_log_age_days = 14;
    // When a file opens, our oldest log files are deleted until those of the
    // folder (every program's) take no more than this; dumps are not counted.
    uint64_t max_log_folder_size = kDefaultMaxLogFolderSize;
    // The repeat limit of initLogging(); false writes every record, for a
    // reader who asks for each line whatever it costs.
    bool fold_repeats = true;
};

// Installs |settings| and makes the log folder; the first log file is created
// with the first record written to it, so a process that logs nothing leaves
// no file. Called once at the start of each process entry function, before
// other threads exist. False when the folder (or, when the opening records are
// written, the file) cannot be made; logging then goes on without a file and
// each later record tries to open one again.
//
// The repeat limit, per source line and per ten seconds (kRepeatInterval): a
// record whose text repeats the last one written from there is left out, and
// a WARNING or ERROR is also left out once ten (kMaxLinesPerPlace) have been
// written from there, whatever their text (an id in each line does not make a
// flood of them new). The next record written from that line ends with
// "(N similar lines left out)". FATAL records are always written; the limit
// holds at every level unless LoggingSettings::fold_repeats is false.
//
// The statement's text is written with control characters escaped ("\n",
// "\r", "\t", "\xHH", "\u0085"), so text from outside never starts a line of
// its own.
bool initLogging(const LoggingSettings& settings = LoggingSettings());

// Replaces the clock of the repeat limit; null puts the steady clock back.
// For tests; not thread-safe with concurrent logging.
using LoggingClock = std::chrono::steady_clock::time_point (*)();
void setLoggingClockForTesting(LoggingClock clock);

// Writes "Logging finished" and closes the file. A later record opens a new
// file.
void shutdownLogging();

namespace logging_internal {
// Written by initLogging(); read at every log site on any thread, which may still be running when
// a program or a test sets its logging up again (relaxed: a record's level is checked, not
// ordered with anything).
extern std::atomic<LoggingSeverity> g_min_log_level;
extern std::atomic<LoggingDestination> g_log_destination;
} // namespace logging_internal

// True when a record of |severity| would be written anywhere. Inlined at every
// log site so that a suppressed record costs one comparison.
inline bool shouldLog(LoggingSeverity severity)
{
    return severity >= logging_internal::g_min_log_level.load(std::memory_order_relaxed) &&
           (logging_internal::g_log_destination.load(std::memory_order_relaxed) != LOG_DEST_NONE ||
            severity >= LOG_ERROR);
}

// Saves errno and the thread's last error and clears both; puts them back when
// destroyed.
class ErrorStateSaver
{
public:
    ErrorStateSaver();
    ~ErrorStateSaver();

private:
    int saved_errno_;
    uint32_t saved_last_error_;

    ErrorStateSaver(const ErrorStateSaver&) = delete;
    ErrorStateSaver& operator=(const ErrorStateSaver&) = delete;
};

// The stream of one record. Wide text (std::wstring, const wchar_t*,
// const char16_t*) is written as UTF-8; a null wide pointer as "nullptr".
class LogStream : public std::ostringstream
{
public:
    template <typename T>
    LogStream& operator<<(const T& value)
    {
        static_cast<std::ostream&>(*this) << value;
        return *this;
    }

    LogStream& operator<<(std::ostream& (*manipulator)(std::ostream&));
    LogStream& operator<<(std::ios_base& (*manipulator)(std::ios_base&));

    LogStream& operator<<(const wchar_t* text);
    LogStream& operator<<(wchar_t* text) { return *this << static_cast<const wchar_t*>(text); }
    LogStream& operator<<(const char16_t* text);
    LogStream& operator<<(char16_t* text) { return *this << static_cast<const char16_t*>(text); }
    LogStream& operator<<(const std::wstring& text);
    LogStream& operator<<(std::wstring_view text);
    LogStream& operator<<(const std::u16string& text);
    LogStream& operator<<(std::u16string_view text);
};

// One record being built; the destructor writes it. A FATAL record ends the
// process after it has been written and flushed, through the crash-dump
// handler when one is installed. It waits a bounded time (seconds) for each of
// its destinations, the log's lock and standard error, so that another thread
// that holds the lock, or a reader that has stopped reading standard error,
// never keeps the process from ending. A forked child starts with a free lock.
class LogMessage
{
public:
    LogMessage(std::string_view file, int line, std::string_view function,
               LoggingSeverity severity);
    // A record about |peer|'s doing: the repeat limit counts its lines apart from other peers'
    // from the same source line, so one peer's flood does not hide another's records, and the
    // count of its lines left out says whose they were ("(N similar lines of <peer> left out)").
    // |peer| must name a peer the program has let in (a connection, a user), never a name the
    // peer chose, or each new name would bring a budget of its own.
    LogMessage(std::string_view file, int line, std::string_view function, LoggingSeverity severity,
               std::string peer);
    ~LogMessage();

    LogStream& stream() { return stream_; }

    // An ERROR record goes to the file only, not also to standard error: for a failure that the
    // program reports there in its own words, which would otherwise show twice.
    void leaveStandardErrorAlone() { to_stderr_ = false; }

private:
    void writePrefix(std::string_view file, int line, std::string_view function);

    LoggingSeverity severity_;
    // The place of the statement and the peer, the key of the repeat limit.
    std::string_view file_;
    int line_;
    std::string peer_;
    // Where the statement's own text starts in the stream, after the prefix.
    size_t text_start_ = 0;
    bool to_stderr_ = true;
    LogStream stream_;
    ErrorStateSaver error_state_;

    LogMessage(const LogMessage&) = delete;
    LogMessage& operator=(const LogMessage&) = delete;
};

// A record that ends with ": " and the text of a system error code taken by
// the log site before the record is built.
class SystemErrorLogMessage
{
public:
    SystemErrorLogMessage(std::string_view file, int line, std::string_view function,
                          LoggingSeverity severity, uint32_t error_code);
    ~SystemErrorLogMessage();

    LogStream& stream() { return log_message_.stream(); }

private:
    uint32_t error_code_;
    LogMessage log_message_;
};

// The error code of the call that failed last on this thread: errno. A
// failure of the platform layer sets errno and the thread's last error to the
// same value (base/system_error.h), so both name one error.
uint32_t lastSystemErrorCode();

// The system's text for |error_code|, white space collapsed, followed by
// " (0x<CODE>)".
std::string systemErrorText(uint32_t error_code);

// "<expression> (<a> vs. <b>)".
template <typename T1, typename T2>
std::string* formatCheckOpFailure(const T1& a, const T2& b, const char* expression)
{
    LogStream ss;
    ss << expression << " (" << a << " vs. " << b << ")";
    return new std::string(ss.str());
}

namespace logging_internal {

// Null when the comparison holds, else the text of the failure.
#define BASE_DEFINE_CHECK_OP_IMPL(name, op)                                          \
    template <typename T1, typename T2>                                              \
    std::string* check##name##Impl(const T1& a, const T2& b, const char* expression) \
    {                                                                                \
        if (a op b) [[likely]]                                                       \
            return nullptr;                                                          \
        return ::base::formatCheckOpFailure(a, b, expression);                       \
    }
BASE_DEFINE_CHECK_OP_IMPL(EQ, ==)
BASE_DEFINE_CHECK_OP_IMPL(NE, !=)
BASE_DEFINE_CHECK_OP_IMPL(LE, <=)
BASE_DEFINE_CHECK_OP_IMPL(LT, <)
BASE_DEFINE_CHECK_OP_IMPL(GE, >=)
BASE_DEFINE_CHECK_OP_IMPL(GT, >)
#undef BASE_DEFINE_CHECK_OP_IMPL

} // namespace logging_internal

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

// LOG with the repeat limit kept apart for |peer| (see LogMessage).
#define LOG_FOR_PEER(severity, peer)                                             \
    BASE_LAZY_STREAM(::base::LogMessage(__FILE__, __LINE__, __PRETTY_FUNCTION__, \
                                        ::base::LOG_##severity, (peer))          \
                         .stream(),                                              \
                     LOG_IS_ON(severity))

#define LOG(severity)                                                                       \
    BASE_LAZY_STREAM(                                                                       \
        ::base::LogMessage(__FILE__, __LINE__, __PRETTY_FUNCTION__, ::base::LOG_##severity) \
            .stream(),                                                                      \
        LOG_IS_ON(severity))

#define PLOG(severity)                                                                       \
    BASE_LAZY_STREAM(                                                                        \
        ::base::SystemErrorLogMessage(__FILE__, __LINE__, __PRETTY_FUNCTION__,               \
                                      ::base::LOG_##severity, ::base::lastSystemErrorCode()) \
            .stream(),                                                                       \
        LOG_IS_ON(severity))

// Written whatever the minimum level.
#define CHECK(condition)                                                                        \
    BASE_LAZY_STREAM(                                                                           \
        ::base::LogMessage(__FILE__, __LINE__, __PRETTY_FUNCTION__, ::base::LOG_FATAL).stream() \
            << "Check failed: " #condition ". ",                                                \
        !(condition))

// The comparison checks evaluate each operand once and build their text only
// when the comparison fails. Written as if-else so that a following "else" of
// the caller still pairs with the caller's "if".
#define BASE_CHECK_OP(name, op, val1, val2)                                                        \
    if (std::unique_ptr<std::string> base_check_failure_(                                          \
            ::base::logging_internal::check##name##Impl((val1), (val2), #val1 " " #op " " #val2)); \
        !base_check_failure_)                                                                      \
    {}                                                                                             \
    else                                                                                           \
        ::base::LogMessage(__FILE__, __LINE__, __PRETTY_FUNCTION__, ::base::LOG_FATAL).stream()    \
            << "Check failed: " << *base_check_failure_ << ". "

#define CHECK_EQ(val1, val2) BASE_CHECK_OP(EQ, ==, val1, val2)
#define CHECK_NE(val1, val2) BASE_CHECK_OP(NE, !=, val1, val2)
#define CHECK_LE(val1, val2) BASE_CHECK_OP(LE, <=, val1, val2)
#define CHECK_LT(val1, val2) BASE_CHECK_OP(LT, <, val1, val2)
#define CHECK_GE(val1, val2) BASE_CHECK_OP(GE, >=, val1, val2)
#define CHECK_GT(val1, val2) BASE_CHECK_OP(GT, >, val1, val2)

#if defined(NDEBUG)
#define DCHECK(condition)        \
    while (false && (condition)) \
    CHECK(condition)
#define DCHECK_EQ(val1, val2) \
    while (false)             \
    CHECK_EQ(val1, val2)
#define DCHECK_NE(val1, val2) \
    while (false)             \
    CHECK_NE(val1, val2)
#define DCHECK_LE(val1, val2) \
    while (false)             \
    CHECK_LE(val1, val2)
#define DCHECK_LT(val1, val2) \
    while (false)             \
    CHECK_LT(val1, val2)
#define DCHECK_GE(val1, val2) \
    while (false)             \
    CHECK_GE(val1, val2)
#define DCHECK_GT(val1, val2) \
    while (false)             \
    CHECK_GT(val1, val2)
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
