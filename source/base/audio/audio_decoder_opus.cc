/*
 * Decodes packets of Opus frames into one block of interleaved 16-bit PCM. Each packet passes the
 * encoding and frame count checks, then resetForPacket compares its format with the last one seen.
 * The libopus decoder is made on first need and kept between packets, because Opus predicts from
 * earlier frames. A format change or a failed frame discards it, and the next acceptable packet
 * starts a new one.
 */
#include "base/audio/audio_decoder_opus.h"

#include "base/logging.h"

#include <opus/opus.h>

namespace base {

namespace {

constexpr int kSamplingRate = 48000;
// Room for the longest Opus frame: 120 ms at 48000 Hz.
constexpr int kMaxSamplesPerFrame = 5760;
constexpr int kDecodedBytesPerSample = 2;
// 5760 samples * 2 bytes = 11520 bytes for one channel of the longest frame.
constexpr int kMaxFrameBytesPerChannel = kMaxSamplesPerFrame * kDecodedBytesPerSample;

bool isSupportedChannels(int32_t channels)
{
    return channels == 1 || channels == 2;
}

} // namespace

// static
std::unique_ptr<AudioDecoder> AudioDecoder::create(proto::AudioEncoding encoding)
{
    if (encoding == proto::AUDIO_ENCODING_OPUS)
        return std::make_unique<AudioDecoderOpus>();

    LOG(ERROR) << "NOT IMPLEMENTED";
    return nullptr;
}

void AudioDecoderOpus::OpusDecoderDeleter::operator()(OpusDecoder* decoder) const
{
    opus_decoder_destroy(decoder);
}

AudioDecoderOpus::AudioDecoderOpus() = default;

AudioDecoderOpus::~AudioDecoderOpus() = default;

void AudioDecoderOpus::destroyDecoder()
{
    decoder_.reset();
}

bool AudioDecoderOpus::initDecoder()
{
    int error = OPUS_OK;
    decoder_.reset(opus_decoder_create(kSamplingRate, channels_, &error));
    if (!decoder_ || error != OPUS_OK)
    {
        LOG(ERROR) << "Failed to create OPUS decoder; Error code: " << error;
        // Leaves the pointer null, so the next packet tries to create the decoder again.
        decoder_.reset();
        return false;
    }
    return true;
}

bool AudioDecoderOpus::resetForPacket(const proto::AudioPacket& packet)
{
    if (packet.channels() != channels_ || packet.sampling_rate() != sampling_rate_)
    {
        // A libopus decoder is bound to the channel count it was created with, so it cannot
        // outlive a format change. The new values are stored even when they are refused, which is
        // what keeps the warning to one per change.
        destroyDecoder();

        channels_ = packet.channels();
        sampling_rate_ = packet.sampling_rate();

        parameters_refused_ = !isSupportedChannels(channels_) || sampling_rate_ != kSamplingRate;
        if (parameters_refused_)
        {
            LOG(WARNING) << "Unsupported OPUS parameters: " << channels_ << " channels with "
                         << sampling_rate_ << " samples per second.";
        }
    }

    // Logged once, at the change; the packets that follow with the same parameters are refused
    // quietly.
    return !parameters_refused_;
}

std::unique_ptr<proto::AudioPacket> AudioDecoderOpus::decode(const proto::AudioPacket& packet)
{
    if (packet.encoding() != proto::AUDIO_ENCODING_OPUS)
    {
        LOG(WARNING) << "Received an audio packet with encoding " << packet.encoding()
                     << " when an OPUS packet was expected.";
        return nullptr;
    }

    // Checked before the output is allocated, as the buffer grows with the number of entries.
    if (packet.data_size() > kMaxFramesPerPacket)
    {
        LOG(WARNING) << "Received an packet with too many frames.";
        return nullptr;
    }

    if (!resetForPacket(packet))
        return nullptr;

    // There is no decoder for the first packet, after a format change or after a failed frame;
    // otherwise the existing one goes on with its state.
    if (!decoder_ && !initDecoder())
        return nullptr;

    auto decoded_packet = std::make_unique<proto::AudioPacket>();
    decoded_packet->set_encoding(proto::AUDIO_ENCODING_RAW);
    decoded_packet->set_sampling_rate(proto::AudioPacket::SAMPLING_RATE_48000);
    decoded_packet->set_bytes_per_sample(proto::AudioPacket::BYTES_PER_SAMPLE_2);
    decoded_packet->set_channels(static_cast<proto::AudioPacket::Channels>(channels_));

    std::string* decoded_data = decoded_packet->add_data();
    // Sized for the worst case and cut down at the end: two stereo frames take 2 * 2 * 11520 =
    // 46080 bytes.
    decoded_data->resize(static_cast<size_t>(packet.data_size()) * channels_ *
                         kMaxFrameBytesPerChannel);
    size_t buffer_pos = 0;

    for (const std::string& frame : packet.data())
    {
        // The buffer was sized for the longest frame of every entry, and offsets stay even.
        opus_int16* pcm = reinterpret_cast<opus_int16*>(decoded_data->data() + buffer_pos);
        // Capacity and result are both counted in samples per channel, not in total samples or
        // bytes.
        const int result =
            opus_decode(decoder_.get(), reinterpret_cast<const unsigned char*>(frame.data()),
                        static_cast<opus_int32>(frame.size()), pcm, kMaxSamplesPerFrame, 0);
        if (result < 0)
        {
            LOG(ERROR) << "Failed decoding Opus frame. Error code: " << result;
            // One bad frame loses the whole packet, including frames already decoded, and the next
            // packet starts with fresh decoder state.
            destroyDecoder();
            return nullptr;
        }
        // A 20 ms stereo frame returns 960, which advances the position by 960 * 2 * 2 = 3840
        // bytes.
        buffer_pos += static_cast<size_t>(result) * channels_ * kDecodedBytesPerSample;
    }

    // A packet without entries ends here, so callers never get an empty PCM packet.
    if (buffer_pos == 0)
        return nullptr;

    decoded_data->resize(buffer_pos);
    return decoded_packet;
}

} // namespace base
