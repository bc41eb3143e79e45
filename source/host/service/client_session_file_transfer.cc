/*
 * Turns each message from a viewer into a file request and sends it down one of two paths. In
 * process mode the first valid request creates a Worker, whose thread carries out the tasks and
 * sends replies through the channel's proxy. Otherwise the request goes to the file agent under a
 * client id, and the reply comes back through onFileReply() on the session's own thread. A nonzero
 * id means the session is registered with the agent, and it must be removed there before the
 * session is destroyed.
 */
#include "host/service/client_session_file_transfer.h"

#include "base/logging.h"
#include "base/net/network_channel_proxy.h"
#include "common/file_task.h"
#include "common/file_task_producer_proxy.h"
#include "common/file_worker.h"
#include "host/shared/message_serialization.h"
#include "host/service/session_process_util.h"

namespace host {

// Runs the session's file requests on a thread of its own, in a service that runs as a plain
// process (and so already is the session's user). Made and destroyed on the session's thread;
// start() returns after the thread has made its file worker, so file_worker_ is read without a
// lock afterwards.
class ClientSessionFileTransfer::Worker final : public base::Thread::Delegate,
                                                public common::FileTaskProducer
{
public:
    explicit Worker(std::shared_ptr<base::NetworkChannelProxy> channel_proxy);
    // Stops the thread, which deletes an unfinished upload's file.
    ~Worker() final;

    void start();
    // On the session's thread.
    void doRequest(std::unique_ptr<proto::FileRequest> request);

    // common::FileTaskProducer, on the worker thread.
    void onTaskDone(std::shared_ptr<common::FileTask> task) final;

protected:
    // base::Thread::Delegate, on the worker thread.
    void onBeforeThreadRunning() final;
    void onAfterThreadRunning() final;

private:
    base::Thread thread_;
    std::shared_ptr<base::NetworkChannelProxy> channel_proxy_;
    std::shared_ptr<common::FileTaskProducerProxy> producer_proxy_;
    std::unique_ptr<common::FileWorker> file_worker_;

    Worker(const Worker&) = delete;
    Worker& operator=(const Worker&) = delete;
};

ClientSessionFileTransfer::Worker::Worker(std::shared_ptr<base::NetworkChannelProxy> channel_proxy)
    : channel_proxy_(std::move(channel_proxy))
{
    LOG(INFO) << "Ctor";
}

ClientSessionFileTransfer::Worker::~Worker()
{
    LOG(INFO) << "Dtor";
    // Stopped while the members still exist, because onAfterThreadRunning() uses producer_proxy_
    // and file_worker_ on the way out.
    thread_.stop();
}

void ClientSessionFileTransfer::Worker::start()
{
    LOG(INFO) << "Start worker";
    thread_.start(base::MessageLoop::TYPE_DEFAULT, this);
}

void ClientSessionFileTransfer::Worker::doRequest(std::unique_ptr<proto::FileRequest> request)
{
    // The task carries producer_proxy_, the way its result gets back to onTaskDone().
    file_worker_->doTask(std::make_shared<common::FileTask>(
        producer_proxy_, std::move(request), proto::internal::FILE_TASK_TARGET_LOCAL));
}

void ClientSessionFileTransfer::Worker::onTaskDone(std::shared_ptr<common::FileTask> task)
{
    // This is the worker thread, so the reply goes through the channel's proxy and not through the
    // session's sendMessage().
    channel_proxy_->send(serializeMessage(task->reply()));
}

void ClientSessionFileTransfer::Worker::onBeforeThreadRunning()
{
    LOG(INFO) << "Before thread running";
    producer_proxy_ = std::make_shared<common::FileTaskProducerProxy>(this);
    file_worker_ = std::make_unique<common::FileWorker>(thread_.taskRunner());
}

void ClientSessionFileTransfer::Worker::onAfterThreadRunning()
{
    LOG(INFO) << "After thread running";

    if (producer_proxy_)
    {
        // Tasks are given shared ownership of the proxy, so dropping this reference alone could
        // leave one that still points to this worker.
        producer_proxy_->detach();
        producer_proxy_.reset();
    }
    else
    {
        LOG(WARNING) << "Invalid producer proxy";
    }

    file_worker_.reset();
}

ClientSessionFileTransfer::ClientSessionFileTransfer(proto::SessionType session_type,
                                                     const std::string& id,
                                                     const std::string& request_data,
                                                     const std::string& peer_name,
                                                     std::shared_ptr<base::NetworkChannel> channel)
    : ClientSession(session_type, id, request_data, peer_name, std::move(channel))
{
    LOG(INFO) << "Ctor";
}

ClientSessionFileTransfer::~ClientSessionFileTransfer()
{
    DCHECK_CALLED_ON_VALID_THREAD(thread_checker_);
    LOG(INFO) << "Dtor";
    // Does nothing if the session was already stopped, since the id is then 0; otherwise the agent
    // would keep a pointer to a destroyed client.
    onStopped();
    // onStopped() leaves the worker alone, so in process mode its thread runs until here.
    worker_.reset();
}

void ClientSessionFileTransfer::onStopped()
{
    DCHECK_CALLED_ON_VALID_THREAD(thread_checker_);
    // The id is 0 in process mode, before the first request to the agent, and after an earlier
    // stop.
    if (file_agent_client_id_ == 0)
        return;
    file_agent_->removeClient(file_agent_client_id_);
    file_agent_client_id_ = 0;
}

void ClientSessionFileTransfer::onMessageReceived(const base::ByteArray& buffer)
{
    DCHECK_CALLED_ON_VALID_THREAD(thread_checker_);
    auto request = std::make_unique<proto::FileRequest>();
    // A message that fails to parse gets no reply, and the session carries on with the next one.
    if (!request->ParseFromArray(buffer.data(), static_cast<int>(buffer.size())))
    {
        LOG(ERROR) << "Invalid message from client";
        return;
    }

    if (!isProcessMode())
    {
        if (!file_agent_)
        {
            LOG(ERROR) << "No file agent: the request is refused";
            onFileReply(FileAgentHost::failureReply(*request, /* no_user= */ true));
            return;
        }
        // A late message would otherwise register the session again after onStopped() had removed
        // it.
        if (state() == State::FINISHED)
            return;
        if (file_agent_client_id_ == 0)
            file_agent_client_id_ = file_agent_->addClient(this);
        file_agent_->request(file_agent_client_id_, sessionId(), *request);
        return;
    }

    if (!worker_)
    {
        LOG(INFO) << "Create worker";
        worker_ = std::make_unique<Worker>(channel()->channelProxy());
        worker_->start();
    }

    worker_->doRequest(std::move(request));
}

void ClientSessionFileTransfer::onFileReply(const proto::FileReply& reply)
{
    DCHECK_CALLED_ON_VALID_THREAD(thread_checker_);
    sendMessage(reply);
}

} // namespace host
