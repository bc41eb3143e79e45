#ifndef BASE_AUDIO_WIN_AUDIO_UTIL_WIN_H
#define BASE_AUDIO_WIN_AUDIO_UTIL_WIN_H

#include "base/audio/win/audio_render_win.h"

#include <cstdint>
#include <memory>

// The steps of opening a shared-mode render stream, each logging its own failure with the
// error's text and answering null or false.

namespace base {

std::shared_ptr<win::AudioRenderEnumerator> createDeviceEnumerator(win::AudioRenderLoop* loop);

// The default render device of the console role, when it is active.
std::shared_ptr<win::AudioRenderDevice> createDevice(win::AudioRenderLoop* loop);

std::shared_ptr<win::AudioRenderStream> createClient(win::AudioRenderDevice* device);

std::shared_ptr<win::AudioRenderClient> createRenderClient(win::AudioRenderStream* client);

std::shared_ptr<win::AudioSessionControl> createAudioSessionControl(win::AudioRenderStream* client);

// Initialises |client| in shared mode with the engine's default buffer and period, event-driven
// through |event_handle| when it is valid; |endpoint_buffer_size| receives the buffer's frames.
bool sharedModeInitialize(win::AudioRenderStream* client, const win::WaveFormatExtensible& format,
                          win::HANDLE event_handle, uint32_t* endpoint_buffer_size);

// True when the device takes |format| exactly.
bool isFormatSupported(win::AudioRenderStream* client, win::ShareMode share_mode,
                       const win::WaveFormatExtensible& format);

// Fills the free part of the endpoint buffer with silence.
bool fillRenderEndpointBufferWithSilence(win::AudioRenderStream* client,
                                         win::AudioRenderClient* render_client);

} // namespace base

#endif // BASE_AUDIO_WIN_AUDIO_UTIL_WIN_H
