/*
 * Offers WASAPI-shaped device, capture and volume classes on top of PulseAudio, capturing what a
 * sink plays by recording its monitor source. An MMDeviceEnumerator opens the connection and
 * resolves the default sink into a Device snapshot, which MMDevice passes on to AudioClient and to
 * the volume tracker. AudioClient::initialize builds the Stream that capture clients then read, so
 * it has to come before getCaptureClient, start and stop. Objects derived from one enumerator
 * share its PulseConnection through shared pointers, and that connection's lock guards the
 * PulseAudio calls and the state their callbacks change.
 */
#include "base/audio/win/core_audio_win.h"

#include <pulse/context.h>
#include <pulse/introspect.h>
#include <pulse/sample.h>
#include <pulse/stream.h>
#include <pulse/volume.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <vector>

#include "base/audio/win/pulse_connection.h"
#include "base/logging.h"

namespace base::win {

using audio_internal::Device;
using audio_internal::Stream;
using audio_internal::VolumeTracker;

namespace {

// What Windows' shared-mode engine reports: 10 ms, and 3 ms at the least, in units of 100 ns.
constexpr int64_t kDefaultDevicePeriod = 100000;
constexpr int64_t kMinimumDevicePeriod = 30000;
// Callers give durations in units of 100 ns while PulseAudio counts microseconds: 100000 / 10 =
// 10000 microseconds, which is 10 ms.
constexpr int64_t kHundredNanosecondsPerMicrosecond = 10;

// The name under which the server lists the stream.
constexpr char kLoopbackStreamName[] = "Loopback capture";

// An empty string stands for a default that the server did not name.
struct ServerDefaults
{
    std::string sink;
    std::string source;
};

// The lock is held for every helper below.

bool queryServerDefaults(PulseConnection& connection, ServerDefaults* defaults)
{
    // The callback fills this struct through its user data pointer, so it may run only while this
    // frame is still waiting below. The answered flag tells a real reply from a request that ended
    // with a null info.
    struct Query
    {
        ServerDefaults* defaults;
        bool answered = false;
    } query{defaults};

    auto callback = [](pa_context*, const pa_server_info* info, void* data) {
        Query* query = static_cast<Query*>(data);
        if (info)
        {
            query->defaults->sink = info->default_sink_name ? info->default_sink_name : "";
            query->defaults->source = info->default_source_name ? info->default_source_name : "";
            query->answered = true;
        }
    };
    return connection.wait(pa_context_get_server_info(connection.context(), callback, &query)) &&
           query.answered;
}

} // namespace

// The sink behind a device, as it was when the device was looked up.
struct audio_internal::Device
{
    // Holding the connection here lets a device, and the clients made from it, outlive the
    // enumerator that found it.
    std::shared_ptr<PulseConnection> connection;
    uint32_t index = PA_INVALID_INDEX;
    std::string name;
    // Carries what the sink plays. AudioClient connects to this source, since a sink itself cannot
    // be recorded.
    std::string monitor_source;
    pa_sample_spec sample_spec{};
    pa_channel_map channel_map{};
};

namespace {

void copySinkInfo(const pa_sink_info& info, audio_internal::Device* device);

} // namespace

// A connected loopback stream and the packet being read from it.
struct audio_internal::Stream
{
    Stream(std::shared_ptr<PulseConnection> connection, pa_stream* stream, size_t frame_bytes)
        : connection(std::move(connection)), stream(stream), frame_bytes(frame_bytes)
    {}

    ~Stream()
    {
        // The callback is removed first so that disconnecting does not signal through it. The lock
        // ends with this body, before the connection member is released.
        PulseConnection::Lock lock(*connection);
        pa_stream_set_state_callback(stream, nullptr, nullptr);
        pa_stream_disconnect(stream);
        pa_stream_unref(stream);
    }

    bool isReady() const
    {
        return connection->isReady() && pa_stream_get_state(stream) == PA_STREAM_READY;
    }

