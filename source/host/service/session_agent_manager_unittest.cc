#include "host/service/session_agent_manager.h"

#include "base/ipc/ipc_channel.h"
#include "base/ipc/test/child_process.h"
#include "base/ipc/test/ipc_test_util.h"
#include "base/ipc/win/named_pipe_win.h"
#include "base/message_loop/message_loop.h"
#include "base/strings/unicode.h"
#include "base/system_error.h"
#include "base/test/log_capture.h"
#include "base/test/test_loop.h"

#include <gtest/gtest.h>

#include <pwd.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <functional>
#include <list>

namespace host {
namespace {

using State = SessionAgentManager::State;

constexpr uint32_t kSessionId = 1;
constexpr std::chrono::seconds kManagerTimeout{10};
// The helper's exit code when it cannot connect.
constexpr int kHelperConnectFailed = 2;

uid_t nobodyUid()
{
    const passwd* entry = ::getpwnam("nobody");
    return entry ? entry->pw_uid : 65534;
}

// The agent processes are the pipe test helper, which connects to a pipe as any user.
class TestAgentManager final : public SessionAgentManager
{
public:
    explicit TestAgentManager(std::shared_ptr<base::TaskRunner> task_runner)
        : SessionAgentManager(std::move(task_runner))
    {}

    ~TestAgentManager() = default;

    // The user the agent runs as; none fails the attach.
    std::optional<uint32_t> user_id = nobodyUid();
    // Starts the agent for a pipe and answers its pid; 0 fails the attach.
    std::function<pid_t(const std::wstring& channel_id)> start_agent;
    std::vector<std::unique_ptr<base::IpcChannel>> attached;
    // The reasons of the attaches that failed, in order.
    std::vector<std::string> failures;
    // When set, the session checks are kept here for the test to answer; else every session may
    // have the agent at once.
    std::vector<std::function<void(const std::string& refusal)>>* pending_checks = nullptr;

protected:
    void checkSession(uint32_t session_id,
                      std::function<void(const std::string& refusal)> done) final
    {
        if (pending_checks)
            pending_checks->push_back(std::move(done));
        else
            SessionAgentManager::checkSession(session_id, std::move(done));
    }

    void onSessionAttached(std::unique_ptr<base::IpcChannel> channel) final
    {
        attached.push_back(std::move(channel));
    }

    std::optional<uint32_t> agentUserId(uint32_t /* session_id */) final { return user_id; }

    bool createProcess(uint32_t /* session_id */, const std::wstring& channel_id,
                       AgentProcess* process) final
    {
        const pid_t pid = start_agent ? start_agent(channel_id) : 0;
        if (pid <= 0)
        {
            base::setSystemError(ENOEXEC);
            return false;
        }
        process->process_id = static_cast<uint32_t>(pid);
        process->user_id = user_id.value_or(0);
        return true;
    }

    void onAttachFailed(const std::string& reason) final { failures.push_back(reason); }
};

class SessionAgentManagerTest : public ::testing::Test
{
protected:
    // A helper that connects to |channel_id| as |uid|.
    base::test::ChildProcess* connectAs(uid_t uid, const std::wstring& channel_id)
    {
        auto& child = children_.emplace_back(std::make_unique<base::test::ChildProcess>());
        EXPECT_TRUE(child->start({base::test::helperPath(), "--as-user", std::to_string(uid),
                                  "connect", base::utf8FromWide(channel_id)}));
        return child.get();
    }

    // Starts agents that connect as nobody.
    void agentsConnect()
    {
        manager_.start_agent = [this](const std::wstring& channel_id) {
            return connectAs(nobodyUid(), channel_id)->pid();
        };
    }

    // Starts agents that never connect.
    void agentsStayAway()
    {
        manager_.start_agent = [this](const std::wstring& /* channel_id */) {
            return connectAs(nobodyUid(), L"nobody.serves.this")->pid();
        };
    }

    std::string socketPath() const
    {
        return *base::win::pipeSocketPath(std::wstring(base::win::kPipeNamePrefix) +
                                          manager_.channelId());
    }

    bool socketExists() const
    {
        struct stat info;
        return ::lstat(socketPath().c_str(), &info) == 0;
    }

    bool waitForState(State state)
    {
        return base::test::runLoopUntil([&]() { return manager_.state() == state; },
                                        kManagerTimeout);
    }

