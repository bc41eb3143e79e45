/*
 * Drives the service over its real socket and checks what clients receive, what is logged and what
 * is left on disk. The fixture runs the service's blocking start() on a thread of its own, with
 * test clients and service sharing one process, and replaces the service's clock and random
 * numbers so that the background loop moves one turn at a time. A test prepares options, settings
 * and published versions first, then starts the service, connects clients and reads their frames
 * strictly in order. Because the service works on other threads, effects that no reply confirms
 * are polled for, not checked once.
 */
#include "updater/service/named_pipe_service.h"

#include "base/test/scoped_environment_variable.h"
#include "base/test/tied_child.h"
#include "base/test/wait_until.h"
#include "updater/commands/batch_script.h"
#include "updater/commands/test/updater_test_support.h"
#include "updater/service/test/pipe_client.h"
#include "updater/service/update_service.h"
#include "updater/util/base64.h"
#include "updater/util/json_file.h"
#include "updater/util/logger.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <mutex>
#include <system_error>
#include <thread>

namespace updater::service {
namespace {

namespace fs = std::filesystem;
using test::PipeClient;
using updater::test::base64;
using updater::test::readFile;
using updater::test::writeFile;

// These are the numbers that travel in each frame. They are written out here and not taken from
// the service's own enums, so a renumbering there makes these tests fail instead of passing along
// with it.
constexpr int32_t kReadyForInstall = 1;
constexpr int32_t kUpdateMissing = 2;
constexpr int32_t kCheck = 3;
constexpr int32_t kReadyForDownload = 4;
constexpr int32_t kStartDownload = 5;
constexpr int32_t kStartInstall = 6;
constexpr int32_t kInstallFinish = 7;
constexpr int32_t kRemoteCommand = 8;
constexpr int32_t kRemoteCompleted = 9;
constexpr int32_t kProgress = 10;
constexpr int32_t kClear = 11;
constexpr int32_t kAbout = 12;
constexpr int32_t kStopInstall = 14;

// The order of the arguments matters here because whole lists are compared. Both Base cases and
// variants use one-letter folders, so a swapped folder shows up at once.
TEST(UpdateServiceTest, ArgumentLists)
{
    data::UpdaterSettings plain;
    plain.update_url = "https://u/desktop";
    plain.try_count = 4;
    plain.ssl_cert_check = false;
    data::UpdaterSettings proxied = plain;
    proxied.ssl_cert_check = true;
    proxied.proxy_url = "http://p:1";
    proxied.proxy_user = "user";
    proxied.proxy_password = "secret";

    using List = std::vector<std::string>;
    // With an empty proxy the three proxy options are left out altogether, not passed with empty
    // values. The certificate flag is always spelled out as "true" or "false", and the parts check
    // comes last.
    EXPECT_EQ(UpdateService::checkArguments(plain, "A", "U", false),
              (List{"-a", "A", "-i", "U", "-u", "https://u/desktop", "-t", "4", "-c", "false"}));
    EXPECT_EQ(UpdateService::checkArguments(proxied, "A", "U", true),
              (List{"-a", "A", "-i", "U", "-u", "https://u/desktop", "-t", "4", "-c", "true",
                    "--proxyUrl", "http://p:1", "--proxyUser", "user", "--proxyPassword", "secret",
                    "--parts-check"}));
    EXPECT_EQ(UpdateService::downloadArguments(plain, "U", "D"),
              (List{"-i", "U", "-u", "https://u/desktop", "-t", "4", "-c", "false", "-d", "D"}));
    EXPECT_EQ(UpdateService::prepareArguments("A", "U", {}, false), (List{"-a", "A", "-i", "U"}));
    // The application's own arguments follow a "--" and so must stay at the very end: an option
    // such as --withRuntime placed after it would be taken as one of them. With no arguments, as
    // in the case above, the "--" is dropped too.
    EXPECT_EQ(UpdateService::prepareArguments("A", "U", {"x", "y"}, true),
              (List{"-a", "A", "-i", "U", "--withRuntime", "--", "x", "y"}));
    EXPECT_EQ(UpdateService::installArguments("A", "42", {}, "U", "D", false),
              (List{"-a", "A", "-p", "42", "-i", "U", "-h", "D"}));
    EXPECT_EQ(UpdateService::installArguments("A", "0", {"x"}, "U", "D", true),
              (List{"-a", "A", "-p", "0", "-i", "U", "-h", "D", "--withRuntime", "--", "x"}));
}

// The service in this process on a scratch ORVINTA_ROOT, a real socket and the test update
// server. Waits of a minute or more (the background loop's) are handed to the test, one turn
// at a time; shorter ones (the reply after a client's background download) pass at once.
class NamedPipeServiceTest : public updater::test::UpdaterTest
{
protected:
    // Sets up everything the service is given, but does not start it, so a test can still change
    // options_ or write files first. The interpreter program and the log path are settings of the
    // whole process, not of one service.
    NamedPipeServiceTest()
    {
        options_ = NamedPipeService::defaultOptions();
        options_.create_log_file = false;
        // A draw of 0 makes each background wait exactly the interval. The bounds are kept so that
        // a test can check the range that was asked for.
        options_.random = [this](int32_t bound) {
            bounds_.push_back(bound);
            return 0;
        };
        // Runs on the service's threads. Each wait is recorded and announced before it blocks,
        // which lets waitForBackgroundWaits() take the start of a long wait as the end of the turn
        // before it. Short waits return at once and use up no turn.
        options_.wait = [this](std::chrono::milliseconds duration) {
            std::unique_lock<std::mutex> guard(lock_);
            waits_.push_back(duration);
            wake_.notify_all();
            if (duration < std::chrono::minutes(1))
                return true;
            wake_.wait(guard, [this] { return turns_ > 0 || ending_; });
            // Checked before a turn is taken, so that at the end of a test the loop is told to
            // stop even if an unused turn is left.
            if (ending_)
                return false;
            --turns_;
            return true;
        };
        update_dir_ = options_.data_folder + "/client update";
        log_ = scratch_.file("updater.log");
        util::Logger::setLogPath(log_);
        commands::setInterpreterProgram(ORVINTA_UPDATER_PATH);
    }

