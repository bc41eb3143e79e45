#ifndef BASE_TEST_RUN_PROGRAM_H
#define BASE_TEST_RUN_PROGRAM_H

#include <chrono>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace base::test {

struct ProgramResult
{
    // The wait status (for WIFEXITED, WIFSIGNALED and the rest); nullopt when the program did not
    // end in time, after which it was killed.
    std::optional<int> status;
    // Standard output and standard error together.
    std::string output;
};

// Runs |argv| (no shell) with the current environment plus |environment| (name, value) and waits
// up to |timeout| for its end.
ProgramResult runProgram(const std::vector<std::string>& argv,
                         const std::vector<std::pair<std::string, std::string>>& environment = {},
                         std::chrono::milliseconds timeout = std::chrono::seconds(60));

} // namespace base::test

#endif // BASE_TEST_RUN_PROGRAM_H
