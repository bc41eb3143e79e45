// File-transfer sessions serving a real tree in a scratch folder to a viewer played by the test;
// both ends register on the TLS test relay with the project's own peer manager.

#include "host/service/client_session_file_transfer.h"

#include "base/message_loop/message_loop.h"
#include "base/net/connection_id.h"
#include "base/net/test/test_relay.h"
#include "base/test/log_capture.h"
#include "base/test/scratch_dir.h"
#include "base/test/test_loop.h"
#include "base/uuid.h"
#include "base/win/scoped_handle.h"
#include "host/service/file_agent_host.h"
#include "host/service/session_process_util.h"
#include "host/service/test/agent_test_environment.h"
#include "host/shared/test/relay_end.h"
#include "host/service/test/service_test_util.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <iterator>
#include <map>

namespace host {
namespace {

using base::test::TestRelay;

constexpr uint32_t kFirst = proto::FilePacket::FIRST_PACKET;
constexpr uint32_t kLast = proto::FilePacket::LAST_PACKET;
// A session of the session table with no entry at all.
constexpr uint32_t kNoSuchSession = 77;

class NullSessionDelegate : public ClientSession::Delegate
{
public:
    void onClientSessionConfigured() override {}
    void onClientSessionFinished() override {}
    void onClientSessionVideoRecording(const std::string&, bool) override {}
    void onClientSessionFileManager(const std::string&, const proto::ConnectionOffer&) override {}
};

using test::newConnectionId;

void writeFile(const std::string& path, const std::string& bytes)
{
    std::ofstream(path, std::ios::binary) << bytes;
}

std::string readFile(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// FNV-1a of the bytes: files are compared by digest, so a failure does not print mebibytes.
uint64_t digest(const std::string& bytes)
{
    uint64_t hash = 14695981039346656037ull;
    for (char byte : bytes)
    {
        hash ^= static_cast<uint8_t>(byte);
        hash *= 1099511628211ull;
    }
    return hash;
}

std::string patternBytes(size_t size)
{
    std::string bytes(size, '\0');
    uint32_t state = 12345;
    for (char& byte : bytes)
    {
        state = state * 1103515245u + 12345u;
        byte = static_cast<char>(state >> 16);
    }
    return bytes;
}

bool exists(const std::string& path)
{
    struct stat status;
    return ::lstat(path.c_str(), &status) == 0;
}

class ClientSessionFileTransferTest : public testing::Test
{
protected:
    void SetUp() override
    {
        relay_ = base::test::startTlsRelay();
        ASSERT_TRUE(relay_);
        ASSERT_FALSE(tree_.path().empty());
    }

    void TearDown() override
    {
        session_.reset();
        viewer_.reset();
        file_agent_.reset();
    }

    // The system service's tests run the real clipboard agent's program in its file mode.
    static void useFileAgent(test::AgentTestEnvironment* environment)
    {
        setAgentProgramForTesting(AgentKind::FILES, environment->stage(ORVINTA_SKEVI_PATH));
    }

    // A viewer and a started file-transfer session of |session_id| on one relay connection.
    void connect(uint32_t session_id)
    {
        const std::string connection_id = newConnectionId();
        proto::ConnectionOffer offer = relay_->offerFor(connection_id);
        offer.set_session_type(proto::SESSION_TYPE_FILE_TRANSFER);

        test::RelayEnd host_end(loop_.taskRunner());
        ASSERT_TRUE(host_end.connect(offer));
        viewer_ = std::make_unique<test::RelayEnd>(loop_.taskRunner());
        proto::ConnectionOffer viewer_offer = offer;
        viewer_offer.mutable_request()->set_peer_role(proto::Request::VIEWER);
        ASSERT_TRUE(viewer_->connect(viewer_offer));
        viewer_->listen();

        session_ = ClientSession::create(proto::SESSION_TYPE_FILE_TRANSFER,
                                         base::connectionIdToString(connection_id), "", "Viewer",
                                         host_end.takeChannel(), loop_.taskRunner());
        ASSERT_TRUE(session_);
        if (!isProcessMode())
        {
            if (!file_agent_)
                file_agent_ = std::make_unique<FileAgentHost>(loop_.taskRunner());
            static_cast<ClientSessionFileTransfer*>(session_.get())
                ->setFileAgent(file_agent_.get());
        }
        session_->setSessionId(session_id);
        session_->start(&owner_);
    }

    // Sends |requests| back to back and answers their replies.
    std::vector<proto::FileReply> askAll(const std::vector<proto::FileRequest>& requests)
    {
        viewer_->clearReceived();
        for (const proto::FileRequest& request : requests)
            viewer_->send(request);
        EXPECT_TRUE(viewer_->waitForMessages(requests.size()));
        return viewer_->received<proto::FileReply>();
    }

    proto::FileReply ask(const proto::FileRequest& request)
    {
        std::vector<proto::FileReply> replies = askAll({request});
        return replies.empty() ? proto::FileReply() : replies.front();
    }

    static proto::FileRequest listRequest(const std::string& path)
    {
        proto::FileRequest request;
        request.mutable_file_list_request()->set_path(path);
        return request;
    }
    static proto::FileRequest renameRequest(const std::string& from, const std::string& to)
    {
        proto::FileRequest request;
        request.mutable_rename_request()->set_old_name(from);
        request.mutable_rename_request()->set_new_name(to);
        return request;
    }
    static proto::FileRequest removeRequest(const std::string& path)
    {
        proto::FileRequest request;
        request.mutable_remove_request()->set_path(path);
        return request;
    }
    static proto::FileRequest uploadRequest(const std::string& path)
    {
        proto::FileRequest request;
        request.mutable_upload_request()->set_path(path);
        return request;
    }
    static proto::FileRequest packetMessage(uint32_t flags, std::string data, uint64_t size = 0)
    {
        proto::FileRequest request;
        request.mutable_packet()->set_flags(flags);
        request.mutable_packet()->set_data(std::move(data));
        if (flags & kFirst)
            request.mutable_packet()->set_file_size(size);
        return request;
    }

    // The file at |path| on the host, as the viewer downloads it.
    std::string download(const std::string& path)
    {
        proto::FileRequest request;
        request.mutable_download_request()->set_path(path);
        EXPECT_EQ(ask(request).error_code(), proto::FILE_ERROR_SUCCESS);

        std::string bytes;
        proto::FileRequest next;
        next.mutable_packet_request();
        for (;;)
        {
            const proto::FileReply reply = ask(next);
            EXPECT_EQ(reply.error_code(), proto::FILE_ERROR_SUCCESS);
            if (reply.error_code() != proto::FILE_ERROR_SUCCESS)
                return bytes;
            bytes += reply.packet().data();
            if (reply.packet().flags() & kLast)
                return bytes;
        }
    }

    // Uploads |bytes| to |path| in packets as a viewer cuts them; answers the last reply's code.
    proto::FileError upload(const std::string& path, const std::string& bytes)
    {
        EXPECT_EQ(ask(uploadRequest(path)).error_code(), proto::FILE_ERROR_SUCCESS);
        constexpr size_t kPacket = 524288;
        size_t offset = 0;
        do
        {
            const size_t size = std::min(kPacket, bytes.size() - offset);
            const uint32_t flags =
                (offset == 0 ? kFirst : 0) | (offset + size == bytes.size() ? kLast : 0);
            const proto::FileError error =
                ask(packetMessage(flags, bytes.substr(offset, size), bytes.size())).error_code();
            if (error != proto::FILE_ERROR_SUCCESS)
                return error;
            offset += size;
        } while (offset < bytes.size());
        return proto::FILE_ERROR_SUCCESS;
    }

    base::MessageLoop loop_{base::MessageLoop::TYPE_ASIO};
    std::unique_ptr<TestRelay> relay_;
    base::test::ScratchDir tree_;
    NullSessionDelegate owner_;
    // The system service's file agent host, as a user session keeps it.
    std::unique_ptr<FileAgentHost> file_agent_;
    std::unique_ptr<test::RelayEnd> viewer_;
    std::unique_ptr<ClientSession> session_;
};

TEST_F(ClientSessionFileTransferTest, ServesTheTreeOfTheHost)
{
    test::AgentTestEnvironment environment(/*process_mode=*/true);
    ASSERT_TRUE(environment.isReady());
    const std::string big = patternBytes(5 * 1024 * 1024 + 17);
    writeFile(tree_.file("big"), big);
    writeFile(tree_.file("empty"), "");
    writeFile(tree_.file("target"), "target");
    ASSERT_EQ(::mkdir(tree_.file("folder").c_str(), 0755), 0);
    ASSERT_EQ(::symlink(tree_.file("target").c_str(), tree_.file("link").c_str()), 0);
    const struct timespec times[2] = {{0, UTIME_OMIT}, {1700000000, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, tree_.file("big").c_str(), times, 0), 0);
    ASSERT_NO_FATAL_FAILURE(connect(test::AgentTestEnvironment::kSessionId));

    const proto::FileReply list = ask(listRequest(tree_.path()));
    ASSERT_EQ(list.error_code(), proto::FILE_ERROR_SUCCESS);
    std::map<std::string, proto::FileList::Item> items;
    for (const proto::FileList::Item& item : list.file_list().item())
        items[item.name()] = item;
    ASSERT_EQ(items.size(), 5u);
    EXPECT_EQ(items["big"].size(), big.size());
    EXPECT_EQ(items["big"].modification_time(), 1700000000);
    EXPECT_EQ(items["empty"].size(), 0u);
    EXPECT_TRUE(items["folder"].is_directory());

    proto::FileRequest create;
    create.mutable_create_directory_request()->set_path(tree_.file("new"));
    EXPECT_EQ(ask(create).error_code(), proto::FILE_ERROR_SUCCESS);
    EXPECT_EQ(ask(renameRequest(tree_.file("new"), tree_.file("folder"))).error_code(),
              proto::FILE_ERROR_PATH_ALREADY_EXISTS);
    EXPECT_EQ(ask(removeRequest(tree_.file("link"))).error_code(), proto::FILE_ERROR_SUCCESS);
    EXPECT_FALSE(exists(tree_.file("link")));
    EXPECT_EQ(readFile(tree_.file("target")), "target");

    EXPECT_EQ(digest(download(tree_.file("big"))), digest(big));
    EXPECT_EQ(download(tree_.file("empty")), "");
    EXPECT_EQ(upload(tree_.file("big-up"), big), proto::FILE_ERROR_SUCCESS);
    EXPECT_EQ(digest(readFile(tree_.file("big-up"))), digest(big));
    EXPECT_EQ(upload(tree_.file("empty-up"), ""), proto::FILE_ERROR_SUCCESS);
    EXPECT_TRUE(exists(tree_.file("empty-up")));

    // A last packet that leaves the file short is reported, and the file goes.
    ASSERT_EQ(ask(uploadRequest(tree_.file("short"))).error_code(), proto::FILE_ERROR_SUCCESS);
    ASSERT_EQ(ask(packetMessage(kFirst, "abc", 10)).error_code(), proto::FILE_ERROR_SUCCESS);
    EXPECT_EQ(ask(packetMessage(kLast, "def")).error_code(), proto::FILE_ERROR_FILE_WRITE_ERROR);
    EXPECT_FALSE(exists(tree_.file("short")));

    // So is a second first packet.
    ASSERT_EQ(ask(uploadRequest(tree_.file("twice"))).error_code(), proto::FILE_ERROR_SUCCESS);
    ASSERT_EQ(ask(packetMessage(kFirst, "abc", 6)).error_code(), proto::FILE_ERROR_SUCCESS);
    EXPECT_EQ(ask(packetMessage(kFirst | kLast, "abc", 6)).error_code(),
              proto::FILE_ERROR_FILE_WRITE_ERROR);
    EXPECT_FALSE(exists(tree_.file("twice")));

    // A session that ends during an upload leaves no partial file.
    ASSERT_EQ(ask(uploadRequest(tree_.file("partial"))).error_code(), proto::FILE_ERROR_SUCCESS);
    ASSERT_EQ(ask(packetMessage(kFirst, "abc", 6)).error_code(), proto::FILE_ERROR_SUCCESS);
    EXPECT_TRUE(exists(tree_.file("partial")));
    session_.reset();
    EXPECT_FALSE(exists(tree_.file("partial")));
}

// Requests sent back to back are answered in their order. A message that is not a request (its
// path is not UTF-8) is dropped unanswered before it makes a worker; a path with a NUL is
// refused by the worker.
TEST_F(ClientSessionFileTransferTest, RepliesComeInRequestOrderAndBadPathsAreRefused)
{
    test::AgentTestEnvironment environment(/*process_mode=*/true);
    ASSERT_TRUE(environment.isReady());
    base::test::LogCapture log;
    ASSERT_NO_FATAL_FAILURE(connect(test::AgentTestEnvironment::kSessionId));
    writeFile(tree_.file("file"), "file");

    proto::FileRequest not_utf8;
    not_utf8.mutable_create_directory_request()->set_path(tree_.file("bad\x80name"));
    viewer_->send(not_utf8);
    ASSERT_TRUE(
        base::test::runLoopUntil([&] { return log.contains("Invalid message from client"); }));
    EXPECT_FALSE(log.contains("Create worker"));
    EXPECT_EQ(viewer_->receivedCount(), 0u);

    std::vector<proto::FileRequest> requests;
    requests.reserve(14);
    for (int i = 0; i < 12; ++i)
        requests.push_back(listRequest(i % 3 ? tree_.path() : tree_.file("missing")));
    requests.push_back(proto::FileRequest());
    requests.push_back(removeRequest(tree_.file(std::string("file\0.txt", 9))));
    const std::vector<proto::FileReply> replies = askAll(requests);
    ASSERT_EQ(replies.size(), requests.size());
    for (size_t i = 0; i < 12; ++i)
    {
        EXPECT_EQ(replies[i].error_code(),
                  i % 3 ? proto::FILE_ERROR_SUCCESS : proto::FILE_ERROR_PATH_NOT_FOUND);
    }
    EXPECT_EQ(replies[12].error_code(), proto::FILE_ERROR_INVALID_REQUEST);
    EXPECT_EQ(replies[13].error_code(), proto::FILE_ERROR_INVALID_PATH_NAME);
    EXPECT_EQ(readFile(tree_.file("file")), "file");
    EXPECT_TRUE(log.contains("Create worker"));
}

// Without a user logged on to the session, the system service serves nothing: every request,
// the first included, is answered FILE_ERROR_NO_LOGGED_ON_USER.
TEST_F(ClientSessionFileTransferTest, WithoutAUserEveryRequestIsRefused)
{
    test::AgentTestEnvironment environment;
    ASSERT_TRUE(environment.isReady());
    base::test::LogCapture log;
    ASSERT_NO_FATAL_FAILURE(connect(kNoSuchSession));

    const std::vector<proto::FileReply> replies =
        askAll({listRequest(tree_.path()), uploadRequest(tree_.file("new")), proto::FileRequest()});
    ASSERT_EQ(replies.size(), 3u);
    for (const proto::FileReply& reply : replies)
    {
        EXPECT_EQ(reply.error_code(), proto::FILE_ERROR_NO_LOGGED_ON_USER);
        EXPECT_FALSE(reply.has_file_list());
    }
    EXPECT_FALSE(exists(tree_.file("new")));
    EXPECT_TRUE(log.contains("WTSQueryUserToken failed"));
    EXPECT_TRUE(log.contains("Cannot bring the file agent into login session"));
}

// A session whose user is root gets no file agent: files are never served with the rights of
// the system.
TEST_F(ClientSessionFileTransferTest, ASessionOfRootIsServedNothing)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "needs root to ask for a session user's token";
    test::AgentTestEnvironment environment;
    useFileAgent(&environment);
    ASSERT_TRUE(environment.isReady());
    constexpr uint32_t kRootSession = 3;
    base::win::LoginSession root_session;
    root_session.id = kRootSession;
    root_session.uid = 0;
    root_session.connect_state = base::win::WTSActive;
    ASSERT_TRUE(base::win::writeSessionTable({root_session}));
    base::test::LogCapture log;
    ASSERT_NO_FATAL_FAILURE(connect(kRootSession));

    const proto::FileReply reply = ask(listRequest("/root"));
    EXPECT_EQ(reply.error_code(), proto::FILE_ERROR_NO_LOGGED_ON_USER);
    EXPECT_FALSE(reply.has_file_list());
    EXPECT_EQ(file_agent_->runningAgentProcessId(), 0u);
    EXPECT_TRUE(log.contains("is root; files are not served as root"));
}

// The system service serves files through a process of the session's user: what an upload makes
// belongs to that user, what only root may read stays closed, and the user's own files travel.
TEST_F(ClientSessionFileTransferTest, FilesAreServedWithTheRightsOfTheSessionsUser)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "needs root to act as another user";
    test::AgentTestEnvironment environment;
    useFileAgent(&environment);
    ASSERT_TRUE(environment.isReady());
    const uid_t user = test::AgentTestEnvironment::nobodyUid();