    base::MessageLoop loop_{base::MessageLoop::TYPE_ASIO};
    base::test::ScopedIpcDirectory ipc_directory_;
    std::list<std::unique_ptr<base::test::ChildProcess>> children_;
    TestAgentManager manager_{loop_.taskRunner()};
};

TEST_F(SessionAgentManagerTest, StateNames)
{
    const std::pair<int32_t, const char*> names[] = {
        {0, "ATTACHED"}, {1, "DETACHING"}, {2, "DETACHED"}, {3, "STARTING"},
        {4, "STOPPING"}, {5, "STOPPED"},   {6, "Unknown"},  {-1, "Unknown"},
    };
    for (const auto& [value, name] : names)
        EXPECT_STREQ(SessionAgentManager::stateToString(static_cast<State>(value)), name);
}

TEST_F(SessionAgentManagerTest, OnlyTheStartedProcessAttachesAndThePipeCloses)
{
    base::test::LogCapture log;
    agentsConnect();
    manager_.attachSession(FROM_HERE, kSessionId);
    EXPECT_EQ(manager_.state(), State::STARTING);

    // While the agent starts, the pipe belongs to its user and nobody else may use it.
    struct stat info;
    ASSERT_EQ(::lstat(socketPath().c_str(), &info), 0);
    EXPECT_EQ(info.st_uid, nobodyUid());
    EXPECT_EQ(info.st_mode & 07777, 0600u);

    ASSERT_TRUE(waitForState(State::ATTACHED));
    ASSERT_EQ(manager_.attached.size(), 1u);
    EXPECT_EQ(manager_.attached[0]->peerProcessId(), manager_.agentProcessId());
    EXPECT_TRUE(log.contains("Session process successfully connected"));
    EXPECT_TRUE(
        log.contains("State changed from STARTING to ATTACHED (from: "
                     "host::SessionAgentManager::onNewConnection@"));

    // One connection per attach: the pipe is gone, and a second attach is refused.
    ASSERT_TRUE(base::test::runLoopUntil([this]() { return !socketExists(); }, kManagerTimeout));
    base::test::ChildProcess* late = connectAs(nobodyUid(), manager_.channelId());
    const std::optional<int> status = late->wait(kManagerTimeout);
    ASSERT_TRUE(status);
    EXPECT_EQ(WEXITSTATUS(*status), kHelperConnectFailed);

    manager_.attachSession(FROM_HERE, kSessionId);
    EXPECT_TRUE(log.contains("Already attached."));
    EXPECT_EQ(manager_.state(), State::ATTACHED);
}

TEST_F(SessionAgentManagerTest, OtherProcessesAreRefused)
{
    base::test::LogCapture log;
    agentsStayAway();
    manager_.setAttachTimeoutForTesting(std::chrono::seconds(30));
    manager_.attachSession(FROM_HERE, kSessionId);

    // The agent's user, but not the agent; root, but not the agent: both get through the
    // pipe's own checks and are refused here.
    for (uid_t uid : {nobodyUid(), uid_t{0}})
    {
        SCOPED_TRACE(uid);
        base::test::ChildProcess* impostor = connectAs(uid, manager_.channelId());
        ASSERT_EQ(impostor->readLine(kManagerTimeout), "connected");
        const std::string refusal =
            "Refused a connection from process " + std::to_string(impostor->pid());
        ASSERT_TRUE(
            base::test::runLoopUntil([&]() { return log.contains(refusal); }, kManagerTimeout));
    }

    // Any other user cannot even reach the pipe.
    base::test::ChildProcess* stranger = connectAs(1, manager_.channelId());
    const std::optional<int> status = stranger->wait(kManagerTimeout);
    ASSERT_TRUE(status);
    EXPECT_EQ(WEXITSTATUS(*status), kHelperConnectFailed);

    EXPECT_EQ(manager_.state(), State::STARTING);
    EXPECT_TRUE(manager_.attached.empty());
    EXPECT_TRUE(socketExists());
}

TEST_F(SessionAgentManagerTest, AnAgentThatDoesNotAttachInTimeIsGivenUp)
{
    base::test::LogCapture log;
    agentsStayAway();
    manager_.setAttachTimeoutForTesting(std::chrono::milliseconds(200));
    manager_.attachSession(FROM_HERE, kSessionId);
    ASSERT_TRUE(socketExists());

    ASSERT_TRUE(waitForState(State::STOPPED));
    EXPECT_TRUE(log.contains("Session attach timeout"));
    EXPECT_TRUE(log.contains("State changed from STARTING to STOPPING"));
    EXPECT_TRUE(log.contains("State changed from STOPPING to STOPPED"));
    EXPECT_FALSE(socketExists());
    EXPECT_EQ(manager_.failures,
              std::vector<std::string>{"it did not connect within 200 ms of its start"});

    // The manager stays usable: the next attach starts over.
    agentsConnect();
    manager_.setAttachTimeoutForTesting(SessionAgentManager::kSessionAttachTimeout);
    manager_.attachSession(FROM_HERE, kSessionId);
    ASSERT_TRUE(waitForState(State::ATTACHED));
}

TEST_F(SessionAgentManagerTest, StartFailuresStopTheAttach)
{
    struct Case
    {
        const char* name;
        std::function<void(TestAgentManager*)> spoil;
        // What the subclass hears, once.
        std::string reason;
    };
    const Case cases[] = {
        {"no user for the session", [](TestAgentManager* m) { m->user_id.reset(); },
         "login session 1 has no user to run it as"},
        {"the process cannot be started", [](TestAgentManager* m) { m->start_agent = nullptr; },
         std::string("it could not be started: ") + std::strerror(ENOEXEC)},
    };
    for (const Case& test_case : cases)
    {
        SCOPED_TRACE(test_case.name);
        base::test::LogCapture log;
        agentsConnect();
        manager_.user_id = nobodyUid();
        test_case.spoil(&manager_);

        manager_.failures.clear();
        manager_.attachSession(FROM_HERE, kSessionId);
        EXPECT_EQ(manager_.state(), State::STOPPED);
        EXPECT_EQ(manager_.failures, std::vector<std::string>{test_case.reason});
        EXPECT_TRUE(log.contains("Failed to create session process (session_id: 1 channel_id: " +
                                 base::utf8FromWide(manager_.channelId()) + ")"));
        EXPECT_FALSE(socketExists());
    }
}

TEST_F(SessionAgentManagerTest, ANewAttachAbandonsThePendingOne)
{
    agentsStayAway();
    manager_.attachSession(FROM_HERE, kSessionId);
    const std::wstring abandoned = manager_.channelId();
    const std::string abandoned_socket = socketPath();

    agentsConnect();
    manager_.attachSession(FROM_HERE, kSessionId);
    EXPECT_NE(manager_.channelId(), abandoned);
    struct stat info;
    EXPECT_NE(::lstat(abandoned_socket.c_str(), &info), 0);
    ASSERT_TRUE(waitForState(State::ATTACHED));
}

TEST_F(SessionAgentManagerTest, DetachStopsWaiting)
{
    base::test::LogCapture log;

    // Nothing to detach: no change, no line.
    manager_.detachSession(FROM_HERE);
    EXPECT_EQ(manager_.state(), State::DETACHED);
    EXPECT_FALSE(log.contains("State changed"));

    agentsStayAway();
    manager_.setAttachTimeoutForTesting(std::chrono::milliseconds(100));
    manager_.attachSession(FROM_HERE, kSessionId);
    manager_.detachSession(FROM_HERE);
    EXPECT_EQ(manager_.state(), State::DETACHING);
    ASSERT_TRUE(base::test::runLoopUntil([this]() { return !socketExists(); }, kManagerTimeout));

    // The stopped timer does not fire later.
    base::test::runLoopFor(std::chrono::milliseconds(200));
    EXPECT_EQ(manager_.state(), State::DETACHING);
    EXPECT_FALSE(log.contains("Session attach timeout"));
}

TEST_F(SessionAgentManagerTest, DestructionDetaches)
{
    base::test::LogCapture log;
    {
        TestAgentManager manager(loop_.taskRunner());
        manager.start_agent = [this](const std::wstring& /* channel_id */) {
            return connectAs(nobodyUid(), L"nobody.serves.this")->pid();
        };
        manager.attachSession(FROM_HERE, kSessionId);
    }
    base::test::runLoopFor(std::chrono::milliseconds(20));
    EXPECT_TRUE(log.contains("Dtor"));
    EXPECT_TRUE(
        log.contains("State changed from STARTING to DETACHING (from: "
                     "host::SessionAgentManager::~SessionAgentManager@"));
}

// The session check comes first and may answer later: a refusal fails the attach with it as the
// reason and starts nothing, and an answer that comes after a detach or after a newer attach
// starts nothing either; only the current attach's answer starts its agent.
TEST_F(SessionAgentManagerTest, TheSessionCheckDecidesAndOnlyTheCurrentAnswerCounts)
{
    std::vector<std::function<void(const std::string& refusal)>> checks;
    manager_.pending_checks = &checks;
    int started = 0;
    manager_.start_agent = [&](const std::wstring& channel_id) {
        ++started;
        return connectAs(nobodyUid(), channel_id)->pid();
    };

    manager_.attachSession(FROM_HERE, kSessionId);
    ASSERT_EQ(checks.size(), 1u);
    EXPECT_EQ(manager_.state(), State::STARTING);
    checks[0]("its desktop cannot be served");
    EXPECT_EQ(manager_.state(), State::STOPPED);
    EXPECT_EQ(manager_.failures, std::vector<std::string>{"its desktop cannot be served"});

    manager_.attachSession(FROM_HERE, kSessionId);
    manager_.detachSession(FROM_HERE);
    ASSERT_EQ(checks.size(), 2u);
    checks[1]("");

    manager_.attachSession(FROM_HERE, kSessionId);
    manager_.attachSession(FROM_HERE, kSessionId);
    ASSERT_EQ(checks.size(), 4u);
    checks[2]("");
    EXPECT_EQ(started, 0);
    checks[3]("");
    EXPECT_EQ(started, 1);
    ASSERT_TRUE(waitForState(State::ATTACHED));
    EXPECT_EQ(manager_.failures.size(), 1u);
}

} // namespace
} // namespace host
