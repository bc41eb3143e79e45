#ifndef HOST_DESKTOP_AGENT_MAIN_H
#define HOST_DESKTOP_AGENT_MAIN_H

// The desktop agent's entry: both arguments are ignored, the switches come from the process's
// own command line ("channel_id": the service's pipe). Returns once the agent has finished (its
// pipe ended, or SIGINT or SIGTERM came), answering the process's exit code: 0 then, non-zero
// with one line on standard error when the channel id is missing.
int desktopAgentMain(int argc, const char* argv[]);

#endif // HOST_DESKTOP_AGENT_MAIN_H
