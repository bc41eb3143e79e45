#ifndef HOST_TEST_FAKE_UI_H
#define HOST_TEST_FAKE_UI_H

#include "base/ipc/ipc_channel.h"
#include "base/ipc/ipc_server.h"
#include "proto/host_ui.pb.h"

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace host::test {

// The desktop application's end of the host's UI pipe, played by a test: it serves a pipe of
// its own for a host in process mode, or connects to the system service's pipe; it records
// what the host says and sends offers and control orders.
//
// Lives on a thread with a TYPE_ASIO loop; the waits run that loop.
class FakeUi final : public base::IpcServer::Delegate, public base::IpcChannel::Listener
{
public:
    static constexpr std::chrono::milliseconds kTimeout{20000};

    FakeUi();
    ~FakeUi() final;

    // Serves a fresh pipe; its id is channelId(). False when that failed.
    bool serve();
    const std::wstring& channelId() const { return channel_id_; }
    // Runs the loop until the host has connected to the served pipe.
    bool waitForHost(std::chrono::milliseconds timeout = kTimeout);

    // Connects to the pipe |channel_id| as a client.
    bool connect(const std::wstring& channel_id);

    void send(const proto::internal::UiToService& message);
    void sendOffer(const proto::ConnectionOffer& offer);
    void sendControl(proto::internal::ServiceControl::Code code, const std::string& connection_id,
                     bool enable);
    // Closes the application's end.
    void disconnect();

    const std::vector<proto::internal::ServiceToUi>& received() const { return messages_; }
    // Runs the loop until a message for which |predicate| holds has come after the one the
    // last wait answered; answers it, or nothing on timeout.
    std::optional<proto::internal::ServiceToUi> waitFor(
        const std::function<bool(const proto::internal::ServiceToUi&)>& predicate,
        std::chrono::milliseconds timeout = kTimeout);
    bool waitForDisconnect(std::chrono::milliseconds timeout = kTimeout);
    bool isDisconnected() const { return disconnected_; }

private:
    // base::IpcServer::Delegate.
    void onNewConnection(std::unique_ptr<base::IpcChannel> channel) final;
    void onErrorOccurred() final {}

    // base::IpcChannel::Listener.
    void onIpcDisconnected() final { disconnected_ = true; }
    void onIpcMessageReceived(const base::ByteArray& buffer) final;

    std::wstring channel_id_;
    std::unique_ptr<base::IpcServer> server_;
    std::unique_ptr<base::IpcChannel> channel_;
    std::vector<proto::internal::ServiceToUi> messages_;
    size_t wait_cursor_ = 0;
    bool disconnected_ = false;
};

} // namespace host::test

#endif // HOST_TEST_FAKE_UI_H
