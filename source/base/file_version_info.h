#ifndef BASE_FILE_VERSION_INFO_H
#define BASE_FILE_VERSION_INFO_H

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <vector>

#include "base/win/version_resource_win.h"

namespace base {

// The version resource of an executable file: its language and code page and
// the fixed file information with the version numbers.
//
// Inert on Linux: no production code calls it. Linux executables carry no version resource, so
// the one reader that would use it, OSInfo::kernel32BaseVersion (the system's own file version),
// takes the kernel's release from uname instead; it finds a resource only in a Windows-format
// file such as its tests write. It stays because the base library's interface keeps it, with its
// resource reader (base/win/version_resource_win.h), as the way to read a file's version.
class FileVersionInfo
{
public:
    // Null, after a log line naming the failed step, when the file has no
    // readable version resource or the resource has no translation table.
    static std::unique_ptr<FileVersionInfo> create(const std::filesystem::path& path);

    const std::vector<uint8_t>& data() const { return data_; }
    uint16_t language() const { return language_; }
    uint16_t codePage() const { return code_page_; }
    // Null when the resource holds no fixed file information.
    const win::VsFixedFileInfo* fixedFileInfo() const
    {
        return fixed_file_info_ ? &*fixed_file_info_ : nullptr;
    }

private:
    FileVersionInfo() = default;

    std::vector<uint8_t> data_;
    uint16_t language_ = 0;
    uint16_t code_page_ = 0;
    std::optional<win::VsFixedFileInfo> fixed_file_info_;
};

} // namespace base

#endif // BASE_FILE_VERSION_INFO_H