    // The order matters. A background loop blocked in the test's wait cannot be woken by stop(),
    // only by ending_, so that is set first. Then stop() makes start() return, the thread running
    // it is joined, and only then may the service be destroyed.
    ~NamedPipeServiceTest() override
    {
        {
            std::lock_guard<std::mutex> guard(lock_);
            ending_ = true;
        }
        wake_.notify_all();
        if (service_)
            service_->stop();
        if (starter_.joinable())
            starter_.join();
        // Done here and not left to the member destructors: lock_, wake_ and waits_ are declared
        // after service_ and would be destroyed before it, while the service's threads may still
        // call the wait that uses them.
        service_.reset();
        commands::setInterpreterProgram(std::string());
    }

    void writeSettings(const std::string& text)
    {
        writeFile(options_.data_folder + "/updater-settings.json", text);
    }

    // Points the service at the test's update server with a single try, and leaves the update
    // interval at its default, which the background test relies on.
    void writeServerSettings()
    {
        data::UpdaterSettings settings;
        settings.update_url = url_;
        settings.ssl_cert_check = true;
        settings.try_count = 1;
        util::writeJsonFile(options_.data_folder + "/updater-settings.json", settings);
    }

    // The service takes its options by value, so changes to options_ after this call have no
    // effect on it. start() blocks until stop(), hence the extra thread. A failed wait here ends
    // only this helper, not the test that called it.
    void startService()
    {
        runner_ = std::make_unique<UpdateService>(options_.data_folder + "/updater-settings.json");
        std::ostringstream* sink = &command_output_;
        runner_->setOutput(sink);
        service_ = std::make_unique<NamedPipeService>(options_, runner_.get());
        starter_ = std::thread([this] { service_->start(); });
        ASSERT_TRUE(updater::test::waitFor([&] { return fs::exists(options_.pipe_path); }));
    }

    // The first background wait has begun: the loop's first turn is over.
    bool waitForBackgroundWaits(size_t count)
    {
        // The count is of all long waits since the service started, not since the last call: 1
        // means the first turn is over, 2 the second, and so on. Answers false when the count is
        // not reached within 120 seconds.
        std::unique_lock<std::mutex> guard(lock_);
        return wake_.wait_for(guard, std::chrono::seconds(120), [&] {
            return std::count_if(waits_.begin(), waits_.end(), [](auto d) {
                       return d >= std::chrono::minutes(1);
                   }) >= static_cast<long>(count);
        });
    }

    // Turns are counted, not just signalled, so one granted before the loop has reached its wait
    // is not lost.
    void nextTurn()
    {
        std::lock_guard<std::mutex> guard(lock_);
        ++turns_;
        wake_.notify_all();
    }

    // A client once the service listens (its socket file appears just before).
    std::unique_ptr<PipeClient> open()
    {
        // Each attempt needs a new client, because the socket file can exist a moment before
        // connections are accepted. After a timeout the returned client may be unconnected, so
        // callers check connected(). The greeting is left unread, which suits tests that look at
        // it or expect none.
        std::unique_ptr<PipeClient> client;
        updater::test::waitFor([&] {
            client = std::make_unique<PipeClient>(options_.pipe_path);
            return client->connected();
        });
        return client;
    }