    // The user's own folder, and a file and a folder of root's inside it.
    ASSERT_EQ(::chmod(tree_.path().c_str(), 0755), 0);
    ASSERT_EQ(::mkdir(tree_.file("home").c_str(), 0755), 0);
    ASSERT_EQ(::chown(tree_.file("home").c_str(), user, user), 0);
    writeFile(tree_.file("home/secret"), "secret");
    ASSERT_EQ(::chmod(tree_.file("home/secret").c_str(), 0600), 0);
    ASSERT_EQ(::mkdir(tree_.file("home/closed").c_str(), 0700), 0);
    ASSERT_NO_FATAL_FAILURE(connect(test::AgentTestEnvironment::kSessionId));

    EXPECT_EQ(upload(tree_.file("home/uploaded"), "by the viewer"), proto::FILE_ERROR_SUCCESS);
    struct stat status;
    ASSERT_EQ(::stat(tree_.file("home/uploaded").c_str(), &status), 0);
    EXPECT_EQ(status.st_uid, user);

    proto::FileRequest download;
    download.mutable_download_request()->set_path(tree_.file("home/secret"));
    EXPECT_EQ(ask(download).error_code(), proto::FILE_ERROR_FILE_OPEN_ERROR);
    EXPECT_EQ(ask(listRequest(tree_.file("home/closed"))).error_code(),
              proto::FILE_ERROR_ACCESS_DENIED);
    // Nothing is made where the user may not write.
    EXPECT_EQ(ask(uploadRequest(tree_.path() + "/outside")).error_code(),
              proto::FILE_ERROR_FILE_CREATE_ERROR);
    EXPECT_FALSE(exists(tree_.file("outside")));
    EXPECT_EQ(this->download(tree_.file("home/uploaded")), "by the viewer");

