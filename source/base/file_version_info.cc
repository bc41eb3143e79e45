/*
 * Reads a file's whole version resource into a buffer, then takes the first language and code page
 * pair and, if present, the fixed version block out of it. The object keeps the buffer, so callers
 * can run further queries on it through data(). A failure before the fixed block yields null
 * rather than a half-filled object.
 */
#include "base/file_version_info.h"

#include <cstring>

#include "base/logging.h"

namespace base {

// static
std::unique_ptr<FileVersionInfo> FileVersionInfo::create(const std::filesystem::path& path)
{
    const uint32_t size = win::getFileVersionInfoSize(path);
    if (size == 0)
    {
        PLOG(WARNING) << "getFileVersionInfoSize failed for " << path;
        return nullptr;
    }

    std::unique_ptr<FileVersionInfo> info(new FileVersionInfo());
    info->data_.assign(size, 0);
    if (!win::getFileVersionInfo(path, size, info->data_.data()))
    {
        PLOG(WARNING) << "getFileVersionInfo failed for " << path;
        return nullptr;
    }

    const void* value = nullptr;
    uint32_t length = 0;
    // Each translation is a language and a code page of 16 bits each.
    if (!win::verQueryValue(info->data_.data(), size, u"\\VarFileInfo\\Translation", &value,
                            &length) ||
        length < 4)
    {
        LOG(WARNING) << "verQueryValue of the translation table failed for " << path;
        return nullptr;
    }
    uint16_t translation[2];
    std::memcpy(translation, value, sizeof(translation));
    info->language_ = translation[0];
    info->code_page_ = translation[1];

    // This part is optional: when the query fails or the block is too short, fixed_file_info_
    // stays empty and the object is still returned.
    if (win::verQueryValue(info->data_.data(), size, u"\\", &value, &length) &&
        length >= sizeof(win::VsFixedFileInfo))
    {
        win::VsFixedFileInfo fixed;
        std::memcpy(&fixed, value, sizeof(fixed));
        info->fixed_file_info_ = fixed;
    }
    return info;
}

} // namespace base
