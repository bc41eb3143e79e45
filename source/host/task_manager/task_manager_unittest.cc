// The task manager's answers to a viewer's requests, against this computer's processes and the
// session table of a test environment.

#include "host/task_manager/task_manager.h"

#include "base/test/log_capture.h"
#include "base/test/private_dbus.h"
#include "base/win/login_session_win.h"
#include "base/win/power_backend_win.h"
#include "base/win/service_controller.h"
#include "base/test/scoped_environment_variable.h"
#include "base/test/scratch_dir.h"
#include "supervisor/test/test_supervisor.h"

#include <gtest/gtest.h>

#include <pwd.h>
#include <unistd.h>

namespace host {
namespace {

using proto::task_manager::ClientToHost;
using proto::task_manager::HostToClient;

// Collects the task manager's answers in the order they are given. TaskManager calls its delegate
// synchronously from readMessage, so a test can check the messages as soon as that call returns,
// without waiting.
class RecordingDelegate final : public TaskManager::Delegate
{
public:
    void onTaskManagerMessage(const HostToClient& message) final { messages.push_back(message); }
    // Grows by one with each answer. Pointers and references into it, such as those from
    // findProcess, hold only until the next answer, which can move the elements.
    std::vector<HostToClient> messages;
};

// With flags 0 the request asks for a list without a reset; RESET_CACHE makes the task manager
// name the processes again.
ClientToHost processListRequest(uint32_t flags)
{
    ClientToHost message;
    message.mutable_process_list_request()->set_flags(flags);
    return message;
}

// Neither value is checked here, so a test can also build requests that must be refused, such as
// one for session 0 or for a session that does not exist.
ClientToHost userRequest(uint32_t session_id, proto::task_manager::UserRequest::Command command)
{
    ClientToHost message;
    message.mutable_user_request()->set_session_id(session_id);
    message.mutable_user_request()->set_command(command);
    return message;
}

ClientToHost serviceRequest(const std::string& name,
                            proto::task_manager::ServiceRequest::Command command)
{
    ClientToHost message;
    message.mutable_service_request()->set_name(name);
    message.mutable_service_request()->set_command(command);
    return message;
}

// Gives the tests a user who is not root. Without a passwd entry for nobody it falls back to
// 65534, the id Linux systems commonly give that user.
uid_t nobodyUid()
{
    const passwd* entry = ::getpwnam("nobody");
    return entry ? entry->pw_uid : 65534;
}

// The result points into |message|, which must stay alive and unchanged while it is used. It is
// nullptr when the list has no process with |id|.
const proto::task_manager::Process* findProcess(const HostToClient& message, uint64_t id)
{
    for (const proto::task_manager::Process& process : message.process_list().process())
    {
        if (process.process_id() == id)
            return &process;
    }
    return nullptr;
}

// Sends three requests to one task manager, because what was already sent is remembered between
// requests: the first list carries the names, the second leaves them out and the third, after the
// reset, carries them again.
TEST(TaskManagerTest, ProcessListsNameEachProcessOnceUntilAReset)
{
    RecordingDelegate delegate;
    TaskManager task_manager(&delegate, ::getuid());

    // Only the first request of a message is served.
    ClientToHost both = processListRequest(0);
    both.mutable_service_list_request();
    task_manager.readMessage(both);
    task_manager.readMessage(processListRequest(0));
    task_manager.readMessage(
        processListRequest(proto::task_manager::ProcessListRequest::RESET_CACHE));
    // Three messages give three answers, so the service list request added to the first message
    // got none. The count is asserted before the elements are indexed, and no further request
    // follows, which keeps the pointers taken below valid.
    ASSERT_EQ(delegate.messages.size(), 3u);
    EXPECT_FALSE(delegate.messages[0].has_service_list());

    // The test's own process is sure to be running during all three lists, and its name, user and
    // path can be read whatever user runs the test.
    const uint64_t own = static_cast<uint64_t>(::getpid());
    const proto::task_manager::Process* first = findProcess(delegate.messages[0], own);
    const proto::task_manager::Process* second = findProcess(delegate.messages[1], own);
    const proto::task_manager::Process* reset = findProcess(delegate.messages[2], own);
    ASSERT_TRUE(first && second && reset);
    EXPECT_FALSE(first->process_name().empty());
    EXPECT_FALSE(first->user_name().empty());
    EXPECT_FALSE(first->file_path().empty());
    EXPECT_GT(first->thread_count(), 0u);
    EXPECT_GT(first->memory_working_set(), 0);
    // Empty names in a later list mean that they were sent before, not that they are unknown, so a
    // receiver has to keep them by process id until it asks for a reset.
    EXPECT_TRUE(second->process_name().empty() && second->user_name().empty() &&
                second->file_path().empty());
    EXPECT_EQ(reset->process_name(), first->process_name());
    EXPECT_EQ(reset->file_path(), first->file_path());

    // The memory usage is a percentage, so both ends of the range, 0 and 100, are valid. It is
    // sent with every list, whether or not names are.
    for (const HostToClient& message : delegate.messages)
    {
        EXPECT_GE(message.process_list().memory_usage(), 0);
        EXPECT_LE(message.process_list().memory_usage(), 100);
    }
}

// Runs malformed and unknown requests one after another through a single task manager. A refusal
// shows in two ways, a log line and the lack of an answer, and both are checked.
TEST(TaskManagerTest, RefusedRequestsAreLoggedAndAnswerNothing)
{
    base::test::LogCapture log;
    RecordingDelegate delegate;
    // Root's viewer: what is refused here is refused for any user.
    TaskManager task_manager(&delegate, 0);

    struct Case
    {
        const char* name;
        ClientToHost message;
        const char* log_text;
    };
    std::vector<Case> cases;
    {
        ClientToHost message;
        // The id is 2^32 + 1. Cut to 32 bits it would become 1, the id of a real process, so the
        // range has to be checked before the id is narrowed.
        message.mutable_end_process_request()->set_process_id(0x100000001ull);
        cases.push_back({"id beyond 32 bits", message, "Invalid process id"});
    }
    {
        ClientToHost message;
        // Process 1 exists, but no process list was requested from this task manager, so the id is
        // not in its table and the request ends there.
        message.mutable_end_process_request()->set_process_id(1);
        cases.push_back({"unlisted process", message, "Process not found in table"});
    }
    {
        ClientToHost message;
        // The name is left at its empty default, which has a refusal of its own, apart from that
        // of a name no service has.
        message.mutable_service_request()->set_command(
            proto::task_manager::ServiceRequest::COMMAND_START);
        cases.push_back({"no service name", message, "Service name not specified"});
    }
    {
        ClientToHost message;
        // The expected text ends after "no-such-service", so the case does not depend on how the
        // rest of the name is logged.
        message.mutable_service_request()->set_name("no-such-service; reboot");
        message.mutable_service_request()->set_command(
            proto::task_manager::ServiceRequest::COMMAND_STOP);
        cases.push_back({"unlisted service", message, "Unable to open service: no-such-service"});
    }
    {
        ClientToHost message;
        // A name is needed here: without one the request would be refused for the missing name and
        // the command would not be tested.
        message.mutable_service_request()->set_name("any");
        message.mutable_service_request()->set_command(
            static_cast<proto::task_manager::ServiceRequest::Command>(7));
        cases.push_back(
            {"unknown service command", message, "Unknown command for service request: 7"});
    }
    {
        ClientToHost message;
        // This value, all 32 bits set, is refused as invalid in itself. An ordinary id without a
        // session, such as 99 in a later test, is logged as not found instead.
        message.mutable_user_request()->set_session_id(0xFFFFFFFF);
        message.mutable_user_request()->set_command(
            proto::task_manager::UserRequest::COMMAND_LOGOFF);
        cases.push_back({"invalid session", message, "Invalid session id"});
    }
    // A message with no request set matches none of the kinds readMessage handles, and that is
    // logged too rather than passed over in silence.
    cases.push_back({"empty", ClientToHost(), "Unhandled task manager request"});

    // No expected text is part of another one, so the line an earlier case leaves in the shared
    // log cannot make a later case pass.
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        task_manager.readMessage(c.message);
        EXPECT_TRUE(log.contains(c.log_text));
    }
    EXPECT_TRUE(delegate.messages.empty());
}

TEST(TaskManagerTest, UsersAreTheSessionsOfUsersAndCanBeLoggedOff)
{
    // A session table of the test's own, in which nobody has session kSessionId.
    constexpr uint32_t kSessionId = 1;
    base::test::ScratchDir scratch;
    // Must be set before the table is written and before the task manager looks sessions up, so
    // that both work under the scratch directory. Being declared after |scratch|, it is destroyed
    // first.
    base::test::ScopedEnvironmentVariable root("ORVINTA_ROOT", scratch.path());
    base::win::LoginSession session;
    session.id = kSessionId;
    // This is the user the task manager below acts for. With any other id here the log-off and the
    // disconnect would be refused as requests for another user's session.
    session.uid = nobodyUid();
    session.connect_state = base::win::WTSActive;
    ASSERT_TRUE(base::win::writeSessionTable({session}));
    RecordingDelegate delegate;
    // The viewer of nobody's session, which logs its own session off.
    TaskManager task_manager(&delegate, nobodyUid());

    ClientToHost list;
    list.mutable_user_list_request();
    task_manager.readMessage(list);
    ASSERT_EQ(delegate.messages.size(), 1u);
    const proto::task_manager::UserList& users = delegate.messages[0].user_list();
    // At least one, not exactly one: the loop looks for kSessionId and accepts further sessions
    // beside it.
    ASSERT_GE(users.user_size(), 1);
    bool found = false;
    for (const proto::task_manager::User& user : users.user())
    {
        // Session 0 is the services session. It belongs to no viewer's user and must not be
        // listed.
        EXPECT_NE(user.session_id(), 0u);
        if (user.session_id() == kSessionId)
        {
            found = true;
            EXPECT_EQ(user.user_name(), "nobody");
            EXPECT_EQ(user.connect_state(), proto::task_manager::User::CONNECT_STATE_ACTIVE);
        }
    }
    EXPECT_TRUE(found);

    ClientToHost logoff;
    logoff.mutable_user_request()->set_session_id(kSessionId);
    logoff.mutable_user_request()->set_command(proto::task_manager::UserRequest::COMMAND_LOGOFF);
    task_manager.readMessage(logoff);
    // The copy keeps the session id, so only the command differs between the two requests.
    ClientToHost disconnect = logoff;
    disconnect.mutable_user_request()->set_command(
        proto::task_manager::UserRequest::COMMAND_DISCONNECT);
    task_manager.readMessage(disconnect);

    // Both orders are expected in the order of the requests. The log-off leaves the session in the
    // test's table, so the disconnect that follows still finds it.
    const std::vector<std::string> orders = base::win::recordedPowerOrders();
    ASSERT_EQ(orders.size(), 2u);
    EXPECT_EQ(orders[0], "logoff\tsession=1\twait=0");
    EXPECT_EQ(orders[1], "disconnect\tsession=1\twait=0");
    // No list follows a user request.
    EXPECT_EQ(delegate.messages.size(), 1u);
}

// A viewer acts as the session's user. Nobody's viewer logs off or disconnects only nobody's
// sessions and controls no service; root's acts on every user's session and stops a service.
// Neither reaches the services session or a session that does not exist. A refusal leaves one
// log line and reaches neither the power backend nor the service layer.
TEST(TaskManagerTest, AViewerActsAsTheSessionsUser)
{
    using proto::task_manager::ServiceRequest;
    using proto::task_manager::UserRequest;
    // The ids cover each outcome: two sessions of the viewer's user, so that a log-off and a
    // disconnect can each succeed, one of another user, and one that is never written to the
    // table.
    constexpr uint32_t kOwnSession = 1;
    constexpr uint32_t kOwnSecondSession = 2;
    constexpr uint32_t kOtherUsersSession = 3;
    constexpr uint32_t kMissingSession = 99;
    // An id that is neither root's nor nobody's, so session 3 is foreign to the first viewer and
    // can be reached only by root's.
    constexpr uid_t kOtherUser = 4242424;
    // The same name twice: requests carry it as a narrow string, while ServiceController takes a
    // wide one. The two must stay equal, or the checks would look at a different service from the
    // one requested.
    constexpr char kService[] = "task-manager-probe";
    constexpr wchar_t kWideService[] = L"task-manager-probe";

    // The supervisor's root is the test's: its session table and power orders are there too.
    supervisor::test::TestSupervisor supervisor;
    ASSERT_TRUE(supervisor.start());
    const uid_t nobody = nobodyUid();
    std::vector<base::win::LoginSession> sessions;
    for (auto [id, uid] : {std::pair{kOwnSession, nobody}, std::pair{kOwnSecondSession, nobody},
                           std::pair{kOtherUsersSession, kOtherUser}})
    {
        base::win::LoginSession session;
        session.id = id;
        session.uid = uid;
        session.connect_state = base::win::WTSActive;
        sessions.push_back(session);
    }
    // Written only after the supervisor has started, since starting it sets the root under which
    // the table and the power orders are kept.
    ASSERT_TRUE(base::win::writeSessionTable(sessions));
    // The service has to be running before the requests are sent. Otherwise the later checks could
    // not tell a refused stop from one that was carried out.
    ASSERT_TRUE(base::win::ServiceController::install(
                    kWideService, L"Probe", supervisor::test::TestSupervisor::testServicePath(),
                    {std::wstring(L"--name=") + kWideService})
                    .start());

    base::test::LogCapture log;
    // Shared by both viewers, so its count runs on: it must still be empty when nobody's part
    // ends, and the one answer at the end is then root's.
    RecordingDelegate delegate;
    {
        // Nobody's task manager lives only in this block, with its own rights fixed at
        // construction. Root's viewer gets a second one, as the user cannot be changed afterwards.
        TaskManager task_manager(&delegate, nobody);
        struct Case
        {
            const char* name;
            ClientToHost message;
            const char* log_text;
        };
        const Case refused[] = {
            {"log-off of another user's session",
             userRequest(kOtherUsersSession, UserRequest::COMMAND_LOGOFF),
             "Unable to log off or disconnect a session of another user: 3"},
            {"disconnect of another user's session",
             userRequest(kOtherUsersSession, UserRequest::COMMAND_DISCONNECT),
             "Unable to log off or disconnect a session of another user: 3"},
            {"log-off of the services session", userRequest(0, UserRequest::COMMAND_LOGOFF),
             "Unable to log off or disconnect the services session"},
            {"disconnect of a missing session",
             userRequest(kMissingSession, UserRequest::COMMAND_DISCONNECT),
             "Session not found: 99"},
            {"service stop", serviceRequest(kService, ServiceRequest::COMMAND_STOP),
             "Unable to control services as a user other than root: task-manager-probe"},
            {"service start", serviceRequest(kService, ServiceRequest::COMMAND_START),
             "Unable to control services as a user other than root: task-manager-probe"},
        };
        for (const Case& c : refused)
        {
            SCOPED_TRACE(c.name);
            task_manager.readMessage(c.message);
            EXPECT_TRUE(log.contains(c.log_text));
        }
        // The log lines alone would not prove that nothing happened, so the recorded orders and
        // the service itself are checked as well.
        EXPECT_TRUE(base::win::recordedPowerOrders().empty());
        EXPECT_TRUE(base::win::ServiceController::isRunning(kWideService));

        // The user's own sessions, both of them.
        task_manager.readMessage(userRequest(kOwnSession, UserRequest::COMMAND_LOGOFF));
        task_manager.readMessage(userRequest(kOwnSecondSession, UserRequest::COMMAND_DISCONNECT));
        // The whole vector is compared, which also shows that none of the refused requests above
        // left an order behind.
        EXPECT_EQ(base::win::recordedPowerOrders(),
                  (std::vector<std::string>{"logoff\tsession=1\twait=0",
                                            "disconnect\tsession=2\twait=0"}));
        EXPECT_TRUE(delegate.messages.empty());
    }

    // For root the first request is allowed, although the session is another user's. The two after
    // it are refused even so, since session 0 and a missing session are closed to every viewer.
    TaskManager task_manager(&delegate, 0);
    task_manager.readMessage(userRequest(kOtherUsersSession, UserRequest::COMMAND_LOGOFF));
    task_manager.readMessage(userRequest(0, UserRequest::COMMAND_DISCONNECT));
    task_manager.readMessage(userRequest(kMissingSession, UserRequest::COMMAND_LOGOFF));
    const std::vector<std::string> orders = base::win::recordedPowerOrders();
    // The record is cumulative: two orders from nobody's viewer and one from root's make three, so
    // root's log-off is at index 2 and its two refused requests added nothing.
    ASSERT_EQ(orders.size(), 3u);
    EXPECT_EQ(orders[2], "logoff\tsession=3\twait=0");

    task_manager.readMessage(serviceRequest(kService, ServiceRequest::COMMAND_STOP));
    // Read straight after readMessage, without waiting, so the stop must have taken effect by the
    // time the call returns.
    EXPECT_FALSE(base::win::ServiceController::isRunning(kWideService));
    // Unlike a user request, a service request that succeeds is answered, with a fresh service
    // list. This is the only answer of the whole test.
    ASSERT_EQ(delegate.messages.size(), 1u);
    EXPECT_TRUE(delegate.messages[0].has_service_list());
}

// The machine's services come from systemd's manager on the system bus, played here by
// dbusmock's systemd on a private bus; the supervisor's own services stay in the list.
TEST(TaskManagerTest, MachineServicesComeFromSystemdsManager)
{
    using proto::task_manager::Service;
    using proto::task_manager::ServiceRequest;
    using MockCall = base::test::PrivateDbus::MockCall;
    using MockCalls = std::vector<MockCall>;
    constexpr char kManager[] = "org.freedesktop.systemd1.Manager";
    constexpr char kUnit[] = "org.freedesktop.systemd1.Unit";
    constexpr wchar_t kWideService[] = L"task-manager-supervised";

    supervisor::test::TestSupervisor supervisor;
    ASSERT_TRUE(supervisor.start());
    // Installed but not started, so the supervisor's service is expected in the list as stopped,
    // with the automatic startup type.
    ASSERT_TRUE(
        base::win::ServiceController::install(kWideService, L"Supervised",
                                              supervisor::test::TestSupervisor::testServicePath(),
                                              {std::wstring(L"--name=") + kWideService})
            .isValid());

    std::unique_ptr<base::test::PrivateDbus> bus = base::test::PrivateDbus::start();
    ASSERT_TRUE(bus);
    base::test::PrivateDbus::Mock* systemd =
        bus->startTemplate("systemd", "org.freedesktop.systemd1", "/org/freedesktop/systemd1");
    ASSERT_TRUE(systemd);
    // The first three units pair each file state with a startup type: enabled with automatic,
    // disabled with on demand, masked with disabled. The socket is active but is no service, so it
    // must be left out.
    const struct
    {
        const char* name;
        const char* file_state;
        const char* active_state;
    } units[] = {{"ssh.service", "enabled", "active"},
                 {"cron.service", "disabled", "inactive"},
                 {"debug-shell.service", "masked", "inactive"},
                 {"dbus.socket", "static", "active"}};
    for (const auto& unit : units)
    {
        // AddMockUnit creates the unit, and GetUnit then gives the object path, which is needed to
        // set the unit's properties. The states are set one by one because the listing below reads
        // them from there.
        ASSERT_TRUE(systemd->callMock("AddMockUnit", "s", {unit.name}).ok);
        const base::test::PrivateDbus::Reply path =
            bus->call("org.freedesktop.systemd1", "/org/freedesktop/systemd1", kManager, "GetUnit",
                      "s", {unit.name});
        ASSERT_TRUE(path.ok && path.values.size() == 1) << path.error_message;
        ASSERT_TRUE(
            systemd->setProperty(path.values[0], kUnit, "UnitFileState", "s", {unit.file_state}));
        ASSERT_TRUE(
            systemd->setProperty(path.values[0], kUnit, "ActiveState", "s", {unit.active_state}));
    }
    // The template has no ListUnits: it answers from its units, and a unit that is not loaded.
    ASSERT_TRUE(systemd->addMethod(
        "", kManager, "ListUnits", "", "a(ssssssouso)",
        "ret = [('gone.service', 'Gone', 'not-found', 'inactive', 'dead', '', "
        "'/org/freedesktop/systemd1/unit/gone_service', dbus.UInt32(0), '', "
        "dbus.ObjectPath('/'))]\n"
        "for name, path in self.units.items():\n"
        "    state = objects[path].Get('org.freedesktop.systemd1.Unit', 'ActiveState')\n"
        "    ret.append((name, 'Unit ' + name, 'loaded', state, '', '', path, dbus.UInt32(0), '', "
        "dbus.ObjectPath('/')))\n"));
    // The setup has called the mock too. Clearing the record here lets the later comparison name
    // only the calls the task manager makes.
    ASSERT_TRUE(systemd->clearCalls());

    base::test::LogCapture log;
    RecordingDelegate delegate;
    TaskManager task_manager(&delegate, 0);
    ClientToHost list;
    list.mutable_service_list_request();
    task_manager.readMessage(list);
    ASSERT_EQ(delegate.messages.size(), 1u);
    // "name|display name|status|startup type" per service.
    auto listed = [](const HostToClient& message) {
        std::vector<std::string> services;
        for (const Service& service : message.service_list().service())
        {
            services.push_back(service.name() + "|" + service.display_name() + "|" +
                               Service::Status_Name(service.status()) + "|" +
                               Service::StartupType_Name(service.startup_type()));
        }
        return services;
    };
    // The expected order is by name, not the order in which the units were added. The unit that is
    // not loaded and the socket are absent, and the supervisor's service stands in the same list.
    EXPECT_EQ(listed(delegate.messages[0]),
              (std::vector<std::string>{
                  "cron.service|Unit cron.service|STATUS_STOPPED|STARTUP_TYPE_DEMAND_START",
                  "debug-shell.service|Unit debug-shell.service|STATUS_STOPPED|"
                  "STARTUP_TYPE_DISABLED",
                  "ssh.service|Unit ssh.service|STATUS_RUNNING|STARTUP_TYPE_AUTO_START",
                  "task-manager-supervised|Supervised|STATUS_STOPPED|STARTUP_TYPE_AUTO_START"}));
    // A unit has one description in systemd's listing, and it serves as both display name and
    // description.
    EXPECT_EQ(delegate.messages[0].service_list().service(0).description(), "Unit cron.service");

    // A start and a stop reach systemd as jobs, each followed by the refreshed list.
    task_manager.readMessage(serviceRequest("cron.service", ServiceRequest::COMMAND_START));
    task_manager.readMessage(serviceRequest("ssh.service", ServiceRequest::COMMAND_STOP));
    // One ListUnits is from the list request. Each command then takes three calls: a ListUnits to
    // look the unit up, the job itself and a ListUnits for the refreshed list, which makes 1 + 3 +
    // 3 = 7.
    EXPECT_EQ(systemd->calls(), (MockCalls{{"ListUnits", {}},
                                           {"ListUnits", {}},
                                           {"StartUnit", {"cron.service", "replace"}},
                                           {"ListUnits", {}},
                                           {"ListUnits", {}},
                                           {"StopUnit", {"ssh.service", "replace"}},
                                           {"ListUnits", {}}}));
    ASSERT_EQ(delegate.messages.size(), 3u);
    ASSERT_EQ(delegate.messages[2].service_list().service_size(), 4);
    // Both changes are checked in the last list: cron.service, at index 0, still runs after the
    // second command, and ssh.service, at index 2, has stopped.
    EXPECT_EQ(delegate.messages[2].service_list().service(0).status(), Service::STATUS_RUNNING);
    EXPECT_EQ(delegate.messages[2].service_list().service(2).status(), Service::STATUS_STOPPED);

    // Nothing reaches systemd for a running unit's start, a unit it does not have loaded, or a
    // viewer who is not root; its refusal is logged and answers no list.
    ASSERT_TRUE(systemd->addMethod("", kManager, "StopUnit", "ss", "o",
                                   "raise dbus.exceptions.DBusException('Access denied', "
                                   "name='org.freedesktop.DBus.Error.AccessDenied')"));
    // Replacing StopUnit changes how the mock answers, not what it has recorded, so the earlier
    // seven calls are dropped here.
    ASSERT_TRUE(systemd->clearCalls());
    // This unit was started above and is running, so the request ends after the lookup and no
    // StartUnit is sent.
    task_manager.readMessage(serviceRequest("cron.service", ServiceRequest::COMMAND_START));
    task_manager.readMessage(serviceRequest("gone.service", ServiceRequest::COMMAND_STOP));
    TaskManager(&delegate, nobodyUid())
        .readMessage(serviceRequest("cron.service", ServiceRequest::COMMAND_STOP));
    // The only request here that gets as far as a job. The bus refuses it, and both the service's
    // name and the bus error's name must be logged.
    task_manager.readMessage(serviceRequest("cron.service", ServiceRequest::COMMAND_STOP));
    EXPECT_TRUE(log.contains("Unable to start service: cron.service"));
    EXPECT_TRUE(log.contains("Unable to open service: gone.service"));
    EXPECT_TRUE(log.contains("Unable to control services as a user other than root: cron.service"));
    EXPECT_TRUE(log.contains("Unable to stop service: cron.service"));
    EXPECT_TRUE(log.contains("org.freedesktop.DBus.Error.AccessDenied"));
    // Three lookups for the four requests: the start of the running unit, the stop of the unit
    // that is not loaded and root's stop. Nobody's request makes no call at all, and no ListUnits
    // follows the failed stop.
    EXPECT_EQ(systemd->calls(), (MockCalls{{"ListUnits", {}},
                                           {"ListUnits", {}},
                                           {"ListUnits", {}},
                                           {"StopUnit", {"cron.service", "replace"}}}));
    EXPECT_EQ(delegate.messages.size(), 3u);
}

} // namespace
} // namespace host
