#ifndef BASE_AUDIO_AUDIO_DECODER_H
#define BASE_AUDIO_AUDIO_DECODER_H

#include "proto/desktop.pb.h"

#include <memory>

namespace base {

// Turns the host's encoded audio packets into packets of 16-bit PCM at 48000 Hz.
class AudioDecoder
{
public:
    virtual ~AudioDecoder() = default;

    // A decoder for |encoding|, or null (after a log line) when there is none. Defined beside
    // the one kind it makes, in audio_decoder_opus.cc.
    static std::unique_ptr<AudioDecoder> create(proto::AudioEncoding encoding);

    // One PCM packet (one data entry of interleaved samples), or null when the packet was
    // refused or held no samples.
    virtual std::unique_ptr<proto::AudioPacket> decode(const proto::AudioPacket& packet) = 0;

    AudioDecoder(const AudioDecoder&) = delete;
    AudioDecoder& operator=(const AudioDecoder&) = delete;

protected:
    AudioDecoder() = default;
};

} // namespace base

#endif // BASE_AUDIO_AUDIO_DECODER_H
