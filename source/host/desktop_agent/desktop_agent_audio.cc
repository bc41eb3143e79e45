/*
 * Holds at most one audio capturer, built over the sender's pipe proxy; the capturer existing is
 * what makes sound run.
 */
#include "host/desktop_agent/desktop_agent_audio.h"

#include "base/audio/audio_capturer_wrapper.h"
#include "host/desktop_agent/desktop_agent_sender.h"

namespace host {

DesktopAgentAudio::DesktopAgentAudio(const DesktopAgentSender* sender) : sender_(sender) {}

DesktopAgentAudio::~DesktopAgentAudio() = default;

void DesktopAgentAudio::start()
{
    DCHECK_CALLED_ON_VALID_THREAD(thread_checker_);
    // On a repeated call the new capturer is constructed before the old one is destroyed.
    audio_capturer_ = std::make_unique<base::AudioCapturerWrapper>(sender_->proxy());
}

void DesktopAgentAudio::stop()
{
    DCHECK_CALLED_ON_VALID_THREAD(thread_checker_);
    audio_capturer_.reset();
}

} // namespace host
