/*
 * Gathers facts about the machine: the system's name from os-release, the processor's texts from
 * the cpuid instruction, and counts of cores, caches, packages and NUMA nodes from sysfs. Version,
 * architecture and computer name come from the win helpers instead. Raw processor texts pass
 * through sys_info_internal, whose functions take plain strings and so can be tested without the
 * hardware. On processors other than x86 the processor texts are empty.
 */
#include "base/sys_info_win.h"

#include <dirent.h>

#if defined(__x86_64__) || defined(__i386__)
#include <cpuid.h>
#endif

#include <cerrno>
#include <cstring>
#include <fstream>
#include <set>
#include <utility>
#include <vector>

#include "base/logging.h"
#include "base/strings/string_util.h"
#include "base/system_error.h"
#include "base/win/login_session_win.h"
#include "base/win/windows_version.h"

namespace base {

namespace {

constexpr const char* kOsReleaseFiles[] = {"/etc/os-release", "/usr/lib/os-release"};
constexpr char kCpuFolder[] = "/sys/devices/system/cpu";
constexpr char kNodeFolder[] = "/sys/devices/system/node";

// The ids stand here without trailing padding, because processorVendorName() collapses whitespace
// before it compares: "SiS SiS SiS " with a space as its twelfth character matches the
// 11-character entry.
constexpr std::pair<const char*, const char*> kVendors[] = {
    {"GenuineIntel", "Intel Corporation"},
    {"AuthenticAMD", "Advanced Micro Devices, Inc."},
    {"AMDisbetter!", "Advanced Micro Devices, Inc."},
    {"CentaurHauls", "Centaur"},
    {"CyrixInstead", "Cyrix"},
    {"TransmetaCPU", "Transmeta"},
    {"GenuineTMx86", "Transmeta"},
    {"Geode by NSC", "National Semiconductor"},
    {"NexGenDriven", "NexGen"},
    {"RiseRiseRise", "Rise"},
    {"SiS SiS SiS", "SiS"},
    {"UMC UMC UMC", "UMC"},
    {"VIA VIA VIA", "VIA"},
    {"Vortex86 SoC", "Vortex"},
    {"KVMKVMKVMKVM", "KVM"},
    {"Microsoft Hv", "Microsoft Hyper-V or Windows Virtual PC"},
    {"VMwareVMware", "VMware"},
    {"XenVMMXenVMM", "Xen HVM"},
};

// The value of one "KEY=value" line of os-release, its quotes and escapes undone.
std::string unquote(std::string_view value)
{
    // The size test keeps a lone quote character from counting as both the opening and the closing
    // one. Text without a matching pair of quotes is returned unchanged, backslashes included.
    if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') &&
        value.back() == value.front())
    {
        const char quote = value.front();
        value = value.substr(1, value.size() - 2);
        if (quote == '\'')
            return std::string(value);
        std::string out;
        for (size_t i = 0; i < value.size(); ++i)
        {
            // The backslash is dropped and the character after it taken as it stands, so "My
            // \"OS\"" gives My "OS". A backslash with nothing after it is kept.
            if (value[i] == '\\' && i + 1 < value.size())
                ++i;
            out.push_back(value[i]);
        }
        return out;
    }
    return std::string(value);
}

// Gives the first line without its newline. False when the file cannot be opened or is empty,
// which the callers treat as the fact being absent.
bool readLine(const std::string& path, std::string* line)
{
    std::ifstream file(path);
    return static_cast<bool>(std::getline(file, *line));
}

// The online processors: "0-3,8".
std::vector<int> onlineCpus()
{
    std::vector<int> cpus;
    std::string list;
    if (!readLine(std::string(kCpuFolder) + "/online", &list))
        return cpus;
    size_t pos = 0;
    while (pos < list.size())
    {
        size_t end = list.find(',', pos);
        if (end == std::string::npos)
            end = list.size();
        const std::string range = list.substr(pos, end - pos);
        pos = end + 1;
        int first = 0;
        int last = 0;
        // For "0-3,8" the first piece yields two numbers and adds 0, 1, 2 and 3; the second, "8",
        // yields one and falls to the branch below.
        if (std::sscanf(range.c_str(), "%d-%d", &first, &last) == 2 && first <= last)
        {
            for (int cpu = first; cpu <= last; ++cpu)
                cpus.push_back(cpu);
        }
        else if (std::sscanf(range.c_str(), "%d", &first) == 1)
        {
            cpus.push_back(first);
        }
    }
    return cpus;
}

uint32_t countSubfolders(const std::string& folder, std::string_view prefix)
{
    DIR* dir = ::opendir(folder.c_str());
    if (!dir)
        return 0;
    uint32_t count = 0;
    while (dirent* entry = ::readdir(dir))
    {
        std::string_view name = entry->d_name;
        // The name must be the prefix followed by digits only: for "node", the entry "node0"
        // counts, while "node" alone and "online" do not.
        if (name.size() > prefix.size() && name.substr(0, prefix.size()) == prefix &&
            name.find_first_not_of("0123456789", prefix.size()) == std::string_view::npos)
        {
            ++count;
        }
    }
    ::closedir(dir);
    return count;
}

#if defined(__x86_64__) || defined(__i386__)
struct CpuidRegisters
{
    unsigned int eax = 0;
    unsigned int ebx = 0;
    unsigned int ecx = 0;
    unsigned int edx = 0;
};

CpuidRegisters cpuid(unsigned int leaf)
{
    CpuidRegisters r;
    __cpuid(leaf, r.eax, r.ebx, r.ecx, r.edx);
    return r;
}
#endif

} // namespace

