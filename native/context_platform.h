#ifndef NATIVE_CONTEXT_PLATFORM_H
#define NATIVE_CONTEXT_PLATFORM_H

#include "native/environment_block.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace native {

// Starting, watching and ending other programs. Every operation blocks the calling thread and
// keeps no state between calls.
class ContextPlatform
{
public:
    // Suspends the calling thread for |seconds| whole seconds (nothing for 0 or less).
    static void sleep(int32_t seconds);

    // True while the process |pid| runs; false for an unknown id, a thread that is not a process,
    // and a process that has ended but not been reaped yet.
    static bool isProcessAlive(int32_t pid);

    // Starts |command| with |args|, each one argument exactly as given (no shell, no splitting),
    // in the folder that holds |command|, and returns without waiting for it. A command without
    // a separator is looked up in PATH. With |in_caller_session| the program runs as the calling
    // process's user with its environment, and nothing is reported. Otherwise it runs in the
    // login session |session_id| (the console's session when none is given) as the user logged
    // on there, with that user's groups, a fresh environment of the user's own and the session's
    // display, at high priority, with standard streams on /dev/null; each step is reported to
    // |output| when it is set, and a session without a user starts nothing. No descriptor of the
    // caller but the standard streams reaches the program, and the caller never waits for it:
    // the ended program is reaped in the background.
    static void runProcess(std::optional<uint32_t> session_id, const std::string& command,
                           bool in_caller_session, const std::vector<std::string>& args,
                           const OutputCallback& output = {});

    // A process that runs a program of the name asked for, from a file outside the folder.
    struct ProcessElsewhere
    {
        int32_t pid = 0;
        std::string program; // the full path of its program file
    };

    // Ends, with SIGKILL, every process whose program file (/proc/<pid>/exe) is named
    // |image_name| (exactly, after localProgramName()) and lies below |folder|, together with
    // all its descendants, whatever they run. Processes of that name whose file lies elsewhere
    // (another installation, another user's copy) are left running; when |elsewhere| is set each
    // of them is added to it once. An empty |folder| matches nothing. The caller itself is never
    // ended. Answers the number of processes signalled.
    static int killInstalledProcesses(std::string_view image_name, const std::string& folder,
                                      std::vector<ProcessElsewhere>* elsewhere = nullptr);
};

// The name under which a program of the product is installed here: a Windows program name loses
// its ".exe" ("Skevi.exe" is "Skevi"); other names stay as they are.
std::string localProgramName(std::string_view image_name);

} // namespace native

#endif // NATIVE_CONTEXT_PLATFORM_H
