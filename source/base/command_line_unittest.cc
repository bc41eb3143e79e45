/*
 * Exercises CommandLine from four sides: parsing and lookup, building the quoted text, splitting
 * text back into parts, and the process-wide instance. Table cases each run on a fresh object, and
 * the round-trip test ties quoting, splitting and parsing together. The last two tests share state
 * with the rest of the process, so they note whether an instance existed beforehand and reset what
 * they made themselves.
 */
#include "base/command_line.h"

#include "base/test/scoped_command_line.h"

#include <gtest/gtest.h>

namespace base {

using StringVector = CommandLine::StringVector;

TEST(CommandLineTest, ParsesSwitchesAndArguments)
{
    const struct
    {
        const char* name;
        StringVector argv;
        // The program comes first, then the switches in their given order, then the rest: prog,
        // file, --a, other, -b=1 becomes prog, --a, -b=1, file, other. Arguments after "--" keep
        // their case and place.
        StringVector expected_argv;
        // A map holds one value per name, so --a=1 followed by --A=2 leaves two entries in argv
        // but a single a with value 2 here.
        CommandLine::SwitchMap expected_switches;
    } kCases[] = {
        {"prefixes kept, names lower-cased, values kept",
         {L"prog", L"--Channel_ID=Ab.C", L"-Process", L"/Service=X Y"},
         {L"prog", L"--channel_id=Ab.C", L"-process", L"/service=X Y"},
         {{L"channel_id", L"Ab.C"}, {L"process", L""}, {L"service", L"X Y"}}},
        {"switches move in front of plain arguments",
         {L"prog", L"file", L"--a", L"other", L"-b=1"},
         {L"prog", L"--a", L"-b=1", L"file", L"other"},
         {{L"a", L""}, {L"b", L"1"}}},
        {"terminator ends the switches and stays",
         {L"prog", L"--a", L"--", L"--b", L"-c"},
         {L"prog", L"--a", L"--", L"--b", L"-c"},
         {{L"a", L""}}},
        {"lone prefixes are plain arguments",
         {L"prog", L"-", L"/", L"--x"},
         {L"prog", L"--x", L"-", L"/"},
         {{L"x", L""}}},
        {"dash and equals is a switch with an empty name",
         {L"prog", L"-=value"},
         {L"prog", L"-=value"},
         {{L"", L"value"}}},
        {"last value wins, both stay in argv",
         {L"prog", L"--a=1", L"--A=2"},
         {L"prog", L"--a=1", L"--a=2"},
         {{L"a", L"2"}}},
        {"empty value given with equals", {L"prog", L"--a="}, {L"prog", L"--a"}, {{L"a", L""}}},
        {"arguments are not trimmed",
         {L"prog ", L" --a", L"b ", L""},
         {L"prog ", L" --a", L"b ", L""},
         {}},
        {"non-ASCII switch names are lower-cased",
         {L"prog", L"--\x00C9t\x00C9=\x00C9"},
         {L"prog", L"--\x00E9t\x00E9=\x00C9"},
         {{L"\x00E9t\x00E9", L"\x00C9"}}},
    };
    for (const auto& test : kCases)
    {
        SCOPED_TRACE(test.name);
        CommandLine command_line;
        command_line.initFromArgv(test.argv);
        EXPECT_EQ(command_line.argv(), test.expected_argv);
        EXPECT_EQ(command_line.switches(), test.expected_switches);
    }
}

TEST(CommandLineTest, LooksUpLowerCaseNames)
{
    CommandLine command_line;
    command_line.initFromArgv({L"prog", L"--Channel_ID=1.2.3", L"--process"});
    EXPECT_TRUE(command_line.hasSwitch(L"channel_id"));
    EXPECT_EQ(command_line.switchValue(L"channel_id"), L"1.2.3");
    EXPECT_TRUE(command_line.hasSwitch(L"process"));
    // An empty value also comes back for a missing switch, so hasSwitch() is what tells the two
    // apart.
    EXPECT_EQ(command_line.switchValue(L"process"), L"");
    // Names are looked up as given.
    EXPECT_FALSE(command_line.hasSwitch(L"Channel_ID"));
    // The prefix is stripped when a switch is stored, so a name that still carries it matches
    // nothing.
    EXPECT_FALSE(command_line.hasSwitch(L"--channel_id"));
    EXPECT_EQ(command_line.switchValue(L"missing"), L"");
}

TEST(CommandLineTest, BuildsAgentCommandLine)
{
    // The space and the backslashes cause the quoting, yet the backslashes stay single because
    // none stands directly before a double quote.
    CommandLine command_line(std::filesystem::path(L"C:\\Program Files\\Orvinta\\dorsk.exe"));
    command_line.appendSwitch(L"channel_id", L"4294967295.12.7");
    command_line.appendSwitch(L"process");
    EXPECT_EQ(command_line.commandLineString(),
              L"\"C:\\Program Files\\Orvinta\\dorsk.exe\" --channel_id=4294967295.12.7 "
              L"--process");

    CommandLine plain(std::filesystem::path(L"/opt/orvinta/dorsk"));
    // The given "-" is kept instead of "--" being added. Quotes go around the value alone, and its
    // final backslash is doubled, since a single one would escape the closing quote.
    plain.appendSwitch(L"-Channel_ID", L"a b\\");
    EXPECT_EQ(plain.commandLineString(), L"/opt/orvinta/dorsk -channel_id=\"a b\\\\\"");
    EXPECT_EQ(plain.argumentsString(), L"-channel_id=\"a b\\\\\"");
}

TEST(CommandLineTest, QuoteArgument)
{
    const struct
    {
        // The literal with \x3000 is cut in two because the b of "break" is a hexadecimal digit
        // and would be read as part of the escape.
        std::wstring input;
        // Backslashes are doubled only in front of a double quote, the closing one included. In
        // the last case two backslashes before a quote become four, and a fifth escapes the quote
        // itself.
        std::wstring expected;
    } kCases[] = {
        {L"plain", L"plain"},
        {L"", L"\"\""},
        {L"two words", L"\"two words\""},
        {L"tab\there", L"\"tab\there\""},
        {L"line\nbreak", L"\"line\nbreak\""},
        {L"no\x3000"
         L"break",
         L"\"no\x3000"
         L"break\""},
        {L"say \"hi\"", L"\"say \\\"hi\\\"\""},
        {L"C:\\dir\\", L"\"C:\\dir\\\\\""},
        {L"a\\\\\"b", L"\"a\\\\\\\\\\\"b\""},
    };
    for (const auto& test : kCases)
        EXPECT_EQ(CommandLine::quoteArgument(test.input), test.expected) << test.input.size();
}

TEST(CommandLineTest, BuiltLineSplitsBackIntoTheSameParts)
{
    const StringVector kCases[] = {
        {L"prog"},
        {L"C:\\Program Files\\app.exe", L"--channel_id=1.2.3", L"file.txt"},
        {L"prog", L""},
        {L"prog", L"", L"", L"x"},
        {L"prog", L"--value="},
        {L"prog", L"tab\tinside", L"\ttab first", L"tab last\t"},
        {L"prog", L"line\nbreak", L"\r", L"\x00A0"},
        {L"prog", L"quote\"inside", L"\"", L"\"\"", L"\\\""},
        {L"prog", L"trailing\\", L"trailing two\\\\", L"\\", L"\\\\server\\share\\"},
        {L"prog", L"--name=has space", L"--quoted=\"x\"", L"--path=C:\\dir\\"},
        {L"prog", L"--", L"--not-a-switch", L"-also not", L"/neither="},
        {L"prog", L"--a b=c d"},
        {L"prog ", L" lead", L"trail "},
        {L"pr\"og", L"\x00E9\x6F22"},
    };
    for (const StringVector& argv : kCases)
    {
        CommandLine command_line;
        command_line.initFromArgv(argv);
        const std::wstring text = command_line.commandLineString();
        SCOPED_TRACE(testing::Message() << "line of " << text.size() << " characters");

        // Compared with the parsed argv rather than the case's own list, because parsing rewrites
        // entries: --value= is held as --value.
        EXPECT_EQ(CommandLine::splitCommandLine(text), command_line.argv());

        CommandLine reparsed;
        // Parsing the text again must change nothing. The "--" has to survive in the text, or
        // --not-a-switch would come back as a switch.
        reparsed.parseFromString(text);
        EXPECT_EQ(reparsed.argv(), command_line.argv());
        EXPECT_EQ(reparsed.switches(), command_line.switches());
    }
}

TEST(CommandLineTest, SplitFollowsWindowsRules)
{
    const struct
    {
        std::wstring line;
        // Two backslashes before a quote give one backslash and the quote still groups, so a\\"b
        // c" is the single part a\b c; one backslash makes the quote literal. An unclosed quote
        // runs to the end of the line.
        StringVector expected;
    } kCases[] = {
        {L"a b\tc", {L"a", L"b", L"c"}},
        {L"  a   b  ", {L"a", L"b"}},
        {L"\"a b\" c", {L"a b", L"c"}},
        {L"a\"b c\"d", {L"ab cd"}},
        {L"a\\b", {L"a\\b"}},
        {L"a\\\\\"b c\"", {L"a\\b c"}},
        {L"a\\\"b", {L"a\"b"}},
        {L"\"\" x", {L"", L"x"}},
        {L"\"a\"\"b\"", {L"a\"b"}},
        {L"\"unterminated arg", {L"unterminated arg"}},
    };
    for (const auto& test : kCases)
        EXPECT_EQ(CommandLine::splitCommandLine(test.line), test.expected);
}

TEST(CommandLineTest, BlankLineLeavesNothing)
{
    CommandLine command_line;
    command_line.parseFromString(L"  \t ");
    // The one empty entry is the program slot of a default-constructed object, which a blank line
    // leaves alone. It prints as a pair of quotes because an empty argument is quoted.
    EXPECT_EQ(command_line.argv(), StringVector{L""});
    EXPECT_TRUE(command_line.switches().empty());
    EXPECT_EQ(command_line.program(), std::filesystem::path());
    EXPECT_EQ(command_line.commandLineString(), L"\"\"");
}

TEST(CommandLineTest, ProcessInstanceComesFromOwnArguments)
{
    // The first call of the process makes the instance (another test may have made it); every
    // later call keeps it.
    const bool first = CommandLine::forCurrentProcess() == nullptr;
    EXPECT_EQ(CommandLine::init(), first);
    EXPECT_FALSE(CommandLine::init());
    const CommandLine* current = CommandLine::forCurrentProcess();
    ASSERT_NE(current, nullptr);
    // Looks for a substring, so an extension such as .exe does not matter, but the test binary
    // must keep base_unittests in its file name.
    EXPECT_NE(current->program().filename().wstring().find(L"base_unittests"), std::wstring::npos);
    // An instance made by another test is left in place; after this reset the pointer in current
    // is dangling.
    if (first)
        CommandLine::reset();
}

// A test's command line is gone with the test: none again when there was none, the process's
// own switches again when there was one, nested or not.
TEST(CommandLineTest, ScopedCommandLinePutsTheProcessInstanceBack)
{
    const bool had = CommandLine::forCurrentProcess() != nullptr;
    // Fetches the instance anew on each call, as a scope may change which one is current, and
    // answers false when there is none.
    auto hasSwitch = [](const wchar_t* name) {
        const CommandLine* current = CommandLine::forCurrentProcess();
        return current && current->hasSwitch(name);
    };
    {
        test::ScopedCommandLine outer;
        outer.get().appendSwitch(L"outer");
        {
            test::ScopedCommandLine inner;
            inner.get().appendSwitch(L"inner");
            // An inner scope builds on the switches already in force instead of starting empty.
            EXPECT_TRUE(hasSwitch(L"outer"));
            EXPECT_TRUE(hasSwitch(L"inner"));
        }
        ASSERT_NE(CommandLine::forCurrentProcess(), nullptr);
        EXPECT_TRUE(hasSwitch(L"outer"));
        EXPECT_FALSE(hasSwitch(L"inner"));
    }
    EXPECT_EQ(CommandLine::forCurrentProcess() != nullptr, had);
    EXPECT_FALSE(hasSwitch(L"outer"));

    // Made here, so the process's own instance is there for the scoped one to put back.
    const bool made = CommandLine::init();
    // A copy, not a pointer, so the comparison below still holds the original contents whatever
    // the scope does to the instance.
    const CommandLine own = *CommandLine::forCurrentProcess();
    {
        test::ScopedCommandLine scoped;
        scoped.get().appendSwitch(L"outer");
    }
    ASSERT_NE(CommandLine::forCurrentProcess(), nullptr);
    EXPECT_EQ(CommandLine::forCurrentProcess()->argv(), own.argv());
    if (made)
        CommandLine::reset();
}

} // namespace base
