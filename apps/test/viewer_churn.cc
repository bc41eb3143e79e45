/*
 * Runs a Grunvel host process and lets viewers join and leave it, so that a test can compare the
 * memory and descriptors of the host and its agent before and after. start must succeed first: it
 * writes the session table, serves the pipe and launches the host. join then adds a viewer to
 * joined_ once its picture has arrived, and leave takes one out by its slot. usage reads the
 * figures from /proc, and end closes the pipe and waits for the processes. Steps that fail go
 * through fail, which keeps the reason in error_.
 */
#include "apps/test/viewer_churn.h"

#include "apps/test/live_session.h"
#include "base/desktop/test/x11_screen.h"
#include "base/message_loop/message_loop.h"
#include "base/net/connection_id.h"
#include "base/net/test/test_relay.h"
#include "base/strings/unicode.h"
#include "base/test/scratch_dir.h"
#include "base/test/test_loop.h"
#include "base/test/test_process.h"
#include "base/test/xvfb.h"
#include "base/uuid.h"
#include "base/win/login_session_win.h"
#include "host/shared/test/agent_screen.h"
#include "host/shared/test/test_viewer.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>

namespace apps::test {

namespace {

namespace fs = std::filesystem;
using proto::internal::ServiceControl;
using proto::internal::ServiceToUi;

constexpr char kEnvProgram[] = "/usr/bin/env";
// Generous: sanitized programs end slowly on a loaded machine.
constexpr std::chrono::seconds kExitGrace{30};
// How long the descriptors of a viewer that left may take to go.
constexpr std::chrono::seconds kSettleTime{5};
// A locked viewer's pointer moves reach the agent through the service's cursor link; the lock
// order and the first moves take different ways there, so the viewer moves until its window shows.
constexpr std::chrono::milliseconds kPointerStep{100};
// The picture the viewers point into (the smallest screen the harness is run on).
constexpr int kPointerRange = 400;

// The kernel gives VmRSS in kB, hence the factor 1024; strtoll skips the blanks after the label. A
// process that is gone, or pid -1, has no status file and reads as 0.
int64_t residentBytes(pid_t pid)
{
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(status, line))
    {
        if (line.rfind("VmRSS:", 0) == 0)
            return std::strtoll(line.c_str() + 6, nullptr, 10) * 1024;
    }
    return 0;
}

// Counts the entries of the process's fd directory. It answers 0 when the directory cannot be
// opened, so 0 may also mean that there is no such process.
int descriptorCount(pid_t pid)
{
    int count = 0;
    std::error_code error;
    for (fs::directory_iterator it("/proc/" + std::to_string(pid) + "/fd", error), end;
         !error && it != end; it.increment(error))
    {
        ++count;
    }
    return count;
}

} // namespace

// static
ViewerChurn::Options ViewerChurn::optionsFor(const std::string& grunvel,
                                             const base::test::X11Screen& screen,
                                             base::test::TestRelay* relay, bool watch_cursors)
{
    Options options;
    options.grunvel = grunvel;
    options.display = screen.xvfb()->displayName();
    options.relay = relay;
    if (watch_cursors)
        options.cursor_screen = screen.connection();
    return options;
}

ViewerChurn::ViewerChurn(const Options& options) : options_(options) {}

ViewerChurn::~ViewerChurn()
{
    end();
}

// Answers false so that a caller can record the reason and return in one statement. A later
// failure replaces the earlier text.
bool ViewerChurn::fail(const std::string& step)
{
    error_ = step;
    return false;
}

