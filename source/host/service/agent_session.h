#ifndef HOST_AGENT_SESSION_H
#define HOST_AGENT_SESSION_H

#include "proto/host_agent.pb.h"

#include <functional>
#include <utility>

namespace host {

// What the service sees of the session of any agent (DesktopSession, ClipboardSession): it is
// started, stopped and sent control actions, and it reports the end of its agent. Lives on the
// service's thread.
class AgentSession
{
public:
    virtual ~AgentSession() = default;

    virtual void start() = 0;
    // Ends the session without reporting the end.
    virtual void stop() = 0;
    virtual void control(proto::internal::DesktopControl::Action action) = 0;

    // Takes the report of the agent's end in place of the session's delegate, so that the agent
    // host that owns the session decides what comes of it. The handler runs inside the session,
    // and may destroy it.
    void setEndHandler(std::function<void()> handler) { end_handler_ = std::move(handler); }

protected:
    // Hands the agent's end to the end handler; false when there is none, and the session
    // reports the end to its delegate itself. The session may be gone when this returns true.
    bool reportEndToHandler()
    {
        if (!end_handler_)
            return false;
        // The handler may destroy this session and the handler with it.
        std::function<void()> handler = end_handler_;
        handler();
        return true;
    }

private:
    std::function<void()> end_handler_;
};

} // namespace host

#endif // HOST_AGENT_SESSION_H
