/*
 * Maps release numbers to an ordered Version and keeps one process-wide record of release and
 * architecture. On first use instance() reads the release from the registry over fixed defaults,
 * takes the architecture from uname, and the OSInfo constructor derives the Version. A
 * ScopedOSInfoOverride puts its own record in g_override, which instance() consults first. The
 * kernel's version numbers are computed separately and ignore overrides.
 */
#include "base/win/windows_version.h"

#include <sys/utsname.h>

#include <atomic>
#include <cctype>
#include <charconv>
#include <cstring>
#include <string>
#include <string_view>

#include "base/logging.h"
#include "base/strings/unicode.h"
#include "base/win/registry.h"
#include "base/win/registry_store.h"

namespace base::win {

namespace {

constexpr wchar_t kCurrentVersionKey[] = L"SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion";
// The release reported when the key store names none: Windows 10 22H2.
constexpr uint32_t kDefaultMajor = 10;
constexpr uint32_t kDefaultMinor = 0;
constexpr uint32_t kDefaultBuild = 19045;

// Points into the living ScopedOSInfoOverride and owns nothing; null means the lasting record
// answers.
std::atomic<OSInfo*> g_override{nullptr};

OSInfo::WindowsArchitecture architectureOf(std::string_view machine)
{
    if (machine == "x86_64")
        return OSInfo::X64_ARCHITECTURE;
    // Matches i386 to i686; the length test comes first, so short names are never indexed.
    if (machine.size() == 4 && machine[0] == 'i' && machine.substr(2) == "86")
        return OSInfo::X86_ARCHITECTURE;
    if (machine == "ia64")
        return OSInfo::IA64_ARCHITECTURE;
    // 32-bit ARM only; 64-bit ARM is "other", as the system reports it.
    if (machine.substr(0, 3) == "arm")
        return OSInfo::ARM_ARCHITECTURE;
    return OSInfo::OTHER_ARCHITECTURE;
}

void readConfiguredRelease(uint32_t* major, uint32_t* minor, uint32_t* build)
{
    *major = kDefaultMajor;
    *minor = kDefaultMinor;
    *build = kDefaultBuild;

    RegistryKey key;
    if (key.open(HKEY_LOCAL_MACHINE, kCurrentVersionKey, KEY_READ) != kErrorSuccess)
        return;
    // Neither result is checked, so a default survives only if readValueDW leaves its output alone
    // on failure.
    key.readValueDW(L"CurrentMajorVersionNumber", major);
    key.readValueDW(L"CurrentMinorVersionNumber", minor);
    std::wstring build_text;
    if (key.readValue(L"CurrentBuildNumber", &build_text) == kErrorSuccess)
    {
        const std::string text = utf8FromWide(build_text);
        uint32_t value = 0;
        auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
        // Both tests are needed: "19045a" parses to 19045 but stops before the end, and empty text
        // gives an error. Either way *build keeps its default.
        if (error == std::errc() && end == text.data() + text.size())
            *build = value;
        else
            LOG(WARNING) << "CurrentBuildNumber is not a number: " << text;
    }
}

} // namespace

Version majorMinorBuildToVersion(uint32_t major, uint32_t minor, uint32_t build)
{
    if (major == 10)
    {
        // Thresholds run from newest to oldest and the first one reached wins: build 16000 misses
        // 17134 and 16299, then meets 15063. The minor number plays no part.
        if (build >= 17134)
            return VERSION_WIN10_1803;
        if (build >= 16299)
            return VERSION_WIN10_1709;
        if (build >= 15063)
            return VERSION_WIN10_1703;
        if (build >= 14393)
            return VERSION_WIN10_1607;
        if (build >= 10586)
            return VERSION_WIN10_1511;
        return VERSION_WIN10;
    }
    if (major > 6)
        return VERSION_LATER;
    if (major == 6)
    {
        switch (minor)
        {
            case 0:
                return VERSION_VISTA;
            case 1:
                return VERSION_WIN7;
            case 2:
                return VERSION_WIN8;
            default:
                return VERSION_WIN8_1;
        }
    }
    // 5.0 falls through to VERSION_PRE_XP, while 5.2 and every higher minor give
    // VERSION_SERVER_2003.
    if (major == 5 && minor != 0)
        return minor == 1 ? VERSION_XP : VERSION_SERVER_2003;
    return VERSION_PRE_XP;
}

OSInfo::OSInfo(uint32_t major, uint32_t minor, uint32_t build, WindowsArchitecture architecture)
    : version_(majorMinorBuildToVersion(major, minor, build)),
      major_(major),
      minor_(minor),
      build_(build),
      architecture_(architecture)
{}

// static
OSInfo* OSInfo::instance()
{
    if (OSInfo* override_info = g_override.load(std::memory_order_acquire))
        return override_info;

    // A function-local static runs this once even when threads race. A call answered by the
    // override returns earlier and leaves it unbuilt.
    static OSInfo* info = [] {
        uint32_t major, minor, build;
        readConfiguredRelease(&major, &minor, &build);
        utsname name;
        const bool named = ::uname(&name) == 0;
        return new OSInfo(major, minor, build,
                          named ? architectureOf(name.machine) : OTHER_ARCHITECTURE);
    }();
    return info;
}

// static
const std::array<uint32_t, 4>& OSInfo::kernel32BaseVersion()
{
    static const std::array<uint32_t, 4> version = [] {
        utsname name;
        const bool named = ::uname(&name) == 0;
        CHECK(named) << "uname failed";

        std::array<uint32_t, 4> numbers = {0, 0, 0, 0};
        size_t count = 0;
        const char* p = name.release;
        // For "5.15.0-91-generic" separators are stepped over one by one and digit runs become 5,
        // 15, 0 and 91. The loop stops at the fourth number.
        while (*p && count < numbers.size())
        {
            if (!std::isdigit(static_cast<unsigned char>(*p)))
            {
                ++p;
                continue;
            }
            uint32_t value = 0;
            auto [end, error] = std::from_chars(p, p + std::strlen(p), value);
            if (error == std::errc())
                numbers[count++] = value;
            while (std::isdigit(static_cast<unsigned char>(*end)))
                ++end;
            p = end;
        }
        return numbers;
    }();
    return version;
}

ScopedOSInfoOverride::ScopedOSInfoOverride(uint32_t major, uint32_t minor, uint32_t build,
                                           OSInfo::WindowsArchitecture architecture)
    : info_(major, minor, build, architecture)
{
    OSInfo* previous = g_override.exchange(&info_, std::memory_order_acq_rel);
    CHECK(!previous) << "one OSInfo override at a time";
}

ScopedOSInfoOverride::~ScopedOSInfoOverride()
{
    // Runs before info_ is destroyed, so g_override is not left pointing at it. Pointers that
    // instance() gave out under the override end here too.
    g_override.store(nullptr, std::memory_order_release);
}

} // namespace base::win
