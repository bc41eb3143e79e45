#ifndef HOST_DESKTOP_VIEWERS_H
#define HOST_DESKTOP_VIEWERS_H

#include "host/service/client_session_desktop.h"

#include <memory>
#include <vector>

namespace host {

// The desktop viewers of one login session, as the user session keeps them and its desktop and
// clipboard hubs read them. Lives on the service's thread, in the user session.
struct DesktopViewers
{
    bool empty() const { return clients.empty(); }

    // Calls |function| with every viewer, in the order they came, as its desktop client session.
    template <class Function>
    void forEach(Function function) const
    {
        for (const std::unique_ptr<ClientSession>& client : clients)
            function(static_cast<ClientSessionDesktop*>(client.get()));
    }

    // Desktop client sessions only.
    std::vector<std::unique_ptr<ClientSession>> clients;

    // The application's pause order, which holds until the application resumes: neither a new
    // viewer, nor the last one leaving, nor a restarted agent switches the agents back on.
    bool paused = false;
};

} // namespace host

#endif // HOST_DESKTOP_VIEWERS_H
