/*
 * Gives the updater's commands their shared ground: parsing from an argument list, the option
 * kinds they have in common, CR LF progress output and failures that carry an error code. A
 * command registers its options in its constructor, so the fields bound there hold the given
 * values only once parsing is done; run() comes after that.
 */
#include "updater/commands/command.h"

#include "base/strings/unicode.h"
#include "native/operating_system.h"
#include "updater/util/base64.h"

#include <algorithm>
#include <cctype>
#include <iostream>

namespace updater::commands {

namespace {

constexpr char kHelpText[] = "Show this message and exit";
constexpr int32_t kMinTryCount = 1;
constexpr int32_t kMaxTryCount = 10;

std::string errorMessage(data::enums::ErrorCode code)
{
    return std::string(data::enums::name(code)) + " (" + std::to_string(data::enums::code(code)) +
           ")";
}

// Decodes a Base64 value in place; malformed UTF-8 in the decoded bytes becomes U+FFFD.
std::string decodeInPlace(std::string& value)
{
    // CLI11 takes a returned text as a refusal and an empty one as success, so the message doubles
    // as the failure flag.
    std::optional<std::string> decoded = util::decodeBase64(value);
    if (!decoded)
        return "not a Base64 text: " + value;
    // Going through UTF-16 and back is what replaces malformed bytes; well-formed text comes out
    // unchanged.
    value = base::utf8FromUtf16(base::utf16FromUtf8(*decoded));
    return std::string();
}

bool equalsIgnoringCase(std::string_view a, std::string_view b)
{
    return std::equal(a.begin(), a.end(), b.begin(), b.end(), [](char x, char y) {
        return std::tolower(static_cast<unsigned char>(x)) ==
               std::tolower(static_cast<unsigned char>(y));
    });
}

} // namespace

ErrorCodeException::ErrorCodeException(data::enums::ErrorCode code)
    : std::runtime_error(errorMessage(code)), code_(code)
{
}

// CLI::App wants the description first and the name second.
Command::Command(std::string name, std::string help)
    : CLI::App(std::move(help), std::move(name)), output_(&std::cout)
{
    set_help_flag("-h,--help", kHelpText);
}

void Command::parseArguments(std::vector<std::string> arguments)
{
    // The parser takes its arguments from the back.
    std::reverse(arguments.begin(), arguments.end());
    parse(arguments);
}

void Command::print(std::string_view line) const
{
    std::string text;
    text.reserve(line.size() + 2);
    for (char c : line)
    {
        // A break that already has its CR is left alone: "a\nb" and "a\r\nb" both come out as a,
        // CR LF, b, CR LF.
        if (c == '\n' && (text.empty() || text.back() != '\r'))
            text += '\r';
        text += c;
    }
    text += "\r\n";
    *output_ << text << std::flush;
}

CLI::Option* Command::addBase64Option(const std::string& names, std::string* target,
                                      const std::string& help)
{
    return add_option(names, *target, help)
        ->transform(CLI::Validator(decodeInPlace, std::string()))
        ->type_name("VALUE");
}

CLI::Option* Command::addApplicationArguments(std::vector<std::string>* target)
{
    return add_option("args", *target)->transform(CLI::Validator(decodeInPlace, std::string()));
}

CLI::Option* Command::addSslCertCheckOption(bool* target)
{
    // Handled by a callback and not bound to the bool, since CLI11's own conversion takes further
    // words such as "yes" and refuses unknown ones; here those give false.
    return add_option("-c,--sslCertCheck", "Check ssl certificate")
        ->each([target](const std::string& value) { *target = equalsIgnoringCase(value, "true"); })
        ->type_name("VALUE")
        ->required();
}

// static
std::optional<std::string> Command::given(const CLI::Option* option, const std::string& value)
{
    // Tells an option left out from one given with an empty value, which passes on as an empty
    // text.
    if (!option || option->count() == 0)
        return std::nullopt;
    return value;
}

int32_t clampTryCount(int32_t try_count)
{
    return std::clamp(try_count, kMinTryCount, kMaxTryCount);
}

std::string platformWord()
{
    switch (native::kCurrentOperatingSystem)
    {
        case native::OperatingSystem::LINUX:
            return "linux";
        case native::OperatingSystem::WINDOWS:
            return "windows";
        case native::OperatingSystem::MACOS:
            return "macos";
    }
    return "linux";
}

std::string messageOf(const std::exception& error)
{
    const std::string message = error.what();
    return message.empty() ? std::string("null") : message;
}

} // namespace updater::commands
