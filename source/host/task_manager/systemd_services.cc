/*
 * Asks systemd's manager over the system bus for its loaded service units and queues start and
 * stop jobs for them. Listing takes one ListUnits call, which readUnits() turns into ListedUnit
 * records, and then one property call per unit for its UnitFileState; two lookup tables turn
 * systemd's words into the task manager's enum values. Starting and stopping share queueJob() and
 * differ only in the method name. Nothing is kept between calls: list(), start() and stop() each
 * open a bus connection and drop it on return.
 */
#include "host/task_manager/systemd_services.h"

#include <algorithm>
#include <cstdlib>
#include <memory>
#include <string_view>

#include "base/logging.h"
#include "base/strings/utf8_validation.h"
#include "base/win/system_bus.h"

namespace host {

namespace {

using proto::task_manager::Service;
using MessagePointer = std::unique_ptr<sd_bus_message, decltype(&sd_bus_message_unref)>;

constexpr char kSystemdName[] = "org.freedesktop.systemd1";
constexpr char kSystemdPath[] = "/org/freedesktop/systemd1";
constexpr char kManagerInterface[] = "org.freedesktop.systemd1.Manager";
constexpr char kUnitInterface[] = "org.freedesktop.systemd1.Unit";
constexpr std::string_view kServiceSuffix = ".service";
// A job that replaces conflicting queued jobs, as "systemctl start" and "systemctl stop" ask.
constexpr char kJobMode[] = "replace";

// Owns copies of the fields list() needs from one ListUnits record, because the strings sd-bus
// hands out belong to the reply message and end with it.
struct ListedUnit
{
    std::string name;
    std::string description;
    std::string active_state;
    // Object path of the unit on the bus, where unitFileState() reads the property; not a path in
    // the file system.
    std::string path;
};

// The reason for a failure is logged here, so callers only test the returned bus and give up.
base::win::SystemBus open()
{
    int error = 0;
    base::win::SystemBus bus = base::win::openSystemBus(&error);
    if (!bus)
        LOG(WARNING) << "Unable to open the system bus: " << base::systemErrorText(error);
    return bus;
}

// The loaded service units of ListUnits' answer; a(ssssssouso): name, description, load state,
// active state, sub state, followed unit, unit path, job id, job type, job path.
bool readUnits(sd_bus_message* reply, std::vector<ListedUnit>* units)
{
    int result = sd_bus_message_enter_container(reply, SD_BUS_TYPE_ARRAY, "(ssssssouso)");
    if (result < 0)
        return false;
    for (;;)
    {
        const char* name = nullptr;
        const char* description = nullptr;
        const char* load_state = nullptr;
        const char* active_state = nullptr;
        const char* sub_state = nullptr;
        const char* following = nullptr;
        const char* path = nullptr;
        uint32_t job_id = 0;
        const char* job_type = nullptr;
        const char* job_path = nullptr;
        // The variadic read cannot check types, so the pointers must follow the signature in order
        // and size: seven strings, a 32-bit number for "u", two more strings. A positive result
        // means a record was read, 0 the end of the array, a negative one an error.
        result = sd_bus_message_read(reply, "(ssssssouso)", &name, &description, &load_state,
                                     &active_state, &sub_state, &following, &path, &job_id,
                                     &job_type, &job_path);
        // Units read before the error stay in |units|, so after a false return its content is
        // incomplete and list() discards it.
        if (result < 0)
            return false;
        if (result == 0)
            break;
        const std::string_view unit(name);
        // A unit that is not loaded ("not-found", "masked" stubs kept for a dependency) has no
        // service to start; names that cannot travel as UTF-8 are left out.
        if (!unit.ends_with(kServiceSuffix) || std::string_view(load_state) != "loaded" ||
            !base::isValidUtf8(unit) || !base::isValidUtf8(description))
        {
            continue;
        }
        units->push_back({name, description, active_state, path});
    }
    return sd_bus_message_exit_container(reply) >= 0;
}

// An empty answer stands for a failed read as well as for a unit without a state, and
// startupTypeFromUnitFileState() turns it into STARTUP_TYPE_UNKNOWN. A unit that has gone since
// ListUnits thus costs its startup type, not the whole list.
std::string unitFileState(sd_bus* bus, const std::string& path)
{
    char* state = nullptr;
    sd_bus_error error = SD_BUS_ERROR_NULL;
    const int result = sd_bus_get_property_string(bus, kSystemdName, path.c_str(), kUnitInterface,
                                                  "UnitFileState", &error, &state);
    sd_bus_error_free(&error);
    if (result < 0)
        return std::string();
    std::string text = state ? state : "";
    // sd-bus allocates the property's string and leaves it to the caller to free.
    std::free(state);
    return text;
}

// True means that systemd accepted the job, not that the service has already started or stopped.
// |method| must be a Manager method that takes a unit name and a job mode, the two strings sent as
// "ss".
bool queueJob(const char* method, const std::string& unit)
{
    base::win::SystemBus bus = open();
    if (!bus)
        return false;
    sd_bus_error error = SD_BUS_ERROR_NULL;
    const int result = sd_bus_call_method(bus.get(), kSystemdName, kSystemdPath, kManagerInterface,
                                          method, &error, nullptr, "ss", unit.c_str(), kJobMode);
    if (result < 0)
    {
        LOG(WARNING) << "systemd refused " << method << " of " << unit << ": "
                     << base::win::busErrorText(error, result);
    }
    // Freed only now because the log line above still reads the error's text.
    sd_bus_error_free(&error);
    return result >= 0;
}

} // namespace

// static
bool SystemdServices::available()
{
    std::string why_not;
    return base::win::systemBusServiceRuns(kSystemdName, &why_not);
}

// static
bool SystemdServices::list(std::vector<Service>* services)
{
    // |services| is appended to only after the whole answer has been read, so a false return
    // leaves it as it was.
    base::win::SystemBus bus = open();
    if (!bus)
        return false;
    sd_bus_error error = SD_BUS_ERROR_NULL;
    sd_bus_message* reply = nullptr;
    const int result = sd_bus_call_method(bus.get(), kSystemdName, kSystemdPath, kManagerInterface,
                                          "ListUnits", &error, &reply, "");
    if (result < 0)
    {
        LOG(WARNING) << "systemd refused ListUnits: " << base::win::busErrorText(error, result);
        sd_bus_error_free(&error);
        return false;
    }
    // Releases the reply on every return below, and before |bus|, which is declared earlier.
    MessagePointer reply_owner(reply, &sd_bus_message_unref);
    std::vector<ListedUnit> units;
    if (!readUnits(reply, &units))
    {
        LOG(WARNING) << "Unreadable answer of systemd's ListUnits";
        return false;
    }
    // Byte order, so upper case sorts first: "Z.service" comes before "a.service".
    std::sort(units.begin(), units.end(),
              [](const ListedUnit& a, const ListedUnit& b) { return a.name < b.name; });

    for (const ListedUnit& unit : units)
    {
        Service service;
        service.set_name(unit.name);
        service.set_display_name(unit.description);
        service.set_description(unit.description);
        service.set_status(statusFromActiveState(unit.active_state));
        // One more blocking round trip per unit on the same connection: 150 units make 151 calls
        // in all.
        service.set_startup_type(startupTypeFromUnitFileState(unitFileState(bus.get(), unit.path)));
        services->push_back(std::move(service));
    }
    return true;
}

// static
bool SystemdServices::start(const std::string& unit)
{
    return queueJob("StartUnit", unit);
}

// static
bool SystemdServices::stop(const std::string& unit)
{
    return queueJob("StopUnit", unit);
}

// static
Service::Status SystemdServices::statusFromActiveState(const std::string& state)
{
    // "failed" counts as stopped, so TaskManager lets such a service be started again but refuses
    // to stop it.
    static constexpr struct
    {
        std::string_view state;
        Service::Status status;
    } kStatuses[] = {
        {"active", Service::STATUS_RUNNING},
        // A reload keeps the service running.
        {"reloading", Service::STATUS_RUNNING},
        {"activating", Service::STATUS_START_PENDING},
        {"deactivating", Service::STATUS_STOP_PENDING},
        {"inactive", Service::STATUS_STOPPED},
        {"failed", Service::STATUS_STOPPED},
    };
    for (const auto& entry : kStatuses)
    {
        if (entry.state == state)
            return entry.status;
    }
    // TaskManager treats an unknown status as running: it passes on a stop but not a start.
    return Service::STATUS_UNKNOWN;
}

// static
Service::StartupType SystemdServices::startupTypeFromUnitFileState(const std::string& state)
{
    // The keys are words of UnitFileState, a different property from the load state that
    // readUnits() filters on; a loaded unit can well be "disabled" here.
    static constexpr struct
    {
        std::string_view state;
        Service::StartupType type;
    } kTypes[] = {
        // Started at boot by the targets that want it.
        {"enabled", Service::STARTUP_TYPE_AUTO_START},
        {"enabled-runtime", Service::STARTUP_TYPE_AUTO_START},
        {"linked", Service::STARTUP_TYPE_AUTO_START},
        {"linked-runtime", Service::STARTUP_TYPE_AUTO_START},
        {"alias", Service::STARTUP_TYPE_AUTO_START},
        // Started when asked for, or pulled in by another unit.
        {"disabled", Service::STARTUP_TYPE_DEMAND_START},
        {"static", Service::STARTUP_TYPE_DEMAND_START},
        {"indirect", Service::STARTUP_TYPE_DEMAND_START},
        {"generated", Service::STARTUP_TYPE_DEMAND_START},
        {"transient", Service::STARTUP_TYPE_DEMAND_START},
        // Cannot be started at all.
        {"masked", Service::STARTUP_TYPE_DISABLED},
        {"masked-runtime", Service::STARTUP_TYPE_DISABLED},
    };
    for (const auto& entry : kTypes)
    {
        if (entry.state == state)
            return entry.type;
    }
    return Service::STARTUP_TYPE_UNKNOWN;
}

} // namespace host
