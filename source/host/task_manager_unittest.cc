// The task manager's answers to a viewer's requests, against this computer's processes and the
// session table of a test environment.

#include "host/task_manager.h"

#include "base/test/log_capture.h"
#include "base/win/power_backend_win.h"
#include "host/test/agent_test_environment.h"

#include <gtest/gtest.h>

#include <unistd.h>

namespace host {
namespace {

using proto::task_manager::ClientToHost;
using proto::task_manager::HostToClient;

// Keeps a copy of each answer in arrival order, so a test can match answers to requests by index
// and take an empty list as proof that nothing was answered.
class RecordingDelegate final : public TaskManager::Delegate
{
public:
    void onTaskManagerMessage(const HostToClient& message) final { messages.push_back(message); }
    std::vector<HostToClient> messages;
};

ClientToHost processListRequest(uint32_t flags)
{
    ClientToHost message;
    message.mutable_process_list_request()->set_flags(flags);
    return message;
}

// Answers null when the id is not listed. The pointer reaches into |message|, so it holds only
// until that message changes or moves; the tests look up after the last request, because a growing
// vector may move its elements.
const proto::task_manager::Process* findProcess(const HostToClient& message, uint64_t id)
{
    for (const proto::task_manager::Process& process : message.process_list().process())
    {
        if (process.process_id() == id)
            return &process;
    }
    return nullptr;
}

TEST(TaskManagerTest, ProcessListsNameEachProcessOnceUntilAReset)
{
    RecordingDelegate delegate;
    TaskManager task_manager(&delegate, ::getuid());

    // Only the first request of a message is served.
    ClientToHost both = processListRequest(0);
    // Both requests sit in one message: the process list must be answered and the service list
    // must not, which the size and has_service_list() checks below confirm.
    both.mutable_service_list_request();
    task_manager.readMessage(both);
    task_manager.readMessage(processListRequest(0));
    task_manager.readMessage(
        processListRequest(proto::task_manager::ProcessListRequest::RESET_CACHE));
    ASSERT_EQ(delegate.messages.size(), 3u);
    EXPECT_FALSE(delegate.messages[0].has_service_list());

    // The test's own process is sure to be running for all three lists, so its record can be
    // compared between them.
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
    // The record is still listed, since findProcess() found it, but its texts are left out because
    // the first answer already carried them. After RESET_CACHE they come again.
    EXPECT_TRUE(second->process_name().empty() && second->user_name().empty() &&
                second->file_path().empty());
    EXPECT_EQ(reset->process_name(), first->process_name());
    EXPECT_EQ(reset->file_path(), first->file_path());

    for (const HostToClient& message : delegate.messages)
    {
        // The usage is a percentage, so both ends of the range are checked in all three answers.
        EXPECT_GE(message.process_list().memory_usage(), 0);
        EXPECT_LE(message.process_list().memory_usage(), 100);
    }
}

// Runs the refusals through one task manager, so a refused request must also leave it able to
// handle the next. The expected log texts all differ, so a line from an earlier case cannot
// satisfy a later one.
TEST(TaskManagerTest, RefusedRequestsAreLoggedAndAnswerNothing)
{
    base::test::LogCapture log;
    RecordingDelegate delegate;
    TaskManager task_manager(&delegate, ::getuid());

    struct Case
    {
        const char* name;
        ClientToHost message;
        const char* log_text;
    };
    std::vector<Case> cases;
    {
        ClientToHost message;
        // Cut to 32 bits, 0x100000001 would become 1, a valid process id. The range therefore has
        // to be checked on the full 64-bit value, before any narrowing.
        message.mutable_end_process_request()->set_process_id(0x100000001ull);
        cases.push_back({"id beyond 32 bits", message, "Invalid process id"});
    }
    {
        ClientToHost message;
        // The id itself is in range, and this task manager has not been asked for a process list
        // before.
        message.mutable_end_process_request()->set_process_id(1);
        cases.push_back({"unlisted process", message, "Process not found in table"});
    }
    {
        ClientToHost message;
        message.mutable_service_request()->set_command(
            proto::task_manager::ServiceRequest::COMMAND_START);
        cases.push_back({"no service name", message, "Service name not specified"});
    }
    {
        ClientToHost message;
        // The expected text ends before the semicolon, so the check rests on the part of the name
        // in front of it.
        message.mutable_service_request()->set_name("no-such-service; reboot");
        message.mutable_service_request()->set_command(
            proto::task_manager::ServiceRequest::COMMAND_STOP);
        cases.push_back({"unlisted service", message, "Unable to open service: no-such-service"});
    }
    {
        ClientToHost message;
        message.mutable_service_request()->set_name("any");
        message.mutable_service_request()->set_command(
            static_cast<proto::task_manager::ServiceRequest::Command>(7));
        cases.push_back(
            {"unknown service command", message, "Unknown command for service request: 7"});
    }
    {
        ClientToHost message;
        message.mutable_user_request()->set_session_id(0xFFFFFFFF);
        message.mutable_user_request()->set_command(
            proto::task_manager::UserRequest::COMMAND_LOGOFF);
        cases.push_back({"invalid session", message, "Invalid session id"});
    }
    cases.push_back({"empty", ClientToHost(), "Unhandled task manager request"});

    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        task_manager.readMessage(c.message);
        EXPECT_TRUE(log.contains(c.log_text));
    }
    EXPECT_TRUE(delegate.messages.empty());
}

// Uses the environment's session table: session 1 belongs to nobody and is active, and session 2
// belongs to a uid without an entry in the user database.
TEST(TaskManagerTest, UsersAreTheSessionsOfUsersAndCanBeLoggedOff)
{
    test::AgentTestEnvironment environment;
    ASSERT_TRUE(environment.isReady());
    RecordingDelegate delegate;
    TaskManager task_manager(&delegate, ::getuid());

    ClientToHost list;
    list.mutable_user_list_request();
    task_manager.readMessage(list);
    ASSERT_EQ(delegate.messages.size(), 1u);
    const proto::task_manager::UserList& users = delegate.messages[0].user_list();
    ASSERT_GE(users.user_size(), 1);
    bool found = false;
    for (const proto::task_manager::User& user : users.user())
    {
        // Session 0 must not be offered as a user's session.
        EXPECT_NE(user.session_id(), 0u);
        if (user.session_id() == test::AgentTestEnvironment::kSessionId)
        {
            found = true;
            EXPECT_EQ(user.user_name(), "nobody");
            EXPECT_EQ(user.connect_state(), proto::task_manager::User::CONNECT_STATE_ACTIVE);
        }
    }
    EXPECT_TRUE(found);

    ClientToHost logoff;
    logoff.mutable_user_request()->set_session_id(test::AgentTestEnvironment::kSessionId);
    logoff.mutable_user_request()->set_command(proto::task_manager::UserRequest::COMMAND_LOGOFF);
    task_manager.readMessage(logoff);
    // Copying the logoff request keeps the session id, so the two requests differ in their command
    // alone.
    ClientToHost disconnect = logoff;
    disconnect.mutable_user_request()->set_command(
        proto::task_manager::UserRequest::COMMAND_DISCONNECT);
    task_manager.readMessage(disconnect);

    // The orders are read back as recorded text with tabs between the fields, which shows the
    // command, the session and their order of arrival.
    const std::vector<std::string> orders = base::win::recordedPowerOrders();
    ASSERT_EQ(orders.size(), 2u);
    EXPECT_EQ(orders[0], "logoff\tsession=1\twait=0");
    EXPECT_EQ(orders[1], "disconnect\tsession=1\twait=0");
    // No list follows a user request.
    EXPECT_EQ(delegate.messages.size(), 1u);
}

} // namespace
} // namespace host