    // Reads the greeting too, so the next frame a test receives is the answer to its own first
    // request. Not for a client that is to be turned away, since that one gets no greeting.
    std::unique_ptr<PipeClient> connect()
    {
        std::unique_ptr<PipeClient> client = open();
        EXPECT_TRUE(client->connected());
        std::optional<PipeClient::Frame> greeting = client->receive();
        EXPECT_TRUE(greeting && greeting->code == kAbout &&
                    greeting->text == "{\"mode\":\"Work\"}");
        return client;
    }

    // Only the application and update folders vary between tests. They are sent as Base64, as the
    // service expects them, while the other two always point at the scratch folder and the
    // application.
    std::string checkBody(const std::string& app, const std::string& update) const
    {
        return "{\"appDir\":\"" + base64(app) + "\",\"localDirPath\":\"" + base64(scratch_.path()) +
               "\",\"updateDir\":\"" + base64(update) + "\",\"workingDir\":\"" + base64(app_dir_) +
               "\"}";
    }

    std::vector<std::string> log() const { return updater::test::logMessages(log_); }
    // Compares whole records, so a line that merely contains the text does not count. It looks
    // once; use waitForLog() when no reply from the service shows that the line has been written.
    bool logged(const std::string& line) const
    {
        const std::vector<std::string> lines = log();
        return std::find(lines.begin(), lines.end(), line) != lines.end();
    }
    ::testing::AssertionResult waitForLog(const std::string& line) const
    {
        // The second function is for the failure message: it lists the complete log, so a timeout
        // shows what the service did instead.
        return base::test::waitUntil([&] { return logged(line); }, updater::test::kWaitTimeout,
                                     [&] {
                                         std::string text = "log";
                                         for (const std::string& record : log())
                                             text += "\n  " + record;
                                         return text;
                                     });
    }

    NamedPipeService::Options options_;
    std::string log_;
    std::unique_ptr<UpdateService> runner_;
    std::unique_ptr<NamedPipeService> service_;
    std::thread starter_;
    std::ostringstream command_output_;
    base::test::ScopedEnvironmentVariable second_{"ORVINTA_BATCH_SECOND_MS", "1"};

    // Guards waits_, turns_ and ending_, which the test's thread and the service's threads share.
    // wake_ serves both directions: the service announces a new wait, and the test announces a
    // turn or the end.
    std::mutex lock_;
    std::condition_variable wake_;
    std::vector<std::chrono::milliseconds> waits_;
    std::vector<int32_t> bounds_;
    int turns_ = 0;
    bool ending_ = false;
};

TEST_F(NamedPipeServiceTest, SessionFramesAndEnds)
{
    startService();
    std::unique_ptr<PipeClient> client = open();
    ASSERT_TRUE(client->connected());
    std::optional<PipeClient::Frame> greeting = client->receive();
    ASSERT_TRUE(greeting);
    // A frame is an 8-byte package size, a 4-byte code, an 8-byte JSON size and then the JSON. The
    // greeting's JSON has 15 characters, so 20 + 15 = 35; the "{}" reply further down gives 20 + 2
    // = 22.
    EXPECT_EQ(greeting->size, 35u);
    EXPECT_EQ(PipeClient::frame(kAbout, "{\"mode\":\"Work\"}").size(), 35u);

    // A zero package size is 8 bytes only; unknown and service codes are skipped; a stop
    // request with an empty body is taken; a clear in 1-byte pieces is read whole and answered
    // with nothing; the remote-service reply is then the next frame.
    ASSERT_TRUE(client->sendBytes(std::vector<uint8_t>(8, 0)));
    ASSERT_TRUE(client->send(kAbout, "{\"mode\":\"x\"}"));
    ASSERT_TRUE(client->send(99, "whatever"));
    ASSERT_TRUE(client->send(kStopInstall, ""));
    ASSERT_TRUE(
        client->send(kClear, "{\"appDir\":\"" + base64(app_dir_) + "\",\"updateDir\":\"\"}", 1));
    // A folder outside the permitted ones is refused, yet the client still gets its completed
    // reply, so it is not left waiting. The refusal is visible only in the log.
    ASSERT_TRUE(
        client->send(kRemoteCommand, "{\"projDir\":\"" + base64("/elsewhere") +
                                         "\",\"localDir\":\"\",\"operation\":\"RESTART\"}"));
    std::optional<PipeClient::Frame> reply = client->receive();
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->code, kRemoteCompleted);
    EXPECT_EQ(reply->text, "{}");
    EXPECT_EQ(reply->size, 22u);
    EXPECT_TRUE(
        logged("ERROR | Refused a folder outside the application and service folders: "
               "/elsewhere"));
    EXPECT_TRUE(logged("Read package size: 0"));

