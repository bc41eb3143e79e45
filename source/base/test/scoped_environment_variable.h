#ifndef BASE_TEST_SCOPED_ENVIRONMENT_VARIABLE_H
#define BASE_TEST_SCOPED_ENVIRONMENT_VARIABLE_H

#include <cstdlib>
#include <optional>
#include <string>

namespace base::test {

// Sets an environment variable for the lifetime of the object and then puts back the value it
// had (or removes it). Not for use while other threads read the environment.
class ScopedEnvironmentVariable
{
public:
    ScopedEnvironmentVariable(std::string name, const std::string& value) : name_(std::move(name))
    {
        if (const char* previous = std::getenv(name_.c_str()))
            previous_ = previous;
        ::setenv(name_.c_str(), value.c_str(), 1);
    }

    ~ScopedEnvironmentVariable()
    {
        if (previous_)
            ::setenv(name_.c_str(), previous_->c_str(), 1);
        else
            ::unsetenv(name_.c_str());
    }

private:
    std::string name_;
    std::optional<std::string> previous_;

    ScopedEnvironmentVariable(const ScopedEnvironmentVariable&) = delete;
    ScopedEnvironmentVariable& operator=(const ScopedEnvironmentVariable&) = delete;
};

} // namespace base::test

#endif // BASE_TEST_SCOPED_ENVIRONMENT_VARIABLE_H
