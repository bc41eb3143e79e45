/*
 * Runs a remote desktop session between real programs and lets a caller watch and steer it.
 * start() brings up the host, as a child process or as an installed service, then the client,
 * hands both the same connection offer and waits until a first frame can be read from shared
 * memory. Messages from the client's pipe pass through handle(), which updates the state that
 * frame(), the waiting loops and the file manager calls read, so nothing moves on unless one of
 * those loops runs. The host's reports are a growing list read by index, and the first connection
 * failure from either side is kept and ends the waits for frames. survey() records agents and
 * shared memory blocks while the programs run, because end() and the destructor need the agents'
 * pids after the host has gone.
 */
#include "apps/test/live_session.h"

#include "base/logging.h"
#include "base/net/connection_id.h"
#include "base/steady_time.h"
#include "base/strings/unicode.h"
#include "base/test/run_program.h"
#include "base/test/scoped_environment_variable.h"
#include "base/test/scratch_dir.h"
#include "base/test/test_loop.h"
#include "base/test/test_process.h"
#include "base/uuid.h"
#include "base/win/login_session_win.h"
#include "host/shared/test/test_viewer.h"

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

namespace apps::test {

namespace {

namespace fs = std::filesystem;

using proto::internal::ClientSessionControl;
using proto::internal::ServiceControl;
using proto::internal::ServiceToUi;

// env sets the variables and then executes the program in its own place, so the pid of the started
// process becomes the host's and childProcesses() can find the agents under it.
constexpr char kEnvProgram[] = "/usr/bin/env";
// The pipe the host service serves for the desktop application.
constexpr wchar_t kServiceChannelId[] = L"ipc_channel_for_ui_";
// How long a program has to end after its pipe closed before it is killed.
constexpr std::chrono::seconds kExitGrace{30};
// While frames are awaited, the host's reports are looked at at least this often.
constexpr std::chrono::milliseconds kHostReportLook{100};

// A file that cannot be opened gives an empty string, which is how callers see a process that has
// gone. The stream is read to its end because files in /proc report no useful size.
std::string readFile(const std::string& path)
{
    std::ifstream file(path);
    std::stringstream text;
    text << file.rdbuf();
    return text.str();
}

// The fields of /proc/<pid>/stat after the program's name: state first, then the parent.
std::optional<std::pair<char, pid_t>> stateAndParent(pid_t pid, std::string* name)
{
    const std::string stat = readFile("/proc/" + std::to_string(pid) + "/stat");
    // The name stands in parentheses and may itself hold spaces or parentheses, hence the first
    // opening and the last closing one. In "812 (Skevi) S 790" they are at 4 and 10: the name is
    // the 5 characters from 5, and the rest read from 12 gives state S and parent 790.
    const size_t open = stat.find('(');
    const size_t close = stat.rfind(')');
    // An empty text, from a process that ended before the read, leaves here, as does one too short
    // to hold a state after the name.
    if (open == std::string::npos || close == std::string::npos || close + 4 >= stat.size())
        return std::nullopt;
    if (name)
        *name = stat.substr(open + 1, close - open - 1);
    std::istringstream rest(stat.substr(close + 2));
    char state = 0;
    pid_t parent = 0;
    rest >> state >> parent;
    return std::make_pair(state, parent);
}

} // namespace

// static
std::string LiveSession::logLevelFromEnvironment()
{
    return std::to_string(base::LoggingSettings().min_log_level);
}

// Pixels are four bytes in the order blue, green, red, unused, and the result is 0xRRGGBB: the
// bytes 0x10, 0x20, 0x30 give 0x302010. Nothing is checked here, so data must not be null and x
// and y must lie inside the frame's size. Rows are stride bytes apart, which may be more than four
// times the width.
uint32_t LiveSession::Frame::rgb(int x, int y) const
{
    const uint8_t* pixel =
        data + static_cast<ptrdiff_t>(y) * stride + static_cast<ptrdiff_t>(x) * 4;
    return (static_cast<uint32_t>(pixel[2]) << 16) | (static_cast<uint32_t>(pixel[1]) << 8) |
           pixel[0];
}

// A process that has exited keeps its entry in /proc as a zombie until its parent collects it, so
// the states Z and X count as ended, like a missing entry.
bool processRuns(pid_t pid)
{
    const std::optional<std::pair<char, pid_t>> state = stateAndParent(pid, nullptr);
    return state && state->first != 'Z' && state->first != 'X';
}

// True means the agent ended by itself within the grace, false that it had to be killed. The
// agents are children of the host, not of this program, so waitpid() cannot be used and their
// state is polled. After the kill there is no further wait.
bool endAgentAfterHost(pid_t agent, std::chrono::milliseconds grace)
{
    const auto deadline = std::chrono::steady_clock::now() + grace;
    while (processRuns(agent) && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    // Looked at again because the agent may have ended during the last sleep before the deadline.
    if (!processRuns(agent))
        return true;
    LOG(ERROR) << "An agent outlived the host, pid " << agent;
    ::kill(agent, SIGKILL);
    return false;
}

// Finds direct children only, by the name the kernel keeps, which it cuts to 15 characters: a
// longer name passed here would never match. Zombies are left out, and so is a process that
// vanishes during the walk, since its stat can no longer be read.
std::vector<pid_t> childProcesses(pid_t parent, const std::string& name)
{
    std::vector<pid_t> children;
    std::error_code error;
    for (const auto& entry : fs::directory_iterator("/proc", error))
    {
        const std::string file = entry.path().filename().string();
        // Only the entries made wholly of digits are processes; this also keeps std::stol() from
        // throwing on names such as "self".
        if (file.find_first_not_of("0123456789") != std::string::npos)
            continue;
        const pid_t pid = static_cast<pid_t>(std::stol(file));
        std::string program;
        const std::optional<std::pair<char, pid_t>> state = stateAndParent(pid, &program);
        if (state && state->second == parent && program == name && state->first != 'Z')
            children.push_back(pid);
    }
    return children;
}

// Reads the process's memory map and returns the paths under /dev/shm, each once even if a block
// is mapped several times. The result is empty when the process has gone or its map cannot be
// read.
std::set<std::string> sharedMemoryMappings(pid_t pid)
{
    std::set<std::string> files;
    std::istringstream maps(readFile("/proc/" + std::to_string(pid) + "/maps"));
    std::string line;
    while (std::getline(maps, line))
    {
        // The path is the last field of a line, so everything from here to the end belongs to it:
        // "/dev/shm/abc (deleted)" is stored as "/dev/shm/abc" and equals the name seen before the
        // block was removed.
        const size_t at = line.find("/dev/shm/");
        if (at == std::string::npos)
            continue;
        std::string file = line.substr(at);
        // A block already removed is listed with this mark.
        const size_t deleted = file.find(" (deleted)");
        if (deleted != std::string::npos)
            file.resize(deleted);
        files.insert(file);
    }
    return files;
}

LiveSession::LiveSession(const Options& options) : options_(options), encoding_(options.encoding) {}

// Has to work after a complete end() as well as after a start() that stopped half way, so each
// step first looks at whether there is something left to do or does no harm when repeated. The
// agents come after the host, because they are expected to end with it and are killed only if they
// outlive it by the grace.
LiveSession::~LiveSession()
{
    // Whatever is still running is ended by its pid: the pipes first, then the programs.
    blocks_.clear();
    app_.closePipe();
    if (!ui_.isDisconnected())
        ui_.disconnect();
    if (host_ && !host_->hasExited())
        host_->waitForExit(kExitGrace);
    host_.reset();
    if (service_installed_)
    {
        // With nothing expected in the output the result is ignored: removal is still tried when
        // stopping did not work.
        manageService("--stop", "");
        manageService("--remove", "");
    }
    // Holds only the agents that a survey() saw; one that came and went between two surveys is not
    // known here.
    for (pid_t agent : known_agents_)
        endAgentAfterHost(agent, kExitGrace);
    if (app_.pid() > 0)
        app_.waitForExit(kExitGrace);
}

// Returns false in every case, so that a step can end with "return fail(...)". A later call
// replaces the text of an earlier one, while the log keeps both.
bool LiveSession::fail(const std::string& step)
{
    error_ = step;
    // In the log file only: the caller says it where its reader looks (the demo's line on
    // standard error, a test's failure), once.
    if (LOG_IS_ON(ERROR))
    {
        base::LogMessage record(__FILE__, __LINE__, __PRETTY_FUNCTION__, base::LOG_ERROR);
        record.leaveStandardErrorAlone();
        record.stream() << "Live session: " << step;
    }
    return false;
}

// Builds the complete configuration from the present encoding_. set_flags() replaces the flags of
// the base message and does not add to them, so a further flag has to be joined in this one call.
proto::DesktopConfig LiveSession::config() const
{
    proto::DesktopConfig config = host::test::configMessage(encoding_).config();
    config.set_flags(proto::DesktopConfig::ENABLE_CURSOR_SHAPE);
    return config;
}

// The order matters: the folder and the session table are in place before the host starts, and the
// host's pipe is up before an offer is sent over it. On false, error() material is in error_ and
// the destructor ends whatever was already started.
bool LiveSession::start()
{
    host_temp_folder_ = options_.host_temp_folder;
    if (host_temp_folder_.empty())
    {
        // Held in a member because the host and its agents write here for as long as the session
        // lives, and hostLogLines() reads the logs afterwards.
        own_temp_ = std::make_unique<base::test::ScratchDir>();
        host_temp_folder_ = own_temp_->path();
    }
    // The agents run as the session's user and write their logs here too.
    ::chmod(host_temp_folder_.c_str(), 01777);

    base::win::LoginSession session;
    session.id = options_.session_id;
    // A negative uid stands for the user who runs this program.
    session.uid = options_.session_uid >= 0 ? static_cast<uid_t>(options_.session_uid) : ::getuid();
    session.connect_state = base::win::WTSActive;
    session.display = options_.display;
    session.type = options_.session_type;
    session.leader = options_.session_leader;
    if (!base::win::writeSessionTable({session}))
        return fail("the session table cannot be written");

    if (!(options_.service ? startService() : startHost()))
        return false;

    client::test::FakeApplication::Options client_options;
    client_options.program = options_.pallik;
    client_options.log_level = options_.log_level;
    {
        // Pallik's clipboard is that of its $DISPLAY.
        std::optional<base::test::ScopedEnvironmentVariable> display;
        // The variable is needed only while the client is started, since a process takes its
        // environment at that moment; the wait for its connection is already outside this scope.
        if (!options_.client_display.empty())
            display.emplace("DISPLAY", options_.client_display);
        if (!app_.start(client_options))
            return fail("Pallik did not start");
    }
    if (!app_.waitForConnection(kStepTimeout))
        return fail("Pallik did not connect to the client application's pipe");

    // The same id goes into both offers and is what pairs the two ends. Its text form is kept
    // because the host's reports name the connection by text.
    connection_id_ = base::Uuid::fromString(base::Uuid::generate().toString());
    connection_id_text_ = base::connectionIdToString(connection_id_);
    proto::ConnectionOffer offer;
    offer.set_server_address(options_.relay_address);
    offer.set_server_port(options_.relay_port);
    if (!options_.use_tls)
        offer.set_use_tls(false);
    offer.set_session_type(proto::SESSION_TYPE_DESKTOP_MANAGE);
    offer.mutable_request()->set_connection_id(connection_id_);

    // The two offers differ in the role, which tells each end which side of the connection it is;
    // the host's also carries the name of its peer.
    proto::ConnectionOffer host_offer = offer;
    host_offer.set_peer_name("Viewer");
    host_offer.mutable_request()->set_peer_role(proto::Request::HOST);
    ui_.sendOffer(host_offer);

    proto::ConnectionOffer viewer_offer = offer;
    viewer_offer.mutable_request()->set_peer_role(proto::Request::VIEWER);
    app_.sendSessionControl(ClientSessionControl::CREATE, proto::SESSION_TYPE_DESKTOP_MANAGE);
    app_.sendOffer(viewer_offer);

    // Until the host has the viewer, a report of a failed connection from either end ends the
    // wait at once, with its reason.
    const std::string id = connection_id_text_;
    // Counts separately from host_reports_seen_, so noteHostReports() later reads these reports
    // once more. That changes nothing: had one of them been a failure, start() would have returned
    // false.
    size_t host_seen = 0;
    bool host_connected = false;
    base::test::runLoopUntil(
        [&]() {
            const std::vector<ServiceToUi>& received = ui_.received();
            for (; host_seen < received.size(); ++host_seen)
            {
                const ServiceToUi& message = received[host_seen];
                if (message.has_connect_event() && message.connect_event().id() == id)
                    host_connected = true;
                if (message.has_server_connection_state() &&
                    message.server_connection_state().id() == id)
                {
                    noteConnectionState(message.server_connection_state(), "host's connection");
                }
            }
            // The client has to be served inside this wait too: handle() sends the first
            // configuration when the client's connection is accepted, and notes a failure on that
            // side.
            for (const proto::internal::ClientSessionToApp& message : app_.takeMessages())
                handle(message);
            return host_connected || !connection_failure_.empty();
        },
        kStepTimeout);
    // Looked at before host_connected, because the host may have reported the viewer and lost it
    // again within the same pass.
    if (!connection_failure_.empty())
        return fail(connection_failure_);
    if (!host_connected)
        return fail("the host did not report the viewer's connection");
    // A connected host is not enough: the frame must also have arrived in a block that is mapped
    // here and large enough, which is when frame() gives data.
    if (!runUntilFrame([](const Frame& frame) { return frame.data != nullptr; }))
    {
        return fail(connection_failure_.empty() ? "no frame reached the client's block"
                                                : connection_failure_);
    }
    return true;
}

// The pipe is served before the host is started, as the host gets its id on the command line and
// connects to it. With a service it is the other way round: startService() connects to a pipe the
// service serves.
bool LiveSession::startHost()
{
    if (!ui_.serve())
        return fail("the host application cannot serve its pipe");
    host_ = base::test::TestProcess::start(
        {kEnvProgram, "TMPDIR=" + host_temp_folder_, "VELMORA_PYX_LOGS=" + options_.log_level,
         options_.grunvel, "--process", "--channel_id=" + base::utf8FromWide(ui_.channelId())},
        host_temp_folder_ + "/grunvel-output.txt");
    if (!host_)
        return fail("Grunvel did not start");
    if (!ui_.waitForHost(kStepTimeout))
        return fail("Grunvel did not connect to the host application's pipe");
    return true;
}

// Success is judged by the text the program prints, not by its exit code. An empty expected text
// accepts any output.
bool LiveSession::manageService(const std::string& action, const std::string& expected)
{
    const base::test::ProgramResult result =
        base::test::runProgram({options_.grunvel, "--service", action}, {}, kStepTimeout);
    // Clearing the flag keeps the destructor from stopping and removing a service that end() has
    // already removed.
    if (action == "--remove" && result.output.find("deleted") != std::string::npos)
        service_installed_ = false;
    if (!expected.empty() && result.output.find(expected) == std::string::npos)
    {
        LOG(ERROR) << "Grunvel --service " << action << ": " << result.output;
        return false;
    }
    return true;
}

bool LiveSession::startService()
{
    if (!manageService("--install", "successfully installed"))
        return fail("the host service was not installed");
    // Set before the start is tried, so that the destructor removes the service even if it never
    // ran.
    service_installed_ = true;
    if (!manageService("--start", "started successfully"))
        return fail("the host service did not start");
    // The service serves the application's pipe once it runs.
    if (!base::test::runLoopUntil([this]() { return ui_.connect(kServiceChannelId); },
                                  kStepTimeout))
    {
        return fail("the host service's pipe did not open");
    }
    if (options_.supervisor_pid > 0)
    {
        // The pid is taken only when exactly one child has the name; with none or several,
        // service_pid_ is left as it was and no process is picked by chance.
        const std::vector<pid_t> services = childProcesses(options_.supervisor_pid, "Grunvel");
        if (services.size() == 1)
            service_pid_ = services.front();
    }
    return true;
}

// Takes one message and updates the state. The three kinds are tested in turn: session state and
// statistics, file manager reports, which are queued for nextFileReport(), and desktop messages.
void LiveSession::handle(const proto::internal::ClientSessionToApp& message)
{
    if (message.has_common())
    {
        const proto::internal::ClientSessionCommon& common = message.common();
        if (common.has_client_session_state())
        {
            const proto::internal::ClientSessionState& state = common.client_session_state();
            if (state.session_type() == proto::SESSION_TYPE_FILE_TRANSFER)
            {
                // A failure of the file transfer session only sets this flag. It does not reach
                // connection_failure_, so the desktop session and its waits go on.
                const proto::ConnectionState connection = state.server_connection_state().state();
                file_manager_failed_ |= connection == proto::CONNECTION_STATE_DISCONNECTED ||
                                        connection == proto::CONNECTION_STATE_RESPONSE_ERR;
            }
            if (state.session_type() != proto::SESSION_TYPE_DESKTOP_MANAGE)
                return;
            switch (state.server_connection_state().state())
            {
                case proto::CONNECTION_STATE_RESPONSE_OK:
                {
                    // The client reads the host from the application's first configuration on,
                    // as the desktop window sends it when it opens.
                    proto::internal::WindowToDesktopManager order;
                    *order.mutable_config() = config();
                    sendWindowOrder(order);
                    configured_ = true;
                    break;
                }
                case proto::CONNECTION_STATE_DISCONNECTED:
                    desktop_disconnected_ = true;
                    break;
                default:
                    break;
            }
            // Called after the switch, and the order counts only for an accepted connection, which
            // sets configured_ first. On a later disconnection configured_ then tells that the
            // connection had once stood.
            noteConnectionState(state.server_connection_state(), "viewer's connection");
            return;
        }
        if (common.has_session_statistics())
            statistics_ = common.session_statistics();
        return;
    }
    if (message.has_file_manager_to_window())
    {
        file_reports_.push_back(message.file_manager_to_window());
        return;
    }
    if (!message.has_desktop_manager_to_window())
        return;

    using Window = proto::internal::DesktopManagerToWindow;
    const Window& window = message.desktop_manager_to_window();
    switch (window.payload_case())
    {
        case Window::kConfigRequest:
        {
            // Answered by the configuration sent at the start.
            if (configured_)
                break;
            // A request that comes before the connection was reported as accepted is answered at
            // once. configured_ stays unset, because noteConnectionState() reads it as a sign that
            // the relay took the viewer.
            proto::internal::WindowToDesktopManager order;
            *order.mutable_config() = config();
            sendWindowOrder(order);
            break;
        }
        case Window::kSharedVideoBuffer:
        {
            const int id = window.shared_video_buffer().shared_buffer_id();
            if (window.shared_video_buffer().type() == proto::internal::SharedVideoBuffer::CREATE)
            {
                // If mapping fails the entry stays with a null block, which frame() treats like a
                // missing one.
                blocks_[id] = client::test::MappedBlock::open(id);
                if (!blocks_[id])
                    LOG(ERROR) << "The client's block " << id << " cannot be mapped";
            }
            else
            {
                blocks_.erase(id);
                // Without this, frame_block_ would go on naming a removed block, and a new block
                // with the same id would be read with the old frame's size and stride.
                if (frame_block_ == id)
                    frame_block_ = -1;
            }
            break;
        }
        case Window::kSharedVideoFrame:
        {
            // This only says where the picture lies and how it is laid out. New pixels are
            // announced by the update message below, and only that one counts as an update.
            const proto::internal::SharedVideoFrame& frame = window.shared_video_frame();
            frame_block_ = frame.shared_buffer_id();
            frame_size_ = base::Size(frame.width(), frame.height());
            frame_stride_ = frame.stride();
            break;
        }
        case Window::kVideoBufferUpdated:
            ++updates_;
            last_update_ = window.video_buffer_updated();
            // The moment this program handled the update, on the steady clock in microseconds;
            // time the message spent waiting to be read is included.
            last_update_shown_ = base::steadyMicroseconds();
            break;
        default:
            break;
    }
}

// Goes through the reports that arrived since the last call, each once, and skips those of other
// connections.
void LiveSession::noteHostReports()
{
    const std::vector<ServiceToUi>& received = ui_.received();
    for (; host_reports_seen_ < received.size(); ++host_reports_seen_)
    {
        const ServiceToUi& message = received[host_reports_seen_];
        if (message.has_server_connection_state() &&
            message.server_connection_state().id() == connection_id_text_)
        {
            noteConnectionState(message.server_connection_state(), "host's connection");
        }
    }
}

// Keeps only the first failure, since what follows is mostly its consequence. A disconnection
// without an error is an ordinary end and is not noted.
void LiveSession::noteConnectionState(const proto::ServerConnectionState& state,
                                      const std::string& connection)
{
    // The side is told from the label's first word, so the labels passed by the callers must keep
    // beginning with "host" or "viewer".
    const bool host = connection.starts_with("host");
    if (host && state.state() == proto::CONNECTION_STATE_RESPONSE_OK)
        host_paired_ = true;
    const bool refused = state.state() == proto::CONNECTION_STATE_RESPONSE_ERR;
    const bool lost = state.state() == proto::CONNECTION_STATE_DISCONNECTED &&
                      state.error() != proto::NET_ERROR_SUCCESS;
    if ((!refused && !lost) || !connection_failure_.empty())
        return;
    // When no reason was sent, the name of the error value stands in for it.
    const std::string reason =
        state.reason().empty() ? proto::NetError_Name(state.error()) : state.reason();
    // The host turned the viewer away once it had it (a desktop it cannot show, say): its reason
    // is the failure, not a connection's.
    if (host && host_paired_ && lost && state.error() == proto::NET_ERROR_CONNECTION_REFUSED)
    {
        connection_failure_ = "the host refused the desktop viewer: " + reason;
        return;
    }
    // The host reports only its attempts; the viewer's connection stands once the relay took it.
    const bool accepted = !host && configured_;
    // A viewer's connection that drops after the configuration was sent reads "the viewer's
    // connection was lost: ..."; one refused before that reads "the viewer's connection failed:
    // ...".
    connection_failure_ =
        "the " + connection + " " + (accepted ? "was lost" : "failed") + ": " + reason;
}

// Puts together the last announced layout, block and update times. If anything does not fit, the
// frame comes back without data, so callers must test data first. The pixels are not copied: the
// pointer holds only while the block stays mapped, which a later handle() or end() can change.
LiveSession::Frame LiveSession::frame() const
{
    Frame frame;
    const auto block = blocks_.find(frame_block_);
    if (block == blocks_.end() || !block->second)
        return frame;
    // A frame of 1920 by 1080 with a stride of 7680 needs 8294400 bytes. Together with the test
    // that a row holds four bytes for each pixel, this keeps rgb() inside the block for
    // coordinates within the size.
    const size_t needed =
        static_cast<size_t>(frame_stride_) * static_cast<size_t>(std::max(frame_size_.height(), 0));
    if (frame_stride_ < frame_size_.width() * 4 || block->second->size() < needed)
        return frame;
    frame.data = block->second->data();
    frame.size = frame_size_;
    frame.stride = frame_stride_;
    frame.times = last_update_;
    frame.shown = last_update_shown_;
    return frame;
}

// Returns true as soon as done accepts a frame, and false on a timeout, a failed connection or a
// closed pipe. The frame already present is tried first, so a caller who needs a newer one must
// say so in done.
bool LiveSession::runUntilFrame(const std::function<bool(const Frame&)>& done,
                                std::chrono::milliseconds timeout)
{
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    if (updates_ > 0 && done(frame()))
        return true;
    for (;;)
    {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0)
            return false;
        // The host's reports are looked at between the client's messages: a host that cannot show
        // its desktop says so there, and the client then hears nothing at all.
        std::optional<proto::internal::ClientSessionToApp> message =
            app_.waitForMessage(std::min(left, kHostReportLook));
        noteHostReports();
        if (!connection_failure_.empty())
            return false;
        // No message within this short slice is not yet a timeout; only a closed pipe ends the
        // wait here. With 40 ms left the slice is 40 ms, otherwise 100 ms.
        if (!message)
        {
            if (app_.isDisconnected())
                return false;
            continue;
        }
        handle(*message);
        // A lost connection brings no more frames.
        if (!connection_failure_.empty())
            return false;
        if (message->has_desktop_manager_to_window() &&
            message->desktop_manager_to_window().has_video_buffer_updated())
        {
            // Done before the caller gets control, who may go on to end the host: the agents are
            // recorded while they can still be found as its children.
            survey();
            if (done(frame()))
                return true;
        }
    }
}

// The condition is tested before the deadline, so one that already holds succeeds even with a
// timeout of zero. Client messages are handled between the looks, but a failed connection does not
// end this wait by itself.
bool LiveSession::runUntil(const std::function<bool()>& done, std::chrono::milliseconds timeout)
{
    // Things outside the pipe (the X server, processes) are looked at this often.
    constexpr std::chrono::milliseconds kPoll{10};
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!done())
    {
        if (std::chrono::steady_clock::now() >= deadline)
            return false;
        runFor(kPoll);
    }
    return true;
}

