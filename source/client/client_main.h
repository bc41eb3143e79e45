#ifndef CLIENT_CLIENT_MAIN_H
#define CLIENT_CLIENT_MAIN_H

// The client engine's process: serves the viewer sessions that the desktop application orders
// over the pipe named by the switch "channel_id", until that pipe closes. The only function the
// library exports. |argc| and |argv| are not read: the switches come from the process's own
// command line. Answers the process's exit code: 0 after the pipe's end or a stop signal, non-zero
// (with one line on standard error) when the pipe is missing or cannot be opened.
__attribute__((visibility("default"))) int clientMain(int argc, char* argv[]);

#endif // CLIENT_CLIENT_MAIN_H
