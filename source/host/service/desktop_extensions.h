#ifndef HOST_DESKTOP_EXTENSIONS_H
#define HOST_DESKTOP_EXTENSIONS_H

#include "proto/desktop_extension_names.h"

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <string_view>

namespace google::protobuf {
class MessageLite;
} // namespace google::protobuf

namespace proto {
class DesktopExtension;
namespace task_manager {
class ClientToHost;
} // namespace task_manager
} // namespace proto

namespace host {

class DesktopSessionProxy;

// What a viewer may ask of the desktop session beyond input and configuration, by name (the
// names of proto/desktop_extension_names.h, which the viewer uses too); the data is the named
// message, serialized. Each extension has a reader of its own, in a file of its own, and one row
// in the table of readDesktopExtension.
using proto::kDataTransferExtension;
using proto::kFileTransferExtension;
using proto::kPowerControlExtension;
using proto::kPreferredSizeExtension;
using proto::kSelectScreenExtension;
using proto::kTaskManagerExtension;
using proto::kVideoReceivedExtension;
using proto::kVideoRecordingExtension;

// What the readers of the extensions reach of the viewer's desktop session.
class DesktopExtensionContext
{
public:
    // What a view session (SESSION_TYPE_DESKTOP_VIEW) may not do.
    enum class Order : uint32_t
    {
        KEYBOARD,
        MOUSE,
        HOTKEY,
        CLIPBOARD,
        DRAG_AND_DROP,
        POWER,
        TASK_MANAGER,
        FILE_TRANSFER,
        DATA_TRANSFER,
        RESOLUTION
    };

    // True (and logged, once per kind) when this is a view session, which may not give |order|.
    virtual bool refuseInViewSession(Order order) = 0;
    // The user's desktop, through its agent.
    virtual DesktopSessionProxy& desktopSession() = 0;
    // The screen the desktop shows, from the last screen list; -2 before one came.
    virtual int64_t currentScreen() const = 0;
    // The user the viewer acts as for its task manager and power orders.
    virtual uid_t sessionUser() const = 0;
    // The viewer started (true) or stopped recording the session.
    virtual void onVideoRecording(bool started) = 0;
    // The viewer has decoded the video packet of the picture captured at |captured| (its
    // FrameTimes' time) and those before it.
    virtual void onVideoReceived(int64_t captured) = 0;
    // A second connection of this viewer, |connection_id| at the relay: its data transfer or its
    // file manager. A bad id is logged and refused.
    virtual void openDataTransfer(const std::string& connection_id) = 0;
    virtual void openFileManager(const std::string& connection_id) = 0;
    // A request of the viewer's task manager.
    virtual void readTaskManagerMessage(const proto::task_manager::ClientToHost& message) = 0;

protected:
    ~DesktopExtensionContext() = default;
};

// One extension: its name and its reader, which parses |data| and acts on it (bad data is logged
// and does nothing).
struct DesktopExtensionHandler
{
    std::string_view name;
    void (*read)(DesktopExtensionContext& session, const std::string& data);
};

// Reads |extension| with the reader of its name; an unknown name is logged.
void readDesktopExtension(DesktopExtensionContext& session,
                          const proto::DesktopExtension& extension);

// How loud a reader says that its data did not parse.
enum class ExtensionLog
{
    WARNING,
    ERROR
};

// |data| parsed into |message|; false, with the line "Unable to parse |what| extension data",
// when it is not one.
bool parseExtensionData(const std::string& data, const char* what,
                        google::protobuf::MessageLite* message,
                        ExtensionLog log = ExtensionLog::WARNING);

// The readers, one per extension.
void readVideoRecordingExtension(DesktopExtensionContext& session, const std::string& data);
void readSelectScreenExtension(DesktopExtensionContext& session, const std::string& data);
void readPreferredSizeExtension(DesktopExtensionContext& session, const std::string& data);
void readPowerControlExtension(DesktopExtensionContext& session, const std::string& data);
void readDataTransferExtension(DesktopExtensionContext& session, const std::string& data);
void readFileTransferExtension(DesktopExtensionContext& session, const std::string& data);
void readTaskManagerExtension(DesktopExtensionContext& session, const std::string& data);
void readVideoReceivedExtension(DesktopExtensionContext& session, const std::string& data);

} // namespace host

#endif // HOST_DESKTOP_EXTENSIONS_H
