/*
 * Takes a caller from nothing to a shared-mode render stream in separate steps. createDevice finds
 * the default endpoint through a short-lived enumerator, createClient activates a stream on it,
 * sharedModeInitialize sets that stream up, and createRenderClient then opens access to its
 * buffer, which fillRenderEndpointBufferWithSilence can prime before playback. No state is kept
 * between the steps: what one returns is passed to the next as a raw pointer. Those pointers are
 * dereferenced without a null check, so a caller must stop at the first step that fails.
 */
#include "base/audio/win/audio_util_win.h"

#include "base/logging.h"

namespace base {

namespace {

// Event-driven, no persisted session, PCM converted to the engine's format at default quality.
constexpr uint32_t kStreamFlags = win::kStreamFlagsEventCallback | win::kStreamFlagsNoPersist |
                                  win::kStreamFlagsAutoConvertPcm |
                                  win::kStreamFlagsSrcDefaultQuality;
// Clears just the event bit and keeps the other three. An event-driven stream cannot start without
// an event handle, so a caller that has none must not ask for that mode.
constexpr uint32_t kStreamFlagsWithoutEvent = kStreamFlags & ~win::kStreamFlagsEventCallback;

} // namespace

std::shared_ptr<win::AudioRenderEnumerator> createDeviceEnumerator(win::AudioRenderLoop* loop)
{
    std::shared_ptr<win::AudioRenderEnumerator> enumerator;
    const win::AudioRenderResult result = win::AudioRenderEnumerator::create(loop, &enumerator);
    if (win::renderFailed(result))
    {
        LOG(ERROR) << "CoCreateInstance failed: " << win::renderErrorText(result);
        return nullptr;
    }
    return enumerator;
}

std::shared_ptr<win::AudioRenderDevice> createDevice(win::AudioRenderLoop* loop)
{
    std::shared_ptr<win::AudioRenderEnumerator> enumerator = createDeviceEnumerator(loop);
    if (!enumerator)
        return nullptr;

    std::shared_ptr<win::AudioRenderDevice> device;
    win::AudioRenderResult result = enumerator->getDefaultAudioEndpoint(&device);
    if (win::renderFailed(result))
    {
        LOG(ERROR) << "IMMDeviceEnumerator::GetDefaultAudioEndpoint failed: "
                   << win::renderErrorText(result);
        return nullptr;
    }

    uint32_t state = 0;
    result = device->getState(&state);
    // The state is a bit mask, so the active bit is tested instead of comparing the whole value. A
    // failed query counts as an inactive device and ends in the same warning.
    if (win::renderFailed(result) || !(state & win::kDeviceStateActive))
    {
        LOG(WARNING) << "Selected endpoint device is not active";
        return nullptr;
    }
    return device;
}

std::shared_ptr<win::AudioRenderStream> createClient(win::AudioRenderDevice* device)
{
    std::shared_ptr<win::AudioRenderStream> client;
    const win::AudioRenderResult result = device->activate(&client);
    if (win::renderFailed(result))
    {
        LOG(ERROR) << "IMMDevice::Activate(IAudioClient) failed: " << win::renderErrorText(result);
        return nullptr;
    }
    return client;
}

// Needs a client that sharedModeInitialize has already set up, because WASAPI hands out services
// only from an initialised stream.
std::shared_ptr<win::AudioRenderClient> createRenderClient(win::AudioRenderStream* client)
{
    std::shared_ptr<win::AudioRenderClient> render_client;
    const win::AudioRenderResult result = client->getRenderClient(&render_client);
    if (win::renderFailed(result))
    {
        LOG(ERROR) << "IAudioClient::GetService(IID_IAudioRenderClient) failed: "
                   << win::renderErrorText(result);
        return nullptr;
    }
    return render_client;
}

std::shared_ptr<win::AudioSessionControl> createAudioSessionControl(win::AudioRenderStream* client)
{
    std::shared_ptr<win::AudioSessionControl> session_control;
    const win::AudioRenderResult result = client->getSessionControl(&session_control);
    if (win::renderFailed(result))
    {
        LOG(ERROR) << "IAudioClient::GetService(IID_IAudioControl) failed: "
                   << win::renderErrorText(result);
        return nullptr;
    }
    return session_control;
}

bool sharedModeInitialize(win::AudioRenderStream* client, const win::WaveFormatExtensible& format,
                          win::HANDLE event_handle, uint32_t* endpoint_buffer_size)
{
    // This one value decides both the flags and whether setEventHandle is called, and the two must
    // agree. Without an event the caller has to pace its writes itself.
    const bool use_event = event_handle != win::kInvalidHandle;
    win::AudioRenderResult result = client->initialize(
        win::ShareMode::SHARED, use_event ? kStreamFlags : kStreamFlagsWithoutEvent, 0, 0, format);
    if (win::renderFailed(result))
    {
        LOG(ERROR) << "IAudioClient::Initialize failed: " << win::renderErrorText(result);
        return false;
    }

    if (use_event)
    {
        // The handle can be set only on a client initialised with the event flag, hence the place
        // after initialize(). The failure paths from here on do not undo initialize(), so a caller
        // that gets false should let go of the client.
        result = client->setEventHandle(event_handle);
        if (win::renderFailed(result))
        {
            LOG(ERROR) << "IAudioClient::SetEventHandle failed: " << win::renderErrorText(result);
            return false;
        }
    }

    result = client->getBufferSize(endpoint_buffer_size);
    if (win::renderFailed(result))
    {
        LOG(ERROR) << "IAudioClient::GetBufferSize failed: " << win::renderErrorText(result);
        return false;
    }
    return true;
}

bool isFormatSupported(win::AudioRenderStream* client, win::ShareMode share_mode,
                       const win::WaveFormatExtensible& format)
{
    std::unique_ptr<win::WaveFormatExtensible> closest_match;
    const win::AudioRenderResult result =
        client->isFormatSupported(share_mode, format, &closest_match);
    // WASAPI reports a near match with S_FALSE, which is a success code, so renderFailed() would
    // not catch it. That is why the plain OK code and an empty suggestion are both required.
    if (result == win::kRenderOk && !closest_match)
        return true;
    if (closest_match)
    {
        LOG(WARNING) << "Exact format is not supported, but a closest match exists";
        return false;
    }
    LOG(ERROR) << "IAudioClient::IsFormatSupported failed: " << win::renderErrorText(result);
    return false;
}

bool fillRenderEndpointBufferWithSilence(win::AudioRenderStream* client,
                                         win::AudioRenderClient* render_client)
{
    uint32_t endpoint_buffer_size = 0;
    win::AudioRenderResult result = client->getBufferSize(&endpoint_buffer_size);
    if (win::renderFailed(result))
    {
        LOG(ERROR) << "IAudioClient::GetBufferSize failed: " << win::renderErrorText(result);
        return false;
    }

    uint32_t num_queued_frames = 0;
    result = client->getCurrentPadding(&num_queued_frames);
    if (win::renderFailed(result))
    {
        LOG(ERROR) << "IAudioClient::GetCurrentPadding failed: " << win::renderErrorText(result);
        return false;
    }

    uint8_t* data = nullptr;
    // Frames still queued for playback stay untouched and just the rest is requested: a buffer of
    // 1056 frames with 480 queued leaves 576 to fill.
    const uint32_t num_frames_to_fill = endpoint_buffer_size - num_queued_frames;
    result = render_client->getBuffer(num_frames_to_fill, &data);
    if (win::renderFailed(result))
    {
        LOG(ERROR) << "IAudioRenderClient::GetBuffer failed: " << win::renderErrorText(result);
        return false;
    }

    // The silent flag makes the engine treat the region as silence whatever the memory holds, so
    // nothing is written through data. The count is the one requested above, so the whole region
    // is handed over.
    result = render_client->releaseBuffer(num_frames_to_fill, win::kBufferFlagsSilent);
    if (win::renderFailed(result))
    {
        LOG(ERROR) << "IAudioRenderClient::ReleaseBuffer failed: " << win::renderErrorText(result);
        return false;
    }
    return true;
}

} // namespace base