    // An extra key ends the session; the record goes.
    ASSERT_TRUE(client->send(kCheck,
                             "{\"appDir\":\"\",\"localDirPath\":\"\",\"updateDir\":\"\","
                             "\"workingDir\":\"\",\"extra\":1}"));
    EXPECT_TRUE(client->waitForEnd());
    EXPECT_TRUE(waitForLog("finally"));
    EXPECT_TRUE(updater::test::waitFor([&] { return service_->clientCount() == 0; }));
    const std::vector<std::string> lines = log();
    // Only the start of the line is compared, because the rest is the text of the exception.
    EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), [](const std::string& line) {
        return line.rfind("Other exception ", 0) == 0;
    }));

    // A client that closes its end: "Client disconnected: ERROR_BROKEN_PIPE".
    std::unique_ptr<PipeClient> second = connect();
    second->close();
    EXPECT_TRUE(waitForLog("Client disconnected: ERROR_BROKEN_PIPE"));
    EXPECT_TRUE(updater::test::waitFor([&] { return service_->clientCount() == 0; }));
}

TEST_F(NamedPipeServiceTest, HostileFramesEndOnlyTheirSession)
{
    startService();
    std::unique_ptr<PipeClient> good = connect();
    // Numbers are little-endian. In the first case 0x40 in the eighth byte gives 2^62. The second
    // announces 5 bytes, fewer than the 12 that code and JSON size need. The third announces
    // exactly those 12, leaving no room for JSON, and then claims 65535 bytes of it. The others
    // are well-formed frames whose JSON cannot be decoded into the request.
    const struct
    {
        const char* name;
        std::vector<uint8_t> bytes;
    } cases[] = {
        {"2^62 bytes announced", {0, 0, 0, 0, 0, 0, 0, 0x40}},
        {"too short for code and size", {5, 0, 0, 0, 0, 0, 0, 0, 1, 2, 3, 4, 5}},
        {"JSON beyond the package",
         {12, 0, 0, 0, 0, 0, 0, 0, 3, 0, 0, 0, 0xff, 0xff, 0, 0, 0, 0, 0, 0}},
        {"not JSON", PipeClient::frame(kCheck, "{not json")},
        {"wrong type", PipeClient::frame(kClear, "{\"appDir\":1,\"updateDir\":\"\"}")},
        {"missing key", PipeClient::frame(kClear, "{\"appDir\":\"\"}")},
        {"lower-case operation",
         PipeClient::frame(kRemoteCommand,
                           "{\"projDir\":\"\",\"localDir\":\"\",\"operation\":\"install\"}")},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        // Each case gets a fresh client, and its successful greeting also shows that the previous
        // bad frame did not end the accept loop.
        std::unique_ptr<PipeClient> hostile = connect();
        ASSERT_TRUE(hostile->sendBytes(c.bytes));
        EXPECT_TRUE(hostile->waitForEnd());
    }
    // The other client is still served.
    ASSERT_TRUE(good->send(kCheck, checkBody("/outside", update_dir_)));
    // The folder "/outside" is refused, so this answer needs neither settings nor an update
    // server. It is used in several tests as a cheap sign that a session is alive.
    std::optional<PipeClient::Frame> reply = good->receive();
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->code, kUpdateMissing);
    EXPECT_TRUE(updater::test::waitFor([&] { return service_->clientCount() == 1; }));
}

// The threads of this process.
size_t threadCount()
{
    return static_cast<size_t>(
        std::distance(fs::directory_iterator("/proc/self/task"), fs::directory_iterator()));
}

// The memory mappings of this process. A thread that has ended but was never joined keeps its
// stack and guard page mapped (it is gone from /proc/self/task already); the system's limit on
// mappings is what ends thread creation.
size_t mappingCount()
{
    std::ifstream maps("/proc/self/maps");
    return static_cast<size_t>(
        std::count(std::istreambuf_iterator<char>(maps), std::istreambuf_iterator<char>(), '\n'));
}

TEST_F(NamedPipeServiceTest, ManyShortConnectionsLeaveNoThreadsBehind)
{
    startService();
    // One connection is made and closed before counting, so that whatever the first session sets
    // up once is already part of the numbers compared against.
    connect()->close();
    ASSERT_TRUE(updater::test::waitFor([&] { return service_->clientCount() == 0; }));
    const size_t threads_before = threadCount();
    const size_t mappings_before = mappingCount();

    // Each unjoined session would keep at least two mappings: 600 here.
    constexpr int kConnections = 300;
    // Room for mappings that come and go for other reasons. It lies well below the 600 that 300
    // unjoined threads would leave, so a leak still fails the test.
    constexpr size_t kMappingSlack = 100;
    for (int i = 0; i < kConnections; ++i)
        connect()->close();
    // Every session's thread is joined once it has ended; the last may still wait for the next
    // client (and the first may have been waiting when the counts were taken).
    EXPECT_TRUE(updater::test::waitFor([&] {
        return service_->clientCount() == 0 && threadCount() <= threads_before + 1;
    })) << threadCount()
        << " threads after " << kConnections << " connections, " << threads_before << " before";
    EXPECT_LE(mappingCount(), mappings_before + kMappingSlack)
        << mappings_before << " mappings before " << kConnections << " connections";
}