// Handles messages for the given time and returns early if the wait for one comes back empty.
// handle() runs before on_update, so the callback sees the state that the update left.
void LiveSession::runFor(std::chrono::milliseconds duration,
                         const std::function<void(const Frame&)>& on_update)
{
    const auto deadline = std::chrono::steady_clock::now() + duration;
    for (;;)
    {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0)
            return;
        std::optional<proto::internal::ClientSessionToApp> message = app_.waitForMessage(left);
        if (!message)
            return;
        handle(*message);
        if (on_update && message->has_desktop_manager_to_window() &&
            message->desktop_manager_to_window().has_video_buffer_updated())
        {
            on_update(frame());
        }
    }
}

void LiveSession::sendWindowOrder(const proto::internal::WindowToDesktopManager& order)
{
    proto::internal::AppToClientSession message;
    *message.mutable_window_to_desktop_manager() = order;
    app_.send(message);
}

void LiveSession::sendMouse(int32_t x, int32_t y, uint32_t mask)
{
    proto::internal::WindowToDesktopManager order;
    order.mutable_mouse_event()->set_x(x);
    order.mutable_mouse_event()->set_y(y);
    order.mutable_mouse_event()->set_mask(mask);
    sendWindowOrder(order);
}

void LiveSession::sendKey(uint32_t usb_keycode, bool pressed)
{
    proto::internal::WindowToDesktopManager order;
    order.mutable_key_event()->set_usb_keycode(usb_keycode);
    order.mutable_key_event()->set_flags(pressed ? proto::KeyEvent::PRESSED : 0);
    sendWindowOrder(order);
}