    // Not a thread of the service: a process of the user's own.
    const pid_t agent = static_cast<pid_t>(file_agent_->runningAgentProcessId());
    ASSERT_GT(agent, 0);
    EXPECT_NE(agent, ::getpid());
    ASSERT_EQ(::stat(("/proc/" + std::to_string(agent)).c_str(), &status), 0);
    EXPECT_EQ(status.st_uid, user);
}

// The worker thread acts as the session's user inside the service's own process, where the
// kernel opens the process's proc entry to any of its threads: the user gets neither the list of
// the service's descriptors nor what one of them holds, while the user's own files still travel.
TEST_F(ClientSessionFileTransferTest, TheServicesOwnProcessEntryIsClosedToTheUser)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "needs root to act as another user";
    test::AgentTestEnvironment environment;
    useFileAgent(&environment);
    ASSERT_TRUE(environment.isReady());
    const uid_t user = test::AgentTestEnvironment::nobodyUid();
    ASSERT_EQ(::chmod(tree_.path().c_str(), 0755), 0);
    ASSERT_EQ(::mkdir(tree_.file("home").c_str(), 0755), 0);
    writeFile(tree_.file("home/own"), "the user's own");
    ASSERT_EQ(::chown(tree_.file("home").c_str(), user, user), 0);
    ASSERT_EQ(::chown(tree_.file("home/own").c_str(), user, user), 0);

