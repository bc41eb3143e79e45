#ifndef APPS_TEST_LIVE_SESSION_H
#define APPS_TEST_LIVE_SESSION_H

#include "base/desktop/size.h"
#include "client/test/fake_application.h"
#include "host/shared/test/fake_ui.h"
#include "proto/client_ui.pb.h"
#include "proto/desktop.pb.h"
#include "proto/relay.pb.h"

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace base::test {
class TestProcess;
} // namespace base::test

namespace apps::test {

// One live host-to-viewer session made of the real programs: the desktop application's two ends
// are played here. The host's (FakeUi) serves the pipe of a Grunvel in process mode, which starts
// the real Dorsk and Skevi that sit beside it for a login session of the session table; the
// client's (FakeApplication) starts Pallik. Both are offered the same connection id at the relay,
// the application answers the host's configuration request with the chosen encoding, and the
// client's frame blocks are mapped as the application maps them.
//
// The caller provides the X display, the relay and the environment the programs inherit
// ($ORVINTA_ROOT, $ORVINTA_IPC_DIR, $ORVINTA_CA_FILE for a TLS relay). Lives on a thread with a
// TYPE_ASIO loop, made before it; the waits run that loop. Destroying it ends what it started, by
// pid: the pipes close, and a program that has not ended in its grace time is killed, the agents
// included.
class LiveSession
{
public:
    // The minimum log level this process's VELMORA_PYX_LOGS asks for, as the programs read it
    // ("1" when unset or unreadable).
    static std::string logLevelFromEnvironment();

    struct Options
    {
        // Grunvel, with Dorsk and Skevi beside it.
        std::string grunvel;
        // Pallik.
        std::string pallik;
        // The X display of the login session the host serves.
        std::string display;
        // The X display of the viewer's computer, whose clipboard Pallik shares with the host
        // (Pallik's $DISPLAY); the caller's $DISPLAY when empty.
        std::string client_display;
        // The relay's address and port, TLS unless use_tls is false.
        std::string relay_address = "localhost";
        uint16_t relay_port = 0;
        bool use_tls = true;
        // The session table's entry: its id and user (ours unless given).
        uint32_t session_id = 1;
        int session_uid = -1;
        // The session's kind for the table ("wayland"; empty: an X session of |display|), and
        // the process whose environment names its variables (WAYLAND_DISPLAY, XDG_RUNTIME_DIR,
        // DBUS_SESSION_BUS_ADDRESS); 0 for none.
        std::string session_type;
        pid_t session_leader = 0;
        proto::VideoEncoding encoding = proto::VIDEO_ENCODING_VP8;
        // VELMORA_PYX_LOGS of the programs: by default the one this process was given, as the
        // desktop application hands its own level on.
        std::string log_level = logLevelFromEnvironment();
        // Where the host's logs go ($TMPDIR of Grunvel and its agents); a scratch folder if empty.
        // A service's logs go where its service layer says.
        std::string host_temp_folder;
        // Run Grunvel as the system service instead: installed and started through the service
        // layer (whose supervisor, when one runs, is |supervisor_pid|), the application connects
        // to its pipe, and the service is stopped and removed at the end.
        bool service = false;
        pid_t supervisor_pid = -1;
    };

    // A view of the client's current frame block.
    struct Frame
    {
        const uint8_t* data = nullptr;
        base::Size size;
        int stride = 0;
        // The times of the last update, as the client told them, and when it was handled here
        // (base::steadyMicroseconds(), the clock of the client's computer); none before the first.
        proto::internal::VideoBufferUpdated times;
        int64_t shown = 0;

        // The pixel at (x, y) as 0xRRGGBB.
        uint32_t rgb(int x, int y) const;
    };

    // Generous: sanitized programs start slowly on a loaded machine. Waits end when their event
    // comes.
    static constexpr std::chrono::milliseconds kStepTimeout{60000};

    explicit LiveSession(const Options& options);
    ~LiveSession();

    // Starts both programs and joins them: writes the session table, serves the host's pipe and
    // starts Grunvel, starts Pallik, offers the connection to both ends and waits until the first
    // frame is in the client's block. False with error() telling which step failed.
    bool start();
    const std::string& error() const { return error_; }

    // Handles the client's messages until |done| holds after a frame update (or at once), or until
    // |timeout|. Answers the last value of |done|.
    bool runUntilFrame(const std::function<bool(const Frame&)>& done,
                       std::chrono::milliseconds timeout = kStepTimeout);
    // Handles the client's messages until |done| holds (checked at least every few milliseconds)
    // or until |timeout|. Answers the last value of |done|.
    bool runUntil(const std::function<bool()>& done,
                  std::chrono::milliseconds timeout = kStepTimeout);
    // Handles the client's messages that come within |duration|; |on_update| is called after each
    // frame update.
    void runFor(std::chrono::milliseconds duration,
                const std::function<void(const Frame&)>& on_update = nullptr);
    // The current frame; empty (null data) before the first.
    Frame frame() const;
    size_t updateCount() const { return updates_; }

    // The application's orders to its desktop window.
    void sendMouse(int32_t x, int32_t y, uint32_t mask = 0);
    void sendKey(uint32_t usb_keycode, bool pressed);
    // A new configuration with |encoding|; later frames come in it.
    void setEncoding(proto::VideoEncoding encoding);
    void startRecording(const std::string& folder);
    void stopRecording();

