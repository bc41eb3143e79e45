#ifndef LAUNCHER_WINDOWS_APPLICATION_H
#define LAUNCHER_WINDOWS_APPLICATION_H

#include "launcher/application.h"

namespace launcher {

// The launcher of this platform's installation, whose runtime lies two folders above the
// executable's:
//
//   <root>/app/bin/velmora
//   <root>/runtime/lib/server/libjvm.so
class WindowsApplication final : public Application
{
public:
    WindowsApplication(std::vector<std::string> arguments, PlatformEnvironment environment);

    native::Path libPath() const override;
};

} // namespace launcher

#endif // LAUNCHER_WINDOWS_APPLICATION_H
