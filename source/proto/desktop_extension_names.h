#ifndef PROTO_DESKTOP_EXTENSION_NAMES_H
#define PROTO_DESKTOP_EXTENSION_NAMES_H

namespace proto {

// The names of the desktop session's extensions (DesktopExtension.name), which the viewer and the
// host both use: the extension's data is the message of that name, serialized.
inline constexpr char kVideoRecordingExtension[] = "video_recording";
inline constexpr char kSelectScreenExtension[] = "select_screen";
inline constexpr char kPreferredSizeExtension[] = "preferred_size";
inline constexpr char kDataTransferExtension[] = "data_transfer";
inline constexpr char kFileTransferExtension[] = "file_transfer";
inline constexpr char kPowerControlExtension[] = "power_control";
inline constexpr char kTaskManagerExtension[] = "task_manager";
inline constexpr char kVideoReceivedExtension[] = "video_received";

} // namespace proto

#endif // PROTO_DESKTOP_EXTENSION_NAMES_H