namespace sys_info_internal {

// For "Intel(R) Core(TM) i7-8700 CPU @ 3.20GHz" the removals leave two spaces before the at sign,
// the cut takes one of them with the clock rate, and the final collapse takes the other, giving
// "Intel Core i7-8700". The removals match upper and lower case exactly.
std::string cleanProcessorBrand(std::string brand)
{
    static constexpr const char* kRemoved[] = {"(TM)",
                                               "(tm)",
                                               "(R)",
                                               "CPU",
                                               "Quad-Core Processor",
                                               "Six-Core Processor",
                                               "Eight-Core Processor"};
    for (const char* text : kRemoved)
    {
        const size_t length = std::strlen(text);
        // The search resumes at the place of the cut, since the rest of the text has moved up to
        // it.
        for (size_t pos = brand.find(text); pos != std::string::npos; pos = brand.find(text, pos))
            brand.erase(pos, length);
    }

    // The clock rate follows the at sign; the character before it (a space) goes too. An at
    // sign at the very start leaves nothing.
    const size_t at = brand.find('@');
    if (at != std::string::npos)
        brand.erase(at == 0 ? 0 : at - 1);

    return collapseWhitespace(brand);
}

std::string processorVendorName(std::string_view vendor_id)
{
    const std::string id = collapseWhitespace(vendor_id);
    for (const auto& [known, company] : kVendors)
    {
        if (id == known)
            return company;
    }
    return id;
}

} // namespace sys_info_internal

// static
std::string SysInfo::operatingSystemName()
{
    std::ifstream file;
    for (const char* path : kOsReleaseFiles)
    {
        file.open(path);
        if (file.is_open())
            break;
        // A failed open sets the stream's fail bit, which is cleared before the next path is
        // tried.
        file.clear();
    }
    if (!file.is_open())
    {
        LOG(WARNING) << "Unable to open registry key: " << systemErrorText(ENOENT);
        return std::string();
    }

    std::string name;
    for (std::string line; std::getline(file, line);)
    {
        // PRETTY_NAME ends the search at once, wherever it stands; NAME is only remembered, and
        // serves when the file has no PRETTY_NAME line.
        if (line.rfind("PRETTY_NAME=", 0) == 0)
            return unquote(std::string_view(line).substr(12));
        if (line.rfind("NAME=", 0) == 0)
            name = unquote(std::string_view(line).substr(5));
    }
    if (name.empty())
        LOG(WARNING) << "Unable to read registry key: " << systemErrorText(ENOENT);
    return name;
}

// static
std::string SysInfo::operatingSystemVersion()
{
    const std::array<uint32_t, 4>& version = win::OSInfo::kernel32BaseVersion();
    return std::to_string(version[0]) + '.' + std::to_string(version[1]) + '.' +
           std::to_string(version[2]) + '.' + std::to_string(version[3]);
}

