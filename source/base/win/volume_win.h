#ifndef BASE_WIN_VOLUME_WIN_H
#define BASE_WIN_VOLUME_WIN_H

#include <cstdint>
#include <string>

// What the system says about the volume behind a drive root (a mount point here): its kind, its
// label and its space. The answers come from the mount table, sysfs, the labels udev links
// under /dev/disk/by-label, and statvfs.

namespace base::win {

inline constexpr uint32_t DRIVE_UNKNOWN = 0;
inline constexpr uint32_t DRIVE_NO_ROOT_DIR = 1;
inline constexpr uint32_t DRIVE_REMOVABLE = 2;
inline constexpr uint32_t DRIVE_FIXED = 3;
inline constexpr uint32_t DRIVE_REMOTE = 4;
inline constexpr uint32_t DRIVE_CDROM = 5;
inline constexpr uint32_t DRIVE_RAMDISK = 6;

// The kind of the file system mounted at |root| ("/" or a mount point, with or without the
// closing "/"): DRIVE_NO_ROOT_DIR when nothing is mounted exactly there.
uint32_t getDriveType(const std::string& root);

// The label of the volume mounted at |root|; false when the volume has none or it cannot be
// found.
bool getVolumeLabel(const std::string& root, std::string* label);

// The volume's total bytes and free bytes (all of them, not only those the caller may use).
bool getDiskFreeSpace(const std::string& root, uint64_t* total_bytes, uint64_t* free_bytes);

// Same as getDriveType over another mount table (the format of /proc/self/mounts), for tests.
uint32_t getDriveTypeFromTable(const std::string& root, const std::string& mount_table);

} // namespace base::win

#endif // BASE_WIN_VOLUME_WIN_H