bool ViewerChurn::start()
{
    temp_ = std::make_unique<base::test::ScratchDir>();
    // The agents run as the session's user and write their logs here too.
    ::chmod(temp_->path().c_str(), 01777);

    base::win::LoginSession session;
    session.id = 1;
    session.uid = ::getuid();
    session.connect_state = base::win::WTSActive;
    session.display = options_.display;
    if (!base::win::writeSessionTable({session}))
        return fail("the session table cannot be written");
    // The pipe has to be there before the host starts, since its channel id goes on the host's
    // command line.
    if (!ui_.serve())
        return fail("the host application cannot serve its pipe");

    // A sanitized build holds freed memory back for a while to catch its later use; here that
    // would read as a leak of every viewer's encoder.
    std::string asan_options = "ASAN_OPTIONS=";
    // Inherited settings go first because the later of two equal ones wins. With detect_leaks=1
    // inherited, the variable reads detect_leaks=1:quarantine_size_mb=0 and so on.
    if (const char* inherited = std::getenv("ASAN_OPTIONS"); inherited && *inherited)
        asan_options += std::string(inherited) + ":";
    asan_options += "quarantine_size_mb=0:thread_local_quarantine_size_kb=0";
    // env sets the variables and then becomes the program it runs, so host_->pid() is Grunvel's
    // own pid, under which the agents are looked up.
    host_ = base::test::TestProcess::start(
        {kEnvProgram, "TMPDIR=" + temp_->path(), asan_options,
         "VELMORA_PYX_LOGS=" + LiveSession::logLevelFromEnvironment(), options_.grunvel,
         "--process", "--channel_id=" + base::utf8FromWide(ui_.channelId())},
        temp_->path() + "/grunvel-output.txt");
    if (!host_)
        return fail("Grunvel did not start");
    if (!ui_.waitForHost(kTimeout))
        return fail("Grunvel did not connect to the host application's pipe");
    return true;
}

ViewerChurn::Viewer::Viewer() = default;
ViewerChurn::Viewer::Viewer(Viewer&&) noexcept = default;
ViewerChurn::Viewer& ViewerChurn::Viewer::operator=(Viewer&&) noexcept = default;
ViewerChurn::Viewer::~Viewer() = default;

// The viewer that just joined is in the last slot, and viewers that joined earlier stay. The slot
// is worked out after join has succeeded.
bool ViewerChurn::churnOne(int index, bool kill)
{
    return join(index) && leave(joined_.size() - 1, kill);
}

bool ViewerChurn::join(int index)
{
    // Stays local until every step has passed: a failed join adds nothing to joined_, and its
    // viewer is destroyed on return.
    Viewer joining;
    joining.name = "Viewer " + std::to_string(index);
    const std::string connection_id = base::Uuid::fromString(base::Uuid::generate().toString());
    joining.id = base::connectionIdToString(connection_id);
    proto::ConnectionOffer offer = options_.relay->offerFor(connection_id);
    offer.set_session_type(proto::SESSION_TYPE_DESKTOP_MANAGE);
    offer.set_peer_name(joining.name);
    // The host's side and the viewer get the same offer, and with it the same connection id.
    ui_.sendOffer(offer);

    joining.viewer =
        std::make_unique<host::test::TestViewer>(base::MessageLoop::current()->taskRunner());
    if (!joining.viewer->connect(offer))
        return fail(joining.name + " was not asked for its configuration");
    joining.viewer->configure(options_.encoding);
    if (!joining.viewer->waitForPackets(1))
        return fail(joining.name + " got no picture");
    if (options_.cursor_screen)
    {
        // The application locks the viewer's input: its pointer is drawn, not moved.
        ui_.sendControl(ServiceControl::CODE_LOCK_MOUSE, joining.id, true);
        if (!waitForCursorWindow(joining))
            return fail(joining.name + "'s cursor window did not show");
    }
    joined_.push_back(std::move(joining));
    return true;
}

bool ViewerChurn::waitForCursorWindow(Viewer& viewer)
{
    // Dated one step back, so the first pass sends a move at once. The condition is checked over
    // and over, and the time test keeps the moves 100 ms apart.
    auto last_move = std::chrono::steady_clock::now() - kPointerStep;
    return base::test::runLoopUntil(
        [&]() {
            if (std::chrono::steady_clock::now() - last_move >= kPointerStep)
            {
                last_move = std::chrono::steady_clock::now();
                ++viewer.step;
                // Both factors share no divisor with 400, so each step lands on a new point in
                // both directions: step 31 gives 217 and 3.
                viewer.viewer->sendMouse(viewer.step * 7 % kPointerRange,
                                         viewer.step * 13 % kPointerRange);
            }
            const std::vector<std::string> titles =
                host::test::cursorWindowTitles(options_.cursor_screen);
            // The window is recognised by the viewer's name, which comes from the index given to
            // join. If two present viewers shared an index, the older one's window would satisfy
            // this.
            return std::find(titles.begin(), titles.end(), viewer.name) != titles.end();
        },
        kTimeout);
}