TEST_F(NamedPipeServiceTest, AClientBeyondTheCapIsTurnedAwayAndTheNextIsServed)
{
    options_.max_clients = 2;
    startService();
    std::unique_ptr<PipeClient> first = connect();
    std::unique_ptr<PipeClient> second = connect();

    // The connection itself succeeds even beyond the limit, since the service must accept a client
    // before it can turn it away. That is why open() is used and the missing greeting is what
    // counts.
    std::unique_ptr<PipeClient> third = open();
    ASSERT_TRUE(third->connected());
    EXPECT_TRUE(third->waitForEnd()) << "no greeting, only the end";
    // The test's clients live in the same process as the service, so the logged process and user
    // are the test's own.
    EXPECT_TRUE(waitForLog("Refused a client (pid " + std::to_string(getpid()) + ", uid " +
                           std::to_string(getuid()) + "): 2 clients are connected already"));

    // Once one leaves, the next is greeted and served, and so is the one that stayed.
    first->close();
    // Closing the client's end does not free its place at once; the service first has to notice
    // and drop the record. Without this wait the fourth client could be turned away as well.
    ASSERT_TRUE(updater::test::waitFor([&] { return service_->clientCount() == 1; }));
    std::unique_ptr<PipeClient> fourth = connect();
    for (PipeClient* client : {fourth.get(), second.get()})
    {
        ASSERT_TRUE(client->send(kCheck, checkBody("/outside", update_dir_)));
        std::optional<PipeClient::Frame> reply = client->receive();
        ASSERT_TRUE(reply);
        EXPECT_EQ(reply->code, kUpdateMissing);
    }
}

TEST_F(NamedPipeServiceTest, AThreadThatCannotStartCostsOnlyItsClient)
{
    // Shared through a pointer because std::function copies the lambda along with the options;
    // every copy must count the same starts.
    auto starts = std::make_shared<std::atomic<int>>(0);
    options_.start_thread = [starts](std::function<void()> body) {
        // The first start is taken to be the first client's session, so the service's own loops
        // must not come through this function before it.
        if ((*starts)++ == 0)
            throw std::system_error(EAGAIN, std::generic_category(), "no thread");
        return std::thread(std::move(body));
    };
    startService();

    // Greeted, then let go without a session.
    std::unique_ptr<PipeClient> unlucky = connect();
    EXPECT_TRUE(unlucky->waitForEnd());
    EXPECT_TRUE(updater::test::waitFor([&] {
        // The line is compared only up to "no thread", because std::system_error appends the
        // system's description of EAGAIN to the text it was given.
        const std::vector<std::string> lines = log();
        return std::any_of(lines.begin(), lines.end(), [](const std::string& line) {
            return line.starts_with("Failed to start the session of a client (pid " +
                                    std::to_string(getpid()) + "): no thread");
        });
    }));
    EXPECT_TRUE(updater::test::waitFor([&] { return service_->clientCount() == 0; }));

    // The accept loop goes on.
    std::unique_ptr<PipeClient> next = connect();
    ASSERT_TRUE(next->send(kCheck, checkBody("/outside", update_dir_)));
    std::optional<PipeClient::Frame> reply = next->receive();
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->code, kUpdateMissing);
}