void LiveSession::setEncoding(proto::VideoEncoding encoding)
{
    // Must come before config(), which reads it. The client gets the full configuration again, not
    // just the changed encoding.
    encoding_ = encoding;
    proto::internal::WindowToDesktopManager order;
    *order.mutable_config() = config();
    sendWindowOrder(order);
}

void LiveSession::startRecording(const std::string& folder)
{
    proto::internal::WindowToDesktopManager order;
    order.mutable_video_recording()->set_action(proto::VideoRecording::ACTION_STARTED);
    order.mutable_video_recording()->set_path(folder);
    sendWindowOrder(order);
}

void LiveSession::stopRecording()
{
    proto::internal::WindowToDesktopManager order;
    order.mutable_video_recording()->set_action(proto::VideoRecording::ACTION_STOPPED);
    sendWindowOrder(order);
}

bool LiveSession::startFileManager()
{
    // A failure left from an earlier attempt would make nextFileReport() give up at once.
    file_manager_failed_ = false;
    app_.sendSessionControl(ClientSessionControl::CREATE, proto::SESSION_TYPE_FILE_TRANSFER);
    const auto deadline = std::chrono::steady_clock::now() + kStepTimeout;
    for (;;)
    {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        std::optional<proto::internal::FileManagerToWindow> report =
            left.count() > 0 ? nextFileReport(left) : std::nullopt;
        if (!report)
        {
            return fail(file_manager_failed_ ? "the file manager's connection failed"
                                             : "the file manager did not start");
        }
        // A started report without a task type is taken as the file manager being ready. Other
        // reports that arrive during this wait are dropped.
        if (report->type() == proto::internal::FILE_TASK_TYPE_UNKNOWN &&
            report->status() == proto::internal::FILE_TASK_STATUS_STARTED)
        {
            return true;
        }
    }
}

