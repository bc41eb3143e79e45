// Skevi: the clipboard agent that the host service starts in the user's session. Everything
// happens in the host library.

#include "host/clipboard_agent/clipboard_agent_main.h"

int main(int argc, char* argv[])
{
    return clipboardAgentMain(argc, argv);
}
