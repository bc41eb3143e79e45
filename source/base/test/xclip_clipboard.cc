/*
 * Runs xclip once per operation: a copy goes through a scratch file to a process that is kept in
 * the object, and a paste is the captured output of a process that has ended.
 */
#include "base/test/xclip_clipboard.h"

#include "base/test/run_program.h"
#include "base/test/test_process.h"

#include <sys/wait.h>

#include <fstream>

namespace base::test {

namespace {

constexpr char kXclip[] = "/usr/bin/xclip";

} // namespace

XclipClipboard::XclipClipboard(std::string display_name) : display_name_(std::move(display_name)) {}

// Defined here because destroying the owners needs the complete TestProcess, which the header only
// declares.
XclipClipboard::~XclipClipboard() = default;

bool XclipClipboard::copy(const std::string& contents, const std::string& target)
{
    const std::string file = scratch_.file("copy" + std::to_string(owners_.size()));
    // The temporary stream closes at the end of this statement, so the contents are flushed before
    // xclip opens the file.
    std::ofstream(file, std::ios::binary) << contents;

    // With -quiet xclip stays in the foreground, so the process held in owners_ is the clipboard's
    // owner itself and not a parent that has already forked and left.
    std::vector<std::string> argv = {kXclip,       "-display",  display_name_,
                                     "-selection", "clipboard", "-quiet"};
    if (!target.empty())
        argv.insert(argv.end(), {"-t", target});
    argv.insert(argv.end(), {"-i", file});

    std::unique_ptr<TestProcess> owner = TestProcess::start(argv);
    if (!owner)
        return false;
    owners_.push_back(std::move(owner));
    return true;
}

std::optional<std::string> XclipClipboard::paste(const std::string& target) const
{
    std::vector<std::string> argv = {kXclip,       "-display",  display_name_,
                                     "-selection", "clipboard", "-o"};
    if (!target.empty())
        argv.insert(argv.end(), {"-t", target});

    ProgramResult result = runProgram(argv);
    // Empty output with exit status 0 is still a successful paste and returns an empty string.
    if (!result.status || !WIFEXITED(*result.status) || WEXITSTATUS(*result.status) != 0)
        return std::nullopt;
    return std::move(result.output);
}

} // namespace base::test
