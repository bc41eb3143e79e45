#ifndef HOST_SERVICE_MAIN_H
#define HOST_SERVICE_MAIN_H

// The host program's whole work. From the process's own switches it runs the system service,
// runs as a plain process for one desktop application ("--process --channel_id=<id>"), manages
// the service ("--service --install", "--remove", "--start", "--stop"), or prints the version
// or a help text. Both arguments are ignored: the switches come from the process's command
// line. Answers the exit code: 1 for process mode without a channel id and for an exception,
// 0 otherwise (failures of service management are only printed).
//
// Called once per process, on the main thread.

namespace host {

int hostServiceMain(int argc, wchar_t* argv[]);

} // namespace host

#endif // HOST_SERVICE_MAIN_H
