// The viewer opens a file manager's connection to this computer.

#include "host/service/desktop_extensions.h"

#include "proto/desktop.pb.h"

namespace host {

void readFileTransferExtension(DesktopExtensionContext& session, const std::string& data)
{
    proto::FileManagerRequest request;
    if (parseExtensionData(data, "file manager", &request) &&
        !session.refuseInViewSession(DesktopExtensionContext::Order::FILE_TRANSFER))
        session.openFileManager(request.connection_id());
}

} // namespace host
