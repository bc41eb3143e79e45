/*
 * Carries each service operation to the backend that is present: systemd where it runs, otherwise
 * the supervisor over a Unix socket. On the socket path a method builds a list of text fields,
 * call() sends it as one line on a new connection and strips the error code from the answer, and
 * the method parses what is left. Failures travel back as false plus the thread's last error,
 * which serviceErrorText() can turn into words.
 */
#include "base/win/service_manager_win.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "base/logging.h"
#include "base/system_error.h"
#include "base/win/scoped_handle.h"
#include "base/win/systemd_service_manager_win.h"

namespace base::win {

namespace {

// A start waits for the service's dispatcher and a stop for its handler, each up to 30 s in the
// supervisor; the answer comes within this.
constexpr int kReplyTimeoutSeconds = 75;
// No answer is longer than a full service list.
constexpr size_t kMaxReplySize = 16 * 1024 * 1024;

// Returns false in every case, so a caller can set the error and leave in one statement.
bool fail(uint32_t error)
{
    setSystemError(error);
    return false;
}

// Sends one request and reads the answer's fields after its error code; false with the error
// set when the supervisor cannot be reached or answers an error.
bool call(const std::vector<std::string>& request, std::vector<std::string>* reply)
{
    const std::string path = service_protocol::supervisorSocketPath();
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // The path and its terminating NUL must both fit: with Linux's 108-byte sun_path, 107
    // characters pass and 108 are refused.
    if (path.size() >= sizeof(address.sun_path))
        return fail(ENAMETOOLONG);
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);

    ScopedHandle socket(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!socket.isValid())
        return fail(static_cast<uint32_t>(errno));
    // Set before the connect, which waits under the send time limit while the supervisor's
    // queue of connections is full.
    timeval timeout{kReplyTimeoutSeconds, 0};
    ::setsockopt(socket, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof(timeout));
    ::setsockopt(socket, SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof(timeout));
    // Any connect failure is reported as an unreachable service layer, whatever errno holds.
    if (::connect(socket, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) != 0)
        return fail(kErrorServiceManagerUnavailable);

    const std::string line = service_protocol::encodeLine(request);
    size_t sent = 0;
    // send() may take only part of the line, so the loop goes on from the first unsent byte.
    // MSG_NOSIGNAL turns a closed peer into an error return; without it SIGPIPE would by default
    // end the process.
    while (sent < line.size())
    {
        ssize_t result = ::send(socket, line.data() + sent, line.size() - sent, MSG_NOSIGNAL);
        if (result < 0)
        {
            if (errno == EINTR)
                continue;
            return fail(kErrorServiceManagerUnavailable);
        }
        sent += static_cast<size_t>(result);
    }

    std::string answer;
    // A stream can split the answer anywhere, so pieces are joined until one ends in a newline.
    // That byte can serve as the end mark because the protocol escapes newlines inside fields.
    for (;;)
    {
        char buffer[4096];
        ssize_t got = ::recv(socket, buffer, sizeof(buffer), 0);
        if (got < 0 && errno == EINTR)
            continue;
        // An expired SO_RCVTIMEO shows up as EAGAIN. The limit counts for each recv(), not for the
        // whole answer.
        if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
            return fail(kErrorServiceRequestTimeout);
        // Zero means that the peer closed the connection before it finished its line.
        if (got <= 0)
            return fail(kErrorServiceManagerUnavailable);
        answer.append(buffer, static_cast<size_t>(got));
        if (answer.back() == '\n')
            break;
        if (answer.size() > kMaxReplySize)
            return fail(EMSGSIZE);
    }
    // decodeLine() refuses a raw newline, so the end mark has to go first.
    answer.pop_back();

    auto fields = service_protocol::decodeLine(answer);
    uint32_t error = 0;
    // The first field is the error code: "0", tab, "abc" leaves just "abc" in |reply|, and "2"
    // alone fails with error 2. An empty line decodes to one empty field, which parseUint32()
    // refuses.
    if (!fields || fields->empty() || !service_protocol::parseUint32(fields->front(), &error))
        return fail(EPROTO);
    if (error != 0)
        return fail(error);
    reply->assign(fields->begin() + 1, fields->end());
    return true;
}

// Parses into a local record first, so |status| is written only on full success, and may be null
// when the caller wants just the outcome.
bool callForStatus(const std::vector<std::string>& request, ServiceStatus* status)
{
    std::vector<std::string> reply;
    if (!call(request, &reply))
        return false;
    size_t index = 0;
    ServiceStatus result;
    if (!service_protocol::readStatus(reply, &index, &result))
        return fail(EPROTO);
    if (status)
        *status = result;
    return true;
}

} // namespace

// static
bool ServiceManagerWin::ping()
{
    // Where systemd runs no supervisor is contacted; the check itself is the answer.
    if (SystemdServiceManager::systemdRuns())
        return true;
    std::vector<std::string> reply;
    return call({"ping"}, &reply);
}

// static
bool ServiceManagerWin::createService(const ServiceConfig& config)
{
    if (SystemdServiceManager::systemdRuns())
        return SystemdServiceManager::forSystem().createService(config);
    std::vector<std::string> request = {"create"};
    service_protocol::appendConfig(config, &request);
    std::vector<std::string> reply;
    return call(request, &reply);
}

// static
bool ServiceManagerWin::deleteService(const std::string& name)
{
    if (SystemdServiceManager::systemdRuns())
        return SystemdServiceManager::forSystem().deleteService(name);
    std::vector<std::string> reply;
    return call({"delete", name}, &reply);
}