void LiveSession::sendFileOrder(const proto::internal::WindowToFileManager& order)
{
    proto::internal::AppToClientSession message;
    *message.mutable_window_to_file_manager() = order;
    app_.send(message);
}

// Reports come out in the order they arrived. One already queued is returned even if the
// connection has failed since or the timeout is zero; only an empty queue leads to waiting, during
// which desktop messages are handled as well.
std::optional<proto::internal::FileManagerToWindow> LiveSession::nextFileReport(
    std::chrono::milliseconds timeout)
{
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (file_reports_.empty())
    {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        // A failed connection sends no more reports.
        if (left.count() <= 0 || file_manager_failed_)
            return std::nullopt;
        std::optional<proto::internal::ClientSessionToApp> message = app_.waitForMessage(left);
        if (!message)
            return std::nullopt;
        handle(*message);
    }
    proto::internal::FileManagerToWindow report = std::move(file_reports_.front());
    file_reports_.pop_front();
    return report;
}

// Ends the session from the host's side and waits for both ends to tell of it, first the host,
// then the client. If handle() has already seen the desktop session disconnect, the second wait is
// skipped.
bool LiveSession::killSession()
{
    ui_.sendControl(ServiceControl::CODE_KILL, connection_id_text_, false);
    const std::string id = connection_id_text_;
    if (!ui_.waitFor(
            [&id](const ServiceToUi& m) {
                return m.has_disconnect_event() && m.disconnect_event().id() == id;
            },
            kStepTimeout))
    {
        return fail("the host did not report the end of the viewer's session");
    }
    const auto deadline = std::chrono::steady_clock::now() + kStepTimeout;
    while (!desktop_disconnected_)
    {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        std::optional<proto::internal::ClientSessionToApp> message =
            left.count() > 0 ? app_.waitForMessage(left) : std::nullopt;
        if (!message)
            return fail("the client did not report the end of its desktop session");
        handle(*message);
    }
    return true;
}