void ViewerChurn::movePointers()
{
    for (Viewer& viewer : joined_)
    {
        // Goes on from the count that waitForCursorWindow left, so the pointer moves away from its
        // last place.
        ++viewer.step;
        viewer.viewer->sendMouse(viewer.step * 7 % kPointerRange, viewer.step * 13 % kPointerRange);
    }
}

bool ViewerChurn::leave(size_t slot, bool kill)
{
    if (slot >= joined_.size())
        return fail("no viewer " + std::to_string(slot) + " to leave");
    // Taken out before the wait, so the viewer is gone from joined_ even if the wait fails. Later
    // viewers move down one slot: to empty the list from the front, ask for slot 0 each time.
    Viewer leaving = std::move(joined_[slot]);
    joined_.erase(joined_.begin() + static_cast<std::ptrdiff_t>(slot));
    leaving.viewer->disconnect();
    leaving.viewer.reset();

    const std::string& id = leaving.id;
    // Compares the id, so that the end of another viewer is not taken for this one.
    if (!ui_.waitFor(
            [&id](const ServiceToUi& m) {
                return m.has_disconnect_event() && m.disconnect_event().id() == id;
            },
            kTimeout))
    {
        return fail("the application did not hear of the end of " + leaving.name);
    }
    // Sent after the disconnect event has come, so it names a connection that has already ended.
    // No answer is awaited.
    if (kill)
        ui_.sendControl(ServiceControl::CODE_KILL, id, false);
    return true;
}

// Answers a pid when exactly one Dorsk child is running; none or several give -1. The pid is
// remembered in agents_, and end waits for the agents recorded there.
pid_t ViewerChurn::agent()
{
    if (!host_)
        return -1;
    const std::vector<pid_t> agents = childProcesses(host_->pid(), "Dorsk");
    if (agents.size() != 1)
        return -1;
    agents_.insert(agents[0]);
    return agents[0];
}

// Unlike agent, this does not record the pid, so end does not wait for this process.
pid_t ViewerChurn::clipboardAgent()
{
    if (!host_)
        return -1;
    const std::vector<pid_t> agents = childProcesses(host_->pid(), "Skevi");
    return agents.size() == 1 ? agents[0] : -1;
}

pid_t ViewerChurn::host() const
{
    return host_ ? host_->pid() : -1;
}

ViewerChurn::Usage ViewerChurn::usage(const Usage* baseline)
{
    const pid_t host_pid = host_ ? host_->pid() : -1;
    const pid_t agent_pid = agent();
    if (baseline)
    {
        // Descriptors may close a little after a viewer has left, so this waits for both counts to
        // fall to the baseline. Running out of time is not an error: the figures are then taken as
        // they stand, for the caller to judge. Memory is not waited for.
        base::test::runLoopUntil(
            [&]() {
                return descriptorCount(host_pid) <= baseline->host_descriptors &&
                       descriptorCount(agent_pid) <= baseline->agent_descriptors;
            },
            kSettleTime);
    }
    Usage usage;
    usage.host_bytes = residentBytes(host_pid);
    usage.host_descriptors = descriptorCount(host_pid);
    usage.agent_bytes = residentBytes(agent_pid);
    usage.agent_descriptors = descriptorCount(agent_pid);
    return usage;
}

bool ViewerChurn::end()
{
    // The viewers go before the host they are connected to.
    joined_.clear();
    // Also the way out when start never launched a host or end has already run, so the destructor
    // can call it again.
    if (!host_)
        return true;
    if (!ui_.isDisconnected())
        ui_.disconnect();
    // No signal is sent here: the host is expected to exit by itself, with code 0, once its pipe
    // is closed.
    const bool host_ended = host_->waitForExit(kExitGrace) == 0;
    host_.reset();
    bool agents_ended = true;
    // The call stands before the && so that every recorded agent is waited for, even after one has
    // failed.
    for (pid_t agent : agents_)
        agents_ended = endAgentAfterHost(agent, kExitGrace) && agents_ended;
    agents_.clear();
    return host_ended && agents_ended;
}

} // namespace apps::test
