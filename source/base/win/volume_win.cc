/*
 * Answers questions about a volume from the mount table, sysfs and udev's label links. The drive
 * type and the label both start by finding the mount whose target is the given root; its source
 * and file system type then decide the rest. The free space comes straight from the file system
 * and uses no table.
 */
#include "base/win/volume_win.h"

#include <sys/statvfs.h>
#include <sys/sysmacros.h>
#include <sys/stat.h>

#include <array>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string_view>

#include "base/strings/escapes.h"

namespace base::win {

namespace {

constexpr char kProcessMountTable[] = "/proc/self/mounts";
constexpr char kLabelFolder[] = "/dev/disk/by-label";

// File systems whose data lives on another computer.
constexpr std::array<std::string_view, 11> kRemoteTypes = {
    "nfs", "nfs4", "cifs", "smb3", "smbfs", "9p", "afs", "ceph", "fuse.sshfs", "sshfs", "davfs"};
// File systems kept in memory.
constexpr std::array<std::string_view, 2> kRamTypes = {"tmpfs", "ramfs"};
// File systems of optical media.
constexpr std::array<std::string_view, 2> kOpticalTypes = {"iso9660", "udf"};

// Compares whole names, which is why variants such as "nfs" and "nfs4" are listed separately.
template <size_t N>
bool contains(const std::array<std::string_view, N>& list, std::string_view value)
{
    for (std::string_view entry : list)
    {
        if (entry == value)
            return true;
    }
    return false;
}

// The mount table and udev write some bytes of a name as an escape: "\ooo" in the table,
// "\xhh" in the label links.
std::string decodeEscapes(const std::string& field)
{
    return unescapeBackslashes(field, BackslashEscapes::OCTAL_AND_HEX);
}

std::string withoutClosingSlash(std::string path)
{
    // "/mnt/usb//" becomes "/mnt/usb", while "/" itself is kept.
    while (path.size() > 1 && path.back() == '/')
        path.pop_back();
    return path;
}

struct Mount
{
    std::string source;
    std::string type;
};

// The last mount at |root| in the table: a later mount hides an earlier one at the same point.
bool findMount(const std::string& root, const std::string& mount_table, Mount* mount)
{
    std::ifstream in(mount_table);
    if (!in)
        return false;
    const std::string wanted = withoutClosingSlash(root);
    bool found = false;
    std::string line;
    // The table is read to its end, with each match overwriting the one before.
    while (std::getline(in, line))
    {
        std::istringstream fields(line);
        std::string source;
        std::string target;
        std::string type;
        if (!(fields >> source >> target >> type))
            continue;
        // Decoding comes after the split: a space in a name is stored as "\040", and decoding
        // first would break the line into wrong fields. The root must be the mount point itself; a
        // folder below it does not match.
        if (decodeEscapes(target) == wanted)
        {
            mount->source = decodeEscapes(source);
            mount->type = type;
            found = true;
        }
    }
    return found;
}

// True when the block device |device| (a path under /dev) is removable, or is a partition of a
// removable disk.
bool isRemovableDevice(const std::string& device)
{
    struct stat status;
    if (::stat(device.c_str(), &status) != 0 || !S_ISBLK(status.st_mode))
        return false;

    const std::string block = "/sys/dev/block/" + std::to_string(major(status.st_rdev)) + ":" +
                              std::to_string(minor(status.st_rdev));
    // A partition has no "removable" file, so its parent, the disk, is asked next. The ".." works
    // because the sysfs entry is a link into the device tree. The first readable file decides.
    for (const std::string& candidate : {block + "/removable", block + "/../removable"})
    {
        std::ifstream in(candidate);
        int value = 0;
        if (in >> value)
            return value == 1;
    }
    return false;
}

} // namespace

uint32_t getDriveTypeFromTable(const std::string& root, const std::string& mount_table)
{
    Mount mount;
    if (!findMount(root, mount_table, &mount))
        return DRIVE_NO_ROOT_DIR;
    // The type is tested before the source because network and memory file systems usually have no
    // device under /dev.
    if (contains(kRemoteTypes, mount.type))
        return DRIVE_REMOTE;
    if (contains(kRamTypes, mount.type))
        return DRIVE_RAMDISK;
    // The device name catches a disc that carries some other file system.
    if (contains(kOpticalTypes, mount.type) || mount.source.starts_with("/dev/sr"))
        return DRIVE_CDROM;
    // Sources such as "proc" or "overlay" end here.
    if (!mount.source.starts_with("/dev/"))
        return DRIVE_UNKNOWN;
    if (isRemovableDevice(mount.source))
        return DRIVE_REMOVABLE;
    return DRIVE_FIXED;
}

uint32_t getDriveType(const std::string& root)
{
    return getDriveTypeFromTable(root, kProcessMountTable);
}

bool getVolumeLabel(const std::string& root, std::string* label)
{
    Mount mount;
    if (!findMount(root, kProcessMountTable, &mount) || !mount.source.starts_with("/dev/"))
        return false;

    std::error_code error;
    // Both sides are resolved to the real device node, since the source may itself be a link, as
    // under /dev/mapper.
    const std::filesystem::path device = std::filesystem::canonical(mount.source, error);
    if (error)
        return false;

    for (std::filesystem::directory_iterator it(kLabelFolder, error), end; !error && it != end;
         it.increment(error))
    {
        // A separate error code lets a dangling link be skipped without ending the loop.
        std::error_code link_error;
        const std::filesystem::path target = std::filesystem::canonical(it->path(), link_error);
        if (!link_error && target == device)
        {
            *label = decodeEscapes(it->path().filename().string());
            return true;
        }
    }
    return false;
}

bool getDiskFreeSpace(const std::string& root, uint64_t* total_bytes, uint64_t* free_bytes)
{
    struct statvfs info;
    // Accepts any path on the volume, not just its mount point.
    if (::statvfs(root.c_str(), &info) != 0)
        return false;
    *total_bytes = static_cast<uint64_t>(info.f_blocks) * info.f_frsize;
    *free_bytes = static_cast<uint64_t>(info.f_bfree) * info.f_frsize;
    return true;
}

} // namespace base::win
