#ifndef CLIENT_TEST_DATA_TRANSFER_PEER_H
#define CLIENT_TEST_DATA_TRANSFER_PEER_H

#include "client/test/relay_host_peer.h"
#include "proto/data_transfer.pb.h"

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>

namespace client::test {

// The host's end of a viewer's data-transfer connection: it registers as the host at the relay
// under the id the viewer's desktop session announced ("data_transfer"), sends
// proto::data_transfer::HostToClient messages and records every ClientToHost. Data of its own
// clipboard formats is answered as soon as the viewer asks for it.
//
// Used on the test's thread, which runs a TYPE_ASIO loop; the waits run that loop.
class DataTransferPeer final : public RelayHostPeer
{
public:
    using Message = proto::data_transfer::ClientToHost;

    explicit DataTransferPeer(std::shared_ptr<base::TaskRunner> task_runner);
    ~DataTransferPeer() final;

    // Takes the host's end of |offer| (the relay's offer for the announced id) as a FILES
    // channel; true once the relay has accepted it.
    bool connect(const proto::ConnectionOffer& offer);

    // Ends the host's end of the connection.
    void disconnect();

    void send(const proto::data_transfer::HostToClient& message);
    void sendBytes(const std::string& bytes);

    // Answers every format_data_request for |format_id| with RESULT_OK and |data|.
    void answerFormatData(uint32_t format_id, std::string data);

    // The first message received and not yet taken that |match| accepts, taken; waits for it
    // up to |timeout|.
    std::optional<Message> waitFor(const std::function<bool(const Message&)>& match,
                                   std::chrono::milliseconds timeout = std::chrono::seconds(60));
    // Every message received and not yet taken.
    std::deque<Message> takeMessages();

    // base::NetworkChannel::Listener.
    void onMessageReceived(const base::ByteArray& buffer) final;

private:
    std::deque<Message> messages_;
    std::map<uint32_t, std::string> format_data_;

    DataTransferPeer(const DataTransferPeer&) = delete;
    DataTransferPeer& operator=(const DataTransferPeer&) = delete;
};

} // namespace client::test

#endif // CLIENT_TEST_DATA_TRANSFER_PEER_H
