#ifndef LAUNCHER_LAUNCH_ERROR_H
#define LAUNCHER_LAUNCH_ERROR_H

#include <boost/stacktrace.hpp>

#include <stdexcept>
#include <string>

namespace launcher {

// A step of the launch that failed, with the stack where it was raised: the crash log shows
// where the launch stopped, not only why.
class LaunchError : public std::runtime_error
{
public:
    explicit LaunchError(const std::string& message)
        : std::runtime_error(message), trace_(boost::stacktrace::stacktrace())
    {}

    const boost::stacktrace::stacktrace& trace() const { return trace_; }

private:
    boost::stacktrace::stacktrace trace_;
};

} // namespace launcher

#endif // LAUNCHER_LAUNCH_ERROR_H
