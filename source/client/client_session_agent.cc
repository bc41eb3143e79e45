#include "client/client_session_agent.h"

#include "base/ipc/ipc_channel_proxy.h"
#include "base/logging.h"
#include "base/system_error.h"
#include "base/task_runner.h"
#include "base/uuid.h"
#include "client/client_desktop_manager.h"
#include "client/client_file_manager.h"

#include <sys/resource.h>

#include <cerrno>

namespace client {

namespace {

// The high priority class of the client process, so that decoding and presentation keep pace
// with the stream. Threads made later inherit it.
constexpr int kHighPriorityNice = -10;

} // namespace

ClientSessionAgent::ClientSessionAgent(std::shared_ptr<base::TaskRunner> task_runner)
    : task_runner_(std::move(task_runner)),
      incoming_message_(std::make_unique<proto::internal::AppToClientSession>()),
      outgoing_message_(std::make_unique<proto::internal::ClientSessionToApp>())
{
    LOG(INFO) << "Ctor";

    if (::setpriority(PRIO_PROCESS, 0, kHighPriorityNice) != 0)
    {
        base::setLastErrorFromErrno();
        PLOG(WARNING) << "SetPriorityClass failed";
    }
}

ClientSessionAgent::~ClientSessionAgent()
{
    DCHECK_CALLED_ON_VALID_THREAD(thread_checker_);
    LOG(INFO) << "Dtor";

    if (ipc_channel_)
        ipc_channel_->setListener(nullptr);

    // The sessions report through the outgoing message, so they go first.
    file_manager_.reset();
    desktop_manager_.reset();
    outgoing_message_.reset();
    incoming_message_.reset();
    ipc_channel_.reset();
    task_runner_.reset();
}

bool ClientSessionAgent::start(const std::wstring& channel_id)
{
    DCHECK_CALLED_ON_VALID_THREAD(thread_checker_);
    LOG(INFO) << "Starting with channel id: " << channel_id;

    ipc_channel_ = std::make_unique<base::IpcChannel>();
    if (!ipc_channel_->connect(channel_id))
    {
        LOG(WARNING) << "Connection failed";
        return false;
    }

    ipc_channel_->setListener(this);
    ipc_channel_->resume();
    return true;
}

void ClientSessionAgent::stop()
{
    DCHECK_CALLED_ON_VALID_THREAD(thread_checker_);
    LOG(INFO) << "Stopping";
    if (ipc_channel_)
        destroyAllSessions();
}

void ClientSessionAgent::onIpcDisconnected()
{
    DCHECK_CALLED_ON_VALID_THREAD(thread_checker_);
    LOG(INFO) << "IPC channel disconnected";
    // The sessions stay until the agent is destroyed after the loop has returned.
    task_runner_->postQuit();
}

void ClientSessionAgent::onIpcMessageReceived(const base::ByteArray& buffer)
{
    DCHECK_CALLED_ON_VALID_THREAD(thread_checker_);
    if (!incoming_message_->ParseFromArray(buffer.data(), static_cast<int>(buffer.size())))
    {
        LOG(ERROR) << "Invalid message from App";
        return;
    }

    switch (incoming_message_->payload_case())
    {
        case proto::internal::AppToClientSession::kWindowToDesktopManager:
            if (!desktop_manager_)
            {
                LOG(WARNING) << "Window message received but there is no session";
                return;
            }
            desktop_manager_->processIpcMsg(incoming_message_->window_to_desktop_manager());
            return;

        case proto::internal::AppToClientSession::kWindowToFileManager:
            if (!file_manager_)
            {
                LOG(WARNING) << "File manager message received but there is no session";
                return;
            }
            file_manager_->processIpcMsg(incoming_message_->window_to_file_manager());
            return;

        case proto::internal::AppToClientSession::kCommon:
        {
            const proto::internal::ClientSessionCommon& common = incoming_message_->common();
            if (common.has_client_session_control())
            {
                onSessionControl(common.client_session_control());
            }
            else if (common.has_connection_offer())
            {
                if (desktop_manager_)
                    desktop_manager_->start(common.connection_offer());
                else
                    LOG(ERROR) << "Connection request received but there is no session";
            }
            // The client's own reports, sent back, mean nothing here.
            return;
        }

        case proto::internal::AppToClientSession::PAYLOAD_NOT_SET:
            LOG(WARNING) << "Unknown message from the IPC peer";
            return;
    }
}

void ClientSessionAgent::onSessionControl(const proto::internal::ClientSessionControl& control)
{
    const bool create = control.action() == proto::internal::ClientSessionControl::CREATE;

    if (create && control.session_type() == proto::SESSION_TYPE_DESKTOP_MANAGE)
    {
        LOG(INFO) << "Creating desktop manager session";
        if (desktop_manager_)
        {
            LOG(WARNING) << "Desktop Manager session already exists";
            return;
        }
        // Not started: the application's next connection offer starts it.
        desktop_manager_ = std::make_unique<ClientDesktopManager>(
            task_runner_, ipc_channel_->channelProxy(), outgoing_message_.get());
        return;
    }

    if (create && control.session_type() == proto::SESSION_TYPE_FILE_TRANSFER)
    {
        LOG(INFO) << "Creating file manager session";
        if (file_manager_)
        {
            LOG(WARNING) << "File Manager session already exists";
            return;
        }
        createFileManager();
        return;
    }

    if (!create && control.session_type() == proto::SESSION_TYPE_ALL)
    {
        destroyAllSessions();
        return;
    }

    LOG(WARNING) << "Wrong session type";
}

void ClientSessionAgent::createFileManager()
{
    // The file manager's offer is a copy of the desktop manager's, and the host learns its id
    // through the desktop session: both need a desktop session the relay has accepted.
    if (!desktop_manager_ || desktop_manager_->state() != Client::State::STARTED)
    {
        LOG(WARNING) << "Desktop Manager session is not started";
        return;
    }

    // The id in the order of its text, first byte first.
    const std::string connection_id = base::Uuid::fromString(base::Uuid::generate().toString());

    // The host learns of the connection before it arrives.
    desktop_manager_->sendFileManagerRequest(connection_id);

    file_manager_ = std::make_unique<ClientFileManager>(task_runner_, ipc_channel_->channelProxy(),
                                                        outgoing_message_.get());

    proto::ConnectionOffer offer = desktop_manager_->offer();
    offer.set_session_type(proto::SESSION_TYPE_FILE_TRANSFER);
    offer.mutable_request()->set_channel_kind(proto::Request::FILES);
    offer.mutable_request()->set_connection_id(connection_id);
    file_manager_->start(offer);
}

void ClientSessionAgent::destroyAllSessions()
{
    LOG(INFO) << "Destroying all sessions";

    // The desktop manager sets the figures and the file manager adds to them. Stopping a session
    // with an open connection reports its end to the application first.
    proto::internal::SessionStatistics statistics;
    if (desktop_manager_)
    {
        desktop_manager_->stop();
        desktop_manager_->collectStatistics(&statistics);
    }
    if (file_manager_)
    {
        file_manager_->stop();
        file_manager_->collectStatistics(&statistics);
    }

    outgoing_message_->Clear();
    outgoing_message_->mutable_common()->mutable_session_statistics()->Swap(&statistics);

    base::ByteArray buffer(outgoing_message_->ByteSizeLong());
    outgoing_message_->SerializeToArray(buffer.data(), static_cast<int>(buffer.size()));
    // Through the same queue as the sessions' reports, so the statistics come after them.
    ipc_channel_->channelProxy()->send(std::move(buffer));

    desktop_manager_.reset();
    file_manager_.reset();
}

} // namespace client