    // Makes the next packet current unless one is; false when the stream failed.
    bool peekNext()
    {
        // A packet stays current until releaseBuffer() drops it, so getNextPacketSize() and a
        // following getBuffer() describe the same one. The loop repeats only to skip fragments
        // that are too short.
        while (!has_packet)
        {
            const void* data = nullptr;
            size_t bytes = 0;
            if (pa_stream_peek(stream, &data, &bytes) < 0)
                return false;
            // Zero bytes means an empty queue, which is no failure: the answer is true with
            // has_packet still false, so callers must test has_packet before using the packet.
            if (bytes == 0)
                return true;
            if (bytes < frame_bytes)
            {
                // Not even one whole frame: nothing a reader could take.
                pa_stream_drop(stream);
                continue;
            }
            has_packet = true;
            // A hole in the stream has no data: it reads as silence.
            packet_data = data;
            // A 16-bit stereo frame takes 4 bytes, so a packet of 1920 bytes holds 480 frames. The
            // check above ensures at least one.
            packet_frames = static_cast<uint32_t>(bytes / frame_bytes);
        }
        return true;
    }

    std::shared_ptr<PulseConnection> connection;
    pa_stream* const stream;
    const size_t frame_bytes;

    bool has_packet = false;
    // Borrowed from PulseAudio and valid until pa_stream_drop(). Null while has_packet is true
    // marks a hole.
    const void* packet_data = nullptr;
    uint32_t packet_frames = 0;

