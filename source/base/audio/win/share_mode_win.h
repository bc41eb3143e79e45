#ifndef BASE_AUDIO_WIN_SHARE_MODE_WIN_H
#define BASE_AUDIO_WIN_SHARE_MODE_WIN_H

#include <cstdint>

namespace base::win {

// How an audio client uses its device, for the capture and the render stand-ins alike: shared
// with other clients through the audio server's mix, or alone.
enum class ShareMode
{
    SHARED,
    EXCLUSIVE
};

// Stream flags shared by capture and render clients: in shared mode the server converts the
// client's format to and from the mix format (rate, channels, sample type) instead of refusing it.
inline constexpr uint32_t kStreamFlagsAutoConvertPcm = 0x80000000;
inline constexpr uint32_t kStreamFlagsSrcDefaultQuality = 0x08000000;

// Buffer flag of both sides: a captured packet is silence whatever its bytes hold, and a render
// buffer released with it plays silence whatever it holds.
inline constexpr uint32_t kBufferFlagsSilent = 0x2;

} // namespace base::win

#endif // BASE_AUDIO_WIN_SHARE_MODE_WIN_H
