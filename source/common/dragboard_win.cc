#include "common/dragboard_win.h"

#include "base/files/file_util.h"
#include "base/logging.h"
#include "base/strings/unicode.h"
#include "common/clipboard_file.h"
#include "common/file_time.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <system_error>

namespace common {

namespace {

constexpr uint32_t kDescriptorFlags =
    proto::FileDescriptor::FD_FLAGS_SHOWPROGRESSUI | proto::FileDescriptor::FD_FLAGS_FILESIZE |
    proto::FileDescriptor::FD_FLAGS_ATTRIBUTES | proto::FileDescriptor::FD_FLAGS_WRITESTIME;

// The host names files with "\" between the parts of a path.
constexpr char kHostSeparator = '\\';

// The attribute bits the host's file system would show for |info|.
uint32_t attributesOf(const struct stat& info)
{
    uint32_t attributes = 0;
    if (S_ISDIR(info.st_mode))
        attributes |= proto::FileDescriptor::FILE_ATTR_DIRECTORY;
    if (!(info.st_mode & S_IWUSR))
        attributes |= proto::FileDescriptor::FILE_ATTR_READONLY;
    return attributes ? attributes : static_cast<uint32_t>(proto::FileDescriptor::FILE_ATTR_NORMAL);
}

} // namespace

std::unique_ptr<Dragboard> Dragboard::create(Delegate* delegate,
                                             std::shared_ptr<base::TaskRunner> task_runner)
{
    return std::make_unique<DragboardWin>(delegate, std::move(task_runner));
}

DragboardWin::DragboardWin(Delegate* delegate, std::shared_ptr<base::TaskRunner> task_runner)
    : delegate_(delegate), task_runner_(std::move(task_runner))
{
    LOG(INFO) << "Ctor";
}

DragboardWin::~DragboardWin() = default;

void DragboardWin::onDragEventCapabilities(const proto::DragEventCapabilities& capabilities)
{
    capabilities_ = capabilities.flags();
}

void DragboardWin::onFormatDataRequest(const proto::FormatDataRequest& /* request */)
{
    entries_.clear();
    for (const std::string& file_name : fileNames())
        addPath(file_name);

    proto::FileDescriptorList list;
    for (const Entry& entry : entries_)
        *list.add_descriptor() = entry.descriptor;

    proto::DragEvent event;
    event.set_id(0);
    proto::FormatDataResponse* response = event.mutable_format_data_response();
    response->set_result(proto::FormatDataResponse::RESULT_OK);
    response->set_data(list.SerializeAsString());
    delegate_->onDragEvent(event);
}

void DragboardWin::onFileContentsRequest(const proto::FileContentsRequest& request)
{
    proto::DragEvent event;
    event.set_id(0);
    proto::FileContentsResponse* response = event.mutable_file_contents_response();

    if (request.list_index() < 0 || static_cast<size_t>(request.list_index()) >= entries_.size())
    {
        response->set_result(proto::FileContentsResponse::RESULT_FAIL);
        delegate_->onDragEvent(event);
        return;
    }
    const Entry& entry = entries_[static_cast<size_t>(request.list_index())];

    switch (request.flags())
    {
        case proto::FILECONTENTS_SIZE:
            response->set_data(fileContentsSizeData(fileSize(entry.descriptor)));
            break;

        case proto::FILECONTENTS_RANGE:
        {
            std::string data;
            if (!base::readFile(entry.path, &data, request.position(),
                                std::min(request.size(), kMaxRangeSize)))
            {
                response->set_result(proto::FileContentsResponse::RESULT_FAIL);
                delegate_->onDragEvent(event);
                return;
            }
            response->set_data(std::move(data));
            break;
        }

        default:
            break;
    }
    response->set_result(proto::FileContentsResponse::RESULT_OK);
    response->set_stream_id(request.stream_id());
    delegate_->onDragEvent(event);
}

void DragboardWin::addPath(const std::string& file_name)
{
    std::string path = file_name;
    // A folder given as "/a/pics/" is named "pics", as "/a/pics" is.
    while (path.size() > 1 && path.back() == '/')
        path.pop_back();
    if (path.empty())
        return;

    const size_t slash = path.rfind('/');
    const std::string relative_name = slash == std::string::npos ? path : path.substr(slash + 1);
    if (!addEntry(path, relative_name))
        return;
    if (entries_.back().descriptor.attributes() & proto::FileDescriptor::FILE_ATTR_DIRECTORY)
        addFolderContents(path, relative_name);
}

void DragboardWin::addFolderContents(const std::filesystem::path& folder,
                                     const std::string& relative_name)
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
        const std::string child_name =
            relative_name + kHostSeparator + child.path().filename().string();
        if (!addEntry(child.path(), child_name))
            continue;
        std::error_code link_error;
        const bool link = child.is_symlink(link_error);
        if (!link && !link_error &&
            (entries_.back().descriptor.attributes() & proto::FileDescriptor::FILE_ATTR_DIRECTORY))
        {
            addFolderContents(child.path(), child_name);
        }
    }
}

bool DragboardWin::addEntry(const std::filesystem::path& path, const std::string& relative_name)
{
    // The name travels as UTF-8 text; one that is not cannot be told to the host.
    std::u16string check;
    if (!base::utf8ToUtf16(relative_name, &check))
    {
        LOG(WARNING) << "Name is not UTF-8, left out: " << path;
        return false;
    }

    // Non-blocking, so that a FIFO among the files cannot hold the open up.
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0)
        return false;
    struct stat info
    {};
    const bool stated = ::fstat(fd, &info) == 0;
    ::close(fd);
    // Only files and folders exist on the host's side; a device or FIFO would never end a read.
    if (!stated || !(S_ISREG(info.st_mode) || S_ISDIR(info.st_mode)))
        return false;

    proto::FileDescriptor descriptor;
    const std::optional<uint64_t> write_time =
        unixTimeToFileTime(info.st_mtim.tv_sec, static_cast<uint32_t>(info.st_mtim.tv_nsec));
    descriptor.set_flags(write_time
                             ? kDescriptorFlags
                             : kDescriptorFlags & ~static_cast<uint32_t>(
                                                      proto::FileDescriptor::FD_FLAGS_WRITESTIME));
    descriptor.set_attributes(attributesOf(info));
    descriptor.set_last_write_time(write_time.value_or(0));
    setFileSize(S_ISDIR(info.st_mode) ? 0 : static_cast<uint64_t>(info.st_size), &descriptor);
    descriptor.set_file_name(relative_name);

    entries_.push_back(Entry{path, std::move(descriptor)});
    return true;
}

} // namespace common
