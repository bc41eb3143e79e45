#ifndef CLIENT_TEST_HOST_END_H
#define CLIENT_TEST_HOST_END_H

#include "proto/desktop.pb.h"
#include "proto/relay.pb.h"

#include <chrono>
#include <cstdint>
#include <optional>

namespace base {
class Frame;
class MouseCursor;
} // namespace base

namespace client::test {

// The remote computer of a desktop session as the viewer's tests drive it: it takes the other end
// of the viewer's relay connection, asks for the viewer's configuration, shows pictures and
// reports what the viewer sent. TestHostPeer plays it with the encoders alone; a real host
// process can play it as well.
//
// Used on the test's thread, which runs a TYPE_ASIO loop; the waits run that loop.
class HostEnd
{
public:
    virtual ~HostEnd() = default;

    // Takes the host's end of the viewer's |offer| (same relay, same connection id) and answers
    // once the relay has accepted it, false when it did not in time.
    virtual bool connect(const proto::ConnectionOffer& offer) = 0;

    // Asks the viewer for its configuration, offering |capabilities|
    // (proto::DesktopCapabilities bits).
    virtual void requestConfig(uint32_t capabilities) = 0;

    // Shows |picture| (32-bit ARGB, its updated region saying what changed), encoded as
    // |encoding|.
    virtual void showPicture(const base::Frame& picture, proto::VideoEncoding encoding) = 0;

    // Shows |cursor| as the pointer's shape; false when the host had no new shape to send.
    virtual bool showCursor(const base::MouseCursor& cursor) = 0;

    // True once the viewer's end of the connection has gone.
    virtual bool isDisconnected() const = 0;

    // The viewer's next message, or none when none came within |timeout|.
    virtual std::optional<proto::ClientToHost> waitForMessage(
        std::chrono::milliseconds timeout = std::chrono::seconds(60)) = 0;
};

} // namespace client::test

#endif // CLIENT_TEST_HOST_END_H