// static
std::string SysInfo::operatingSystemArchitecture()
{
    switch (win::OSInfo::instance()->architecture())
    {
        case win::OSInfo::X86_ARCHITECTURE:
            return "x86";
        case win::OSInfo::X64_ARCHITECTURE:
            return "AMD64";
        case win::OSInfo::IA64_ARCHITECTURE:
            return "IA64";
        case win::OSInfo::ARM_ARCHITECTURE:
            return "ARM";
        default:
            return std::string();
    }
}

// static
std::string SysInfo::computerName()
{
    std::string name = win::netbiosComputerName();
    // PLOG reports errno, so nothing that could change it may come between the call and this log
    // line.
    if (name.empty())
        PLOG(WARNING) << "GetComputerNameW failed";
    return name;
}

// static
std::string SysInfo::processorName()
{
#if defined(__x86_64__) || defined(__i386__)
    constexpr unsigned int kFirstBrandLeaf = 0x80000002;
    constexpr unsigned int kLastBrandLeaf = 0x80000004;
    // Leaf 0x80000000 answers the highest extended leaf, so a processor without the brand leaves
    // is recognised before they are asked for.
    const unsigned int highest = cpuid(0x80000000).eax;
    if (highest < kFirstBrandLeaf)
        return std::string();

    // Three leaves of four 4-byte registers make 48 characters; the 49th byte stays zero and ends
    // the text, also when fewer leaves are filled.
    char brand[49] = {};
    size_t offset = 0;
    for (unsigned int leaf = kFirstBrandLeaf; leaf <= std::min(highest, kLastBrandLeaf); ++leaf)
    {
        const CpuidRegisters r = cpuid(leaf);
        for (unsigned int value : {r.eax, r.ebx, r.ecx, r.edx})
        {
            std::memcpy(brand + offset, &value, sizeof(value));
            offset += sizeof(value);
        }
    }
    return sys_info_internal::cleanProcessorBrand(brand);
#else
    return std::string();
#endif
}

// static
std::string SysInfo::processorVendor()
{
#if defined(__x86_64__) || defined(__i386__)
    const CpuidRegisters r = cpuid(0);
    char vendor[13] = {};
    // The id is spread over the registers in the order ebx, edx, ecx: "Genu", "ineI", "ntel".
    std::memcpy(vendor, &r.ebx, 4);
    std::memcpy(vendor + 4, &r.edx, 4);
    std::memcpy(vendor + 8, &r.ecx, 4);
    return sys_info_internal::processorVendorName(vendor);
#else
    return std::string();
#endif
}

// static
uint32_t SysInfo::processorRelationCount(uint32_t relationship)
{
    if (relationship == RelationNumaNode)
    {
        // A machine without NUMA is one node.
        const uint32_t nodes = countSubfolders(kNodeFolder, "node");
        return nodes ? nodes : (onlineCpus().empty() ? 0 : 1);
    }
    if (relationship != RelationProcessorCore && relationship != RelationCache &&
        relationship != RelationProcessorPackage)
    {
        return 0;
    }

    // Processors that share a package, core or cache insert the same text, so the size of the set
    // is the number of distinct ones.
    std::set<std::string> seen;
    for (int cpu : onlineCpus())
    {
        const std::string folder = std::string(kCpuFolder) + "/cpu" + std::to_string(cpu);
        std::string package;
        std::string core;
        if (!readLine(folder + "/topology/physical_package_id", &package))
            continue;
        if (relationship == RelationProcessorPackage)
        {
            seen.insert(package);
            continue;
        }
        // Core ids may repeat from one package to the next, so the key holds both: core 0 of
        // packages 0 and 1 gives "0:0" and "1:0", while two threads of one core give a single key.
        if (relationship == RelationProcessorCore)
        {
            if (readLine(folder + "/topology/core_id", &core))
                seen.insert(package + ":" + core);
            continue;
        }
        // One cache record per level, type and group of processors that share it.
        for (int index = 0;; ++index)
        {
            const std::string cache = folder + "/cache/index" + std::to_string(index);
            std::string level;
            std::string type;
            std::string shared;
            // The first index without a readable level ends the walk for this processor.
            if (!readLine(cache + "/level", &level))
                break;
            readLine(cache + "/type", &type);
            readLine(cache + "/shared_cpu_list", &shared);
            // Processors 0 and 1 sharing a level 1 data cache both give "1/Data/0-1", counted
            // once; their instruction cache differs in the type and counts separately.
            seen.insert(level + "/" + type + "/" + shared);
        }
    }
    return static_cast<uint32_t>(seen.size());
}

} // namespace base
