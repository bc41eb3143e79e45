#ifndef BASE_WIN_WINDOWS_VERSION_H
#define BASE_WIN_WINDOWS_VERSION_H

#include <array>
#include <cstdint>

namespace base::win {

// Releases in order; the host compares them to choose its screen capturer (every value above
// VERSION_WIN7 counts as a later release).
enum Version : int32_t
{
    VERSION_PRE_XP = 0,
    VERSION_XP = 1,
    VERSION_SERVER_2003 = 2,
    VERSION_VISTA = 3,
    VERSION_WIN7 = 4,
    VERSION_WIN8 = 5,
    VERSION_WIN8_1 = 6,
    VERSION_WIN10 = 7,
    VERSION_WIN10_1511 = 8,
    VERSION_WIN10_1607 = 9,
    VERSION_WIN10_1703 = 10,
    VERSION_WIN10_1709 = 11,
    VERSION_WIN10_1803 = 12,
    VERSION_LATER = 13
};

Version majorMinorBuildToVersion(uint32_t major, uint32_t minor, uint32_t build);

// The process-wide record of the system version, made on first use. The release that the
// programs report and compare is configured in the key store, as the system keeps it:
// HKEY_LOCAL_MACHINE "SOFTWARE\Microsoft\Windows NT\CurrentVersion", values
// "CurrentMajorVersionNumber" and "CurrentMinorVersionNumber" (DWORD) and "CurrentBuildNumber"
// (decimal text); each one missing takes its part of 10.0.19045. The architecture and the base
// version are the machine's own (uname).
class OSInfo
{
public:
    enum WindowsArchitecture : int32_t
    {
        X86_ARCHITECTURE = 0,
        X64_ARCHITECTURE = 1,
        IA64_ARCHITECTURE = 2,
        ARM_ARCHITECTURE = 3,
        OTHER_ARCHITECTURE = 4
    };

    // Never null, never destroyed; safe from any thread.
    static OSInfo* instance();

    Version version() const { return version_; }
    uint32_t majorVersion() const { return major_; }
    uint32_t minorVersion() const { return minor_; }
    uint32_t buildNumber() const { return build_; }
    WindowsArchitecture architecture() const { return architecture_; }

    // The operating system's own version as four numbers: the kernel release's first four
    // numbers ("6.1.0-18-amd64" is 6, 1, 0, 18), missing ones 0. Made once per process.
    static const std::array<uint32_t, 4>& kernel32BaseVersion();

private:
    friend class ScopedOSInfoOverride;
    OSInfo(uint32_t major, uint32_t minor, uint32_t build, WindowsArchitecture architecture);

    Version version_;
    uint32_t major_;
    uint32_t minor_;
    uint32_t build_;
    WindowsArchitecture architecture_;
};

// Makes OSInfo::instance() answer the given release and architecture while it lives, for tests
// of what depends on them. One at a time; not while other threads ask.
class ScopedOSInfoOverride
{
public:
    ScopedOSInfoOverride(uint32_t major, uint32_t minor, uint32_t build,
                         OSInfo::WindowsArchitecture architecture);
    ~ScopedOSInfoOverride();

private:
    OSInfo info_;

    ScopedOSInfoOverride(const ScopedOSInfoOverride&) = delete;
    ScopedOSInfoOverride& operator=(const ScopedOSInfoOverride&) = delete;
};

} // namespace base::win

#endif // BASE_WIN_WINDOWS_VERSION_H