    // The reader's writable copy of the current packet, handed out by getBuffer.
    std::vector<uint8_t> buffer;
    // True between getBuffer() and releaseBuffer(). It belongs to the stream, so capture clients
    // that share the stream also share this state.
    bool buffer_out = false;
};

namespace {

void copySinkInfo(const pa_sink_info& info, audio_internal::Device* device)
{
    device->index = info.index;
    device->name = info.name ? info.name : "";
    device->monitor_source = info.monitor_source_name ? info.monitor_source_name : "";
    device->sample_spec = info.sample_spec;
    device->channel_map = info.channel_map;
}

bool querySink(PulseConnection& connection, const std::string& name, audio_internal::Device* device)
{
    // A sink query calls back with the entry and then once more with null to mark the end, so
    // answered is set by a real entry and not cleared afterwards. For an unknown name only the
    // null call comes and it stays false.
    struct Query
    {
        audio_internal::Device* device;
        bool answered = false;
    } query{device};

    auto callback = [](pa_context*, const pa_sink_info* info, int /* eol */, void* data) {
        Query* query = static_cast<Query*>(data);
        if (info)
        {
            copySinkInfo(*info, query->device);
            query->answered = true;
        }
    };
    return connection.wait(pa_context_get_sink_info_by_name(connection.context(), name.c_str(),
                                                            callback, &query)) &&
           query.answered;
}

// The format our stream is asked to deliver, as PulseAudio names it.
bool toSampleSpec(const WaveFormat& format, pa_sample_spec* spec)
{
    // Either the plain tag or the extensible one with the matching sub-format will do. The sink's
    // own format need not match, because the server converts; packed 24-bit and 8-bit requests are
    // refused.
    const bool integer =
        format.format_tag == kWaveFormatPcm ||
        (format.format_tag == kWaveFormatExtensible && format.sub_format == WaveSubFormat::PCM);
    const bool floating = format.format_tag == kWaveFormatIeeeFloat ||
                          (format.format_tag == kWaveFormatExtensible &&
                           format.sub_format == WaveSubFormat::IEEE_FLOAT);

    if (integer && format.bits_per_sample == 16)
        spec->format = PA_SAMPLE_S16LE;
    else if (integer && format.bits_per_sample == 32)
        spec->format = PA_SAMPLE_S32LE;
    else if (floating && format.bits_per_sample == 32)
        spec->format = PA_SAMPLE_FLOAT32LE;
    else
        return false;

    spec->rate = format.samples_per_sec;
    // PulseAudio keeps the channel count in 8 bits. Clamping before the cast stops 258 from
    // turning into 2: it becomes 255, and the comparison below then refuses it.
    spec->channels = static_cast<uint8_t>(std::min<uint16_t>(format.channels, 255));
    // The stream counts frames by pa_frame_size() while the caller goes by its own block_align, so
    // the two must agree: 2 channels of 16 bits have to give 4.
    return format.channels == spec->channels && pa_sample_spec_valid(spec) &&
           format.block_align == format.channels * format.bits_per_sample / 8;
}

// Hands over no state; the loop in initialize() reads the stream's state itself. The raw pointer
// stays good because Stream holds the connection and removes this callback before letting go of
// it.
void onStreamState(pa_stream* /* stream */, void* connection)
{
    static_cast<PulseConnection*>(connection)->signal();
}

} // namespace

std::string audioErrorText(HRESULT result)
{
    // Room for 0x, eight digits and the terminator, 11 bytes in all. The unsigned cast gives a
    // negative code its usual form: -2147467259 prints as 0x80004005.
    char text[16];
    std::snprintf(text, sizeof(text), "0x%08X", static_cast<uint32_t>(result));
    return text;
}

//
// AudioClient
//

AudioClient::AudioClient(std::shared_ptr<Device> device) : device_(std::move(device)) {}

AudioClient::~AudioClient() = default;

// One of the pointers may be null, but not both. The values are constants, not measured from the
// server, and initialize() sizes its packets by the same default.
HRESULT AudioClient::getDevicePeriod(int64_t* default_period, int64_t* minimum_period)
{
    if (!default_period && !minimum_period)
        return kAudioInvalidArgument;
    if (default_period)
        *default_period = kDefaultDevicePeriod;
    if (minimum_period)
        *minimum_period = kMinimumDevicePeriod;
    return kAudioOk;
}

// Describes the sink as it was at lookup, without asking the server again. Byte order is not
// reported: both variants of a sample type give the same result.
HRESULT AudioClient::getMixFormat(std::unique_ptr<WaveFormat>* format)
{
    if (!format)
        return kAudioInvalidArgument;

    auto mix = std::make_unique<WaveFormat>();
    const pa_sample_spec& spec = device_->sample_spec;
    mix->format_tag = kWaveFormatExtensible;
    mix->channels = spec.channels;
    mix->samples_per_sec = spec.rate;
    switch (spec.format)
    {
        case PA_SAMPLE_S16LE:
        case PA_SAMPLE_S16BE:
            mix->sub_format = WaveSubFormat::PCM;
            mix->bits_per_sample = 16;
            break;
        case PA_SAMPLE_S24LE:
        case PA_SAMPLE_S24BE:
            mix->sub_format = WaveSubFormat::PCM;
            mix->bits_per_sample = 24;
            break;
        case PA_SAMPLE_S24_32LE:
        case PA_SAMPLE_S24_32BE:
            // The samples are 24 bits wide but sit in 32-bit containers. The container sets the
            // frame size, so it goes into bits_per_sample and the real width is kept apart.
            mix->sub_format = WaveSubFormat::PCM;
            mix->bits_per_sample = 32;
            mix->valid_bits_per_sample = 24;
            break;
        case PA_SAMPLE_S32LE:
        case PA_SAMPLE_S32BE:
            mix->sub_format = WaveSubFormat::PCM;
            mix->bits_per_sample = 32;
            break;
        case PA_SAMPLE_FLOAT32LE:
        case PA_SAMPLE_FLOAT32BE:
            mix->sub_format = WaveSubFormat::IEEE_FLOAT;
            mix->bits_per_sample = 32;
            break;
        case PA_SAMPLE_U8:
            mix->format_tag = kWaveFormatPcm;
            mix->bits_per_sample = 8;
            break;
        default:
            // a-law and mu-law keep their own tags (6 and 7).
            mix->format_tag = spec.format == PA_SAMPLE_ALAW ? 6 : 7;
            mix->bits_per_sample = 8;
            break;
    }
    if (mix->valid_bits_per_sample == 0)
        mix->valid_bits_per_sample = mix->bits_per_sample;
    // 32-bit float stereo at 48000 Hz gives 2 * 32 / 8 = 8 bytes a frame and 8 * 48000 = 384000
    // bytes a second.
    mix->block_align = static_cast<uint16_t>(mix->channels * mix->bits_per_sample / 8);
    mix->avg_bytes_per_sec = mix->block_align * mix->samples_per_sec;
    *format = std::move(mix);
    return kAudioOk;
}

// Creates the record stream, waits for the server to accept it and sets stream_ last, so a failed
// call leaves the client uninitialised and free to try again. The periodicity is ignored. The
// stream starts corked, so no audio flows before start().
HRESULT AudioClient::initialize(ShareMode share_mode, uint32_t stream_flags,
                                int64_t buffer_duration, int64_t /* periodicity */,
                                const WaveFormat& format)
{
    if (stream_)
        return kAudioAlreadyInitialized;
    if (share_mode != ShareMode::SHARED || buffer_duration < 0)
        return kAudioInvalidArgument;
    // A render device is captured by loopback only.
    if (!(stream_flags & kStreamFlagsLoopback))
        return kAudioWrongEndpointType;

    pa_sample_spec spec{};
    if (!toSampleSpec(format, &spec))
        return kAudioUnsupportedFormat;

    PulseConnection& connection = *device_->connection;
    PulseConnection::Lock lock(connection);
    if (!connection.isReady())
        return kAudioDeviceInvalidated;

    pa_channel_map channel_map{};
    // With equal channel counts the sink's own layout is used, so channels keep their positions.
    // Otherwise, say 2 channels wanted from a 6-channel sink, a default layout is built; the
    // extend variant also copes with counts that have no standard layout.
    if (device_->channel_map.channels == spec.channels)
        channel_map = device_->channel_map;
    else
        pa_channel_map_init_extend(&channel_map, spec.channels, PA_CHANNEL_MAP_DEFAULT);

    pa_stream* stream =
        pa_stream_new(connection.context(), kLoopbackStreamName, &spec, &channel_map);
    if (!stream)
        return kAudioFail;

    // Packets of one device period; the buffer holds what the caller asked for, at least one
    // period.
    const int64_t period_usec = kDefaultDevicePeriod / kHundredNanosecondsPerMicrosecond;
    // For 16-bit stereo at 48000 Hz, a request of 200000 units is 20000 microseconds and gives a
    // maxlength of 3840 bytes with a fragsize of 1920. A request of 0 is raised to one period, so
    // both are 1920.
    const int64_t buffer_usec =
        std::max(buffer_duration / kHundredNanosecondsPerMicrosecond, period_usec);
    pa_buffer_attr attributes{};
    attributes.maxlength = static_cast<uint32_t>(pa_usec_to_bytes(buffer_usec, &spec));
    attributes.fragsize = static_cast<uint32_t>(pa_usec_to_bytes(period_usec, &spec));
    // These three concern playback streams; all bits set leaves them to the server.
    attributes.tlength = static_cast<uint32_t>(-1);
    attributes.prebuf = static_cast<uint32_t>(-1);
    attributes.minreq = static_cast<uint32_t>(-1);

    // The stream stays on this device: a change of default device is the caller's to follow.
    const pa_stream_flags_t flags = static_cast<pa_stream_flags_t>(
        PA_STREAM_START_CORKED | PA_STREAM_ADJUST_LATENCY | PA_STREAM_DONT_MOVE);

    // Installed before connecting, so that no state change goes by without a signal to the loop
    // below.
    pa_stream_set_state_callback(stream, &onStreamState, &connection);
    if (pa_stream_connect_record(stream, device_->monitor_source.c_str(), &attributes, flags) < 0)
    {
        // No Stream owns the pointer yet, so it is released by hand here.
        pa_stream_set_state_callback(stream, nullptr, nullptr);
        pa_stream_unref(stream);
        return kAudioDeviceInvalidated;
    }

    // Owns the stream from here; disconnects it when this function fails below.
    auto owned = std::make_shared<Stream>(device_->connection, stream, pa_frame_size(&spec));
    // The state is read before each wait, so a stream that is already ready or failed does not
    // block, and a signal raised for another reason just leads to another look. A failed or
    // terminated state ends the loop.
    for (;;)
    {
        const pa_stream_state_t state = pa_stream_get_state(stream);
        if (state == PA_STREAM_READY)
            break;
        if (!PA_STREAM_IS_GOOD(state))
        {
            LOG(WARNING) << "PulseAudio: no loopback stream on " << device_->monitor_source << ": "
                         << connection.errorText();
            return kAudioDeviceInvalidated;
        }
        connection.waitForChange();
    }

    stream_ = std::move(owned);
    return kAudioOk;
}

// Each call makes a new capture client, but they all read the same stream: a packet released
// through one is gone for the others. The client holds the stream itself, so it keeps working
// after this AudioClient is destroyed.
HRESULT AudioClient::getCaptureClient(std::shared_ptr<AudioCaptureClient>* capture_client)
{
    if (!capture_client)
        return kAudioInvalidArgument;
    if (!stream_)
        return kAudioNotInitialized;
    capture_client->reset(new AudioCaptureClient(stream_));
    return kAudioOk;
}

// Uncorks the stream and waits for that operation, so a request the server turns down is reported
// here and not later by a reader.
HRESULT AudioClient::start()
{
    if (!stream_)
        return kAudioNotInitialized;
    PulseConnection::Lock lock(*stream_->connection);
    if (!stream_->isReady() ||
        !stream_->connection->wait(pa_stream_cork(stream_->stream, 0, nullptr, nullptr)))
    {
        return kAudioDeviceInvalidated;
    }
    return kAudioOk;
}

// Corks the stream but leaves it connected, so start() can resume it. Packets already queued are
// not flushed and can still be read.
HRESULT AudioClient::stop()
{
    if (!stream_)
        return kAudioNotInitialized;
    PulseConnection::Lock lock(*stream_->connection);
    if (!stream_->isReady() ||
        !stream_->connection->wait(pa_stream_cork(stream_->stream, 1, nullptr, nullptr)))
    {
        return kAudioDeviceInvalidated;
    }
    return kAudioOk;
}

//
// AudioCaptureClient
//

AudioCaptureClient::AudioCaptureClient(std::shared_ptr<audio_internal::Stream> stream)
    : stream_(std::move(stream))
{}

AudioCaptureClient::~AudioCaptureClient() = default;

// Looks without consuming: the same count comes back until the packet is released, and 0 means
// that nothing is queued. The count covers the current packet, not the whole queue.
HRESULT AudioCaptureClient::getNextPacketSize(uint32_t* frames)
{
    if (!frames)
        return kAudioInvalidArgument;
    PulseConnection::Lock lock(*stream_->connection);
    if (!stream_->isReady() || !stream_->peekNext())
        return kAudioDeviceInvalidated;
    *frames = stream_->has_packet ? stream_->packet_frames : 0;
    return kAudioOk;
}

HRESULT AudioCaptureClient::getBuffer(uint8_t** data, uint32_t* frames, uint32_t* flags)
{
    if (!data || !frames || !flags)
        return kAudioInvalidArgument;
    PulseConnection::Lock lock(*stream_->connection);
    audio_internal::Stream& stream = *stream_;
    if (stream.buffer_out)
        return kAudioOutOfOrder;
    if (!stream.isReady() || !stream.peekNext())
        return kAudioDeviceInvalidated;

    *flags = 0;
    if (!stream.has_packet)
    {
        *data = nullptr;
        *frames = 0;
        return kAudioBufferEmpty;
    }

    // At least one frame is present here, so the size is not zero. The caller's pointer leads into
    // this vector and must not be used after the release, since a later resize may move the
    // storage.
    const size_t bytes = stream.packet_frames * stream.frame_bytes;
    stream.buffer.resize(bytes);
    if (stream.packet_data)
    {
        std::memcpy(stream.buffer.data(), stream.packet_data, bytes);
    }
    else
    {
        std::memset(stream.buffer.data(), 0, bytes);
        *flags = kBufferFlagsSilent;
    }
    stream.buffer_out = true;
    *data = stream.buffer.data();
    *frames = stream.packet_frames;
    return kAudioOk;
}

HRESULT AudioCaptureClient::releaseBuffer(uint32_t frames)
{
    PulseConnection::Lock lock(*stream_->connection);
    audio_internal::Stream& stream = *stream_;
    if (!stream.buffer_out)
        return kAudioOutOfOrder;
    // A packet is released whole or not at all: of 480 frames, 480 or 0 is accepted, while 240 is
    // refused and the buffer stays out.
    if (frames != 0 && frames != stream.packet_frames)
        return kAudioInvalidSize;

    stream.buffer_out = false;
    // Zero gives the buffer back but keeps the packet current, so the next getBuffer() delivers
    // the same frames again.
    if (frames == 0)
        return kAudioOk;

    // Cleared before the drop, which ends the life of the memory behind packet_data, so no stale
    // pointer remains even when the drop fails.
    stream.has_packet = false;
    stream.packet_data = nullptr;
    if (pa_stream_drop(stream.stream) < 0)
        return kAudioDeviceInvalidated;
    return kAudioOk;
}

//
// AudioEndpointVolume
//

// Follows one sink's volume and mute through the connection's events.
class audio_internal::VolumeTracker final : public PulseConnection::Observer
{
public:
    // Waits for a first reading, so that the getters have values as soon as construction ends. If
    // the sink does not answer, valid_ stays false, which is how activateEndpointVolume() learns
    // of the failure.
    VolumeTracker(std::shared_ptr<PulseConnection> connection, uint32_t sink_index)
        : connection_(std::move(connection)), sink_index_(sink_index)
    {
        PulseConnection::Lock lock(*connection_);
        connection_->addObserver(this);
        auto callback = [](pa_context*, const pa_sink_info* info, int /* eol */, void* self) {
            if (info)
                static_cast<VolumeTracker*>(self)->update(*info);
        };
        connection_->wait(
            pa_context_get_sink_info_by_index(connection_->context(), sink_index_, callback, this));
    }

