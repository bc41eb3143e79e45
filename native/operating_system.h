#ifndef NATIVE_OPERATING_SYSTEM_H
#define NATIVE_OPERATING_SYSTEM_H

namespace native {

// The platforms a distribution is built for; the order is part of the format.
enum class OperatingSystem
{
    LINUX,
    WINDOWS,
    MACOS
};

// The platform this build runs on.
constexpr OperatingSystem kCurrentOperatingSystem = OperatingSystem::LINUX;

} // namespace native

#endif // NATIVE_OPERATING_SYSTEM_H
