#ifndef CLIENT_TEST_TEST_HOST_PEER_H
#define CLIENT_TEST_TEST_HOST_PEER_H

#include "client/test/host_end.h"
#include "client/test/relay_host_peer.h"

#include <deque>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace base {
class AudioEncoderOpus;
class CursorEncoder;
class MouseCursor;
class VideoEncoder;
} // namespace base

namespace client::test {

// A host made of the encoders alone: it registers as the host at the relay under the viewer's
// connection id, sends proto::HostToClient messages and records every proto::ClientToHost.
class TestHostPeer final : public HostEnd, public RelayHostPeer
{
public:
    explicit TestHostPeer(std::shared_ptr<base::TaskRunner> task_runner);
    ~TestHostPeer() final;

    // HostEnd.
    bool connect(const proto::ConnectionOffer& offer) final;
    void requestConfig(uint32_t capabilities) final;
    void showPicture(const base::Frame& picture, proto::VideoEncoding encoding) final;
    // The shape the host's cursor cache makes of |cursor|, sent.
    bool showCursor(const base::MouseCursor& cursor) final;
    bool isDisconnected() const final { return RelayHostPeer::isDisconnected(); }
    std::optional<proto::ClientToHost> waitForMessage(
        std::chrono::milliseconds timeout = std::chrono::seconds(60)) final;

    // |picture| encoded as |encoding| by this host's encoder of that kind (one per kind, so each
    // keeps its state and its first packet carries the format).
    proto::VideoPacket encodePicture(const base::Frame& picture, proto::VideoEncoding encoding);

    void send(const proto::HostToClient& message);
    void sendBytes(std::string bytes);
    // 20 ms of 48 kHz stereo sound, Opus-encoded as the host sends it; false when the encoder
    // had nothing to send yet.
    bool sendAudio(const std::vector<int16_t>& samples);
    void sendClipboardText(const std::string& text);
    void sendExtension(const std::string& name, const std::string& data);

    // Messages of the viewer received and not yet taken.
    std::vector<proto::ClientToHost> takeMessages();

    // base::NetworkChannel::Listener.
    void onMessageReceived(const base::ByteArray& buffer) final;

private:
    std::deque<proto::ClientToHost> messages_;

    std::map<proto::VideoEncoding, std::unique_ptr<base::VideoEncoder>> video_encoders_;
    std::unique_ptr<base::CursorEncoder> cursor_encoder_;
    std::unique_ptr<base::AudioEncoderOpus> audio_encoder_;

    TestHostPeer(const TestHostPeer&) = delete;
    TestHostPeer& operator=(const TestHostPeer&) = delete;
};

} // namespace client::test

#endif // CLIENT_TEST_TEST_HOST_PEER_H
