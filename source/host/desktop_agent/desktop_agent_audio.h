#ifndef HOST_DESKTOP_AGENT_AUDIO_H
#define HOST_DESKTOP_AGENT_AUDIO_H

#include "base/threading/thread_checker.h"

#include <memory>

namespace base {
class AudioCapturerWrapper;
} // namespace base

namespace host {

class DesktopAgentSender;

// The desktop agent's sound: while it runs, the audio capturer sends the session's sound to the
// service over the agent's pipe by itself, from a thread of its own.
//
// Lives on the agent's main thread, which makes it, starts it and stops it; owned by the agent
// for the agent's whole life.
class DesktopAgentAudio
{
public:
    // |sender| must outlive the sound.
    explicit DesktopAgentAudio(const DesktopAgentSender* sender);
    ~DesktopAgentAudio();

    // Starts the sound capture afresh, over the pipe as connected now.
    void start();
    // Ends the sound capture; nothing when it does not run.
    void stop();

private:
    const DesktopAgentSender* const sender_;
    std::unique_ptr<base::AudioCapturerWrapper> audio_capturer_;

    [[no_unique_address]] base::ThreadChecker thread_checker_;

    DesktopAgentAudio(const DesktopAgentAudio&) = delete;
    DesktopAgentAudio& operator=(const DesktopAgentAudio&) = delete;
};

} // namespace host

#endif // HOST_DESKTOP_AGENT_AUDIO_H
