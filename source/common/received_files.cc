/*
 * Turns the file list and content streams of a data object into files and folders below a newly
 * made private folder, and reports the top-level items that came out. The whole list is parsed and
 * held against the entry and byte limits first, so an offer that is too large puts nothing on
 * disk. Each name is then split into checked components, its folders are opened one by one
 * starting from the new folder's descriptor, and the contents are copied in. In that loop a bad
 * entry is logged and skipped while the rest go on; failures before it return nullopt.
 */
#include "common/received_files.h"

#include "base/files/file_util.h"
#include "base/logging.h"
#include "base/strings/unicode.h"
#include "base/win/com_security.h"
#include "common/file_time.h"
#include "common/virtual_file_formats.h"
#include "proto/clipboard.pb.h"

#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <vector>

namespace common {

using namespace base::win;

namespace {

// Bytes asked of a stream per read, and so of the peer per request.
constexpr ULONG kReadChunkSize = 256 * 1024;
// Modes inside the private folder, which alone keeps others out: copies that the target makes
// of these entries get ordinary modes.
constexpr mode_t kFolderMode = 0755;
constexpr mode_t kFileMode = 0644;
// mkdtemp needs the six X at the very end and replaces them in place.
constexpr char kFolderTemplate[] = "orvinta-files-XXXXXX";

bool isControl(char16_t unit)
{
    // Covers DEL and the range 0x80 to 0x9F too, so U+0085 (next line) counts as well as "\n".
    return unit < 0x20 || (unit >= 0x7F && unit <= 0x9F);
}

// A name as it may appear in a log line: control characters shown as "?".
std::string printable(std::u16string_view name)
{
    std::u16string copy(name);
    for (char16_t& unit : copy)
    {
        if (isControl(unit))
            unit = u'?';
    }
    return base::utf8FromUtf16(copy);
}

// Owns one descriptor and closes it on destruction; -1 stands for none. Moving leaves the source
// without the descriptor it gave away or, on assignment, with the target's old one.
class ScopedFd
{
public:
    explicit ScopedFd(int fd = -1) : fd_(fd) {}
    ~ScopedFd()
    {
        if (fd_ >= 0)
            close(fd_);
    }
    ScopedFd(ScopedFd&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
    ScopedFd& operator=(ScopedFd&& other) noexcept
    {
        // The old descriptor goes to the temporary and is closed with it. openParent relies on
        // this: the parent stays open until the child has been opened from it.
        std::swap(fd_, other.fd_);
        return *this;
    }
    int get() const { return fd_; }
    bool valid() const { return fd_ >= 0; }

private:
    int fd_;
};

// Opens (making it when missing) the folder |name| inside |parent|, never following a link.
ScopedFd openFolder(int parent, const std::string& name)
{
    // A folder that is already there is fine, as several entries may share it. Whether the
    // existing name really is a folder is settled by the open below, which fails for a file or a
    // link.
    if (mkdirat(parent, name.c_str(), kFolderMode) != 0 && errno != EEXIST)
        return ScopedFd();
    return ScopedFd(openat(parent, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
}

// The folder that holds the last component of |components|, made as needed below |root|.
ScopedFd openParent(int root, const std::vector<std::string>& components)
{
    // A duplicate, so the result can be closed without closing |root|, even when there is one
    // component and no folder to enter. For "pics", "raw", "y.cr2" the loop enters "pics" and
    // "raw" and returns the latter; the first failure ends it with an invalid descriptor.
    ScopedFd current(fcntl(root, F_DUPFD_CLOEXEC, 0));
    for (size_t i = 0; i + 1 < components.size() && current.valid(); ++i)
        current = openFolder(current.get(), components[i]);
    return current;
}

// Copies the contents stream of file |index| into |fd|; true when exactly |size| bytes came.
bool copyContents(IDataObject* data_object, LONG index, uint64_t size, int fd)
{
    FORMATETC format = fileContentsFormat(index);
    STGMEDIUM medium;
    if (FAILED(data_object->GetData(&format, &medium)) || medium.tymed != TYMED_ISTREAM ||
        !medium.pstm)
    {
        releaseStgMedium(&medium);
        return false;
    }

    std::vector<char> buffer(kReadChunkSize);
    uint64_t total = 0;
    bool ok = true;
    for (;;)
    {
        ULONG read = 0;
        const HRESULT result = medium.pstm->Read(buffer.data(), kReadChunkSize, &read);
        // The bytes are written before S_FALSE is looked at, because the read that reports the end
        // may still bring the last, shorter chunk.
        if (FAILED(result) || !base::writeDescriptor(fd, std::string_view(buffer.data(), read)))
        {
            ok = false;
            break;
        }
        total += read;
        if (result == S_FALSE)
            break;
    }
    releaseStgMedium(&medium);
    // A stream that ends early or runs past the announced size fails here, although each read
    // succeeded.
    return ok && total == size;
}

void setWriteTime(int fd, const FileDescriptorRecord& record)
{
    if (!(record.flags & proto::FileDescriptor::FD_FLAGS_WRITESTIME))
        return;
    // The access time is left as it is, and the write time is set in whole seconds.
    const timespec times[2] = {
        {0, UTIME_OMIT}, {static_cast<time_t>(fileTimeToUnixTime(record.last_write_time)), 0}};
    futimens(fd, times);
}

std::filesystem::path temporaryFolder()
{
    const char* variable = std::getenv("TMPDIR");
    return (variable && *variable) ? std::filesystem::path(variable)
                                   : std::filesystem::path("/tmp");
}

} // namespace

// Splits at both separators, so "pics\raw/y.cr2" gives three components. A leading, trailing or
// doubled separator yields an empty component and refuses the whole name, as "." and ".." do.
std::optional<std::vector<std::string>> checkedRelativePath(std::u16string_view name)
{
    if (name.empty())
        return std::nullopt;
    for (char16_t unit : name)
    {
        if (isControl(unit))
            return std::nullopt;
    }

    std::vector<std::string> components;
    std::u16string_view rest = name;
    for (;;)
    {
        const size_t separator = rest.find_first_of(u"\\/");
        const std::u16string_view component = rest.substr(0, separator);
        if (component.empty() || component == u"." || component == u"..")
            return std::nullopt;
        std::string utf8 = base::utf8FromUtf16(component);
        // The limit is in bytes, so it is tested after conversion: 100 characters of three bytes
        // each make 300 and are refused where NAME_MAX is 255.
        if (utf8.size() > NAME_MAX)
            return std::nullopt;
        components.push_back(std::move(utf8));
        if (separator == std::u16string_view::npos)
            break;
        rest.remove_prefix(separator + 1);
    }

    // A drive ("C:") makes the name absolute.
    const std::string& first = components.front();
    if (first.size() == 2 && first[1] == ':' &&
        ((first[0] >= 'A' && first[0] <= 'Z') || (first[0] >= 'a' && first[0] <= 'z')))
    {
        return std::nullopt;
    }
    return components;
}

std::optional<ReceivedFiles> receiveFiles(IDataObject* data_object,
                                          const std::filesystem::path& parent)
{
    if (!data_object)
        return std::nullopt;

    FORMATETC list_format = fileDescriptorFormat();
    STGMEDIUM medium;
    const HRESULT result = data_object->GetData(&list_format, &medium);
    if (FAILED(result) || medium.tymed != TYMED_HGLOBAL || !medium.hGlobal)
    {
        LOG(WARNING) << "No file list from the peer: " << base::win::comErrorText(result);
        releaseStgMedium(&medium);
        return std::nullopt;
    }
    // The records are used after the memory is unlocked and released, so they must not point into
    // it.
    const std::optional<std::vector<FileDescriptorRecord>> records =
        parseFileGroupDescriptor(globalLock(medium.hGlobal), globalSize(medium.hGlobal));
    globalUnlock(medium.hGlobal);
    releaseStgMedium(&medium);
    if (!records)
    {
        LOG(WARNING) << "Damaged file list from the peer";
        return std::nullopt;
    }

    if (records->size() > kMaxReceivedEntries)
    {
        LOG(ERROR) << "The peer offers " << records->size() << " entries, more than "
                   << kMaxReceivedEntries << "; nothing taken";
        return std::nullopt;
    }
    uint64_t total = 0;
    for (const FileDescriptorRecord& record : *records)
    {
        if (record.attributes & proto::FileDescriptor::FILE_ATTR_DIRECTORY)
            continue;
        // |total| never exceeds the limit, so the subtraction cannot wrap, while adding first
        // could. With a limit of 100 and 90 counted, an entry of 20 fails because 20 > 10.
        if (record.fileSize() > kMaxReceivedBytes - total)
        {
            LOG(ERROR) << "The peer offers more than " << kMaxReceivedBytes
                       << " bytes; nothing taken";
            return std::nullopt;
        }
        total += record.fileSize();
    }

    const std::filesystem::path base_folder = parent.empty() ? temporaryFolder() : parent;
    std::string folder_name = (base_folder / kFolderTemplate).string();
    // mkdtemp makes the folder with mode 0700 under a name nobody had.
    if (!mkdtemp(folder_name.data()))
    {
        PLOG(ERROR) << "No folder for the peer's files in " << base_folder;
        return std::nullopt;
    }
    ScopedFd root(open(folder_name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!root.valid())
    {
        PLOG(ERROR) << "Cannot open " << folder_name;
        return std::nullopt;
    }

    ReceivedFiles received;
    received.folder = folder_name;
    // |index| is the position in the peer's list and is what the contents are asked by, so skipped
    // entries must still be counted.
    for (size_t index = 0; index < records->size(); ++index)
    {
        const FileDescriptorRecord& record = (*records)[index];
        const std::optional<std::vector<std::string>> components =
            checkedRelativePath(record.file_name);
        if (!components)
        {
            LOG(WARNING) << "Refused file name from the peer: \"" << printable(record.file_name)
                         << "\"";
            continue;
        }

        ScopedFd parent_folder = openParent(root.get(), *components);
        const std::string& leaf = components->back();
        bool written = false;
        if (!parent_folder.valid())
        {
            PLOG(WARNING) << "No folder for \"" << printable(record.file_name) << "\"";
        }
        else if (record.attributes & proto::FileDescriptor::FILE_ATTR_DIRECTORY)
        {
            ScopedFd folder = openFolder(parent_folder.get(), leaf);
            written = folder.valid();
            if (written)
                setWriteTime(folder.get(), record);
            else
                PLOG(WARNING) << "Cannot make folder \"" << printable(record.file_name) << "\"";
        }
        else
        {
            // O_EXCL makes a second entry of the same name fail, leaving the first one's file
            // untouched.
            ScopedFd file(openat(parent_folder.get(), leaf.c_str(),
                                 O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, kFileMode));
            if (!file.valid())
            {
                PLOG(WARNING) << "Cannot create \"" << printable(record.file_name) << "\"";
            }
            else if (!copyContents(data_object, static_cast<LONG>(index), record.fileSize(),
                                   file.get()))
            {
                LOG(WARNING) << "The contents of \"" << printable(record.file_name)
                             << "\" could not be read whole; the file is left out";
                // The file was created for this entry, so no earlier entry's file is removed with
                // the name.
                unlinkat(parent_folder.get(), leaf.c_str(), 0);
            }
            else
            {
                // Set after the copy, since writing would move the time again.
                setWriteTime(file.get(), record);
                written = true;
            }
        }

        // A file inside a folder brings the folder along, even without an entry of its own.
        if (written || components->size() > 1)
        {
            // Only the first component is reported, once: "pics", "pics\x.png" and "report.txt"
            // give the items "pics" and "report.txt".
            const std::filesystem::path item = received.folder / components->front();
            bool known = false;
            for (const std::filesystem::path& existing : received.items)
                known = known || existing == item;
            // When the entry itself failed, its top folder may still have been made on the way or
            // not at all, so the disk is asked.
            if (!known && (written || std::filesystem::exists(item)))
                received.items.push_back(item);
        }
    }
    return received;
}

} // namespace common