    // Orders the application's file manager for the viewer's session: the client announces it to
    // the host, which takes the other end of its connection. True once the application has the
    // file manager's STARTED notice.
    bool startFileManager();
    // An order of the application's file-manager window.
    void sendFileOrder(const proto::internal::WindowToFileManager& order);
    // The file manager's next report to the application, in order, handling the client's other
    // messages meanwhile; none when none came within |timeout|.
    std::optional<proto::internal::FileManagerToWindow> nextFileReport(
        std::chrono::milliseconds timeout = kStepTimeout);

    // The host application's order to end the viewer's session (CODE_KILL). Waits until the
    // client reports the desktop session disconnected.
    bool killSession();
    // True once the client has reported the desktop session's connection ended.
    bool desktopDisconnected() const { return desktop_disconnected_; }
    // Why the desktop session's connection failed or was lost, as the client or the host reported
    // it ("the viewer's connection failed: connection refused by localhost:4443"); empty while
    // it stands or when it ended by an order.
    const std::string& connectionFailure() const { return connection_failure_; }
    // The client application's order to end every session; answers the statistics the client
    // sends then.
    std::optional<proto::internal::SessionStatistics> destroySessions();
    // Closes both applications' pipes and waits for the programs to end: true when Grunvel and
    // Pallik ended with 0 and the agents ended too.
    bool end();

    pid_t hostPid() const;
    // Waits up to |timeout| for Grunvel in process mode to end: its exit code, -1 after a signal,
    // when it runs on, or for a service.
    int hostExitCode(std::chrono::milliseconds timeout);
    pid_t clientPid() const;
    // The agents Grunvel runs now (its child processes named |name|: "Dorsk", "Skevi").
    std::vector<pid_t> agentPids(const std::string& name) const;
    // Every agent seen so far, for the final checks.
    const std::set<pid_t>& knownAgents() const { return known_agents_; }
    // The POSIX shared-memory blocks ("/dev/shm/...") the programs have mapped so far.
    const std::set<std::string>& knownBlocks() const { return known_blocks_; }
    // Looks at the programs' mappings and children now (also done at each frame update).
    void survey();

    const std::string& connectionIdText() const { return connection_id_text_; }
    host::test::FakeUi& hostApplication() { return ui_; }
    client::test::FakeApplication& clientApplication() { return app_; }
    // The folder of the host's logs.
    const std::string& hostTempFolder() const { return host_temp_folder_; }
    // The lines of the host's logs (Grunvel's and its agents') that hold |text|.
    std::string hostLogLines(const std::string& text) const;

private:
    bool fail(const std::string& step);
    bool startHost();
    bool startService();
    // Runs Grunvel with "--service |action|"; false when it did not print |expected|.
    bool manageService(const std::string& action, const std::string& expected);
    void handle(const proto::internal::ClientSessionToApp& message);
    // Notes a failure in a report of the state of |connection| ("viewer's connection", "host's
    // connection").
    void noteConnectionState(const proto::ServerConnectionState& state,
                             const std::string& connection);
    // Notes the host's reports on the viewer's connection that came since the last call.
    void noteHostReports();
    void sendWindowOrder(const proto::internal::WindowToDesktopManager& order);
    proto::DesktopConfig config() const;

    Options options_;
    std::string error_;
    std::string host_temp_folder_;
    std::unique_ptr<base::test::ScratchDir> own_temp_;
    host::test::FakeUi ui_;
    size_t host_reports_seen_ = 0;
    client::test::FakeApplication app_;
    std::unique_ptr<base::test::TestProcess> host_;
    pid_t service_pid_ = -1;
    bool service_installed_ = false;
    std::string connection_id_;
    std::string connection_id_text_;
    proto::VideoEncoding encoding_;

    std::map<int, std::unique_ptr<client::test::MappedBlock>> blocks_;
    int frame_block_ = -1;
    base::Size frame_size_;
    int frame_stride_ = 0;
    size_t updates_ = 0;
    proto::internal::VideoBufferUpdated last_update_;
    int64_t last_update_shown_ = 0;
    bool configured_ = false;
    bool desktop_disconnected_ = false;
    // The relay paired the host's connection with the viewer's: an end after it is the host's
    // doing (a refusal of the viewer), not a failed connection.
    bool host_paired_ = false;
    std::string connection_failure_;
    std::optional<proto::internal::SessionStatistics> statistics_;
    std::deque<proto::internal::FileManagerToWindow> file_reports_;
    // The file manager's connection ended or was refused.
    bool file_manager_failed_ = false;

    std::set<pid_t> known_agents_;
    std::set<std::string> known_blocks_;
};

// The child processes of |parent| whose program name is |name|.
std::vector<pid_t> childProcesses(pid_t parent, const std::string& name);
// The POSIX shared-memory files |pid| has mapped, as "/dev/shm/<name>".
std::set<std::string> sharedMemoryMappings(pid_t pid);
bool processRuns(pid_t pid);
// Ends |agent| once its host has ended: it is given |grace| to end on its own (it notices the
// host's pipe closing and removes its shared memory as it ends), then killed, which leaves its
// blocks behind. False when it had to be killed.
bool endAgentAfterHost(pid_t agent, std::chrono::milliseconds grace);

} // namespace apps::test

#endif // APPS_TEST_LIVE_SESSION_H
