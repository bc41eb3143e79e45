#ifndef BASE_WIN_SERVICE_CONTROLLER_H
#define BASE_WIN_SERVICE_CONTROLLER_H

#include <chrono>
#include <filesystem>
#include <string_view>
#include <vector>

#include "base/win/scoped_sc_handle.h"

namespace base::win {

// Installs, removes, starts, stops and queries one service of the service layer by name. Every
// failure is logged and answered as false or an invalid controller; nothing throws.
class ServiceController
{
public:
    ServiceController() = default;
    ServiceController(ServiceController&& other) noexcept = default;
    ServiceController& operator=(ServiceController&& other) noexcept;
    virtual ~ServiceController();

    // A controller over the existing service; invalid when it cannot be opened.
    static ServiceController open(std::wstring_view name);

    // Creates an own-process service that starts automatically and is restarted 60 s after its
    // process fails, running |file_path| with |arguments| (no shell). Invalid, with nothing left
    // installed, on failure; a name that exists already fails and leaves that service as it is.
    static ServiceController install(std::wstring_view name, std::wstring_view display_name,
                                     const std::filesystem::path& file_path,
                                     const std::vector<std::wstring>& arguments = {});

    // Deletes the service and waits up to about 1.5 s until it is gone.
    static bool remove(std::wstring_view name);

    static bool isInstalled(std::wstring_view name);
    // True in any state but STOPPED, the pending ones included.
    static bool isRunning(std::wstring_view name);

    bool isValid() const;
    bool setDescription(std::wstring_view description);

    // Starts the service and waits up to about 3.75 s for it to run; true only when it reached
    // RUNNING.
    bool start();
    // Stops the service and waits up to about 3.75 s; true when it reached STOPPED and its
    // process has ended, so that a start may follow at once.
    bool stop();

private:
    ServiceController(ScopedScHandle sc_manager, ScopedScHandle service);

    ScopedScHandle sc_manager_;
    ScopedScHandle service_;
};

} // namespace base::win

#endif // BASE_WIN_SERVICE_CONTROLLER_H
