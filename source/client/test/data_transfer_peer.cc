/*
 * Plays the host's side of a data-transfer connection for tests, on top of the relay peer that
 * carries the bytes. Incoming bytes are parsed, clipboard requests with a prepared answer are
 * answered at once, and the message is then stored. Tests take stored messages out by condition or
 * all together, so a message is handed out once.
 */
#include "client/test/data_transfer_peer.h"

#include "base/logging.h"
#include "base/test/test_loop.h"

namespace client::test {

DataTransferPeer::DataTransferPeer(std::shared_ptr<base::TaskRunner> task_runner)
    : RelayHostPeer(std::move(task_runner))
{}

DataTransferPeer::~DataTransferPeer() = default;

bool DataTransferPeer::connect(const proto::ConnectionOffer& offer)
{
    // The offer is copied because the session type and channel kind are replaced for this peer,
    // whatever the caller's offer held.
    proto::ConnectionOffer host_offer = offer;
    host_offer.set_session_type(proto::SESSION_TYPE_DATA_TRANSFER);
    host_offer.mutable_request()->set_channel_kind(proto::Request::FILES);
    return connectAsHost(std::move(host_offer));
}

void DataTransferPeer::disconnect()
{
    closeChannel();
}

void DataTransferPeer::send(const proto::data_transfer::HostToClient& message)
{
    sendBytes(message.SerializeAsString());
}

void DataTransferPeer::sendBytes(const std::string& bytes)
{
    sendToViewer(base::ByteArray(bytes.begin(), bytes.end()));
}

void DataTransferPeer::answerFormatData(uint32_t format_id, std::string data)
{
    // A second call for the same format replaces the earlier data.
    format_data_[format_id] = std::move(data);
}

std::optional<DataTransferPeer::Message> DataTransferPeer::waitFor(
    const std::function<bool(const Message&)>& match, std::chrono::milliseconds timeout)
{
    std::optional<Message> found;
    base::test::runLoopUntil(
        [&]() {
            // Stored messages are searched oldest first. The erase invalidates the iterator, so
            // the search returns right after it.
            for (auto it = messages_.begin(); it != messages_.end(); ++it)
            {
                if (match(*it))
                {
                    found = std::move(*it);
                    messages_.erase(it);
                    return true;
                }
            }
            // A disconnect ends the wait early with an empty result, but messages stored before it
            // have been searched first.
            return isDisconnected();
        },
        timeout);
    return found;
}

std::deque<DataTransferPeer::Message> DataTransferPeer::takeMessages()
{
    return std::exchange(messages_, {});
}

void DataTransferPeer::onMessageReceived(const base::ByteArray& buffer)
{
    Message message;
    if (!message.ParseFromArray(buffer.data(), static_cast<int>(buffer.size())))
    {
        LOG(ERROR) << "The viewer sent bytes that are no data-transfer message";
        return;
    }

    if (message.has_clipboard_event() && message.clipboard_event().has_format_data_request())
    {
        auto it = format_data_.find(message.clipboard_event().format_data_request().format_id());
        if (it != format_data_.end())
        {
            proto::data_transfer::HostToClient answer;
            proto::ClipboardEvent* event = answer.mutable_clipboard_event();
            // The request's id is copied into the answer so that the viewer can match the two.
            event->set_id(message.clipboard_event().id());
            event->mutable_format_data_response()->set_result(proto::FormatDataResponse::RESULT_OK);
            event->mutable_format_data_response()->set_data(it->second);
            send(answer);
        }
    }
    // Requests answered above are stored as well, so a test can still wait for them.
    messages_.push_back(std::move(message));
}

} // namespace client::test
