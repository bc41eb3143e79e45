/*
 * Serves a task manager client: readMessage() takes each request, passes it to the process,
 * service or session code, and answers through the delegate. List requests are answered with a
 * message, and a service command that succeeds with a fresh service list; ending a process and
 * acting on a session send nothing back, and refusals are only logged. The process monitor lives
 * as long as the TaskManager because its figures and change flags are relative to earlier calls.
 * The session user given at construction decides what a request may touch: services need root,
 * sessions need root or their owner.
 */
#include "host/task_manager/task_manager.h"

#include "base/logging.h"
#include "base/strings/unicode.h"
#include "base/strings/utf8_validation.h"
#include "base/win/power_backend_win.h"
#include "base/win/service_controller.h"
#include "base/win/login_session_win.h"
#include "base/win/service_enumerator.h"
#include "base/win/session_enumerator.h"
#include "base/win/session_info.h"
#include "host/task_manager/process_monitor.h"
#include "host/task_manager/systemd_services.h"
#include "host/task_manager/task_manager_util.h"

#include <set>
#include <string>
#include <vector>

namespace host {

namespace {

// Not a session: what a viewer sends for "no session".
constexpr uint32_t kInvalidSessionId = 0xFFFFFFFF;
// The services session, which is not a user's.
constexpr uint32_t kServicesSessionId = 0;
// Process ids the system hands out fit in 32 bits; a larger id names no process.
constexpr uint64_t kMaxProcessId = 0xFFFFFFFF;
// The user who may act on every session and control services.
constexpr uid_t kRootUid = 0;

// True when the service layer lists a service of exactly this name: only those are handed to
// the service controller.
bool isListedService(const std::string& name)
{
    // Walks a new enumeration on each call and compares names exactly, case included.
    for (base::win::ServiceEnumerator enumerator; !enumerator.isAtEnd(); enumerator.advance())
    {
        if (enumerator.name() == name)
            return true;
    }
    return false;
}

// The machine's service unit |name| as systemd lists it, when systemd's manager runs.
bool findSystemdService(const std::string& name, proto::task_manager::Service* service)
{
    std::vector<proto::task_manager::Service> services;
    // available() goes first because list() logs a warning when it fails, which would repeat on a
    // machine without systemd.
    if (!SystemdServices::available() || !SystemdServices::list(&services))
        return false;
    for (proto::task_manager::Service& listed : services)
    {
        if (listed.name() == name)
        {
            *service = std::move(listed);
            return true;
        }
    }
    return false;
}

// The machine's services where systemd's manager runs, and the service layer's own (the
// supervisor's, where it runs) that systemd does not list already as "<name>.service".
void listServices(proto::task_manager::ServiceList* list)
{
    // Stays empty when systemd does not run or its list fails; the service layer's own entries are
    // still sent then.
    std::vector<proto::task_manager::Service> machine;
    if (SystemdServices::available())
        SystemdServices::list(&machine);
    std::set<std::string> machine_names;
    for (proto::task_manager::Service& service : machine)
    {
        // The name has to be recorded before the move on the next line empties |service|.
        machine_names.insert(service.name());
        *list->add_service() = std::move(service);
    }

    for (base::win::ServiceEnumerator enumerator; !enumerator.isAtEnd(); enumerator.advance())
    {
        // The two sources name a service differently: "foo" here is skipped when systemd has
        // listed "foo.service".
        if (machine_names.contains(enumerator.name() + ".service"))
            continue;
        proto::task_manager::Service* service = list->add_service();
        service->set_name(enumerator.name());
        service->set_display_name(enumerator.displayName());
        service->set_description(base::utf8FromWide(enumerator.descriptionW()));

        // The configuration can be null; the service is then still listed, with an unknown startup
        // type.
        const base::win::ServiceConfig* config = enumerator.currentServiceConfig();
        service->set_startup_type(config ? startupTypeFromSystem(config->start_type)
                                         : proto::task_manager::Service::STARTUP_TYPE_UNKNOWN);
        service->set_status(serviceStatusFromSystem(enumerator.status().current_state));
    }
}

} // namespace

// |delegate| is called without a null check whenever a message is sent, so it must be valid for as
// long as requests are read. |session_user| is fixed here for all later permission checks.
TaskManager::TaskManager(Delegate* delegate, uid_t session_user)
    : process_monitor_(std::make_unique<ProcessMonitor>()),
      delegate_(delegate),
      session_user_(session_user)
{
    LOG(INFO) << "Ctor";
}

TaskManager::~TaskManager() = default;

// Must be called on the thread the checker is bound to. The branches are tried in order and only
// the first request found is served.
void TaskManager::readMessage(const proto::task_manager::ClientToHost& message)
{
    DCHECK_CALLED_ON_VALID_THREAD(thread_checker_);
    if (message.has_process_list_request())
    {
        sendProcessList(message.process_list_request().flags());
    }
    else if (message.has_end_process_request())
    {
        const uint64_t process_id = message.end_process_request().process_id();
        // Checked before the cast below, which would drop the upper bits: 4294967297 would become
        // process 1.
        if (process_id > kMaxProcessId)
        {
            LOG(WARNING) << "Invalid process id: " << process_id;
            return;
        }
        // The monitor ends only processes in its table, so a process list must have been requested
        // before. It also gets the session's user, to refuse processes of other users. The client
        // is not told the result and sees it in the next process list.
        process_monitor_->endProcess(static_cast<uint32_t>(process_id), session_user_);
    }
    else if (message.has_service_list_request())
    {
        sendServiceList();
    }
    else if (message.has_service_request())
    {
        readServiceRequest(message.service_request());
    }
    else if (message.has_user_list_request())
    {
        sendUserList();
    }
    else if (message.has_user_request())
    {
        readUserRequest(message.user_request());
    }
    else
    {
        LOG(WARNING) << "Unhandled task manager request";
    }
}

// The checks run from the request's form to the user's rights, and only then is a service looked
// up. The service layer has precedence: a name it lists goes to the service controller, any other
// to systemd.
void TaskManager::readServiceRequest(const proto::task_manager::ServiceRequest& request)
{
    const std::string& name = request.name();
    if (name.empty())
    {
        LOG(WARNING) << "Service name not specified";
        return;
    }

    const bool start = request.command() == proto::task_manager::ServiceRequest::COMMAND_START;
    // Without this check |start| would be false for an unknown command, which would then be
    // carried out as a stop.
    if (!start && request.command() != proto::task_manager::ServiceRequest::COMMAND_STOP)
    {
        LOG(WARNING) << "Unknown command for service request: " << request.command();
        return;
    }

    // Only control is limited to root; sendServiceList() answers any session user.
    if (session_user_ != kRootUid)
    {
        LOG(WARNING) << "Unable to control services as a user other than root: " << name;
        return;
    }

    if (!isListedService(name))
    {
        controlSystemdService(name, start);
        return;
    }

    base::win::ServiceController controller =
        base::win::ServiceController::open(base::wideFromUtf8(name));
    if (!controller.isValid())
    {
        LOG(WARNING) << "Unable to open service: " << name;
        return;
    }

    if (start ? controller.start() : controller.stop())
        sendServiceList();
    else
        LOG(WARNING) << (start ? "Unable to start service: " : "Unable to stop service: ") << name;
}

// Passes on only names that systemd's list contains, so a unit of another kind, such as
// "reboot.target", is not found and cannot be started here.
void TaskManager::controlSystemdService(const std::string& name, bool start)
{
    proto::task_manager::Service service;
    if (!findSystemdService(name, &service))
    {
        LOG(WARNING) << "Unable to open service: " << name;
        return;
    }
    // As the service manager answers a start of a running service or a stop of a stopped one;
    // systemd would queue a job that does nothing.
    const bool running = service.status() != proto::task_manager::Service::STATUS_STOPPED;
    // Whatever is not STOPPED counts as running, pending and unknown states included. Starting a
    // stopped service gives true == false, so the job is queued; starting a running one gives true
    // == true and ends in the warning. Stopping works the other way round.
    const bool done = start == running;
    // The job is only queued when the list is read again, so the list may still show the old or a
    // pending status.
    if (!done && (start ? SystemdServices::start(name) : SystemdServices::stop(name)))
        sendServiceList();
    else
        LOG(WARNING) << (start ? "Unable to start service: " : "Unable to stop service: ") << name;
}

// Cheap checks of the request come first; the session is looked up last because its owner is
// needed to decide whether this user may act on it.
void TaskManager::readUserRequest(const proto::task_manager::UserRequest& request)
{
    const uint32_t session_id = request.session_id();
    if (session_id == kInvalidSessionId)
    {
        LOG(WARNING) << "Invalid session id";
        return;
    }

    const auto command = request.command();
    if (command != proto::task_manager::UserRequest::COMMAND_DISCONNECT &&
        command != proto::task_manager::UserRequest::COMMAND_LOGOFF)
    {
        LOG(WARNING) << "Unknown command for user request: " << command;
        return;
    }
    // Refused for root as well, as this comes before the check of the user.
    if (session_id == kServicesSessionId)
    {
        LOG(WARNING) << "Unable to log off or disconnect the services session";
        return;
    }
    base::win::LoginSession session;
    if (!base::win::queryLoginSession(session_id, &session))
    {
        // The id is the caller's: its flood spends its own user's share of the repeat limit.
        LOG_FOR_PEER(WARNING, "uid " + std::to_string(session_user_))
            << "Session not found: " << session_id;
        return;
    }
    // Uid 1000 may act on its own sessions but not on one of uid 1001; root may act on both.
    if (session_user_ != kRootUid && session.uid != session_user_)
    {
        LOG(WARNING) << "Unable to log off or disconnect a session of another user: " << session_id;
        return;
    }

    // Only two commands pass the check above, so whatever is not a disconnect is a logoff.
    if (command == proto::task_manager::UserRequest::COMMAND_DISCONNECT)
    {
        if (!base::win::disconnectSession(session_id, false))
            PLOG(WARNING) << "WTSDisconnectSession failed";
    }
    else if (!base::win::logoffSession(session_id, false))
    {
        PLOG(WARNING) << "WTSLogoffSession failed";
    }
}

void TaskManager::sendProcessList(uint32_t flags)
{
    proto::task_manager::HostToClient message;
    proto::task_manager::ProcessList* list = message.mutable_process_list();

    // The processor load covers the time since the previous call, or since the monitor was
    // created. Call it once per list: a second call right after would measure almost no time.
    list->set_cpu_usage(process_monitor_->calcCpuUsage());
    list->set_memory_usage(process_monitor_->calcMemoryUsage());

    // A reset makes the monitor mark the texts of its processes as changed, so that they are sent
    // again to a client that has none cached.
    const bool reset = flags & proto::task_manager::ProcessListRequest::RESET_CACHE;
    for (const auto& [process_id, entry] : process_monitor_->processes(reset))
    {
        proto::task_manager::Process* process = list->add_process();
        process->set_process_id(process_id);
        process->set_session_id(entry.session_id);
        process->set_cpu_usage(entry.cpu_usage);
        process->set_memory_working_set(entry.working_set);
        process->set_memory_peak_working_set(entry.peak_working_set);
        process->set_memory_working_set_delta(entry.working_set_delta);
        process->set_memory_private_working_set(entry.private_working_set);
        // Figures are sent for every process each time, but the texts below only when marked as
        // changed. The client has to keep them by process id between lists.
        process->set_thread_count(entry.thread_count);
        // Texts that cannot travel as UTF-8 are left out rather than spoiling the message.
        if (entry.name_changed && base::isValidUtf8(entry.process_name))
            process->set_process_name(entry.process_name);
        if (entry.user_changed && base::isValidUtf8(entry.user_name))
            process->set_user_name(entry.user_name);
        if (entry.path_changed && base::isValidUtf8(entry.file_path))
            process->set_file_path(entry.file_path);
    }

    delegate_->onTaskManagerMessage(message);
}

// Used both for a list request and after a successful command, so the client sees the effect
// without asking.
void TaskManager::sendServiceList()
{
    proto::task_manager::HostToClient message;
    proto::task_manager::ServiceList* list = message.mutable_service_list();

    listServices(list);

    delegate_->onTaskManagerMessage(message);
}

void TaskManager::sendUserList()
{
    proto::task_manager::HostToClient message;
    proto::task_manager::UserList* list = message.mutable_user_list();

    for (base::win::SessionEnumerator enumerator; !enumerator.isAtEnd(); enumerator.advance())
    {
        const uint32_t session_id = enumerator.sessionId();
        if (session_id == kServicesSessionId)
            continue;

        // A session can end between the enumeration and this query; it is then left out instead of
        // being sent half filled.
        base::win::SessionInfo info(session_id);
        if (!info.isValid())
            continue;

        proto::task_manager::User* user = list->add_user();
        user->set_user_name(enumerator.userName());
        user->set_session_id(session_id);
        user->set_session_name(enumerator.sessionName());
        user->set_client_name(base::utf8FromWide(info.clientName16()));
        user->set_connect_state(connectStateFromSystem(info.connectState()));
    }

    // Sent even when no session qualified, so the client receives an empty list rather than no
    // answer.
    delegate_->onTaskManagerMessage(message);
}

} // namespace host
