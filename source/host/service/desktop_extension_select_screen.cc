// The viewer picks the screen it watches.

#include "host/service/desktop_extensions.h"

#include "base/logging.h"
#include "host/service/desktop_session_proxy.h"
#include "proto/desktop.pb.h"

namespace host {

void readSelectScreenExtension(DesktopExtensionContext& session, const std::string& data)
{
    LOG(INFO) << "Select screen request";
    proto::Screen screen;
    if (!parseExtensionData(data, "select screen", &screen, ExtensionLog::ERROR))
        return;
    // Choosing the screen already shown applies the resolution the viewer sends with it.
    if (screen.id() == session.currentScreen() &&
        session.refuseInViewSession(DesktopExtensionContext::Order::RESOLUTION))
        return;
    session.desktopSession().selectScreen(screen);
}

} // namespace host