    ~VolumeTracker()
    {
        // A running query carries this object as its user data, so it has to be cancelled, under
        // the lock, before the object goes away.
        PulseConnection::Lock lock(*connection_);
        cancelPending();
        connection_->removeObserver(this);
    }

    // Answers from the last values received, without a round trip to the server. The pointer is
    // not checked here; AudioEndpointVolume does that first.
    HRESULT getMute(bool* mute)
    {
        PulseConnection::Lock lock(*connection_);
        if (!valid_)
            return kAudioDeviceInvalidated;
        *mute = mute_;
        return kAudioOk;
    }

    HRESULT getLevel(float* level)
    {
        PulseConnection::Lock lock(*connection_);
        if (!valid_)
            return kAudioDeviceInvalidated;
        *level = level_;
        return kAudioOk;
    }

    // PulseConnection::Observer
    void onSinkChanged(uint32_t index) final
    {
        // Once the sink or the connection is lost, events no longer start queries. A newer event
        // replaces a query still under way, so an older reply cannot arrive after a newer one.
        if (index != sink_index_ || !valid_)
            return;
        cancelPending();
        pending_ = pa_context_get_sink_info_by_index(connection_->context(), sink_index_,
                                                     &VolumeTracker::onSinkInfo, this);
    }

    void onConnectionLost() final { valid_ = false; }

private:
    void cancelPending()
    {
        if (!pending_)
            return;
        pa_operation_cancel(pending_);
        pa_operation_unref(pending_);
        pending_ = nullptr;
    }

