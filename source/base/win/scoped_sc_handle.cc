/*
 * Opens handles as small heap objects that carry only a service name, once the service manager has
 * answered or knows the service.
 */
#include "base/win/scoped_sc_handle.h"

#include "base/system_error.h"
#include "base/win/service_manager_win.h"

namespace base::win {

SC_HANDLE openSCManager()
{
    if (!ServiceManagerWin::ping())
        return nullptr;
    return new ScHandleObject();
}

SC_HANDLE openService(SC_HANDLE manager, const std::string& name)
{
    if (!manager)
    {
        setSystemError(kServiceErrorInvalidParameter);
        return nullptr;
    }
    ServiceStatus status;
    if (!ServiceManagerWin::queryServiceStatus(name, &status))
        return nullptr;
    return new ScHandleObject{name};
}

void closeServiceHandle(SC_HANDLE handle)
{
    // Deleting null does nothing, so a null handle may be passed.
    delete handle;
}

} // namespace base::win
