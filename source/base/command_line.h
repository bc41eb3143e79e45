#ifndef BASE_COMMAND_LINE_H
#define BASE_COMMAND_LINE_H

#include <filesystem>
#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace base {

// A parsed command line: the program, the switches and the plain arguments.
// Switches begin with "--", "-" or "/", carry a value after "=", and are
// looked up by their lower-case name without prefix; an argument that is
// exactly "--" ends the switches. The text form quotes each part so that it
// splits back into the same parts (splitCommandLine()).
class CommandLine
{
public:
    using StringVector = std::vector<std::wstring>;
    using SwitchMap = std::map<std::wstring, std::wstring, std::less<>>;

    // No program, no switches.
    CommandLine();
    explicit CommandLine(const std::filesystem::path& program);

    CommandLine(const CommandLine&) = default;
    CommandLine& operator=(const CommandLine&) = default;
    CommandLine(CommandLine&&) = default;
    CommandLine& operator=(CommandLine&&) = default;

    // Makes the process-wide instance from the process's own arguments. False
    // when it exists already. The instance lives until the process ends.
    static bool init();
    // The process-wide instance; null before init().
    static CommandLine* forCurrentProcess();
    // Deletes the process-wide instance, so that the process is as before init(): for the test
    // that made it, which must leave no instance behind for the tests after it.
    static void reset();

    // Splits |command_line| with splitCommandLine() and parses the parts. A
    // blank line leaves the object unchanged.
    void parseFromString(std::wstring_view command_line);

    // Entry 0 is the program. Entries are taken as they are, white space
    // included.
    void initFromArgv(int argc, const wchar_t* const* argv);
    void initFromArgv(const StringVector& argv);

    void setProgram(const std::filesystem::path& program);
    std::filesystem::path program() const;

    // |switch_string| with or without prefix ("--" is added when it has
    // none); the name is lower-cased, the value kept as given. A switch added
    // again replaces the earlier value.
    void appendSwitch(std::wstring_view switch_string, std::wstring_view value = {});

    // |name| is the lower-case name without prefix, looked up unchanged.
    bool hasSwitch(std::wstring_view name) const;
    // Empty when the switch is absent or has no value.
    std::wstring switchValue(std::wstring_view name) const;

    const StringVector& argv() const { return argv_; }
    const SwitchMap& switches() const { return switches_; }

    // Everything after the program, each part quoted where needed.
    std::wstring argumentsString() const;
    // The quoted program, then the arguments.
    std::wstring commandLineString() const;

    // |argument| quoted so that splitCommandLine() gives it back unchanged:
    // in double quotes when it is empty or holds white space, a backslash or
    // a double quote.
    static std::wstring quoteArgument(const std::wstring& argument);

    // Splits a command line by the Windows rules (white space separates,
    // double quotes group, backslashes escape only in front of a double
    // quote); every part, the program included, follows the same rules.
    static StringVector splitCommandLine(std::wstring_view command_line);

private:
    StringVector argv_;
    SwitchMap switches_;
    size_t begin_args_ = 1;
};

} // namespace base

#endif // BASE_COMMAND_LINE_H
