// The viewer's word of the last video packet it has decoded: what is still on its way to it.

#include "host/service/desktop_extensions.h"

#include "proto/desktop.pb.h"

namespace host {

void readVideoReceivedExtension(DesktopExtensionContext& session, const std::string& data)
{
    proto::VideoReceived received;
    if (!parseExtensionData(data, "video received", &received))
        return;
    session.onVideoReceived(received.captured());
}

} // namespace host
