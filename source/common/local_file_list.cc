#include "common/local_file_list.h"

#include "base/logging.h"
#include "base/strings/utf8_validation.h"
#include "common/clipboard_file.h"
#include "common/file_time.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <system_error>

namespace common {

namespace {

constexpr uint32_t kDescriptorFlags =
    proto::FileDescriptor::FD_FLAGS_SHOWPROGRESSUI | proto::FileDescriptor::FD_FLAGS_FILESIZE |
    proto::FileDescriptor::FD_FLAGS_ATTRIBUTES | proto::FileDescriptor::FD_FLAGS_WRITESTIME;
constexpr uint32_t kDescriptorFlagsNoTime =
    kDescriptorFlags & ~static_cast<uint32_t>(proto::FileDescriptor::FD_FLAGS_WRITESTIME);

// The peer names files with "\" between the parts of a path.
constexpr char kPeerSeparator = '\\';

bool isListable(mode_t mode)
{
    return S_ISREG(mode) || S_ISDIR(mode);
}

// The attribute bits the peer's file system would show for |info| under |name|.
uint32_t attributesOf(const struct stat& info, const std::string& name)
{
    uint32_t attributes = 0;
    if (S_ISDIR(info.st_mode))
        attributes |= proto::FileDescriptor::FILE_ATTR_DIRECTORY;
    if (!(info.st_mode & S_IWUSR))
        attributes |= proto::FileDescriptor::FILE_ATTR_READONLY;
    if (!name.empty() && name.front() == '.')
        attributes |= proto::FileDescriptor::FILE_ATTR_HIDDEN;
    return attributes ? attributes : static_cast<uint32_t>(proto::FileDescriptor::FILE_ATTR_NORMAL);
}

class Lister
{
public:
    explicit Lister(std::vector<LocalFile>* files) : files_(files) {}

    void addPath(const std::filesystem::path& item)
    {
        std::string path = item.string();
        // A folder given as "/a/pics/" is named "pics", as "/a/pics" is.
        while (path.size() > 1 && path.back() == '/')
            path.pop_back();
        if (path.empty())
            return;

        const size_t slash = path.rfind('/');
        const std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
        if (addEntry(path, name, name) && isFolder(files_->back()))
            addFolderContents(path, name);
    }

private:
    static bool isFolder(const LocalFile& file)
    {
        return file.descriptor.attributes() & proto::FileDescriptor::FILE_ATTR_DIRECTORY;
    }

    void addFolderContents(const std::filesystem::path& folder, const std::string& relative_name)
    {
        std::error_code error;
        std::filesystem::directory_iterator it(folder, error);
        if (error)
        {
            LOG(WARNING) << "Couldn't list " << folder << ": " << error.message();
            return;
        }

        // Read whole before descending, so that at most one folder is open at a time.
        std::vector<std::filesystem::directory_entry> children;
        for (; !error && it != std::filesystem::directory_iterator(); it.increment(error))
            children.push_back(*it);
        if (error)
            LOG(WARNING) << "Couldn't list all of " << folder << ": " << error.message();
        std::sort(children.begin(), children.end());

        for (const std::filesystem::directory_entry& child : children)
        {
            const std::string name = child.path().filename().string();
            std::string child_name = relative_name;
            child_name += kPeerSeparator;
            child_name += name;
            if (!addEntry(child.path(), child_name, name))
                continue;
            std::error_code link_error;
            const bool link = child.is_symlink(link_error);
            if (!link && !link_error && isFolder(files_->back()))
                addFolderContents(child.path(), child_name);
        }
    }

    // False when |path| is left out; nothing is added then.
    bool addEntry(const std::filesystem::path& path, const std::string& relative_name,
                  const std::string& name)
    {
        // The name travels in a protocol text field, which the peer refuses whole (the whole
        // list with it) when it is not UTF-8.
        if (!base::isValidUtf8(relative_name))
        {
            LOG(WARNING) << "Name is not UTF-8, left out: " << path;
            return false;
        }

        // Looked at before it is opened: opening a device may act on it.
        struct stat info
        {};
        if (::stat(path.c_str(), &info) != 0 || !isListable(info.st_mode))
            return false;

        // Non-blocking, so that a FIFO put in the file's place since cannot hold the open up;
        // the type is checked again on what was opened.
        const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
        if (fd < 0)
            return false;
        const bool stated = ::fstat(fd, &info) == 0;
        ::close(fd);
        if (!stated || !isListable(info.st_mode))
            return false;

        proto::FileDescriptor descriptor;
        const std::optional<uint64_t> write_time =
            unixTimeToFileTime(info.st_mtim.tv_sec, static_cast<uint32_t>(info.st_mtim.tv_nsec));
        descriptor.set_flags(write_time ? kDescriptorFlags : kDescriptorFlagsNoTime);
        descriptor.set_attributes(attributesOf(info, name));
        descriptor.set_last_write_time(write_time.value_or(0));
        setFileSize(S_ISDIR(info.st_mode) ? 0 : static_cast<uint64_t>(info.st_size), &descriptor);
        descriptor.set_file_name(relative_name);

        files_->push_back(LocalFile{path, std::move(descriptor)});
        return true;
    }

    std::vector<LocalFile>* const files_;
};

} // namespace

std::vector<LocalFile> listLocalFiles(const std::vector<std::filesystem::path>& paths)
{
    std::vector<LocalFile> files;
    Lister lister(&files);
    for (const std::filesystem::path& path : paths)
        lister.addPath(path);
    return files;
}

std::string fileDescriptorListOf(const std::vector<LocalFile>& files)
{
    proto::FileDescriptorList list;
    for (const LocalFile& file : files)
        *list.add_descriptor() = file.descriptor;
    return list.SerializeAsString();
}

} // namespace common