    static void onSinkInfo(pa_context* /* context */, const pa_sink_info* info, int eol, void* self)
    {
        VolumeTracker* tracker = static_cast<VolumeTracker*>(self);
        // The entry comes first and the closing call follows with a null info, so the operation is
        // kept until then. A positive eol is the normal end; a negative one is an error.
        if (info)
        {
            tracker->update(*info);
            return;
        }
        if (eol < 0)
        {
            // The sink is gone.
            tracker->valid_ = false;
        }
        if (tracker->pending_)
        {
            pa_operation_unref(tracker->pending_);
            tracker->pending_ = nullptr;
        }
    }

    void update(const pa_sink_info& info)
    {
        valid_ = true;
        mute_ = info.mute != 0;
        // A sink without hardware volume applies its volume in software before its monitor, so
        // the loopback stream already carries it and nothing is left to apply. A hardware
        // volume acts after the monitor, like Windows' endpoint volume after loopback.
        if (info.flags & PA_SINK_HW_VOLUME_CTRL)
        {
            // The loudest channel counts, relative to PA_VOLUME_NORM, which is 65536: 32768 gives
            // 0.5, while an amplified 98304 gives 1.5 and is cut to 1.0.
            const double level = static_cast<double>(pa_cvolume_max(&info.volume)) / PA_VOLUME_NORM;
            level_ = static_cast<float>(std::clamp(level, 0.0, 1.0));
        }
        else
        {
            level_ = 1.0f;
        }
    }

