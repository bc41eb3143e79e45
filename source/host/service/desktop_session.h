#ifndef HOST_DESKTOP_SESSION_H
#define HOST_DESKTOP_SESSION_H

#include "host/service/agent_session.h"
#include "proto/host_agent.pb.h"

#include <string>

namespace base {
class Frame;
class MouseCursor;
} // namespace base

namespace host {

// What the service sees of the desktop of one login session: it is started and stopped, sent
// control actions, configuration, a screen choice, capture requests and input, and it reports
// what the desktop produces to its delegate. Implemented over the desktop agent's pipe
// (DesktopSessionIpc) and by the placeholder that stands in for a lost agent
// (DesktopSessionFake). stop() is not followed by onDesktopSessionStopped. Lives on the
// service's thread.
class DesktopSession : public AgentSession
{
public:
    // The settings of all desktop viewers, combined.
    struct Config
    {
        bool disable_font_smoothing = false;
        bool disable_wallpaper = false;
        bool disable_effects = false;
        bool block_input = false;
        bool lock_at_disconnect = false;
        bool clear_clipboard = false;
        bool cursor_position = false;
    };

    // Not owned by the session; must outlive it or be the one who destroys it.
    class Delegate
    {
    public:
        virtual void onDesktopSessionStarted() = 0;
        virtual void onDesktopSessionStopped() = 0;
        // |frame| says in its updated region what changed; |mouse_cursor| is a new cursor
        // shape. Either may be null. Both stay owned by the session and are valid during the
        // call only.
        virtual void onScreenCaptured(const base::Frame* frame,
                                      const base::MouseCursor* mouse_cursor) = 0;
        virtual void onAudioCaptured(const proto::AudioPacket& audio_packet) = 0;
        virtual void onCursorPositionChanged(const proto::CursorPosition& cursor_position) = 0;
        virtual void onScreenListChanged(const proto::ScreenList& list) = 0;
        virtual void onDragEvent(const proto::DragEvent& event) = 0;
        virtual void onInputStateEvent(const proto::InputStateEvent& event) = 0;
        // The person at the computer stopped the sharing with the desktop's own control;
        // |reason| in words a person can act on. Nothing more comes for the viewers of now.
        virtual void onSharingStopped(const std::string& reason) = 0;

    protected:
        ~Delegate() = default;
    };

    virtual void configure(const Config& config) = 0;
    virtual void selectScreen(const proto::Screen& screen) = 0;
    // Asks for a picture now: the last one when the session has it, else a fresh capture.
    virtual void captureScreen() = 0;
    // The latest picture of the screen the session holds, the one its last frame showed, or
    // null when it holds none. Its updated region means nothing here. Valid until the session
    // next reports or is called.
    virtual const base::Frame* lastFrame() = 0;
    virtual void injectKeyEvent(const proto::KeyEvent& event) = 0;
    virtual void injectMouseEvent(const proto::MouseEvent& event) = 0;
    virtual void injectHotkeyEvent(const proto::HotkeyEvent& event) = 0;
    virtual void injectDragEvent(const proto::DragEvent& event) = 0;
    virtual void injectInputStateEvent(const proto::InputStateEvent& event) = 0;
};

} // namespace host

#endif // HOST_DESKTOP_SESSION_H