    // What the service keeps in memory only, as its token.
    base::win::ScopedHandle secret(::memfd_create("token", MFD_CLOEXEC));
    ASSERT_TRUE(secret.isValid());
    ASSERT_EQ(::write(secret, "token", 5), 5);
    const std::string fd = std::to_string(static_cast<int>(secret));
    const std::string entry = "/proc/" + std::to_string(::getpid());
    ASSERT_NO_FATAL_FAILURE(connect(test::AgentTestEnvironment::kSessionId));

    for (const std::string& path : {std::string("/proc/self/fd"), entry + "/fd"})
    {
        SCOPED_TRACE(path);
        const proto::FileReply list = ask(listRequest(path));
        EXPECT_EQ(list.error_code(), proto::FILE_ERROR_ACCESS_DENIED);
        EXPECT_FALSE(list.has_file_list());
    }
    const std::string entry_fds = entry + "/fd/";
    for (const std::string& path : {"/proc/self/fd/" + fd, entry_fds + fd, entry + "/environ"})
    {
        SCOPED_TRACE(path);
        proto::FileRequest download;
        download.mutable_download_request()->set_path(path);
        EXPECT_EQ(ask(download).error_code(), proto::FILE_ERROR_FILE_OPEN_ERROR);
    }
    // Nor can the user write into it.
    EXPECT_EQ(ask(uploadRequest("/proc/self/fd/" + fd)).error_code(),
              proto::FILE_ERROR_FILE_CREATE_ERROR);
    char bytes[6] = {};
    EXPECT_EQ(::pread(secret, bytes, 5, 0), 5);
    EXPECT_STREQ(bytes, "token");