TEST_F(NamedPipeServiceTest, UpdateRequestsAndReplies)
{
    writeServerSettings();
    install("1.0", 1, {{"app.txt", "one"}});
    startService();
    // The background loop is now parked until the test grants a turn, which it never does here.
    // The versions published below are therefore found only by the client's own checks, and no
    // background notice gets in between the replies.
    ASSERT_TRUE(waitForBackgroundWaits(1));

    std::unique_ptr<PipeClient> client = connect();
    // Nothing offered yet: a missing update.
    ASSERT_TRUE(client->send(kCheck, checkBody(app_dir_, update_dir_)));
    std::optional<PipeClient::Frame> reply = client->receive();
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->code, kUpdateMissing);

    // Not required: missing at once, then downloaded here and announced, not required.
    publish("2.0", 2, {{"app.txt", "two"}});
    ASSERT_TRUE(client->send(kCheck, checkBody(app_dir_, update_dir_)));
    reply = client->receive();
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->code, kUpdateMissing);
    reply = client->receive();
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->code, kReadyForInstall);
    EXPECT_EQ(reply->text, "{\"version\":2,\"mode\":\"stable\",\"required\":false}");

    // Required: ready for download; the download relays its lines, then ready for install.
    fs::remove_all(update_dir_);
    publish("3.0", 3, {{"app.txt", "three"}}, {}, {}, true);
    ASSERT_TRUE(client->send(kCheck, checkBody(app_dir_, update_dir_)));
    reply = client->receive();
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->code, kReadyForDownload);
    EXPECT_EQ(reply->text, "{\"version\":3,\"mode\":\"stable\",\"required\":true}");
    // The body names no folders, so the service has to use those it kept from this client's last
    // check.
    ASSERT_TRUE(client->send(kStartDownload, "{\"appDir\":\"\",\"updateDir\":\"\",\"pid\":\"1\"}"));
    size_t progress = 0;
    // The number of progress lines is not fixed, so they are skipped until another code arrives.
    // The loop also ends when nothing is received, which the check of reply below catches.
    for (reply = client->receive(); reply && reply->code == kProgress; reply = client->receive())
        ++progress;
    EXPECT_GT(progress, 0u);
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->code, kReadyForInstall);
    EXPECT_EQ(reply->text, "{\"version\":3,\"mode\":\"stable\",\"required\":true}");

    // A stop request keeps the install from running; a new check clears it.
    ASSERT_TRUE(client->send(kStopInstall, "{}"));
    const std::string install_body = "{\"appDir\":\"\",\"updateDir\":\"\",\"workingDir\":\"" +
                                     base64(app_dir_) + "\",\"pid\":\"0\",\"appArgs\":[]}";
    // An interrupted install sends no frame, so the log line is the only sign that the request was
    // handled. Only after it does the unchanged file prove anything.
    ASSERT_TRUE(client->send(kStartInstall, install_body));
    EXPECT_TRUE(waitForLog("Update has interrupted by user"));
    EXPECT_EQ(readFile(app_dir_ + "/app.txt"), "one");

    ASSERT_TRUE(client->send(kCheck, checkBody(app_dir_, update_dir_)));
    reply = client->receive();
    ASSERT_TRUE(reply);
    // Version 3 is already in the update folder, so the answer is ready for install at once, with
    // no missing update or download before it.
    EXPECT_EQ(reply->code, kReadyForInstall);
    ASSERT_TRUE(client->send(kStartInstall, install_body));
    reply = client->receive();
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->code, kInstallFinish);
    // The finish frame is sent before the files are replaced, to let the application close first,
    // so the new content has to be waited for. The state returning to NONE then shows that the
    // install is over before the fixture is taken down.
    EXPECT_TRUE(updater::test::waitFor([&] { return readFile(app_dir_ + "/app.txt") == "three"; }));
    EXPECT_TRUE(updater::test::waitFor([&] { return runner_->state() == StateUpdate::NONE; }));
}

TEST_F(NamedPipeServiceTest, OutsideFoldersAreRefused)
{
    writeServerSettings();
    install("1.0", 1, {{"app.txt", "one"}});
    // Published as required on purpose: an accepted check would be answered with ready for
    // download, so the missing update below can only come from the refusal.
    publish("2.0", 2, {{"app.txt", "two"}}, {}, {}, true);
    startService();
    std::unique_ptr<PipeClient> client = connect();
    const std::string outside = scratch_.file("outside");
    fs::create_directories(outside);
    // A link inside the data folder that leads outside counts as outside.
    fs::create_directories(options_.data_folder);
    fs::create_directory_symlink(outside, options_.data_folder + "/link");
    // In turn: a foreign application folder, a foreign update folder, one reached through the
    // link, and one that starts with the data folder but climbs out of it with "..". The last two
    // would pass a plain comparison of path prefixes.
    for (const std::string& body :
         {checkBody(outside, update_dir_), checkBody(app_dir_, outside),
          checkBody(app_dir_, options_.data_folder + "/link/u"),
          checkBody(app_dir_, options_.data_folder + "/../../../outside")})
    {
        ASSERT_TRUE(client->send(kCheck, body));
        std::optional<PipeClient::Frame> reply = client->receive();
        ASSERT_TRUE(reply);
        EXPECT_EQ(reply->code, kUpdateMissing);
    }
    EXPECT_FALSE(fs::exists(outside + "/update.json"));
    EXPECT_TRUE(fs::is_empty(outside));
}

