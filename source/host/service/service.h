#ifndef HOST_SERVICE_H
#define HOST_SERVICE_H

#include "base/service_win.h"
#include "base/threading/thread_checker.h"

#include <memory>

namespace host {

class Server;

// The host as the system service: the service layer starts and stops it and hands it the login
// sessions' changes, which reach the user sessions through the server.
//
// Lives on the stack of the entry function, on the main thread, where exec() runs every event.
class Service final : public base::Service
{
public:
    Service();
    ~Service() final;

    // The name of a power-broadcast event ("PBT_APMSUSPEND", ...), "UNKNOWN" for others.
    static const char* powerEventToString(uint32_t event);

protected:
    // base::Service.
    void onStart() final;
    void onStop() final;
    void onSessionEvent(base::win::SessionStatus status, uint32_t session_id) final;
    void onPowerEvent(uint32_t event) final;

private:
    std::unique_ptr<Server> server_;

    [[no_unique_address]] base::ThreadChecker thread_checker_;
};

} // namespace host

#endif // HOST_SERVICE_H