    EXPECT_EQ(download(tree_.file("home/own")), "the user's own");
}

// One file agent serves the session's viewers one after another. A lost agent fails the request
// it had, with a log line, and the next request brings a new one; the agent's end (the session's
// or the service's) leaves no process and no partial upload behind.
TEST_F(ClientSessionFileTransferTest, TheFileAgentIsSharedReplacedWhenLostAndEndsWithTheSession)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "needs root to act as another user";
    test::AgentTestEnvironment environment;
    useFileAgent(&environment);
    ASSERT_TRUE(environment.isReady());
    base::test::LogCapture log;
    const uid_t user = test::AgentTestEnvironment::nobodyUid();
    ASSERT_EQ(::chmod(tree_.path().c_str(), 0755), 0);
    ASSERT_EQ(::mkdir(tree_.file("home").c_str(), 0755), 0);
    writeFile(tree_.file("home/own"), "own");
    ASSERT_EQ(::chown(tree_.file("home").c_str(), user, user), 0);
    auto ended = [](pid_t pid) {
        return base::test::runLoopUntil([pid] { return ::kill(pid, 0) != 0; });
    };

    ASSERT_NO_FATAL_FAILURE(connect(test::AgentTestEnvironment::kSessionId));
    EXPECT_EQ(ask(listRequest(tree_.file("home"))).error_code(), proto::FILE_ERROR_SUCCESS);
    const pid_t first = static_cast<pid_t>(file_agent_->runningAgentProcessId());
    ASSERT_GT(first, 0);
    // A second viewer of the session, while the first stays.
    std::unique_ptr<ClientSession> earlier_session = std::move(session_);
    std::unique_ptr<test::RelayEnd> earlier_viewer = std::move(viewer_);
    ASSERT_NO_FATAL_FAILURE(connect(test::AgentTestEnvironment::kSessionId));
    EXPECT_EQ(download(tree_.file("home/own")), "own");
    EXPECT_EQ(file_agent_->runningAgentProcessId(), static_cast<uint32_t>(first));

    // Lost with a request out: held still until the request has reached it, then killed.
    ASSERT_EQ(::kill(first, SIGSTOP), 0);
    proto::FileRequest request;
    request.mutable_download_request()->set_path(tree_.file("home/own"));
    viewer_->clearReceived();
    viewer_->send(request);
    ASSERT_TRUE(base::test::runLoopUntil([&] { return file_agent_->requestsUnderWay() == 1; }));
    ASSERT_EQ(::kill(first, SIGKILL), 0);
    ASSERT_TRUE(viewer_->waitForMessages(1));
    EXPECT_EQ(viewer_->received<proto::FileReply>().front().error_code(),
              proto::FILE_ERROR_FILE_OPEN_ERROR);
    EXPECT_TRUE(log.contains("The file agent's pipe closed unasked"));
    EXPECT_TRUE(ended(first));

    EXPECT_EQ(download(tree_.file("home/own")), "own");
    const pid_t second = static_cast<pid_t>(file_agent_->runningAgentProcessId());
    EXPECT_GT(second, 0);
    EXPECT_NE(second, first);

    // The session ends during an upload: the agent goes, and so does the partial file.
    ASSERT_EQ(ask(uploadRequest(tree_.file("home/partial"))).error_code(),
              proto::FILE_ERROR_SUCCESS);
    ASSERT_EQ(ask(packetMessage(kFirst, "abc", 6)).error_code(), proto::FILE_ERROR_SUCCESS);
    EXPECT_TRUE(exists(tree_.file("home/partial")));
    session_->stop();
    earlier_session->stop();
    file_agent_->detach();
    EXPECT_EQ(file_agent_->runningAgentProcessId(), 0u);
    EXPECT_TRUE(ended(second));
    EXPECT_FALSE(exists(tree_.file("home/partial")));

    // A later request starts a new agent; the service's end ends it.
    session_.reset();
    earlier_session.reset();
    ASSERT_NO_FATAL_FAILURE(connect(test::AgentTestEnvironment::kSessionId));
    EXPECT_EQ(download(tree_.file("home/own")), "own");
    const pid_t third = static_cast<pid_t>(file_agent_->runningAgentProcessId());
    EXPECT_GT(third, 0);
    session_.reset();
    file_agent_.reset();
    EXPECT_TRUE(ended(third));
}

