#ifndef BASE_WIN_SERVICE_DISPATCHER_WIN_H
#define BASE_WIN_SERVICE_DISPATCHER_WIN_H

#include <cstdint>
#include <string_view>

#include "base/win/service_protocol_win.h"

// The service side of the service layer: what a service process calls to receive its start and
// its controls and to report its status. The process is started by the supervisor (its channel
// descriptor and name in the environment) or by systemd (a unit made by the unit writer, status
// through sd_notify). In both, SIGTERM is the STOP control. The supervisor sends session changes
// as controls; under systemd the dispatcher watches the login sessions itself
// (LoginSessionMonitor) and sends the same SESSIONCHANGE controls to a running service that
// accepts them.

namespace base::win {

using ServiceMainFunction = void (*)(uint32_t argc, wchar_t** argv);
// Answers an error code (0 when the control was handled).
using HandlerFunctionEx = uint32_t (*)(uint32_t control, uint32_t event_type, void* event_data,
                                       void* context);

struct ServiceStatusHandleTag;
using ServiceStatusHandle = ServiceStatusHandleTag*;

// The event data of a SESSIONCHANGE control.
struct WtsSessionNotification
{
    uint32_t size;
    uint32_t session_id;
};

// Connects to the service layer, runs |service_main| on a thread of its own with the service's
// arguments, and calls the registered handler on the calling thread for each control, one at a
// time. Returns true once the service has reported STOPPED (or its service main ended without
// registering a handler). False, with the last error set, when it cannot connect:
// kErrorFailedServiceControllerConnect when the process was not started by the service layer.
// One dispatcher per process.
bool startServiceCtrlDispatcher(std::wstring_view name, ServiceMainFunction service_main);

// Null (last error set) when no dispatcher runs for |name|.
ServiceStatusHandle registerServiceCtrlHandlerEx(std::wstring_view name, HandlerFunctionEx handler,
                                                 void* context);

// Any thread. False (last error set) for a bad handle or a lost channel.
bool setServiceStatus(ServiceStatusHandle handle, const ServiceStatus& status);

} // namespace base::win

#endif // BASE_WIN_SERVICE_DISPATCHER_WIN_H
