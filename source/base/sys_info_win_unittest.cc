/*
 * Checks SysInfo in three ways. The text helpers and the architecture names are driven by tables
 * of fixed cases, so they give the same result on any machine. The live answers are compared with
 * readings taken by another route: /proc, uname and the shell's own parsing of os-release. The
 * configured release is checked in a child process, which reports its finding through its exit
 * code.
 */
#include "base/sys_info_win.h"

#include <sys/utsname.h>

#include <cstdio>
#include <fstream>
#include <set>

#include <gtest/gtest.h>

#include "base/test/scoped_environment_variable.h"
#include "base/test/scratch_dir.h"
#include "base/win/registry.h"
#include "base/win/registry_store.h"
#include "base/win/windows_version.h"

namespace base {

namespace {

TEST(SysInfoTest, BrandTextCleaning)
{
    struct
    {
        const char* brand;
        const char* expected;
    } cases[] = {
        {"Intel(R) Core(TM) i7-8700 CPU @ 3.20GHz", "Intel Core i7-8700"},
        {"AMD Ryzen 7 3700X 8-Core Processor", "AMD Ryzen 7 3700X 8-Core Processor"},
        {"AMD Phenom(tm) II X4 940 Quad-Core Processor", "AMD Phenom II X4 940"},
        {"       Intel(R) Xeon(R) CPU E5-2680 v4 @ 2.40GHz", "Intel Xeon E5-2680 v4"},
        {"AMD FX(tm)-8350 Eight-Core Processor           ", "AMD FX-8350"},
        {"@ 3.20GHz", ""},
        {"@", ""},
        {"", ""},
        {"Common KVM processor", "Common KVM processor"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(sys_info_internal::cleanProcessorBrand(c.brand), c.expected) << c.brand;
}

TEST(SysInfoTest, VendorNames)
{
    struct
    {
        const char* id;
        const char* expected;
    } cases[] = {
        {"GenuineIntel", "Intel Corporation"},
        {"AuthenticAMD", "Advanced Micro Devices, Inc."},
        {"AMDisbetter!", "Advanced Micro Devices, Inc."},
        {"VIA VIA VIA ", "VIA"}, // the 11-character ids, padded as the processor reports
        {"SiS SiS SiS ", "SiS"},
        {"KVMKVMKVMKVM", "KVM"},
        {"Microsoft Hv", "Microsoft Hyper-V or Windows Virtual PC"},
        {"HygonGenuine", "HygonGenuine"}, // unknown ids answer themselves
        {"  Odd   Id  ", "Odd Id"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(sys_info_internal::processorVendorName(c.id), c.expected) << c.id;
}

// The figures agree with what /proc and the os-release file say on this machine.
TEST(SysInfoTest, AgreesWithTheMachine)
{
    // Sets, because /proc/cpuinfo repeats these values for each logical processor; their sizes are
    // then the numbers of distinct packages and cores.
    std::set<std::string> packages;
    std::set<std::string> cores;
    std::string vendor;
    std::string model;
    {
        std::ifstream cpuinfo("/proc/cpuinfo");
        std::string package;
        for (std::string line; std::getline(cpuinfo, line);)
        {
            const size_t colon = line.find(':');
            if (colon == std::string::npos)
                continue;
            // The key is padded with a tab: in "physical id\t: 0" the colon is at 12, the last
            // character that is no blank at 10, so the first 11 characters are kept.
            const std::string key = line.substr(0, line.find_last_not_of(" \t", colon - 1) + 1);
            // The value starts after the colon and one space. A line that ends at its colon has an
            // empty value.
            const std::string value = colon + 2 <= line.size() ? line.substr(colon + 2) : "";
            // The package is remembered as well as inserted, because the "core id" line that
            // follows in the same processor's block needs it for its "package:core" key.
            if (key == "physical id")
                packages.insert(package = value);
            else if (key == "core id")
                cores.insert(package + ":" + value);
            else if (key == "vendor_id")
                vendor = value;
        }
    }
    // Some processors' cpuinfo has no "physical id" lines; there is then nothing to compare with.
    if (!packages.empty())
    {
        EXPECT_EQ(SysInfo::processorRelationCount(SysInfo::RelationProcessorPackage),
                  packages.size());
        EXPECT_EQ(SysInfo::processorRelationCount(SysInfo::RelationProcessorCore), cores.size());
    }
    EXPECT_GE(SysInfo::processorRelationCount(SysInfo::RelationNumaNode), 1u);
    // Some virtual machines describe no caches.
    if (std::ifstream("/sys/devices/system/cpu/cpu0/cache/index0/level").is_open())
    {
        EXPECT_GE(SysInfo::processorRelationCount(SysInfo::RelationCache), 1u);
    }
    // A number outside the Relationship enum answers 0.
    EXPECT_EQ(SysInfo::processorRelationCount(7), 0u);

#if defined(__x86_64__)
    EXPECT_EQ(SysInfo::operatingSystemArchitecture(), "AMD64");
    // The kernel's vendor text goes through the same mapping, so the test also holds for a vendor
    // that the table does not know.
    EXPECT_EQ(SysInfo::processorVendor(), sys_info_internal::processorVendorName(vendor));
    EXPECT_FALSE(SysInfo::processorName().empty());
    EXPECT_EQ(SysInfo::processorName().find('@'), std::string::npos);
#endif

    // The os-release file's own reading by the shell.
    FILE* shell = ::popen(
        ". /etc/os-release 2>/dev/null || . /usr/lib/os-release; "
        "printf %s \"${PRETTY_NAME:-$NAME}\"",
        "r");
    ASSERT_TRUE(shell);
    // One byte less than the buffer is read, and the length read, not a terminator, bounds the
    // comparison.
    char buffer[256] = {};
    const size_t length = std::fread(buffer, 1, sizeof(buffer) - 1, shell);
    ::pclose(shell);
    EXPECT_EQ(SysInfo::operatingSystemName(), std::string(buffer, length));

    std::ifstream hostname("/proc/sys/kernel/hostname");
    std::string host;
    hostname >> host;
    EXPECT_FALSE(SysInfo::computerName().empty());
    // A NetBIOS name has at most 15 characters, and the part of the host name after the first dot
    // is left out: a 20-character first label gives 15, "build.example" gives 5. Lengths alone are
    // compared, so a change of letter case does not matter.
    EXPECT_EQ(SysInfo::computerName().size(),
              std::min<size_t>(host.substr(0, host.find('.')).size(), 15));

    utsname name;
    ASSERT_EQ(::uname(&name), 0);
    // For the release "6.1.0-13-amd64" atoi stops at the first dot and gives 6, so the version
    // must begin with "6."; rfind from position 0 answers 0 only for such a prefix.
    EXPECT_EQ(
        SysInfo::operatingSystemVersion().rfind(std::to_string(std::atoi(name.release)) + ".", 0),
        0u);
}

TEST(SysInfoTest, ArchitectureTexts)
{
    struct
    {
        win::OSInfo::WindowsArchitecture architecture;
        const char* expected;
    } cases[] = {
        {win::OSInfo::X86_ARCHITECTURE, "x86"},   {win::OSInfo::X64_ARCHITECTURE, "AMD64"},
        {win::OSInfo::IA64_ARCHITECTURE, "IA64"}, {win::OSInfo::ARM_ARCHITECTURE, "ARM"},
        {win::OSInfo::OTHER_ARCHITECTURE, ""},
    };
    for (const auto& c : cases)
    {
        // Made inside the loop, so that one case's override is destroyed before the next is set
        // up.
        win::ScopedOSInfoOverride info(10, 0, 19045, c.architecture);
        EXPECT_EQ(SysInfo::operatingSystemArchitecture(), c.expected);
    }
}

// The reported release comes from the key store; this runs in a fresh child process so that the
// process's one-time record is made there, after the key is written.
TEST(SysInfoTest, ReleaseIsConfiguredInTheKeyStore)
{
    // In this style the child starts the test program again and repeats the body up to
    // EXPECT_EXIT, so it sets up a scratch folder and the variable for itself.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    test::ScratchDir scratch;
    test::ScopedEnvironmentVariable root("ORVINTA_ROOT", scratch.path());
    // The child can hand back only an exit code: 0 when version 6.1 is recognised as Windows 7,
    // otherwise 1, which fails the test here.
    EXPECT_EXIT(
        {
            win::RegistryKey key;
            key.create(win::HKEY_LOCAL_MACHINE, L"SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion",
                       win::KEY_ALL_ACCESS);
            key.writeValue(L"CurrentMajorVersionNumber", 6u);
            key.writeValue(L"CurrentMinorVersionNumber", 1u);
            key.writeValue(L"CurrentBuildNumber", L"7601");
            ::_exit(win::OSInfo::instance()->version() == win::VERSION_WIN7 ? 0 : 1);
        },
        testing::ExitedWithCode(0), "");
}

} // namespace

} // namespace base