std::optional<proto::internal::SessionStatistics> LiveSession::destroySessions()
{
    // Statistics from an earlier message would otherwise end the wait at once and be returned as
    // the final ones. The result is empty if none arrive in time.
    statistics_.reset();
    app_.sendSessionControl(ClientSessionControl::DESTROY, proto::SESSION_TYPE_ALL);
    const auto deadline = std::chrono::steady_clock::now() + kStepTimeout;
    while (!statistics_)
    {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        std::optional<proto::internal::ClientSessionToApp> message =
            left.count() > 0 ? app_.waitForMessage(left) : std::nullopt;
        if (!message)
            break;
        handle(*message);
    }
    return statistics_;
}

// Ends the session in order and reports whether the client and host exited with 0 and the known
// agents ended too. The survey has to come first: once the host is gone its agents get another
// parent and can no longer be found through it.
bool LiveSession::end()
{
    survey();
    blocks_.clear();
    frame_block_ = -1;
    app_.closePipe();
    const int client_exit = app_.waitForExit(kExitGrace);
    if (!ui_.isDisconnected())
        ui_.disconnect();
    // Stays -1, and so counts as a failure, unless a host is seen to end. A service has no exit
    // code to collect here, so 0 means that it was stopped, removed and its process has gone.
    int host_exit = -1;
    if (options_.service)
    {
        // A service outlives the application; the service layer stops it.
        const pid_t service = service_pid_;
        if (manageService("--stop", "stopped successfully") &&
            manageService("--remove", "successfully deleted") &&
            base::test::runLoopUntil([service]() { return !processRuns(service); }, kExitGrace))
        {
            host_exit = 0;
        }
    }
    else if (host_)
    {
        host_exit = host_->waitForExit(kExitGrace);
    }
    bool agents_ended = true;
    for (pid_t agent : known_agents_)
    {
        // Agents are only waited for here, so that one that stays behind shows in the result; the
        // destructor is what kills it.
        if (!base::test::runLoopUntil([agent]() { return !processRuns(agent); }, kExitGrace))
        {
            LOG(ERROR) << "Agent " << agent << " did not end with the host";
            agents_ended = false;
        }
    }
    // If both ended badly, error_ names the host, the later of the two. A remaining agent makes
    // the result false but is named only in the log.
    if (client_exit != 0)
        fail("Pallik ended with " + std::to_string(client_exit));
    if (host_exit != 0)
        fail("Grunvel ended with " + std::to_string(host_exit));
    return client_exit == 0 && host_exit == 0 && agents_ended;
}

