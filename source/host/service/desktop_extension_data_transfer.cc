// The viewer opens its data-transfer connection (clipboard and files beside the desktop's).

#include "host/service/desktop_extensions.h"

#include "proto/desktop.pb.h"

namespace host {

void readDataTransferExtension(DesktopExtensionContext& session, const std::string& data)
{
    proto::DataTransferRequest request;
    if (parseExtensionData(data, "data transfer", &request) &&
        !session.refuseInViewSession(DesktopExtensionContext::Order::DATA_TRANSFER))
        session.openDataTransfer(request.connection_id());
}

} // namespace host
