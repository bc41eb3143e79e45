#ifndef CLIENT_TEST_TEST_FILE_HOST_PEER_H
#define CLIENT_TEST_TEST_FILE_HOST_PEER_H

#include "client/test/file_host_end.h"
#include "client/test/relay_host_peer.h"
#include "common/file_task_producer.h"
#include "proto/file_transfer.pb.h"

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace common {
class FileTaskProducerProxy;
class FileWorker;
} // namespace common

namespace client::test {

// A file-manager host made of the file worker alone: it registers as the host at the relay under
// the viewer's file-manager connection id and answers each request, in order, through a
// common::FileWorker on this thread, over whatever paths the viewer names (the tests name a
// scratch tree). It records every request, and switches make it misbehave as the tests need.
class TestFileHostPeer final : public FileHostEnd,
                               public RelayHostPeer,
                               public common::FileTaskProducer
{
public:
    explicit TestFileHostPeer(std::shared_ptr<base::TaskRunner> task_runner);
    ~TestFileHostPeer() final;

    // FileHostEnd.
    bool connect(const proto::ConnectionOffer& offer) final;
    bool isDisconnected() const final { return RelayHostPeer::isDisconnected(); }

    // Answers every request with FILE_ERROR_NO_LOGGED_ON_USER instead of doing it, as a host
    // without a logged-on user does.
    void setNoLoggedOnUser(bool no_logged_on_user) { no_logged_on_user_ = no_logged_on_user; }
    // After the next reply, one more reply (an empty file list) that answers no request.
    void addStrayReply() { stray_replies_ = 1; }
    // Every successful file list ends with an item of this name (any text, also an empty one);
    // none for no such item.
    void setListedExtraName(std::optional<std::string> name) { extra_name_ = std::move(name); }

    // From now on the reply to a request for which |which| answers true, and every reply after
    // it, waits until releaseReplies().
    void holdReplies(std::function<bool(const proto::FileRequest&)> which)
    {
        hold_ = std::move(which);
    }
    // Sends the replies held back, in order, and holds no more.
    void releaseReplies();
    size_t heldReplyCount() const { return held_.size(); }

    // Whether requests are kept for requests(); on at first. A benchmark turns it off, as
    // keeping every packet would copy the whole file.
    void setRecording(bool recording) { recording_ = recording; }

    // The requests received so far, in order.
    const std::vector<proto::FileRequest>& requests() const { return requests_; }
    void clearRequests() { requests_.clear(); }

    // base::NetworkChannel::Listener.
    void onMessageReceived(const base::ByteArray& buffer) final;

    // common::FileTaskProducer.
    void onTaskDone(std::shared_ptr<common::FileTask> task) final;

private:
    void sendReply(const proto::FileRequest& request, const proto::FileReply& reply);

    std::shared_ptr<common::FileTaskProducerProxy> producer_proxy_;
    std::unique_ptr<common::FileWorker> worker_;

    bool no_logged_on_user_ = false;
    int stray_replies_ = 0;
    std::optional<std::string> extra_name_;
    bool recording_ = true;
    std::vector<proto::FileRequest> requests_;
    std::function<bool(const proto::FileRequest&)> hold_;
    std::vector<base::ByteArray> held_;

    TestFileHostPeer(const TestFileHostPeer&) = delete;
    TestFileHostPeer& operator=(const TestFileHostPeer&) = delete;
};

} // namespace client::test

#endif // CLIENT_TEST_TEST_FILE_HOST_PEER_H
