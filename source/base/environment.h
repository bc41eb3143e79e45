#ifndef BASE_ENVIRONMENT_H
#define BASE_ENVIRONMENT_H

#include <string>
#include <string_view>
#include <utility>
#include <vector>

// Read access to the process environment, in UTF-8.

namespace base {

// True when the variable exists; its value goes to |value| when that is not
// null. A name not found as written is tried once more with its case flipped
// as a whole (lower to upper when it starts with a lower-case ASCII letter,
// upper to lower when it starts with an upper-case one).
bool getEnvironmentVariable(std::string_view name, std::string* value);

// Every (name, value) pair of the environment, leaving out entries with an
// empty value and names beginning with "::". A value keeps every "=" after the
// first one.
std::vector<std::pair<std::string, std::string>> environmentVariables();

// $DISPLAY as getenv("DISPLAY") answers it (null when unset), but quick when asked again and again:
// the X display stand-ins follow the variable and look at it several times for every injected
// input event, where a scan of a few dozen variables would cost more than the event's own work.
// The answer is valid as getenv's is: until the variable next changes.
const char* displayVariable();

} // namespace base

#endif // BASE_ENVIRONMENT_H