// A killed agent cannot delete the file of its unfinished upload: a new agent, started at once
// as the session's user, deletes it, but leaves a file the user put under its name meanwhile. So
// it does when the viewer had gone too and the agent was killed before it read of that.
TEST_F(ClientSessionFileTransferTest, AKilledAgentsUnfinishedUploadIsDeletedByTheNextAgent)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "needs root to act as another user";
    test::AgentTestEnvironment environment;
    useFileAgent(&environment);
    ASSERT_TRUE(environment.isReady());
    const uid_t user = test::AgentTestEnvironment::nobodyUid();
    ASSERT_EQ(::chmod(tree_.path().c_str(), 0755), 0);
    ASSERT_EQ(::mkdir(tree_.file("home").c_str(), 0755), 0);
    ASSERT_EQ(::chown(tree_.file("home").c_str(), user, user), 0);
    const std::string partial = tree_.file("home/partial");
    ASSERT_NO_FATAL_FAILURE(connect(test::AgentTestEnvironment::kSessionId));

    const struct
    {
        const char* name;
        bool replaced_by_user;
        bool viewer_gone;
    } kCases[] = {
        {"left as the agent made it", false, false},
        {"replaced by a file of the user's", true, false},
        {"its viewer gone", false, true},
    };
    for (const auto& test_case : kCases)
    {
        SCOPED_TRACE(test_case.name);
        ASSERT_EQ(ask(uploadRequest(partial)).error_code(), proto::FILE_ERROR_SUCCESS);
        ASSERT_EQ(ask(packetMessage(kFirst, "abc", 6)).error_code(), proto::FILE_ERROR_SUCCESS);
        ASSERT_TRUE(exists(partial));
        if (test_case.replaced_by_user)
        {
            writeFile(tree_.file("home/mine"), "mine");
            ASSERT_EQ(::chown(tree_.file("home/mine").c_str(), user, user), 0);
            ASSERT_EQ(::rename(tree_.file("home/mine").c_str(), partial.c_str()), 0);
        }

        const pid_t lost = static_cast<pid_t>(file_agent_->runningAgentProcessId());
        ASSERT_GT(lost, 0);
        if (test_case.viewer_gone)
        {
            ASSERT_EQ(::kill(lost, SIGSTOP), 0);
            session_->stop();
        }
        ASSERT_EQ(::kill(lost, SIGKILL), 0);
        // Started by the loss itself, with no request of a viewer's.
        ASSERT_TRUE(base::test::runLoopUntil([&] {
            const uint32_t running = file_agent_->runningAgentProcessId();
            return running != 0 && running != static_cast<uint32_t>(lost);
        }));
        if (test_case.viewer_gone)
        {
            ASSERT_NO_FATAL_FAILURE(connect(test::AgentTestEnvironment::kSessionId));
        }
        // The deletion goes to the new agent before any request.
        EXPECT_EQ(ask(listRequest(tree_.file("home"))).error_code(), proto::FILE_ERROR_SUCCESS);

        EXPECT_EQ(exists(partial), test_case.replaced_by_user);
        if (test_case.replaced_by_user)
        {
            EXPECT_EQ(readFile(partial), "mine");
        }
        ::unlink(partial.c_str());
    }
}

