/*
 * Simulates mirror display devices from registry entries and memory-mapped files. A device is
 * found by walking the video map, its settings are written into its own key, and a device context
 * made for it carries the device record plus the mappings handed out through it. The map escape
 * reads the resolution back from that key to learn how large the screen file must be, so settings
 * have to be applied before it is issued. The unmap escape recognises mappings by the addresses
 * that the map escape returned.
 */
#include "base/desktop/win/mirror_driver_win.h"

#include "base/desktop/win/device_context_win.h"

#include "base/system_error.h"
#include "base/win/registry.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace base::win {

namespace {

constexpr wchar_t kVideoMapKey[] = L"HARDWARE\\DEVICEMAP\\VIDEO";
constexpr wchar_t kVideoMapValuePrefix[] = L"\\Device\\Video";
constexpr wchar_t kDeviceNamePrefix[] = L"\\\\.\\DISPLAY";
constexpr wchar_t kRegistryPrefix[] = L"\\Registry\\";
constexpr wchar_t kDeviceDescription[] = L"Device Description";
constexpr wchar_t kDfMirageDescription[] = L"Mirage Driver";
constexpr wchar_t kDriveRoot[] = L"c:\\";

// Where the simulated driver keeps the device's values below HKEY_LOCAL_MACHINE: its
// "\Registry\<root>\..." path without the first two components, whatever the root is called.
std::wstring machineKey(const std::wstring& device_key)
{
    // For "\Registry\User\Video\0" the search for a backslash starts at index 10, finds the one
    // after "User" at index 14 and the result is "Video\0". A path with another prefix, or one
    // that ends at the root, gives an empty string.
    const std::wstring_view prefix(kRegistryPrefix);
    if (device_key.size() <= prefix.size() || device_key.compare(0, prefix.size(), prefix) != 0)
        return std::wstring();
    const size_t end_of_root = device_key.find(L'\\', prefix.size());
    if (end_of_root == std::wstring::npos)
        return std::wstring();
    return device_key.substr(end_of_root + 1);
}

bool findDevice(std::wstring_view name, DisplayDeviceWin* device)
{
    // The walk ends at the first index missing from the video map, so a device numbered after a
    // gap is not found. On false, |device| may still hold the last entry compared.
    for (uint32_t i = 0; enumMirrorDevicesW(i, device); ++i)
    {
        if (device->device_name == name)
            return true;
    }
    return false;
}

// Opens a file of the driver's folder for reading; its size goes to |size|.
int openDriverFile(const std::string& path, size_t* size)
{
    // O_NOFOLLOW makes the open fail when the last path component is a symbolic link.
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0)
        return -1;
    struct stat info;
    // Type and size are taken from the open descriptor, not the path, so they belong to the very
    // file that is mapped later.
    if (fstat(fd, &info) != 0 || !S_ISREG(info.st_mode))
    {
        close(fd);
        return -1;
    }
    *size = static_cast<size_t>(info.st_size);
    return fd;
}

void* mapDriverFile(const std::string& path, size_t needed, size_t* mapped_size)
{
    size_t size = 0;
    const int fd = openDriverFile(path, &size);
    if (fd < 0)
        return nullptr;
    void* address = nullptr;
    // Touching mapped pages beyond the end of a file raises SIGBUS, so a file shorter than
    // |needed| is refused here. An empty file is refused as well, because mmap fails for length 0.
    // A longer file is mapped whole.
    if (size >= needed && size > 0)
    {
        address = mmap(nullptr, size, PROT_READ, MAP_SHARED, fd, 0);
        // mmap reports failure as MAP_FAILED, which is not null; callers test for null only.
        if (address == MAP_FAILED)
            address = nullptr;
    }
    // The mapping stays valid after its descriptor is closed.
    close(fd);
    *mapped_size = size;
    return address;
}

