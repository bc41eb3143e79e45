#ifndef BASE_TEST_SCOPED_COMMAND_LINE_H
#define BASE_TEST_SCOPED_COMMAND_LINE_H

#include "base/command_line.h"

namespace base::test {

// The process's command line for the lifetime of the object: made from the process's own
// arguments when there was none, and then put back as it was, or removed again when the object
// made it. Code that asks whether there is a command line at all (a service in process mode)
// sees after the object what it saw before.
class ScopedCommandLine
{
public:
    ScopedCommandLine() : made_(CommandLine::init()), saved_(*CommandLine::forCurrentProcess()) {}

    ~ScopedCommandLine()
    {
        if (made_)
            CommandLine::reset();
        else
            *CommandLine::forCurrentProcess() = saved_;
    }

    CommandLine& get() { return *CommandLine::forCurrentProcess(); }

private:
    const bool made_;
    const CommandLine saved_;

    ScopedCommandLine(const ScopedCommandLine&) = delete;
    ScopedCommandLine& operator=(const ScopedCommandLine&) = delete;
};

} // namespace base::test

#endif // BASE_TEST_SCOPED_COMMAND_LINE_H
