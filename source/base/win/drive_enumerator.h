#ifndef BASE_WIN_DRIVE_ENUMERATOR_H
#define BASE_WIN_DRIVE_ENUMERATOR_H

#include <string>
#include <vector>

namespace base::win {

// A snapshot of the computer's drive roots, walked with a cursor. The roots are the mount points
// of the mount table that hold a device's file system, with "/" first; each ends in "/", as a
// drive root ends in its separator.
class DriveEnumerator
{
public:
    DriveEnumerator();
    // Reads |mount_table| (a file in the format of /proc/self/mounts) instead of the process's.
    explicit DriveEnumerator(const std::string& mount_table);

    // No current root: the list could not be read, or the cursor passed its last entry.
    bool isAtEnd() const;
    // The current root path; kept until the next call.
    const std::wstring& driveInfo();
    void advance();

private:
    void read(const std::string& mount_table);

    // The roots, each ended by a zero, the list ended by a second zero.
    std::vector<wchar_t> buffer_;
    const wchar_t* current_ = nullptr;
    std::wstring drive_info_;

    DriveEnumerator(const DriveEnumerator&) = delete;
    DriveEnumerator& operator=(const DriveEnumerator&) = delete;
};

} // namespace base::win

#endif // BASE_WIN_DRIVE_ENUMERATOR_H
