#ifndef BASE_SYS_INFO_WIN_H
#define BASE_SYS_INFO_WIN_H

#include <cstdint>
#include <string>
#include <string_view>

namespace base {

// The facts the host programs write into their start-up report. Stateless; any thread.
class SysInfo
{
public:
    // PRETTY_NAME of os-release ("Debian GNU/Linux 12 (bookworm)"); empty (logged) when it
    // cannot be read.
    static std::string operatingSystemName();
    // OSInfo::kernel32BaseVersion joined by ".".
    static std::string operatingSystemVersion();
    // "x86", "AMD64", "IA64" or "ARM"; empty for any other architecture (64-bit ARM too).
    static std::string operatingSystemArchitecture();
    // The NetBIOS name; empty (logged) on failure.
    static std::string computerName();

    // The processor's brand text, cleaned; empty without the extended brand leaves.
    static std::string processorName();
    // The company behind the processor's vendor id, or the id itself.
    static std::string processorVendor();

    // Processor relationships, as the system numbers them.
    enum Relationship : uint32_t
    {
        RelationProcessorCore = 0,
        RelationNumaNode = 1,
        RelationCache = 2,
        RelationProcessorPackage = 3
    };
    // How many cores, NUMA nodes, caches or packages the machine has (sysfs topology of the
    // online processors); 0 for another relationship or when it cannot be read.
    static uint32_t processorRelationCount(uint32_t relationship);

private:
    SysInfo() = delete;
};

namespace sys_info_internal {

// Removes the trade marks, "CPU" and the spelled-out core counts, cuts the clock rate that
// follows the at sign (with the character before it) and collapses whitespace.
std::string cleanProcessorBrand(std::string brand);

// The company for a 12-character vendor id (whitespace collapsed first).
std::string processorVendorName(std::string_view vendor_id);

} // namespace sys_info_internal

} // namespace base

#endif // BASE_SYS_INFO_WIN_H
