#ifndef UPDATER_SERVICE_NAMED_PIPE_SERVICE_H
#define UPDATER_SERVICE_NAMED_PIPE_SERVICE_H

#include "updater/data/enums.h"
#include "updater/data/update_description.h"
#include "updater/data/updater_settings.h"
#include "updater/service/message.h"
#include "updater/service/named_pipe_server.h"

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace updater::service {

class ServiceManager;
class UpdateService;

// The record of one connected client: its folders as Base64 exactly as received, and whether it
// asked to stop an installation.
struct Agents
{
    std::string appDirPath;
    std::string localDirPath;
    std::string updateDirPath;
    std::string workingDir;
    bool isInterrupted = false;

    friend bool operator==(const Agents&, const Agents&) = default;
};

// "Agents(appDirPath=..., localDirPath=..., updateDirPath=..., workingDir=...,
// isInterrupted=false)".
std::string toString(const Agents& agents);

// The updater's service at work: accepts desktop-application clients on the updater's pipe,
// greets each, serves its requests through the update runner and answers them, and checks for
// updates on its own in the background.
//
// Threads: start() blocks its caller until stop(); the accept loop, each client's session and
// the background loop run on threads of their own. A session's thread is joined as soon as it has
// ended (by the accept loop or the next session to end), so threads do not pile up over many
// connections; at most max_clients sessions run at once. stop() may come from any thread. The
// object outlives its threads: the destructor stops and joins them.
class NamedPipeService
{
public:
    // Waits |duration|; answers false when the service stops meanwhile.
    using Wait = std::function<bool(std::chrono::milliseconds duration)>;
    // A whole number uniformly drawn from [0, bound).
    using Random = std::function<int32_t(int32_t bound)>;
    // Starts a thread running |body|; throws std::system_error when it cannot.
    using StartThread = std::function<std::thread(std::function<void()> body)>;

    // Clients served at once. The desktop application of each logged-in user holds one
    // connection, so even a busy terminal server stays far below this; each session holds a
    // thread, and without a bound a flood of connections would take every thread the process may
    // have. A client beyond it is turned away (logged) until another leaves.
    static constexpr size_t kMaxClients = 64;

    struct Options
    {
        std::string pipe_path;   // updaterPipePath() by default
        std::string group;       // updaterGroup() by default
        std::string data_folder; // the service's data folder: settings, downloads, log
        std::string app_folder;  // the installed application
        bool create_log_file = true;
        // Null for the real clock and the process's generator. A test's wait is asked and
        // then, when it answers true, the service still stops early on stop().
        Wait wait;
        Random random;
        size_t max_clients = kMaxClients;
        // Null for std::thread; tests make it fail.
        StartThread start_thread;
    };

    // The defaults: the service's folders below $ORVINTA_ROOT.
    static Options defaultOptions();

    NamedPipeService(Options options, UpdateService* update_service);
    ~NamedPipeService();

    // Set before start(); reports RUNNING for every pipe instance.
    void setServiceManager(ServiceManager* manager) { service_manager_ = manager; }

    // Loads the settings, starts the accept loop and the background loop, and returns once
    // stop() has been called.
    void start();
    // Any thread: closes the pipe and every client, ends the loops' waits, lets an install
    // that is replacing files end, and makes start() return.
    void stop();

    // The settings file path and the folders as the runner takes them.
    std::string settingsPath() const;
    std::string downloadFolder() const;

    // Reads the settings (defaults written when missing or undecodable; an undecodable file
    // kept as "updater-settings.json.bad"); the interval is at least 5 minutes.
    data::UpdaterSettings loadSettings();
    // Writes the default settings to |path| and answers them.
    static data::UpdaterSettings createUpdaterSettingsJSON(const std::string& path);

    // How many clients are in the table.
    size_t clientCount() const;

private:
    using Connection = std::shared_ptr<NamedPipeServer>;

    void acceptLoop();
    // One turn of the accept loop: waits for a client and starts its session. False when the
    // loop is to end (the service stops).
    bool acceptClient();
    // Registers, greets and starts the session of |connection|, or turns it away.
    void startSession(const Connection& connection);
    void handleClient(const Connection& connection, uint64_t session);
    // Joins the threads of the sessions that have ended.
    void joinEndedSessions();
    void dispatch(const Connection& connection, const Frame& frame);
    void write(NamedPipeServer& connection, const OutgoingMessage& message);
    void sendMessage(NamedPipeServer& connection,
                     const std::optional<data::UpdateDescription>& description,
                     std::optional<data::enums::UpdateState> state, bool required);
    void updateCheck(const Connection& connection, const std::string& text, bool parts_check);
    void startDownload(const Connection& connection, const std::string& text);
    void startInstall(const Connection& connection, const std::string& text);
    void remoteServiceCommand(const Connection& connection, const std::string& text);
    void onDownloadProgress(NamedPipeServer& connection, const std::string& line,
                            int32_t current_attempt, int32_t try_count);
    void notifyClientsForInstall(bool required);
    void backgroundUpdateLoop(const data::UpdaterSettings& settings);

    // The client's record; nothing when it has none.
    std::optional<Agents> agentsOf(const Connection& connection) const;
    void updateAgents(const Connection& connection, const std::function<void(Agents*)>& change);
    void removeClient(const Connection& connection);
    // True when the Base64 folder lies in the application or the service's data folder; logs
    // an ERROR line otherwise.
    bool folderAllowed(const std::string& base64_folder) const;
    bool wait(std::chrono::milliseconds duration);
    int32_t random(int32_t bound);
    bool stopping() const;

    Options options_;
    UpdateService* update_service_;
    ServiceManager* service_manager_ = nullptr;

    mutable std::mutex lock_;
    std::condition_variable wake_;
    bool stopping_ = false;
    std::vector<std::pair<Connection, Agents>> clients_;
    std::unique_ptr<PipeListener> listener_;
    // The accept loop's and the background loop's.
    std::vector<std::thread> threads_;
    // The client sessions' threads by session number, and the numbers of those that have ended
    // and wait to be joined. A session's thread is entered here under the lock before it can
    // end, so every ended number has its thread.
    std::map<uint64_t, std::thread> sessions_;
    std::vector<uint64_t> ended_sessions_;
    uint64_t next_session_ = 0;
    std::optional<data::UpdateDescription> latest_description_;

    NamedPipeService(const NamedPipeService&) = delete;
    NamedPipeService& operator=(const NamedPipeService&) = delete;
};

} // namespace updater::service

#endif // UPDATER_SERVICE_NAMED_PIPE_SERVICE_H
