/*
 * Keeps a command line in two forms, an ordered argument vector and a map from switch names to
 * values, and converts it from and to text. Parsing from a string or from C arguments ends in the
 * vector overload of initFromArgv, which rebuilds both forms, the switches through appendSwitch.
 * The vector holds the program at index 0, then the switches up to begin_args_, then the other
 * arguments. The text written by quoteArgument is what splitCommandLine takes apart again. A
 * single process-wide instance lives from init() to reset().
 */
#include "base/command_line.h"

#include <fstream>
#include <iterator>

#include "base/logging.h"
#include "base/strings/string_util.h"
#include "base/strings/unicode.h"

namespace base {

namespace {

// Tried in this order, so "--" wins over "-".
constexpr std::wstring_view kSwitchPrefixes[] = {L"--", L"-", L"/"};
constexpr wchar_t kSwitchValueSeparator = L'=';
constexpr std::wstring_view kSwitchTerminator = L"--";

// Null before init() and after reset().
CommandLine* g_current_process_command_line = nullptr;

size_t switchPrefixLength(std::wstring_view text)
{
    for (std::wstring_view prefix : kSwitchPrefixes)
    {
        if (text.starts_with(prefix))
            return prefix.size();
    }
    return 0;
}

// A switch is a prefix followed by at least one character; the switch string
// keeps the prefix and ends before the first "=".
bool isSwitch(std::wstring_view text, std::wstring* switch_string, std::wstring* value)
{
    // "--Name=a=b" gives "--Name" and "a=b". A lone "-" or "--" has nothing after its prefix and
    // is not a switch; the outputs are then left as they were.
    const size_t prefix_length = switchPrefixLength(text);
    if (prefix_length == 0 || text.size() <= prefix_length)
        return false;

    const size_t separator = text.find(kSwitchValueSeparator);
    if (separator == std::wstring_view::npos)
    {
        switch_string->assign(text);
        value->clear();
    }
    else
    {
        switch_string->assign(text.substr(0, separator));
        value->assign(text.substr(separator + 1));
    }
    return true;
}

// Separators between the parts of a command line.
bool isSplitSpace(wchar_t c)
{
    return c == L' ' || c == L'\t';
}

bool needsQuoting(const std::wstring& argument)
{
    // Without quotes an empty argument would vanish between two separators.
    if (argument.empty())
        return true;
    for (wchar_t c : argument)
    {
        if (c == L'\\' || c == L'"' || isUnicodeWhitespace(c))
            return true;
    }
    return false;
}

} // namespace

// Index 0 exists from the start, because program() and setProgram() access it without a check.
CommandLine::CommandLine() : argv_(1) {}

CommandLine::CommandLine(const std::filesystem::path& program) : CommandLine()
{
    setProgram(program);
}

// static
bool CommandLine::init()
{
    // A second call keeps the existing instance and returns false.
    if (g_current_process_command_line)
        return false;

    g_current_process_command_line = new CommandLine();

    // The kernel keeps the process's arguments as zero-terminated strings.
    std::ifstream file("/proc/self/cmdline", std::ios::binary);
    std::string data((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    // The instance already exists at this point, so a failed read still returns true and leaves an
    // empty program and no arguments.
    if (!file.good() && !file.eof())
    {
        PLOG(ERROR) << "Unable to read the process's command line";
        return true;
    }

    StringVector argv;
    size_t begin = 0;
    while (begin < data.size())
    {
        size_t end = data.find('\0', begin);
        // The data "a\0b\0" gives two parts: after "b" begin is 4, the size, and the loop ends
        // without an empty third part. Two zeros in a row do give an empty argument.
        if (end == std::string::npos)
            end = data.size();
        argv.push_back(wideFromLocal8Bit(std::string_view(data).substr(begin, end - begin)));
        begin = end + 1;
    }
    if (!argv.empty())
        g_current_process_command_line->initFromArgv(argv);
    return true;
}

// static
CommandLine* CommandLine::forCurrentProcess()
{
    return g_current_process_command_line;
}

// static
void CommandLine::reset()
{
    // Pointers obtained from forCurrentProcess() are invalid from here on; init() may be called
    // again.
    delete g_current_process_command_line;
    g_current_process_command_line = nullptr;
}

void CommandLine::parseFromString(std::wstring_view command_line)
{
    std::wstring trimmed;
    trimWhitespace(command_line, &trimmed);
    // Blank text leaves the object as it was, while any other text replaces its whole content.
    if (trimmed.empty())
        return;
    initFromArgv(splitCommandLine(trimmed));
}

void CommandLine::initFromArgv(int argc, const wchar_t* const* argv)
{
    StringVector vector;
    for (int i = 0; i < argc; ++i)
        vector.emplace_back(argv[i] ? argv[i] : L"");
    initFromArgv(vector);
}

void CommandLine::initFromArgv(const StringVector& argv)
{
    argv_ = StringVector(1);
    switches_.clear();
    begin_args_ = 1;

    setProgram(argv.empty() ? std::filesystem::path() : std::filesystem::path(argv[0]));

    bool parse_switches = true;
    std::wstring switch_string;
    std::wstring switch_value;
    for (size_t i = 1; i < argv.size(); ++i)
    {
        const std::wstring& arg = argv[i];
        // The terminator itself is stored among the arguments, so argumentsString() can write it
        // out. From "p a --x=1 -- --y" the vector becomes p, --x=1, a, --, --y, and only x is a
        // switch.
        if (arg == kSwitchTerminator)
            parse_switches = false;

        if (parse_switches && isSwitch(arg, &switch_string, &switch_value))
            appendSwitch(switch_string, switch_value);
        else
            argv_.push_back(arg);
    }
}

void CommandLine::setProgram(const std::filesystem::path& program)
{
    argv_[0] = program.wstring();
}

std::filesystem::path CommandLine::program() const
{
    return std::filesystem::path(argv_[0]);
}

void CommandLine::appendSwitch(std::wstring_view switch_string, std::wstring_view value)
{
    // Only the name is lowered; the value keeps its case.
    const std::wstring lower = toLowerInvariant(switch_string);
    const size_t prefix_length = switchPrefixLength(lower);

    // For a repeated switch the map keeps the last value, while the vector keeps each occurrence.
    switches_.insert_or_assign(lower.substr(prefix_length), std::wstring(value));

    // A bare name gets "--" in the vector, and a given prefix is kept: "Width" with the value 80
    // is stored as "--width=80".
    std::wstring text = prefix_length == 0 ? std::wstring(kSwitchPrefixes[0]) + lower : lower;
    if (!value.empty())
    {
        text += kSwitchValueSeparator;
        text += value;
    }
    // Inserting at begin_args_ keeps the switches in the order they were added and in front of the
    // other arguments. After a "--" they would be read back as arguments.
    argv_.insert(argv_.begin() + static_cast<ptrdiff_t>(begin_args_), std::move(text));
    ++begin_args_;
}

bool CommandLine::hasSwitch(std::wstring_view name) const
{
    // The match is exact and the names are stored in lower case, so |name| must be lower case and
    // without a prefix.
    return switches_.find(name) != switches_.end();
}

std::wstring CommandLine::switchValue(std::wstring_view name) const
{
    auto it = switches_.find(name);
    return it == switches_.end() ? std::wstring() : it->second;
}

std::wstring CommandLine::argumentsString() const
{
    std::wstring result;
    bool parse_switches = true;
    std::wstring switch_string;
    std::wstring switch_value;

    for (size_t i = 1; i < argv_.size(); ++i)
    {
        const std::wstring& arg = argv_[i];
        if (arg == kSwitchTerminator)
            parse_switches = false;

        if (i > 1)
            result += L' ';

        // The name stays bare and only the value is quoted, as in --title="a b", which
        // splitCommandLine joins into one part again.
        if (parse_switches && isSwitch(arg, &switch_string, &switch_value))
        {
            if (needsQuoting(switch_string))
            {
                // A name with white space or quotes cannot stand bare; the
                // whole part is quoted instead.
                result += quoteArgument(arg);
                continue;
            }
            result += switch_string;
            if (!switch_value.empty())
            {
                result += kSwitchValueSeparator;
                result += quoteArgument(switch_value);
            }
        }
        else
        {
            result += quoteArgument(arg);
        }
    }
    return result;
}

std::wstring CommandLine::commandLineString() const
{
    std::wstring result = quoteArgument(argv_[0]);
    const std::wstring arguments = argumentsString();
    if (!arguments.empty())
    {
        result += L' ';
        result += arguments;
    }
    return result;
}

// static
std::wstring CommandLine::quoteArgument(const std::wstring& argument)
{
    if (!needsQuoting(argument))
        return argument;

    std::wstring result(1, L'"');
    for (size_t i = 0; i < argument.size(); ++i)
    {
        if (argument[i] == L'\\')
        {
            size_t end = i;
            while (end < argument.size() && argument[end] == L'\\')
                ++end;
            const size_t count = end - i;
            // Backslashes escape only in front of a double quote, which the
            // closing quote is too.
            const bool before_quote = end == argument.size() || argument[end] == L'"';
            result.append(before_quote ? count * 2 : count, L'\\');
            // The loop's own increment then moves on to the first character after the backslashes.
            i = end - 1;
        }
        else if (argument[i] == L'"')
        {
            result += L"\\\"";
        }
        else
        {
            result += argument[i];
        }
    }
    result += L'"';
    return result;
}

// static
CommandLine::StringVector CommandLine::splitCommandLine(std::wstring_view command_line)
{
    StringVector result;
    size_t i = 0;
    const size_t size = command_line.size();

    for (;;)
    {
        while (i < size && isSplitSpace(command_line[i]))
            ++i;
        if (i >= size)
            break;

        std::wstring part;
        bool in_quotes = false;
        // Quotes may begin and end inside a part, so x" "y is one part with a space in the middle.
        while (i < size && (in_quotes || !isSplitSpace(command_line[i])))
        {
            const wchar_t c = command_line[i];
            if (c == L'\\')
            {
                size_t end = i;
                while (end < size && command_line[end] == L'\\')
                    ++end;
                const size_t count = end - i;
                // Three backslashes and a quote give one backslash and a literal quote; two and a
                // quote give one backslash, and the quote is left for the next round, which opens
                // or closes the quoting.
                if (end < size && command_line[end] == L'"')
                {
                    // 2n backslashes and a quote: n backslashes, the quote
                    // toggles; 2n+1: n backslashes and a literal quote.
                    part.append(count / 2, L'\\');
                    if (count % 2 == 1)
                    {
                        part += L'"';
                        i = end + 1;
                    }
                    else
                    {
                        i = end;
                    }
                }
                else
                {
                    part.append(count, L'\\');
                    i = end;
                }
            }
            else if (c == L'"')
            {
                // "a""b" therefore gives a"b. Outside quotes a pair opens and closes at once and
                // adds nothing.
                if (in_quotes && i + 1 < size && command_line[i + 1] == L'"')
                {
                    // A doubled quote inside quotes is a literal quote.
                    part += L'"';
                    i += 2;
                }
                else
                {
                    in_quotes = !in_quotes;
                    ++i;
                }
            }
            else
            {
                part += c;
                ++i;
            }
        }
        // The part may be empty, which is how "" becomes an empty argument.
        result.push_back(std::move(part));
    }
    return result;
}

} // namespace base
