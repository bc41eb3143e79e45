/*
 * Plays the host's desktop side for a test: each sending method fills one HostToClient message,
 * which send() serializes and passes to the relay channel. Video, cursor and audio go through
 * encoders that are created on first use and kept, so their state carries over from call to call.
 * In the other direction onMessageReceived() queues the viewer's messages in messages_, and
 * waitForMessage() or takeMessages() removes them in order of arrival.
 */
#include "client/test/test_host_peer.h"

#include "base/audio/audio_encoder_opus.h"
#include "base/audio/test/audio_test_util.h"
#include "base/codec/cursor_encoder.h"
#include "base/codec/video_codecs.h"
#include "base/logging.h"
#include "base/test/test_loop.h"
#include "common/text_clipboard.h"

namespace client::test {

namespace {

// The zstd encoder's level as a host uses it for screen content.
constexpr int kZstdCompressionLevel = 8;

base::ByteArray toBytes(const std::string& text)
{
    return base::ByteArray(text.begin(), text.end());
}

} // namespace

TestHostPeer::TestHostPeer(std::shared_ptr<base::TaskRunner> task_runner)
    : RelayHostPeer(std::move(task_runner))
{}

TestHostPeer::~TestHostPeer() = default;

bool TestHostPeer::connect(const proto::ConnectionOffer& offer)
{
    return connectAsHost(offer);
}

void TestHostPeer::requestConfig(uint32_t capabilities)
{
    proto::HostToClient message;
    message.mutable_config_request()->set_capabilities(capabilities);
    send(message);
}

void TestHostPeer::showPicture(const base::Frame& picture, proto::VideoEncoding encoding)
{
    proto::HostToClient message;
    *message.mutable_video_packet() = encodePicture(picture, encoding);
    send(message);
}

// Runs the loop until a message is queued, the connection ends or |timeout| passes. A message
// already queued is returned even after a disconnect; nullopt means that the queue is still empty.
std::optional<proto::ClientToHost> TestHostPeer::waitForMessage(std::chrono::milliseconds timeout)
{
    base::test::runLoopUntil([this]() { return !messages_.empty() || isDisconnected(); }, timeout);
    if (messages_.empty())
        return std::nullopt;
    proto::ClientToHost message = std::move(messages_.front());
    messages_.pop_front();
    return message;
}

proto::VideoPacket TestHostPeer::encodePicture(const base::Frame& picture,
                                               proto::VideoEncoding encoding)
{
    // A reference into the map, so the encoder made below is stored under the requested encoding.
    // When the fallback is used, that entry gets its own zstd encoder, separate from the one for
    // VIDEO_ENCODING_ZSTD, and later pictures of this encoding reuse it.
    std::unique_ptr<base::VideoEncoder>& encoder = video_encoders_[encoding];
    if (!encoder)
    {
        base::VideoEncoderOptions options;
        options.compression_level = kZstdCompressionLevel;
        // Anything the table does not know is sent as raw pixels.
        encoder = base::createVideoEncoder(encoding, options);
        if (!encoder)
            encoder = base::createVideoEncoder(proto::VIDEO_ENCODING_ZSTD, options);
    }

    proto::VideoPacket packet;
    encoder->encode(&picture, &packet);
    return packet;
}

void TestHostPeer::send(const proto::HostToClient& message)
{
    sendBytes(message.SerializeAsString());
}

void TestHostPeer::sendBytes(std::string bytes)
{
    sendToViewer(toBytes(bytes));
}

bool TestHostPeer::showCursor(const base::MouseCursor& cursor)
{
    if (!cursor_encoder_)
        cursor_encoder_ = std::make_unique<base::CursorEncoder>();

    proto::HostToClient message;
    // The shape is written straight into the message, which is dropped unsent when the encoder
    // returns false.
    if (!cursor_encoder_->encode(cursor, message.mutable_cursor_shape()))
        return false;
    send(message);
    return true;
}

bool TestHostPeer::sendAudio(const std::vector<int16_t>& samples)
{
    if (!audio_encoder_)
        audio_encoder_ = std::make_unique<base::AudioEncoderOpus>();

    // The samples are interleaved, so their number is halved to get samples per channel: 20 ms at
    // 48 kHz is 960 per channel, or 1920 values in |samples|.
    const proto::AudioPacket raw =
        base::test::makeRawPacket(48000, 2, samples.data(), static_cast<int>(samples.size() / 2));
    proto::HostToClient message;
    if (!audio_encoder_->encode(raw, message.mutable_audio_packet()))
        return false;
    send(message);
    return true;
}

void TestHostPeer::sendClipboardText(const std::string& text)
{
    proto::HostToClient message;
    common::encodeTextClipboardEvent(text, message.mutable_clipboard_event());
    send(message);
}

void TestHostPeer::sendExtension(const std::string& name, const std::string& data)
{
    proto::HostToClient message;
    message.mutable_extension()->set_name(name);
    message.mutable_extension()->set_data(data);
    send(message);
}

std::vector<proto::ClientToHost> TestHostPeer::takeMessages()
{
    // Moves the messages out instead of copying them. The deque still holds the emptied ones
    // afterwards, so without the clear() below waitForMessage() would return them as if they had
    // just arrived.
    std::vector<proto::ClientToHost> messages(std::make_move_iterator(messages_.begin()),
                                              std::make_move_iterator(messages_.end()));
    messages_.clear();
    return messages;
}

void TestHostPeer::onMessageReceived(const base::ByteArray& buffer)
{
    proto::ClientToHost message;
    // Bytes that do not parse are logged and dropped, so a waiting test goes on waiting.
    if (!message.ParseFromArray(buffer.data(), static_cast<int>(buffer.size())))
    {
        LOG(ERROR) << "The viewer sent bytes that are no ClientToHost";
        return;
    }
    messages_.push_back(std::move(message));
}

} // namespace client::test
