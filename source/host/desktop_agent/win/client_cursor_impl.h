#ifndef HOST_WIN_CLIENT_CURSOR_IMPL_H
#define HOST_WIN_CLIENT_CURSOR_IMPL_H

#include "proto/desktop.pb.h"
#include "proto/host_agent.pb.h"

namespace host {

// The window that shows one remote viewer's pointer and name. Every operation may be called
// from any thread and runs on the window thread.
class ClientCursorImpl
{
public:
    virtual ~ClientCursorImpl() = default;

    virtual void destroy() = 0;
    virtual void createCursor(const proto::internal::ClientInfo& client_info) = 0;
    virtual void setScreenOrigin(const proto::internal::CurrentScreen& current_screen) = 0;
    virtual void onMouseEvent(const proto::MouseEvent& event) = 0;
    virtual void onInputStateEvent(const proto::InputStateEvent& event) = 0;
};

} // namespace host

#endif // HOST_WIN_CLIENT_CURSOR_IMPL_H