    const std::shared_ptr<PulseConnection> connection_;
    const uint32_t sink_index_;
    pa_operation* pending_ = nullptr;
    bool valid_ = false;
    bool mute_ = false;
    float level_ = 1.0f;
};

AudioEndpointVolume::AudioEndpointVolume(std::shared_ptr<audio_internal::VolumeTracker> tracker)
    : tracker_(std::move(tracker))
{}

AudioEndpointVolume::~AudioEndpointVolume() = default;

HRESULT AudioEndpointVolume::getMute(bool* mute)
{
    if (!mute)
        return kAudioInvalidArgument;
    return tracker_->getMute(mute);
}

HRESULT AudioEndpointVolume::getMasterVolumeLevelScalar(float* level)
{
    if (!level)
        return kAudioInvalidArgument;
    return tracker_->getLevel(level);
}

//
// MMDevice
//

MMDevice::MMDevice(std::shared_ptr<audio_internal::Device> device) : device_(std::move(device)) {}

MMDevice::~MMDevice() = default;

// The reference points into the shared Device, so copy the string if it has to outlive the objects
// holding that device.
const std::string& MMDevice::id() const
{
    return device_->name;
}

// Contacts no server: connection problems first show in AudioClient::initialize(). Each client
// opens its own stream but shares this device snapshot.
HRESULT MMDevice::activateAudioClient(std::shared_ptr<AudioClient>* audio_client)
{
    if (!audio_client)
        return kAudioInvalidArgument;
    audio_client->reset(new AudioClient(device_));
    return kAudioOk;
}

HRESULT MMDevice::activateEndpointVolume(std::shared_ptr<AudioEndpointVolume>* endpoint_volume)
{
    if (!endpoint_volume)
        return kAudioInvalidArgument;
    auto tracker =
        std::make_shared<audio_internal::VolumeTracker>(device_->connection, device_->index);
    // The value is thrown away. The call serves as a test of whether the tracker's first query
    // succeeded, so that no volume object is handed out for a sink that did not answer.
    bool mute = false;
    if (audioFailed(tracker->getMute(&mute)))
        return kAudioDeviceInvalidated;
    endpoint_volume->reset(new AudioEndpointVolume(std::move(tracker)));
    return kAudioOk;
}

//
// MMDeviceEnumerator
//

// Compares the server's defaults after each server event and tells the registered clients.
class MMDeviceEnumerator::Notifier final : public PulseConnection::Observer
{
public:
    // The defaults are read first, so that later events have something to compare with. If that
    // query fails they stay empty, and the next successful reply reports whichever defaults the
    // server then names.
    explicit Notifier(std::shared_ptr<PulseConnection> connection)
        : connection_(std::move(connection))
    {
        PulseConnection::Lock lock(*connection_);
        queryServerDefaults(*connection_, &defaults_);
        connection_->addObserver(this);
    }

