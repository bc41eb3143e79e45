/*
 * Routes a viewer's extension request by name: readDesktopExtension() finds the row in a fixed
 * table and hands the raw data to that row's reader, which parses it through parseExtensionData()
 * before acting on the session.
 */
#include "host/service/desktop_extensions.h"

#include "base/logging.h"
#include "proto/desktop.pb.h"

#include <google/protobuf/message_lite.h>

#include <algorithm>
#include <array>

namespace host {

namespace {

// The extensions a viewer may send: the name and the reader of each.
constexpr std::array<DesktopExtensionHandler, 8> kExtensions = {{
    {kVideoRecordingExtension, readVideoRecordingExtension},
    {kSelectScreenExtension, readSelectScreenExtension},
    {kPreferredSizeExtension, readPreferredSizeExtension},
    {kPowerControlExtension, readPowerControlExtension},
    {kDataTransferExtension, readDataTransferExtension},
    {kFileTransferExtension, readFileTransferExtension},
    {kTaskManagerExtension, readTaskManagerExtension},
    {kVideoReceivedExtension, readVideoReceivedExtension},
}};

} // namespace

// After false, |message| may hold part of the data and must not be used.
bool parseExtensionData(const std::string& data, const char* what,
                        google::protobuf::MessageLite* message, ExtensionLog log)
{
    if (message->ParseFromString(data))
        return true;
    if (log == ExtensionLog::ERROR)
        LOG(ERROR) << "Unable to parse " << what << " extension data";
    else
        LOG(WARNING) << "Unable to parse " << what << " extension data";
    return false;
}

void readDesktopExtension(DesktopExtensionContext& session,
                          const proto::DesktopExtension& extension)
{
    const std::string& name = extension.name();
    // The projection compares only the row's name, exactly and with case; a miss gives end(),
    // which has no reader to call.
    const auto handler =
        std::ranges::find(kExtensions, std::string_view(name), &DesktopExtensionHandler::name);
    if (handler == kExtensions.end())
    {
        LOG(WARNING) << "Unknown extension: " << name;
        return;
    }
    handler->read(session, extension.data());
}

} // namespace host
