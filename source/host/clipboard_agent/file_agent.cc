/*
 * Answers the service's file messages on one thread. Each message is parsed, then taken as the
 * removal of a leftover upload, the end of a client or a file request, tested in that order, and
 * dropped when it is none of them. The client number keys workers_, the state kept between
 * messages, and is copied into the reply to tell whose it is. connect() has to succeed first,
 * since the handlers send through the channel_ it sets.
 */
#include "host/clipboard_agent/file_agent.h"

#include "base/logging.h"
#include "base/task_runner.h"
#include "host/shared/message_serialization.h"
#include "proto/host_agent.pb.h"

namespace host {

FileAgent::FileAgent(std::shared_ptr<base::TaskRunner> task_runner)
    : task_runner_(std::move(task_runner))
{
    LOG(INFO) << "Ctor";
}

FileAgent::~FileAgent()
{
    DCHECK_CALLED_ON_VALID_THREAD(thread_checker_);
    LOG(INFO) << "Dtor";
    if (channel_)
        channel_->setListener(nullptr);
    workers_.clear();
}

bool FileAgent::connect(const std::wstring& channel_id)
{
    DCHECK_CALLED_ON_VALID_THREAD(thread_checker_);
    auto channel = std::make_unique<base::IpcChannel>();
    // The channel stays local until it is connected, so a failure leaves channel_ as it was.
    if (!channel->connect(channel_id))
    {
        LOG(ERROR) << "Cannot connect to the service's file pipe";
        return false;
    }
    channel_ = std::move(channel);
    // The listener is in place before reading starts, so the first message has a receiver.
    channel_->setListener(this);
    channel_->resume();
    return true;
}

void FileAgent::onIpcDisconnected()
{
    DCHECK_CALLED_ON_VALID_THREAD(thread_checker_);
    LOG(INFO) << "File pipe closed: " << workers_.size() << " client(s) end";
    // Unfinished uploads' files go now, not when the loop has ended.
    workers_.clear();
    // Not inside its own callback.
    task_runner_->deleteSoon(std::move(channel_));
    task_runner_->postQuit();
}

void FileAgent::onIpcMessageReceived(const base::ByteArray& buffer)
{
    DCHECK_CALLED_ON_VALID_THREAD(thread_checker_);
    proto::internal::ServiceToFileAgent message;
    if (!message.ParseFromArray(buffer.data(), static_cast<int>(buffer.size())))
    {
        LOG(ERROR) << "Invalid message from the service";
        return;
    }

    const uint32_t client = message.client();
    // Needs no worker and gets no reply: path, device and inode are all that is passed on to find
    // the file.
    if (message.has_remove_unfinished_upload())
    {
        const proto::internal::UnfinishedUpload& upload = message.remove_unfinished_upload();
        common::FileWorker::Impl::removeUnfinishedUpload(
            {upload.path(), upload.device(), upload.inode()});
        return;
    }

    proto::internal::FileAgentToService reply;
    reply.set_client(client);
    if (message.has_client_ended())
    {
        // A client that never made a request has no worker; the erase then does nothing and the
        // reply still goes out.
        workers_.erase(client);
        // Tells the service that the file is gone, so it need not have it deleted if this
        // process ends early.
        channel_->send(serializeMessage(reply));
        return;
    }
    if (!message.has_request())
    {
        LOG(ERROR) << "Message from the service without a request";
        return;
    }

    auto worker = workers_.find(client);
    // The limit holds back new clients only: with 64 workers, a client that has one is still
    // served, while a 65th client gets an error reply and no worker.
    if (worker == workers_.end() && workers_.size() >= kMaxClients)
    {
        LOG(WARNING) << "Request of client " << client << " refused: " << kMaxClients
                     << " clients are served already";
        reply.mutable_reply()->set_error_code(proto::FILE_ERROR_UNKNOWN);
    }
    else
    {
        // First request of this client: the worker made here stays in the map for its later
        // requests, so an upload can span several of them.
        if (worker == workers_.end())
        {
            worker =
                workers_.emplace(client, std::make_shared<common::FileWorker::Impl>(task_runner_))
                    .first;
        }
        *reply.mutable_reply() = *worker->second->doRequest(message.request());
        // The service has the file deleted should this process end before the upload does.
        if (std::optional<common::FileWorker::Impl::UnfinishedUpload> upload =
                worker->second->unfinishedUpload())
        {
            proto::internal::UnfinishedUpload* reported = reply.mutable_upload();
            reported->set_path(std::move(upload->path));
            reported->set_device(upload->device);
            reported->set_inode(upload->inode);
        }
    }
    channel_->send(serializeMessage(reply));
}

} // namespace host
