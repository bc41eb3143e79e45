#include "updater/data/distribution_content.h"

#include "native/directory.h"
#include "native/file.h"
#include "native/path.h"
#include "native/path_platform.h"

namespace updater::data {

std::vector<File> readDistributionContent(const std::string& folder)
{
    const native::Path root(folder);
    // A folder given with a trailing separator still prefixes its entries' paths.
    std::string prefix = root.fullPath();
    while (!prefix.empty() && prefix.back() == native::Path::kSeparator)
        prefix.pop_back();
    prefix += native::Path::kSeparator;

    std::vector<File> files;
    native::Directory(root).walkRecursive(false, [&](const native::Path& entry) {
        const std::string& full_path = entry.fullPath();
        // A link or a device is no file of the distribution; opening a pipe would even block.
        const std::optional<uint64_t> size = native::PathPlatform::regularFileSize(full_path);
        if (!size)
            return;
        native::files::File file(entry);
        if (!file.opened())
            file.open("rb");

        File record;
        record.path = full_path.starts_with(prefix) ? full_path.substr(prefix.size()) : full_path;
        record.size = static_cast<int64_t>(*size);
        record.name = entry.name();
        record.hash = file.md5();
        file.close();
        files.push_back(std::move(record));
    });
    return files;
}

} // namespace updater::data
