/*
 * Plays the viewer's side of a desktop session for tests and offers helpers that compare pictures
 * and build a configuration message. Everything the host sends arrives in onMessage(), which runs
 * while one of the waits turns the loop. connect() comes first and ends when the host has asked
 * for a configuration; configure() then makes the decoder, and from there on video packets are
 * kept, timed and painted into one picture. Failures to parse or decode don't stop anything: they
 * are remembered in decoded_all_ for the test to check.
 */
#include "host/shared/test/test_viewer.h"

#include "base/codec/video_codecs.h"
#include "base/desktop/frame_simple.h"
#include "base/test/test_loop.h"

#include <cmath>

namespace host::test {

TestViewer::TestViewer(std::shared_ptr<base::TaskRunner> task_runner) : end_(std::move(task_runner))
{
    // Set before connect() starts to listen, so no message is kept in end_ instead of being parsed
    // here.
    end_.on_message = [this](const base::ByteArray& buffer) { onMessage(buffer); };
}

// Defined here because the header only declares base::VideoDecoder, and destroying the unique_ptr
// needs the complete type.
TestViewer::~TestViewer() = default;

bool TestViewer::connect(const proto::ConnectionOffer& offer)
{
    proto::ConnectionOffer viewer_offer = offer;
    viewer_offer.mutable_request()->set_peer_role(proto::Request::VIEWER);
    if (!end_.connect(viewer_offer))
        return false;
    end_.listen();
    // onMessage() sets the flag from within this loop; a host that doesn't ask within kTimeout
    // makes connect() return false.
    return base::test::runLoopUntil([this]() { return config_requested_; }, kTimeout);
}

void TestViewer::configure(proto::VideoEncoding encoding)
{
    encoding_ = encoding;
    // The decoder has to exist before the host learns the encoding, or the first packets would
    // count as failed.
    decoder_ = base::createVideoDecoder(encoding);
    end_.send(configMessage(encoding));
}

void TestViewer::sendMouse(int32_t x, int32_t y, uint32_t mask)
{
    proto::ClientToHost message;
    message.mutable_mouse_event()->set_x(x);
    message.mutable_mouse_event()->set_y(y);
    message.mutable_mouse_event()->set_mask(mask);
    end_.send(message);
}

void TestViewer::send(const proto::ClientToHost& message)
{
    end_.send(message);
}

void TestViewer::sendKeyPress(uint32_t usb_keycode)
{
    for (bool pressed : {true, false})
    {
        proto::ClientToHost message;
        message.mutable_key_event()->set_usb_keycode(usb_keycode);
        message.mutable_key_event()->set_flags(pressed ? proto::KeyEvent::PRESSED : 0);
        end_.send(message);
    }
}

bool TestViewer::waitForPackets(size_t count, std::chrono::milliseconds timeout)
{
    // Counts from the start, not from this call: after three packets, waiting for one more takes a
    // count of 4.
    return base::test::runLoopUntil([this, count]() { return packets_.size() >= count; }, timeout);
}

bool TestViewer::waitForDisconnect(std::chrono::milliseconds timeout)
{
    return end_.waitForDisconnect(timeout);
}

void TestViewer::onMessage(const base::ByteArray& buffer)
{
    // Taken before parsing and decoding, so their cost doesn't distort the arrival times.
    const auto arrival = std::chrono::steady_clock::now();
    proto::HostToClient message;
    if (!message.ParseFromArray(buffer.data(), static_cast<int>(buffer.size())))
    {
        decoded_all_ = false;
        return;
    }

    if (message.has_config_request())
        config_requested_ = true;

    if (!message.has_video_packet())
        return;

    const proto::VideoPacket& packet = message.video_packet();
    // A packet with a format starts a new picture of that size and invalidates pointers got from
    // picture(); one without a format paints over the existing picture.
    if (packet.has_format())
    {
        const proto::Rect& rect = packet.format().screen_rect();
        picture_ = base::FrameSimple::create(base::Size(rect.width(), rect.height()),
                                             base::PixelFormat::ARGB());
    }
    // Stored before decoding, so packets_ and arrivals_ stay equally long even when decoding
    // fails.
    packets_.push_back(packet);
    arrivals_.push_back(arrival);
    // A packet that comes before configure() or before any format counts as a failure too, and the
    // flag doesn't return to true.
    if (!decoder_ || !picture_ || !decoder_->decode(packet, picture_.get()))
        decoded_all_ = false;
    else if (on_picture)
        on_picture(*picture_);
}

// Both pictures must have 32-bit pixels, and |b| must be at least as large as |a|, whose size sets
// the loops.
double psnr(const base::Frame& a, const base::Frame& b)
{
    double sum = 0;
    size_t count = 0;
    for (int32_t y = 0; y < a.size().height(); ++y)
    {
        const uint8_t* row_a = a.frameDataAtPos(base::Point(0, y));
        const uint8_t* row_b = b.frameDataAtPos(base::Point(0, y));
        for (int32_t x = 0; x < a.size().width(); ++x)
        {
            for (int c = 0; c < 3; ++c)
            {
                const double d = static_cast<double>(row_a[x * 4 + c]) - row_b[x * 4 + c];
                sum += d * d;
                ++count;
            }
        }
    }
    // Equal pictures would mean a division by zero below; 99 stands in for infinity.
    if (sum == 0)
        return 99;
    // A mean squared difference of 1 gives 10 × log10(65025), about 48.1 dB.
    return 10 * std::log10(255.0 * 255.0 / (sum / static_cast<double>(count)));
}

bool samePixels(const base::Frame& a, const base::Frame& b)
{
    if (a.size() != b.size())
        return false;
    for (int32_t y = 0; y < a.size().height(); ++y)
    {
        const uint8_t* row_a = a.frameDataAtPos(base::Point(0, y));
        const uint8_t* row_b = b.frameDataAtPos(base::Point(0, y));
        for (int32_t x = 0; x < a.size().width() * 4; ++x)
        {
            // |x| counts bytes here, not pixels, so the remainder 3 picks out each pixel's fourth
            // byte.
            if (x % 4 != 3 && row_a[x] != row_b[x])
                return false;
        }
    }
    return true;
}

proto::ClientToHost configMessage(proto::VideoEncoding encoding, uint32_t scale_factor,
                                  uint32_t flags, uint32_t compress_ratio)
{
    proto::ClientToHost message;
    proto::DesktopConfig* config = message.mutable_config();
    config->set_video_encoding(encoding);
    config->set_scale_factor(scale_factor);
    config->set_flags(flags);
    config->set_compress_ratio(compress_ratio);
    proto::PixelFormat* format = config->mutable_pixel_format();
    format->set_bits_per_pixel(32);
    format->set_red_max(255);
    format->set_green_max(255);
    format->set_blue_max(255);
    // Red 0x11, green 0x22 and blue 0x33 make the pixel value 0x112233.
    format->set_red_shift(16);
    format->set_green_shift(8);
    format->set_blue_shift(0);
    return message;
}

} // namespace host::test
