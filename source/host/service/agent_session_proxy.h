#ifndef HOST_AGENT_SESSION_PROXY_H
#define HOST_AGENT_SESSION_PROXY_H

#include "base/logging.h"
#include "proto/host_agent.pb.h"

#include <cstdint>
#include <string>

namespace host {

// The handle through which the user session and its client sessions reach whatever session of
// one agent (a DesktopSession or a ClipboardSession) is current. Calls made while no session is
// attached are dropped; the subclass also drops the calls it names while the proxy is paused.
// Control actions pass paused or not: the user session sends the matching action itself.
//
// Shared by its holders on the service's thread; the reference counts are not atomic. The agent
// host attaches and detaches sessions, so the proxy never names a destroyed one.
template <class SessionType>
class AgentSessionProxy
{
public:
    using Session = SessionType;

    // Makes |session| current (a former one is dropped without a call) and starts it.
    void attachAndStart(Session* session)
    {
        LOG(INFO) << name_ << " session attach";
        session_ = session;
        if (session_)
            session_->start();
    }

    // Stops the current session and forgets it.
    void stopAndDettach()
    {
        LOG(INFO) << name_ << " session dettach";
        if (!session_)
            return;
        session_->stop();
        session_ = nullptr;
    }

    // Forgets the current session without a call to it: it is about to go.
    void detach() { session_ = nullptr; }

    void setPaused(bool enable) { paused_ = enable; }
    bool isPaused() const { return paused_; }

    // The pipe of the agent last attached; the desktop agent's cursor pipe is named after it.
    const std::wstring& channelId() const { return channel_id_; }
    void setChannelId(const std::wstring& channel_id) { channel_id_ = channel_id; }
    // The user the agent last attached runs as: only that user's pipes are trusted.
    uint32_t agentUserId() const { return agent_user_id_; }
    void setAgentUserId(uint32_t user_id) { agent_user_id_ = user_id; }

    void control(proto::internal::DesktopControl::Action action)
    {
        if (session_)
            session_->control(action);
    }

protected:
    // |name| begins the proxy's log lines ("Desktop", "Clipboard").
    explicit AgentSessionProxy(const char* name) : name_(name) {}
    // Not virtual: every proxy is held and destroyed through its own type.
    ~AgentSessionProxy() = default;

    // The current session, or null.
    Session* session() const { return session_; }
    // The current session unless the proxy is paused, or null.
    Session* activeSession() const { return paused_ ? nullptr : session_; }

private:
    const char* const name_;
    Session* session_ = nullptr;
    std::wstring channel_id_;
    uint32_t agent_user_id_ = 0;
    bool paused_ = false;

    AgentSessionProxy(const AgentSessionProxy&) = delete;
    AgentSessionProxy& operator=(const AgentSessionProxy&) = delete;
};

} // namespace host

#endif // HOST_AGENT_SESSION_PROXY_H
