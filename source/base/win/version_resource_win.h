#ifndef BASE_WIN_VERSION_RESOURCE_WIN_H
#define BASE_WIN_VERSION_RESOURCE_WIN_H

#include <cerrno>
#include <cstdint>
#include <filesystem>
#include <string_view>

// Reading the version resource of a Windows executable (PE file) the way the
// system's version functions do: the size of the resource, a copy of it, and
// values looked up in the copy by path ("\" for the fixed file information,
// "\VarFileInfo\Translation" for the language and code-page pairs).
// Every offset in the file is checked, so a truncated or corrupt file is
// answered with a failure, never read past its end. Files of other formats
// (ELF) have no version resource.

namespace base::win {

// The resource's type id among a PE file's resources.
inline constexpr uint32_t kVersionResourceType = 16;
inline constexpr uint32_t kFixedFileInfoSignature = 0xFEEF04BD;

// Last-error values of a failed call: errno values, set together with errno
// (base::setSystemError). A file that is not a PE image, or one without a
// version resource, reports "type not found".
inline constexpr uint32_t kErrorResourceDataNotFound = ENODATA;
inline constexpr uint32_t kErrorResourceTypeNotFound = ENOEXEC;
inline constexpr uint32_t kErrorInsufficientBuffer = ENOBUFS;

// The fixed part of a version resource, as stored in the file.
struct VsFixedFileInfo
{
    uint32_t signature;
    uint32_t struc_version;
    uint32_t file_version_ms;
    uint32_t file_version_ls;
    uint32_t product_version_ms;
    uint32_t product_version_ls;
    uint32_t file_flags_mask;
    uint32_t file_flags;
    uint32_t file_os;
    uint32_t file_type;
    uint32_t file_subtype;
    uint32_t file_date_ms;
    uint32_t file_date_ls;
};
static_assert(sizeof(VsFixedFileInfo) == 52);

// The number of bytes getFileVersionInfo() needs; 0 when the file has no
// readable version resource (the thread's last error says why).
uint32_t getFileVersionInfoSize(const std::filesystem::path& path);

// Copies the version resource into |data| of |size| bytes.
bool getFileVersionInfo(const std::filesystem::path& path, uint32_t size, void* data);

// Finds |sub_block| in a resource copied by getFileVersionInfo() of |size|
// bytes. |*value| points into |block|; |*length| is in bytes for binary values
// and in UTF-16 units for text values.
bool verQueryValue(const void* block, uint32_t size, std::u16string_view sub_block,
                   const void** value, uint32_t* length);

} // namespace base::win

#endif // BASE_WIN_VERSION_RESOURCE_WIN_H