// static
bool ServiceManagerWin::startService(const std::string& name,
                                     const std::vector<std::string>& arguments)
{
    if (SystemdServiceManager::systemdRuns())
    {
        // A unit's command line is fixed.
        if (!arguments.empty())
            return fail(kServiceErrorInvalidParameter);
        return SystemdServiceManager::forSystem().startService(name);
    }
    std::vector<std::string> request = {"start", name};
    // The arguments are simply the remaining fields, without a count: starting "a" with "x" and
    // "y" sends start, a, x, y.
    request.insert(request.end(), arguments.begin(), arguments.end());
    std::vector<std::string> reply;
    return call(request, &reply);
}

// static
bool ServiceManagerWin::controlService(const std::string& name, uint32_t control,
                                       uint32_t event_type, uint32_t event_data,
                                       ServiceStatus* status)
{
    if (SystemdServiceManager::systemdRuns())
    {
        // The local result lets callers pass a null |status| and leaves theirs untouched on
        // failure.
        ServiceStatus result;
        if (!SystemdServiceManager::forSystem().controlService(name, control, &result))
            return false;
        if (status)
            *status = result;
        return true;
    }
    // Numbers travel as decimal text: a STOP with zero event values is sent as control, the name,
    // 1, 0, 0.
    return callForStatus({"control", name, std::to_string(control), std::to_string(event_type),
                          std::to_string(event_data)},
                         status);
}

// static
bool ServiceManagerWin::queryServiceStatus(const std::string& name, ServiceStatus* status)
{
    if (SystemdServiceManager::systemdRuns())
        return SystemdServiceManager::forSystem().queryServiceStatus(name, status);
    return callForStatus({"status", name}, status);
}

// static
bool ServiceManagerWin::queryServiceConfig(const std::string& name, ServiceConfig* config)
{
    if (SystemdServiceManager::systemdRuns())
        return SystemdServiceManager::forSystem().queryServiceConfig(name, config);
    std::vector<std::string> reply;
    if (!call({"config", name}, &reply))
        return false;
    size_t index = 0;
    // readConfig() fills |config| as it goes, so the record may be partly written when this fails.
    if (!service_protocol::readConfig(reply, &index, config))
        return fail(EPROTO);
    return true;
}

// static
bool ServiceManagerWin::changeDescription(const std::string& name, const std::string& description)
{
    if (SystemdServiceManager::systemdRuns())
    {
        // changeConfig() is given a whole configuration, so the current one is read first and its
        // other settings are passed back unchanged.
        ServiceConfig config;
        if (!queryServiceConfig(name, &config))
            return false;
        config.description = description;
        return SystemdServiceManager::forSystem().changeConfig(config);
    }
    std::vector<std::string> reply;
    return call({"describe", name, description}, &reply);
}

// static
bool ServiceManagerWin::changeRestartDelay(const std::string& name, uint32_t restart_delay_ms)
{
    if (SystemdServiceManager::systemdRuns())
    {
        // The same read and write back as in changeDescription(), with only the delay replaced.
        ServiceConfig config;
        if (!queryServiceConfig(name, &config))
            return false;
        config.restart_delay_ms = restart_delay_ms;
        return SystemdServiceManager::forSystem().changeConfig(config);
    }
    std::vector<std::string> reply;
    return call({"failure", name, std::to_string(restart_delay_ms)}, &reply);
}

// static
bool ServiceManagerWin::enumerateServices(std::vector<ServiceEntry>* services)
{
    if (SystemdServiceManager::systemdRuns())
        return SystemdServiceManager::forSystem().enumerateServices(services);
    std::vector<std::string> reply;
    if (!call({"list"}, &reply))
        return false;
    // Cleared only once the call has succeeded, so an unreachable supervisor leaves the caller's
    // list as it was. A malformed answer leaves the entries read before the bad one.
    services->clear();
    size_t index = 0;
    while (index < reply.size())
    {
        // One service takes 11 fields, two names and nine status values, so 22 fields give two
        // entries. The loop condition keeps this subtraction from wrapping, and readStatus()
        // checks that the other nine are there.
        if (reply.size() - index < 2)
            return fail(EPROTO);
        ServiceEntry entry;
        entry.name = reply[index++];
        entry.display_name = reply[index++];
        if (!service_protocol::readStatus(reply, &index, &entry.status))
            return fail(EPROTO);
        services->push_back(std::move(entry));
    }
    return true;
}

std::string serviceErrorText(uint32_t error_code)
{
    // The cases are errno values, so two constants sharing a number would not compile here. A
    // general code such as ENOENT gets its service meaning, which makes this text fit only errors
    // that come from service calls.
    switch (error_code)
    {
        case kErrorServiceManagerUnavailable:
            return "the service layer is not running (no systemd and no orvinta-supervisor)";
        case kErrorServiceDoesNotExist:
            return "the service is not installed";
        case kErrorServiceExists:
            return "the service is already installed";
        case kErrorServiceAlreadyRunning:
            return "the service is already running";
        case kErrorServiceNotActive:
            return "the service is not running";
        case kErrorServiceCannotAcceptControl:
            return "the service cannot take the request in its present state";
        case kErrorServiceRequestTimeout:
            return "the service did not answer in time";
        case kErrorProcessAborted:
            return "the service's process ended during its start";
        case kErrorServiceMarkedForDelete:
            return "the service is marked for removal";
        case kServiceErrorAccessDenied:
            return "access denied (changing services needs root or the service layer's user)";
        // Zero means that no error was recorded, so it is kept away from the system text.
        case 0:
            return "unknown reason";
        default:
            return systemErrorText(error_code);
    }
}

} // namespace base::win
