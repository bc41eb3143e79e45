/*
 * Cuts a stream of interleaved 16-bit PCM into 20 ms pieces and encodes each as one Opus frame at
 * 48000 Hz. encode() first lets resetForPacket() match the encoder to the packet's channels and
 * rate, then loops while the leftover of earlier packets plus the new samples suffice for a frame.
 * At other input rates each pass goes through the resampler, which calls back into pullInput()
 * during Resample() and reports through the read position how much input it used. What remains is
 * kept in the leftover buffer for the next call.
 */
#include "base/audio/audio_encoder_opus.h"

#include <opus/opus.h>

#include <cstring>

#include "base/audio/audio_bus.h"
#include "base/audio/multi_channel_resampler.h"
#include "base/logging.h"
#include "proto/desktop.pb.h"

namespace base {

namespace {

// Opus runs at 48000 Hz whatever the capture rate; other rates are resampled first.
constexpr int kOpusSamplingRate = 48000;
constexpr int kFrameDurationMs = 20;
// Frames of one 20 ms Opus frame at 48000 Hz.
constexpr int kFrameSamples = kOpusSamplingRate * kFrameDurationMs / 1000;
// The same for mono and stereo. It averages about 65536 / 50 / 8 = 164 bytes per 20 ms frame.
constexpr int kBitrateBps = 65536;
// The resampler reads its input in blocks of this many frames, so one resampled Opus frame may
// read up to this much beyond the frames it turns into output.
constexpr int kResamplerPrefetch = MultiChannelResampler::kRequestFrames;
// Input is read as 16-bit samples without consulting the packet's own bytes_per_sample, so callers
// must supply that format.
constexpr int kInputBytesPerSample = 2;
// Room for one encoded frame per channel; a 20 ms frame at this bit rate needs far less.
constexpr int kMaxEncodedBytesPerChannel = 1920;

// Each of these rates has a whole number of frames in 20 ms (882, 960, 1920 and 3840), so the
// integer division for frame_size_ loses nothing.
bool isSupportedSamplingRate(int sampling_rate)
{
    switch (sampling_rate)
    {
        case 44100:
        case 48000:
        case 96000:
        case 192000:
            return true;
        default:
            return false;
    }
}

} // namespace

void AudioEncoderOpus::OpusEncoderDeleter::operator()(OpusEncoder* encoder) const
{
    opus_encoder_destroy(encoder);
}

AudioEncoderOpus::AudioEncoderOpus() = default;

// Defined here because the header only forward-declares AudioBus and MultiChannelResampler, and
// destroying the owning pointers needs the complete types.
AudioEncoderOpus::~AudioEncoderOpus() = default;

int32_t AudioEncoderOpus::bitrate()
{
    return kBitrateBps;
}

// Expects channels_ and sampling_rate_ to be set and destroyEncoder() to have run. encode() takes
// a non-null resampler_ as the sign to resample, so one left from an earlier rate would distort a
// 48000 Hz stream. On failure encoder_ stays null, which resetForPacket() reports.
void AudioEncoderOpus::initEncoder()
{
    int error = OPUS_OK;
    encoder_.reset(
        opus_encoder_create(kOpusSamplingRate, channels_, OPUS_APPLICATION_AUDIO, &error));
    if (!encoder_)
    {
        LOG(ERROR) << "Failed to create OPUS encoder. Error code: " << error;
        return;
    }

    opus_encoder_ctl(encoder_.get(), OPUS_SET_BITRATE(kBitrateBps));

    frame_size_ = sampling_rate_ * kFrameDurationMs / 1000;

    if (sampling_rate_ != kOpusSamplingRate)
    {
        resample_buffer_ =
            std::make_unique<int16_t[]>(static_cast<size_t>(channels_) * kFrameSamples);
        // The ratio is input frames per output frame: 44100 / 48000 = 0.91875, or 2.0 for 96000
        // Hz. The callback holds a plain this, which is valid because this object owns the
        // resampler and cannot be copied.
        resampler_ = std::make_unique<MultiChannelResampler>(
            channels_, static_cast<double>(sampling_rate_) / kOpusSamplingRate,
            [this](int frame_delay, AudioBus* audio_bus) { pullInput(frame_delay, audio_bus); });
        resampler_bus_ = AudioBus::Create(channels_, kFrameSamples);
    }

    // A partial frame of the old stream is dropped here, as its rate or channel count no longer
    // fits.
    leftover_samples_ = 0;
    // The most encode() ever gathers for one frame, for example 882 + 512 = 1394 frames at 44100
    // Hz.
    leftover_buffer_size_ = frame_size_ + kResamplerPrefetch;
    leftover_buffer_ =
        std::make_unique<int16_t[]>(static_cast<size_t>(channels_) * leftover_buffer_size_);
}

void AudioEncoderOpus::destroyEncoder()
{
    encoder_.reset();
    resampler_.reset();
    resampler_bus_.reset();
    resample_buffer_.reset();
}

bool AudioEncoderOpus::resetForPacket(const proto::AudioPacket& input)
{
    // Also the quick answer for parameters already refused: encoder_ is null, so the packet fails
    // without another attempt or warning until they change.
    if (channels_ == input.channels() && sampling_rate_ == input.sampling_rate())
        return encoder_ != nullptr;

    destroyEncoder();

    // Stored before they are checked, so that a repeated unsupported packet matches above.
    channels_ = input.channels();
    sampling_rate_ = input.sampling_rate();

    if ((channels_ == 1 || channels_ == 2) && isSupportedSamplingRate(sampling_rate_))
    {
        initEncoder();
        return encoder_ != nullptr;
    }

    LOG(WARNING) << "Unsupported OPUS parameters: " << channels_ << " channels with "
                 << sampling_rate_ << " samples per second.";
    return false;
}

// Runs inside Resample(), possibly several times per call, and each call continues where the last
// one stopped.
void AudioEncoderOpus::pullInput(int /* frame_delay */, AudioBus* audio_bus)
{
    CHECK(resampling_data_);

    const int frames = audio_bus->frames();
    const int bytes_per_frame = channels_ * kInputBytesPerSample;
    // The read must stay inside the input of the current step.
    AudioBus::CheckOverflow(resampling_data_pos_ / bytes_per_frame, frames,
                            resampling_data_size_ / bytes_per_frame);

    // The position counts bytes while the pointer steps in 16-bit samples, hence the division.
    audio_bus->ReadInterleavedS16(resampling_data_ + resampling_data_pos_ / kInputBytesPerSample,
                                  frames);
    resampling_data_pos_ += frames * bytes_per_frame;
}

bool AudioEncoderOpus::encode(const proto::AudioPacket& input, proto::AudioPacket* output)
{
    // Checked before resetForPacket() so that an empty packet with other parameters cannot discard
    // the encoder or the waiting samples.
    if (input.data_size() < 1)
    {
        LOG(ERROR) << "Audio packet without data";
        return false;
    }

    if (!resetForPacket(input))
    {
        LOG(ERROR) << "Encoder initialization failed";
        return false;
    }

    const std::string& data = input.data(0);
    // Counts whole frames: 1920 bytes of stereo are 480. The division is sound because only one or
    // two channels get past resetForPacket().
    int available =
        static_cast<int>(data.size() / kInputBytesPerSample / static_cast<size_t>(channels_));
    const int16_t* next = reinterpret_cast<const int16_t*>(data.data());

    // The output should arrive empty, since frames are appended and the return value looks at the
    // total number of entries.
    output->set_encoding(proto::AUDIO_ENCODING_OPUS);
    output->set_sampling_rate(proto::AudioPacket::SAMPLING_RATE_48000);
    output->set_channels(static_cast<proto::AudioPacket::Channels>(channels_));

    const int wanted = resampler_ ? frame_size_ + kResamplerPrefetch : frame_size_;
    const size_t sample_bytes = kInputBytesPerSample;

    // Each pass makes one Opus frame. At 48000 Hz a packet of 2000 frames gives two and leaves 80
    // waiting.
    while (leftover_samples_ + available >= wanted)
    {
        const int16_t* samples = next;
        // Without a leftover the packet is read in place and nothing is copied.
        if (leftover_samples_ > 0)
        {
            // Fill the rest of a frame behind the leftover; |next| moves once we know how much of
            // it was used.
            std::memcpy(
                leftover_buffer_.get() + leftover_samples_ * channels_, next,
                sample_bytes * static_cast<size_t>((wanted - leftover_samples_) * channels_));
            samples = leftover_buffer_.get();
        }

        const int16_t* pcm = samples;
        int consumed = frame_size_;
        if (resampler_)
        {
            resampling_data_ = samples;
            resampling_data_pos_ = 0;
            resampling_data_size_ = wanted * channels_ * kInputBytesPerSample;
            resampler_->Resample(kFrameSamples, resampler_bus_.get());
            resampling_data_ = nullptr;

            // The resampler reads whole blocks, so this is a multiple of 512 and differs from pass
            // to pass; frame_size_ is only the average.
            consumed = resampling_data_pos_ / channels_ / kInputBytesPerSample;
            resampler_bus_->WriteInterleavedS16(kFrameSamples, resample_buffer_.get());
            pcm = resample_buffer_.get();
        }

        std::string* encoded = output->add_data();
        encoded->resize(static_cast<size_t>(channels_) * kMaxEncodedBytesPerChannel);
        const int result = opus_encode(encoder_.get(), pcm, kFrameSamples,
                                       reinterpret_cast<unsigned char*>(encoded->data()),
                                       static_cast<opus_int32>(encoded->size()));
        if (result < 0)
        {
            LOG(ERROR) << "opus_encode() failed with error code: " << result;
            return false;
        }
        encoded->resize(static_cast<size_t>(result));

        // Happens only when resampling. With 1300 frames waiting and 512 consumed, 788 move down
        // by 512; the ranges overlap, hence memmove. The packet has not been used yet, so next
        // stays and its samples are copied again in the next pass.
        if (consumed < leftover_samples_)
        {
            leftover_samples_ -= consumed;
            std::memmove(leftover_buffer_.get(), leftover_buffer_.get() + consumed * channels_,
                         sample_bytes * static_cast<size_t>(leftover_samples_ * channels_));
        }
        else
        {
            // With 480 frames waiting and 960 consumed, the packet gave 480. Samples copied but
            // not consumed are still in the packet and are read again from there.
            const int from_packet = consumed - leftover_samples_;
            next += from_packet * channels_;
            available -= from_packet;
            leftover_samples_ = 0;
        }
    }

    // Fits because the loop ended with leftover plus available below wanted, which is at most the
    // buffer's size.
    if (available > 0)
    {
        std::memcpy(leftover_buffer_.get() + leftover_samples_ * channels_, next,
                    sample_bytes * static_cast<size_t>(available * channels_));
        leftover_samples_ += available;
    }

    return output->data_size() > 0;
}

} // namespace base
