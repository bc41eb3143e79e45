#include "host/desktop_agent/way_out.h"

#include "base/ipc/win/file_mapping_win.h"
#include "base/logging.h"
#include "base/program_switches.h"

#include <unistd.h>

#include <atomic>
#include <thread>

namespace host {

namespace {

std::atomic<const char*> g_step{"ending the session's work"};
std::atomic<bool> g_started{false};

} // namespace

void startWayOutDeadline(std::chrono::milliseconds deadline)
{
    if (g_started.exchange(true))
        return;
    // Detached: the process ends before it when the way out goes well, and a thread that only
    // sleeps holds nothing that the exit tears down.
    std::thread([deadline]() {
        std::this_thread::sleep_for(deadline);
        LOG(ERROR) << "The way out did not end within " << deadline.count()
                   << " ms (a desktop server does not answer); ending without " << g_step.load();
        // The frame blocks' owners are stuck with the rest: their names go here, so that no
        // block outlives the agent.
        base::win::deleteOwnFileMappings();
        ::_exit(base::kExitFailure);
    }).detach();
}

void setWayOutStep(const char* step)
{
    g_step.store(step);
}

} // namespace host