    ~Notifier()
    {
        PulseConnection::Lock lock(*connection_);
        if (pending_)
        {
            pa_operation_cancel(pending_);
            pa_operation_unref(pending_);
        }
        connection_->removeObserver(this);
    }

    // With the lock held.
    std::vector<MMNotificationClient*>& clients() { return clients_; }

    // PulseConnection::Observer
    void onServerChanged() final
    {
        // Only the latest query matters, so a burst of server events ends in one comparison with
        // the newest answer.
        if (pending_)
        {
            pa_operation_cancel(pending_);
            pa_operation_unref(pending_);
        }
        pending_ =
            pa_context_get_server_info(connection_->context(), &Notifier::onServerInfo, this);
    }

    void onConnectionLost() final
    {
        // Whatever was the default is out of reach now.
        notify(DataFlow::RENDER, std::string());
        // An empty id tells clients that there is no default. It is sent without comparing it with
        // the stored defaults.
        notify(DataFlow::CAPTURE, std::string());
    }

private:
    static void onServerInfo(pa_context* /* context */, const pa_server_info* info, void* self)
    {
        Notifier* notifier = static_cast<Notifier*>(self);
        // Server info arrives in a single callback, unlike sink info, so the operation is finished
        // here even when info is null.
        pa_operation_unref(notifier->pending_);
        notifier->pending_ = nullptr;
        if (!info)
            return;

        const std::string sink = info->default_sink_name ? info->default_sink_name : "";
        const std::string source = info->default_source_name ? info->default_source_name : "";
        // Server events also come for other changes, so clients hear of a default only when its
        // name differs. The new name is stored before they are told, and sink and source are
        // handled separately.
        if (sink != notifier->defaults_.sink)
        {
            notifier->defaults_.sink = sink;
            notifier->notify(DataFlow::RENDER, sink);
        }
        if (source != notifier->defaults_.source)
        {
            notifier->defaults_.source = source;
            notifier->notify(DataFlow::CAPTURE, source);
        }
    }

