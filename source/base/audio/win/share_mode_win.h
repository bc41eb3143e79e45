#ifndef BASE_AUDIO_WIN_SHARE_MODE_WIN_H
#define BASE_AUDIO_WIN_SHARE_MODE_WIN_H

namespace base::win {

// How an audio client uses its device, for the capture and the render stand-ins alike: shared
// with other clients through the audio server's mix, or alone.
enum class ShareMode
{
    SHARED,
    EXCLUSIVE
};

} // namespace base::win

#endif // BASE_AUDIO_WIN_SHARE_MODE_WIN_H
