// The relay's first answer as a peer reads it: any bytes as the message that follows the
// registration. The peer finishes either way, reports one state for it, and hands the channel
// over only with an answer it understood.

#include "base/message_loop/message_loop.h"
#include "base/peer/peer.h"
#include "fuzz_util.h"

#include <cstddef>
#include <cstdint>
#include <memory>

namespace {

class Delegate : public base::Peer::Delegate
{
public:
    void onConnectionState(const proto::ServerConnectionState& state) override
    {
        ++states;
        last_state = state.state();
    }

    void onServerResponse(std::shared_ptr<base::NetworkChannel> channel,
                          const proto::ConnectionOffer& /* offer */,
                          const proto::Response& /* response */) override
    {
        fuzz::expect(channel != nullptr);
        ++responses;
    }

    int states = 0;
    int responses = 0;
    proto::ConnectionState last_state = proto::CONNECTION_STATE_DISCONNECTED;
};

base::MessageLoop* g_loop = nullptr;

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    fuzz::quietLogging();
    g_loop = new base::MessageLoop(base::MessageLoop::TYPE_ASIO);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    proto::ConnectionOffer offer;
    offer.set_server_address("relay.example");
    offer.set_server_port(443);
    offer.mutable_request()->set_connection_id(std::string(16, '\x01'));

    Delegate delegate;
    base::Peer peer(&delegate, offer);
    peer.onMessageReceived(base::ByteArray(data, data + size));

    fuzz::expect(peer.isFinished());
    fuzz::expect(delegate.states == 1);
    // An answer that was understood reports RESPONSE_OK or RESPONSE_ERR with the channel;
    // anything else ends the attempt.
    if (delegate.responses == 1)
    {
        fuzz::expect(delegate.last_state == proto::CONNECTION_STATE_RESPONSE_OK ||
                     delegate.last_state == proto::CONNECTION_STATE_RESPONSE_ERR);
    }
    else
    {
        fuzz::expect(delegate.last_state == proto::CONNECTION_STATE_DISCONNECTED);
    }
    return 0;
}