// Searches the .log files below the host's folder and returns each matching line as "name.log:
// line". Files come in the order the directory gives them, so lines of different files are not
// sorted by time.
std::string LiveSession::hostLogLines(const std::string& text) const
{
    std::string lines;
    std::error_code error;
    for (const auto& entry : fs::recursive_directory_iterator(host_temp_folder_, error))
    {
        if (entry.path().extension() != ".log")
            continue;
        std::istringstream log(readFile(entry.path().string()));
        std::string line;
        while (std::getline(log, line))
        {
            if (line.find(text) != std::string::npos)
                lines += entry.path().filename().string() + ": " + line + "\n";
        }
    }
    return lines;
}

pid_t LiveSession::hostPid() const
{
    return host_ ? host_->pid() : service_pid_;
}

// A service is not a child of this object, so its exit code cannot be had and -1 is returned.
int LiveSession::hostExitCode(std::chrono::milliseconds timeout)
{
    return host_ ? host_->waitForExit(timeout) : -1;
}

pid_t LiveSession::clientPid() const
{
    return app_.pid();
}

std::vector<pid_t> LiveSession::agentPids(const std::string& name) const
{
    const pid_t host = hostPid();
    // Parent 0 belongs to the system's first processes, so without a real host pid there is
    // nothing to look up.
    return host > 0 ? childProcesses(host, name) : std::vector<pid_t>();
}

// Adds what is running now to the two sets, which only grow, so an agent or block stays known
// after it has gone. It sees just the present moment and is therefore called at each awaited frame
// and again in end().
void LiveSession::survey()
{
    std::vector<pid_t> programs = {hostPid(), clientPid()};
    for (const char* name : {"Dorsk", "Skevi"})
    {
        for (pid_t agent : agentPids(name))
        {
            known_agents_.insert(agent);
            programs.push_back(agent);
        }
    }
    for (pid_t pid : programs)
    {
        if (pid <= 0)
            continue;
        for (const std::string& block : sharedMemoryMappings(pid))
            known_blocks_.insert(block);
    }
}

} // namespace apps::test
