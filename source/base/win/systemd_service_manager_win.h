#ifndef BASE_WIN_SYSTEMD_SERVICE_MANAGER_WIN_H
#define BASE_WIN_SYSTEMD_SERVICE_MANAGER_WIN_H

#include <string>
#include <vector>

#include "base/win/service_protocol_win.h"

namespace base::win {

// The service manager's calls where systemd runs: unit files written by systemdUnitText in
// |unit_folder| and systemctl, run by its absolute path with an argument vector. The calls answer
// as ServiceManagerWin's do (false with errno and the last error set). Only STOP and INTERROGATE
// can be delivered; systemd has no channel for the other controls.
class SystemdServiceManager
{
public:
    SystemdServiceManager(std::string unit_folder, std::string systemctl);

    // Where systemd runs: /run/systemd/system exists and ORVINTA_ROOT is empty (a relocated root
    // is a test or staging tree, which the supervisor serves).
    static bool systemdRuns();
    static SystemdServiceManager forSystem();

    bool createService(const ServiceConfig& config) const;
    bool deleteService(const std::string& name) const;
    bool startService(const std::string& name) const;
    bool controlService(const std::string& name, uint32_t control, ServiceStatus* status) const;
    bool queryServiceStatus(const std::string& name, ServiceStatus* status) const;
    bool queryServiceConfig(const std::string& name, ServiceConfig* config) const;
    bool changeConfig(const ServiceConfig& config) const;
    bool enumerateServices(std::vector<ServiceEntry>* services) const;

private:
    std::string unitPath(const std::string& name) const;
    bool systemctl(const std::vector<std::string>& arguments, std::string* output) const;
    bool writeUnit(const ServiceConfig& config, bool exclusive) const;

    std::string unit_folder_;
    std::string systemctl_;
};

} // namespace base::win

#endif // BASE_WIN_SYSTEMD_SERVICE_MANAGER_WIN_H
