/*
 * Turns each message from the viewer into a file task and sends the task's reply back.
 * onMessageReceived() gives the task to the worker or posts a refusal; the reply returns through
 * the producer proxy to onTaskDone(), which may extend it or add a stray one. Everything leaves
 * through sendReply(), which either sends the bytes or queues them in held_ until
 * releaseReplies().
 */
#include "client/test/test_file_host_peer.h"

#include "base/logging.h"
#include "base/task_runner.h"
#include "common/file_task.h"
#include "common/file_task_producer_proxy.h"
#include "common/file_worker.h"

namespace client::test {

// |task_runner| is moved into the base, which is built before the members, so the worker takes it
// from taskRunner().
TestFileHostPeer::TestFileHostPeer(std::shared_ptr<base::TaskRunner> task_runner)
    : RelayHostPeer(std::move(task_runner)),
      producer_proxy_(std::make_shared<common::FileTaskProducerProxy>(this)),
      worker_(std::make_unique<common::FileWorker>(taskRunner()))
{}

TestFileHostPeer::~TestFileHostPeer()
{
    // Tasks share ownership of the proxy and may outlive this object, while the proxy was given a
    // plain pointer to it.
    producer_proxy_->detach();
}

bool TestFileHostPeer::connect(const proto::ConnectionOffer& offer)
{
    return connectAsHost(offer);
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
    taskRunner()->postTask([task = std::move(task)]() {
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

    // Strays take the same path with the same request, so they stay behind a reply that is held.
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

    // Once one reply is held, later ones queue without asking hold_. If it matches only the second
    // of three, the first goes out and the other two wait.
    if (!held_.empty() || (hold_ && hold_(request)))
    {
        held_.push_back(std::move(bytes));
        return;
    }
    sendToViewer(std::move(bytes));
}

void TestFileHostPeer::releaseReplies()
{
    hold_ = nullptr;
    std::vector<base::ByteArray> held = std::move(held_);
    // A moved-from vector need not be empty, and sendReply() holds everything while held_ has
    // entries.
    held_.clear();
    for (base::ByteArray& bytes : held)
    {
        sendToViewer(std::move(bytes));
    }
}

} // namespace client::test
