#include "base/audio/audio_player.h"

#include "base/audio/win/audio_output_win.h"
#include "base/logging.h"

#include <algorithm>
#include <cstring>

namespace base {

namespace {

// Sound that may wait in the queue: about a second. When the output falls behind (or stalls),
// the oldest packets give way; a late second of sound is worth less than the current one.
constexpr int64_t kMaxQueuedMilliseconds = 1000;
// What a packet without a usable description is taken for.
constexpr int64_t kDefaultBytesPerSecond = 48000 * 2 * 2;

int64_t bytesPerSecond(const proto::AudioPacket& packet)
{
    const int64_t bytes = static_cast<int64_t>(packet.sampling_rate()) * packet.channels() *
                          packet.bytes_per_sample();
    return bytes > 0 ? bytes : kDefaultBytesPerSecond;
}

} // namespace

AudioPlayer::~AudioPlayer()
{
    // The render thread ends with the output; only then do the queues go.
    output_.reset();
}

// static
std::unique_ptr<AudioPlayer> AudioPlayer::create()
{
    return create([](const AudioOutput::NeedMoreDataCB& callback) {
        return std::make_unique<AudioOutputWin>(callback);
    });
}

// static
std::unique_ptr<AudioPlayer> AudioPlayer::create(const OutputFactory& factory)
{
    std::unique_ptr<AudioPlayer> player(new AudioPlayer());
    if (!player->init(factory))
    {
        LOG(WARNING) << "Unable to initialize audio player";
        return nullptr;
    }
    return player;
}

bool AudioPlayer::init(const OutputFactory& factory)
{
    output_ = factory([this](uint8_t* data, size_t size) { return onDataRequest(data, size); });
    if (!output_)
    {
        LOG(ERROR) << "AudioOutput::create failed";
        return false;
    }

    if (!output_->start())
    {
        LOG(ERROR) << "AudioOutput::start failed";
        return false;
    }
    return true;
}

void AudioPlayer::addPacket(std::unique_ptr<proto::AudioPacket> packet)
{
    if (!packet || packet->data_size() < 1)
        return;

    std::lock_guard<std::mutex> guard(incoming_queue_lock_);

    // Nobody will play it.
    if (output_->hasEnded())
    {
        incoming_queue_.clear();
        incoming_queue_bytes_ = 0;
        return;
    }

    const size_t limit =
        static_cast<size_t>(bytesPerSecond(*packet) * kMaxQueuedMilliseconds / 1000);
    incoming_queue_bytes_ += packet->data(0).size();
    incoming_queue_.push_back(std::move(packet));

    while (incoming_queue_bytes_ > limit && incoming_queue_.size() > 1)
    {
        incoming_queue_bytes_ -= incoming_queue_.front()->data(0).size();
        incoming_queue_.pop_front();
    }
}

size_t AudioPlayer::onDataRequest(uint8_t* data, size_t size)
{
    if (playing_queue_.empty())
    {
        std::lock_guard<std::mutex> guard(incoming_queue_lock_);
        incoming_queue_.swap(playing_queue_);
        incoming_queue_bytes_ = 0;
    }

    if (playing_queue_.empty())
        return 0;

    size_t bytes_written = 0;
    for (;;)
    {
        const std::string& samples = playing_queue_.front()->data(0);
        const size_t bytes_left = samples.size() - source_pos_;
        const size_t bytes_wanted = size - bytes_written;
        const size_t bytes_to_copy = std::min(bytes_left, bytes_wanted);

        std::memcpy(data + bytes_written, samples.data() + source_pos_, bytes_to_copy);
        bytes_written += bytes_to_copy;

        if (bytes_wanted < bytes_left)
        {
            source_pos_ += bytes_to_copy;
            break;
        }

        playing_queue_.pop_front();
        source_pos_ = 0;

        if (bytes_wanted == bytes_left || playing_queue_.empty())
            break;
    }

    return bytes_written;
}

} // namespace base
