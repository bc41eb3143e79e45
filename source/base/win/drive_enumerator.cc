/*
 * Takes one snapshot of a mount table in the constructor and then walks it with a cursor. Both
 * constructors go through read(), which filters the table's lines into root paths and lays them
 * end to end in one buffer of zero-ended wide strings. The cursor points into that buffer, which
 * stays unchanged afterwards, so isAtEnd(), driveInfo() and advance() need no further look at the
 * table.
 */
#include "base/win/drive_enumerator.h"

#include <cwchar>
#include <fstream>
#include <set>
#include <sstream>

#include "base/logging.h"
#include "base/strings/escapes.h"
#include "base/strings/unicode.h"
#include "base/system_error.h"

namespace base::win {

namespace {

constexpr char kProcessMountTable[] = "/proc/self/mounts";

} // namespace

DriveEnumerator::DriveEnumerator()
{
    read(kProcessMountTable);
}

DriveEnumerator::DriveEnumerator(const std::string& mount_table)
{
    read(mount_table);
}

void DriveEnumerator::read(const std::string& mount_table)
{
    std::ifstream in(mount_table);
    if (!in)
    {
        setLastErrorFromErrno();
        PLOG(ERROR) << "GetLogicalDriveStringsW failed";
        return;
    }

    // The root first, then every other mount point of a device, in table order, once each.
    std::vector<std::string> roots = {"/"};
    std::set<std::string> seen = {"/"};
    std::string line;
    while (std::getline(in, line))
    {
        std::istringstream fields(line);
        std::string source;
        std::string target;
        if (!(fields >> source >> target))
            continue;
        if (!source.starts_with("/dev/"))
            continue;
        // Decoded only after the split into fields: "/media/usb\040stick" is one field as written
        // but would be two once \040 is a space.
        target = unescapeBackslashes(target, BackslashEscapes::OCTAL);
        if (target.empty() || target[0] != '/')
            continue;
        if (target.back() != '/')
            target.push_back('/');
        if (seen.insert(target).second)
            roots.push_back(target);
    }

    for (const std::string& root : roots)
    {
        std::wstring wide = wideFromUtf8(root);
        buffer_.insert(buffer_.end(), wide.begin(), wide.end());
        buffer_.push_back(L'\0');
    }
    // This empty string is what isAtEnd() recognizes. The cursor is set after the last push_back,
    // which may move the buffer.
    buffer_.push_back(L'\0');
    current_ = buffer_.data();
}

bool DriveEnumerator::isAtEnd() const
{
    return !current_ || *current_ == L'\0';
}

const std::wstring& DriveEnumerator::driveInfo()
{
    drive_info_ = isAtEnd() ? std::wstring() : std::wstring(current_);
    return drive_info_;
}

void DriveEnumerator::advance()
{
    if (isAtEnd())
        return;
    current_ += std::wcslen(current_) + 1;
}

} // namespace base::win