// The background loop: one turn per state it finds, and the settings it starts with.
TEST_F(NamedPipeServiceTest, BackgroundDownloadNotifiesEveryClient)
{
    writeServerSettings();
    install("1.0", 1, {{"app.txt", "one"}});
    startService();
    ASSERT_TRUE(waitForBackgroundWaits(1));
    EXPECT_TRUE(logged("Background check update: null"));

    // Two clients whose update folders hold the update ready to install.
    publish("2.0", 2, {{"app.txt", "two"}});
    // The clients use folders of their own, apart from the service's download folder. So although
    // both have the update ready, the service's next turn still finds it to be downloaded.
    std::unique_ptr<PipeClient> first = connect();
    std::unique_ptr<PipeClient> second = connect();
    const std::string second_update = options_.data_folder + "/second update";
    for (auto [client, folder] :
         {std::pair{first.get(), update_dir_}, std::pair{second.get(), second_update}})
    {
        ASSERT_TRUE(client->send(kCheck, checkBody(app_dir_, folder)));
        std::optional<PipeClient::Frame> missing = client->receive();
        ASSERT_TRUE(missing && missing->code == kUpdateMissing);
        std::optional<PipeClient::Frame> ready = client->receive();
        ASSERT_TRUE(ready && ready->code == kReadyForInstall);
    }

    // The next turn finds the update, downloads it for the service, and tells both.
    nextTurn();
    // Once the second wait has begun the turn is over, so the log can be read without polling.
    ASSERT_TRUE(waitForBackgroundWaits(2));
    EXPECT_TRUE(logged("Background check update: READY_FOR_DOWNLOADING"));
    for (PipeClient* client : {first.get(), second.get()})
    {
        std::optional<PipeClient::Frame> notice = client->receive();
        ASSERT_TRUE(notice);
        EXPECT_EQ(notice->code, kReadyForInstall);
        EXPECT_EQ(notice->text, "{\"version\":2,\"mode\":\"stable\",\"required\":false}");
    }

    // The turn after finds it ready to install: no download, a notice again.
    nextTurn();
    ASSERT_TRUE(waitForBackgroundWaits(3));
    EXPECT_TRUE(logged("Background check update: READY_FOR_INSTALL"));
    std::optional<PipeClient::Frame> notice = first->receive();
    ASSERT_TRUE(notice);
    EXPECT_EQ(notice->code, kReadyForInstall);

    // Every wait was the interval (60) plus a draw below twice the interval.
    std::lock_guard<std::mutex> guard(lock_);
    // The interval is in minutes and 60 by default, hence the bound of 120. With a real generator
    // the waits would lie between 60 and 179 minutes.
    for (int32_t bound : bounds_)
        EXPECT_EQ(bound, 120);
}

TEST_F(NamedPipeServiceTest, SettingsAtStart)
{
    const std::string path = options_.data_folder + "/updater-settings.json";
    // A file that cannot be decoded, or lacks a needed key, gives the defaults and is kept as
    // ".bad". An unknown key is ignored, and try_count may be missing, as the last two files show.
    // An interval of 1 is valid but raised to the minimum of 5, so that file is not treated as
    // bad.
    const struct
    {
        const char* name;
        std::optional<std::string> file;
        int32_t interval;
        bool kept_bad;
    } cases[] = {
        {"missing", std::nullopt, 60, false},
        {"bad", std::string("{\"update_url\":"), 60, true},
        {"missing key", std::string("{\"ssl_cert_check\":true}"), 60, true},
        {"unknown key",
         std::string("{\"update_url\":\"https://x/desktop\",\"ssl_cert_check\":true,"
                     "\"proxy_url\":\"\",\"proxy_user\":\"\",\"proxy_password\":\"\","
                     "\"update_interval\":7,\"colour\":\"red\"}"),
         7, false},
        {"interval 1",
         std::string("{\"update_url\":\"https://x/desktop\",\"ssl_cert_check\":true,"
                     "\"proxy_url\":\"\",\"proxy_user\":\"\","
                     "\"proxy_password\":\"\",\"update_interval\":1}"),
         5, false},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        // Clears the settings and any ".bad" file of the previous case, which would otherwise be
        // counted for this one.
        fs::remove_all(options_.data_folder);
        if (c.file)
            writeFile(path, *c.file);
        UpdateService runner(path);
        NamedPipeService service(options_, &runner);
        EXPECT_EQ(service.loadSettings().update_interval, c.interval);
        EXPECT_EQ(fs::exists(path + ".bad"), c.kept_bad);
        if (c.kept_bad)
        {
            EXPECT_EQ(readFile(path + ".bad"), *c.file);
        }
        // Whatever was there before, a readable settings file must exist after loading.
        EXPECT_TRUE(util::readJsonFile<data::UpdaterSettings>(path).has_value());
    }
}

// Both clients' updates are ready; preparing them takes the two through a check and a
// background download each.
class InstallRaceTest : public NamedPipeServiceTest
{
protected:
    // Must have the same paths as kNew: appFiles() picks files by the paths listed here, so one
    // that exists only in the new version would be left out of the comparison.
    const std::map<std::string, std::string> kOld = {
        {"a.txt", "one-a"}, {"b.txt", "one-b"}, {"lib/c.txt", "one-c"}};
    const std::map<std::string, std::string> kNew = {
        {"a.txt", "two-a"}, {"b.txt", "two-b"}, {"lib/c.txt", "two-c"}};

