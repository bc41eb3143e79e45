#ifndef HOST_TEST_HOST_END_H
#define HOST_TEST_HOST_END_H

#include "proto/relay.pb.h"

#include <sys/types.h>

#include <string>

namespace host::test {

// The host as the desktop application drives it, for end-to-end tests: it serves the remote
// viewers of one login session's desktop through the relay, and takes the application's pause and
// kill orders. The tests that show a viewer the whole road are written against this seam, so that
// the in-process host (InProcessHostEnd) and the host service program are driven the same way.
//
// Used on the test's thread, which runs a TYPE_ASIO loop; waits run that loop.
class HostEnd
{
public:
    virtual ~HostEnd() = default;

    // Registers the host's side of |offer| at the relay and serves the viewer that comes with it.
    virtual bool offer(const proto::ConnectionOffer& offer) = 0;
    // The application's pause order: no frames and no captures while |enable|.
    virtual void pause(bool enable) = 0;
    // The application's order to end the session of the viewer with |connection_id| (text form).
    virtual void kill(const std::string& connection_id) = 0;
    // The desktop agent's process, once started; -1 before.
    virtual pid_t desktopAgentProcessId() const = 0;
};

} // namespace host::test

#endif // HOST_TEST_HOST_END_H
