// The size the viewer would like the picture in: checked, then a fresh picture is captured.

#include "host/service/desktop_extensions.h"

#include "base/logging.h"
#include "host/service/desktop_session_proxy.h"
#include "proto/desktop.pb.h"

namespace host {

namespace {

// The largest width or height a viewer may ask for.
constexpr int32_t kMaxPreferredSize = 32767;

} // namespace

void readPreferredSizeExtension(DesktopExtensionContext& session, const std::string& data)
{
    proto::PreferredSize preferred_size;
    if (!parseExtensionData(data, "preferred size", &preferred_size, ExtensionLog::ERROR))
        return;

    const int32_t width = preferred_size.width();
    const int32_t height = preferred_size.height();
    if (width < 0 || width > kMaxPreferredSize || height < 0 || height > kMaxPreferredSize)
    {
        LOG(ERROR) << "Invalid preferred size: " << width << "x" << height;
        return;
    }

    LOG(INFO) << "Preferred size changed: " << width << "x" << height;
    session.desktopSession().captureScreen();
}

} // namespace host
