#ifndef HOST_CLIPBOARD_AGENT_MAIN_H
#define HOST_CLIPBOARD_AGENT_MAIN_H

// The clipboard agent's process: the switch "channel_id" names the service's clipboard pipe.
// Runs until the pipe closes or SIGINT or SIGTERM arrives; the arguments are not used (the
// command line is the process's own). Answers the process's exit code: 0 then, non-zero (with one
// line on standard error) when the channel id is missing or its pipe cannot be opened.
int clipboardAgentMain(int argc, const char* const* argv);

#endif // HOST_CLIPBOARD_AGENT_MAIN_H
