#include "updater/service/named_pipe_service.h"

#include "native/known_folders.h"
#include "updater/data/distribution.h"
#include "updater/service/service_manager.h"
#include "updater/service/update_service.h"
#include "updater/util/base64.h"
#include "updater/util/json_file.h"
#include "updater/util/logger.h"

#include <filesystem>
#include <iostream>
#include <random>

namespace updater::service {

namespace {

namespace fs = std::filesystem;
using data::enums::UpdateState;

constexpr char kSettingsFile[] = "updater-settings.json";
constexpr char kBadSettingsSuffix[] = ".bad";
constexpr char kServiceMode[] = "Work";
// A background interval below this many minutes would hammer the update server.
constexpr int32_t kMinUpdateInterval = 5;
// The reply after a background download for a client waits this long.
constexpr std::chrono::milliseconds kDownloadReplyDelay(10000);
// Back-off after a pipe that could not be made, and after a failed background run.
constexpr std::chrono::milliseconds kPipeRetryDelay(1000);
constexpr std::chrono::milliseconds kBackgroundRetryDelay(60000);
constexpr std::chrono::milliseconds kMinute(60000);

std::string messageOf(const std::exception& error)
{
    const std::string message = error.what();
    return message.empty() ? std::string("null") : message;
}

std::string stateText(const std::optional<data::UpdateDescription>& description)
{
    return description ? std::string(data::enums::name(description->state)) : std::string("null");
}

std::string decoded(const std::string& base64)
{
    return util::decodeBase64(base64).value_or(std::string());
}

// True when |path| is |root| or lies below it, both taken with their links resolved.
bool liesIn(const fs::path& path, const std::string& root)
{
    std::error_code error;
    const fs::path base = fs::weakly_canonical(root, error);
    if (error || base.empty())
        return false;
    auto part = path.begin();
    for (auto base_part = base.begin(); base_part != base.end(); ++base_part, ++part)
    {
        if (base_part->empty())
            continue;
        if (part == path.end() || *part != *base_part)
            return false;
    }
    return true;
}

} // namespace

std::string toString(const Agents& agents)
{
    return "Agents(appDirPath=" + agents.appDirPath + ", localDirPath=" + agents.localDirPath +
           ", updateDirPath=" + agents.updateDirPath + ", workingDir=" + agents.workingDir +
           ", isInterrupted=" + (agents.isInterrupted ? "true" : "false") + ")";
}

// static
NamedPipeService::Options NamedPipeService::defaultOptions()
{
    Options options;
    options.pipe_path = updaterPipePath();
    options.group = updaterGroup();
    options.data_folder = native::programDataFolder() + "/Kestrava LLC/Services/Velmora Updater";
    options.app_folder = native::programFilesFolder() + "/Kestrava LLC/Orvinta Desktop";
    return options;
}

NamedPipeService::NamedPipeService(Options options, UpdateService* update_service)
    : options_(std::move(options)), update_service_(update_service)
{}

NamedPipeService::~NamedPipeService()
{
    stop();
    std::vector<std::thread> threads;
    {
        std::lock_guard<std::mutex> guard(lock_);
        threads.swap(threads_);
    }
    for (std::thread& thread : threads)
        thread.join();
    // The accept loop has ended: no session starts any more, and those left end on their closed
    // connections.
    std::map<uint64_t, std::thread> sessions;
    {
        std::lock_guard<std::mutex> guard(lock_);
        sessions.swap(sessions_);
        ended_sessions_.clear();
    }
    for (auto& [session, thread] : sessions)
        thread.join();
}

std::string NamedPipeService::settingsPath() const
{
    return options_.data_folder + "/" + kSettingsFile;
}

std::string NamedPipeService::downloadFolder() const
{
    return options_.data_folder + "/updates";
}

size_t NamedPipeService::clientCount() const
{
    std::lock_guard<std::mutex> guard(lock_);
    return clients_.size();
}

bool NamedPipeService::stopping() const
{
    std::lock_guard<std::mutex> guard(lock_);
    return stopping_;
}

bool NamedPipeService::wait(std::chrono::milliseconds duration)
{
    if (options_.wait && !options_.wait(duration))
        return false;
    std::unique_lock<std::mutex> guard(lock_);
    if (options_.wait)
        return !stopping_;
    return !wake_.wait_for(guard, duration, [this] { return stopping_; });
}

int32_t NamedPipeService::random(int32_t bound)
{
    if (bound <= 0)
        return 0;
    if (options_.random)
        return options_.random(bound);
    static thread_local std::mt19937 generator{std::random_device{}()};
    return std::uniform_int_distribution<int32_t>(0, bound - 1)(generator);
}

void NamedPipeService::start()
{
    if (options_.create_log_file)
        util::Logger::createLogFile();
    data::UpdaterSettings settings = loadSettings();

    {
        std::lock_guard<std::mutex> guard(lock_);
        if (stopping_)
            return;
        threads_.emplace_back([this] { acceptLoop(); });
        threads_.emplace_back([this, settings] { backgroundUpdateLoop(settings); });
    }
    std::unique_lock<std::mutex> guard(lock_);
    wake_.wait(guard, [this] { return stopping_; });
}

void NamedPipeService::stop()
{
    std::vector<Connection> connections;
    {
        std::lock_guard<std::mutex> guard(lock_);
        if (stopping_)
            return;
        stopping_ = true;
        if (listener_)
            listener_->close();
        for (const auto& [connection, agents] : clients_)
            connections.push_back(connection);
    }
    wake_.notify_all();
    for (const Connection& connection : connections)
        connection->close();
    if (update_service_)
        update_service_->stop();
}

data::UpdaterSettings NamedPipeService::createUpdaterSettingsJSON(const std::string& path)
{
    data::UpdaterSettings settings;
    util::writeJsonFile(path, settings);
    return settings;
}

data::UpdaterSettings NamedPipeService::loadSettings()
{
    const std::string path = settingsPath();
    data::UpdaterSettings settings;
    try
    {
        std::optional<data::UpdaterSettings> read = util::readJsonFile<data::UpdaterSettings>(path);
        settings = read ? *read : createUpdaterSettingsJSON(path);
    }
    catch (const util::JsonDecodeError& error)
    {
        // The file is kept for a person to look at; the service goes on with the defaults.
        util::Logger::log("ERROR | Settings do not decode, kept as " + path + kBadSettingsSuffix +
                          ": " + messageOf(error));
        std::error_code ignored;
        fs::rename(path, path + kBadSettingsSuffix, ignored);
        try
        {
            settings = createUpdaterSettingsJSON(path);
        }
        catch (const util::JsonWriteError& write_error)
        {
            util::Logger::log("ERROR | " + messageOf(write_error));
        }
    }
    catch (const util::JsonWriteError& error)
    {
        util::Logger::log("ERROR | " + messageOf(error));
    }
    if (settings.update_interval < kMinUpdateInterval)
        settings.update_interval = kMinUpdateInterval;
    return settings;
}

void NamedPipeService::acceptLoop()
{
    while (!stopping())
    {
        // Only stop() ends the loop: a failure of one turn is logged and the next turn waits for
        // the next client, or no client could reach the service again until it restarts.
        try
        {
            if (!acceptClient())
                break;
        }
        catch (const std::exception& error)
        {
            util::Logger::log("Unhandled exception: " + messageOf(error));
            wait(kPipeRetryDelay);
        }
    }
}

bool NamedPipeService::acceptClient()
{
    PipeListener* listener = nullptr;
    {
        std::lock_guard<std::mutex> guard(lock_);
        if (!listener_)
            listener_ = PipeListener::create(options_.pipe_path, options_.group);
        listener = listener_.get();
    }
    if (!listener)
    {
        wait(kPipeRetryDelay);
        return true;
    }
    if (service_manager_)
        service_manager_->setServiceStatus(base::win::kServiceRunning);

    std::unique_ptr<NamedPipeServer> accepted = listener->accept();
    joinEndedSessions();
    if (!accepted)
    {
        if (stopping())
            return false;
        std::lock_guard<std::mutex> guard(lock_);
        listener_.reset();
        return true;
    }
    util::Logger::log("Connected to named pipe successfully");
    startSession(Connection(std::move(accepted)));
    return true;
}

void NamedPipeService::startSession(const Connection& connection)
{
    const NamedPipeServer::Peer& peer = connection->peer();
    size_t connected = 0;
    {
        std::lock_guard<std::mutex> guard(lock_);
        if (stopping_)
        {
            connection->close();
            return;
        }
        connected = clients_.size();
        if (connected < options_.max_clients)
            clients_.emplace_back(connection, Agents());
    }
    if (connected >= options_.max_clients)
    {
        util::Logger::log("Refused a client (pid " + std::to_string(peer.pid) + ", uid " +
                          std::to_string(peer.uid) + "): " + std::to_string(connected) +
                          " clients are connected already");
        connection->close();
        return;
    }
    try
    {
        write(*connection, MessageAboutService(kServiceMode));
    }
    catch (const IOException& error)
    {
        util::Logger::log("Failed to create or connect to a named pipe. Error: " +
                          messageOf(error));
        removeClient(connection);
        connection->close();
        return;
    }
    try
    {
        std::lock_guard<std::mutex> guard(lock_);
        const uint64_t session = next_session_++;
        auto body = [this, connection, session] { handleClient(connection, session); };
        std::thread thread =
            options_.start_thread ? options_.start_thread(std::move(body)) : std::thread(body);
        sessions_.emplace(session, std::move(thread));
    }
    catch (const std::exception& error)
    {
        // Out of threads: this client goes, the service goes on with those it has.
        util::Logger::log("Failed to start the session of a client (pid " +
                          std::to_string(peer.pid) + "): " + messageOf(error));
        removeClient(connection);
        connection->close();
    }
}

void NamedPipeService::joinEndedSessions()
{
    std::vector<std::thread> ended;
    {
        std::lock_guard<std::mutex> guard(lock_);
        for (const uint64_t session : ended_sessions_)
        {
            auto entry = sessions_.find(session);
            if (entry == sessions_.end())
                continue;
            ended.push_back(std::move(entry->second));
            sessions_.erase(entry);
        }
        ended_sessions_.clear();
    }
    // Each has only to return from its function.
    for (std::thread& thread : ended)
        thread.join();
}

void NamedPipeService::removeClient(const Connection& connection)
{
    std::lock_guard<std::mutex> guard(lock_);
    std::erase_if(clients_, [&](const auto& entry) { return entry.first == connection; });
}

std::optional<Agents> NamedPipeService::agentsOf(const Connection& connection) const
{
    std::lock_guard<std::mutex> guard(lock_);
    for (const auto& [client, agents] : clients_)
    {
        if (client == connection)
            return agents;
    }
    return std::nullopt;
}

void NamedPipeService::updateAgents(const Connection& connection,
                                    const std::function<void(Agents*)>& change)
{
    std::lock_guard<std::mutex> guard(lock_);
    for (auto& [client, agents] : clients_)
    {
        if (client == connection)
            change(&agents);
    }
}

void NamedPipeService::handleClient(const Connection& connection, uint64_t session)
{
    util::Logger::log("PipeReader Start");
    try
    {
        for (;;)
        {
            std::cout << "pipeClient NamedPipeServer(pid=" << connection->peer().pid << ")"
                      << std::endl;
            std::optional<Frame> frame =
                readFrame([&](std::span<uint8_t> bytes) { connection->inputStream().read(bytes); });
            if (frame)
                dispatch(connection, *frame);
        }
    }
    catch (const IOException& error)
    {
        util::Logger::log("Client disconnected: " + messageOf(error));
    }
    catch (const std::exception& error)
    {
        util::Logger::log("Other exception " + messageOf(error) + " null");
        std::cerr << "Other exception: " << error.what() << std::endl;
    }
    util::Logger::log("finally");
    connection->close();
    removeClient(connection);
    // The sessions that ended before this one are joined here, and this one is left to the next
    // to end or to the accept loop: only a thread that has nothing left to do is ever joined.
    joinEndedSessions();
    std::lock_guard<std::mutex> guard(lock_);
    ended_sessions_.push_back(session);
}

void NamedPipeService::dispatch(const Connection& connection, const Frame& frame)
{
    const std::optional<UpdaterMessageType> type = messageTypeFromCode(frame.code);
    if (!type)
        return;
    switch (*type)
    {
        case UpdaterMessageType::UPDATE_CLEAR:
        {
            const MessageClearUpdate message(frame.text);
            if (!folderAllowed(message.app_dir))
                return;
            update_service_->clearUpdate(message.app_dir);
            return;
        }
        case UpdaterMessageType::UPDATE_CHECK:
            updateCheck(connection, frame.text, false);
            return;
        case UpdaterMessageType::UPDATE_PARTS:
            updateCheck(connection, frame.text, true);
            return;
        case UpdaterMessageType::UPDATE_START_DOWNLOAD_MESSAGE:
            startDownload(connection, frame.text);
            return;
        case UpdaterMessageType::UPDATE_START_INSTALL_MESSAGE:
            startInstall(connection, frame.text);
            return;
        case UpdaterMessageType::REMOTE_COMMAND_SERVICE_MESSAGE:
            remoteServiceCommand(connection, frame.text);
            return;
        case UpdaterMessageType::UPDATE_STOP_INSTALL_MESSAGE:
            updateAgents(connection, [](Agents* agents) { agents->isInterrupted = true; });
            return;
        default:
            return;
    }
}

bool NamedPipeService::folderAllowed(const std::string& base64_folder) const
{
    const std::optional<std::string> folder = util::decodeBase64(base64_folder);
    if (folder && !folder->empty() && fs::path(*folder).is_absolute())
    {
        std::error_code error;
        const fs::path canonical = fs::weakly_canonical(*folder, error);
        if (!error &&
            (liesIn(canonical, options_.app_folder) || liesIn(canonical, options_.data_folder)))
        {
            return true;
        }
    }
    util::Logger::log("ERROR | Refused a folder outside the application and service folders: " +
                      (folder ? *folder : base64_folder));
    return false;
}

void NamedPipeService::write(NamedPipeServer& connection, const OutgoingMessage& message)
{
    const std::vector<uint8_t> frame = message.createByteMessage();
    connection.outputStream().write(frame);
}

void NamedPipeService::sendMessage(NamedPipeServer& connection,
                                   const std::optional<data::UpdateDescription>& description,
                                   std::optional<UpdateState> state, bool required)
{
    util::Logger::log(
        "Send message state = " + (state ? std::string(data::enums::name(*state)) : "null") +
        " updateTo = " + (description ? std::to_string(description->update_to) : "null") + " ");
    if (!state)
    {
        write(connection, MessageUpdateMissing());
        return;
    }
    switch (*state)
    {
        case UpdateState::READY_FOR_DOWNLOADING:
            if (description && required)
                write(connection,
                      MessageReadyForDownload(description->update_to, description->mode, true));
            return;
        case UpdateState::READY_FOR_INSTALL:
            if (description)
                write(connection,
                      MessageReadyForInstall(description->update_to, description->mode, required));
            return;
        case UpdateState::INSTALLED:
            write(connection, MessageInstallUpdateFinish());
            return;
        default:
            write(connection, MessageUpdateMissing());
            return;
    }
}

void NamedPipeService::updateCheck(const Connection& connection, const std::string& text,
                                   bool parts_check)
{
    // A body that does not decode ends the session; it is not the check's failure.
    const MessageCheckUpdate message(text);
    try
    {
        std::optional<Agents> agents = agentsOf(connection);
        if (!agents)
            return;
        if (!folderAllowed(message.app_dir) || !folderAllowed(message.update_dir) ||
            !folderAllowed(message.working_dir))
        {
            sendMessage(*connection, std::nullopt, std::nullopt, false);
            return;
        }
        updateAgents(connection, [&](Agents* record) {
            record->appDirPath = message.app_dir;
            record->localDirPath = message.local_dir_path;
            record->updateDirPath = message.update_dir;
            record->workingDir = message.working_dir;
            record->isInterrupted = false;
        });
        agents = agentsOf(connection);
        if (!agents)
            return;

        const UpdateService::CheckResult result =
            update_service_->checkUpdate(agents->appDirPath, agents->updateDirPath, parts_check);
        const std::optional<data::UpdateDescription>& d = result.description;
        const bool r = result.required;
        if (!d)
        {
            sendMessage(*connection, std::nullopt, std::nullopt, false);
            util::Logger::log("Update missing");
            return;
        }
        const UpdateState state = d->state;
        if (r && state == UpdateState::READY_FOR_DOWNLOADING)
        {
            sendMessage(*connection, d, state, r);
            util::Logger::log("Update ready for installing");
            return;
        }
        const bool offered = state == UpdateState::READY_FOR_DOWNLOADING ||
                             state == UpdateState::READY_PARTS_FOR_DOWNLOADING ||
                             state == UpdateState::READY_PARTS_FOR_INSTALL ||
                             state == UpdateState::READY_FOR_INSTALL;
        if (!r && d->update_to <= d->update_from && !offered)
        {
            write(*connection, MessageUpdateMissing());
            util::Logger::log("Update missing");
            return;
        }
        if (state == UpdateState::READY_FOR_INSTALL)
        {
            sendMessage(*connection, d, state, r);
            util::Logger::log("Update ready for installing");
            return;
        }

        write(*connection, MessageUpdateMissing());
        util::Logger::log("Update missing download in background");
        const std::string download_folder = util::encodeBase64(downloadFolder());
        const std::optional<data::UpdateDescription> n =
            update_service_->downloadUpdate(agents->updateDirPath, download_folder, nullptr);
        if (n && n->state == UpdateState::READY_PARTS_FOR_INSTALL)
        {
            if (update_service_->prepareInstallUpdate(agents->appDirPath, agents->updateDirPath, {},
                                                      true))
            {
                update_service_->installUpdate(
                    agents->appDirPath, "0", {}, agents->localDirPath, agents->updateDirPath,
                    agents->workingDir, download_folder, true, connection->peer().session_id);
            }
            util::Logger::log("Update downloaded");
            return;
        }
        if (!wait(kDownloadReplyDelay))
            return;
        sendMessage(*connection, n, n ? std::optional<UpdateState>(n->state) : std::nullopt, false);
        util::Logger::log("Update ready for installing update not required");
        util::Logger::log("Update downloaded");
    }
    catch (const std::exception& error)
    {
        util::Logger::log("Error during update check " + messageOf(error));
        write(*connection, MessageUpdateMissing());
    }
}

void NamedPipeService::onDownloadProgress(NamedPipeServer& connection, const std::string& line,
                                          int32_t current_attempt, int32_t try_count)
{
    write(connection, MessageProcessUpdate(line, current_attempt, try_count));
}

void NamedPipeService::startDownload(const Connection& connection, const std::string& text)
{
    const MessageStartDownloadUpdate message(text);
    const std::optional<Agents> agents = agentsOf(connection);
    if (!agents)
        return;
    NamedPipeServer* target = connection.get();
    const std::optional<data::UpdateDescription> n = update_service_->downloadUpdate(
        agents->updateDirPath, util::encodeBase64(downloadFolder()),
        [this, target](const std::string& line, int32_t attempt, int32_t try_count) {
            onDownloadProgress(*target, line, attempt, try_count);
        });
    sendMessage(*connection, n, n ? std::optional<UpdateState>(n->state) : std::nullopt, true);
}

void NamedPipeService::startInstall(const Connection& connection, const std::string& text)
{
    const MessageStartInstallUpdate message(text);
    const std::optional<Agents> agents = agentsOf(connection);
    if (!agents)
        return;
    if (agents->isInterrupted)
    {
        util::Logger::log("Update has interrupted by user");
        return;
    }
    if (!folderAllowed(message.working_dir))
    {
        write(*connection, MessageUpdateMissing());
        return;
    }
    if (!update_service_->prepareInstallUpdate(agents->appDirPath, agents->updateDirPath,
                                               message.app_args, false))
    {
        write(*connection, MessageUpdateMissing());
        return;
    }
    sendMessage(*connection, std::nullopt, UpdateState::INSTALLED, false);
    update_service_->installUpdate(agents->appDirPath, message.pid, message.app_args,
                                   agents->localDirPath, agents->updateDirPath, message.working_dir,
                                   util::encodeBase64(downloadFolder()), false,
                                   connection->peer().session_id);
}

void NamedPipeService::remoteServiceCommand(const Connection& connection, const std::string& text)
{
    using Operation = MessageCommandRemoteService::OperationWithService;
    const MessageCommandRemoteService message(text);
    if (folderAllowed(message.proj_dir))
    {
        switch (message.operation)
        {
            case Operation::INSTALL:
                update_service_->installRemoteService(message.proj_dir, message.local_dir);
                break;
            case Operation::UNINSTALL:
                update_service_->uninstallRemoteService(message.proj_dir, message.local_dir);
                break;
            case Operation::UPDATE:
                update_service_->updateRemoteService(message.proj_dir, message.local_dir);
                break;
            case Operation::RESTART:
                update_service_->restartRemoteService(message.proj_dir, message.local_dir);
                break;
        }
    }
    write(*connection, MessageCommandCompletedRemoteService());
}

void NamedPipeService::notifyClientsForInstall(bool required)
{
    if (!latest_description_)
        return;
    std::vector<std::pair<Connection, Agents>> clients;
    {
        std::lock_guard<std::mutex> guard(lock_);
        clients = clients_;
    }
    const std::string download_folder = util::encodeBase64(downloadFolder());
    for (const auto& [connection, agents] : clients)
    {
        const std::optional<data::Distribution> distribution =
            util::readJsonFile<data::Distribution>(decoded(agents.appDirPath) + "/dist.json");
        const UpdateService::CheckResult checked =
            update_service_->checkUpdate(agents.appDirPath, agents.updateDirPath, false);
        if (checked.description &&
            (checked.description->state == UpdateState::READY_FOR_DOWNLOADING ||
             checked.description->state == UpdateState::READY_PARTS_FOR_DOWNLOADING))
        {
            update_service_->downloadUpdate(agents.updateDirPath, download_folder, nullptr);
        }
        const std::optional<data::UpdateDescription> u =
            util::readJsonFile<data::UpdateDescription>(decoded(agents.updateDirPath) +
                                                        "/update.json");
        util::Logger::log("updateInfoState = " + stateText(u));
        if (u && u->state == UpdateState::READY_FOR_INSTALL && distribution &&
            (distribution->version_code < latest_description_->update_to || required))
        {
            write(*connection, MessageReadyForInstall(latest_description_->update_to,
                                                      latest_description_->mode, required));
        }
    }
}

void NamedPipeService::backgroundUpdateLoop(const data::UpdaterSettings& settings)
{
    const std::string app_folder = util::encodeBase64(options_.app_folder);
    const std::string download_folder = util::encodeBase64(downloadFolder());
    while (!stopping())
    {
        std::chrono::milliseconds pause = kBackgroundRetryDelay;
        try
        {
            util::Logger::log("downloadUpdate job updateService.state = " +
                              std::string(name(update_service_->state())));
            {
                // Only while no other operation runs; the lock keeps others out meanwhile.
                std::unique_lock<std::recursive_mutex> turn = update_service_->tryLock();
                if (turn.owns_lock() && update_service_->state() == StateUpdate::NONE)
                {
                    const UpdateService::CheckResult result =
                        update_service_->checkUpdate(app_folder, download_folder, false);
                    latest_description_ = result.description;
                    util::Logger::log("Background check update: " + stateText(latest_description_));
                    if (latest_description_ &&
                        latest_description_->state == UpdateState::READY_FOR_INSTALL)
                    {
                        notifyClientsForInstall(result.required);
                    }
                    else if (latest_description_ &&
                             latest_description_->state == UpdateState::READY_FOR_DOWNLOADING)
                    {
                        latest_description_ = update_service_->downloadUpdate(
                            download_folder, download_folder, nullptr);
                        util::Logger::log("updateState = " +
                                          (latest_description_
                                               ? data::toString(*latest_description_)
                                               : std::string("null")));
                        notifyClientsForInstall(result.required);
                    }
                }
            }
            const int64_t interval = settings.update_interval;
            const int64_t minutes =
                interval + random(static_cast<int32_t>(std::min<int64_t>(2 * interval, INT32_MAX)));
            util::Logger::log("Background update service start, next check in " +
                              std::to_string(minutes) + " minutes");
            pause = kMinute * minutes;
        }
        catch (const std::exception& error)
        {
            util::Logger::log("Error during background update download: " + messageOf(error));
        }
        if (!wait(pause))
            break;
    }
}

} // namespace updater::service
