#ifndef CLIENT_TEST_FILE_HOST_END_H
#define CLIENT_TEST_FILE_HOST_END_H

#include "proto/relay.pb.h"

namespace client::test {

// The remote computer of a file-manager session as the viewer's tests drive it: it takes the
// other end of the viewer's file-manager connection and answers each proto::FileRequest, in
// order, with the proto::FileReply of its own file system. TestFileHostPeer plays it with the
// file worker alone; the host's file-transfer session can play it as well.
//
// Used on the test's thread, which runs a TYPE_ASIO loop; the waits run that loop.
class FileHostEnd
{
public:
    virtual ~FileHostEnd() = default;

    // Takes the host's end of |offer| (the relay and connection id that the viewer's desktop
    // session announced for its file manager) and answers once the relay has accepted it, false
    // when it did not in time.
    virtual bool connect(const proto::ConnectionOffer& offer) = 0;

    // True once the viewer's end of the connection has gone.
    virtual bool isDisconnected() const = 0;
};

} // namespace client::test

#endif // CLIENT_TEST_FILE_HOST_END_H