int mapDfMirage(DeviceContextWin* dc, int output_size, void* output)
{
    if (output_size < static_cast<int>(2 * sizeof(void*)) || !output)
        return -1;
    // The screen bits hold the mode the device was last given.
    RegistryKey key;
    uint32_t width = 0;
    uint32_t height = 0;
    // A zero size is what a detaching settings change leaves in the key, so mapping fails until a
    // mode with a real size has been applied.
    if (key.open(HKEY_LOCAL_MACHINE, machineKey(dc->device.device_key), KEY_READ) != 0 ||
        key.readValueDW(L"DefaultSettings.XResolution", &width) != 0 ||
        key.readValueDW(L"DefaultSettings.YResolution", &height) != 0 || width == 0 || height == 0)
    {
        return -1;
    }
    const std::string folder = mirrorDriverFolder();
    DeviceContextWin::Mapping changes;
    DeviceContextWin::Mapping screen;
    changes.address = mapDriverFile(folder + "/" + kDfMirageChangesFile, kDfMirageChangeBufferSize,
                                    &changes.size);
    // The product is computed in size_t so that a large mode does not wrap at 32 bits. A 1920 x
    // 1080 mode needs 8294400 bytes.
    screen.address =
        mapDriverFile(folder + "/" + kDfMirageScreenFile, size_t{width} * height * 4, &screen.size);
    // It is both or nothing: a lone mapping is released again, so the context records complete
    // pairs.
    if (!changes.address || !screen.address)
    {
        if (changes.address)
            munmap(changes.address, changes.size);
        if (screen.address)
            munmap(screen.address, screen.size);
        return -1;
    }
    // The caller later hands back addresses alone; the sizes munmap needs come from these entries.
    dc->mappings.push_back(changes);
    dc->mappings.push_back(screen);
    // The order is part of the contract: change buffer first, screen bits second.
    void* pointers[2] = {changes.address, screen.address};
    std::memcpy(output, pointers, sizeof(pointers));
    return 1;
}

int unmapDfMirage(DeviceContextWin* dc, int input_size, const void* input)
{
    if (input_size < static_cast<int>(2 * sizeof(void*)) || !input)
        return -1;
    void* pointers[2];
    std::memcpy(pointers, input, sizeof(pointers));
    int unmapped = 0;
    // An address that is not among this context's mappings is left alone and not counted, so
    // unmapping the same pair twice answers 0 the second time.
    for (void* pointer : pointers)
    {
        for (auto it = dc->mappings.begin(); it != dc->mappings.end(); ++it)
        {
            if (it->address == pointer)
            {
                munmap(it->address, it->size);
                dc->mappings.erase(it);
                ++unmapped;
                // The erase has invalidated the iterator, so the inner loop must end here.
                break;
            }
        }
    }
    return unmapped == 2 ? 1 : 0;
}

} // namespace

bool enumMirrorDevicesW(uint32_t index, DisplayDeviceWin* device)
{
    RegistryKey video_map;
    if (video_map.open(HKEY_LOCAL_MACHINE, kVideoMapKey, KEY_READ) != 0)
        return false;
    std::wstring device_key;
    if (video_map.readValue(kVideoMapValuePrefix + std::to_wstring(index), &device_key) != 0)
        return false;

    *device = DisplayDeviceWin();
    device->device_name = kDeviceNamePrefix + std::to_wstring(index + 1);
    device->device_key = device_key;
    device->state_flags = DISPLAY_DEVICE_MIRRORING_DRIVER;
    RegistryKey key;
    // A device whose key cannot be opened is still listed, but with no description read for it.
    if (key.open(HKEY_LOCAL_MACHINE, machineKey(device_key), KEY_READ) == 0)
        key.readValue(kDeviceDescription, &device->device_string);
    return true;
}

