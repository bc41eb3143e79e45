// The viewer reports that it started or stopped recording the session.

#include "host/service/desktop_extensions.h"

#include "base/logging.h"
#include "proto/desktop.pb.h"

namespace host {

// Does not ask refuseInViewSession(), so the report counts in a view session too; bad data ends
// here, logged as a warning by the default ExtensionLog.
void readVideoRecordingExtension(DesktopExtensionContext& session, const std::string& data)
{
    proto::VideoRecording video_recording;
    if (!parseExtensionData(data, "video recording", &video_recording))
        return;

    switch (video_recording.action())
    {
        case proto::VideoRecording::ACTION_STARTED:
            session.onVideoRecording(true);
            break;
        case proto::VideoRecording::ACTION_STOPPED:
            session.onVideoRecording(false);
            break;
        // Data that parses can still carry another action; the session is then told nothing.
        default:
            LOG(WARNING) << "Unknown video recording action: " << video_recording.action();
            break;
    }
}

} // namespace host
