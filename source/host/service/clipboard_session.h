#ifndef HOST_CLIPBOARD_SESSION_H
#define HOST_CLIPBOARD_SESSION_H

#include "host/service/agent_session.h"
#include "proto/host_agent.pb.h"

namespace host {

// What the service sees of the clipboard of one login session: it is started, stopped and sent
// control actions, takes contents to place into the user's clipboard and reports the user's
// clipboard changes. Contents pass through unchanged; stop() is not followed by
// onClipboardSessionStopped. Lives on the service's thread.
class ClipboardSession : public AgentSession
{
public:
    // Not owned by the session.
    class Delegate
    {
    public:
        virtual void onClipboardSessionStarted() = 0;
        virtual void onClipboardSessionStopped() = 0;
        virtual void onTextOnlyClipboardEvent(const proto::TextOnlyClipboardEvent& event) = 0;
        virtual void onClipboardEvent(const proto::ClipboardEvent& event) = 0;

    protected:
        ~Delegate() = default;
    };

    virtual void injectTextOnlyClipboardEvent(const proto::TextOnlyClipboardEvent& event) = 0;
    virtual void injectClipboardEvent(const proto::ClipboardEvent& event) = 0;
};

} // namespace host

#endif // HOST_CLIPBOARD_SESSION_H
