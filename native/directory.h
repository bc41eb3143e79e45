#ifndef NATIVE_DIRECTORY_H
#define NATIVE_DIRECTORY_H

#include "native/abstract_file.h"
#include "native/directory_platform.h"
#include "native/path.h"

#include <functional>
#include <string>

namespace native {

// A folder by its path, with creation, removal and walks. Building one touches nothing on disk.
// Walks and removal never follow a symbolic link: a link is an entry like a file.
class Directory final : public AbstractFile
{
public:
    using WalkCallback = DirectoryPlatform::WalkCallback;

    explicit Directory(const Path& path);
    explicit Directory(const std::string& path);

    const Path& path() const { return path_; }
    const DirectoryPlatform& platform() const { return platform_; }

    // A folder needs no handle: open() and opened() answer whether the path has a full form.
    bool opened() const override { return !path_.fullPath().empty(); }
    void close() override {}
    bool create() override { return platform_.create(); }
    // Creates the folder and every missing folder above it; true when the folder exists at the
    // end.
    bool createRecursive() override;
    bool open() override { return opened(); }
    bool remove() override { return platform_.remove(); }

    // Deletes the folder with everything below it, as far as it can; reports nothing. When the
    // path itself is a link, the link goes and its target stays.
    void removeRecursive();

    // Calls |callback| for each immediate entry, files and folders, in the order of their names.
    void walk(const WalkCallback& callback) const { platform_.walk(callback); }

    // Calls |callback| for every file below the folder, depth first, and, when
    // |include_directories| is set, for every folder below it before its contents.
    void walkRecursive(bool include_directories, const WalkCallback& callback) const;

private:
    Path path_;
    DirectoryPlatform platform_;
};

} // namespace native

#endif // NATIVE_DIRECTORY_H
