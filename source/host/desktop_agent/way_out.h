#ifndef HOST_DESKTOP_AGENT_WAY_OUT_H
#define HOST_DESKTOP_AGENT_WAY_OUT_H

#include <chrono>

namespace host {

// The desktop agent's way out once its host has gone: it puts the desktop's settings back and
// closes its connections to the desktop's servers, each of which another program runs. A server
// that stops answering must not keep the agent alive for ever: the way out has a deadline, after
// which the process ends anyway with kExitFailure and a line naming the step it left undone, the
// names of its shared-memory blocks removed.

// The step that puts the wallpaper, the effects and font smoothing back as the user had them.
inline constexpr char kRevertStep[] =
    "putting the desktop's settings back (wallpaper, effects, font smoothing)";

// Starts the deadline; later calls change nothing. Any thread. Only the agent's program calls
// it: the process ends when the deadline passes.
void startWayOutDeadline(std::chrono::milliseconds deadline);

// Names the step the way out is at now (a string literal, kept as it is), for the line said when
// the deadline passes. Any thread; cheap, and harmless where no deadline runs.
void setWayOutStep(const char* step);

} // namespace host

#endif // HOST_DESKTOP_AGENT_WAY_OUT_H
