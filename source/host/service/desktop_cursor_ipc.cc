/*
 * Carries one viewer's name, pointer, current screen and input state to the desktop agent over an
 * IPC channel. The mouse, screen and input-state calls open the channel on first use, and start()
 * sends the viewer's name ahead of the message that caused it. channel_ is set once and never
 * reset, so after a failed connection, a disconnect or stop(), later messages still reach send()
 * and are dropped there.
 */
#include "host/service/desktop_cursor_ipc.h"

#include "base/logging.h"
#include "host/service/desktop_session_proxy.h"
#include "host/shared/message_serialization.h"

namespace host {

DesktopCursorIpc::DesktopCursorIpc(const DesktopSessionProxy& desktop_session_proxy,
                                   const std::string& client_name)
    : desktop_session_proxy_(desktop_session_proxy), client_name_(client_name)
{}

DesktopCursorIpc::~DesktopCursorIpc()
{
    DCHECK_CALLED_ON_VALID_THREAD(thread_checker_);
    // The channel outlives this body as a member, so it must first lose its pointer to the object
    // that is going away.
    if (channel_)
        channel_->setListener(nullptr);
}

void DesktopCursorIpc::start()
{
    LOG(INFO) << "Starting connection";

    channel_ = std::make_unique<base::IpcChannel>();
    const std::wstring channel_id = kChannelIdPrefix + desktop_session_proxy_.channelId();
    // The viewer's name and pointer go only to the agent's own user.
    if (!channel_->connect(channel_id, desktop_session_proxy_.agentUserId()))
    {
        PLOG(WARNING) << "Connection failed";
        return;
    }

    // The listener is in place before resume(), so a disconnect right after it is not missed.
    channel_->setListener(this);
    channel_->resume();
    sendClientInfo(client_name_);
}

// Does not open the link itself, as start() calls it: without a channel the CHECK ends the
// process.
void DesktopCursorIpc::sendClientInfo(const std::string& client_name)
{
    DCHECK_CALLED_ON_VALID_THREAD(thread_checker_);
    CHECK(channel_);
    message_.mutable_client_info()->set_client_name(client_name);
    send();
}

void DesktopCursorIpc::sendMouseEvent(const proto::MouseEvent& event)
{
    DCHECK_CALLED_ON_VALID_THREAD(thread_checker_);
    if (!channel_)
        start();
    *message_.mutable_mouse_event() = event;
    send();
}

void DesktopCursorIpc::sendCurrentScreen(int64_t screen_id, int32_t x, int32_t y)
{
    DCHECK_CALLED_ON_VALID_THREAD(thread_checker_);
    if (!channel_)
        start();
    proto::internal::CurrentScreen* current_screen = message_.mutable_current_screen();
    current_screen->set_screen_id(screen_id);
    current_screen->set_x(x);
    current_screen->set_y(y);
    send();
}

void DesktopCursorIpc::sendInputState(bool locked)
{
    DCHECK_CALLED_ON_VALID_THREAD(thread_checker_);
    if (!channel_)
        start();
    proto::InputStateEvent* input_state = message_.mutable_input_state();
    input_state->Clear();
    input_state->set_locked(locked);
    send();
}

// Before the first use there is nothing to disconnect, and a later event would still open the
// link.
void DesktopCursorIpc::stop()
{
    DCHECK_CALLED_ON_VALID_THREAD(thread_checker_);
    if (channel_)
        channel_->disconnect(FROM_HERE);
}

void DesktopCursorIpc::onIpcDisconnected()
{
    DCHECK_CALLED_ON_VALID_THREAD(thread_checker_);
    LOG(INFO) << "ClientSession<=>ClientCursor IPC channel disconnected";
}

void DesktopCursorIpc::send()
{
    // An unconnected or ended channel drops what it is given.
    if (channel_->isConnected())
        channel_->send(serializeMessage(message_));
}

} // namespace host
