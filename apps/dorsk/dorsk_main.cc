// Dorsk: the host's desktop agent, which the host service starts in a user's session. Everything
// happens in the host library; the agent reads its switches from the process's command line.

#include "host/desktop_agent/desktop_agent_main.h"

#if defined(__SANITIZE_ADDRESS__)
// Fontconfig, which draws the names of the viewers' cursors, reads its configuration once per
// process and keeps it to the end.
extern "C" const char* __lsan_default_suppressions()
{
    return "leak:libfontconfig.so\n";
}
#endif

int main()
{
    return desktopAgentMain(0, nullptr);
}
