// The requests of the viewer's task manager.

#include "host/service/desktop_extensions.h"

#include "proto/task_manager.pb.h"

namespace host {

void readTaskManagerExtension(DesktopExtensionContext& session, const std::string& data)
{
    proto::task_manager::ClientToHost message;
    if (parseExtensionData(data, "task manager", &message) &&
        !session.refuseInViewSession(DesktopExtensionContext::Order::TASK_MANAGER))
        session.readTaskManagerMessage(message);
}

} // namespace host