// The agent runs as the session's user, who may replace it with one that reads every request and
// answers none: what the service holds for it stays within the caps, and a viewer past them gets
// its requests refused at once instead of kept.
TEST_F(ClientSessionFileTransferTest, AnAgentThatNeverAnswersHoldsNoMoreThanTheCaps)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "needs root to act as another user";
    test::AgentTestEnvironment environment;
    // The fake clipboard agent reads the file agent's pipe and answers nothing on it.
    setAgentProgramForTesting(AgentKind::FILES, environment.clipboardAgent());
    ASSERT_TRUE(environment.isReady());

    ASSERT_NO_FATAL_FAILURE(connect(test::AgentTestEnvironment::kSessionId));
    const std::string data(size_t{512} * 1024, 'x');
    const size_t request_bytes = packetMessage(0, data).ByteSizeLong();
    const size_t taken = FileAgentHost::kMaxBytesPerClient / request_bytes;
    // A few past the byte cap (well below the cap on requests): each of them is refused.
    const size_t packets = taken + 4;
    ASSERT_LT(packets, FileAgentHost::kMaxRequestsPerClient);
    viewer_->clearReceived();
    for (size_t i = 0; i < packets; ++i)
        viewer_->send(packetMessage(0, data));

    // The refusals come once the service has read every request, some ten megabytes through
    // the TLS relay: on two loaded cores under the sanitizers that takes longer than the usual
    // wait. Only the replies count here, not how soon they come (nothing else would answer).
    constexpr std::chrono::seconds kReadEverything{60};
    ASSERT_TRUE(viewer_->waitForMessages(packets - taken, kReadEverything));
    for (const proto::FileReply& reply : viewer_->received<proto::FileReply>())
        EXPECT_EQ(reply.error_code(), proto::FILE_ERROR_FILE_WRITE_ERROR);
    ASSERT_TRUE(base::test::runLoopUntil([&] { return file_agent_->requestsUnderWay() == taken; }));
    EXPECT_EQ(file_agent_->bytesUnderWay(), taken * request_bytes);
    EXPECT_LE(file_agent_->bytesUnderWay(), FileAgentHost::kMaxBytesPerClient);

    // Another viewer with nothing under way still has its request taken.
    std::unique_ptr<ClientSession> flooding_session = std::move(session_);
    std::unique_ptr<test::RelayEnd> flooding_viewer = std::move(viewer_);
    ASSERT_NO_FATAL_FAILURE(connect(test::AgentTestEnvironment::kSessionId));
    viewer_->send(listRequest(tree_.path()));
    EXPECT_TRUE(
        base::test::runLoopUntil([&] { return file_agent_->requestsUnderWay() == taken + 1; }));
    EXPECT_TRUE(viewer_->received<proto::FileReply>().empty());
}

} // namespace
} // namespace host
