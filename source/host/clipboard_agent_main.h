#ifndef HOST_CLIPBOARD_AGENT_MAIN_H
#define HOST_CLIPBOARD_AGENT_MAIN_H

// The clipboard agent's process: the switch "channel_id" names the service's clipboard pipe.
// Runs until the pipe closes or SIGINT or SIGTERM arrives; the arguments are not used (the
// command line is the process's own).
void clipboardAgentMain(int argc, const char* const* argv);

#endif // HOST_CLIPBOARD_AGENT_MAIN_H