int32_t changeMirrorDisplaySettingsW(std::wstring_view device_name, const DevModeWin& mode,
                                     uint32_t flags)
{
    DisplayDeviceWin device;
    if (mode.size != DevModeWin::kSize || !findDevice(device_name, &device))
        return DISP_CHANGE_BADPARAM;
    const std::wstring key_path = machineKey(device.device_key);
    RegistryKey key;
    // An empty path would open HKEY_LOCAL_MACHINE itself, and the settings would land there.
    if (key_path.empty() || key.open(HKEY_LOCAL_MACHINE, key_path, KEY_ALL_ACCESS) != 0)
        return DISP_CHANGE_NOTUPDATED;
    // Without this flag nothing is stored; success then means that the device exists and its key
    // can be opened for writing.
    if (!(flags & CDS_UPDATEREGISTRY))
        return DISP_CHANGE_SUCCESSFUL;

    // A field whose flag is missing is written as 0, not left at its old value. A negative
    // position keeps its bit pattern: x = -1920 is stored as 0xFFFFF880.
    const bool position = mode.fields & DM_POSITION;
    const struct
    {
        const wchar_t* name;
        uint32_t value;
    } values[] = {
        {L"Attach.RelativeX", position ? static_cast<uint32_t>(mode.position.x()) : 0},
        {L"Attach.RelativeY", position ? static_cast<uint32_t>(mode.position.y()) : 0},
        {L"DefaultSettings.XResolution", (mode.fields & DM_PELSWIDTH) ? mode.pels_width : 0},
        {L"DefaultSettings.YResolution", (mode.fields & DM_PELSHEIGHT) ? mode.pels_height : 0},
        {L"DefaultSettings.BitsPerPel", (mode.fields & DM_BITSPERPEL) ? mode.bits_per_pel : 0},
    };
    for (const auto& value : values)
    {
        if (key.writeValue(value.name, value.value) != 0)
            return DISP_CHANGE_NOTUPDATED;
    }
    return DISP_CHANGE_SUCCESSFUL;
}

HDC createDCW(std::wstring_view driver)
{
    auto* dc = new DeviceContextWin(DeviceContextWin::Kind::MIRROR_DEVICE);
    if (!findDevice(driver, &dc->device))
    {
        delete dc;
        // Set after the delete, so that nothing done during destruction can replace the error
        // code.
        setSystemError(ENODEV);
        return nullptr;
    }
    return dc;
}

int extEscape(HDC dc, int escape, int input_size, const void* input, int output_size, void* output)
{
    // The answer -1 stands for a bad context or a failed map or unmap request, while 0 also covers
    // a driver or an escape that is not handled here.
    if (!dc || dc->kind != DeviceContextWin::Kind::MIRROR_DEVICE)
    {
        setSystemError(EINVAL);
        return -1;
    }
    // Only the DFMirage driver answers these escapes.
    if (dc->device.device_string != kDfMirageDescription)
        return 0;
    if (escape == kDfMirageEscapeMap)
        return mapDfMirage(dc, output_size, output);
    if (escape == kDfMirageEscapeUnmap)
        return unmapDfMirage(dc, input_size, input);
    return 0;
}

std::string mirrorDriverFolder()
{
    // Read on every call, so a changed variable takes effect at the next lookup.
    const char* root = std::getenv("ORVINTA_ROOT");
    return std::string(root ? root : "") + "/var/lib/orvinta/mirror";
}

std::string mirrorDriverFilePath(std::wstring_view windows_path)
{
    const std::wstring_view drive(kDriveRoot);
    // The comparison is case-sensitive and the drive root alone is refused: "c:\video0.dat" goes
    // on as "video0.dat", while "C:\video0.dat" gives an empty string.
    if (windows_path.size() <= drive.size() || windows_path.compare(0, drive.size(), drive) != 0)
        return std::string();
    const std::wstring_view name = windows_path.substr(drive.size());
    std::string narrow;
    for (wchar_t c : name)
    {
        // Plain file names only: nothing that could leave the folder.
        if (c == L'\\' || c == L'/' || c > 0x7E || c < 0x20)
            return std::string();
        narrow.push_back(static_cast<char>(c));
    }
    // Both names pass the character check above but denote directories.
    if (narrow == "." || narrow == "..")
        return std::string();
    return mirrorDriverFolder() + "/" + narrow;
}

} // namespace base::win