    void SetUp() override
    {
        writeServerSettings();
        install("1.0", 1, kOld);
        publish("2.0", 2, kNew);
        startService();
        // The update is already published, so the first background turn downloads it and sends its
        // notices. Waiting for that turn to end before any client connects keeps those notices out
        // of the frames the tests read.
        ASSERT_TRUE(waitForBackgroundWaits(1));
    }

    // Returns with both answers to the check already read, so the next frame belongs to whatever
    // the test sends next. The session has also stored the folders that the install request leaves
    // empty.
    std::unique_ptr<PipeClient> readyClient(const std::string& update_folder)
    {
        std::unique_ptr<PipeClient> client = connect();
        EXPECT_TRUE(client->send(kCheck, checkBody(app_dir_, update_folder)));
        std::optional<PipeClient::Frame> missing = client->receive();
        EXPECT_TRUE(missing && missing->code == kUpdateMissing);
        std::optional<PipeClient::Frame> ready = client->receive();
        EXPECT_TRUE(ready && ready->code == kReadyForInstall);
        return client;
    }

    // The process number is that of the application the install has to wait for, sent as a string;
    // 0 stands for none.
    std::string installBody(pid_t pid) const
    {
        return "{\"appDir\":\"\",\"updateDir\":\"\",\"workingDir\":\"" + base64(app_dir_) +
               "\",\"pid\":\"" + std::to_string(pid) + "\",\"appArgs\":[]}";
    }

    // The application's files (the installed record and the launcher script left aside).
    std::map<std::string, std::string> appFiles() const
    {
        std::map<std::string, std::string> files;
        for (const auto& [path, content] : updater::test::folderContent(app_dir_))
        {
            if (kOld.count(path) != 0)
                files[path] = content;
        }
        return files;
    }
};

TEST_F(InstallRaceTest, TwoClientsInstallingAreServedInTurn)
{
    std::unique_ptr<PipeClient> first = readyClient(update_dir_);
    std::unique_ptr<PipeClient> second = readyClient(options_.data_folder + "/second update");
    // Both requests are sent before any answer is read, so the second can arrive while the first
    // install is still under way.
    ASSERT_TRUE(first->send(kStartInstall, installBody(0)));
    ASSERT_TRUE(second->send(kStartInstall, installBody(0)));
    for (PipeClient* client : {first.get(), second.get()})
    {
        std::optional<PipeClient::Frame> finish = client->receive();
        ASSERT_TRUE(finish);
        EXPECT_EQ(finish->code, kInstallFinish);
    }
    // A request after both installs is served once they have ended.
    ASSERT_TRUE(first->send(kRemoteCommand,
                            "{\"projDir\":\"/elsewhere\",\"localDir\":\"\","
                            "\"operation\":\"RESTART\"}"));
    std::optional<PipeClient::Frame> completed = first->receive();
    ASSERT_TRUE(completed);
    EXPECT_EQ(completed->code, kRemoteCompleted);
    EXPECT_TRUE(updater::test::waitFor([&] { return runner_->state() == StateUpdate::NONE; }));
    // Compares all files together, so an application left with a mixture of old and new files
    // fails too.
    EXPECT_EQ(appFiles(), kNew);
}

TEST_F(InstallRaceTest, StopWhileWaitingForTheApplicationKeepsTheOldVersion)
{
    std::unique_ptr<PipeClient> client = readyClient(update_dir_);
    // The application still runs: the install waits for it to end. It ends with the test,
    // however the test ends.
    struct Application
    {
        pid_t pid = base::test::startTiedChild({"sleep", "600"}, {});
        ~Application()
        {
            // The check for a positive number matters: kill() with 0 or -1 would signal a whole
            // group of processes or every one it may reach. waitpid() then collects the child so
            // that no zombie stays behind.
            if (pid > 0 && kill(pid, SIGKILL) == 0)
                waitpid(pid, nullptr, 0);
        }
    } running;
    const pid_t application = running.pid;
    ASSERT_GT(application, 0);
    ASSERT_TRUE(client->send(kStartInstall, installBody(application)));
    std::optional<PipeClient::Frame> finish = client->receive();
    ASSERT_TRUE(finish);
    EXPECT_EQ(finish->code, kInstallFinish);
    // The finish frame alone does not show that the install has reached its wait. Stopping earlier
    // would test a different path.
    ASSERT_TRUE(waitForLog("STATE | WAITING | Waiting app closes..."));

    service_->stop();
    // Checked without polling: by the time stop() returns, the waiting install must have given up
    // and logged it. The application is still running here, so its end cannot be what released the
    // install.
    EXPECT_TRUE(logged("STATE | INSTALL | The service is stopping, the update is not installed"));
    EXPECT_EQ(appFiles(), kOld);
}

} // namespace
} // namespace updater::service
