#ifndef SUPERVISOR_SUPERVISOR_H
#define SUPERVISOR_SUPERVISOR_H

#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/local/stream_protocol.hpp>

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "base/process.h"
#include "base/win/login_session_monitor_win.h"
#include "base/win/service_protocol_win.h"
#include "base/win/session_status.h"

namespace supervisor {

// The service layer where systemd does not run (and in tests): keeps the service table under
// "$ORVINTA_ROOT/var/lib/orvinta/services", answers the service manager's calls on its control
// socket there, and runs each service's program as the service manager would: a channel of its
// own for the start, the status reports and the controls, SIGTERM for STOP, the failure action,
// SHUTDOWN to every service when the supervisor itself ends, and the session changes of the
// session layer to the services that accept them.
//
// Lives on one thread that runs a TYPE_ASIO message loop; everything happens there.
class Supervisor
{
public:
    explicit Supervisor(boost::asio::io_context& io_context);
    ~Supervisor();

    // Loads the table, takes the state folder's lock, opens the control socket and starts the
    // services that start automatically (their starts go on after it returns). False (logged)
    // when another supervisor holds the folder or the socket cannot be made.
    bool start();
    // Why start() failed, for a person at a terminal.
    const std::string& startError() const { return start_error_; }

    // Sends SHUTDOWN to every running service that accepts it, waits for their processes (killing
    // those still there after the grace time) and calls |done|.
    void shutdown(std::function<void()> done);

private:
    struct Service;
    class SessionFeed;
    class Guests;

    boost::asio::awaitable<void> acceptClients();
    // |privileged|: the peer is root or the supervisor's own user, whose requests are served
    // whatever others hold; any other peer is a guest, bounded in time, size and number.
    boost::asio::awaitable<void> serveClient(boost::asio::local::stream_protocol::socket socket,
                                             uid_t uid, bool privileged);
    boost::asio::awaitable<std::vector<std::string>> handleRequest(
        const std::vector<std::string>& request, bool privileged);

    boost::asio::awaitable<std::vector<std::string>> startService(
        std::shared_ptr<Service> service, std::vector<std::string> arguments);
    boost::asio::awaitable<std::vector<std::string>> controlService(
        std::shared_ptr<Service> service, uint32_t control, uint32_t event_type,
        uint32_t event_data);

    bool launch(const std::shared_ptr<Service>& service, std::vector<std::string> arguments);
    boost::asio::awaitable<void> readChannel(std::shared_ptr<Service> service);
    boost::asio::awaitable<void> watchProcess(std::shared_ptr<Service> service,
                                              std::unique_ptr<base::Process> process);
    void onProcessEnded(const std::shared_ptr<Service>& service, int wait_status);
    void sendToService(Service& service, const std::vector<std::string>& fields);
    void notify(Service& service);
    // Waits until |ready| holds or |timeout| has passed; answers the last value of |ready|.
    boost::asio::awaitable<bool> waitFor(std::shared_ptr<Service> service,
                                         std::function<bool()> ready,
                                         std::chrono::milliseconds timeout);

    void deliverSessionChange(base::win::SessionStatus status, uint32_t session_id);

    bool loadTable();
    bool saveEntry(const base::win::ServiceConfig& config);
    void removeEntry(const std::string& name);
    std::vector<std::string> statusReply(const Service& service) const;

    boost::asio::io_context& io_context_;
    std::string state_folder_;
    std::string start_error_;
    int lock_fd_ = -1;
    std::unique_ptr<boost::asio::local::stream_protocol::acceptor> acceptor_;
    // Shared with the coroutines that serve the guests, which may be destroyed after the
    // supervisor when the loop ends.
    std::shared_ptr<Guests> guests_;
    std::map<std::string, std::shared_ptr<Service>> services_;
    std::unique_ptr<SessionFeed> session_feed_;
    base::win::LoginSessionMonitor session_monitor_;
    bool shutting_down_ = false;

    Supervisor(const Supervisor&) = delete;
    Supervisor& operator=(const Supervisor&) = delete;
};

} // namespace supervisor

#endif // SUPERVISOR_SUPERVISOR_H
