#ifndef HOST_TEST_TEST_VIEWER_H
#define HOST_TEST_TEST_VIEWER_H

#include "base/desktop/frame.h"
#include "host/shared/test/relay_end.h"
#include "proto/desktop.pb.h"

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

namespace base {
class VideoDecoder;
} // namespace base

namespace host::test {

// A remote viewer of a host's desktop, made of the relay transport and the real decoders: it
// answers the host's configuration request with its encoding, decodes every video packet into
// its picture as it arrives and sends mouse and key events.
//
// Lives on a thread with a TYPE_ASIO loop; the waits run that loop.
class TestViewer
{
public:
    static constexpr std::chrono::milliseconds kTimeout{20000};

    explicit TestViewer(std::shared_ptr<base::TaskRunner> task_runner);
    ~TestViewer();

    // Registers with |offer| as the viewer and waits for the host's configuration request.
    bool connect(const proto::ConnectionOffer& offer);
    // Asks for |encoding| at full size.
    void configure(proto::VideoEncoding encoding);

    void sendMouse(int32_t x, int32_t y, uint32_t mask = 0);
    // |usb_keycode| pressed, then released.
    void sendKeyPress(uint32_t usb_keycode);
    // Any other message of a viewer.
    void send(const proto::ClientToHost& message);

    // Waits until |count| video packets have come in all; true when they have.
    bool waitForPackets(size_t count, std::chrono::milliseconds timeout = kTimeout);
    bool waitForDisconnect(std::chrono::milliseconds timeout = kTimeout);
    // Closes the connection, as a viewer that leaves or loses its network does.
    void disconnect() { end_.disconnect(); }

    // Every video packet so far, in order, each decoded into picture() when it came.
    const std::vector<proto::VideoPacket>& packets() const { return packets_; }
    // The picture as the packets so far paint it; null before the first packet.
    const base::Frame* picture() const { return picture_.get(); }
    // When each packet arrived, before it was decoded.
    const std::vector<std::chrono::steady_clock::time_point>& arrivals() const { return arrivals_; }
    // False once a packet could not be decoded.
    bool decodedAll() const { return decoded_all_; }

    // Set: called with the picture after each packet has been decoded into it; packets() ends
    // with that packet.
    std::function<void(const base::Frame& picture)> on_picture;

private:
    void onMessage(const base::ByteArray& buffer);

    RelayEnd end_;
    std::unique_ptr<base::VideoDecoder> decoder_;
    proto::VideoEncoding encoding_ = proto::VIDEO_ENCODING_UNKNOWN;
    std::unique_ptr<base::Frame> picture_;
    std::vector<proto::VideoPacket> packets_;
    std::vector<std::chrono::steady_clock::time_point> arrivals_;
    bool config_requested_ = false;
    bool decoded_all_ = true;
};

// Peak signal-to-noise ratio of the colour bytes of two pictures of one size; 99 when equal.
double psnr(const base::Frame& a, const base::Frame& b);

// True when the colour bytes of two pictures are equal (the fourth byte carries nothing).
bool samePixels(const base::Frame& a, const base::Frame& b);

// A viewer configuration message for |encoding| with 32-bit ARGB pixels.
proto::ClientToHost configMessage(proto::VideoEncoding encoding, uint32_t scale_factor = 100,
                                  uint32_t flags = 0, uint32_t compress_ratio = 8);

} // namespace host::test

#endif // HOST_TEST_TEST_VIEWER_H
