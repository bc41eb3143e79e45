#ifndef BASE_WIN_SERVICE_PROTOCOL_WIN_H
#define BASE_WIN_SERVICE_PROTOCOL_WIN_H

#include <cerrno>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// The service layer: the service manager's records, its error codes, and the line protocol that
// its three parties speak (programs that manage services, the supervisor that runs them, and the
// dispatcher inside each service process). A message is one line of tab-separated fields, each
// field percent-escaped so that any text (tabs, line breaks, any byte) passes through.

namespace base::win {

// The service manager's errors. As every error of the platform layer they are errno values
// (docs/platform.md, "Last error"); the comment names the service manager's own code.
// Access denied and invalid parameter carry the service's name: the registry answers Windows'
// own values for them (registry_store.h).
inline constexpr uint32_t kServiceErrorAccessDenied = EACCES;              // 5
inline constexpr uint32_t kServiceErrorInvalidParameter = EINVAL;          // 87
inline constexpr uint32_t kErrorCallNotImplemented = ENOSYS;               // 120
inline constexpr uint32_t kErrorInvalidServiceControl = EOPNOTSUPP;        // 1052
inline constexpr uint32_t kErrorServiceRequestTimeout = ETIMEDOUT;         // 1053
inline constexpr uint32_t kErrorServiceAlreadyRunning = EALREADY;          // 1056
inline constexpr uint32_t kErrorServiceDoesNotExist = ENOENT;              // 1060
inline constexpr uint32_t kErrorServiceCannotAcceptControl = EBUSY;        // 1061
inline constexpr uint32_t kErrorServiceNotActive = ESRCH;                  // 1062
inline constexpr uint32_t kErrorFailedServiceControllerConnect = ENOTCONN; // 1063
inline constexpr uint32_t kErrorProcessAborted = ECONNABORTED;             // 1067
inline constexpr uint32_t kErrorServiceMarkedForDelete = EIDRM;            // 1072
inline constexpr uint32_t kErrorServiceExists = EEXIST;                    // 1073
// The service layer cannot be reached (no supervisor runs).
inline constexpr uint32_t kErrorServiceManagerUnavailable = ECONNREFUSED;

// Service states.
inline constexpr uint32_t kServiceStopped = 1;
inline constexpr uint32_t kServiceStartPending = 2;
inline constexpr uint32_t kServiceStopPending = 3;
inline constexpr uint32_t kServiceRunning = 4;

// Controls.
inline constexpr uint32_t kServiceControlStop = 1;
inline constexpr uint32_t kServiceControlInterrogate = 4;
inline constexpr uint32_t kServiceControlShutdown = 5;
inline constexpr uint32_t kServiceControlPowerEvent = 13;
inline constexpr uint32_t kServiceControlSessionChange = 14;

// Bits of ServiceStatus::controls_accepted.
inline constexpr uint32_t kServiceAcceptStop = 0x1;
inline constexpr uint32_t kServiceAcceptShutdown = 0x4;
inline constexpr uint32_t kServiceAcceptPowerEvent = 0x40;
inline constexpr uint32_t kServiceAcceptSessionChange = 0x80;

inline constexpr uint32_t kServiceWin32OwnProcess = 0x10;
inline constexpr uint32_t kServiceWin32 = 0x30;
inline constexpr uint32_t kServiceAutoStart = 2;
inline constexpr uint32_t kServiceDemandStart = 3;
inline constexpr uint32_t kServiceErrorNormal = 1;

// What a service reports and the manager answers about it.
struct ServiceStatus
{
    uint32_t service_type = 0;
    uint32_t current_state = 0;
    uint32_t controls_accepted = 0;
    uint32_t win32_exit_code = 0;
    uint32_t service_specific_exit_code = 0;
    uint32_t check_point = 0;
    uint32_t wait_hint = 0;
    // The service's process while it runs, else 0.
    uint32_t process_id = 0;
    uint32_t service_flags = 0;

    bool operator==(const ServiceStatus& other) const = default;
};

// One installed service.
struct ServiceConfig
{
    std::string name;
    std::string display_name;
    std::string description;
    // The program (an absolute path) and its arguments, run without a shell.
    std::vector<std::string> command;
    uint32_t service_type = kServiceWin32OwnProcess;
    uint32_t start_type = kServiceAutoStart;
    uint32_t error_control = kServiceErrorNormal;
    // The failure action: restart the service this long after its process ended without
    // reporting STOPPED; 0 for none.
    uint32_t restart_delay_ms = 0;

    bool operator==(const ServiceConfig& other) const = default;
};

struct ServiceEntry
{
    std::string name;
    std::string display_name;
    ServiceStatus status;
};

namespace service_protocol {

// Environment of a service process started by the supervisor: the descriptor of its channel to
// the supervisor and its service name.
inline constexpr char kChannelVariable[] = "ORVINTA_SERVICE_CHANNEL_FD";
inline constexpr char kNameVariable[] = "ORVINTA_SERVICE_NAME";

// One line (with its "\n") from |fields|.
std::string encodeLine(const std::vector<std::string>& fields);
// The fields of one line without its "\n"; nullopt for a malformed escape.
std::optional<std::vector<std::string>> decodeLine(std::string_view line);

void appendStatus(const ServiceStatus& status, std::vector<std::string>* fields);
// Reads the status fields beginning at |*index| and moves past them.
bool readStatus(const std::vector<std::string>& fields, size_t* index, ServiceStatus* status);

void appendConfig(const ServiceConfig& config, std::vector<std::string>* fields);
bool readConfig(const std::vector<std::string>& fields, size_t* index, ServiceConfig* config);

bool parseUint32(std::string_view text, uint32_t* value);

// The service layer's state folder, "$ORVINTA_ROOT/var/lib/orvinta/services", and the
// supervisor's control socket in it.
std::string stateFolder();
std::string supervisorSocketPath();

} // namespace service_protocol

} // namespace base::win

#endif // BASE_WIN_SERVICE_PROTOCOL_WIN_H
