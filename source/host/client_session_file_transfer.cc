/*
 * Answers a viewer's file requests on a separate thread that works as the session's user. The
 * first valid message creates the worker, and each request becomes a task for its file worker; the
 * finished task comes back through the producer proxy to onTaskDone(), which sends the reply. If
 * the thread cannot take on the user's identity, it keeps running without a file worker, and
 * doRequest() answers with an error instead.
 */
#include "host/client_session_file_transfer.h"

#include "base/logging.h"
#include "base/net/network_channel_proxy.h"
#include "base/win/access_token_win.h"
#include "common/file_task.h"
#include "common/file_task_producer_proxy.h"
#include "common/file_worker.h"
#include "host/message_serialization.h"
#include "host/session_process_util.h"

namespace host {

// Runs the session's file requests on a thread of its own, with the identity of the session's
// user. Made and destroyed on the session's thread; start() returns after the thread has taken
// on that identity (or failed to), so file_worker_ is read without a lock afterwards.
class ClientSessionFileTransfer::Worker final : public base::Thread::Delegate,
                                                public common::FileTaskProducer
{
public:
    Worker(uint32_t session_id, std::shared_ptr<base::NetworkChannelProxy> channel_proxy);
    // Stops the thread, which deletes an unfinished upload's file and reverts the identity.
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
    const uint32_t session_id_;
    // Used from both threads: onTaskDone() replies on the worker thread, doRequest() sends its
    // error on the session's thread.
    std::shared_ptr<base::NetworkChannelProxy> channel_proxy_;
    std::shared_ptr<common::FileTaskProducerProxy> producer_proxy_;
    // Empty after start() means that the identity could not be taken on; doRequest() decides by
    // this alone.
    std::unique_ptr<common::FileWorker> file_worker_;
    // Set and reset on the worker thread, whose identity it changes. Stays empty in process mode.
    std::unique_ptr<base::win::ScopedImpersonator> impersonator_;

    Worker(const Worker&) = delete;
    Worker& operator=(const Worker&) = delete;
};

bool createLoggedOnUserToken(uint32_t session_id, base::win::ScopedHandle* token)
{
    // Held locally and moved out only after both checks, so on failure the caller's handle is left
    // untouched.
    base::win::ScopedHandle user_token;
    if (!base::win::wtsQueryUserToken(session_id, &user_token))
    {
        PLOG(WARNING) << "WTSQueryUserToken failed";
        return false;
    }

    // A user's token here is the user's whole identity: there is no filtered half to trade for
    // a full one. What matters is that it is not the system's.
    base::win::TokenIdentity identity;
    if (!base::win::getTokenIdentity(user_token, &identity))
    {
        PLOG(WARNING) << "GetTokenInformation failed";
        return false;
    }
    if (identity.uid == 0)
    {
        LOG(WARNING) << "The session's user is root; files are not served as root";
        return false;
    }

    *token = std::move(user_token);
    return true;
}

ClientSessionFileTransfer::Worker::Worker(uint32_t session_id,
                                          std::shared_ptr<base::NetworkChannelProxy> channel_proxy)
    : session_id_(session_id), channel_proxy_(std::move(channel_proxy))
{
    LOG(INFO) << "Ctor";
}

ClientSessionFileTransfer::Worker::~Worker()
{
    LOG(INFO) << "Dtor";
    // Has to happen in the body: the members declared after thread_ are destroyed before it, and
    // onAfterThreadRunning() still uses them on the running thread.
    thread_.stop();
}

void ClientSessionFileTransfer::Worker::start()
{
    LOG(INFO) << "Start worker";
    thread_.start(base::MessageLoop::TYPE_DEFAULT, this);
}

void ClientSessionFileTransfer::Worker::doRequest(std::unique_ptr<proto::FileRequest> request)
{
    if (file_worker_)
    {
        // The task carries the producer proxy, by which its result finds the way back to
        // onTaskDone().
        file_worker_->doTask(std::make_shared<common::FileTask>(
            producer_proxy_, std::move(request), proto::internal::FILE_TASK_TARGET_LOCAL));
        return;
    }

    // Answered at once on the session's thread, so the viewer is not left waiting. The identity is
    // tried only once per worker, so a user who logs on later does not change this answer for the
    // same connection.
    proto::FileReply reply;
    reply.set_error_code(proto::FILE_ERROR_NO_LOGGED_ON_USER);
    channel_proxy_->send(serializeMessage(reply));
}

void ClientSessionFileTransfer::Worker::onTaskDone(std::shared_ptr<common::FileTask> task)
{
    channel_proxy_->send(serializeMessage(task->reply()));
}

void ClientSessionFileTransfer::Worker::onBeforeThreadRunning()
{
    LOG(INFO) << "Before thread running";

    // In process mode no token is asked for, and the thread keeps the identity it already has.
    if (!isProcessMode())
    {
        base::win::ScopedHandle user_token;
        if (!createLoggedOnUserToken(session_id_, &user_token))
        {
            LOG(WARNING) << "createLoggedOnUserToken failed";
            // Leaving early keeps both producer_proxy_ and file_worker_ empty, which is how the
            // failure reaches doRequest().
            return;
        }

        auto impersonator = std::make_unique<base::win::ScopedImpersonator>();
        if (!impersonator->loggedOnUser(user_token))
        {
            LOG(WARNING) << "loggedOnUser failed";
            return;
        }
        // Kept only once it has succeeded; a failed one is dropped by the return above.
        impersonator_ = std::move(impersonator);
    }

    producer_proxy_ = std::make_shared<common::FileTaskProducerProxy>(this);
    // Given the runner of this very thread, the one that has just taken on the user's identity.
    file_worker_ = std::make_unique<common::FileWorker>(thread_.taskRunner());
}

void ClientSessionFileTransfer::Worker::onAfterThreadRunning()
{
    LOG(INFO) << "After thread running";

    if (producer_proxy_)
    {
        // Tasks hold shared copies of the proxy and may outlast this reset, so it is first cut off
        // from the worker that is going away.
        producer_proxy_->detach();
        producer_proxy_.reset();
    }
    else
    {
        LOG(WARNING) << "Invalid producer proxy";
    }

    // Before the impersonator, so that an unfinished upload's file is still deleted with the
    // user's rights rather than those of the service.
    file_worker_.reset();
    impersonator_.reset();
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
    worker_.reset();
}

void ClientSessionFileTransfer::onMessageReceived(const base::ByteArray& buffer)
{
    DCHECK_CALLED_ON_VALID_THREAD(thread_checker_);
    auto request = std::make_unique<proto::FileRequest>();
    // An unreadable message gets no reply and does not create the worker.
    if (!request->ParseFromArray(buffer.data(), static_cast<int>(buffer.size())))
    {
        LOG(ERROR) << "Invalid message from client";
        return;
    }

    // Made on the first valid request and kept for all later ones, so a connection that asks for
    // nothing costs no thread. start() must precede doRequest(), which would otherwise find no
    // file worker and report that nobody is logged on.
    if (!worker_)
    {
        LOG(INFO) << "Create worker";
        worker_ = std::make_unique<Worker>(sessionId(), channel()->channelProxy());
        worker_->start();
    }

    worker_->doRequest(std::move(request));
}

} // namespace host
