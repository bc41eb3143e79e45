/*
 * Supplies, from macros, the paths of the programs that the environment's constructor copies with
 * stage(); the desktop agent's path is only a default argument there.
 */
#include "host/service/test/agent_test_environment.h"

namespace host::test {

// static
std::filesystem::path AgentTestEnvironment::fakeDesktopAgentPath()
{
    return ORVINTA_FAKE_DESKTOP_AGENT_PATH;
}

// static
std::filesystem::path AgentTestEnvironment::fakeClipboardAgentPath()
{
    return ORVINTA_FAKE_CLIPBOARD_AGENT_PATH;
}

// static
std::filesystem::path AgentTestEnvironment::sessionBusCheckPath()
{
    return ORVINTA_BUS_CHECK_PATH;
}

} // namespace host::test
