// Dorsk: the host's desktop agent, which the host service starts in a user's session. Everything
// happens in the host library; the agent reads its switches from the process's command line.

#include "host/desktop_agent_main.h"

int main()
{
    return desktopAgentMain(0, nullptr);
}
