#include "client/test/test_file_host_peer.h"

#include "base/logging.h"
#include "base/task_runner.h"
#include "base/test/test_loop.h"
#include "common/file_task.h"
#include "common/file_task_producer_proxy.h"
#include "common/file_worker.h"

namespace client::test {

namespace {} // namespace

TestFileHostPeer::TestFileHostPeer(std::shared_ptr<base::TaskRunner> task_runner)
    : task_runner_(std::move(task_runner)),
      producer_proxy_(std::make_shared<common::FileTaskProducerProxy>(this)),
      worker_(std::make_unique<common::FileWorker>(task_runner_))
{}

TestFileHostPeer::~TestFileHostPeer()
{
    producer_proxy_->detach();
    if (channel_)
    {
        channel_->setListener(nullptr);
        channel_->disconnect();
    }
}

bool TestFileHostPeer::connect(const proto::ConnectionOffer& offer)
{
    proto::ConnectionOffer host_offer = offer;
    host_offer.mutable_request()->set_peer_role(proto::Request::HOST);

    peer_manager_ = std::make_unique<base::PeerManager>(task_runner_, this);
    peer_manager_->addPeer(host_offer);
    base::test::runLoopUntil([this]() { return channel_ != nullptr || refused_; },
                             std::chrono::seconds(60));
    return channel_ != nullptr;
}

void TestFileHostPeer::onConnectionState(const proto::ServerConnectionState& state)
{
    if (state.state() == proto::CONNECTION_STATE_RESPONSE_ERR ||
        state.state() == proto::CONNECTION_STATE_DISCONNECTED)
    {
        refused_ = true;
    }
}

void TestFileHostPeer::onServerResponse(std::shared_ptr<base::NetworkChannel> channel,
                                        const proto::ConnectionOffer& /* offer */,
                                        const proto::Response& response)
{
    if (response.status() != proto::Response::OK)
    {
        refused_ = true;
        channel->disconnect();
        return;
    }
    channel_ = std::move(channel);
    channel_->setListener(this);
    channel_->resume();
}

void TestFileHostPeer::onDisconnected(base::NetworkChannel::ErrorCode /* error_code */)
{
    disconnected_ = true;
}

void TestFileHostPeer::onMessageReceived(const base::ByteArray& buffer)
{
    auto request = std::make_unique<proto::FileRequest>();
    if (!request->ParseFromArray(buffer.data(), static_cast<int>(buffer.size())))
    {
        LOG(ERROR) << "The viewer sent bytes that are no FileRequest";
        return;
    }
    if (recording_)
        requests_.push_back(*request);

    auto task = std::make_shared<common::FileTask>(producer_proxy_, std::move(request),
                                                   proto::internal::FILE_TASK_TARGET_LOCAL);
    if (!no_logged_on_user_)
    {
        worker_->doTask(std::move(task));
        return;
    }

    // Refused without touching a file, through the same loop as the worker's replies, so every
    // reply still leaves in request order.
    task_runner_->postTask([task = std::move(task)]() {
        auto reply = std::make_unique<proto::FileReply>();
        reply->set_error_code(proto::FILE_ERROR_NO_LOGGED_ON_USER);
        task->setReply(std::move(reply));
    });
}

void TestFileHostPeer::onTaskDone(std::shared_ptr<common::FileTask> task)
{
    const proto::FileReply& reply = task->reply();
    if (extra_name_ && task->request().has_file_list_request() &&
        reply.error_code() == proto::FILE_ERROR_SUCCESS)
    {
        proto::FileReply listed = reply;
        proto::FileList::Item* item = listed.mutable_file_list()->add_item();
        item->set_name(*extra_name_);
        item->set_size(1);
        sendReply(task->request(), listed);
    }
    else
    {
        sendReply(task->request(), reply);
    }

    for (; stray_replies_ > 0; --stray_replies_)
    {
        proto::FileReply stray;
        stray.set_error_code(proto::FILE_ERROR_SUCCESS);
        stray.mutable_file_list();
        sendReply(task->request(), stray);
    }
}

void TestFileHostPeer::sendReply(const proto::FileRequest& request, const proto::FileReply& reply)
{
    base::ByteArray bytes(reply.ByteSizeLong());
    reply.SerializeToArray(bytes.data(), static_cast<int>(bytes.size()));

    if (!held_.empty() || (hold_ && hold_(request)))
    {
        held_.push_back(std::move(bytes));
        return;
    }
    if (channel_)
        channel_->send(std::move(bytes));
}

void TestFileHostPeer::releaseReplies()
{
    hold_ = nullptr;
    std::vector<base::ByteArray> held = std::move(held_);
    held_.clear();
    for (base::ByteArray& bytes : held)
    {
        if (channel_)
            channel_->send(std::move(bytes));
    }
}

} // namespace client::test