    void notify(DataFlow flow, const std::string& device_id)
    {
        // Clients are called in the order of registration and always with the console role, since
        // PulseAudio keeps one default per direction.
        for (MMNotificationClient* client : clients_)
            client->onDefaultDeviceChanged(flow, Role::CONSOLE, device_id);
    }

    const std::shared_ptr<PulseConnection> connection_;
    std::vector<MMNotificationClient*> clients_;
    ServerDefaults defaults_;
    pa_operation* pending_ = nullptr;
};

// static
HRESULT MMDeviceEnumerator::create(std::shared_ptr<MMDeviceEnumerator>* enumerator)
{
    if (!enumerator)
        return kAudioInvalidArgument;
    std::shared_ptr<PulseConnection> connection = PulseConnection::create();
    if (!connection)
        return kAudioServiceNotRunning;
    enumerator->reset(new MMDeviceEnumerator(std::move(connection)));
    return kAudioOk;
}

// The notifier is built from the member, as the parameter has been moved from by then. This needs
// connection_ to be declared before notifier_ in the class.
MMDeviceEnumerator::MMDeviceEnumerator(std::shared_ptr<PulseConnection> connection)
    : connection_(std::move(connection)), notifier_(std::make_unique<Notifier>(connection_))
{}

// Defined here because deleting the notifier through its unique_ptr needs the complete Notifier
// type.
MMDeviceEnumerator::~MMDeviceEnumerator() = default;

HRESULT MMDeviceEnumerator::getDefaultAudioEndpoint(DataFlow flow, Role /* role */,
                                                    std::shared_ptr<MMDevice>* device)
{
    if (!device)
        return kAudioInvalidArgument;
    // Only render devices are looked up: capture is by loopback of what they play.
    if (flow != DataFlow::RENDER)
        return kAudioInvalidArgument;

    // Held across both queries, as the helpers require. The second looks up the name the first
    // returned, so a sink that vanishes in between ends in kAudioNotFound.
    PulseConnection::Lock lock(*connection_);
    if (!connection_->isReady())
        return kAudioServiceNotRunning;

    ServerDefaults defaults;
    if (!queryServerDefaults(*connection_, &defaults) || defaults.sink.empty())
        return kAudioNotFound;

    auto sink = std::make_shared<audio_internal::Device>();
    sink->connection = connection_;
    if (!querySink(*connection_, defaults.sink, sink.get()))
        return kAudioNotFound;

    device->reset(new MMDevice(std::move(sink)));
    return kAudioOk;
}

// Keeps the bare pointer, so a client must unregister before it is destroyed. Duplicates are not
// filtered: a client added twice is told twice.
HRESULT MMDeviceEnumerator::registerEndpointNotificationCallback(MMNotificationClient* client)
{
    if (!client)
        return kAudioInvalidArgument;
    PulseConnection::Lock lock(*connection_);
    notifier_->clients().push_back(client);
    return kAudioOk;
}

HRESULT MMDeviceEnumerator::unregisterEndpointNotificationCallback(MMNotificationClient* client)
{
    PulseConnection::Lock lock(*connection_);
    std::vector<MMNotificationClient*>& clients = notifier_->clients();
    // Removes one entry per call, so a client registered twice needs two calls. Null is never in
    // the list and gives kAudioNotFound.
    auto it = std::find(clients.begin(), clients.end(), client);
    if (it == clients.end())
        return kAudioNotFound;
    clients.erase(it);
    return kAudioOk;
}

} // namespace base::win
